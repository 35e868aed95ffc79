// The worker ID: one stable text per computer, presented to the coordinator in every task call,
// claim and heartbeat.
//
// Sources, in order: the platform ID (on Linux a salted SHA-256 of /etc/machine-id, on macOS the
// I/O Registry's platform UUID), then the hardware address of the first real network interface.
// Wait retries them once a second for a bounded time and otherwise falls back to the host name
// and a random number. The first answer is kept for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::worker::identity {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardware_addr;  // raw bytes; empty when the interface has none
};

// Where the ID may come from; each source is optional (a missing one gives nothing).
struct Sources {
  std::function<std::string()> platform;  // the platform form, or ""
  std::function<base::Result<std::vector<Interface>>()> interfaces;
  std::function<std::string()> hostname;  // "" when unreadable
  std::function<uint16_t()> random;
  base::Duration retry = std::chrono::seconds(1);
};

// This computer's sources.
Sources SystemSources();

// Computes the ID once and keeps it.
class Resolver {
 public:
  explicit Resolver(Sources sources) : sources_(std::move(sources)) {}
  // The ID: the kept one at once, else the first one the sources give within max_wait (retrying
  // every sources.retry), else the fallback; a cancellation during the wait gives the fallback
  // at once. Callers that arrive meanwhile wait for the first computation.
  std::string Wait(const base::Context& ctx, base::Duration max_wait);

 private:
  std::string WaitForID(const base::Context& ctx, base::Duration max_wait) const;
  std::string Lookup() const;
  std::string FallbackID() const;

  Sources sources_;
  std::mutex mu_;
  std::string id_;  // guarded by mu_
};

// The process-wide ID over SystemSources.
std::string Wait(const base::Context& ctx, base::Duration max_wait);

// The platform form read from an I/O Registry listing: the first 12 hexadecimal digits of the
// "IOPlatformUUID" value, lower case, hyphens removed; "" when there is none.
std::string HardwareID(std::string_view ioreg_output);

// The platform form of a Linux machine ID (the content of /etc/machine-id): the first 12 hex
// digits of its HMAC-SHA-256 under the application's fixed salt, so the machine ID itself never
// leaves the computer; "" for an empty machine ID.
std::string MachineID(std::string_view machine_id);

// The hardware-address form of the first usable interface: up, not loopback, with an address,
// not a container or virtual bridge ("veth", "br-", "docker", "virbr"), and not the all-zero or
// 02:00:00:00:00:00 placeholder. "" when none qualifies.
std::string InterfaceID(const std::vector<Interface>& interfaces);

// "<host>-%04x"; "worker" stands in for an empty host name.
std::string FallbackID(std::string_view host, uint16_t n);

}  // namespace salverin::worker::identity

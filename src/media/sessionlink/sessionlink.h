// The worker's end of session links: it dials a client's session hub, turns the connection into
// a private channel with an HTTP/1.1 upgrade to "salverin-link/1", and then serves HTTP/2 on it,
// so that the client, which accepted the connection, sends its requests to this worker although
// the worker listens on no port. Several links are kept per client; each one that ends is dialled
// again after a growing delay.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/h2/h2.h"
#include "base/http/http.h"
#include "base/net/net.h"

namespace salverin::media::sessionlink {

// The upgrade token and the request header that names the worker.
inline constexpr std::string_view kUpgradeToken = "salverin-link/1";
inline constexpr std::string_view kWorkerHeader = "X-Salverin-Worker";
// The hub's exact answer to an accepted upgrade.
inline constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: salverin-link/1\r\n\r\n";
// Connecting and upgrading must be done within this.
inline constexpr base::Duration kUpgradeTimeout = std::chrono::seconds(20);
// Reconnect delays: the first, the longest, and how long a link must have lasted for the next
// delay to start from the first again.
inline constexpr base::Duration kFirstDelay = std::chrono::seconds(1);
inline constexpr base::Duration kMaxDelay = std::chrono::seconds(30);
inline constexpr base::Duration kLongLink = std::chrono::seconds(30);
// Links kept per client when none is configured.
inline constexpr int kDefaultLinks = 2;

// The link ended because its connection or its server was closed.
inline const base::Sentinel ErrLinkClosed{"link closed"};

struct DialerOptions {
  // The client's session-link address, "http" (loopback only) or "https".
  std::string url;
  // The worker's name, sent in the upgrade request.
  std::string name;
  // TLS for https addresses (the link TLS of the credential package in practice); null uses a
  // default client configuration.
  std::shared_ptr<const base::net::TLSConfig> tls;
  // Links kept in parallel; 0 or less keeps kDefaultLinks.
  int links = 0;
  // Serves the client's requests on every link.
  base::http::Handler handler;
  // Bounds and keep-alive of HTTP/2 on every link.
  base::h2::Options http2;
  // The clock and the wait between attempts; empty uses the system clock and a sleep on the
  // run's context (tests replace them to see the delays without waiting them out).
  std::function<base::Time()> now;
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;
};

class Dialer {
 public:
  explicit Dialer(DialerOptions opts);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Keeps the links until ctx is cancelled; returns once every link's task has ended.
  void Run(const base::Context& ctx);
  // Links connected now.
  int Open() const { return open_.load(); }

  // Dials the hub and upgrades one connection: the link's connection, whose reads start with
  // whatever the hub sent after its answer.
  base::Result<base::net::ConnPtr> Connect(const base::Context& ctx) const;
  // Connects and serves one link until it ends: why it ended.
  base::Error ServeOne(const base::Context& ctx);

 private:
  void Keep(const base::Context& ctx, int index);

  DialerOptions opts_;
  std::atomic<int32_t> open_{0};
};

}  // namespace salverin::media::sessionlink

// A household's tuner has an address on its network, so a farm TV test puts its stand-in tuner
// on a private address (or on others of its choice). The test process enters a network
// namespace of its own first: the addresses, the server and everything it starts live there and
// nothing touches this machine's network.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace kavrin::e2e {

inline constexpr const char* kTunerIP = "10.77.3.1";

// Moves this thread, and every thread and process it starts from here on, into a network of its
// own: its loopback, and kTunerIP and the other addresses given on it. Why it cannot, or "" when
// it did.
inline std::string EnterPrivateNetwork(const std::vector<std::string>& others = {}) {
  if (::geteuid() != 0) return "entering a network namespace needs root";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
  std::vector<std::vector<std::string>> steps = {{"link", "set", "lo", "up"}};
  for (const std::string& ip : others) steps.push_back({"addr", "add", ip + "/32", "dev", "lo"});
  steps.push_back({"addr", "add", std::string(kTunerIP) + "/32", "dev", "lo"});
  for (const auto& step : steps) {
    auto out = base::Run(base::Context::Background(), {.program = "/usr/sbin/ip", .args = step});
    if (!out) return "cannot set up the network: " + out.error().Message();
    if (out->status.code != 0) return "cannot set up the network: ip failed: " + out->err_tail;
  }
  return "";
}

}  // namespace kavrin::e2e

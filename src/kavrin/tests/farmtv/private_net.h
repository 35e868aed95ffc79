// The farm lends only tuners on the household's network, so a farm TV test puts its stand-in
// tuner on a private address. The test process enters a network namespace of its own first:
// the address, the server and everything it starts live there and nothing touches this
// machine's network.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace kavrin::e2e {

inline constexpr const char* kTunerIP = "10.77.3.1";

// Moves this thread, and every thread and process it starts from here on, into a network of its
// own: its loopback, and kTunerIP on it. Why it cannot, or "" when it did.
inline std::string EnterPrivateNetwork() {
  if (::geteuid() != 0) return "entering a network namespace needs root";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"addr", "add", std::string(kTunerIP) + "/32", "dev", "lo"}}) {
    auto out = base::Run(base::Context::Background(), {.program = "/usr/sbin/ip", .args = step});
    if (!out) return "cannot set up the network: " + out.error().Message();
    if (out->status.code != 0) return "cannot set up the network: ip failed: " + out->err_tail;
  }
  return "";
}

}  // namespace kavrin::e2e

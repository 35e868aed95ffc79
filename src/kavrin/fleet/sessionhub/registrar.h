// Tells the farm coordinator where its workers reach this server's session hub and which network
// tuners the server uses; the coordinator hands both to its workers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::sessionhub {

// The coordinator's registration of a session endpoint (the farm client meets it).
class RegisterAPI {
 public:
  virtual ~RegisterAPI() = default;
  virtual base::Status RegisterSessions(const base::Context& ctx, std::string_view endpoint,
                                        std::span<const std::string> tuners) = 0;
};

struct RegistrarOptions {
  RegisterAPI* api = nullptr;  // required; outlives the registrar
  // The URL under which farm workers reach the session hub.
  std::string endpoint;
  // The tuner URLs the server uses now; absent: none.
  std::function<std::vector<std::string>(const base::Context&)> tuners;
  // Time between registration steps; 0 or less: 10 minutes.
  base::Duration every{};
  // An unchanged registration is sent again every this many steps, so that a coordinator that
  // lost it learns it again; 0 or less: 6.
  int resend_after = 0;
};

// Runs on one thread; Nudge may be called from any.
class Registrar {
 public:
  explicit Registrar(RegistrarOptions opts) : opts_(std::move(opts)) {}

  // Registers at once, then once every interval, until ctx ends.
  void Run(const base::Context& ctx);
  // One registration step: sends the registration when none has succeeded yet, when the sorted
  // tuner list changed, or when the last one sent is resend_after steps old.
  base::Status Once(const base::Context& ctx);
  // Makes Run take its next step now instead of at the interval's end (the settings changed,
  // and with them perhaps the tuners).
  void Nudge();

 private:
  RegistrarOptions opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool nudged_ = false;  // under mu_
  std::vector<std::string> sent_;
  bool ok_ = false;
  int unchanged_ = 0;  // steps since the last registration was sent
};

}  // namespace kavrin::sessionhub

// The media-share watchdog.
//
// A call to a network share can hang for minutes when the share drops. Every single share call
// of the farm worker runs through Do of Calls, which gives up on it after a time limit (the call
// keeps running in a task of its own and is forgotten once it returns) and refuses to start the
// same call again while an earlier one still hangs. Watch runs a whole step and stops it when
// nothing has moved on the share for a quiet period: steps report movement with Beat and suspend
// the quiet clock with Hold while they wait for something that is not the share. Stuck lists the
// calls and steps that hang; the agent takes no work while it is not empty.
//
// Activity remembers when media under each path was last read or written, so that the media-root
// check can tell a slow share from a dead one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"

namespace salverin::worker::mediacheck {

// One hanging call or step.
struct StuckCall {
  std::string op;    // the call's operation name; for a step watch, the step kind
  std::string path;  // the path the call works on; for a step watch, the step's source path
  base::Time since;  // a call: when it started; a step watch: when something last moved
};
void to_json(nlohmann::json& j, const StuckCall& c);

// The error of a call or step that stalled, carried as the payload of a base::Error.
struct StalledError {
  StuckCall call;
  base::Duration after{};
  bool quiet = false;  // true: a step watch went quiet; false: a call did not answer
  std::string Text() const;
  base::Error ToError() const;
};

// The StalledError anywhere in err's chain, or null.
const StalledError* AsStalled(const base::Error& err);

// A system error number carried by an error (the share calls attach it).
struct Errno {
  int code = 0;
};
// "<op> <path>: <system reason>", carrying the number.
base::Error PathErrno(std::string_view op, std::string_view path, int code);
// The first system error number in err's chain.
std::optional<int> ErrnoOf(const base::Error& err);

class Calls;

// One running step under watch.
struct WatchState {
  Calls* calls = nullptr;
  StuckCall call;
  int held = 0;
  bool abandoned = false;
};

class Calls {
 public:
  explicit Calls(base::Duration limit, base::NowFunc now = nullptr);
  ~Calls();  // waits for the calls and steps still running
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  base::Duration Limit() const { return limit_; }

  // Runs fn in a task of its own and returns its result, or a StalledError when it has not
  // returned within limit, or at once when the same op on the same path still hangs.
  base::Status Do(std::string_view op, std::string_view path, base::Duration limit,
                  std::function<base::Status()> fn);

  // Runs a step under watch; a step that neither beats nor holds for limit is cancelled and a
  // quiet StalledError returned.
  base::Status Watch(const base::Context& ctx, std::string_view op, std::string_view path,
                     base::Duration limit, std::function<base::Status(const base::Context&)> fn);

  // The calls older than Limit and the abandoned step watches, oldest first.
  std::vector<StuckCall> Stuck() const;

 private:
  friend void Beat(const base::Context& ctx);
  friend std::function<void()> Hold(const base::Context& ctx);
  std::optional<StalledError> QuietFor(const WatchState& w, base::Duration limit) const;

  base::Duration limit_;
  base::NowFunc now_;
  mutable std::mutex mu_;
  std::map<std::string, StuckCall> inflight_;      // guarded by mu_
  std::set<std::shared_ptr<WatchState>> watches_;  // guarded by mu_
  base::Tasks tasks_;
};

// The process-wide watchdog of share calls (limit 120 s, the system clock).
Calls& Shares();

// Marks movement on the watch ctx carries; nothing when it carries none.
void Beat(const base::Context& ctx);
// Suspends the quiet clock of the watch ctx carries until the returned function first runs.
std::function<void()> Hold(const base::Context& ctx);

// When media under each path was last used.
class Activity {
 public:
  explicit Activity(base::NowFunc now = nullptr);
  void Used(std::string_view path);
  bool UsedSince(const std::vector<std::string>& roots, base::Time since) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Time> last_;  // guarded by mu_
  base::NowFunc now_;
};

}  // namespace salverin::worker::mediacheck

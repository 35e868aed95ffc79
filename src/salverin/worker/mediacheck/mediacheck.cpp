/*
 * Runs functions in tasks of their own and waits for them in slices of limited length, so that a
 * hanging share call does not hold its caller past the limit. Task and waiter meet in a shared
 * Outcome, which lives until the last of them lets go. Calls keeps its running calls and watched
 * steps under one mutex, and the same mutex guards the fields of a WatchState, which Beat and Hold
 * reach through the step's context. A task removes its own entry before it publishes its result.
 */
#include "salverin/worker/mediacheck/mediacheck.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/path.h"

namespace salverin::worker::mediacheck {

namespace {

constexpr auto kActivityKeep = std::chrono::minutes(10);

// The result of a function running in a task of its own; the task never blocks on it.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;

  void Put(base::Status s) {
    std::lock_guard lock(mu);
    result = std::move(s);
    cv.notify_all();
  }
  // Waits until the result arrives or the time passes.
  std::optional<base::Status> WaitFor(base::Duration d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return result.has_value(); });
    return result;
  }
};

// What a step's context carries: the watch it runs under.
struct WatchKey {
  std::shared_ptr<WatchState> watch;
};

base::Duration RoundSeconds(base::Duration d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

}  // namespace

void to_json(nlohmann::json& j, const StuckCall& c) {
  j = nlohmann::json{{"op", c.op}, {"path", c.path}, {"since", base::FormatRFC3339(c.since)}};
}

std::string StalledError::Text() const {
  // Rounds to the nearest second, with ties going to the even one: 400ms reads as 0s and 2.5s as
  // 2s.
  std::string d = base::FormatDuration(RoundSeconds(after));
  if (quiet)
    return fmt::format("nothing moved on the media share for {} ({} {})", d, call.op, call.path);
  return fmt::format("the media share stopped answering for {} ({} {})", d, call.op, call.path);
}

base::Error StalledError::ToError() const { return base::Error::WithPayload(Text(), *this); }

const StalledError* AsStalled(const base::Error& err) { return base::As<StalledError>(err); }

base::Error PathErrno(std::string_view op, std::string_view path, int code) {
  std::string reason = std::strerror(code);
  // The reason follows a colon, so its first letter is lowered: "stat /media/x: no such file or
  // directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  return base::Error::WithPayload(fmt::format("{} {}: {}", op, path, reason), Errno{code});
}

std::optional<int> ErrnoOf(const base::Error& err) {
  if (const Errno* e = base::As<Errno>(err)) return e->code;
  return std::nullopt;
}

Calls::Calls(base::Duration limit, base::NowFunc now)
    : limit_(limit), now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

// The tasks use the mutex and the maps of this object once their function returns, so they must
// end first. A call that hangs holds up the destructor for as long as it hangs.
Calls::~Calls() { tasks_.Wait(); }

base::Status Calls::Do(std::string_view op, std::string_view path, base::Duration limit,
                       std::function<base::Status()> fn) {
  // The zero byte keeps the two parts apart; without it, op a on path bc and op ab on path c would
  // share a key.
  std::string key = std::string(op) + '\0' + std::string(path);
  StuckCall call;
  {
    std::lock_guard lock(mu_);
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      // A refused repeat reports the age of the earlier call, whereas a call that runs out of time
      // reports its limit.
      return StalledError{it->second, now_() - it->second.since, false}.ToError();
    }
    call = StuckCall{std::string(op), std::string(path), now_()};
    inflight_[key] = call;
  }
  auto out = std::make_shared<Outcome>();
  tasks_.Go([this, key, out, fn = std::move(fn)] {
    base::Status s = fn();
    {
      // The key is freed before the result is published, so a caller that has its result can start
      // the same call again at once.
      std::lock_guard lock(mu_);
      inflight_.erase(key);
    }
    out->Put(std::move(s));
  });
  if (auto r = out->WaitFor(limit)) return *r;
  return StalledError{call, limit, false}.ToError();
}

std::optional<StalledError> Calls::QuietFor(const WatchState& w, base::Duration limit) const {
  std::lock_guard lock(mu_);
  // A held step is never quiet. Until the first Beat, the silence is counted from the start of the
  // step.
  if (w.held <= 0 && now_() - w.call.since >= limit) {
    return StalledError{w.call, limit, true};
  }
  return std::nullopt;
}

base::Status Calls::Watch(const base::Context& ctx, std::string_view op, std::string_view path,
                          base::Duration limit,
                          std::function<base::Status(const base::Context&)> fn) {
  auto w = std::make_shared<WatchState>();
  w->calls = this;
  {
    std::lock_guard lock(mu_);
    w->call = StuckCall{std::string(op), std::string(path), now_()};
    watches_.insert(w);
  }
  auto [step_ctx, cancel] = base::WithCancel(base::WithValue(ctx, WatchKey{w}));
  auto out = std::make_shared<Outcome>();
  tasks_.Go([this, w, out, step_ctx = step_ctx, fn = std::move(fn)] {
    base::Status s = fn(step_ctx);
    {
      std::lock_guard lock(mu_);
      watches_.erase(w);
    }
    out->Put(std::move(s));
  });
  // The tick bounds how late a stall is noticed: a limit of 400ms is checked every 100ms, while a
  // limit of one hour would give 15 minutes and is capped at 30s.
  base::Duration tick = std::clamp<base::Duration>(limit / 4, std::chrono::milliseconds(10),
                                                   std::chrono::seconds(30));
  for (;;) {
    if (auto r = out->WaitFor(tick)) {
      cancel();
      return *r;
    }
    auto stall = QuietFor(*w, limit);
    if (!stall) continue;
    cancel();
    // The cancelled step gets a grace time, as long as the limit but at most 30s, to wind down
    // before it is given up.
    if (!out->WaitFor(std::min<base::Duration>(limit, std::chrono::seconds(30)))) {
      std::lock_guard lock(mu_);
      // The step may have returned between the wait and the lock; it is then out of the set and is
      // not marked.
      if (watches_.contains(w)) w->abandoned = true;
    }
    return stall->ToError();
  }
}

std::vector<StuckCall> Calls::Stuck() const {
  std::vector<StuckCall> out;
  {
    std::lock_guard lock(mu_);
    base::Time cutoff = now_() - limit_;
    for (const auto& [key, c] : inflight_) {
      if (c.since <= cutoff) out.push_back(c);
    }
    for (const auto& w : watches_) {
      // Abandoned steps are listed whatever their age; limit_ applies only to single calls.
      if (w->abandoned) out.push_back(w->call);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StuckCall& a, const StuckCall& b) { return a.since < b.since; });
  return out;
}

Calls& Shares() {
  // Never destroyed: calls that hang may outlive every other object of the process.
  static Calls* shares = new Calls(std::chrono::seconds(120));
  return *shares;
}

void Beat(const base::Context& ctx) {
  const WatchKey* k = ctx.Value<WatchKey>();
  if (k == nullptr || k->watch == nullptr) return;
  Calls* c = k->watch->calls;
  std::lock_guard lock(c->mu_);
  k->watch->call.since = c->now_();
}

std::function<void()> Hold(const base::Context& ctx) {
  const WatchKey* k = ctx.Value<WatchKey>();
  if (k == nullptr || k->watch == nullptr) return [] {};
  std::shared_ptr<WatchState> w = k->watch;
  {
    std::lock_guard lock(w->calls->mu_);
    // Being a counter, it keeps the clock suspended until the last of several overlapping holds is
    // released.
    w->held++;
  }
  // Copies of the returned function share this flag, so held drops by one however many of them
  // run.
  auto once = std::make_shared<std::once_flag>();
  return [w, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(w->calls->mu_);
      w->held--;
      // The quiet clock starts afresh; otherwise the time spent held would count as silence and
      // the step could be stopped at the next tick.
      w->call.since = w->calls->now_();
    });
  };
}

Activity::Activity(base::NowFunc now) : now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

void Activity::Used(std::string_view path) {
  if (path.empty()) return;
  std::lock_guard lock(mu_);
  base::Time now = now_();
  last_[base::path::Clean(path)] = now;
  // Old entries are dropped only here, when a new use is recorded, which keeps the map from
  // growing without end.
  std::erase_if(last_, [&](const auto& e) { return e.second < now - kActivityKeep; });
}

bool Activity::UsedSince(const std::vector<std::string>& roots, base::Time since) const {
  std::lock_guard lock(mu_);
  for (const auto& [p, t] : last_) {
    if (t < since) continue;
    for (const auto& r : roots) {
      std::string root = base::path::Clean(r);
      if (p == root) return true;
      // The added slash keeps /data from covering /database. The root folder needs its own case,
      // because "/" with a slash added matches no cleaned path.
      if (root == "/" ? p.starts_with("/") : p.starts_with(root + "/")) return true;
    }
  }
  return false;
}

}  // namespace salverin::worker::mediacheck

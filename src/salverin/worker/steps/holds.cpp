/*
 * Lets encodes share a host: a running transcode is stopped while encoding is paused or when its
 * slot is preempted, and continued once the wait is over. Supervise starts a watcher thread for a
 * command; the watcher calls Freeze, which gives up the slot and waits through Reacquire or
 * WaitResumed. The current lease and the request used to win it back are shared state under one
 * mutex. The free functions take host slots for other work, or count idle software slots to decide
 * how many decoding runs go side by side.
 */
#include <algorithm>
#include <csignal>
#include <thread>

#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/chain.h"

namespace salverin::worker::steps {

namespace slots = ::salverin::media::slots;
namespace ffexec = ::salverin::media::ffexec;
namespace vmaf = ::salverin::media::vmaf;
namespace verify = ::salverin::media::verify;

namespace {

constexpr int64_t kBesideEncodePixels = 1920 * 1080;

std::string Owner(const client::Job& job) { return "salverin:" + job.id; }

}  // namespace

// Missing callbacks become no-ops, so the other methods call them without a check. A poll interval
// of zero or less becomes one second, since the polling loops would otherwise spin.
EncodeHold::EncodeHold(Options o) : o_(std::move(o)) {
  every_ = o_.every <= base::Duration{} ? base::Duration(std::chrono::seconds(1)) : o_.every;
  if (!o_.paused) o_.paused = [] { return false; };
  if (!o_.log) o_.log = [](const std::string&) {};
  if (!o_.on_held) o_.on_held = [](int) {};
}

// The callbacks keep a plain pointer to the runner, so the runner must outlive the hold. The job's
// id and slot are copied, so the job need not.
std::unique_ptr<EncodeHold> NewEncodeHold(job::Runner& r, const client::Job& job) {
  job::Runner* rp = &r;
  EncodeHold::Options o;
  o.ledger = r.ledger;
  o.every = r.hold_poll;
  o.paused = [rp] { return rp->TranscodesPaused(); };
  o.log = [rp, id = job.id](const std::string& text) { rp->JobLog(id, "info", text); };
  o.on_held = [rp, slot = job.slot](int n) { rp->AddHeld(slot, n); };
  return std::make_unique<EncodeHold>(std::move(o));
}

// Returns whether it had to wait, and an error if the context ended during the wait. Without a
// pause it returns at once and neither logs nor counts the job as held.
std::pair<bool, base::Status> EncodeHold::WaitResumed(const base::Context& ctx,
                                                      const std::string& msg) {
  if (!o_.paused()) return {false, base::Ok()};
  o_.on_held(1);
  // Takes back the on_held(1) above on both ways out of the loop, so the held count stays balanced
  // after a cancellation too.
  struct Unheld {
    EncodeHold* h;
    ~Unheld() { h->o_.on_held(-1); }
  } unheld{this};
  if (!msg.empty()) o_.log(msg);
  for (;;) {
    if (!o_.paused()) return {true, base::Ok()};
    if (!ctx.Sleep(every_)) return {true, *ctx.Err()};
  }
}

base::Status EncodeHold::WaitWhilePaused(const base::Context& ctx) {
  auto [waited, st] = WaitResumed(ctx, "encoding is paused; waiting for it to resume");
  if (!st) return st;
  if (waited) o_.log("encoding resumed");
  return base::Ok();
}

// The request is stored along with the lease because Reacquire asks the ledger with a copy of it.
void EncodeHold::SetLease(std::shared_ptr<slots::Lease> lease, slots::Request req) {
  // The place of the first wait: a transcode that gave its slot to a viewer takes it back before
  // the encodes that began waiting after it.
  if (lease && req.arrival <= 0) req.arrival = lease->Arrival();
  std::lock_guard lock(mu_);
  lease_ = std::move(lease);
  req_ = std::move(req);
}

// The lease is moved out under the lock but released outside it, so mu_ is not held during the
// ledger's work. A second call finds no lease and does nothing.
void EncodeHold::Release() {
  std::shared_ptr<slots::Lease> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(lease_);
    lease_.reset();
  }
  if (l) l->Release();
}

// Returns a shared pointer, so the lease stays alive for the caller even if another thread
// replaces lease_. It may stop being active right after the check.
std::shared_ptr<slots::Lease> EncodeHold::Active() const {
  std::lock_guard lock(mu_);
  if (lease_ && lease_->Active()) return lease_;
  return nullptr;
}

// Unlike Release, this leaves lease_ set. False means there was no active slot to give up, and
// Freeze uses that to decide whether it must win one back.
bool EncodeHold::ReleaseSlot() {
  auto l = Active();
  if (!l) return false;
  l->Release();
  return true;
}

// Waits out a pause, queues for a slot, and starts over if a new pause begins meanwhile. The
// returned flag covers waiting for pauses only, not time spent in the slot queue.
std::pair<bool, base::Status> EncodeHold::Reacquire(const base::Context& ctx) {
  bool waited = false;
  for (;;) {
    auto [w, st] = WaitResumed(ctx, "");
    waited = waited || w;
    if (!st) return {waited, st};
    slots::Request req;
    {
      std::lock_guard lock(mu_);
      req = req_;
    }
    auto [child, cancel] = base::WithCancel(ctx);
    // Cancels the Acquire below when a pause begins, so that a paused transcode does not keep
    // queuing for a slot it could not use.
    std::thread watcher([this, child = child, cancel = cancel] {
      while (child.Sleep(every_)) {
        if (o_.paused()) {
          cancel();
          return;
        }
      }
    });
    auto got = o_.ledger.Acquire(child, req);
    // Must come before join: without a pause the watcher ends only when child is cancelled, so
    // join would block.
    cancel();
    watcher.join();
    if (got) {
      std::shared_ptr<slots::Lease> lease(std::move(*got));
      // A pause can begin between two polls or just as the slot is granted, so the slot is given
      // back and the wait starts again.
      if (o_.paused()) {
        lease->Release();
        continue;
      }
      SetLease(std::move(lease), req);
      return {waited, base::Ok()};
    }
    // The caller's own cancellation is tested first, because it also ends child. A cancelled error
    // after that is put down to the watcher.
    if (ctx.Done()) return {waited, *ctx.Err()};
    if (!base::Is(got.error(), base::ErrCanceled)) return {waited, got.error()};
    // A pause cut the wait short: wait for it to end first.
  }
}

// Stops the process first and gives the slot away second, so it is not still running when another
// job gets the slot. False tells the watcher to end.
bool EncodeHold::Freeze(const base::Context& ctx, ffexec::Cmd& cmd, bool by_pause) {
  if (!ffexec::Signal(cmd, SIGSTOP)) return false;
  auto unhold = mediacheck::Hold(ctx);
  bool freed = ReleaseSlot();
  if (!by_pause) {
    o_.log("a viewer on this host needed the slot; transcode paused");
  } else if (freed) {
    o_.log("encoding is paused; transcode frozen and its host slot released");
  } else {
    o_.log("encoding is paused; transcode frozen");
  }
  // With the slot given up, a new one must be won; otherwise only the pause has to end. SIGCONT
  // follows even if the wait failed, because a stopped process does not act on a SIGTERM until it
  // is continued.
  auto [waited, st] = freed ? Reacquire(ctx) : WaitResumed(ctx, "");
  (void)ffexec::Signal(cmd, SIGCONT);
  if (!st) {
    unhold();
    return false;
  }
  o_.log(by_pause || waited ? "encoding resumed; transcode continuing"
                            : "slot free again; transcode resumed");
  unhold();
  return true;
}

// The hook keeps this and a reference to cmd, so the stop function must be called before either is
// destroyed. It also joins the thread; destroying a std::thread that is still joinable terminates
// the program.
ffexec::SupervisorHook EncodeHold::Supervise(const base::Context& ctx) {
  return [this, ctx](ffexec::Cmd& cmd) -> ffexec::StopFunc {
    auto [child, cancel] = base::WithCancel(ctx);
    auto watcher = std::make_shared<std::thread>([this, child = child, &cmd] {
      for (;;) {
        auto lease = Active();
        std::shared_ptr<const slots::Event> preempted = lease ? lease->Preempted() : nullptr;
        bool fired = false;
        // Waiting on the event wakes the watcher at once on a preemption, while the timeout keeps
        // it checking for a pause about every interval.
        if (preempted) {
          auto [tick, stop_tick] = base::WithTimeout(child, every_);
          fired = preempted->Wait(tick);
          stop_tick();
        } else {
          (void)child.Sleep(every_);
        }
        // Checked right after the wait, so a command being stopped is not frozen because of a late
        // event.
        if (child.Done()) return;
        bool go_on = true;
        if (fired) {
          go_on = Freeze(child, cmd, false);
        } else if (o_.paused()) {
          go_on = Freeze(child, cmd, true);
        }
        if (!go_on) return;
      }
    });
    // Copies of the stop function share this flag, so repeated or concurrent calls cancel and join
    // just once.
    auto once = std::make_shared<std::once_flag>();
    return [cancel = cancel, watcher, once] {
      std::call_once(*once, [&] {
        cancel();
        if (watcher->joinable()) watcher->join();
      });
    };
  };
}

// Tries for one second in silence, so a slot that is free at once leaves no waiting message in the
// job log. The caller owns the lease and decides when to release it.
base::Result<std::shared_ptr<slots::Lease>> HostSlot(job::Runner& r, const base::Context& ctx,
                                                     const std::string& cls,
                                                     const client::Job& job) {
  std::string word = cls == slots::kHardware ? "GPU" : "software";
  slots::Request req{cls, 0, Owner(job)};
  {
    auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    auto got = r.ledger.Acquire(limited, req);
    cancel();
    if (got) return std::shared_ptr<slots::Lease>(std::move(*got));
  }
  // Tells the end of the caller's context from the one-second limit running out. Other errors of
  // the first try are left to the second Acquire, which reports them if they persist.
  if (ctx.Done()) return *ctx.Err();
  r.JobLog(job.id, "info", fmt::format("waiting for a free {} slot on this host", word));
  auto got = r.ledger.Acquire(ctx, req);
  if (!got) return base::Wrapf(got.error(), "wait for a {} slot", word);
  r.JobLog(job.id, "info", fmt::format("got a {} slot on this host", word));
  return std::shared_ptr<slots::Lease>(std::move(*got));
}

constexpr auto kIdleSettle = std::chrono::milliseconds(300);

// A class the ledger does not list has no idle slots, and overuse does not go negative: a total of
// 2 with 3 used gives 0.
int64_t IdleSlots(const slots::Ledger& ledger, const std::string& cls) {
  auto usage = ledger.Usage();
  auto it = usage.find(cls);
  if (it == usage.end()) return 0;
  return std::max<int64_t>(0, it->second.total - it->second.used);
}

// The idle slots of a class that stay idle a moment: a check that begins as an encode ends finds
// that encode's slot free for the instant before the next encode of the queue takes it, which is
// not the idle time at a run's end that side-by-side decoding is for.
int64_t SettledIdleSlots(const slots::Ledger& ledger, const std::string& cls) {
  // The lower of two readings counts: 2 idle and then 1 gives 1. Nothing is reserved, so the
  // number is only a hint, and the pause is skipped when the first reading is 0.
  const int64_t idle = IdleSlots(ledger, cls);
  if (idle == 0) return 0;
  std::this_thread::sleep_for(kIdleSettle);
  return std::min(idle, IdleSlots(ledger, cls));
}

// The area is compared, not the sides: 1080x1920 is exactly 2073600 pixels and passes, while
// 2560x1080 is 2764800 and does not. A missing width or height fails too, which sends the window
// to the slot path.
bool ScoresBesideEncode(const vmaf::Window& w) {
  return w.width >= 1 && w.height >= 1 &&
         static_cast<int64_t>(w.width) * static_cast<int64_t>(w.height) <= kBesideEncodePixels;
}

// Small windows are scored without taking a slot; larger ones hold a software slot for the whole
// batch. The job is copied into the returned function, but the runner is kept by pointer and must
// outlive it.
vmaf::BatchFunc SlotBatch(job::Runner& r, const client::Job& job) {
  job::Runner* rp = &r;
  return [rp, job](const base::Context& ctx, const std::string& ffmpeg, const vmaf::Window& tmpl,
                   const std::vector<double>& starts) -> base::Result<std::vector<double>> {
    auto hold = NewEncodeHold(*rp, job);
    if (auto st = hold->WaitWhilePaused(ctx); !st) return st.error();
    if (ScoresBesideEncode(tmpl)) {
      // With encode slots idle (the run's last encodes have ended), the windows are scored side
      // by side, one run each, as many at once as there are idle slots and one more.
      const int64_t idle = SettledIdleSlots(rp->ledger, slots::kSoftware);
      if (starts.size() > 1 && idle > 0) {
        return vmaf::ScoreApart(ctx, ffmpeg, tmpl, starts, static_cast<int>(idle + 1));
      }
      // Beside busy encodes: few decoder threads (see verify's).
      vmaf::Window busy = tmpl;
      // Applies only when no slot is idle. A single window with idle slots also gets here, and
      // keeps the thread count of its template.
      if (idle == 0) busy.decode_threads = verify::kBusyDecodeThreads;
      return vmaf::ScoreBatch(ctx, ffmpeg, busy, starts);
    }
    auto lease = HostSlot(*rp, ctx, slots::kSoftware, job);
    if (!lease) return lease.error();
    auto scores = vmaf::ScoreBatch(ctx, ffmpeg, tmpl, starts);
    (*lease)->Release();
    return scores;
  };
}

// Gives one run more than the idle slots, with a ceiling of 64: 0 idle gives 1, 2 give 3, and 100
// give 63 + 1 = 64.
verify::AtOnceFunc IdleDecodeRuns(job::Runner& r) {
  job::Runner* rp = &r;
  return [rp] {
    const int64_t idle = SettledIdleSlots(rp->ledger, slots::kSoftware);
    return idle > 0 ? static_cast<int>(std::min<int64_t>(idle, 63) + 1) : 1;
  };
}

}  // namespace salverin::worker::steps

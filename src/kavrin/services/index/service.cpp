/*
 * Keeps the file index of the libraries current. Loop sleeps until its timer, a retry or a request
 * is due, then Sync picks the libraries and Scan walks them one after another on a worker. The
 * trigger methods only set flags under mu_ and signal wake_, so requests made during a pass are
 * picked up by the next round. Projected libraries are left out of the walk; TriggerPath asks for
 * a rescan of the folder instead. ProbePending separately analyses files in batches and finishes
 * with KeyframesPending, both using Each to limit how many run at once.
 */
#include "kavrin/services/index/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/schedule/schedule.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::index {

using namespace std::chrono_literals;

namespace {

// Counts from the start of Loop and again from each settings change, so a burst of changes leads
// to one pass after the last of them.
constexpr base::Duration kFirstPass = 10s;
constexpr base::Duration kPassEvery = 300s;
// TriggerPath repeats a refused rescan for up to this long, with each attempt cut off after
// kRescanAttempt and kRescanAgain between them.
constexpr base::Duration kRescanFor = 300s;
constexpr base::Duration kRescanAttempt = 30s;
constexpr base::Duration kRescanAgain = 15s;

// The hub as the background-work gate's registry.
class GateHub : public headroom::Hub {
 public:
  explicit GateHub(tunnel::Hub& hub) : hub_(hub) {}
  base::Result<headroom::WorkerPtr> Wait(const base::Context& ctx) override {
    return hub_.Wait(ctx);
  }

 private:
  // Borrowed, so the hub must outlive this adapter; BatchWorker makes one for a single call.
  tunnel::Hub& hub_;
};

// A path without a slash is returned whole, and one ending in a slash gives an empty string.
std::string LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Runs fn on each row with at most limit in flight; returns once all started ones finished.
// fn returns false to start no further rows.
void Each(const base::Context& ctx, const std::vector<store::MediaFile>& batch, int64_t limit,
          const std::function<bool(const store::MediaFile&)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t in_flight = 0;
  bool stop = false;
  std::vector<std::thread> threads;
  for (const auto& row : batch) {
    {
      std::unique_lock l(mu);
      // limit must be above zero: with none in flight, a limit of 0 would wait forever. Both
      // callers leave their loop before that.
      cv.wait(l, [&] { return in_flight < limit || stop; });
      if (stop || ctx.Done()) break;
      ++in_flight;
    }
    threads.emplace_back([&, row] {
      bool go_on = fn(row);
      std::lock_guard l(mu);
      --in_flight;
      if (!go_on) stop = true;
      cv.notify_all();
    });
  }
  // The threads hold references to the mutex, the counter and fn in this frame, so they must all
  // end before it returns, also after an early stop.
  for (auto& t : threads) t.join();
}

}  // namespace

// now_ copies opts.now while opts_ takes the rest by move. Members are initialised in the order
// they are declared, so now_ has to be declared ahead of opts_.
Service::Service(Repos repos, std::shared_ptr<tunnel::Hub> hub, settings::Service* settings,
                 progress::Tracker* progress, ServiceOptions opts)
    : repos_(std::move(repos)),
      hub_(std::move(hub)),
      settings_(settings),
      progress_(progress),
      now_(opts.now ? opts.now : base::NowFunc(base::Now)),
      opts_(std::move(opts)),
      life_(base::WithCancel(base::Context::Background())) {
  if (settings_ != nullptr) {
    settings_->OnChange([this](const settings::Settings&) {
      std::lock_guard l(mu_);
      // Only sets a flag; Loop owns the timer and moves it when it wakes.
      reschedule_ = true;
      wake_.notify_all();
    });
  }
}

Service::~Service() {
  // Cancelling first ends rescans that are sleeping or waiting for an answer. Waiting first would
  // sit through their retries, which can take minutes.
  life_.second();
  requests_.Wait();
}

void Service::SetFolderRescan(FolderRescan fn) {
  std::lock_guard l(mu_);
  rescan_ = std::move(fn);
}

void Service::SetPrepare(PrepareWorker fn) {
  std::lock_guard l(mu_);
  prepare_ = std::move(fn);
}

// Success forgets the library's failures. Each failure in a row doubles the wait: the first waits
// kScanRetryFirst, the third four times that, up to kScanRetryMax. The doubling stops once the
// maximum is reached, so a long run of failures can't overflow it. Takes mu_, so callers must not
// hold it.
void Service::NoteScan(const std::string& id, bool ok) {
  std::lock_guard l(mu_);
  if (ok) {
    retries_.erase(id);
    return;
  }
  Retry& r = retries_[id];
  base::Duration delay = kScanRetryFirst;
  for (int i = 0; i < r.failures && delay < kScanRetryMax; ++i) delay *= 2;
  r.failures++;
  r.at = Now() + std::min(delay, kScanRetryMax);
}

// Must be called with mu_ held, since it changes requested_ and trigger_. Returns the earliest
// retry still to come, or nothing.
std::optional<base::Time> Service::TakeDueRetries(base::Time now) {
  std::optional<base::Time> next;
  for (auto& [id, r] : retries_) {
    if (r.at == base::Time{}) continue;  // already asked for
    if (r.at <= now) {
      requested_.insert(id);
      trigger_ = true;
      // The entry stays with a zero time instead of being erased: its failure count has to
      // survive, so that another failure waits longer.
      r.at = base::Time{};
      continue;
    }
    if (!next || r.at < *next) next = r.at;
  }
  return next;
}

void Service::SetProjected(std::function<bool(const store::Library&)> fn) {
  std::lock_guard l(mu_);
  projected_ = std::move(fn);
}

bool Service::Projected(const store::Library& lib) {
  std::function<bool(const store::Library&)> fn;
  {
    std::lock_guard l(mu_);
    // Copied under the lock but called outside it, so the callback may call back into the service
    // without deadlock. With no callback set, no library counts as projected.
    fn = projected_;
  }
  return fn && fn(lib);
}

// trigger_ ends the wait in Loop and all_ tells the pass what to take. Repeated calls before the
// loop gets there merge into one pass.
void Service::Trigger() {
  std::lock_guard l(mu_);
  all_ = true;
  trigger_ = true;
  wake_.notify_all();
}

void Service::TriggerLibrary(std::string_view id) {
  std::lock_guard l(mu_);
  // A set, so repeated requests for one library cost one scan. Sync still skips the library if it
  // is disabled or projected.
  requested_.insert(std::string(id));
  trigger_ = true;
  wake_.notify_all();
}

bool Service::Running() {
  std::lock_guard l(mu_);
  return running_;
}

// For a projected library only the folder holding the path is asked for, on a separate task so the
// caller doesn't wait. With no rescan callback, a failed library lookup or a library that is not
// projected, the whole library is queued for a scan.
void Service::TriggerPath(std::string_view library_id, std::string_view path) {
  FolderRescan rescan;
  {
    std::lock_guard l(mu_);
    rescan = rescan_;
  }
  if (rescan) {
    auto lib = repos_.libraries.GetLibrary(base::Context::Background(), library_id);
    if (lib && Projected(*lib)) {
      std::string root = lib->path;
      // The trailing slash is dropped so the prefix test can add its own, which makes it match
      // whole folder names: root "/media/tv" takes "/media/tv/Show/a.mkv" and gives "Show", but
      // does not take "/media/tv2/a.mkv". A path outside the root leaves the folder empty.
      if (root.ends_with('/')) root.pop_back();
      std::string clean = base::path::Clean(path);
      std::string folder;
      if (clean.starts_with(root + "/")) {
        folder = base::path::Dir(clean.substr(root.size() + 1));
        if (folder == ".") folder.clear();
      }
      // The library, folder and callback are captured by value because the task outlives this
      // call. The service itself stays valid because the destructor waits for requests_.
      requests_.Go([this, rescan, lib = *lib, folder] {
        base::Time deadline = Now() + kRescanFor;
        while (true) {
          auto [ctx, cancel] = base::WithTimeout(life_.first, kRescanAttempt);
          auto st = rescan(ctx, lib, folder);
          cancel();
          if (st) {
            base::log::Info("asked salverin to rescan",
                            {{"library", lib.name}, {"folder", folder}});
            break;
          }
          const FarmStatus* fs = base::As<FarmStatus>(st.error());
          // Only status 409 is tried again; other errors end the task with a warning. The deadline
          // is tested before the sleep, so a refusal at 299 seconds still leads to a last attempt
          // at about 314.
          if (fs && fs->status == 409 && Now() < deadline && life_.first.Sleep(kRescanAgain))
            continue;
          base::log::Warn("salverin rescan",
                          {{"library", lib.name}, {"folder", folder}, {"err", st.error()}});
          break;
        }
      });
      return;
    }
  }
  TriggerLibrary(library_id);
}

void Service::Loop(const base::Context& ctx,
                   const std::function<void(const base::Context&)>& kick) {
  auto wake_on_end = ctx.OnCancel([this] {
    // Taking the lock keeps this signal from falling between Loop's test of the context and its
    // wait, where it would be missed.
    std::lock_guard l(mu_);
    wake_.notify_all();
  });
  base::Time next = Now() + kFirstPass;
  while (true) {
    {
      std::unique_lock l(mu_);
      while (true) {
        if (ctx.Done()) return;
        if (reschedule_) {
          reschedule_ = false;
          next = Now() + kFirstPass;
          continue;
        }
        // Has to come before the test of trigger_, which it sets when a retry has come due.
        std::optional<base::Time> retry = TakeDueRetries(Now());
        if (trigger_) {
          trigger_ = false;
          break;
        }
        base::Time until = retry && *retry < next ? *retry : next;
        base::Duration left = until - Now();
        if (left <= base::Duration::zero()) break;
        // With a tick set, no wait is longer than it, so an injected clock that jumps ahead is
        // noticed within a tick.
        if (opts_.tick > base::Duration::zero()) left = std::min(left, opts_.tick);
        // Any wake-up, even a spurious one, just runs the tests above again.
        wake_.wait_for(l, left);
      }
    }
    // Set before the pass, so the interval runs from start to start. A pass longer than kPassEvery
    // is followed by another round at once.
    next = Now() + kPassEvery;
    bool all;
    std::set<std::string> requested;
    {
      std::lock_guard l(mu_);
      all = all_;
      // Taken and cleared in one step under the lock: requests that arrive during the pass go into
      // the emptied set and wait for the next round.
      requested.swap(requested_);
      all_ = false;
    }
    PassResult r = Sync(ctx, all, requested);
    if (!r.err && !ctx.Done()) base::log::Error("index sync failed", {{"err", r.err.error()}});
    if (r.scanned > 0 && kick) kick(ctx);
  }
}

Service::PassResult Service::Sync(const base::Context& ctx, bool all,
                                  const std::set<std::string>& requested) {
  auto libs = repos_.libraries.ListLibraries(ctx);
  if (!libs) return {0, std::unexpected(libs.error())};
  settings::Settings doc = settings_ != nullptr ? settings_->Current() : settings::Settings{};
  base::Time t = Now();
  int enabled = 0;
  std::vector<store::Library> kept;
  for (const auto& lib : *libs) {
    if (!lib.enabled) continue;
    ++enabled;
    // Counted as enabled before being skipped, so a setup with only projected libraries is an idle
    // pass and not ErrNoLibraries.
    if (Projected(lib)) continue;
    if (all || requested.contains(lib.id) || schedule::ScanDue(t, doc, lib)) kept.push_back(lib);
  }
  if (enabled == 0) return {0, std::unexpected(base::Error(ErrNoLibraries))};
  if (kept.empty()) return {0, base::Ok()};
  {
    std::lock_guard l(mu_);
    // Allows one pass at a time; a second caller returns at once with no libraries scanned and no
    // error.
    if (running_) return {0, base::Ok()};
    running_ = true;
  }
  // Clears running_ on every way out below, including the early error returns.
  struct Clear {
    Service* s;
    ~Clear() {
      std::lock_guard l(s->mu_);
      s->running_ = false;
    }
  } clear{this};

  auto run = repos_.files.StartIndexRun(ctx);
  if (!run) return {0, std::unexpected(run.error())};
  Totals totals;
  base::Status err = Scan(ctx, kept, &totals);
  std::optional<base::Error> scan_err;
  if (!err) scan_err = err.error();
  int n = static_cast<int>(kept.size());
  if (auto st = repos_.files.FinishIndexRun(ctx, *run, totals.seen, totals.added, totals.retired,
                                            scan_err);
      !st) {
    // A failure to close the run takes the place of the scan's own result.
    return {n, st};
  }
  base::log::Info("index sync finished", {{"libraries", n},
                                          {"seen", totals.seen},
                                          {"added", totals.added},
                                          {"retired", totals.retired},
                                          {"err", scan_err ? scan_err->Message() : ""}});
  return {n, err};
}

base::Result<WorkerPtr> Service::WaitWorker(const base::Context& ctx) { return hub_->Wait(ctx); }

base::Status Service::Scan(const base::Context& ctx, const std::vector<store::Library>& libs,
                           Totals* totals) {
  auto worker = WaitWorker(ctx);
  if (!worker) {
    // Without a worker no library was walked, so each one is counted as failed and gets its own
    // retry time.
    for (const auto& lib : libs) NoteScan(lib.id, false);
    return std::unexpected(worker.error());
  }
  PrepareWorker prepare;
  {
    std::lock_guard l(mu_);
    prepare = prepare_;
  }
  if (prepare) {
    // Preparation is a help, not a condition: when it fails the walk goes on.
    if (auto st = prepare(ctx, **worker); !st && !ctx.Done()) {
      base::log::Warn("prepare the worker for the walk", {{"err", st.error()}});
    }
  }
  std::string title =
      libs.size() == 1 ? "Scanning " + libs.front().name : std::string("Scanning libraries");
  progress::Handle task = progress_->Start("index", title, "files");
  // The file counts known before this scan serve as the estimate of the work; with none known, the
  // total is shown as 0.
  int64_t expected = 0;
  for (const auto& lib : libs) expected += lib.file_count;
  task.Set(0, expected > 0 ? expected : 0);

  WalkEnv env{&repos_, [this](const base::Context& c) { return WaitWorker(c); }, opts_.sleep,
              opts_.retry_delays, opts_.media_root};
  int64_t walked_before = 0, recorded_before = 0, found = 0;
  std::vector<base::Error> errs;
  for (const auto& lib : libs) {
    if (ctx.Done()) break;
    progress::ItemHandle item = task.Item(lib.id, lib.name);
    item.Set(0, lib.file_count);
    task.Phase("");
    found = 0;
    Reporter report = [&](int64_t f, int64_t recorded, bool recording) {
      found = f;
      int64_t done = f + recorded_before;
      if (expected > 0) {
        task.Set(std::min(expected, done), expected);
      } else {
        task.Set(done, 0);
      }
      if (recording) task.Phase("recording " + lib.name);
      double denom = 2.0 * static_cast<double>(std::max(expected, f + walked_before));
      // Each file counts twice, once when found and once when recorded. With 100 expected, 50
      // found and 20 recorded in the first library this is 70 / 200 = 0.35. Finished libraries
      // count double through walked_before, and the larger of expected and found keeps newly added
      // files from pushing the base too low.
      task.Progress(denom == 0 ? 0 : static_cast<double>(f + 2 * walked_before + recorded) / denom);
    };
    auto r = SyncLibrary(ctx, env, *worker, item, report, lib);
    SyncResult res = r ? *r : SyncResult{};
    // found holds the figure from the library's last report, which is why it is reset to 0 before
    // each walk.
    walked_before += found;
    recorded_before += res.recorded;
    if (expected > 0) {
      task.Set(std::min(expected, recorded_before), expected);
    } else {
      task.Set(recorded_before, 0);
    }
    std::optional<std::string> lib_err;
    if (!r) {
      item.Fail(r.error());
      errs.push_back(base::Error(fmt::format("{}: {}", lib.name, r.error().Message()), r.error()));
      lib_err = r.error().Message();
    } else {
      item.Done();
      totals->seen += res.recorded;
      totals->added += res.added;
      totals->retired += res.retired;
    }
    // A cancelled walk says nothing about the library, so it neither adds to its failures nor
    // clears them.
    if (!ctx.Done()) NoteScan(lib.id, !lib_err);
    if (auto st = repos_.libraries.SetLibraryScan(ctx, lib.id, res.recorded, lib_err); !st) {
      errs.push_back(st.error());
    }
    base::log::Info("library scanned", {{"library", lib.name},
                                        {"kind", lib.kind},
                                        {"files", res.recorded},
                                        {"added", res.added},
                                        {"retired", res.retired},
                                        {"err", lib_err.value_or("")}});
  }
  base::Status err = base::Ok();
  if (!errs.empty()) {
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
    // The text has one line per error, and the errors themselves are kept as the cause. One
    // library's failure doesn't stop the others from being scanned.
    err = std::unexpected(base::Error(text, base::Join(errs)));
  }
  task.End(err ? std::nullopt : std::optional<base::Error>(err.error()));
  return err;
}

// ---- probe and keyframe passes ----

base::Result<WorkerPtr> Service::BatchWorker(const base::Context& ctx, progress::Handle& task) {
  // Without a gate the next worker from the hub is taken directly; with one, the gate chooses and
  // gets the task's note function.
  if (gate_ == nullptr) return hub_->Wait(ctx);
  GateHub hub(*hub_);
  return headroom::Worker(ctx, gate_, hub, task.NoteFunc());
}

namespace {

// Files of one pass: each is offered to a worker at most once.
struct PassState {
  // Guards both members below, which the threads started by Each change while a batch runs.
  std::mutex mu;
  std::set<std::string> attempted;
  bool store_failed = false;
};

// The next batch of rows not yet attempted in this pass.
std::vector<store::MediaFile> NotAttempted(std::vector<store::MediaFile> rows, PassState& pass,
                                           int64_t size) {
  std::vector<store::MediaFile> out;
  std::lock_guard l(pass.mu);
  for (auto& r : rows) {
    if (static_cast<int64_t>(out.size()) >= size) break;
    // insert tests and marks in one step, so a file is marked before a thread gets it. Rows beyond
    // size stay unmarked for a later batch.
    if (pass.attempted.insert(r.id).second) out.push_back(std::move(r));
  }
  return out;
}

// A transport failure or the caller's end, rather than the worker's own answer.
bool NotAnAnswer(const base::Error& err) { return base::As<workers::ReplyStatus>(err) == nullptr; }

}  // namespace

void Service::ProbePending(const base::Context& ctx) {
  auto counts = repos_.files.CountPending(ctx, {});
  if (!counts) {
    base::log::Error("count files needing probe", {{"err", counts.error()}});
    return;
  }
  // Created with the first batch, so a pass with nothing to do shows no task.
  std::optional<progress::Handle> task;
  PassState pass;
  while (!ctx.Done()) {
    // Read again for each batch, so a changed setting applies from the next one. Zero or less ends
    // the pass.
    int64_t limit = settings_ != nullptr ? settings_->Current().library.probe_concurrency : 2;
    if (limit <= 0) break;
    int64_t size = 4 * limit;
    // Files already attempted may still be listed as pending. With a limit of 2 and 16 attempted,
    // asking for 8 + 16 = 24 rows leaves at least 8 new ones if that many exist.
    auto rows =
        repos_.files.FilesNeedingProbe(ctx, size + static_cast<int64_t>(pass.attempted.size()));
    if (!rows) {
      base::log::Error("list files needing probe", {{"err", rows.error()}});
      break;
    }
    auto batch = NotAttempted(std::move(*rows), pass, size);
    if (batch.empty()) break;
    if (!task) {
      task = progress_->Start("probe", "Analysing files", "files");
      task->Set(0, counts->probe);
    }
    auto worker = BatchWorker(ctx, *task);
    if (!worker) break;
    std::atomic<int> answered{0};
    Each(ctx, batch, limit, [&](const store::MediaFile& f) {
      auto item = task->Item(f.id, LastElement(f.path));
      // Runs on every return of the lambda, so the item is dropped and the progress moves on after
      // failures as well.
      struct Finish {
        progress::ItemHandle& item;
        progress::Handle& task;
        ~Finish() {
          item.Drop();
          task.Add(1);
        }
      } finish{item, *task};
      auto info = workers::Probe(ctx, **worker, f.path);
      if (!info) {
        // A reply from the worker is a result about this file: it is stored as the file's probe
        // error and the batch goes on. A lost connection says nothing about the file, so its mark
        // is removed and no further rows are started.
        if (NotAnAnswer(info.error())) {
          // Offered again to the next worker choice.
          std::lock_guard l(pass.mu);
          pass.attempted.erase(f.id);
          return false;
        }
        ++answered;
        base::log::Warn("probe failed", {{"path", f.path}, {"err", info.error()}});
        (void)repos_.files.SetProbeError(ctx, f.id, info.error().Message());
        return true;
      }
      ++answered;
      // A probe that reports no size keeps the size already known for the file.
      if (info->size_bytes == 0) info->size_bytes = f.size_bytes;
      if (auto st = repos_.files.SetProbe(ctx, f.id, *info); !st) {
        base::log::Error("store probe", {{"path", f.path}, {"err", st.error()}});
        std::lock_guard l(pass.mu);
        pass.store_failed = true;
        return false;
      }
      return true;
    });
    // With no answer at all the same files would be offered again without end, so the pass stops.
    // Each has joined its threads by now, so store_failed can be read without the lock.
    if (pass.store_failed || answered == 0) break;
  }
  if (task) {
    auto err = ctx.Err();
    task->End(err);
  }
  // Runs even when the probe loop broke off early, but not when the count at the top failed.
  KeyframesPending(ctx);
}

// Follows the same batch scheme as ProbePending, except that results which can't be stored don't
// end the pass; the attempted set keeps those files from coming round again in it.
void Service::KeyframesPending(const base::Context& ctx) {
  auto counts = repos_.files.CountPending(ctx, {});
  if (!counts) {
    base::log::Error("count files needing keyframes", {{"err", counts.error()}});
    return;
  }
  std::optional<progress::Handle> task;
  PassState pass;
  while (!ctx.Done()) {
    int64_t limit = settings_ != nullptr ? settings_->Current().library.probe_concurrency : 2;
    if (limit <= 0) break;
    int64_t size = 4 * limit;
    // Probes first: the files of a library whose probes the farm still runs wait for a later
    // pass, and are not read meanwhile.
    auto held = repos_.files.LibrariesAwaitingProbes(ctx);
    if (!held) {
      base::log::Error("list libraries awaiting probes", {{"err", held.error()}});
      break;
    }
    auto rows = repos_.files.FilesNeedingKeyframes(
        ctx, size + static_cast<int64_t>(pass.attempted.size()), *held);
    if (!rows) {
      base::log::Error("list files needing keyframes", {{"err", rows.error()}});
      break;
    }
    auto batch = NotAttempted(std::move(*rows), pass, size);
    if (batch.empty()) break;
    if (!task) {
      task = progress_->Start("keyframes", "Indexing keyframes", "files");
      task->Set(0, counts->keyframes);
    }
    // Files that play as they are need no worker.
    bool needs_worker = std::any_of(batch.begin(), batch.end(), [](const store::MediaFile& f) {
      return !(f.probe && media::DirectPlayable(*f.probe));
    });
    WorkerPtr worker;
    // Waiting for a worker is skipped when the whole batch is directly playable, so such files are
    // settled even with no worker connected.
    if (needs_worker) {
      auto w = BatchWorker(ctx, *task);
      if (!w) break;
      worker = *w;
    }
    std::atomic<int> answered{0};
    Each(ctx, batch, limit, [&](const store::MediaFile& f) {
      auto item = task->Item(f.id, LastElement(f.path));
      struct Finish {
        progress::ItemHandle& item;
        progress::Handle& task;
        ~Finish() {
          item.Drop();
          task.Add(1);
        }
      } finish{item, *task};
      // Must be the same test as the one for needs_worker: worker is null when it held for the
      // whole batch, and the call below dereferences it.
      if (f.probe && media::DirectPlayable(*f.probe)) {
        ++answered;
        (void)repos_.files.SetKeyframes(ctx, f.id, {}, "direct");
        return true;
      }
      auto kf = workers::Keyframes(ctx, *worker, f.path);
      if (!kf) {
        if (NotAnAnswer(kf.error())) {
          std::lock_guard l(pass.mu);
          pass.attempted.erase(f.id);
          return false;
        }
        ++answered;
        base::log::Warn("keyframes failed", {{"path", f.path}, {"err", kf.error()}});
        (void)repos_.files.SetKeyframesFailed(ctx, f.id);
        return true;
      }
      ++answered;
      (void)repos_.files.SetKeyframes(ctx, f.id, kf->keyframes, kf->source);
      return true;
    });
    // Direct files count as answered too, so the pass ends here only when nothing in the batch was
    // settled.
    if (answered == 0) break;
  }
  if (task) task->End(ctx.Err());
}

}  // namespace kavrin::index

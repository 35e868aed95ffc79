// The task service: construction, the worker operations with the claim's path rewriting, task
// administration, run state and the task events.
#include "salverin/api/tasks/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "media/crop/crop.h"

namespace salverin::api::tasks {

namespace log = base::log;

namespace {

// Pending, assigned, running and awaiting approval are not terminal. Both Delete and the run state
// derivation rest on this distinction.
bool Terminal(std::string_view state) {
  return state == store::kStateSucceeded || state == store::kStateFailed ||
         state == store::kStateCancelled;
}

// The queue's refusals in the service's words.
base::Error QueueError(const base::Error& e) {
  // Approve, Reject, Cancel and CancelAll pass queue errors through here; an error that is neither
  // of these two is returned unchanged.
  if (base::Is(e, queue::ErrStepNotFound)) return ErrTaskNotFound.ToError();
  if (base::Is(e, queue::ErrNotAwaitingApproval)) return ErrNotAwaitingApproval.ToError();
  return e;
}

}  // namespace

// The worker repository as the queue's error counter.
class TaskService::Workers : public queue::Workers {
 public:
  // Keeps a plain reference, so the repository has to outlive this object; the service holds the
  // repository in st_.
  explicit Workers(store::WorkerStore& w) : w_(w) {}
  base::Status IncrementErrorCount(const base::Context& ctx, std::string_view id,
                                   const store::WorkerError& e) override {
    return w_.IncrementErrorCount(ctx, id, e);
  }

 private:
  store::WorkerStore& w_;
};

// The file output repository as the queue's output recorder.
class TaskService::Outputs : public queue::FileOutputs {
 public:
  explicit Outputs(store::FileOutputStore& o) : o_(o) {}
  base::Status Upsert(const base::Context& ctx, const queue::Output& o) override {
    // Copied field by field between the queue's type and the store's, so a new field has to be
    // added here to be recorded.
    store::FileOutput out;
    out.file_id = o.file_id;
    out.library_id = o.library_id;
    out.content_version = o.content_version;
    out.operation = o.operation;
    out.op_version = o.op_version;
    out.output_root = o.output_root;
    out.bytes = o.bytes;
    out.task_id = o.task_id;
    return o_.Upsert(ctx, out);
  }

 private:
  store::FileOutputStore& o_;
};

// Builds the parts in the order in which they depend on each other, since the queue is given plain
// pointers to the clients, catalogue and workers. Worker and file output repositories are
// optional: without the first the queue gets a null pointer, without the second no output recorder
// is set.
TaskService::TaskService(std::string media_root, Repos st, const catalogue::Registry* catalogue)
    : st_(std::move(st)), media_root_(std::move(media_root)), catalogue_(catalogue) {
  clients_ = std::make_unique<queue::StoreClients>(*st_.clients, st_.client_libraries.get(),
                                                   st_.libraries.get(), media_root_);
  if (st_.workers) workers_ = std::make_unique<Workers>(*st_.workers);
  queue_ = std::make_unique<queue::Queue>(*st_.tasks, clients_.get(), catalogue_, workers_.get());
  if (st_.file_outputs) {
    outputs_ = std::make_unique<Outputs>(*st_.file_outputs);
    queue_->RecordOutputs(outputs_.get());
  }
  // Every queue event comes back to this object through the captured pointer, which is how
  // completions and cancellations reach the task's watchers. The service must therefore stay at
  // the same address while the queue is in use.
  queue_->FollowAll(std::make_shared<queue::FollowerFunc>(
      [this](const base::Context&, const queue::Event& e) { PublishFinished(e); }));
}

// Defined here because Workers and Outputs are complete types only in this file, and destroying
// the pointers that own them needs that.
TaskService::~TaskService() = default;

// ---- worker operations ----

base::Result<pathmap::Mapper> TaskService::WorkerMapper(const base::Context& ctx,
                                                        std::string_view worker_id) {
  // A claim without a worker id, or a service without a worker repository, gets a mapper with no
  // mappings, not an error.
  if (worker_id.empty() || !st_.workers) return pathmap::Mapper();
  auto stored = st_.workers->GetPathMappings(ctx, worker_id);
  if (!stored) return base::Wrap(stored.error(), "worker path mappings");
  std::vector<pathmap::Mapping> mappings;
  for (const store::WorkerPathMapping& m : *stored) mappings.push_back({m.from, m.to});
  return pathmap::Mapper(std::move(mappings));
}

// Turns the paths of a claimed step into the worker's view, in place: first the two path columns,
// then the paths inside params where the catalogue says the operation has some.
void TaskService::MapClaimed(store::Task& t, const pathmap::Mapper& m) const {
  for (std::string* p : {&t.src_path, &t.dst_path}) {
    // An empty path means there is none; joining it would turn it into the media root itself.
    if (p->empty()) continue;
    // Such paths are stored relative to the media root, so they are made absolute before mapping:
    // with root /media, films/a.mkv becomes /media/films/a.mkv.
    if (t.media_paths) *p = pathmap::Join(media_root_, *p);
    *p = m.Map(*p);
  }
  // The range check has to come before the cast below, as op_version is wider than the int that
  // Lookup takes.
  if (catalogue_ == nullptr || t.op_version < 1 || t.op_version > std::numeric_limits<int>::max() ||
      t.params.empty()) {
    return;
  }
  auto [op, ok] = catalogue_->Lookup(t.step_type, static_cast<int>(t.op_version));
  if (!ok || !op.paths) return;
  // Parses without exceptions; text that is not valid JSON is handed on untouched.
  auto params = nlohmann::json::parse(t.params, nullptr, false);
  if (params.is_discarded()) return;
  catalogue::MapPaths(op, params, [&](const std::string& p) { return m.Map(p); });
  // Written anew from the parsed value, so spacing is lost and object keys come out sorted.
  t.params = params.dump();
}

// Collects, by task id, what is already known about the source file, so that a worker need not
// probe it again. It is an extra and never fails the claim: whenever something is missing or does
// not match, the step is simply left out of the map.
std::map<std::string, nlohmann::json> TaskService::StoredProbes(
    const base::Context& ctx, const std::vector<store::Task>& tasks) {
  // The steps that read their source's streams and length before working on it.
  static const std::set<std::string, std::less<>> kReaders = {
      "trickplay",    "chapter.cards",     "crop.detect",      "frame.still",
      "preview.clip", "audio.fingerprint", "subtitle.extract", "subtitle.ocr"};
  // The steps that look for the source's letterbox.
  static const std::set<std::string, std::less<>> kLetterboxReaders = {
      "trickplay", "chapter.cards", "crop.detect", "preview.clip"};
  std::map<std::string, nlohmann::json> out;
  if (!st_.files || !st_.libraries) return out;
  // An empty optional marks a library that could not be read, so it is looked up once per claim
  // even when the lookup fails.
  std::map<std::string, std::optional<std::string>> roots;       // library id -> its folder
  std::map<std::string, std::optional<nlohmann::json>> carried;  // file id -> its answer
  for (const store::Task& t : tasks) {
    if (t.file_id.empty() || t.src_path.empty() || !kReaders.contains(t.step_type)) continue;
    auto f = st_.files->GetByID(ctx, t.file_id);
    // A file that is gone, marked deleted or never probed has nothing to hand over.
    if (!f || !*f || (*f)->deleted_at || (*f)->media_info_json.empty()) continue;
    const store::File& file = **f;
    auto [root, fresh] = roots.try_emplace(file.library_id);
    if (fresh) {
      auto lib = st_.libraries->GetByID(ctx, file.library_id);
      if (lib && *lib) root->second = pathmap::Join(media_root_, (*lib)->path);
    }
    if (!root->second) continue;
    // Only the file the step names: a step of another path probes for itself.
    std::string src = t.media_paths ? pathmap::Join(media_root_, t.src_path) : t.src_path;
    // With root /media and library folder films, file a.mkv must be read from /media/films/a.mkv;
    // a step with that file id but a source in a work folder gets no stored probe.
    if (pathmap::Clean(src) != pathmap::Join(*root->second, file.rel_path)) continue;
    auto info = nlohmann::json::parse(file.media_info_json, nullptr, false);
    // A failed parse gives a discarded value, which is not an object either, so this one test
    // covers both cases.
    if (!info.is_object()) continue;
    nlohmann::json handed = {
        {"size", file.size}, {"mtime", base::UnixSeconds(file.mtime)}, {"media_info", info}};
    // The question is asked only from version 2 on: a file at its first version has no earlier
    // content to carry an answer from.
    if (st_.file_runs && kLetterboxReaders.contains(t.step_type) && file.content_version > 1) {
      auto [known, fresh_file] = carried.try_emplace(file.id);
      // Several steps on one file ask once. A failure is remembered as well, so it is logged a
      // single time, and the rest of the probe is still handed over.
      if (fresh_file) {
        auto answer = st_.file_runs->CarriedLetterbox(ctx, file, ::salverin::media::crop::kVersion);
        if (answer) {
          known->second = std::move(*answer);
        } else {
          log::Warn("carry a letterbox over", {{"file_id", file.id}, {"error", answer.error()}});
        }
      }
      if (known->second) handed["letterbox"] = *known->second;
    }
    out[t.id] = std::move(handed);
  }
  return out;
}

namespace {

// Whether a claim with free slots stopped because nothing more fitted: it gave fewer steps than
// it could, and room is left once each step's slot is taken (a step of a software or hardware
// slot takes both, as the claim counts them).
bool Drained(int64_t capacity, const std::optional<store::FreeSlots>& free,
             const std::vector<store::Task>& claimed) {
  // Without slot numbers there is nothing to judge by, so the claim is not called drained.
  if (!free) return false;
  store::FreeSlots room = *free;
  // With capacity 4 and room for 3, three steps are wanted. One step that leaves room over means
  // drained; one that uses up all the room does not, since the slots and not the queue ended the
  // claim. Three steps do not either, as more may be waiting.
  const int64_t wanted = std::min(capacity, store::FreeRoom(room));
  for (const store::Task& t : claimed) store::TakeRoom(room, t);
  return static_cast<int64_t>(claimed.size()) < wanted && store::FreeRoom(room) > 0;
}

}  // namespace

// Records the contact, decides whether the worker is restricted, claims, then adapts the result to
// the worker. Whatever can refuse the call comes before the store's claim or is the claim itself;
// after it, problems are only logged, because the steps already belong to the worker.
base::Result<Claimed> TaskService::Claim(const base::Context& ctx, int64_t capacity,
                                         std::string_view worker_id, std::string_view hostname,
                                         const std::optional<store::FreeSlots>& free) {
  // Being restricted does not end the call: the flag goes to the store, which decides what such a
  // worker still gets.
  bool restricted = false;
  if (!worker_id.empty() && st_.workers) {
    // Only the host name and the last-seen time: the address is kept. A worker claiming again
    // and again (a light step each few milliseconds while a library is probed) has its row
    // touched at most once a second, unless its host name changed.
    const auto now = std::chrono::steady_clock::now();
    bool touch = true;
    {
      // The lock covers only the look at the map and is released before the database is called.
      std::lock_guard lock(touched_mu_);
      auto it = touched_.find(worker_id);
      // After a touch at 0 ms, claims at 5 ms and 900 ms skip the write and one at 1000 ms writes
      // again; a changed host name writes at once.
      touch = it == touched_.end() || it->second.hostname != hostname ||
              now - it->second.at >= std::chrono::seconds(1);
    }
    if (touch) {
      if (auto st = st_.workers->Upsert(ctx, worker_id, hostname, ""); !st) {
        log::Warn("upsert worker", {{"worker_id", worker_id}, {"error", st.error()}});
      } else {
        // Noted only after a successful write, so a failed one is tried again at the next claim.
        std::lock_guard lock(touched_mu_);
        // Keeps the map from growing without end as worker ids come and go. Clearing it costs no
        // more than one extra write for each worker.
        if (touched_.size() > 4096) touched_.clear();
        touched_[std::string(worker_id)] = {std::string(hostname), now};
      }
    }
    // Read on every claim, even when the touch was skipped, so that a pause or a changed schedule
    // takes effect at the next claim.
    auto w = st_.workers->GetByID(ctx, worker_id);
    if (!touch && w && !*w) {
      // Its row was removed meanwhile: this claim makes it again, as a first contact does.
      if (auto st = st_.workers->Upsert(ctx, worker_id, hostname, ""); !st) {
        log::Warn("upsert worker", {{"worker_id", worker_id}, {"error", st.error()}});
      }
      w = st_.workers->GetByID(ctx, worker_id);
    }
    if (!w) {
      log::Warn("get worker for schedule check", {{"worker_id", worker_id}, {"error", w.error()}});
    } else if (*w) {
      const store::Worker& wk = **w;
      // A pause counts on its own; the schedule counts only when it is enabled, and then restricts
      // outside its hours. The time comes from now_, not from the steady clock used for touching.
      restricted =
          wk.paused || (wk.schedule_enabled &&
                        !store::IsWithinSchedule(now_(), wk.schedule_days, wk.schedule_start,
                                                 wk.schedule_end, wk.schedule_timezone));
    }
  }
  // Read before anything is claimed: if it failed afterwards, steps would be assigned to a worker
  // that never received them.
  auto mapper = WorkerMapper(ctx, worker_id);
  if (!mapper) return std::unexpected(mapper.error());
  auto claimed = st_.tasks->Claim(ctx, capacity, worker_id, restricted, free);
  if (!claimed) return std::unexpected(claimed.error());
  Claimed out;
  // Has to run before the next line moves the tasks out of the result.
  out.drained = Drained(capacity, free, *claimed);
  out.tasks = std::move(*claimed);
  // Must come before MapClaimed: it compares source paths with the library folders as the
  // coordinator sees them, and mapped paths would no longer match.
  out.probes = StoredProbes(ctx, out.tasks);
  for (store::Task& t : out.tasks) MapClaimed(t, *mapper);
  auto roots = WorkerLibraryRoots(ctx, *mapper);
  if (!roots) {
    log::Warn("effective roots", {{"worker_id", worker_id}, {"error", roots.error()}});
    // The steps are already claimed, so they are returned without roots and not lost to an error.
    return out;
  }
  for (const LibraryRoot& r : *roots) out.roots.push_back(r.worker_root);
  return out;
}

// Gives each library's folder in both views. With media root /media, library path films and a
// mapping that turns /media into /mnt, api_root is /media/films and worker_root is /mnt/films.
// Without a library repository the list is empty.
base::Result<std::vector<LibraryRoot>> TaskService::WorkerLibraryRoots(const base::Context& ctx,
                                                                       const pathmap::Mapper& m) {
  std::vector<LibraryRoot> out;
  if (!st_.libraries) return out;
  auto libs = st_.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  for (const store::Library& l : *libs) {
    LibraryRoot r;
    r.library_id = l.id;
    r.api_root = pathmap::Join(media_root_, l.path);
    r.worker_root = m.Map(r.api_root);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::vector<LibraryRoot>> TaskService::LibraryRoots(const base::Context& ctx,
                                                                 std::string_view worker_id) {
  auto m = WorkerMapper(ctx, worker_id);
  if (!m) return std::unexpected(m.error());
  return WorkerLibraryRoots(ctx, *m);
}

// The worker's view alone, the same list that Claim puts into its roots.
base::Result<std::vector<std::string>> TaskService::EffectiveRoots(const base::Context& ctx,
                                                                   std::string_view worker_id) {
  auto roots = LibraryRoots(ctx, worker_id);
  if (!roots) return std::unexpected(roots.error());
  std::vector<std::string> out;
  for (const LibraryRoot& r : *roots) out.push_back(r.worker_root);
  return out;
}

base::Status TaskService::Heartbeat(const base::Context& ctx, std::string_view task_id,
                                    std::string_view worker_id) {
  return st_.tasks->Heartbeat(ctx, task_id, worker_id);
}

base::Status TaskService::UpdateProgress(const base::Context& ctx, std::string_view task_id,
                                         std::string_view worker_id, std::string_view progress) {
  // The store goes first: if it refuses the update, neither the watchers nor the progress callback
  // hear of it.
  if (auto st = st_.tasks->UpdateProgress(ctx, task_id, worker_id, progress); !st) return st;
  broker_.Publish(task_id, events::TaskEvent{events::kJobProgress,
                                             std::string(task_id),
                                             store::kStateRunning,
                                             std::string(progress),
                                             "",
                                             {}});
  if (on_progress_) on_progress_(task_id, progress);
  return base::Ok();
}

// Publishes nothing itself. The queue reports the outcome as an event to the follower set in the
// constructor, and PublishFinished passes it on to the watchers.
base::Status TaskService::Complete(const base::Context& ctx, std::string_view task_id,
                                   std::string_view worker_id, bool succeeded,
                                   std::string_view result, std::string_view error,
                                   bool hw_fallback) {
  queue::Outcome o;
  o.succeeded = succeeded;
  o.error = std::string(error);
  o.result = std::string(result);
  o.hw_fallback = hw_fallback;
  return queue_->Complete(ctx, worker_id, task_id, o);
}

base::Status TaskService::Release(const base::Context& ctx, std::string_view task_id,
                                  std::string_view worker_id, bool sw_fallback) {
  if (auto st = st_.tasks->ReleaseTask(ctx, task_id, worker_id, sw_fallback); !st) return st;
  // Called only once the store has let the step go, so the callback never acts on a refused
  // release.
  if (on_release_) on_release_(ctx, task_id, worker_id);
  return base::Ok();
}

// Ends the leases a worker still held from before its restart. An empty id does nothing, and if no
// lease was held the callback is not called.
base::Status TaskService::TakeBack(const base::Context& ctx, std::string_view worker_id) {
  if (worker_id.empty()) return base::Ok();
  auto n = st_.tasks->EndWorkerLeases(ctx, worker_id, now_());
  if (!n) return base::Wrap(n.error(), "take back the steps of a restarted worker");
  if (*n > 0) {
    log::Info("worker started again: its steps go back", {{"worker_id", worker_id}, {"count", *n}});
    if (on_take_back_) on_take_back_();
  }
  return base::Ok();
}

// ---- administration ----

base::Result<std::optional<store::Task>> TaskService::Get(const base::Context& ctx,
                                                          std::string_view id) {
  // A missing task is an empty optional and not an error; Approve, Reject, Cancel and Delete turn
  // it into ErrTaskNotFound.
  auto t = st_.tasks->GetByID(ctx, id);
  if (!t) return base::Wrap(t.error(), "get task");
  return t;
}

base::Result<store::TaskPage> TaskService::List(const base::Context& ctx, std::string_view state,
                                                int64_t limit, int64_t offset) {
  return st_.tasks->List(ctx, state, limit, offset);
}

base::Result<store::TaskPage> TaskService::ListAfter(const base::Context& ctx,
                                                     std::string_view state, int64_t limit,
                                                     std::string_view cursor) {
  return st_.tasks->ListAfter(ctx, state, limit, cursor);
}

base::Result<std::vector<store::Task>> TaskService::GetByRunID(const base::Context& ctx,
                                                               std::string_view run_id) {
  return st_.tasks->GetTasksByRunID(ctx, run_id);
}

base::Result<store::TaskMetrics> TaskService::Metrics(const base::Context& ctx) {
  return st_.tasks->Metrics(ctx);
}

base::Result<std::vector<store::StepTypeCounts>> TaskService::CountByStepType(
    const base::Context& ctx) {
  return st_.tasks->CountByStepType(ctx);
}

base::Result<int64_t> TaskService::RetryAll(const base::Context& ctx) {
  return st_.tasks->RetryAll(ctx);
}

base::Status TaskService::Approve(const base::Context& ctx, std::string_view id) {
  auto t = Get(ctx, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return ErrTaskNotFound.ToError();
  // The queue addresses steps by source and external id, which is why the task is loaded by its id
  // first.
  if (auto st = queue_->Approve(ctx, (*t)->source, (*t)->external_id); !st) {
    return std::unexpected(QueueError(st.error()));
  }
  return base::Ok();
}

base::Status TaskService::Reject(const base::Context& ctx, std::string_view id) {
  auto t = Get(ctx, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return ErrTaskNotFound.ToError();
  if (auto st = queue_->Reject(ctx, (*t)->source, (*t)->external_id, "rejected by user"); !st) {
    return std::unexpected(QueueError(st.error()));
  }
  return base::Ok();
}

base::Status TaskService::Cancel(const base::Context& ctx, std::string_view id) {
  auto t = Get(ctx, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return ErrTaskNotFound.ToError();
  // A step of a run is not cancelled alone: the whole run is, including the return of its source
  // file where needed. It counts as success even if nothing was left to cancel.
  if (!(*t)->run_id.empty()) {
    auto n = CancelRun(ctx, (*t)->run_id, "cancelled by user");
    if (!n) return std::unexpected(n.error());
    return base::Ok();
  }
  auto r = queue_->Cancel(ctx, (*t)->source, (*t)->external_id, "cancelled by user");
  if (!r) return std::unexpected(QueueError(r.error()));
  return base::Ok();
}

// Gathers the non-terminal steps state by state, so the result is ordered by state first. Each
// state is read on its own, so the list is not one snapshot.
base::Result<std::vector<store::Task>> TaskService::ListActiveTasks(const base::Context& ctx) {
  std::vector<store::Task> out;
  for (const char* state : {store::kStatePending, store::kStateAssigned, store::kStateRunning,
                            store::kStateAwaitingApproval}) {
    // A page of one is asked for only to learn the total, which then serves as the limit for
    // reading them all in one page.
    auto count = st_.tasks->List(ctx, state, 1, 0);
    if (!count) return base::Wrapf(count.error(), "count {} tasks", state);
    if (count->total == 0) continue;
    auto page = st_.tasks->List(ctx, state, count->total, 0);
    if (!page) return base::Wrapf(page.error(), "list {} tasks", state);
    out.insert(out.end(), page->tasks.begin(), page->tasks.end());
  }
  return out;
}

// Cancels lone steps one by one and runs as a whole. With one lone step and a run of two
// cancellable steps the result is 3. The first error ends the loop, and what was cancelled before
// it stays cancelled.
base::Result<int64_t> TaskService::CancelAll(const base::Context& ctx) {
  auto active = ListActiveTasks(ctx);
  if (!active) return std::unexpected(active.error());
  int64_t count = 0;
  std::set<std::string> runs;
  for (const store::Task& t : *active) {
    if (t.run_id.empty()) {
      auto r = queue_->Cancel(ctx, t.source, t.external_id, "cancelled by user");
      if (!r) return std::unexpected(QueueError(r.error()));
      // Counted only if the queue reports that it did cancel something, as the step may have ended
      // since it was listed.
      if (*r) ++count;
      continue;
    }
    // The first step of a run cancels all of it, so the run's further steps are skipped and not
    // counted twice.
    if (!runs.insert(t.run_id).second) continue;
    auto n = CancelRun(ctx, t.run_id, "cancelled by user");
    if (!n) return std::unexpected(n.error());
    count += *n;
  }
  return count;
}

base::Status TaskService::Delete(const base::Context& ctx, std::string_view id) {
  auto t = Get(ctx, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return ErrTaskNotFound.ToError();
  if (!Terminal((*t)->state)) {
    // The message names the state for the reader, while the wrapped ErrTaskNotTerminal lets
    // callers recognise the refusal.
    return base::Error(fmt::format("task is in state {}; only terminal tasks "
                                   "(succeeded/failed/cancelled) may be deleted",
                                   base::Quote((*t)->state)),
                       ErrTaskNotTerminal);
  }
  if (auto r = st_.tasks->Delete(ctx, id); !r) return base::Wrap(r.error(), "delete task");
  return base::Ok();
}

base::Result<int64_t> TaskService::AppendLogs(const base::Context& ctx, std::string_view id,
                                              const std::vector<store::LogLine>& lines) {
  return st_.logs->AppendLogs(ctx, id, lines);
}

base::Result<std::vector<store::LogLine>> TaskService::ListLogs(const base::Context& ctx,
                                                                std::string_view id,
                                                                int64_t after_id, int64_t limit) {
  return st_.logs->ListLogs(ctx, id, after_id, limit);
}

// ---- task events ----

void TaskService::PublishFinished(const queue::Event& e) {
  // Turns a queue event into what the step's watchers see: the stored log lines, one closing
  // event, then the end of the stream. The steps that fell with it are told as well.
  const std::string& id = e.step.id;
  if (e.reason == queue::kReasonFinished || e.reason == queue::kReasonFailed) {
    // The lines stored with the completion reach the step's watchers before its stream ends.
    if (!e.logs.empty()) PublishLog(id, e.logs);
    // Both have to hold: an event with the finished reason but another state is published as
    // failed.
    const bool ok = e.reason == queue::kReasonFinished && e.state == store::kStateSucceeded;
    broker_.Publish(
        id, events::TaskEvent{
                ok ? events::kJobComplete : events::kJobFailed, id, e.state, "", e.error, {}});
    // Closes only after the final event is out, since a closed stream could not deliver it.
    broker_.CloseAll(id);
    if (e.reason == queue::kReasonFailed) {
      // The steps cancelled because of this failure have watchers of their own, whose streams
      // would otherwise stay open.
      for (const store::Task& c : e.cancelled) PublishCancelled(c.id);
    }
    return;
  }
  if (e.reason == queue::kReasonCancelled) {
    PublishCancelled(id);
    for (const store::Task& c : e.cancelled) PublishCancelled(c.id);
  }
  // Released and rejected steps publish nothing.
}

void TaskService::PublishCancelled(std::string_view task_id) {
  // Published before the close, so that watchers learn why the stream ends.
  broker_.Publish(
      task_id,
      events::TaskEvent{
          events::kJobCancelled, std::string(task_id), store::kStateCancelled, "", "", {}});
  broker_.CloseAll(task_id);
}

void TaskService::PublishLog(std::string_view task_id, std::vector<store::LogLine> lines) {
  // The state field stays empty: log lines say nothing about where the step stands.
  broker_.Publish(task_id, events::TaskEvent{events::kJobLog, std::string(task_id), "", "", "",
                                             std::move(lines)});
}

events::TaskBroker::Subscription TaskService::SubscribeTask(std::string_view task_id) {
  return broker_.Subscribe(task_id);
}

void TaskService::UnsubscribeTask(std::string_view task_id,
                                  const events::TaskBroker::Subscription& q) {
  broker_.Unsubscribe(task_id, q);
}

// ---- runs ----

std::optional<std::string> RunStateOf(const std::vector<store::Task>& tasks) {
  // The purge step is left out, so a run is judged without waiting for it. The tests below run in
  // order of weight: one failed step makes the run failed, even while others are still running.
  std::vector<const store::Task*> rest;
  for (const store::Task& t : tasks) {
    if (t.node_id != "purge") rest.push_back(&t);
  }
  auto any = [&](std::string_view s) {
    return std::any_of(rest.begin(), rest.end(),
                       [&](const store::Task* t) { return t->state == s; });
  };
  auto all = [&](auto pred) { return std::all_of(rest.begin(), rest.end(), pred); };
  if (any(store::kStateFailed)) return store::kStateFailed;
  // The test for empty matters because all_of is true for an empty list: a run with only a purge
  // step would otherwise count as succeeded.
  if (!rest.empty() &&
      all([](const store::Task* t) { return t->state == store::kStateSucceeded; })) {
    return store::kStateSucceeded;
  }
  // Failures are ruled out by now, so this is a mix of succeeded and cancelled steps, or cancelled
  // ones alone; one cancelled step is enough.
  if (!rest.empty() && all([](const store::Task* t) { return Terminal(t->state); }) &&
      any(store::kStateCancelled)) {
    return store::kStateCancelled;
  }
  // A succeeded step next to a pending one means the run is under way, even if nothing is running
  // at this moment.
  if (any(store::kStateRunning) || any(store::kStateSucceeded)) return store::kStateRunning;
  // Reached with no steps to judge, or when none has started and some still wait: there is no
  // state to report.
  return std::nullopt;
}

base::Status TaskService::SyncRunState(const base::Context& ctx, std::string_view run_id) {
  auto tasks = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!tasks) return base::Wrap(tasks.error(), "get tasks for run");
  auto state = RunStateOf(*tasks);
  // With nothing to report, the run's stored state is left as it is.
  if (!state) return base::Ok();
  return st_.runs->UpdateState(ctx, run_id, *state);
}

// Cancels the run's steps and, if its source file had been moved aside, has it brought back; then
// the run's state is derived anew. The result is the number of cancelled steps, without the
// restore.
base::Result<int64_t> TaskService::CancelRun(const base::Context& ctx, std::string_view run_id,
                                             std::string_view reason) {
  // Read before the cancellation, because the check of the place step below needs the states the
  // steps had until then.
  auto tasks = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!tasks) return base::Wrap(tasks.error(), "get tasks for run");
  // The steps of a run form a queue group named by the run id, under the rules source.
  auto cancelled = queue_->CancelGroup(ctx, store::kRulesSource, run_id, reason);
  if (!cancelled) return std::unexpected(cancelled.error());
  const auto n = static_cast<int64_t>(cancelled->cancelled.size());
  // Without steps SyncRunState would find no state to derive, so the run is marked as cancelled
  // directly.
  if (tasks->empty() && n == 0) {
    if (auto st = st_.runs->UpdateState(ctx, run_id, store::kStateCancelled); !st) {
      return std::unexpected(st.error());
    }
    return 0;
  }
  // A run caught with its source placed aside and not yet finalised gets its source back.
  const store::Task* place = nullptr;
  for (const store::Task& t : *tasks) {
    if (t.node_id == "place") place = &t;
    // A restore step already present, or a finalize that succeeded, means there is nothing to
    // bring back. The loop ends at once so that a place step later in the list cannot set the
    // pointer again.
    if (t.node_id == "restore" || (t.node_id == "finalize" && t.state == store::kStateSucceeded)) {
      place = nullptr;
      break;
    }
  }
  // Only a place step that was assigned, running or succeeded can have moved the source; in any
  // other state there is nothing to undo.
  if (place != nullptr && place->state != store::kStateRunning &&
      place->state != store::kStateAssigned && place->state != store::kStateSucceeded) {
    place = nullptr;
  }
  bool restore = false;
  if (place != nullptr) {
    std::vector<std::string> holding;
    // Hands the restore stage the external ids of the steps that the queue reports as holding.
    for (const queue::StepRef& r : cancelled->holding) holding.push_back(r.external_id);
    if (restore_) {
      if (auto st = restore_(ctx, run_id, *place, holding); !st) return std::unexpected(st.error());
      restore = true;
    } else {
      log::Warn("run source not restored: no restore stage", {{"run_id", run_id}});
    }
  }
  // The steps are cancelled by now, so a failure to update the run's state is logged and the count
  // is still returned.
  if (auto st = SyncRunState(ctx, run_id); !st) {
    log::Error("sync run state", {{"run_id", run_id}, {"err", st.error()}});
  }
  if (n > 0) {
    log::Info("run cancelled", {{"run_id", run_id}, {"cancelled", n}, {"restore", restore}});
  }
  return n;
}

}  // namespace salverin::api::tasks

// The server's local job queue: one row of `jobs` per unit of background work of a kind on a
// target, ordered by a real-valued rank, claimed by a worker, kept alive by heartbeats and finished
// with a status; the kinds a person paused (`job_pauses`) and the last outcome of each kind of
// work per target (`job_state`), which outlives the job rows.
//
// Ranks are global across kinds and resources. Among queued jobs of a resource forced jobs come
// first, then smaller ranks. New work goes after the largest queued rank, requested work a
// million below the smallest, a forced start 1 below the smallest.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/subtitle_rows.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {

// One row of `jobs`.
struct Job {
  std::string id;
  std::string kind;
  std::string resource;  // "gpu", "cpu" or "io"
  std::string target;
  std::optional<std::string> library_id;
  std::string title;
  std::string status;  // "queued", "running", "done", "failed", "canceled" or "skipped"
  double rank = 0;
  bool forced = false;
  std::optional<std::string> worker;
  int64_t attempts = 0;
  std::optional<std::string> progress;  // the last progress report, JSON text
  std::optional<std::string> error;
  base::Time created_at{};
  std::optional<base::Time> started_at;
  std::optional<base::Time> heartbeat_at;
  std::optional<base::Time> progress_at;
  std::optional<base::Time> finished_at;
  std::optional<base::Time> paused_since;
  // Milliseconds of the ended pauses of the current attempt.
  int64_t paused_ms = 0;
  // The catalogue item behind the target; filled by the job service, never read from the table.
  std::optional<ItemRef> item;
};
void to_json(nlohmann::json& j, const Job& v);
void to_json(nlohmann::ordered_json& j, const Job& v);

// The number of jobs of one kind, resource and status.
struct JobCount {
  std::string kind;
  std::string resource;
  std::string status;
  int64_t count = 0;
};
void to_json(nlohmann::json& j, const JobCount& v);
void to_json(nlohmann::ordered_json& j, const JobCount& v);

// Who claims, and what may start now.
struct ClaimFilter {
  std::string worker;
  std::string resource;
  // How many jobs of the resource the worker may run at once.
  int64_t slots = 0;
  // Pairs that may not start now unless forced: the kind, ":" and the library id (empty for jobs
  // without a library).
  std::vector<std::string> blocked;
  // Kinds that may not start at all.
  std::vector<std::string> paused;
};

// One row of `job_state` without its key.
struct JobStateRow {
  int64_t version = 0;
  std::string status;  // "ready", "failed" or "requested"
  int64_t items = 0;
  std::optional<std::string> error;
  base::Time updated_at{};
};

class Jobs {
 public:
  explicit Jobs(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Queues one job of the kind per candidate (JobCandidate: the unit of enqueueing), in list order,
  // after every queued job or (front) ahead of all of them. A pair that already has an active job
  // is left alone when appended; at the front its job takes the new rank and title while it is
  // queued. The number of rows inserted or re-ranked; an empty list runs no statement.
  base::Result<int64_t> EnqueueJobs(const base::Context& ctx, std::string_view kind,
                                    std::string_view resource, bool front,
                                    const std::vector<JobCandidate>& candidates);
  // Queued, unforced jobs of the kind.
  base::Result<int64_t> QueuedJobCount(const base::Context& ctx, std::string_view kind);
  // Takes the first queued job of the resource the filter lets start, while the worker runs
  // fewer jobs of the resource than its slots; none when there is nothing to claim.
  base::Result<std::optional<Job>> ClaimJob(const base::Context& ctx, const ClaimFilter& filter);
  // ErrJobNotFound when there is no such job.
  base::Result<Job> GetJob(const base::Context& ctx, std::string_view id);
  // Records that the worker is still on the job; progress (JSON text) replaces the stored report
  // when given. A heartbeat that says paused opens a pause (or keeps it open); one that does not
  // closes an open pause and adds its length to paused_ms. False when the job is no longer this
  // worker's running job: it was canceled, requeued or taken over.
  base::Result<bool> HeartbeatJob(const base::Context& ctx, std::string_view id,
                                  std::string_view worker, bool progressed, bool paused,
                                  const std::optional<std::string>& progress);
  // Ends the running job with the status ("done" or "failed") and error, only while it is still
  // the given worker's attempt: a runner that was requeued and overtaken changes nothing. True
  // when the job changed.
  base::Result<bool> FinishJob(const base::Context& ctx, std::string_view id,
                               std::string_view worker, int64_t attempt, std::string_view status,
                               const std::optional<std::string>& error);
  // Puts a running job back in the queue with the reason as its error; attempts and progress
  // stay. A job no longer running is left alone.
  base::Status RequeueJob(const base::Context& ctx, std::string_view id, std::string_view reason);
  // Puts every running job of the worker back; the number put back.
  base::Result<int64_t> RequeueWorkerJobs(const base::Context& ctx, std::string_view worker,
                                          std::string_view reason);
  // Running jobs, oldest start first.
  base::Result<std::vector<Job>> RunningJobs(const base::Context& ctx);
  // Jobs of the statuses (and of the resource unless it is empty): running, then queued (forced
  // first, then by rank), then the rest, latest finished first.
  base::Result<std::vector<Job>> ListJobs(const base::Context& ctx,
                                          const std::vector<std::string>& statuses,
                                          std::string_view resource, int64_t limit, int64_t offset);
  // Per kind, resource and status: jobs queued, running or finished within the last day.
  base::Result<std::vector<JobCount>> JobCounts(const base::Context& ctx);
  // A queued or running job becomes canceled; true when it did.
  base::Result<bool> CancelJob(const base::Context& ctx, std::string_view id);
  // A queued job becomes skipped for good; true when it did.
  base::Result<bool> SkipJob(const base::Context& ctx, std::string_view id);
  // Cancels every queued or running job of the kind; the number canceled.
  base::Result<int64_t> CancelKind(const base::Context& ctx, std::string_view kind);
  // Runs the job next: a queued one is forced to the front, a running one stays, a finished one
  // is queued again as a forced copy at the front. The job as it was before.
  base::Result<Job> StartJob(const base::Context& ctx, std::string_view id);
  // Swaps a queued job with its neighbour (same resource, same forced flag) above or below;
  // nothing happens without one. ErrJobNotFound unless the job is queued.
  base::Status MoveJob(const base::Context& ctx, std::string_view id, bool up);
  // Deletes queued, unforced jobs of the kind in the libraries; the number deleted.
  base::Result<int64_t> PruneQueuedJobs(const base::Context& ctx, std::string_view kind,
                                        const std::vector<std::string>& library_ids);
  // Deletes every queued, unforced job of the kind; the number deleted.
  base::Result<int64_t> DropQueuedKind(const base::Context& ctx, std::string_view kind);
  // Deletes jobs that finished longer than age ago; skipped jobs stay, so the pair is never
  // offered again.
  base::Status PurgeFinishedJobs(const base::Context& ctx, base::Duration age);
  // Paused kinds, sorted.
  base::Result<std::vector<std::string>> PausedJobKinds(const base::Context& ctx);
  base::Status SetJobKindPaused(const base::Context& ctx, std::string_view kind, bool paused);
  // The queued or running job of the pair, or none.
  base::Result<std::optional<Job>> ActiveJob(const base::Context& ctx, std::string_view kind,
                                             std::string_view target);
  // Queued and running jobs of any of the targets, in no order.
  base::Result<std::vector<Job>> ActiveJobsFor(const base::Context& ctx,
                                               const std::vector<std::string>& targets);

  // Outcome records.
  base::Status SetJobState(const base::Context& ctx, std::string_view kind, std::string_view target,
                           int64_t version, std::string_view status, int64_t items,
                           const std::optional<std::string>& error);
  base::Result<std::optional<JobStateRow>> JobStateOf(const base::Context& ctx,
                                                      std::string_view kind,
                                                      std::string_view target);
  // The rows of the kind for the targets that have one, by target.
  base::Result<std::map<std::string, JobStateRow>> JobStatesOf(
      const base::Context& ctx, std::string_view kind, const std::vector<std::string>& targets);
  // Target to (kind to status) for every row of the targets.
  base::Result<std::map<std::string, std::map<std::string, std::string>>> JobStates(
      const base::Context& ctx, const std::vector<std::string>& targets);

 private:
  base::Result<std::vector<Job>> List(const base::Context& ctx, std::string_view sql,
                                      const db::Args& args);
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

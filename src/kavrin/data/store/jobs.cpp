// The local job queue.
#include "kavrin/data/store/jobs.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// Every read of a job selects these, in this order.
constexpr std::string_view kJobColumns =
    "id::text, kind, resource, target, library_id, title, status, rank, forced, worker, "
    "attempts, progress::text, error, created_at, started_at, heartbeat_at, progress_at, "
    "finished_at, paused_since, paused_ms";

// A job that may still run: the de-duplication of jobs_active.
constexpr std::string_view kActiveJobStatus = "status in ('queued', 'running')";

// The smallest queued rank, 0 when nothing is queued.
constexpr std::string_view kMinQueuedRank =
    "(select coalesce(min(rank), 0) from jobs where status = 'queued')";

// Scan fills these pointers by position, so the list must keep the order and number of
// kJobColumns; a column added to one needs its place in the other. The pointers lead into j, which
// has to outlive the scan. The item member is left out because it has no column.
db::Dests JobDests(Job& j) {
  return {&j.id,           &j.kind,        &j.resource,    &j.target,       &j.library_id,
          &j.title,        &j.status,      &j.rank,        &j.forced,       &j.worker,
          &j.attempts,     &j.progress,    &j.error,       &j.created_at,   &j.started_at,
          &j.heartbeat_at, &j.progress_at, &j.finished_at, &j.paused_since, &j.paused_ms};
}

// One template serves both nlohmann::json and ordered_json, so the two outputs can't drift apart;
// with ordered_json the keys come out in the order assigned here. Optional members without a value
// give no key at all rather than a null.
template <typename J>
void JobJSON(J& j, const Job& v) {
  j = J::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["resource"] = v.resource;
  j["target"] = v.target;
  if (v.library_id) j["library_id"] = *v.library_id;
  j["title"] = v.title;
  j["status"] = v.status;
  j["rank"] = v.rank;
  j["forced"] = v.forced;
  if (v.worker) j["worker"] = *v.worker;
  j["attempts"] = v.attempts;
  if (v.progress) {
    // The false turns off parse exceptions: stored text that isn't valid JSON gives a discarded
    // value, and the job is then written without "progress" instead of failing the whole response.
    J progress = J::parse(*v.progress, nullptr, false);
    if (!progress.is_discarded()) j["progress"] = std::move(progress);
  }
  if (v.error) j["error"] = *v.error;
  j["created_at"] = base::FormatRFC3339(v.created_at);
  auto time = [&](const char* key, const std::optional<base::Time>& t) {
    if (t) j[key] = base::FormatRFC3339(*t);
  };
  time("started_at", v.started_at);
  time("heartbeat_at", v.heartbeat_at);
  time("progress_at", v.progress_at);
  time("finished_at", v.finished_at);
  time("paused_since", v.paused_since);
  // Zero is left out like an absent optional, so a reader has to take a missing "paused_ms" as 0.
  if (v.paused_ms != 0) j["paused_ms"] = v.paused_ms;
  if (v.item) {
    J item;
    to_json(item, *v.item);
    j["item"] = std::move(item);
  }
}

template <typename J>
void JobCountJSON(J& j, const JobCount& v) {
  j = J::object();
  j["kind"] = v.kind;
  j["resource"] = v.resource;
  j["status"] = v.status;
  j["count"] = v.count;
}

// The job of the row, none when there is no row or the id cannot name one.
base::Result<std::optional<Job>> OneJob(const base::Context& ctx, DB& db, std::string_view sql,
                                        const db::Args& args) {
  // The statement may be a select or an "update ... returning", but it must yield kJobColumns in
  // their order for JobDests.
  Job j;
  auto st = db.QueryRow(ctx, sql, args)->Scan(JobDests(j));
  if (!st) {
    // Only these two errors turn into "none". Any other failure goes up as an error, so callers
    // can tell an absent job from a database that didn't answer.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::optional<Job>();
    return std::unexpected(st.error());
  }
  return std::optional<Job>(std::move(j));
}

// The rows the statement changed; an id that cannot name a row changes none.
base::Result<int64_t> JobRowsChanged(const base::Context& ctx, DB& db, std::string_view sql,
                                     const db::Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r) {
    // An id the database can't read as one counts as zero rows, so callers that compare the count
    // with 1 report false for it, just as for an unknown job.
    if (IsBadID(r.error())) return 0;
    return std::unexpected(r.error());
  }
  return r->RowsAffected();
}

}  // namespace

void to_json(nlohmann::json& j, const Job& v) { JobJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Job& v) { JobJSON(j, v); }
void to_json(nlohmann::json& j, const JobCount& v) { JobCountJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const JobCount& v) { JobCountJSON(j, v); }

// The SQL passed in must select kJobColumns, since each row is read through JobDests.
base::Result<std::vector<Job>> Jobs::List(const base::Context& ctx, std::string_view sql,
                                          const db::Args& args) {
  return ScanAll<Job>(ctx, Db(), sql, args, [](Job& j) { return JobDests(j); });
}

// Enqueueing.

base::Result<int64_t> Jobs::EnqueueJobs(const base::Context& ctx, std::string_view kind,
                                        std::string_view resource, bool front,
                                        const std::vector<JobCandidate>& candidates) {
  if (candidates.empty()) return 0;
  // Three parallel arrays: position i in each belongs to the same candidate, so every loop pass
  // has to append to all three. They are bound as $3, $4 and $5 in the order targets, libraries,
  // titles.
  db::Array targets, libraries, titles;
  targets.reserve(candidates.size());
  libraries.reserve(candidates.size());
  titles.reserve(candidates.size());
  for (const JobCandidate& c : candidates) {
    targets.emplace_back(c.target);
    libraries.emplace_back(c.library_id);
    titles.emplace_back(c.title);
  }
  // The whole batch in one statement: the row source numbers the candidates from 1, and the
  // rank base is read once for all of them.
  const std::string sql =
      front ? fmt::format(
                  "insert into jobs (kind, resource, target, library_id, title, rank) select $1, "
                  "$2, c.target, c.library_id, c.title, (select coalesce(min(rank), 0) from jobs "
                  "where status = 'queued') - 1000000 + c.n {} on conflict (kind, target) where "
                  "{} do update set rank = excluded.rank, title = excluded.title where "
                  "jobs.status = 'queued'",
                  kEnqueueRows, kActiveJobStatus)
            : fmt::format(
                  "insert into jobs (kind, resource, target, library_id, title, rank) select $1, "
                  "$2, c.target, c.library_id, c.title, (select coalesce(max(rank), 0) from jobs "
                  "where status = 'queued') + c.n {} on conflict (kind, target) where {} do "
                  "nothing",
                  kEnqueueRows, kActiveJobStatus);
  // With queued ranks from 5 to 40, three appended candidates get 41, 42 and 43, while three at
  // the front get -999994, -999993 and -999992 (5 - 1000000 + n). Adding n keeps list order in
  // both cases. An empty queue counts as rank 0 for either base.
  auto r = Db().Exec(ctx, sql,
                     {kind, resource, db::Value(std::move(targets)),
                      db::Value(std::move(libraries)), db::Value(std::move(titles))});
  if (!r) return std::unexpected(r.error());
  // Candidates that hit an active job and change nothing aren't counted: three appended candidates
  // of which one is already queued give 2. At the front a queued match is counted as re-ranked, a
  // running one is not.
  return r->RowsAffected();
}

// Forced jobs are left out, so the count covers the same jobs that DropQueuedKind would delete.
// The count query yields a row even when nothing matches, so a failed scan is a real error and not
// an empty queue.
base::Result<int64_t> Jobs::QueuedJobCount(const base::Context& ctx, std::string_view kind) {
  int64_t n = 0;
  auto st = Db().QueryRow(ctx,
                          "select count(*) from jobs where kind = $1 and status = 'queued' and "
                          "not forced",
                          {kind})
                ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

// Claiming and running.

base::Result<std::optional<Job>> Jobs::ClaimJob(const base::Context& ctx,
                                                const ClaimFilter& filter) {
  // The advisory lock below lasts until its transaction ends, so the lock, the slot count and the
  // update have to share this one. The lock is also a statement of its own: under read committed,
  // the update then takes its snapshot after the wait and counts what the previous holder
  // committed.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Claims of one worker on one resource take turns, so the slot count and the pick agree; other
  // workers' claimers pass over the row this one holds.
  auto lock = (*tx)->Exec(ctx,
                          "select pg_advisory_xact_lock(hashtext('jobs-claim:' || $1 || ':' || "
                          "$2))",
                          {filter.worker, filter.resource});
  if (!lock) return std::unexpected(lock.error());
  // When the slots are full, the inner select yields no id and the update matches nothing: with 2
  // slots and 2 running jobs, 2 < 2 is false. A blocked entry such as "k:7" stops kind k in
  // library 7, and "k:" stops its jobs without a library. Forced jobs pass the blocked list but
  // not the paused one. The raised attempts value is what FinishJob later checks, and progress and
  // error of an earlier attempt are cleared here.
  auto job = OneJob(
      ctx, **tx,
      fmt::format(
          "update jobs set status = 'running', worker = $1, started_at = now(), heartbeat_at = "
          "now(), progress_at = now(), paused_since = null, paused_ms = 0, attempts = attempts + "
          "1, progress = null, error = null where id = (select id from jobs where resource = $2 "
          "and status = 'queued' and not (kind = any($3::text[])) and (forced or not ((kind || "
          "':' || coalesce(library_id, '')) = any($4::text[]))) and (select count(*) from jobs "
          "where worker = $1 and resource = $2 and status = 'running') < $5 order by forced "
          "desc, rank limit 1 for update skip locked) returning {}",
          kJobColumns),
      {filter.worker, filter.resource, db::Value(filter.paused), db::Value(filter.blocked),
       filter.slots});
  if (!job) return std::unexpected(job.error());
  // Nothing was updated, so there is nothing to commit.
  if (!*job) return std::optional<Job>();
  // The job is handed out only after the commit succeeds; otherwise a worker could run a job that
  // the table still shows as queued.
  if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  return job;
}

// A malformed id ends as ErrJobNotFound too, because OneJob reports it as no row.
base::Result<Job> Jobs::GetJob(const base::Context& ctx, std::string_view id) {
  auto job = OneJob(ctx, Db(), fmt::format("select {} from jobs where id = $1", kJobColumns),
                    {NormalID(id)});
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(base::Error(ErrJobNotFound));
  return std::move(**job);
}

// The first paused heartbeat sets paused_since and later ones keep it. If a pause began at
// 12:00:00 and the first unpaused heartbeat comes at 12:00:30, paused_ms grows by 30000 and
// paused_since becomes null. progress_at also moves while paused, so time spent in a pause doesn't
// look like a lack of progress.
base::Result<bool> Jobs::HeartbeatJob(const base::Context& ctx, std::string_view id,
                                      std::string_view worker, bool progressed, bool paused,
                                      const std::optional<std::string>& progress) {
  // Left unset when the caller has no report, so that the coalesce in the statement keeps the
  // stored one.
  db::Value report;
  if (progress) report = db::Json{*progress};
  // Every expression reads the row as it was: a pause that ends adds the time since it began.
  auto n = JobRowsChanged(
      ctx, Db(),
      "update jobs set heartbeat_at = now(), progress = coalesce($3::jsonb, "
      "progress), progress_at = case when $4 or $5 then now() else progress_at end, "
      "paused_ms = case when not $5 and paused_since is not null then paused_ms + "
      "round(extract(epoch from (now() - paused_since)) * 1000)::bigint else "
      "paused_ms end, paused_since = case when $5 then coalesce(paused_since, now()) "
      "end where id = $1 and worker = $2 and status = 'running'",
      {NormalID(id), worker, std::move(report), progressed, paused});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// The attempt number is needed besides the worker, since one worker can claim the same job twice.
// If attempt 1 is requeued and claimed again as attempt 2, a late finish of attempt 1 matches no
// row and can't end the new run.
base::Result<bool> Jobs::FinishJob(const base::Context& ctx, std::string_view id,
                                   std::string_view worker, int64_t attempt,
                                   std::string_view status,
                                   const std::optional<std::string>& error) {
  auto n =
      JobRowsChanged(ctx, Db(),
                     "update jobs set status = $4, error = $5, finished_at = now() where id = $1 "
                     "and worker = $2 and attempts = $3 and status = 'running'",
                     {NormalID(id), worker, attempt, status, db::Value(error)});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

namespace {
// The text ends in "where": each user adds its condition, binding its own key as $1 and the reason
// as $2. rank and forced aren't touched, so the job returns to its old place in the queue.
// Clearing worker and status makes the former runner's next heartbeat or finish match nothing.
constexpr std::string_view kRequeue =
    "update jobs set status = 'queued', worker = null, started_at = null, heartbeat_at = null, "
    "progress_at = null, paused_since = null, paused_ms = 0, error = $2 where ";
}  // namespace

// Success here doesn't mean a row changed: a job that is unknown or no longer running gives Ok as
// well.
base::Status Jobs::RequeueJob(const base::Context& ctx, std::string_view id,
                              std::string_view reason) {
  auto n = JobRowsChanged(ctx, Db(), fmt::format("{}id = $1 and status = 'running'", kRequeue),
                          {NormalID(id), reason});
  if (!n) return std::unexpected(n.error());
  return base::Ok();
}

// Covers the worker's running jobs on every resource, unlike a claim, which is limited to one.
base::Result<int64_t> Jobs::RequeueWorkerJobs(const base::Context& ctx, std::string_view worker,
                                              std::string_view reason) {
  return JobRowsChanged(ctx, Db(), fmt::format("{}worker = $1 and status = 'running'", kRequeue),
                        {worker, reason});
}

// Listings.

base::Result<std::vector<Job>> Jobs::RunningJobs(const base::Context& ctx) {
  return List(ctx,
              fmt::format("select {} from jobs where status = 'running' order by started_at, id",
                          kJobColumns),
              {});
}

base::Result<std::vector<Job>> Jobs::ListJobs(const base::Context& ctx,
                                              const std::vector<std::string>& statuses,
                                              std::string_view resource, int64_t limit,
                                              int64_t offset) {
  // The sort keys each apply to one group and are constant or null for the others: the forced flag
  // and rank order queued jobs, finished_at the ended ones. Running jobs fall through to
  // created_at. The id comes last to break ties, which keeps pages cut by limit and offset from
  // overlapping while the rows stay the same. An empty status list matches no job.
  return List(ctx,
              fmt::format("select {} from jobs where status = any($1::text[]) and ($2 = '' or "
                          "resource = $2) order by case status when 'running' then 0 when "
                          "'queued' then 1 else 2 end, case when status = 'queued' and forced "
                          "then 0 else 1 end, case when status = 'queued' then rank end, "
                          "finished_at desc nulls last, created_at, id limit $3 offset $4",
                          kJobColumns),
              {db::Value(statuses), resource, limit, offset});
}

base::Result<std::vector<JobCount>> Jobs::JobCounts(const base::Context& ctx) {
  // The day is a sliding 24 hours, not a calendar day. Canceled and skipped jobs count as well,
  // since both get a finished_at. A combination without jobs has no row rather than a count of 0.
  return ScanAll<JobCount>(
      ctx, Db(),
      "select kind, resource, status, count(*) from jobs where status in ('queued', 'running') "
      "or finished_at > now() - interval '24 hours' group by kind, resource, status order by "
      "kind, resource, status",
      {}, [](JobCount& c) -> db::Dests {
        return {&c.kind, &c.resource, &c.status, &c.count};
      });
}

// A person's actions.

base::Result<bool> Jobs::CancelJob(const base::Context& ctx, std::string_view id) {
  // Only the row changes; the runner isn't told. It learns of the cancel when its next
  // HeartbeatJob or FinishJob returns false because the status is no longer "running".
  auto n =
      JobRowsChanged(ctx, Db(),
                     fmt::format("update jobs set status = 'canceled', finished_at = now() where "
                                 "id = $1 and {}",
                                 kActiveJobStatus),
                     {NormalID(id)});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// The row has to stay in the table as the record of the choice, which is why PurgeFinishedJobs
// passes over it. The conflict rule in EnqueueJobs looks at active jobs only, so a skipped row
// doesn't by itself stop an insert there.
base::Result<bool> Jobs::SkipJob(const base::Context& ctx, std::string_view id) {
  auto n =
      JobRowsChanged(ctx, Db(),
                     "update jobs set status = 'skipped', finished_at = now() where id = $1 and "
                     "status = 'queued'",
                     {NormalID(id)});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// Forced jobs are canceled too, and the rows stay with a finished_at, while DropQueuedKind spares
// forced jobs and deletes the rest.
base::Result<int64_t> Jobs::CancelKind(const base::Context& ctx, std::string_view kind) {
  return JobRowsChanged(
      ctx, Db(),
      fmt::format("update jobs set status = 'canceled', finished_at = now() where "
                  "kind = $1 and {}",
                  kActiveJobStatus),
      {kind});
}

// The read and the write aren't in one transaction, so a worker may claim the job in between. Both
// statements below therefore check for 'queued' again and leave a job that has started meanwhile
// as it is. The returned job is the one read first, with its old status and rank.
base::Result<Job> Jobs::StartJob(const base::Context& ctx, std::string_view id) {
  auto job = GetJob(ctx, id);
  if (!job) return std::unexpected(job.error());
  if (job->status == "running") return job;
  if (job->status == "queued") {
    // With 5 as the smallest queued rank the job gets 4. The forced flag already puts it before
    // unforced jobs; the rank also puts it before jobs forced earlier, so the latest start goes
    // first.
    auto r = Db().Exec(ctx,
                       fmt::format("update jobs set forced = true, rank = {} - 1 where id = $1 "
                                   "and status = 'queued'",
                                   kMinQueuedRank),
                       {job->id});
    if (!r) return std::unexpected(r.error());
    return job;
  }
  // A finished job never runs again: a forced copy goes to the front, or the pair's active job
  // is forced when one appeared meanwhile.
  auto r =
      Db().Exec(ctx,
                fmt::format("insert into jobs (kind, resource, target, library_id, title, "
                            "forced, rank) select $1, $2, $3, $4, $5, true, {} - 1 on "
                            "conflict (kind, target) where {} do update set forced = true, "
                            "rank = excluded.rank where jobs.status = 'queued'",
                            kMinQueuedRank, kActiveJobStatus),
                {job->kind, job->resource, job->target, db::Value(job->library_id), job->title});
  if (!r) return std::unexpected(r.error());
  return job;
}

base::Status Jobs::MoveJob(const base::Context& ctx, std::string_view raw_id, bool up) {
  const std::string id = NormalID(raw_id);
  // Both rows are read "for update" and stay locked until the transaction ends. ClaimJob skips
  // locked rows, so neither job can start halfway through the swap.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  std::string resource;
  double rank = 0;
  bool forced = false;
  auto st = (*tx)
                ->QueryRow(ctx,
                           "select resource, rank, forced from jobs where id = $1 and status = "
                           "'queued' for update",
                           {id})
                ->Scan({&resource, &rank, &forced});
  if (!st) {
    // A job that exists but isn't queued gives no row either, so a running or finished job is also
    // answered with ErrJobNotFound.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(base::Error(ErrJobNotFound));
    return std::unexpected(st.error());
  }
  std::string other;
  double other_rank = 0;
  // The neighbour is the nearest rank on the wanted side within the same resource and forced flag,
  // as only those jobs share one order. If gpu jobs have ranks 3 and 8 and a cpu job has 5, moving
  // the gpu job at 8 up swaps it with 3 and leaves the cpu job alone.
  st = (*tx)
           ->QueryRow(ctx,
                      up ? "select id::text, rank from jobs where status = 'queued' and resource "
                           "= $1 and forced = $2 and rank < $3 order by rank desc limit 1 for "
                           "update"
                         : "select id::text, rank from jobs where status = 'queued' and resource "
                           "= $1 and forced = $2 and rank > $3 order by rank limit 1 for update",
                      {resource, forced, rank})
           ->Scan({&other, &other_rank});
  if (!st) {
    // Already first or last in its group: only locks were taken, so returning without a commit
    // loses nothing.
    if (base::Is(st.error(), db::ErrNoRows)) return base::Ok();
    return std::unexpected(st.error());
  }
  // Each row gets the other's rank: with 8 and 3, the moved job becomes 3 and its neighbour 8. If
  // the second update fails, the missing commit also discards the first, so the two never end up
  // with the same rank.
  for (const auto& [row, to] : {std::pair{id, other_rank}, std::pair{other, rank}}) {
    if (auto r = (*tx)->Exec(ctx, "update jobs set rank = $2 where id = $1::uuid", {row, to}); !r)
      return std::unexpected(r.error());
  }
  return (*tx)->Commit(ctx);
}

// Cleanup.

base::Result<int64_t> Jobs::PruneQueuedJobs(const base::Context& ctx, std::string_view kind,
                                            const std::vector<std::string>& library_ids) {
  // Jobs without a library are never pruned here, because a null library_id doesn't match any list
  // entry.
  if (library_ids.empty()) return 0;
  return JobRowsChanged(ctx, Db(),
                        "delete from jobs where kind = $1 and status = 'queued' and not forced and "
                        "library_id = any($2::text[])",
                        {kind, db::Value(library_ids)});
}

// Deleted rather than canceled, so the jobs leave no trace in the listings or counts and their
// pairs are free to be queued again.
base::Result<int64_t> Jobs::DropQueuedKind(const base::Context& ctx, std::string_view kind) {
  return JobRowsChanged(
      ctx, Db(), "delete from jobs where kind = $1 and status = 'queued' and not forced", {kind});
}

base::Status Jobs::PurgeFinishedJobs(const base::Context& ctx, base::Duration age) {
  // Fractions of a second survive the conversion; an age of 90 minutes becomes 5400.0. Queued and
  // running jobs have no finished_at, and a comparison with null is not true, so the delete can't
  // reach them.
  const double secs = std::chrono::duration<double>(age).count();
  auto r = Db().Exec(ctx,
                     "delete from jobs where finished_at < now() - make_interval(secs => $1) and "
                     "status <> 'skipped'",
                     {secs});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Pauses.

base::Result<std::vector<std::string>> Jobs::PausedJobKinds(const base::Context& ctx) {
  return ScanAll<std::string>(ctx, Db(), "select kind from job_pauses order by kind", {},
                              [](std::string& k) -> db::Dests { return {&k}; });
}

// Both directions can be repeated: pausing a paused kind hits the conflict clause, and resuming
// one that isn't paused deletes no row. Running jobs aren't touched. The pause takes effect in
// ClaimJob once the caller passes the kind in ClaimFilter::paused.
base::Status Jobs::SetJobKindPaused(const base::Context& ctx, std::string_view kind, bool paused) {
  auto r = Db().Exec(ctx,
                     paused ? "insert into job_pauses (kind) values ($1) on conflict do nothing"
                            : "delete from job_pauses where kind = $1",
                     {kind});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// One row is enough to read, since enqueueing and StartJob insert under a conflict rule that
// allows a single active job per kind and target.
base::Result<std::optional<Job>> Jobs::ActiveJob(const base::Context& ctx, std::string_view kind,
                                                 std::string_view target) {
  return OneJob(ctx, Db(),
                fmt::format("select {} from jobs where kind = $1 and target = $2 and {}",
                            kJobColumns, kActiveJobStatus),
                {kind, target});
}

base::Result<std::vector<Job>> Jobs::ActiveJobsFor(const base::Context& ctx,
                                                   const std::vector<std::string>& targets) {
  if (targets.empty()) return std::vector<Job>();
  return List(ctx,
              fmt::format("select {} from jobs where target = any($1::text[]) and {}", kJobColumns,
                          kActiveJobStatus),
              {db::Value(targets)});
}

// Outcome records.

base::Status Jobs::SetJobState(const base::Context& ctx, std::string_view kind,
                               std::string_view target, int64_t version, std::string_view status,
                               int64_t items, const std::optional<std::string>& error) {
  // The newest call wins whole: every field is overwritten and the version isn't compared, so a
  // lower one replaces a higher one. A null error clears the old one, as when "failed" with a
  // message is followed by "ready" without.
  auto r = Db().Exec(ctx,
                     "insert into job_state (kind, target, version, status, items, error) values "
                     "($1, $2, $3, $4, $5, $6) on conflict (kind, target) do update set version = "
                     "excluded.version, status = excluded.status, items = excluded.items, error "
                     "= excluded.error, updated_at = now()",
                     {kind, target, version, status, items, db::Value(error)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<JobStateRow>> Jobs::JobStateOf(const base::Context& ctx,
                                                          std::string_view kind,
                                                          std::string_view target) {
  JobStateRow s;
  auto st = Db().QueryRow(ctx,
                          "select version, status, items, error, updated_at from job_state where "
                          "kind = $1 and target = $2",
                          {kind, target})
                ->Scan({&s.version, &s.status, &s.items, &s.error, &s.updated_at});
  if (!st) {
    // No row means that no outcome was ever recorded for the pair, which is an answer and not an
    // error.
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<JobStateRow>();
    return std::unexpected(st.error());
  }
  return std::optional<JobStateRow>(std::move(s));
}

base::Result<std::map<std::string, JobStateRow>> Jobs::JobStatesOf(
    const base::Context& ctx, std::string_view kind, const std::vector<std::string>& targets) {
  std::map<std::string, JobStateRow> out;
  if (targets.empty()) return out;
  // JobStateRow doesn't carry its key, so the target is read next to it and becomes the map key.
  struct Keyed {
    std::string target;
    JobStateRow row;
  };
  auto rows = ScanAll<Keyed>(
      ctx, Db(),
      "select target, version, status, items, error, updated_at from job_state where kind = $1 "
      "and target = any($2::text[])",
      {kind, db::Value(targets)}, [](Keyed& k) -> db::Dests {
        return {&k.target,    &k.row.version, &k.row.status,
                &k.row.items, &k.row.error,   &k.row.updated_at};
      });
  if (!rows) return std::unexpected(rows.error());
  // The kind is fixed and (kind, target) is the table's conflict key, so no target comes up twice
  // and emplace drops nothing. Targets without a row are missing from the map, so a caller has to
  // allow for that.
  for (Keyed& k : *rows) out.emplace(std::move(k.target), std::move(k.row));
  return out;
}

base::Result<std::map<std::string, std::map<std::string, std::string>>> Jobs::JobStates(
    const base::Context& ctx, const std::vector<std::string>& targets) {
  std::map<std::string, std::map<std::string, std::string>> out;
  if (targets.empty()) return out;
  struct Keyed {
    std::string target, kind, status;
  };
  auto rows = ScanAll<Keyed>(
      ctx, Db(), "select target, kind, status from job_state where target = any($1::text[])",
      {db::Value(targets)}, [](Keyed& k) -> db::Dests {
        return {&k.target, &k.kind, &k.status};
      });
  if (!rows) return std::unexpected(rows.error());
  // Indexing creates the inner map at a target's first row. Rows (t, a, ready) and (t, b, failed)
  // give t: {a: ready, b: failed}; a target without rows gets no entry.
  for (Keyed& k : *rows) out[k.target][k.kind] = std::move(k.status);
  return out;
}

}  // namespace kavrin::store

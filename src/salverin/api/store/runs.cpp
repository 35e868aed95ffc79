// The run repository.
#include "salverin/api/store/runs.h"

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/store/run_list.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;
using internal::RowsOf;

// The runs columns and the current step's columns every run read selects, in ReadRunRow's order.
const std::string kRunSelect =
    "SELECT r.id, r.job_id, r.workflow_id, r.file_id, r.src_path, r.state, r.created_at, "
    "r.updated_at, r.dst_path, r.source_bytes, r.output_bytes, r.vmaf_sampled, r.vmaf_score, "
    "r.vmaf_min, r.vmaf_error, r.outcome, r.outcome_reason, cs.step_type, cs.state, cs.worker_id, "
    "cs.progress_json, "
    "cs.error_msg, cs.updated_at, cs.started_at, cs.id FROM runs r" +
    std::string(kRunCurrentStep);

// One row of kRunSelect while it is being read. Columns that may be NULL land in optionals first,
// since Run holds dst_path as a plain string and the step as one optional struct. A reader calls
// Dests, scans into the result, then calls Finish to get the Run.
struct RunRaw {
  Run run;
  std::optional<std::string> dst_path;
  std::optional<std::string> step_type, step_state, step_worker, step_progress, step_error,
      step_updated, step_started, step_id;

  // Destinations match kRunSelect by position alone, 25 columns to 25 pointers. Adding or moving a
  // column in one place needs the same change in the other, or values land in the wrong fields.
  // The pointers refer to this object's own members, so it has to stay alive and in place until
  // the scan is done.
  kdb::Dests Dests() {
    return {
        &run.id,           &run.job_id,         &run.workflow_id, &run.file_id,  &run.src_path,
        &run.state,        &run.created_at,     &run.updated_at,  &dst_path,     &run.source_bytes,
        &run.output_bytes, &run.vmaf_sampled,   &run.vmaf_score,  &run.vmaf_min, &run.vmaf_error,
        &run.outcome,      &run.outcome_reason, &step_type,       &step_state,   &step_worker,
        &step_progress,    &step_error,         &step_updated,    &step_started, &step_id};
  }

  // Turns the scanned columns into the finished Run. It moves run out of this object, so it can be
  // called only once per row, after a successful scan.
  Run Finish(base::Time now) {
    run.dst_path = dst_path.value_or("");
    // A non-NULL step state is the sign that the run has a current step. Without it current_step
    // stays empty, and the other step columns are ignored.
    if (step_state) {
      RunStep s;
      s.task_id = step_id.value_or("");
      // A step whose type is NULL is reported as a transcode step.
      s.step_type = step_type.value_or("transcode");
      s.state = *step_state;
      s.worker_id = step_worker.value_or("");
      s.progress_json = step_progress.value_or("");
      s.error = step_error.value_or("");
      s.last_activity_at = ParseTime(step_updated.value_or(""));
      // started_at keeps its initial value both when the column is NULL and when its text does not
      // parse; neither case fails the read.
      if (step_started) {
        if (auto t = base::ParseRFC3339(*step_started)) s.started_at = *t;
      }
      run.current_step = std::move(s);
    }
    // This comes after current_step is filled in because the status depends on the stored state,
    // the step and the time together.
    run.status = DeriveRunStatus(run.state, run.current_step, now);
    // run is a member, not a local, so without the explicit move the return would copy it.
    return std::move(run);
  }
};

// Drops the fraction of a second by rounding down, so 10:00:01.900 becomes 10:00:01. Because it is
// a floor and not a truncation, times before the epoch also go to the earlier second.
base::Time WholeSeconds(base::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Holds nothing but the shared pool, so no run is cached between calls. Each method sends one
// statement, and calls made one after the other do not form a transaction. Most single-run reads
// go through One, lists of runs through Many; both use kRunSelect and RunRaw, so every Run they
// return is built the same way.
class RunStoreImpl : public RunStore {
 public:
  explicit RunStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status Insert(const base::Context& ctx, const Run& run) override {
    auto r = pool_->Exec(ctx, std::string(kInsertRun), InsertArgs(run));
    if (!r) return base::Wrap(r.error(), "insert run");
    return base::Ok();
  }

  // Inserts the run unless the same workflow and file already have one that is neither succeeded
  // nor cancelled, and tells which happened. A failed run therefore still blocks a new one, while
  // a succeeded one does not. Postgres accepts the conflict clause only if a matching unique index
  // exists, so its WHERE must stay in step with that index. Other constraint violations, such as a
  // repeated primary key, still come back as errors.
  base::Result<bool> InsertIfNew(const base::Context& ctx, const Run& run) override {
    auto rows = pool_->Query(ctx,
                             std::string(kInsertRun) +
                                 " ON CONFLICT (workflow_id, file_id) WHERE state NOT IN "
                                 "('succeeded', 'cancelled') DO NOTHING RETURNING id",
                             InsertArgs(run));
    if (!rows) return base::Wrap(rows.error(), "insert run if new");
    // RETURNING yields a row only if the insert took place; DO NOTHING yields none. A failed
    // statement can also give no row, which is why Err is checked before the answer is trusted.
    bool inserted = (*rows)->Next();
    (*rows)->Close();
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "insert run if new");
    return inserted;
  }

  base::Result<std::optional<Run>> GetByID(const base::Context& ctx, std::string_view id) override {
    return One(ctx, " WHERE r.id = $1", {id});
  }

  // Here a failed run does not count as active, unlike in GetActiveByWorkflowAndFile. If several
  // runs qualify, the oldest wins, with the id deciding between equal times.
  base::Result<std::optional<Run>> GetActiveByJobAndFile(const base::Context& ctx,
                                                         std::string_view job_id,
                                                         std::string_view file_id) override {
    return One(ctx,
               " WHERE r.job_id = $1 AND r.file_id = $2 AND r.state NOT IN ('succeeded', "
               "'failed', 'cancelled') ORDER BY r.created_at, r.id LIMIT 1",
               {job_id, file_id});
  }

  // Uses the same state test as InsertIfNew's conflict clause, failed runs included, so it can
  // find the run that made that insert do nothing. Changing one test without the other would break
  // this match.
  base::Result<std::optional<Run>> GetActiveByWorkflowAndFile(const base::Context& ctx,
                                                              std::string_view workflow_id,
                                                              std::string_view file_id) override {
    return One(ctx,
               " WHERE r.workflow_id = $1 AND r.file_id = $2 AND r.state NOT IN ('succeeded', "
               "'cancelled') LIMIT 1",
               {workflow_id, file_id});
  }

  // Looks at the newest run for the destination in whatever state but cancelled, so a failed or
  // still pending run can be the answer and hide an older succeeded one.
  base::Result<std::optional<Run>> LatestByWorkflowAndDestination(
      const base::Context& ctx, std::string_view workflow_id, std::string_view dst_path) override {
    return One(ctx,
               " WHERE r.workflow_id = $1 AND r.dst_path = $2 AND r.state <> 'cancelled' ORDER BY "
               "r.created_at DESC, r.id DESC LIMIT 1",
               {workflow_id, dst_path});
  }

  base::Result<std::vector<Run>> ListByJob(const base::Context& ctx,
                                           std::string_view job_id) override {
    return Many(ctx, " WHERE r.job_id = $1 ORDER BY r.created_at", {job_id});
  }

  base::Result<std::vector<Run>> ListByWorkflowAndState(const base::Context& ctx,
                                                        std::string_view workflow_id,
                                                        std::string_view state) override {
    return Many(ctx, " WHERE r.workflow_id = $1 AND r.state = $2 ORDER BY r.created_at DESC",
                {workflow_id, state});
  }

  // A run counts as changed if its own row or one of its tasks was updated at or after since. A
  // run last written at 09:00 with a task updated at 10:05 is returned for since = 10:00. The same
  // instant is bound twice, as a time for runs and as FormatTime text for tasks.
  base::Result<std::vector<Run>> ListChangedSince(const base::Context& ctx,
                                                  base::Time since) override {
    return Many(ctx,
                " WHERE r.updated_at >= $1 OR EXISTS (SELECT 1 FROM tasks t WHERE t.run_id = "
                "r.id AND t.updated_at >= $2) ORDER BY r.created_at",
                {since, FormatTime(since)});
  }

  // Liveness is judged by the tasks and not by the run's own state. Tasks on the purge node count
  // here too, whereas Counts leaves them out.
  base::Result<std::vector<Run>> ListLive(const base::Context& ctx) override {
    return Many(ctx,
                " WHERE EXISTS (SELECT 1 FROM tasks t WHERE t.run_id = r.id AND t.state IN "
                "('assigned', 'running', 'awaiting_approval')) ORDER BY r.created_at",
                {});
  }

  // Sorts each pending or running run into exactly one of four groups by its live tasks, then
  // counts recent failures separately. A run with a task awaiting approval is held, and that
  // outranks silence: one held task plus one running task last updated before now - kStallAfter
  // counts as awaiting review, not stalled. A run with no live task is waiting. The failed count
  // covers runs updated at or after failed_since.
  base::Result<QueueCounts> Counts(const base::Context& ctx, base::Time now,
                                   base::Time failed_since) override {
    // The LEFT JOIN keeps runs without live tasks, whose l columns are then NULL; that is how
    // waiting is recognised. COALESCE is needed because SUM over no rows gives NULL, not 0. The
    // scan order below must follow the order of the selected sums.
    QueueCounts c;
    auto st =
        pool_
            ->QueryRow(ctx,
                       "WITH live AS (SELECT t.run_id, MAX(CASE WHEN t.state = "
                       "'awaiting_approval' THEN 1 ELSE 0 END) AS held, MAX(CASE WHEN t.state "
                       "IN ('assigned', 'running') AND t.updated_at < $1 THEN 1 ELSE 0 END) AS "
                       "silent FROM tasks t WHERE t.run_id IS NOT NULL AND t.node_id <> 'purge' "
                       "AND t.state IN ('assigned', 'running', 'awaiting_approval') GROUP BY "
                       "t.run_id) SELECT COALESCE(SUM(CASE WHEN l.run_id IS NOT NULL AND l.held "
                       "= 0 AND l.silent = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN "
                       "l.silent = 1 AND l.held = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE "
                       "WHEN l.held = 1 THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN l.run_id "
                       "IS NULL THEN 1 ELSE 0 END), 0), (SELECT count(*) FROM runs f WHERE "
                       "f.state = 'failed' AND f.updated_at >= $2) FROM runs r LEFT JOIN live l "
                       "ON l.run_id = r.id WHERE r.state IN ('pending', 'running')",
                       {FormatTime(now - kStallAfter), failed_since})
            ->Scan({&c.running, &c.stalled, &c.awaiting_review, &c.waiting, &c.failed});
    if (!st) return base::Wrap(st.error(), "count runs");
    return c;
  }

  // The number of rows touched is not looked at, so an id without a run is not reported as an
  // error here or in the other updates.
  base::Status UpdateState(const base::Context& ctx, std::string_view id,
                           std::string_view state) override {
    auto r = pool_->Exec(ctx, "UPDATE runs SET state = $2, updated_at = $3 WHERE id = $1",
                         {id, state, base::Now()});
    if (!r) return base::Wrap(r.error(), "update run state");
    return base::Ok();
  }

  // Replaces all three values at once. An empty score or worst is written as NULL and so clears an
  // earlier number; it does not mean "leave unchanged".
  base::Status SetVMAF(const base::Context& ctx, std::string_view id, std::optional<double> score,
                       std::optional<double> worst, std::string_view error) override {
    auto opt = [](std::optional<double> v) { return v ? kdb::Value(*v) : kdb::Value(nullptr); };
    auto r = pool_->Exec(ctx,
                         "UPDATE runs SET vmaf_score = $2, vmaf_min = $3, vmaf_error = $4, "
                         "updated_at = $5 WHERE id = $1",
                         {id, opt(score), opt(worst), error, base::Now()});
    if (!r) return base::Wrap(r.error(), "set run vmaf");
    return base::Ok();
  }

  // A size of zero or less keeps the stored one, so the two sizes can be recorded in separate
  // calls. With 900 and 0 stored, a call with 0 and 400 leaves 900 and 400. updated_at moves even
  // if neither size changes.
  base::Status RecordSizes(const base::Context& ctx, std::string_view id, int64_t source_bytes,
                           int64_t output_bytes) override {
    auto r = pool_->Exec(ctx,
                         "UPDATE runs SET source_bytes = CASE WHEN $2 > 0 THEN $2 ELSE "
                         "source_bytes END, output_bytes = CASE WHEN $3 > 0 THEN $3 ELSE "
                         "output_bytes END, updated_at = $4 WHERE id = $1",
                         {id, source_bytes, output_bytes, base::Now()});
    if (!r) return base::Wrap(r.error(), "record run sizes");
    return base::Ok();
  }

  // Stores the time as text, which ListRetentionExpired parses again. The statement does not set
  // updated_at, unlike the other updates of a run.
  base::Status SetRetention(const base::Context& ctx, std::string_view id,
                            base::Time until) override {
    auto r = pool_->Exec(ctx, "UPDATE runs SET retention_expires_at = $2 WHERE id = $1",
                         {id, FormatTime(until)});
    if (!r) return base::Wrap(r.error(), "set run retention");
    return base::Ok();
  }

  base::Status SetOutcome(const base::Context& ctx, std::string_view id, std::string_view outcome,
                          std::string_view reason) override {
    auto r = pool_->Exec(ctx,
                         "UPDATE runs SET outcome = $2, outcome_reason = $3, updated_at = $4 "
                         "WHERE id = $1",
                         {id, outcome, reason, base::Now()});
    if (!r) return base::Wrap(r.error(), "set run outcome");
    return base::Ok();
  }

  // Returns ids of runs whose retention time has come, oldest run first. A run that already has a
  // task on the purge node is left out whatever that task's state, so it is not offered again once
  // such a task exists.
  base::Result<std::vector<std::string>> ListRetentionExpired(const base::Context& ctx,
                                                              base::Time now) override {
    // The stored text is read as a time here rather than cast in the statement: a value that
    // does not parse (the trigger copies it from step parameters) is skipped, not a failure of
    // the whole list.
    auto rows = pool_->Query(ctx,
                             "SELECT r.id, r.retention_expires_at FROM runs r WHERE "
                             "r.retention_expires_at IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                             "tasks t WHERE t.run_id = r.id AND t.node_id = 'purge') ORDER BY "
                             "r.created_at, r.id");
    if (!rows) return base::Wrap(rows.error(), "list retention expired");
    std::vector<std::string> out;
    while ((*rows)->Next()) {
      std::string id, text;
      if (auto st = (*rows)->Scan({&id, &text}); !st) {
        (*rows)->Close();
        return std::unexpected(st.error());
      }
      auto t = base::ParseRFC3339(text);
      // The limit is inclusive: a run whose retention ends exactly at now is listed.
      if (t && *t <= now) out.push_back(std::move(id));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  base::Status InsertRecoveryEvent(const base::Context& ctx, const RunRecoveryEvent& e) override {
    auto r =
        pool_->Exec(ctx,
                    "INSERT INTO run_recovery_events (id, run_id, worker_id, reason, "
                    "attempt, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
                    {e.id, e.run_id, e.worker_id, e.reason, e.attempt, WholeSeconds(e.created_at)});
    if (!r) return base::Wrap(r.error(), "insert run recovery event");
    return base::Ok();
  }

  // Events are stored in whole seconds, so several can share a created_at; the id in the ordering
  // keeps the list's order stable between calls.
  base::Result<std::vector<RunRecoveryEvent>> ListRecoveryEvents(const base::Context& ctx,
                                                                 std::string_view run_id) override {
    auto rows = pool_->Query(ctx,
                             "SELECT id, run_id, worker_id, reason, attempt, created_at FROM "
                             "run_recovery_events WHERE run_id = $1 ORDER BY created_at, id",
                             {run_id});
    if (!rows) return base::Wrap(rows.error(), "list run recovery events");
    std::vector<RunRecoveryEvent> out;
    while ((*rows)->Next()) {
      RunRecoveryEvent e;
      if (auto st =
              (*rows)->Scan({&e.id, &e.run_id, &e.worker_id, &e.reason, &e.attempt, &e.created_at});
          !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "run recovery event row");
      }
      out.push_back(std::move(e));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  // Attempts come in the order they ended, not the order they started.
  base::Result<std::vector<StepAttempt>> ListStepAttempts(const base::Context& ctx,
                                                          std::string_view run_id) override {
    auto rows = pool_->Query(ctx,
                             "SELECT id, task_id, run_id, step_type, node_id, attempt, state, "
                             "worker_id, error, reason, started_at, ended_at FROM step_attempts "
                             "WHERE run_id = $1 ORDER BY ended_at, id",
                             {run_id});
    if (!rows) return base::Wrap(rows.error(), "list step attempts");
    std::vector<StepAttempt> out;
    while ((*rows)->Next()) {
      StepAttempt a;
      // Nullable columns are read through optionals. An attempt with no start time, or one that
      // does not parse, is still listed, with started_at left at its initial value.
      std::optional<std::string> run, started;
      if (auto st =
              (*rows)->Scan({&a.id, &a.task_id, &run, &a.step_type, &a.node_id, &a.attempt,
                             &a.state, &a.worker_id, &a.error, &a.reason, &started, &a.ended_at});
          !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "step attempt row");
      }
      a.run_id = run.value_or("");
      if (started) {
        if (auto t = base::ParseRFC3339(*started)) a.started_at = *t;
      }
      out.push_back(std::move(a));
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  base::Result<SpaceSavings> WorkflowSavings(const base::Context& ctx,
                                             std::string_view workflow_id) override {
    return Savings(ctx, "workflow_id", workflow_id);
  }

  base::Result<SpaceSavings> JobSavings(const base::Context& ctx,
                                        std::string_view job_id) override {
    return Savings(ctx, "job_id", job_id);
  }

  // Every conversion counts here, a file converted twice twice.
  base::Result<SpaceSavings> WorkflowReplacements(const base::Context& ctx,
                                                  std::string_view workflow_id) override {
    // Only succeeded runs with both sizes known and an outcome that is empty or 'placed' are
    // summed. The casts matter because Postgres widens a SUM of bigint to numeric, while the
    // destinations are integers. An empty selection gives zeros through COALESCE.
    SpaceSavings s;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT count(*), COALESCE(SUM(source_bytes), 0)::bigint, "
                             "COALESCE(SUM(output_bytes), 0)::bigint FROM runs WHERE workflow_id "
                             "= $1 AND state = 'succeeded' AND source_bytes > 0 AND output_bytes "
                             "> 0 AND outcome IN ('', 'placed')",
                             {workflow_id})
                  ->Scan({&s.runs, &s.source_bytes, &s.output_bytes});
    if (!st) return base::Wrap(st.error(), "run savings");
    return s.Finish();
  }

 private:
  // Shared by Insert and InsertIfNew. It ends without a semicolon so that InsertIfNew can append
  // its conflict clause.
  static constexpr std::string_view kInsertRun =
      "INSERT INTO runs (id, job_id, workflow_id, file_id, src_path, state, created_at, "
      "updated_at, dst_path, vmaf_sampled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";

  // The order must match $1 to $10 in kInsertRun. Sizes, scores and outcome are not among them, so
  // values set for these on the Run passed in are not stored; RecordSizes, SetVMAF and SetOutcome
  // write them later.
  static kdb::Args InsertArgs(const Run& r) {
    return {r.id,
            r.job_id,
            r.workflow_id,
            r.file_id,
            r.src_path,
            r.state,
            WholeSeconds(r.created_at),
            WholeSeconds(r.updated_at),
            r.dst_path,
            r.vmaf_sampled};
  }

  // Reads at most one run; where supplies everything after the joins, including ordering and
  // limit, and must begin with a space because it is appended directly to kRunSelect.
  base::Result<std::optional<Run>> One(const base::Context& ctx, std::string_view where,
                                       const kdb::Args& args) {
    const base::Time now = base::Now();
    RunRaw raw;
    auto st = pool_->QueryRow(ctx, kRunSelect + std::string(where), args)->Scan(raw.Dests());
    if (!st) {
      // Finding no run is a normal answer, given as an empty optional, so callers can tell it from
      // a failed read.
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<Run>();
      return base::Wrap(st.error(), "run row");
    }
    return std::optional<Run>(raw.Finish(now));
  }

  base::Result<std::vector<Run>> Many(const base::Context& ctx, std::string_view where,
                                      const kdb::Args& args) {
    // Taken once for the whole list, so every run's status is derived against the same instant.
    const base::Time now = base::Now();
    auto rows = pool_->Query(ctx, kRunSelect + std::string(where), args);
    if (!rows) return base::Wrap(rows.error(), "list runs");
    std::vector<Run> out;
    while ((*rows)->Next()) {
      RunRaw raw;
      if (auto st = (*rows)->Scan(raw.Dests()); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "run row");
      }
      out.push_back(raw.Finish(now));
    }
    // Next also returns false when reading breaks off, so without this check a cut-off list would
    // look complete.
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  // column is spliced into the SQL as text because a column name cannot be a bound parameter. It
  // must therefore be a fixed name from the code, as both callers pass; only id is bound. Unlike
  // WorkflowReplacements, the sums here come from the once-per-file selection.
  base::Result<SpaceSavings> Savings(const base::Context& ctx, std::string_view column,
                                     std::string_view id) {
    SpaceSavings s;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT " + std::string(kOncePerFileSums) + " FROM (" +
                                 SizedRunsOncePerFile(" AND " + std::string(column) + " = $1") +
                                 ") sized",
                             {id})
                  ->Scan({&s.runs, &s.source_bytes, &s.output_bytes});
    if (!st) return base::Wrap(st.error(), "run savings");
    return s.Finish();
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// Binds the whole id list as one array parameter, so the statement is the same for any number of
// ids. Runs come back in no set order, not in that of ids; unknown ids are simply absent, a
// repeated id adds no second run, and an empty list gives an empty result. Callers that need an
// order or a match per id must arrange it themselves.
base::Result<std::vector<Run>> ReadRunsByIDs(const base::Context& ctx, kavrin::db::Pool& pool,
                                             const std::vector<std::string>& ids) {
  const base::Time now = base::Now();
  auto rows = pool.Query(ctx, kRunSelect + " WHERE r.id = ANY($1::text[])", {ids});
  if (!rows) return base::Wrap(rows.error(), "list runs");
  std::vector<Run> out;
  while ((*rows)->Next()) {
    RunRaw raw;
    if (auto st = (*rows)->Scan(raw.Dests()); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), "run row");
    }
    out.push_back(raw.Finish(now));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// The implementation is local to this source, so callers work through the RunStore interface. The
// store shares ownership of the pool, which thus lives at least as long as the store.
std::shared_ptr<RunStore> NewRunStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<RunStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

// The task repository: every operation on steps outside a queue transaction.
#include <fmt/format.h>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

// Carries out the operations on steps as SQL statements on a connection pool. Conditions on a
// step's state or owner stand in the WHERE clause of the update itself, so check and change are
// one action, and the number of changed rows tells whether the step was in the expected state.
// Operations a worker performs on its own step answer no changed row with ErrJobNotOwned. Steps
// that go back to the queue pass through ArchiveAndReset, which records the ended attempt first.
// Work that needs several statements in one transaction runs through InQueueTx, which hands the
// caller a QueueTx made by this function.
std::unique_ptr<QueueTx> NewQueueTx(kavrin::db::Tx& tx);

namespace {

using internal::ExecInTx;
using internal::kSelectTasks;
using internal::QueryTasks;
using internal::ReadTask;
using internal::RowsOf;
namespace kdb = kavrin::db;

// A step in one of these states is in a worker's hands. The text is appended after an AND, so it
// must stay a single condition without a bare OR.
constexpr std::string_view kHeld = "state IN ('assigned', 'running')";

// The reset of a step that goes back to the queue: no worker, no lease, no progress, no start.
constexpr std::string_view kBackToQueue =
    "state = 'pending', worker_id = NULL, lease_until = NULL, progress_json = '', started_at = "
    "NULL";

// Keeps no data about steps in memory: the members are the pool and a fixed number, and every
// answer comes from the database.
class TaskStoreImpl : public TaskStore {
 public:
  TaskStoreImpl(std::shared_ptr<kdb::Pool> pool, int64_t min_disk_free)
      : pool_(std::move(pool)), min_disk_free_(min_disk_free) {}

  // The last stage of a cancellation: Cancel leaves the worker on the step, and this call removes
  // it, after which Delete accepts the step. False means that the step is not cancelled or is not
  // held by this worker, so a repeated call returns false.
  base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                  std::string_view worker_id) override {
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE tasks SET worker_id = NULL, lease_until = NULL, "
                                "updated_at = $3 WHERE id = $1 AND state = 'cancelled' AND "
                                "worker_id = $2",
                                {id, worker_id, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "ack cancelled task");
    return *n > 0;
  }

  base::Result<std::vector<Task>> Claim(const base::Context& ctx, int64_t limit,
                                        std::string_view worker_id, bool pinned_only,
                                        const std::optional<FreeSlots>& free) override {
    // The choice of steps is made in internal::Claim; this method adds the pool and the disk
    // threshold given at construction.
    return internal::Claim(ctx, *pool_, limit, worker_id, pinned_only, free, min_disk_free_);
  }

  // Worker and lease stay on the row, so a held step remains tied to its worker until
  // AckCancelled. The worker's next Heartbeat finds no held step and returns ErrJobNotOwned. Steps
  // that have ended or await approval are not touched and give false.
  base::Result<bool> Cancel(const base::Context& ctx, std::string_view id,
                            std::string_view error_msg) override {
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE tasks SET state = 'cancelled', error_msg = $2, updated_at "
                                "= $3 WHERE id = $1 AND state IN ('pending', 'assigned', "
                                "'running')",
                                {id, error_msg, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "cancel task");
    return *n > 0;
  }

  base::Result<int64_t> CountByWorkflow(const base::Context& ctx,
                                        std::string_view workflow_id) override {
    int64_t n = 0;
    if (auto st =
            pool_->QueryRow(ctx, "SELECT count(*) FROM tasks WHERE workflow_id = $1", {workflow_id})
                ->Scan({&n});
        !st) {
      return base::Wrap(st.error(), "count tasks by workflow");
    }
    return n;
  }

  // False covers both an unknown id and a step that may not be deleted yet; the caller has to look
  // the step up to tell them apart.
  base::Result<bool> Delete(const base::Context& ctx, std::string_view id) override {
    // A cancelled step that a worker still holds is deleted only after the worker let it go.
    auto n = RowsOf(pool_->Exec(ctx,
                                "DELETE FROM tasks WHERE id = $1 AND (state IN ('succeeded', "
                                "'failed') OR (state = 'cancelled' AND COALESCE(worker_id, '') = "
                                "''))",
                                {id}));
    if (!n) return base::Wrap(n.error(), "delete task");
    return *n > 0;
  }

  // An unknown id is a success with an empty optional, not an error.
  base::Result<std::optional<Task>> GetByID(const base::Context& ctx,
                                            std::string_view id) override {
    return ReadTask(*pool_->QueryRow(ctx, kSelectTasks + " WHERE id = $1", {id}));
  }

  // Looks a step up by the name its client gave it. The external id alone is not enough, as the
  // lookup is made within one source.
  base::Result<std::optional<Task>> GetExternal(const base::Context& ctx, std::string_view source,
                                                std::string_view external_id) override {
    return ReadTask(*pool_->QueryRow(ctx, kSelectTasks + " WHERE source = $1 AND external_id = $2",
                                     {source, external_id}));
  }

  // Active here means neither succeeded nor cancelled, so a failed step is returned as well. The
  // id breaks ties between steps created at the same time, which makes the answer stable.
  base::Result<std::optional<Task>> GetLatestActiveByWorkflowAndFile(
      const base::Context& ctx, std::string_view workflow_id, std::string_view file_id) override {
    auto t = ReadTask(*pool_->QueryRow(ctx,
                                       kSelectTasks +
                                           " WHERE workflow_id = $1 AND file_id = $2 AND state "
                                           "NOT IN ('succeeded', 'cancelled') ORDER BY "
                                           "created_at DESC, id DESC LIMIT 1",
                                       {workflow_id, file_id}));
    if (!t) return base::Wrap(t.error(), "get latest active task");
    return t;
  }

  base::Result<std::vector<Task>> GetTasksByRunID(const base::Context& ctx,
                                                  std::string_view run_id) override {
    return QueryTasks(ctx, *pool_, kSelectTasks + " WHERE run_id = $1 ORDER BY created_at, id",
                      {run_id}, "get tasks by run");
  }

  // Puts the steps of all the runs into one list by creation, not grouped by run. An empty list of
  // ids is answered without a query.
  base::Result<std::vector<Task>> GetTasksByRunIDs(const base::Context& ctx,
                                                   const std::vector<std::string>& ids) override {
    if (ids.empty()) return std::vector<Task>();
    return QueryTasks(ctx, *pool_,
                      kSelectTasks + " WHERE run_id = ANY($1::text[]) ORDER BY created_at, id",
                      {kdb::Value(ids)}, "get tasks by runs");
  }

  base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                         std::string_view worker_id) override {
    // One reading of the clock serves both columns. The new lease counts from now and not from the
    // old lease's end, so frequent heartbeats do not pile up time.
    base::Time now = base::Now();
    auto n =
        RowsOf(pool_->Exec(ctx,
                           "UPDATE tasks SET lease_until = $3, updated_at = $4 WHERE id = $1 "
                           "AND worker_id = $2 AND " +
                               std::string(kHeld),
                           {id, worker_id, FormatTime(now + kLeaseDuration), FormatTime(now)}));
    if (!n) return base::Wrap(n.error(), "heartbeat task");
    // No row changed means the step is gone, belongs to another worker, or is no longer assigned
    // or running, for instance after a cancellation. The worker gets the same error in each case.
    if (*n == 0) return std::unexpected(ErrJobNotOwned.ToError());
    return base::Ok();
  }

  // A transaction that PostgreSQL ended as a deadlock victim or for a serialization conflict
  // is run once more, whole; fn must start from nothing each time it is called.
  base::Status InQueueTx(const base::Context& ctx,
                         const std::function<base::Status(QueueTx&)>& fn) override {
    auto st = InQueueTxOnce(ctx, fn);
    // The test covers errors returned by fn as well as those of begin and commit, so fn must pass
    // database errors on with their code or text intact. A second conflict is returned to the
    // caller, and other errors are not retried.
    if (!st && (Conflict(st.error(), "40P01") || Conflict(st.error(), "40001"))) {
      st = InQueueTxOnce(ctx, fn);
    }
    return st;
  }

  // Whether the failure carries the SQLSTATE; a failure met while reading a row keeps only the
  // server's text, which names the code.
  static bool Conflict(const base::Error& err, std::string_view code) {
    return kdb::HasCode(err, code) ||
           err.Message().find(fmt::format("(SQLSTATE {})", code)) != std::string::npos;
  }

  // One attempt: begin, run fn, then commit if it succeeded. An error from fn is returned
  // unwrapped, which leaves the caller's own error values recognizable.
  base::Status InQueueTxOnce(const base::Context& ctx,
                             const std::function<base::Status(QueueTx&)>& fn) {
    auto tx = pool_->Begin(ctx);
    if (!tx) return base::Wrap(tx.error(), "begin queue tx");
    // Destroying an open transaction rolls it back, on every way out that did not commit.
    std::unique_ptr<kdb::Tx> owned = std::move(*tx);
    {
      // The QueueTx works on the transaction that owned keeps alive. The inner block destroys it
      // before the commit, so nothing can use it on a finished transaction.
      std::unique_ptr<QueueTx> q = NewQueueTx(*owned);
      if (auto st = fn(*q); !st) {
        (void)owned->Rollback(ctx);
        return st;
      }
    }
    // A commit can fail although every statement succeeded, and only after it may the caller count
    // on the changes.
    if (auto st = owned->Commit(ctx); !st) return base::Wrap(st.error(), "commit queue tx");
    return base::Ok();
  }

  // The step is changed along the way: defaults and times filled in by InsertArgs remain in the
  // caller's object, also when the database then refuses the row.
  base::Status Insert(const base::Context& ctx, Task& step) override {
    auto args = internal::InsertArgs(step);
    if (!args) return base::Wrap(args.error(), "insert task");
    if (auto r = pool_->Exec(ctx, internal::kInsertTask, *args); !r) {
      return base::Wrap(r.error(), "insert task");
    }
    return base::Ok();
  }

  // Makes a repeated submission harmless: the first call stores the step, and later ones with the
  // same source and external id get the stored step with the flag false. The later step's other
  // fields are not compared or merged, so the caller must look at the returned Task and not at its
  // own.
  base::Result<Inserted> InsertExternal(const base::Context& ctx, Task& step) override {
    auto existing = GetExternal(ctx, step.source, step.external_id);
    if (!existing) return base::Wrap(existing.error(), "look up external task");
    // The usual repeat ends here, before Insert has filled any default into the caller's step.
    if (*existing) return Inserted{std::move(**existing), false};
    bool inserted = true;
    // The lookup above and this insert are separate statements, so another caller can come in
    // between. The unique constraint decides who was first, and the loser goes on to read the
    // winner's row.
    if (auto st = Insert(ctx, step); !st) {
      // Another caller stored the same step first.
      if (!IsUniqueViolation(st.error())) return std::unexpected(st.error());
      inserted = false;
    }
    // Read again in both cases, so the caller receives the row as stored, including columns the
    // insert leaves to the database.
    auto stored = GetExternal(ctx, step.source, step.external_id);
    if (!stored) return std::unexpected(stored.error());
    // The row can be deleted between the insert and this read. That is reported as an error, since
    // there is no step to return.
    if (!*stored) {
      return base::Errorf("insert external task: {}/{} is gone after its insert", step.source,
                          step.external_id);
    }
    return Inserted{std::move(**stored), inserted};
  }

  // Returns one step for each source path, the most recently updated. PostgreSQL requires the
  // ORDER BY to begin with the DISTINCT ON column, and the rest of the order picks the row that is
  // kept. DISTINCT ON stands before the columns, so kSelectTasks cannot be used here.
  base::Result<std::vector<Task>> LatestSucceededByStepType(const base::Context& ctx,
                                                            std::string_view step_type) override {
    return QueryTasks(ctx, *pool_,
                      "SELECT DISTINCT ON (src_path) " + std::string(internal::kTaskColumns) +
                          " FROM tasks WHERE state = 'succeeded' AND step_type = $1 ORDER BY "
                          "src_path, updated_at DESC, created_at DESC, id DESC",
                      {step_type}, "latest succeeded tasks by step type");
  }

  // Pages by offset, so steps added or removed between two calls shift the pages; ListAfter
  // continues from a fixed position instead. The total comes from a separate statement and may
  // differ slightly from what the page shows.
  base::Result<TaskPage> List(const base::Context& ctx, std::string_view state, int64_t limit,
                              int64_t offset) override {
    TaskPage page;
    // One statement per form, so that each pages along its own index.
    const bool any = state.empty();
    // The state is $3 here because limit and offset take $1 and $2, while in the count below it is
    // the only value and therefore $1.
    const std::string where = any ? "" : " WHERE state = $3";
    kavrin::db::Args count_args;
    if (!any) count_args = {std::string(state)};
    if (auto st = pool_
                      ->QueryRow(ctx,
                                 any ? "SELECT count(*) FROM tasks"
                                     : "SELECT count(*) FROM tasks WHERE state = $1",
                                 count_args)
                      ->Scan({&page.total});
        !st) {
      return base::Wrap(st.error(), "count tasks");
    }
    kavrin::db::Args args = {limit, offset};
    // Must be appended last, to land on $3. Without a state the statement has no third
    // placeholder, so no third value may be sent.
    if (!any) args.push_back(std::string(state));
    auto tasks = QueryTasks(
        ctx, *pool_, kSelectTasks + where + " ORDER BY created_at DESC, id DESC LIMIT $1 OFFSET $2",
        args, "list tasks");
    if (!tasks) return std::unexpected(tasks.error());
    page.tasks = std::move(*tasks);
    return page;
  }

  // Returns the steps older than the cursor, newest first, and a cursor for the next page if more
  // follow. An empty cursor starts at the newest step, and an empty next marks the last page.
  base::Result<TaskPage> ListAfter(const base::Context& ctx, std::string_view state, int64_t limit,
                                   std::string_view cursor) override {
    // A cursor is the stored creation text of the page's last step, "~" and its id; the
    // creation text holds no "~", the id may.
    std::string at, after_id;
    if (!cursor.empty()) {
      // The first "~" is the divider: "T~a~b" splits into the time T and the id a~b.
      const size_t cut = cursor.find('~');
      // Refused are a cursor without "~", with nothing before or after it, or with a first part
      // that is no time. The check comes before any query, so a bad cursor costs no database work.
      if (cut == std::string_view::npos || cut == 0 || cut + 1 == cursor.size() ||
          !base::ParseRFC3339(cursor.substr(0, cut))) {
        return base::Wrap(ErrBadTaskCursor.ToError(), "list tasks");
      }
      at = std::string(cursor.substr(0, cut));
      after_id = std::string(cursor.substr(cut + 1));
    }
    TaskPage page;
    const bool any = state.empty();
    // Counts every step of the state, not just those behind the cursor, so the total does not
    // shrink from page to page.
    if (auto st = pool_
                      ->QueryRow(ctx,
                                 any ? "SELECT count(*) FROM tasks"
                                     : "SELECT count(*) FROM tasks WHERE state = $1",
                                 any ? kavrin::db::Args{} : kavrin::db::Args{std::string(state)})
                      ->Scan({&page.total});
        !st) {
      return base::Wrap(st.error(), "count tasks");
    }
    // One more than the page, to know whether another follows. The row comparison reads the
    // (state,) created_at, id index from the cursor on.
    kavrin::db::Args args = {limit + 1};
    std::vector<std::string> conds;
    // Placeholder numbers are taken from the size of args after each append, because the state may
    // be missing. With a state and a cursor they are $2 for the state and $3, $4 for the cursor;
    // without a state the cursor gets $2, $3.
    if (!any) {
      args.push_back(std::string(state));
      conds.push_back(fmt::format("state = ${}", args.size()));
    }
    if (!cursor.empty()) {
      args.push_back(at);
      args.push_back(after_id);
      // Compares the pair as a whole: an earlier creation, or the same creation with a smaller id.
      // It must match the ORDER BY below, or steps with equal times would be skipped or repeated
      // between pages.
      conds.push_back(fmt::format("(created_at, id) < (${}, ${})", args.size() - 1, args.size()));
    }
    std::string where;
    for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : " WHERE ") + conds[i];
    auto tasks = QueryTasks(ctx, *pool_,
                            kSelectTasks + where + " ORDER BY created_at DESC, id DESC LIMIT $1",
                            args, "list tasks");
    if (!tasks) return std::unexpected(tasks.error());
    page.tasks = std::move(*tasks);
    // With limit 20 the query asks for 21. Up to 20 rows mean that nothing follows and next stays
    // empty; with 21 the last one is cut off and a cursor is made from the 20th.
    if (static_cast<int64_t>(page.tasks.size()) <= limit) return page;
    page.tasks.resize(static_cast<size_t>(limit));
    // The cursor carries the creation text as stored, which a formatted time need not equal.
    const std::string& last = page.tasks.back().id;
    std::string stored;
    auto st =
        pool_->QueryRow(ctx, "SELECT created_at FROM tasks WHERE id = $1", {last})->Scan({&stored});
    // A missing row is no failure here: the step may have been deleted since the page was read,
    // and the fallback below covers that.
    if (!st && !base::Is(st.error(), kavrin::db::ErrNoRows)) {
      return base::Wrap(st.error(), "list tasks cursor");
    }
    if (stored.empty()) stored = FormatTime(page.tasks.back().created_at);  // deleted meanwhile
    // The cursor is compared by value, so it keeps working even when the step it names no longer
    // exists.
    page.next = stored + "~" + last;
    return page;
  }

  // Lists the unfinished steps of clients that are not built in. Steps awaiting approval are not
  // included.
  base::Result<TaskPage> ListActiveExternal(const base::Context& ctx, int64_t limit,
                                            std::string_view source) override {
    // $1 is the source, empty for every client's.
    constexpr std::string_view kActive =
        " WHERE source NOT IN (SELECT name FROM clients WHERE builtin) AND state IN ('pending', "
        "'assigned', 'running') AND ($1 = '' OR source = $1)";
    TaskPage page;
    // Count and list share kActive, so both apply the same conditions. It uses only $1, which
    // leaves $2 free for the limit of the list.
    if (auto st = pool_
                      ->QueryRow(ctx, "SELECT count(*) FROM tasks" + std::string(kActive),
                                 {std::string(source)})
                      ->Scan({&page.total});
        !st) {
      return base::Wrap(st.error(), "count active external tasks");
    }
    // Steps in a worker's hands come first, then the pending ones; within each group the higher
    // priority leads, then the older step. With a small limit the running work is therefore shown
    // before the queue.
    auto tasks = QueryTasks(ctx, *pool_,
                            kSelectTasks + std::string(kActive) +
                                " ORDER BY CASE WHEN state IN ('assigned', 'running') THEN 0 ELSE "
                                "1 END, priority DESC, created_at, id LIMIT $2",
                            {std::string(source), limit}, "list active external tasks");
    if (!tasks) return std::unexpected(tasks.error());
    page.tasks = std::move(*tasks);
    return page;
  }

  // External ids without a step are simply missing from the result, and the order is by creation,
  // not that of the given ids, so callers must match by external id.
  base::Result<std::vector<Task>> ListExternal(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& external_ids) override {
    if (external_ids.empty()) return std::vector<Task>();
    return QueryTasks(ctx, *pool_,
                      kSelectTasks +
                          " WHERE source = $1 AND external_id = ANY($2::text[]) ORDER BY "
                          "created_at, id",
                      {source, kdb::Value(external_ids)}, "list external tasks");
  }

  // Finds grouped steps that are stuck, without changing them. The first case is a step whose
  // worker, or pinned worker if it has none, is unknown, disabled or not seen since seen_cutoff.
  // The second is a held step with a lease that ended before lease_cutoff, provided it is
  // cancelled or may not be requeued. Expired steps that may be requeued are handled by
  // ReleaseExpiredLeases. A step held by a live worker does not match the first case even if its
  // pinned worker is gone.
  base::Result<std::vector<Task>> ListStranded(const base::Context& ctx, base::Time lease_cutoff,
                                               base::Time seen_cutoff) override {
    return QueryTasks(
        ctx, *pool_,
        kSelectTasks +
            " WHERE group_id <> '' AND ((state IN ('pending', 'assigned', 'running', "
            "'awaiting_approval') AND COALESCE(NULLIF(worker_id, ''), NULLIF(pinned_worker_id, "
            "'')) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM workers w WHERE w.id = "
            "COALESCE(NULLIF(tasks.worker_id, ''), tasks.pinned_worker_id) AND w.enabled <> 0 "
            "AND w.last_seen_at::timestamptz >= $2::timestamptz)) OR (state IN ('assigned', "
            "'running', 'cancelled') AND (state = 'cancelled' OR NOT requeue_on_lease_loss) AND "
            "COALESCE(worker_id, '') <> '' AND lease_until IS NOT NULL AND "
            "lease_until::timestamptz < $1::timestamptz)) ORDER BY source, group_id, created_at, "
            "id",
        {FormatTime(lease_cutoff), FormatTime(seen_cutoff)}, "list stranded steps");
  }

  // Takes in strictly older versions: for version 5 a step of version 4 is listed, one of version
  // 5 is not. Steps a worker already holds are left out, and at most limit of the oldest are
  // returned, so a full result may mean that more remain.
  base::Result<std::vector<Task>> ListSupersededClientWorkflowSteps(
      const base::Context& ctx, std::string_view client_workflow_id, int64_t version,
      int64_t limit) override {
    return QueryTasks(
        ctx, *pool_,
        kSelectTasks +
            " WHERE client_workflow_id = $1 AND client_workflow_version < $2::bigint AND "
            "state IN ('pending', 'awaiting_approval') ORDER BY created_at, id "
            "LIMIT $3",
        {client_workflow_id, version, limit},
        fmt::format("list superseded steps of client workflow {}", client_workflow_id));
  }

  // Raises but never lowers: with a priority of 5, a pending step at 3 goes to 5 and one at 8
  // stays. The count covers the steps really changed, so it can be smaller than the list of ids.
  base::Result<int64_t> RaisePendingPriority(const base::Context& ctx, std::string_view source,
                                             const std::vector<std::string>& external_ids,
                                             int64_t priority) override {
    if (external_ids.empty()) return 0;
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE tasks SET priority = $3, updated_at = $4 WHERE source = $1 "
                                "AND external_id = ANY($2::text[]) AND state = 'pending' AND "
                                "priority < $3",
                                {source, kdb::Value(external_ids), priority, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "raise priority of pending steps");
    return n;
  }

  // Ends the hold of workers that let a lease run out or were last seen before gone_cutoff. Steps
  // that have used up their attempts are failed first and the rest are requeued after that; in the
  // other order an exhausted step would be back in the queue before the limit was looked at. The
  // two statements are separate, so failed steps stay failed even if the requeue returns an error.
  base::Result<ExpiredLeases> ReleaseExpiredLeases(const base::Context& ctx, base::Time now,
                                                   base::Time gone_cutoff) override {
    ExpiredLeases out;
    // Both statements take the same three values: $1 is now, $2 the error text and $3 the cutoff
    // for workers. kExpired refers to $1 and $3, so this numbering must be kept in both.
    const std::string at = FormatTime(now);
    const std::string gone = FormatTime(gone_cutoff);
    constexpr std::string_view kExpired =
        "state IN ('assigned', 'running') AND ((lease_until IS NOT NULL AND "
        "lease_until::timestamptz < $1::timestamptz) OR (COALESCE(worker_id, '') <> '' AND "
        "EXISTS (SELECT 1 FROM workers gw WHERE gw.id = tasks.worker_id AND "
        "gw.last_seen_at::timestamptz < $3::timestamptz)))";
    // With max_lease_retries 3, a step at attempt 3 fails here, while one at attempt 2 is left for
    // the requeue and becomes attempt 3. A limit of 0 excludes the step from this statement. The
    // ids come back so the caller learns which steps have ended.
    auto failed = pool_->Query(ctx,
                               "UPDATE tasks SET state = 'failed', worker_id = NULL, lease_until "
                               "= NULL, error_msg = $2, updated_at = $1 WHERE max_lease_retries > "
                               "0 AND attempts >= max_lease_retries AND " +
                                   std::string(kExpired) + " RETURNING id",
                               {at, std::string(kLeaseExhausted), gone});
    if (!failed) return base::Wrap(failed.error(), "fail expired tasks");
    while ((*failed)->Next()) {
      std::string id;
      if (auto st = (*failed)->Scan({&id}); !st) {
        (*failed)->Close();
        return base::Wrap(st.error(), "fail expired tasks");
      }
      out.failed.push_back(std::move(id));
    }
    // Without this check a broken result would look like a short list of failed steps.
    if (auto err = (*failed)->Err()) return base::Wrap(*err, "fail expired tasks");
    // Steps that do not allow a requeue are not touched here and keep their state and worker;
    // those in a group turn up in ListStranded.
    auto n = ExecInTx(ctx, *pool_,
                      internal::ArchiveAndReset(
                          "lease_expired", "requeue_on_lease_loss AND " + std::string(kExpired),
                          std::string(kBackToQueue) +
                              ", attempts = attempts + 1, error_msg = $2, updated_at = $1"),
                      {at, std::string(kLeaseRequeued), gone});
    if (!n) return base::Wrap(n.error(), "release expired leases");
    out.requeued = *n;
    return out;
  }

  // A worker gives back one of its own steps. The number of attempts does not change, unlike after
  // a lost lease, so stopping a worker does not use up a step's retries.
  base::Status ReleaseTask(const base::Context& ctx, std::string_view id,
                           std::string_view worker_id, bool hw_fallback) override {
    // With hw_fallback true the step becomes software only and is marked as a fallback. With false
    // the policy is kept and an earlier mark stays, because the flag is joined by OR.
    auto n =
        ExecInTx(ctx, *pool_,
                 internal::ArchiveAndReset(
                     "worker_stopped", "tasks.id = $1 AND worker_id = $2 AND " + std::string(kHeld),
                     std::string(kBackToQueue) +
                         ", hardware_policy = CASE WHEN $3 THEN 'software' ELSE "
                         "hardware_policy END, hw_fallback = (hw_fallback OR $3), updated_at "
                         "= $4"),
                 {id, worker_id, hw_fallback, NowRFC3339()});
    if (!n) return base::Wrap(n.error(), "release task");
    if (*n == 0) return std::unexpected(ErrJobNotOwned.ToError());
    return base::Ok();
  }

  // Does for every step a worker holds what ReleaseTask does for one, without touching the
  // hardware policy. A worker without steps gives 0, which is not an error.
  base::Result<int64_t> ReleaseWorkerTasks(const base::Context& ctx,
                                           std::string_view worker_id) override {
    auto n = ExecInTx(
        ctx, *pool_,
        internal::ArchiveAndReset("worker_released", "worker_id = $1 AND " + std::string(kHeld),
                                  std::string(kBackToQueue) + ", updated_at = $2"),
        {worker_id, NowRFC3339()});
    if (!n) return base::Wrap(n.error(), "release worker tasks");
    return n;
  }

  // Does not requeue anything itself: the steps keep their state and worker, and the next
  // ReleaseExpiredLeases treats them as expired. There they go through its rules on attempts and
  // requeueing, which ReleaseWorkerTasks bypasses.
  base::Result<int64_t> EndWorkerLeases(const base::Context& ctx, std::string_view worker_id,
                                        base::Time now) override {
    // One second is taken off because the expiry test is a strict "earlier than"; a lease ending
    // exactly at now would not yet count as expired.
    auto n = RowsOf(pool_->Exec(
        ctx, "UPDATE tasks SET lease_until = $2 WHERE worker_id = $1 AND " + std::string(kHeld),
        {worker_id, FormatTime(now - std::chrono::seconds(1))}));
    if (!n) return base::Wrap(n.error(), "end worker leases");
    return n;
  }

  // Sets the priority up or down on every step of the workflow, whatever its state, and skips rows
  // that already have it. updated_at stays as it is; changing it would make old finished steps
  // count as recently completed in Metrics.
  base::Status Reprioritize(const base::Context& ctx, std::string_view workflow_id,
                            int64_t priority) override {
    if (auto r = pool_->Exec(ctx,
                             "UPDATE tasks SET priority = $2 WHERE workflow_id = $1 AND priority "
                             "<> $2",
                             {workflow_id, priority});
        !r) {
      return base::Wrap(r.error(), "reprioritize workflow tasks");
    }
    return base::Ok();
  }

  base::Result<int64_t> RetryAll(const base::Context& ctx) override {
    // Steps of runs come back through their run, and outside clients decide about their own
    // steps; what is left are the coordinator's own steps outside runs.
    auto n = ExecInTx(
        ctx, *pool_,
        internal::ArchiveAndReset(
            "retry_all",
            "state = 'failed' AND run_id IS NULL AND source IN (SELECT name FROM clients WHERE "
            "builtin)",
            std::string(kBackToQueue) +
                ", error_msg = '', attempts = attempts + 1, updated_at = $1"),
        {NowRFC3339()});
    if (!n) return base::Wrap(n.error(), "retry all tasks");
    return n;
  }

  // Applies to a step in any state and asks for no worker. An unknown id changes nothing and still
  // returns success.
  base::Status SetHWFallback(const base::Context& ctx, std::string_view id) override {
    if (auto r =
            pool_->Exec(ctx, "UPDATE tasks SET hw_fallback = true, updated_at = $2 WHERE id = $1",
                        {id, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "set task hw fallback");
    }
    return base::Ok();
  }

  base::Result<TaskMetrics> Metrics(const base::Context& ctx) override {
    // Steps marked hw_fallback are counted whatever their policy is, because ReleaseTask changes
    // the policy to software when it sets the mark. By policy alone those steps would be missing
    // from the requests.
    constexpr std::string_view kHardware =
        "step_type = 'transcode' AND state = 'succeeded' AND (hardware_policy IN ('prefer', "
        "'require') OR hw_fallback)";
    constexpr std::string_view kLastHour = "updated_at::timestamptz >= now() - interval '1 hour'";
    constexpr std::string_view kLastDay = "updated_at::timestamptz >= now() - interval '24 hours'";
    // {0} is the hardware condition, {1} the last hour and {2} the last day. The wait is the time
    // from creation to start in milliseconds, averaged over started steps created in the last 24
    // hours; without such steps AVG gives NULL, which COALESCE turns into 0. Completion is judged
    // by updated_at, so a later change to a succeeded step moves it back into the window.
    const std::string sql = fmt::format(
        "SELECT count(*) FILTER (WHERE state = 'succeeded' AND {1}), "
        "CAST(COALESCE(AVG(EXTRACT(EPOCH FROM (started_at::timestamptz - "
        "created_at::timestamptz)) * 1000) FILTER (WHERE started_at IS NOT NULL AND "
        "created_at::timestamptz >= now() - interval '24 hours'), 0) AS DOUBLE PRECISION), "
        "count(*) FILTER (WHERE {0} AND {1}), count(*) FILTER (WHERE {0} AND hw_fallback AND {1}), "
        "count(*) FILTER (WHERE {0} AND {2}), count(*) FILTER (WHERE {0} AND hw_fallback AND {2}) "
        "FROM tasks",
        kHardware, kLastHour, kLastDay);
    TaskMetrics m;
    // The six targets follow the order of the SELECT; four of the counts have the same type, so a
    // swap would not be noticed.
    if (auto st = pool_->QueryRow(ctx, sql)->Scan(
            {&m.completed_last_hour, &m.avg_queue_wait_ms, &m.hardware_requested_last_hour,
             &m.hardware_fallback_last_hour, &m.hardware_requested_24h, &m.hardware_fallback_24h});
        !st) {
      return base::Wrap(st.error(), "task metrics");
    }
    return m;
  }

  // Gives one entry for each step type, holding its counts by state. States without steps have no
  // entry, so a reader must take a missing state as 0.
  base::Result<std::vector<StepTypeCounts>> CountByStepType(const base::Context& ctx) override {
    constexpr std::string_view kAction = "count tasks by step type";
    auto rows = pool_->Query(ctx,
                             "SELECT step_type, state, count(*) FROM tasks GROUP BY step_type, "
                             "state ORDER BY step_type, state");
    if (!rows) return base::Wrap(rows.error(), kAction);
    std::vector<StepTypeCounts> out;
    while ((*rows)->Next()) {
      std::string type, state;
      int64_t n = 0;
      if (auto st = (*rows)->Scan({&type, &state, &n}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), kAction);
      }
      // Relies on the rows being ordered by step type: a new entry starts when the type differs
      // from the last one. Rows score/failed, score/pending, verify/failed give two entries, the
      // first with two states.
      if (out.empty() || out.back().step_type != type) out.push_back({.step_type = type});
      out.back().states[state] = n;
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, kAction);
    return out;
  }

  // The first report also moves an assigned step to running. It does not extend the lease, so a
  // worker that reports progress must still send heartbeats.
  base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                              std::string_view worker_id, std::string_view progress_json) override {
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE tasks SET progress_json = $3, state = 'running', "
                                "updated_at = $4 WHERE id = $1 AND worker_id = $2 AND " +
                                    std::string(kHeld),
                                {id, worker_id, progress_json, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "update task progress");
    if (*n == 0) return std::unexpected(ErrJobNotOwned.ToError());
    return base::Ok();
  }

  // Sets the state without looking at the present one or at the worker, so the caller must know
  // that the change is allowed. Worker and lease stay on the row, and an unknown id returns
  // success.
  base::Status UpdateState(const base::Context& ctx, std::string_view id, std::string_view state,
                           std::string_view error_msg) override {
    if (auto r = pool_->Exec(ctx,
                             "UPDATE tasks SET state = $2, error_msg = $3, updated_at = $4 WHERE "
                             "id = $1",
                             {id, state, error_msg, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "update task state");
    }
    return base::Ok();
  }

  // The guarded form of UpdateState for reports by a worker. Once it has put a step into an end
  // state, a second report finds no held step and gets ErrJobNotOwned, so a late or repeated
  // report cannot overwrite the result.
  base::Status UpdateStateByOwner(const base::Context& ctx, std::string_view id,
                                  std::string_view worker_id, std::string_view state,
                                  std::string_view error_msg) override {
    auto n = RowsOf(pool_->Exec(ctx,
                                "UPDATE tasks SET state = $3, error_msg = $4, updated_at = $5 "
                                "WHERE id = $1 AND worker_id = $2 AND " +
                                    std::string(kHeld),
                                {id, worker_id, state, error_msg, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "update task state by owner");
    if (*n == 0) return std::unexpected(ErrJobNotOwned.ToError());
    return base::Ok();
  }

 private:
  // Shared with the creator of the store, so the pool lives at least as long as the store does.
  std::shared_ptr<kdb::Pool> pool_;
  const int64_t min_disk_free_;
};

}  // namespace

// The one way to get a store from outside, as the class itself is local to its source file.
// Callers see only the TaskStore interface.
std::shared_ptr<TaskStore> NewTaskStore(std::shared_ptr<kavrin::db::Pool> pool,
                                        int64_t min_disk_free) {
  return std::make_shared<TaskStoreImpl>(std::move(pool), min_disk_free);
}

}  // namespace salverin::api::store

// The step operations of one queue transaction.
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

namespace {

using internal::kSelectTasks;
using internal::QueryTasks;
using internal::ReadTask;
using internal::RowsOf;
namespace kdb = kavrin::db;

// Locking reads take their rows in creation order, so two transactions that lock overlapping
// steps take them in the same order.
constexpr std::string_view kLockInOrder = " ORDER BY created_at, id FOR UPDATE";

// Runs every operation on one borrowed transaction and commits nothing itself, so the changes
// stand or fall together with whoever owns the transaction. Guarded updates put the expected state
// or owner into the WHERE clause and judge by the number of rows changed, which makes check and
// write a single statement.
class QueueTxImpl : public QueueTx {
 public:
  explicit QueueTxImpl(kdb::Tx& tx) : tx_(tx) {}

  base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                          const std::vector<LogLine>& lines) override {
    if (auto n = internal::InsertLogs(ctx, tx_, id, lines); !n) return std::unexpected(n.error());
    return base::Ok();
  }

  // Releases a cancelled step from the worker that still holds it. The update clears worker_id, so
  // a second ack by the same worker matches no row and returns false, as does an ack by another
  // worker.
  base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                  std::string_view worker_id) override {
    auto n = RowsOf(tx_.Exec(ctx,
                             "UPDATE tasks SET worker_id = NULL, lease_until = NULL, updated_at = "
                             "$3 WHERE id = $1 AND state = 'cancelled' AND worker_id = $2",
                             {id, worker_id, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "ack cancelled step");
    return *n > 0;
  }

  // Locks the dependents in whatever state they are; UnstartedDependents is the read that filters
  // by state.
  base::Result<std::vector<Task>> Dependents(const base::Context& ctx,
                                             std::string_view id) override {
    return QueryTasks(ctx, tx_,
                      kSelectTasks + std::string(kDependsContains) + std::string(kLockInOrder),
                      {id}, "get dependents");
  }

  // Succeeds only while the step is assigned or running under this worker. Once it has been
  // finished, cancelled or given to another worker, no row matches and the caller gets
  // ErrJobNotOwned. The worker and lease columns are left as they are.
  base::Status FinishByOwner(const base::Context& ctx, std::string_view id,
                             std::string_view worker_id, std::string_view state,
                             std::string_view error_msg) override {
    auto n = RowsOf(tx_.Exec(ctx,
                             "UPDATE tasks SET state = $3, error_msg = $4, updated_at = $5 WHERE "
                             "id = $1 AND worker_id = $2 AND state IN ('assigned', 'running')",
                             {id, worker_id, state, error_msg, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "finish step");
    if (*n == 0) return std::unexpected(ErrJobNotOwned.ToError());
    return base::Ok();
  }

  // Returns false when a step with one of the same unique keys already exists; that row stays
  // unchanged. A step that cannot be turned into arguments fails before any statement is sent.
  base::Result<bool> InsertStep(const base::Context& ctx, Task& step) override {
    auto args = internal::InsertArgs(step);
    if (!args) return base::Wrap(args.error(), "insert step");
    // Without a conflict target the clause covers every unique key of the table. A plain insert
    // would raise an error on a duplicate, and on PostgreSQL that aborts the whole transaction.
    auto n = RowsOf(tx_.Exec(ctx, internal::kInsertTask + " ON CONFLICT DO NOTHING", *args));
    if (!n) return base::Wrap(n.error(), "insert step");
    return *n > 0;
  }

  // Pins only steps that no worker has started on; assigned, running and finished ones keep their
  // pin. A group without such steps is not an error.
  base::Status PinGroup(const base::Context& ctx, std::string_view source,
                        std::string_view group_id, std::string_view worker_id) override {
    if (auto r = tx_.Exec(ctx,
                          "UPDATE tasks SET pinned_worker_id = $3, updated_at = $4 WHERE source = "
                          "$1 AND group_id = $2 AND state IN ('pending', 'awaiting_approval')",
                          {source, group_id, worker_id, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "pin group");
    }
    return base::Ok();
  }

  // array_remove drops every occurrence, so removing a from {a, b, a} leaves {b}. The step is
  // stamped even if the id was not in its list. Its state is not touched, so releasing a step
  // whose list is now empty takes a separate call.
  base::Status RemoveDependency(const base::Context& ctx, std::string_view id,
                                std::string_view prerequisite) override {
    if (auto r = tx_.Exec(ctx,
                          "UPDATE tasks SET depends_on = array_remove(depends_on, $2), updated_at "
                          "= $3 WHERE id = $1",
                          {id, prerequisite, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "remove dependency");
    }
    return base::Ok();
  }

  // Archives the current attempt and prepares the step for the next one, with cleared worker,
  // lease, pin, progress and error. A step with attempts = 1 is archived as attempt 1 and goes on
  // with attempts = 2.
  base::Status ResetStep(const base::Context& ctx, std::string_view id,
                         const ResetStepSpec& spec) override {
    auto params = internal::MarshalParams(spec.params);
    if (!params) return std::unexpected(params.error());
    // Both SQL fragments share one argument list: $1 belongs to the condition and $2 to $5 to the
    // assignments. Adding or moving a placeholder means changing the arguments in the same order.
    auto n = RowsOf(tx_.Exec(
        ctx,
        internal::ArchiveAndReset(
            "run_reset", "tasks.id = $1",
            "state = $2, worker_id = NULL, lease_until = NULL, started_at = NULL, "
            "pinned_worker_id = NULL, progress_json = '', error_msg = '', attempts = attempts + 1, "
            "depends_on = $3, params_json = $4, updated_at = $5"),
        {id, spec.state, kdb::Value(spec.depends_on), *params, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "reset step");
    if (*n == 0) return base::Errorf("reset step {}: step is gone", id);
    // Content is optional; without it the step keeps its submitted params, arguments and
    // requirements, and only params_json is new.
    if (spec.content) return SetContent(ctx, id, *spec.content);
    return base::Ok();
  }

  // Replaces the params and content of a step that has never been started. The state alone does
  // not tell: a step reset after a failure is pending again but has attempts above 0, and is
  // refused.
  base::Status ReviseStep(const base::Context& ctx, std::string_view id, std::string_view params,
                          const StepContent& content) override {
    auto encoded = internal::MarshalParams(params);
    if (!encoded) return std::unexpected(encoded.error());
    // COALESCE makes a NULL worker_id count as no worker, like an empty one; a bare comparison
    // with NULL would never be true and would refuse the step.
    auto n = RowsOf(tx_.Exec(ctx,
                             "UPDATE tasks SET params_json = $2, updated_at = $3 WHERE id = $1 AND "
                             "state IN ('pending', 'awaiting_approval') AND COALESCE(worker_id, "
                             "'') = '' AND attempts = 0",
                             {id, *encoded, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "revise step");
    // An id that does not exist also changes no row and gets this same error.
    if (*n == 0) return base::Wrapf(ErrStepStarted.ToError(), "revise step {}", id);
    // SetContent checks no state of its own. It relies on the update above, which matched the row
    // and keeps it locked until the transaction ends.
    return SetContent(ctx, id, content);
  }

  base::Status SetHWFallback(const base::Context& ctx, std::string_view id) override {
    if (auto r = tx_.Exec(ctx, "UPDATE tasks SET hw_fallback = true, updated_at = $2 WHERE id = $1",
                          {id, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "set step hw fallback");
    }
    return base::Ok();
  }

  // Changes params in any state and leaves the submitted params alone, unlike ReviseStep.
  base::Status SetParams(const base::Context& ctx, std::string_view id,
                         std::string_view params) override {
    auto encoded = internal::MarshalParams(params);
    if (!encoded) return std::unexpected(encoded.error());
    if (auto r = tx_.Exec(ctx, "UPDATE tasks SET params_json = $2, updated_at = $3 WHERE id = $1",
                          {id, *encoded, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "set step params");
    }
    return base::Ok();
  }

  // Compare and set: the state changes only if the current one is in allowed. False means the step
  // is missing or in another state, and the caller decides whether that matters.
  base::Result<bool> SetState(const base::Context& ctx, std::string_view id,
                              const std::vector<std::string>& allowed, std::string_view state,
                              std::string_view error_msg) override {
    if (allowed.empty()) return false;
    auto n = RowsOf(tx_.Exec(ctx,
                             "UPDATE tasks SET state = $3, error_msg = $4, updated_at = $5 WHERE "
                             "id = $1 AND state = ANY($2::text[])",
                             {id, kdb::Value(allowed), state, error_msg, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "set step state");
    return *n > 0;
  }

  // Applies SetState's rule to many steps with one statement and returns the ids that did change,
  // in no particular order. An empty allowed list needs no special case, since ANY of an empty
  // array matches nothing.
  base::Result<std::vector<std::string>> SetStates(const base::Context& ctx,
                                                   const std::vector<std::string>& ids,
                                                   const std::vector<std::string>& allowed,
                                                   std::string_view state,
                                                   std::string_view error_msg) override {
    std::vector<std::string> changed;
    if (ids.empty()) return changed;
    auto rows = tx_.Query(ctx,
                          "UPDATE tasks SET state = $3, error_msg = $4, updated_at = $5 WHERE id "
                          "= ANY($1::text[]) AND state = ANY($2::text[]) RETURNING id",
                          {kdb::Value(ids), kdb::Value(allowed), state, error_msg, NowRFC3339()});
    if (!rows) return base::Wrap(rows.error(), "set step states");
    while ((*rows)->Next()) {
      std::string id;
      if (auto st = (*rows)->Scan({&id}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "set step states");
      }
      changed.push_back(std::move(id));
    }
    // The loop also stops when reading fails, so the error is checked before the ids are taken as
    // complete.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "set step states");
    return changed;
  }

  // Locks the step, so its state cannot change between this read and a later write in the same
  // transaction. An unknown id gives an empty value, not an error.
  base::Result<std::optional<Task>> Step(const base::Context& ctx, std::string_view id) override {
    auto t = ReadTask(*tx_.QueryRow(ctx, kSelectTasks + " WHERE id = $1 FOR UPDATE", {id}));
    if (!t) return base::Wrap(t.error(), "get step");
    return t;
  }

  // The result follows creation order, not the order of external_ids, and ids without a step are
  // simply absent. Match the steps by their external_id, not by position.
  base::Result<std::vector<Task>> StepsByExternalID(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& external_ids) override {
    if (external_ids.empty()) return std::vector<Task>();
    return QueryTasks(ctx, tx_,
                      kSelectTasks + " WHERE source = $1 AND external_id = ANY($2::text[])" +
                          std::string(kLockInOrder),
                      {source, kdb::Value(external_ids)}, "get steps by external id");
  }

  // Locks the steps of the group in every state, finished ones included. The locks cover existing
  // rows only.
  base::Result<std::vector<Task>> StepsInGroup(const base::Context& ctx, std::string_view source,
                                               std::string_view group_id) override {
    return QueryTasks(
        ctx, tx_, kSelectTasks + " WHERE source = $1 AND group_id = $2" + std::string(kLockInOrder),
        {source, group_id}, "get steps in group");
  }

  base::Result<std::vector<Task>> StepsInGroups(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& group_ids) override {
    return QueryTasks(ctx, tx_,
                      kSelectTasks + " WHERE source = $1 AND group_id = ANY($2::text[])" +
                          std::string(kLockInOrder),
                      {source, kdb::Value(group_ids)}, "get steps in groups");
  }

  // Reaches further than PinGroup: assigned and running steps lose their pin as well. Steps in
  // other states, such as succeeded ones, keep theirs.
  base::Status UnpinGroup(const base::Context& ctx, std::string_view source,
                          std::string_view group_id) override {
    if (auto r = tx_.Exec(ctx,
                          "UPDATE tasks SET pinned_worker_id = NULL, updated_at = $3 WHERE source "
                          "= $1 AND group_id = $2 AND state IN ('pending', 'assigned', 'running', "
                          "'awaiting_approval')",
                          {source, group_id, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "unpin group");
    }
    return base::Ok();
  }

  // Takes no row locks, unlike the other reads here, so a step may leave these states before a
  // later write. Following up with SetStates and the same two states catches that.
  base::Result<std::vector<Task>> UnstartedDependents(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return std::vector<Task>();
    return QueryTasks(ctx, tx_,
                      kSelectTasks + std::string(kDependsOverlap) +
                          " AND state IN ('pending', 'awaiting_approval') ORDER BY created_at, id",
                      {kdb::Value(ids)}, "get unstarted dependents");
  }

 private:
  // Writes by id alone and does not stamp updated_at. ResetStep and ReviseStep call it right after
  // an update that found the row and stamped it.
  base::Status SetContent(const base::Context& ctx, std::string_view id,
                          const StepContent& content) {
    auto submitted = internal::MarshalParams(content.submitted_params, "submitted params");
    if (!submitted) return std::unexpected(submitted.error());
    if (auto r = tx_.Exec(ctx,
                          "UPDATE tasks SET submitted_params_json = $2, ffmpeg_args_json = $3, "
                          "hardware_policy = $4, video_codec = $5, no_capable_worker = $6, "
                          "required_capability = $7, min_memory_bytes = $8 WHERE id = $1",
                          {id, *submitted, internal::MarshalArgs(content.ffmpeg_args),
                           content.hardware_policy, content.video_codec, content.no_capable_worker,
                           content.required_capability, content.min_memory_bytes});
        !r) {
      return base::Wrap(r.error(), "set step content");
    }
    return base::Ok();
  }

  // Not owned: the transaction has to outlive this object.
  kdb::Tx& tx_;
};

}  // namespace

// The result keeps a reference to tx, so it must not be used after tx is gone.
std::unique_ptr<QueueTx> NewQueueTx(kavrin::db::Tx& tx) {
  return std::make_unique<QueueTxImpl>(tx);
}

}  // namespace salverin::api::store

/*
 * Stores workflows in a database table through a shared connection pool and turns them into JSON.
 * Reads share one private helper, which runs a select built on a fixed column list and converts
 * each row in that same column order. Most writes are single statements, but changing a workflow
 * together with its tasks' priority, and purging it with its dependents, each run in one
 * transaction that is committed only after every statement has succeeded. Database failures are
 * returned as errors labelled with the step that failed.
 */
#include "salverin/api/store/workflows_repo.h"

#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

// Found by the JSON library through argument-dependent lookup, so a Workflow can be assigned to an
// ordered JSON value. The keys appear in the order they are assigned here.
void to_json(nlohmann::ordered_json& j, const Workflow& w) {
  j = nlohmann::ordered_json::object();
  j["id"] = w.id;
  j["name"] = w.name;
  j["config_json"] = w.config_json;
  j["schema_version"] = w.schema_version;
  j["enabled"] = w.enabled;
  j["auto_approve"] = w.auto_approve;
  j["priority"] = w.priority;
  // The key is missing, not empty, when there is no note.
  if (!w.migration_note.empty()) j["migration_note"] = w.migration_note;
  j["created_at"] = base::FormatRFC3339(w.created_at);
  j["updated_at"] = base::FormatRFC3339(w.updated_at);
}

namespace {

namespace kdb = kavrin::db;

// The column order must match the targets in ReadWorkflow, so a new column has to be added in both
// places. Callers append their own WHERE or ORDER BY, so the text must end at the table name.
constexpr std::string_view kSelectWorkflow =
    "SELECT id, name, config_json, schema_version, enabled, auto_approve, priority, "
    "migration_note, created_at, updated_at FROM workflows";

// The runs of a workflow: attached to it directly or through one of its jobs.
constexpr std::string_view kWorkflowRuns =
    "SELECT id FROM runs WHERE workflow_id = $1 OR job_id IN (SELECT id FROM jobs WHERE "
    "workflow_id = $1)";

// Converts the row the cursor stands on, so Next must have returned true first. Times are read as
// text and parsed afterwards.
base::Result<Workflow> ReadWorkflow(kdb::Rows& rows) {
  Workflow w;
  std::string created, updated;
  if (auto st = rows.Scan({&w.id, &w.name, &w.config_json, &w.schema_version, &w.enabled,
                           &w.auto_approve, &w.priority, &w.migration_note, &created, &updated});
      !st) {
    return base::Wrap(st.error(), "workflow row");
  }
  w.created_at = ParseTime(created);
  w.updated_at = ParseTime(updated);
  return w;
}

// Leaves created_at alone. The placeholders do not follow the select's column order:
// schema_version is $7 here, yet fourth in the select.
constexpr std::string_view kUpdateWorkflow =
    "UPDATE workflows SET name = $2, config_json = $3, enabled = $4, auto_approve = $5, "
    "priority = $6, schema_version = $7, migration_note = $8, updated_at = $9 WHERE id = $1";

// The values must stay in the placeholder order of kUpdateWorkflow. The last one is the current
// time, so the updated_at held by the given workflow is ignored.
kdb::Args UpdateArgs(const Workflow& w) {
  return {w.id,       w.name,           w.config_json,    w.enabled,   w.auto_approve,
          w.priority, w.schema_version, w.migration_note, NowRFC3339()};
}

class WorkflowStoreImpl : public WorkflowStore {
 public:
  explicit WorkflowStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Unlike an update, this stores both times exactly as the caller set them.
  base::Status Insert(const base::Context& ctx, const Workflow& w) override {
    if (auto r = pool_->Exec(
            ctx,
            "INSERT INTO workflows (id, name, config_json, schema_version, "
            "enabled, auto_approve, priority, migration_note, created_at, "
            "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {w.id, w.name, w.config_json, w.schema_version, w.enabled, w.auto_approve, w.priority,
             w.migration_note, FormatTime(w.created_at), FormatTime(w.updated_at)});
        !r) {
      return base::Wrap(r.error(), "insert workflow");
    }
    return base::Ok();
  }

  base::Result<std::optional<Workflow>> GetByID(const base::Context& ctx,
                                                std::string_view id) override {
    auto list = Query(ctx, std::string(kSelectWorkflow) + " WHERE id = $1", {id}, "workflow row");
    if (!list) return std::unexpected(list.error());
    // An unknown id is not an error: the result succeeds and holds an empty optional.
    if (list->empty()) return std::optional<Workflow>();
    return std::optional<Workflow>(std::move(list->front()));
  }

  base::Result<std::vector<Workflow>> List(const base::Context& ctx) override {
    // Newest first, with the id settling ties so that workflows created at the same time keep a
    // steady order.
    return Query(ctx, std::string(kSelectWorkflow) + " ORDER BY created_at DESC, id", {},
                 "list workflows");
  }

  base::Result<std::vector<Workflow>> ListEnabled(const base::Context& ctx) override {
    return Query(ctx, std::string(kSelectWorkflow) + " WHERE enabled ORDER BY created_at DESC, id",
                 {}, "list enabled workflows");
  }

  // The number of rows changed is not examined, so an id without a row also returns Ok.
  base::Status Update(const base::Context& ctx, const Workflow& w) override {
    if (auto r = pool_->Exec(ctx, kUpdateWorkflow, UpdateArgs(w)); !r) {
      return base::Wrap(r.error(), "update workflow");
    }
    return base::Ok();
  }

  // Saves the workflow and passes its priority on to its tasks in one transaction, so the two are
  // committed together. A failed statement returns before Commit.
  base::Status UpdateAndReprioritize(const base::Context& ctx, const Workflow& w) override {
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin update workflow");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    if (auto r = tx->Exec(ctx, kUpdateWorkflow, UpdateArgs(w)); !r) {
      return base::Wrap(r.error(), "update workflow");
    }
    // The condition skips tasks that already have the new priority. With priority 5 and tasks at 5
    // and 3, only the second is written. Task state is not considered.
    if (auto r = tx->Exec(ctx,
                          "UPDATE tasks SET priority = $2 WHERE workflow_id = $1 AND priority "
                          "<> $2",
                          {w.id, w.priority});
        !r) {
      return base::Wrap(r.error(), "reprioritize workflow tasks");
    }
    if (auto c = tx->Commit(ctx); !c) return base::Wrap(c.error(), "commit update workflow");
    return base::Ok();
  }

  // Issues a delete for the workflow row alone. Purge is the method that also deletes jobs, runs,
  // tasks and logs.
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    if (auto r = pool_->Exec(ctx, "DELETE FROM workflows WHERE id = $1", {id}); !r) {
      return base::Wrap(r.error(), "delete workflow");
    }
    return base::Ok();
  }

  // Adds the jobs to the runs, so 3 runs and 2 jobs give 5, and zero means the workflow has
  // neither. A run linked both directly and through a job is counted once, because the two
  // conditions are joined by OR.
  base::Result<int64_t> CountRuns(const base::Context& ctx, std::string_view id) override {
    int64_t n = 0;
    auto row = pool_->QueryRow(
        ctx,
        "SELECT (SELECT COUNT(*) FROM runs WHERE workflow_id = $1 OR job_id IN (SELECT id FROM "
        "jobs WHERE workflow_id = $1)) + (SELECT COUNT(*) FROM jobs WHERE workflow_id = $1)",
        {id});
    if (auto st = row->Scan({&n}); !st) return base::Wrap(st.error(), "count workflow runs");
    return n;
  }

  base::Status Purge(const base::Context& ctx, std::string_view id) override {
    // The nested selects all refer to $1, so one argument serves each statement, however often the
    // id occurs in it.
    const std::string runs(kWorkflowRuns);
    // Tasks are found directly or through a run, and runs directly or through a job. Each delete
    // therefore has to run while the rows it searches through still exist: removing jobs first
    // would hide the runs reachable only through them.
    const std::string tasks =
        "SELECT id FROM tasks WHERE workflow_id = $1 OR run_id IN (" + runs + ")";
    // Children before parents.
    const std::pair<std::string, const char*> steps[] = {
        {"DELETE FROM task_logs WHERE task_id IN (" + tasks + ")", "task logs"},
        {"DELETE FROM tasks WHERE workflow_id = $1 OR run_id IN (" + runs + ")", "tasks"},
        {"DELETE FROM run_recovery_events WHERE run_id IN (" + runs + ")", "run recovery events"},
        {"DELETE FROM runs WHERE workflow_id = $1 OR job_id IN (SELECT id FROM jobs WHERE "
         "workflow_id = $1)",
         "runs"},
        {"DELETE FROM jobs WHERE workflow_id = $1", "jobs"},
        {"DELETE FROM workflows WHERE id = $1", "workflow"},
    };
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin purge workflow");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    // The first failure ends the purge before Commit, and the step name in the error tells which
    // table it was.
    for (const auto& [sql, step] : steps) {
      if (auto r = tx->Exec(ctx, sql, {id}); !r) {
        return base::Wrapf(r.error(), "purge workflow {}", step);
      }
    }
    if (auto c = tx->Commit(ctx); !c) return base::Wrap(c.error(), "commit purge workflow");
    return base::Ok();
  }

 private:
  // Shared by the read methods. The action text labels errors from starting the query and from
  // stepping through it.
  base::Result<std::vector<Workflow>> Query(const base::Context& ctx, const std::string& sql,
                                            const kdb::Args& args, std::string_view action) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<Workflow> out;
    while ((*rows)->Next()) {
      auto w = ReadWorkflow(**rows);
      // ReadWorkflow has already labelled this error, so it is passed on as it is.
      if (!w) return std::unexpected(w.error());
      out.push_back(std::move(*w));
    }
    // Next returns false both at the end and on a failure. Without this check, a list cut short by
    // an error would look complete.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, action);
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// The implementing class is local to this file, so callers obtain a store here and see only the
// interface. The store shares ownership of the pool, which keeps the pool alive as long as the
// store.
std::shared_ptr<WorkflowStore> NewWorkflowStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<WorkflowStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

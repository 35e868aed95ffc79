// The coordinator's own transcode rules, called workflows: a name, the rule as an opaque JSON text
// and the few columns the queue and the rule engine read directly. Purge deletes a workflow with
// everything done in its name.
//
// Encodings: created_at and updated_at are text written by FormatTime (UTC, whole seconds); a
// stamp that does not parse reads as the zero time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"

namespace salverin::api::store {

struct Workflow {
  std::string id;
  std::string name;
  std::string config_json;  // its schema belongs to the rule engine
  int64_t schema_version = 0;
  bool enabled = false;
  bool auto_approve = false;
  int64_t priority = 0;
  std::string migration_note;
  base::Time created_at;
  base::Time updated_at;
};
// Keys in the record's order; migration_note is left out when empty.
void to_json(nlohmann::ordered_json& j, const Workflow& w);

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;
  // Inserts every column from the record, the stamps from created_at and updated_at.
  virtual base::Status Insert(const base::Context& ctx, const Workflow& w) = 0;
  virtual base::Result<std::optional<Workflow>> GetByID(const base::Context& ctx,
                                                        std::string_view id) = 0;
  // Every workflow, newest first.
  virtual base::Result<std::vector<Workflow>> List(const base::Context& ctx) = 0;
  // The enabled workflows, newest first.
  virtual base::Result<std::vector<Workflow>> ListEnabled(const base::Context& ctx) = 0;
  // Rewrites name, config_json, enabled, auto_approve, priority, schema_version and
  // migration_note by id, updated_at = now; an unknown id is no error.
  virtual base::Status Update(const base::Context& ctx, const Workflow& w) = 0;
  // Update, and every step of the workflow whose priority differs takes the record's priority,
  // in one transaction.
  virtual base::Status UpdateAndReprioritize(const base::Context& ctx, const Workflow& w) = 0;
  // Deletes the row alone; rows that refer to it are not touched.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  // The runs of the workflow (directly or through its jobs) plus its jobs, in one statement.
  virtual base::Result<int64_t> CountRuns(const base::Context& ctx, std::string_view id) = 0;
  // Deletes the workflow with its steps and their logs, its runs and their recovery events and
  // its jobs, in one transaction: all or nothing.
  virtual base::Status Purge(const base::Context& ctx, std::string_view id) = 0;
};

std::shared_ptr<WorkflowStore> NewWorkflowStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store

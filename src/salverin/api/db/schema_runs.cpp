// Steps 89 to 92 on both engines.
//
// 90: a run may hold one restore step per attempt of its chain, so the rule "one step per run and
// stage" leaves restore steps out; their external ids keep them apart.
// 90 (second part): the run list looks up each run's failed and started steps.
// 91: a settle looks up a rule's runs by the destination they wrote.
// 92: the rules pages walk a scan's files in path order.
// 94: a finished run says when it kept the original and why.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kRestorePerAttemptUp = R"sql(
DROP INDEX idx_tasks_run_node;
CREATE UNIQUE INDEX idx_tasks_run_node ON tasks (run_id, node_id)
  WHERE run_id IS NOT NULL AND node_id <> '' AND node_id <> 'restore';
)sql";

const char* const kPostgresRestorePerAttemptDown = R"sql(
DROP INDEX idx_tasks_run_node;
CREATE UNIQUE INDEX idx_tasks_run_node ON tasks (run_id, node_id)
  WHERE run_id IS NOT NULL AND node_id <> '';
)sql";

const char* const kRunListIndexUp = R"sql(
CREATE INDEX idx_tasks_run_state ON tasks (run_id, state);
)sql";

const char* const kPostgresRunListIndexDown = R"sql(
DROP INDEX idx_tasks_run_state;
)sql";

// The run list counts and pages runs by state and update time.
const char* const kRunStateIndexUp = R"sql(
CREATE INDEX idx_runs_state_updated ON runs (state, updated_at);
)sql";

const char* const kPostgresRunStateIndexDown = R"sql(
DROP INDEX idx_runs_state_updated;
)sql";

const char* const kRunDestinationIndexUp = R"sql(
CREATE INDEX idx_runs_workflow_dst ON runs (workflow_id, dst_path);
)sql";

const char* const kPostgresRunDestinationIndexDown = R"sql(
DROP INDEX idx_runs_workflow_dst;
)sql";

const char* const kScanFilesIndexUp = R"sql(
CREATE INDEX idx_files_scan_rel_path ON files (scan_id, rel_path);
)sql";

const char* const kPostgresScanFilesIndexDown = R"sql(
DROP INDEX idx_files_scan_rel_path;
)sql";

const char* const kRunOutcomeUp = R"sql(
ALTER TABLE runs ADD COLUMN outcome TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN outcome_reason TEXT NOT NULL DEFAULT '';
)sql";

const char* const kPostgresRunOutcomeDown = R"sql(
ALTER TABLE runs DROP COLUMN outcome_reason;
ALTER TABLE runs DROP COLUMN outcome;
)sql";

}  // namespace salverin::api::db::internal

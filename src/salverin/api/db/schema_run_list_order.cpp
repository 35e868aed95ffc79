// Step 103 on both engines: the index of the runs' and their current steps' states also holds
// each run's rule, so that the run list counts its sections by rule from the index alone; it
// replaces the index of step 101, which is its prefix. The started steps are indexed by their
// start time, so that a page of running runs is read in its order.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kRunListOrderUp = R"sql(
CREATE INDEX idx_runs_state_step_rule ON runs (state, current_step_state, updated_at, workflow_id);
DROP INDEX IF EXISTS idx_runs_state_step;
CREATE INDEX idx_tasks_started_at ON tasks (started_at) WHERE state IN ('assigned', 'running');
)sql";

const char* const kPostgresRunListOrderDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_started_at;
CREATE INDEX IF NOT EXISTS idx_runs_state_step ON runs (state, current_step_state, updated_at);
DROP INDEX IF EXISTS idx_runs_state_step_rule;
)sql";

}  // namespace salverin::api::db::internal

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

// The administrators' task list pages by creation, newest first, over every step or over the
// steps of one state.
const char* const kTaskListIndexUp = R"sql(
CREATE INDEX idx_tasks_created ON tasks (created_at, id);
CREATE INDEX idx_tasks_state_created ON tasks (state, created_at, id);
)sql";

const char* const kPostgresTaskListIndexDown = R"sql(
DROP INDEX idx_tasks_state_created;
DROP INDEX idx_tasks_created;
)sql";

}  // namespace salverin::api::db::internal

// Step 101 on both engines: each run keeps, beside the id of its current step, that step's state,
// so that the run list counts its sections and finds the runs of one section through an index of
// the runs' states and their current steps' states, without reading each unfinished run's step.
// The database keeps it with the current step, in the same transaction as every write of a step.
// The started steps are indexed by their update time, so that the silent ones are found without
// reading every started step.
//
// The current step and the failure text are chosen as step 99 chooses them.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

#define SALVERIN_RUN_CURRENT_STEP(run)                                                          \
  "(SELECT ct.id FROM tasks ct WHERE ct.run_id = " run                                          \
  " AND ct.node_id <> 'purge' ORDER BY CASE ct.state WHEN 'running' THEN 0 WHEN 'assigned' "    \
  "THEN 0 WHEN 'awaiting_approval' THEN 0 WHEN 'failed' THEN 1 WHEN 'pending' THEN 2 ELSE 3 "   \
  "END, CASE ct.step_type WHEN 'localize' THEN 0 WHEN 'transcode' THEN 1 WHEN 'verify' THEN 2 " \
  "WHEN 'score' THEN 3 WHEN 'output_location' THEN 4 WHEN 'preview' THEN 5 WHEN 'finalize' "    \
  "THEN 6 WHEN 'restore' THEN 7 ELSE 8 END * CASE WHEN ct.state IN ('succeeded', 'cancelled') " \
  "THEN -1 ELSE 1 END, ct.created_at, ct.id LIMIT 1)"
#define SALVERIN_RUN_FAILURE_TEXT(run)                                                       \
  "(SELECT COALESCE(ft.error_msg, '') FROM tasks ft WHERE ft.run_id = " run                  \
  " AND ft.state = 'failed' ORDER BY CASE WHEN ft.step_type = 'restore' THEN 1 ELSE 0 END, " \
  "ft.updated_at DESC, ft.id LIMIT 1)"
// The state of the step the run keeps as its current one.
#define SALVERIN_RUN_STEP_STATE "(SELECT ts.state FROM tasks ts WHERE ts.id = runs.current_step_id)"

const char* const kPostgresRunStepStateUp =
    R"sql(
ALTER TABLE runs ADD COLUMN current_step_state TEXT;
UPDATE runs SET current_step_state = )sql" SALVERIN_RUN_STEP_STATE R"sql(
  WHERE current_step_id IS NOT NULL;
CREATE INDEX idx_runs_state_step ON runs (state, current_step_state, updated_at);
CREATE INDEX idx_tasks_started_updated ON tasks (updated_at)
  WHERE state IN ('assigned', 'running');

CREATE OR REPLACE FUNCTION run_keep_steps(changed TEXT) RETURNS void LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM 1 FROM runs WHERE id = changed FOR UPDATE;
  UPDATE runs SET current_step_id = k.cur, current_step_state = k.cur_state,
      failure_text = k.fail
    FROM (SELECT c.cur, (SELECT ts.state FROM tasks ts WHERE ts.id = c.cur) AS cur_state, c.fail
          FROM (SELECT )sql" SALVERIN_RUN_CURRENT_STEP("changed") R"sql( AS cur,
                       )sql" SALVERIN_RUN_FAILURE_TEXT("changed") R"sql( AS fail) c) k
    WHERE runs.id = changed AND (runs.current_step_id IS DISTINCT FROM k.cur
      OR runs.current_step_state IS DISTINCT FROM k.cur_state
      OR runs.failure_text IS DISTINCT FROM k.fail);
END
$fn$;
)sql";

const char* const kPostgresRunStepStateDown = R"sql(
CREATE OR REPLACE FUNCTION run_keep_steps(changed TEXT) RETURNS void LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM 1 FROM runs WHERE id = changed FOR UPDATE;
  UPDATE runs SET current_step_id = k.cur, failure_text = k.fail
    FROM (SELECT )sql" SALVERIN_RUN_CURRENT_STEP("changed") R"sql( AS cur,
                 )sql" SALVERIN_RUN_FAILURE_TEXT("changed") R"sql( AS fail) k
    WHERE runs.id = changed AND (runs.current_step_id IS DISTINCT FROM k.cur
      OR runs.failure_text IS DISTINCT FROM k.fail);
END
$fn$;
DROP INDEX IF EXISTS idx_tasks_started_updated;
DROP INDEX IF EXISTS idx_runs_state_step;
ALTER TABLE runs DROP COLUMN IF EXISTS current_step_state;
)sql";

// SQLite: the triggers of step 99 again, each setting the step's state once the current step is
// chosen (an UPDATE's assignments all see the row as it was before it).
const char* const kSQLiteRunStepStateUp =
    R"sql(
ALTER TABLE runs ADD COLUMN current_step_state TEXT;
UPDATE runs SET current_step_state = )sql" SALVERIN_RUN_STEP_STATE R"sql(
  WHERE current_step_id IS NOT NULL;
CREATE INDEX idx_runs_state_step ON runs (state, current_step_state, updated_at);
CREATE INDEX idx_tasks_started_updated ON tasks (updated_at)
  WHERE state IN ('assigned', 'running');

DROP TRIGGER tasks_run_steps_insert;
DROP TRIGGER tasks_run_steps_update;
DROP TRIGGER tasks_run_steps_delete;
CREATE TRIGGER tasks_run_steps_insert AFTER INSERT ON tasks
  FOR EACH ROW WHEN NEW.run_id IS NOT NULL
BEGIN
  UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
    failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql( WHERE id = NEW.run_id;
  UPDATE runs SET current_step_state = )sql" SALVERIN_RUN_STEP_STATE R"sql( WHERE id = NEW.run_id;
END;
CREATE TRIGGER tasks_run_steps_update AFTER UPDATE ON tasks
  FOR EACH ROW
  WHEN (OLD.run_id IS NOT NULL OR NEW.run_id IS NOT NULL) AND (OLD.state IS NOT NEW.state
    OR OLD.error_msg IS NOT NEW.error_msg OR OLD.run_id IS NOT NEW.run_id
    OR OLD.node_id IS NOT NEW.node_id OR OLD.step_type IS NOT NEW.step_type
    OR OLD.created_at IS NOT NEW.created_at
    OR (NEW.state = 'failed' AND OLD.updated_at IS NOT NEW.updated_at))
BEGIN
  UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
    failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql(
    WHERE id = OLD.run_id OR id = NEW.run_id;
  UPDATE runs SET current_step_state = )sql" SALVERIN_RUN_STEP_STATE R"sql(
    WHERE id = OLD.run_id OR id = NEW.run_id;
END;
CREATE TRIGGER tasks_run_steps_delete AFTER DELETE ON tasks
  FOR EACH ROW WHEN OLD.run_id IS NOT NULL
BEGIN
  UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
    failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql( WHERE id = OLD.run_id;
  UPDATE runs SET current_step_state = )sql" SALVERIN_RUN_STEP_STATE R"sql( WHERE id = OLD.run_id;
END;
)sql";

#undef SALVERIN_RUN_STEP_STATE
#undef SALVERIN_RUN_FAILURE_TEXT
#undef SALVERIN_RUN_CURRENT_STEP

}  // namespace salverin::api::db::internal

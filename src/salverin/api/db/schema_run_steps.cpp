// Step 99 on both engines: each run keeps the id of its current step and the failure text of its
// failed steps on its own row, so that a list of many runs reads them there instead of choosing
// them among the run's steps for every run. The database keeps them, in the same transaction as
// every write of a step, so that no writer can leave them behind.
//
// The current step: the run's steps but the purge step, the held and awaiting ones first, then
// failed, then pending, then finished; among waiting steps the earliest in the chain, among
// finished ones the latest; then the oldest. The failure text: the error of its failed steps,
// restore steps last, the most recently updated first ('' for a failed step without one, NULL
// when no step failed).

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

// On PostgreSQL the kept columns are worked out when the transaction commits, after the run's row
// is locked and in a statement of their own, so that they see every change of the run's steps
// committed before (two transactions that change steps of one run each work them out in turn),
// and a transaction never holds a run's row while it goes on changing steps.
const char* const kPostgresRunStepsUp =
    R"sql(
ALTER TABLE runs ADD COLUMN current_step_id TEXT;
ALTER TABLE runs ADD COLUMN failure_text TEXT;
UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
  failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql(;

CREATE FUNCTION run_keep_steps(changed TEXT) RETURNS void LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM 1 FROM runs WHERE id = changed FOR UPDATE;
  UPDATE runs SET current_step_id = k.cur, failure_text = k.fail
    FROM (SELECT )sql" SALVERIN_RUN_CURRENT_STEP("changed") R"sql( AS cur,
                 )sql" SALVERIN_RUN_FAILURE_TEXT("changed") R"sql( AS fail) k
    WHERE runs.id = changed AND (runs.current_step_id IS DISTINCT FROM k.cur
      OR runs.failure_text IS DISTINCT FROM k.fail);
END
$fn$;
CREATE FUNCTION tasks_keep_run_steps() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP <> 'INSERT' AND OLD.run_id IS NOT NULL THEN
    PERFORM run_keep_steps(OLD.run_id);
  END IF;
  IF TG_OP <> 'DELETE' AND NEW.run_id IS NOT NULL
     AND (TG_OP = 'INSERT' OR NEW.run_id IS DISTINCT FROM OLD.run_id) THEN
    PERFORM run_keep_steps(NEW.run_id);
  END IF;
  RETURN NULL;
END
$fn$;
CREATE CONSTRAINT TRIGGER tasks_run_steps_insert AFTER INSERT ON tasks
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.run_id IS NOT NULL)
  EXECUTE FUNCTION tasks_keep_run_steps();
CREATE CONSTRAINT TRIGGER tasks_run_steps_update AFTER UPDATE ON tasks
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
  WHEN ((OLD.run_id IS NOT NULL OR NEW.run_id IS NOT NULL) AND (OLD.state IS DISTINCT FROM
    NEW.state OR OLD.error_msg IS DISTINCT FROM NEW.error_msg OR OLD.run_id IS DISTINCT FROM
    NEW.run_id OR OLD.node_id IS DISTINCT FROM NEW.node_id OR OLD.step_type IS DISTINCT FROM
    NEW.step_type OR OLD.created_at IS DISTINCT FROM NEW.created_at OR (NEW.state = 'failed'
    AND OLD.updated_at IS DISTINCT FROM NEW.updated_at)))
  EXECUTE FUNCTION tasks_keep_run_steps();
CREATE CONSTRAINT TRIGGER tasks_run_steps_delete AFTER DELETE ON tasks
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (OLD.run_id IS NOT NULL)
  EXECUTE FUNCTION tasks_keep_run_steps();
)sql";

const char* const kPostgresRunStepsDown = R"sql(
DROP TRIGGER IF EXISTS tasks_run_steps_delete ON tasks;
DROP TRIGGER IF EXISTS tasks_run_steps_update ON tasks;
DROP TRIGGER IF EXISTS tasks_run_steps_insert ON tasks;
DROP FUNCTION IF EXISTS tasks_keep_run_steps();
DROP FUNCTION IF EXISTS run_keep_steps(TEXT);
ALTER TABLE runs DROP COLUMN IF EXISTS failure_text;
ALTER TABLE runs DROP COLUMN IF EXISTS current_step_id;
)sql";

// SQLite writes one transaction at a time: its triggers work the columns out at once.
const char* const kSQLiteRunStepsUp =
    R"sql(
ALTER TABLE runs ADD COLUMN current_step_id TEXT;
ALTER TABLE runs ADD COLUMN failure_text TEXT;
UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
  failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql(;

CREATE TRIGGER tasks_run_steps_insert AFTER INSERT ON tasks
  FOR EACH ROW WHEN NEW.run_id IS NOT NULL
BEGIN
  UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
    failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql( WHERE id = NEW.run_id;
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
END;
CREATE TRIGGER tasks_run_steps_delete AFTER DELETE ON tasks
  FOR EACH ROW WHEN OLD.run_id IS NOT NULL
BEGIN
  UPDATE runs SET current_step_id = )sql" SALVERIN_RUN_CURRENT_STEP("runs.id") R"sql(,
    failure_text = )sql" SALVERIN_RUN_FAILURE_TEXT("runs.id") R"sql( WHERE id = OLD.run_id;
END;
)sql";

#undef SALVERIN_RUN_FAILURE_TEXT
#undef SALVERIN_RUN_CURRENT_STEP

}  // namespace salverin::api::db::internal

// Step 87 on both engines: every write of a step stamps it with the microsecond of the change,
// and a step's stamp only ever rises. The client step feed reads its position from this stamp, so
// two changes of one step within a second still come one after the other, whichever statement
// wrote them: the database sets the stamp, not the writers.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kPostgresStepChangesUp = R"sql(
ALTER TABLE tasks ADD COLUMN changed_us BIGINT NOT NULL DEFAULT 0;

CREATE FUNCTION salverin_text_us(t TEXT) RETURNS BIGINT LANGUAGE plpgsql AS $fn$
BEGIN
  RETURN (extract(epoch FROM t::timestamptz) * 1000000)::bigint;
EXCEPTION WHEN others THEN
  RETURN 0;
END
$fn$;
UPDATE tasks SET changed_us = salverin_text_us(updated_at);
DROP FUNCTION salverin_text_us(TEXT);

CREATE FUNCTION task_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
  now_us BIGINT := (extract(epoch FROM clock_timestamp()) * 1000000)::bigint;
BEGIN
  IF TG_OP = 'UPDATE' THEN
    NEW.changed_us := GREATEST(now_us, OLD.changed_us + 1);
  ELSE
    NEW.changed_us := now_us;
  END IF;
  RETURN NEW;
END
$fn$;
CREATE TRIGGER tasks_changed_insert BEFORE INSERT ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_changed();
CREATE TRIGGER tasks_changed_update BEFORE UPDATE ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_changed();

CREATE INDEX idx_tasks_source_changed ON tasks (source, changed_us, id);
)sql";

const char* const kPostgresStepChangesDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_source_changed;
DROP TRIGGER IF EXISTS tasks_changed_update ON tasks;
DROP TRIGGER IF EXISTS tasks_changed_insert ON tasks;
DROP FUNCTION IF EXISTS task_changed();
ALTER TABLE tasks DROP COLUMN IF EXISTS changed_us;
)sql";

// SQLite's clock has milliseconds; the rise of one microsecond per write keeps a step's stamps
// apart within a millisecond.
const char* const kSQLiteStepChangesUp = R"sql(
ALTER TABLE tasks ADD COLUMN changed_us INTEGER NOT NULL DEFAULT 0;
UPDATE tasks SET changed_us = COALESCE(
  CAST(ROUND((julianday(updated_at) - 2440587.5) * 86400.0) AS INTEGER) * 1000000, 0);

CREATE TRIGGER tasks_changed_insert AFTER INSERT ON tasks
  FOR EACH ROW
BEGIN
  UPDATE tasks SET changed_us = CAST(strftime('%s', 'now') AS INTEGER) * 1000000
    + CAST(substr(strftime('%f', 'now'), 4) AS INTEGER) * 1000 WHERE id = NEW.id;
END;
CREATE TRIGGER tasks_changed_update AFTER UPDATE ON tasks
  FOR EACH ROW
  WHEN NEW.changed_us IS OLD.changed_us
BEGIN
  UPDATE tasks SET changed_us = MAX(CAST(strftime('%s', 'now') AS INTEGER) * 1000000
    + CAST(substr(strftime('%f', 'now'), 4) AS INTEGER) * 1000, OLD.changed_us + 1)
    WHERE id = NEW.id;
END;

CREATE INDEX idx_tasks_source_changed ON tasks (source, changed_us, id);
)sql";

}  // namespace salverin::api::db::internal

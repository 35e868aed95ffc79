// Step 84 on both engines: a finalize step that succeeds with a retention time among its
// parameters hands that time to its run, unless the run already has one.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kPostgresRetentionUp = R"sql(
CREATE FUNCTION copy_run_retention() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF NEW.state = 'succeeded' AND NEW.step_type = 'finalize' AND NEW.run_id IS NOT NULL
     AND jsonb_typeof(NEW.params_json::jsonb -> 'retention_expires_at') = 'string' THEN
    UPDATE runs SET retention_expires_at = NEW.params_json::jsonb ->> 'retention_expires_at'
      WHERE id = NEW.run_id AND retention_expires_at IS NULL;
  END IF;
  RETURN NEW;
END
$fn$;
CREATE TRIGGER tasks_copy_run_retention AFTER UPDATE OF state ON tasks
  FOR EACH ROW EXECUTE FUNCTION copy_run_retention();
)sql";

const char* const kPostgresRetentionDown = R"sql(
DROP TRIGGER IF EXISTS tasks_copy_run_retention ON tasks;
DROP FUNCTION IF EXISTS copy_run_retention();
)sql";

const char* const kSQLiteRetentionUp = R"sql(
CREATE TRIGGER tasks_copy_run_retention AFTER UPDATE OF state ON tasks
  FOR EACH ROW
  WHEN NEW.state = 'succeeded' AND NEW.step_type = 'finalize' AND NEW.run_id IS NOT NULL
    AND json_valid(NEW.params_json)
    AND json_type(NEW.params_json, '$.retention_expires_at') = 'text'
BEGIN
  UPDATE runs SET retention_expires_at = json_extract(NEW.params_json, '$.retention_expires_at')
    WHERE id = NEW.run_id AND retention_expires_at IS NULL;
END;
)sql";

}  // namespace salverin::api::db::internal

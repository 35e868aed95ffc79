// Step 98 on both engines: every write of a scan's files moves that scan's mark, in the same
// transaction, so that what was worked out from a scan's files can be kept between calls and
// dropped as soon as one of them changes. The database moves the mark, not the writers, so no
// write of a file can leave it behind. A scan whose files were never written since has no row
// (mark 0). On SQLite the mark counts the writes; on PostgreSQL it is the id of the last
// transaction that wrote (below).

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kPostgresFileMarksUp = R"sql(
CREATE TABLE scan_file_marks (
  scan_id TEXT PRIMARY KEY,
  mark BIGINT NOT NULL DEFAULT 0
);

-- The mark of a scan is the id of the last transaction that wrote one of its files: ids never
-- recur, so a mark read before a write differs from every mark after it. The first write of a
-- transaction sets it; the others of the same transaction only look it up, so a transaction
-- that writes many files does not update the same row again and again.
CREATE FUNCTION scan_file_mark_move(changed TEXT) RETURNS void LANGUAGE plpgsql AS $fn$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM scan_file_marks m WHERE m.scan_id = changed
                 AND m.mark = txid_current()) THEN
    INSERT INTO scan_file_marks (scan_id, mark) VALUES (changed, txid_current())
      ON CONFLICT (scan_id) DO UPDATE SET mark = EXCLUDED.mark;
  END IF;
END
$fn$;
CREATE FUNCTION scan_file_marks_move() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    PERFORM scan_file_mark_move(OLD.scan_id);
  END IF;
  IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.scan_id <> OLD.scan_id) THEN
    PERFORM scan_file_mark_move(NEW.scan_id);
  END IF;
  RETURN NULL;
END
$fn$;
CREATE TRIGGER files_mark_insert AFTER INSERT ON files
  FOR EACH ROW EXECUTE FUNCTION scan_file_marks_move();
CREATE TRIGGER files_mark_update AFTER UPDATE ON files
  FOR EACH ROW EXECUTE FUNCTION scan_file_marks_move();
CREATE TRIGGER files_mark_delete AFTER DELETE ON files
  FOR EACH ROW EXECUTE FUNCTION scan_file_marks_move();
)sql";

const char* const kPostgresFileMarksDown = R"sql(
DROP TRIGGER IF EXISTS files_mark_delete ON files;
DROP TRIGGER IF EXISTS files_mark_update ON files;
DROP TRIGGER IF EXISTS files_mark_insert ON files;
DROP FUNCTION IF EXISTS scan_file_marks_move();
DROP FUNCTION IF EXISTS scan_file_mark_move(TEXT);
DROP TABLE IF EXISTS scan_file_marks;
)sql";

const char* const kSQLiteFileMarksUp = R"sql(
CREATE TABLE scan_file_marks (
  scan_id TEXT PRIMARY KEY,
  mark INTEGER NOT NULL DEFAULT 0
);

CREATE TRIGGER files_mark_insert AFTER INSERT ON files
  FOR EACH ROW
BEGIN
  INSERT INTO scan_file_marks (scan_id, mark) VALUES (NEW.scan_id, 1)
    ON CONFLICT (scan_id) DO UPDATE SET mark = mark + 1;
END;
CREATE TRIGGER files_mark_update AFTER UPDATE ON files
  FOR EACH ROW
BEGIN
  INSERT INTO scan_file_marks (scan_id, mark) VALUES (OLD.scan_id, 1)
    ON CONFLICT (scan_id) DO UPDATE SET mark = mark + 1;
  INSERT INTO scan_file_marks (scan_id, mark) SELECT NEW.scan_id, 1 WHERE NEW.scan_id <> OLD.scan_id
    ON CONFLICT (scan_id) DO UPDATE SET mark = mark + 1;
END;
CREATE TRIGGER files_mark_delete AFTER DELETE ON files
  FOR EACH ROW
BEGIN
  INSERT INTO scan_file_marks (scan_id, mark) VALUES (OLD.scan_id, 1)
    ON CONFLICT (scan_id) DO UPDATE SET mark = mark + 1;
END;
)sql";

}  // namespace salverin::api::db::internal

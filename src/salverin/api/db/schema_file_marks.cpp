// Step 98 on both engines: every write of a scan's files moves that scan's mark, in the same
// transaction, so that what was worked out from a scan's files can be kept between calls and
// dropped as soon as one of them changes. The database moves the mark, not the writers, so no
// write of a file can leave it behind. A scan whose files were never written since has no row
// (mark 0).

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kPostgresFileMarksUp = R"sql(
CREATE TABLE scan_file_marks (
  scan_id TEXT PRIMARY KEY,
  mark BIGINT NOT NULL DEFAULT 0
);

CREATE FUNCTION scan_file_marks_move() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO scan_file_marks (scan_id, mark) SELECT DISTINCT n.scan_id, 1 FROM new_files n
      ON CONFLICT (scan_id) DO UPDATE SET mark = scan_file_marks.mark + 1;
  ELSIF TG_OP = 'UPDATE' THEN
    INSERT INTO scan_file_marks (scan_id, mark) SELECT s.scan_id, 1 FROM (SELECT o.scan_id FROM
      old_files o UNION SELECT n.scan_id FROM new_files n) s
      ON CONFLICT (scan_id) DO UPDATE SET mark = scan_file_marks.mark + 1;
  ELSE
    INSERT INTO scan_file_marks (scan_id, mark) SELECT DISTINCT o.scan_id, 1 FROM old_files o
      ON CONFLICT (scan_id) DO UPDATE SET mark = scan_file_marks.mark + 1;
  END IF;
  RETURN NULL;
END
$fn$;
CREATE TRIGGER files_mark_insert AFTER INSERT ON files REFERENCING NEW TABLE AS new_files
  FOR EACH STATEMENT EXECUTE FUNCTION scan_file_marks_move();
CREATE TRIGGER files_mark_update AFTER UPDATE ON files
  REFERENCING OLD TABLE AS old_files NEW TABLE AS new_files
  FOR EACH STATEMENT EXECUTE FUNCTION scan_file_marks_move();
CREATE TRIGGER files_mark_delete AFTER DELETE ON files REFERENCING OLD TABLE AS old_files
  FOR EACH STATEMENT EXECUTE FUNCTION scan_file_marks_move();
)sql";

const char* const kPostgresFileMarksDown = R"sql(
DROP TRIGGER IF EXISTS files_mark_delete ON files;
DROP TRIGGER IF EXISTS files_mark_update ON files;
DROP TRIGGER IF EXISTS files_mark_insert ON files;
DROP FUNCTION IF EXISTS scan_file_marks_move();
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

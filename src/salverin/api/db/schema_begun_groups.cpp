// Step 100 on both engines: the groups that have begun (a step started, running or succeeded) and
// still hold a waiting step, each marked by a row of `begun_groups`. The claim takes the steps of
// those groups first; reading the marks costs what the groups still waiting cost, where finding
// the groups among every started or finished step cost more with each finished run. The database
// keeps the marks, in the same transaction as every write of a step, so that no writer can leave
// them behind.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

// The partial index of grouped steps serves these lookups only where they say that the group is
// not empty themselves.
#define SALVERIN_GROUP_BEGUN(s, g)                                                           \
  "(EXISTS (SELECT 1 FROM tasks gb WHERE gb.source = " s " AND gb.group_id = " g             \
  " AND gb.group_id <> '' AND gb.state IN ('assigned', 'running', 'succeeded')) AND EXISTS " \
  "(SELECT 1 FROM tasks gp WHERE gp.source = " s " AND gp.group_id = " g                     \
  " AND gp.group_id <> '' AND gp.state = 'pending'))"
// A write of a step that can change its group's mark: one into or out of the states the mark
// looks at, or to another group.
#define SALVERIN_GROUP_MOVE                                                                   \
  "(OLD.group_id <> '' OR NEW.group_id <> '') AND (OLD.source <> NEW.source OR OLD.group_id " \
  "<> NEW.group_id OR (OLD.state <> NEW.state AND (OLD.state IN ('pending', 'assigned', "     \
  "'running', 'succeeded') OR NEW.state IN ('pending', 'assigned', 'running', 'succeeded'))))"

const char* const kPostgresBegunGroupsUp =
    R"sql(
CREATE TABLE begun_groups (
  source TEXT NOT NULL,
  group_id TEXT NOT NULL,
  PRIMARY KEY (source, group_id)
);
CREATE INDEX idx_tasks_group_state ON tasks (source, group_id, state) WHERE group_id <> '';
INSERT INTO begun_groups (source, group_id)
  SELECT DISTINCT t.source, t.group_id FROM tasks t WHERE t.group_id <> '' AND )sql" SALVERIN_GROUP_BEGUN(
        "t.source", "t.group_id") R"sql(;

CREATE FUNCTION begun_group_mark(s TEXT, g TEXT) RETURNS void LANGUAGE plpgsql AS $fn$
BEGIN
  IF g = '' THEN
    RETURN;
  END IF;
  IF )sql" SALVERIN_GROUP_BEGUN("s", "g") R"sql( THEN
    INSERT INTO begun_groups (source, group_id) VALUES (s, g) ON CONFLICT DO NOTHING;
  ELSE
    DELETE FROM begun_groups WHERE source = s AND group_id = g;
  END IF;
END
$fn$;
CREATE FUNCTION tasks_mark_begun_groups() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    PERFORM begun_group_mark(OLD.source, OLD.group_id);
  END IF;
  IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND (NEW.source <> OLD.source
      OR NEW.group_id <> OLD.group_id)) THEN
    PERFORM begun_group_mark(NEW.source, NEW.group_id);
  END IF;
  RETURN NULL;
END
$fn$;
CREATE TRIGGER tasks_begun_insert AFTER INSERT ON tasks
  FOR EACH ROW WHEN (NEW.group_id <> '') EXECUTE FUNCTION tasks_mark_begun_groups();
CREATE TRIGGER tasks_begun_update AFTER UPDATE ON tasks
  FOR EACH ROW WHEN ()sql" SALVERIN_GROUP_MOVE R"sql() EXECUTE FUNCTION tasks_mark_begun_groups();
CREATE TRIGGER tasks_begun_delete AFTER DELETE ON tasks
  FOR EACH ROW WHEN (OLD.group_id <> '') EXECUTE FUNCTION tasks_mark_begun_groups();
)sql";

const char* const kPostgresBegunGroupsDown = R"sql(
DROP TRIGGER IF EXISTS tasks_begun_delete ON tasks;
DROP TRIGGER IF EXISTS tasks_begun_update ON tasks;
DROP TRIGGER IF EXISTS tasks_begun_insert ON tasks;
DROP FUNCTION IF EXISTS tasks_mark_begun_groups();
DROP FUNCTION IF EXISTS begun_group_mark(TEXT, TEXT);
DROP INDEX IF EXISTS idx_tasks_group_state;
DROP TABLE IF EXISTS begun_groups;
)sql";

const char* const kSQLiteBegunGroupsUp =
    R"sql(
CREATE TABLE begun_groups (
  source TEXT NOT NULL,
  group_id TEXT NOT NULL,
  PRIMARY KEY (source, group_id)
);
CREATE INDEX idx_tasks_group_state ON tasks (source, group_id, state) WHERE group_id <> '';
INSERT INTO begun_groups (source, group_id)
  SELECT DISTINCT t.source, t.group_id FROM tasks t WHERE t.group_id <> '' AND )sql" SALVERIN_GROUP_BEGUN(
        "t.source", "t.group_id") R"sql(;

CREATE TRIGGER tasks_begun_insert AFTER INSERT ON tasks
  FOR EACH ROW WHEN NEW.group_id <> ''
BEGIN
  INSERT OR IGNORE INTO begun_groups (source, group_id) SELECT NEW.source, NEW.group_id
    WHERE )sql" SALVERIN_GROUP_BEGUN("NEW.source", "NEW.group_id") R"sql(;
END;
CREATE TRIGGER tasks_begun_update AFTER UPDATE ON tasks
  FOR EACH ROW WHEN )sql" SALVERIN_GROUP_MOVE R"sql(
BEGIN
  DELETE FROM begun_groups WHERE source = OLD.source AND group_id = OLD.group_id
    AND NOT )sql" SALVERIN_GROUP_BEGUN("OLD.source", "OLD.group_id") R"sql(;
  INSERT OR IGNORE INTO begun_groups (source, group_id) SELECT OLD.source, OLD.group_id
    WHERE OLD.group_id <> '' AND )sql" SALVERIN_GROUP_BEGUN("OLD.source", "OLD.group_id") R"sql(;
  INSERT OR IGNORE INTO begun_groups (source, group_id) SELECT NEW.source, NEW.group_id
    WHERE NEW.group_id <> '' AND )sql" SALVERIN_GROUP_BEGUN("NEW.source", "NEW.group_id") R"sql(;
END;
CREATE TRIGGER tasks_begun_delete AFTER DELETE ON tasks
  FOR EACH ROW WHEN OLD.group_id <> ''
BEGIN
  DELETE FROM begun_groups WHERE source = OLD.source AND group_id = OLD.group_id
    AND NOT )sql" SALVERIN_GROUP_BEGUN("OLD.source", "OLD.group_id") R"sql(;
END;
)sql";

#undef SALVERIN_GROUP_MOVE
#undef SALVERIN_GROUP_BEGUN

}  // namespace salverin::api::db::internal

// Step 85 on both engines: the claim reads its candidates in the order of two partial indexes.
// Whether a step's client yields to the others is one of the ordering keys, so each step keeps a
// copy of it in `tasks.yields`, set when the step is written and changed with its client.

#include "salverin/api/db/db.h"

namespace salverin::api::db::internal {

const char* const kPostgresClaimOrderUp = R"sql(
ALTER TABLE tasks ADD COLUMN yields BOOLEAN NOT NULL DEFAULT false;
UPDATE tasks SET yields = true WHERE source IN (SELECT name FROM clients WHERE yields);

CREATE FUNCTION task_yields() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  NEW.yields := COALESCE((SELECT c.yields FROM clients c WHERE c.name = NEW.source), false);
  RETURN NEW;
END
$fn$;
CREATE TRIGGER tasks_yields_insert BEFORE INSERT ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_yields();
CREATE TRIGGER tasks_yields_source BEFORE UPDATE OF source ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_yields();

CREATE FUNCTION client_yields() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'DELETE' THEN
    UPDATE tasks SET yields = false WHERE source = OLD.name AND yields;
    RETURN NULL;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    IF OLD.name <> NEW.name THEN
      UPDATE tasks SET yields = false WHERE source = OLD.name AND yields;
    END IF;
  END IF;
  UPDATE tasks SET yields = NEW.yields WHERE source = NEW.name AND yields <> NEW.yields;
  RETURN NULL;
END
$fn$;
CREATE TRIGGER clients_yields_insert AFTER INSERT ON clients
  FOR EACH ROW EXECUTE FUNCTION client_yields();
CREATE TRIGGER clients_yields_update AFTER UPDATE OF name, yields ON clients
  FOR EACH ROW EXECUTE FUNCTION client_yields();
CREATE TRIGGER clients_yields_delete AFTER DELETE ON clients
  FOR EACH ROW EXECUTE FUNCTION client_yields();

CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL;
CREATE INDEX idx_tasks_claim_group ON tasks (source, group_id, priority DESC, opens_group,
  created_at, id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND group_id <> '';
)sql";

const char* const kPostgresClaimOrderDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_group;
DROP INDEX IF EXISTS idx_tasks_claim_order;
DROP TRIGGER IF EXISTS clients_yields_delete ON clients;
DROP TRIGGER IF EXISTS clients_yields_update ON clients;
DROP TRIGGER IF EXISTS clients_yields_insert ON clients;
DROP FUNCTION IF EXISTS client_yields();
DROP TRIGGER IF EXISTS tasks_yields_source ON tasks;
DROP TRIGGER IF EXISTS tasks_yields_insert ON tasks;
DROP FUNCTION IF EXISTS task_yields();
ALTER TABLE tasks DROP COLUMN IF EXISTS yields;
)sql";

const char* const kSQLiteClaimOrderUp = R"sql(
ALTER TABLE tasks ADD COLUMN yields BOOLEAN NOT NULL DEFAULT false;
UPDATE tasks SET yields = true WHERE source IN (SELECT name FROM clients WHERE yields);

CREATE TRIGGER tasks_yields_insert AFTER INSERT ON tasks
  FOR EACH ROW
  WHEN NEW.yields IS NOT COALESCE((SELECT c.yields FROM clients c WHERE c.name = NEW.source), false)
BEGIN
  UPDATE tasks SET yields = COALESCE((SELECT c.yields FROM clients c WHERE c.name = NEW.source),
    false) WHERE id = NEW.id;
END;
CREATE TRIGGER tasks_yields_source AFTER UPDATE OF source ON tasks
  FOR EACH ROW
  WHEN NEW.yields IS NOT COALESCE((SELECT c.yields FROM clients c WHERE c.name = NEW.source), false)
BEGIN
  UPDATE tasks SET yields = COALESCE((SELECT c.yields FROM clients c WHERE c.name = NEW.source),
    false) WHERE id = NEW.id;
END;

CREATE TRIGGER clients_yields_insert AFTER INSERT ON clients
  FOR EACH ROW
BEGIN
  UPDATE tasks SET yields = NEW.yields WHERE source = NEW.name AND yields IS NOT NEW.yields;
END;
CREATE TRIGGER clients_yields_update AFTER UPDATE OF name, yields ON clients
  FOR EACH ROW
BEGIN
  UPDATE tasks SET yields = false WHERE source = OLD.name AND OLD.name <> NEW.name AND yields;
  UPDATE tasks SET yields = NEW.yields WHERE source = NEW.name AND yields IS NOT NEW.yields;
END;
CREATE TRIGGER clients_yields_delete AFTER DELETE ON clients
  FOR EACH ROW
BEGIN
  UPDATE tasks SET yields = false WHERE source = OLD.name AND yields;
END;

CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL;
CREATE INDEX idx_tasks_claim_group ON tasks (source, group_id, priority DESC, opens_group,
  created_at, id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL AND group_id <> '';
)sql";

// Step 95 on both engines: the walks of libraries are read by the claim in an arm of their own,
// in the order of their own small index.
const char* const kClaimWalkIndexUp = R"sql(
CREATE INDEX idx_tasks_claim_walk ON tasks (created_at, id)
  WHERE state = 'pending' AND step_type = 'scan';
)sql";

const char* const kPostgresClaimWalkIndexDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_walk;
)sql";

// Step 96 on both engines: the steps still waiting for others, the only ones a finished step can
// release, in an index of their own (SQLite has no index over the lists themselves).
const char* const kWaitingStepsIndexUp = R"sql(
CREATE INDEX idx_tasks_waiting ON tasks (created_at, id) WHERE depends_on <> '{}';
)sql";

const char* const kPostgresWaitingStepsIndexDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_waiting;
)sql";

// Step 102 on both engines: the claim's order index also holds each step's client and group, so
// that the claim turns away a step of a group that has begun from the index alone, without
// reading the step's row.
const char* const kPostgresClaimOrderGroupsUp = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_order;
CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL;
)sql";

const char* const kPostgresClaimOrderGroupsDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_order;
CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL;
)sql";

const char* const kSQLiteClaimOrderGroupsUp = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_order;
CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL;
)sql";

// Step 104 on both engines: the steps a worker holds or is still given, which every claim counts,
// in an index of their own; the index of all of a worker's steps also holds every step it ever
// finished, so that a claim would read more rows the longer the worker had been at work.
// On PostgreSQL the mark of a step's group is also planned for the group at hand each time: a plan
// made once for any group weighs the largest groups, a finished scan's thousands of probes, and
// reads every step to find the few of a new group.
const char* const kSQLiteLiveByWorkerIndexUp = R"sql(
CREATE INDEX idx_tasks_live_worker ON tasks (worker_id)
  WHERE state IN ('pending', 'assigned', 'running');
)sql";

const char* const kPostgresLiveByWorkerIndexUp = R"sql(
CREATE INDEX idx_tasks_live_worker ON tasks (worker_id)
  WHERE state IN ('pending', 'assigned', 'running');
ALTER FUNCTION begun_group_mark(TEXT, TEXT) SET plan_cache_mode = force_custom_plan;
)sql";

const char* const kPostgresLiveByWorkerIndexDown = R"sql(
ALTER FUNCTION begun_group_mark(TEXT, TEXT) RESET plan_cache_mode;
DROP INDEX IF EXISTS idx_tasks_live_worker;
)sql";

// Step 105 on both engines: the steps that wait for others, the only ones the lookup of a
// step's dependents can find, in an inverted index of their own that is written as each row is:
// the index over every step's list also held each finished step's empty list, and its list of
// entries not yet sorted in, which every lookup reads in full, grew to thousands of entries
// between two vacuums. SQLite has no inverted index; its form of the lookup reads the index of
// the waiting steps already, so the step changes nothing there.
const char* const kPostgresDependentsIndexUp = R"sql(
DROP INDEX IF EXISTS idx_tasks_depends_on;
CREATE INDEX idx_tasks_depends_on ON tasks USING GIN (depends_on) WITH (fastupdate = off)
  WHERE depends_on <> '{}';
)sql";

const char* const kSQLiteDependentsIndexUp = R"sql(
SELECT 1;
)sql";

const char* const kPostgresDependentsIndexDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_depends_on;
CREATE INDEX idx_tasks_depends_on ON tasks USING GIN (depends_on);
)sql";

}  // namespace salverin::api::db::internal

namespace salverin::api::db::internal {

// Step 106 on both engines: every step keeps the library of its file (`library_id`, empty when it
// has none), so that the claim reads the rules' waiting steps in one index and every other
// client's per library, leaving out the libraries whose probes still wait. Before, every claim
// read and turned away each derived-media step held for its library's probes: thousands while a
// new library is probed. A file never moves to another library. The claim still tests each step
// it reads for its library's probes, so a step written before this step and waiting again,
// without a library, is only read where it would have been before.
const char* const kPostgresClaimQueuesUp = R"sql(
ALTER TABLE tasks ADD COLUMN library_id TEXT NOT NULL DEFAULT '';
UPDATE tasks t SET library_id = COALESCE((SELECT f.library_id FROM files f WHERE f.id = t.file_id),
  '') WHERE t.state = 'pending' AND t.file_id IS NOT NULL;

CREATE FUNCTION task_library() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF NEW.file_id IS NULL THEN
    NEW.library_id := '';
  ELSIF TG_OP = 'INSERT' OR NEW.file_id IS DISTINCT FROM OLD.file_id THEN
    NEW.library_id := COALESCE((SELECT f.library_id FROM files f WHERE f.id = NEW.file_id), '');
  END IF;
  RETURN NEW;
END
$fn$;
CREATE TRIGGER tasks_library_insert BEFORE INSERT ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_library();
CREATE TRIGGER tasks_library_update BEFORE UPDATE OF file_id ON tasks
  FOR EACH ROW EXECUTE FUNCTION task_library();

DROP INDEX IF EXISTS idx_tasks_claim_order;
CREATE INDEX idx_tasks_claim_rules ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan';
CREATE INDEX idx_tasks_claim_library ON tasks (library_id, yields, priority DESC, opens_group,
  created_at, id, source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND source <> 'rules' AND step_type <> 'scan';
)sql";

const char* const kPostgresClaimQueuesDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_library;
DROP INDEX IF EXISTS idx_tasks_claim_rules;
CREATE INDEX idx_tasks_claim_order ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL;
DROP TRIGGER IF EXISTS tasks_library_update ON tasks;
DROP TRIGGER IF EXISTS tasks_library_insert ON tasks;
DROP FUNCTION IF EXISTS task_library();
ALTER TABLE tasks DROP COLUMN IF EXISTS library_id;
)sql";

// The library of the file `f`, as the SQLite triggers compute it.
#define SALVERIN_FILE_LIBRARY(f) \
  "COALESCE((SELECT fl.library_id FROM files fl WHERE fl.id = " f "), '')"

const char* const kSQLiteClaimQueuesUp = R"sql(
ALTER TABLE tasks ADD COLUMN library_id TEXT NOT NULL DEFAULT '';
UPDATE tasks SET library_id = )sql" SALVERIN_FILE_LIBRARY("tasks.file_id") R"sql(
  WHERE state = 'pending' AND file_id IS NOT NULL;

CREATE TRIGGER tasks_library_insert AFTER INSERT ON tasks
  FOR EACH ROW WHEN NEW.file_id IS NOT NULL
BEGIN
  UPDATE tasks SET library_id = )sql" SALVERIN_FILE_LIBRARY("NEW.file_id") R"sql(
    WHERE id = NEW.id;
END;
CREATE TRIGGER tasks_library_update AFTER UPDATE OF file_id ON tasks
  FOR EACH ROW WHEN NEW.file_id IS NOT OLD.file_id
BEGIN
  UPDATE tasks SET library_id = )sql" SALVERIN_FILE_LIBRARY("NEW.file_id") R"sql(
    WHERE id = NEW.id AND library_id IS NOT )sql" SALVERIN_FILE_LIBRARY("NEW.file_id") R"sql(;
END;

DROP INDEX IF EXISTS idx_tasks_claim_order;
CREATE INDEX idx_tasks_claim_rules ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan';
CREATE INDEX idx_tasks_claim_library ON tasks (library_id, yields, priority DESC, opens_group,
  created_at, id, source, group_id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL
    AND source <> 'rules' AND step_type <> 'scan';
)sql";

#undef SALVERIN_FILE_LIBRARY

}  // namespace salverin::api::db::internal

namespace salverin::api::db::internal {

// Step 107 on both engines: the claim no longer passes over a library's waiting probes one by one.
// - A scan's steps (its group `scan:<id>`) leave the rules' queue: the claim finds the scans with
//   waiting steps through an index of those steps alone, one entry per scan, and reads each
//   scan's steps in its group's index; the rules' queue had every waiting probe of a begun scan
//   ahead of its other steps and turned each away.
// - The group index holds each step's slot policy after its group, so that the claim reads a
//   group's steps of each policy apart and leaves out the policies the worker has no room for;
//   a claim whose light room was spent read every waiting probe of its begun scans before.
const char* const kPostgresClaimScanQueuesUp = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_rules;
CREATE INDEX idx_tasks_claim_rules ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan' AND substr(group_id, 1, 5) <> 'scan:';
CREATE INDEX idx_tasks_claim_scans ON tasks (group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan' AND substr(group_id, 1, 5) = 'scan:';
DROP INDEX IF EXISTS idx_tasks_claim_group;
CREATE INDEX idx_tasks_claim_group ON tasks (source, group_id, slot_policy, priority DESC,
  opens_group, created_at, id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND group_id <> '';
)sql";

const char* const kPostgresClaimScanQueuesDown = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_group;
CREATE INDEX idx_tasks_claim_group ON tasks (source, group_id, priority DESC, opens_group,
  created_at, id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND group_id <> '';
DROP INDEX IF EXISTS idx_tasks_claim_scans;
DROP INDEX IF EXISTS idx_tasks_claim_rules;
CREATE INDEX idx_tasks_claim_rules ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND cardinality(depends_on) = 0 AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan';
)sql";

const char* const kSQLiteClaimScanQueuesUp = R"sql(
DROP INDEX IF EXISTS idx_tasks_claim_rules;
CREATE INDEX idx_tasks_claim_rules ON tasks (yields, priority DESC, opens_group, created_at, id,
  source, group_id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan' AND substr(group_id, 1, 5) <> 'scan:';
CREATE INDEX idx_tasks_claim_scans ON tasks (group_id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL
    AND source = 'rules' AND step_type <> 'scan' AND substr(group_id, 1, 5) = 'scan:';
DROP INDEX IF EXISTS idx_tasks_claim_group;
CREATE INDEX idx_tasks_claim_group ON tasks (source, group_id, slot_policy, priority DESC,
  opens_group, created_at, id)
  WHERE state = 'pending' AND depends_on = '{}' AND pinned_worker_id IS NULL AND group_id <> '';
)sql";

}  // namespace salverin::api::db::internal

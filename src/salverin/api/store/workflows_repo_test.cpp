/*
 * Checks the workflow store and the trash store through their interfaces on a database that is
 * either SQLite or one that runs PL/pgSQL. Each fixture lets its base set up the database, then
 * builds the store on that pool; helpers insert rows, and the tests read them back through the
 * store or with plain SQL. The workflow tests seed two workflows with jobs, runs, steps and logs,
 * then add triggers that refuse one statement, so a rollback shows as unchanged rows. The trash
 * tests cover ordering, limits, due times and state changes that depend on the current state.
 */
#include "salverin/api/store/workflows_repo.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"
#include "salverin/api/store/trash.h"

namespace salverin::api::store {
namespace {

class WorkflowsRepoTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before Database() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewWorkflowStore(Database().pool);
  }

  // Returns the record as inserted, for the test to alter and pass to Update. Both stamps are
  // equal, so a later Update shows as updated_at greater than created_at. The check is EXPECT
  // because gtest's ASSERT cannot be used in a function that returns a value.
  Workflow Make(const std::string& id, const std::string& created, bool enabled = true) {
    Workflow w;
    w.id = id;
    w.name = "rule " + id;
    w.config_json = "{}";
    w.schema_version = 3;
    w.enabled = enabled;
    w.priority = 5;
    w.created_at = ParseTime(created);
    w.updated_at = w.created_at;
    auto st = repo_->Insert(Ctx(), w);
    EXPECT_TRUE(st) << st.error().Message();
    return w;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on, and the printed SQL tells
  // which statement was refused.
  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // Starts at -1 so that a failed scan cannot pass for an expected count of 0.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }

  // Workflow "W" (made by the test, with "other") gets a job "J" holding runs r1 and r2, and run
  // r3 attached to it directly (its job "J2" is other's); each run has a recovery event, r1 has
  // a step with a log line, and W has a step of its own.
  void Populate() {
    const std::string now = "'2024-05-01T10:00:00Z'";
    // Rows go in parents first: library, scan and jobs, then for each run its file, the run itself
    // and its event.
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'/m', " +
        now + ", " + now + ")");
    Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', " + now + ", " +
         now + ")");
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')");
    // Ties r3 to both workflows: to W by the run's own workflow_id and to other through this job.
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J2', 'other')");
    for (const std::string run : {"r1", "r2", "r3"}) {
      Exec(
          "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
          "($1, 'S', 'L', $1, 1, " +
              now + ", " + now + ")",
          {"f-" + run});
      // Every run carries workflow_id W, so r1 and r2 reach W twice, directly and through J. A
      // count that added both ways up would give them double.
      Exec(
          "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) VALUES ($1, $2, "
          "$3, '/m/a', 'W', 'pending')",
          {run, run == "r3" ? "J2" : "J", "f-" + run});
      Exec("INSERT INTO run_recovery_events (id, run_id) VALUES ($1, $2)", {"e-" + run, run});
    }
    Task t;
    t.id = "t-r1";
    t.source = "rules";
    t.run_id = "r1";
    t.workflow_id = "W";
    t.priority = 5;
    t.external_id = t.id;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
    // The same record again under a new id, now without a run: only workflow_id links it to W, so
    // a purge that went through the runs alone would leave it behind.
    t.id = "t-own";
    t.run_id = "";
    t.external_id = t.id;
    st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
    Exec(
        "INSERT INTO task_logs (task_id, level, source, message) VALUES ('t-r1', 'info', 'w', "
        "'x')");
  }

  std::shared_ptr<WorkflowStore> repo_;
};

TEST_P(WorkflowsRepoTest, InsertGetListUpdate) {
  auto none = repo_->GetByID(Ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Workflow a = Make("a", "2024-05-01T10:00:00Z");
  Make("b", "2024-05-02T10:00:00Z", /*enabled=*/false);
  Make("c", "2024-05-03T10:00:00Z");
  auto got = repo_->GetByID(Ctx(), "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "rule a");
  EXPECT_EQ((*got)->schema_version, 3);
  EXPECT_TRUE((*got)->enabled);
  EXPECT_EQ((*got)->priority, 5);
  EXPECT_EQ((*got)->created_at, a.created_at);

  auto all = repo_->List(Ctx());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const Workflow& w : *all) ids.push_back(w.id);
  // Creation days are 3, 2 and 1 May for c, b and a, the reverse of the order of insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  auto enabled = repo_->ListEnabled(Ctx());
  ASSERT_TRUE(enabled);
  ids.clear();
  for (const Workflow& w : *enabled) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a"}));

  a.name = "renamed";
  a.migration_note = "";
  a.auto_approve = true;
  a.created_at = ParseTime("2030-01-01T00:00:00Z");  // not written
  ASSERT_TRUE(repo_->Update(Ctx(), a));
  got = repo_->GetByID(Ctx(), "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "renamed");
  EXPECT_TRUE((*got)->auto_approve);
  EXPECT_EQ((*got)->created_at, ParseTime("2024-05-01T10:00:00Z"));
  // Update stamps the current time, which is later than the 2024 creation stamp.
  EXPECT_GT((*got)->updated_at, (*got)->created_at);

  a.id = "unknown";
  EXPECT_TRUE(repo_->Update(Ctx(), a));
  ASSERT_TRUE(repo_->Delete(Ctx(), "b"));
  EXPECT_FALSE(*repo_->GetByID(Ctx(), "b"));
}

// The two workflows share r3, which shows that counting follows both links while a purge of W must
// spare the job of other.
TEST_P(WorkflowsRepoTest, CountRunsAndPurge) {
  Make("W", "2024-05-01T10:00:00Z");
  Make("other", "2024-05-01T10:00:00Z");
  Populate();
  auto n = repo_->CountRuns(Ctx(), "W");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4);                                 // three runs and one job
  EXPECT_EQ(*repo_->CountRuns(Ctx(), "other"), 2);  // r3 through its job, and the job

  ASSERT_TRUE(repo_->Purge(Ctx(), "W"));
  // Whole tables can be expected empty because each run and step that Populate made names W, r3
  // included.
  for (const std::string table : {"task_logs", "tasks", "run_recovery_events", "runs"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table), 0) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 1);  // other's
  EXPECT_FALSE(*repo_->GetByID(Ctx(), "W"));
  EXPECT_TRUE(*repo_->GetByID(Ctx(), "other"));
}

// Lets the first deletions succeed and refuses a later one, so only a rollback can explain that
// the earlier rows are still there.
TEST_P(WorkflowsRepoTest, FailedPurgeLeavesEverything) {
  Make("W", "2024-05-01T10:00:00Z");
  Make("other", "2024-05-01T10:00:00Z");
  Populate();
  // The fourth deletion (the runs) fails.
  if (Sqlite()) {
    // In SQLite, ABORT undoes the failing statement but keeps the transaction open, so the rows
    // deleted before it come back only if the store rolls back.
    Exec(
        "CREATE TRIGGER refuse_run_delete BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  } else {
    // PostgreSQL triggers call a function, so that has to exist first.
    Exec(
        "CREATE FUNCTION refuse_run_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'refused'; END $$ LANGUAGE plpgsql");
    Exec(
        "CREATE TRIGGER refuse_run_delete BEFORE DELETE ON runs FOR EACH ROW EXECUTE FUNCTION "
        "refuse_run_delete()");
  }
  auto st = repo_->Purge(Ctx(), "W");
  ASSERT_FALSE(st);
  // The prefix names the stage that failed, which proves that the purge got as far as the runs.
  EXPECT_TRUE(st.error().Message().starts_with("purge workflow runs: ")) << st.error().Message();
  // These are the numbers Populate made: 1 log line, 2 steps, 3 events, 3 runs and 2 jobs.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_recovery_events"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_TRUE(*repo_->GetByID(Ctx(), "W"));
}

TEST_P(WorkflowsRepoTest, UpdateAndReprioritizeIsOneTransaction) {
  Workflow w = Make("W", "2024-05-01T10:00:00Z");
  Make("other", "2024-05-01T10:00:00Z");
  Populate();
  w.priority = 9;
  ASSERT_TRUE(repo_->UpdateAndReprioritize(Ctx(), w));
  EXPECT_EQ((*repo_->GetByID(Ctx(), "W"))->priority, 9);
  // Both steps were inserted with priority 5, so both differ from 9 and are moved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE priority = 9"), 2);

  // When the steps cannot be moved, the record keeps its old priority too.
  if (Sqlite()) {
    // Added only after the first call has succeeded, as it refuses any update of a step from here
    // on.
    Exec(
        "CREATE TRIGGER refuse_task_update BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  } else {
    Exec(
        "CREATE FUNCTION refuse_task_update() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'refused'; END $$ LANGUAGE plpgsql");
    Exec(
        "CREATE TRIGGER refuse_task_update BEFORE UPDATE ON tasks FOR EACH ROW EXECUTE "
        "FUNCTION refuse_task_update()");
  }
  w.priority = 1;
  auto st = repo_->UpdateAndReprioritize(Ctx(), w);
  ASSERT_FALSE(st);
  // Still 9 and not 1: the change to the workflow row was undone together with the refused step
  // update.
  EXPECT_EQ((*repo_->GetByID(Ctx(), "W"))->priority, 9);
}

SALVERIN_STORE_ENGINES(WorkflowsRepoTest);

class StoreTrashTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewTrashStore(Database().pool);
  }

  // Paths follow from the id: "x" gives a/x.mkv and .trash/a/x.mkv. The update time equals the
  // creation time, and trashed_ms keeps its default until a transition writes it.
  TrashItem Add(const std::string& id, int64_t created, const std::string& state,
                int64_t purge_after = 0, const std::string& library = "L") {
    TrashItem t{.id = id,
                .library_id = library,
                .rel_path = "a/" + id + ".mkv",
                .trash_rel_path = ".trash/a/" + id + ".mkv",
                .size = 10,
                .state = state,
                .created_ms = created,
                .purge_after_ms = purge_after,
                .updated_ms = created};
    auto st = repo_->Insert(Ctx(), t);
    EXPECT_TRUE(st) << st.error().Message();
    return t;
  }

  static std::vector<std::string> Ids(const std::vector<TrashItem>& items) {
    std::vector<std::string> out;
    for (const TrashItem& t : items) out.push_back(t.id);
    return out;
  }

  std::shared_ptr<TrashStore> repo_;
};

TEST_P(StoreTrashTest, InsertGetAndLists) {
  auto none = repo_->Get(Ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  TrashItem b = Add("b", 100, "trashed", 500);
  b.file_id = "";
  Add("a", 100, "trashed", 500);
  Add("c", 200, "trashed", 0);
  Add("d", 50, "purging", 10);
  Add("e", 300, "trashed", 400, "other");
  Add("f", 300, "trashed", 900);

  auto got = repo_->Get(Ctx(), "b");
  ASSERT_TRUE(got && *got);
  // Compares the whole record, so a column lost on the way in or out shows here.
  EXPECT_EQ(**got, b);

  auto listed = repo_->ListByLibrary(Ctx(), "L", 10);
  ASSERT_TRUE(listed) << listed.error().Message();
  // Newest first, and equal times fall back to the id: a and b share 100, and a leads although it
  // was added later. Item e belongs to another library.
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{"f", "c", "a", "b", "d"}));
  EXPECT_EQ(Ids(*repo_->ListByLibrary(Ctx(), "L", 2)), (std::vector<std::string>{"f", "c"}));

  // At 500 the due items are e (400), then a and b (exactly 500, so the bound is inclusive). Left
  // out are c, whose 0 means no deadline, f at 900, and d, which is already purging.
  auto due = repo_->ListPurgeDue(Ctx(), 500, 10);
  ASSERT_TRUE(due) << due.error().Message();
  EXPECT_EQ(Ids(*due), (std::vector<std::string>{"e", "a", "b"}));
}

TEST_P(StoreTrashTest, TransitionIsCompareAndSet) {
  Add("x", 100, "trashed");
  TrashItem next{.state = "purging", .error = "", .trashed_ms = 150, .updated_ms = 200};
  // The stored state is "trashed", which is not in the accepted list: the call succeeds with false
  // and writes nothing.
  auto changed = repo_->Transition(Ctx(), "x", {"trashing"}, next);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_FALSE(*changed);
  EXPECT_EQ((*repo_->Get(Ctx(), "x"))->state, "trashed");

  // One match in the list is enough for the change to go through.
  changed = repo_->Transition(Ctx(), "x", {"trashing", "trashed"}, next);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  TrashItem got = **repo_->Get(Ctx(), "x");
  EXPECT_EQ(got.state, "purging");
  EXPECT_EQ(got.trashed_ms, 150);
  EXPECT_EQ(got.updated_ms, 200);
  EXPECT_EQ(got.rel_path, "a/x.mkv");  // not written

  // An unknown id gives the same false as a state that does not match, not an error.
  EXPECT_FALSE(*repo_->Transition(Ctx(), "missing", {"trashed"}, next));
}

SALVERIN_STORE_ENGINES(StoreTrashTest);

}  // namespace
}  // namespace salverin::api::store

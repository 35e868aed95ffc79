/*
 * Runs the library store through its interface and uses raw SQL where a test must plant a value or
 * count rows that the interface does not show. The tests cover when an automatic scan falls due,
 * how records and output roots read back, and what a delete removes, keeps or undoes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

using testing::At;

class LibraryTest : public testing::EngineTest {
 protected:
  LibraryStore& Libs() { return *S().libraries; }
  // A failed ASSERT here or in Add leaves only the helper; the test is marked as failed but runs
  // on.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Starting at -1 keeps a failed query from passing for a count of 0. EXPECT is used because a
  // fatal assertion needs a function that returns void.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, {})->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  void Add(const std::string& id, const std::string& name, bool auto_scan = false,
           int64_t interval = 0) {
    Library l;
    l.id = id;
    l.name = name;
    l.path = "/media/" + name;
    l.auto_scan_enabled = auto_scan;
    l.scan_interval_s = interval;
    l.created_at = l.updated_at = At("2024-05-01T10:00:00Z");
    auto st = Libs().Insert(Ctx(), l);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// The prefixes a- to e- fix the order by name that the expected list relies on. "early" was
// scanned 3599 seconds before now, one short of its interval, and "exact" 3600.
TEST_P(LibraryTest, AutoScanIsDueAtTheWholeInterval) {
  const base::Time now = At("2024-05-02T12:00:00Z");
  Add("never", "a-never", true, 3600);
  Add("early", "b-early", true, 3600);
  Add("exact", "c-exact", true, 3600);
  // "zero" and "off" were never scanned, so each is kept out by a single condition: the interval
  // above 0 for the one, the switch for the other.
  Add("zero", "d-zero", true, 0);
  Add("off", "e-off", false, 3600);
  ASSERT_TRUE(Libs().SetLastScannedAt(Ctx(), "early", now - std::chrono::seconds(3599)));
  ASSERT_TRUE(Libs().SetLastScannedAt(Ctx(), "exact", now - std::chrono::seconds(3600)));
  auto due = Libs().ListDueForAutoScan(Ctx(), now);
  ASSERT_TRUE(due) << due.error().Message();
  std::vector<std::string> ids;
  for (const auto& l : *due) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"never", "exact"}));
}

TEST_P(LibraryTest, RecordReadsBackAndOutputRoots) {
  Add("L1", "films");
  // Plants a stored text that is not a list; it must read as no excludes and print as [] rather
  // than null.
  Exec("UPDATE libraries SET excludes = 'null' WHERE id = 'L1'");
  auto l = Libs().GetByID(Ctx(), "L1");
  ASSERT_TRUE(l && *l);
  EXPECT_TRUE((*l)->excludes.empty());
  EXPECT_EQ(nlohmann::ordered_json(**l)["excludes"], nlohmann::ordered_json::array());

  auto set = Libs().SetDefaultOutputRoot(Ctx(), "L1", "/out/a");
  ASSERT_TRUE(set && *set);
  set = Libs().SetDefaultOutputRoot(Ctx(), "L1", "/out/b");
  ASSERT_TRUE(set);
  EXPECT_FALSE(*set);
  ASSERT_TRUE(Libs().SetOutputRoot(Ctx(), "L1", "/mine").value_or(false));
  // Clearing the root returns true because the row exists, and the effective root below falls back
  // to the first default.
  ASSERT_TRUE(Libs().SetOutputRoot(Ctx(), "L1", "").value_or(false));
  l = Libs().GetByID(Ctx(), "L1");
  ASSERT_TRUE(l && *l);
  EXPECT_EQ((*l)->EffectiveOutputRoot(), "/out/a");
  // value_or(true) makes a database error fail the check too, so only a successful false passes.
  EXPECT_FALSE(Libs().SetOutputRoot(Ctx(), "nope", "/x").value_or(true));
  EXPECT_FALSE(Libs().SetClientWorkflowsOptOut(Ctx(), "nope", true).value_or(true));

  Library u = **l;
  u.name = "renamed";
  u.excludes = {"extras"};
  ASSERT_TRUE(Libs().Update(Ctx(), u));
  auto all = Libs().List(Ctx());
  ASSERT_TRUE(all && all->size() == 1u);
  EXPECT_EQ((*all)[0].name, "renamed");
  EXPECT_EQ((*all)[0].excludes, std::vector<std::string>{"extras"});
  EXPECT_EQ((*all)[0].default_output_root, "/out/a");
  // u still has the id L1, so the insert must collide with the stored row.
  auto dup = Libs().Insert(Ctx(), u);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
}

TEST_P(LibraryTest, DeleteRemovesFilesStepsScansAndSupersedesOutputs) {
  MakeRun("R1");  // library L with scan S and file file-R1, referred to by run R1
  Exec(
      "INSERT INTO file_outputs (file_id, library_id, content_version, operation, op_version, "
      "output_root, task_id, created_at) VALUES ('file-R1', 'L', 1, 'preview', 1, '/out', 't', "
      "'2024-05-01T10:00:00Z')");
  // While a run refers to a file, nothing is deleted.
  auto st = Libs().Delete(Ctx(), "L");
  // The files are the third step, so the tasks and outputs steps had already run. The counts below
  // show that the outputs step was undone.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("delete library files: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM libraries"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM file_outputs WHERE superseded_at IS NULL"), 1);

  // With the runs gone nothing refers to the file any more. The task added next gives the first
  // step a row to delete.
  Exec("DELETE FROM runs");
  Task t;
  t.id = "step";
  t.source = "kavrin";
  t.external_id = "step";
  t.file_id = "file-R1";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  st = Libs().Delete(Ctx(), "L");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM libraries"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scans WHERE library_id IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 0);
  // The output row outlives its file and is only marked.
  EXPECT_EQ(Count("SELECT count(*) FROM file_outputs WHERE superseded_at IS NOT NULL"), 1);
  // The library is already gone, so this checks that deleting an unknown id succeeds.
  ASSERT_TRUE(Libs().Delete(Ctx(), "L"));
}

SALVERIN_STORE_ENGINES(LibraryTest);

}  // namespace
}  // namespace salverin::api::store

/*
 * Runs the library file browser against a store database and checks which state a file gets, how
 * folders, filters and paging shape a page, and what one file's history holds. SetUp creates a
 * films library, and each test calls Seed for its rules, files and runs before it asks the service
 * anything. The fixture and the service share one workflow store, so the rules written by AddRule
 * are the ones the service reads.
 */
#include "salverin/api/runs/library_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/rules/rules.h"
#include "salverin/api/runs/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::runs::library_files_test {
namespace {

const base::Time& kT0 = testing::kFilmsAt;

class LibraryFilesTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // tested here before the database and the repositories are used.
    if (IsSkipped() || HasFatalFailure()) return;
    workflows_ = store::NewWorkflowStore(Database().pool);
    service_ =
        std::make_unique<LibraryFileService>(runs::testing::TestLibraryFileRepos(S()), workflows_);
    testing::AddFilmsLibrary(Ctx(), S());
  }

  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    // ASSERT_TRUE leaves only this helper: the calling test goes on, already marked as failed,
    // with the SQL printed beside the store's message.
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  void AddFile(const std::string& id, const std::string& path, int64_t size = 100,
               const std::string& container = "mkv", const std::string& role = "original") {
    store::File f = testing::FilmsFile(id, path, size);
    f.container = container;
    f.role = role;
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
    Exec("UPDATE files SET role = $2 WHERE id = $1", {id, role});  // as the classifier would
  }

  // Stores a rule whose only explicit condition is the glob; the other settings keep the defaults
  // of TranscodeRule. A higher priority claims a file first.
  void AddRule(const std::string& id, const std::string& name, int64_t priority, bool enabled,
               const std::string& glob) {
    rules::TranscodeRule rule;
    rule.match.glob = glob;
    store::Workflow w;
    w.id = id;
    w.name = name;
    w.priority = priority;
    w.enabled = enabled;
    w.schema_version = rules::kRuleSchemaVersion;
    w.config_json = *rules::CanonicalRuleJSON(rule);
    w.created_at = w.updated_at = kT0;
    ASSERT_TRUE(workflows_->Insert(Ctx(), w));
  }

  // The minutes after kT0 decide which of a file's runs is the latest, and $6 fills both
  // timestamps. The row names job 'J' and rule 'R-high', which Seed inserts beforehand. A size
  // left at 0 counts as not known.
  void AddRun(const std::string& id, const std::string& file, const std::string& state, int minutes,
              int64_t source = 0, int64_t output = 0) {
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, source_bytes, "
        "output_bytes, created_at, updated_at) VALUES ($1, 'J', $2, '/media/films/x', 'R-high', "
        "$3, $4, $5, $6, $6)",
        {id, file, state, source, output, kT0 + std::chrono::minutes(minutes)});
  }

  // The library as the browser fills it: every state the list can show.
  void Seed() {
    // The names sort opposite to the priorities of the enabled rules, so a pick by name would give
    // R-low where R-high is expected. R-off has the highest priority but is disabled: it must not
    // claim a file in the list, yet it comes first in a file's history.
    AddRule("R-low", "a low", 1, true, "**/*.mkv");
    AddRule("R-high", "b high", 5, true, "**/*.mkv");
    AddRule("R-off", "c off", 9, false, "");
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'R-high')");
    AddFile("conv", "Movies/c.mkv", 1000);
    AddFile("zero", "Movies/e.mkv", 1000);
    AddFile("a1", "Movies/Alpha/a.mkv", 10);
    AddFile("a2", "Movies/Alpha/b.mkv", 20);
    AddFile("b1", "Movies/beta/x.mkv", 5);
    AddFile("unprobed", "Movies/u.mkv", 100, "");
    AddFile("dup", "Movies/d.mkv", 100, "mkv", "duplicate");
    AddFile("dup-run", "Movies/f.mkv", 100, "mkv", "duplicate");
    AddFile("todo", "Movies/n.mkv");
    AddFile("avi", "Movies/z.avi", 100, "avi");
    // The failed run at minute 0 is older than the success at minute 5, so "conv" must show as
    // converted. "dup-run" has the role of a duplicate and a failed run, which shows that a run
    // outweighs the role.
    AddRun("conv-1", "conv", "failed", 0);
    AddRun("conv-2", "conv", "succeeded", 5, 1000, 250);
    AddRun("zero-1", "zero", "succeeded", 5, 1000, 0);
    AddRun("dup-1", "dup-run", "failed", 5);
  }

  base::Result<std::optional<LibraryFilePage>> List(LibraryFileListRequest req) {
    // Only an empty library id is replaced, so a test can still ask for a library that does not
    // exist.
    if (req.query.library_id.empty()) req.query.library_id = "L";
    return service_->List(Ctx(), base::Now(), std::move(req));
  }

  std::shared_ptr<store::WorkflowStore> workflows_;
  std::unique_ptr<LibraryFileService> service_;
};

// Keyed by file id, so the state checks do not depend on the order of the page.
std::map<std::string, FileStatus> ByID(const LibraryFilePage& page) {
  std::map<std::string, FileStatus> out;
  for (const LibraryFile& f : page.items) out[f.row.file.id] = f.status;
  return out;
}

TEST_P(LibraryFilesTest, FolderViewAndStates) {
  Seed();
  auto page = List({.query = {.prefix = "Movies"}});
  // The result can hold an empty optional without being an error, so error() is read only when the
  // call itself failed.
  ASSERT_TRUE(page && *page) << (page ? "" : page.error().Message());
  ASSERT_EQ((*page)->folders.size(), 2u);
  EXPECT_EQ((*page)->folders[0].name, "Alpha");
  EXPECT_EQ((*page)->folders[0].path, "Movies/Alpha/");
  EXPECT_EQ((*page)->folders[0].files, 2);
  EXPECT_EQ((*page)->folders[0].size, 30);
  EXPECT_EQ((*page)->folders[1].name, "beta");
  // Counts the files directly under Movies; the three in Alpha and beta appear only in the folder
  // counts.
  EXPECT_EQ((*page)->total, 7);
  EXPECT_EQ((*page)->limit, 50);

  auto states = ByID(**page);
  struct Want {
    std::string id;
    std::string state;
    std::string rule_id;
  };
  for (const Want& w : std::vector<Want>{{"conv", "converted", ""},
                                         {"zero", "converted", ""},
                                         {"unprobed", "unprobed", ""},
                                         {"dup", "duplicate", ""},
                                         {"dup-run", "failed", ""},
                                         {"todo", "not_run", "R-high"},
                                         {"avi", "no_match", ""}}) {
    SCOPED_TRACE(w.id);
    // Checked first because operator[] would insert an empty status for a missing file and hide
    // that it was not listed.
    ASSERT_TRUE(states.contains(w.id));
    EXPECT_EQ(states[w.id].state, w.state);
    EXPECT_EQ(states[w.id].rule_id, w.rule_id);
  }
  ASSERT_TRUE(states["conv"].reduction_percent);
  // From 1000 to 250 bytes is a saving of 750 / 1000, or 75 percent. "zero" has an output size of
  // 0, so it is converted but has no percentage.
  EXPECT_DOUBLE_EQ(*states["conv"].reduction_percent, 75);
  EXPECT_EQ(states["conv"].run->id, "conv-2");
  EXPECT_FALSE(states["zero"].reduction_percent);

  nlohmann::ordered_json j = **page;
  EXPECT_EQ(j["items"][0]["rel_path"], "Movies/c.mkv");
  EXPECT_EQ(j["items"][0]["status"]["state"], "converted");
  EXPECT_EQ(j["items"][0]["status"]["reduction_percent"], 75.0);
}

TEST_P(LibraryFilesTest, StateFiltersPagingAndFlatView) {
  Seed();
  struct Case {
    std::string name;
    LibraryFileListRequest req;
    std::vector<std::string> ids;
    int64_t total;
  };
  // The ids are expected in path order, not grouped by state. For paging, the flat order starts
  // a1, a2, b1, so offset 1 with limit 2 gives a2 and b1, while the total stays at all 10 files.
  const std::vector<Case> cases = {
      {"no match only", {.flat = true, .states = {"no_match"}}, {"avi"}, 1},
      {"not run, every depth",
       {.flat = true, .states = {"not_run"}},
       {"a1", "a2", "b1", "todo"},
       4},
      {"converted and failed",
       {.flat = true, .states = {"converted", "failed"}},
       {"conv", "zero", "dup-run"},
       3},
      {"search lists every depth", {.query = {.search = "ALPHA"}}, {"a1", "a2"}, 2},
      {"paging", {.flat = true, .limit = 2, .offset = 1}, {"a2", "b1"}, 10},
      {"offset past the end", {.query = {.prefix = "Movies/"}, .offset = 100}, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = List(c.req);
    ASSERT_TRUE(page && *page) << (page ? "" : page.error().Message());
    std::vector<std::string> ids;
    for (const LibraryFile& f : (*page)->items) ids.push_back(f.row.file.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ((*page)->total, c.total);
    // Folders appear exactly when the view is neither flat nor a search. The case with offset 100
    // has no items but still has its folders, so paging applies to files alone.
    EXPECT_EQ((*page)->folders.empty(), c.req.flat || !c.req.query.search.empty());
  }

  // Only enabled rules make a file "not_run": with the enabled ones off, nothing is.
  Exec("UPDATE workflows SET enabled = false WHERE id <> 'R-off'");
  auto page = List({.flat = true, .states = {"not_run"}});
  ASSERT_TRUE(page && *page);
  EXPECT_TRUE((*page)->items.empty());

  // An unknown library is a successful call with no page, not an error.
  auto none = List({.query = {.library_id = "nope"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(LibraryFilesTest, HistoryOfAFile) {
  Seed();
  store::Task t;
  t.id = "t1";
  t.external_id = "run/conv-2/transcode";
  t.source = "rules";
  t.run_id = "conv-2";
  t.file_id = "conv";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  store::RunRecoveryEvent e;
  e.id = "ev1";
  e.run_id = "conv-1";
  e.worker_id = "w1";
  e.reason = "worker lost";
  e.attempt = 1;
  e.created_at = kT0;
  ASSERT_TRUE(S().runs->InsertRecoveryEvent(Ctx(), e));

  auto h = service_->History(Ctx(), "conv");
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().Message());
  EXPECT_EQ((*h)->folder_path, "Movies/");
  ASSERT_EQ((*h)->runs.size(), 2u);
  EXPECT_EQ((*h)->runs[0].run.id, "conv-2");
  // AddRun does not put a library id in its INSERT, so this value has to be filled in from
  // somewhere other than its arguments.
  EXPECT_EQ((*h)->runs[0].run.library_id, "L");
  ASSERT_EQ((*h)->runs[0].tasks.size(), 1u);
  EXPECT_EQ((*h)->runs[0].tasks[0].id, "t1");
  EXPECT_EQ((*h)->runs[1].recovery_events.size(), 1u);
  ASSERT_TRUE((*h)->runs[0].batch && (*h)->runs[1].batch);
  EXPECT_EQ((*h)->runs[1].batch->id, "J");
  ASSERT_TRUE((*h)->first_scan);
  EXPECT_EQ((*h)->first_scan->id, "S1");
  std::vector<std::pair<std::string, bool>> rules;
  for (const FileRule& r : (*h)->rules) rules.emplace_back(r.id, r.enabled);
  // Claim order is by falling priority: 9, 5, 1.
  EXPECT_EQ(rules, (std::vector<std::pair<std::string, bool>>{
                       {"R-off", false}, {"R-high", true}, {"R-low", true}}));

  nlohmann::ordered_json j = **h;
  EXPECT_EQ(j["runs"][0]["tasks"][0]["id"], "t1");
  // A run without tasks gives an empty array rather than null, so a reader of the JSON can loop
  // over it without a check.
  EXPECT_EQ(j["runs"][1]["tasks"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["runs"][0]["batch"]["id"], "J");

  // A file not probed yet has no rules; an unknown one no history.
  h = service_->History(Ctx(), "unprobed");
  ASSERT_TRUE(h && *h);
  EXPECT_TRUE((*h)->rules.empty());
  EXPECT_TRUE((*h)->runs.empty());
  h = service_->History(Ctx(), "nope");
  ASSERT_TRUE(h);
  EXPECT_FALSE(*h);
}

// TEST_P bodies run only through an instantiation, which this line supplies for the fixture.
SALVERIN_STORE_ENGINES(LibraryFilesTest);

}  // namespace
}  // namespace salverin::api::runs::library_files_test

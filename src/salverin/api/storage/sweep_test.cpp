/*
 * Checks the output sweeps in two layers: the SweepDecisions function against a table of folder
 * listings and records, and SweepService against a test store with a task queue. Ages are
 * expressed relative to one fixed instant, so the table can place them on either side of each
 * grace period. Where a service test needs an answer to a batch, it queues a sweep, turns the task
 * into a running one held by worker w1 with plain SQL, and then calls SweepOutputs.
 */
#include "salverin/api/storage/sweep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/storage/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::storage {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T23:30:00Z, half an hour before midnight. OneDailySweepPerRoot needs kNow + 10s to
// stay in the same UTC day and kNow + 1h to fall into the next one.
const base::Time kNow = base::FromUnixMillis(1772407800000);

// Listed entries carry Unix milliseconds, so ages are converted here: Ago(1h) is 1772404200000.
int64_t Ago(base::Duration d) { return base::UnixMillis(kNow - d); }

// Without superseded_ago the record is still current and created_at is the only time it carries.
// The 30 day default lies well past the 7 day grace, so cases that leave it out do not depend on a
// recent creation.
store::FileOutput Output(int64_t cv, std::optional<base::Duration> superseded_ago,
                         base::Duration created_ago = 30 * 24h) {
  store::FileOutput o;
  o.content_version = cv;
  o.created_at = kNow - created_ago;
  if (superseded_ago) o.superseded_at = kNow - *superseded_ago;
  return o;
}

// scanned_at stays at the zero time, which means unknown; the table sets it for each case.
SweepPolicy Policy() {
  SweepPolicy p;
  p.now = kNow;
  p.grace = 7 * 24h;
  p.tmp_grace = 24h;
  // Three situations: op@1 has a newer version to replace it, solo has one version and nothing to
  // replace it, and other names get the empty list of an operation the catalogue does not know.
  p.versions = [](std::string_view op) -> std::vector<int> {
    if (op == "op") return {1, 2};
    if (op == "solo") return {1};
    return {};
  };
  return p;
}

TEST(SweepDecisionsTest, Table) {
  const std::string id = "abcd1234";
  // The first two character pairs of the id name the two upper folders, which is why an id of
  // three characters has no folder at all.
  const std::string folder = "ab/cd/abcd1234";
  struct Case {
    std::string name;
    // Left empty for an id the coordinator has no record of; those cases depend on scanned_at
    // instead.
    std::optional<SweepFile> file;
    SweepEntry entry;
    base::Time scanned_at;
    std::vector<std::string> want;
  };
  // A present file in the swept root whose current content version is cv, so listed versions below
  // cv are the older ones.
  auto live = [](int64_t cv, std::vector<store::FileOutput> outs = {}) {
    return SweepFile{cv, std::nullopt, "/out", std::move(outs)};
  };
  auto deleted = [](base::Duration ago, std::vector<store::FileOutput> outs) {
    return SweepFile{1, kNow - ago, "/out", std::move(outs)};
  };
  // Listed times often point away from the expected answer. In the first case the folder changed
  // an hour ago but goes, because deletion and supersession are 8 days old; in the second it is 30
  // days old but stays, because the deletion is only 6 days old.
  std::vector<Case> cases = {
      {"deleted and superseded for 8 days: the whole folder",
       deleted(8 * 24h, {Output(1, 8 * 24h)}),
       {id, Ago(1h), {{1, Ago(1h), {}, {}}}, {}},
       {},
       {folder}},
      {"deleted 6 days ago: kept",
       deleted(6 * 24h, {Output(1, 6 * 24h)}),
       {id, Ago(30 * 24h), {}, {}},
       {},
       {}},
      {"deleted long ago but superseded 3 days ago: kept",
       deleted(30 * 24h, {Output(1, 3 * 24h)}),
       {id, Ago(30 * 24h), {}, {}},
       {},
       {}},
      {"file moved to another root, records old",
       SweepFile{1, std::nullopt, "/elsewhere", {Output(1, std::nullopt, 9 * 24h)}},
       {id, Ago(1h), {}, {}},
       {},
       {folder}},
      {"op@1 goes when op@2 is registered",
       live(1),
       {id, Ago(1h), {{1, Ago(1h), {{"op", 1, Ago(8 * 24h)}, {"op", 2, Ago(8 * 24h)}}, {}}}, {}},
       {},
       {folder + "/v1/op@1"}},
      {"op@1 kept within the grace, unknown ops and sole versions never go",
       live(1),
       {id,
        Ago(1h),
        {{1,
          Ago(1h),
          {{"op", 1, Ago(6 * 24h)}, {"mystery", 1, Ago(90 * 24h)}, {"solo", 1, Ago(90 * 24h)}},
          {}}},
        {}},
       {},
       {}},
      {"stale .tmp- entries go in file and version folders; .tmp never",
       live(1),
       {id,
        Ago(1h),
        {{1, Ago(1h), {}, {{".tmp-x", Ago(2 * 24h)}, {".tmp-new", Ago(1h)}}}},
        {{".tmp-x", Ago(2 * 24h)}, {".tmp", Ago(90 * 24h)}, {".tmp-../../x", Ago(9 * 24h)}}},
       {},
       {folder + "/.tmp-x", folder + "/v1/.tmp-x"}},
      {"older content versions go once their records are old",
       live(3, {Output(1, 8 * 24h), Output(2, 2 * 24h)}),
       {id,
        Ago(1h),
        {{1, Ago(1h), {}, {}}, {2, Ago(30 * 24h), {}, {}}, {3, Ago(30 * 24h), {}, {}}},
        {}},
       {},
       {folder + "/v1"}},
      {"older version without records goes by its folder time",
       live(2),
       {id, Ago(1h), {{1, Ago(8 * 24h), {}, {}}, {2, Ago(8 * 24h), {}, {}}}, {}},
       {},
       {folder + "/v1"}},
      {"id of three characters: nothing",
       std::nullopt,
       {"abc", Ago(90 * 24h), {}, {}},
       kNow - 1h,
       {}},
      {"id that is not a store id: nothing",
       std::nullopt,
       {"ab/../../etc", Ago(90 * 24h), {}, {}},
       kNow - 1h,
       {}},
      {"unknown id older than the scan: the folder",
       std::nullopt,
       {id, Ago(8 * 24h), {{1, Ago(8 * 24h), {}, {}}}, {}},
       kNow - 1h,
       {folder}},
      {"unknown id newer than the scan: kept",
       std::nullopt,
       {id, Ago(8 * 24h), {{1, Ago(10min), {}, {}}}, {}},
       kNow - 1h,
       {}},
      {"unknown id while a library lacks a full scan: kept",
       std::nullopt,
       {id, Ago(90 * 24h), {}, {}},
       base::Time{},
       {}},
  };
  // Each case is decided alone, and the comparison covers the order of the paths as well as their
  // content.
  for (const Case& c : cases) {
    SweepPolicy p = Policy();
    p.scanned_at = c.scanned_at;
    if (c.file) p.files.emplace(c.entry.id, *c.file);
    EXPECT_EQ(SweepDecisions("/out", {c.entry}, p), c.want) << c.name;
  }
}

TEST(SweepDecisionsTest, EntriesRoundTripThroughJSON) {
  // The numbers all differ and both temporary lists are filled, so a member lost or swapped on
  // reading changes the second JSON. The comparison goes through JSON because the entry types
  // define no equality.
  SweepEntry e{"abcd1234", 5, {{2, 6, {{"trickplay", 1, 7}}, {{".tmp-a", 8}}}}, {{".tmp-b", 9}}};
  nlohmann::json j = e;
  SweepEntry back = j.get<SweepEntry>();
  EXPECT_EQ(nlohmann::json(back), j);
  EXPECT_EQ(nlohmann::json::parse(R"({"id":"x"})").get<SweepEntry>().versions.size(), 0u);
}

// svc_ keeps a reference to the queue of tasks_, so tasks_ is created first and, being declared
// first, destroyed last.
class SweepServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check the lines below would run on a store that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = std::make_unique<tasks::TaskService>("/media", tasks::TestRepos(S()));
    svc_ = std::make_unique<SweepService>(storage::TestSweepRepos(S()), tasks_->Queue(),
                                          &catalogue::Builtin(), [] { return kNow; });
  }
  // An empty out leaves the library without an output root, as before its first output.
  void AddLibrary(const std::string& id, const std::string& out) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = id;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    if (!out.empty()) {
      ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), id, out));
    }
  }
  // The step name is spelled out instead of using kSweepStep, so a changed constant fails the
  // tests.
  std::vector<store::Task> Sweeps() {
    auto page = S().tasks->List(Ctx(), "", 1000, 0);
    EXPECT_TRUE(page);
    std::vector<store::Task> out;
    for (const store::Task& t : page->tasks) {
      if (t.step_type == "outputs.sweep") out.push_back(t);
    }
    return out;
  }
  std::unique_ptr<tasks::TaskService> tasks_;
  std::unique_ptr<SweepService> svc_;
};

// A and B share a root and C has none, so three libraries give one sweep. The second pass falls in
// the same UTC day and adds nothing.
TEST_P(SweepServiceTest, OneDailySweepPerRoot) {
  AddLibrary("A", "/out");
  AddLibrary("B", "/out");
  AddLibrary("C", "");
  ASSERT_TRUE(svc_->ScheduleOutputSweeps(Ctx(), kNow));
  ASSERT_TRUE(svc_->ScheduleOutputSweeps(Ctx(), kNow + 10s));
  auto sweeps = Sweeps();
  ASSERT_EQ(sweeps.size(), 1u);
  // SHA-1 of "/out".
  EXPECT_EQ(sweeps[0].external_id, OutputSweepID("/out") + "/2026-03-01");
  // A SHA-1 has 20 bytes, hence 40 hex digits.
  EXPECT_EQ(OutputSweepID("/out").size(), std::string("outputs-sweep/").size() + 40);
  EXPECT_EQ(sweeps[0].priority, -20);
  EXPECT_EQ(sweeps[0].src_path, "/out");
  EXPECT_EQ(sweeps[0].title, "Sweep outputs: /out");
  EXPECT_EQ(sweeps[0].group_id, sweeps[0].external_id);
  // The next UTC day gets its own.
  ASSERT_TRUE(svc_->ScheduleOutputSweeps(Ctx(), kNow + 1h));
  EXPECT_EQ(Sweeps().size(), 2u);
}

// A manual sweep is named by the millisecond instead of the day, so the daily sweep of the same
// root does not stand in its way.
TEST_P(SweepServiceTest, ManualSweep) {
  AddLibrary("A", "/out");
  AddLibrary("C", "");
  auto t = svc_->SweepLibraryOutputs(Ctx(), "A");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->external_id,
            OutputSweepID("/out") + "/manual/" + std::to_string(base::UnixMillis(kNow)));
  auto none = svc_->SweepLibraryOutputs(Ctx(), "C");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrOutputRootMissing));
  EXPECT_EQ(none.error().Message(), "the library has no output store yet");
  auto unknown = svc_->SweepLibraryOutputs(Ctx(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrLibraryNotFound));
}

TEST_P(SweepServiceTest, AnswersOnlyTheWorkerThatHoldsTheSweep) {
  AddLibrary("A", "/out");
  auto t = svc_->SweepLibraryOutputs(Ctx(), "A");
  ASSERT_TRUE(t);
  // No worker claims tasks here, so the row is put straight into the running state with its
  // holder.
  auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1",
                       {t->id});
  ASSERT_TRUE(r) << r.error().Message();
  store::File f;
  f.id = "abcd1234";
  f.library_id = "A";
  f.rel_path = "x.mkv";
  f.scan_id = "S";
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', "
                          "'/m', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
                          {}));
  auto up = S().files->Upsert(Ctx(), f);
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(S().files->SoftDelete(Ctx(), {"abcd1234"}));
  // The second id is too short for a store id: it must add no path and must not fail the batch.
  std::vector<SweepEntry> entries{{"abcd1234", Ago(30 * 24h), {}, {}}, {"abc", 0, {}, {}}};

  auto other = svc_->SweepOutputs(Ctx(), t->id, "w2", entries);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "job no longer owned by this worker");
  auto missing = svc_->SweepOutputs(Ctx(), "nope", "w1", entries);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrSweepTaskNotFound));
  // Deleted just now (by the store's clock): kept for the grace period.
  auto kept = svc_->SweepOutputs(Ctx(), t->id, "w1", entries);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(kept->empty());
}

// Answering also writes: the records of a content version whose folder is handed out for removal
// are marked superseded.
TEST_P(SweepServiceTest, RemovedFoldersSupersedeTheirRecords) {
  AddLibrary("A", "/out");
  auto t = svc_->SweepLibraryOutputs(Ctx(), "A");
  ASSERT_TRUE(t);
  ASSERT_TRUE(Pool().Exec(
      Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {t->id}));
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', "
                          "'/m', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
                          {}));
  store::File f;
  f.id = "abcd1234";
  f.library_id = "A";
  f.rel_path = "x.mkv";
  f.scan_id = "S";
  ASSERT_TRUE(S().files->Upsert(Ctx(), f));
  // Makes 2 the current content version, which turns version 1 into an older one.
  ASSERT_TRUE(S().files->SetSignature(Ctx(), f.id, "sig", 2));
  // Neither record is superseded yet, so version 1 goes on the strength of its 30 day old
  // created_at.
  for (int64_t cv : {1, 2}) {
    store::FileOutput o;
    o.file_id = f.id;
    o.library_id = "A";
    o.content_version = cv;
    o.operation = "trickplay";
    o.op_version = 1;
    o.output_root = "/out";
    o.bytes = 10;
    o.created_at = kNow - 30 * 24h;
    ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  }
  std::vector<SweepEntry> entries{
      {"abcd1234", Ago(30 * 24h), {{1, Ago(30 * 24h), {}, {}}, {2, Ago(30 * 24h), {}, {}}}, {}}};
  auto paths = svc_->SweepOutputs(Ctx(), t->id, "w1", entries);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(*paths, std::vector<std::string>{"ab/cd/abcd1234/v1"});
  auto outs = S().file_outputs->ListByFile(Ctx(), f.id);
  ASSERT_TRUE(outs);
  ASSERT_EQ(outs->size(), 2u);
  // Holds both ways: version 1 must carry the time and version 2 must not.
  for (const store::FileOutput& o : *outs) {
    EXPECT_EQ(o.superseded_at.has_value(), o.content_version == 1) << o.content_version;
  }
}

SALVERIN_STORE_ENGINES(SweepServiceTest);

}  // namespace
}  // namespace salverin::api::storage

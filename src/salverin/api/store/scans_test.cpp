/*
 * Checks the scan repository through its public calls on each database engine the closing macro
 * supplies. Every test starts with one library, L, and places scans at fixed creation times, so
 * that the expected order never depends on the clock. State changes and counts go through the
 * repository. Raw SQL is used to look at stored columns, to plant values the repository would not
 * write, or to add file rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

using testing::At;

class StoreScansTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // An ASSERT or a skip in the base SetUp ends only that function, so this one has to look for
    // itself before it uses the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'/m', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  }
  ScanStore& Scans() { return *S().scans; }
  // The ASSERT leaves only this helper: after a failed statement the calling test still goes on.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1, which no count(*) gives, so a failed read cannot pass for a count of 0.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, {})->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  // Both stamps get the given time, so a test can tell a later write by updated_at having moved
  // on.
  void Add(const std::string& id, const char* created, const std::string& state = kScanPending,
           const std::string& folder = "") {
    Scan s;
    s.id = id;
    s.root = "/m";
    s.library_id = "L";
    s.state = state;
    s.folder = folder;
    s.created_at = s.updated_at = At(created);
    auto st = Scans().Insert(Ctx(), s);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Scan Get(const std::string& id) {
    auto s = Scans().GetByID(Ctx(), id);
    EXPECT_TRUE(s && *s) << (s ? "no scan " + id : s.error().Message());
    // A failed or empty read gives a default Scan, so the caller's next checks fail in the normal
    // way instead of reading an empty optional.
    return s && *s ? **s : Scan{};
  }
  std::string IdOf(const base::Result<std::optional<Scan>>& s) {
    EXPECT_TRUE(s) << s.error().Message();
    return s && *s ? (*s)->id : "<none>";
  }
};

TEST_P(StoreScansTest, EmptyTextsAreStoredAsNullAndLeftOutOfJson) {
  Scan s;
  s.id = "S";
  s.root = "/m";
  s.created_at = s.updated_at = At("2024-05-01T10:00:00Z");
  ASSERT_TRUE(Scans().Insert(Ctx(), s));
  // Asked in SQL because the record reads NULL back as an empty text, which would hide a stored
  // "".
  EXPECT_EQ(Count("SELECT count(*) FROM scans WHERE library_id IS NULL AND task_id IS NULL AND "
                  "folder IS NULL AND started_at IS NULL AND completed_at IS NULL"),
            1);
  Scan got = Get("S");
  EXPECT_EQ(got.library_id, "");
  EXPECT_EQ(got.state, kScanPending);
  EXPECT_EQ(got.created_at, s.created_at);
  nlohmann::ordered_json j = got;
  for (const char* key :
       {"library_id", "task_id", "folder", "detail", "started_at", "completed_at"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // Unlike the keys above, the error text stays in the JSON when empty. A missing key would read
  // as null here and fail the comparison.
  EXPECT_EQ(j["error_msg"], "");

  auto none = Scans().GetByID(Ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // S is pending but names no library, so it must not turn up as a scan of L.
  EXPECT_EQ(IdOf(Scans().ActiveForLibrary(Ctx(), "L")), "<none>");
  EXPECT_EQ(IdOf(Scans().WalkingForLibrary(Ctx(), "L")), "<none>");
  EXPECT_EQ(IdOf(Scans().GetLatestCompletedForLibrary(Ctx(), "L")), "<none>");
  EXPECT_EQ(IdOf(Scans().LatestFullCompletedForLibrary(Ctx(), "L")), "<none>");

  // A stamp that does not parse reads as zero or absent.
  Exec("UPDATE scans SET created_at = 'soon', started_at = 'later' WHERE id = 'S'");
  got = Get("S");
  EXPECT_EQ(got.created_at, base::Time{});
  EXPECT_FALSE(got.started_at);
}

TEST_P(StoreScansTest, StatesSetTheirStamps) {
  Add("S", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(Scans().SetTask(Ctx(), "S", "walk-1"));
  ASSERT_TRUE(Scans().SetDetail(Ctx(), "S", "Films/A"));
  ASSERT_TRUE(Scans().UpdateState(Ctx(), "S", kScanRunning, ""));
  // Plants a start far from the present, so that the second move to running would show if it
  // stamped the start again.
  Exec("UPDATE scans SET started_at = '2024-05-01T10:00:05Z' WHERE id = 'S'");
  ASSERT_TRUE(Scans().UpdateState(Ctx(), "S", kScanRunning, ""));
  ASSERT_TRUE(Scans().IncrFileCount(Ctx(), "S", 3));
  ASSERT_TRUE(Scans().IncrFileCount(Ctx(), "S", 4));
  Scan s = Get("S");
  EXPECT_EQ(s.started_at, At("2024-05-01T10:00:05Z"));  // the first start stays
  EXPECT_FALSE(s.completed_at);
  EXPECT_EQ(s.file_count, 7);
  EXPECT_EQ(s.task_id, "walk-1");
  EXPECT_EQ(s.detail, "Films/A");
  // Add set updated_at to 10:00:00 in 2024; the writes since then must have moved it.
  EXPECT_GT(s.updated_at, At("2024-05-01T10:00:00Z"));

  ASSERT_TRUE(Scans().UpdateState(Ctx(), "S", kScanFailed, "walk step lost"));
  s = Get("S");
  EXPECT_EQ(s.state, kScanFailed);
  EXPECT_EQ(s.error_msg, "walk step lost");
  EXPECT_TRUE(s.completed_at);
  // Ending the scan clears the detail that was set while it ran.
  EXPECT_EQ(s.detail, "");
  ASSERT_TRUE(Scans().SetTask(Ctx(), "S", ""));
  EXPECT_EQ(Count("SELECT count(*) FROM scans WHERE task_id IS NULL"), 1);
  // Unknown ids are no error.
  ASSERT_TRUE(Scans().UpdateState(Ctx(), "nope", kScanRunning, ""));
  ASSERT_TRUE(Scans().IncrFileCount(Ctx(), "nope", 1));
}

TEST_P(StoreScansTest, ActiveWalkingAndLatest) {
  Add("full-old", "2024-05-01T09:00:00Z", kScanCompleted);
  Add("full", "2024-05-01T10:00:00Z", kScanCompleted);
  Add("folder", "2024-05-01T11:00:00Z", kScanCompleted, "Films/A");
  Add("failed", "2024-05-01T12:00:00Z", kScanFailed);
  // The folder scan of 11:00 counts here, and the newer one of 12:00 is passed over because it
  // failed. The next check leaves folder scans out too, so the choice falls to 10:00 over 09:00.
  EXPECT_EQ(IdOf(Scans().GetLatestCompletedForLibrary(Ctx(), "L")), "folder");
  EXPECT_EQ(IdOf(Scans().LatestFullCompletedForLibrary(Ctx(), "L")), "full");
  EXPECT_EQ(IdOf(Scans().ActiveForLibrary(Ctx(), "L")), "<none>");

  // A completed scan is active again while its probes are short of their total: 4 of 5 keeps
  // "full" active though it no longer walks, and the fifth report ends that.
  ASSERT_TRUE(Scans().SetProbeTotal(Ctx(), "full", 5));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Scans().IncrProbeDone(Ctx(), "full", 1));
  EXPECT_EQ(IdOf(Scans().ActiveForLibrary(Ctx(), "L")), "full");
  EXPECT_EQ(IdOf(Scans().WalkingForLibrary(Ctx(), "L")), "<none>");
  auto done = Scans().IncrProbeDone(Ctx(), "full", 1);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, (std::pair<int64_t, int64_t>(5, 5)));
  EXPECT_EQ(IdOf(Scans().ActiveForLibrary(Ctx(), "L")), "<none>");
  // A count that finds the scan counted in full already (a recount from its steps came first)
  // is not made.
  auto late = Scans().IncrProbeDone(Ctx(), "full", 1);
  ASSERT_TRUE(late) << late.error().Message();
  // The pair (0, 0) means that nothing was counted; an unknown id gives the same answer below.
  EXPECT_EQ(*late, (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_EQ(Get("full").probe_done, 5);

  Add("walk", "2024-05-01T08:00:00Z", kScanRunning);
  EXPECT_EQ(IdOf(Scans().ActiveForLibrary(Ctx(), "L")), "walk");
  EXPECT_EQ(IdOf(Scans().WalkingForLibrary(Ctx(), "L")), "walk");

  // A new total starts counting again.
  ASSERT_TRUE(Scans().SetProbeTotal(Ctx(), "full", 2));
  EXPECT_EQ(Get("full").probe_done, 0);
  // One past the total stops at it.
  auto over = Scans().IncrProbeDone(Ctx(), "full", 3);
  ASSERT_TRUE(over) << over.error().Message();
  // The count stood at 0 of 2, so adding 3 is cut to 2 and still reports the end.
  EXPECT_EQ(*over, (std::pair<int64_t, int64_t>(2, 2)));
  ASSERT_TRUE(Scans().SetProbeTotal(Ctx(), "full", 2));
  auto unknown = Scans().IncrProbeDone(Ctx(), "nope", 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (std::pair<int64_t, int64_t>(0, 0)));

  auto all = Scans().List(Ctx());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const Scan& s : *all) ids.push_back(s.id);
  // Newest creation time first: "walk" was inserted last but is dated 08:00, so it closes the
  // list.
  EXPECT_EQ(ids, (std::vector<std::string>{"failed", "folder", "full", "full-old", "walk"}));
  auto recent = Scans().ListRecent(Ctx(), 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[1].id, "folder");
}

TEST_P(StoreScansTest, ConcurrentProbeReportsSeeTheEndOnce) {
  constexpr int kProbes = 8;
  Add("S", "2024-05-01T10:00:00Z", kScanCompleted);
  ASSERT_TRUE(Scans().SetProbeTotal(Ctx(), "S", kProbes));
  std::atomic<int> finishers{0}, failures{0};
  {
    // Each jthread joins when the vector is destroyed, so the end of this block waits for all
    // reports before the counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kProbes; ++i) {
      threads.emplace_back([&] {
        auto r = Scans().IncrProbeDone(Ctx(), "S", 1);
        if (!r) {
          ++failures;
          return;
        }
        // Only the report that brings the count to 8 of 8 may see equal numbers. A report turned
        // away with (0, 0) would count here too, so a total of one also shows that none was.
        if (r->first == r->second) ++finishers;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(finishers.load(), 1);
  EXPECT_EQ(Get("S").probe_done, kProbes);
}

TEST_P(StoreScansTest, DeleteTakesTheFileRowsWithItOrNothing) {
  Add("S", "2024-05-01T10:00:00Z", kScanCompleted);
  Add("T", "2024-05-01T11:00:00Z", kScanCompleted);
  const char* insert =
      "INSERT INTO files (id, scan_id, first_seen_scan_id, library_id, rel_path, size, mtime, "
      "created_at) VALUES ($1, $2, $3, 'L', $1, 1, '2024-05-01T10:00:00Z', "
      "'2024-05-01T10:00:00Z')";
  Exec(insert, {"a", "S", "S"});
  Exec(insert, {"b", "S", "S"});
  Exec(insert, {"c", "T", "S"});  // first seen by S, still refers to it

  auto st = Scans().Delete(Ctx(), "S");
  // File c belongs to T but names S as the scan that first saw it, so S cannot go. Files a and b
  // must then still be there, which shows that the delete is undone as a whole.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("delete scan: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM scans"), 2);

  Exec("DELETE FROM files WHERE id = 'c'");
  st = Scans().Delete(Ctx(), "S");
  ASSERT_TRUE(st) << st.error().Message();
  // With c gone, deleting S takes a and b along and leaves only scan T.
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM scans"), 1);
}

SALVERIN_STORE_ENGINES(StoreScansTest);

}  // namespace
}  // namespace salverin::api::store

/*
 * Runs the three stores against real databases and checks what they return as well as the rows
 * they leave behind. The database tests share one fixture, whose helpers run raw SQL, count rows
 * and insert the task that log lines and running counts refer to. They are parameterized and are
 * instantiated by the macro at the end, while the slug table is a plain test that needs no
 * database. Within a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

class RegistryTest : public testing::EngineTest {
 protected:
  // A failed ASSERT here leaves only this helper; the calling test goes on. The SQL is printed to
  // show which statement failed.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Starts at -1 so that a failed query cannot pass for a count of 0. EXPECT is used because
  // ASSERT does not compile in a function that returns a value.
  int64_t Count(const std::string& sql, const kdb::Args& args = {}) {
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  // The type is written store::Task because this method hides the plain name inside the class.
  void Task(const std::string& id) {
    store::Task t;
    t.id = id;
    t.source = "kavrin";
    t.external_id = id;
    t.state = kStatePending;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }
  StepLimitStore& Limits() { return *S().step_limits; }
};

TEST_P(RegistryTest, ShareForPicksTheLongestCoveringFolder) {
  ASSERT_TRUE(Limits().Put(Ctx(), {"share:nas", 2, "/media/nas"}));
  ASSERT_TRUE(Limits().Put(Ctx(), {"share:movies", 2, "/media/nas/Movies"}));
  ASSERT_TRUE(Limits().Put(Ctx(), {"plain", 2, ""}));
  // Covers a file below the inner folder, the folder itself, a file that only the outer folder
  // covers, and two neighbours that merely begin with the same letters. The "plain" limit with its
  // empty path must not turn up for "/other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/media/nas/Movies/a.mkv", "share:movies"},
      {"/media/nas/Movies", "share:movies"},
      {"/media/nas/TV/b.mkv", "share:nas"},
      {"/media/nasty", ""},
      {"/media/nas_x/a.mkv", ""},
      {"/other", ""},
  };
  for (const auto& [path, want] : cases) {
    auto got = Limits().ShareFor(Ctx(), path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << path;
  }
}

TEST_P(RegistryTest, EnsureShareCreatesOnTheParentUnderAFreeName) {
  auto a = Limits().EnsureShare(Ctx(), "/media/nas//Movies/");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "share:nas");
  // A second library under the same parent is covered already, so no row is added.
  auto again = Limits().EnsureShare(Ctx(), "/media/nas/TV");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "share:nas");
  // Another folder with the same last part: "share:nas" is taken, so the second attempt adds "-2".
  auto other = Limits().EnsureShare(Ctx(), "/srv/nas/Films");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "share:nas-2");
  auto top = Limits().EnsureShare(Ctx(), "/Movies");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "share:movies");
  // The slug of "/" is empty after trimming, which gives the fallback name.
  auto root = Limits().EnsureShare(Ctx(), "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "share:media");
  // Five calls leave four rows, listed by name and not in order of creation.
  auto list = Limits().List(Ctx());
  ASSERT_TRUE(list);
  std::vector<std::tuple<std::string, int64_t, std::string>> got;
  for (const auto& l : *list) got.emplace_back(l.name, l.max_running, l.path);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int64_t, std::string>>{
                     {"share:media", 2, "/"},
                     {"share:movies", 2, "/Movies"},
                     {"share:nas", 2, "/media/nas"},
                     {"share:nas-2", 2, "/srv/nas"}}));
}

TEST_P(RegistryTest, ConcurrentEnsureShareCreatesOneRow) {
  std::vector<std::thread> threads;
  // Sized beforehand, so that each thread writes to its own element and the vector never grows
  // while they run. The checks wait until all threads have joined.
  std::vector<std::string> names(8);
  std::atomic<int> errors{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = Limits().EnsureShare(Ctx(), "/media/nas/Movies");
      if (r) {
        names[i] = *r;
      } else {
        ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, 0);
  // Whichever thread inserts the row, the others must come back with its name and not with
  // "share:nas-2".
  for (const auto& n : names) EXPECT_EQ(n, "share:nas");
  EXPECT_EQ(Count("SELECT count(*) FROM step_limits"), 1);
}

TEST_P(RegistryTest, LimitsPutListDelete) {
  Task("t1");
  // Set by SQL because the helper inserts a pending task without limits; List counts it once it is
  // running and names "a".
  Exec("UPDATE tasks SET state = 'running', limits = '{a}' WHERE id = 't1'");
  ASSERT_TRUE(Limits().Put(Ctx(), {"a", 3, ""}));
  ASSERT_TRUE(Limits().Put(Ctx(), {"a", 4, "/x"}));
  // Put does not check the maximum itself, so the refusal comes from the database and carries the
  // prefix Put adds. The single entry listed below shows that "b" was not stored.
  auto bad = Limits().Put(Ctx(), {"b", 0, ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("put step limit: ", 0), 0u);
  auto list = Limits().List(Ctx());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].max_running, 4);
  EXPECT_EQ((*list)[0].path, "/x");
  EXPECT_EQ((*list)[0].running, 1);
  ASSERT_TRUE(Limits().Delete(Ctx(), "a"));
  auto gone = Limits().Delete(Ctx(), "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrStepLimitNotFound));
}

TEST(ShareSlugTest, Table) {
  // "é" is two bytes in UTF-8 but gives one dash. In the last case the space becomes character 48
  // and the "y" is cut off, which leaves a dash at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Movies & TV", "movies---tv"},
      {"!!!", "media"},
      {"", "media"},
      {"Séries", "s-ries"},
      {"-a_b.c-", "a_b.c"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + " y", std::string(47, 'x') + "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShareSlug(in), want) << in;
}

TEST_P(RegistryTest, LogsPageAndSkipBadLevels) {
  Task("t1");
  std::vector<LogLine> lines;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back({0,
                     "",
                     {},
                     i == 7 ? "debug" : (i % 2 ? "info" : "warn"),
                     "worker",
                     "line " + std::to_string(i)});
  }
  auto n = S().logs->AppendLogs(Ctx(), "t1", lines);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 19999);
  EXPECT_EQ(Count("SELECT count(*) FROM task_logs WHERE task_id = 't1'"), 19999);

  for (int64_t limit : {0, -1, 1000}) {
    auto page = S().logs->ListLogs(Ctx(), "t1", 0, limit);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->size(), 500u) << limit;
  }
  auto first = S().logs->ListLogs(Ctx(), "t1", 0, 20);
  ASSERT_TRUE(first && first->size() == 20u);
  EXPECT_EQ((*first)[0].message, "line 0");
  EXPECT_EQ((*first)[0].job_id, "t1");
  auto next = S().logs->ListLogs(Ctx(), "t1", first->back().id, 20);
  ASSERT_TRUE(next && next->size() == 20u);
  EXPECT_EQ((*next)[0].message, "line 21");  // line 7 was skipped

  auto none = S().logs->AppendLogs(Ctx(), "t1", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto empty = S().logs->ListLogs(Ctx(), "nobody", 0, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A step that does not exist stores nothing.
  auto missing = S().logs->AppendLogs(Ctx(), "nobody", {{0, "", {}, "info", "w", "x"}});
  // The foreign step must give an error, not a count of 0, and the message has the prefix at its
  // very start.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("append logs: ", 0), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM task_logs WHERE task_id = 'nobody'"), 0);
}

TEST_P(RegistryTest, ReleaseUpsertReplacesAssetsAndKeepsIdentity) {
  const base::Time t1 = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  const base::Time t2 = *base::ParseRFC3339("2024-06-01T10:00:00Z");
  WorkerRelease r{"",
                  "worker",
                  "1.2.0",
                  t1,
                  {},
                  std::vector<WorkerReleaseAsset>{{"linux", "amd64", "https://r/a", "aa"},
                                                  {"linux", "arm64", "https://r/b", "bb"}}};
  ASSERT_TRUE(S().releases->Upsert(Ctx(), r));
  const std::string id = r.id;
  EXPECT_FALSE(id.empty());
  // Same component and version, but a later time and another asset: the asset must replace both
  // earlier ones, while the id and the first time t1 stay and are written back into this record.
  WorkerRelease again{
      "", "worker", "1.2.0",
      t2, {},       std::vector<WorkerReleaseAsset>{{"darwin", "arm64", "https://r/c", "cc"}}};
  ASSERT_TRUE(S().releases->Upsert(Ctx(), again));
  EXPECT_EQ(again.id, id);
  EXPECT_EQ(again.published_at, t1);
  auto got = S().releases->GetByVersion(Ctx(), "worker", "1.2.0");
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE((*got)->assets);
  ASSERT_EQ((*got)->assets->size(), 1u);
  EXPECT_EQ((*got)->assets->front().os, "darwin");

  // Publication time decides the latest, not the version.
  WorkerRelease older{"", "worker", "9.0.0", t1 - std::chrono::hours(24), {}, std::nullopt};
  // Published a day before t1, so the higher version number must not make it the latest. It also
  // comes second in the list and, stored without assets, reads back with none.
  ASSERT_TRUE(S().releases->Upsert(Ctx(), older));
  auto latest = S().releases->Latest(Ctx(), "worker");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->version, "1.2.0");
  auto list = S().releases->List(Ctx());
  ASSERT_TRUE(list && list->size() == 2u);
  EXPECT_FALSE((*list)[1].assets.has_value());

  // Two assets for one platform fail the whole call.
  WorkerRelease dup{
      "",
      "worker",
      "2.0.0",
      t2,
      {},
      std::vector<WorkerReleaseAsset>{{"linux", "amd64", "u", "x"}, {"linux", "amd64", "v", "y"}}};
  // The release row and the first asset are written before the second asset fails, so the lookup
  // below shows that they were undone as well.
  auto st = S().releases->Upsert(Ctx(), dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("insert worker release asset: ", 0), 0u);
  auto none = S().releases->GetByVersion(Ctx(), "worker", "2.0.0");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Parameterized tests run only once their suite is instantiated, so a new TEST_P of this fixture
// needs no further registration.
SALVERIN_STORE_ENGINES(RegistryTest);

}  // namespace
}  // namespace salverin::api::store

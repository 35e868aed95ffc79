/*
 * Checks the session store against a real database, once for each engine that the closing macro
 * sets up. The fixture registers the workers w1 and w2, and the tests then put placements on them
 * at times counted from kT0, so order and cutoffs are exact and no clock is read. What was written
 * is read back through the same interface, except in the test that spoils a row with direct SQL.
 * Results hold two layers: the outer one says whether the query worked, the inner one whether a
 * row was found.
 */
#include "salverin/api/placements/repository.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::placements {
namespace {

using namespace std::chrono_literals;
namespace session = media::session;

const base::Time kT0 = base::FromUnix(1'714'557'600);  // 2024-05-01T10:00:00Z

session::Open FileOpen(const std::string& key, const std::string& path) {
  session::Open o;
  o.kind = "file";
  o.key = key;
  o.file = session::File{path};
  return o;
}

// The empty readers and zero times are placeholders: Put ignores the readers and takes its time as
// an argument.
SessionPlacement Placed(const std::string& key, const std::string& worker) {
  return {"kavrin", key, "file", worker, FileOpen(key, "/m/a.mkv"), {}, {}, {}};
}

class RepositoryTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewSessionStore(Database().pool);
    for (const char* w : {"w1", "w2"}) ASSERT_TRUE(S().workers->Upsert(Ctx(), w, "h", ""));
  }
  // Uses EXPECT and ADD_FAILURE because ASSERT macros need a void function; after a failure the
  // caller goes on with an empty placement.
  SessionPlacement MustGet(const std::string& key) {
    auto p = repo_->Get(Ctx(), "kavrin", key);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p || !*p) {
      ADD_FAILURE() << "no placement " << key;
      return {};
    }
    return **p;
  }
  std::shared_ptr<SessionStore> repo_;
};

TEST_P(RepositoryTest, PutKeepsCreationAndReadersUntilTheWorkerChanges) {
  // The star unwraps the result, so the assertion is about the optional inside: an unknown pair is
  // an empty answer, not an error.
  ASSERT_FALSE(*repo_->Get(Ctx(), "kavrin", "k"));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("k", "w1"), kT0));
  SessionPlacement p = MustGet("k");
  EXPECT_EQ(p.created_at, kT0);
  EXPECT_EQ(p.last_access, kT0);
  EXPECT_EQ(p.open, FileOpen("k", "/m/a.mkv"));
  EXPECT_TRUE(p.readers.empty());

  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "k", "r2", kT0 + 1s));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "k", "r1", kT0 + 2s));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "k", "r2", kT0 + 3s));  // reopened: moves last
  SessionPlacement again = Placed("k", "w1");
  again.open = FileOpen("k", "/m/b.mkv");
  // A second Put on the same worker replaces the open and moves last_access, but leaves created_at
  // and the attached readers alone.
  ASSERT_TRUE(repo_->Put(Ctx(), again, kT0 + 10s));
  p = MustGet("k");
  EXPECT_EQ(p.created_at, kT0);
  EXPECT_EQ(p.last_access, kT0 + 10s);
  EXPECT_EQ(p.open.file->path, "/m/b.mkv");
  // r2 was first opened at +1s and r1 at +2s, but reopening r2 at +3s puts it behind r1.
  EXPECT_EQ(p.readers, (std::vector<std::string>{"r1", "r2"}));

  ASSERT_TRUE(repo_->Put(Ctx(), Placed("k", "w2"), kT0 + 20s));
  p = MustGet("k");
  EXPECT_EQ(p.worker_id, "w2");
  EXPECT_TRUE(p.readers.empty());
}

TEST_P(RepositoryTest, ListAttachesEachReaderToItsOwnPlacement) {
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("a", "w1"), kT0));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("b", "w2"), kT0 + 1s));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "a", "ra", kT0));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "b", "rb", kT0));
  auto all = repo_->List(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key, "b");  // most recently stored first
  EXPECT_EQ((*all)[0].readers, std::vector<std::string>{"rb"});
  EXPECT_EQ((*all)[1].readers, std::vector<std::string>{"ra"});
  ASSERT_TRUE(repo_->RemoveReader(Ctx(), "kavrin", "a", "ra"));
  ASSERT_TRUE(repo_->RemoveReader(Ctx(), "kavrin", "a", "nobody"));
  EXPECT_TRUE(MustGet("a").readers.empty());
}

TEST_P(RepositoryTest, ReaderQueries) {
  // The first placement goes to w2, so the sorted worker list expected below differs from the
  // order of insertion.
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("a", "w2"), kT0));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("b", "w1"), kT0));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("c", "w1"), kT0));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "a", "tv", kT0));  // exactly at since: left out
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "b", "tv", kT0 + 1s));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "c", "phone", kT0 + 2s));

  auto since = repo_->ReadersSince(Ctx(), kT0);
  ASSERT_TRUE(since) << since.error().Message();
  // The only reader on w2 was attached exactly at the limit, so the worker has no entry at all
  // rather than an empty list.
  EXPECT_FALSE(since->contains("w2"));
  ASSERT_TRUE(since->contains("w1"));
  EXPECT_EQ((*since)["w1"].size(), 2u);

  auto workers = repo_->ReaderWorkers(Ctx(), "kavrin", "tv");
  ASSERT_TRUE(workers);
  EXPECT_EQ(*workers, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(repo_->ReaderWorkers(Ctx(), "other", "tv")->empty());
}

// The cutoff is kT0 + 5min on w1. Of the three placements there, "live" is old but listed, "fresh"
// is newer than the cutoff, and only "stale" goes; "elsewhere" is just as old but on w2.
TEST_P(RepositoryTest, PruneKeepsLiveKeysAndFreshPlacements) {
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("live", "w1"), kT0));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("stale", "w1"), kT0));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("fresh", "w1"), kT0 + 10min));
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("elsewhere", "w2"), kT0));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "stale", "r", kT0));

  auto n = repo_->Prune(Ctx(), "w1", {"live"}, kT0 + 5min);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto left = repo_->List(Ctx());
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (const auto& p : *left) keys.push_back(p.key);
  // "fresh" was stored last; the other two tie at kT0 and fall back to key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"fresh", "elsewhere", "live"}));
  // Asks from one second earlier because the limit is strict: from kT0 itself a leftover reader
  // would not show up.
  auto since = repo_->ReadersSince(Ctx(), kT0 - 1s);
  EXPECT_TRUE(since->empty()) << "the pruned placement's reader stays";
}

TEST_P(RepositoryTest, DeletingTheWorkerDropsItsPlacements) {
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("a", "w1"), kT0));
  ASSERT_TRUE(repo_->AddReader(Ctx(), "kavrin", "a", "r", kT0));
  ASSERT_TRUE(S().workers->Delete(Ctx(), "w1"));
  EXPECT_FALSE(*repo_->Get(Ctx(), "kavrin", "a"));
  EXPECT_TRUE(repo_->ReaderWorkers(Ctx(), "kavrin", "r")->empty());
}

TEST_P(RepositoryTest, AnOpenThatNoLongerDecodesFailsTheRead) {
  ASSERT_TRUE(repo_->Put(Ctx(), Placed("a", "w1"), kT0));
  // Has no WHERE, which is fine with the single placement stored above.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE session_placements SET open = 'not json'", {}));
  auto p = repo_->Get(Ctx(), "kavrin", "a");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("get session placement: decode session open"))
      << p.error().Message();
  // One unreadable row fails the whole list instead of being dropped from it.
  auto all = repo_->List(Ctx());
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Message().starts_with("scan session placement: "))
      << all.error().Message();
}

SALVERIN_STORE_ENGINES(RepositoryTest);

}  // namespace
}  // namespace salverin::api::placements

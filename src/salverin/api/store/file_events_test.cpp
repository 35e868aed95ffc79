/*
 * Exercises the event journal and the followed-libraries store through their interfaces, on each
 * engine the suite is instantiated for. Most tests append events with a helper and compare the
 * file ids that come back, so the file id doubles as a label for the event. Raw SQL is used where
 * the interface is not enough: to see a time as it is stored, and to plant a follow with a chosen
 * date.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

using testing::At;

class FileEventsTest : public testing::EngineTest {
 protected:
  FileEventStore& Events() { return *S().file_events; }
  ClientLibraryStore& Follows() { return *S().client_libraries; }
  // A failed ASSERT here ends only this helper, not the test that called it.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // The default time is the zero time, which the store replaces with the current one. A failed
  // append marks the test as failed and gives -1, which no journaled event is expected to have.
  int64_t Append(const std::string& library, const std::string& file, base::Time at = {},
                 const std::string& client = "") {
    FileEvent e;
    e.library_id = library;
    e.file_id = file;
    e.kind = "new";
    e.at = at;
    e.client = client;
    auto seq = Events().Append(Ctx(), e);
    EXPECT_TRUE(seq) << seq.error().Message();
    return seq.value_or(-1);
  }
  std::vector<std::string> Files(const base::Result<std::vector<FileEvent>>& events) {
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<std::string> out;
    if (events) {
      for (const FileEvent& e : *events) out.push_back(e.file_id);
    }
    return out;
  }
  int64_t Edge(bool latest) {
    auto seq = latest ? Events().LatestSeq(Ctx()) : Events().OldestSeq(Ctx());
    EXPECT_TRUE(seq) << seq.error().Message();
    return seq.value_or(-1);
  }
};

TEST_P(FileEventsTest, AppendNumbersAndTimesTheEvent) {
  // An empty journal reports 0 at both ends instead of failing on a NULL aggregate.
  EXPECT_EQ(Edge(false), 0);
  EXPECT_EQ(Edge(true), 0);
  const base::Time before = base::Now();
  FileEvent e;
  e.library_id = "L";
  e.file_id = "F";
  e.kind = "workflow_result";
  e.client = "kavrin";
  e.payload = R"({"ok":true})";
  auto seq = Events().Append(Ctx(), e);
  ASSERT_TRUE(seq) << seq.error().Message();
  EXPECT_EQ(e.seq, *seq);
  // The event was appended with a zero time, so these bounds show that the written time was copied
  // back into it.
  EXPECT_GE(e.at, before);
  EXPECT_LE(e.at, base::Now());

  const int64_t next = Append("L", "G", At("2024-05-01T10:00:00Z"));
  EXPECT_GT(next, *seq);
  std::string text;
  ASSERT_TRUE(
      Pool().QueryRow(Ctx(), "SELECT at FROM file_events WHERE seq = $1", {next})->Scan({&text}));
  // Read directly from the table, because ListSince parses the time and would hide whether the
  // nine digits were stored.
  EXPECT_EQ(text, "2024-05-01T10:00:00.000000000Z");

  auto all = Events().ListSince(Ctx(), "kavrin", 0, {"L"}, 10);
  ASSERT_TRUE(all && all->size() == 2);
  EXPECT_EQ((*all)[0].at, e.at);  // nanoseconds survive
  EXPECT_EQ((*all)[0].payload, e.payload);
  nlohmann::ordered_json j = (*all)[1];
  EXPECT_FALSE(j.contains("client"));
  EXPECT_FALSE(j.contains("payload"));
  EXPECT_EQ(j["at"], "2024-05-01T10:00:00Z");
  // Two events with different numbers tell the smallest from the greatest; with one event both
  // calls would agree.
  EXPECT_EQ(Edge(false), *seq);
  EXPECT_EQ(Edge(true), next);
}

TEST_P(FileEventsTest, PruneCutsByTimeAndNumbersKeepGrowing) {
  const base::Time t = At("2024-05-01T10:00:00Z");
  // Whole seconds, and fractions that would sort wrongly as shortest texts.
  Append("L", "whole", t);
  // In shortest form this would be "10:00:00.1Z", which sorts before "10:00:00Z" because '.' comes
  // before 'Z'. With nine digits in both, the whole second sorts first, as it should.
  Append("L", "tenth", t + std::chrono::milliseconds(100));
  Append("L", "later", t + std::chrono::milliseconds(700));
  const int64_t last = Append("L", "next second", t + std::chrono::seconds(1));
  // The cut-off falls between the events at 100 ms and 700 ms, so exactly "whole" and "tenth" go.
  auto n = Events().Prune(Ctx(), t + std::chrono::milliseconds(500));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Files(Events().ListSince(Ctx(), "", 0, {"L"}, 10)),
            (std::vector<std::string>{"later", "next second"}));

  n = Events().Prune(Ctx(), base::Now());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Edge(false), 0);
  EXPECT_EQ(Edge(true), 0);
  // The journal is empty by now, so a number taken from the greatest remaining row would start
  // over; a client that remembers `last` would then miss the new event.
  EXPECT_GT(Append("L", "after"), last);
}

TEST_P(FileEventsTest, ListSinceDeliversOnlyWhatTheClientMaySee) {
  Append("L1", "everyone");
  Append("L1", "mine", {}, "kavrin");
  Append("L1", "theirs", {}, "other");
  Append("L2", "unfollowed");
  const int64_t last = Append("L3", "also followed");
  EXPECT_EQ(Files(Events().ListSince(Ctx(), "kavrin", 0, {"L1", "L3"}, 10)),
            (std::vector<std::string>{"everyone", "mine", "also followed"}));
  // Starting after 1 skips "everyone", the first event of a fresh journal, and "mine" is addressed
  // to another client, which leaves only "theirs".
  EXPECT_EQ(Files(Events().ListSince(Ctx(), "other", 1, {"L1"}, 10)),
            (std::vector<std::string>{"theirs"}));
  EXPECT_TRUE(Files(Events().ListSince(Ctx(), "kavrin", last, {"L1", "L3"}, 10)).empty());
  // An empty library list means no events, not events of every library.
  EXPECT_TRUE(Files(Events().ListSince(Ctx(), "kavrin", 0, {}, 10)).empty());

  // Many libraries, the events in libraries far apart in the list: still the first in order.
  std::vector<std::string> libraries;
  // 2500 libraries exceed two chunks of 1000, so X0 is asked for in the first query and X2499 in
  // the third.
  for (int i = 0; i < 2500; ++i) libraries.push_back("X" + std::to_string(i));
  Append("X2499", "x1");
  Append("X0", "x2");
  Append("X2499", "x3");
  // The first chunk gives x2 and the third gives x1 and x3. Simply joining them would start with
  // x2; sorting by number and cutting to 2 gives x1, x2.
  auto events = Events().ListSince(Ctx(), "", last, libraries, 2);
  EXPECT_EQ(Files(events), (std::vector<std::string>{"x1", "x2"}));
}

TEST_P(FileEventsTest, ReplayPagesThroughTheJournal) {
  constexpr int kEvents = 1200;
  for (int i = 0; i < kEvents; ++i) Append("L", "f" + std::to_string(i));
  Append("other", "not followed");
  std::vector<size_t> pages;
  int64_t after = 0;
  int next = 0;
  while (true) {
    // Each page starts after the last number seen, so no event is repeated or skipped. 1200 events
    // give pages of 500, 500 and 200, and a fourth, empty page ends the loop.
    auto page = Events().ListSince(Ctx(), "kavrin", after, {"L"}, 500);
    ASSERT_TRUE(page) << page.error().Message();
    if (page->empty()) break;
    pages.push_back(page->size());
    for (const FileEvent& e : *page) {
      ASSERT_EQ(e.file_id, "f" + std::to_string(next++));
      // Strictly growing numbers also ensure that the loop advances and comes to an end.
      ASSERT_GT(e.seq, after);
      after = e.seq;
    }
  }
  EXPECT_EQ(pages, (std::vector<size_t>{500, 500, 200}));
}

TEST_P(FileEventsTest, FollowsKeepTheirFirstPlace) {
  // Planted with an old date so that B clearly precedes A. Two follows made in the same second
  // would be ordered by id, giving A before B.
  Exec(
      "INSERT INTO client_libraries (client, library_id, created_at) VALUES ('kavrin', 'B', "
      "'2024-05-01T10:00:00Z')");
  ASSERT_TRUE(Follows().Follow(Ctx(), "kavrin", "A"));
  // Following B again must not refresh its date, or it could move behind A in the list below.
  ASSERT_TRUE(Follows().Follow(Ctx(), "kavrin", "B"));
  ASSERT_TRUE(Follows().Follow(Ctx(), "kavrin", "A"));
  ASSERT_TRUE(Follows().Follow(Ctx(), "other", "C"));
  auto followed = Follows().ListFollowed(Ctx(), "kavrin");
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(*followed, (std::vector<std::string>{"B", "A"}));

  auto gone = Follows().Unfollow(Ctx(), "kavrin", "B");
  ASSERT_TRUE(gone && *gone);
  // The second removal succeeds as a call but reports false, because no row was left to delete.
  gone = Follows().Unfollow(Ctx(), "kavrin", "B");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  followed = Follows().ListFollowed(Ctx(), "kavrin");
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, std::vector<std::string>{"A"});
}

SALVERIN_STORE_ENGINES(FileEventsTest);

}  // namespace
}  // namespace salverin::api::store

/*
 * Checks how feed positions are written, parsed and compared, then how the client step feed lists
 * active, changed and finished steps. The cursor test works on plain values, while the others
 * share a fixture that writes task rows with raw SQL and reads them back through feed_. A reader
 * in these tests keeps the cursor of the last row it saw and passes it to the next call, which
 * must give just what comes after it. The fixture inserts every step with the same fixed times, so
 * the tests of movement depend on the stamp a row gets when it is written.
 */
#include "salverin/api/store/client_steps.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::store::client_steps_test {
namespace {

TEST(CursorTest, TextAndParsing) {
  const base::Time noon5 = *base::ParseRFC3339("2025-03-01T12:00:05Z");
  // A default cursor prints as empty text, and the first case below parses empty text back to it.
  EXPECT_EQ(Cursor{}.String(), "");
  EXPECT_EQ((Cursor{noon5, "abc"}).String(), "2025-03-01T12:00:05.000000Z|abc");
  EXPECT_EQ((Cursor{noon5 + std::chrono::microseconds(7), "a"}).String(),
            "2025-03-01T12:00:05.000007Z|a");

  struct Case {
    std::string text;
    std::string want;  // the parsed cursor's text, or the error
  };
  // Digits beyond microseconds are cut, not rounded: .123456789 gives .123456. An offset is turned
  // into UTC, so 14:00:05.5+02:00 becomes 12:00:05.5Z. The first bar alone separates time from id,
  // so an id may be empty or hold more bars.
  const std::vector<Case> cases = {
      {"", ""},
      {"2025-03-01T12:00:05Z|abc", "2025-03-01T12:00:05.000000Z|abc"},
      {"2025-03-01T12:00:05.123456789Z|abc", "2025-03-01T12:00:05.123456Z|abc"},
      {"2025-03-01T14:00:05.5+02:00|x", "2025-03-01T12:00:05.500000Z|x"},
      {"2025-03-01T12:00:05Z|a|b", "2025-03-01T12:00:05.000000Z|a|b"},
      {"2025-03-01T12:00:05Z|", "2025-03-01T12:00:05.000000Z|"},
      {"abc", "invalid cursor: \"abc\" has no \"|\""},
      {"yesterday|abc", "invalid cursor: parsing time \"yesterday\": not an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    auto got = ParseCursor(c.text);
    // No flag says which cases should fail. Text that parses by mistake prints as a cursor, which
    // then differs from the error message in want.
    if (got) {
      EXPECT_EQ(got->String(), c.want) << c.text;
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidCursor)) << c.text;
      EXPECT_EQ(got.error().Message(), c.want) << c.text;
    }
  }
  // Time decides first and the id breaks ties. The order is strict, so a cursor is not after
  // itself, and one microsecond outweighs an empty id against "z".
  EXPECT_TRUE((Cursor{noon5, "b"}).After(Cursor{noon5, "a"}));
  EXPECT_FALSE((Cursor{noon5, "a"}).After(Cursor{noon5, "a"}));
  EXPECT_TRUE((Cursor{noon5 + std::chrono::microseconds(1), ""}).After(Cursor{noon5, "z"}));
}

class ClientStepsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns here as usual, so without this check the
    // lines below would go on to use the database.
    if (IsSkipped() || HasFatalFailure()) return;
    feed_ = NewClientStepStore(Database().pool);
    Exec(
        "INSERT INTO workers (id, hostname, last_seen_at, created_at) VALUES ('w1', 'box', "
        "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z')");
  }

  // ASSERT_TRUE leaves only this helper, so after a failed statement the calling test runs on with
  // the failure recorded.
  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // The id also serves as external_id and, after "T ", as the title: step b is titled "T b". An
  // empty worker is stored as NULL.
  void AddStep(const std::string& id, const std::string& source, const std::string& state,
               const std::string& worker = "") {
    Exec(
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, updated_at, "
        "source, external_id, state, title, worker_id, pause_mode) VALUES ($1, '', '', '[]', "
        "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', $2, $1, $3, 'T ' || $1, $4, 'hold')",
        {id, source, state,
         worker.empty() ? kavrin::db::Value(nullptr) : kavrin::db::Value(worker)});
  }

  // Gives entries such as "b:running", so that one comparison covers membership, order and state.
  std::vector<std::string> Ids(const std::vector<ClientStepRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id + ":" + r.state);
    return out;
  }

  std::shared_ptr<ClientStepStore> feed_;
};

TEST_P(ClientStepsTest, ActiveStepsOfOneClientWithTheirWorker) {
  AddStep("a", "kavrin", "pending");
  AddStep("b", "kavrin", "running", "w1");
  AddStep("c", "kavrin", "succeeded");
  AddStep("d", "other", "pending");
  AddStep("e", "kavrin", "assigned", "gone");
  auto rows = feed_->ListActive(Ctx(), "kavrin");
  ASSERT_TRUE(rows) << rows.error().Message();
  // Step c is left out because it has finished, and d because it belongs to another client.
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"a:pending", "b:running", "e:assigned"}));
  const ClientStepRow& b = (*rows)[1];
  EXPECT_EQ(b.worker_id, "w1");
  EXPECT_EQ(b.worker_hostname, "box");
  EXPECT_EQ(b.title, "T b");
  EXPECT_EQ(b.pause_mode, "hold");
  // The insert wrote this same time into updated_at as well, yet the check below wants updated_at
  // within the last five minutes, so the inserted value must not be what the feed reports.
  EXPECT_EQ(b.created_at, *base::ParseRFC3339("2025-03-01T12:00:00Z"));
  EXPECT_EQ((*rows)[2].worker_hostname, "");  // a worker the coordinator no longer knows
  // Stamped when written, in the order written.
  EXPECT_GT(b.updated_at, base::Now() - std::chrono::minutes(5));
  EXPECT_TRUE(b.CursorOf().After((*rows)[0].CursorOf()));
}

// Two changes of one step within the same second still come one after the other, whichever
// statement writes them, so a reader that saw the first is given the second.
TEST_P(ClientStepsTest, EveryWriteMovesTheStepPastTheLastCursor) {
  AddStep("a", "kavrin", "assigned", "w1");
  auto first = feed_->ListActive(Ctx(), "kavrin");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  Cursor seen = (*first)[0].CursorOf();

  // Reporting progress also takes the step from assigned to running, as the next listing shows.
  ASSERT_TRUE(S().tasks->UpdateProgress(Ctx(), "a", "w1", R"({"pct":10})"));
  auto second = feed_->ListChangedSince(Ctx(), "kavrin", seen, 10);
  ASSERT_TRUE(second);
  ASSERT_EQ(Ids(*second), (std::vector<std::string>{"a:running"}));
  EXPECT_EQ((*second)[0].progress_json, R"({"pct":10})");
  seen = (*second)[0].CursorOf();

  // A write that does not touch the text time still moves the step.
  Exec("UPDATE tasks SET state = 'succeeded' WHERE id = 'a'");
  auto third = feed_->ListChangedSince(Ctx(), "kavrin", seen, 10);
  ASSERT_TRUE(third);
  ASSERT_EQ(Ids(*third), (std::vector<std::string>{"a:succeeded"}));
  EXPECT_TRUE((*third)[0].CursorOf().After(seen));

  auto none = feed_->ListChangedSince(Ctx(), "kavrin", (*third)[0].CursorOf(), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ClientStepsTest, PagesAndTheNewestFinished) {
  // Two digits keep the ids s00 to s11 in the same order as text and as numbers.
  for (int i = 0; i < 12; ++i) AddStep(fmt::format("s{:02d}", i), "kavrin", "failed");
  AddStep("p", "kavrin", "pending");
  auto all = feed_->ListChangedSince(Ctx(), "kavrin", Cursor{}, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 13u);

  // Paging by the cursor of the last row reads every row once, in order.
  std::vector<std::string> paged;
  Cursor after;
  for (;;) {
    auto page = feed_->ListChangedSince(Ctx(), "kavrin", after, 5);
    ASSERT_TRUE(page);
    for (const auto& r : *page) {
      paged.push_back(r.id + ":" + r.state);
      after = r.CursorOf();
    }
    // Thirteen rows in pages of five come as 5, 5 and 3, and the short page ends the loop.
    if (page->size() < 5) break;
  }
  EXPECT_EQ(paged, Ids(*all));

  // The newest finished, oldest of them first; the pending step is not among them.
  auto newest = feed_->ListFinishedSince(Ctx(), "kavrin", Cursor{}, 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ(Ids(*newest), (std::vector<std::string>{"s09:failed", "s10:failed", "s11:failed"}));
  // The cursor of s10 shuts out s10 itself and all before it, so one row is left although three
  // were allowed.
  auto after_s10 = feed_->ListFinishedSince(Ctx(), "kavrin", (*newest)[1].CursorOf(), 3);
  ASSERT_TRUE(after_s10);
  EXPECT_EQ(Ids(*after_s10), (std::vector<std::string>{"s11:failed"}));
}

SALVERIN_STORE_ENGINES(ClientStepsTest);

}  // namespace
}  // namespace salverin::api::store::client_steps_test

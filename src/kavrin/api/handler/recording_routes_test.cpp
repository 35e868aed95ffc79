/*
 * Drives the recording endpoints over HTTP against a store holding a four-programme guide. The
 * gate and the module share a clock fixed at kNow, so whether an airing is over, on or ahead
 * doesn't depend on when the tests run. No recorder is given, so the replies come from the
 * handlers and the store alone. Within each test the steps build on one another: later checks
 * count the recordings and rules that earlier requests left behind, so their order matters.
 */
#include "kavrin/api/handler/recording_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/store/recordings.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using hubtest::Reply;

class RecordingRoutesTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    const base::NowFunc now = [] { return kNow; };
    HubDeps deps = Deps(false);
    deps.gate.now = now;
    Serve(std::move(deps), {RecordingRoutes({.db = &store_->files.Db(), .now = now})});
    // With one-hour programmes, "On now" has 30 minutes left, "Later" shares its series SH1,
    // "Over" ended two hours ago and "Film" has no series. The refusals below depend on these
    // differences.
    ASSERT_TRUE(store::TVPrograms(&GetPool())
                    .ReplaceTVPrograms(
                        Ctx(), kNow, kNow, {},
                        {Prog("2.1", -30min, "On now", "SH1"), Prog("2.1", 2h, "Later", "SH1"),
                         Prog("4.1", -3h, "Over", "SH2"), Prog("4.1", 1h, "Film")}));
  }
  // Closing the server comes before the join, which would otherwise wait for a thread still
  // serving. The null check covers a SetUp that returned early.
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    HubTest::TearDown();
  }
  // Builds a one-hour airing starting at the offset from kNow; the program id follows from the
  // title, so different titles get different ids.
  static store::TVProgram Prog(std::string channel, base::Duration from_now, std::string title,
                               std::optional<std::string> series = {}) {
    return {.channel = std::move(channel),
            .start = kNow + from_now,
            .end = kNow + from_now + std::chrono::hours(1),
            .title = std::move(title),
            .program_id = "EP" + title,
            .series_id = std::move(series)};
  }
  static std::string T(base::Duration from_now) { return base::FormatRFC3339(kNow + from_now); }
  Reply Record(const std::string& channel, base::Duration at, bool series = false) {
    nlohmann::json body = {{"channel", channel}, {"start", T(at)}, {"series", series}};
    return Do("POST", "/kavrin/v1/tv/recordings", body.dump());
  }

  // A whole number of seconds, so the formatted start times need no fraction to match the guide's.
  static inline const base::Time kNow = base::FromUnix(1'704'448'800);
};

TEST_P(RecordingRoutesTest, RecordAiringsAndSeries) {
  // An airing on now is scheduled; the same airing again is the same recording.
  Reply a = Record("2.1", -30min);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string id = a.Json()["recording"]["id"];
  EXPECT_EQ(a.Json()["recording"]["status"], "scheduled");
  EXPECT_FALSE(a.Json().contains("rule"));
  // Asking twice for one channel and start must not make a second recording.
  EXPECT_EQ(Record("2.1", -30min).Json()["recording"]["id"], id);

  // A series from an ended airing makes only the rule.
  Reply over = Record("4.1", -3h, true);
  ASSERT_EQ(over.status, 200) << over.body;
  EXPECT_TRUE(over.Json().contains("rule"));
  EXPECT_FALSE(over.Json().contains("recording"));

  // Each case is refused and must leave nothing behind, since the list below still expects one
  // recording and one rule. The text before the colon comes from the error itself, the rest from
  // the detail the handler adds.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{}", 400, "bad request: pass a channel and the program start time"},
      {"not json", 400, "bad request: pass a channel and the program start time"},
      {R"({"channel":"2.1","start":"soon"})", 400,
       "bad request: pass a channel and the program start time"},
      {nlohmann::json{{"channel", "2.1"}, {"start", T(5h)}}.dump(), 404,
       "not found: that program is not in the guide"},
      {nlohmann::json{{"channel", "4.1"}, {"start", T(-3h)}}.dump(), 400,
       "bad request: that program has already ended"},
      {nlohmann::json{{"channel", "4.1"}, {"start", T(1h)}, {"series", true}}.dump(), 400,
       "bad request: this program is not part of a series"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/kavrin/v1/tv/recordings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.body;
  }

  // The list: the scheduled airing and the rule, with its upcoming count.
  Reply list = Do("GET", "/kavrin/v1/tv/recordings");
  ASSERT_EQ(list.status, 200) << list.body;
  // The rule adds no recording here: its series SH2 has no other airing in the guide.
  ASSERT_EQ(list.Json()["recordings"].size(), 1u);
  ASSERT_EQ(list.Json()["rules"].size(), 1u);
  EXPECT_EQ(list.Json()["rules"][0]["title"], "Over");

  // Cancelled, then gone; a cancelled airing scheduled again.
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/tv/recordings/" + id).status, 204);
  // Cancelling keeps the row, with a new status, so the same id can be scheduled again.
  EXPECT_EQ(Do("GET", "/kavrin/v1/tv/recordings").Json()["recordings"][0]["status"], "cancelled");
  EXPECT_EQ(Record("2.1", -30min).Json()["recording"]["status"], "scheduled");
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/tv/recordings/" + id).status, 204);
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/tv/recordings/" + id).status, 204);
  // The first of these three deletes cancels the rescheduled airing, the second removes the
  // cancelled row, and the third finds nothing.
  EXPECT_EQ(Do("DELETE", "/kavrin/v1/tv/recordings/" + id).status, 404);
}

TEST_P(RecordingRoutesTest, RulesChangeAndGo) {
  Reply made = Record("2.1", 2h, true);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string rule = made.Json()["rule"]["id"];
  std::string path = "/kavrin/v1/tv/recording-rules/" + rule;
  // The order counts: the two accepted changes set different members, and the checks below need
  // both to have lasted.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"{}", 400},
      {R"({"new_only":"yes"})", 400},
      {R"({"keep":-1})", 400},
      {R"({"priority":1.5})", 400},
      {R"({"priority":3,"keep":2,"start_early_minutes":5})", 204},
      {R"({"new_only":true})", 204},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do("PATCH", path, c.body).status, c.status) << c.body;
  }
  nlohmann::json got = Do("GET", "/kavrin/v1/tv/recordings").Json()["rules"][0];
  // The second change named only new_only, so the priority, keep and early start of the first must
  // still stand.
  EXPECT_EQ(got["priority"], 3);
  EXPECT_EQ(got["keep"], 2);
  EXPECT_EQ(got["start_early_minutes"], 5);
  EXPECT_EQ(got["new_only"], true);
  // A well-formed id that belongs to no rule, so the 404 is about the rule and not about the id's
  // form.
  EXPECT_EQ(Do("PATCH", "/kavrin/v1/tv/recording-rules/0b7e7d3e-1111-4111-8111-111111111111",
               R"({"new_only":false})")
                .status,
            404);
  EXPECT_EQ(Do("DELETE", path).status, 204);
  EXPECT_EQ(Do("DELETE", path).status, 404);
  // The airing scheduled along with the rule goes when the rule is deleted.
  EXPECT_TRUE(Do("GET", "/kavrin/v1/tv/recordings").Json()["recordings"].empty());
}

KAVRIN_STORE_ENGINES(RecordingRoutesTest);

}  // namespace
}  // namespace kavrin::handler

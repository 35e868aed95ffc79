// The playback history routes over loopback on a real database: past sessions, one session's
// samples as JSON and CSV, the workers' load history and the delivery statistics.
#include <gtest/gtest.h>

#include "base/time.h"
#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using nlohmann::json;
using namespace std::chrono_literals;

// The tests write their rows straight to the store and call Serve after that, so the routes find
// the whole history on the first request.
class ActivityTest : public HubTest {
 protected:
  void Serve() {
    Start(false, false,
          {ActivityRoutes({.sessions = store::PlaySessions(&store_->files.Db()), .now = Clock()})});
  }

  // A film file of a new library; its id.
  std::string FilmFile(const std::string& library) {
    // Stays empty when the insert fails, and the caller then gets "". The check below is an EXPECT
    // because a fatal gtest assertion can't be used in a function that returns a value.
    std::optional<std::string> id;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "kind, size_bytes) values ($1, $2, 'Films', $1, 'movie', 10) returning "
                            "id::text",
                            {"/media/" + std::to_string(++files_) + ".mkv", Library(library)})
                  ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id.value_or("");
  }

  // Start and last sighting are the same moment, so one time decides whether a session lies in a
  // window. A failing ASSERT leaves this helper, not the test that called it.
  void Session(const std::string& id, base::Time started, std::string mode = "direct",
               std::optional<std::string> file = std::nullopt, std::string user_agent = "",
               std::string video = "{}") {
    store::PlaySession s{.id = id,
                         .user_id = Home(),
                         .file_id = std::move(file),
                         .title = "Film " + id,
                         .kind = "movie",
                         .mode = std::move(mode),
                         .user_agent = std::move(user_agent),
                         .started_at = started,
                         .last_seen_at = started,
                         .video = std::move(video)};
    ASSERT_TRUE(store_->play_sessions.UpsertPlaySession(Ctx(), s));
  }
  void Sample(const std::string& id, base::Time at, const json& metrics) {
    ASSERT_TRUE(store_->play_sessions.InsertStreamSample(Ctx(), id, at, metrics.dump()));
  }

  // Numbers the paths, so that two films of one test don't share a file key.
  int files_ = 0;
};

TEST_P(ActivityTest, HistoryListsSessionsWithSamplesAndTheirFigures) {
  base::Time now = base::Now();
  Session("a", now - 2h);
  Sample("a", now - 2h,
         {{"state", "playing"}, {"client", {{"bandwidth_kbps", 1000}, {"stalls", 1}}}});
  // Stalls go from 1 to 2 and the session must show 2, not 3: the client's figure is a running
  // count and isn't summed. Bandwidth is averaged: (1000 + 3000) / 2 = 2000.
  Sample("a", now - 2h + 10s,
         {{"state", "playing"}, {"client", {{"bandwidth_kbps", 3000}, {"stalls", 2}}}});
  Session("quiet", now - 1h);  // no samples: not in the list
  Session("old", now - 30h);
  Sample("old", now - 30h, {{"state", "playing"}});
  Serve();

  // Zero, text and 2161 hours all fall back to the default of 24; a value that is too large is not
  // cut down to a maximum here. The ids are compared in order, newest session first, so limit=1
  // keeps "a" and drops "old".
  struct {
    std::string query;
    int64_t hours;
    std::vector<std::string> ids;
  } cases[] = {
      {"", 24, {"a"}},
      {"?hours=0", 24, {"a"}},
      {"?hours=abc", 24, {"a"}},
      {"?hours=2161", 24, {"a"}},
      {"?hours=48", 48, {"a", "old"}},
      {"?hours=48&limit=1", 48, {"a"}},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/kavrin/v1/activity/history" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json j = r.Json();
    EXPECT_EQ(j["hours"], c.hours) << c.query;
    std::vector<std::string> ids;
    for (const auto& it : j["items"]) ids.push_back(it["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  json a = Do("GET", "/kavrin/v1/activity/history").Json()["items"][0];
  EXPECT_EQ(a["samples"], 2);
  EXPECT_DOUBLE_EQ(a["avg_bandwidth_kbps"].get<double>(), 2000);
  EXPECT_EQ(a["stalls"], 2);

  // A session without samples is still there by its id.
  auto quiet = Do("GET", "/kavrin/v1/activity/sessions/quiet");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(quiet.Json()["session"]["samples"], 0);
  EXPECT_EQ(quiet.Json()["samples"], json::array());
  auto unknown = Do("GET", "/kavrin/v1/activity/sessions/nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Json()["error"]["message"], "not found");
}

TEST_P(ActivityTest, ASessionSendsAtMostTwoThousandSamplesAndTheCSVAll) {
  base::Time start = base::Now() - 1h;
  Session("long", start);
  // One sample a second for 5000 seconds from an hour ago: the last ones are dated up to 1399
  // seconds ahead of now. The counts below need them too, so a session's samples must not be cut
  // off at the present.
  for (int i = 0; i < 5000; ++i) {
    Sample("long", start + std::chrono::seconds(i),
           {{"state", "playing"}, {"client", {{"position_s", i}}}});
  }
  Serve();
  auto r = Do("GET", "/kavrin/v1/activity/sessions/long");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  json samples = r.Json()["samples"];
  // Keeping every second sample would still leave 2500, over the limit of 2000, so the step is 3.
  // That keeps 0, 3, 6 and so on to 4998, which makes 1667.
  ASSERT_EQ(samples.size(), 1667u);  // every third, from the first
  std::set<int64_t> positions;
  for (const auto& s : samples) positions.insert(s["client"]["position_s"].get<int64_t>());
  EXPECT_EQ(positions.count(0), 1u);
  EXPECT_EQ(positions.count(3), 1u);
  EXPECT_EQ(positions.count(1), 0u);

  auto csv = Do("GET", "/kavrin/v1/activity/sessions/long?format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"session-long.csv\"");
  // The CSV is not thinned: one header line and 5000 samples, each ended by a newline. A sample
  // that gave no line would show here.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 5001);
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n') + 1), SamplesCSVHeader());
}

TEST(SampleCSVTest, LinesFollowTheColumnRules) {
  base::Time at = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  base::Time at_frac = *base::ParseRFC3339("2026-03-01T10:00:00.25Z");
  // A missing value prints differently by column: without dropped_frames or stalls the line has 0,
  // without stall_ms or rtt_ms it has nothing, and the flags print false. The errors come out
  // sorted by name, decode before timeout, though the input has them the other way round. A field
  // with a comma or a quote is put in quotes, with inner quotes doubled. Metrics that don't parse
  // give an empty string, so such a sample adds no line at all.
  struct {
    const char* name;
    base::Time at;
    std::string metrics;
    std::string line;
  } cases[] = {
      {"no transcode data", at, R"({"state":"playing"})",
       "2026-03-01T10:00:00Z,playing,,,,,,,0,0,0,,,,0,,,,,,,,,0,0,false,,,,,,false,,\n"},
      {"every group", at_frac,
       R"({"state":"buffering","variant":"v1","worker":"den","client":{"position_s":12.5,)"
       R"("bandwidth_kbps":4000,"dropped_frames":3,"stalls":1,"stall_ms":250,"rtt_ms":0.1,)"
       R"("errors":{"timeout":2,"decode":1}},"link":{"api_to_client_kbps":900,"segments":4,)"
       R"("bytes":1000},"transcode":{"running":true,"speed":1.25,"hardware":true,)"
       R"("encoder":"libx264, fast"}})",
       "2026-03-01T10:00:00.25Z,buffering,v1,den,12.5,4000,,,3,0,1,250,,,0,0.1,,,,900,,,,4,1000,"
       "true,1.25,,,,,true,\"libx264, fast\",decode=1 timeout=2\n"},
      {"quotes doubled", at, R"({"state":"say \"hi\""})",
       "2026-03-01T10:00:00Z,\"say \"\"hi\"\"\",,,,,,,0,0,0,,,,0,,,,,,,,,0,0,false,,,,,,false,,\n"},
      {"not JSON", at, "{broken", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SampleCSVLine({.at = c.at, .metrics = c.metrics}), c.line) << c.name;
  }
  const std::string header = SamplesCSVHeader();
  // 33 commas make 34 columns. The expected lines above have the same number of separators, so a
  // new column has to go into the header and the lines together.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 33);
}

TEST_P(ActivityTest, WorkerHistoryIsGroupedAndItsHoursBounded) {
  base::Time now = base::Now();
  for (auto [worker, age] : std::vector<std::pair<std::string, std::chrono::hours>>{
           {"den", 1h}, {"den", 2h}, {"attic", 3h}, {"attic", 10h}}) {
    ASSERT_TRUE(store_->play_sessions.InsertWorkerSample(Ctx(), worker, now - age,
                                                         json{{"load_1", age.count()}}.dump()));
  }
  Serve();
  // Zero and negative hours give the default of 6, but 100 is cut to 24, unlike the session
  // history, where too large a value gives the default. Within 6 hours attic has its sample of 3
  // hours ago and not the one of 10; within 2 hours the den sample that is two hours old has
  // already dropped out.
  struct {
    std::string query;
    int64_t hours;
    size_t den, attic;
  } cases[] = {{"", 6, 2, 1},
               {"?hours=0", 6, 2, 1},
               {"?hours=-3", 6, 2, 1},
               {"?hours=100", 24, 2, 2},
               {"?hours=2", 2, 1, 0}};
  for (const auto& c : cases) {
    auto r = Do("GET", "/kavrin/v1/activity/workers/history" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    EXPECT_EQ(j["hours"], c.hours) << c.query;
    // The default array makes a worker left out of the reply count as zero samples, as attic does
    // for hours=2.
    EXPECT_EQ(j["workers"].value("den", json::array()).size(), c.den) << c.query;
    EXPECT_EQ(j["workers"].value("attic", json::array()).size(), c.attic) << c.query;
  }
}

TEST_P(ActivityTest, DeliveriesAreCountedPerLibraryAndDevice) {
  base::Time now = base::Now();
  std::string film = FilmFile("Films");
  // The user agent decides the device kind, and mode and video decide how the play is counted:
  // both direct plays are as_is, and the hls one with a transcoded video is picture_converted.
  Session("d1", now - 1h, "direct", film, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
  Session("d2", now - 2h, "hls", film, "AppleTV14,1 tvOS/17", R"({"mode":"transcode"})");
  Session("d3", now - 20 * 24h, "direct", film, "Roku/DVP-12");
  Session("elsewhere", now - 1h, "direct");  // no file: no library
  std::string member = *store_->profiles.CreateUser(Ctx(), "Kid");
  Serve();

  auto r = Do("GET", "/kavrin/v1/activity/playback?days=14");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  // A request for 14 days is answered for 30, and the reply names the period really used. That is
  // why d3, 20 days old, is among the 3 plays here and missing from the 2 of days=7.
  EXPECT_EQ(j["days"], 30);
  ASSERT_EQ(j["libraries"].size(), 1u);
  json lib = j["libraries"][0];
  EXPECT_EQ(lib["name"], "Films");
  EXPECT_EQ(lib["total"]["plays"], 3);
  EXPECT_EQ(lib["total"]["as_is"], 2);
  EXPECT_EQ(lib["total"]["picture_converted"], 1);
  std::vector<std::string> kinds;
  for (const auto& d : lib["devices"]) kinds.push_back(d["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"apple_tv", "roku", "browser"}));

  EXPECT_EQ(
      Do("GET", "/kavrin/v1/activity/playback?days=7").Json()["libraries"][0]["total"]["plays"], 2);
  // The statistics cover the whole household, so a user just created, with no further rights, is
  // refused.
  EXPECT_EQ(Do("GET", "/kavrin/v1/activity/playback", "", {{"X-Kavrin-User", member}}).status, 403);
}

KAVRIN_STORE_ENGINES(ActivityTest);

}  // namespace
}  // namespace kavrin::handler

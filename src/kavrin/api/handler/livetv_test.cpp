// The live TV and tuner endpoints against a stand-in media worker with the live TV routes.
#include "kavrin/services/livetv/livetv.h"

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/fleet/workers/testing.h"

namespace kavrin::handler::hubtest {
namespace {

using nlohmann::json;

// The worker's live TV routes: one tuner with two channels; the signal answer waits, so a
// survey stays running while the test looks at it.
base::http::Handler TunerWorker() {
  return [](ResponseWriter& w, Request& r) {
    auto reply = [&](int status, const json& body) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body.dump());
    };
    const std::string& p = r.url.path;
    if (p == "/tv/detected") return reply(200, {{"tuners", json::array()}});
    if (p == "/tv/lineup") {
      // Channel 5.1 is sent before 4.1, yet the tests find 4.1 at index 0 of the lineup, so the
      // order here is not the one answered. Only 5.1 is playable, which gives the probe test its 2
      // channels and 1 playable.
      return reply(
          200,
          {{"tuners",
            {{{"id", "AB"},
              {"name", "Den"},
              {"model", "HDHR5"},
              {"tuner_count", 2},
              {"base_url", "http://10.0.0.5"}}}},
           {"channels",
            {{{"number", "5.1"}, {"name", "Five"}, {"playable", true}, {"tuner_id", "AB"}},
             {{"number", "4.1"}, {"name", "Four"}, {"playable", false}, {"tuner_id", "AB"}}}}});
    }
    if (p == "/tv/scan") return reply(200, {{"tuners", json::array()}});
    if (p == "/tv/signal") {
      (void)r.Ctx().Sleep(std::chrono::milliseconds(500));
      return reply(200, {{"strength", 90}, {"quality", 80}, {"symbol", 100}, {"rating", "good"}});
    }
    reply(404, {{"error", "404 page not found"}});
  };
}

// Each test calls Serve once before its first request; until then fleet_ and tv_ are empty.
class LiveTVRoutesTest : public HubTest {
 protected:
  void Serve(std::vector<std::string> tuners, bool worker = true) {
    // Update takes a whole settings document, so a copy of the current one is changed and the
    // other settings keep their values.
    settings::Settings doc = settings_->Current();
    doc.live_tv.tuners = std::move(tuners);
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
    // With worker false the fleet stays empty, which is how a test gets the answers for a tuner
    // that no worker can reach.
    fleet_ = std::make_unique<workers::testing::Fleet>();
    if (worker) {
      ASSERT_TRUE(fleet_->Add("alpha", TunerWorker(), {"livetv"}));
    }
    tv_ = std::make_shared<livetv::Service>(livetv::Options{.hub = fleet_->SharedHub(),
                                                            .store = store::TVChannels(&GetPool()),
                                                            .settings = settings_.get()});
    store::DB* db = &store_->files.Db();
    HubTest::Serve({LiveTVRoutes({.tv = tv_,
                                  .channels = store::TVChannels(db),
                                  .profiles = store::ProfileState(db),
                                  .settings = settings_.get()})},
                   false);
  }
  void TearDown() override {
    // The reverse of the order in Serve: first the base's part, whose mounted module shares tv_,
    // then the service, then the fleet whose hub the service was given.
    HubTest::TearDown();
    tv_.reset();
    fleet_.reset();
  }

  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::shared_ptr<livetv::Service> tv_;
};

TEST_P(LiveTVRoutesTest, LineupCarriesTheProfilesLastChannelAndTheChannelFlags) {
  Serve({"http://10.0.0.5"});
  // The padded channel is read back from the lineup as "5.1". The blank one is refused and leaves
  // that value in place.
  auto put = Do("PUT", "/kavrin/v1/tv/last-channel", R"({"channel":"  5.1 "})");
  EXPECT_EQ(put.status, 204) << put.body;
  auto blank = Do("PUT", "/kavrin/v1/tv/last-channel", R"({"channel":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Json()["error"]["message"], "bad request: a channel is required");

  auto l = Do("GET", "/kavrin/v1/tv/lineup");
  ASSERT_EQ(l.status, 200) << l.body;
  json j = l.Json();
  EXPECT_EQ(j["last_channel"], "5.1");
  EXPECT_EQ(j["source"], "settings");
  ASSERT_EQ(j["channels"].size(), 2u);
  EXPECT_EQ(j["channels"][0]["number"], "4.1");
  EXPECT_EQ(j["channels"][0]["enabled"], true);

  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  struct Case {
    std::string name, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The rows run in order on one store, and the lineup read after them depends on it. The first
  // makes 5.1 a favourite; the second tries to clear that and hide the channel in one request and
  // is refused; the last hides 4.1. Rows without headers pass the administrator check, as the last
  // one shows.
  const Case cases[] = {
      {"favourite from anybody",
       "/tv/channels/5.1",
       R"({"favorite":true})",
       {{"X-Kavrin-User", *member}},
       204},
      {"showing needs an admin",
       "/tv/channels/5.1",
       R"({"enabled":false,"favorite":false})",
       {{"X-Kavrin-User", *member}},
       403},
      {"empty update", "/tv/channels/5.1", "{}", {}, 204},
      {"unknown channel", "/tv/channels/9.9", R"({"favorite":true})", {}, 404},
      {"not a flag", "/tv/channels/5.1", R"({"favorite":"yes"})", {}, 400},
      {"admin hides", "/tv/channels/4.1", R"({"enabled":false})", {}, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("PATCH", "/kavrin/v1" + c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  j = Do("GET", "/kavrin/v1/tv/lineup").Json();
  EXPECT_EQ(j["channels"][0]["enabled"], false);
  EXPECT_EQ(j["channels"][1]["favorite"], true);  // the refused request changed nothing
  EXPECT_EQ(j["channels"][1]["enabled"], true);

  // Brings back 4.1, hidden above. 5.1 is already enabled, so naming a channel that is in the
  // wanted state is accepted.
  auto bulk =
      Do("POST", "/kavrin/v1/tv/channels/enabled", R"({"channels":["4.1","5.1"],"enabled":true})");
  EXPECT_EQ(bulk.status, 204);
  j = Do("GET", "/kavrin/v1/tv/lineup").Json();
  EXPECT_EQ(j["channels"][0]["enabled"], true);
}

TEST_P(LiveTVRoutesTest, TunerFailuresAnswerThePagesWithoutServerErrors) {
  Serve({}, false);
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"POST", "/tv/scan", "", 400, "bad request: no HDHomeRun tuner is configured"},
      {"GET", "/tv/scan", "", 400, "bad request: no HDHomeRun tuner is configured"},
      {"POST", "/tv/signal", "", 400, "bad request: no HDHomeRun tuner is configured"},
      {"POST", "/tv/tuners/probe", "{}", 400, "bad request: a tuner address is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, "/kavrin/v1" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["error"]["message"], c.message);
  }
  // The lineup reports the missing tuner in a field of its document, where the scan and signal
  // routes answer 400.
  auto l = Do("GET", "/kavrin/v1/tv/lineup").Json();
  EXPECT_EQ(l["error"], "no HDHomeRun tuner is configured");
  EXPECT_EQ(l["source"], "detected");
  // A probe needs no configured tuner, so it gets as far as finding no worker. The same message
  // comes back here with ok false, and from the stream request below under a 503.
  auto probe = Do("POST", "/kavrin/v1/tv/tuners/probe", R"({"url":"10.0.0.5"})").Json();
  EXPECT_EQ(probe, (json{{"ok", false}, {"error", "no worker can reach the tuner"}}));
  auto bad = Do("POST", "/kavrin/v1/tv/tuners/probe", R"({"url":"ftp://x"})").Json();
  EXPECT_EQ(bad["ok"], false);
  auto live = Do("GET", "/kavrin/v1/tv/channels/5.1/index.m3u8");
  EXPECT_EQ(live.status, 503);
  EXPECT_EQ(live.Json()["error"]["message"], "no worker can reach the tuner");
  // The configuration needs no worker: detected is then an empty array, not null or absent.
  auto config = Do("GET", "/kavrin/v1/tv/config").Json();
  EXPECT_EQ(config["detected"], json::array());
  EXPECT_EQ(config["values"]["enabled"], true);
}

TEST_P(LiveTVRoutesTest, ProbeScanAndSurveyThroughTheWorker) {
  Serve({"http://10.0.0.5"});
  // The handler trims the spaces only; the missing scheme and the trailing slash are passed to the
  // service, and the probe still succeeds.
  auto probe = Do("POST", "/kavrin/v1/tv/tuners/probe", R"({"url":" 10.0.0.5/ "})").Json();
  EXPECT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_EQ(probe["channels"], 2);
  EXPECT_EQ(probe["playable"], 1);
  EXPECT_EQ(probe["tuners"][0]["id"], "AB");

  auto scan = Do("GET", "/kavrin/v1/tv/scan");
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(scan.Json(), (json{{"scanning", false}, {"progress", 0}, {"found", 0}}));

  // The worker holds back its signal answer for 500 ms, so this survey is still running when the
  // second start arrives and gets 409. The total is 1 although the worker lists two channels, one
  // of them playable.
  auto started = Do("POST", "/kavrin/v1/tv/signal");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.Json()["running"], true);
  EXPECT_EQ(started.Json()["total"], 1);
  auto again = Do("POST", "/kavrin/v1/tv/signal");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Json()["error"]["message"], "already exists: a signal check is already running");
  json status;
  // At most 100 polls with 50 ms pauses, about 5 seconds against the worker's half second. A
  // survey that never ends fails the checks below instead of hanging the test.
  for (int i = 0; i < 100; ++i) {
    status = Do("GET", "/kavrin/v1/tv/signal").Json();
    if (status["running"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["done"], 1);
  EXPECT_TRUE(status.contains("finished_at"));
  // Index 1 is 5.1, the playable channel, which now carries the reading the survey brought.
  auto l = Do("GET", "/kavrin/v1/tv/lineup").Json();
  EXPECT_EQ(l["channels"][1]["signal"]["rating"], "good");
}

// TEST_P only describes the tests; they need an instantiation with parameters to run, so the suite
// depends on this line.
KAVRIN_STORE_ENGINES(LiveTVRoutesTest);

}  // namespace
}  // namespace kavrin::handler::hubtest

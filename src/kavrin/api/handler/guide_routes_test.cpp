#include "kavrin/api/handler/guide_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/listings/listings.h"
#include "kavrin/data/listings/testing.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using hubtest::Reply;
using listings::testing::FakeListings;

class RecordedRequests : public JobRequests {
 public:
  base::Status Request(const base::Context& ctx, std::string_view kind,
                       const std::vector<std::string>& targets) override {
    std::lock_guard l(mu);
    for (const auto& t : targets) seen.push_back(std::string(kind) + ":" + t);
    return store::Jobs(db).EnqueueJobs(ctx, kind, "io", true,
                                       {{.target = targets[0], .title = "Guide data"}})
               ? base::Ok()
               : base::Status(base::Errorf("enqueue failed"));
  }
  store::DB* db = nullptr;
  std::mutex mu;
  std::vector<std::string> seen;
};

class GuideRoutesTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = std::make_unique<listings::Client>(
        listings::Addresses{.listings = fake_.Url(), .geocoder = fake_.Url()});
    jobs_ = std::make_shared<RecordedRequests>();
    jobs_->db = &GetPool();
    const base::NowFunc now = [] { return kNow; };
    HubDeps deps = Deps(false);
    deps.gate.now = now;
    Serve(std::move(deps), {GuideRoutes({.db = &store_->files.Db(),
                                         .settings = settings_.get(),
                                         .listings = client_.get(),
                                         .jobs = jobs_,
                                         .kick = [this] { ++kicks_; },
                                         .now = now})});
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
    HubTest::TearDown();
  }

  void Guide(bool enabled, const std::string& headend) {
    settings::Settings s = settings_->Current();
    s.live_tv.enabled = enabled;
    s.live_tv.guide.postal_code = "10001";
    s.live_tv.guide.lineup_id = "L";
    s.live_tv.guide.headend_id = headend;
    ASSERT_TRUE(settings_->Update(Ctx(), s));
  }

  void Programs(const std::vector<store::TVProgram>& ps) {
    ASSERT_TRUE(store::TVPrograms(&GetPool()).ReplaceTVPrograms(Ctx(), kNow, kNow, {}, ps));
  }

  static store::TVProgram Prog(std::string channel, base::Duration from_now, std::string title,
                               std::optional<std::string> series = {}) {
    return {.channel = std::move(channel),
            .start = kNow + from_now,
            .end = kNow + from_now + std::chrono::hours(1),
            .title = std::move(title),
            .series_id = std::move(series)};
  }

  static std::string T(base::Duration from_now) { return base::FormatRFC3339(kNow + from_now); }

  static inline const base::Time kNow = base::FromUnix(1'704'448'800);
  FakeListings fake_;
  std::unique_ptr<listings::Client> client_;
  std::shared_ptr<RecordedRequests> jobs_;
  std::atomic<int> kicks_ = 0;
};

constexpr std::string_view kBadWindow =
    "bad request: from and to must be RFC 3339 times at most 12 hours apart";

TEST_P(GuideRoutesTest, GuideWindow) {
  Programs({Prog("2.1", -30min, "Started before"), Prog("2.1", 2h, "Later"),
            Prog("4.1", 0h, "Other"), Prog("2.1", 13h, "Outside")});
  Reply got = Do("GET", "/kavrin/v1/tv/guide?from=" + T(0h) + "&to=" + T(12h) +
                            "&channels=%204.1%20,2.1,,2.1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, max-age=60");
  std::vector<std::string> titles;
  nlohmann::json body = got.Json();
  for (const auto& p : body["programs"]) titles.push_back(p["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Started before", "Later", "Other"}));
  EXPECT_FALSE(body["programs"][0].contains("station_id"));

  std::string eighty, eighty_one;
  for (int i = 0; i < 81; ++i) (i < 80 ? eighty : eighty_one) += std::to_string(i) + ",";
  eighty_one = eighty + eighty_one;
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"from=" + T(0h) + "&to=" + T(0h) + "&channels=2.1", 400, std::string(kBadWindow)},
      {"from=" + T(0h) + "&to=" + T(12h + 1s) + "&channels=2.1", 400, std::string(kBadWindow)},
      {"from=yesterday&to=" + T(1h) + "&channels=2.1", 400, std::string(kBadWindow)},
      {"from=" + T(0h) + "&to=" + T(1h) + "&channels=%20,%20,", 400,
       "bad request: pass between 1 and 80 channels"},
      {"from=" + T(0h) + "&to=" + T(1h) + "&channels=" + eighty_one, 400,
       "bad request: pass between 1 and 80 channels"},
      {"from=" + T(0h) + "&to=" + T(1h) + "&channels=" + eighty, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/kavrin/v1/tv/guide?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message) << c.query;
    }
  }
}

TEST_P(GuideRoutesTest, CategoriesAndShowings) {
  store::TVProgram film = Prog("2.1", 0h, "Film");
  film.program_id = "MV1";
  Programs({film, Prog("4.1", 1h, "News at Six", "SH1"), Prog("7.1", 3h, "news at six!"),
            Prog("7.1", 5h, "Renamed", "SH1")});
  Reply cats = Do("GET", "/kavrin/v1/tv/guide/categories?from=" + T(0h) + "&to=" + T(2h));
  ASSERT_EQ(cats.status, 200) << cats.body;
  EXPECT_EQ(cats.header.Get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(cats.Json()["categories"].dump(),
            R"([{"channels":["2.1"],"id":"movies","name":"Movies"}])");
  Reply none = Do("GET", "/kavrin/v1/tv/guide/categories?from=" + T(20h) + "&to=" + T(21h));
  EXPECT_EQ(none.Json()["categories"].dump(), "[]");
  EXPECT_EQ(Do("GET", "/kavrin/v1/tv/guide/categories?from=" + T(0h)).status, 400);

  struct Case {
    std::string query;
    int status;
    std::vector<std::string> showings;
  } cases[] = {
      // By title key when the programme has no series id, by series id when it has one.
      {"channel=7.1&start=" + T(3h), 200, {"4.1 News at Six", "7.1 news at six!"}},
      {"channel=4.1&start=" + T(1h), 200, {"4.1 News at Six", "7.1 Renamed"}},
      {"channel=4.1&start=" + T(2h), 404, {}},
      {"channel=&start=" + T(1h), 400, {}},
      {"channel=4.1&start=soon", 400, {}},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/kavrin/v1/tv/showings?" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.Json()["error"]["message"], "not found");
    }
    if (c.status == 400) {
      EXPECT_EQ(r.Json()["error"]["message"],
                "bad request: channel and an RFC 3339 start are required");
    }
    if (c.status != 200) continue;
    std::vector<std::string> got;
    nlohmann::json body = r.Json();
    EXPECT_EQ(body["program"]["start"], c.query.substr(c.query.find("start=") + 6));
    for (const auto& p : body["showings"]) {
      got.push_back(p["channel"].get<std::string>() + " " + p["title"].get<std::string>());
    }
    EXPECT_EQ(got, c.showings) << c.query;
  }
}

TEST_P(GuideRoutesTest, LineupsAndLocate) {
  struct Case {
    std::string path;
    int status;
    std::string want;  // the error message, or the lineup ids / the place
  } cases[] = {
      {"/tv/guide/lineups?country=usa&postal_code=%2010001%20", 200, "USA-OTA10001,USA-NY00001-X"},
      {"/tv/guide/lineups?country=CAN&postal_code=K1A%200B1", 200,
       "no TV lineups were found for that postal code"},
      {"/tv/guide/lineups?postal_code=10001", 400,
       "bad request: guide data is available for the USA and Canada"},
      {"/tv/guide/lineups?country=USA&postal_code=1234", 400,
       "bad request: a US ZIP code has five digits"},
      {"/tv/guide/lineups?country=USA", 400, "bad request: a postal code is required"},
      {"/tv/guide/locate?lat=91&lon=0", 400, "bad request: lat and lon are required"},
      {"/tv/guide/locate?lat=x&lon=0", 400, "bad request: lat and lon are required"},
      {"/tv/guide/locate?lat=1", 400, "bad request: lat and lon are required"},
      {"/tv/guide/locate?lat=90&lon=-180", 200, "USA 10001 Manhattan"},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/kavrin/v1" + c.path);
    ASSERT_EQ(r.status, c.status) << c.path << " " << r.body;
    nlohmann::json j = r.Json();
    std::string got;
    if (c.status != 200) {
      got = j["error"]["message"];
    } else if (j.contains("lineups")) {
      for (const auto& l : j["lineups"])
        got += (got.empty() ? "" : ",") + l["lineup_id"].get<std::string>();
      if (j.contains("error")) got = j["error"];
    } else {
      got = j["country"].get<std::string>() + " " + j["postal_code"].get<std::string>() + " " +
            j["locality"].get<std::string>();
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
  auto asked = fake_.Requests("/reverse");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query.Get("lon"), "-180");

  fake_.Answer("/reverse", 200, R"({"address":{"postcode":"75001","country_code":"fr"}})");
  Reply abroad = Do("GET", "/kavrin/v1/tv/guide/locate?lat=48.8&lon=2.3");
  EXPECT_EQ(abroad.status, 400);
  EXPECT_EQ(abroad.Json()["error"]["message"],
            "bad request: guide data is only available in the USA and Canada");
}

TEST_P(GuideRoutesTest, SyncAndStatus) {
  Reply status = Do("GET", "/kavrin/v1/tv/guide/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body,
            R"({"enabled":false,"note":"Set up guide data in Settings › Live TV","coverage":)"
            R"({"programs":0,"channels":0},"job":null})"
            "\n");

  struct Case {
    bool enabled;
    std::string headend;
    int status;
    std::string message;
  } cases[] = {
      {false, "H", 409, "already exists: Live TV is turned off"},
      {true, "", 409, "already exists: Set up guide data in Settings › Live TV"},
      {true, "H", 202, ""},
  };
  for (const Case& c : cases) {
    Guide(c.enabled, c.headend);
    Reply r = Do("POST", "/kavrin/v1/tv/guide/sync");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message);
    }
  }
  EXPECT_EQ(jobs_->seen, (std::vector<std::string>{"epg:guide"}));
  EXPECT_EQ(kicks_.load(), 1);

  Programs({Prog("2.1", 0h, "Now"), Prog("4.1", 2h, "Later")});
  ASSERT_TRUE(
      store::Jobs(&GetPool())
          .SetJobState(Ctx(), "epg", "guide", 7, "failed", 0, "guide block Jan 5 10 AM: boom"));
  status = Do("GET", "/kavrin/v1/tv/guide/status");
  nlohmann::json j = status.Json();
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["note"], "");
  EXPECT_EQ(j["coverage"].dump(),
            R"({"channels":2,"from":"2024-01-05T10:00:00Z","programs":2,"until":)"
            R"("2024-01-05T13:00:00Z"})");
  EXPECT_EQ(j["job"]["kind"], "epg");
  EXPECT_EQ(j["job"]["status"], "queued");
  EXPECT_EQ(j["last"]["status"], "failed");
  EXPECT_EQ(j["last"]["programs"], 0);
  EXPECT_EQ(j["last"]["error"], "guide block Jan 5 10 AM: boom");
  EXPECT_TRUE(j["last"].contains("at"));
}

KAVRIN_STORE_ENGINES(GuideRoutesTest);

}  // namespace
}  // namespace kavrin::handler

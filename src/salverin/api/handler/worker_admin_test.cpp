// The worker administration routes and the fleet stream, over a real store on both engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/fleet/fleet.h"
#include "salverin/api/fleet/testing.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::handler::worker_admin_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Reply;

class WorkerAdminTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    workers_ =
        std::make_shared<workers::WorkerService>(workers::TestRepos(S()), workers::Options{});
    // As at assembly: a deleted worker's certificates go with it.
    workers_->OnDelete([creds = creds_](const base::Context& c, std::string_view id) {
      return creds->RevokeHolder(c, media::credential::kRoleWorker, id);
    });
    feed_ = std::make_shared<fleet::FleetFeed>(fleet::StoreSources(fleet::TestRepos(S()), workers_),
                                               nullptr);
    Services svc;
    svc.credentials = creds_;
    svc.workers = workers_;
    svc.worker_store = S().workers;
    svc.fleet = feed_;
    svc.database_gate = gate_;
    Serve(std::move(svc), {.fleet_keepalive = 200ms});
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& as = "admin") {
    return Send(method, target, body, as);
  }

  // Registers w1 through its own heartbeat, with a VA-API encoder detected.
  void RegisterW1() {
    Reply r =
        Do("POST", "/workers/w1/heartbeat",
           R"({"hostname":"h","capabilities":{"vaapi":{"encoders":["hevc"]},"vmaf":{}}})", "w1");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  json Worker(const std::string& id) {
    Reply r = Do("GET", "/workers/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  std::shared_ptr<workers::WorkerService> workers_;
  std::shared_ptr<fleet::FleetFeed> feed_;
  std::shared_ptr<db::Gate> gate_ = std::make_shared<db::Gate>();
};

TEST_P(WorkerAdminTest, SettingsPatch) {
  RegisterW1();
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"{}", 204, "", ""},
      {R"({"concurrency":0})", 400, "UPDATE_SETTINGS_FAILED",
       "concurrency must be between 1 and 32, got 0"},
      {R"({"concurrency":33})", 400, "UPDATE_SETTINGS_FAILED",
       "concurrency must be between 1 and 32, got 33"},
      {R"({"software_slots":17})", 400, "UPDATE_SETTINGS_FAILED",
       "software_slots must be between 0 and 16, got 17"},
      {R"({"hardware_slots":-1})", 400, "UPDATE_SETTINGS_FAILED",
       "hardware_slots must be between 0 and 16, got -1"},
      {R"({"kavrin_reserve":17})", 400, "UPDATE_SETTINGS_FAILED",
       "kavrin_reserve must be between 0 and 16, got 17"},
      {R"({"software_slots":0,"hardware_slots":0})", 400, "UPDATE_SETTINGS_FAILED",
       "a worker needs at least one software or hardware slot"},
      {R"({"hw_accel":"nvenc"})", 400, "UPDATE_SETTINGS_FAILED",
       "worker does not support hardware accelerator \"nvenc\"; detected: [vaapi]"},
      {R"({"schedule_days":[1,7]})", 400, "UPDATE_SETTINGS_FAILED",
       "schedule_days must each be between 0 and 6, got 7"},
      {R"({"schedule_start":"24:00"})", 400, "UPDATE_SETTINGS_FAILED",
       "schedule_start must be a 24h HH:MM time, got \"24:00\""},
      {R"({"schedule_start":"7:30"})", 400, "UPDATE_SETTINGS_FAILED",
       "schedule_start must be a 24h HH:MM time, got \"7:30\""},
      {R"({"schedule_end":"12:60"})", 400, "UPDATE_SETTINGS_FAILED",
       "schedule_end must be a 24h HH:MM time, got \"12:60\""},
      {R"({"schedule_timezone":"Mars/Base"})", 400, "UPDATE_SETTINGS_FAILED",
       "schedule_timezone must be an IANA zone name, got \"Mars/Base\""},
      {R"({"schedule_start":"00:00","schedule_end":"23:59"})", 204, "", ""},
      {R"({"hw_accel":"vaapi"})", 204, "", ""},
      {R"({"hw_accel":""})", 204, "", ""},
      {R"({"concurrency":"4"})", 400, "INVALID_REQUEST", "invalid JSON body"},
      {R"([1])", 400, "INVALID_REQUEST", "invalid JSON body"},
      {R"({"display_name":"Attic","concurrency":null,"schedule_timezone":"Europe/Paris"})", 204, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("PATCH", "/workers/w1", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  // A refused patch stores nothing; null and absent keys keep their settings.
  json w = Worker("w1");
  EXPECT_EQ(w["display_name"], "Attic");
  EXPECT_EQ(w["concurrency"], 2);
  EXPECT_EQ(w["hw_accel"], "");
  EXPECT_EQ(w["schedule_timezone"], "Europe/Paris");
  EXPECT_EQ(w["schedule_end"], "23:59");

  // An unknown worker is not found before its body is read.
  Reply unknown = Do("PATCH", "/workers/nobody", "not json at all");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.Code(), "WORKER_NOT_FOUND");
  EXPECT_EQ(unknown.Message(), "worker not found");
}

// Patches of different settings that overlap each keep their change.
TEST_P(WorkerAdminTest, OverlappingPatchesLoseNothing) {
  RegisterW1();
  const std::vector<std::pair<std::string, json>> changes = {
      {"concurrency", 7},        {"software_slots", 3},     {"hardware_slots", 4},
      {"kavrin_reserve", 2},     {"display_name", "Attic"}, {"schedule_start", "01:00"},
      {"schedule_end", "05:00"}, {"schedule_enabled", true}};
  std::vector<std::thread> threads;
  std::vector<int> status(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    threads.emplace_back([&, i] {
      json body = {{changes[i].first, changes[i].second}};
      status[i] = Do("PATCH", "/workers/w1", body.dump()).status;
    });
  }
  for (auto& t : threads) t.join();
  json w = Worker("w1");
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(status[i], 204) << changes[i].first;
    EXPECT_EQ(w[changes[i].first], changes[i].second) << changes[i].first;
  }
}

TEST_P(WorkerAdminTest, ActionsOnUnknownWorkers) {
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "/workers/ghost", 404, "WORKER_NOT_FOUND"},
      {"DELETE", "/workers/ghost", 500, "DELETE_WORKER_FAILED"},
      {"POST", "/workers/ghost/clean-scratch", 404, "WORKER_NOT_FOUND"},
      {"POST", "/workers/ghost/refresh-capabilities", 400, "REFRESH_CAPS_FAILED"},
      {"POST", "/workers/ghost/enable", 204, ""},
      {"POST", "/workers/ghost/disable", 204, ""},
      {"POST", "/workers/ghost/pause", 204, ""},
      {"POST", "/workers/ghost/resume", 204, ""},
      {"POST", "/workers/ghost/clear-errors", 204, ""},
      {"GET", "/workers/ghost/errors", 200, ""},
      {"GET", "/workers/ghost/metrics", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code);
    if (c.status == 200) {
      EXPECT_EQ(r.Json()["items"], json::array());
    }
  }
}

TEST_P(WorkerAdminTest, ActionsOnAWorker) {
  RegisterW1();
  EXPECT_EQ(Do("POST", "/workers/w1/pause", "{}").status, 204);
  EXPECT_EQ(Worker("w1")["paused"], true);
  EXPECT_EQ(Do("POST", "/workers/w1/resume", "{}").status, 204);
  EXPECT_EQ(Worker("w1")["paused"], false);
  EXPECT_EQ(Do("POST", "/workers/w1/enable", "{}").status, 204);
  EXPECT_EQ(Worker("w1")["enabled"], true);
  EXPECT_EQ(Do("POST", "/workers/w1/clean-scratch", "{}").status, 202);
  EXPECT_EQ(Do("POST", "/workers/w1/refresh-capabilities", "{}").status, 204);
  // The next heartbeat carries both requests.
  Reply hb = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"h"})", "w1");
  ASSERT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(hb.Json()["clean_scratch"], true);
  EXPECT_EQ(hb.Json()["refresh_capabilities"], true);

  Reply list = Do("GET", "/workers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["total"], 1);
  EXPECT_EQ(list.Json()["items"][0]["id"], "w1");
  EXPECT_EQ(list.Json()["limit"], 0);
  Reply load = Do("GET", "/workers/share-load");
  ASSERT_EQ(load.status, 200) << load.body;
  EXPECT_EQ(load.Json(), json({{"under_load", false}, {"slow", 0}, {"workers", 1}}));
}

TEST_P(WorkerAdminTest, DeletingAWorkerRevokesItsCertificate) {
  RegisterW1();
  ASSERT_EQ(Do("DELETE", "/workers/w1").status, 204);
  EXPECT_EQ(Do("GET", "/workers/w1").status, 404);
  Reply again = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"h"})", "w1");
  EXPECT_EQ(again.status, 401) << again.body;
}

TEST_P(WorkerAdminTest, PathMappings) {
  RegisterW1();
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {R"({"mappings":[{"from":"/media/","to":"/mnt/a"},{"from":"/media","to":"/mnt/b"}]})", 400,
       "INVALID_PATH_MAPPING", "invalid path mapping: /media is mapped twice"},
      {R"({"mappings":[{"from":"/media","to":"mnt"}]})", 400, "INVALID_PATH_MAPPING",
       "invalid path mapping: \"/media\" → \"mnt\": both paths must be absolute"},
      {R"({"mappings":[{"from":"","to":"/mnt"}]})", 400, "INVALID_PATH_MAPPING",
       "invalid path mapping: \"\" → \"/mnt\": both paths must be absolute"},
      {R"({"mappings":[{"from":1,"to":"/mnt"}]})", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"nope", 400, "INVALID_REQUEST", "invalid JSON body"},
      {R"({"mappings":[{"from":"/media//tv/","to":"/Volumes/./tv"},{"from":"/music","to":"/m"}]})",
       204, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("PUT", "/workers/w1/path-mappings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_EQ(
      Worker("w1")["path_mappings"],
      json::parse(R"([{"from":"/media/tv","to":"/Volumes/tv"},{"from":"/music","to":"/m"}])"));
  ASSERT_EQ(Do("PUT", "/workers/w1/path-mappings", R"({"mappings":[]})").status, 204);
  EXPECT_EQ(Worker("w1")["path_mappings"], json::array());
}

TEST_P(WorkerAdminTest, MediaCheckQueries) {
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"?since=2024-01-01", 400, "since must be an RFC 3339 time"},
      {"?until=yesterday", 400, "until must be an RFC 3339 time"},
      {"?limit=0", 400, "limit must be a positive number"},
      {"?limit=abc", 400, "limit must be a positive number"},
      {"?limit=", 400, "limit must be a positive number"},
      {"?worker_id=w1&since=2024-01-01T00:00:00Z&limit=5", 200, ""},
      {"", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Do("GET", "/workers/media-checks" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message);
  }
}

TEST_P(WorkerAdminTest, FleetStreamOfAnEmptyFarm) {
  auto s = Open("/events", "admin");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Status(), 200);
  EXPECT_EQ(s->Response().header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->Frame().data, json::parse(R"({"type":"WORKERS_UPDATED"})"));
  EXPECT_EQ(s->Frame().data, json::parse(R"({"type":"RUNS_UPDATED"})"));
  EXPECT_EQ(s->Frame().data["type"], "COUNTS_UPDATED");
  json clients = s->Frame().data;
  EXPECT_EQ(clients["type"], "CLIENTS_UPDATED");
  EXPECT_EQ(clients["clients"].size(), 2u) << "the seed clients";
  // The snapshot ends there; a quiet stream keeps itself alive.
  EXPECT_EQ(s->Next(), ": keepalive");
  // A change the feed polls reaches the stream.
  RegisterW1();
  EXPECT_EQ(feed_->Subscribers(), 1u);
  feed_->Poll(Ctx(), base::Now());
  for (;;) {
    testing::Frame f = s->Frame();
    ASSERT_FALSE(f.data.is_null()) << "the stream ended";
    if (f.data["type"] != "WORKERS_UPDATED") continue;
    EXPECT_EQ(f.data["workers"][0]["id"], "w1");
    break;
  }
  // A database move ends it at once.
  ASSERT_TRUE(gate_->Close(30s));
  for (std::string b = s->Next(); !b.empty(); b = s->Next()) {
  }
  gate_->Open();
}

TEST_P(WorkerAdminTest, OnlyAdministratorsPass) {
  for (const Route& rt : server_->Routes()) {
    if (!rt.path.starts_with("/workers") && rt.path != "/events") continue;
    if (rt.access != RouteClass::kAdmin) continue;
    std::string path = rt.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "w1");
    std::string body = rt.method == "GET" || rt.method == "DELETE" ? "" : "{}";
    for (const std::string who : {"anonymous", "w1", "client kavrin"}) {
      SCOPED_TRACE(rt.method + " " + path + " as " + who);
      Reply r = Do(rt.method, path, body, who);
      EXPECT_EQ(r.status, who == "anonymous" ? 401 : 403) << r.body;
    }
  }
}

SALVERIN_STORE_ENGINES(WorkerAdminTest);

}  // namespace
}  // namespace salverin::api::handler::worker_admin_test

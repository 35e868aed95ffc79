// The worker release routes over a real store on both engines, with a loopback worker registry
// signed by a per-run key: sync, notify and list; updating one worker and every outdated one,
// and the target the next heartbeat hands the worker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/release/workerkey/testing.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::handler::releases_test {
namespace {

using media::release::workerkey::testing::WorkerRegistry;
using nlohmann::json;
using testing::Reply;

class ReleaseRoutesTest : public testing::RoutesTest {
 protected:
  std::vector<MemberSpec> Members() const override {
    auto m = DefaultMembers();
    m.emplace_back("w2", "worker", "w2");
    m.emplace_back("w3", "worker", "w3");
    return m;
  }
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    try {
      reg_ = std::make_unique<WorkerRegistry>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no release signer: " << e.what();
    }
    workers_ =
        std::make_shared<workers::WorkerService>(workers::TestRepos(S()), workers::Options{});
    Services svc;
    svc.credentials = creds_;
    svc.workers = workers_;
    svc.worker_store = S().workers;
    svc.releases = std::make_shared<releases::ReleaseService>(
        S().releases,
        releases::Options{
            .registry_url = reg_->Base(), .key = reg_->Key(), .insecure_registry = true});
    Serve(std::move(svc));
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& as = "admin") {
    return Send(method, target, body, as);
  }
  // The worker reports itself at the version, on linux/amd64.
  json Beat(const std::string& id, const std::string& version, const std::string& state = "") {
    json body = {{"hostname", "h-" + id}, {"version", version}, {"os", "linux"}, {"arch", "amd64"}};
    if (!state.empty()) body["update_state"] = state;
    Reply r = Do("POST", "/workers/" + id + "/heartbeat", body.dump(), id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  std::unique_ptr<WorkerRegistry> reg_;
  std::shared_ptr<workers::WorkerService> workers_;
};

TEST_P(ReleaseRoutesTest, SyncNotifyAndList) {
  Reply empty = Do("GET", "/worker-releases");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Json(),
            (json{{"items", json::array()}, {"total", 0}, {"offset", 0}, {"limit", 0}}));

  reg_->Latest("1.1.0");
  reg_->Release("1.1.0", {{"salverin-worker_linux_amd64", "one-one"}});
  reg_->Release("1.2.0", {{"salverin-worker_linux_amd64", "one-two"},
                          {"salverin-worker_darwin_arm64", "mac"}});
  // No body at all: the registry's latest.
  Reply synced = Do("POST", "/worker-releases/sync");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.Json()["version"], "1.1.0");
  Reply named = Do("POST", "/worker-releases/sync", R"({"version":"1.2.0"})");
  ASSERT_EQ(named.status, 200) << named.body;
  json rel = named.Json();
  std::vector<std::string> keys;
  for (auto it = rel.begin(); it != rel.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"assets", "component", "created_at", "id",
                                            "published_at", "version"}));
  EXPECT_EQ(rel["component"], "worker");
  ASSERT_EQ(rel["assets"].size(), 2u);
  EXPECT_EQ(rel["assets"][0], (json{{"os", "darwin"},
                                    {"arch", "arm64"},
                                    {"url", reg_->Base() + "/1.2.0/salverin-worker_darwin_arm64"},
                                    {"sha256", base::Sha256Hex("mac")}}));

  // Notified again: same id and publication, the assets fetched now.
  reg_->Release("1.2.0", {{"salverin-worker_linux_amd64", "one-two-b"}});
  Reply again = Do("POST", "/worker-releases/notify", R"({"version":"1.2.0","x":1})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["id"], rel["id"]);
  EXPECT_EQ(again.Json()["published_at"], rel["published_at"]);
  ASSERT_EQ(again.Json()["assets"].size(), 1u);
  EXPECT_EQ(again.Json()["assets"][0]["sha256"], base::Sha256Hex("one-two-b"));

  Reply list = Do("GET", "/worker-releases");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["total"], 2);
}

TEST_P(ReleaseRoutesTest, Refusals) {
  reg_->Release("1.0.0", {{"salverin-worker_linux_amd64", "b"}});
  // Signed for another version: never stored.
  reg_->Release("1.0.1", {{"salverin-worker_linux_amd64", "b"}}, "", "1.0.9");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;  // part of it
  };
  const std::vector<Case> cases = {
      {"POST", "/worker-releases/notify", "", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/worker-releases/notify", "[", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/worker-releases/notify", "{}", 400, "INVALID_REQUEST", "version is required"},
      {"POST", "/worker-releases/notify", R"({"version":"v1.0.0"})", 502,
       "NOTIFY_WORKER_RELEASE_FAILED", "invalid worker version \"v1.0.0\""},
      {"POST", "/worker-releases/notify", R"({"version":"1.0.1"})", 502,
       "NOTIFY_WORKER_RELEASE_FAILED", "verify checksums for worker 1.0.1"},
      {"POST", "/worker-releases/sync", "{", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/worker-releases/sync", "", 502, "SYNC_WORKER_RELEASE_FAILED",
       "resolve latest worker version: GET " + reg_->Base() +
           "/latest/VERSION: unexpected status 404"},
      {"POST", "/workers/w1/update", "", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/workers/w1/update", "{}", 400, "INVALID_REQUEST", "version is required"},
      {"POST", "/workers/ghost/update", R"({"version":"1.0.0"})", 404, "WORKER_NOT_FOUND",
       "worker not found"},
      {"POST", "/workers/w1/update", R"({"version":"9.9.9"})", 404, "RELEASE_NOT_FOUND",
       "release not found: 9.9.9"},
      {"POST", "/workers/w2/update", R"({"version":"1.0.0"})", 400, "REQUEST_UPDATE_FAILED",
       "no linux/arm64 build for release v1.0.0"},
  };
  Beat("w1", "0.9.0");
  Reply w2 = Do("POST", "/workers/w2/heartbeat",
                R"({"hostname":"h2","version":"0.9.0","os":"linux","arch":"arm64"})", "w2");
  ASSERT_EQ(w2.status, 200) << w2.body;
  ASSERT_EQ(Do("POST", "/worker-releases/notify", R"({"version":"1.0.0"})").status, 200);
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    std::string what = std::string(c.method) + " " + c.path + " " + c.body + ": " + r.body;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.Json()["error"]["code"], c.code) << what;
    EXPECT_NE(r.Message().find(c.message), std::string::npos) << what;
  }
  EXPECT_EQ(Do("GET", "/worker-releases").Json()["total"], 1);
  // Only administrators reach the routes.
  EXPECT_EQ(Do("POST", "/worker-releases/sync", "", "w1").status, 403);
  EXPECT_EQ(Do("POST", "/workers/w1/update", R"({"version":"1.0.0"})", "w1").status, 403);
}

TEST_P(ReleaseRoutesTest, UpdateHandsTheTargetToTheWorkersHeartbeat) {
  Reply none = Do("POST", "/workers/update-outdated");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Json(),
            (json{{"version", ""}, {"requested", json::array()}, {"skipped", json::array()}}));

  reg_->Release("2.0.0", {{"salverin-worker_linux_amd64", "two"}});
  ASSERT_EQ(Do("POST", "/worker-releases/notify", R"({"version":"2.0.0"})").status, 200);
  Beat("w1", "1.0.0");
  Beat("w2", "1.0.0");
  Beat("w3", "2.0.0");

  Reply one = Do("POST", "/workers/w1/update", R"({"version":"2.0.0"})");
  ASSERT_EQ(one.status, 204) << one.body;
  json cfg = Beat("w1", "1.0.0");
  EXPECT_EQ(cfg["target_version"], "2.0.0") << cfg.dump();
  EXPECT_EQ(cfg["target_asset_url"], reg_->Base() + "/2.0.0/salverin-worker_linux_amd64");
  EXPECT_EQ(cfg["target_sha256"], base::Sha256Hex("two"));

  // w1 is already moving; w2 is asked; w3 is current.
  Reply all = Do("POST", "/workers/update-outdated");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json(),
            (json{{"version", "2.0.0"},
                  {"requested", {"w2"}},
                  {"skipped", {{{"worker_id", "w1"}, {"reason", "already updating"}}}}}))
      << all.body;
  EXPECT_EQ(Beat("w2", "1.0.0")["target_version"], "2.0.0");
  EXPECT_FALSE(Beat("w3", "2.0.0").contains("target_version"));
}

SALVERIN_STORE_ENGINES(ReleaseRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::releases_test

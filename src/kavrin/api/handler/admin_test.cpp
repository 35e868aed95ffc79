// Status, client configuration, the settings document and the server's own settings over
// loopback on a real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "base/fs.h"
#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using hubtest::HubTest;
using hubtest::Reply;
using namespace std::chrono_literals;

class AdminTest : public HubTest {};

// Two watching here and three workers in FakeWorkers: the counts differ, so a mix-up of the two in
// an answer fails the test.
class FakeTracker : public SessionTracker {
 public:
  bool Streaming(std::string_view, std::string_view) override { return false; }
  int64_t Watching() override { return 2; }
};

// The status route's update_available comes from Available; the other methods return empty results
// to complete the interface.
class FakeUpdates : public UpdateChecker {
 public:
  bool Available() override { return true; }
  updates::Status Status() override { return {}; }
  updates::Status Check(const base::Context&) override { return {}; }
  base::Result<updates::Prefs> SetPrefs(std::string_view, bool) override {
    return updates::Prefs{};
  }
  base::Status Install(const base::Context&) override { return base::Ok(); }
};

class FakeWorkers : public WorkerHub {
 public:
  std::vector<WorkerInfo> Workers() override { return {{"w1"}, {"w2"}, {"w3"}}; }
  void ServeHTTP(ResponseWriter& w, Request&) override { ReplyText(w, 401, "unauthorized"); }
};

// Reports a linked library throughout, also when Push fails, because WorkflowSync keeps its flag
// meaningful on an error.
class FakeSync : public WorkflowSync {
 public:
  std::pair<bool, base::Status> Pull(const base::Context&) override { return {true, base::Ok()}; }
  std::pair<bool, base::Status> Push(const base::Context&, const settings::Settings&,
                                     const settings::Settings&) override {
    if (refuse) return {true, std::unexpected(base::Error("sheet workflow is busy"))};
    return {true, base::Ok()};
  }
  // Atomic because the test changes it while the hub's requests run on another thread; the
  // counters in the other fakes and tests are atomic for the same reason.
  std::atomic<bool> refuse{false};
};

class FakeTV : public LiveTV {
 public:
  void Invalidate() override { ++resets; }
  std::atomic<int> resets{0};
};

// nlohmann::json keeps the members of an object sorted by name, so the result is alphabetical
// whatever order the server wrote. Expected lists must be sorted too. An array would make key()
// throw.
std::vector<std::string> Keys(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_P(AdminTest, StatusAndConfigHaveExactlyTheirKeys) {
  ServerControl control;
  std::atomic<bool> listening{false};
  // Holds listening by reference, so no request may ask for the status once the test body has
  // ended.
  control.urls = [&] {
    return listening ? std::vector<std::string>{"http://192.168.1.5:34200"}
                     : std::vector<std::string>{};
  };
  // The password is what makes admins_need_passwords true further down; the bare hub, which sets
  // none up, answers false.
  OwnerWithPassword();
  Serve({StatusRoutes({.settings = settings_.get(),
                       .updates = std::make_shared<FakeUpdates>(),
                       .live = std::make_shared<FakeTracker>(),
                       .workers = std::make_shared<FakeWorkers>(),
                       .urls = control.urls,
                       .version = "1.2.3",
                       .notice = "demo"})});

  auto s = Do("GET", "/kavrin/v1/status");
  ASSERT_EQ(s.status, 200) << s.body;
  auto j = s.Json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"instance", "name", "update_available", "urls",
                                               "version", "watching", "workers"}));
  // The instance is an identifier of 32 characters that has to stay the same from one request to
  // the next.
  EXPECT_EQ(j["instance"].get<std::string>().size(), 32u);
  EXPECT_EQ(Do("GET", "/kavrin/v1/status").Json()["instance"], j["instance"]);
  // Before the listener is up the answer holds an empty array, not null and not a missing key, so
  // clients can loop over it without a check.
  EXPECT_TRUE(j["urls"].is_array());
  EXPECT_TRUE(j["urls"].empty());
  EXPECT_EQ(j["name"], "Den");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["watching"], 2);
  EXPECT_EQ(j["workers"], 3);
  // The status calls urls for each answer. A list copied when the routes were mounted would stay
  // empty after this.
  listening = true;
  EXPECT_EQ(Do("GET", "/kavrin/v1/status").Json()["urls"],
            nlohmann::json::array({"http://192.168.1.5:34200"}));

  auto c = Do("GET", "/kavrin/v1/config");
  ASSERT_EQ(c.status, 200) << c.body;
  j = c.Json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"admins_need_passwords", "demo_notice",
                                               "devices_required", "join", "metadata", "name",
                                               "tmdb_enabled", "tmdb_image_base", "worker_count"}));
  EXPECT_EQ(j["admins_need_passwords"], true);
  EXPECT_EQ(j["demo_notice"], "demo");
  EXPECT_EQ(j["devices_required"], true);
  EXPECT_EQ(j["join"], "approved");
  EXPECT_TRUE(j["metadata"].is_object());
  EXPECT_EQ(j["tmdb_enabled"], false);
  EXPECT_FALSE(j["tmdb_image_base"].get<std::string>().ends_with("/"));
  EXPECT_EQ(j["worker_count"], 3);

  Trust("127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/config").Json()["devices_required"], false);
  EXPECT_EQ(Do("GET", "/kavrin/v1/config", "", {{"X-Forwarded-For", "127.0.0.1"}})
                .Json()["devices_required"],
            true);
}

TEST_P(AdminTest, BareHubAnswersNeutralValues) {
  // None of the optional parts are passed in, so every value below is what the routes fall back
  // to: an empty list, zero, false, "open" or an empty text.
  Start(false, true);
  auto j = Do("GET", "/kavrin/v1/status").Json();
  EXPECT_EQ(j["urls"], nlohmann::json::array());
  EXPECT_EQ(j["watching"], 0);
  EXPECT_EQ(j["workers"], 0);
  EXPECT_EQ(j["update_available"], false);
  j = Do("GET", "/kavrin/v1/config").Json();
  EXPECT_EQ(j["admins_need_passwords"], false);
  EXPECT_EQ(j["devices_required"], false);
  EXPECT_EQ(j["join"], "open");
  EXPECT_EQ(j["demo_notice"], "");
  // Without a server control the server settings do not exist.
  auto r = Do("GET", "/kavrin/v1/settings/server");
  EXPECT_EQ(r.status, 404);
  // The plain text reply for a path that isn't mounted, not the JSON error that the hub's own
  // refusals carry.
  EXPECT_EQ(r.body, "404 page not found\n");
}

// No answer ever carries a secret, whatever is stored.
void ExpectNoSecrets(const Reply& r) {
  // The field names are searched with both quotes, so flags such as "opensubtitles_password_set"
  // don't match. The last two entries are parts of the stored values and would find a secret under
  // any other name; "s3cret" also covers the API key "os-s3cret".
  for (const char* secret : {"\"tmdb_key\"", "\"password\"", "\"api_key\"", "s3cret", "tmdb-own"}) {
    auto at = r.body.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " in " << r.body.substr(at == std::string::npos ? 0 : at - 80, 160);
  }
}

TEST_P(AdminTest, SettingsSecretsAreWriteOnly) {
  Start(false);
  // The blanks around the TMDB key are deliberate: the stored key must come out as "tmdb-own".
  const std::string put =
      R"({"metadata":{"tmdb_key":" tmdb-own ","opensubtitles":{"username":"ada",)"
      R"("password":"s3cret","api_key":"os-s3cret"}}})";
  auto r = Do("PUT", "/kavrin/v1/settings", put);
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectNoSecrets(r);
  EXPECT_EQ(r.Json()["values"]["metadata"]["opensubtitles"]["username"], "ada");
  // The answers can't show what was stored, so the secrets are read from the settings service
  // itself.
  EXPECT_EQ(settings_->Current().metadata.tmdb_key, "tmdb-own");
  EXPECT_EQ(settings_->Current().metadata.open_subtitles.password, "s3cret");
  ExpectNoSecrets(Do("GET", "/kavrin/v1/settings"));
  EXPECT_EQ(r.Json()["environment"]["opensubtitles_password_set"], true);
  EXPECT_EQ(r.Json()["environment"]["opensubtitles_api_key_set"], true);

  // Blank secrets sent back keep the stored ones.
  r = Do("PUT", "/kavrin/v1/settings",
         R"({"metadata":{"tmdb_key":"  ","opensubtitles":{"password":"","api_key":""}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A client that was never sent the secrets can only send back blanks, and taking those literally
  // would wipe the keys on any save. Two spaces count as blank too. Clearing therefore needs the
  // DELETE routes below.
  auto doc = settings_->Current();
  EXPECT_EQ(doc.metadata.tmdb_key, "tmdb-own");
  EXPECT_EQ(doc.metadata.open_subtitles.password, "s3cret");
  EXPECT_EQ(doc.metadata.open_subtitles.api_key, "os-s3cret");

  r = Do("DELETE", "/kavrin/v1/settings/metadata/tmdb-key");
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectNoSecrets(r);
  EXPECT_EQ(settings_->Current().metadata.tmdb_key, "");
  r = Do("DELETE", "/kavrin/v1/settings/metadata/opensubtitles");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared with a fresh OpenSubtitles, so the user name has to go along with the password and
  // the API key.
  EXPECT_EQ(settings_->Current().metadata.open_subtitles, settings::OpenSubtitles{});
  EXPECT_EQ(r.Json()["environment"]["opensubtitles_password_set"], false);
  EXPECT_EQ(r.Json()["environment"]["opensubtitles_api_key_set"], false);

  // A body that isn't JSON gets 400 and plain text. A readable body with a value out of range gets
  // 422 and a JSON error that starts with "invalid settings: ".
  r = Do("PUT", "/kavrin/v1/settings", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid settings body\n");
  r = Do("PUT", "/kavrin/v1/settings", R"({"library":{"index_interval_minutes":1}})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(r.Json()["error"]["message"].get<std::string>().starts_with("invalid settings: "));
}

TEST_P(AdminTest, FixedSettingsAreRefused) {
  // These two texts are set by the start-up when the environment decides a setting. The refusals
  // repeat them word for word, so the administrator sees which variable to change.
  AdminDeps admin = Admin();
  admin.env.tmdb_key_fixed = "TMDB_API_KEY";
  admin.env.update_check_fixed = "KAVRIN_UPDATE_CHECK=0";
  Serve({AdminRoutes(std::move(admin))}, false);
  // A fixed setting doesn't make the whole document read-only. A blank key means no change and
  // passes, while a different key or deleting the key is refused. For the update check, true
  // passes and false is refused.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"PUT", "/settings", R"({"metadata":{"tmdb_key":""}})", 200, ""},
      {"PUT", "/settings", R"({"metadata":{"tmdb_key":"other"}})", 422,
       "invalid settings: the TMDB key is fixed by TMDB_API_KEY"},
      {"DELETE", "/settings/metadata/tmdb-key", "", 422,
       "invalid settings: the TMDB key is fixed by TMDB_API_KEY"},
      {"PUT", "/settings", R"({"server":{"check_for_updates":true}})", 200, ""},
      {"PUT", "/settings", R"({"server":{"check_for_updates":false}})", 422,
       "invalid settings: checking for updates is turned off by KAVRIN_UPDATE_CHECK=0"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, "/kavrin/v1" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message);
    }
  }
  auto env = Do("GET", "/kavrin/v1/settings").Json()["environment"];
  EXPECT_EQ(env["tmdb_key_fixed"], "TMDB_API_KEY");
  // With no agents or subtitle providers to show, the lists are still arrays.
  EXPECT_EQ(env["metadata_agents"], nlohmann::json::array());
  EXPECT_EQ(env["subtitle_providers"], nlohmann::json::array());
}

TEST_P(AdminTest, SaveFansOut) {
  auto sync = std::make_shared<FakeSync>();
  auto tv = std::make_shared<FakeTV>();
  std::atomic<int> kicks{0};
  AdminDeps admin = Admin();
  admin.workflows = sync;
  admin.tv = tv;
  admin.kick = [&] { ++kicks; };
  Serve({AdminRoutes(std::move(admin))}, false);
  // Counts the stored Home rows. It starts at -1 so that a query that fails can't pass for a count
  // of 0 or 1.
  auto snapshots = [&] {
    int64_t n = -1;
    EXPECT_TRUE(
        GetPool().QueryRow(Ctx(), "select count(*) from recommendation_snapshots")->Scan({&n}));
    return n;
  };
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "insert into recommendation_snapshots (user_id, kind, rows) "
                             "values ($1, 'home', '[]')",
                             {Home()}));
  auto r = Do("PUT", "/kavrin/v1/settings", R"({"server":{"name":"Attic"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Renaming the server must leave the stored rows alone; the later change of row_limit drops
  // them, because they were built under the old recommendation settings.
  EXPECT_EQ(snapshots(), 1);
  // With nothing to warn about, the key is left out and not sent as an empty array.
  EXPECT_FALSE(r.Json().contains("warnings"));
  EXPECT_EQ(r.Json()["environment"]["salverin_linked"], true);
  r = Do("PUT", "/kavrin/v1/settings", R"({"recommendations":{"row_limit":12}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(snapshots(), 0);
  // Two saves, so two of each: the tuner caches are dropped and the kick is given after a save
  // whatever part of the document it changed.
  EXPECT_EQ(tv->resets, 2);
  EXPECT_EQ(kicks, 2);

  // The farm is told after the document is stored, so its refusal can't undo the save. The answer
  // stays 200 and carries the farm's message as a warning, and chapters is off here all the same.
  sync->refuse = true;
  r = Do("PUT", "/kavrin/v1/settings", R"({"analysis":{"chapters":false}})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Json()["warnings"].size(), 1u);
  EXPECT_EQ(r.Json()["warnings"][0],
            "Saved here, but Salverin did not take the change: sheet workflow is busy");
  EXPECT_FALSE(settings_->Current().analysis.chapters);
}

TEST_P(AdminTest, ConcurrentPartialChangesBothSurvive) {
  Start(false);
  // Name and days are new in each round, so a lost change shows as the value of the round before:
  // if the name were lost in round 1, the document would still say "Den 0".
  for (int round = 0; round < 5; ++round) {
    std::string name = "Den " + std::to_string(round);
    int64_t days = 10 + round;
    // Each request changes one member of a copy of the current document and stores the whole copy.
    // If both copied the same document at once, the later save would put the other's member back;
    // settings_mu_ keeps copying and storing together.
    std::thread a([&] {
      EXPECT_EQ(
          Do("PUT", "/kavrin/v1/settings", nlohmann::json{{"server", {{"name", name}}}}.dump())
              .status,
          200);
    });
    std::thread b([&] {
      EXPECT_EQ(Do("PUT", "/kavrin/v1/settings",
                   nlohmann::json{{"library", {{"trash_days", days}}}}.dump())
                    .status,
                200);
    });
    a.join();
    b.join();
    auto doc = settings_->Current();
    EXPECT_EQ(doc.server.name, name);
    EXPECT_EQ(doc.library.trash_days, days);
  }
}

// ---- the server's own settings ----

class ServerSettingsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that call, so it has to be
    // checked here. farm_ then stays null, and TearDown relies on that.
    if (IsSkipped() || HasFatalFailure()) return;
    data_ = key_dir_ / "data";
    std::filesystem::create_directories(data_);
    ASSERT_TRUE(base::fs::WriteAtomic((data_ / "server.json").string(), kStored, 0600));
    control_.data_dir = data_.string();
    // Port and local_worker repeat what kStored says, so a request that sends them back counts as
    // no change.
    control_.current.port = 34200;
    control_.current.salverin = "builtin";
    control_.current.local_worker = true;
    // Maps a setting to the text that a refusal names as its cause.
    control_.current.fixed["local_worker"] = "LOCAL_WORKER=1";
    control_.service = "systemd";
    control_.probe = ProbeSalverin;
    // Only counts. The hub goes on running after a "restart", so a test can make several changes
    // in a row.
    control_.restart = [this] { ++restarts_; };

    // A farm coordinator that answers its configuration.
    base::http::Router& farm = farm_router_;
    // Runs on the farm's own thread, hence the lock around probed_. The body doesn't matter to the
    // probe, which accepts any status below 300.
    farm.Get("/salverin/v1/config", [this](ResponseWriter& w, Request& r) {
      std::lock_guard l(mu_);
      probed_.push_back(r.url.path);
      ReplyText(w, 200, "{}");
    });
    farm_ = std::make_unique<base::http::Server>(farm.AsHandler());
    // Port 0 lets the system choose a free port; tests read the real one from Addr().
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    farm_listener_ = std::move(*l);
    farm_thread_ = std::thread([this] { (void)farm_->Serve(*farm_listener_); });
    AdminDeps admin = Admin();
    admin.control = &control_;
    Serve({AdminRoutes(std::move(admin))}, false);
  }
  // farm_ is null when SetUp stopped early. Otherwise Close has to come before join, because the
  // thread stays in Serve until then. The wait for restarts ends as soon as the expected number is
  // reached, at the latest after 1000 pauses of 10 ms, about ten seconds.
  void TearDown() override {
    if (farm_) {
      farm_->Close();
      farm_thread_.join();
    }
    // A restart runs on its own thread after the answer.
    for (int i = 0; i < 1000 && restarts_ < expected_restarts_; ++i)
      std::this_thread::sleep_for(10ms);
    HubTest::TearDown();
  }
  // A missing file reads as an empty text, which fails the comparison with kStored.
  std::string Stored() { return base::fs::ReadFile((data_ / "server.json").string()).value_or(""); }

  // The last two members can't be changed through the server settings. They are here to show that
  // a save keeps what it doesn't know. Tests compare the text byte for byte, so even rewriting the
  // file with other spacing would be noticed.
  static constexpr const char* kStored =
      "{\n  \"port\": 34200,\n  \"local_worker\": true,\n  \"update_channel\": \"beta\",\n"
      "  \"auto_update\": true\n}";
  std::filesystem::path data_;
  ServerControl control_;
  std::atomic<int> restarts_{0};
  // Raised by a test after an accepted change, so that TearDown doesn't take the fixture apart
  // while the restart thread still has to touch restarts_.
  int expected_restarts_ = 0;
  base::http::Router farm_router_;
  std::unique_ptr<base::http::Server> farm_;
  base::net::ListenerPtr farm_listener_;
  std::thread farm_thread_;
  std::mutex mu_;
  std::vector<std::string> probed_;
};

TEST_P(ServerSettingsTest, RefusalsAndNoChangesLeaveTheFileAlone) {
  // Equal values count as no change, after tidying: " builtin/ " becomes "builtin", and a null
  // port is the same as none. A fixed setting may be sent with the value it has. A share map needs
  // both sides, and as absolute paths. Nothing answers on port 1, so that probe fails, and its
  // message shows the address with "/salverin/v1" added.
  struct Case {
    std::string body;
    int status;
    std::string message;  // the error message, or "" for {"restarting": false}
  } cases[] = {
      {"{}", 200, ""},
      {R"({"port":34200,"salverin":" builtin/ ","local_worker":true})", 200, ""},
      {R"({"port":null})", 200, ""},
      {R"({"port":70000})", 422, "invalid settings: the port must be between 1 and 65535"},
      {R"({"port":0})", 422, "invalid settings: the port must be between 1 and 65535"},
      {R"({"local_worker":false})", 422,
       "invalid settings: local_worker is fixed by LOCAL_WORKER=1"},
      {R"({"salverin":"ftp://farm"})", 422,
       "invalid settings: the Salverin address must be an http or https URL"},
      {R"({"share_map":{"kavrin":"/media","salverin":""}})", 422, ""},
      {R"({"share_map":{"kavrin":"media","salverin":"/mnt"}})", 422, ""},
      {R"({"salverin":"http://127.0.0.1:1"})", 422,
       "invalid settings: Salverin did not answer at http://127.0.0.1:1/salverin/v1"},
      {R"({"playback_engine":"kavrin"})", 200, ""},
      {R"({"playback_engine":"farm"})", 422,
       "invalid settings: the playback engine must be kavrin or salverin"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/kavrin/v1/settings/server", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json()["restarting"], false) << c.body;
      EXPECT_EQ(r.Json()["settings"]["port"], 34200);
    } else if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message);
    } else {
      EXPECT_TRUE(r.Json()["error"]["message"].get<std::string>().starts_with("invalid settings: "))
          << r.body;
    }
    // Checked for the accepted requests as well: a request that changes nothing must not write the
    // file.
    EXPECT_EQ(Stored(), kStored) << c.body;
  }
  auto bad = Do("PUT", "/kavrin/v1/settings/server", R"({"port":"80"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid server settings body\n");
  EXPECT_EQ(restarts_, 0);

  auto g = Do("GET", "/kavrin/v1/settings/server").Json();
  EXPECT_EQ(g["service"], "systemd");
  EXPECT_EQ(g["fixed"]["local_worker"], "LOCAL_WORKER=1");
  // A share map that was never set is shown as a pair of blanks, so the page has both fields to
  // fill in.
  EXPECT_EQ(g["share_map"], (nlohmann::json{{"kavrin", ""}, {"salverin", ""}}));
}

TEST_P(ServerSettingsTest, AcceptedChangeIsProbedStoredAndRestarts) {
  std::string addr = "http://" + farm_listener_->Addr();
  auto r = Do("PUT", "/kavrin/v1/settings/server",
              nlohmann::json{{"salverin", addr + "/"}, {"port", 34300}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Set only once the change is known to be accepted; otherwise TearDown would wait its full time
  // for a restart that isn't coming.
  expected_restarts_ = 1;
  EXPECT_EQ(r.Json()["restarting"], true);
  // The closing slash is dropped and "/salverin/v1" added before the address is probed and stored.
  // The probe then adds "/config", which gives the path recorded below.
  EXPECT_EQ(r.Json()["settings"]["salverin"], addr + "/salverin/v1");
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(probed_, std::vector<std::string>{"/salverin/v1/config"});
  }
  auto stored = nlohmann::json::parse(Stored());
  EXPECT_EQ(stored["port"], 34300);
  EXPECT_EQ(stored["salverin"], addr + "/salverin/v1");
  EXPECT_EQ(stored["update_channel"], "beta");
  EXPECT_EQ(stored["auto_update"], true);
  // Replacing the file must keep it readable by its owner alone; the mask removes the file type
  // bits from the mode.
  struct stat st;
  ASSERT_EQ(::stat((data_ / "server.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The new port is shown at once, although nothing has restarted: the current settings are
  // updated with the save.
  EXPECT_EQ(Do("GET", "/kavrin/v1/settings/server").Json()["port"], 34300);

  // Back to the built-in farm: not probed.
  r = Do("PUT", "/kavrin/v1/settings/server", R"({"salverin":"builtin"})");
  EXPECT_EQ(r.status, 200) << r.body;
  expected_restarts_ = 2;
  std::lock_guard l(mu_);
  EXPECT_EQ(probed_.size(), 1u);
}

// The playback engine is stored and taken at the restart; switching back leaves it out of the
// file again. The environment's choice holds over the page's.
TEST_P(ServerSettingsTest, ThePlaybackEngineIsStoredForTheRestart) {
  EXPECT_EQ(Do("GET", "/kavrin/v1/settings/server").Json()["playback_engine"], "kavrin");
  auto r = Do("PUT", "/kavrin/v1/settings/server", R"({"playback_engine":"salverin"})");
  ASSERT_EQ(r.status, 200) << r.body;
  expected_restarts_ = 1;
  EXPECT_EQ(r.Json()["restarting"], true);
  EXPECT_EQ(r.Json()["settings"]["playback_engine"], "salverin");
  EXPECT_EQ(nlohmann::json::parse(Stored())["playback_engine"], "salverin");
  // Reads the stored file the way the next start would, with nothing but the data folder in the
  // environment, so the file alone must bring the engine back.
  base::MapEnv env({{"DATA_DIR", data_.string()}});
  auto resolved = config::ResolveServer(data_.string(), 0, env);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->playback_engine, "salverin");

  r = Do("PUT", "/kavrin/v1/settings/server", R"({"playback_engine":"kavrin"})");
  ASSERT_EQ(r.status, 200) << r.body;
  expected_restarts_ = 2;
  // "kavrin" is also the answer when the file names no engine, so the default is stored by leaving
  // the member out.
  EXPECT_FALSE(nlohmann::json::parse(Stored()).contains("playback_engine")) << Stored();

  {
    // The server is running and its handlers read current under this mutex, so the test has to
    // hold it for the change as well.
    std::lock_guard l(control_.mu);
    control_.current.fixed["playback_engine"] = "PLAYBACK_ENGINE=kavrin";
  }
  r = Do("PUT", "/kavrin/v1/settings/server", R"({"playback_engine":"salverin"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"],
            "invalid settings: playback_engine is fixed by PLAYBACK_ENGINE=kavrin");
}

// The restart runs after the answer on the hub's own thread, and stopping the hub waits for it.
TEST_P(ServerSettingsTest, StoppingTheHubWaitsForTheRestart) {
  // Takes the place of the counter from SetUp before any change is sent. The pause makes it likely
  // that the restart is still running when the hub goes; a hub that didn't wait would leave the
  // count at 0.
  control_.restart = [this] {
    std::this_thread::sleep_for(100ms);
    ++restarts_;
  };
  auto r = Do("PUT", "/kavrin/v1/settings/server", R"({"port":34302})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["restarting"], true);
  expected_restarts_ = 1;
  // Requests end first, then the server goes, then the hub. Destroying the hub takes the
  // administration module with it, whose std::jthread joins in its destructor.
  server_->Close();
  thread_.join();
  server_.reset();
  hub_.reset();
  EXPECT_EQ(restarts_, 1);
}

TEST_P(ServerSettingsTest, NoRestartNoChange) {
  // The port itself is valid, so the refusal comes from the missing restart alone: a stored change
  // that can't take effect would leave file and server at odds.
  control_.restart = nullptr;
  auto r = Do("PUT", "/kavrin/v1/settings/server", R"({"port":34301})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.Json()["error"]["message"], "invalid settings: this server can't restart itself");
  EXPECT_EQ(Stored(), kStored);
}

KAVRIN_STORE_ENGINES(AdminTest);
KAVRIN_STORE_ENGINES(ServerSettingsTest);

}  // namespace
}  // namespace kavrin::handler

#include "kavrin/api/handler/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/net/net.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/api/handler/redact.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/preview/markers.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using hubtest::Reply;

using namespace std::chrono_literals;
using base::http::Request;
using base::http::ResponseWriter;

// ---- replies ----

class RecordingWriter : public ResponseWriter {
 public:
  base::http::Header& Headers() override { return h; }
  void WriteHeader(int s) override {
    if (code == 0) code = s;
  }
  base::Status Write(std::string_view d) override {
    if (code == 0) code = 200;
    body += d;
    return {};
  }
  base::Status Flush() override { return {}; }
  int StatusCode() const override { return code; }
  int64_t Written() const override { return static_cast<int64_t>(body.size()); }
  base::http::Header h;
  int code = 0;
  std::string body;
};

TEST(Replies, JSONEscapesHTMLAndEndsWithLineFeed) {
  RecordingWriter w;
  ReplyJSON(w, 201, nlohmann::json{{"a", "<b>&"}});
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
}

const base::Sentinel kLookalikeNotFound{"not found"};
const std::string kDiskFull =
    "The server's disk is full, so this could not be saved. Free some space and try again.";

TEST(Replies, ErrorStatusTable) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {"bad request with detail", base::WithDetail(ErrBadRequest, "invalid body"), 400,
       "bad request: invalid body"},
      {"not found wins over salverin",
       base::Join({base::Wrap(store::ErrNotFound, "load"), ErrSalverin.ToError()}), 404, ""},
      {"salverin alone", base::WithDetail(ErrSalverin, "down"), 503, "salverin: down"},
      {"same text, other value", kLookalikeNotFound.ToError(), 500, "not found"},
      {"plain error", base::Error("boom"), 500, "boom"},
      {"deeply wrapped", base::Wrap(base::Wrap(store::ErrLastAdmin, "a"), "b"), 409, ""},
      {"last profile", store::ErrLastProfile.ToError(), 409, ""},
      {"already exists", base::Wrap(store::ErrAlreadyExists, "create library"), 409, ""},
      {"unknown field", base::WithDetail(store::ErrUnknownField, "\"colour\""), 400, ""},
      {"unknown quality", base::WithDetail(hls::ErrUnknownQuality, "\"4k\""), 404,
       "unknown quality: \"4k\""},
      {"rejected settings",
       base::WithDetail(settings::ErrRejectedSettings,
                        "index interval must be between 5 and 10080"),
       422, "invalid settings: index interval must be between 5 and 10080"},
      {"salverin before rejected settings",
       base::Join({settings::ErrRejectedSettings.ToError(), ErrSalverin.ToError()}), 503, ""},
      {"job not found", base::Wrap(store::ErrJobNotFound, "cancel"), 404, ""},
      {"invalid intro results", base::Wrap(preview::ErrInvalidIntroResults, "store markers"), 400,
       "store markers: invalid intro results"},
      // A full disk, from a file write or either database, wrapped or joined, says so in a
      // sentence, whatever else the error is.
      {"file write on a full disk",
       base::Wrap(base::Error("write /data/settings.json: no space left on device"), "save"), 507,
       kDiskFull},
      {"SQLite full", base::Wrap(base::Error("database or disk is full"), "insert"), 507,
       kDiskFull},
      {"PostgreSQL full",
       base::Join({store::ErrNotFound.ToError(),
                   base::Error("could not extend file: No space left on device")}),
       507, kDiskFull},
      {"quota", base::Error("write x: disk quota exceeded"), 507, kDiskFull},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    WriteError(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.name;
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["error"]["message"], c.message.empty() ? c.err.Message() : c.message) << c.name;
  }
}

TEST(Replies, WaitText) {
  EXPECT_EQ(WaitText(30), "30 seconds");
  EXPECT_EQ(WaitText(60), "a minute");
  EXPECT_EQ(WaitText(61), "2 minutes");
  EXPECT_EQ(WaitText(900), "15 minutes");
}

// One rule for every credential a request target carries; everything else stays readable.
TEST(Redaction, CredentialsInPathsAndQueries) {
  struct Case {
    const char* method;
    const char* target;
    const char* logged;
  } cases[] = {
      {"GET", "/kavrin/v1/devices/pair/Zq3-_x", "/kavrin/v1/devices/pair/-"},
      {"GET", "/kavrin/v1//devices//pair/Zq3-_x/", "/kavrin/v1//devices//pair/-/"},
      // Every method, and the path as a clean reads it.
      {"HEAD", "/kavrin/v1/devices/pair/Zq3-_x", "/kavrin/v1/devices/pair/-"},
      {"DELETE", "/kavrin/v1/devices/pair/Zq3-_x", "/kavrin/v1/devices/pair/-"},
      {"GET", "/kavrin/v1/devices/./pair/Zq3-_x", "/kavrin/v1/devices/./pair/-"},
      {"GET", "/kavrin/v1/devices/pair/x/../Zq3-_x", "/kavrin/v1/devices/pair/x/../-"},
      {"GET", "/kavrin/v1/x/../devices/pair/Zq3-_x", "/kavrin/v1/x/../devices/pair/-"},
      {"GET", "/x/../kavrin/v1/devices/pair/Zq3-_x", "/x/../kavrin/v1/devices/pair/-"},
      {"GET", "/kavrin/v1/sessions/./S1", "/kavrin/v1/sessions/./-"},
      {"POST", "/kavrin/v1/devices/pair/approve", "/kavrin/v1/devices/pair/approve"},
      {"POST", "/kavrin/v1/sessions/S1/heartbeat", "/kavrin/v1/sessions/-/heartbeat"},
      {"POST", "/kavrin/v1/sessions/S1/end", "/kavrin/v1/sessions/-/end"},
      {"GET", "/kavrin/v1/stream/F1/film.mkv?s=S1", "/kavrin/v1/stream/F1/film.mkv?s=-"},
      {"GET", "/kavrin/v1/hls/F1/master.m3u8?caps=h264%2Caac&s=S1",
       "/kavrin/v1/hls/F1/master.m3u8?caps=h264%2Caac&s=-"},
      {"GET", "/kavrin/v1/hls/F1/v0/index.m3u8?s=S1&s=S2",
       "/kavrin/v1/hls/F1/v0/index.m3u8?s=-&s=-"},
      {"GET", "/kavrin/v1/files/F1/subtitles/2?s=S1", "/kavrin/v1/files/F1/subtitles/2?s=-"},
      {"GET", "/setup?token=T1", "/setup?token=-"},
      {"GET", "/kavrin/v1/users/U1/preferences", "/kavrin/v1/users/U1/preferences"},
      {"GET", "/kavrin/v1/movies?sort=title&ss=x", "/kavrin/v1/movies?sort=title&ss=x"},
      {"GET", "/sessions/S1", "/sessions/S1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactedTarget(c.method, c.target), c.logged) << c.target;
  }
}

// ---- the hub over loopback ----

// The access log shows no credential of any route that carries one in its path or query.
TEST_P(HubTest, AccessLogShowsNoCredential) {
  std::string owner = OwnerWithPassword();
  auto mu = std::make_shared<std::mutex>();
  auto logged = std::make_shared<std::vector<std::string>>();
  HubDeps deps = Deps();
  deps.access_log = [mu, logged](const base::http::AccessEntry& e) {
    std::lock_guard lock(*mu);
    logged->push_back(e.method + " " + e.path);
  };
  Serve(std::move(deps), ServerModules());
  auto pair = Do("POST", "/kavrin/v1/devices/pair");
  ASSERT_EQ(pair.status, 201) << pair.body;
  const std::string poll = pair.Json()["poll"];
  const std::string session = "4f1c2b7a-session";
  const std::string file = "00000000-0000-0000-0000-0000000000f1";
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/kavrin/v1/devices/pair/" + poll},
      {"HEAD", "/kavrin/v1/devices/pair/" + poll},
      {"GET", "/kavrin/v1/devices/./pair/" + poll},
      {"GET", "/kavrin/v1/devices/pair/x/../" + poll},
      {"POST", "/kavrin/v1/sessions/" + session + "/heartbeat"},
      {"POST", "/kavrin/v1/sessions/" + session + "/end"},
      {"GET", "/kavrin/v1/stream/" + file + "/film.mkv?s=" + session},
      {"GET", "/kavrin/v1/hls/" + file + "/master.m3u8?s=" + session},
      {"GET", "/kavrin/v1/hls/" + file + "/v0/index.m3u8?s=" + session},
      {"GET", "/kavrin/v1/hls/" + file + "/v0/seg-1.ts?s=" + session},
      {"GET", "/kavrin/v1/files/" + file + "/subtitles/2?s=" + session},
      {"GET", "/kavrin/v1/files/" + file + "/trickplay.bif?s=" + session},
  };
  for (const auto& [method, path] : requests) (void)Do(method, path);
  // The line is written once the answer is out: wait for all of them.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(*mu);
      if (logged->size() >= requests.size() + 1) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(*mu);
  ASSERT_EQ(logged->size(), requests.size() + 1);
  for (const auto& line : *logged) {
    EXPECT_EQ(line.find(poll), std::string::npos) << line;
    EXPECT_EQ(line.find(session), std::string::npos) << line;
  }
  EXPECT_NE(std::find(logged->begin(), logged->end(), "GET /kavrin/v1/devices/pair/-"),
            logged->end());
  EXPECT_NE(std::find(logged->begin(), logged->end(), "POST /kavrin/v1/sessions/-/heartbeat"),
            logged->end());
}

TEST_P(HubTest, HealthUnknownPathsMethodsAndPanics) {
  Start();
  auto h = Do("GET", "/healthz");
  EXPECT_EQ(h.status, 204);
  EXPECT_EQ(h.header.Get("X-Kavrin-Version"), "1.2.3");

  // Inside the group an unknown path passes the gate first.
  EXPECT_EQ(Do("GET", "/kavrin/v1/nope").status, 403);
  Trust("127.0.0.0/8");
  auto nf = Do("GET", "/kavrin/v1/nope");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/").status, 404);

  EXPECT_EQ(Do("PUT", "/kavrin/v1/devices/current").status, 405);
  EXPECT_EQ(Do("GET", "/somewhere").body, "web app\n");

  EXPECT_EQ(Do("GET", "/boom").status, 500);
  EXPECT_EQ(Do("GET", "/healthz").status, 204);
}

// A hub built from modules serves their routes only: a module left out leaves its routes
// unknown, and the scan route stands without the catalogue.
TEST_P(HubTest, HubServesTheModulesItIsGiven) {
  auto scan = [](ResponseWriter& w, Request& r) {
    ReplyText(w, 202, "scanning " + r.PathValue("id"));
  };
  std::vector<ModuleFactory> modules;
  modules.push_back(StatusRoutes({.version = "9.9"}));
  modules.push_back(LibraryRoutes({.scan_library = scan}));
  Serve(Deps(false), std::move(modules));

  auto status = Do("GET", "/kavrin/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.Json()["version"], "9.9");
  EXPECT_EQ(Do("GET", "/healthz").header.Get("X-Kavrin-Version"), "1.2.3");
  auto scanned = Do("POST", "/kavrin/v1/libraries/L/scan");
  EXPECT_EQ(scanned.status, 202);
  EXPECT_EQ(scanned.body, "scanning L\n");
  for (const char* path : {"/kavrin/v1/users", "/kavrin/v1/libraries", "/kavrin/v1/settings"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_P(HubTest, DeviceGate) {
  Start();
  // No owner yet.
  auto r = Do("GET", "/kavrin/v1/devices/current");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Json()["error"]["code"], "no_owner");

  std::string owner = OwnerWithPassword();
  r = Do("GET", "/kavrin/v1/devices/current");
  // The owner cache holds a "no" for up to 3 s.
  for (int i = 0; i < 40 && r.status == 403; ++i) {
    std::this_thread::sleep_for(100ms);
    r = Do("GET", "/kavrin/v1/devices/current");
  }
  ASSERT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"]["code"], "device_required");
  EXPECT_EQ(r.Json()["error"]["expired"], false);

  // A genuine token whose hour has passed.
  std::string access = JoinedDevice(owner);
  skew_ = 2 * 3600;
  r = Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"]["expired"], true);
  skew_ = 0;
  r = Do("GET", "/kavrin/v1/devices/current", "", {{"Cookie", "kavrin_device=" + access}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["name"], "Laptop");
  // A forged one.
  r = Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer x" + access}});
  EXPECT_EQ(r.Json()["error"]["expired"], false);

  // The worker token passes only where workers call.
  r = Do("GET", "/kavrin/v1/users", "", {{"Authorization", "Bearer worker-secret"}});
  EXPECT_EQ(r.status, 401);

  // Trusted networks, never through a proxy header.
  Trust("10.0.0.0/8, 127.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/users").status, 200);
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    EXPECT_EQ(Do("GET", "/kavrin/v1/users", "", {{h, "127.0.0.1"}}).status, 401) << h;
  }
  // A change applies to the very next request.
  Trust("10.0.0.0/8");
  EXPECT_EQ(Do("GET", "/kavrin/v1/users").status, 401);
  Trust("127.0.0.1");
  EXPECT_EQ(Do("GET", "/kavrin/v1/users").status, 200);
  Trust("");

  // Open paths and preflights need nothing.
  auto admins = Do("GET", "/kavrin/v1/devices/admins");
  EXPECT_EQ(admins.status, 200);
  EXPECT_EQ(admins.Json()["server"], "Den");
  EXPECT_EQ(Do("OPTIONS", "/kavrin/v1/users").status, 405);
}

TEST_P(HubTest, RefusedSettingsAnswer422AndKeepTheTrustedNetworks) {
  OwnerWithPassword();
  Start();
  Trust("127.0.0.0/8");
  settings::Settings doc = settings_->Current();
  doc.server.trusted_networks = "127.0.0.0/8, nonsense";
  auto refused = settings_->Update(Ctx(), doc);
  ASSERT_FALSE(refused);
  RecordingWriter w;
  WriteError(w, refused.error());
  EXPECT_EQ(w.code, 422) << w.body;
  EXPECT_EQ(Do("GET", "/kavrin/v1/users").status, 200);
}

TEST_P(HubTest, DevicesNotRequiredStillResolveTheDevice) {
  std::string owner = OwnerWithPassword();
  Start(/*require_devices=*/false);
  EXPECT_EQ(Do("GET", "/kavrin/v1/users").status, 200);
  std::string access = JoinedDevice(owner);
  auto r = Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.Json().contains("last_seen"));
}

TEST_P(HubTest, JoinWithPasswordAndLimiter) {
  std::string owner = OwnerWithPassword();
  Start();
  auto r = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["device"]["name"], "Laptop");
  EXPECT_FALSE(j["access_token"].get<std::string>().empty());
  EXPECT_EQ(j["refresh_token"].get<std::string>().size(), 43u);
  auto cookies = r.header.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("kavrin_device="));
  EXPECT_NE(cookies[1].find("Path=/kavrin/v1/devices/refresh"), std::string::npos);

  for (int i = 0; i < 4; ++i) {
    r = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "wrong"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Json()["error"]["code"], "wrong_password");
  }
  r = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "wrong"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header.Get("Retry-After"), "30");
  EXPECT_EQ(r.Json()["error"]["code"], "too_many_attempts");
  EXPECT_EQ(r.Json()["error"]["retry_after_s"], 30);
  EXPECT_EQ(r.Json()["error"]["message"], "Too many tries. Try again in 30 seconds.");
  // Locked: even the right password waits.
  EXPECT_EQ(Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse")).status, 429);

  // Unknown admins and bad bodies.
  r = Do("POST", "/kavrin/v1/devices/join", JoinBody("nobody", "x"));
  EXPECT_EQ(r.Json()["error"]["code"], "not_an_admin");
  r = Do("POST", "/kavrin/v1/devices/join", "{nope");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"]["message"], "bad request: invalid body");
}

TEST_P(HubTest, OpenJoinAndNameCut) {
  Start(true, /*open_join=*/true);
  auto r = Do("POST", "/kavrin/v1/devices/join", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["device"]["name"], "Web browser");
  r = Do("POST", "/kavrin/v1/devices/join",
         nlohmann::json{{"name", "  " + std::string(58, 'a') + "éé  "}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["device"]["name"], std::string(58, 'a') + "é");
}

TEST_P(HubTest, RefreshRotationAndGrace) {
  std::string owner = OwnerWithPassword();
  Start();
  auto joined = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse")).Json();
  std::string refresh = joined["refresh_token"];
  std::string body = nlohmann::json{{"refresh_token", refresh}}.dump();

  auto first = Do("POST", "/kavrin/v1/devices/refresh", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.Json()["refresh_token"], refresh);
  EXPECT_EQ(first.Json()["refresh_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(first.header.Values("Set-Cookie").size(), 2u);

  // Within the grace the replaced token gets the rotation's own answer again, once: it mints
  // nothing.
  auto again = Do("POST", "/kavrin/v1/devices/refresh", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["access_token"], first.Json()["access_token"]);
  EXPECT_EQ(again.Json()["refresh_token"], first.Json()["refresh_token"]);
  EXPECT_EQ(again.Json()["device"], first.Json()["device"]);
  // Then its access token alone.
  auto third = Do("POST", "/kavrin/v1/devices/refresh", body);
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.Json()["access_token"], first.Json()["access_token"]);
  EXPECT_EQ(third.Json()["refresh_token"], "");
  EXPECT_EQ(third.header.Values("Set-Cookie").size(), 1u);

  // After the grace the replaced token revokes the device's tokens, and the log says so.
  std::string lines;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  skew_ = 61;
  auto late = Do("POST", "/kavrin/v1/devices/refresh", body);
  base::log::SetSink({});
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.Json()["error"]["expired"], false);
  EXPECT_EQ(late.header.Values("Set-Cookie").size(), 2u);  // both cleared
  {
    std::lock_guard l(mu);
    EXPECT_NE(lines.find("a replaced refresh token was used again"), std::string::npos) << lines;
    EXPECT_NE(lines.find(joined["device"]["id"].get<std::string>()), std::string::npos) << lines;
    EXPECT_EQ(lines.find(refresh), std::string::npos) << lines;
  }
  std::string next = first.Json()["refresh_token"];
  EXPECT_EQ(
      Do("POST", "/kavrin/v1/devices/refresh", "", {{"Cookie", "kavrin_refresh=" + next}}).status,
      401);
  std::string access = first.Json()["access_token"];
  EXPECT_EQ(
      Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + access}}).status,
      401);
  EXPECT_EQ(Do("POST", "/kavrin/v1/devices/refresh", body).status, 401);

  // Another device rotates on through its cookie; no token at all is refused.
  auto other = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse")).Json();
  auto via_cookie = Do("POST", "/kavrin/v1/devices/refresh", "",
                       {{"Cookie", "kavrin_refresh=" + other["refresh_token"].get<std::string>()}});
  EXPECT_EQ(via_cookie.status, 200);
  EXPECT_EQ(Do("POST", "/kavrin/v1/devices/refresh").status, 401);
}

// A replaced token sent again inside the grace gets the rotation's answer once, and then its
// access token alone. Whoever copied a token cannot follow the rotation with it: a token that a
// replay handed out too gets no refresh token when it is replayed in turn, and after the grace
// any token the device gave up, not only the last, signs the device out. Its record stays, and
// none of its tokens works. Two tabs that race their refreshes hour after hour keep the device.
TEST_P(HubTest, ACopiedRefreshTokenCannotFollowTheRotation) {
  std::string owner = OwnerWithPassword();
  Start();
  auto refresh = [&](const std::string& token) {
    return Do("POST", "/kavrin/v1/devices/refresh",
              nlohmann::json{{"refresh_token", token}}.dump());
  };
  std::string lines;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  auto revoked = [&] {
    std::lock_guard l(mu);
    bool seen = lines.find("a replaced refresh token was used again") != std::string::npos;
    lines.clear();
    return seen;
  };
  // Each case: the device joins with r0 and rotates r0 -> r1; r0 comes again within the grace
  // (a second tab, or a thief that copied it) and gets the same answer, r1. Then the steps.
  struct Step {
    std::string token;  // r0, r1, r2 (the first step that answers a new refresh token names it)
    int skew;           // seconds after the start
    int status;
    bool new_refresh;  // the answer hands out a new refresh token (else none, or a 401)
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    bool signed_out;
  };
  const Case cases[] = {
      {"r1 rotated, then sent again within the grace: no r2 for the second",
       {{"r1", 0, 200, true}, {"r1", 0, 200, false}, {"r1", 61, 401, false}},
       true},
      {"r0 a second time within the grace", {{"r0", 0, 200, false}, {"r0", 61, 401, false}}, true},
      {"r0 after the grace, r1 rotated", {{"r1", 0, 200, true}, {"r0", 61, 401, false}}, true},
      {"two tabs racing again, then on as usual",
       {{"r1", 0, 200, true}, {"r1", 0, 200, false}, {"r2", 0, 200, true}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    skew_ = 0;
    auto joined = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse")).Json();
    std::string id = joined["device"]["id"];
    std::map<std::string, std::string> tokens = {{"r0", joined["refresh_token"]}};
    auto one = refresh(tokens["r0"]);
    ASSERT_EQ(one.status, 200) << one.body;
    tokens["r1"] = one.Json()["refresh_token"];
    auto replay = refresh(tokens["r0"]);
    ASSERT_EQ(replay.status, 200) << replay.body;
    EXPECT_EQ(replay.Json()["refresh_token"], tokens["r1"]);
    EXPECT_EQ(replay.Json()["access_token"], one.Json()["access_token"]);

    std::vector<std::string> access = {one.Json()["access_token"]};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      skew_ = s.skew;
      auto got = refresh(tokens[s.token]);
      ASSERT_EQ(got.status, s.status) << "step " << i << ": " << got.body;
      if (s.status != 200) continue;
      std::string next = got.Json()["refresh_token"];
      EXPECT_EQ(next.empty(), !s.new_refresh) << "step " << i;
      for (const auto& [name, t] : tokens) EXPECT_NE(next, t) << "step " << i << " gave " << name;
      if (s.new_refresh) tokens["r" + std::to_string(tokens.size())] = next;
      access.push_back(got.Json()["access_token"]);
    }
    EXPECT_EQ(revoked(), c.signed_out);
    auto kept = store_->profiles.GetDevice(Ctx(), id);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->revoked_at.has_value(), c.signed_out);
    if (!c.signed_out) continue;
    // None of the device's tokens works any more.
    for (const auto& [name, t] : tokens) EXPECT_EQ(refresh(t).status, 401) << name;
    for (const auto& a : access) {
      EXPECT_EQ(
          Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + a}}).status,
          401);
    }
  }
  base::log::SetSink({});
}

// A process that did not make the rotation cannot give its answer again: within the grace the
// replaced token gets one access token without a refresh token, and then that same answer.
TEST_P(HubTest, RefreshGraceAfterARestartMintsAtMostOneToken) {
  std::string owner = OwnerWithPassword();
  Start();
  auto joined = Do("POST", "/kavrin/v1/devices/join", JoinBody(owner, "correct horse")).Json();
  std::string body = nlohmann::json{{"refresh_token", joined["refresh_token"]}}.dump();
  auto first = Do("POST", "/kavrin/v1/devices/refresh", body);
  ASSERT_EQ(first.status, 200) << first.body;

  server_->Close();
  thread_.join();
  Start();
  auto once = Do("POST", "/kavrin/v1/devices/refresh", body);
  ASSERT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(once.Json()["refresh_token"], "");
  EXPECT_EQ(once.header.Values("Set-Cookie").size(), 1u);  // the refresh cookie stays as it is
  std::string access = once.Json()["access_token"];
  EXPECT_FALSE(access.empty());
  auto again = Do("POST", "/kavrin/v1/devices/refresh", body);
  EXPECT_EQ(again.Json()["access_token"], access);
  EXPECT_EQ(again.Json()["refresh_token"], "");
  // The rotated token goes on as before.
  auto next = Do("POST", "/kavrin/v1/devices/refresh",
                 nlohmann::json{{"refresh_token", first.Json()["refresh_token"]}}.dump());
  EXPECT_EQ(next.status, 200);
}

TEST_P(HubTest, LeaveAndRemoveStopTheTokenAtOnce) {
  std::string owner = OwnerWithPassword();
  Start();
  std::string a = JoinedDevice(owner);
  auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + a}};
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/current", "", auth).status, 200);
  auto left = Do("DELETE", "/kavrin/v1/devices/current", "", auth);
  EXPECT_EQ(left.status, 204);
  EXPECT_EQ(left.header.Values("Set-Cookie").size(), 2u);
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices/current", "", auth).status, 401);
}

TEST_P(HubTest, ProfileTokensAreBoundToDeviceAndPINVersion) {
  std::string owner = OwnerWithPassword();
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  ASSERT_TRUE(store_->profiles.SetUserPIN(Ctx(), *member, *profiles::HashPIN("1234")));
  Start();
  std::string a = JoinedDevice(owner);
  std::string b = JoinedDevice(owner);
  auto on = [&](const std::string& dev, const std::string& tok) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + dev},
                                                            {"X-Kavrin-User", *member},
                                                            {"X-Kavrin-Profile-Token", tok}};
  };
  std::string path = "/kavrin/v1/users/" + *member + "/unlock";

  auto bad = Do("POST", path, R"({"pin":"１２３４"})", on(a, ""));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Json()["error"]["code"], "invalid_pin");
  EXPECT_EQ(Do("POST", path, R"({"pin":"0000"})", on(a, "")).Json()["error"]["code"], "wrong_pin");

  auto ok = Do("POST", path, R"({"pin":"1234"})", on(a, ""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string tok = ok.Json()["token"];

  // The device list needs an admin: the member is refused, its token works only on A.
  auto mine = Do("GET", "/kavrin/v1/devices", "", on(a, tok));
  EXPECT_EQ(mine.Json()["error"]["code"], "admin_only");
  auto other = Do("GET", "/kavrin/v1/devices", "", on(b, tok));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.Json()["error"]["code"], "profile_locked");
  EXPECT_EQ(other.Json()["error"]["user_id"], *member);

  // A new PIN locks every older token.
  ASSERT_TRUE(store_->profiles.SetUserPIN(Ctx(), *member, *profiles::HashPIN("9876")));
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices", "", on(a, tok)).Json()["error"]["code"],
            "profile_locked");
}

TEST_P(HubTest, AdminUnlockNeedsPasswordOncePerDevice) {
  std::string owner = OwnerWithPassword();
  Start();
  std::string a = JoinedDevice(owner);
  auto on = [&](const std::string& dev) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + dev}};
  };
  std::string path = "/kavrin/v1/users/" + owner + "/unlock";
  // Joining marked the device verified for this admin; no PIN means a token at once.
  auto r = Do("POST", path, "", on(a));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string tok = r.Json()["token"];
  auto list = Do("GET", "/kavrin/v1/devices", "",
                 {{"Authorization", "Bearer " + a}, {"X-Kavrin-Profile-Token", tok}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["items"].size(), 1u);
  // Without the token the strict admin is locked.
  EXPECT_EQ(Do("GET", "/kavrin/v1/devices", "", on(a)).Json()["error"]["code"], "profile_locked");

  // A browser that is not paired, on a trusted network: password required, then joined.
  Trust("127.0.0.0/8");
  r = Do("POST", path, "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json()["error"]["code"], "password_required");
  r = Do("POST", path, R"({"password":"correct horse","name":"Tablet"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["joined"]["device"]["name"], "Tablet");
  EXPECT_EQ(r.header.Values("Set-Cookie").size(), 2u);
}

TEST_P(HubTest, UnknownRequestedProfileFallsBackToDefault) {
  std::string owner = OwnerWithPassword();
  Start(/*require_devices=*/false);
  auto r = Do("GET", "/kavrin/v1/users", "", {{"X-Kavrin-User", "no-such-profile"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["current"], owner);
  r = Do("POST", "/kavrin/v1/users/no-such-profile/unlock");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json()["error"]["message"], "not found");
}

// The limiter counts by the profile itself: spelling its id another way brings no fresh tries.
TEST_P(HubTest, AdminPasswordLimiterCountsByTheStoredProfile) {
  std::string owner = OwnerWithPassword();
  Start();
  std::string upper = owner;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = upper;
  std::erase(bare, '-');
  const std::vector<std::string> spellings = {owner, upper, "{" + owner + "}", bare};
  for (const auto& id : spellings) {
    auto r = Do("POST", "/kavrin/v1/devices/join", JoinBody(id, "wrong"));
    EXPECT_EQ(r.status, 403) << id;
    EXPECT_EQ(r.Json()["error"]["code"], "wrong_password") << id;
  }
  for (const auto& id : spellings) {
    EXPECT_EQ(Do("POST", "/kavrin/v1/devices/join", JoinBody(id, "wrong")).status, 429) << id;
  }
}

// Routes that read JSON refuse a body of another type, which a cross-site form could send.
TEST_P(HubTest, JSONBodiesNeedTheJSONType) {
  std::string owner = OwnerWithPassword();
  Start();
  std::string dev = JoinedDevice(owner);
  struct Case {
    std::string method, path, type;
    int want;
  };
  const std::string body = JoinBody(owner, "correct horse");
  const std::vector<Case> cases = {
      {"POST", "/kavrin/v1/devices/join", "text/plain", 415},
      {"POST", "/kavrin/v1/devices/join", "application/x-www-form-urlencoded", 415},
      {"POST", "/kavrin/v1/devices/join", "multipart/form-data; boundary=x", 415},
      {"POST", "/kavrin/v1/devices/join", "application/jsonx", 415},
      {"POST", "/kavrin/v1/devices/join", "Application/JSON; charset=utf-8", 200},
      {"POST", "/kavrin/v1/devices/refresh", "text/plain", 415},
      {"POST", "/kavrin/v1/users/" + owner + "/unlock", "text/plain", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.type);
    auto r =
        Do(c.method, c.path, body, {{"Authorization", "Bearer " + dev}, {"Content-Type", c.type}});
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 415) {
      EXPECT_EQ(r.Json()["error"]["code"], "unsupported_media_type");
    }
  }
  // A body-less refresh still reads its cookie.
  EXPECT_EQ(Do("POST", "/kavrin/v1/devices/refresh").status, 401);

  // What another site's page can send without asking first starts no pairing: a form, with or
  // without fields, and a script's request without a body that the browser marks as another
  // site's. The server's own page, and a client that is no browser, start one.
  struct Sent {
    std::string what, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::vector<Sent> sent = {
      {"a text/plain form", "name=x", {{"Content-Type", "text/plain"}}, 415},
      {"an empty text/plain form", "", {{"Content-Type", "text/plain"}}, 415},
      {"an empty urlencoded form",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"a bodiless script request from another site", "", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a bodiless script request from a sibling port", "", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"the server's own page", "", {{"Sec-Fetch-Site", "same-origin"}}, 201},
      {"another site's JSON, asked for first", "{}", {{"Sec-Fetch-Site", "cross-site"}}, 201},
      {"a client that is no browser", "", {}, 201},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.what);
    auto r = Do("POST", "/kavrin/v1/devices/pair", c.body, c.headers);
    EXPECT_EQ(r.status, c.want) << r.body;
  }
}

TEST_P(HubTest, DeviceNamesWithNULAreRefusedAndRenamesNeedJSON) {
  std::string owner = OwnerWithPassword();
  Start();
  std::string dev = JoinedDevice(owner);
  std::string id = Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + dev}})
                       .Json()["id"];
  const std::string nul_name = nlohmann::json{{"name", std::string("TV\0x", 4)}}.dump();
  auto r =
      Do("POST", "/kavrin/v1/devices/join",
         nlohmann::json{
             {"admin", owner}, {"password", "correct horse"}, {"name", std::string("TV\0x", 4)}}
             .dump());
  EXPECT_EQ(r.status, 400) << r.body;
  auto list = store_->profiles.ListDevices(Ctx());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // Renaming needs the admin's profile token.
  auto unlocked =
      Do("POST", "/kavrin/v1/users/" + owner + "/unlock", "", {{"Authorization", "Bearer " + dev}});
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  r = Do("PATCH", "/kavrin/v1/devices/" + id, nul_name,
         {{"Authorization", "Bearer " + dev},
          {"X-Kavrin-Profile-Token", unlocked.Json()["token"].get<std::string>()}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(store_->profiles.GetDevice(Ctx(), id)->value().name, "Laptop");
  // The rename reads JSON too.
  r = Do("PATCH", "/kavrin/v1/devices/" + id, R"({"name":"Den"})",
         {{"Authorization", "Bearer " + dev},
          {"X-Kavrin-Profile-Token", unlocked.Json()["token"].get<std::string>()},
          {"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415) << r.body;
}

TEST_P(HubTest, StoreFailureIsNotANotFound) {
  Start(/*require_devices=*/false);
  std::string home = Home();
  ASSERT_TRUE(GetPool().Exec(Ctx(), "alter table users rename to users_gone"));
  auto r = Do("POST", "/kavrin/v1/users/" + home + "/unlock");
  EXPECT_EQ(r.status, 500) << r.body;
}

KAVRIN_STORE_ENGINES(HubTest);

}  // namespace
}  // namespace kavrin::handler

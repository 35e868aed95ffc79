// The farm relay of the administration pages against a stand-in coordinator that checks the
// server's admin signature on every call.
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "media/credential/testing.h"

namespace kavrin::handler::hubtest {
namespace {

using farmclient::testing::Coordinator;
using farmclient::testing::Seen;
using nlohmann::json;
namespace credential = salverin::media::credential;

// Each test calls a Serve first: this one for a hub with a farm, or HubTest::Serve directly for a
// hub without one.
class FarmAdminTest : public HubTest {
 protected:
  // The hub with a relay toward the stand-in coordinator, its calls signed as admin "kavrin".
  void Serve() {
    // One test authority serves both ends: it issues the hub's admin credential, and the
    // coordinator verifies callers against its certificate. A credential from another authority
    // would not fit that check.
    auto ca = credential::credtest::TestAuthority::Make();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto admin = ca_->NewMember("/OU=admin/CN=kavrin");
    ASSERT_TRUE(admin) << admin.error().Message();
    coord_.Verify(ca_->CAPEM(), nullptr);
    auto client = farmclient::Client::New(coord_.API());
    ASSERT_TRUE(client && *client);
    (*client)->UseCredential(std::make_shared<credential::Holder>(admin->cred));
    HubTest::Serve({FarmAdminRoutes({.farm = *client})}, false);
  }

  std::unique_ptr<credential::credtest::TestAuthority> ca_;
  Coordinator coord_;
};

// Sends one call per case through the hub and compares what the coordinator received with what the
// page got back.
TEST_P(FarmAdminTest, AllowedCallsGoOnSignedAndTheAnswerComesBack) {
  Serve();
  // The order of the checks matters: a cancel is also a POST, so its 409 has to be chosen before
  // the general 201.
  coord_.SetAnswer([](base::http::ResponseWriter& w, const Seen& s) {
    if (s.method == "DELETE") return farmclient::testing::Reply(w, 204, "");
    if (s.path.ends_with("/cancel")) {
      return farmclient::testing::Reply(
          w, 409, R"({"error":{"code":"RUN_FINISHED","message":"run already finished"}})");
    }
    farmclient::testing::Reply(w, s.method == "POST" ? 201 : 200,
                               R"({"ok":true,"path":")" + s.path + R"("})");
  });
  struct Case {
    std::string method, path, body;
    int status;
    // HandleRelay passes on just the part after "/salverin", such as "/workflows"; the
    // "/salverin/v1" in front is added on the way to the coordinator.
    std::string farm_path;   // as the coordinator saw it
    // The relay parses and re-encodes the query, which puts the keys in order:
    // "section=running&limit=20" arrives as "limit=20&section=running".
    std::string farm_query;  // raw
  };
  const Case cases[] = {
      {"GET", "/workflows", "", 200, "/salverin/v1/workflows", ""},
      {"GET", "/workflows/capabilities", "", 200, "/salverin/v1/workflows/capabilities", ""},
      {"POST", "/workflows", R"({"name":"Small","rule":{}})", 201, "/salverin/v1/workflows", ""},
      {"PUT", "/workflows/w1", R"({"name":"Small"})", 200, "/salverin/v1/workflows/w1", ""},
      {"DELETE", "/workflows/w1?purge=true", "", 204, "/salverin/v1/workflows/w1", "purge=true"},
      {"POST", "/workflows/preview-file", "", 201, "/salverin/v1/workflows/preview-file", ""},
      {"GET", "/runs?section=running&limit=20", "", 200, "/salverin/v1/runs",
       "limit=20&section=running"},
      {"POST", "/runs/r1/cancel", "", 409, "/salverin/v1/runs/r1/cancel", ""},
      {"POST", "/workers/w-9/disable", "", 201, "/salverin/v1/workers/w-9/disable", ""},
      {"GET", "/tasks?state=running&limit=200", "", 200, "/salverin/v1/tasks",
       "limit=200&state=running"},
      {"GET", "/tasks/counts", "", 200, "/salverin/v1/tasks/counts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The coordinator keeps its requests across cases, so the count before the call shows that
    // exactly one more arrived, neither none nor a repeat.
    size_t before = coord_.Requests().size();
    auto r = Do(c.method, "/kavrin/v1/salverin" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto seen = coord_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, c.farm_path);
    EXPECT_EQ(s.raw_query, c.farm_query);
    // The caller's name comes from the credential's subject, "/OU=admin/CN=kavrin". On a mismatch
    // the verification error is printed.
    EXPECT_EQ(s.caller, "admin/kavrin") << s.verify_error;
    if (c.method == "POST" || c.method == "PUT") {
      EXPECT_EQ(s.content_type, "application/json");
      // An empty body goes on as "{}", hence the empty object. Comparing parsed JSON keeps spacing
      // and key order out of the test.
      EXPECT_EQ(json::parse(s.body), c.body.empty() ? json::object() : json::parse(c.body));
    }
  }
  // The coordinator's refusal reaches the page with its sentence.
  auto refused = Do("POST", "/kavrin/v1/salverin/runs/r1/cancel");
  // A 409 keeps its status and body, since the relay replaces just 401 and 403 among the
  // coordinator's refusals.
  EXPECT_EQ(refused.Json()["error"]["message"], "run already finished");
}

// Covers the refusals made on the hub's side: by route, by method, by profile and by body.
TEST_P(FarmAdminTest, OtherCallsAreRefusedBeforeTheFarm) {
  Serve();
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // "/runs/" splits into "runs" and an empty segment, which "*" does not accept, so it is not
  // taken for one run. "/workflows/a/b" has three segments, but the only GET rule route of that
  // length ends in "pending-files". PATCH gets 405 because Mount registers no such method. The
  // last body is 1,048,577 spaces; within the limit, blank text would count as "{}", so its size
  // alone causes the 413.
  const Case cases[] = {
      // Coordinator admin routes the pages do not use.
      {"GET", "/join-keys", "", {}, 404},
      {"DELETE", "/workers/w1", "", {}, 404},
      {"POST", "/workers/w1/pause", "", {}, 404},
      {"GET", "/database/status", "", {}, 404},
      {"POST", "/tasks/cancel-all", "", {}, 404},
      {"GET", "/tasks/t1/logs", "", {}, 404},
      {"GET", "/workflows/a/b", "", {}, 404},
      {"GET", "/runs/", "", {}, 404},
      {"GET", "/workflows/..", "", {}, 404},
      {"PATCH", "/workflows/w1", "{}", {}, 405},
      // A profile that is not an administrator.
      {"GET", "/runs", "", {{"X-Kavrin-User", *member}}, 403},
      // Bodies: JSON only, at most 1 MiB.
      {"POST",
       "/workflows",
       "name=x",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"POST", "/workflows", "{nope", {}, 400},
      {"POST", "/workflows", std::string(kFarmRelayBodyLimit + 1, ' '), {}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, "/kavrin/v1/salverin" + c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Checked once after the loop: a single case that reached the coordinator would leave a request
  // here.
  EXPECT_TRUE(coord_.Requests().empty());
}

// A 403 passed through unchanged would tell an administrator that their own profile lacks the
// right, when it is the server's credential that was turned down.
TEST_P(FarmAdminTest, TheFarmRefusingTheServerIsNotTheUsersRefusal) {
  Serve();
  coord_.SetAnswer([](base::http::ResponseWriter& w, const Seen&) {
    farmclient::testing::Reply(w, 403, R"({"error":{"code":"FORBIDDEN","message":"admin only"}})");
  });
  auto r = Do("GET", "/kavrin/v1/salverin/workflows");
  EXPECT_EQ(r.status, 502) << r.body;
  // The relay also answers 502 for an unreachable coordinator and for an answer that isn't JSON,
  // so the code is what identifies this case.
  EXPECT_EQ(r.Json()["error"]["code"], "salverin_refused");
}

// Uses empty dependencies, so the farm pointer is null. The path has to be an allowed one: routes
// are matched before the farm is looked for, and an unlisted path would answer 404 instead of 503.
TEST_P(FarmAdminTest, WithoutAFarmTheRelaySaysSo) {
  HubTest::Serve({FarmAdminRoutes({})}, false);
  auto r = Do("GET", "/kavrin/v1/salverin/runs");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Json()["error"]["message"], "this server has no Salverin");
}

// The tests above are parameterised with TEST_P, so they run only for the parameters the suite is
// instantiated with.
KAVRIN_STORE_ENGINES(FarmAdminTest);

}  // namespace
}  // namespace kavrin::handler::hubtest

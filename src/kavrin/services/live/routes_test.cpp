// The session and activity routes of the media API over a real tracker.
#include <gtest/gtest.h>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/live/tracker.h"
#include "kavrin/services/live/wiring.h"

namespace kavrin::live {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the media API over a real tracker and store and checks who may report on a session, who may
// read the activity view, and which client address the hub believes. Serve builds the tunnel hub,
// the tracker and its store adapter, then hands the tracker to the routes, so a test calls it
// before its first request. Requests then travel through the routes into the same tracker_ that
// the tests also call directly to open a session or read its snapshot. The fixture owns the
// tracker and the adapter, while the routes and the tracker work with plain pointers to them.
class RoutesTest : public handler::hubtest::HubTest {
 protected:
  // The order follows the pointers: the tracker needs the tunnel hub, SetStore needs the adapter,
  // and ForAPI needs the finished tracker. Without an argument no proxy network is configured.
  void Serve(std::vector<settings::Prefix> proxies = {}) {
    hub_tunnel_ = std::make_shared<tunnel::Hub>(tunnel::HubOptions{.token = "T"});
    tracker_ = std::make_unique<Tracker>(&GetPool(), hub_tunnel_);
    sessions_ = StoreSessions({store_->titles, store_->play_sessions, store_->viewing});
    tracker_->SetStore(sessions_.get());
    handler::HubDeps deps = Deps();
    deps.gate.live = ForAPI(tracker_.get());
    deps.gate.trusted_proxies = std::move(proxies);
    // Copied out before deps is moved in the same call below. Arguments are evaluated in no fixed
    // order, so reading deps.gate.live there could find it already moved from.
    std::shared_ptr<contract::SessionTracker> live = deps.gate.live;
    HubTest::Serve(std::move(deps),
                   {handler::AccessRoutes(Access()), handler::SessionRoutes({.live = live})});
  }
  // The base fixture is torn down while tracker_ still exists, because the routes were given a raw
  // pointer to it. hub_tunnel_ is null when a test never called Serve.
  void TearDown() override {
    HubTest::TearDown();
    tracker_.reset();
    if (hub_tunnel_) hub_tunnel_->Close();
  }
  // Asks the API which device a bearer token belongs to, so a test can open a session under the id
  // that the routes will later compare. A reply without an id gives an empty string.
  std::string DeviceID(const std::string& token) {
    auto r = Do("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }

  std::shared_ptr<tunnel::Hub> hub_tunnel_;
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<SessionStore> sessions_;
};

// A beat or an end must match both the device and the profile that opened the session; the tokens
// of a and b differ in device, the two user headers in profile.
TEST_P(RoutesTest, HeartbeatsAndEndsComeFromTheOpener) {
  std::string owner = OwnerWithPassword();
  Serve();
  auto kid = store_->profiles.CreateUser(Ctx(), "Kid");
  auto guest = store_->profiles.CreateUser(Ctx(), "Guest");
  ASSERT_TRUE(kid && guest);
  std::string a = JoinedDevice(owner), b = JoinedDevice(owner);
  // Opened on the tracker itself, with no file or manifest. The session starts out pending and
  // enters the snapshot through the first accepted beat.
  tracker_->Start(Ctx(), SessionStart{.id = "0123456789abcdef01234567",
                                      .user_id = *kid,
                                      .user_name = "Kid",
                                      .device_id = DeviceID(a),
                                      .mode = "direct"});
  const std::string beat = "/kavrin/v1/sessions/0123456789abcdef01234567/heartbeat";
  const std::string end = "/kavrin/v1/sessions/0123456789abcdef01234567/end";
  Headers kid_on_a = {{"Authorization", "Bearer " + a}, {"X-Kavrin-User", *kid}};
  Headers kid_on_b = {{"Authorization", "Bearer " + b}, {"X-Kavrin-User", *kid}};
  Headers guest_on_a = {{"Authorization", "Bearer " + a}, {"X-Kavrin-User", *guest}};

  // The rows share one session and run in order, so a refused end must leave it alive for the
  // checks after the loop. The oversized body is 65537 bytes, one more than 65536. An empty reply
  // means that the body is not compared.
  struct {
    std::string name, path, body;
    Headers headers;
    int status;
    std::string reply;
  } cases[] = {
      {"opener", beat, R"({"state":"playing","fragments":{"count":1,"bytes":1000000,"ms":2000}})",
       kid_on_a, 204, ""},
      {"other device", beat, R"({"state":"playing"})", kid_on_b, 403, ""},
      {"other profile", beat, R"({"state":"playing"})", guest_on_a, 403, ""},
      {"too large", beat, std::string(65537, ' '), kid_on_a, 400, "invalid heartbeat\n"},
      {"not a heartbeat", beat, R"({"state":7})", kid_on_a, 400, "invalid heartbeat\n"},
      {"end from another device", end, "", kid_on_b, 403, ""},
      {"unknown session", "/kavrin/v1/sessions/nope/heartbeat", "{}", kid_on_a, 404,
       "unknown session\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  // The opener's fragments give 1000000 bytes * 8 / 2000 ms = 4000 kbps. The refused beats carry
  // no fragments, so one that got through would have replaced the report and left 0 here.
  auto snap = tracker_->Snapshot();
  ASSERT_EQ(snap.sessions.size(), 1u);
  EXPECT_DOUBLE_EQ(snap.sessions[0].client.download_kbps, 4000);

  // An explicit end drops the session without keeping it among the lapsed ones, so a later beat
  // cannot revive it and gets 404.
  EXPECT_EQ(Do("POST", end, "", kid_on_a).status, 204);
  auto after = Do("POST", beat, "{}", kid_on_a);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "unknown session\n");
  EXPECT_EQ(Do("POST", end, "", kid_on_a).status, 204) << "ending an unknown session is fine";
}

TEST_P(RoutesTest, ActivityIsForAdministrators) {
  std::string owner = OwnerWithPassword();
  Serve();
  auto kid = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(kid);
  std::string a = JoinedDevice(owner);
  // An owner's device token and user id are joined here by the profile token from the unlock
  // reply; the admin headers carry all three.
  auto unlocked =
      Do("POST", "/kavrin/v1/users/" + owner + "/unlock", "", {{"Authorization", "Bearer " + a}});
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  Headers admin = {{"Authorization", "Bearer " + a},
                   {"X-Kavrin-User", owner},
                   {"X-Kavrin-Profile-Token", unlocked.Json()["token"].get<std::string>()}};
  Headers member = {{"Authorization", "Bearer " + a}, {"X-Kavrin-User", *kid}};

  EXPECT_EQ(Do("GET", "/kavrin/v1/activity", "", member).status, 403);
  EXPECT_EQ(Do("GET", "/kavrin/v1/activity/stream", "", member).status, 403);
  auto r = Do("GET", "/kavrin/v1/activity", "", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // No session is open, yet both lists must be present as arrays, so a reader can loop over them
  // without a null check.
  EXPECT_TRUE(j["sessions"].is_array());
  EXPECT_TRUE(j["workers"].is_array());
  EXPECT_TRUE(j.contains("headroom"));

  // The stream sends a snapshot at once; the client then leaves.
  base::http::Request req;
  req.method = "GET";
  req.url = *base::http::ParseURL(url_ + "/kavrin/v1/activity/stream");
  for (auto& [k, v] : admin) req.header.Add(k, v);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto resp = client_.Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  base::http::EventReader events(*resp->body);
  // Reads one event from a body that stays open; cancel then ends the request from the client's
  // side.
  auto ev = events.Next();
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->event, "snapshot");
  EXPECT_TRUE(nlohmann::json::parse(ev->data).contains("sessions"));
  cancel();
}

TEST_P(RoutesTest, ForwardedAddressOnlyFromTrustedProxies) {
  auto proxies = settings::ParseNetworks("10.0.0.0/8");
  ASSERT_TRUE(proxies);
  Serve(*proxies);
  struct {
    std::string peer, forwarded, real, want;
  } cases[] = {
      {"192.0.2.9:5000", "1.2.3.4, 5.6.7.8", "", "192.0.2.9"},
      {"10.1.2.3:5000", "1.2.3.4, 5.6.7.8", "", "1.2.3.4"},
      {"10.1.2.3:5000", "", "9.9.9.9", "9.9.9.9"},
      {"10.1.2.3:5000", "", "", "10.1.2.3"},
      {"[2001:db8::1]:443", "1.2.3.4", "", "2001:db8::1"},
      {"pipe", "1.2.3.4", "", "pipe"},
  };
  for (const auto& c : cases) {
    base::http::Request r;
    r.remote_addr = c.peer;
    // An empty string in a row means that the header is absent, not that it is sent empty.
    if (!c.forwarded.empty()) r.header.Set("X-Forwarded-For", c.forwarded);
    if (!c.real.empty()) r.header.Set("X-Real-IP", c.real);
    EXPECT_EQ(hub_->RemoteAddr(r), c.want) << c.peer << " " << c.forwarded;
  }
}

}  // namespace

KAVRIN_STORE_ENGINES(RoutesTest);

}  // namespace kavrin::live

// The farm job relay: administrators only, a 404 without a farm, the view's snapshot first,
// then its frames and keep-alive comments, and the subscription gone once the client leaves.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "kavrin/api/handler/farm_jobs_routes.h"
#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;

// The fixture that serves the relay on a test server and reads its event stream as a client would.
// StartRelay must run before Open, which builds its address from the running server.
class FarmJobsTest : public hubtest::HubTest {
 protected:
  // Serves the relay over view with a short keep-alive.
  void StartRelay(std::shared_ptr<jobs::View> view) {
    std::vector<ModuleFactory> modules;
    // The default keep-alive of 15 seconds would stretch the quiet part of a test; 300 ms lets the
    // comment arrive quickly.
    modules.push_back(FarmJobRoutes({.view = std::move(view), .keepalive = 300ms}));
    Serve(Deps(false), std::move(modules));
  }

  // An open event stream, read by the test.
  struct Stream {
    base::http::Response resp;
    base::CancelFunc cancel;
    std::string got;

    // Reads until the text has arrived (true) or the stream ends.
    bool ReadUntil(std::string_view text) {
      // Searches everything gathered so far, so a frame split over several reads is still found.
      // Text already in got returns true without reading, which is why the tests clear got before
      // they wait for something new.
      std::array<char, 4096> buf{};
      while (got.find(text) == std::string::npos) {
        auto n = resp.body->Read(std::span<char>(buf.data(), buf.size()));
        // A failed read and a read of zero bytes both count as the end of the stream.
        if (!n || *n == 0) return false;
        got.append(buf.data(), *n);
      }
      return true;
    }
  };
  std::unique_ptr<Stream> Open() {
    auto s = std::make_unique<Stream>();
    // The context covers the open stream as well as the request: a frame that never comes ends the
    // read after 20 seconds instead of hanging the test, and cancelling plays the client that
    // leaves.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    s->cancel = cancel;
    base::http::Request req;
    req.method = "GET";
    req.url = *base::http::ParseURL(url_ + "/kavrin/v1/jobs/salverin/events");
    auto resp = client_.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return nullptr;
    s->resp = std::move(*resp);
    return s;
  }
};

// A running step's update; an empty cursor gives a frame without an id line.
farmclient::Event StepUpdate(std::string id, std::string external_id, std::string cursor) {
  farmclient::ClientStep s;
  s.id = std::move(id);
  s.external_id = std::move(external_id);
  s.state = "running";
  return {.type = "STEP_UPDATED", .step = s, .cursor = std::move(cursor)};
}

TEST_P(FarmJobsTest, WithoutAFarmTheRelayIsNotConfigured) {
  // Default dependencies hold a null view. The route is still registered and answers by itself,
  // which the body check below tells apart from the 404 of an unknown path.
  Serve({FarmJobRoutes({})}, false);
  auto r = Do("GET", "/kavrin/v1/jobs/salverin/events");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "salverin is not configured\n");
}

TEST_P(FarmJobsTest, OnlyAdministratorsFollowTheFarm) {
  auto view = std::make_shared<jobs::View>();
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member) << member.error().Message();
  StartRelay(view);
  auto r = Do("GET", "/kavrin/v1/jobs/salverin/events", "", {{"X-Kavrin-User", *member}});
  EXPECT_EQ(r.status, 403) << r.body;
  // The refusal must come before the relay subscribes, or a refused request would leave a
  // subscriber behind.
  EXPECT_EQ(view->Subscribers(), 0u);
}

TEST_P(FarmJobsTest, TheStreamStartsWithTheSnapshotAndRelaysEveryFrame) {
  auto view = std::make_shared<jobs::View>();
  farmclient::Event snap{.type = "CLIENT_SNAPSHOT",
                         .client = farmclient::ClientInfo{.name = "kavrin"},
                         .cursor = "2026-03-01T10:00:00.000000Z|t0"};
  // Applied before any client connects, so the first frame can only come from the state the view
  // keeps.
  view->Apply(snap);
  StartRelay(view);
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->resp.status, 200);
  EXPECT_EQ(s->resp.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->resp.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(s->resp.header.Get("X-Accel-Buffering"), "no");
  // A blank line ends a server-sent event, so this waits for one complete frame.
  ASSERT_TRUE(s->ReadUntil("\n\n"));
  // rfind with position 0 is a prefix test: it gives 0 when the text starts so and npos otherwise.
  EXPECT_EQ(
      s->got.rfind("id: 2026-03-01T10:00:00.000000Z|t0\ndata: {\"type\":\"CLIENT_SNAPSHOT\"", 0),
      0u)
      << s->got;
  ASSERT_EQ(view->Subscribers(), 1u);

  s->got.clear();
  view->Apply(StepUpdate("t1", "rule:wf:v1:f1:c1:trickplay", "c2"));
  view->Apply(StepUpdate("t1", "rule:wf:v1:f1:c1:trickplay", ""));  // a progress push: no id
  // Only the second update has an empty cursor, so once this text is in, both frames are in got.
  ASSERT_TRUE(s->ReadUntil("\"cursor\":\"\"}\n\n")) << s->got;
  EXPECT_EQ(s->got.rfind("id: c2\ndata: {\"type\":\"STEP_UPDATED\",\"step\":{\"id\":\"t1\"", 0), 0u)
      << s->got;
  // The second frame opens with its data line right after the first one's blank line, with no id
  // line between them.
  EXPECT_NE(s->got.find("}\n\ndata: {\"type\":\"STEP_UPDATED\""), std::string::npos) << s->got;

  // Quiet: a keep-alive comment.
  s->got.clear();
  ASSERT_TRUE(s->ReadUntil("\n\n")) << s->got;
  // An exact comparison: after the clear, nothing but the comment may have been sent.
  EXPECT_EQ(s->got, ": keepalive\n\n");

  // The client leaves: its subscription goes with it.
  s->cancel();
  s.reset();
  // The server notices the closed connection in its own time, so the count is polled up to 200
  // times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && view->Subscribers() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(view->Subscribers(), 0u);
}

TEST_P(FarmJobsTest, ACursorThatWouldBreakTheFramingIsNoID) {
  auto view = std::make_shared<jobs::View>();
  StartRelay(view);
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ReadUntil("\n\n"));
  s->got.clear();
  // Written as it is, this cursor would break its line and add a second id line chosen by the
  // cursor's text. The frame must start with data instead.
  view->Apply(StepUpdate("t1", "crop/f1/1", "c\nid: forged"));
  ASSERT_TRUE(s->ReadUntil("\n\n")) << s->got;
  EXPECT_EQ(s->got.rfind("data: {\"type\":\"STEP_UPDATED\"", 0), 0u) << s->got;
  s->cancel();
}

KAVRIN_STORE_ENGINES(FarmJobsTest);

}  // namespace
}  // namespace kavrin::handler

/*
 * Drives EventFollower through a real Client against a test Coordinator. The first test runs it on
 * its own thread, gathers what the handlers receive under a mutex, then cancels, joins and
 * compares. The second calls Run on the test thread, so a Run that waited would hang it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::farmclient {
namespace {

using namespace std::chrono_literals;
using testing::Coordinator;
using testing::Eventually;

TEST(EventFollowerTest, EveryHandlerGetsEveryEventInOrderOverOneConnection) {
  Coordinator coord;
  std::atomic<bool> done{false};
  coord.SetAnswer([&done](base::http::ResponseWriter& w, const testing::Seen&) {
    testing::OpenStream(w);
    testing::Send(w, "data: {\"type\":\"CLIENT_SNAPSHOT\",\"cursor\":\"c1\"}\n\n");
    testing::Send(w, "data: {\"type\":\"STEP_UPDATED\",\"cursor\":\"c2\"}\n\n");
    // The stream stays open until the test is over.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  });
  auto client = Client::New(coord.API());
  ASSERT_TRUE(client && *client);
  EventFollower follower(*client);
  std::mutex mu;
  std::vector<std::string> got;
  for (const std::string name : {"view", "workflows"}) {
    // name is copied because the loop variable is gone by the time Run calls the handler.
    follower.Add([&, name](const Event& e) {
      std::lock_guard l(mu);
      got.push_back(name + " " + e.type + " " + e.cursor);
    });
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { follower.Run(ctx); });
  // Two events times two handlers make 4 entries.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return got.size() == 4;
  }));
  // Cancelled before done is set, so the context ends Run while the server still holds the stream
  // open.
  cancel();
  run.join();
  done = true;
  // Read without mu, as the writing thread has been joined.
  EXPECT_EQ(got,
            (std::vector<std::string>{"view CLIENT_SNAPSHOT c1", "workflows CLIENT_SNAPSHOT c1",
                                      "view STEP_UPDATED c2", "workflows STEP_UPDATED c2"}));
  EXPECT_EQ(coord.Requests().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !(*client)->Connected(); }));
}

TEST(EventFollowerTest, WithoutAClientOrHandlersItReturnsAtOnce) {
  Coordinator coord;
  auto client = Client::New(coord.API());
  ASSERT_TRUE(client && *client);
  const auto ctx = base::Context::Background();  // never ends: Run must not wait on it
  // A client without handlers here, a handler without a client below: each half of Run's guard is
  // met alone.
  EventFollower(*client).Run(ctx);
  EventFollower none(nullptr);
  none.Add([](const Event&) {});
  none.Run(ctx);
  EXPECT_TRUE(coord.Requests().empty());
}

}  // namespace
}  // namespace kavrin::farmclient

// A live channel served by the farm: `kavrin serve` with the farm playback engine, its built-in
// coordinator and local farm worker, and a stand-in tuner on a private address that the media
// worker found (where a household's tuner is). The test process enters a
// network namespace of its own first, so the address, the server and everything it starts live
// there and nothing touches this machine's network.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/tests/e2e/farm_admin_testing.h"
#include "kavrin/tests/e2e/farm_fixture.h"
#include "kavrin/tests/farmtv/private_net.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;

class FarmLiveTVTest : public FarmFixture {
 protected:
  void SetUp() override {
    if (auto why = EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    FarmFixture::SetUp();
    if (IsSkipped()) return;
    auto dev = hdhr::testing::Device::Start(
        {.tuners = 2,
         .channels = {{.number = "5.1", .name = "Five"}, {.number = "7.1", .name = "Seven"}},
         .seconds = 120,
         .host = kTunerIP});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = std::move(*dev);
  }
  void TearDown() override {
    FarmFixture::TearDown();
    device_.reset();
  }

  std::unique_ptr<hdhr::testing::Device> device_;
};

TEST_F(FarmLiveTVTest, AChannelIsServedByTheFarmWorker) {
  const int hub = FreePort();
  // The household names neither the tuner nor where the farm's workers reach the server: its
  // media worker finds the tuner, and the built-in farm's workers use the hub's loopback address.
  ASSERT_NO_FATAL_FAILURE(
      StartServe({"PLAYBACK_ENGINE=salverin", "SALVERIN_LINK_ADDR=127.0.0.1:" + std::to_string(hub),
                  "HDHOMERUN_URLS=" + device_->BaseURL()}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto workers = Call("GET", "/kavrin/v1/salverin/workers");
        return workers.body.find("\"linked\":[\"") != std::string::npos ||
               workers.body.find("\"linked\": [\"") != std::string::npos;
      },
      120s))
      << Call("GET", "/kavrin/v1/salverin/workers").body << "\n"
      << Out();

  Reply lineup;
  ASSERT_TRUE(Eventually([&] {
    lineup = Call("GET", "/kavrin/v1/tv/lineup");
    return lineup.status == 200 && lineup.json["channels"].size() == 2;
  })) << lineup.body
      << "\n"
      << Out();

  // The farm learns the server's tuners from its registration; until then a play is refused,
  // after it the channel plays from the farm worker.
  const std::string master = "/kavrin/v1/tv/channels/5.1/index.m3u8";
  Reply first;
  ASSERT_TRUE(Eventually(
      [&] {
        first = Call("GET", master);
        return first.status == 200;
      },
      120s))
      << first.status << " " << first.body << "\n"
      << Out();
  auto decoded = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master, "-t",
                                 "2", "-f", "null", "-"});
  EXPECT_EQ(decoded.status.code, 0) << decoded.err_tail << "\n" << Out();

  // The coordinator placed one live session, on its farm worker, and the worker read the tuner.
  EXPECT_EQ(FarmCount("select count(*) from session_placements where kind = 'live'"), 1) << Out();
  const std::string worker =
      FarmText("select worker_id from session_placements where kind = 'live'");
  EXPECT_FALSE(worker.empty());
  EXPECT_EQ(FarmCount("select count(*) from workers where id = ?", {worker}), 1);
  EXPECT_EQ(device_->Requests("/auto/v5.1"), 1);
  // A second viewer shares the session and its tuner.
  EXPECT_EQ(Call("GET", master).status, 200);
  EXPECT_EQ(device_->Streaming(), 1);

  // With the other tuner taken by someone else, another channel is refused as the server's own
  // workers refuse it. The worker is given room for a second transcode first, as an administrator
  // would, so the refusal is the tuner's whatever this computer's cores (on two cores the farm
  // worker starts with room for one, and answers that it has no room).
  auto admin = FindFarmAdmin(proc_->Pid(), data_);
  ASSERT_NE(admin.client, nullptr) << admin.why;
  auto roomier = admin.client->Relay(kBg, "PATCH", "/workers/" + worker, R"({"software_slots":2})");
  ASSERT_TRUE(roomier) << roomier.error().Message();
  ASSERT_EQ(roomier->status, 204) << roomier->body;
  device_->Occupy(1, "3.1");
  Reply busy;
  // The worker hears of its new room at its next heartbeat; until then it answers that it has
  // no room, which the household reads as the worker being busy.
  EXPECT_TRUE(Eventually(
      [&] {
        busy = Call("GET", "/kavrin/v1/tv/channels/7.1/index.m3u8");
        return busy.body.find("all tuners are busy") != std::string::npos;
      },
      60s))
      << busy.body;
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_NE(busy.body.find("all tuners are busy"), std::string::npos) << busy.body;
  EXPECT_EQ(busy.body.find("no worker can take"), std::string::npos) << busy.body;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

// Live TV through one real `kavrin serve` and its local media worker, with a stand-in HDHomeRun
// tuner on loopback: the household adds the tuner, reads its lineup, plays a channel as HLS that
// ffmpeg decodes, shares one tuner between two viewers, is refused when every tuner is busy or
// the channel's audio is AC-4, and sees a channel end with an error when the tuner goes away.
#include <gtest/gtest.h>

#include "kavrin/tests/e2e/fixture.h"
#include "salverin/media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;

class LiveTVTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) return;
    auto dev = hdhr::testing::Device::Start(
        {.tuners = 2,
         .channels = {{.number = "5.1", .name = "Five"},
                      {.number = "7.1", .name = "Seven", .video = "MPEG2", .audio = "AAC"},
                      {.number = "8.1", .name = "Eight", .audio = "AC4"}},
         .seconds = 90});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = std::move(*dev);
  }
  void TearDown() override {
    ServeFixture::TearDown();
    device_.reset();
  }

  std::unique_ptr<hdhr::testing::Device> device_;
};

TEST_F(LiveTVTest, AChannelPlaysIsSharedAndEndsWhenTheTunerGoes) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  // Without a tuner the lineup says so and the server does not fail.
  auto none = Call("GET", "/kavrin/v1/tv/lineup");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json["error"], "no HDHomeRun tuner is configured") << none.body;

  auto set = Call("PUT", "/kavrin/v1/settings",
                  R"({"live_tv":{"tuners":[")" + device_->BaseURL() + R"("]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  Reply lineup;
  ASSERT_TRUE(Eventually([&] {
    lineup = Call("GET", "/kavrin/v1/tv/lineup");
    return lineup.status == 200 && lineup.json["channels"].size() == 3;
  })) << lineup.body
      << "\n"
      << Out();
  EXPECT_EQ(lineup.json["source"], "settings");
  EXPECT_EQ(lineup.json["channels"][0]["number"], "5.1");
  EXPECT_EQ(lineup.json["tuners"][0]["id"], "1053C0DE");

  // The channel plays as HLS, decoded by ffmpeg from the server's address.
  const std::string master = "/kavrin/v1/tv/channels/5.1/index.m3u8";
  auto first = Call("GET", master);
  ASSERT_EQ(first.status, 200) << first.body << "\n" << Out();
  EXPECT_NE(first.body.find("v0.m3u8"), std::string::npos) << first.body;
  auto decoded = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master, "-t",
                                 "2", "-f", "null", "-"});
  EXPECT_EQ(decoded.status.code, 0) << decoded.err_tail;

  // A second viewer of the channel shares the tuner.
  auto second = Call("GET", master);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(device_->Requests("/auto/v5.1"), 1);
  EXPECT_EQ(device_->Streaming(), 1);

  // A channel with AC-4 audio is refused with the reason, before a tuner is taken.
  auto ac4 = Call("GET", "/kavrin/v1/tv/channels/8.1/index.m3u8");
  EXPECT_EQ(ac4.status, 502) << ac4.body;
  EXPECT_EQ(ac4.json["error"],
            "live stream failed: channel 8.1 has AC-4 audio, which this worker cannot convert")
      << ac4.body;
  EXPECT_EQ(device_->Requests("/auto/v8.1"), 0);

  // With the other tuner held by someone else, another channel is refused.
  device_->Occupy(1, "9.1");
  auto busy = Call("GET", "/kavrin/v1/tv/channels/7.1/index.m3u8");
  EXPECT_EQ(busy.status, 502) << busy.body;
  EXPECT_EQ(busy.json["error"], "all tuners are busy") << busy.body;

  // The tuner goes off the network mid-stream: the channel ends with an error, promptly.
  device_->Unplug();
  Reply gone;
  ASSERT_TRUE(Eventually(
      [&] {
        gone = Call("GET", master);
        return gone.status == 502;
      },
      60s))
      << gone.status << " " << gone.body << "\n"
      << Out();
  EXPECT_TRUE(gone.json["error"].is_string()) << gone.body;

  // The ended stream holds nothing: the channel plays again from a tuner that is there.
  auto again = hdhr::testing::Device::Start({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(again) << again.error().Message();
  set = Call("PUT", "/kavrin/v1/settings",
             R"({"live_tv":{"tuners":[")" + (*again)->BaseURL() + R"("]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  Reply back;
  ASSERT_TRUE(Eventually(
      [&] {
        back = Call("GET", master);
        return back.status == 200;
      },
      60s))
      << back.status << " " << back.body << "\n"
      << Out();
  EXPECT_EQ((*again)->Streaming(), 1);
  Stop();
}

}  // namespace
}  // namespace kavrin::e2e

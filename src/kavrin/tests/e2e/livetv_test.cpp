// Live TV through one real `kavrin serve` and its local media worker, with a stand-in HDHomeRun
// tuner on loopback: the household adds the tuner, reads its lineup, plays a channel as HLS that
// ffmpeg decodes, shares one tuner between two viewers, is refused when every tuner is busy,
// plays a channel whose audio is AC-4 with sound, and sees a channel end with an error when the
// tuner goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kavrin/tests/e2e/fixture.h"
#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;

class LiveTVTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) return;
    // A broadcast whose AC-4 audio the decoder takes (the real samples are 7.0, which it
    // refuses).
    tone_ = (std::filesystem::temp_directory_path() /
             ("e2e-ac4-tone-" + std::to_string(::getpid()) + ".ts"))
                .string();
    std::ofstream(tone_, std::ios::binary)
        << salverin::media::ac4::convert::testing::ToneTransportStream(100);
    auto dev = hdhr::testing::Device::Start(
        {.tuners = 2,
         .channels = {{.number = "5.1", .name = "Five"},
                      {.number = "7.1", .name = "Seven", .video = "MPEG2", .audio = "AAC"},
                      {.number = "8.1", .name = "Eight", .audio = "AC4"}},
         .ac4_sample = tone_,
         .seconds = 90});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = std::move(*dev);
  }
  void TearDown() override {
    ServeFixture::TearDown();
    device_.reset();
    if (!tone_.empty()) std::filesystem::remove(tone_);
  }

  std::unique_ptr<hdhr::testing::Device> device_;
  std::string tone_;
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

  // A channel whose audio is AC-4 plays with sound: the worker's converter decodes it and the
  // ladder's HLS carries AAC that ffmpeg decodes.
  const std::string ac4 = "/kavrin/v1/tv/channels/8.1/index.m3u8";
  auto ac4_master = Call("GET", ac4);
  ASSERT_EQ(ac4_master.status, 200) << ac4_master.body << "\n" << Out();
  auto probed = Tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                 "-of", "csv=p=0", Base() + ac4});
  EXPECT_EQ(probed.status.code, 0) << probed.err_tail;
  EXPECT_NE(probed.out.find("aac,audio"), std::string::npos) << probed.out;
  // Not silence: volumedetect's mean level of two seconds.
  auto heard = Tool("ffmpeg", {"-hide_banner", "-nostats", "-i", Base() + ac4, "-map", "0:a:0",
                               "-t", "2", "-af", "volumedetect", "-f", "null", "-"});
  EXPECT_EQ(heard.status.code, 0) << heard.err_tail;
  auto at = heard.err_tail.find("mean_volume: ");
  ASSERT_NE(at, std::string::npos) << heard.err_tail;
  EXPECT_GT(std::stod(heard.err_tail.substr(at + 13)), -70.0) << heard.err_tail;
  EXPECT_EQ(device_->Requests("/auto/v8.1"), 1);

  // With the other tuner held by someone else, another channel is refused.
  device_->Occupy(1, "9.1");
  auto busy = Call("GET", "/kavrin/v1/tv/channels/7.1/index.m3u8");
  EXPECT_EQ(busy.status, 502) << busy.body;
  EXPECT_EQ(busy.json["error"]["message"], "all tuners are busy") << busy.body;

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
  EXPECT_TRUE(gone.json["error"]["message"].is_string()) << gone.body;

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

// Recording on the farm: `kavrin serve` with the farm playback engine, its built-in coordinator
// and local farm worker, a stand-in tuner on a private address (where a household's tuner
// is) and a stand-in of the TV-listings service whose guide holds airings of
// seconds. A series recorded from the guide is made by the farm worker into the shows library at
// the path a media worker would use, filed with the guide's titles and played; an airing whose
// tuner cannot be reached fails with the reason. The test process enters a network namespace of
// its own first, so every address lives there and nothing touches this machine's network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/tests/e2e/farm_fixture.h"
#include "kavrin/tests/e2e/listings_standin.h"
#include "kavrin/tests/farmtv/private_net.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;
using json = nlohmann::json;

class FarmRecordingTest : public FarmFixture {
 protected:
  void SetUp() override {
    if (auto why = EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    FarmFixture::SetUp();
    if (IsSkipped()) return;
    // A new household's TV folder: there, and empty.
    fs::create_directories(media_ + "/TV");
    auto dev = hdhr::testing::Device::Start({.tuners = 2,
                                             .channels = {{.number = "5.1", .name = "Five"}},
                                             .seconds = 300,
                                             .host = kTunerIP});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = std::move(*dev);
    listings_ = std::make_unique<Listings>();
  }
  void TearDown() override {
    FarmFixture::TearDown();
    listings_.reset();
    device_.reset();
  }

  // The recording of the episode, once check holds for it; null when it never does.
  json WaitFor(const std::string& episode, const std::function<bool(const json&)>& check,
               base::Duration limit) {
    json found;
    Eventually(
        [&] {
          auto list = Call("GET", "/kavrin/v1/tv/recordings");
          if (list.status != 200 || !list.json.contains("recordings")) return false;
          for (const auto& r : list.json["recordings"]) {
            if (r.value("episode_title", "") == episode && check(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::string Recordings() { return Call("GET", "/kavrin/v1/tv/recordings").body; }

  std::unique_ptr<hdhr::testing::Device> device_;
  std::unique_ptr<Listings> listings_;
};

TEST_F(FarmRecordingTest, ASeriesFromTheGuideIsRecordedByTheFarmWorkerAndFiled) {
  const int hub = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      StartServe({"PLAYBACK_ENGINE=salverin", "SALVERIN_LINK_ADDR=127.0.0.1:" + std::to_string(hub),
                  "HDHOMERUN_URLS=" + device_->BaseURL(), "KAVRIN_GUIDE_URL=" + listings_->Url(),
                  "KAVRIN_GEOCODER_URL=" + listings_->Url()}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("TV", "shows", "TV") + "]"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto workers = Call("GET", "/kavrin/v1/salverin/workers");
        return workers.body.find("\"linked\":[\"") != std::string::npos ||
               workers.body.find("\"linked\": [\"") != std::string::npos;
      },
      120s))
      << Call("GET", "/kavrin/v1/salverin/workers").body << "\n"
      << Out();

  // No padding; the tuner is the one the media worker found, typed nowhere.
  auto set = Call(
      "PUT", "/kavrin/v1/settings",
      json{{"live_tv", {{"dvr", {{"start_early_minutes", 0}, {"end_late_minutes", 0}}}}}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  // The farm's worker is given the detected tuner through the server's registration with the
  // coordinator.
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmCount("select count(*) from workers where sessions like ?",
                         {"%" + device_->BaseURL() + "%"}) > 0;
      },
      120s))
      << FarmText("select sessions from workers") << "\n"
      << Out();

  // Two airings of a series a few seconds from now.
  const int64_t t0 = base::UnixSeconds(base::Now()) + 20;
  const int64_t hour = t0 - t0 % 3600;
  listings_->Set({{.start = hour - 3600, .end = t0, .title = "Morning Film", .tms = "MV5"},
                  {.start = t0,
                   .end = t0 + 24,
                   .title = "Night Shift",
                   .series = "SHNIGHT",
                   .tms = "EPNIGHT0101",
                   .season = "1",
                   .episode = "1",
                   .episode_title = "Pilot"},
                  {.start = t0 + 24, .end = t0 + 38, .title = "Weather", .tms = "SH5W"},
                  {.start = t0 + 38,
                   .end = t0 + 48,
                   .title = "Night Shift",
                   .series = "SHNIGHT",
                   .tms = "EPNIGHT0102",
                   .season = "1",
                   .episode = "2",
                   .episode_title = "Second Shift"},
                  {.start = t0 + 48, .end = hour + 6 * 3600, .title = "Late Film", .tms = "MV5L"}});
  // The guide of the stand-in listings service, fetched as soon as it is set up.
  auto use =
      Call("PUT", "/kavrin/v1/settings", json{{"live_tv", {{"guide", StandInGuide()}}}}.dump());
  ASSERT_EQ(use.status, 200) << use.body;
  Reply status;
  ASSERT_TRUE(Eventually(
      [&] {
        status = Call("GET", "/kavrin/v1/tv/guide/status");
        return status.json.is_object() && status.json.contains("last") &&
               status.json["last"].value("status", "") == "ready";
      },
      60s))
      << status.body << "\n"
      << Out();

  // "Record series" on the first airing.
  auto rec = Call("POST", "/kavrin/v1/tv/recordings",
                  json{{"channel", "5.1"}, {"start", At(t0)}, {"series", true}}.dump());
  ASSERT_EQ(rec.status, 200) << rec.body;
  ASSERT_TRUE(rec.json.contains("rule")) << rec.body;

  // The first airing is recorded by the farm worker, into the file a media worker would write,
  // and filed into the shows library with the guide's titles.
  json first = WaitFor(
      "Pilot", [](const json& r) { return r.value("status", "") == "recording"; }, 60s);
  ASSERT_FALSE(first.is_null()) << Recordings() << "\n" << Out();
  EXPECT_EQ(FarmCount("select count(*) from session_placements where kind = 'record'"), 1) << Out();
  // Library paths are kept below the server's media root, "/" on the defaults.
  EXPECT_EQ(first.value("path", ""),
            media_.substr(1) + "/TV/Night Shift/Season 01/Night Shift - S01E01 - Pilot.ts");
  const std::string path = "/" + first.value("path", "");

  // Watched from its start while it records: the playlist grows, and its first segment decodes.
  const std::string watch = "/kavrin/v1/tv/recordings/" + first.value("id", "") + "/watch/";
  auto segments = [](const std::string& playlist) {
    size_t n = 0;
    for (size_t at = playlist.find("#EXTINF"); at != std::string::npos;
         at = playlist.find("#EXTINF", at + 1)) {
      ++n;
    }
    return n;
  };
  // Until the farm worker has written its first bytes there is nothing to watch yet.
  Reply playlist;
  ASSERT_TRUE(Eventually(
      [&] {
        playlist = Call("GET", watch + "index.m3u8");
        return playlist.status != 409;
      },
      20s));
  ASSERT_EQ(playlist.status, 200) << playlist.body << "\n" << Out();
  EXPECT_EQ(playlist.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  const size_t listed = segments(playlist.body);
  ASSERT_GE(listed, 1u) << playlist.body;
  EXPECT_EQ(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos) << playlist.body;
  auto seg = Call("GET", watch + "seg00000.ts");
  ASSERT_EQ(seg.status, 200) << seg.body;
  ASSERT_TRUE(base::fs::WriteAtomic(root_ + "/seg0.ts", seg.body));
  auto decoded = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", root_ + "/seg0.ts",
                                 "-f", "null", "-"});
  EXPECT_EQ(decoded.status.code, 0) << decoded.err_tail;
  EXPECT_TRUE(Eventually(
      [&] {
        playlist = Call("GET", watch + "index.m3u8");
        return playlist.status == 200 && segments(playlist.body) > listed;
      },
      20s))
      << playlist.body;
  EXPECT_EQ(Call("GET", watch + "other.txt").status, 404);
  first = WaitFor(
      "Pilot", [](const json& r) { return r.value("status", "") == "completed"; }, 60s);
  ASSERT_FALSE(first.is_null()) << Recordings() << "\n" << Out();

  // The tuner cannot be reached when the second airing starts (it fails, saying why, below).
  auto away =
      Call("PUT", "/kavrin/v1/settings",
           json{{"live_tv", {{"tuners", {std::string("http://") + kTunerIP + ":9"}}}}}.dump());
  ASSERT_EQ(away.status, 200) << away.body;

  first = WaitFor(
      "Pilot",
      [](const json& r) { return r.value("status", "") == "completed" && r.contains("item"); },
      60s);
  ASSERT_FALSE(first.is_null()) << Recordings() << "\n" << Out();
  EXPECT_FALSE(first.contains("error")) << first.dump();
  ASSERT_TRUE(fs::exists(path)) << Out();
  EXPECT_FALSE(fs::exists(path + ".partial"));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), first.value("bytes", int64_t{0}));
  EXPECT_EQ(device_->Requests("/auto/v5.1"), 1);
  auto probed = Tool("ffprobe", {"-v", "error", "-show_entries",
                                 "format=duration:stream=codec_type", "-of", "json", path});
  ASSERT_EQ(probed.status.code, 0) << probed.err_tail;
  json probe = json::parse(probed.out, nullptr, false);
  ASSERT_TRUE(probe.is_object()) << probed.out;
  EXPECT_GT(std::stod(probe["format"].value("duration", "0")), 16.0) << probed.out;
  EXPECT_EQ(probe["streams"][0].value("codec_type", ""), "video") << probed.out;

  // The episode in the catalogue carries the guide's titles, and plays.
  EXPECT_EQ(CatalogueCount("select count(*) from shows where title = 'Night Shift'"), 1);
  EXPECT_EQ(CatalogueCount("select count(*) from episodes where title = 'Pilot'"), 1);
  std::string file;
  ASSERT_TRUE(Eventually(
      [&] {
        file = ProbedFile("/Night Shift - S01E01 - Pilot.ts");
        return !file.empty();
      },
      60s))
      << Out();
  auto play = Call("GET", "/kavrin/v1/files/" + file + "/playback?caps=h264,aac");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_TRUE(play.json.contains("mode")) << play.body;

  // The second airing found no tuner it could reach.
  json second = WaitFor(
      "Second Shift",
      [](const json& r) {
        std::string s = r.value("status", "");
        return s == "failed" || s == "completed";
      },
      90s);
  ASSERT_FALSE(second.is_null()) << Recordings() << "\n" << Out();
  EXPECT_EQ(second.value("status", ""), "failed") << second.dump();
  EXPECT_FALSE(second.value("error", "").empty()) << second.dump();
  // In words, not as the farm's raw answer.
  EXPECT_EQ(second.value("error", "").find('{'), std::string::npos) << second.dump();
  EXPECT_FALSE(
      fs::exists(media_ + "/TV/Night Shift/Season 01/Night Shift - S01E02 - Second Shift.ts"));
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

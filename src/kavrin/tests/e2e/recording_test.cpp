// A recording as a library item, through one real `kavrin serve` and its local media worker, a
// stand-in HDHomeRun tuner whose channel sends H.264 and AAC, and a stand-in of the TV-listings
// service: an airing recorded from the guide is filed into the TV library under the guide's
// titles, and its HLS plays with sound in every segment of every audio rendition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "kavrin/tests/e2e/fixture.h"
#include "kavrin/tests/e2e/listings_standin.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;
using json = nlohmann::json;

// The URIs a playlist names: its plain lines, and the URI="..." of its tags.
std::vector<std::string> URIs(const std::string& playlist, bool tags) {
  std::vector<std::string> out;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != '#') {
      if (!tags) out.push_back(line);
      continue;
    }
    if (!tags) continue;
    auto at = line.find("URI=\"");
    if (at == std::string::npos) continue;
    at += 5;
    out.push_back(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

// The #EXTINF duration of each segment a media playlist names, in its order.
std::vector<double> Durations(const std::string& playlist) {
  std::vector<double> out;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXTINF:")) out.push_back(std::atof(line.c_str() + 8));
  }
  return out;
}

// A playlist's URI made absolute against the playlist's own.
std::string Resolve(const std::string& playlist_url, const std::string& uri) {
  if (uri.starts_with("/")) return uri;
  std::string dir = playlist_url.substr(0, playlist_url.find('?'));
  return dir.substr(0, dir.rfind('/') + 1) + uri;
}

class RecordingTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(media_ + "/TV");
    // The film database knows no show of the recording's title: the guide names it.
    tmdb_.Answer("/search/tv", 200, R"({"results":[]})");
    auto dev = hdhr::testing::Device::Start(
        {.tuners = 1, .channels = {{.number = "5.1", .name = "Five", .audio = "AAC"}}});
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = std::move(*dev);
    listings_ = std::make_unique<Listings>();
  }
  void TearDown() override {
    ServeFixture::TearDown();
    listings_.reset();
    device_.reset();
  }

  std::unique_ptr<hdhr::testing::Device> device_;
  std::unique_ptr<Listings> listings_;
};

TEST_F(RecordingTest, ARecordedAiringIsFiledUnderTheGuidesTitleAndItsHLSHasSound) {
  extra_env_ = {"HDHOMERUN_URLS=" + device_->BaseURL(), "KAVRIN_GUIDE_URL=" + listings_->Url(),
                "KAVRIN_GEOCODER_URL=" + listings_->Url()};
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp("TV", "shows", media_ + "/TV"));
  auto bg = Call("PUT", "/kavrin/v1/settings",
                 json{{"background", {{"reserve_transcodes", 0}, {"max_pressure", 1}}},
                      {"live_tv", {{"dvr", {{"start_early_minutes", 0}, {"end_late_minutes", 0}}}}}}
                     .dump());
  ASSERT_EQ(bg.status, 200) << bg.body;

  const int64_t t0 = base::UnixSeconds(base::Now()) + 15;
  const int64_t hour = t0 - t0 % 3600;
  listings_->Set({{.start = hour - 3600, .end = t0, .title = "Morning Film", .tms = "MV5"},
                  {.start = t0,
                   .end = t0 + 16,
                   .title = "Night Shift",
                   .series = "SHNIGHT",
                   .tms = "EPNIGHT0101",
                   .season = "1",
                   .episode = "1",
                   .episode_title = "Pilot"},
                  {.start = t0 + 16, .end = hour + 6 * 3600, .title = "Late Film", .tms = "MV5L"}});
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

  auto rec =
      Call("POST", "/kavrin/v1/tv/recordings", json{{"channel", "5.1"}, {"start", At(t0)}}.dump());
  ASSERT_EQ(rec.status, 200) << rec.body;

  // Recorded and filed: completed, with the library item it became. (A media worker whose TV
  // folder was empty when it last looked holds its work back until it looks again.)
  json done;
  ASSERT_TRUE(Eventually(
      [&] {
        auto list = Call("GET", "/kavrin/v1/tv/recordings");
        if (list.status != 200 || !list.json.contains("recordings")) return false;
        for (const auto& r : list.json["recordings"]) {
          if (r.value("title", "") == "Night Shift" && r.value("status", "") == "completed" &&
              r.contains("item")) {
            done = r;
            return true;
          }
        }
        return false;
      },
      240s))
      << Call("GET", "/kavrin/v1/tv/recordings").body << "\n"
      << Out();
  EXPECT_FALSE(done.contains("error")) << done.dump();
  EXPECT_EQ(CountIn("sqlite:" + data_ + "/kavrin.db",
                    "select count(*) from shows where title = 'Night Shift'"),
            1);
  EXPECT_EQ(CountIn("sqlite:" + data_ + "/kavrin.db",
                    "select count(*) from episodes where title = 'Pilot'"),
            1);

  std::string file;
  ASSERT_TRUE(Eventually(
      [&] {
        file = ProbedFile("/Night Shift - S01E01 - Pilot.ts");
        return !file.empty();
      },
      60s))
      << Out();
  // A player that takes H.264 and AAC, asked for HLS.
  auto play = Call("GET", "/kavrin/v1/files/" + file + "/playback?caps=h264,aac");
  ASSERT_EQ(play.status, 200) << play.body;
  ASSERT_EQ(play.json.value("mode", ""), "hls") << play.body;
  const std::string master_url = play.json["master_url"];
  auto master = Call("GET", master_url);
  ASSERT_EQ(master.status, 200) << master.body;

  // Every playlist the master names (the variants and the audio renditions), and every segment
  // of each, decoded after its init segment: each one that carries audio carries some.
  std::vector<std::string> playlists;
  for (const auto& u : URIs(master.body, true)) playlists.push_back(Resolve(master_url, u));
  for (const auto& u : URIs(master.body, false)) playlists.push_back(Resolve(master_url, u));
  ASSERT_FALSE(playlists.empty()) << master.body;
  int audio_segments = 0;
  for (const std::string& url : playlists) {
    auto list = Call("GET", url);
    ASSERT_EQ(list.status, 200) << url << "\n" << list.body << "\n" << Out();
    auto inits = URIs(list.body, true);
    ASSERT_EQ(inits.size(), 1u) << list.body;
    auto init = Call("GET", Resolve(url, inits[0]));
    ASSERT_EQ(init.status, 200) << init.body;
    auto segments = URIs(list.body, false);
    ASSERT_FALSE(segments.empty()) << list.body;
    auto durations = Durations(list.body);
    ASSERT_EQ(durations.size(), segments.size()) << list.body;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = segments[i];
      auto seg = Call("GET", Resolve(url, s));
      ASSERT_EQ(seg.status, 200) << s << " " << seg.body << "\n" << Out();
      const std::string part = root_ + "/part.mp4";
      ASSERT_TRUE(base::fs::WriteAtomic(part, init.body + seg.body));
      auto probed =
          Tool("ffprobe", {"-v", "error", "-select_streams", "a", "-count_packets", "-show_entries",
                           "stream=nb_read_packets,sample_rate", "-of", "default=nw=1", part});
      ASSERT_EQ(probed.status.code, 0) << url << " " << s << ": " << probed.err_tail;
      if (probed.out.empty()) continue;  // a variant of video alone
      ++audio_segments;
      // Sound for the most of what the playlist says the segment lasts (an AAC packet is 1,024
      // samples); the recording's last segment is as short as what was left of the airing.
      int packets = 0, rate = 0;
      std::istringstream fields(probed.out);
      for (std::string f; std::getline(fields, f);) {
        if (f.starts_with("nb_read_packets=")) packets = std::atoi(f.c_str() + 16);
        if (f.starts_with("sample_rate=")) rate = std::atoi(f.c_str() + 12);
      }
      ASSERT_GT(rate, 0) << probed.out;
      // The last segment takes the picture's rest after the last boundary (up to a second
      // more), and a recording cut off mid-airing stops its sound up to a second before its
      // picture.
      const double want = i + 1 == segments.size()
                              ? std::min(0.8 * durations[i] - 0.1, durations[i] - 1.1)
                              : 0.8 * durations[i] - 0.1;
      EXPECT_GE(packets * 1024.0 / rate, want)
          << url << " " << s << " (" << durations[i] << " s) holds " << packets
          << " audio packets in " << seg.body.size() << " bytes";
      EXPECT_GT(packets, 0) << url << " " << s;
    }
  }
  EXPECT_GE(audio_segments, 2) << master.body;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// A series rule that keeps one episode, on a tuner whose stream stops and stalls: the first
// episode records whole; the second's stream drops after 10 s, stalls after 10 s more (cut off
// after 30 s) and then runs to the end. The second is filed as one film of every piece, says
// the time it lost counted from the last byte the tuner sent, and the first goes to the trash.
TEST_F(RecordingTest, AnInterruptedEpisodeKeepsEveryPieceAndTheRuleKeepsOnlyTheNewest) {
  auto dev = hdhr::testing::Device::Start({.tuners = 1,
                                           .channels = {{.number = "5.1",
                                                         .name = "Five",
                                                         .audio = "AAC",
                                                         .fault_after = 10,
                                                         .faults = {"", "drop", "stall", ""}}}});
  ASSERT_TRUE(dev) << dev.error().Message();
  device_ = std::move(*dev);
  extra_env_ = {"HDHOMERUN_URLS=" + device_->BaseURL(), "KAVRIN_GUIDE_URL=" + listings_->Url(),
                "KAVRIN_GEOCODER_URL=" + listings_->Url()};
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp("TV", "shows", media_ + "/TV"));
  auto bg = Call("PUT", "/kavrin/v1/settings",
                 json{{"background", {{"reserve_transcodes", 0}, {"max_pressure", 1}}},
                      {"live_tv", {{"dvr", {{"start_early_minutes", 0}, {"end_late_minutes", 0}}}}}}
                     .dump());
  ASSERT_EQ(bg.status, 200) << bg.body;

  const int64_t t0 = base::UnixSeconds(base::Now()) + 15;
  const int64_t hour = t0 - t0 % 3600;
  const int64_t second = t0 + 45, second_end = second + 70;
  listings_->Set(
      {{.start = hour - 3600, .end = t0, .title = "Morning Film", .tms = "MV5"},
       {.start = t0,
        .end = t0 + 12,
        .title = "Night Shift",
        .series = "SHNIGHT",
        .tms = "EPNIGHT0101",
        .season = "1",
        .episode = "1",
        .episode_title = "Pilot"},
       {.start = t0 + 12, .end = second, .title = "News", .tms = "EPNEWS"},
       {.start = second,
        .end = second_end,
        .title = "Night Shift",
        .series = "SHNIGHT",
        .tms = "EPNIGHT0102",
        .season = "1",
        .episode = "2",
        .episode_title = "Rounds"},
       {.start = second_end, .end = hour + 6 * 3600, .title = "Late Film", .tms = "MV5L"}});
  auto use =
      Call("PUT", "/kavrin/v1/settings", json{{"live_tv", {{"guide", StandInGuide()}}}}.dump());
  ASSERT_EQ(use.status, 200) << use.body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto status = Call("GET", "/kavrin/v1/tv/guide/status");
        return status.json.is_object() && status.json.contains("last") &&
               status.json["last"].value("status", "") == "ready";
      },
      60s))
      << Out();
  auto rec = Call("POST", "/kavrin/v1/tv/recordings",
                  json{{"channel", "5.1"}, {"start", At(t0)}, {"series", true}}.dump());
  ASSERT_EQ(rec.status, 200) << rec.body;
  ASSERT_TRUE(rec.json.contains("rule")) << rec.body;
  std::string rule = rec.json["rule"]["id"];
  auto keep = Call("PATCH", "/kavrin/v1/tv/recording-rules/" + rule, json{{"keep", 1}}.dump());
  ASSERT_EQ(keep.status, 204) << keep.body;

  // The second episode recorded and filed, and the first one gone from the list.
  json done;
  auto list = [&] { return Call("GET", "/kavrin/v1/tv/recordings"); };
  ASSERT_TRUE(Eventually(
      [&] {
        auto l = list();
        if (l.status != 200 || !l.json.contains("recordings")) return false;
        bool first = false;
        for (const auto& r : l.json["recordings"]) {
          if (r.value("episode_title", "") == "Pilot") first = true;
          if (r.value("episode_title", "") == "Rounds" && r.value("status", "") == "completed" &&
              r.contains("item")) {
            done = r;
          }
        }
        return !done.is_null() && !first;
      },
      300s))
      << list().body << "\n"
      << Out();
  EXPECT_GE(device_->Requests("/auto/v5.1"), 4);

  // Lost: about 5 s after the drop, and the 30 s of the stall with the 5 s after it; the time
  // the stall went unnoticed counts.
  std::string error = done.value("error", "");
  int missing = std::atoi(error.c_str());
  EXPECT_THAT(error, ::testing::EndsWith(" s of the airing are missing: the tuner stream was "
                                         "interrupted"));
  EXPECT_GE(missing, 35) << error;
  EXPECT_LE(missing, 55) << error;

  // Every piece in the library's file: the catalogue's length is theirs together, about 30 s.
  std::string db = "sqlite:" + data_ + "/kavrin.db";
  ASSERT_TRUE(
      Eventually([&] { return !ProbedFile("/Night Shift - S01E02 - Rounds.ts").empty(); }, 60s))
      << Out();
  int64_t seconds = CountIn(
      db,
      "select cast(json_extract(probe, '$.duration_s') as integer) from media_files where path "
      "like '%S01E02 - Rounds.ts' and retired_at is null");
  EXPECT_GE(seconds, 24);
  EXPECT_LE(seconds, 40);

  // The first episode is in the trash, its file out of the library.
  EXPECT_TRUE(Eventually(
      [&] {
        return CountIn(db,
                       "select count(*) from media_trash where path like '%S01E01 - Pilot.ts'") ==
               1;
      },
      30s))
      << Out();
  // (The trash keeps it in a hidden folder of the library.)
  std::string left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(media_ + "/TV")) {
    std::string path = e.path().string();
    if (e.path().filename() == "Night Shift - S01E01 - Pilot.ts" &&
        path.find("/.", media_.size()) == std::string::npos) {
      left = path;
    }
  }
  EXPECT_EQ(left, "");
  EXPECT_EQ(Out().find("FOREIGN KEY"), std::string::npos) << Out();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

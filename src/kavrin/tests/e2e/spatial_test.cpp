// A household that turned spatial audio on plays a film's Atmos track as rendered 7.1.4 audio:
// `kavrin serve` on its defaults, its built-in worker finding the renderer installed beside the
// program, and segments with the copied video and the bed and height tracks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using SpatialPlayTest = ServeFixture;

TEST_F(SpatialPlayTest, AtmosTrackPlaysAsRenderedChannels) {
  // The Matroska film gets H.264 video and a 5.1 TrueHD track named as Atmos.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      films_ + "/Heat (1995).mkv", film_seconds_, "320x240",
      {"-filter_complex", "[1:a]aresample=48000,pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
       "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-g", "50", "-c:a", "truehd", "-strict",
       "experimental", "-metadata:s:a:0", "title=TrueHD Atmos 5.1"}));
  // The renderer is built beside the program, where the worker finds it: nothing names it.
  ASSERT_EQ(fs::path(KAVRIN_SPATIAL_BIN).parent_path(), fs::path(kKavrinBin).parent_path());
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  auto on = Call("PUT", "/kavrin/v1/settings", R"({"transcoder":{"spatial_audio":true}})");
  ASSERT_EQ(on.status, 200) << on.body;

  // The built-in worker offers spatial audio once its renderer passed the check.
  Reply workers;
  EXPECT_TRUE(Eventually([&] {
    workers = Call("GET", "/kavrin/v1/workers");
    if (workers.status != 200 || workers.json["items"].size() != 1) return false;
    auto caps = workers.json["items"][0]["capabilities"].get<std::vector<std::string>>();
    return std::find(caps.begin(), caps.end(), "spatial") != caps.end();
  })) << workers.body
      << "\n"
      << Out();

  std::string direct_id, hls_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
  auto info = Call("GET", "/kavrin/v1/files/" + hls_id + "/playback?caps=h264,aac,apac");
  ASSERT_EQ(info.status, 200) << info.body;
  std::string playlist;
  for (const auto& a : info.json["audio"]) {
    if (a.contains("spatial")) playlist = a["spatial"]["playlist_url"];
  }
  ASSERT_FALSE(playlist.empty()) << info.body << "\n" << Out();

  auto index = Call("GET", playlist);
  ASSERT_EQ(index.status, 200) << index.body << "\n" << Out();
  std::string base = playlist.substr(0, playlist.rfind('/') + 1);
  std::string query =
      playlist.find('?') == std::string::npos ? "" : playlist.substr(playlist.find('?'));
  std::string init_name, seg_name;
  std::istringstream lines(index.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("URI=\"") != std::string::npos && init_name.empty()) {
      auto from = line.find("URI=\"") + 5;
      init_name = std::string(line.substr(from, line.find('"', from) - from));
    } else if (!line.empty() && line[0] != '#' && seg_name.empty()) {
      seg_name = std::string(line);
    }
  }
  ASSERT_FALSE(init_name.empty()) << index.body;
  ASSERT_FALSE(seg_name.empty()) << index.body;
  auto url = [&](const std::string& name) {
    return name.find('/') == 0 ? name
                               : base + name + (name.find('?') == std::string::npos ? query : "");
  };
  auto init = Call("GET", url(init_name));
  ASSERT_EQ(init.status, 200) << init.body << "\n" << Out();
  auto seg = Call("GET", url(seg_name));
  ASSERT_EQ(seg.status, 200) << seg.body << "\n" << Out();

  std::string joined = root_ + "/spatial.mp4";
  std::ofstream(joined, std::ios::binary) << init.body << seg.body;
  auto probe = Tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,channels", "-of",
                                "csv=p=0", joined});
  EXPECT_EQ(probe.out, "h264\nflac,8\nflac,4\n") << probe.err_tail;
}

}  // namespace
}  // namespace kavrin::e2e

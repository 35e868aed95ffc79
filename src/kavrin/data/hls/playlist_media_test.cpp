// The media playlist over real segments: boundaries from the keyframes of a generated file, the
// file cut by ffmpeg at those boundaries, and the playlist read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "kavrin/data/hls/playlist.h"
#include "kavrin/data/hls/test_media.h"
#include "kavrin/data/hls/timing.h"
#include "media/keyframes/keyframes.h"

namespace kavrin::hls {
namespace {

// The EXTINF durations of a media playlist.
std::vector<double> Durations(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#EXTINF:")) out.push_back(std::stod(line.substr(8)));
  }
  return out;
}

// Runs a program; its standard output, or a failure with its error tail.
base::Result<std::string> Output(std::string program, std::vector<std::string> args) {
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = std::move(program), .args = std::move(args)});
  if (!out) return std::unexpected(out.error());
  if (auto st = base::CheckExit(*out); !st) return std::unexpected(st.error());
  return out->out;
}

TEST(MediaPlaylistFileTest, SegmentsCutAtKeyframeBoundariesPlayEndToEnd) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  std::string src = dir / "in.mkv";
  // 10 s at 25 frames per second with keyframes at uneven times, some closer than the target.
  std::string err = testing::FFmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=10", "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "1000", "-sc_threshold", "0",
       "-force_key_frames", "0,1.32,2.92,3.4,5.2,6.52,8.12,9.72", src});
  ASSERT_EQ(err, "");

  auto info = testing::Probe(src);
  ASSERT_TRUE(info) << info.error().Message();
  auto keys = salverin::media::keyframes::Read(base::Context::Background(), "ffprobe", src);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->times.size(), 8u);

  double target = SegmentTarget(info->size_bytes, info->duration_s);
  EXPECT_EQ(target, 3.0);  // a small file
  std::vector<double> b = BoundariesFor(keys->times, info->duration_s, target);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_NEAR(b[1], 3.4, 0.01);
  EXPECT_NEAR(b[2], 6.52, 0.01);
  EXPECT_NEAR(b[3], 9.72, 0.01);

  // ffmpeg's segmenter cuts a copied stream at the first keyframe at or after each multiple of
  // its segment length, which for these keyframes are the boundaries above.
  std::string out = dir / "hls";
  std::filesystem::create_directories(out);
  err = testing::FFmpeg({"-i", src, "-c", "copy", "-f", "hls", "-hls_time", "3",
                         "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
                         "-hls_fmp4_init_filename", "init.mp4", "-start_number", "0",
                         "-hls_segment_filename", out + "/seg%d.m4s", out + "/ffmpeg.m3u8"});
  ASSERT_EQ(err, "");
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_TRUE(std::filesystem::exists(out + "/" + SegmentName(static_cast<int64_t>(i)))) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(out + "/" + SegmentName(static_cast<int64_t>(b.size()))));

  std::string text = MediaPlaylist(b, kInitSegment, SegmentName, info->duration_s);
  std::string playlist = out + "/index.m3u8";
  std::ofstream(playlist) << text;

  // The segmenter's own durations agree with ours.
  std::ifstream theirs_file(out + "/ffmpeg.m3u8");
  std::string theirs((std::istreambuf_iterator<char>(theirs_file)), {});
  std::vector<double> ours = Durations(text);
  std::vector<double> their_durations = Durations(theirs);
  ASSERT_EQ(ours.size(), their_durations.size()) << theirs;
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], their_durations[i], 0.05) << i;

  double sum = 0;
  for (double d : ours) sum += d;
  EXPECT_NEAR(sum, info->duration_s, 0.1);

  // Read end to end: every frame of the source comes back.
  auto frames =
      Output("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", playlist});
  ASSERT_TRUE(frames) << frames.error().Message();
  EXPECT_EQ(std::stoi(*frames), 250);
  auto decoded = Output("ffmpeg", {"-v", "error", "-xerror", "-i", playlist, "-f", "null", "-"});
  ASSERT_TRUE(decoded) << decoded.error().Message();
}

}  // namespace
}  // namespace kavrin::hls

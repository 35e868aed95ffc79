/*
 * Checks the two argument lists of a spatial-audio run as text; no ffmpeg is started. The builders
 * get a fixed SpatialInput, the resulting list is joined with spaces, and the string is compared
 * whole or searched for fragments. Whole comparisons fix the order of the arguments, while the
 * table cases vary one property of the input at a time.
 */
#include "media/stream/spatial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace salverin::media::stream {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only for comparing: an argument that contains a space looks the same as two arguments here.
std::string SpatialJoined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Segments of 6 s, with the object audio at stream 2 rather than next to the video, so a mixed-up
// index shows in the command.
SpatialInput SpatialFixture(std::string container = "matroska") {
  SpatialInput in;
  in.path = "/media/film.mkv";
  in.container = std::move(container);
  in.boundaries = {0, 6, 12, 18, 24, 30};
  in.video = Video{.index = 0, .codec = "h264"};
  in.audio_index = 2;
  return in;
}

const std::string kDemuxTail =
    "-copyts -start_at_zero -protocol_whitelist file,pipe -i file:/media/film.mkv "
    "-map 0:0 -c copy -map_chapters -1 -avoid_negative_ts disabled -f matroska pipe:1 "
    "-map 0:2 -c copy -map_chapters -1 -avoid_negative_ts disabled -f matroska pipe:3";

TEST(SpatialDemuxArgs, SeeksByContainer) {
  struct Case {
    std::string name;
    std::string container;
    int start;
    std::string seek;  // empty: no seek arguments
  };
  // The Matroska seeks add 3/23 s, about 0.130: boundary 4 is 24 s and gives 24.130, boundary 1 is
  // 6 s and gives 6.130. MP4 gets the bare boundary.
  const std::vector<Case> cases = {
      {"start 0 has no seek", "matroska", 0, ""},
      {"matroska seeks past the boundary", "matroska", 4, "-noaccurate_seek -ss 24.130 "},
      {"mp4 seeks to the boundary", "mp4", 4, "-noaccurate_seek -ss 24.000 "},
      {"start 1", "matroska", 1, "-noaccurate_seek -ss 6.130 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpatialJoined(SpatialDemuxArgs(c.start, SpatialFixture(c.container))),
              "-hide_banner -loglevel warning -nostdin " + c.seek + kDemuxTail);
  }
}

TEST(SpatialDemuxArgs, ANameIsNeverAnOptionOrProtocol) {
  SpatialInput in = SpatialFixture();
  // Holds both an option and a protocol. Behind the file: prefix, and as one argument, it stays a
  // plain name.
  in.path = "/media/-i http:x.mkv";
  EXPECT_THAT(SpatialJoined(SpatialDemuxArgs(0, in)),
              HasSubstr("-i file:/media/-i http:x.mkv -map"));
}

// The ending shared with on-demand runs, for the folder /run. The start number names the first
// segment file, so start 4 begins with seg4.m4s.
std::string SpatialHLS(const std::string& seconds, int start) {
  return "-f hls -hls_segment_type fmp4 -hls_time " + seconds +
         " -hls_playlist_type vod -hls_list_size 0 -hls_flags temp_file -start_number " +
         std::to_string(start) +
         " -hls_fmp4_init_filename init.mp4 -hls_segment_options "
         "movflags=+frag_discont+write_colr+skip_sidx -hls_segment_filename /run/seg%d.m4s "
         "/run/index.m3u8";
}

TEST(SpatialPackageArgs, WholeCommand) {
  EXPECT_EQ(SpatialJoined(SpatialPackageArgs(0, "/run", 0.5, SpatialFixture())),
            "-hide_banner -loglevel warning -nostdin -y -progress pipe:1 -stats_period 1 "
            "-copyts -f matroska -i pipe:0 "
            "-itsoffset 0.500000 -f f32le -ar 48000 -ac 12 -i pipe:3 "
            "-filter_complex [1:a]asplit=2[feeds0][feeds1];"
            "[feeds0]pan=7.1|FL=c0|FR=c1|FC=c2|LFE=c3|SL=c4|SR=c5|BL=c6|BR=c7[bed];"
            "[feeds1]pan=quad|FL=c8|FR=c9|BL=c10|BR=c11[heights] "
            "-map 0:v -c:v copy -map [bed] -map [heights] -c:a flac -sample_fmt s32 "
            "-strict experimental -avoid_negative_ts disabled " +
                SpatialHLS("3.000", 0));
}

TEST(SpatialPackageArgs, Variants) {
  struct Case {
    std::string name;
    int start;
    double offset;
    double segment_seconds;
    Video video;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  Video dv8{.index = 0, .codec = "hevc", .keep_dolby_vision = true, .dolby_vision_profile = 8};
  Video dv5{.index = 0, .codec = "hevc", .keep_dolby_vision = true, .dolby_vision_profile = 5};
  Video strip{.index = 0, .codec = "hevc", .strip_dolby_vision = true};
  // A re-encode asked of the video is ignored: spatial runs always copy it.
  Video encode{.index = 0,
               .codec = "h264",
               .encode = {.copy = false, .codec = "h264", .height = 720, .bitrate_kbps = 3000}};
  // Lengths of 0 and -1 both mean 3 s; 0.100 is the target of re-encoded on-demand runs and must
  // not turn up here. A kept Dolby Vision profile decides the tag, hvc1 for 8 and dvh1 for 5. The
  // stripped case ends its fragment with -map to show that nothing follows the bitstream filter.
  const std::vector<Case> cases = {
      {"start 4",
       4,
       23.9,
       0,
       Video{.codec = "h264"},
       {"-start_number 4", "-itsoffset 23.900000"},
       {}},
      {"own segment length", 0, 0, 6, Video{.codec = "h264"}, {"-hls_time 6.000"}, {}},
      {"negative segment length is 3 s, never the re-encode target",
       0,
       0,
       -1,
       Video{.codec = "h264"},
       {"-hls_time 3.000"},
       {"-hls_time 0.100"}},
      {"dolby vision profile 8 kept",
       0,
       0,
       0,
       dv8,
       {"-c:v copy -tag:v hvc1 -strict unofficial"},
       {}},
      {"dolby vision profile 5 kept",
       0,
       0,
       0,
       dv5,
       {"-c:v copy -tag:v dvh1 -strict unofficial"},
       {}},
      {"dolby vision stripped",
       0,
       0,
       0,
       strip,
       {"-c:v copy -tag:v hvc1 -bsf:v filter_units=remove_types=62 -map"},
       {"-strict unofficial"}},
      {"re-encode ignored",
       0,
       0,
       0,
       encode,
       {"-map 0:v -c:v copy -map [bed]"},
       {"libx264", "scale", "-b:v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no setting carries over into the next one.
    SpatialInput in = SpatialFixture();
    in.segment_seconds = c.segment_seconds;
    in.video = c.video;
    std::string got = SpatialJoined(SpatialPackageArgs(c.start, "/run", c.offset, in));
    for (const auto& w : c.want) EXPECT_THAT(got, HasSubstr(w));
    for (const auto& w : c.not_want) EXPECT_THAT(got, Not(HasSubstr(w)));
  }
}

}  // namespace
}  // namespace salverin::media::stream

/*
 * Pins down the ffmpeg argument lists and filter chains that the frame extraction builders return,
 * comparing strings without starting ffmpeg. Each test fills a request, calls one builder and then
 * compares either the whole list or, through IndexOf, the value after a flag and the order of
 * flags. Order matters because ffmpeg applies an option to the next input or output named after
 * it.
 */
#include "salverin/media/frames/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace salverin::media::frames {
namespace {

using ::testing::ElementsAre;

// The position of the first element equal to v, or -1.
int IndexOf(const std::vector<std::string>& a, std::string_view v) {
  auto it = std::find(a.begin(), a.end(), v);
  return it == a.end() ? -1 : static_cast<int>(it - a.begin());
}

TEST(StillArgs, Seeking) {
  struct Case {
    const char* name;
    StillRequest r;
    const char* seek;  // the value after "-ss", or null for none
  };
  // A start at 0 gives no "-ss" unless always_seek is set, and then the value is still written
  // out, as "0.000". Times are printed with three decimals.
  const Case cases[] = {
      {"start without seek", {.path = "file:/a.mkv"}, nullptr},
      {"always seek at 0", {.path = "file:/a.mkv", .always_seek = true}, "0.000"},
      {"later time", {.path = "file:/a.mkv", .at_s = 12.5}, "12.500"},
  };
  for (const auto& c : cases) {
    auto a = StillArgs(c.r);
    int ss = IndexOf(a, "-ss");
    if (!c.seek) {
      EXPECT_EQ(ss, -1) << c.name;
      continue;
    }
    // This must stop the test: with ss at -1 the next line would compare the first argument
    // instead of the seek value.
    ASSERT_GE(ss, 0) << c.name;
    EXPECT_EQ(a[ss + 1], c.seek) << c.name;
    // An input seek: before the size limit and the input.
    EXPECT_LT(ss, IndexOf(a, "-max_pixels")) << c.name;
    EXPECT_LT(ss, IndexOf(a, "-i")) << c.name;
  }
}

TEST(StillArgs, WholeCommand) {
  auto a = StillArgs({.path = "file:/a.mkv",
                      .at_s = 3,
                      .filter_chain = {"scale=320:-2:flags=bilinear", "format=yuvj420p"},
                      .quality = 3,
                      .keyframes_only = true,
                      .one_thread = true});
  // ElementsAre checks count and order, so an argument added to StillArgs fails here until it is
  // listed. The two filter_chain entries arrive as one comma-joined "-vf" value.
  EXPECT_THAT(
      a, ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-max_error_rate", "1",
                     "-noaccurate_seek", "-skip_frame", "nokey", "-threads", "1", "-ss", "3.000",
                     "-max_pixels", "35389440", "-i", "file:/a.mkv", "-map", "0:v:0", "-frames:v",
                     "1", "-vf", "scale=320:-2:flags=bilinear,format=yuvj420p", "-c:v", "mjpeg",
                     "-q:v", "3", "-f", "image2", "pipe:1"));
}

TEST(Filters, Chains) {
  EXPECT_THAT(Filters(320, std::nullopt, false, false),
              ElementsAre("scale=320:-2:flags=bilinear", "format=yuvj420p"));
  // The rectangle is width, height, x, y, as the crop filter prints it. With tone mapping on, the
  // picture is first scaled to 640, twice the requested 320, and reaches 320 only after the tone
  // mapping.
  crop::Rect r{1920, 800, 0, 140};
  EXPECT_THAT(
      Filters(320, r, true, false),
      ElementsAre("crop=1920:800:0:140", "scale=640:-2", "zscale=t=linear:npl=100",
                  "format=gbrpf32le", "zscale=p=bt709", "tonemap=tonemap=mobius:desat=0",
                  "zscale=t=bt709:m=bt709:r=tv", "scale=320:-2:flags=bilinear", "format=yuvj420p"));
  // The last flag swaps the whole zscale and tonemap sequence for a single tonemapx filter; the
  // crop and both scales stay.
  EXPECT_THAT(Filters(320, r, true, true),
              ElementsAre("crop=1920:800:0:140", "scale=640:-2",
                          "tonemapx=tonemap=bt2390:peak=100:t=bt709:m=bt709:p=bt709:r=tv:format="
                          "yuv420p",
                          "scale=320:-2:flags=bilinear", "format=yuvj420p"));
}

TEST(SampleArgs, AudioIsASecondOutput) {
  SampleRequest r{.path = "file:/a.mkv",
                  .start_s = 0,
                  .length_s = 5,
                  .fps = 2,
                  .width = 64,
                  .height = 36,
                  .sample_rate = 16000,
                  .audio_out = "pipe:3"};
  auto a = SampleArgs(r);
  // No audio_stream is set yet, so audio_out alone adds no second output and the video pipe stays
  // last.
  EXPECT_EQ(a.back(), "pipe:1");
  EXPECT_EQ(a[IndexOf(a, "-ss") + 1], "0.000");
  EXPECT_EQ(a[IndexOf(a, "-vf") + 1], "fps=2,scale=64:36:flags=fast_bilinear,format=rgb24");
  r.audio_stream = 1;
  r.vaapi_device = "/dev/dri/renderD128";
  a = SampleArgs(r);
  int out = IndexOf(a, "pipe:1");
  // Everything after the video output belongs to the audio output: stream 1 as mono 16-bit
  // samples.
  EXPECT_THAT(
      std::vector<std::string>(a.begin() + out + 1, a.end()),
      ElementsAre("-map", "0:1", "-ac", "1", "-ar", "16000", "-f", "s16le", "-y", "pipe:3"));
  EXPECT_LT(IndexOf(a, "-hwaccel_device"), IndexOf(a, "-i"));
}

// Unlike SampleArgs, which writes "0.000" for a start at 0, the fingerprint command leaves the
// seek out.
TEST(FingerprintArgs, StartAtZeroHasNoSeek) {
  auto a = FingerprintArgs("file:/a.mkv", "0:1", 11025, 0, 90);
  EXPECT_EQ(IndexOf(a, "-ss"), -1);
  EXPECT_EQ(IndexOf(a, "-max_pixels"), -1);
  a = FingerprintArgs("file:/a.mkv", "0:1", 11025, 30, 90);
  EXPECT_EQ(a[IndexOf(a, "-ss") + 1], "30.000");
  EXPECT_EQ(a[IndexOf(a, "-map") + 1], "0:1");
}

TEST(ListsChromaprint, Table) {
  struct Case {
    const char* listing;
    bool want;
  };
  // The name has to stand as a whole word after the flag column: a longer name, or the name in the
  // first column, does not count.
  const Case cases[] = {
      {" E chromaprint   Chromaprint\n", true},
      {"Muxers:\n E mp4  MP4\n", false},
      {"chromaprint E x\n", false},
      {" E chromaprints  other\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ListsChromaprint(c.listing), c.want) << c.listing;
}

}  // namespace
}  // namespace salverin::media::frames

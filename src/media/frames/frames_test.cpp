/*
 * Checks the ffmpeg argument lists twice over: as plain strings, then by running them. The list
 * tests look at positions as well as values, because ffmpeg applies an option to the input or
 * output that follows it. The RealFrames tests are skipped when no ffmpeg is found; their fixture
 * makes a short clip in a directory of its own, Run passes the built arguments to the program, and
 * the tests judge the bytes that come back.
 */
#include "media/frames/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"

namespace salverin::media::frames {
namespace {

using ::testing::ElementsAre;

// The position of the first element equal to v, or -1.
int IndexOf(const std::vector<std::string>& a, std::string_view v) {
  auto it = std::find(a.begin(), a.end(), v);
  // With -1 for a missing flag, the lookups written a[IndexOf(a, flag) + 1] read a[0], so the
  // comparison fails instead of reading outside the vector.
  return it == a.end() ? -1 : static_cast<int>(it - a.begin());
}

TEST(StillArgs, Seeking) {
  struct Case {
    const char* name;
    StillRequest r;
    const char* seek;  // the value after "-ss", or null for none
  };
  const Case cases[] = {
      {"start without seek", {.path = "file:/a.mkv"}, nullptr},
      {"always seek at 0", {.path = "file:/a.mkv", .always_seek = true}, "0.000"},
      {"later time", {.path = "file:/a.mkv", .at_s = 12.5}, "12.500"},
  };
  for (const auto& c : cases) {
    auto a = StillArgs(c.r);
    int ss = IndexOf(a, "-ss");
    if (!c.seek) {
      // At time 0 without always_seek the flag must be absent altogether, not present with
      // "0.000".
      EXPECT_EQ(ss, -1) << c.name;
      continue;
    }
    // Fatal, because the next line uses ss as an index.
    ASSERT_GE(ss, 0) << c.name;
    EXPECT_EQ(a[ss + 1], c.seek) << c.name;
    // An input seek: before the size limit and the input.
    EXPECT_LT(ss, IndexOf(a, "-max_pixels")) << c.name;
    EXPECT_LT(ss, IndexOf(a, "-i")) << c.name;
  }
}

// Fixes the whole order, not just the members: everything up to "-i" acts on the input, everything
// after "-map" on the one output. The filter chain arrives as separate strings and is joined with
// commas into a single "-vf" value.
TEST(StillArgs, WholeCommand) {
  auto a = StillArgs({.path = "file:/a.mkv",
                      .at_s = 3,
                      .filter_chain = {"scale=320:-2:flags=bilinear", "format=yuvj420p"},
                      .quality = 3,
                      .keyframes_only = true,
                      .one_thread = true});
  EXPECT_THAT(
      a, ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-max_error_rate", "1",
                     "-noaccurate_seek", "-skip_frame", "nokey", "-threads", "1", "-ss", "3.000",
                     "-max_pixels", "35389440", "-protocol_whitelist", "file,pipe", "-i",
                     "file:/a.mkv", "-map", "0:v:0", "-frames:v", "1", "-vf",
                     "scale=320:-2:flags=bilinear,format=yuvj420p", "-fps_mode", "passthrough",
                     "-c:v", "mjpeg", "-q:v", "3", "-f", "image2", "pipe:1"));
}

TEST(Filters, Chains) {
  EXPECT_THAT(Filters(320, std::nullopt, false, false),
              ElementsAre("scale=320:-2:flags=bilinear", "format=yuvj420p"));
  // Width, height, x, y: 800 rows starting at row 140, which leaves 140 rows below in a 1080-row
  // picture.
  crop::Rect r{1920, 800, 0, 140};
  // Tone mapping works on a picture of twice the target width, 640 for 320, so the costly filters
  // see fewer pixels and the last scale still has detail to reduce. Since -2 keeps the shape and
  // an even height, 1920x800 becomes 640x266 and then 320x134.
  EXPECT_THAT(Filters(320, r, true, false),
              ElementsAre("crop=1920:800:0:140", "scale=640:-2", "zscale=t=linear:npl=100",
                          "format=gbrpf32le", "zscale=p=bt709", "tonemap=tonemap=mobius:desat=0",
                          "zscale=t=bt709", "format=gbrp16le", "zscale=m=bt709:r=tv",
                          "scale=320:-2:flags=bilinear", "format=yuvj420p"));
  EXPECT_THAT(Filters(320, r, true, true),
              ElementsAre("crop=1920:800:0:140", "scale=640:-2",
                          "tonemapx=tonemap=bt2390:peak=100:t=bt709:m=bt709:p=bt709:r=tv:format="
                          "yuv420p",
                          "scale=320:-2:flags=bilinear", "format=yuvj420p"));
}

// The same request is built twice. Without audio_stream, "pipe:1" is the last argument even though
// audio_out is set; with it, a second output follows. Samples also carry "-ss" at time 0, where a
// still leaves it out.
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
  EXPECT_EQ(a.back(), "pipe:1");
  EXPECT_EQ(a[IndexOf(a, "-ss") + 1], "0.000");
  EXPECT_EQ(a[IndexOf(a, "-vf") + 1], "fps=2,scale=64:36:flags=fast_bilinear,format=rgb24");
  r.audio_stream = 1;
  r.vaapi_device = "/dev/dri/renderD128";
  a = SampleArgs(r);
  // What follows "pipe:1" belongs to the second output, so comparing the tail shows that no audio
  // option has slipped into the picture output.
  int out = IndexOf(a, "pipe:1");
  EXPECT_THAT(
      std::vector<std::string>(a.begin() + out + 1, a.end()),
      ElementsAre("-map", "0:1", "-ac", "1", "-ar", "16000", "-f", "s16le", "-y", "pipe:3"));
  EXPECT_LT(IndexOf(a, "-hwaccel_device"), IndexOf(a, "-i"));
}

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
  // The name counts only as a whole word in the second column: as the first word, or as the start
  // of a longer one such as "chromaprints", it does not match.
  const Case cases[] = {
      {" E chromaprint   Chromaprint\n", true},
      {"Muxers:\n E mp4  MP4\n", false},
      {"chromaprint E x\n", false},
      {" E chromaprints  other\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ListsChromaprint(c.listing), c.want) << c.listing;
}

TEST(Inputs, LocalFileOnly) {
  // Both spellings must come out as "file:/m/a.mkv": the plain path gains the prefix and loses its
  // "..", and the prefixed one is not prefixed again.
  for (const std::string path : {"/m/../m/a.mkv", "file:/m/a.mkv"}) {
    auto still = StillArgs({.path = path});
    auto sample = SampleArgs({.path = path});
    auto print = FingerprintArgs(path, "0:1", 11025, 0, 8);
    for (const auto* a : {&still, &sample, &print}) {
      int i = IndexOf(*a, "-i");
      // The two elements before "-i" are read next, so the index has to be at least 2.
      ASSERT_GE(i, 2) << path;
      EXPECT_EQ((*a)[i - 2], "-protocol_whitelist");
      EXPECT_EQ((*a)[i - 1], "file,pipe");
      EXPECT_EQ((*a)[i + 1], "file:/m/a.mkv");
    }
  }
}

// ---- real ffmpeg ----

class RealFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = base::LookPath("ffmpeg");
    // Skipping here keeps the test body from running, but TearDown still runs.
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
    ffmpeg_ = *ffmpeg;
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("frames-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    src_ = (dir_ / "src.mkv").string();
    // The bars are 136 rows high with 22 black rows above and below, 180 in all, which is what a
    // crop of {320, 136, 0, 22} takes away again. Video becomes stream 0 and the noise stream 1,
    // hence "0:1" and audio_stream 1 in the tests.
    auto made = Run({"-v", "error", "-y", "-f", "lavfi", "-i",
                     "smptehdbars=s=320x136:r=10:d=8,pad=320:180:0:22", "-f", "lavfi", "-i",
                     "anoisesrc=d=8:c=pink:r=22050", "-c:v", "libx264", "-preset", "ultrafast",
                     "-c:a", "flac", src_});
    ASSERT_TRUE(made.status.Success()) << made.err_tail;
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped before naming the directory.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::Output Run(std::vector<std::string> args) const {
    auto out =
        base::Run(base::Context::Background(), {.program = ffmpeg_, .args = std::move(args)});
    // An EXPECT, since gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value. This covers only a failed run; callers check the exit status themselves.
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : base::Output{};
  }

  std::string ffmpeg_, src_;
  std::filesystem::path dir_;
};

TEST_F(RealFrames, StillIsAJPEGOnStandardOutput) {
  auto out = Run(StillArgs({.path = src_,
                            .at_s = 2,
                            .filter_chain = Filters(160, crop::Rect{320, 136, 0, 22}, false, false),
                            .quality = 4}));
  ASSERT_TRUE(out.status.Success()) << out.err_tail;
  ASSERT_GE(out.out.size(), 4u);
  // JPEG data begins with the bytes FF D8.
  EXPECT_EQ(static_cast<unsigned char>(out.out[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(out.out[1]), 0xD8);
}

// A keyframe grab lands on the keyframe before the time asked, however far back it lies.
TEST_F(RealFrames, KeyframeStillFarFromItsKeyframe) {
  // Keyframes may lie 250 frames apart, 10 s at 25 frames a second, so the grab at 9.5 s has to
  // reach back almost the whole distance.
  const std::string sparse = (dir_ / "sparse.mkv").string();
  auto made = Run({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=12", "-c:v",
                   "libx264", "-preset", "ultrafast", "-g", "250", sparse});
  ASSERT_TRUE(made.status.Success()) << made.err_tail;
  const double times[] = {0.5, 4, 9.5, 11.9};
  for (double at : times) {
    auto out = Run(StillArgs({.path = sparse,
                              .at_s = at,
                              .filter_chain = Filters(160, std::nullopt, false, false),
                              .quality = 4,
                              .keyframes_only = true,
                              .one_thread = true}));
    ASSERT_TRUE(out.status.Success()) << at << ": " << out.err_tail;
    // Checked apart from the exit status, because ffmpeg can succeed without having written a
    // picture.
    ASSERT_GE(out.out.size(), 4u) << "no picture at " << at << " s";
    EXPECT_EQ(static_cast<unsigned char>(out.out[0]), 0xFF) << at;
    EXPECT_EQ(static_cast<unsigned char>(out.out[1]), 0xD8) << at;
  }
}

TEST_F(RealFrames, SamplesAreExactFramesAndMonoAudio) {
  std::string audio = (dir_ / "audio.raw").string();
  auto out = Run(SampleArgs({.path = src_,
                             .start_s = 1,
                             .length_s = 2,
                             .fps = 4,
                             .width = 32,
                             .height = 18,
                             .audio_stream = 1,
                             .sample_rate = 8000,
                             .audio_out = audio}));
  ASSERT_TRUE(out.status.Success()) << out.err_tail;
  // 2 s at 4 frames a second make 8 frames of 32 x 18 x 3 = 1728 bytes, 13824 in all. The audio
  // goes to its own file, so nothing else may be on standard output.
  EXPECT_EQ(out.out.size(), 32u * 18u * 3u * 8u);
  // Two seconds of mono 16-bit samples, give or take a frame of the source's audio.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(audio)), 8000.0 * 2 * 2, 8000.0 * 0.1);
}

TEST_F(RealFrames, FingerprintHasAboutEightValuesASecond) {
  // The fingerprinter needs about 2 s before its first value; after that it gives one value every
  // 4096 / 3 samples, about 8 a second at 11025 Hz.
  auto values = [&](double length) {
    auto out = Run(FingerprintArgs(src_, "0:1", 11025, 0, length));
    EXPECT_TRUE(out.status.Success()) << out.err_tail;
    // A value takes 4 bytes.
    EXPECT_EQ(out.out.size() % 4, 0u);
    return static_cast<double>(out.out.size() / 4);
  };
  double eight = values(8), four = values(4);
  EXPECT_GT(eight, 30);
  // Subtracting the two counts cancels the start-up delay they share and leaves the plain rate:
  // 11025 / (4096 / 3) is about 8.07.
  EXPECT_NEAR((eight - four) / 4, 8.07, 0.5);
  EXPECT_TRUE(HasChromaprint(base::Context::Background(), ffmpeg_));
  EXPECT_FALSE(HasChromaprint(base::Context::Background(), ""));
}

}  // namespace
}  // namespace salverin::media::frames

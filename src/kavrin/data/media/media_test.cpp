// Descriptions of media generated on the fly and probed with the real ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/media/labels.h"
#include "media/probe/probe.h"

namespace kavrin::media {
namespace {

namespace fs = std::filesystem;
namespace probe = salverin::media::probe;

// Gives each test a temporary directory of its own and the helpers to fill it with ffmpeg and read
// it back with ffprobe. Tests are skipped, not failed, where these programs are not installed.
class Generated : public testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("ffprobe") || !base::LookPath("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char tmpl[] = "/tmp/media_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty and there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Puts the common options in front of the caller's; -y overwrites without asking. It returns
  // void because the ASSERT macros need that.
  void FFmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    auto out =
        base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = args});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err_tail;
  }

  // The description the media worker makes: ffprobe's JSON through ParseFFprobe.
  Info Describe(const std::string& path) {
    auto out = base::Run(base::Context::Background(),
                         base::Command{.program = "ffprobe", .args = probe::JSONArgs(path)});
    // EXPECT is used because a function with a return value cannot contain ASSERT. Failures are
    // recorded, and the caller gets an empty Info.
    EXPECT_TRUE(out && out->status.Success());
    if (!out) return {};
    auto info = ParseFFprobe(out->out);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : Info{};
  }

  std::string dir_;
};

// Builds a two-second film with one picture, two audio tracks, a subtitle and an attached cover.
// The second audio track, French, is the default one, so the primary track must follow the flag
// and not the order.
TEST_F(Generated, MatroskaWithCoverTracksAndSubtitle) {
  FFmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64:d=1", "-frames:v", "1", Path("cover.png")});
  {
    // The inner block closes the stream, so the subtitle is fully written before ffmpeg opens it.
    std::ofstream srt(Path("subs.srt"));
    srt << "1\n00:00:00,000 --> 00:00:01,500\nHello\n";
  }
  // Specifiers count per type: a:0 is the first audio track, whose disposition is cleared, and a:1
  // the second, which becomes the default.
  FFmpeg({"-f",
          "lavfi",
          "-i",
          "testsrc=size=160x120:rate=25:duration=2",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:duration=2",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=660:duration=2",
          "-i",
          Path("subs.srt"),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-map",
          "3:s",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-c:a",
          "aac",
          "-c:s",
          "srt",
          "-metadata:s:a:0",
          "language=eng",
          "-metadata:s:a:1",
          "language=fre",
          "-disposition:a:0",
          "0",
          "-disposition:a:1",
          "default",
          "-attach",
          Path("cover.png"),
          "-metadata:s:t",
          "mimetype=image/png",
          "-metadata:s:t",
          "filename=cover.png",
          Path("film.mkv")});

  auto model = probe::Probe(base::Context::Background(), "ffprobe", Path("film.mkv"));
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_EQ(model->container, "matroska");
  bool cover = false;
  // In the probe model the cover is still a video stream, told apart only by attached_pic.
  for (const auto& s : model->streams) cover = cover || (s.kind == "video" && s.attached_pic);
  EXPECT_TRUE(cover);

  // Both ways to an Info, from the probe model and from ffprobe's JSON, must pass the same checks.
  for (const Info& info : {FromProbe(&*model), Describe(Path("film.mkv"))}) {
    EXPECT_EQ(info.container, "mkv");
    EXPECT_NEAR(info.duration_s, 2, 0.1);
    int videos = 0;
    // Each comparison adds 1 or 0. The total is 1, so the cover seen in the model is not counted
    // as video here.
    for (const Stream& s : info.streams) videos += s.kind == "video";
    EXPECT_EQ(videos, 1);
    ASSERT_NE(info.Video(), nullptr);
    EXPECT_EQ(info.Video()->codec, "h264");
    EXPECT_EQ(info.Video()->width, 160);
    ASSERT_NE(info.PrimaryAudio(), nullptr);
    EXPECT_EQ(info.PrimaryAudio()->language, "fre");
    EXPECT_TRUE(info.PrimaryAudio()->is_default);
    EXPECT_EQ(info.AudioStreams().size(), 2u);
    ASSERT_EQ(info.Subtitles().size(), 1u);
    EXPECT_EQ(info.Subtitles()[0].codec, "subrip");
    EXPECT_TRUE(TextSubtitle(info.Subtitles()[0].codec));
    EXPECT_FALSE(DirectPlayable(info));
    auto labels = info.AudioLabels();
    EXPECT_EQ(labels.size(), 2u);
    // The labels are looked up by stream index. A generated sine has one channel, hence "Mono".
    EXPECT_EQ(AudioName(*info.PrimaryAudio(), labels.at(info.PrimaryAudio()->index)),
              "French · AAC Mono");
  }
}

// Encodes the same source three times. The two HEVC files differ in their sample entry tag: hvc1
// plays directly, while hev1 does not and is reported as needing a new tag.
TEST_F(Generated, DirectPlayOfMP4) {
  const std::vector<std::string> sources = {
      "-f",   "lavfi", "-i",       "testsrc=size=160x120:rate=25:duration=1",
      "-f",   "lavfi", "-i",       "sine=frequency=440:duration=1",
      "-c:a", "aac",   "-pix_fmt", "yuv420p"};
  // Copies the shared arguments for each file and adds the video options before the output path,
  // since ffmpeg applies output options to the file that follows them.
  auto make = [&](const std::string& name, std::vector<std::string> video) {
    std::vector<std::string> args = sources;
    args.insert(args.end(), video.begin(), video.end());
    args.push_back(Path(name));
    FFmpeg(args);
  };
  make("avc.mp4", {"-c:v", "libx264", "-preset", "ultrafast"});
  make("hev1.mp4", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                    "-tag:v", "hev1"});
  make("hvc1.mp4", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                    "-tag:v", "hvc1"});

  Info avc = Describe(Path("avc.mp4"));
  EXPECT_EQ(avc.container, "mp4");
  EXPECT_TRUE(DirectPlayable(avc));
  EXPECT_TRUE(VideoCodecString(*avc.Video()).starts_with("avc1."));
  // This string stands for AAC LC, which ffmpeg's aac encoder produces by default.
  EXPECT_EQ(AudioCodecString(*avc.PrimaryAudio()), "mp4a.40.2");

  Info hev1 = Describe(Path("hev1.mp4"));
  ASSERT_NE(hev1.Video(), nullptr);
  EXPECT_EQ(hev1.Video()->FourCC(), "hev1");
  EXPECT_TRUE(NeedsHEVCRetag(*hev1.Video()));
  EXPECT_FALSE(DirectPlayable(hev1));

  Info hvc1 = Describe(Path("hvc1.mp4"));
  ASSERT_NE(hvc1.Video(), nullptr);
  EXPECT_EQ(hvc1.Video()->FourCC(), "hvc1");
  EXPECT_TRUE(DirectPlayable(hvc1));
}

}  // namespace
}  // namespace kavrin::media

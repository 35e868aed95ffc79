/*
 * Exercises the converter from whole conversions down to single helpers. The fixture tests run the
 * real ffmpeg and ffprobe on synthetic broadcasts and check the streams, durations and files that
 * result. The Pipeline tests need no process: they push single frames and count samples, errors
 * and messages. Each fixture test works in a temporary folder of its own, which lets it check that
 * nothing was left behind.
 */
#include "media/ac4/convert/convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "base/process.h"
#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace salverin::media::ac4::convert {
namespace {

namespace fs = std::filesystem;

const std::string kTestdata = AC4_TESTDATA;

// A file that cannot be opened gives an empty string, so callers that need the contents must check
// for that.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed ffprobe gives null and unreadable output gives a discarded value. Neither is an object,
// so one is_object() check covers both.
nlohmann::json Probe(const std::string& path) {
  auto r =
      base::Run(base::Context::Background(),
                {.program = "ffprobe",
                 .args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", path}});
  if (!r || !r->status.Success()) return nullptr;
  return nlohmann::json::parse(r->out, nullptr, false);
}

// The video elementary stream of a file, as ffmpeg copies it out.
std::string VideoOf(const std::string& path, const std::string& out) {
  // Copying without re-encoding makes the result comparable byte by byte; an empty string means
  // that ffmpeg failed.
  auto r = base::Run(
      base::Context::Background(),
      {.program = "ffmpeg",
       .args = {"-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-f", "h264", out}});
  if (!r || !r->status.Success()) return "";
  return Slurp(out);
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           fs::path("ac4conv-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A tuner's AC-4 channel for a few seconds, as the stand-in sends it: the synthetic
  // broadcast's AC-4 frames beside a test picture.
  std::string TunerRecording(int seconds) {
    namespace hd = salverin::media::hdhomerun;
    std::string tone = Path("tone.ts");
    std::ofstream(tone, std::ios::binary) << testing::ToneTransportStream(50);
    auto dev = hd::testing::Device::Start(
        {.channels = {{.number = "8.1", .audio = "AC4"}}, .ac4_sample = tone, .seconds = seconds});
    EXPECT_TRUE(dev);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // and an empty path returned, which the test then asserts on.
    if (!dev) return "";
    base::http::Client client;
    auto resp = client.Get(base::Context::Background(), (*dev)->StreamURL("8.1"));
    EXPECT_TRUE(resp);
    if (!resp) return "";
    auto body = resp->ReadBody(64 << 20);
    EXPECT_TRUE(body);
    std::string path = Path("tuner.ts");
    std::ofstream(path, std::ios::binary) << *body;
    return path;
  }

  fs::path dir_;
};

// Counts the AC-4 frames of a transport stream, as the converter's demuxer finds them.
int64_t AC4Frames(const std::string& path) {
  // The demuxer reads from this string through src, so it has to live until the loop ends. Any
  // error ends the count, not just the end of the file.
  std::string data = Slurp(path);
  BytesSource src(data);
  TSDemuxer d(src);
  int64_t n = 0;
  while (d.Next()) n++;
  return n;
}

TEST_F(ConvertTest, TunerStreamBecomesEAC3WithTheVideoCopiedBitForBit) {
  std::string in = TunerRecording(3);
  ASSERT_FALSE(in.empty());
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSource src(fd);
  StartInfo info;
  // The descriptor is -1 because ffmpeg writes to a file here and out_fd is never used.
  auto out = convert::Run(
      base::Context::Background(), src, -1,
      Options{.output = Path("out.ts"), .on_start = [&](const StartInfo& s) { info = s; }});
  ::close(fd);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  // Counted by a separate pass over the recording, so the check does not rest on the converter's
  // own counter.
  const int64_t frames = AC4Frames(in);
  EXPECT_EQ(out.frames, frames);
  EXPECT_EQ(out.errors, 0);
  EXPECT_TRUE(info.ts);
  // Neither layout nor bitrate was set in the options: the first comes from the decoder, the
  // second from the default for two channels.
  EXPECT_EQ(info.layout, "stereo");
  EXPECT_EQ(info.codec, "eac3");
  EXPECT_EQ(info.bitrate, "192k");
  EXPECT_EQ(info.codec_mode, "simple");

  auto p = Probe(Path("out.ts"));
  ASSERT_TRUE(p.is_object());
  int audio = 0, video = 0;
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == "audio") {
      audio++;
      EXPECT_EQ(s["codec_name"], "eac3");
      EXPECT_EQ(s["channels"], 2);
      EXPECT_EQ(s["channel_layout"], "stereo");
      EXPECT_EQ(s["sample_rate"], "48000");
      // The audio lasts as long as the AC-4 frames it came from, within one frame.
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), frames * 0.04, 0.04) << s.dump();
    } else if (s["codec_type"] == "video") {
      video++;
    }
  }
  EXPECT_EQ(audio, 1);
  EXPECT_EQ(video, 1);
  std::string v_in = VideoOf(in, Path("in.h264"));
  // Without this check, two failed extractions would compare as equal empty strings.
  ASSERT_FALSE(v_in.empty());
  // Comparing inside EXPECT_TRUE keeps the binary data out of the failure message.
  EXPECT_TRUE(v_in == VideoOf(Path("out.ts"), Path("out.h264"))) << "the video was changed";
  // No temporary file is left beside the output.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp.") != std::string::npos) << e.path();
  }
}

TEST_F(ConvertTest, AudioOnlyBroadcastDurationMatchesTheInput) {
  // Two seconds of AC-4 frames without video, to ffmpeg's standard output.
  std::string ts = testing::ToneTransportStream(50);
  BytesSource src(ts);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string got;
  // The pipe holds only a limited amount, so it must be drained while Run is working. Otherwise
  // ffmpeg would block on its output and Run would wait for it forever.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto out = convert::Run(base::Context::Background(), src, pipe_fds[1], Options{});
  ::close(pipe_fds[1]);
  // Run leaves out_fd open, so the reader sees the end only after the test has closed the write
  // end. The join must come before got is used.
  reader.join();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.frames, 50);
  std::ofstream(Path("a.ts"), std::ios::binary) << got;
  auto p = Probe(Path("a.ts"));
  ASSERT_TRUE(p.is_object());
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_EQ(p["streams"][0]["codec_name"], "eac3");
  EXPECT_EQ(p["streams"][0]["channels"], 2);
  // 50 frames of 0.04 s each make 2.0 s, with one frame of tolerance.
  EXPECT_NEAR(std::stod(p["streams"][0]["duration"].get<std::string>()), 2.0, 0.04);
}

TEST_F(ConvertTest, InputsThatCannotBeConverted) {
  std::string corrupt = testing::ToneTransportStream(20);
  // Damage starts at byte 400, so the first two packets of 188 bytes stay whole. After that, a
  // step of 97 hits each full packet once or twice.
  for (size_t i = 400; i < corrupt.size(); i += 97)
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  // The three-byte case passes its length explicitly, because its last byte is zero and would
  // otherwise end the string. These inputs fail before ffmpeg is started.
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "input is neither an MPEG transport stream nor raw AC-4"},
      {"text", "hello, world", "input is neither an MPEG transport stream nor raw AC-4"},
      {"sync word without a frame", std::string("\xAC\x40\x00", 3), "unexpected end of file"},
      {"transport stream without packets", std::string(1, '\x47'), "no AC-4 audio found"},
      // The real samples' only substream is 7.0, which the decoder refuses.
      {"the raw sample", Slurp(kTestdata + "/sample.ac4"), "ac4: unsupported channel mode: 7.0"},
      {"the sample transport stream", Slurp(kTestdata + "/sample_ac4.ts"),
       "ac4: unsupported channel mode: 7.0"},
  };
  for (const auto& c : cases) {
    BytesSource src(c.data);
    auto out = convert::Run(base::Context::Background(), src, -1, Options{.output = Path("x.ts")});
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_EQ(out.status.error().Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(Path("x.ts"))) << c.name;
  }
  // A broadcast damaged after its start converts, counting what it could not decode.
  BytesSource src(corrupt);
  // Success is expected because the first frame still decodes; later failures are counted or
  // passed over.
  auto out = convert::Run(base::Context::Background(), src, -1, Options{.output = Path("y.ts")});
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_TRUE(fs::exists(Path("y.ts")));
}

TEST_F(ConvertTest, FFmpegFailingIsReportedWithItsErrorAndLeavesNoFile) {
  std::string ts = testing::ToneTransportStream(10);
  BytesSource src(ts);
  // The AC-4 side is valid here, so the failure comes from ffmpeg after the temporary name has
  // been chosen. The encoder's name can reach the message only through the error output that Run
  // adds.
  auto out = convert::Run(base::Context::Background(), src, -1,
                          Options{.codec = "no_such_encoder", .output = Path("x.ts")});
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().Message().find("no_such_encoder"), std::string::npos)
      << out.status.error().Message();
  // The folder must be completely empty, which covers the temporary file as well as the final one.
  for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left behind: " << e.path();
}

std::vector<uint8_t> ToneFrame(int sequence = 1) {
  ac4::testing::FrameSpec spec;
  spec.sequence = sequence;
  return ac4::testing::MakeFrame(spec);
}

// Each case pushes two frames and measures what the second returns. With three frames missing,
// 14400 is 10800 ticks past the expected 3600, so three concealed frames and the decoded one give
// 7680 samples. The 11 s jump is 990000 ticks, above the limit of 900000, so nothing is filled.
TEST(Pipeline, FillsTimestampGapsWithConcealedFrames) {
  struct Case {
    const char* name;
    std::vector<int64_t> pts;
    int64_t want_samples;  // 48 kHz output of the last push
  } cases[] = {
      // 25 fps: 3600 ticks per frame; one frame is 1920 samples at 48 kHz.
      {"continuous", {0, 3600}, 1920},
      {"three frames missing", {0, 3600 * 4}, 4 * 1920},
      {"a jump of 11 s", {0, 3600 + 11 * 90000}, 1920},
      {"backwards", {3600 * 10, 0}, 1920},
      {"no time stamps", {-1, -1}, 1920},
  };
  for (const auto& c : cases) {
    Pipeline pl(NewAC4Decoder(), 1, nullptr);
    // Fill the resampler first so that its look-ahead does not blur the counts.
    ASSERT_TRUE(pl.Push(c.pts[0], ToneFrame(1))) << c.name;
    auto out = pl.Push(c.pts[1], ToneFrame(2));
    ASSERT_TRUE(out) << c.name;
    // Two samples of tolerance leave room for the resampler's rounding.
    EXPECT_NEAR(static_cast<double>((*out)[0].size()), static_cast<double>(c.want_samples), 2)
        << c.name;
  }
  // Frames without time stamps still advance the expected one: a stamped frame after two of
  // them, three frames on, is in time.
  Pipeline pl(NewAC4Decoder(), 1, nullptr);
  ASSERT_TRUE(pl.Push(0, ToneFrame(1)));
  ASSERT_TRUE(pl.Push(-1, ToneFrame(2)));
  ASSERT_TRUE(pl.Push(-1, ToneFrame(3)));
  // The expected time went from 3600 after the first frame to 7200 and 10800 over the unstamped
  // ones. The stamp is 10800, so the gap is zero and a single frame comes out.
  auto out = pl.Push(3 * 3600, ToneFrame(4));
  ASSERT_TRUE(out);
  EXPECT_NEAR(static_cast<double>((*out)[0].size()), 1920, 2);
  EXPECT_EQ(pl.FrameTicks(), 3600);
}

TEST(Pipeline, GainAndErrorMessages) {
  Pipeline unity(NewAC4Decoder(), 1, nullptr);
  // -6 dB is a factor of about 0.501187. Both pipelines get identical frames, so the samples may
  // differ by that factor alone.
  Pipeline quiet(NewAC4Decoder(), std::pow(10.0, -6.0 / 20), nullptr);
  for (int i = 1; i <= 3; i++) {
    auto a = unity.Push(-1, ToneFrame(i)), b = quiet.Push(-1, ToneFrame(i));
    ASSERT_TRUE(a && b);
    for (size_t k = 0; k < (*a)[0].size(); k++) {
      ASSERT_NEAR((*b)[0][k], (*a)[0][k] * 0.501187, 1e-6);
    }
  }

  std::vector<int64_t> told;
  Pipeline pl(NewAC4Decoder(), 1, [&](int64_t frame, const base::Error&) {
    // The same condition as in the callback that Run passes, so this test shows which messages a
    // user would get.
    if (frame < 50 || frame % 500 == 0) told.push_back(frame);
  });
  const std::vector<uint8_t> broken = {0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(pl.Push(-1, ToneFrame(1)));  // configures the decoder
  for (int i = 2; i <= 1000; i++) {
    // Broken frames still return PCM once the decoder is configured, so each push succeeds and the
    // error only shows in the count.
    ASSERT_TRUE(pl.Push(-1, (i <= 61 || i == 1000) ? broken : ToneFrame(i)));
  }
  // Frames 2 to 61 make 60 errors and frame 1000 one more. Those in frames 50 to 61 are counted
  // but not told, and frame 500 is intact, which leaves 48 + 1 = 49 messages.
  EXPECT_EQ(pl.Errors(), 61);
  EXPECT_EQ(pl.Frames(), 1000);
  ASSERT_EQ(told.size(), 49u);  // frames 2 to 49, and 1000
  EXPECT_EQ(told.front(), 2);
  EXPECT_EQ(told[47], 49);
  EXPECT_EQ(told.back(), 1000);
}

TEST(Interleave, LittleEndianFloatsSampleBySample) {
  // The input is one list per channel, so the output takes the first sample of both channels
  // before the second. All four values are exact as 32-bit floats, which allows comparing for
  // equality.
  std::string s = Interleave({{1.0, 0.5}, {-1.0, 0.25}});
  ASSERT_EQ(s.size(), 16u);
  float v[4];
  std::memcpy(v, s.data(), 16);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -1.0f);
  EXPECT_EQ(v[2], 0.5f);
  EXPECT_EQ(v[3], 0.25f);
}

}  // namespace
}  // namespace salverin::media::ac4::convert

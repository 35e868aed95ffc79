/*
 * Tests the AC-4 converter as a whole through convert::Run, and its Pipeline and Interleave parts
 * alone. A tone generator takes the decoder's place, so sample counts, levels and failures can be
 * worked out in advance. The ConvertTest cases feed a tuner recording, a raw sample or short byte
 * strings to Run and examine the successful outputs with ffprobe and ffmpeg. The Pipeline cases
 * push frames with chosen time stamps and first bytes, then check output lengths, gain and error
 * counts.
 */
#include "salverin/media/ac4/convert/convert.h"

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
#include "salverin/media/hdhomerun/testing.h"

namespace salverin::media::ac4::convert {
namespace {

namespace fs = std::filesystem;

const std::string kTestdata = AC4_TESTDATA;

// A decoder standing in for the AC-4 one in the converter's own tests: each frame becomes 2048
// samples of a 1 kHz tone per channel at 25 frames per second (51200 Hz), a frame whose first
// byte is 0xEE fails (concealed once configured), and one whose first byte is 0xDD fails before
// configuration.
class ToneDecoder : public FrameDecoder {
 public:
  explicit ToneDecoder(int channels = 2) : channels_(channels) {}
  Result Decode(std::span<const uint8_t> frame) override {
    if (!frame.empty() && frame[0] == 0xDD && !configured_) {
      return {.err = base::Error("ac4: broken first frame")};
    }
    // Set before the 0xEE check, so even a first frame that is broken yields concealed samples
    // along with its error. From here on 0xDD is an ordinary frame.
    configured_ = true;
    if (!frame.empty() && frame[0] == 0xEE) {
      return {.pcm = Conceal(), .err = base::Error("ac4: broken frame")};
    }
    return {.pcm = Tone()};
  }
  // Gives silence of one frame's length, or no channels at all before configuration. The sample
  // counter moves on too, so a tone after the gap has the phase it would have had without it.
  PCM Conceal() override {
    if (!configured_) return {};
    n_ += 2048;
    return PCM(channels_, std::vector<double>(2048, 0.0));
  }
  std::string LayoutName() const override { return channels_ == 6 ? "5.1" : "stereo"; }
  int FrameLength() const override { return 2048; }
  std::pair<int64_t, int64_t> FrameRate() const override { return {25, 1}; }
  int LatencyFrames() const override { return 1; }
  std::string CodecModeName() const override { return "aspx"; }

 private:
  PCM Tone() {
    PCM p(channels_, std::vector<double>(2048));
    // n_ advances once per sample, not per channel, so the channels are identical and the tone
    // runs on smoothly from frame to frame.
    for (int i = 0; i < 2048; i++, n_++) {
      for (auto& ch : p) ch[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * n_ / 51200.0);
    }
    return p;
  }
  int channels_;
  bool configured_ = false;
  int64_t n_ = 0;
};

// Replaces just the decoder factory and leaves the caller's other options alone; each call of the
// factory makes a fresh, unconfigured decoder.
Options WithTone(Options o = {}) {
  o.decoder = [] { return std::make_unique<ToneDecoder>(); };
  return o;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json Probe(const std::string& path) {
  auto r =
      base::Run(base::Context::Background(),
                {.program = "ffprobe",
                 .args = {"-v", "error", "-show_streams", "-show_format", "-of", "json", path}});
  // A failed run gives a JSON null, and unparsable output a discarded value instead of an
  // exception. Neither is an object, so the callers' is_object() check catches both.
  if (!r || !r->status.Success()) return nullptr;
  return nlohmann::json::parse(r->out, nullptr, false);
}

// The video elementary stream of a file, as ffmpeg copies it out.
std::string VideoOf(const std::string& path, const std::string& out) {
  auto r = base::Run(
      base::Context::Background(),
      {.program = "ffmpeg",
       .args = {"-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-f", "h264", out}});
  // Empty on failure. Two failures would compare as equal, so a caller must first check that one
  // side is not empty.
  if (!r || !r->status.Success()) return "";
  return Slurp(out);
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           fs::path("ac4conv-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A tuner's AC-4 channel for a few seconds, as the stand-in sends it.
  std::string TunerRecording(int seconds) {
    namespace hd = salverin::media::hdhomerun;
    auto dev = hd::testing::Device::Start({.channels = {{.number = "8.1", .audio = "AC4"}},
                                           .ac4_sample = kTestdata + "/sample_ac4.ts",
                                           .seconds = seconds});
    // ASSERT_TRUE returns without a value and cannot be used in a function returning a string, so
    // the check is followed by an explicit return of "". The caller tests for that.
    EXPECT_TRUE(dev);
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

TEST_F(ConvertTest, TunerStreamBecomesEAC3WithTheVideoCopiedBitForBit) {
  std::string in = TunerRecording(3);
  ASSERT_FALSE(in.empty());
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The source reads from fd, which therefore stays open until Run has returned.
  FdSource src(fd);
  StartInfo info;
  auto out = convert::Run(
      base::Context::Background(), src, -1,
      WithTone({.output = Path("out.ts"), .on_start = [&](const StartInfo& s) { info = s; }}));
  ::close(fd);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_GT(out.frames, 50);
  EXPECT_EQ(out.errors, 0);
  EXPECT_TRUE(info.ts);
  EXPECT_EQ(info.layout, "stereo");
  EXPECT_EQ(info.codec, "eac3");
  EXPECT_EQ(info.bitrate, "192k");
  EXPECT_EQ(info.codec_mode, "aspx");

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
    } else if (s["codec_type"] == "video") {
      video++;
    }
  }
  EXPECT_EQ(audio, 1);
  EXPECT_EQ(video, 1);
  std::string v_in = VideoOf(in, Path("in.h264"));
  ASSERT_FALSE(v_in.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole video streams.
  EXPECT_TRUE(v_in == VideoOf(Path("out.ts"), Path("out.h264"))) << "the video was changed";
  // No temporary file is left beside the output.
  int files = 0;
  // The directory also holds tuner.ts and in.h264; the "out." prefix leaves these out of the
  // count.
  for (const auto& e : fs::directory_iterator(dir_))
    files += e.path().filename().string().starts_with("out.") ? 1 : 0;
  EXPECT_EQ(files, 2);  // out.ts and out.h264
}

TEST_F(ConvertTest, RawStreamDurationMatchesTheInput) {
  // The raw sample: 19 frames of 2048 samples at 25 frames per second, 0.76 s.
  int fd = ::open((kTestdata + "/sample.ac4").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdSource src(fd);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string got;
  // The pipe has to be drained while Run writes to it: its buffer is limited, and a full one would
  // block the writer for good. The read returns 0 once the write end is closed, which ends the
  // loop.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto out =
      convert::Run(base::Context::Background(), src, pipe_fds[1], WithTone({.format = "matroska"}));
  ::close(pipe_fds[1]);
  // The write end must be closed before this join, or the reader would wait for more data forever.
  // The string belongs to the reader thread until the join is done.
  reader.join();
  ::close(pipe_fds[0]);
  ::close(fd);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.frames, 19);
  std::ofstream(Path("raw.mkv"), std::ios::binary) << got;
  auto p = Probe(Path("raw.mkv"));
  ASSERT_TRUE(p.is_object());
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_EQ(p["streams"][0]["codec_name"], "eac3");
  double dur = std::stod(p["format"]["duration"].get<std::string>());
  // Within one frame (40 ms) of the input's 0.76 s, less the resampler's 24-sample look-ahead.
  EXPECT_NEAR(dur, 0.76, 0.04);
}

TEST_F(ConvertTest, InputsThatCannotBeConverted) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "input is neither an MPEG transport stream nor raw AC-4"},
      {"text", "hello, world", "input is neither an MPEG transport stream nor raw AC-4"},
      {"sync word without a frame", std::string("\xAC\x40\x00", 3), "unexpected end of file"},
      {"transport stream without packets", std::string(1, '\x47'), "no AC-4 audio found"},
  };
  for (const auto& c : cases) {
    BytesSource src(c.data);
    auto out =
        convert::Run(base::Context::Background(), src, -1, WithTone({.output = Path("x.ts")}));
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_EQ(out.status.error().Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(Path("x.ts"))) << c.name;
  }
  // A first frame the decoder cannot take ends the run with its error.
  std::string bad = std::string("\xAC\x40\x00\x02\xDD\x00", 6);
  BytesSource src(bad);
  auto out = convert::Run(base::Context::Background(), src, -1, WithTone({.output = Path("x.ts")}));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "ac4: broken first frame");
}

TEST_F(ConvertTest, FFmpegFailingIsReportedWithItsErrorAndLeavesNoFile) {
  auto data = Slurp(kTestdata + "/sample.ac4");
  BytesSource src(data);
  auto out = convert::Run(base::Context::Background(), src, -1,
                          WithTone({.codec = "no_such_encoder", .output = Path("x.ts")}));
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().Message().find("no_such_encoder"), std::string::npos)
      << out.status.error().Message();
  // The directory starts out empty and the input comes from memory, so any entry found here was
  // left by the failed run.
  for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left behind: " << e.path();
}

std::vector<uint8_t> FrameBytes(uint8_t first = 0) { return {first, 1, 2, 3}; }

// Each case pushes two frames and measures what the second returns. With stamps 0 and 14400 the
// second frame was expected at 3600, so three frames are concealed before it: 4 * 1920 = 7680
// samples. A jump of 11 s or a step backwards is not filled and gives one frame's 1920.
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
    // A new pipeline per case, since the expected time stamp and the resampler's contents carry
    // over from push to push.
    Pipeline pl(std::make_unique<ToneDecoder>(), 1, nullptr);
    auto f = FrameBytes();
    // Fill the resampler first so that its look-ahead does not blur the counts.
    ASSERT_TRUE(pl.Push(c.pts[0], f));
    auto out = pl.Push(c.pts[1], f);
    ASSERT_TRUE(out) << c.name;
    EXPECT_NEAR(static_cast<double>((*out)[0].size()), static_cast<double>(c.want_samples), 2)
        << c.name;
  }
  // Frames without time stamps still advance the expected one: a stamped frame after two of
  // them 3 frames on is in time.
  Pipeline pl(std::make_unique<ToneDecoder>(), 1, nullptr);
  auto f = FrameBytes();
  ASSERT_TRUE(pl.Push(0, f));
  ASSERT_TRUE(pl.Push(-1, f));
  ASSERT_TRUE(pl.Push(-1, f));
  // The expected stamp goes from 3600 to 7200 to 10800 over the three pushes, and 3 * 3600 =
  // 10800, so nothing is concealed.
  auto out = pl.Push(3 * 3600, f);
  ASSERT_TRUE(out);
  EXPECT_NEAR(static_cast<double>((*out)[0].size()), 1920, 2);
  EXPECT_EQ(pl.FrameTicks(), 3600);
}

TEST(Pipeline, GainAndErrorMessages) {
  Pipeline unity(std::make_unique<ToneDecoder>(), 1, nullptr);
  // The gain is a linear factor: -6 dB is 10^(-6/20), about 0.501187, the ratio checked below.
  Pipeline quiet(std::make_unique<ToneDecoder>(), std::pow(10.0, -6.0 / 20), nullptr);
  auto f = FrameBytes();
  auto a = unity.Push(0, f), b = quiet.Push(0, f);
  ASSERT_TRUE(a && b);
  for (size_t i = 0; i < (*a)[0].size(); i++) {
    ASSERT_NEAR((*b)[0][i], (*a)[0][i] * 0.501187, 1e-6);
  }

  std::vector<int64_t> told;
  auto tail = std::make_shared<ffexec::StderrTail>(1 << 20);
  Pipeline pl(std::make_unique<ToneDecoder>(), 1, [&](int64_t frame, const base::Error&) {
    // The filter is the test's own. Of the broken frames, 1 to 49 pass by the first condition and
    // 1000 by the second, which makes 50 entries; frame 500 is intact and is not reported.
    if (frame < 50 || frame % 500 == 0) told.push_back(frame);
  });
  auto broken = FrameBytes(0xEE);
  // A broken frame does not make Push fail, as its concealed samples are used. Frames 1 to 60 and
  // 1000 are broken, hence 61 errors, and they still count among the 1000 frames.
  for (int i = 1; i <= 1000; i++) ASSERT_TRUE(pl.Push(-1, (i <= 60 || i == 1000) ? broken : f));
  EXPECT_EQ(pl.Errors(), 61);
  EXPECT_EQ(pl.Frames(), 1000);
  ASSERT_EQ(told.size(), 50u);
  EXPECT_EQ(told.front(), 1);
  EXPECT_EQ(told[48], 49);
  EXPECT_EQ(told.back(), 1000);
}

TEST(Interleave, LittleEndianFloatsSampleBySample) {
  // The input has one list per channel, the output one group per sample time: 1.0 and -1.0 first,
  // then 0.5 and 0.25. Two channels of two 4-byte floats make 16 bytes.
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

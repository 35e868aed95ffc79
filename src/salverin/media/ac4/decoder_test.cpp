#include "salverin/media/ac4/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "salverin/media/ac4/sync.h"
#include "salverin/media/ac4/tables.h"
#include "salverin/media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::BitWriter;
using testing::FrameSpec;
using testing::MakeFrame;
using testing::Tone;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The frames of the raw sample.
std::vector<std::vector<uint8_t>> SampleFrames() {
  const std::string data = Slurp(AC4_TESTDATA "/sample.ac4");
  BytesSource src(data);
  SyncReader r(src);
  std::vector<std::vector<uint8_t>> out;
  for (auto f = r.Next(); f; f = r.Next()) out.push_back(std::move(*f));
  return out;
}

void ExpectSane(const Pcm& pcm, size_t channels, size_t len, const std::string& what) {
  ASSERT_EQ(pcm.size(), channels) << what;
  for (const auto& ch : pcm) {
    ASSERT_EQ(ch.size(), len) << what;
    for (double v : ch) {
      ASSERT_TRUE(std::isfinite(v)) << what;
      ASSERT_LE(std::abs(v), 1.0) << what;
    }
  }
}

TEST(Decoder, DecodesStereoToneFrames) {
  Decoder d;
  std::vector<std::vector<double>> all(2);
  for (int i = 0; i < 12; i++) {
    FrameSpec s;
    s.iframe = i % 4 == 0;
    s.sequence = i;
    auto out = d.Decode(MakeFrame(s));
    ASSERT_TRUE(out.status) << i << ": " << out.status.error().what();
    ExpectSane(out.pcm, 2, 2048, "frame " + std::to_string(i));
    for (int c = 0; c < 2; c++) all[c].insert(all[c].end(), out.pcm[c].begin(), out.pcm[c].end());
  }
  EXPECT_EQ(d.OutputLayout().name, "stereo");
  EXPECT_EQ(d.FrameLength(), 2048);
  EXPECT_EQ(d.FrameRate(), std::make_pair(25, 1));
  EXPECT_EQ(d.LatencyFrames(), 1);
  EXPECT_EQ(d.CodecModeName(), "simple");
  // Each channel is its own steady tone: line k of a 2048-line MDCT at 51200 Hz lies at
  // (k + 1/2) * 12.5 Hz. Count zero crossings over the steady part.
  const double want_hz[2] = {40.5 * 12.5, 60.5 * 12.5};
  for (int c = 0; c < 2; c++) {
    const auto& x = all[c];
    double peak = 0;
    int crossings = 0;
    const size_t from = 3 * 2048, to = x.size();
    for (size_t i = from; i < to; i++) {
      peak = std::max(peak, std::abs(x[i]));
      if ((x[i - 1] < 0) != (x[i] < 0)) crossings++;
    }
    EXPECT_GT(peak, 0.05) << c;
    const double hz = crossings / 2.0 / ((to - from) / 51200.0);
    EXPECT_NEAR(hz, want_hz[c], 12.5) << c;  // within one line spacing
  }
}

// Frames whose every line is coded, as a loaded stream's are.
TEST(Decoder, DecodesDenseFrames) {
  Decoder d;
  double peak = 0;
  for (int i = 0; i < 6; i++) {
    FrameSpec s;
    s.iframe = i == 0;
    s.max_sfb = 63;
    s.dense = 1 + i;
    auto out = d.Decode(MakeFrame(s));
    ASSERT_TRUE(out.status) << i << ": " << out.status.error().what();
    ExpectSane(out.pcm, 2, 2048, "dense " + std::to_string(i));
    for (const auto& ch : out.pcm) {
      for (double v : ch) peak = std::max(peak, std::abs(v));
    }
  }
  EXPECT_GT(peak, 0.01);
}

TEST(Decoder, MidSideAndMono) {
  {
    // Mid carries the tone, side nothing: both outputs are the tone.
    FrameSpec s;
    s.mid_side = true;
    s.tones = {Tone{}, Tone{0, 0, 100}};
    Decoder d;
    Pcm last;
    for (int i = 0; i < 3; i++) {
      auto out = d.Decode(MakeFrame(s));
      ASSERT_TRUE(out.status) << out.status.error().what();
      last = out.pcm;
    }
    ExpectSane(last, 2, 2048, "mid/side");
    double peak = 0;
    for (size_t i = 0; i < 2048; i++) {
      ASSERT_NEAR(last[0][i], last[1][i], 1e-12);
      peak = std::max(peak, std::abs(last[0][i]));
    }
    EXPECT_GT(peak, 0.05);
  }
  {
    FrameSpec s;
    s.channel_mode = 0;
    Decoder d;
    auto out = d.Decode(MakeFrame(s));
    ASSERT_TRUE(out.status) << out.status.error().what();
    ExpectSane(out.pcm, 1, 2048, "mono");
    EXPECT_EQ(d.OutputLayout().name, "mono");
    EXPECT_EQ(d.OutputLayout().channels, std::vector<int>{kSlotC});
  }
}

TEST(Decoder, ConfigurationAndConcealment) {
  // A broken first frame gives no samples; the same frame once configured gives concealment.
  const std::vector<uint8_t> broken = {0x00};
  Decoder d;
  auto first = d.Decode(broken);
  EXPECT_TRUE(first.pcm.empty());
  ASSERT_FALSE(first.status);
  EXPECT_TRUE(base::Is(first.status.error(), ErrReadPastEnd));
  EXPECT_TRUE(d.Conceal().empty());
  ASSERT_TRUE(d.Decode(MakeFrame(FrameSpec{})).status);
  auto later = d.Decode(broken);
  ASSERT_FALSE(later.status);
  ExpectSane(later.pcm, 2, 2048, "concealment");
  ExpectSane(d.Conceal(), 2, 2048, "conceal");

  // A change of frame rate is concealed, never followed.
  FrameSpec other;
  other.rate = 4;
  auto changed = d.Decode(MakeFrame(other));
  ASSERT_FALSE(changed.status);
  EXPECT_TRUE(base::Is(changed.status.error(), ErrStreamConfigurationChanged));
  ExpectSane(changed.pcm, 2, 2048, "changed");

  struct Case {
    const char* name;
    FrameSpec spec;
    std::string want;
  };
  FrameSpec k441;
  k441.fs_index = 0;
  FrameSpec p;
  p.iframe = false;
  const Case cases[] = {
      {"44.1 kHz", k441, "ac4: unsupported stream feature: 44.1 kHz"},
      {"no I-frame yet", p, "ac4: waiting for an I-frame"},
  };
  for (const Case& c : cases) {
    Decoder fresh;
    for (int i = 0; i < 2; i++) {
      auto out = fresh.Decode(MakeFrame(c.spec));
      ASSERT_FALSE(out.status) << c.name;
      EXPECT_EQ(out.status.error().Message(), c.want) << c.name;
    }
  }
}

// The raw sample's only substream is 7.0, which this decoder does not render: every frame is
// refused with the channel mode's name and the decoder never configures.
TEST(Decoder, RefusesTheSampleStreams) {
  const auto frames = SampleFrames();
  ASSERT_EQ(frames.size(), 19u);
  Decoder d;
  for (const auto& f : frames) {
    auto out = d.Decode(f);
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(base::Is(out.status.error(), ErrUnsupportedChannelMode));
    EXPECT_EQ(out.status.error().Message(), "ac4: unsupported channel mode: 7.0");
    EXPECT_TRUE(out.pcm.empty());
  }
  EXPECT_FALSE(d.Configured());

  // The immersive sample, out of its MP4: the first sample starts the media data.
  const std::string mp4 = Slurp(AC4_TESTDATA "/sample_ac4_level4.mp4");
  const std::string dump = Slurp(AC4_TESTDATA "/sample_ac4_level4.mp4.0.dump");
  std::vector<size_t> sizes;
  const std::regex re(R"(length (\d+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator();
       ++it) {
    sizes.push_back(std::stoul((*it)[1]) - 7);  // the dump counts a 7-byte sync header
  }
  ASSERT_EQ(sizes.size(), 20u);
  size_t at = mp4.find("mdat") + 4;
  Decoder immersive;
  for (size_t n : sizes) {
    ASSERT_LE(at + n, mp4.size());
    const auto* p = reinterpret_cast<const uint8_t*>(mp4.data() + at);
    auto out = immersive.Decode(std::span<const uint8_t>(p, n));
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(base::Is(out.status.error(), ErrUnsupportedStreamFeature))
        << out.status.error().what();
    at += n;
  }
  EXPECT_FALSE(immersive.Configured());
}

// Every byte of a frame flipped in turn, and every truncation: the decoder reports or conceals,
// and its samples stay finite and of the configured shape.
TEST(Decoder, CorruptedFrames) {
  const auto good = MakeFrame(FrameSpec{});
  Decoder d;
  ASSERT_TRUE(d.Decode(good).status);
  for (size_t i = 0; i < good.size(); i++) {
    auto bad = good;
    bad[i] ^= 0xFF;
    auto out = d.Decode(bad);
    ExpectSane(out.pcm, 2, 2048, "flip " + std::to_string(i));
  }
  for (size_t n = 0; n < good.size(); n++) {
    auto out = d.Decode(std::span<const uint8_t>(good.data(), n));
    EXPECT_FALSE(out.status) << n;
    ExpectSane(out.pcm, 2, 2048, "cut " + std::to_string(n));
  }
  for (const auto& f : SampleFrames()) {
    for (size_t i = 0; i < f.size(); i += 7) {
      auto bad = f;
      bad[i] ^= 0xFF;
      Decoder fresh;
      auto out = fresh.Decode(bad);
      if (!out.pcm.empty()) ExpectSane(out.pcm, out.pcm.size(), fresh.FrameLength(), "sample");
    }
  }
}

}  // namespace
}  // namespace salverin::media::ac4

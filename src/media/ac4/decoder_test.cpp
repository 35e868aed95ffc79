#include "media/ac4/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/ac4/sync.h"
#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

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

// Each slot carries its own tone: the output lists come in the layout's order, and the LFE
// tone sits low enough for its seven bands.
TEST(Decoder, MultichannelLayouts) {
  struct Case {
    int channel_mode;
    const char* name;
    std::vector<int> slots;
  };
  const Case cases[] = {{3, "5.0", {0, 1, 2, 4, 5}}, {4, "5.1", {0, 1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    FrameSpec s;
    s.channel_mode = c.channel_mode;
    s.tones.clear();
    for (int slot = 0; slot < 6; slot++)
      s.tones.push_back(Tone{slot == 3 ? 8 : 30 + 10 * slot, 8, 178});
    Decoder d;
    std::vector<std::vector<double>> all(c.slots.size());
    for (int i = 0; i < 8; i++) {
      s.iframe = i == 0;
      auto out = d.Decode(MakeFrame(s));
      ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().what();
      ExpectSane(out.pcm, c.slots.size(), 2048, c.name);
      for (size_t k = 0; k < all.size(); k++) {
        all[k].insert(all[k].end(), out.pcm[k].begin(), out.pcm[k].end());
      }
    }
    EXPECT_EQ(d.OutputLayout().name, c.name);
    EXPECT_EQ(d.OutputLayout().channels, c.slots);
    for (size_t k = 0; k < all.size(); k++) {
      const int line = s.tones[c.slots[k]].line;
      int crossings = 0;
      for (size_t i = 2 * 2048 + 1; i < all[k].size(); i++) {
        if ((all[k][i - 1] < 0) != (all[k][i] < 0)) crossings++;
      }
      const double hz = crossings / 2.0 / ((all[k].size() - 2 * 2048) / 51200.0);
      EXPECT_NEAR(hz, (line + 0.5) * 12.5, 12.5) << c.name << " output " << k;
    }
  }
}

// QMF-domain tools that read nothing, remember the control frame of every render, and write a
// known synthesis output.
class RecordingTools : public QmfTools {
 public:
  void ReadAspxConfig(BitReader&, ElementState&) override {}
  void ReadAcplConfig1ch(BitReader&, ElementState&, bool) override {}
  void ReadAcplConfig2ch(BitReader&, ElementState&) override {}
  void ReadCompanding(BitReader&, int, ElementFrame&) override {}
  void ReadAspx1ch(BitReader&, ElementState&, int, bool, int, ElementFrame&) override {}
  void ReadAspx2ch(BitReader&, ElementState&, int, int, bool, int, ElementFrame&) override {}
  void ReadAcpl1ch(BitReader&, ElementState&, int, ElementFrame&) override {}
  void ReadAcpl2ch(BitReader&, ElementState&, int, ElementFrame&) override {}
  void Render(int frame_len, std::span<const int> slots,
              std::array<std::vector<double>, kSlots>& pcm, const ElementFrame* control,
              ElementState&) override {
    int line = -1;
    if (control != nullptr && control->tracks[kSlotL]) {
      const auto& spec = control->tracks[kSlotL]->spec;
      for (size_t i = 0; i < spec.size(); i++) {
        if (spec[i] != 0) {
          line = static_cast<int>(i);
          break;
        }
      }
    }
    lines.push_back(line);
    for (int slot : slots) pcm[slot].assign(frame_len, 16384.0);
  }
  std::vector<int> lines;  // the tone line of each render's control frame, -1 for none
};

// At 100 frames per second the QMF-domain tools see each frame four calls after it came; the
// tools' synthesis output is scaled by 2^-15.
TEST(Decoder, ControlDelay) {
  auto tools = std::make_shared<RecordingTools>();
  Decoder d(tools);
  for (int i = 0; i < 8; i++) {
    FrameSpec s;
    s.rate = 10;
    s.iframe = i == 0;
    s.tones = {Tone{10 + i, 5, 170}, Tone{}};
    auto out = d.Decode(MakeFrame(s));
    ASSERT_TRUE(out.status) << out.status.error().what();
    ASSERT_EQ(out.pcm.size(), 2u);
    ASSERT_EQ(out.pcm[0].size(), 512u);
    EXPECT_EQ(out.pcm[0][0], 0.5);
  }
  EXPECT_EQ(d.LatencyFrames(), 4);
  EXPECT_EQ(tools->lines, (std::vector<int>{-1, -1, -1, -1, 10, 11, 12, 13}));
  // Concealment feeds the delay line too.
  d.Conceal();
  EXPECT_EQ(tools->lines.back(), 14);
  for (int i = 0; i < 4; i++) d.Conceal();
  EXPECT_EQ(tools->lines.back(), -1);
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
  for (const auto& s : testing::ReadDump(dump)) {
    sizes.push_back(s.length - 7);  // the dump counts a 7-byte sync header
  }
  ASSERT_EQ(sizes.size(), 20u);
  size_t at = mp4.find("mdat") + 4;
  Decoder immersive;
  for (size_t n : sizes) {
    ASSERT_LE(at + n, mp4.size());
    const auto* p = reinterpret_cast<const uint8_t*>(mp4.data() + at);
    auto out = immersive.Decode(std::span<const uint8_t>(p, n));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(),
              "ac4: unsupported stream feature: object-coded substream group");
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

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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A small encoder of simple-mode frames, enough to drive the decoder with known content: a
// version 0 table of contents with one presentation and one substream, then the substream's
// audio data with long-frame ASF channels, each coding one tone line with codebook 11.
struct Tone {
  int line = 40;
  int q = 10;    // quantised value of the line
  int sf = 180;  // its scale factor
};

struct FrameSpec {
  int channel_mode = 1;  // 0 mono, 1 stereo
  int rate = 2;          // frame_rate_index (2: 25 fps, 2048 samples)
  int fs_index = 1;
  bool iframe = true;
  int sequence = 1;
  bool mid_side = false;  // stereo: b_enable_mdct_stereo_proc with sap_mode 2
  std::vector<Tone> tones = {Tone{}, Tone{60, 7, 178}};
};

// Writes the codeword of spectral codebook 11 for values (a, b).
void Cb11(BitWriter& w, int a, int b) {
  const int idx = std::abs(a) * 17 + std::abs(b);
  w.Put(tables::kAsfHcb11Cw[idx], tables::kAsfHcb11Len[idx]);
  if (a != 0) w.PutBit(a < 0);
  if (b != 0) w.PutBit(b < 0);
}

void SfInfoLong(BitWriter& w, int frame_len, int max_sfb) {
  if (frame_len >= 1536)
    w.PutBit(true);  // b_long_frame
  else
    w.Put(frame_len >= 768 ? 3 : 2, 2);
  w.Put(max_sfb, 6);
}

// sf_data of one long-frame channel: one section of codebook 11 over max_sfb bands, the tone's
// line, its scale factor as the reference, no noise fill.
void SfData(BitWriter& w, int frame_len, int max_sfb, const Tone& t) {
  w.Put(11, 4);
  int len = max_sfb - 1;
  const int esc = frame_len >= 1536 ? 31 : 7;
  const int bits = frame_len >= 1536 ? 5 : 3;
  while (len >= esc) {
    w.Put(esc, bits);
    len -= esc;
  }
  w.Put(len, bits);
  int lines = 0;
  for (int l : {2048, 1920, 1536, 1024, 960, 768, 512, 480, 384}) {
    if (l == frame_len) {
      static const std::map<int, std::span<const int32_t>> offsets = {
          {2048, tables::kSfbOffset2048}, {1920, tables::kSfbOffset1920},
          {1536, tables::kSfbOffset1536}, {1024, tables::kSfbOffset1024},
          {960, tables::kSfbOffset960},   {768, tables::kSfbOffset768},
          {512, tables::kSfbOffset512},   {480, tables::kSfbOffset480},
          {384, tables::kSfbOffset384}};
      lines = offsets.at(l)[max_sfb];
    }
  }
  for (int i = 0; i < lines; i += 2) Cb11(w, i == t.line ? t.q : 0, i + 1 == t.line ? t.q : 0);
  w.Put(t.sf, 8);
  w.PutBit(false);
}

std::vector<uint8_t> MakeFrame(const FrameSpec& s) {
  const int frame_len = FrameLengthOf(s.rate);
  const int max_sfb = 20;
  BitWriter a;  // audio data
  if (s.channel_mode == 0) {
    a.Put(0, 1).PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    SfData(a, frame_len, max_sfb, s.tones[0]);
  } else if (s.mid_side) {
    a.Put(0, 2).PutBit(true);
    SfInfoLong(a, frame_len, max_sfb);
    a.Put(2, 2);  // sap_mode 2: mid/side everywhere
    SfData(a, frame_len, max_sfb, s.tones[0]);
    SfData(a, frame_len, max_sfb, s.tones[1]);
  } else {
    a.Put(0, 2).PutBit(false);
    a.PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    a.PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    SfData(a, frame_len, max_sfb, s.tones[0]);
    SfData(a, frame_len, max_sfb, s.tones[1]);
  }
  a.Align();
  BitWriter w;
  w.Put(0, 2).Put(s.sequence, 10).Put(0, 1).Put(s.fs_index, 1).Put(s.rate, 4).Put(s.iframe, 1);
  w.PutBit(true).PutBit(false);  // one presentation, no payload base
  w.PutBit(true).PutBit(false);  // b_single_substream, presentation_version 0
  w.Put(0, 3).PutBit(false);     // mdcompat, no presentation id
  if (s.rate == 2 || s.rate == 3 || s.rate == 4 || s.rate <= 1 || (s.rate >= 7 && s.rate <= 9)) {
    w.PutBit(false);  // b_multiplier
  }
  w.Put(0, 10);  // emdf_info: nothing
  w.Str(s.channel_mode == 0 ? "0" : "10");
  if (s.fs_index == 1) w.PutBit(false);  // b_sf_multiplier
  w.PutBit(false).PutBit(false);         // b_bitrate_info, b_content_type
  w.PutBit(s.iframe).Put(0, 2);          // b_iframe, substream_index 0
  w.PutBit(false).PutBit(false);         // b_pre_virtualized, b_add_emdf_substreams
  w.Put(1, 2).PutBit(false);             // one substream, no size
  w.Align();
  w.Put(a.Data().size(), 15).PutBit(false);
  w.Bytes(a.Data());
  return w.Data();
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

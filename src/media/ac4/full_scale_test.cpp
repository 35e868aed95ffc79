// Decoded sound stays within full scale: the real sample's frames with their table of contents
// re-signalled as stereo (their channel pair read with another layout's tools) decode to nothing
// louder than full scale, and frames that decode to nonsense are played as silence and said.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "media/ac4/decoder.h"
#include "media/ac4/qmf_tools.h"
#include "media/ac4/sync.h"
#include "media/ac4/testing.h"
#include "media/ac4/toc.h"

namespace salverin::media::ac4 {
namespace {

using testing::FrameSpec;
using testing::MakeFrame;

std::vector<std::vector<uint8_t>> RawSampleFrames() {
  std::ifstream in(AC4_TESTDATA "/sample.ac4", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  BytesSource src(data);
  SyncReader r(src);
  std::vector<std::vector<uint8_t>> out;
  for (auto f = r.Next(); f; f = r.Next()) out.push_back(std::move(*f));
  return out;
}

std::vector<bool> FrameBits(std::span<const uint8_t> b) {
  std::vector<bool> out;
  for (uint8_t x : b) {
    for (int i = 7; i >= 0; i--) out.push_back(((x >> i) & 1) != 0);
  }
  return out;
}

std::vector<uint8_t> PackBits(const std::vector<bool>& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// The channel mode of a frame's first substream as its table of contents says.
int FirstSubstreamMode(const TOC& toc) {
  const Presentation& p = toc.presentations.at(0);
  if (!p.substreams.empty()) return p.substreams[0].channel_mode;
  for (int g : p.group_indexes) {
    if (!toc.groups.at(g).substreams.empty()) return toc.groups[g].substreams[0].channel_mode;
  }
  return -1;
}

// The frame with the 7.0 code of its table of contents ("1111000") made the stereo one ("10"),
// the table keeping its length and the audio data untouched: the table of contents as a
// re-signalling muxer writes it. Empty when no such place is found.
std::vector<uint8_t> ResignalledStereo(std::span<const uint8_t> frame) {
  auto toc = ParseTOC(frame);
  if (!toc) return {};
  const std::vector<bool> bits = FrameBits(frame);
  const size_t end = static_cast<size_t>(toc->size) * 8;
  const int64_t payload = toc->size + toc->payload_base;
  for (size_t p = 0; p + 7 <= end; p++) {
    static const bool kSeven[7] = {true, true, true, true, false, false, false};
    if (!std::equal(kSeven, kSeven + 7, bits.begin() + static_cast<std::ptrdiff_t>(p))) continue;
    std::vector<bool> out(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(p));
    out.push_back(true);
    out.push_back(false);
    out.insert(out.end(), bits.begin() + static_cast<std::ptrdiff_t>(p + 7),
               bits.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), 5, false);
    out.insert(out.end(), bits.begin() + static_cast<std::ptrdiff_t>(end), bits.end());
    std::vector<uint8_t> made = PackBits(out);
    auto again = ParseTOC(made);
    if (!again || FirstSubstreamMode(*again) != 1 ||
        again->substream_sizes != toc->substream_sizes ||
        again->size + again->payload_base != payload ||
        again->sequence_counter != toc->sequence_counter) {
      continue;
    }
    return made;
  }
  return {};
}

struct Loudness {
  double peak = 0;
  size_t clipped = 0;  // samples at full scale or beyond
  int frames = 0;
  int said = 0;  // frames that came with an error
};

Loudness DecodeRounds(Decoder& d, const std::vector<std::vector<uint8_t>>& frames, int rounds) {
  Loudness m;
  for (int round = 0; round < rounds; round++) {
    for (const auto& f : frames) {
      Decoded out = d.Decode(f);
      if (!out.status) m.said++;
      for (const auto& ch : out.pcm) {
        for (double v : ch) {
          EXPECT_TRUE(std::isfinite(v));
          m.peak = std::max(m.peak, std::abs(v));
          if (std::abs(v) >= 1.0) m.clipped++;
        }
      }
      m.frames++;
    }
  }
  return m;
}

TEST(FullScale, TheSampleResignalledStereoDecodesWithinFullScale) {
  const auto frames = RawSampleFrames();
  ASSERT_FALSE(frames.empty());
  std::vector<std::vector<uint8_t>> stereo;
  for (const auto& f : frames) {
    stereo.push_back(ResignalledStereo(f));
    ASSERT_FALSE(stereo.back().empty()) << "frame " << stereo.size() - 1;
  }
  // Ten rounds of the 19 frames: about 8 s, as a live channel plays them.
  Decoder d(NewQmfTools());
  Loudness m = DecodeRounds(d, stereo, 10);
  ASSERT_TRUE(d.Configured());
  EXPECT_EQ(d.OutputLayout().name, "stereo");
  EXPECT_LE(m.peak, 1.0);
  // What is played as silence is said: every such frame came with an error.
  EXPECT_LE(d.NonsenseFrames(), m.said);
  std::cout << "peak " << m.peak << ", " << m.clipped << " samples at full scale, "
            << d.NonsenseFrames() << " of " << m.frames << " frames concealed\n";
}

// A frame made to decode far beyond full scale (a tone at a gain no coded sound has) is played
// as silence with an error that says so; the frames around it are played as they are, and the
// decoder's state after it starts again from silence.
TEST(FullScale, NonsenseFramesAreConcealedAndSaid) {
  Decoder d;
  auto frame = [](int i, int sf) {
    FrameSpec s;
    s.iframe = i == 0;
    s.sequence = i;
    s.tones = {testing::Tone{40, 10, sf}, testing::Tone{60, 7, sf}};
    return MakeFrame(s);
  };
  struct Step {
    int sf;  // the tones' scale factor: 180 plays well below full scale, 240 some 90 dB louder
    bool said;
  };
  const Step steps[] = {{180, false}, {180, false}, {180, false}, {240, true},
                        {240, true},  {180, false}, {180, false}};
  std::vector<std::string> got, want;
  for (size_t i = 0; i < std::size(steps); i++) {
    Decoded out = d.Decode(frame(static_cast<int>(i), steps[i].sf));
    double peak = 0;
    for (const auto& ch : out.pcm) {
      for (double v : ch) peak = std::max(peak, std::abs(v));
    }
    EXPECT_LE(peak, 1.0) << i;
    got.push_back(out.status ? "played" : out.status.error().Message());
    want.push_back(steps[i].said ? std::string(ErrNonsenseFrame.ToError().Message()) : "played");
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(d.NonsenseFrames(), 2);
}

}  // namespace
}  // namespace salverin::media::ac4

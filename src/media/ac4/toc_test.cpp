#include "media/ac4/toc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "media/ac4/bits.h"
#include "media/ac4/elements.h"
#include "media/ac4/qmf_tools.h"
#include "media/ac4/sync.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::BitWriter;

// Every frame of the raw sample: one presentation naming one channel-coded group whose only
// substream (7.0, "1111000") is substream 1; substream 0 is the presentation's own.
TEST(TOC, EverySampleFrame) {
  std::ifstream in(AC4_TESTDATA "/sample.ac4", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  BytesSource src(data);
  SyncReader r(src);
  int n = 0;
  for (;; n++) {
    auto f = r.Next();
    if (!f) break;
    auto toc = ParseTOC(*f);
    ASSERT_TRUE(toc) << n << ": " << toc.error().what();
    EXPECT_EQ(toc->bitstream_version, 2);
    EXPECT_EQ(toc->sequence_counter, n == 0 ? 1020 : n);
    EXPECT_EQ(toc->fs_index, 1);
    EXPECT_EQ(toc->frame_rate_index, 2);
    EXPECT_EQ(toc->iframe_global, n == 0);
    EXPECT_EQ(toc->payload_base, 0);
    ASSERT_EQ(toc->presentations.size(), 1u);
    const Presentation& p = toc->presentations[0];
    EXPECT_EQ(p.config, -1);
    EXPECT_EQ(p.frame_rate_factor, 1);
    EXPECT_EQ(p.group_indexes, std::vector<int>{0});
    EXPECT_EQ(p.pres_substream, 0);
    ASSERT_EQ(toc->groups.size(), 1u);
    const SubstreamGroup& g = toc->groups[0];
    EXPECT_TRUE(g.channel_coded);
    EXPECT_EQ(g.language, "en");
    ASSERT_EQ(g.substreams.size(), 1u);
    EXPECT_EQ(g.substreams[0].channel_mode, 5);
    EXPECT_EQ(g.substreams[0].index, 1);
    EXPECT_EQ(g.substreams[0].sus_ver, 1);
    EXPECT_EQ(g.substreams[0].iframe, std::vector<bool>{n == 0});
    ASSERT_EQ(toc->substream_sizes.size(), 2u);
    EXPECT_EQ(toc->size, 17);
    EXPECT_LE(toc->size + toc->substream_sizes[0] + toc->substream_sizes[1],
              static_cast<int64_t>(f->size()));
  }
  EXPECT_EQ(n, 19);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const uint8_t> ByteSpan(const std::string& s, size_t at, size_t n) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + at, n};
}

// What an MP4 file's decoder-specific information box (dac4) declares about a presentation
// and its substream groups.
struct DeclaredGroup {
  bool substreams_present = false;
  bool hsf_ext = false;
  bool channel_coded = false;
  int substreams = 0;
  uint32_t channel_mask = 0;  // of the first substream
  int content_classifier = -1;
  std::string language;
};
struct DeclaredPresentation {
  int version = 0;
  int config = 0;  // 31: a single substream group
  int id = -1;
  int frame_rate_multiply = 0;
  bool channel_coded = false;
  int channel_mode = -1;
  uint32_t channel_mask = 0;
  bool pre_virtualized = false;
  std::vector<DeclaredGroup> groups;
};
struct Declared {
  int bitstream_version = 0;
  int fs_index = 0;
  int frame_rate_index = 0;
  std::vector<DeclaredPresentation> presentations;
};

DeclaredGroup ReadDeclaredGroup(BitReader& r) {
  DeclaredGroup g;
  g.substreams_present = r.ReadFlag();
  g.hsf_ext = r.ReadFlag();
  g.channel_coded = r.ReadFlag();
  g.substreams = static_cast<int>(r.Read(8));
  if (!g.channel_coded) return g;  // object descriptions follow; nothing here needs them
  for (int i = 0; i < g.substreams; i++) {
    r.Read(2);                    // sf multiplier
    if (r.ReadFlag()) r.Read(5);  // bitrate indicator
    const uint32_t mask = r.Read(24);
    if (i == 0) g.channel_mask = mask;
  }
  if (r.ReadFlag()) {
    g.content_classifier = static_cast<int>(r.Read(3));
    if (r.ReadFlag()) {
      const int n = static_cast<int>(r.Read(6));
      for (int i = 0; i < n; i++) g.language.push_back(static_cast<char>(r.Read(8)));
    }
  }
  return g;
}

// Reads the box body of the first dac4 box in an MP4 file, presentations of versions 1 and 2.
Declared ReadDeclared(const std::string& mp4) {
  const size_t at = mp4.find("dac4");
  EXPECT_NE(at, std::string::npos);
  const uint32_t box = (uint32_t{static_cast<uint8_t>(mp4[at - 4])} << 24) |
                       (uint32_t{static_cast<uint8_t>(mp4[at - 3])} << 16) |
                       (uint32_t{static_cast<uint8_t>(mp4[at - 2])} << 8) |
                       uint32_t{static_cast<uint8_t>(mp4[at - 1])};
  BitReader r(ByteSpan(mp4, at + 4, box - 8));
  Declared d;
  EXPECT_EQ(r.Read(3), 1u);  // the box's own version
  d.bitstream_version = static_cast<int>(r.Read(7));
  d.fs_index = static_cast<int>(r.Read(1));
  d.frame_rate_index = static_cast<int>(r.Read(4));
  const int n = static_cast<int>(r.Read(9));
  if (d.bitstream_version > 1 && r.ReadFlag()) {
    r.Read(16);
    if (r.ReadFlag()) r.Skip(128);
  }
  r.Read(2);  // bitrate mode, bitrate, precision
  r.Read(32);
  r.Read(32);
  r.Align();
  for (int i = 0; i < n && !r.Failed(); i++) {
    DeclaredPresentation p;
    p.version = static_cast<int>(r.Read(8));
    int64_t bytes = r.Read(8);
    if (bytes == 255) bytes += r.Read(16);
    const int64_t end = r.Pos() + bytes * 8;
    EXPECT_TRUE(p.version == 1 || p.version == 2) << p.version;
    p.config = static_cast<int>(r.Read(5));
    if (p.config != 6) {
      r.Read(3);  // mdcompat
      if (r.ReadFlag()) p.id = static_cast<int>(r.Read(5));
      p.frame_rate_multiply = static_cast<int>(r.Read(2));
      r.Read(2);   // frame rate fraction
      r.Read(5);   // emdf version
      r.Read(10);  // key id
      p.channel_coded = r.ReadFlag();
      if (p.channel_coded) {
        p.channel_mode = static_cast<int>(r.Read(5));
        if (p.channel_mode >= 11 && p.channel_mode <= 14) r.Read(3);
        p.channel_mask = r.Read(24);
      }
      if (r.ReadFlag() && r.ReadFlag()) r.Read(2);  // core differs
      if (r.ReadFlag()) {                           // filter
        r.ReadFlag();
        r.Skip(int64_t{8} * r.Read(8));
      }
      EXPECT_EQ(p.config, 31) << "only single-group presentations are read here";
      p.groups.push_back(ReadDeclaredGroup(r));
      if (p.groups.back().channel_coded) p.pre_virtualized = r.ReadFlag();
    }
    d.presentations.push_back(std::move(p));
    r.SetPos(end);
  }
  EXPECT_FALSE(r.Failed());
  return d;
}

// The first frame of an MP4 sample file: its media data starts with it, and the extractor dump
// beside it gives its length (with a 7-byte sync header the file does not hold).
std::span<const uint8_t> FirstMp4Frame(const std::string& mp4, const std::string& dump) {
  const auto samples = testing::ReadDump(dump);
  EXPECT_FALSE(samples.empty());
  return ByteSpan(mp4, mp4.find("mdat") + 4, samples.at(0).length - 7);
}

// The tables of contents of the MP4 samples against what their dac4 boxes declare. Everything
// the two carry in common agrees, down to the I-frame flags, the substream index and the
// language that follow the channel mode, with one exception: the stereo sample's only substream
// is declared stereo (channel mode 1, left/right only), while its table of contents holds the
// code of 7.0 ("1111000") in that place. Its audio data is a channel pair: read as one, every
// frame ends in the last byte of its audio_size, and read as 5.0 or 5.1 it runs past it.
TEST(TOC, AgreesWithTheSamplesDeclarations) {
  {
    const std::string mp4 = FileText(AC4_TESTDATA "/sample_ac4.mp4");
    const Declared d = ReadDeclared(mp4);
    EXPECT_EQ(d.bitstream_version, 2);
    EXPECT_EQ(d.fs_index, 1);
    EXPECT_EQ(d.frame_rate_index, 2);
    // Two declared presentations, the same but for their versions and pre-virtualisation.
    ASSERT_EQ(d.presentations.size(), 2u);
    for (const DeclaredPresentation& p : d.presentations) {
      EXPECT_EQ(p.config, 31);
      EXPECT_EQ(p.id, 0);
      EXPECT_EQ(p.frame_rate_multiply, 0);
      EXPECT_TRUE(p.channel_coded);
      EXPECT_EQ(p.channel_mode, 1);
      EXPECT_EQ(p.channel_mask, 1u);
      ASSERT_EQ(p.groups.size(), 1u);
      EXPECT_TRUE(p.groups[0].substreams_present);
      EXPECT_FALSE(p.groups[0].hsf_ext);
      EXPECT_TRUE(p.groups[0].channel_coded);
      EXPECT_EQ(p.groups[0].substreams, 1);
      EXPECT_EQ(p.groups[0].channel_mask, 1u);
      EXPECT_EQ(p.groups[0].content_classifier, 0);
      EXPECT_EQ(p.groups[0].language, "en");
    }
    EXPECT_EQ(d.presentations[0].version, 2);
    EXPECT_TRUE(d.presentations[0].pre_virtualized);
    EXPECT_EQ(d.presentations[1].version, 1);
    EXPECT_FALSE(d.presentations[1].pre_virtualized);

    const auto frame = FirstMp4Frame(mp4, FileText(AC4_TESTDATA "/sample_ac4.mp4.0.dump"));
    auto toc = ParseTOC(frame);
    ASSERT_TRUE(toc) << toc.error().what();
    EXPECT_EQ(toc->bitstream_version, d.bitstream_version);
    EXPECT_EQ(toc->fs_index, d.fs_index);
    EXPECT_EQ(toc->frame_rate_index, d.frame_rate_index);
    // The table holds one presentation: the first declared one, of version 2.
    ASSERT_EQ(toc->presentations.size(), 1u);
    const Presentation& p = toc->presentations[0];
    EXPECT_EQ(p.version, d.presentations[0].version);
    EXPECT_EQ(p.config, -1);
    EXPECT_EQ(p.id, d.presentations[0].id);
    EXPECT_EQ(p.frame_rate_factor, 1);
    EXPECT_EQ(p.group_indexes, std::vector<int>{0});
    ASSERT_EQ(toc->groups.size(), 1u);
    const SubstreamGroup& g = toc->groups[0];
    const DeclaredGroup& dg = d.presentations[0].groups[0];
    EXPECT_EQ(g.substreams_present, dg.substreams_present);
    EXPECT_EQ(g.hsf_ext, dg.hsf_ext);
    EXPECT_EQ(g.channel_coded, dg.channel_coded);
    ASSERT_EQ(g.substreams.size(), static_cast<size_t>(dg.substreams));
    EXPECT_EQ(g.content_classifier, dg.content_classifier);
    EXPECT_EQ(g.language, dg.language);
    EXPECT_EQ(g.substreams[0].iframe, std::vector<bool>{true});
    EXPECT_EQ(g.substreams[0].index, 1);
    EXPECT_EQ(g.substreams[0].channel_mode, 5) << "declared " << d.presentations[0].channel_mode;
    // The sizes put the table, the presentation's substream and the audio substream inside the
    // frame, and the audio substream's header fits its size.
    ASSERT_EQ(toc->substream_sizes.size(), 2u);
    EXPECT_EQ(toc->size, 17);
    EXPECT_LE(toc->size + toc->substream_sizes[0] + toc->substream_sizes[1],
              static_cast<int64_t>(frame.size()));
  }
  {
    // The immersive sample declares an object-coded presentation; its table is refused for it.
    const std::string mp4 = FileText(AC4_TESTDATA "/sample_ac4_level4.mp4");
    const Declared d = ReadDeclared(mp4);
    EXPECT_EQ(d.bitstream_version, 2);
    ASSERT_EQ(d.presentations.size(), 1u);
    EXPECT_FALSE(d.presentations[0].channel_coded);
    ASSERT_EQ(d.presentations[0].groups.size(), 1u);
    EXPECT_FALSE(d.presentations[0].groups[0].channel_coded);
    auto toc = ParseTOC(FirstMp4Frame(mp4, FileText(AC4_TESTDATA "/sample_ac4_level4.mp4.0.dump")));
    ASSERT_FALSE(toc);
    EXPECT_EQ(toc.error().Message(),
              "ac4: unsupported stream feature: object-coded substream group");
  }
}

// The raw sample's audio substream read as each channel mode the decoder renders: only as a
// channel pair does every frame's audio data end in the last byte of its audio_size.
TEST(TOC, SampleAudioDataIsAChannelPair) {
  const std::string data = FileText(AC4_TESTDATA "/sample.ac4");
  auto tools = NewQmfTools();
  struct Case {
    int mode;
    bool fits;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{3, false}, Case{4, false}}) {
    BytesSource src(data);
    SyncReader sr(src);
    ElementState st;
    int fits = 0, n = 0;
    for (auto f = sr.Next(); f; f = sr.Next(), n++) {
      auto toc = ParseTOC(*f);
      ASSERT_TRUE(toc);
      ASSERT_EQ(toc->substream_sizes.size(), 2u);
      const auto sub = std::span<const uint8_t>(*f).subspan(toc->size + toc->substream_sizes[0],
                                                            toc->substream_sizes[1]);
      BitReader hr(sub);
      const int64_t audio_size = hr.Read(15);
      ASSERT_EQ(hr.ReadBit(), 0u);
      hr.Align();
      const int64_t end = (hr.Pos() / 8 + audio_size) * 8;
      ASSERT_LE(end, static_cast<int64_t>(sub.size()) * 8);
      BitReader r(sub.first(end / 8));
      r.SetPos(hr.Pos());
      const int frame_len = testing::kFrameLengths[toc->frame_rate_index];
      auto parsed =
          ParseAudioData(r, c.mode, n == 0, frame_len, toc->sequence_counter, st, tools.get());
      if (parsed && r.Pos() > end - 8) fits++;
    }
    EXPECT_EQ(n, 19);
    EXPECT_EQ(fits == n, c.fits) << "mode " << c.mode << ": " << fits << " of " << n;
  }
}

// The fields up to the presentations: version, counter, no wait frames, 48 kHz, the rate.
BitWriter Head(int version, int rate, int presentations) {
  BitWriter w;
  w.Put(version, 2).Put(5, 10).Put(0, 1).Put(1, 1).Put(rate, 4).Put(1, 1);
  if (presentations == 1) {
    w.Put(1, 1);
  } else {
    w.Put(0, 1).Put(1, 1).Var(presentations - 2, 2);
  }
  return w;
}

// emdf_info with nothing in it.
void Emdf(BitWriter& w) { w.Put(0, 2).Put(0, 3).Put(0, 1).Put(0, 2).Put(0, 2); }

// A version 0/1 ac4_substream_info: the channel mode bits, no multiplier or bitrate, no
// content type, the I-frame flags and substream index idx (below 3).
void SubstreamV0(BitWriter& w, const std::string& mode, int iframes, int idx) {
  w.Str(mode).Put(0, 1).Put(0, 1).Put(0, 1);
  for (int i = 0; i < iframes; i++) w.Put(1, 1);
  w.Put(idx, 2);
}

// A version 0/1 presentation with one substream.
void PresentationV0(BitWriter& w, const std::string& mode, int rate_bits, int iframes) {
  w.Put(1, 1).Put(0, 1);  // b_single_substream, presentation_version 0
  w.Put(0, 3).Put(0, 1);  // mdcompat, no id
  if (rate_bits >= 0) w.Str(rate_bits == 0 ? "0" : rate_bits == 2 ? "10" : "11");
  Emdf(w);
  SubstreamV0(w, mode, iframes, 0);
  w.Put(0, 1).Put(0, 1);  // b_pre_virtualized, b_add_emdf_substreams
}

TEST(TOC, Cases) {
  struct Case {
    const char* name;
    std::function<BitWriter()> build;
    std::function<void(const TOC&)> check;
  };
  const Case cases[] = {
      {"single substream without sizes",
       [] {
         auto w = Head(0, 2, 1);
         w.Put(0, 1);
         PresentationV0(w, "10", 0, 1);
         w.Put(1, 2).Put(0, 1);  // one substream, no sizes
         return w;
       },
       [](const TOC& t) {
         ASSERT_EQ(t.presentations.size(), 1u);
         EXPECT_EQ(t.presentations[0].config, -1);
         ASSERT_EQ(t.presentations[0].substreams.size(), 1u);
         EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 1);
         EXPECT_EQ(t.presentations[0].substreams[0].sus_ver, 0);
         EXPECT_EQ(t.substream_sizes, std::vector<int64_t>{-1});
       }},
      {"five sizes, one of them long",
       [] {
         auto w = Head(1, 2, 1);
         w.Put(0, 1);
         PresentationV0(w, "0", 0, 1);
         w.Put(0, 2).Var(1, 2);  // n_substreams 0: variable_bits + 4
         for (int i = 0; i < 5; i++) {
           w.Put(i == 2, 1).Put(100 + i, 10);
           if (i == 2) w.Var(2, 2);
         }
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.substream_sizes, (std::vector<int64_t>{100, 101, 2048 + 102, 103, 104}));
       }},
      {"payload base 32",
       [] {
         auto w = Head(0, 2, 1);
         w.Put(1, 1).Put(31, 5).Var(0, 3);
         PresentationV0(w, "0", 0, 1);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) { EXPECT_EQ(t.payload_base, 32); }},
      {"four I-frame flags at rate 3 times 4",
       [] {
         auto w = Head(0, 3, 1);
         w.Put(0, 1);
         PresentationV0(w, "1101", 4, 4);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.presentations[0].frame_rate_factor, 4);
         EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 3);
         EXPECT_EQ(t.presentations[0].substreams[0].iframe.size(), 4u);
       }},
      {"reserved channel mode",
       [] {
         auto w = Head(0, 13, 1);
         w.Put(0, 1);
         PresentationV0(w, "1111111 11 000", -1, 1);
         w.Put(1, 2).Put(0, 1);
         return w;
       },
       [](const TOC& t) { EXPECT_EQ(t.presentations[0].substreams[0].channel_mode, 16); }},
      {"version 2 groups 0 and 2",
       [] {
         auto w = Head(2, 2, 1);
         w.Put(0, 1).Put(0, 1);  // no program id; payload base absent first
         // presentation_v1_info: two groups (config 0)
         w.Put(0, 1).Put(0, 3).Put(0, 1);  // not single, config 0, version 0
         w.Put(0, 3).Put(0, 1).Put(0, 1);  // mdcompat, no id, no multiplier
         Emdf(w);
         w.Put(0, 1).Put(0, 1);            // no filter, b_multi_pid
         w.Put(0, 3).Put(2, 3);            // groups 0 and 2
         w.Put(0, 1).Put(0, 1);            // b_pre_virtualized, b_add_emdf_substreams
         w.Put(0, 1).Put(0, 1).Put(0, 2);  // presentation substream 0
         for (int g = 0; g < 3; g++) {
           w.Put(1, 1).Put(0, 1).Put(1, 1).Put(1, 1);  // present, single, channel coded
           w.Str(g == 1 ? "1110" : "10").Put(0, 1).Put(0, 1).Put(1, 1).Put(g, 2);
           w.Put(0, 1);  // no content type
         }
         w.Put(3, 2);
         for (int i = 0; i < 3; i++) w.Put(0, 1).Put(10 * i + 1, 10);
         return w;
       },
       [](const TOC& t) {
         EXPECT_EQ(t.presentations[0].config, 0);
         EXPECT_EQ(t.presentations[0].group_indexes, (std::vector<int>{0, 2}));
         ASSERT_EQ(t.groups.size(), 3u);
         EXPECT_EQ(t.groups[1].substreams[0].channel_mode, 4);
         EXPECT_EQ(t.groups[2].substreams[0].index, 2);
         EXPECT_EQ(t.substream_sizes, (std::vector<int64_t>{1, 11, 21}));
       }},
  };
  for (const Case& c : cases) {
    BitWriter w = c.build();
    const int64_t bits = w.Bits();
    auto toc = ParseTOC(w.Data());
    ASSERT_TRUE(toc) << c.name << ": " << toc.error().what();
    EXPECT_EQ(toc->size, (bits + 7) / 8) << c.name;
    c.check(*toc);
  }
}

TEST(TOC, Errors) {
  // A version 2 group that is not channel coded.
  auto w = Head(2, 2, 1);
  w.Put(0, 1).Put(0, 1);
  w.Put(1, 1).Put(0, 1).Put(0, 3).Put(0, 1).Put(0, 1);
  Emdf(w);
  w.Put(0, 1).Put(0, 3).Put(0, 1).Put(0, 1).Put(0, 1).Put(0, 1).Put(0, 2);
  w.Put(1, 1).Put(0, 1).Put(1, 1).Put(0, 1);  // object coded
  w.Put(0, 32);
  auto toc = ParseTOC(w.Data());
  ASSERT_FALSE(toc);
  EXPECT_TRUE(base::Is(toc.error(), ErrUnsupportedStreamFeature));
  EXPECT_EQ(toc.error().Message(), "ac4: unsupported stream feature: object-coded substream group");

  // Every truncation of a good table fails with the overrun, never with a table.
  auto good = Head(0, 2, 1);
  good.Put(0, 1);
  PresentationV0(good, "10", 0, 1);
  good.Put(1, 2).Put(1, 1).Put(0, 1).Put(500, 10);
  const auto& bytes = good.Data();
  ASSERT_TRUE(ParseTOC(bytes));
  for (size_t n = 0; n < bytes.size(); n++) {
    auto t = ParseTOC(std::span<const uint8_t>(bytes.data(), n));
    ASSERT_FALSE(t) << n;
    EXPECT_TRUE(base::Is(t.error(), ErrReadPastEnd)) << n;
  }
}

}  // namespace
}  // namespace salverin::media::ac4

/*
 * Turns the leading bits of a frame into a TOC by reading its fields strictly in order; many are
 * optional or of variable length, so one misread bit shifts all that follow. Parse takes the
 * stream parameters first because later layouts depend on them. Versions 0 and 1 then hold
 * presentations with their substreams inline, later versions hold presentations followed by the
 * groups they refer to, and the substream sizes come last. Errors stay in the shared reader: loops
 * over counts from the stream stop on them, and Parse returns them in place of a table.
 */
#include "media/ac4/toc.h"

#include <algorithm>

#include "media/ac4/bits.h"

namespace salverin::media::ac4 {
namespace {

// Counts handed to loops come from the stream; past this they can only be garbage, and the
// reader would be past the end long before.
constexpr uint64_t kMaxCount = 1 << 16;

// Good for one Parse call, which moves the table out at the end.
class TocParser {
 public:
  explicit TocParser(std::span<const uint8_t> frame) : r_(frame) {}
  base::Result<TOC> Parse();

 private:
  // The cap applies to ids, indexes and size extensions as well as counts, which keeps the int
  // casts and the multiplications in the callers within range.
  int64_t Var(int n) {
    return static_cast<int64_t>(std::min<uint64_t>(r_.VariableBits(n), kMaxCount));
  }
  int ChannelMode();
  int PresentationVersion();
  int SubstreamIndex();
  int FrameRateMultiply();
  void FrameRateFractions(int factor);
  void EmdfInfo();
  void ConfigExtInfo();
  void BitrateIndicator();
  void ContentType(int* classifier, std::string* language);
  void AddEmdfSubstreams();
  void PresentationInfo(Presentation& p);
  SubstreamInfo SubstreamInfoV0();
  void PresentationV1Info(Presentation& p);
  int SgiSpecifier();
  void SubstreamGroupInfo(SubstreamGroup& g);
  void IndexTable();

  BitReader r_;
  TOC toc_;
  // Number of I-frame flags per substream, so it must be set from the presentation before any
  // substream is read.
  int factor_ = 1;
};

// A prefix code in which each run of ones opens a longer form. For example, 0 is mode 0, 10 is
// mode 1, 1101 is mode 3, and 1111000 is 5 + 0 = mode 5.
int TocParser::ChannelMode() {
  if (!r_.ReadBit()) return 0;
  if (!r_.ReadBit()) return 1;
  const int v2 = static_cast<int>(r_.Read(2));
  if (v2 < 3) return 2 + v2;
  const int v3 = static_cast<int>(r_.Read(3));
  if (v3 < 6) return 5 + v3;
  // The prefix so far is 1111 11x: 1111110 b, or 1111111 vv.
  if (v3 == 6) return 11 + static_cast<int>(r_.ReadBit());
  const int v = static_cast<int>(r_.Read(2));
  if (v < 3) return 13 + v;
  return 16 + static_cast<int>(Var(2));
}

// Unary: the number of ones before the first zero. The failure check bounds the loop at the end of
// the data.
int TocParser::PresentationVersion() {
  int v = 0;
  while (r_.ReadBit() && !r_.Failed()) v++;
  return v;
}

int TocParser::SubstreamIndex() {
  int v = static_cast<int>(r_.Read(2));
  if (v == 3) v += static_cast<int>(Var(2));
  return v;
}

// Rates 2 to 4 send 0 for 1, 10 for 2 and 11 for 4. Rates in the default case send no bit at all,
// so reading one there would misalign the rest.
int TocParser::FrameRateMultiply() {
  switch (toc_.frame_rate_index) {
    case 2:
    case 3:
    case 4:
      if (!r_.ReadBit()) return 1;
      return r_.ReadBit() ? 4 : 2;
    case 0:
    case 1:
    case 7:
    case 8:
    case 9:
      return r_.ReadBit() ? 2 : 1;
    default:
      return 1;
  }
}

// The values are dropped, but how many bits are present depends on both the rate and the factor
// just read.
void TocParser::FrameRateFractions(int factor) {
  const int i = toc_.frame_rate_index;
  if (i >= 5 && i <= 9 && factor == 1) {
    r_.ReadBit();
  } else if (i >= 10 && i <= 12) {
    if (r_.ReadBit()) r_.ReadBit();
  }
}

void TocParser::EmdfInfo() {
  if (r_.Read(2) == 3) Var(2);  // emdf_version
  if (r_.Read(3) == 7) Var(3);  // key_id
  if (r_.ReadBit()) SubstreamIndex();
  const int primary = static_cast<int>(r_.Read(2));
  const int secondary = static_cast<int>(r_.Read(2));
  // Both size codes precede the data they describe, so they are read before anything is skipped.
  // Codes 1, 2 and 3 stand for 8, 32 and 128 bits.
  for (int c : {primary, secondary}) {
    if (c > 0) r_.Skip(int64_t{8} << (2 * c - 2));
  }
}

void TocParser::ConfigExtInfo() {
  int64_t n = r_.Read(5);
  if (r_.ReadBit()) n += Var(2) * 32;
  r_.Skip(n * 8);
}

void TocParser::BitrateIndicator() {
  // An odd code has two more bits, giving 5 in total instead of 3.
  if (r_.Read(3) & 1) r_.Read(2);
}

void TocParser::ContentType(int* classifier, std::string* language) {
  *classifier = static_cast<int>(r_.Read(3));
  if (!r_.ReadBit()) return;
  // This form carries a piece of the language tag, which is dropped, so language keeps its earlier
  // value.
  if (r_.ReadBit()) {
    r_.ReadBit();
    r_.Read(16);
    return;
  }
  const int n = static_cast<int>(r_.Read(6));
  std::string text;
  for (int i = 0; i < n && !r_.Failed(); i++) text.push_back(static_cast<char>(r_.Read(8)));
  *language = std::move(text);
}

void TocParser::AddEmdfSubstreams() {
  int64_t n = r_.Read(2);
  // Zero is the escape for four or more, since 1 to 3 fit in the two bits.
  if (n == 0) n = Var(2) + 4;
  for (int64_t i = 0; i < n && !r_.Failed(); i++) EmdfInfo();
}

SubstreamInfo TocParser::SubstreamInfoV0() {
  SubstreamInfo s;
  s.channel_mode = ChannelMode();
  if (toc_.fs_index == 1 && r_.ReadBit()) r_.ReadBit();
  if (r_.ReadBit()) BitrateIndicator();
  if (s.channel_mode >= 7 && s.channel_mode <= 10) r_.ReadBit();
  // Read only to get past it; the version 0 and 1 structures have no place for the result.
  if (r_.ReadBit()) {
    int classifier = 0;
    std::string language;
    ContentType(&classifier, &language);
  }
  for (int i = 0; i < factor_; i++) s.iframe.push_back(r_.ReadBit() != 0);
  s.index = SubstreamIndex();
  return s;
}

void TocParser::PresentationInfo(Presentation& p) {
  const bool single = r_.ReadBit();
  if (!single) {
    p.config = static_cast<int>(r_.Read(3));
    if (p.config == 7) p.config += static_cast<int>(Var(2));
  }
  p.version = PresentationVersion();
  bool add_emdf = true;
  // Configuration 6 carries nothing but EMDF substreams, so add_emdf stays true and the list is
  // read without a flag.
  if (single || p.config != 6) {
    r_.Read(3);  // mdcompat
    if (r_.ReadBit()) p.id = static_cast<int>(Var(2));
    p.frame_rate_factor = FrameRateMultiply();
    factor_ = p.frame_rate_factor;
    EmdfInfo();
    if (single) {
      p.substreams.push_back(SubstreamInfoV0());
    } else {
      const bool hsf_ext = r_.ReadBit();
      int n = 0;
      switch (p.config) {
        case 0:
        case 1:
        case 2:
          n = 2;
          break;
        case 3:
        case 4:
          n = 3;
          break;
        case 5:
          n = 1;
          break;
        default:
          ConfigExtInfo();
      }
      for (int i = 0; i < n && !r_.Failed(); i++) {
        p.substreams.push_back(SubstreamInfoV0());
        // The extension's index directly follows the first substream, before the second one.
        if (i == 0 && hsf_ext) SubstreamIndex();
      }
    }
    r_.ReadBit();  // b_pre_virtualized
    add_emdf = r_.ReadBit();
  }
  if (add_emdf) AddEmdfSubstreams();
}

int TocParser::SgiSpecifier() {
  int v = static_cast<int>(r_.Read(3));
  if (v == 7) v += static_cast<int>(Var(2));
  return v;
}

void TocParser::PresentationV1Info(Presentation& p) {
  const bool single = r_.ReadBit();
  if (!single) {
    p.config = static_cast<int>(r_.Read(3));
    if (p.config == 7) p.config += static_cast<int>(Var(2));
  }
  p.version = PresentationVersion();
  bool add_emdf = true;
  if (single || p.config != 6) {
    r_.Read(3);  // mdcompat
    if (r_.ReadBit()) p.id = static_cast<int>(Var(2));
    p.frame_rate_factor = FrameRateMultiply();
    // Kept beyond this presentation because the substream groups, read after all presentations,
    // need it for their I-frame flags.
    factor_ = p.frame_rate_factor;
    FrameRateFractions(p.frame_rate_factor);
    EmdfInfo();
    if (r_.ReadBit()) p.enabled = r_.ReadBit() != 0;
    if (single) {
      p.group_indexes.push_back(SgiSpecifier());
    } else {
      r_.ReadBit();  // b_multi_pid
      int64_t n = 0;
      switch (p.config) {
        case 0:
        case 1:
        case 2:
          n = 2;
          break;
        case 3:
        case 4:
          n = 3;
          break;
        case 5: {
          const int v = static_cast<int>(r_.Read(2));
          // Two bits give 2 to 4 groups; the value 3 extends the count to 5 or more.
          n = v == 3 ? Var(2) + 5 : v + 2;
          break;
        }
        default:
          ConfigExtInfo();
      }
      for (int64_t i = 0; i < n && !r_.Failed(); i++) p.group_indexes.push_back(SgiSpecifier());
    }
    r_.ReadBit();  // b_pre_virtualized
    add_emdf = r_.ReadBit();
    r_.ReadBit();  // b_alternative
    r_.ReadBit();  // b_pres_ndot
    p.pres_substream = SubstreamIndex();
  }
  if (add_emdf) AddEmdfSubstreams();
}

void TocParser::SubstreamGroupInfo(SubstreamGroup& g) {
  g.substreams_present = r_.ReadBit();
  g.hsf_ext = r_.ReadBit();
  int64_t n = 1;
  if (!r_.ReadBit()) {
    const int v = static_cast<int>(r_.Read(2));
    n = v == 3 ? Var(2) + 5 : v + 2;
  }
  g.channel_coded = r_.ReadBit();
  if (!g.channel_coded) {
    // The error makes the reader fail, which ends the group loop in Parse and becomes its result.
    r_.SetError(base::WithDetail(ErrUnsupportedStreamFeature, "object-coded substream group"));
    return;
  }
  for (int64_t i = 0; i < n && !r_.Failed(); i++) {
    SubstreamInfo s;
    s.sus_ver = 1;
    s.channel_mode = ChannelMode();
    if (s.channel_mode >= 11 && s.channel_mode <= 14) {
      s.back_channels_4 = r_.ReadBit();
      s.centre_present = r_.ReadBit();
      s.top_channels = static_cast<int>(r_.Read(2));
    }
    if (toc_.fs_index == 1 && r_.ReadBit()) r_.ReadBit();
    if (r_.ReadBit()) BitrateIndicator();
    if (s.channel_mode >= 7 && s.channel_mode <= 10) r_.ReadBit();
    for (int k = 0; k < factor_; k++) s.iframe.push_back(r_.ReadBit() != 0);
    // Without this flag no index is sent and s.index stays -1.
    if (g.substreams_present) {
      s.index = SubstreamIndex();
      if (g.hsf_ext) SubstreamIndex();
    }
    g.substreams.push_back(std::move(s));
  }
  if (r_.ReadBit()) ContentType(&g.content_classifier, &g.language);
}

void TocParser::IndexTable() {
  int64_t n = r_.Read(2);
  if (n == 0) n = Var(2) + 4;
  bool sizes = true;
  // Only a lone substream may leave out its size; the -1 below then marks it as unknown.
  if (n == 1) sizes = r_.ReadBit();
  if (!sizes) {
    toc_.substream_sizes = {-1};
    return;
  }
  for (int64_t i = 0; i < n && !r_.Failed(); i++) {
    const bool more = r_.ReadBit();
    int64_t size = r_.Read(10);
    // The extension counts units of 1024 bytes: 102 with an extension of 2 gives 2150.
    if (more) size += Var(2) * 1024;
    toc_.substream_sizes.push_back(size);
  }
}

base::Result<TOC> TocParser::Parse() {
  toc_.bitstream_version = static_cast<int>(r_.Read(2));
  if (toc_.bitstream_version == 3) toc_.bitstream_version += static_cast<int>(Var(2));
  toc_.sequence_counter = static_cast<int>(r_.Read(10));
  if (r_.ReadBit()) {
    if (r_.Read(3) > 0) r_.Read(2);
  }
  toc_.fs_index = static_cast<int>(r_.ReadBit());
  toc_.frame_rate_index = static_cast<int>(r_.Read(4));
  toc_.iframe_global = r_.ReadBit();
  int64_t n = 0;
  if (r_.ReadBit()) {
    n = 1;
  } else if (r_.ReadBit()) {
    // Two zero flags leave n at 0, a table without presentations.
    n = Var(2) + 2;
  }
  if (r_.ReadBit()) {
    const int v = static_cast<int>(r_.Read(5));
    toc_.payload_base = v + 1;
    // With v at 31 the base is 32 plus the extension, so 32 itself needs an extension of 0.
    if (v == 31) toc_.payload_base += Var(3);
  }
  if (toc_.bitstream_version <= 1) {
    for (int64_t i = 0; i < n && !r_.Failed(); i++) {
      toc_.presentations.emplace_back();
      PresentationInfo(toc_.presentations.back());
    }
  } else {
    if (r_.ReadBit()) {
      r_.Read(16);
      if (r_.ReadBit()) r_.Skip(128);
    }
    for (int64_t i = 0; i < n && !r_.Failed(); i++) {
      toc_.presentations.emplace_back();
      PresentationV1Info(toc_.presentations.back());
    }
    // The number of groups is not sent but follows from the highest index referred to. Indexes 0
    // and 2 mean three groups, and group 1 must be read too, although no presentation names it, to
    // reach group 2.
    int groups = 0;
    for (const Presentation& p : toc_.presentations) {
      for (int g : p.group_indexes) groups = std::max(groups, g + 1);
    }
    for (int i = 0; i < groups && !r_.Failed(); i++) {
      toc_.groups.emplace_back();
      SubstreamGroupInfo(toc_.groups.back());
    }
  }
  if (!r_.Failed()) IndexTable();
  // The table is padded to a whole byte, so aligning before taking the position makes size count
  // the padding.
  r_.Align();
  if (r_.Failed()) return std::unexpected(r_.Err());
  toc_.size = r_.Pos() / 8;
  return std::move(toc_);
}

}  // namespace

// The TOC owns all its data, so the result does not depend on frame staying alive.
base::Result<TOC> ParseTOC(std::span<const uint8_t> frame) { return TocParser(frame).Parse(); }

}  // namespace salverin::media::ac4

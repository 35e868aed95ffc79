// Helpers of the package's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salverin::media::ac4::testing {

// Packs '0'/'1' characters (anything else ignored) into bytes, most significant bit first; the
// last byte is padded with zeros.
inline std::vector<uint8_t> Bits(const std::string& s) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : s) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    n++;
  }
  return out;
}

}  // namespace salverin::media::ac4::testing

namespace salverin::media::ac4::testing {

// The samples of an extractor dump beside the sample streams: each sample's time (in
// microseconds) and the length of its data, in order.
struct DumpSample {
  int64_t time_us = 0;
  size_t length = 0;
};
inline std::vector<DumpSample> ReadDump(std::string_view text) {
  std::vector<DumpSample> out;
  int64_t time = -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with("time = ")) time = std::stoll(std::string(line.substr(7)));
    if (line.starts_with("data = length ")) {
      out.push_back({time, std::stoul(std::string(line.substr(14)))});
    }
  }
  return out;
}

// Writes fields most significant bit first, as the bitstream carries them.
class BitWriter {
 public:
  BitWriter& Put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; i--) PutBit((value >> i) & 1);
    return *this;
  }
  BitWriter& PutBit(bool b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    n_++;
    return *this;
  }
  // '0'/'1' characters; anything else is ignored.
  BitWriter& Str(const std::string& s) {
    for (char c : s) {
      if (c == '0' || c == '1') PutBit(c == '1');
    }
    return *this;
  }
  // The standard's variable_bits(n) coding of value.
  BitWriter& Var(uint64_t value, int n) {
    std::vector<uint64_t> groups;
    uint64_t v = value;
    groups.push_back(v & ((uint64_t{1} << n) - 1));
    v >>= n;
    while (v > 0) {
      v -= 1;
      groups.push_back(v & ((uint64_t{1} << n) - 1));
      v >>= n;
    }
    for (size_t i = groups.size(); i-- > 0;) {
      Put(groups[i], n);
      PutBit(i > 0);
    }
    return *this;
  }
  BitWriter& Align() {
    while (n_ % 8 != 0) PutBit(false);
    return *this;
  }
  BitWriter& Bytes(const std::vector<uint8_t>& b) {
    for (uint8_t x : b) Put(x, 8);
    return *this;
  }
  int64_t Bits() const { return n_; }
  const std::vector<uint8_t>& Data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  int64_t n_ = 0;
};

}  // namespace salverin::media::ac4::testing

#include "media/ac4/asf.h"
#include "media/ac4/huffman.h"

namespace salverin::media::ac4::testing {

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
  int max_sfb = 20;
  unsigned dense = 0;  // non-zero: every line coded, from this seed
};

// Writes the codeword of spectral codebook 11 for values (a, b).
inline void Cb11(BitWriter& w, int a, int b) {
  const int idx = std::abs(a) * 17 + std::abs(b);
  const CodebookTable cb = AsfSpectralTable(11);
  w.Put(cb.codewords[idx], cb.lengths[idx]);
  if (a != 0) w.PutBit(a < 0);
  if (b != 0) w.PutBit(b < 0);
}

inline void SfInfoLong(BitWriter& w, int frame_len, int max_sfb) {
  if (frame_len >= 1536)
    w.PutBit(true);  // b_long_frame
  else
    w.Put(frame_len >= 768 ? 3 : 2, 2);
  w.Put(max_sfb, 6);
}

// sf_data of one long-frame channel: one section of codebook 11 over max_sfb bands holding q
// (one value per line, |q| below 16), the scale factor sf for every band that has a value, no
// noise fill.
inline void SfDataOf(BitWriter& w, int frame_len, int max_sfb, const std::vector<int>& q, int sf) {
  w.Put(11, 4);
  int len = max_sfb - 1;
  const int esc = frame_len >= 1536 ? 31 : 7;
  const int bits = frame_len >= 1536 ? 5 : 3;
  while (len >= esc) {
    w.Put(esc, bits);
    len -= esc;
  }
  w.Put(len, bits);
  const auto off = SfbOffsets(frame_len);
  const int lines = off[max_sfb];
  for (int i = 0; i < lines; i += 2) Cb11(w, q[i], q[i + 1]);
  bool first = true;
  for (int b = 0; b < max_sfb; b++) {
    bool any = false;
    for (int i = off[b]; i < off[b + 1]; i++) any = any || q[i] != 0;
    if (!any) continue;
    if (first) {
      w.Put(sf, 8);
    } else {
      w.Put(AsfScalefacTable().codewords[60], AsfScalefacTable().lengths[60]);
    }
    first = false;
  }
  if (first) w.Put(sf, 8);
  w.PutBit(false);
}

// sf_data with one tone line, or (dense) pseudo-random values on every line, as a loaded
// stream has.
inline void SfData(BitWriter& w, int frame_len, int max_sfb, const Tone& t, unsigned dense = 0) {
  std::vector<int> q(frame_len);
  if (dense != 0) {
    unsigned x = dense;
    for (int i = 0; i < SfbOffsets(frame_len)[max_sfb]; i++) {
      x = x * 1103515245u + 12345u;
      q[i] = static_cast<int>((x >> 16) % 9) - 4;
    }
    SfDataOf(w, frame_len, max_sfb, q, t.sf - 16);
    return;
  }
  q[t.line] = t.q;
  SfDataOf(w, frame_len, max_sfb, q, t.sf);
}

// Samples per frame by frame_rate_index at 48 kHz.
inline constexpr int kFrameLengths[16] = {1920, 1920, 2048, 1536, 1536, 960,  960, 1024,
                                          768,  768,  512,  384,  384,  2048, 0,   0};

inline std::vector<uint8_t> MakeFrame(const FrameSpec& s) {
  const int frame_len = kFrameLengths[s.rate];
  const int max_sfb = s.max_sfb;
  BitWriter a;  // audio data
  if (s.channel_mode == 0) {
    a.Put(0, 1).PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    SfData(a, frame_len, max_sfb, s.tones[0], s.dense);
  } else if (s.channel_mode == 3 || s.channel_mode == 4) {
    // 5_X simple, coding_config 0: pairs (L, R) and (Ls, Rs), then C; tones[slot] per slot.
    auto tone = [&](int slot) { return s.tones[std::min<size_t>(slot, s.tones.size() - 1)]; };
    a.Put(0, 3);
    if (s.channel_mode == 4) {
      a.Put(7, frame_len >= 1536 ? 3 : 2);  // sf_info_lfe: 7 bands
      SfData(a, frame_len, 7, tone(3));
    }
    a.Put(0, 2).PutBit(false);
    for (auto [x, y] : {std::pair{0, 1}, std::pair{4, 5}}) {
      a.PutBit(false);
      SfInfoLong(a, frame_len, max_sfb);
      SfInfoLong(a, frame_len, max_sfb);
      SfData(a, frame_len, max_sfb, tone(x));
      SfData(a, frame_len, max_sfb, tone(y));
    }
    a.PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    SfData(a, frame_len, max_sfb, tone(2));
  } else if (s.mid_side) {
    a.Put(0, 2).PutBit(true);
    SfInfoLong(a, frame_len, max_sfb);
    a.Put(2, 2);  // sap_mode 2: mid/side everywhere
    SfData(a, frame_len, max_sfb, s.tones[0], s.dense);
    SfData(a, frame_len, max_sfb, s.tones[1], s.dense ? s.dense + 1 : 0);
  } else {
    a.Put(0, 2).PutBit(false);
    a.PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    a.PutBit(false);
    SfInfoLong(a, frame_len, max_sfb);
    SfData(a, frame_len, max_sfb, s.tones[0], s.dense);
    SfData(a, frame_len, max_sfb, s.tones[1], s.dense ? s.dense + 1 : 0);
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
  w.Str(s.channel_mode == 0   ? "0"
        : s.channel_mode == 1 ? "10"
        : s.channel_mode == 3 ? "1101"
                              : "1110");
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

}  // namespace salverin::media::ac4::testing

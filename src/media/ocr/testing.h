// Builders of DVD subtitle bytes for tests and benchmarks: a tiny block-letter font, the
// run-length coding of a subpicture unit, and a Matroska file holding a VobSub track.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "media/ocr/dvdsub.h"

namespace salverin::media::ocr::testing {

inline std::string BE(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

inline std::string EbmlID(uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  return BE(id, n);
}

// An element with an 8-byte size.
inline std::string El(uint32_t id, const std::string& body) {
  return EbmlID(id) + "\x01" + BE(body.size(), 7) + body;
}
// An element of unknown size.
inline std::string UnknownEl(uint32_t id, const std::string& body) {
  return EbmlID(id) + std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + body;
}
inline std::string UintEl(uint32_t id, uint64_t v) { return El(id, BE(v, 8)); }

// A Block or SimpleBlock body of track 1.
inline std::string BlockBody(int16_t rel, const std::string& payload) {
  return std::string("\x81") + BE(static_cast<uint16_t>(rel), 2) + std::string(1, '\0') + payload;
}

// A picture of pixel values 0 to 3, row by row.
struct Values {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> v;
};

// Block letters 5 by 7; each font pixel becomes a scale by scale square of value 1.
inline Values DrawText(std::string_view text, int scale) {
  static const std::map<char, std::vector<std::string>> kFont = {
      {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
      {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
      {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
      {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
      {'W', {"10001", "10001", "10001", "10101", "10101", "10101", "01010"}},
      {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
      {'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
      {' ', {"00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
  };
  Values out;
  out.width = static_cast<int>(text.size()) * 6 * scale;
  out.height = 7 * scale;
  out.v.assign(static_cast<size_t>(out.width) * out.height, 0);
  for (size_t c = 0; c < text.size(); ++c) {
    const auto& glyph = kFont.at(text[c]);
    for (int gy = 0; gy < 7; ++gy) {
      for (int gx = 0; gx < 5; ++gx) {
        if (glyph[gy][gx] != '1') continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            int x = (static_cast<int>(c) * 6 + gx) * scale + dx, y = gy * scale + dy;
            out.v[static_cast<size_t>(y) * out.width + x] = 1;
          }
        }
      }
    }
  }
  return out;
}

class NibbleWriter {
 public:
  void Put(uint32_t code, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) PutOne((code >> (4 * i)) & 15);
  }
  void Align() {
    if (half_) PutOne(0);
  }
  const std::string& Bytes() const { return out_; }

 private:
  void PutOne(uint32_t n) {
    if (!half_) {
      out_.push_back(static_cast<char>(n << 4));
    } else {
      out_.back() = static_cast<char>(static_cast<uint8_t>(out_.back()) | n);
    }
    half_ = !half_;
  }
  std::string out_;
  bool half_ = false;
};

// The run-length data of rows first, first + 2, ...
inline std::string EncodeField(const Values& p, int first) {
  NibbleWriter w;
  for (int y = first; y < p.height; y += 2) {
    int x = 0;
    while (x < p.width) {
      uint8_t v = p.v[static_cast<size_t>(y) * p.width + x];
      int run = 1;
      while (x + run < p.width && p.v[static_cast<size_t>(y) * p.width + x + run] == v) ++run;
      if (x + run == p.width) {
        w.Put(v, 4);  // run 0: the rest of the row
        x += run;
        break;
      }
      run = std::min(run, 255);
      uint32_t code = (static_cast<uint32_t>(run) << 2) | v;
      w.Put(code, run < 4 ? 1 : run < 16 ? 2 : run < 64 ? 3 : 4);
      x += run;
    }
    w.Align();
  }
  return w.Bytes();
}

// A subpicture unit showing the picture at (x, y) from its start to stop_delay (in 1024-tick
// units of the 90 kHz clock; 0 for no stop command). Value 1 is palette entry 1, opaque; value 0
// is transparent.
inline std::string EncodeSPU(const Values& p, int x, int y, int stop_delay) {
  std::string top = EncodeField(p, 0), bottom = EncodeField(p, 1);
  size_t top_off = 4, bottom_off = 4 + top.size();
  size_t seq1 = bottom_off + bottom.size();
  int x2 = x + p.width - 1, y2 = y + p.height - 1;
  std::string cmds;
  cmds += '\x01';
  cmds += std::string("\x03\x00\x10", 3);  // value 1 -> colour 1, others colour 0
  cmds += std::string("\x04\x00\xF0", 3);  // value 1 opaque, others transparent
  cmds += '\x05';
  cmds += static_cast<char>(x >> 4);
  cmds += static_cast<char>(((x & 15) << 4) | (x2 >> 8));
  cmds += static_cast<char>(x2 & 255);
  cmds += static_cast<char>(y >> 4);
  cmds += static_cast<char>(((y & 15) << 4) | (y2 >> 8));
  cmds += static_cast<char>(y2 & 255);
  cmds += '\x06' + BE(top_off, 2) + BE(bottom_off, 2);
  cmds += '\xFF';
  size_t seq2 = seq1 + 4 + cmds.size();
  std::string seq = BE(0, 2) + BE(stop_delay > 0 ? seq2 : seq1, 2) + cmds;
  if (stop_delay > 0) seq += BE(stop_delay, 2) + BE(seq2, 2) + "\x02\xFF";
  std::string body = top + bottom + seq;
  return BE(4 + body.size(), 2) + BE(seq1, 2) + body;
}

inline std::string IdxText() {
  return "# VobSub index file\nsize: 720x480\npalette: 000000, ffffff, 808080, 000000, 000000, "
         "000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, "
         "000000\n";
}

// A Matroska file with one VobSub track and one block per cue (start and duration in ms).
struct Cue {
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  std::string spu;
};

inline std::string VobSubMatroska(const std::vector<Cue>& cues) {
  std::string header =
      El(0x1A45DFA3, UintEl(0x4286, 1) + UintEl(0x42F7, 1) + UintEl(0x42F2, 4) + UintEl(0x42F3, 8) +
                         El(0x4282, "matroska") + UintEl(0x4287, 2) + UintEl(0x4285, 2));
  std::string info = El(0x1549A966, UintEl(0x2AD7B1, 1'000'000) + El(0x4D80, "kavrin-test") +
                                        El(0x5741, "kavrin-test"));
  std::string tracks =
      El(0x1654AE6B, El(0xAE, UintEl(0xD7, 1) + UintEl(0x73C5, 1) + UintEl(0x83, 0x11) +
                                  El(0x86, "S_VOBSUB") + El(0x63A2, IdxText())));
  std::string clusters;
  for (const Cue& c : cues) {
    clusters +=
        El(0x1F43B675, UintEl(0xE7, c.start_ms) +
                           El(0xA0, El(0xA1, BlockBody(0, c.spu)) + UintEl(0x9B, c.duration_ms)));
  }
  return header + El(0x18538067, info + tracks + clusters);
}

}  // namespace salverin::media::ocr::testing

// For tests: a synthetic AC-4 broadcast. The decoder refuses the real AC-4 samples (their only
// substream is 7.0), so tests that need AC-4 audio the converter can decode use this MPEG
// transport stream of stereo AC-4 frames carrying a steady tone at 25 frames per second, marked
// in the PMT as broadcasters mark AC-4. Include only from tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/ac4/testing.h"

namespace salverin::media::ac4::convert::testing {

namespace detail {

inline uint32_t Crc32(const std::vector<uint8_t>& d) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    c ^= static_cast<uint32_t>(b) << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

// The packets of one section or PES on a PID, the first with PUSI, the last padded by an
// adaptation field.
inline void Packets(std::string& out, int pid, uint8_t& cc, const std::vector<uint8_t>& payload,
                    bool pointer) {
  std::vector<uint8_t> data;
  if (pointer) data.push_back(0);
  data.insert(data.end(), payload.begin(), payload.end());
  size_t at = 0;
  bool first = true;
  while (at < data.size()) {
    uint8_t p[188];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    const size_t left = data.size() - at;
    size_t room = 184;
    size_t h = 4;
    if (left < 184) {
      // Pad with an adaptation field of stuffing.
      const size_t af = 184 - left;  // adaptation field bytes including its length byte
      p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F));
      p[4] = static_cast<uint8_t>(af - 1);
      if (af > 1) {
        p[5] = 0x00;
        for (size_t i = 6; i < 4 + af; i++) p[i] = 0xFF;
      }
      h = 4 + af;
      room = left;
    } else {
      p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    }
    std::copy(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + room),
              p + h);
    at += room;
    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
    first = false;
    out.append(reinterpret_cast<const char*>(p), 188);
  }
}

inline std::vector<uint8_t> Section(std::vector<uint8_t> sec) {
  const size_t len = sec.size() - 3 + 4;
  sec[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
  sec[2] = static_cast<uint8_t>(len & 0xFF);
  const uint32_t crc = Crc32(sec);
  for (int s = 24; s >= 0; s -= 8) sec.push_back(static_cast<uint8_t>(crc >> s));
  return sec;
}

}  // namespace detail

inline constexpr int kToneAC4PID = 0x76C;

// frames AC-4 frames of 40 ms (a tone in each channel), each in its own PES with its time stamp.
inline std::string ToneTransportStream(int frames) {
  using detail::Packets;
  using detail::Section;
  std::string out;
  uint8_t cc_pat = 0, cc_pmt = 0, cc_a = 0;
  const std::vector<uint8_t> pat =
      Section({0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00});
  const std::vector<uint8_t> pmt =
      Section({0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE7, 0x6C, 0xF0, 0x00,
               0x06, 0xE7, 0x6C, 0xF0, 0x06, 0x05, 0x04, 'A',  'C',  '-',  '4'});
  for (int i = 0; i < frames; i++) {
    if (i % 10 == 0) {
      Packets(out, 0, cc_pat, pat, true);
      Packets(out, 0x1000, cc_pmt, pmt, true);
    }
    ac4::testing::FrameSpec spec;
    spec.sequence = (i % 1023) + 1;
    std::vector<uint8_t> raw = ac4::testing::MakeFrame(spec);
    std::vector<uint8_t> sync = {0xAC, 0x40, static_cast<uint8_t>(raw.size() >> 8),
                                 static_cast<uint8_t>(raw.size() & 0xFF)};
    sync.insert(sync.end(), raw.begin(), raw.end());
    const int64_t pts = 126000 + int64_t{3600} * i;
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xBD, 0x00, 0x00, 0x80, 0x80, 0x05};
    pes.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    pes.push_back(static_cast<uint8_t>(pts >> 22));
    pes.push_back(static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
    pes.push_back(static_cast<uint8_t>(pts >> 7));
    pes.push_back(static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)));
    pes.insert(pes.end(), sync.begin(), sync.end());
    const size_t len = pes.size() - 6;
    pes[4] = static_cast<uint8_t>(len >> 8);
    pes[5] = static_cast<uint8_t>(len & 0xFF);
    Packets(out, kToneAC4PID, cc_a, pes, false);
  }
  return out;
}

}  // namespace salverin::media::ac4::convert::testing

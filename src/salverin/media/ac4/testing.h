// Helpers of the package's tests.
#pragma once

#include <cstdint>
#include <string>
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

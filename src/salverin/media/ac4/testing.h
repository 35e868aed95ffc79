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

namespace salverin::media::ac4::testing {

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

// The bit reader every AC-4 parser reads the bitstream through.
//
// Reads never fail one by one: a read past the end yields zero bits, still advances the position
// and marks the reader with ErrReadPastEnd, so a parser checks Failed() once at the end of a
// syntax element or a frame instead of after every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace salverin::media::ac4 {

inline const base::Sentinel ErrReadPastEnd{"ac4: read past end of data"};
inline const base::Sentinel ErrInvalidHuffmanCodeword{"ac4: invalid huffman codeword"};

class BitReader {
 public:
  BitReader() = default;
  explicit BitReader(std::span<const uint8_t> buf)
      : buf_(buf.data()), size_(buf.size()), bits_(static_cast<int64_t>(buf.size()) * 8) {}

  // One bit, most significant first; 0 past the end.
  uint32_t ReadBit() {
    const int64_t p = pos_++;
    if (p >= 0 && p < bits_) return (buf_[p >> 3] >> (7 - (p & 7))) & 1u;
    MarkPastEnd();
    return 0;
  }

  // n bits (0 to 32), the first read the most significant.
  uint32_t Read(int n) {
    if (n <= 0) return 0;
    if (pos_ >= 0 && pos_ + n <= bits_) {
      uint64_t v = 0;
      int64_t byte = pos_ >> 3;
      const int shift = static_cast<int>(pos_ & 7);
      const int need = (shift + n + 7) >> 3;
      for (int i = 0; i < need; i++) v = (v << 8) | buf_[byte + i];
      v >>= need * 8 - shift - n;
      pos_ += n;
      return static_cast<uint32_t>(v & ((uint64_t{1} << n) - 1));
    }
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | ReadBit();
    return v;
  }

  // n bits (0 to 64), for the few elements wider than 32 bits.
  uint64_t Read64(int n) {
    if (n <= 32) return Read(n);
    const uint64_t hi = Read(n - 32);
    return (hi << 32) | Read(32);
  }

  bool ReadFlag() { return ReadBit() != 0; }

  // Moves the position by n bits without any check; a later read reports an overrun.
  void Skip(int64_t n) { pos_ += n; }

  // Moves to the next multiple of 8 bits (unchanged on one).
  void Align() { pos_ = (pos_ + 7) & ~int64_t{7}; }

  // The standard's variable_bits(n): groups of n bits, each followed by a read-more flag.
  uint64_t VariableBits(int n);

  int64_t Pos() const { return pos_; }
  void SetPos(int64_t pos) { pos_ = pos; }
  // The bits left before the end (negative past it).
  int64_t Left() const { return bits_ - pos_; }
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return buf_; }

  bool Failed() const { return code_ != Code::kNone; }
  // The reader's error; only meaningful when Failed().
  base::Error Err() const;
  // Replaces the reader's error (a parser's own failure, such as an invalid value).
  void SetError(base::Error err);
  void SetInvalidHuffman() { code_ = Code::kInvalidHuffman; }
  void ClearError() {
    code_ = Code::kNone;
    other_.reset();
  }

 private:
  enum class Code : uint8_t { kNone, kPastEnd, kInvalidHuffman, kOther };
  void MarkPastEnd() {
    code_ = Code::kPastEnd;
    other_.reset();
  }

  const uint8_t* buf_ = nullptr;
  size_t size_ = 0;
  int64_t bits_ = 0;
  int64_t pos_ = 0;
  Code code_ = Code::kNone;
  std::shared_ptr<const base::Error> other_;
};

}  // namespace salverin::media::ac4

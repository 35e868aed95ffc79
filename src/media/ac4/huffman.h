// Huffman decoding of AC-4 codewords, and the ASF codebooks built once at start.
//
// A tree is a flat list of node pairs, one indexed load per bit: element 0 is the child for bit
// 0, element 1 the child for bit 1; 0 means no child (the root is never a child), a positive
// value is an internal node and a negative one a leaf holding the complement of the symbol.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "media/ac4/bits.h"

namespace salverin::media::ac4 {

class Huffman {
 public:
  // The tree of the codebook whose symbol j has code length lengths[j] and whose codeword is
  // the low lengths[j] bits of codewords[j], most significant first; symbols of length 0 get no
  // codeword. Fails on a codeword that collides with, or is a prefix of, an earlier one.
  static base::Result<Huffman> New(std::span<const int32_t> lengths,
                                   std::span<const int32_t> codewords);
  // As New, for the fixed tables: a failure there is a programming error and stops the program.
  static Huffman MustNew(std::span<const int32_t> lengths, std::span<const int32_t> codewords);

  // The next symbol; on an invalid path, or a read past the end, 0 with the error in r.
  int Decode(BitReader& r) const {
    int32_t node = 0;
    for (;;) {
      const int32_t child = nodes_[node][r.ReadBit()];
      if (child < 0) return ~child;
      if (child == 0 || r.Failed()) break;
      node = child;
    }
    if (!r.Failed()) r.SetInvalidHuffman();
    return 0;
  }

  size_t Symbols() const { return symbols_; }

 private:
  std::vector<std::array<int32_t, 2>> nodes_;
  size_t symbols_ = 0;
};

// The 4/3-power table of the spectral dequantisation: entry i is i^(4/3), for i below 8192.
inline constexpr int kPow43Size = 8192;
const std::array<double, kPow43Size>& Pow43();

// The ASF codebooks: spectral codebooks 1 to 11 (index 0 unused), the scale-factor codebook
// (also the stereo-processing coefficients) and the spectral-noise-fill codebook.
struct AsfCodebooks {
  std::array<Huffman, 12> spectral;
  Huffman scalefac;
  Huffman snf;
};
const AsfCodebooks& Asf();

// The code lengths and codewords an ASF codebook was built from: spectral codebooks 1 to 11,
// the scale-factor and the spectral-noise-fill codebook.
struct CodebookTable {
  std::span<const int32_t> lengths, codewords;
};
CodebookTable AsfSpectralTable(int cb);
CodebookTable AsfScalefacTable();
CodebookTable AsfSnfTable();

}  // namespace salverin::media::ac4

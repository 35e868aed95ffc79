/*
 * Turns tables of code lengths and codewords into the bit trees that Huffman::Decode walks, and
 * holds the decoder's shared constant tables. New inserts one codeword at a time and reports bad
 * tables as errors, while MustNew aborts on them. Asf and Pow43 build their tables on the first
 * call and return the same object from then on; the CodebookTable functions hand out views of the
 * raw tables instead.
 */
#include "media/ac4/huffman.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

// With lengths {1, 2} and codewords {0, 10}, the root becomes {-1, 1} and node 1 becomes {-2, 0}:
// bit 0 ends at symbol 0, bits 10 at symbol 1, and bits 11 hit the empty slot.
base::Result<Huffman> Huffman::New(std::span<const int32_t> lengths,
                                   std::span<const int32_t> codewords) {
  if (lengths.size() != codewords.size()) {
    return base::Errorf("ac4: huffman table of {} lengths and {} codewords", lengths.size(),
                        codewords.size());
  }
  Huffman h;
  // Counts symbols of length 0 too, so it can exceed the number of leaves.
  h.symbols_ = lengths.size();
  h.nodes_.reserve(2 * lengths.size() + 1);
  h.nodes_.push_back({0, 0});
  for (size_t j = 0; j < lengths.size(); j++) {
    const int len = lengths[j];
    if (len <= 0) continue;
    if (len > 32) return base::Errorf("ac4: huffman code length {} at symbol {}", len, j);
    const auto cw = static_cast<uint32_t>(codewords[j]);
    int32_t node = 0;
    // Stops before bit 0, because the last bit selects the leaf slot rather than an inner node; a
    // one-bit code skips the loop.
    for (int b = len - 1; b > 0; b--) {
      const uint32_t bit = (cw >> b) & 1u;
      const int32_t child = h.nodes_[node][bit];
      // A leaf on the way down means an earlier, shorter codeword is a prefix of this one.
      if (child < 0) return base::Errorf("ac4: huffman prefix collision at symbol {}", j);
      if (child == 0) {
        h.nodes_.push_back({0, 0});
        const auto added = static_cast<int32_t>(h.nodes_.size() - 1);
        // Linked by index after the push_back, since growing the vector would invalidate a
        // reference taken before it.
        h.nodes_[node][bit] = added;
        node = added;
      } else {
        node = child;
      }
    }
    int32_t& last = h.nodes_[node][cw & 1u];
    // A negative value here is the same codeword again; a positive one is an inner node, so this
    // codeword is a prefix of an earlier one.
    if (last != 0) return base::Errorf("ac4: huffman codeword collision at symbol {}", j);
    // The complement keeps symbol 0 distinct from an empty slot: it is stored as -1.
    last = ~static_cast<int32_t>(j);
  }
  return h;
}

Huffman Huffman::MustNew(std::span<const int32_t> lengths, std::span<const int32_t> codewords) {
  auto h = New(lengths, codewords);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().what());
    std::abort();
  }
  return std::move(*h);
}

const std::array<double, kPow43Size>& Pow43() {
  static const std::array<double, kPow43Size> table = [] {
    std::array<double, kPow43Size> t{};
    for (int i = 0; i < kPow43Size; i++) t[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
    return t;
  }();
  return table;
}

const AsfCodebooks& Asf() {
  static const AsfCodebooks books = [] {
    using namespace tables;  // NOLINT(google-build-using-namespace)
    // Entry 0 of spectral stays default-built without even a root node, so Decode must not be
    // called on it.
    AsfCodebooks b;
    b.spectral[1] = Huffman::MustNew(kAsfHcb1Len, kAsfHcb1Cw);
    b.spectral[2] = Huffman::MustNew(kAsfHcb2Len, kAsfHcb2Cw);
    b.spectral[3] = Huffman::MustNew(kAsfHcb3Len, kAsfHcb3Cw);
    b.spectral[4] = Huffman::MustNew(kAsfHcb4Len, kAsfHcb4Cw);
    b.spectral[5] = Huffman::MustNew(kAsfHcb5Len, kAsfHcb5Cw);
    b.spectral[6] = Huffman::MustNew(kAsfHcb6Len, kAsfHcb6Cw);
    b.spectral[7] = Huffman::MustNew(kAsfHcb7Len, kAsfHcb7Cw);
    b.spectral[8] = Huffman::MustNew(kAsfHcb8Len, kAsfHcb8Cw);
    b.spectral[9] = Huffman::MustNew(kAsfHcb9Len, kAsfHcb9Cw);
    b.spectral[10] = Huffman::MustNew(kAsfHcb10Len, kAsfHcb10Cw);
    b.spectral[11] = Huffman::MustNew(kAsfHcb11Len, kAsfHcb11Cw);
    b.scalefac = Huffman::MustNew(kAsfHcbScalefacLen, kAsfHcbScalefacCw);
    b.snf = Huffman::MustNew(kAsfHcbSnfLen, kAsfHcbSnfCw);
    return b;
  }();
  return books;
}

CodebookTable AsfSpectralTable(int cb) {
  using namespace tables;  // NOLINT(google-build-using-namespace)
  switch (cb) {
    case 1:
      return {kAsfHcb1Len, kAsfHcb1Cw};
    case 2:
      return {kAsfHcb2Len, kAsfHcb2Cw};
    case 3:
      return {kAsfHcb3Len, kAsfHcb3Cw};
    case 4:
      return {kAsfHcb4Len, kAsfHcb4Cw};
    case 5:
      return {kAsfHcb5Len, kAsfHcb5Cw};
    case 6:
      return {kAsfHcb6Len, kAsfHcb6Cw};
    case 7:
      return {kAsfHcb7Len, kAsfHcb7Cw};
    case 8:
      return {kAsfHcb8Len, kAsfHcb8Cw};
    case 9:
      return {kAsfHcb9Len, kAsfHcb9Cw};
    case 10:
      return {kAsfHcb10Len, kAsfHcb10Cw};
    case 11:
      return {kAsfHcb11Len, kAsfHcb11Cw};
    // Codebook 0 and numbers above 11 yield two empty spans, not an error.
    default:
      return {};
  }
}

CodebookTable AsfScalefacTable() { return {tables::kAsfHcbScalefacLen, tables::kAsfHcbScalefacCw}; }

CodebookTable AsfSnfTable() { return {tables::kAsfHcbSnfLen, tables::kAsfHcbSnfCw}; }

}  // namespace salverin::media::ac4

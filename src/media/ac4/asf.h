// The ASF spectral front end: a channel's transform layout (sf_info) and its coded spectrum
// (sf_data: sections, quantised lines, scale factors, spectral noise fill), decoded to MDCT
// coefficients laid out window after window.
//
// Failures go to the bit reader's error slot, as every parser of the package does; a caller
// checks the reader before using what was read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "media/ac4/bits.h"

namespace salverin::media::ac4 {

// The start offsets of the scale-factor bands of a transform length, ending with the length
// itself; empty for a length that has no table.
std::span<const int32_t> SfbOffsets(int transform_length);
// The number of bands of a transform length (0 when it has no table).
int NumBands(int transform_length);
// The band of length t that starts at or after band i of master length f; the list that maps
// max_sfb_master values (empty for a pair that has none).
std::span<const int> MasterSfbMap(int f, int t);

struct SfInfo {
  int frame_len = 0;
  bool long_frame = false;
  std::array<int, 2> transf_len{};  // transf_length index of each half
  bool diff_frame = false;
  std::array<int, 2> max_sfb{}, max_sfb_side{};
  bool dual_max_sfb = false;
  bool side_lim = false;
  int num_windows = 1;
  int num_groups = 1;
  std::array<int, 17> win_to_group{};
  std::array<int, 16> win_in_group{};

  // The transform length of transf_length index t at this frame length (0 when invalid).
  int LengthOf(int t) const;
  int WinTL(int w) const;
  // The half (0 or 1) a group lies in, and its transform length.
  int GroupHalf(int g) const;
  int GroupTL(int g) const;
  // The group's band count: max_sfb_side when side-limited, or for the side channel of a pair
  // with a separate side count; max_sfb otherwise.
  int GroupMaxSfb(int g, bool side) const;
  // The band count joint processing uses (the dual rule does not apply there).
  int ProcessMaxSfb(int g) const;
  int MaxTL() const;
  int FirstWindow(int g) const;
  // Fills windows and groups from the grouping bits.
  void Derive(int n_grp_bits, uint32_t bits);
  // The layout with max_sfb of each half derived from max_sfb_master, given at length f.
  SfInfo WithMaxSfbMaster(int master, int f) const;
};

SfInfo ReadSfInfo(BitReader& r, int frame_len, bool dual_max_sfb, bool side_lim);
SfInfo ReadSfInfoLFE(BitReader& r, int frame_len);

struct Section {
  int cb = 0, start = 0, end = 0;
};

struct SfData {
  SfInfo info;
  bool side = false;
  std::array<std::vector<uint8_t>, 16> sfb_cb;  // per group, per band
  std::vector<int32_t> quant;                   // group after group, band, window, line
  std::array<std::vector<int16_t>, 16> sf;
  std::array<std::vector<int8_t>, 16> snf;  // -128: no value

  // Clears out (frame_len values) and writes the dequantised, scaled and noise-filled
  // coefficients in window order. seed: the frame's sequence counter.
  void Decode(std::span<double> out, int seed) const;
};

SfData ReadSfData(BitReader& r, const SfInfo& info, bool side);

// The spectral-noise-fill generator.
struct SnfRand {
  uint8_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  void Reset(int seed);
  void Step();
};

// One decoded channel: its layout and frame_len coefficients, window after window.
struct Track {
  SfInfo info;
  std::vector<double> spec;
};

}  // namespace salverin::media::ac4

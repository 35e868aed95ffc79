/*
 * Reads a channel's window layout and quantised spectrum from the bit stream, then turns them into
 * coefficients. ReadSfInfo and ReadSfInfoLFE fill the layout and finish with Derive, on whose
 * window-to-group map the group lookups depend. ReadSfData sizes its arrays from that layout and
 * keeps a copy, so Decode needs nothing but the stored data and a seed. In between, a group's
 * lines lie band by band with the windows of a band side by side, so band b of a group of w
 * windows starts w * off[b] after the group's start. Decode undoes this order as its last step.
 */
#include "media/ac4/asf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "media/ac4/huffman.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {
namespace {

struct BandTable {
  int length;
  std::span<const int32_t> offsets;
};

const std::array<BandTable, 15>& BandTables() {
  using namespace tables;  // NOLINT(google-build-using-namespace)
  static const std::array<BandTable, 15> t = {{
      {2048, kSfbOffset2048},
      {1920, kSfbOffset1920},
      {1536, kSfbOffset1536},
      {1024, kSfbOffset1024},
      {960, kSfbOffset960},
      {768, kSfbOffset768},
      {512, kSfbOffset512},
      {480, kSfbOffset480},
      {384, kSfbOffset384},
      {256, kSfbOffset256},
      {240, kSfbOffset240},
      {192, kSfbOffset192},
      {128, kSfbOffset128},
      {120, kSfbOffset120},
      {96, kSfbOffset96},
  }};
  return t;
}

// Built once on first use and not changed afterwards, so the spans MasterSfbMap hands out stay
// valid.
const std::map<std::pair<int, int>, std::vector<int>>& MasterMaps() {
  static const auto maps = [] {
    std::map<std::pair<int, int>, std::vector<int>> m;
    auto add = [&](int f, int t) {
      const auto fo = SfbOffsets(f), to = SfbOffsets(t);
      const int entries = f >= 480 ? 32 : f >= 240 ? 16 : 8;
      const int ratio = f / t;
      std::vector<int> list;
      for (int i = 0; i < entries; i++) {
        // Master values past the last band count as the frame end, so they map to the full band
        // count of the target length.
        const int start = i < static_cast<int>(fo.size()) ? fo[i] : f;
        int j = 0;
        while (j < static_cast<int>(to.size()) && to[j] * ratio < start) j++;
        list.push_back(j);
      }
      m[{f, t}] = std::move(list);
    };
    for (int f : {2048, 1920, 1536}) {
      for (int d : {2, 4, 8, 16}) add(f, f / d);
    }
    for (int f : {1024, 960, 768}) {
      for (int d : {2, 4, 8}) add(f, f / d);
    }
    for (int f : {512, 480, 384}) {
      for (int d : {2, 4}) add(f, f / d);
    }
    for (int f : {256, 240, 192}) add(f, f / 2);
    return m;
  }();
  return maps;
}

// Only records the error; each caller must still leave its own loop or function.
void Fail(BitReader& r, const char* message) { r.SetError(base::Error(message)); }

// One bit for each pair of neighbouring windows, except the pair that straddles two halves of
// different lengths. Indexes 0 and 1 at 2048 give 8 + 4 = 12 windows, hence 11 pairs and 10 bits.
int NumGroupingBits(const SfInfo& s) {
  static constexpr int kLong[4][4] = {{15, 10, 8, 7}, {10, 7, 4, 3}, {8, 4, 3, 1}, {7, 3, 1, 1}};
  static constexpr int kMid[4] = {7, 3, 1, 0};
  static constexpr int kShort[4] = {3, 1, 0, 0};
  if (s.long_frame) return 0;
  if (s.frame_len >= 1536) return kLong[s.transf_len[0]][s.transf_len[1]];
  if (s.frame_len >= 768) return kMid[s.transf_len[0]];
  return kShort[s.transf_len[0]];
}

}  // namespace

std::span<const int32_t> SfbOffsets(int transform_length) {
  for (const BandTable& t : BandTables()) {
    if (t.length == transform_length) return t.offsets;
  }
  return {};
}

int NumBands(int transform_length) {
  const auto o = SfbOffsets(transform_length);
  return o.empty() ? 0 : static_cast<int>(o.size()) - 1;
}

std::span<const int> MasterSfbMap(int f, int t) {
  const auto& m = MasterMaps();
  auto it = m.find({f, t});
  if (it == m.end()) return {};
  return it->second;
}

int SfInfo::LengthOf(int t) const {
  if (frame_len >= 1536) return frame_len >> (4 - t);
  if (frame_len >= 768) return frame_len >> (3 - t);
  // Index 3 has no meaning for short frames and would make the shift count negative.
  if (t > 2) return 0;
  return frame_len >> (2 - t);
}

int SfInfo::WinTL(int w) const {
  if (long_frame) return frame_len;
  // Number of windows in the first half: index 0 gives 8 windows of a sixteenth of the frame,
  // index 3 gives one window of half the frame.
  const int h = 1 << (3 - transf_len[0]);
  return LengthOf(diff_frame && w >= h ? transf_len[1] : transf_len[0]);
}

// Needs win_to_group from Derive: the second half begins at the group that holds window h, and
// Derive never lets a group span the two halves when their lengths differ.
int SfInfo::GroupHalf(int g) const {
  if (!diff_frame) return 0;
  const int h = 1 << (3 - transf_len[0]);
  return g >= win_to_group[std::min(h, 16)] ? 1 : 0;
}

int SfInfo::GroupTL(int g) const {
  if (long_frame) return frame_len;
  return LengthOf(transf_len[GroupHalf(g)]);
}

int SfInfo::GroupMaxSfb(int g, bool side) const {
  const int h = GroupHalf(g);
  if (side_lim || (dual_max_sfb && side)) return max_sfb_side[h];
  return max_sfb[h];
}

int SfInfo::ProcessMaxSfb(int g) const {
  const int h = GroupHalf(g);
  return side_lim ? max_sfb_side[h] : max_sfb[h];
}

int SfInfo::MaxTL() const {
  if (long_frame) return frame_len;
  return std::max(LengthOf(transf_len[0]), LengthOf(transf_len[1]));
}

int SfInfo::FirstWindow(int g) const {
  int w = 0;
  for (int i = 0; i < g; i++) w += win_in_group[i];
  return w;
}

// Needs long_frame, diff_frame and transf_len to be set already. The bits arrive as one number
// with the first-read bit on top.
void SfInfo::Derive(int n_grp_bits, uint32_t bits) {
  num_windows = n_grp_bits + 1;
  num_groups = 1;
  win_to_group.fill(0);
  win_in_group.fill(0);
  // Bit i (0 = first read) says whether window i + 1 joins the group of window i.
  std::array<int, 16> flag{};
  for (int i = 0; i < n_grp_bits; i++) flag[i] = (bits >> (n_grp_bits - 1 - i)) & 1;
  // No bit is sent for the boundary between unequal halves, so a 0 is inserted there and the later
  // flags move up by one. With h = 8 and 10 bits, flags 7 to 9 move to 8 to 10, flag 7 becomes 0,
  // and there are 12 windows.
  if (diff_frame && !long_frame) {
    const int h = 1 << (3 - transf_len[0]);
    for (int i = n_grp_bits; i >= h; i--) flag[i] = flag[i - 1];
    flag[h - 1] = 0;
    num_windows++;
  }
  num_windows = std::min(num_windows, 16);
  int group = 0;
  win_in_group[0] = 1;
  for (int w = 1; w < num_windows; w++) {
    if (flag[w - 1] == 0) group++;
    win_to_group[w] = group;
    win_in_group[group]++;
  }
  num_groups = group + 1;
  // End marker one past the last window; the array has 17 entries so that this also fits with 16
  // windows.
  win_to_group[num_windows] = num_groups;
}

// Windows and groups stay as they are; only the band counts change. Both side rules are switched
// off so that GroupMaxSfb returns the new max_sfb for either channel. For master 12 given at 1024,
// a half of 1024 lines keeps 12 and a half of 256 lines gets 4.
SfInfo SfInfo::WithMaxSfbMaster(int master, int f) const {
  SfInfo s = *this;
  s.dual_max_sfb = false;
  s.side_lim = false;
  for (int h = 0; h < 2; h++) {
    const int tl = long_frame ? frame_len : LengthOf(transf_len[h]);
    const auto map = MasterSfbMap(f, tl);
    if (tl != f && !map.empty() && master < static_cast<int>(map.size())) {
      s.max_sfb[h] = map[master];
    } else {
      s.max_sfb[h] = master;
    }
  }
  return s;
}

SfInfo ReadSfInfo(BitReader& r, int frame_len, bool dual_max_sfb, bool side_lim) {
  SfInfo s;
  s.frame_len = frame_len;
  s.dual_max_sfb = dual_max_sfb;
  s.side_lim = side_lim;
  if (frame_len >= 1536) {
    s.long_frame = r.ReadFlag();
    if (!s.long_frame) {
      s.transf_len[0] = static_cast<int>(r.Read(2));
      s.transf_len[1] = static_cast<int>(r.Read(2));
    }
  } else {
    s.transf_len[0] = s.transf_len[1] = static_cast<int>(r.Read(2));
    // Refused before any further field is read, since no transform length exists from which to
    // size the next ones.
    if (frame_len <= 512 && s.transf_len[0] == 3) {
      Fail(r, "ac4: invalid transf_length");
      return s;
    }
  }
  s.diff_frame = !s.long_frame && frame_len >= 1536 && s.transf_len[0] != s.transf_len[1];
  for (int h = 0; h < (s.diff_frame ? 2 : 1); h++) {
    const int tl = s.long_frame ? frame_len : s.LengthOf(s.transf_len[h]);
    if (side_lim) {
      // The field width follows the transform length of this half, so the two halves of one frame
      // can use different widths.
      const int n = tl >= 480 ? 5 : tl >= 240 ? 4 : 3;
      s.max_sfb_side[h] = static_cast<int>(r.Read(n));
    } else {
      const int n = tl >= 384 ? 6 : tl >= 192 ? 5 : 4;
      s.max_sfb[h] = static_cast<int>(r.Read(n));
      if (dual_max_sfb) s.max_sfb_side[h] = static_cast<int>(r.Read(n));
    }
  }
  if (!s.diff_frame) {
    s.max_sfb[1] = s.max_sfb[0];
    s.max_sfb_side[1] = s.max_sfb_side[0];
  }
  const int n_grp = NumGroupingBits(s);
  s.Derive(n_grp, r.Read(n_grp));
  // This check has to follow Derive, because GroupTL and GroupMaxSfb look up the half of a group
  // through the window map.
  for (int g = 0; g < s.num_groups; g++) {
    const int bands = NumBands(s.GroupTL(g));
    if (s.GroupMaxSfb(g, false) > bands || s.GroupMaxSfb(g, true) > bands ||
        s.max_sfb_side[s.GroupHalf(g)] > bands) {
      Fail(r, "ac4: max_sfb out of range");
      break;
    }
  }
  return s;
}

SfInfo ReadSfInfoLFE(BitReader& r, int frame_len) {
  SfInfo s;
  s.frame_len = frame_len;
  s.long_frame = true;
  // At most 7 or 3 bands can be coded here, fewer than the smallest band table holds.
  s.max_sfb[0] = static_cast<int>(r.Read(frame_len >= 1536 ? 3 : 2));
  s.max_sfb[1] = s.max_sfb[0];
  s.Derive(0, 0);
  return s;
}

// The order of the parts is fixed by their dependencies: sections give the codebooks for the
// lines, and the decoded lines decide which bands carry a scale factor or a noise value. On
// failure the partly filled result is returned and the reader holds the error.
SfData ReadSfData(BitReader& r, const SfInfo& info, bool side) {
  SfData d;
  d.info = info;
  d.side = side;
  const int groups = info.num_groups;
  std::array<std::vector<Section>, 16> sections;
  std::array<int, 17> base{};  // position of each group in quant
  // A layout derived from max_sfb_master is not range-checked where it is made.
  for (int g = 0; g < groups; g++) {
    if (info.GroupMaxSfb(g, side) > NumBands(info.GroupTL(g))) {
      Fail(r, "ac4: max_sfb out of range");
      return d;
    }
  }
  for (int g = 0; g < groups; g++) {
    const int bands = info.GroupMaxSfb(g, side);
    const auto off = SfbOffsets(info.GroupTL(g));
    d.sfb_cb[g].assign(bands, 0);
    d.sf[g].assign(bands, 0);
    d.snf[g].assign(bands, -128);
    // Lines one window of the group codes, up to the end of its last coded band. The empty test
    // keeps size() - 1 from wrapping around.
    const int width = off.empty() ? 0 : off[std::min<size_t>(bands, off.size() - 1)];
    base[g + 1] = base[g] + info.win_in_group[g] * width;
  }
  d.quant.assign(base[groups], 0);

  // Sections.
  for (int g = 0; g < groups; g++) {
    const int bands = info.GroupMaxSfb(g, side);
    const bool wide = info.long_frame || info.transf_len[info.GroupHalf(g)] > 2;
    const int bits = wide ? 5 : 3;
    const uint32_t esc = wide ? 31 : 7;
    for (int k = 0; k < bands;) {
      const int cb = static_cast<int>(r.Read(4));
      int len = 1;
      uint32_t incr = r.Read(bits);
      // An all-ones increment means that more follows. With 3 bits, 8 bands are sent as 7 then 0:
      // 1 + 7 + 0. A section covers at least one band, so the outer loop always advances.
      while (incr == esc && !r.Failed()) {
        len += static_cast<int>(esc);
        incr = r.Read(bits);
      }
      len += static_cast<int>(incr);
      if (r.Failed()) return d;
      // Codebooks end at 11, and a section must stay inside its group, as the write to sfb_cb
      // below relies on it.
      if (cb > 11 || k + len > bands) {
        Fail(r, "ac4: bad section data");
        return d;
      }
      sections[g].push_back({cb, k, k + len});
      for (int b = k; b < k + len; b++) d.sfb_cb[g][b] = static_cast<uint8_t>(cb);
      k += len;
    }
  }

  // Spectral lines.
  using namespace tables;  // NOLINT(google-build-using-namespace)
  const auto& books = Asf();
  for (int g = 0; g < groups; g++) {
    const auto off = SfbOffsets(info.GroupTL(g));
    const int w = info.win_in_group[g];
    for (const Section& s : sections[g]) {
      // Codebook 0 sends no lines; quant was already filled with zeros.
      if (s.cb == 0) continue;
      const int dim = kAsfHcbDim[s.cb - 1];
      const int mod = kAsfHcbMod[s.cb - 1];
      const int o = kAsfHcbOff[s.cb - 1];
      const bool unsig = kAsfHcbUnsigned[s.cb - 1] != 0;
      const Huffman& h = books.spectral[s.cb];
      int pos = base[g] + w * off[s.start];
      const int end = base[g] + w * off[s.end];
      while (pos < end) {
        int idx = h.Decode(r);
        if (r.Failed()) return d;
        int q[4];
        // The index packs dim values as digits in base mod, first value most significant. With mod
        // 3 and offset 1, index 50 splits into 1, 2, 1, 2 and becomes 0, 1, 0, 1.
        if (dim == 4) {
          const int m3 = mod * mod * mod, m2 = mod * mod;
          q[0] = idx / m3;
          idx -= q[0] * m3;
          q[1] = idx / m2;
          idx -= q[1] * m2;
          q[2] = idx / mod;
          q[3] = idx - q[2] * mod;
        } else {
          q[0] = idx / mod;
          q[1] = idx - q[0] * mod;
        }
        for (int i = 0; i < dim; i++) q[i] -= o;
        // Sign bits follow the codeword for nonzero values only, and all of them come before the
        // first escape.
        if (unsig) {
          for (int i = 0; i < dim; i++) {
            if (q[i] != 0 && r.ReadBit()) q[i] = -q[i];
          }
        }
        // In codebook 11 a magnitude of 16 announces an escape: n one-bits, a zero, then n + 4
        // bits added to 2^(n + 4). The prefix 110 gives n = 2, so 6 more bits and magnitudes from
        // 64 to 127.
        if (s.cb == 11) {
          for (int i = 0; i < dim; i++) {
            if (std::abs(q[i]) != 16) continue;
            int n = 0;
            while (r.ReadBit() && !r.Failed()) n++;
            // With n = 26 the largest magnitude is 2^30 + 2^30 - 1, which just fits a 32-bit int;
            // one more would overflow.
            if (n > 26) {
              Fail(r, "ac4: spectral escape out of range");
              return d;
            }
            const int mag = (1 << (n + 4)) + static_cast<int>(r.Read(n + 4));
            q[i] = q[i] < 0 ? -mag : mag;
          }
        }
        if (r.Failed()) return d;
        // A codeword yields 2 or 4 lines at once, so the last one could otherwise write into the
        // next section or past the end of quant.
        if (pos + dim > end) {
          Fail(r, "ac4: spectral data overruns section");
          return d;
        }
        for (int i = 0; i < dim; i++) d.quant[pos + i] = q[i];
        pos += dim;
      }
    }
  }

  // Scale factors.
  int running = static_cast<int>(r.Read(8));
  // The 8-bit start value belongs to the first band with a nonzero line and is read even when
  // there is none. Each later such band sends a difference to the one before, across group borders
  // too.
  bool first = true;
  for (int g = 0; g < groups && !r.Failed(); g++) {
    const auto off = SfbOffsets(info.GroupTL(g));
    const int w = info.win_in_group[g];
    for (int b = 0; b < static_cast<int>(d.sfb_cb[g].size()); b++) {
      if (d.sfb_cb[g][b] == 0) continue;
      int32_t peak = 0;
      for (int i = base[g] + w * off[b]; i < base[g] + w * off[b + 1]; i++) {
        peak = std::max(peak, std::abs(d.quant[i]));
      }
      // A band coded with a real codebook can still be all zero; it has no scale factor in the
      // stream, and reading one would shift everything after it.
      if (peak == 0) continue;
      if (!first) {
        running = static_cast<int16_t>(running + books.scalefac.Decode(r) - kAsfHcbScalefacOff);
        if (r.Failed()) return d;
      }
      first = false;
      d.sf[g][b] = static_cast<int16_t>(running);
    }
  }

  // Spectral noise fill.
  if (r.ReadFlag()) {
    for (int g = 0; g < groups; g++) {
      const auto off = SfbOffsets(info.GroupTL(g));
      const int w = info.win_in_group[g];
      for (int b = 0; b < static_cast<int>(d.sfb_cb[g].size()); b++) {
        bool zero = true;
        for (int i = base[g] + w * off[b]; zero && i < base[g] + w * off[b + 1]; i++) {
          zero = d.quant[i] == 0;
        }
        // A noise value is sent for every band without a nonzero line, whichever codebook it had;
        // the others keep -128.
        if (d.sfb_cb[g][b] != 0 && !zero) continue;
        const int v = books.snf.Decode(r) - kAsfHcbSnfOff;
        if (r.Failed()) return d;
        d.snf[g][b] = static_cast<int8_t>(v);
      }
    }
  }
  return d;
}

void SnfRand::Reset(int seed) {
  // Brings negative seeds into 0 to 255 as well, since % keeps the sign of its left operand.
  const int a = ((seed % 256) + 256) % 256;
  s0 = 0;
  s1 = static_cast<uint8_t>(a);
  // The halving is exact because a and a + 255 differ in parity. For a = 1 the sum is 2 + 32640 =
  // 32642, which leaves 130.
  s2 = static_cast<uint8_t>((a + 1 + 255 * a * (a + 255) / 2) % 256);
  s3 = static_cast<uint8_t>((130 * a) % 256);
}

// The order matters: s2 and s3 add the already updated s0 and s1. All sums wrap at 256, so s2 and
// s3 can index the noise table directly.
void SnfRand::Step() {
  const uint8_t old = s0;
  s0 = static_cast<uint8_t>(s0 + 1);
  // s0 runs through 0 to 254 and skips 255; s1 counts these rounds.
  if (old == 254) {
    s1 = static_cast<uint8_t>(s1 + 1);
    s0 = 0;
  }
  s3 = static_cast<uint8_t>(s3 + s0);
  s2 = static_cast<uint8_t>(s2 + s1 + s0);
}

// Expects data that ReadSfData read without error. Dequantising and noise filling both work on x
// in quant order; only the last step touches the window order of out.
void SfData::Decode(std::span<double> out, int seed) const {
  std::fill(out.begin(), out.end(), 0.0);
  const int groups = info.num_groups;
  const auto& pow43 = Pow43();
  std::vector<double> x(quant.size());
  // Dequantisation, in quant order.
  size_t pos = 0;
  for (int g = 0; g < groups; g++) {
    const auto off = SfbOffsets(info.GroupTL(g));
    const int w = info.win_in_group[g];
    for (int b = 0; b < static_cast<int>(sfb_cb[g].size()); b++) {
      // Four scale-factor steps double the amplitude and 100 is unity. A line of -8 at 104 becomes
      // -(8^(4/3)) * 2 = -32.
      const double scale = std::pow(2.0, (sf[g][b] - 100) * 0.25);
      const size_t n = static_cast<size_t>(w) * (off[b + 1] - off[b]);
      for (size_t i = 0; i < n && pos < x.size(); i++, pos++) {
        const int32_t q = quant[pos];
        if (q == 0) continue;
        const int32_t a = std::abs(q);
        // Escaped values can lie beyond the table and are computed directly.
        const double m = a < kPow43Size ? pow43[a] : std::pow(static_cast<double>(a), 4.0 / 3.0);
        x[pos] = (q < 0 ? -m : m) * scale;
      }
    }
  }

  // Noise filling of empty bands.
  bool any = false;
  for (int g = 0; g < groups && !any; g++) {
    for (int8_t v : snf[g]) any = any || v != -128;
  }
  if (any) {
    SnfRand rnd;
    rnd.Reset(seed);
    // Log2 of the mean energy per line of the latest band that serves as reference. If the whole
    // spectrum is empty it stays at -1000, which makes the noise vanishingly small.
    double ref = -1000;
    auto energy_of = [&](size_t start, size_t n) {
      double e = 0;
      for (size_t i = start; i < start + n && i < x.size(); i++) e += x[i] * x[i];
      return e;
    };
    // Empty bands ahead of the first nonzero one have no predecessor, so the energy of that first
    // nonzero band is their starting reference.
    pos = 0;
    bool found = false;
    for (int g = 0; g < groups && !found; g++) {
      const auto off = SfbOffsets(info.GroupTL(g));
      const int w = info.win_in_group[g];
      for (int b = 0; b < static_cast<int>(sfb_cb[g].size()); b++) {
        const size_t n = static_cast<size_t>(w) * (off[b + 1] - off[b]);
        const double e = energy_of(pos, n);
        pos += n;
        if (e > 0) {
          ref = std::log2(e / static_cast<double>(n));
          found = true;
          break;
        }
      }
    }
    const auto& table = tables::kRandomNoiseTable;
    pos = 0;
    for (int g = 0; g < groups; g++) {
      const auto off = SfbOffsets(info.GroupTL(g));
      const int w = info.win_in_group[g];
      for (int b = 0; b < static_cast<int>(sfb_cb[g].size()); b++) {
        const size_t n = static_cast<size_t>(w) * (off[b + 1] - off[b]);
        const double e = energy_of(pos, n);
        const int v = snf[g][b];
        if (e > 0) {
          ref = std::log2(e / static_cast<double>(n));
        } else if (v != -128 && v != -17) {
          // Noise values are differences that add up over successive empty bands, until a coded
          // band resets the reference. A value of -17 leaves the band silent and the reference
          // unchanged.
          ref += v;
          // Half the exponent turns energy into amplitude: a reference of 4 with a value of -2
          // gives 2, hence a gain of 2.
          const double gain = std::pow(2.0, 0.5 * ref);
          for (size_t i = pos; i < pos + n && i < x.size(); i++) {
            x[i] = (static_cast<double>(table[rnd.s3]) + static_cast<double>(table[rnd.s2])) * gain;
            // Advances only for lines that receive noise, so the sequence depends on which bands
            // are filled.
            rnd.Step();
          }
        }
        pos += n;
      }
    }
  }

  // Window order.
  std::array<int, 17> start{};
  for (int w = 0; w < info.num_windows; w++) start[w + 1] = start[w] + info.WinTL(w);
  // The loops follow the quant order exactly, so pos simply counts up while the target jumps
  // between windows. Lines above the last coded band keep the zeros set at the start.
  pos = 0;
  for (int g = 0; g < groups; g++) {
    const auto off = SfbOffsets(info.GroupTL(g));
    const int w0 = info.FirstWindow(g);
    for (int b = 0; b < static_cast<int>(sfb_cb[g].size()); b++) {
      for (int m = 0; m < info.win_in_group[g]; m++) {
        for (int l = off[b]; l < off[b + 1]; l++, pos++) {
          const size_t at = static_cast<size_t>(start[w0 + m]) + l;
          if (at < out.size() && pos < x.size()) out[at] = x[pos];
        }
      }
    }
  }
}

}  // namespace salverin::media::ac4

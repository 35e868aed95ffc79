/*
 * Reads A-CPL parameters and applies them to QMF matrices. The Read functions decode Huffman-coded
 * index differences into an AcplFrame. AcplState then sums the differences, dequantises them,
 * spreads each parameter band over its subbands and time slots, and mixes the input with
 * decorrelated, ducked copies of it. Indexes, curve end points, filter histories and ducker levels
 * carry over between frames, so frames must be processed in order and once each, with every
 * parameter keeping its own history slot.
 */
#include "media/ac4/acpl.h"

#include <algorithm>
#include <cmath>

#include "media/ac4/bits.h"
#include "media/ac4/huffman.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

namespace {

using Complex = std::complex<double>;

// Subbands fall into 15 groups, and each bands_id maps the groups to its own parameter bands.
// Subband 12 lies in group 10 (subbands 11 to 13), which is band 10, 7, 6 or 4 for bands_id 0 to
// 3.
constexpr int kGroupStart[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35};
constexpr int kGroupBand[4][15] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
    {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11},
    {0, 1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8},
    {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6},
};
// Each count is one more than the last entry of the matching kGroupBand row.
constexpr int kNumBands[4] = {15, 12, 9, 7};

// The dequantisation tables: alpha rising from -2 (index 0) through 0 (index H); beta by
// [beta index][folded alpha index].
double AlphaHalf(bool coarse, int i) {
  return static_cast<double>(coarse ? tables::kAcplAlphaDqCoarse[i] : tables::kAcplAlphaDqFine[i]);
}
double Beta(bool coarse, int bi, int k) {
  return static_cast<double>(coarse ? tables::kAcplBetaDqCoarse[bi * 5 + k]
                                    : tables::kAcplBetaDqFine[bi * 9 + k]);
}

// The decorrelators by subband region (0..6, 7..22, 23..63): delay, order and the coefficients
// of D0, D1 and D2 (h[0] = 1; zero beyond the order).
struct Region {
  // The array sizes bound these values: order is at most 7 (h holds 8 coefficients, the y history
  // 7 outputs), and delay + order at most 14, the last index of the x history.
  int first, delay, order;
  double h[3][8];
};

std::array<Region, 3> BuildRegions() {
  std::array<Region, 3> r{};
  const float* coefs[3] = {tables::kAcplDecorrCoefK0.data(), tables::kAcplDecorrCoefK1.data(),
                           tables::kAcplDecorrCoefK2.data()};
  for (int i = 0; i < 3; i++) {
    r[i].first = tables::kAcplDecorrFirstSb[i];
    r[i].delay = tables::kAcplDecorrDelay[i];
    r[i].order = tables::kAcplDecorrOrder[i];
    for (int d = 0; d < 3; d++) {
      for (int k = 0; k <= r[i].order; k++) {
        // Each table holds the three decorrelators one after another, order + 1 coefficients
        // apiece.
        r[i].h[d][k] = static_cast<double>(coefs[i][d * (r[i].order + 1) + k]);
      }
    }
  }
  return r;
}

const Region& RegionOf(int sb) {
  static const std::array<Region, 3> kRegions = BuildRegions();
  return sb >= kRegions[2].first   ? kRegions[2]
         : sb >= kRegions[1].first ? kRegions[1]
                                   : kRegions[0];
}

constexpr double kSqrt2 = 1.4142135623730951;

struct AcplBook {
  Huffman h;
  int off = 0;
};

template <size_t N>
AcplBook MakeAcplBook(const std::array<int32_t, N>& len, const std::array<int32_t, N>& cw,
                      int off) {
  return AcplBook{Huffman::MustNew(len, cw), off};
}

enum AcplKind { kKindAlpha, kKindBeta, kKindBeta3, kKindGamma };
using AcplBookSet = std::array<std::array<std::array<AcplBook, 3>, 2>, 4>;

// The names are pasted together: ACPL_KIND(Beta3) fills b[kKindBeta3] from kAcplHcbBeta3FineF0Len
// and its siblings, so enumerators and tables must share their spelling.
#define ACPL_BOOK(name) \
  MakeAcplBook(tables::k##name##Len, tables::k##name##Cw, tables::k##name##Off)
#define ACPL_KIND(kind)                                                                        \
  b[kKind##kind][0] = {ACPL_BOOK(AcplHcb##kind##FineF0), ACPL_BOOK(AcplHcb##kind##FineDf),     \
                       ACPL_BOOK(AcplHcb##kind##FineDt)};                                      \
  b[kKind##kind][1] = {ACPL_BOOK(AcplHcb##kind##CoarseF0), ACPL_BOOK(AcplHcb##kind##CoarseDf), \
                       ACPL_BOOK(AcplHcb##kind##CoarseDt)}

// [kind][fine, coarse][F0, DF, DT].
const AcplBookSet& AcplBooks() {
  static const AcplBookSet kBooks = [] {
    AcplBookSet b;
    ACPL_KIND(Alpha);
    ACPL_KIND(Beta);
    ACPL_KIND(Beta3);
    ACPL_KIND(Gamma);
    return b;
  }();
  return kBooks;
}

#undef ACPL_KIND
#undef ACPL_BOOK

AcplFrame ReadAcplFraming(BitReader& br, const AcplConfig& cfg) {
  AcplFrame f;
  f.cfg = cfg;
  f.steep = br.ReadFlag();
  f.num_sets = static_cast<int>(br.Read(1)) + 1;
  // Only steep frames carry time slots, one for each set; smooth frames go straight on to the
  // parameter data.
  if (f.steep) {
    for (int s = 0; s < f.num_sets; s++) f.timeslot[s] = static_cast<int>(br.Read(5));
  }
  return f;
}

void ReadAcplEc(BitReader& br, AcplFrame& f, int slot, AcplKind kind, int quant) {
  const auto& set = AcplBooks()[kind][quant == 1 ? 1 : 0];
  const int nb = f.cfg.NumBands();
  for (int s = 0; s < f.num_sets; s++) {
    f.diff_time[slot][s] = br.ReadFlag();
    // Bands below param_band are not in the stream and keep the value 0. With param_band 3 and 15
    // bands, each set has 12 codes.
    for (int b = f.cfg.param_band; b < nb; b++) {
      // Time differences use one book throughout. Across frequency, the first coded band holds a
      // start value and has its own book; the later bands hold steps from the band below.
      const AcplBook& cb = f.diff_time[slot][s] ? set[2] : b == f.cfg.param_band ? set[0] : set[1];
      f.data[slot][s][b] = cb.h.Decode(br) - cb.off;
    }
  }
}

}  // namespace

AcplConfig ReadAcplConfig1ch(BitReader& br, bool partial) {
  AcplConfig c;
  c.bands_id = static_cast<int>(br.Read(2));
  c.quant_mode[0] = c.quant_mode[1] = static_cast<int>(br.Read(1));
  if (partial) {
    // Gives 1 to 8. Without the partial form band stays 0, so Pair treats every subband as
    // parametric.
    c.band = static_cast<int>(br.Read(3)) + 1;
    c.param_band = AcplParamBand(c.bands_id, c.band);
  }
  return c;
}

AcplConfig ReadAcplConfig2ch(BitReader& br) {
  AcplConfig c;
  c.bands_id = static_cast<int>(br.Read(2));
  c.quant_mode[0] = static_cast<int>(br.Read(1));
  c.quant_mode[1] = static_cast<int>(br.Read(1));
  return c;
}

// Slots 0 and 2 are the ones Pair decodes. The order of the two reads is the order in the stream.
AcplFrame ReadAcplData1ch(BitReader& br, const AcplConfig& cfg) {
  AcplFrame f = ReadAcplFraming(br, cfg);
  ReadAcplEc(br, f, 0, kKindAlpha, cfg.quant_mode[0]);
  ReadAcplEc(br, f, 2, kKindBeta, cfg.quant_mode[0]);
  return f;
}

// Process5x3 relies on this layout: alphas in slots 0 and 1, betas in 2 and 3, beta3 in 4 and the
// six gammas in 5 to 10.
AcplFrame ReadAcplData2ch(BitReader& br, const AcplConfig& cfg) {
  AcplFrame f = ReadAcplFraming(br, cfg);
  ReadAcplEc(br, f, 0, kKindAlpha, cfg.quant_mode[0]);
  ReadAcplEc(br, f, 1, kKindAlpha, cfg.quant_mode[0]);
  ReadAcplEc(br, f, 2, kKindBeta, cfg.quant_mode[0]);
  ReadAcplEc(br, f, 3, kKindBeta, cfg.quant_mode[0]);
  ReadAcplEc(br, f, 4, kKindBeta3, cfg.quant_mode[0]);
  for (int s = 5; s < 11; s++) ReadAcplEc(br, f, s, kKindGamma, cfg.quant_mode[1]);
  return f;
}

int AcplConfig::NumBands() const { return kNumBands[std::clamp(bands_id, 0, 3)]; }

int AcplParamBand(int bands_id, int sb) {
  int g = 0;
  while (g + 1 < 15 && sb >= kGroupStart[g + 1]) g++;
  return kGroupBand[std::clamp(bands_id, 0, 3)][g];
}

AcplState::AcplState() = default;

// Turns differences into absolute indexes. a selects the data in the frame and h the history; they
// are separate so that Process5x12 can decode the same slots of two frames without mixing their
// pasts. Calling it twice for one frame and history would add the time differences twice.
std::array<std::array<int, kAcplMaxBands>, 2> AcplState::DiffDecode(const AcplFrame& f, int a,
                                                                    int h) {
  std::array<std::array<int, kAcplMaxBands>, 2> out{};
  const int nb = f.cfg.NumBands();
  for (int set = 0; set < f.num_sets && set < 2; set++) {
    for (int b = 0; b < nb; b++) {
      if (f.diff_time[a][set]) {
        out[set][b] = q_prev_[h][b] + f.data[a][set][b];
      } else {
        // The uncoded bands below param_band are 0, so the running sum really starts at the first
        // coded band.
        out[set][b] = b == 0 ? f.data[a][set][0] : out[set][b - 1] + f.data[a][set][b];
      }
    }
    // Stored after each set, so the second set's time differences refer to the first set, and the
    // next frame's to the last set decoded.
    q_prev_[h] = out[set];
  }
  return out;
}

std::pair<AcplValues, AcplValues> AcplState::AlphaBeta(const AcplFrame& f, int as, int bs, int ah,
                                                       int bh) {
  auto qa = DiffDecode(f, as, ah);
  auto qb = DiffDecode(f, bs, bh);
  const bool coarse = f.cfg.quant_mode[0] == 1;
  const int h = coarse ? 8 : 16;
  AcplValues alpha{}, beta{};
  for (int set = 0; set < 2; set++) {
    for (int b = 0; b < kAcplMaxBands; b++) {
      // Summed differences can leave the table range, hence the clamp. In fine mode h is 16: index
      // 32 folds to i = 0, whose table value -2 is negated to +2, while index 16 gives 0. With a
      // single set, the second set's zero indexes also become -2, but Interpolate does not use
      // them.
      const int g = std::clamp(qa[set][b], 0, 2 * h);
      const int i = g > h ? 2 * h - g : g;
      const double a = AlphaHalf(coarse, i);
      alpha[set][b] = g > h ? -a : a;
      // The beta column folds once more around h / 2: alpha indexes 0, 16 and 32 in fine mode all
      // use column 0, and index 8 uses column 8.
      const int k = i > h / 2 ? h - i : i;
      const int bi = std::clamp(qb[set][b], 0, h / 2);
      beta[set][b] = Beta(coarse, bi, k);
    }
  }
  return {alpha, beta};
}

AcplValues AcplState::Scaled(const AcplFrame& f, int slot, double step) {
  auto q = DiffDecode(f, slot, slot);
  AcplValues v{};
  for (int set = 0; set < 2; set++) {
    for (int b = 0; b < kAcplMaxBands; b++) v[set][b] = q[set][b] * step;
  }
  return v;
}

// Expands band values into one value per time slot and subband. The returned reference points into
// curve_[s], so the next call with the same s overwrites it.
const std::vector<std::array<double, kQmfBands>>& AcplState::Interpolate(int s, const AcplFrame& f,
                                                                         const AcplValues& v,
                                                                         size_t n) {
  auto& c = curve_[s];
  c.resize(n);
  const size_t half = n / 2;
  for (int sb = 0; sb < kQmfBands; sb++) {
    const int b = AcplParamBand(f.cfg.bands_id, sb);
    const double c0 = prev_[s][sb], d = v[0][b], e = v[1][b];
    for (size_t j = 0; j < n; j++) {
      double val;
      if (f.steep) {
        // With time slots 4 and 20, slots 0 to 3 keep the previous frame's value, 4 to 19 take the
        // first set and the rest the second.
        if (static_cast<int>(j) < f.timeslot[0]) {
          val = c0;
        } else if (f.num_sets == 1 || static_cast<int>(j) < f.timeslot[1]) {
          val = d;
        } else {
          val = e;
        }
      } else if (f.num_sets == 1) {
        // j + 1 makes the last slot land on the target: going from 0 to 8 over four slots gives 2,
        // 4, 6, 8.
        val = c0 + (d - c0) * static_cast<double>(j + 1) / static_cast<double>(n);
      } else if (j < half) {
        val = c0 + (d - c0) * static_cast<double>(j + 1) / static_cast<double>(half);
      } else {
        val = d + (e - d) * static_cast<double>(j - half + 1) / static_cast<double>(n - half);
      }
      c[j][sb] = val;
    }
    prev_[s][sb] = f.num_sets == 2 ? e : d;
  }
  return c;
}

void AcplState::RunDecorr(int r, const QmfMatrix& in, QmfMatrix& out, double gain) {
  Decorr& dc = decorr_[r];
  out.resize(in.size());
  for (size_t t = 0; t < in.size(); t++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      const Region& rg = RegionOf(sb);
      const double* h = rg.h[r];
      const int d = rg.delay, p = rg.order;
      auto& x = dc.x[sb];
      auto& y = dc.y[sb];
      // The newest sample sits at index 0, so x[d] is the input d slots ago. The input is scaled
      // before it is stored, so the history already includes the gain.
      std::move_backward(x.begin(), x.end() - 1, x.end());
      x[0] = gain * in[t][sb];
      Complex acc = h[p] * x[d];
      // An all-pass filter: the input side uses the output side's coefficients in reverse, which
      // changes phase but not magnitude. y is shifted only after this sum, so y[k - 1] is still
      // the output k slots back.
      for (int k = 1; k <= p; k++) acc += h[p - k] * x[d + k] - h[k] * y[k - 1];
      acc /= h[0];
      std::move_backward(y.begin(), y.end() - 1, y.end());
      y[0] = acc;
      out[t][sb] = acc;
    }
  }
}

// Turns the decorrelated signal down when its energy falls quickly, which shortens the tail after
// a transient. If a steady energy of 100 drops to 0, the gain stays 1 for two slots and is about
// 0.85 in the third, where smooth is 42.2 and 1.5 * diff is 49.5. The 15-band layout is used
// whatever the frame's bands_id, so the stored levels keep their meaning when that changes.
void AcplState::RunDucker(int r, QmfMatrix& m) {
  Ducker& dk = duck_[r];
  for (auto& slot : m) {
    std::array<double, 15> e{};
    for (int sb = 0; sb < kQmfBands; sb++) e[AcplParamBand(0, sb)] += std::norm(slot[sb]);
    std::array<double, 15> gain{};
    for (int b = 0; b < 15; b++) {
      dk.peak[b] = std::max(e[b], 0.76592833836465 * dk.peak[b]);
      dk.smooth[b] = 0.25 * e[b] + 0.75 * dk.smooth[b];
      dk.diff[b] = 0.25 * (dk.peak[b] - e[b]) + 0.75 * dk.diff[b];
      gain[b] = dk.smooth[b] < 1.5 * dk.diff[b] ? dk.smooth[b] / (1.5 * (dk.diff[b] + 1e-9)) : 1;
    }
    for (int sb = 0; sb < kQmfBands; sb++) slot[sb] *= gain[AcplParamBand(0, sb)];
  }
}

// The result lives in buf_[r] until the next call with the same r. Each call advances the filter
// and ducker.
const QmfMatrix& AcplState::Decorrelate(int r, const QmfMatrix& in, double gain) {
  RunDecorr(r, in, buf_[r], gain);
  RunDucker(r, buf_[r]);
  return buf_[r];
}

void AcplState::Pair(const AcplFrame& f, int ah, int bh, int r, QmfMatrix& x0, QmfMatrix& x1) {
  auto [alpha, beta] = AlphaBeta(f, 0, 2, ah, bh);
  const size_t n = x0.size();
  // ca and cb refer to curve storage, so ah and bh must differ.
  const auto& ca = Interpolate(ah, f, alpha, n);
  const auto& cb = Interpolate(bh, f, beta, n);
  // Must run before the loop overwrites x0. The gain of 2 cancels the 0.5 applied to y below.
  const QmfMatrix& y = Decorrelate(r, x0, 2);
  const int band = f.cfg.band;
  for (size_t t = 0; t < n && t < x1.size(); t++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      const Complex a = x0[t][sb], b = x1[t][sb];
      if (sb < band) {
        x0[t][sb] = a + b;
        x1[t][sb] = a - b;
      } else {
        const double al = ca[t][sb], be = cb[t][sb];
        // Alpha shares out the downmix and y enters with opposite signs, so the two outputs add up
        // to 2 * a. Alpha 0.5 gives 1.5 * a and 0.5 * a before the decorrelated part.
        x0[t][sb] = (1 + al) * a + 0.5 * be * y[t][sb];
        x1[t][sb] = (1 - al) * a - 0.5 * be * y[t][sb];
      }
    }
  }
}

void AcplState::ProcessPair(const AcplFrame& f, QmfMatrix& x0, QmfMatrix& x1) {
  Pair(f, 0, 2, 0, x0, x1);
}

void AcplState::Process5x12(const AcplFrame& f1, const AcplFrame& f2, QmfMatrix& x0, QmfMatrix& x1,
                            QmfMatrix& /*centre*/, QmfMatrix& ls, QmfMatrix& rs) {
  // Both frames keep their parameters in data slots 0 and 2; separate histories, curves and
  // decorrelators keep left and right apart.
  Pair(f1, 0, 2, 0, x0, ls);
  Pair(f2, 1, 3, 1, x1, rs);
  for (QmfMatrix* m : {&ls, &rs}) {
    for (auto& slot : *m) {
      for (auto& v : slot) v *= kSqrt2;
    }
  }
}

// The surrounds and the centre are pure outputs here: what they hold on entry is discarded. x1
// needs at least as many slots as x0.
void AcplState::Process5x3(const AcplFrame& f, QmfMatrix& x0, QmfMatrix& x1, QmfMatrix& centre,
                           QmfMatrix& ls, QmfMatrix& rs) {
  const size_t n = x0.size();
  auto [a1, b1] = AlphaBeta(f, 0, 2, 0, 2);
  auto [a2, b2] = AlphaBeta(f, 1, 3, 1, 3);
  const double b3_step = f.cfg.quant_mode[0] == 1 ? 0.25 : 0.125;
  const double g_step = f.cfg.quant_mode[1] == 1 ? 0.199951171875 : 0.0999755859375;
  AcplValues b3 = Scaled(f, 4, b3_step);
  std::array<AcplValues, 6> g;
  for (int i = 0; i < 6; i++) g[i] = Scaled(f, 5 + i, g_step);
  auto product = [](const AcplValues& x, const AcplValues& y) {
    AcplValues p{};
    for (int s = 0; s < 2; s++) {
      for (int b = 0; b < kAcplMaxBands; b++) p[s][b] = x[s][b] * y[s][b];
    }
    return p;
  };
  // Curves 2..16; copies, since every curve slot reuses its own storage.
  auto cb1 = Interpolate(2, f, b1, n);
  auto cb2 = Interpolate(3, f, b2, n);
  auto cb3 = Interpolate(4, f, b3, n);
  std::array<std::vector<std::array<double, kQmfBands>>, 6> cg;
  for (int i = 0; i < 6; i++) cg[i] = Interpolate(5 + i, f, g[i], n);
  // Products are formed per band and then interpolated on curves of their own, because a product
  // of two curves is a different curve: if both factors ramp from 0 to 1, it is 0.25 halfway, not
  // 0.5.
  auto a1g1 = Interpolate(11, f, product(a1, g[0]), n);
  auto a1g2 = Interpolate(12, f, product(a1, g[1]), n);
  auto a2g3 = Interpolate(13, f, product(a2, g[2]), n);
  auto a2g4 = Interpolate(14, f, product(a2, g[3]), n);
  auto a1b3 = Interpolate(15, f, product(a1, b3), n);
  auto a2b3 = Interpolate(16, f, product(a2, b3), n);

  // This is 1 + sqrt(2).
  const double up = 2.414213562373095;
  QmfMatrix u0 = NewQmfMatrix(n), u1 = NewQmfMatrix(n), u2 = NewQmfMatrix(n), sum = NewQmfMatrix(n);
  for (size_t t = 0; t < n; t++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      const Complex xa = up * x0[t][sb], xb = up * x1[t][sb];
      u0[t][sb] = cg[0][t][sb] * xa + cg[1][t][sb] * xb;
      u1[t][sb] = cg[2][t][sb] * xa + cg[3][t][sb] * xb;
      u2[t][sb] = cg[4][t][sb] * xa + cg[5][t][sb] * xb;
      sum[t][sb] = u0[t][sb] + u1[t][sb] + u2[t][sb];
    }
  }
  // These copies give the outputs n slots; the last loop replaces every value.
  centre = u0;
  ls = u1;
  rs = sum;
  const QmfMatrix d0 = Decorrelate(0, u0, 1);
  const QmfMatrix d1 = Decorrelate(1, u1, 1);
  const QmfMatrix d2 = Decorrelate(2, sum, 1);
  for (size_t t = 0; t < n; t++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      const Complex xa = up * x0[t][sb], xb = up * x1[t][sb];
      const double g1 = cg[0][t][sb], g2 = cg[1][t][sb], g3 = cg[2][t][sb], g4 = cg[3][t][sb];
      const double be1 = cb1[t][sb], be2 = cb2[t][sb], be3 = cb3[t][sb];
      // Left plus left surround (without its sqrt(2)) is u0 + 0.5 * be3 * d2, so alpha and be1
      // only move signal between the two. The right side does the same with u1, and the centre
      // subtracts the be3 term.
      const Complex l =
          0.5 * ((g1 + a1g1[t][sb]) * xa + (g2 + a1g2[t][sb]) * xb + be1 * d0[t][sb]) +
          0.25 * (be3 + a1b3[t][sb]) * d2[t][sb];
      const Complex lsv =
          kSqrt2 * (0.5 * ((g1 - a1g1[t][sb]) * xa + (g2 - a1g2[t][sb]) * xb - be1 * d0[t][sb]) +
                    0.25 * (be3 - a1b3[t][sb]) * d2[t][sb]);
      const Complex r =
          0.5 * ((g3 + a2g3[t][sb]) * xa + (g4 + a2g4[t][sb]) * xb + be2 * d1[t][sb]) +
          0.25 * (be3 + a2b3[t][sb]) * d2[t][sb];
      const Complex rsv =
          kSqrt2 * (0.5 * ((g3 - a2g3[t][sb]) * xa + (g4 - a2g4[t][sb]) * xb - be2 * d1[t][sb]) +
                    0.25 * (be3 - a2b3[t][sb]) * d2[t][sb]);
      const Complex c = kSqrt2 * (u2[t][sb] - 0.5 * be3 * d2[t][sb]);
      // Stored only after all five values are computed, since xa and xb are read from x0 and x1 in
      // place.
      x0[t][sb] = l;
      ls[t][sb] = lsv;
      x1[t][sb] = r;
      rs[t][sb] = rsv;
      centre[t][sb] = c;
    }
  }
}

}  // namespace salverin::media::ac4

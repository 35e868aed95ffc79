// A-SPX high-band reconstruction of one channel slot in the QMF domain.
#include <algorithm>
#include <cmath>
#include <complex>

#include "media/ac4/aspx.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

namespace {

using Complex = std::complex<double>;
using Modes = std::vector<std::array<uint8_t, kQmfBands>>;

// The chirp target by previous and current tna mode, and the sinusoid phases.
double Chirp(int prev, int cur) {
  // Both modes are clamped to 0..3, so the table is read as four rows of four, one row per
  // previous mode: previous 1 and current 2 read entry 6.
  return static_cast<double>(
      tables::kAspxTabNewChirp[std::clamp(prev, 0, 3) * 4 + std::clamp(cur, 0, 3)]);
}
double SineRe(int ph) { return static_cast<double>(tables::kAspxSineRe[ph]); }
double SineIm(int ph) { return static_cast<double>(tables::kAspxSineIm[ph]); }

// The band of a border list that holds subband sb, or -1.
int BandOf(const std::vector<int>& borders, int sb) {
  // Bands are half open, so a border belongs to the band above it: with borders {10, 12, 16},
  // subband 12 gives band 1 and subband 16 gives -1. A list with fewer than two borders also gives
  // -1.
  for (size_t b = 0; b + 1 < borders.size(); b++) {
    if (sb >= borders[b] && sb < borders[b + 1]) return static_cast<int>(b);
  }
  return -1;
}

}  // namespace

// Least-squares fit of a cubic to v, evaluated back at each input position. It builds the 4x4
// normal equations, solves them in place and returns as many values as it was given.
std::vector<double> PolyFit3(const std::vector<double>& v) {
  const size_t n = v.size();
  std::vector<double> x(n);
  for (size_t i = 0; i < n; i++) {
    // Scaling positions to 0..1 keeps the sums of powers up to the sixth close in size; five
    // points lie at 0, 0.25, 0.5, 0.75 and 1. A single point would divide by zero, so it stays at
    // 0.
    x[i] = n < 2 ? static_cast<double>(i) : static_cast<double>(i) / static_cast<double>(n - 1);
  }
  double a[4][4] = {};
  double rhs[4] = {};
  for (size_t i = 0; i < n; i++) {
    double p[7];
    p[0] = 1;
    for (int k = 1; k < 7; k++) p[k] = p[k - 1] * x[i];
    for (int r = 0; r < 4; r++) {
      for (int c = 0; c < 4; c++) a[r][c] += p[r + c];
      rhs[r] += v[i] * p[r];
    }
  }
  // Gauss-Jordan elimination with partial pivoting.
  for (int col = 0; col < 4; col++) {
    int piv = col;
    for (int r = col + 1; r < 4; r++) {
      if (std::abs(a[r][col]) > std::abs(a[piv][col])) piv = r;
    }
    // Fewer than four points can leave the system singular. A column whose pivot is zero is
    // skipped, and its coefficient becomes 0 below instead of a division by zero.
    if (a[piv][col] == 0) continue;
    if (piv != col) {
      std::swap(a[piv], a[col]);
      std::swap(rhs[piv], rhs[col]);
    }
    for (int r = 0; r < 4; r++) {
      if (r == col || a[r][col] == 0) continue;
      double f = a[r][col] / a[col][col];
      for (int c = 0; c < 4; c++) a[r][c] -= f * a[col][c];
      rhs[r] -= f * rhs[col];
    }
  }
  double coef[4];
  for (int r = 0; r < 4; r++) coef[r] = a[r][r] == 0 ? 0 : rhs[r] / a[r][r];
  std::vector<double> out(n);
  for (size_t i = 0; i < n; i++) {
    out[i] = coef[0] + x[i] * (coef[1] + x[i] * (coef[2] + x[i] * coef[3]));
  }
  return out;
}

// Turns the distance between the mean level and a cubic fit of the levels, both in dB, into one
// gain per subband below k: a fit 6 dB under the mean gives about 2, one 6 dB over it about 0.5.
// Entries from k upward stay 0, which Hf tests before dividing.
std::vector<double> PreflatGains(const QmfMatrix& l, size_t from, size_t to, int k) {
  std::vector<double> p(k, 0.0);
  const size_t slots = to > from ? to - from : 0;
  for (int sb = 0; sb < k; sb++) {
    double sum = 0;
    for (size_t t = from; t < to && t < l.size(); t++) sum += std::norm(l[t][sb]);
    double mean = slots > 0 ? sum / static_cast<double>(slots) : sum;
    // Adding 1 keeps the logarithm finite for a silent subband, which then counts as 0 dB.
    p[sb] = 10 * std::log10(mean + 1);
  }
  double mean = 0;
  for (double v : p) mean += v;
  mean = k > 0 ? mean / k : 0;
  std::vector<double> fit = PolyFit3(p);
  std::vector<double> gains(kQmfBands, 0.0);
  for (int sb = 0; sb < k; sb++) gains[sb] = std::pow(10.0, (mean - fit[sb]) / 20);
  return gains;
}

// Overwrites x with output delayed by t_off slots, which lets envelopes run past the frame end. A
// null frame, or one whose slot count differs from that of x, leaves every mode at 0 and yields
// the delayed low band alone.
void AspxState::Process(const AspxFrame* frame, QmfMatrix& x) {
  const size_t n = x.size();
  const bool valid =
      frame != nullptr && frame->tab != nullptr && static_cast<size_t>(frame->num_qmf_ts) == n;
  const size_t t_off = valid ? static_cast<size_t>(frame->ts_offset) : (n * 64 < 1536 ? 3 : 6);
  AspxProc& p = proc_;

  // The extended low band: the history, then this frame's slots.
  QmfMatrix l = p.hist.size() == t_off + 4 ? p.hist : NewQmfMatrix(t_off + 4);
  // With 32 new slots and t_off 6, the history is 10 rows and new slot 0 is row 10. Output slot 0
  // takes row 4, six slots earlier; rows 0 to 3 are the past that the prediction reaches back to.
  l.insert(l.end(), x.begin(), x.end());
  // l holds a copy of the input, so the history stays free of generated high band although x is
  // overwritten below.
  p.hist.assign(l.end() - static_cast<long>(t_off + 4), l.end());

  QmfMatrix y = NewQmfMatrix(n + t_off);
  Modes m(n + t_off, std::array<uint8_t, kQmfBands>{});
  if (valid) {
    const int f = frame->num_ts_in_ats;
    const size_t g = static_cast<size_t>(frame->atsg_sig[0] * f);
    // Slots before the first envelope were generated by the previous frame beyond its own n slots.
    // They are taken over only when that frame had the same dimensions; otherwise they stay zero
    // in mode 0.
    if (p.y_prev.size() == n + t_off && p.m_prev.size() == n + t_off) {
      for (size_t k = 0; k < g && n + k < p.y_prev.size(); k++) {
        y[k] = p.y_prev[n + k];
        m[k] = p.m_prev[n + k];
      }
    }
    Hf(*frame, l, y, m);
  } else {
    // Breaks the chain, so that the next valid frame does not treat its first envelope as a
    // continued transient.
    p.have_prev = false;
  }
  for (size_t i = 0; i < n; i++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      // Mode 0 keeps the input signal, 1 takes the generated signal, and 2 adds the two. Hf sets
      // modes only from sbx upward, so lower subbands pass through.
      switch (m[i][sb]) {
        case 0:
          x[i][sb] = l[i + 4][sb];
          break;
        case 1:
          x[i][sb] = y[i][sb];
          break;
        default:
          x[i][sb] = l[i + 4][sb] + y[i][sb];
          break;
      }
    }
  }
  p.y_prev = std::move(y);
  p.m_prev = std::move(m);
}

// Fills y and m for slots g to end, the span the envelopes cover; row k of y lines up with row k +
// 4 of l. Each step reads the previous frame's state from proc_ before replacing it, so the
// updates cannot move up.
void AspxState::Hf(const AspxFrame& fr, const QmfMatrix& l, QmfMatrix& y, Modes& m) {
  AspxProc& p = proc_;
  const AspxTables& t = *fr.tab;
  const int f = fr.num_ts_in_ats;
  const int g = fr.atsg_sig[0] * f;
  const int end = std::min(fr.atsg_sig[fr.num_env] * f, static_cast<int>(y.size()));
  const int sbx = t.sbx, sbz = t.sbz, num_sb = t.num_sb;
  const int nq = t.NumNoise();
  const int last_l = static_cast<int>(l.size()) - 1;

  // 1. Pre-flattening.
  std::vector<double> preflat;
  if (fr.preflat) preflat = PreflatGains(l, g + 4, end + 4, sbx);

  // 2. Linear prediction per low subband.
  std::array<Complex, kQmfBands> a0{}, a1{};
  for (int sb = 0; sb < t.sba && sb < kQmfBands; sb++) {
    Complex phi[3][3] = {};
    // Products are taken at lags of 0, 2 and 4 slots, the same spacing the generation step uses.
    // Starting at 4 keeps j - 2 * a from going negative.
    for (int j = 4; j <= last_l; j += 2) {
      for (int a = 0; a < 3; a++) {
        for (int b = 1; b < 3; b++) phi[a][b] += l[j - 2 * a][sb] * std::conj(l[j - 2 * b][sb]);
      }
    }
    // Dividing by slightly more than one keeps the determinant off zero when the lagged signals
    // are fully correlated, as in a steady tone. Silence still gives 0, and then both coefficients
    // become 0.
    Complex d = phi[2][2] * phi[1][1] - std::norm(phi[1][2]) / 1.0000009536743164;
    Complex al1 =
        d == Complex(0) ? Complex(0) : (phi[0][1] * phi[1][2] - phi[0][2] * phi[1][1]) / d;
    Complex al0 = phi[1][1] == Complex(0) ? Complex(0)
                                          : -(phi[0][1] + al1 * std::conj(phi[1][2])) / phi[1][1];
    // al0 was solved using al1, so when either is too large both are dropped together.
    if (std::abs(al0) >= 4 || std::abs(al1) >= 4) al0 = al1 = 0;
    a0[sb] = al0;
    a1[sb] = al1;
  }

  // 3. Chirp factors.
  std::array<double, kAspxMaxNoise> chirp{};
  for (int q = 0; q < nq && q < kAspxMaxNoise; q++) {
    double tgt = Chirp(p.tna_prev[q], fr.tna_mode[q]);
    // The factor rises faster than it falls: from 0 toward a target of 0.8 it reaches 0.725, from
    // 0.8 toward 0 it drops to 0.2.
    double c = tgt < p.chirp_prev[q] ? 0.75 * tgt + 0.25 * p.chirp_prev[q]
                                     : 0.90625 * tgt + 0.09375 * p.chirp_prev[q];
    // The cut to 0 ends a slow decay: 0.2 is followed by 0.05, and then 0.0125 becomes 0.
    chirp[q] = c < 0.015625 ? 0 : c;
  }
  p.chirp_prev = chirp;
  p.tna_prev = fr.tna_mode;

  // 4. Generation along the patches.
  for (int k = g; k < end; k++) {
    // sb runs on across the patches, filling the high band without gaps, while src restarts at
    // each patch's own first subband. As sb only grows within a slot, q never has to step back.
    int sb = sbx;
    int q = 0;
    for (size_t i = 0; i < t.patch_num_sb.size(); i++) {
      for (int mm = 0; mm < t.patch_num_sb[i] && sb < kQmfBands; mm++, sb++) {
        const int src = t.patch_start_sb[i] + mm;
        while (q + 1 < nq && sb >= t.noise[q + 1]) q++;
        const double c = chirp[q];
        // With c at 0 the source is copied unchanged; as c nears 1 more of its predictable, tonal
        // part is removed.
        Complex v = l[k + 4][src] + c * a0[src] * l[k + 2][src] + c * c * a1[src] * l[k][src];
        if (fr.preflat && preflat[src] != 0) v /= preflat[src];
        y[k][sb] = v;
      }
    }
  }

  const int ne = fr.num_env;
  // 5. Estimated energies.
  double e_curr[kAspxMaxEnv][kQmfBands] = {};
  double e_orig[kAspxMaxEnv][kQmfBands] = {};
  double q_orig[kAspxMaxEnv][kQmfBands] = {};
  for (int e = 0; e < ne; e++) {
    const int u = fr.atsg_sig[e] * f;
    const int v = std::min(fr.atsg_sig[e + 1] * f, end);
    const int slots = std::max(v - u, 0);
    const std::vector<int>& bands = fr.freq_res[e] ? t.sig_high : t.sig_low;
    for (int li = 0; li < num_sb; li++) {
      const int sb = sbx + li;
      double sum = 0;
      if (fr.interpolation) {
        for (int k = u; k < v; k++) sum += std::norm(y[k][sb]);
        e_curr[e][li] = slots > 0 ? sum / slots : 0;
      } else {
        int b = BandOf(bands, sb);
        if (b < 0) continue;
        for (int k = u; k < v; k++) {
          for (int s = bands[b]; s < bands[b + 1]; s++) sum += std::norm(y[k][s]);
        }
        const int width = bands[b + 1] - bands[b];
        e_curr[e][li] = slots > 0 && width > 0 ? sum / (width * slots) : 0;
      }
    }
  }
  // 6. Transmitted levels.
  int r = 0;
  for (int e = 0; e < ne; e++) {
    // r stays at 1 once a signal envelope starts on the middle noise border. With signal borders
    // 0, 4, 8, 12, 16 and noise borders 0, 8, 16, envelopes 2 and 3 use the second noise envelope.
    if (fr.num_noise > 1 && fr.atsg_sig[e] == fr.atsg_nois[1]) r = 1;
    const std::vector<int>& bands = fr.freq_res[e] ? t.sig_high : t.sig_low;
    for (int li = 0; li < num_sb; li++) {
      int b = BandOf(bands, sbx + li);
      int qb = BandOf(t.noise, sbx + li);
      e_orig[e][li] = b >= 0 ? fr.scf_sig[e][b] : 0;
      q_orig[e][li] = qb >= 0 ? fr.scf_noise[r][qb] : 0;
    }
  }
  // 8. Transient continuation and no-noise envelopes.
  const bool continues = p.have_prev && p.tsg_ptr_prev == p.num_env_prev;
  auto no_noise = [&](int e) { return e == fr.tsg_ptr || (e == 0 && continues); };
  // 7. Sinusoids.
  bool s_index[kAspxMaxEnv][kQmfBands] = {};
  bool s_mapped[kAspxMaxEnv][kQmfBands] = {};
  for (int e = 0; e < ne; e++) {
    for (int i = 0; i < t.NumHigh() && i < kAspxMaxBands; i++) {
      if (!fr.add_harmonic[i]) continue;
      // The sinusoid sits in the middle of its high-resolution band: a band from 20 to 25 puts it
      // in subband 22.
      int li = (t.sig_high[i] + t.sig_high[i + 1]) / 2 - sbx;
      if (li < 0 || li >= kQmfBands) continue;
      // Ahead of the transient, a sinusoid waits unless it was already present in the previous
      // frame's last envelope. A tsg_ptr of -1 holds nothing back.
      if (e < fr.tsg_ptr && !continues && !p.sine_prev[li]) continue;
      s_index[e][li] = true;
    }
    const std::vector<int>& bands = fr.freq_res[e] ? t.sig_high : t.sig_low;
    for (size_t b = 0; b + 1 < bands.size(); b++) {
      bool any = false;
      for (int s = bands[b]; s < bands[b + 1]; s++) any = any || s_index[e][s - sbx];
      if (!any) continue;
      for (int s = bands[b]; s < bands[b + 1]; s++) s_mapped[e][s - sbx] = true;
    }
  }
  if (ne > 0) {
    for (int li = 0; li < kQmfBands; li++) p.sine_prev[li] = s_index[ne - 1][li];
  }
  // 9. Gains.
  double gain[kAspxMaxEnv][kQmfBands] = {};
  double q_m[kAspxMaxEnv][kQmfBands] = {};
  double s_m[kAspxMaxEnv][kQmfBands] = {};
  for (int e = 0; e < ne; e++) {
    for (int li = 0; li < num_sb; li++) {
      const double eo = e_orig[e][li], qo = q_orig[e][li], ec = e_curr[e][li];
      const double b = 1 + qo;
      // The transmitted energy is split by the noise ratio: eo 100 with qo 0.25 gives 20 to noise
      // and 80 to the sinusoid or the patched signal.
      s_m[e][li] = s_index[e][li] ? std::sqrt(eo / b) : 0;
      q_m[e][li] = std::sqrt(eo * qo / b);
      if (s_mapped[e][li]) {
        // The sinusoid carries the larger share here, so the patched signal across its whole band
        // is reduced to the noise share.
        gain[e][li] = std::sqrt(qo * eo / ((ec + 1) * b));
      } else if (no_noise(e)) {
        gain[e][li] = std::sqrt(eo / (ec + 1));
      } else {
        gain[e][li] = std::sqrt(eo / ((ec + 1) * b));
      }
    }
  }
  // 10, 11. Limiter and boost per limiter band.
  const double lambda = fr.limiter ? 1.41254 : 1e10;
  for (int e = 0; e < ne; e++) {
    for (size_t lb = 0; lb + 1 < t.lim.size(); lb++) {
      const int lo = std::max(t.lim[lb] - sbx, 0), hi = std::min(t.lim[lb + 1] - sbx, num_sb);
      double so = 0, sc = 0;
      for (int li = lo; li < hi; li++) {
        so += e_orig[e][li];
        sc += e_curr[e][li];
      }
      const double gmax = std::min(std::sqrt(so / (1e-12 + sc)) * lambda, 1e5);
      for (int li = lo; li < hi; li++) {
        // Noise shrinks by the same ratio as the gain, so this must run before the gain itself is
        // capped.
        if (gain[e][li] > 0) q_m[e][li] = std::min(q_m[e][li], q_m[e][li] * gmax / gain[e][li]);
        gain[e][li] = std::min(gain[e][li], gmax);
      }
      double sum_out = 0;
      for (int li = lo; li < hi; li++) {
        sum_out += e_curr[e][li] * gain[e][li] * gain[e][li] + s_m[e][li] * s_m[e][li];
        if (s_m[e][li] == 0 && !no_noise(e)) sum_out += q_m[e][li] * q_m[e][li];
      }
      // Makes up for energy lost to the limiter, within a fixed ceiling: a target of 100 against
      // an output of 64 gives 1.25. The sum above counts noise only where it survives the zeroing
      // below.
      const double boost = std::min(std::sqrt((1e-12 + so) / (1e-12 + sum_out)), 1.584893192);
      for (int li = lo; li < hi; li++) {
        gain[e][li] *= boost;
        q_m[e][li] *= boost;
        s_m[e][li] *= boost;
        if (s_m[e][li] != 0 || no_noise(e)) q_m[e][li] = 0;
      }
    }
  }
  // 12. Assembly.
  const int w = fr.master_reset ? 0 : p.noise_idx;
  const int s0 = p.sine_active ? (p.sine_idx + 1) % 4 : 1;
  const auto& nre = tables::kAspxNoiseRe;
  const auto& nim = tables::kAspxNoiseIm;
  int e = 0;
  for (int k = g; k < end; k++) {
    while (e + 1 < ne && k >= fr.atsg_sig[e + 1] * f) e++;
    const int ats = k / f;
    const bool tic = ats < fr.NumAtsg() && ats < 16 && fr.tic_used[ats];
    for (int li = 0; li < num_sb && sbx + li < sbz; li++) {
      const int sb = sbx + li;
      // Noise runs on through the table, subband by subband and slot by slot: with w 0 and 20
      // subbands, the first slot uses entries 1 to 20 and the second 21 to 40.
      const size_t ni = static_cast<size_t>(w + (k - g) * num_sb + li + 1) % 512;
      Complex v = y[k][sb] * gain[e][li] +
                  q_m[e][li] * Complex(static_cast<double>(nre[ni]), static_cast<double>(nim[ni]));
      if (s_m[e][li] != 0) {
        const int ph = (s0 + k - g) % 4;
        const double sign = sb % 2 == 0 ? 1 : -1;
        v += s_m[e][li] * Complex(SineRe(ph), sign * SineIm(ph));
      }
      y[k][sb] = v;
      if (tic) {
        m[k][sb] = 0;
      } else {
        int hb = BandOf(t.sig_high, sb);
        bool fic = hb >= 0 && hb < kAspxMaxBands && fr.fic_used[hb];
        // A flagged band adds the input to the generated signal, except in a subband with a
        // sinusoid, where only the generated signal is kept.
        m[k][sb] = !fic || s_index[e][li] ? 1 : 2;
      }
    }
  }
  // 13. Counters.
  if (g < end) {
    // Saves the last position used, so the next frame carries on without a jump: 30 slots of 20
    // subbands from 0 end at 600 % 512 = 88, and the next entry is 89.
    p.noise_idx = (w + (end - g) * num_sb) % 512;
    p.sine_idx = (end - g - 1 + s0) % 4;
    p.sine_active = true;
  }
  p.tsg_ptr_prev = fr.tsg_ptr;
  p.num_env_prev = fr.num_env;
  p.have_prev = true;
}

}  // namespace salverin::media::ac4

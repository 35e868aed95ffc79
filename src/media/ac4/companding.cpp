/*
 * Parses the companding flags and then multiplies the low QMF bands of each usable channel by a
 * gain that grows with their level. The scaling takes two passes: the first measures the level of
 * each time slot and derives a gain, the second multiplies, so no level is measured on samples
 * already scaled. Synchronised channels share their gains, the others use their own.
 */
#include "media/ac4/companding.h"

#include <algorithm>
#include <cmath>

#include "media/ac4/bits.h"

namespace salverin::media::ac4 {

CompandingControl ReadCompandingControl(BitReader& br, int num_chan) {
  CompandingControl c;
  c.num_chan = num_chan;
  c.sync = num_chan > 1 && br.ReadFlag();
  // With sync, one flag stands for all channels; ApplyCompanding then looks at on[0] alone.
  const int nc = c.sync ? 1 : num_chan;
  for (int ch = 0; ch < std::min(nc, 5); ch++) {
    c.on[ch] = br.ReadFlag();
    if (!c.on[ch]) c.needs_avg = true;
  }
  // The bit is in the stream only if some on flag was 0; reading it regardless would shift
  // everything after it.
  if (c.needs_avg) c.avg = br.ReadFlag();
  return c;
}

void ApplyCompanding(const CompandingControl& c, const std::vector<QmfMatrix*>& matrices,
                     const std::vector<const AspxFrame*>& frames, int first) {
  const size_t n =
      std::min({static_cast<size_t>(std::max(c.num_chan, 0)), matrices.size(), frames.size()});
  if (n == 0) return;
  const double k = std::pow(2.0, 1.5384615384615385);
  struct Chan {
    bool has = false;
    int sbx = 0;
    std::vector<double> s, g;
  };
  std::vector<Chan> ch(n);
  for (size_t i = 0; i < n; i++) {
    const AspxFrame* f = frames[i];
    QmfMatrix* m = matrices[i];
    // Channels skipped here keep has false and stay untouched. A crossover at or below first
    // leaves no band to measure.
    if (f == nullptr || f->tab == nullptr || m == nullptr || first >= f->tab->sbx) continue;
    const int sbx = std::min(f->tab->sbx, kQmfBands);
    ch[i].has = true;
    ch[i].sbx = sbx;
    for (const auto& slot : *m) {
      double sum = 0;
      for (int sb = std::max(first, 0); sb < sbx; sb++) {
        const double re = std::abs(slot[sb].real()), im = std::abs(slot[sb].imag());
        // Estimates the magnitude without a square root: 3+4i gives 4 + 1.5 = 5.5, which the
        // factor 0.9105 brings to about 5.01.
        sum += std::max(re, im) + 0.5 * std::min(re, im);
      }
      const double s = 0.9105 / (sbx - first) * sum;
      ch[i].s.push_back(s);
      ch[i].g.push_back(std::pow(s, 0.5384615384615384));
    }
  }
  auto scale = [&](size_t i, auto gain_of) {
    QmfMatrix& m = *matrices[i];
    for (size_t t = 0; t < m.size(); t++) {
      const double g = gain_of(t);
      for (int sb = std::max(first, 0); sb < ch[i].sbx; sb++) m[t][sb] *= g;
    }
  };
  if (c.sync) {
    size_t l = 0;
    bool any = false;
    for (size_t i = 0; i < n; i++) {
      if (ch[i].has) {
        l = ch[i].g.size();
        any = true;
      }
    }
    if (!any || l == 0) return;
    std::vector<double> a(l, 0.0);
    for (size_t t = 0; t < l; t++) {
      for (size_t i = 0; i < n; i++) {
        if (ch[i].has && ch[i].g.size() > t) a[t] += ch[i].g[t];
      }
      a[t] /= static_cast<double>(n);
    }
    if (c.on[0]) {
      for (size_t i = 0; i < n; i++) {
        // A channel with more slots than l reuses the last shared gain.
        if (ch[i].has) scale(i, [&](size_t t) { return k * a[std::min(t, l - 1)]; });
      }
    } else if (c.avg) {
      double sum = 0;
      for (double v : a) sum += v;
      // This averages finished gains, whereas the unsynchronised branch averages levels and
      // applies the power afterwards.
      const double g = k * sum / static_cast<double>(l);
      for (size_t i = 0; i < n; i++) {
        if (ch[i].has) scale(i, [&](size_t) { return g; });
      }
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (!ch[i].has) continue;
    if (c.on[i]) {
      scale(i, [&](size_t t) { return k * ch[i].g[t]; });
    } else if (c.avg && !ch[i].s.empty()) {
      double mean = 0;
      for (double v : ch[i].s) mean += v;
      mean /= static_cast<double>(ch[i].s.size());
      const double g = k * std::pow(mean, 0.5384615384615384);
      scale(i, [&](size_t) { return g; });
    }
  }
}

}  // namespace salverin::media::ac4

// The A-SPX frequency tables: master table, signal, noise and limiter bands, and patches.
#include <algorithm>
#include <cmath>

#include "media/ac4/aspx.h"
#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

namespace {

// Fills sbx up to sbz, or just short of it, with patches copied from below sba. Each pass takes
// the highest master border up to goal that the source can reach. For low-resolution borders 10 to
// 46 without crossover, patches becomes 10, 18, 26, 32, 38, 46, with sources starting at 2, 2, 4,
// 4, 2.
bool BuildPatches(AspxTables& t, int master_freq_scale) {
  const int last = static_cast<int>(t.master.size()) - 1;
  int goal = last;
  if (t.sbx + t.num_sb >= 44) {
    for (int i = 0; i <= last; i++) {
      if (t.master[i] > 42) {
        goal = i;
        break;
      }
    }
  }
  int usb = t.sbx;
  int msb = t.sba;
  const int x = master_freq_scale == 1 ? 4 : 2;
  for (int pass = 0;; pass++) {
    if (pass >= 13) return false;
    int j = goal;
    int sb = t.master[j];
    // The source ends at sba - odd, which keeps the copy distance sb - sba + odd even. It depends
    // on sb, so both change together.
    int odd = (sb + t.sba - 2) % 2;
    while (sb > t.sba + msb - x - odd) {
      if (j == 0) return false;
      j--;
      sb = t.master[j];
      odd = (sb + t.sba - 2) % 2;
    }
    int n = std::max(sb - usb, 0);
    if (n > 0) {
      t.patch_num_sb.push_back(n);
      t.patch_start_sb.push_back(t.sba - odd - n);
      usb = sb;
      msb = sb;
    } else {
      // Nothing was added, so the reach now counts from sbx. With sba 10, sbx 18 and x 2, the
      // first pass stops at 18 and the second reaches 26.
      msb = t.sbx;
    }
    // Near the intermediate goal, aim for the last border; otherwise the exit test below could not
    // be met.
    if (t.master[goal] - sb < 3) goal = last;
    if (sb == t.sbx + t.num_sb) break;
  }
  if (t.patch_num_sb.size() > 1 && t.patch_num_sb.back() < 3) {
    t.patch_num_sb.pop_back();
    t.patch_start_sb.pop_back();
  }
  if (t.patch_num_sb.empty() || t.patch_num_sb.size() > 5) return false;
  for (int s : t.patch_start_sb) {
    if (s < 0) return false;
  }
  t.patches = {t.sbx};
  for (int n : t.patch_num_sb) t.patches.push_back(t.patches.back() + n);
  return true;
}

// Thins the low signal borders and inner patch borders until neighbours are at least 0.245 octaves
// apart; only two patch borders may stay closer. The first entry, sbx, is a patch border and so
// survives.
void BuildLimiter(AspxTables& t) {
  std::vector<int> lim = t.sig_low;
  for (size_t i = 1; i + 1 < t.patches.size(); i++) lim.push_back(t.patches[i]);
  std::sort(lim.begin(), lim.end());
  auto is_patch = [&](int v) {
    return std::find(t.patches.begin(), t.patches.end(), v) != t.patches.end();
  };
  size_t i = 1;
  while (i < lim.size()) {
    if (lim[i - 1] > 0 && std::log2(static_cast<double>(lim[i]) / lim[i - 1]) >= 0.245) {
      i++;
    } else if (lim[i] == lim[i - 1]) {
      // Duplicates go first, since the patch checks would keep both copies of a patch border.
      lim.erase(lim.begin() + static_cast<long>(i));
    } else if (!is_patch(lim[i])) {
      lim.erase(lim.begin() + static_cast<long>(i));
    } else if (!is_patch(lim[i - 1])) {
      lim.erase(lim.begin() + static_cast<long>(i - 1));
    } else {
      i++;
    }
  }
  t.lim = std::move(lim);
}

}  // namespace

std::shared_ptr<const AspxTables> NewAspxTables(const AspxConfig& cfg, int xover) {
  auto t = std::make_shared<AspxTables>();
  const int32_t* tmpl = cfg.master_freq_scale == 1 ? tables::kAspxSbgTemplateHighres.data()
                                                   : tables::kAspxSbgTemplateLowres.data();
  const int tmpl_len =
      static_cast<int>(cfg.master_freq_scale == 1 ? tables::kAspxSbgTemplateHighres.size()
                                                  : tables::kAspxSbgTemplateLowres.size());
  const int num_master =
      (cfg.master_freq_scale == 1 ? 22 : 20) - 2 * (cfg.start_freq + cfg.stop_freq);
  if (num_master <= 0) return nullptr;
  const int first = 2 * cfg.start_freq;
  if (first + num_master >= tmpl_len) return nullptr;
  t->master.assign(tmpl + first, tmpl + first + num_master + 1);
  t->sba = t->master.front();
  t->sbz = t->master.back();

  const int nh = num_master - xover;
  if (xover < 0 || nh <= 0) return nullptr;
  t->sig_high.assign(t->master.begin() + xover, t->master.end());
  t->sbx = t->sig_high[0];
  t->num_sb = t->sbz - t->sbx;

  const int nl = nh - nh / 2;
  t->sig_low.resize(nl + 1);
  t->sig_low[0] = t->sig_high[0];
  // With an odd nh the first low band holds one high band and the others two: nh 5 takes high
  // borders 0, 1, 3, 5.
  for (int i = 1; i <= nl; i++) t->sig_low[i] = t->sig_high[nh % 2 == 1 ? 2 * i - 1 : 2 * i];

  int nq = static_cast<int>(
      std::floor(cfg.noise_sbg * std::log2(static_cast<double>(t->sbz) / t->sbx) + 0.5));
  nq = std::clamp(nq, 1, 5);
  t->noise.resize(nq + 1);
  t->noise[0] = t->sig_low[0];
  for (int i = 1, k = 0; i <= nq; i++) {
    // Later bands absorb the remainder: nl 10 and nq 4 give k 2, 4, 7, 10.
    k += (nl - k) / (nq - i + 1);
    t->noise[i] = t->sig_low[k];
  }

  // Must precede BuildLimiter, which reads the patches.
  if (!BuildPatches(*t, cfg.master_freq_scale)) return nullptr;
  BuildLimiter(*t);

  t->high2low.assign(nh, 0);
  t->low2high.assign(nl, 0);
  // For nh 5 this gives high2low 0, 1, 1, 2, 2 and low2high 0, 1, 3.
  for (int j = 0, k = 0; j < nh; j++) {
    if (k + 1 <= nl && t->sig_low[k + 1] == t->sig_high[j]) {
      k++;
      if (k < nl) t->low2high[k] = j;
    }
    t->high2low[j] = k;
  }
  return t;
}

}  // namespace salverin::media::ac4

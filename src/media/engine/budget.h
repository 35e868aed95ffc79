// The disk budget of on-demand session folders: the farm's cache and the media worker's HLS
// sessions keep it by one rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"

namespace salverin::media::engine {

// The total size of the regular files below a folder, links not followed; entries that cannot
// be read are skipped.
int64_t DirBytes(const std::string& dir);

// Removes kept sessions, least recently used first, while `total` exceeds `budget`: of the kept
// sessions (each with `since`, its last access when the sweep began, and `bytes`, its folder's
// size) only those idle for longer than `evict_after` at `now`. `remove` re-checks under its
// owner's locks that the session is still the one kept and unused since (false: skipped) and
// removes it. Gives the total left.
template <typename Kept>
int64_t Evict(std::vector<Kept>& kept, int64_t total, base::Time now, base::Duration evict_after,
              int64_t budget, const std::function<bool(Kept&)>& remove) {
  std::vector<Kept*> candidates;
  for (Kept& k : kept) {
    if (now - k.since > evict_after) candidates.push_back(&k);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Kept* a, const Kept* b) { return a->since < b->since; });
  for (Kept* k : candidates) {
    if (total <= budget) break;
    if (remove(*k)) total -= k->bytes;
  }
  return total;
}

}  // namespace salverin::media::engine

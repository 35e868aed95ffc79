// The catalogue titles related to one title: the film database's recommendations, the overlap
// of rare descriptive features, and small terms for rating and year.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "kavrin/services/recommend/engine.h"
#include "kavrin/services/recommend/feed.h"

namespace kavrin::recommend {

namespace {

// The prefix keeps a genre apart from a keyword of the same name, so both kinds can share one
// weight table.
std::vector<std::string> FeaturesOf(const Entry& e) {
  std::vector<std::string> out;
  out.reserve(e.genres.size() + e.features.size());
  for (const std::string& g : e.genres) out.push_back("genre:" + g);
  out.insert(out.end(), e.features.begin(), e.features.end());
  return out;
}

// A title's features with their weights, each present feature once, and the squared norm.
struct Weighted {
  std::unordered_map<std::string, double> terms;
  double norm2 = 0;
};

// A feature that the weight table lacks gets 0 and so adds nothing to a comparison. The insertion
// reports whether the feature is new, which keeps a repeated one from being added to the norm
// twice.
Weighted WeightedOf(const Entry& e, const std::unordered_map<std::string, double>& weight) {
  Weighted w;
  for (std::string& f : FeaturesOf(e)) {
    auto it = weight.find(f);
    double v = it == weight.end() ? 0 : it->second;
    if (w.terms.try_emplace(std::move(f), v).second) w.norm2 += v * v;
  }
  return w;
}

double Cosine(const Weighted& a, const Weighted& b) {
  // A title without weighted features has a norm of 0; returning here avoids dividing by it.
  if (a.norm2 == 0 || b.norm2 == 0) return 0;
  const Weighted& small = a.terms.size() <= b.terms.size() ? a : b;
  const Weighted& large = &small == &a ? b : a;
  double dot = 0;
  for (const auto& [f, v] : small.terms) {
    if (auto it = large.terms.find(f); it != large.terms.end()) dot += v * it->second;
  }
  return std::max(0.0, dot / std::sqrt(a.norm2 * b.norm2));
}

// The zero character sorts before other characters, so "heat" precedes "heat 2" whatever the ids.
// The id settles equal titles.
std::string SortKey(const Entry& e) {
  return base::text::ToLower(e.sort_title.empty() ? e.title : e.sort_title) + '\0' + e.id;
}

}  // namespace

std::vector<Card> Related(const std::vector<Entry>& catalog,
                          const std::vector<int64_t>& recommended, size_t limit,
                          const Entry& title) {
  std::unordered_map<std::string, double> weight;
  for (const Entry& e : catalog) {
    for (std::string& f : FeaturesOf(e)) weight[std::move(f)] += 1;
  }
  const double n = static_cast<double>(catalog.size());
  // Turns counts into rarity: one title in four gives log(4) = 1.39, while a feature that all
  // titles have gives 0 and stops counting.
  for (auto& [f, count] : weight) count = std::log(n / count);

  std::unordered_map<int64_t, double> rec_score;
  const double m = static_cast<double>(recommended.size());
  for (size_t i = 0; i < recommended.size(); ++i) {
    if (recommended[i] == 0) continue;
    // Four recommendations score 1, 0.75, 0.5 and 0.25. A repeated id keeps its first, highest
    // score.
    rec_score.try_emplace(recommended[i], 1 - static_cast<double>(i) / m);
  }

  const Weighted subject = WeightedOf(title, weight);
  struct Kept {
    const Entry* entry;
    double score;
    std::string key;
  };
  std::vector<Kept> kept;
  for (const Entry& e : catalog) {
    if (e.id == title.id) continue;
    // The same film can be in the catalogue under another id; it must not be related to itself.
    if (title.tmdb_id != 0 && e.tmdb_id == title.tmdb_id) continue;
    double rec = 0;
    bool listed = false;
    if (e.tmdb_id != 0) {
      if (auto it = rec_score.find(e.tmdb_id); it != rec_score.end()) {
        rec = it->second;
        listed = true;
      }
    }
    double sim = Cosine(subject, WeightedOf(e, weight));
    // A recommended title stays even with no feature in common.
    if (sim == 0 && !listed) continue;
    // First recommendation, similarity 0.4, no vote, unknown years: 0.5 + 0.14 + 0.04 + 0.025 =
    // 0.705.
    double score = 0.5 * rec + 0.35 * sim + 0.1 * QualityRating(e) + 0.05 * YearCloseness(title, e);
    kept.push_back({&e, score, SortKey(e)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
  std::vector<Card> out;
  for (size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(ToCard(*kept[i].entry));
  return out;
}

}  // namespace kavrin::recommend

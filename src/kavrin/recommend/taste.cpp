/*
 * Builds a profile's taste from its history and ratings and scores catalogue entries against it.
 * The Engine constructor works in a fixed order: it numbers the tokens and weighs them by rarity,
 * adds up watched and rated titles into taste_, affinity_ and boost_, then stores each entry's
 * taste cosine and exclusion flag. The scoring methods read those tables. A catalogue entry is
 * known by its address inside catalog_, so the pointers in entries_ and liked_ stay valid only
 * while catalog_ is left unchanged.
 */
#include <algorithm>
#include <cmath>

#include "kavrin/recommend/engine.h"

namespace kavrin::recommend {

namespace {

const Vec kEmpty;

// The tokens of an entry: one "genre:" token per genre, then its features.
template <typename Fn>
void ForEachToken(const Entry& e, Fn fn) {
  for (const std::string& g : e.Genres) fn("genre:" + g);
  for (const std::string& f : e.Features) fn(f);
}

// Keeps the strongest source instead of a sum: a film listed by a completed title (0.5) and by a
// liked one (1) ends at 1.
void RaiseBoost(std::unordered_map<int64_t, double>& boost, const Entry& e, double at_least) {
  for (int64_t id : e.Similar) {
    double& b = boost[id];
    b = std::max(b, at_least);
  }
}

}  // namespace

Entry Entry::WithFeatures(const store::MovieFeatures& f) const {
  Entry out = *this;
  out.Features.clear();
  for (const std::string& k : f.Keywords) out.Features.push_back("keyword:" + k);
  for (const std::string& c : f.Cast) out.Features.push_back("cast:" + c);
  for (const std::string& d : f.Directors) out.Features.push_back("director:" + d);
  if (f.Collection) out.Features.push_back("collection:" + *f.Collection);
  out.Similar = f.Recommendations;
  return out;
}

// Features and Similar stay empty here; WithFeatures fills them from the stored features.
Entry MovieEntry(const store::CatalogEntry& m) {
  return Entry{.ID = m.ID,
               .Kind = "movie",
               .Title = m.Title,
               .SortTitle = m.SortTitle,
               .Year = m.Year,
               .PosterPath = m.PosterPath,
               .BackdropPath = m.BackdropPath,
               .LandscapePath = m.LandscapePath,
               .VoteAverage = m.VoteAverage,
               .Genres = m.Genres,
               .AddedAt = m.AddedAt,
               .TMDBID = m.TMDBID,
               .Rating = m.Certification.value_or("")};
}

Entry ShowEntry(const store::ShowCatalogEntry& s) {
  return Entry{.ID = s.ID,
               .Kind = "show",
               .Title = s.Title,
               .SortTitle = s.SortTitle,
               .Year = s.Year,
               .PosterPath = s.PosterPath,
               .BackdropPath = s.BackdropPath,
               .LandscapePath = s.LandscapePath,
               .VoteAverage = s.VoteAverage,
               .Genres = s.Genres,
               .AddedAt = s.AddedAt,
               .Rating = s.Certification.value_or("")};
}

Tuning DefaultTuning() {
  return Tuning{.RowLimit = 20,
                .SimilarRows = 2,
                .GenreRows = 2,
                .TopRatedThreshold = 7.5,
                .AffinityHalfLife = std::chrono::hours(24 * 30),
                .ThumbWeight = 3};
}

double Fraction(const store::WatchProgress& p) {
  if (p.DurationS <= 0) return 0;
  return std::min(p.PositionS / p.DurationS, 1.0);
}

double Clamp(double x, double low, double high) { return std::max(low, std::min(high, x)); }

// Maps votes from 5 to 9.5 onto 0 to 1, so 7.25 gives 0.5. A missing vote gives 0.4, the same as a
// vote of 6.8.
double QualityRating(const Entry& e) {
  if (!e.VoteAverage) return 0.4;
  return Clamp((*e.VoteAverage - 5) / 4.5, 0, 1);
}

// Titles from 1999 and 2009 score 1 - 10/30 = 0.67; at 30 years apart or more the result is 0. An
// unknown year counts as 0.5.
double YearCloseness(const Entry& a, const Entry& b) {
  if (!a.Year || !b.Year) return 0.5;
  return 1 - std::min(std::abs(*a.Year - *b.Year), 30) / 30.0;
}

Engine::Engine(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
               const std::vector<store::Rating>& ratings,
               const std::vector<store::EpisodeCard>& episodes,
               const std::vector<store::EpisodeCard>& latest, base::Time now, Tuning tuning)
    : catalog_(catalog), latest_(latest), now_(now), tuning_(tuning) {
  // Document frequency, per token occurrence.
  std::vector<double> count;
  vecs_.resize(catalog_.size());
  for (size_t i = 0; i < catalog_.size(); ++i) {
    const Entry& e = catalog_[i];
    entries_[e.ID] = &e;
    Vec& v = vecs_[i];
    ForEachToken(e, [&](const std::string& t) {
      auto [it, added] = token_ids_.emplace(t, static_cast<int>(count.size()));
      if (added) count.push_back(0);
      count[it->second] += 1;
      v.tokens.push_back(it->second);
    });
  }
  double n = static_cast<double>(catalog_.size());
  idf_.resize(count.size());
  // With 100 entries, a token seen 10 times weighs ln 10 = 2.30 and one seen 100 times weighs 0,
  // so common tokens hardly count.
  for (size_t i = 0; i < count.size(); ++i) idf_[i] = std::log(n / count[i]);
  taste_.assign(count.size(), 0);
  for (Vec& v : vecs_) {
    // tokens keeps its repeats for Learn; terms needs each id once and in rising order, because
    // Cosine merges two such lists.
    std::vector<int> ids = v.tokens;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int id : ids) {
      v.terms.emplace_back(id, idf_[id]);
      v.norm2 += idf_[id] * idf_[id];
    }
  }
  // Subject looks episodes up here, so this has to come before the history loop.
  for (const store::EpisodeCard& c : episodes) episodes_[c.ID] = c;

  for (const store::WatchProgress& p : history) {
    const Entry* s = Subject(p);
    if (s == nullptr) continue;
    history_.push_back(p);
    // Records come newest first, so try_emplace keeps the newest episode's record for a series.
    if (p.EpisodeID) {
      watched_.try_emplace(s->ID, p);
    } else {
      watched_.insert_or_assign(s->ID, p);
    }
    double w = Weight(p);
    for (const std::string& g : s->Genres) affinity_[g] += w;
    Learn(*s, w);
    if (p.Completed) RaiseBoost(boost_, *s, 0.5);
  }

  std::vector<std::pair<const Entry*, int>> liked;
  for (const store::Rating& r : ratings) {
    auto it = entries_.find(r.ItemID);
    if (it == entries_.end() || it->second->Kind != r.ItemKind) continue;
    const Entry& e = *it->second;
    ratings_[e.ID] = r.Value;
    // Ratings of -1, 1 and 2 give gains of -1, 1 and 3. With a ThumbWeight of 3, a rating of 2
    // adds 9 times the idf to taste_, against 1 times for a title completed just now.
    double gain = r.Value > 0 ? std::pow(2.0, r.Value) - 1 : r.Value;
    for (const std::string& g : e.Genres) affinity_[g] += gain;
    Learn(e, tuning_.ThumbWeight * gain);
    if (r.Value > 0) {
      liked.emplace_back(&e, r.Value);
      RaiseBoost(boost_, e, 1);
    }
  }
  std::stable_sort(liked.begin(), liked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [e, v] : liked) liked_.push_back(e);

  // Weights of 4, 2 and -1 become 1, 0.5 and nothing. If none is positive the map ends empty, and
  // TopGenres counts the catalogue instead.
  double m = 0;
  for (const auto& [g, w] : affinity_) m = std::max(m, w);
  for (auto it = affinity_.begin(); it != affinity_.end();) {
    if (m <= 0 || it->second <= 0) {
      it = affinity_.erase(it);
    } else {
      it->second /= m;
      ++it;
    }
  }
  // Has to follow the last Learn call, since the cosines below divide by this norm and are stored
  // once.
  for (double t : taste_) taste_norm2_ += t * t;
  for (Vec& v : vecs_) v.taste = TasteCosineOf(v);
  canon_.resize(catalog_.size());
  excluded_.assign(catalog_.size(), 0);
  shown_at_.assign(catalog_.size(), 0);
  for (size_t i = 0; i < catalog_.size(); ++i) {
    // When an ID occurs twice, entries_ points at the later entry, so both positions get the same
    // canon_ value and one mark in shown_at_ hides both.
    canon_[i] = PositionOf(*entries_.at(catalog_[i].ID));
    const std::string& id = catalog_[i].ID;
    if (watched_.contains(id) || ratings_.contains(id)) excluded_[i] = 1;
  }
}

// Goes by address, not by ID: a copy of a catalogue entry, or an entry from bare_, gives npos.
size_t Engine::PositionOf(const Entry& e) const {
  if (catalog_.empty() || &e < catalog_.data() || &e >= catalog_.data() + catalog_.size()) {
    return std::string::npos;
  }
  return static_cast<size_t>(&e - catalog_.data());
}

void Engine::Learn(const Entry& e, double w) {
  for (int id : VecOf(e).tokens) taste_[id] += idf_[id] * w;
}

const Entry* Engine::Subject(const store::WatchProgress& p) {
  if (p.EpisodeID) {
    auto ep = episodes_.find(*p.EpisodeID);
    if (ep == episodes_.end()) return nullptr;
    if (auto it = entries_.find(ep->second.ShowID); it != entries_.end()) return it->second;
    // A series missing from the catalogue gets one entry with little more than an id and a title.
    // It has no tokens or genres, so its history moves neither taste_ nor affinity_.
    for (const Entry& b : bare_) {
      if (b.ID == ep->second.ShowID) return &b;
    }
    return &bare_.emplace_back(Entry{.ID = ep->second.ShowID,
                                     .Kind = "show",
                                     .Title = ep->second.show_title,
                                     .SortTitle = ep->second.show_title});
  }
  if (p.MovieID) {
    auto it = entries_.find(*p.MovieID);
    return it == entries_.end() ? nullptr : it->second;
  }
  return nullptr;
}

// A started title counts for at least 0.2 before ageing, and the weight halves with every
// half-life: at 30 days, a film half watched 60 days ago weighs 0.5 * 0.25 = 0.125.
double Engine::Weight(const store::WatchProgress& p) const {
  double c = Fraction(p);
  if (p.Completed) {
    c = 1;
  } else if (p.PositionS > 0) {
    c = std::max(c, 0.2);
  }
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  double age = std::chrono::duration_cast<Hours>(now_ - p.UpdatedAt).count();
  double half = std::chrono::duration_cast<Hours>(tuning_.AffinityHalfLife).count();
  return c * std::pow(0.5, age / half);
}

const Vec& Engine::VecOf(const Entry& e) const {
  size_t i = PositionOf(e);
  return i == std::string::npos ? kEmpty : vecs_[i];
}

// Walks both id-sorted lists once and multiplies only the shared ids. Zero norms return first to
// avoid dividing by zero.
double Engine::Cosine(const Vec& a, const Vec& b) const {
  if (a.norm2 == 0 || b.norm2 == 0) return 0;
  double dot = 0;
  auto i = a.terms.begin();
  auto j = b.terms.begin();
  while (i != a.terms.end() && j != b.terms.end()) {
    if (i->first < j->first) {
      ++i;
    } else if (j->first < i->first) {
      ++j;
    } else {
      dot += i->second * j->second;
      ++i;
      ++j;
    }
  }
  return dot / std::sqrt(a.norm2 * b.norm2);
}

double Engine::Similarity(const Entry& a, const Entry& b) const {
  return std::max(0.0, Cosine(VecOf(a), VecOf(b)));
}

// Falls below 0 when the entry leans towards disliked tokens, and Unwatched then leaves it out.
double Engine::TasteCosineOf(const Vec& v) const {
  if (taste_norm2_ == 0 || v.norm2 == 0) return 0;
  double dot = 0;
  for (const auto& [id, w] : v.terms) dot += taste_[id] * w;
  return dot / std::sqrt(taste_norm2_ * v.norm2);
}

double Engine::TasteCosine(const Entry& e) const { return VecOf(e).taste; }

double Engine::TasteScore(const Entry& e) const { return std::max(0.0, TasteCosine(e)); }

bool Engine::Unwanted(const Entry& e) const {
  return ratings_.contains(e.ID) || TasteCosine(e) < 0;
}

bool Engine::Disliked(const std::string& id) const {
  auto it = ratings_.find(id);
  return it != ratings_.end() && it->second < 0;
}

// Runs from 0 to 1: taste 0.5, a vote of 9.5 and a boost of 0.5 give 0.3 + 0.25 + 0.075 = 0.625.
double Engine::Score(const Entry& e) const {
  double boost = 0;
  if (auto it = boost_.find(e.TMDBID); it != boost_.end()) boost = it->second;
  return 0.6 * TasteScore(e) + 0.25 * QualityRating(e) + 0.15 * boost;
}

// An unknown token gives 0 without being added to token_ids_.
double Engine::Idf(const std::string& token) const {
  auto it = token_ids_.find(token);
  return it == token_ids_.end() ? 0 : idf_[it->second];
}

double Engine::Taste(const std::string& token) const {
  auto it = token_ids_.find(token);
  return it == token_ids_.end() ? 0 : taste_[it->second];
}

}  // namespace kavrin::recommend

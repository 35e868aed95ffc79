/*
 * Turns the catalog, viewing history and ratings into a model of the viewer's taste and scores
 * titles against it. Each title becomes a vector of weighted genre and feature tokens, and each
 * viewing or rating adds its title's tokens to one shared taste vector, with a negative rating
 * pulling the other way. The constructor does all the learning in a fixed order: token weights
 * first, then history and ratings, then the cached cosine of every title with the finished taste.
 * The scoring methods afterwards only read that state.
 */
#include <algorithm>
#include <cmath>

#include "kavrin/services/recommend/engine.h"

namespace kavrin::recommend {

namespace {

const Vec kEmpty;

// The tokens of an entry: one "genre:" token per genre, then its features.
template <typename Fn>
void ForEachToken(const Entry& e, Fn fn) {
  for (const std::string& g : e.genres) fn("genre:" + g);
  for (const std::string& f : e.features) fn(f);
}

// Keeps the strongest reason for a boost rather than adding them up: an id recommended by a
// finished title (0.5) and by a liked one (1) ends at 1, whichever comes first.
void RaiseBoost(std::unordered_map<int64_t, double>& boost, const Entry& e, double at_least) {
  for (int64_t id : e.similar) {
    double& b = boost[id];
    b = std::max(b, at_least);
  }
}

}  // namespace

// Replaces the features and similar ids of the copy instead of adding to them. The prefixes keep
// one name apart in two roles, so a person who acts and directs yields two different tokens.
Entry Entry::WithFeatures(const store::MovieFeatures& f) const {
  Entry out = *this;
  out.features.clear();
  for (const std::string& k : f.keywords) out.features.push_back("keyword:" + k);
  for (const std::string& c : f.cast) out.features.push_back("cast:" + c);
  for (const std::string& d : f.directors) out.features.push_back("director:" + d);
  if (f.collection) out.features.push_back("collection:" + *f.collection);
  out.similar = f.recommendations;
  return out;
}

Entry MovieEntry(const store::CatalogEntry& m) {
  return Entry{.id = m.id,
               .kind = "movie",
               .title = m.title,
               .sort_title = m.sort_title,
               .year = m.year,
               .poster_path = m.poster_path,
               .backdrop_path = m.backdrop_path,
               .landscape_path = m.landscape_path,
               .vote_average = m.vote_average,
               .genres = m.genres,
               .added_at = m.added_at,
               .tmdb_id = m.tmdb_id,
               .rating = m.certification.value_or("")};
}

Entry ShowEntry(const store::ShowCatalogEntry& s) {
  return Entry{.id = s.id,
               .kind = "show",
               .title = s.title,
               .sort_title = s.sort_title,
               .year = s.year,
               .poster_path = s.poster_path,
               .backdrop_path = s.backdrop_path,
               .landscape_path = s.landscape_path,
               .vote_average = s.vote_average,
               .genres = s.genres,
               .added_at = s.added_at,
               .rating = s.certification.value_or("")};
}

Tuning DefaultTuning() {
  return Tuning{.row_limit = 20,
                .similar_rows = 2,
                .genre_rows = 2,
                .top_rated_threshold = 7.5,
                .affinity_half_life = std::chrono::hours(24 * 30),
                .thumb_weight = 3};
}

double Fraction(const store::WatchProgress& p) {
  if (p.duration_s <= 0) return 0;
  return std::min(p.position_s / p.duration_s, 1.0);
}

double Clamp(double x, double low, double high) { return std::max(low, std::min(high, x)); }

// Maps a vote of 5 or less to 0 and 9.5 or more to 1, so 7.25 gives 0.5. A title without a vote
// gets 0.4, the same as a vote of 6.8.
double QualityRating(const Entry& e) {
  if (!e.vote_average) return 0.4;
  return Clamp((*e.vote_average - 5) / 4.5, 0, 1);
}

// Falls in a straight line to 0 at thirty years apart: 1990 and 2005 give 0.5, which is also the
// answer when either year is unknown.
double YearCloseness(const Entry& a, const Entry& b) {
  if (!a.year || !b.year) return 0.5;
  return 1 - std::min(std::abs(*a.year - *b.year), 30) / 30.0;
}

Engine::Engine(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
               const std::vector<store::Rating>& ratings,
               const std::vector<store::EpisodeCard>& episodes,
               const std::vector<store::EpisodeCard>& latest, base::Time now, Tuning tuning,
               const CatalogIndex* index, bool live_only)
    : catalog_(catalog),
      own_entries_(index ? CatalogIndex() : EngineIndex(catalog)),
      entries_(index ? *index : own_entries_),
      latest_(latest),
      now_(now),
      tuning_(tuning) {
  // Document frequency, per token occurrence. The live rows take nothing of the titles' tokens,
  // so an engine for them alone leaves every title without any.
  std::vector<double> count;
  if (!live_only) vecs_.resize(catalog_.size());
  for (size_t i = 0; i < vecs_.size(); ++i) {
    const Entry& e = catalog_[i];
    Vec& v = vecs_[i];
    // Tokens get their ids in order of first appearance, so an id is also the index into count,
    // idf_ and taste_. A token repeated within one title is counted each time and stays repeated
    // in v.tokens.
    ForEachToken(e, [&](const std::string& t) {
      auto [it, added] = token_ids_.emplace(t, static_cast<int>(count.size()));
      if (added) count.push_back(0);
      count[it->second] += 1;
      v.tokens.push_back(it->second);
    });
  }
  double n = static_cast<double>(catalog_.size());
  idf_.resize(count.size());
  // A rarer token weighs more: among 100 titles, one seen 10 times gets log 10, about 2.3, and one
  // seen 100 times gets 0.
  for (size_t i = 0; i < count.size(); ++i) idf_[i] = std::log(n / count[i]);
  taste_.assign(count.size(), 0);
  for (Vec& v : vecs_) {
    // The terms hold each token once and in ascending id order, which the merge in Cosine relies
    // on.
    std::vector<int> ids = v.tokens;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int id : ids) {
      v.terms.emplace_back(id, idf_[id]);
      v.norm2 += idf_[id] * idf_[id];
    }
  }
  // This has to be filled before the history is read, because Subject finds the show of a viewing
  // through it.
  for (const store::EpisodeCard& c : episodes) episodes_[c.id] = c;

  for (const store::WatchProgress& p : history) {
    const Entry* s = Subject(p);
    if (s == nullptr) continue;
    history_.push_back(p);
    // For a show the first viewing in the order of history stays, while for a movie a later record
    // replaces an earlier one.
    if (p.episode_id) {
      watched_.try_emplace(s->id, p);
    } else {
      watched_.insert_or_assign(s->id, p);
    }
    double w = Weight(p);
    for (const std::string& g : s->genres) affinity_[g] += w;
    Learn(*s, w);
    if (p.completed) RaiseBoost(boost_, *s, 0.5);
  }

  std::vector<std::pair<const Entry*, int>> liked;
  for (const store::Rating& r : ratings) {
    auto it = entries_.find(r.item_id);
    // An id that now belongs to another kind of title is skipped, so the rating does not pass to
    // the wrong one.
    if (it == entries_.end() || it->second->kind != r.item_kind) continue;
    const Entry& e = *it->second;
    ratings_[e.id] = r.value;
    // Ratings of 1 and 2 gain 1 and 3, and a negative one counts as it stands. The genre affinity
    // takes this gain directly, while the tokens take it times thumb_weight: 3 and 9 with the
    // default tuning.
    double gain = r.value > 0 ? std::pow(2.0, r.value) - 1 : r.value;
    for (const std::string& g : e.genres) affinity_[g] += gain;
    Learn(e, tuning_.thumb_weight * gain);
    if (r.value > 0) {
      liked.emplace_back(&e, r.value);
      RaiseBoost(boost_, e, 1);
    }
  }
  // The highest ratings come first, and equal ones keep the order in which they were passed in.
  std::stable_sort(liked.begin(), liked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [e, v] : liked) liked_.push_back(e);

  // Scales the affinities so that the favourite genre is 1 and drops those not above zero: Drama
  // 4, Comedy 1 and Horror -1 become 1, 0.25 and nothing. If no genre is above zero the map ends
  // up empty.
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
  // The norm and the cached cosines are valid only once every Learn call is done; a later change
  // to taste_ would leave both out of date.
  for (double t : taste_) taste_norm2_ += t * t;
  for (Vec& v : vecs_) v.taste = TasteCosineOf(v);
  if (live_only) return;
  canon_.resize(catalog_.size());
  excluded_.assign(catalog_.size(), 0);
  shown_at_.assign(catalog_.size(), 0);
  for (size_t i = 0; i < catalog_.size(); ++i) {
    // Entries that share an id all map to the position of the one the index holds. The at call
    // throws for an id missing from the index, so an index passed in must cover the whole catalog.
    canon_[i] = PositionOf(*entries_.at(catalog_[i].id));
    const std::string& id = catalog_[i].id;
    if (watched_.contains(id) || ratings_.contains(id)) excluded_[i] = 1;
  }
}

// Goes by address, not by id, so a copy of a catalog entry has no position. VecOf then returns the
// empty vector for it, and its cosines are 0.
size_t Engine::PositionOf(const Entry& e) const {
  if (catalog_.empty() || &e < catalog_.data() || &e >= catalog_.data() + catalog_.size()) {
    return std::string::npos;
  }
  return static_cast<size_t>(&e - catalog_.data());
}

void Engine::Learn(const Entry& e, double w) {
  for (int id : VecOf(e).tokens) taste_[id] += idf_[id] * w;
}

// An episode stands for its show. A show that is not in the catalog gets one bare entry, reused
// for its later episodes; it counts as watched but has neither genres nor tokens, so it teaches
// nothing about taste.
const Entry* Engine::Subject(const store::WatchProgress& p) {
  if (p.episode_id) {
    auto ep = episodes_.find(*p.episode_id);
    if (ep == episodes_.end()) return nullptr;
    if (auto it = entries_.find(ep->second.show_id); it != entries_.end()) return it->second;
    for (const Entry& b : bare_) {
      if (b.id == ep->second.show_id) return &b;
    }
    return &bare_.emplace_back(Entry{.id = ep->second.show_id,
                                     .kind = "show",
                                     .title = ep->second.show_title,
                                     .sort_title = ep->second.show_title});
  }
  if (p.movie_id) {
    auto it = entries_.find(*p.movie_id);
    return it == entries_.end() ? nullptr : it->second;
  }
  return nullptr;
}

// A completed viewing counts as 1 and a begun one as at least 0.2, halved for each half-life of
// age. With a half-life of 30 days, half a movie seen 60 days ago weighs 0.5 * 0.25 = 0.125.
double Engine::Weight(const store::WatchProgress& p) const {
  double c = Fraction(p);
  if (p.completed) {
    c = 1;
  } else if (p.position_s > 0) {
    c = std::max(c, 0.2);
  }
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  double age = std::chrono::duration_cast<Hours>(now_ - p.updated_at).count();
  double half = std::chrono::duration_cast<Hours>(tuning_.affinity_half_life).count();
  return c * std::pow(0.5, age / half);
}

const Vec& Engine::VecOf(const Entry& e) const {
  size_t i = PositionOf(e);
  return i >= vecs_.size() ? kEmpty : vecs_[i];
}

double Engine::Cosine(const Vec& a, const Vec& b) const {
  // A title without tokens, or with only zero-weight ones, has norm 0 and would lead to a division
  // by zero below.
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

double Engine::TasteCosineOf(const Vec& v) const {
  if (taste_norm2_ == 0 || v.norm2 == 0) return 0;
  double dot = 0;
  for (const auto& [id, w] : v.terms) dot += taste_[id] * w;
  return dot / std::sqrt(taste_norm2_ * v.norm2);
}

double Engine::TasteCosine(const Entry& e) const { return VecOf(e).taste; }

double Engine::TasteScore(const Entry& e) const { return std::max(0.0, TasteCosine(e)); }

// A rating of either sign makes a title unwanted, as does a taste that points away from it. This
// needs the signed cosine, since TasteScore cuts negative values to 0.
bool Engine::Unwanted(const Entry& e) const {
  return ratings_.contains(e.id) || TasteCosine(e) < 0;
}

bool Engine::Disliked(const std::string& id) const {
  auto it = ratings_.find(id);
  return it != ratings_.end() && it->second < 0;
}

double Engine::Score(const Entry& e) const {
  double boost = 0;
  if (auto it = boost_.find(e.tmdb_id); it != boost_.end()) boost = it->second;
  return 0.6 * TasteScore(e) + 0.25 * QualityRating(e) + 0.15 * boost;
}

double Engine::Idf(const std::string& token) const {
  auto it = token_ids_.find(token);
  return it == token_ids_.end() ? 0 : idf_[it->second];
}

double Engine::Taste(const std::string& token) const {
  auto it = token_ids_.find(token);
  return it == token_ids_.end() ? 0 : taste_[it->second];
}

}  // namespace kavrin::recommend

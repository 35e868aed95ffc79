// The taste profile of one Home request: built from the catalogue, the history and the ratings,
// used to score and rank titles, then dropped.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavrin/services/recommend/recommend.h"

namespace kavrin::recommend {

// An entry's tokens as sorted distinct token numbers with their idf, and the squared norm.
struct Vec {
  std::vector<int> tokens;  // every occurrence, in token order
  std::vector<std::pair<int, double>> terms;
  double norm2 = 0;
  double taste = 0;  // cosine with the taste, once it is learnt
};

// One title during ranking.
struct Scored {
  const Entry* entry;
  double score;
};

class Engine {
 public:
  Engine(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
         const std::vector<store::Rating>& ratings, const std::vector<store::EpisodeCard>& episodes,
         const std::vector<store::EpisodeCard>& latest, base::Time now, Tuning tuning,
         const CatalogIndex* index = nullptr, bool live_only = false);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- taste ----
  const Entry* Subject(const store::WatchProgress& p);
  double Weight(const store::WatchProgress& p) const;
  double Similarity(const Entry& a, const Entry& b) const;
  double TasteScore(const Entry& e) const;
  bool Unwanted(const Entry& e) const;
  bool Disliked(const std::string& id) const;
  double Score(const Entry& e) const;
  double Idf(const std::string& token) const;
  double Taste(const std::string& token) const;
  const std::map<std::string, double>& Affinity() const { return affinity_; }
  const std::vector<const Entry*>& Liked() const { return liked_; }
  const std::vector<store::WatchProgress>& History() const { return history_; }
  const std::unordered_map<std::string, store::WatchProgress>& Watched() const { return watched_; }

  // ---- rows ----
  std::vector<Row> BecauseYouLiked();
  std::vector<Row> BecauseYouWatched();
  Row TopPicks();
  std::vector<Row> GenreRows();
  Row TopRated();
  Row RecentlyAdded();
  std::vector<std::string> TopGenres() const;
  std::vector<const Entry*> Diversify(std::vector<Scored> ranked, size_t limit) const;

  // ---- continue watching ----
  void Follow(const std::vector<store::ShowEpisodeCard>& lineup,
              const std::vector<store::WatchProgress>& progress);
  void Hide(const store::ContinueHide& h);
  Row ContinueWatching();
  Row LatestEpisodes();

 private:
  using ScoreFunc = std::function<double(const Entry&)>;
  const Vec& VecOf(const Entry& e) const;
  // The catalogue position of an entry of the catalogue, or npos.
  size_t PositionOf(const Entry& e) const;
  double Cosine(const Vec& a, const Vec& b) const;
  double TasteCosine(const Entry& e) const;
  double TasteCosineOf(const Vec& v) const;
  void Learn(const Entry& e, double w);
  std::vector<const Entry*> Unwatched() const;
  std::vector<Card> Rank(const std::vector<const Entry*>& candidates, const ScoreFunc& score,
                         bool diversify) const;
  Row Personalised(std::string id, std::string title, const ScoreFunc& score);
  const store::ShowEpisodeCard* NextEpisode(const store::EpisodeCard& e) const;
  base::Time NewestAfter(const store::EpisodeCard& e) const;
  bool HiddenSince(const std::string& kind, const std::string& id, base::Time t) const;
  bool Stale(base::Time t) const;

  const std::vector<Entry>& catalog_;
  CatalogIndex own_entries_;     // when the caller gave no index
  const CatalogIndex& entries_;  // the last entry of each id
  std::vector<Vec> vecs_;        // by catalogue position
  std::vector<size_t> canon_;    // catalogue position of the entry that holds each id
  std::vector<char> excluded_;   // by canonical position: watched or rated
  std::vector<char> shown_at_;   // by canonical position: placed in a personal row
  std::deque<Entry> bare_;       // series named by the history but not in the catalogue
  std::unordered_map<std::string, int> token_ids_;
  std::vector<double> idf_;    // by token number
  std::vector<double> taste_;  // by token number
  double taste_norm2_ = 0;
  std::unordered_map<std::string, store::EpisodeCard> episodes_;
  std::vector<store::EpisodeCard> latest_;
  std::unordered_map<std::string, std::vector<store::ShowEpisodeCard>> lineup_;
  std::unordered_map<std::string, store::WatchProgress> progress_;
  std::unordered_map<std::string, base::Time> hidden_;
  std::vector<store::WatchProgress> history_;
  std::unordered_map<std::string, store::WatchProgress> watched_;
  std::map<std::string, double> affinity_;
  std::unordered_map<std::string, int> ratings_;
  std::vector<const Entry*> liked_;
  std::unordered_map<int64_t, double> boost_;
  std::unordered_set<std::string> shown_;
  base::Time now_;
  Tuning tuning_;
};

// Shared rules.
double Fraction(const store::WatchProgress& p);
double Clamp(double x, double low, double high);
double QualityRating(const Entry& e);
double YearCloseness(const Entry& a, const Entry& b);
Card ToCard(const Entry& e);
bool Finished(const store::WatchProgress& p);
bool Started(const store::WatchProgress& p);
std::vector<store::WatchProgress> LatestFirst(const std::vector<store::WatchProgress>& list);
bool ShowOrderLess(const store::Episode& a, const store::Episode& b);
Card EpisodeCardOf(const store::EpisodeCard& e);
Card ShowEpisodeCardOf(const store::EpisodeCard& e);
Card NextEpisodeCardOf(const store::EpisodeCard& e);
Progress ProgressOf(const store::WatchProgress& p);
std::string EpisodeSubtitle(const store::EpisodeCard& e);

}  // namespace kavrin::recommend

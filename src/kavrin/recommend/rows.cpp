/*
 * Turns the engine's scores into rows of cards. The personal rows pass through Personalised, which
 * takes the entries from Unwatched, has Rank score, sort and thin them, and marks the chosen
 * titles in shown_at_ so that later personal rows leave them out. Rows built first therefore get
 * first choice. TopRated and RecentlyAdded call Rank directly: they neither look at those marks
 * nor set them, so they can repeat titles from above. A score of 0 or less keeps an entry out of a
 * row.
 */
#include <algorithm>
#include <cmath>

#include "kavrin/recommend/engine.h"

namespace kavrin::recommend {

namespace {

std::vector<std::string> FirstTwo(const std::vector<std::string>& genres) {
  return std::vector<std::string>(genres.begin(),
                                  genres.begin() + std::min<size_t>(2, genres.size()));
}

bool HasGenre(const Entry& e, const std::string& g) {
  return std::find(e.Genres.begin(), e.Genres.end(), g) != e.Genres.end();
}

}  // namespace

// Leaves Progress, Watched and the clip fields at their defaults; Build fills in Watched for
// films.
Card ToCard(const Entry& e) {
  return Card{.ID = e.ID,
              .Kind = e.Kind,
              .Title = e.Title,
              .SortTitle = e.SortTitle,
              .Year = e.Year,
              .PosterPath = e.PosterPath,
              .BackdropPath = e.BackdropPath,
              .LandscapePath = e.LandscapePath,
              .VoteAverage = e.VoteAverage,
              .Rating = e.Rating,
              .Genres = FirstTwo(e.Genres)};
}

Row LibraryRow(std::string id, std::string title, const std::vector<Entry>& entries) {
  Row r{.ID = std::move(id), .Title = std::move(title)};
  for (const Entry& e : entries) r.Items.push_back(ToCard(e));
  return r;
}

// With the rows continue, latest and picks, the new ones go in at index 2; with neither leading
// row they go in at 0. rows must not be this object's own Rows, as vector::insert can't take a
// range from itself.
void Home::InsertAfterLeading(const std::vector<Row>& rows) {
  size_t lead = 0;
  while (lead < Rows.size() && (Rows[lead].ID == "continue" || Rows[lead].ID == "latest")) ++lead;
  Rows.insert(Rows.begin() + static_cast<std::ptrdiff_t>(lead), rows.begin(), rows.end());
}

std::vector<const Entry*> Engine::Unwatched() const {
  std::vector<const Entry*> out;
  for (size_t i = 0; i < catalog_.size(); ++i) {
    const Entry& e = catalog_[i];
    // Watched or rated titles, titles already placed in a personal row (by their id) and titles
    // the taste leans away from.
    if (excluded_[i] || shown_at_[canon_[i]] || TasteCosine(e) < 0) continue;
    out.push_back(&e);
  }
  return out;
}

// Picks greedily, one entry per round, and lowers the value of the remaining entries that share
// the genre or kind number of earlier picks. An entry scored 0.9 whose genre and kind numbers were
// each picked once is worth 0.9 * 0.85 * 0.92 = 0.70 and loses to one scored 0.75 with unused
// numbers. pool must arrive sorted by falling score, as Rank leaves it.
std::vector<const Entry*> Engine::Diversify(std::vector<Scored> pool, size_t limit) const {
  // Primary genres and kinds as small numbers, and the penalty factors by count.
  std::unordered_map<std::string_view, int> genre_ids, kind_ids;
  struct Item {
    const Entry* entry;
    double score;
    int genre, kind;
  };
  std::vector<Item> items;
  items.reserve(pool.size());
  for (const Scored& s : pool) {
    std::string_view primary = s.entry->Genres.empty() ? "" : s.entry->Genres.front();
    int g = genre_ids.try_emplace(primary, static_cast<int>(genre_ids.size())).first->second;
    int k = kind_ids.try_emplace(s.entry->Kind, static_cast<int>(kind_ids.size())).first->second;
    items.push_back({s.entry, s.score, g, k});
  }
  std::vector<int> genre_count(genre_ids.size()), kind_count(kind_ids.size());
  std::vector<double> genre_factor = {1}, kind_factor = {1};
  std::vector<const Entry*> out;
  while (out.size() < limit && !items.empty()) {
    while (genre_factor.size() <= out.size()) genre_factor.push_back(genre_factor.back() * 0.85);
    while (kind_factor.size() <= out.size()) kind_factor.push_back(kind_factor.back() * 0.92);
    size_t best = 0;
    double best_value = -1;
    for (size_t i = 0; i < items.size(); ++i) {
      // The pool stays in falling score order and the factors are at most 1: an entry whose score
      // is not above the best value found cannot beat it, and neither can any after it.
      if (i > 0 && items[i].score <= best_value) break;
      double v = items[i].score * genre_factor[genre_count[items[i].genre]] *
                 kind_factor[kind_count[items[i].kind]];
      if (i == 0 || v > best_value) {
        best = i;
        best_value = v;
      }
    }
    out.push_back(items[best].entry);
    ++genre_count[items[best].genre];
    ++kind_count[items[best].kind];
    // erase keeps the order of the rest, which the early break above relies on.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return out;
}

std::vector<Card> Engine::Rank(const std::vector<const Entry*>& candidates, const ScoreFunc& score,
                               bool diversify) const {
  std::vector<Scored> list;
  for (const Entry* e : candidates) {
    double s = score(*e);
    if (s > 0) list.push_back({e, s});
  }
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->SortTitle < b.entry->SortTitle;
  });
  // A negative RowLimit would turn into a huge size_t, so it is raised to 0 first.
  size_t limit = static_cast<size_t>(std::max(tuning_.RowLimit, 0));
  std::vector<const Entry*> picked;
  if (diversify) {
    picked = Diversify(std::move(list), limit);
  } else {
    for (size_t i = 0; i < list.size() && i < limit; ++i) picked.push_back(list[i].entry);
  }
  std::vector<Card> cards;
  for (const Entry* e : picked) cards.push_back(ToCard(*e));
  return cards;
}

Row Engine::Personalised(std::string id, std::string title, const ScoreFunc& score) {
  Row r{.ID = std::move(id), .Title = std::move(title)};
  r.Items = Rank(Unwatched(), score, true);
  for (const Card& c : r.Items) shown_at_[canon_[PositionOf(*entries_.at(c.ID))]] = 1;
  return r;
}

std::vector<Row> Engine::BecauseYouLiked() {
  std::vector<Row> rows;
  for (const Entry* s : liked_) {
    // Counts only the rows that were kept, so a subject without matches does not use up a place.
    if (static_cast<int>(rows.size()) >= tuning_.SimilarRows) break;
    std::string marker = "because-" + s->ID;
    if (!shown_.insert(marker).second) continue;
    std::string title =
        (ratings_.at(s->ID) == 2 ? "Because you love " : "Because you liked ") + s->Title;
    Row r = Personalised("liked-" + s->ID, std::move(title), [&](const Entry& c) {
      double in = std::find(s->Similar.begin(), s->Similar.end(), c.TMDBID) != s->Similar.end();
      double sim = Similarity(*s, c);
      // Without this test the quality term alone would give unrelated titles a score above 0. For
      // a listed title with similarity 0.5 and a vote of 9.5 the sum below is 0.3 + 0.25 + 0.15 =
      // 0.70.
      if (sim == 0 && in == 0) return 0.0;
      return 0.6 * sim + 0.25 * in + 0.15 * QualityRating(c);
    });
    if (!r.Items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<Row> Engine::BecauseYouWatched() {
  std::vector<Row> rows;
  for (const store::WatchProgress& p : history_) {
    if (static_cast<int>(rows.size()) >= tuning_.SimilarRows) break;
    const Entry* s = Subject(p);
    if (s == nullptr || s->Genres.empty() || Disliked(s->ID)) continue;
    std::string marker = "because-" + s->ID;
    if (shown_.contains(marker)) continue;
    // The marker is set only after this test, so an episode left at 5% does not block a row from
    // an older, finished episode of the same series.
    if (!p.Completed && Fraction(p) < 0.1) continue;
    shown_.insert(marker);
    Row r =
        Personalised("because-" + s->ID, "Because you watched " + s->Title, [&](const Entry& c) {
          double sim = Similarity(*s, c);
          if (sim == 0) return 0.0;
          return 0.6 * sim + 0.25 * QualityRating(c) + 0.15 * YearCloseness(*s, c);
        });
    if (!r.Items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

Row Engine::TopPicks() {
  // Without history or likes the row comes back empty, and Build drops it.
  if (history_.empty() && liked_.empty()) return Row{.ID = "picks", .Title = "Top picks for you"};
  return Personalised("picks", "Top picks for you", [&](const Entry& c) {
    auto b = boost_.find(c.TMDBID);
    if (TasteScore(c) == 0 && (b == boost_.end() || b->second == 0)) return 0.0;
    return Score(c);
  });
}

// Uses the profile's positive genre weights or, when there are none, how many catalogue titles
// carry each genre; seen counts a genre once per title. Equal weights are ordered by name.
std::vector<std::string> Engine::TopGenres() const {
  std::map<std::string, double> weights = affinity_;
  if (weights.empty()) {
    for (const Entry& e : catalog_) {
      std::vector<std::string> seen;
      for (const std::string& g : e.Genres) {
        if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
        seen.push_back(g);
        weights[g] += 1;
      }
    }
  }
  std::vector<std::pair<std::string, double>> list(weights.begin(), weights.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size() && static_cast<int>(i) < tuning_.GenreRows; ++i) {
    out.push_back(list[i].first);
  }
  return out;
}

std::vector<Row> Engine::GenreRows() {
  std::vector<Row> rows;
  for (const std::string& g : TopGenres()) {
    // The 0.01 lets a matching title with a Score of 0, such as one with a vote of 5 and no taste
    // or boost, still pass Rank.
    Row r = Personalised("genre-" + g, g,
                         [&](const Entry& c) { return HasGenre(c, g) ? Score(c) + 0.01 : 0.0; });
    if (!r.Items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

Row Engine::TopRated() {
  std::vector<const Entry*> candidates;
  for (const Entry& e : catalog_) {
    auto w = watched_.find(e.ID);
    // Unlike the personal rows, this one keeps titles that are rated up or started but not
    // completed.
    if (w != watched_.end() && w->second.Completed) continue;
    if (Disliked(e.ID) || !e.VoteAverage || *e.VoteAverage < tuning_.TopRatedThreshold) continue;
    candidates.push_back(&e);
  }
  return Row{.ID = "top-rated",
             .Title = "Top rated",
             .Items = Rank(
                 candidates, [](const Entry& e) { return *e.VoteAverage; }, false)};
}

// The score is AddedAt in whole seconds since the epoch, so the newest comes first and titles
// added within the same second are ordered by SortTitle. An entry with the default AddedAt scores
// 0 and is left out.
Row Engine::RecentlyAdded() {
  std::vector<const Entry*> candidates;
  for (const Entry& e : catalog_) candidates.push_back(&e);
  return Row{.ID = "recent",
             .Title = "Recently added",
             .Items = Rank(
                 candidates,
                 [](const Entry& e) {
                   return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  e.AddedAt.time_since_epoch())
                                                  .count());
                 },
                 false)};
}

}  // namespace kavrin::recommend

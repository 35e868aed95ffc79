/*
 * Turns the engine's scores into rows of cards. The personal rows share one path: Personalised
 * takes the candidates from Unwatched, has Rank score, sort and diversify them, then marks the
 * chosen titles as shown. Since the next call to Unwatched skips those marks, the order in which
 * rows are built decides which row gets a title. TopRated and RecentlyAdded go through the whole
 * catalogue instead and neither read nor set the marks, so they can repeat titles from personal
 * rows.
 */
#include <algorithm>
#include <cmath>

#include "kavrin/services/recommend/engine.h"

namespace kavrin::recommend {

namespace {

std::vector<std::string> FirstTwo(const std::vector<std::string>& genres) {
  return std::vector<std::string>(genres.begin(),
                                  genres.begin() + std::min<size_t>(2, genres.size()));
}

bool HasGenre(const Entry& e, const std::string& g) {
  return std::find(e.genres.begin(), e.genres.end(), g) != e.genres.end();
}

}  // namespace

Card ToCard(const Entry& e) {
  return Card{.id = e.id,
              .kind = e.kind,
              .title = e.title,
              .sort_title = e.sort_title,
              .year = e.year,
              .poster_path = e.poster_path,
              .backdrop_path = e.backdrop_path,
              .landscape_path = e.landscape_path,
              .vote_average = e.vote_average,
              .rating = e.rating,
              .genres = FirstTwo(e.genres)};
}

// Keeps the order of the entries and applies no limit or filter, unlike the rows that go through
// Rank.
Row LibraryRow(std::string id, std::string title, const std::vector<Entry>& entries) {
  Row r{.id = std::move(id), .title = std::move(title)};
  for (const Entry& e : entries) r.items.push_back(ToCard(e));
  return r;
}

// A "continue" or "latest" row further down is not leading, as the scan stops at the first other
// row. The extra rows must not be this Home's own list, because a vector can't insert a range of
// itself.
void Home::InsertAfterLeading(const std::vector<Row>& extra) {
  size_t lead = 0;
  while (lead < rows.size() && (rows[lead].id == "continue" || rows[lead].id == "latest")) ++lead;
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(lead), extra.begin(), extra.end());
}

// Has to be called afresh for each row, since the marks change after every personal row. The
// pointers lead into catalog_, and the result keeps its order.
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

// Takes the best remaining entry again and again, with scores lowered for genres and kinds already
// chosen. The pool must come in falling score order, or the early exit from the search would miss
// better entries.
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
    std::string_view primary = s.entry->genres.empty() ? "" : s.entry->genres.front();
    int g = genre_ids.try_emplace(primary, static_cast<int>(genre_ids.size())).first->second;
    int k = kind_ids.try_emplace(s.entry->kind, static_cast<int>(kind_ids.size())).first->second;
    items.push_back({s.entry, s.score, g, k});
  }
  std::vector<int> genre_count(genre_ids.size()), kind_count(kind_ids.size());
  // The index is the number of entries already taken from that genre or kind, so the first one
  // costs nothing and the third of a genre is multiplied by 0.85 * 0.85 = 0.7225.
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
      // Strictly greater, so that of equal values the earlier entry wins and the sorted order
      // settles ties.
      if (i == 0 || v > best_value) {
        best = i;
        best_value = v;
      }
    }
    out.push_back(items[best].entry);
    ++genre_count[items[best].genre];
    ++kind_count[items[best].kind];
    // Erasing keeps the rest in score order. Swapping with the last item would be quicker but
    // would break the early exit above.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return out;
}

std::vector<Card> Engine::Rank(const std::vector<const Entry*>& candidates, const ScoreFunc& score,
                               bool diversify) const {
  std::vector<Scored> list;
  for (const Entry* e : candidates) {
    double s = score(*e);
    // A score of 0 is how the score functions reject a title, so a row may end up with fewer cards
    // than the limit, or none.
    if (s > 0) list.push_back({e, s});
  }
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->sort_title < b.entry->sort_title;
  });
  // A negative limit becomes 0 here; cast directly it would turn into a huge unsigned number.
  size_t limit = static_cast<size_t>(std::max(tuning_.row_limit, 0));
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

// Not const, because it claims the titles it returns. Marks are set through canon_, so entries
// with the same id count as one title.
Row Engine::Personalised(std::string id, std::string title, const ScoreFunc& score) {
  Row r{.id = std::move(id), .title = std::move(title)};
  r.items = Rank(Unwatched(), score, true);
  for (const Card& c : r.items) shown_at_[canon_[PositionOf(*entries_.at(c.id))]] = 1;
  return r;
}

// The row limit counts rows with items, so a liked title without matches doesn't use up a place.
std::vector<Row> Engine::BecauseYouLiked() {
  std::vector<Row> rows;
  for (const Entry* s : liked_) {
    if (static_cast<int>(rows.size()) >= tuning_.similar_rows) break;
    std::string marker = "because-" + s->id;
    // BecauseYouWatched uses the same marker, so one title can't seed both a liked and a watched
    // row. The marker stays even if the row turns out empty.
    if (!shown_.insert(marker).second) continue;
    std::string title =
        (ratings_.at(s->id) == 2 ? "Because you love " : "Because you liked ") + s->title;
    Row r = Personalised("liked-" + s->id, std::move(title), [&](const Entry& c) {
      // Becomes 1 or 0. A title on the seed's list qualifies without any shared feature:
      // similarity 0, listed, no vote gives 0.25 + 0.15 * 0.4 = 0.31.
      double in = std::find(s->similar.begin(), s->similar.end(), c.tmdb_id) != s->similar.end();
      double sim = Similarity(*s, c);
      if (sim == 0 && in == 0) return 0.0;
      return 0.6 * sim + 0.25 * in + 0.15 * QualityRating(c);
    });
    if (!r.items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<Row> Engine::BecauseYouWatched() {
  std::vector<Row> rows;
  for (const store::WatchProgress& p : history_) {
    if (static_cast<int>(rows.size()) >= tuning_.similar_rows) break;
    const Entry* s = Subject(p);
    if (s == nullptr || s->genres.empty() || Disliked(s->id)) continue;
    std::string marker = "because-" + s->id;
    if (shown_.contains(marker)) continue;
    if (!p.completed && Fraction(p) < 0.1) continue;
    // Set after the tenth has been checked: several records can have the same subject, such as
    // episodes of one show, and one barely begun must not block a later one that was watched
    // further.
    shown_.insert(marker);
    Row r =
        Personalised("because-" + s->id, "Because you watched " + s->title, [&](const Entry& c) {
          double sim = Similarity(*s, c);
          if (sim == 0) return 0.0;
          return 0.6 * sim + 0.25 * QualityRating(c) + 0.15 * YearCloseness(*s, c);
        });
    if (!r.items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

Row Engine::TopPicks() {
  if (history_.empty() && liked_.empty()) return Row{.id = "picks", .title = "Top picks for you"};
  return Personalised("picks", "Top picks for you", [&](const Entry& c) {
    auto b = boost_.find(c.tmdb_id);
    // Needs a link to the taste or a boost; without either, 0 makes Rank drop the title.
    if (TasteScore(c) == 0 && (b == boost_.end() || b->second == 0)) return 0.0;
    return Score(c);
  });
}

std::vector<std::string> Engine::TopGenres() const {
  std::map<std::string, double> weights = affinity_;
  // Without any affinity the most common genres stand in, counted as titles per genre. The list of
  // seen genres keeps an entry that repeats one from counting twice.
  if (weights.empty()) {
    for (const Entry& e : catalog_) {
      std::vector<std::string> seen;
      for (const std::string& g : e.genres) {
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
  for (size_t i = 0; i < list.size() && static_cast<int>(i) < tuning_.genre_rows; ++i) {
    out.push_back(list[i].first);
  }
  return out;
}

// Genres run from strongest to weakest, and a title with two of them goes to the first row that
// picks it.
std::vector<Row> Engine::GenreRows() {
  std::vector<Row> rows;
  for (const std::string& g : TopGenres()) {
    Row r = Personalised("genre-" + g, g,
                         [&](const Entry& c) { return HasGenre(c, g) ? Score(c) + 0.01 : 0.0; });
    if (!r.items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

Row Engine::TopRated() {
  std::vector<const Entry*> candidates;
  for (const Entry& e : catalog_) {
    auto w = watched_.find(e.id);
    // Titles begun but not finished remain.
    if (w != watched_.end() && w->second.completed) continue;
    if (Disliked(e.id) || !e.vote_average || *e.vote_average < tuning_.top_rated_threshold)
      continue;
    candidates.push_back(&e);
  }
  return Row{.id = "top-rated",
             .title = "Top rated",
             .items = Rank(
                 candidates, [](const Entry& e) { return *e.vote_average; }, false)};
}

Row Engine::RecentlyAdded() {
  std::vector<const Entry*> candidates;
  for (const Entry& e : catalog_) candidates.push_back(&e);
  return Row{.id = "recent",
             .title = "Recently added",
             .items = Rank(
                 candidates,
                 [](const Entry& e) {
                   // Later times give larger scores, so the newest comes first, and titles added
                   // in the same second go by sort title. A time at or before the epoch scores no
                   // more than 0 and is dropped by Rank.
                   return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  e.added_at.time_since_epoch())
                                                  .count());
                 },
                 false)};
}

}  // namespace kavrin::recommend

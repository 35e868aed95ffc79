/*
 * Decides what a viewer can go on with and builds the cards for it. Follow supplies the episode
 * order and the viewing state of each episode, and Hide the titles the viewer put away; both must
 * run before the rows are built, as ContinueWatching and LatestEpisodes read what they store.
 * ContinueWatching walks the history from the latest viewing back, lets the first begun one decide
 * for each title, and offers either that viewing or, once it is finished, the next episode. The
 * free functions hold the shared rules for begun, finished and episode order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "kavrin/services/recommend/engine.h"

namespace kavrin::recommend {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

bool Special(const store::Episode& e) { return e.season_number == 0; }

// "Mar 7, 2024" for "2024-03-07"; empty when the text is no calendar day.
std::string ShortDate(const std::optional<std::string>& date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!date || date->size() < 10) return "";
  const std::string& s = *date;
  int y = 0, m = 0, d = 0;
  // Reading stops after the day, so a full timestamp such as "2024-03-07T10:00" gives the same
  // text as the plain date.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return "";
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Turns away days such as February 30, and also keeps the month within 1 to 12 for the array
  // lookup below.
  if (!ymd.ok()) return "";
  return fmt::format("{} {}, {:04d}", kMonths[m - 1], d, y);
}

bool DatedSource(const std::string& source) { return source == "guide" || source == "youtube"; }

}  // namespace

bool Finished(const store::WatchProgress& p) { return p.completed || Fraction(p) >= 0.95; }

// A viewing counts as begun after a minute. A title shorter than ten minutes is begun after a
// tenth of it, so that a short episode or clip left part way is one to go on with too; never
// before the five seconds from which playing resumes.
bool Started(const store::WatchProgress& p) {
  constexpr double kBegunS = 60;
  constexpr double kResumesS = 5;
  double enough = kBegunS;
  // A clip of 300 seconds is begun after 30, one of 20 seconds after 5 and a film of two hours
  // after 60. With no known duration the full minute applies.
  if (p.duration_s > 0) enough = std::clamp(0.1 * p.duration_s, kResumesS, kBegunS);
  // A viewing marked completed counts as started even if its position is back at 0.
  return p.position_s >= enough || Finished(p);
}

std::vector<store::WatchProgress> LatestFirst(const std::vector<store::WatchProgress>& list) {
  std::vector<store::WatchProgress> out = list;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

// Specials sort after all regular seasons. An episode is not less than itself, so searches for a
// later one in NextEpisode and NewestAfter never give back the same episode.
bool ShowOrderLess(const store::Episode& a, const store::Episode& b) {
  if (Special(a) != Special(b)) return !Special(a);
  if (a.season_number != b.season_number) return a.season_number < b.season_number;
  return a.episode_number < b.episode_number;
}

Progress ProgressOf(const store::WatchProgress& p) {
  return Progress{.file_id = p.file_id,
                  .position_s = p.position_s,
                  .duration_s = p.duration_s,
                  .fraction = Fraction(p)};
}

std::string EpisodeSubtitle(const store::EpisodeCard& e) {
  if (DatedSource(e.show_source)) {
    std::string date = ShortDate(e.air_date);
    if (date.empty()) return e.title;
    return date + std::string(kDot) + e.title;
  }
  // Gives for example "S2 · E5 · Pilot", while a dated source gives "Mar 7, 2024 · Pilot".
  return fmt::format("S{}{}E{}{}{}", e.season_number, kDot, e.episode_number, kDot, e.title);
}

Card EpisodeCardOf(const store::EpisodeCard& e) {
  Card c{.id = e.id,
         .kind = "episode",
         .show_id = e.show_id,
         .subtitle = EpisodeSubtitle(e),
         .title = e.show_title,
         .sort_title = e.show_title,
         .poster_path = e.show_poster_path,
         .backdrop_path = e.still_path,
         .vote_average = e.vote_average};
  // For a folder the roles are swapped: the episode's own title leads and the show's name moves to
  // the subtitle, with the date after it if there is one.
  if (e.show_source == "folder") {
    c.title = e.title;
    c.sort_title = e.title;
    c.subtitle = e.show_title;
    if (std::string date = ShortDate(e.air_date); !date.empty()) {
      c.subtitle += std::string(kDot) + date;
    }
  }
  return c;
}

Card ShowEpisodeCardOf(const store::EpisodeCard& e) {
  Card c = EpisodeCardOf(e);
  c.rating = e.show_rating.value_or("");
  // Takes two genres at most; the min keeps the end of the range inside a shorter list.
  c.genres.assign(e.show_genres.begin(),
                  e.show_genres.begin() + std::min<size_t>(2, e.show_genres.size()));
  if (e.show_year) c.year = static_cast<int>(*e.show_year);
  return c;
}

Card NextEpisodeCardOf(const store::EpisodeCard& e) {
  Card c = ShowEpisodeCardOf(e);
  if (DatedSource(e.show_source) || e.show_source == "folder") {
    c.subtitle = "Next" + std::string(kDot) + c.subtitle;
  } else {
    c.subtitle = fmt::format("Next{}S{} E{}", kDot, e.season_number, e.episode_number);
  }
  return c;
}

std::vector<std::string> FinishedShows(const std::vector<store::WatchProgress>& history,
                                       const std::vector<store::EpisodeCard>& episodes) {
  std::unordered_map<std::string, const store::EpisodeCard*> by_id;
  for (const store::EpisodeCard& c : episodes) by_id[c.id] = &c;
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const store::WatchProgress& p : LatestFirst(history)) {
    if (!p.episode_id || !Started(p)) continue;
    auto it = by_id.find(*p.episode_id);
    if (it == by_id.end()) continue;
    // The show is marked before the test for finished, so only its latest begun viewing counts. A
    // show with episode 5 finished and then episode 2 left half way is not in the result.
    if (!seen.insert(it->second->show_id).second) continue;
    if (Finished(p)) out.push_back(it->second->show_id);
  }
  return out;
}

void Engine::Follow(const std::vector<store::ShowEpisodeCard>& lineup,
                    const std::vector<store::WatchProgress>& progress) {
  // Cards are appended, so passing the same lineup twice would list its episodes twice. The sort
  // is what lets NextEpisode take the first match.
  for (const store::ShowEpisodeCard& c : lineup) lineup_[c.show_id].push_back(c);
  for (auto& [id, cards] : lineup_) std::stable_sort(cards.begin(), cards.end(), ShowOrderLess);
  for (const store::WatchProgress& p : history_) {
    if (p.episode_id) progress_.try_emplace(*p.episode_id, p);
  }
  // The progress passed in overrides what the history says about the same episode, hence the plain
  // insert above and the assignment here.
  for (const store::WatchProgress& p : progress) {
    if (p.episode_id) progress_.insert_or_assign(*p.episode_id, p);
  }
}

void Engine::Hide(const store::ContinueHide& h) {
  hidden_.insert_or_assign(h.item_kind + ":" + h.item_id, h.hidden_at);
}

// A hide holds only against activity up to its own moment. Watching the title again later gives a
// newer t and brings it back; equal times still count as hidden.
bool Engine::HiddenSince(const std::string& kind, const std::string& id, base::Time t) const {
  auto it = hidden_.find(kind + ":" + id);
  return it != hidden_.end() && !(it->second < t);
}

bool Engine::Stale(base::Time t) const { return now_ - t > std::chrono::hours(24 * 180); }

// Stays among the specials or among the regular episodes, whichever e belongs to, and passes over
// finished ones. After S1 E3 with E4 already finished it returns E5. The result points into
// lineup_, and is null if nothing is left to watch.
const store::ShowEpisodeCard* Engine::NextEpisode(const store::EpisodeCard& e) const {
  auto it = lineup_.find(e.show_id);
  if (it == lineup_.end()) return nullptr;
  for (const store::ShowEpisodeCard& c : it->second) {
    if (Special(c) != Special(e) || !ShowOrderLess(e, c)) continue;
    auto p = progress_.find(c.id);
    if (p != progress_.end() && Finished(p->second)) continue;
    return &c;
  }
  return nullptr;
}

// Unlike NextEpisode this looks at finished episodes too, and gives the default time when no later
// episode exists.
base::Time Engine::NewestAfter(const store::EpisodeCard& e) const {
  base::Time newest{};
  auto it = lineup_.find(e.show_id);
  if (it == lineup_.end()) return newest;
  for (const store::ShowEpisodeCard& c : it->second) {
    if (Special(c) != Special(e) || !ShowOrderLess(e, c)) continue;
    newest = std::max(newest, c.added_at);
  }
  return newest;
}

Row Engine::ContinueWatching() {
  std::vector<std::pair<base::Time, Card>> placed;
  std::set<std::string> seen;
  for (const store::WatchProgress& p : LatestFirst(history_)) {
    if (!Started(p)) continue;
    if (p.movie_id && !p.episode_id) {
      // The title is marked as seen before the other tests, so a finished or hidden movie does not
      // come back through an older, half-watched record.
      if (!seen.insert("movie:" + *p.movie_id).second) continue;
      if (Finished(p) || Stale(p.updated_at) || HiddenSince("movie", *p.movie_id, p.updated_at)) {
        continue;
      }
      auto e = entries_.find(*p.movie_id);
      if (e == entries_.end()) continue;
      Card c = ToCard(*e->second);
      c.progress = ProgressOf(p);
      placed.emplace_back(p.updated_at, std::move(c));
      continue;
    }
    if (!p.episode_id) continue;
    auto ep = episodes_.find(*p.episode_id);
    if (ep == episodes_.end()) continue;
    const store::EpisodeCard& card = ep->second;
    if (!seen.insert("show:" + card.show_id).second) continue;
    if (Finished(p)) {
      const store::ShowEpisodeCard* next = NextEpisode(card);
      if (next == nullptr) continue;
      // A new episode revives a show: one finished a year ago whose next episode was added
      // yesterday is placed at yesterday and is not stale.
      base::Time t = std::max(p.updated_at, next->added_at);
      if (Stale(t)) continue;
      // The hide is held against the newest later episode, not just the next one. A show hidden on
      // Tuesday returns if any later episode is added on Wednesday, yet it is still placed by t.
      base::Time r = std::max(NewestAfter(card), t);
      if (HiddenSince("show", card.show_id, r)) continue;
      placed.emplace_back(t, NextEpisodeCardOf(*next));
      continue;
    }
    if (Stale(p.updated_at) || HiddenSince("show", card.show_id, p.updated_at)) continue;
    Card c = ShowEpisodeCardOf(card);
    c.progress = ProgressOf(p);
    placed.emplace_back(p.updated_at, std::move(c));
  }
  // The history order is no longer enough, since a next episode can carry a later time than the
  // viewing that led to it. The limit is applied only after this sort.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Row row{.id = "continue", .title = "Continue Watching"};
  for (auto& [t, c] : placed) {
    if (static_cast<int>(row.items.size()) >= tuning_.row_limit) break;
    row.items.push_back(std::move(c));
  }
  return row;
}

Row Engine::LatestEpisodes() {
  Row row{.id = "latest", .title = "New episodes"};
  for (const store::EpisodeCard& e : latest_) {
    if (static_cast<int>(row.items.size()) >= tuning_.row_limit) break;
    auto p = progress_.find(e.id);
    // Tests the completed flag alone, so an episode at 97 percent without the flag stays in the
    // row. The state comes from Follow.
    if (p != progress_.end() && p->second.completed) continue;
    row.items.push_back(EpisodeCardOf(e));
  }
  return row;
}

}  // namespace kavrin::recommend

/*
 * Builds cards from episodes and watch progress and places them in the "continue" and "latest"
 * rows. Follow sorts each show's lineup and indexes progress by episode, and Hide records
 * dismissals. Both feed the lookups behind ContinueWatching, so they have to run before it, and
 * history_ must be filled before Follow reads it. Card builders stack: NextEpisodeCardOf extends
 * ShowEpisodeCardOf, which extends EpisodeCardOf.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "kavrin/recommend/engine.h"

namespace kavrin::recommend {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

bool Special(const store::Episode& e) { return e.SeasonNumber == 0; }

// "Mar 7, 2024" for "2024-03-07"; empty when the text is no calendar day.
std::string ShortDate(const std::optional<std::string>& date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!date || date->size() < 10) return "";
  const std::string& s = *date;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return "";
  // The calendar check refuses days such as "2024-02-30" and also keeps m within 1 to 12 for the
  // kMonths lookup below.
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return "";
  return fmt::format("{} {}, {:04d}", kMonths[m - 1], d, y);
}

bool DatedSource(const std::string& source) { return source == "guide" || source == "youtube"; }

}  // namespace

bool Finished(const store::WatchProgress& p) { return p.Completed || Fraction(p) >= 0.95; }

// A minute of play counts as a start. A 40-second clip marked Completed counts too, through
// Finished.
bool Started(const store::WatchProgress& p) { return p.PositionS >= 60 || Finished(p); }

std::vector<store::WatchProgress> LatestFirst(const std::vector<store::WatchProgress>& list) {
  std::vector<store::WatchProgress> out = list;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

// Regular seasons come first and specials last: S1E1, S2E1, S0E1. Entries with equal numbers
// compare as equivalent, which the sort in Follow needs.
bool ShowOrderLess(const store::Episode& a, const store::Episode& b) {
  if (Special(a) != Special(b)) return !Special(a);
  if (a.SeasonNumber != b.SeasonNumber) return a.SeasonNumber < b.SeasonNumber;
  return a.EpisodeNumber < b.EpisodeNumber;
}

Progress ProgressOf(const store::WatchProgress& p) {
  return Progress{.FileID = p.FileID,
                  .PositionS = p.PositionS,
                  .DurationS = p.DurationS,
                  .Fraction = Fraction(p)};
}

// Dated sources give "Mar 7, 2024 · Title", or the bare title without a valid date; the others
// give "S2 · E5 · Title".
std::string EpisodeSubtitle(const store::EpisodeCard& e) {
  if (DatedSource(e.show_source)) {
    std::string date = ShortDate(e.AirDate);
    if (date.empty()) return e.Title;
    return date + std::string(kDot) + e.Title;
  }
  return fmt::format("S{}{}E{}{}{}", e.SeasonNumber, kDot, e.EpisodeNumber, kDot, e.Title);
}

Card EpisodeCardOf(const store::EpisodeCard& e) {
  Card c{.ID = e.ID,
         .Kind = "episode",
         .ShowID = e.ShowID,
         .Subtitle = EpisodeSubtitle(e),
         .Title = e.show_title,
         .SortTitle = e.show_title,
         .PosterPath = e.show_poster_path,
         .BackdropPath = e.StillPath,
         .VoteAverage = e.VoteAverage};
  // Folder episodes swap the roles: the episode's own title leads and the show's name moves to the
  // subtitle, followed by the date if there is one.
  if (e.show_source == "folder") {
    c.Title = e.Title;
    c.SortTitle = e.Title;
    c.Subtitle = e.show_title;
    if (std::string date = ShortDate(e.AirDate); !date.empty()) {
      c.Subtitle += std::string(kDot) + date;
    }
  }
  return c;
}

Card ShowEpisodeCardOf(const store::EpisodeCard& e) {
  Card c = EpisodeCardOf(e);
  c.Rating = e.show_rating.value_or("");
  // Keeps at most two genres; the min stops the range from running past a shorter list.
  c.Genres.assign(e.show_genres.begin(),
                  e.show_genres.begin() + std::min<size_t>(2, e.show_genres.size()));
  if (e.show_year) c.Year = static_cast<int>(*e.show_year);
  return c;
}

Card NextEpisodeCardOf(const store::EpisodeCard& e) {
  Card c = ShowEpisodeCardOf(e);
  if (DatedSource(e.show_source) || e.show_source == "folder") {
    c.Subtitle = "Next" + std::string(kDot) + c.Subtitle;
  } else {
    // Replaces the subtitle, so the episode title is dropped: "Next · S2 E5".
    c.Subtitle = fmt::format("Next{}S{} E{}", kDot, e.SeasonNumber, e.EpisodeNumber);
  }
  return c;
}

// The newest started entry of a show decides alone: a show whose latest episode is half watched
// stays out, even if earlier ones were finished.
std::vector<std::string> FinishedShows(const std::vector<store::WatchProgress>& history,
                                       const std::vector<store::EpisodeCard>& episodes) {
  std::unordered_map<std::string, const store::EpisodeCard*> by_id;
  for (const store::EpisodeCard& c : episodes) by_id[c.ID] = &c;
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const store::WatchProgress& p : LatestFirst(history)) {
    if (!p.EpisodeID || !Started(p)) continue;
    auto it = by_id.find(*p.EpisodeID);
    if (it == by_id.end()) continue;
    // Marked as seen before the Finished test, so an older finished entry can't bring the show
    // back in.
    if (!seen.insert(it->second->ShowID).second) continue;
    if (Finished(p)) out.push_back(it->second->ShowID);
  }
  return out;
}

void Engine::Follow(const std::vector<store::ShowEpisodeCard>& lineup,
                    const std::vector<store::WatchProgress>& progress) {
  for (const store::ShowEpisodeCard& c : lineup) lineup_[c.ShowID].push_back(c);
  // NextEpisode returns the first match it meets, so it depends on this order.
  for (auto& [id, cards] : lineup_) std::stable_sort(cards.begin(), cards.end(), ShowOrderLess);
  for (const store::WatchProgress& p : history_) {
    // The first entry in history_ for an episode stays; the progress list below then overrides it.
    if (p.EpisodeID) progress_.try_emplace(*p.EpisodeID, p);
  }
  for (const store::WatchProgress& p : progress) {
    if (p.EpisodeID) progress_.insert_or_assign(*p.EpisodeID, p);
  }
}

void Engine::Hide(const store::ContinueHide& h) {
  hidden_.insert_or_assign(h.ItemKind + ":" + h.ItemID, h.HiddenAt);
}

// A hide holds for activity up to and including its own time. Hidden at 10:00, an item last active
// at 9:00 stays away, and one active at 11:00 returns.
bool Engine::HiddenSince(const std::string& kind, const std::string& id, base::Time t) const {
  auto it = hidden_.find(kind + ":" + id);
  return it != hidden_.end() && !(it->second < t);
}

bool Engine::Stale(base::Time t) const { return now_ - t > std::chrono::hours(24 * 180); }

// Walks the sorted lineup for the first unfinished episode after e, so S1E10 can lead to S2E1.
// Regular episodes never lead into specials, nor specials into regular ones. The result points
// into lineup_, or is null when nothing is left.
const store::ShowEpisodeCard* Engine::NextEpisode(const store::EpisodeCard& e) const {
  auto it = lineup_.find(e.ShowID);
  if (it == lineup_.end()) return nullptr;
  for (const store::ShowEpisodeCard& c : it->second) {
    if (Special(c) != Special(e) || !ShowOrderLess(e, c)) continue;
    auto p = progress_.find(c.ID);
    if (p != progress_.end() && Finished(p->second)) continue;
    return &c;
  }
  return nullptr;
}

// Counts finished episodes too, and gives a default time when nothing follows e.
base::Time Engine::NewestAfter(const store::EpisodeCard& e) const {
  base::Time newest{};
  auto it = lineup_.find(e.ShowID);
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
    if (p.MovieID && !p.EpisodeID) {
      // Claims the movie before the checks, so an older entry can't stand in for a rejected newer
      // one.
      if (!seen.insert("movie:" + *p.MovieID).second) continue;
      if (Finished(p) || Stale(p.UpdatedAt) || HiddenSince("movie", *p.MovieID, p.UpdatedAt)) {
        continue;
      }
      auto e = entries_.find(*p.MovieID);
      if (e == entries_.end()) continue;
      Card c = ToCard(*e->second);
      c.Progress = ProgressOf(p);
      placed.emplace_back(p.UpdatedAt, std::move(c));
      continue;
    }
    if (!p.EpisodeID) continue;
    auto ep = episodes_.find(*p.EpisodeID);
    if (ep == episodes_.end()) continue;
    const store::EpisodeCard& card = ep->second;
    if (!seen.insert("show:" + card.ShowID).second) continue;
    if (Finished(p)) {
      const store::ShowEpisodeCard* next = NextEpisode(card);
      if (next == nullptr) continue;
      // A show last watched a year ago comes back when its next episode was added yesterday.
      base::Time t = std::max(p.UpdatedAt, next->added_at);
      if (Stale(t)) continue;
      // An arrival anywhere later in the show lifts a hide: hidden on day 10, with the next
      // episode added on day 5 and another on day 12, the show returns, yet is still placed by t.
      base::Time r = std::max(NewestAfter(card), t);
      if (HiddenSince("show", card.ShowID, r)) continue;
      placed.emplace_back(t, NextEpisodeCardOf(*next));
      continue;
    }
    if (Stale(p.UpdatedAt) || HiddenSince("show", card.ShowID, p.UpdatedAt)) continue;
    Card c = ShowEpisodeCardOf(card);
    c.Progress = ProgressOf(p);
    placed.emplace_back(p.UpdatedAt, std::move(c));
  }
  // Sorted again because arrival times can move a show ahead of its watch time; the limit below
  // then keeps the newest.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Row row{.ID = "continue", .Title = "Continue Watching"};
  for (auto& [t, c] : placed) {
    if (static_cast<int>(row.Items.size()) >= tuning_.RowLimit) break;
    row.Items.push_back(std::move(c));
  }
  return row;
}

Row Engine::LatestEpisodes() {
  Row row{.ID = "latest", .Title = "New episodes"};
  for (const store::EpisodeCard& e : latest_) {
    if (static_cast<int>(row.Items.size()) >= tuning_.RowLimit) break;
    auto p = progress_.find(e.ID);
    // Tests the Completed flag alone, so an episode at 96 percent without it is still listed.
    if (p != progress_.end() && p->second.Completed) continue;
    row.Items.push_back(EpisodeCardOf(e));
  }
  return row;
}

}  // namespace kavrin::recommend

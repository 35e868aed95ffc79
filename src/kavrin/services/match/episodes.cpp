// Episode and extra matching: an episode file becomes a series, a season and an episode of the
// catalogue, created or refreshed from the agent as a side effect; an episode the agent does not
// list is still listed from its file name. An extra is attached to the film or series whose
// folder holds it.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "kavrin/services/match/local.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/match/text.h"

namespace kavrin::match {

namespace {

// A season stored this recently is not fetched again unless an episode is missing from it.
constexpr std::chrono::seconds kSeasonFresh{7 * 24 * 3600};

// Turns the agent's empty text into no value, so that a missing overview or poster is kept apart
// from a real one.
std::optional<std::string> Given(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::chrono::year_month_day DayParts(std::chrono::system_clock::time_point t) {
  // Rounding down rather than towards zero matters before 1970: noon on 31 December 1969 is half a
  // day below zero and must stay on that day, not become 1 January 1970. The day is taken in UTC.
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

std::string DayText(std::chrono::system_clock::time_point t) {
  auto d = DayParts(t);
  // The zero padding is relied on: EnsureDatedEpisode reads the year back from the first four
  // characters, and stored air dates are looked up by this text.
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The key a series is remembered under for the pass: its film-database id, its TheTVDB id, or
// its normalised title and year.
std::string ShowKey(const ParsedEpisode& p) {
  // The ids are tried in the same order as in FindTV. Files that name one series in different ways
  // get separate entries, each looked up once. The year in the last form keeps series of the same
  // title apart.
  if (p.show.tmdb_id > 0) return fmt::format("tmdb:{}", p.show.tmdb_id);
  if (p.tvdb_id > 0) return fmt::format("tvdb:{}", p.tvdb_id);
  return fmt::format("title:{}|{}", Normalize(p.show.title), p.show.year);
}

}  // namespace

// Leaves the agent field empty; LookupShow fills it in before the row is stored.
store::Show ToStoreShow(const metadata::Show& s) {
  store::Show out;
  out.source = "tmdb";
  out.tmdb_id = s.id;
  out.title = s.title;
  out.sort_title = SortTitle(s.title);
  // The original title is kept only where it differs from the title.
  if (!s.original_title.empty() && s.original_title != s.title) {
    out.original_title = s.original_title;
  }
  if (int y = s.Year(); y > 0) out.year = y;
  out.first_air_date = DayOf(s.first_air_date);
  out.overview = Given(s.overview);
  out.poster_path = Given(s.poster_path);
  out.backdrop_path = Given(s.backdrop_path);
  out.logo_path = Given(s.logo_path);
  out.trailer_key = Given(s.trailer_key);
  out.status = Given(s.status);
  out.textless_poster_path = Given(s.textless_poster);
  out.genres = s.genres;
  // An average or a count of zero means no votes, and is left unset rather than stored as a score.
  if (s.vote_average > 0) out.vote_average = s.vote_average;
  if (s.vote_count > 0) out.vote_count = static_cast<int>(s.vote_count);
  return out;
}

store::Season ToStoreSeason(std::string_view show_id, const metadata::Season& s) {
  return store::Season{.show_id = std::string(show_id),
                       .season_number = static_cast<int>(s.number),
                       .name = Given(s.name),
                       .overview = Given(s.overview),
                       .poster_path = Given(s.poster_path),
                       .air_date = DayOf(s.air_date)};
}

// Both ids are those of the catalogue, not of the agent. The season number comes from the episode
// itself, so it is not checked against the season whose id is given.
store::Episode ToStoreEpisode(std::string_view show_id, std::string_view season_id,
                              const metadata::Episode& e) {
  store::Episode out{.show_id = std::string(show_id),
                     .season_id = std::string(season_id),
                     .season_number = static_cast<int>(e.season),
                     .episode_number = static_cast<int>(e.number),
                     .title = e.title.empty() ? fmt::format("Episode {}", e.number) : e.title};
  if (e.id > 0) out.tmdb_id = e.id;
  out.overview = Given(e.overview);
  out.still_path = Given(e.still_path);
  out.air_date = DayOf(e.air_date);
  if (e.runtime > 0) out.runtime_min = static_cast<int>(e.runtime);
  if (e.vote_average > 0) out.vote_average = e.vote_average;
  return out;
}

// Names the episode for a note. The date wins over the numbers; season 1, episode 2 gives
// "S01E02", and numbers above 99 widen the text rather than being cut.
std::string DescribeEpisode(const ParsedEpisode& p) {
  if (p.air_date) return "aired " + DayText(*p.air_date);
  return fmt::format("S{:02d}E{:02d}", p.season, p.episode);
}

// Makes a readable title from a file name: "Film/The_Making.of-featurette.mkv" loses its folder,
// then its extension, then the suffix, and "The_Making.of" becomes "The Making of". The extension
// must go first, since the suffix is only looked for at the end of the name.
std::string ExtraTitle(std::string_view path) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // A name that begins with its only dot keeps it.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  static constexpr std::array<std::string_view, 8> kSuffixes = {
      "-trailer",   "-behindthescenes", "-deleted", "-featurette",
      "-interview", "-scene",           "-short",   "-other"};
  // The suffixes are matched in lower case only. The loop goes on after a hit, so a second suffix
  // is removed too if it comes later in the list.
  for (std::string_view suffix : kSuffixes) {
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_' || c == '.') c = ' ';
  }
  std::string out;
  for (std::string_view word : Fields(spaced)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Finds the series, then the episode, then any further episodes of the file, and last lays local
// files over them. The result starts as unmatched and turns to matched only when each of these
// episodes has a row, so every early return leaves a valid answer with a note.
Service::Outcome Service::MatchEpisode(const base::Context& ctx, const store::MediaFile& f,
                                       metadata::Agent& agent) {
  ParsedEpisode p = ParseEpisode(f.path);
  // A pinned id replaces the one parsed from the path. ShowKey and FindTV both look at this id
  // first, so the pin decides over the TheTVDB id and the title.
  if (f.pinned_tmdb_id) p.show.tmdb_id = *f.pinned_tmdb_id;
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  r.parsed_title = p.show.title;
  if (p.show.year > 0) r.parsed_year = p.show.year;
  if (p.show.tmdb_id > 0) r.parsed_tmdb_id = p.show.tmdb_id;
  // The season means something only together with an episode number; season 0 is valid and is
  // recorded, while a dated file without a number leaves both fields unset.
  if (p.episode > 0) {
    r.parsed_season = p.season;
    r.parsed_episode = p.episode;
  }
  if (p.episode <= 0 && !p.air_date) {
    r.note = "no season/episode number or air date in the file name";
    return out;
  }
  // An error that is not transient leaves the file unmatched with the error as its note. Fields
  // set before the error, such as show_id, stay in the result.
  auto failed = [&](const base::Error& err) {
    r.note = err.Message();
    if (Transient(err)) {
      // Nothing was decided: the file and the rest of its library wait for the next pass.
      r.status = std::string(kPending);
      out.skip_library = true;
      out.unreached = true;
    }
    return out;
  };

  auto found = LookupShow(ctx, agent, p);
  if (!found) return failed(found.error());
  if (!found->show) {
    r.note = found->note;
    // No show is a decided answer, not an error, so the file gets a second chance as a recording.
    // The result is moved in and assigned back, so r is not to be read in between.
    r = MatchRecording(ctx, f, p, std::move(r));
    return out;
  }
  const ShowEntry& show = *found->show;
  r.show_id = show.id;
  auto episode = EnsureEpisode(ctx, show, p);
  if (!episode) return failed(episode.error());
  std::string note = found->note;
  // An error has returned above, so an empty value here means that neither the catalogue nor the
  // agent lists the episode.
  if (!*episode) {
    auto placeholder = PlaceholderEpisode(ctx, show, p);
    if (!placeholder) return failed(placeholder.error());
    *episode = std::move(*placeholder);
    note = fmt::format("episode not on TMDB ({}); listed from the file name", DescribeEpisode(p));
  }
  // A file that holds several episodes (S01E01-E02) is listed under each of them.
  std::vector<std::string> more_ids;
  if (!p.air_date) {
    // S01E01-E03 has episode 1 and episode_end 3, so this adds 2 and 3. With an end no higher than
    // the first number the loop does not run.
    for (int n = p.episode + 1; n <= p.episode_end; ++n) {
      ParsedEpisode more = p;
      more.episode = n;
      // The parsed title belongs to the first episode. Without it a placeholder for the next one
      // is called "Episode 2" instead of repeating that title.
      more.title.clear();
      auto further = EnsureEpisode(ctx, show, more);
      if (!further) return failed(further.error());
      if (!*further) {
        auto placeholder = PlaceholderEpisode(ctx, show, more);
        if (!placeholder) return failed(placeholder.error());
        *further = std::move(*placeholder);
      }
      more_ids.push_back((*further)->id);
    }
  }
  // Set only now, so a failure among the further episodes does not leave a half-filled list of
  // ids.
  r.episode_id = (*episode)->id;
  r.more_episode_ids = std::move(more_ids);
  r.status = std::string(kMatched);
  r.note = std::move(note);
  if (LocalAssetsFor(ctx, f)) {
    // Works on a copy, because the folder and the assets flag are specific to this file, while the
    // entry describes the series as a whole.
    ShowEntry local = show;
    auto lib = LibraryFor(ctx, f);
    local.dir = ShowDir(f, lib ? std::string_view(lib->path) : std::string_view());
    local.assets = true;
    // The note doubles as a flag: it must equal the text that LookupShow gives for a remembered
    // series. The series' own files are then not read again for each of its episodes.
    if (found->note != "cached show") {
      if (auto st = OverlayShow(ctx, local); !st) {
        base::log::Warn("local show assets", {{"path", f.path}, {"err", st.error()}});
      }
    }
    // Local files are an extra: when reading them fails, the error is logged and the match stands.
    auto changed = OverlayEpisode(ctx, **episode, local, f);
    if (!changed) {
      base::log::Warn("local episode assets", {{"path", f.path}, {"err", changed.error()}});
    } else if (*changed) {
      r.note += " + local files";
    }
  }
  return out;
}

// Gives the series of a parsed file from this pass's memory, or finds it through the agent, stores
// it and remembers it. An outcome without a show carries a note with the reason.
base::Result<Service::ShowLookup> Service::LookupShow(const base::Context& ctx,
                                                      metadata::Agent& agent,
                                                      const ParsedEpisode& p) {
  const std::string key = ShowKey(p);
  {
    // The lock covers only the map, not the calls to the agent and the catalogue, so a slow fetch
    // does not hold up other threads. The entry is copied out before the lock is released.
    std::lock_guard l(mu_);
    if (auto it = shows_.find(key); it != shows_.end()) {
      return ShowLookup{.show = it->second, .note = "cached show"};
    }
  }
  auto found = FindTV(ctx, agent, p);
  if (!found) return std::unexpected(found.error());
  // A series that was not found is not remembered, so the next file of it searches again.
  if (!found->show) return ShowLookup{.note = std::move(found->note)};
  store::Show row = ToStoreShow(*found->show);
  row.agent = agent.ID();
  auto id = repos_.titles.UpsertShow(ctx, row);
  if (!id) return std::unexpected(id.error());
  ShowEntry entry{.id = *id, .tmdb_id = found->show->id, .agent = &agent};
  // The seasons' numbers and years are kept for EnsureDatedEpisode, which has only a date to
  // choose a season by.
  for (const metadata::SeasonRef& s : found->show->seasons) {
    entry.seasons.push_back(
        SeasonEntry{.number = static_cast<int>(s.number), .year = metadata::YearOf(s.air_date)});
  }
  {
    std::lock_guard l(mu_);
    shows_.insert_or_assign(key, entry);
  }
  return ShowLookup{.show = std::move(entry), .note = std::move(found->note)};
}

// Tries the surest evidence first: the film-database id, then the TheTVDB id, then a title search.
base::Result<Service::FoundShow> Service::FindTV(const base::Context& ctx, metadata::Agent& agent,
                                                 const ParsedEpisode& p) {
  if (p.show.tmdb_id > 0) {
    auto s = agent.Show(ctx, p.show.tmdb_id);
    if (s) return FoundShow{.show = std::move(*s), .note = "tmdb id from folder"};
    // An id the agent does not know falls through to the other ways. Any other error ends the
    // search, so that an outage is not taken for a missing series.
    if (!base::Is(s.error(), metadata::ErrNotFound)) return std::unexpected(s.error());
  }
  if (p.tvdb_id > 0) {
    auto id = agent.FindShowByTVDB(ctx, p.tvdb_id);
    if (!id) return std::unexpected(id.error());
    if (*id > 0) {
      auto s = agent.Show(ctx, *id);
      // Here even ErrNotFound is an error, since the agent itself has just given this id.
      if (!s) return std::unexpected(s.error());
      return FoundShow{.show = std::move(*s), .note = "tvdb id from file name"};
    }
  }
  const std::string& title = p.show.title;
  if (title.empty()) return FoundShow{.note = "no show title could be parsed"};
  auto found = agent.SearchShows(ctx, title, p.show.year);
  if (!found) return std::unexpected(found.error());
  // The year in a name can differ from the agent's, so an empty result is tried again without it.
  // PickTV still gets the parsed year to choose by.
  if (found->empty() && p.show.year > 0) {
    found = agent.SearchShows(ctx, title, 0);
    if (!found) return std::unexpected(found.error());
  }
  if (auto c = PickTV(*found, title, p.show.year)) {
    auto s = agent.Show(ctx, c->id);
    if (!s) return std::unexpected(s.error());
    return FoundShow{.show = std::move(*s), .note = fmt::format("searched {}", base::Quote(title))};
  }
  return FoundShow{.note =
                       fmt::format("no TMDB show for {} ({})", base::Quote(title), p.show.year)};
}

// Gives the stored episode, fetching its season when needed. An empty value is no error: it tells
// the caller to make a placeholder.
base::Result<std::optional<store::Episode>> Service::EnsureEpisode(const base::Context& ctx,
                                                                   const ShowEntry& show,
                                                                   const ParsedEpisode& p) {
  if (p.air_date) return EnsureDatedEpisode(ctx, show, DayText(*p.air_date));
  if (auto st = EnsureSeason(ctx, p.season, false, show); !st) return std::unexpected(st.error());
  auto episode = repos_.titles.FindEpisode(ctx, show.id, p.season, p.episode);
  // Returns on an error and on a hit alike; only a successful look-up without an episode goes on.
  if (!episode || *episode) return episode;
  // The stored season may be older than the episode: fetch it once more in this pass.
  if (auto st = EnsureSeason(ctx, p.season, true, show); !st) return std::unexpected(st.error());
  return repos_.titles.FindEpisode(ctx, show.id, p.season, p.episode);
}

namespace {

// The seasons a dated episode is looked for in: seasons numbered by the year first, then up to
// four of the latest seasons that began no later than that year; the year itself when none.
std::vector<int> CandidateSeasons(int year, const std::vector<int>& numbers,
                                  const std::vector<int>& years) {
  std::vector<int> out;
  for (int n : numbers) {
    if (n == year) out.push_back(n);
  }
  // The index is tested before it is lowered, so the loop starts at the last season and an empty
  // list is never indexed. For 2021, with seasons 1 to 6 begun in 2017 to 2022, season 6 is too
  // late and the result is 5, 4, 3, 2. Season 0 is left out, and a year of 0 counts as unknown and
  // is let through.
  for (size_t i = numbers.size(); i-- > 0 && out.size() < 4;) {
    if (numbers[i] > 0 && numbers[i] != year && (years[i] == 0 || years[i] <= year)) {
      out.push_back(numbers[i]);
    }
  }
  if (out.empty()) out.push_back(year);
  return out;
}

}  // namespace

base::Result<std::optional<store::Episode>> Service::EnsureDatedEpisode(const base::Context& ctx,
                                                                        const ShowEntry& show,
                                                                        std::string_view day) {
  // A day already in the catalogue needs no season fetched.
  auto episode = repos_.titles.FindEpisodeByAirDate(ctx, show.id, day);
  if (!episode || *episode) return episode;
  int year = 0;
  // Relies on the form DayText gives: "2021-03-31" runs through 2, 20 and 202 to 2021.
  for (char c : day.substr(0, 4)) year = year * 10 + (c - '0');
  std::vector<int> numbers, years;
  for (const SeasonEntry& s : show.seasons) {
    numbers.push_back(s.number);
    years.push_back(s.year);
  }
  for (int n : CandidateSeasons(year, numbers, years)) {
    if (auto st = EnsureSeason(ctx, n, false, show); !st) return std::unexpected(st.error());
    // Looked up after each season, so the seasons further down the list are fetched only while the
    // day is still missing.
    episode = repos_.titles.FindEpisodeByAirDate(ctx, show.id, day);
    if (!episode || *episode) return episode;
  }
  return std::optional<store::Episode>();
}

// Brings a season and its episodes into the catalogue, asking the agent at most once per season in
// a pass when calls follow each other. Force skips the check of the stored season's age, not that
// of the pass.
base::Status Service::EnsureSeason(const base::Context& ctx, int number, bool force,
                                   const ShowEntry& show) {
  const std::string key = fmt::format("{}/{}", show.id, number);
  {
    // Fetched in this pass already, forced or not.
    std::lock_guard l(mu_);
    if (seasons_.contains(key)) return base::Ok();
  }
  if (!force) {
    auto stored = repos_.titles.GetSeason(ctx, show.id, number);
    if (!stored) return std::unexpected(stored.error());
    // A fresh season is not marked as fetched. This lets the forced call in EnsureEpisode still
    // reach the agent when the episode is missing from it.
    if (*stored && base::Now() - (*stored)->fetched_at < kSeasonFresh) return base::Ok();
  }
  {
    // Marked before the fetch, so that a failed fetch is not repeated in this pass.
    std::lock_guard l(mu_);
    seasons_.insert(key);
  }
  // The agent is asked by its own id, while the catalogue is read and written by show.id; the two
  // must not be mixed up.
  auto season = show.agent->Season(ctx, show.tmdb_id, number);
  if (!season) {
    // A season the agent does not know counts as done: the caller finds no episode in it and lists
    // the file under a placeholder.
    if (base::Is(season.error(), metadata::ErrNotFound)) return base::Ok();
    return std::unexpected(season.error());
  }
  // The season is stored before its episodes because each of them carries its id.
  auto season_id = repos_.titles.UpsertSeason(ctx, ToStoreSeason(show.id, *season));
  if (!season_id) return std::unexpected(season_id.error());
  for (const metadata::Episode& e : season->episodes) {
    auto id = repos_.titles.UpsertEpisode(ctx, ToStoreEpisode(show.id, *season_id, e));
    if (!id) return std::unexpected(id.error());
  }
  return base::Ok();
}

// Lists an episode the agent does not have, from what the file name tells. It gets no agent id.
base::Result<store::Episode> Service::PlaceholderEpisode(const base::Context& ctx,
                                                         const ShowEntry& show,
                                                         const ParsedEpisode& p) {
  int season = p.season, number = p.episode;
  std::optional<std::string> aired;
  if (p.air_date) {
    // Dated episodes are numbered by their day: 31 March 2021 is season 2021, episode 331.
    auto d = DayParts(*p.air_date);
    season = static_cast<int>(d.year());
    // Month times 100 plus day keeps the episodes of a year distinct and in date order, from 101
    // for 1 January to 1231 for 31 December.
    number =
        static_cast<int>(static_cast<unsigned>(d.month()) * 100 + static_cast<unsigned>(d.day()));
    aired = DayText(*p.air_date);
  }
  auto stored = repos_.titles.GetSeason(ctx, show.id, season);
  if (!stored) return std::unexpected(stored.error());
  std::string season_id;
  // A stored season is used as it is, so its name and poster from the agent are not replaced by
  // the bare row below.
  if (*stored) {
    season_id = (*stored)->id;
  } else {
    auto id = repos_.titles.UpsertSeason(
        ctx, store::Season{
                 .show_id = show.id,
                 .season_number = season,
                 .name = season == 0 ? std::string("Specials") : fmt::format("Season {}", season)});
    if (!id) return std::unexpected(id.error());
    season_id = *id;
  }
  store::Episode e{.show_id = show.id,
                   .season_id = season_id,
                   .season_number = season,
                   .episode_number = number,
                   // A dated episode without a title is named by its day.
                   .title = !p.title.empty() ? p.title
                            : aired          ? *aired
                                             : fmt::format("Episode {}", number),
                   .air_date = aired};
  auto id = repos_.titles.UpsertEpisode(ctx, e);
  if (!id) return std::unexpected(id.error());
  // The id exists only once the row is stored, and MatchEpisode needs it for the result.
  e.id = *id;
  return e;
}

// Asks the catalogue alone, no agent. The film or series has to be matched already, or the extra
// stays unmatched.
Service::Outcome Service::MatchExtra(const base::Context& ctx, const store::MediaFile& f) {
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  r.parsed_title = ExtraTitle(f.path);
  if (!f.parent_folder || f.parent_folder->empty()) {
    r.note = "no parent folder for extra";
    return out;
  }
  const std::string& folder = *f.parent_folder;
  auto movie = repos_.files.ParentMovieID(ctx, folder);
  // Unlike in MatchEpisode, an error here leaves the file unmatched and does not hold back the
  // rest of the library.
  if (!movie) {
    r.note = movie.error().Message();
    return out;
  }
  // The film is asked for first, so a folder that leads to both a film and a series gives its
  // extras to the film.
  if (*movie) {
    r.movie_id = **movie;
    r.status = std::string(kMatched);
    r.note = "extra of a matched movie";
    return out;
  }
  auto show = repos_.files.ParentShowID(ctx, folder);
  if (!show) {
    r.note = show.error().Message();
    return out;
  }
  if (*show) {
    r.show_id = **show;
    r.status = std::string(kMatched);
    r.note = "extra of a matched show";
    return out;
  }
  r.note = "no matched movie or show in " + folder;
  return out;
}

}  // namespace kavrin::match

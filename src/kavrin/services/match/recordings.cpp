// Recordings: episode files whose series the agent does not know, such as TV recordings named
// "News at Six 2024-01-05 18 00 00.ts". The programme guide names and describes the series where
// it has the programme; otherwise the series is made from the file name. Series, seasons and
// episodes made here are keyed by "recording:" source keys, so later passes find them again.
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "kavrin/services/match/service.h"

namespace kavrin::match {

namespace {

// How far the start of a guide programme may lie from the time in the file name.
constexpr std::chrono::minutes kProgramWindow{20};

// Treats an empty string like a missing one, so a blank guide column is never stored as a value
// and callers need one check instead of two.
std::optional<std::string> Present(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Adding 0.5 before the truncating cast rounds half up: 30 min 30 s is 1830 s, 1830 / 60 + 0.5 =
// 31.0, so 31. This holds for spans that are not negative.
int SpanMinutes(std::chrono::system_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return static_cast<int>(seconds / 60 + 0.5);
}

// "Friday, January 5, 2024".
std::string LongDate(std::chrono::system_clock::time_point t) {
  // Indexed by c_encoding(), where Sunday is 0, so the list has to begin with Sunday.
  static constexpr std::array<std::string_view, 7> kDays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Indexed by the month number less one, since chrono counts January as 1.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // The day is cut in UTC without a zone conversion, so the time passed in must already carry the
  // wanted calendar day.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day d{days};
  std::chrono::weekday wd{days};
  return fmt::format("{}, {} {}, {}", kDays[wd.c_encoding()],
                     kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<unsigned>(d.day()),
                     static_cast<int>(d.year()));
}

// The same UTC day cut as LongDate, zero-padded so that 5 January 2024 gives "2024-01-05".
std::string AirDayText(std::chrono::system_clock::time_point t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

}  // namespace

// The guide is kept as a plain pointer and must outlive its use here; with null, RecordingShow
// skips the series request. The zone function is called anew for each timed lookup, so a changed
// zone takes effect without another call. An empty function, or one returning null, makes
// ProgramAt read the name's time as UTC.
void Service::SetGuide(GuideSource* guide, ZoneFunc zone) {
  guide_ = guide;
  zone_ = std::move(zone);
}

// Works with two guide rows. `timed` is the showing at the file's own time and describes the
// episode; `program` describes the series and may be a different showing. The caller's `r` sets
// the status for failures: here only success changes it, and an empty show title returns `r`
// untouched.
store::MatchResult Service::MatchRecording(const base::Context& ctx, const store::MediaFile& f,
                                           const ParsedEpisode& p, store::MatchResult r) {
  if (p.show.title.empty()) return r;
  const std::string key = Normalize(p.show.title);
  std::optional<store::TVProgram> timed = ProgramAt(ctx, key, p);
  std::optional<store::TVProgram> program;
  // Without a series id the timed showing cannot lead to the series record, so the title's latest
  // programme is preferred for the show. The timed row still describes the episode.
  if (timed && Present(timed->series_id)) {
    program = timed;
  } else {
    auto latest = store::GuideLookup(&repos_.titles.Db()).LatestProgram(ctx, key);
    if (!latest) {
      base::log::Warn("guide lookup failed", {{"title", p.show.title}, {"err", latest.error()}});
    } else {
      program = *latest;
    }
    // Reached after a failed lookup as well as an empty one, so an error costs only the better
    // row. It also means that `program` is set whenever `timed` is.
    if (!program) program = timed;
  }
  auto show = RecordingShow(ctx, program, f, p);
  if (!show) {
    r.note = show.error().Message();
    return r;
  }
  // Set before the episode is made, so a failure there returns a result that still names the show.
  r.show_id = *show;
  auto episode = RecordingEpisode(ctx, *show, timed, f, p);
  if (!episode) {
    r.note = episode.error().Message();
    return r;
  }
  r.episode_id = *episode;
  r.status = std::string(kMatched);
  r.note = timed     ? "recording matched to the guide"
           : program ? "recording of a show in the guide"
                     : "recording named from the file";
  return r;
}

// Finds the showing nearest the time in the file name. A name without a time and a failed lookup
// both give nothing, so a guide error never stops the match.
std::optional<store::TVProgram> Service::ProgramAt(const base::Context& ctx, const std::string& key,
                                                   const ParsedEpisode& p) {
  if (!p.aired_at) return std::nullopt;
  const date::time_zone* zone = zone_ ? zone_() : nullptr;
  // The name's time is wall-clock time in the zone.
  auto wall =
      date::local_seconds{std::chrono::floor<std::chrono::seconds>(p.aired_at->time_since_epoch())};
  // choose::earliest settles a wall-clock time that occurs twice when clocks go back; without it
  // to_sys throws. In Berlin, 02:30 on 2024-10-27 becomes 00:30 UTC, the summer-time reading.
  base::Time moment = zone != nullptr
                          ? base::Time(zone->to_sys(wall, date::choose::earliest))
                          : base::Time(std::chrono::floor<std::chrono::seconds>(*p.aired_at));
  auto found =
      store::GuideLookup(&repos_.titles.Db()).ProgramNear(ctx, key, moment, kProgramWindow);
  if (!found) {
    base::log::Warn("guide lookup failed", {{"title", p.show.title}, {"err", found.error()}});
    return std::nullopt;
  }
  return *found;
}

// Finds or makes the show for a file's title and returns its id. Guide data is optional: each
// missing piece leaves the value taken from the file name or an unset field.
base::Result<std::string> Service::RecordingShow(const base::Context& ctx,
                                                 const std::optional<store::TVProgram>& program,
                                                 const store::MediaFile& f,
                                                 const ParsedEpisode& p) {
  // The key comes from the file's title even when the guide spells it differently, so a new
  // spelling in the guide does not start a second show. "News at Six" gives "recording:newsatsix".
  const std::string key = "recording:" + Normalize(p.show.title);
  {
    std::lock_guard l(mu_);
    // Later files of the series stop here until EndPass clears the map, so the first file's guide
    // data shapes the show and the guide is not asked again. The lock is released before the slow
    // calls below.
    if (auto it = local_.find(key); it != local_.end()) return it->second;
  }
  store::Show show{.source = "guide",
                   .source_key = key,
                   .title = p.show.title,
                   .sort_title = SortTitle(p.show.title)};
  if (p.show.year > 0) show.year = p.show.year;
  if (program) {
    show.title = program->title;
    show.sort_title = SortTitle(program->title);
    show.art_poster = Present(program->image);
    // A stopgap that describes one showing; the series record's description replaces it below when
    // there is one.
    show.overview = Present(program->description);
    if (auto series = Present(program->series_id); series && guide_ != nullptr) {
      auto record = guide_->Series(ctx, *series);
      if (!record) {
        base::log::Warn("guide series lookup failed",
                        {{"series", *series}, {"err", record.error()}});
      } else {
        if (!record->description.empty()) show.overview = record->description;
        if (!record->backdrop.empty()) show.art_backdrop = record->backdrop;
        // Unlike the description and backdrop, the series image only fills a gap: the programme's
        // own image wins.
        if (!record->image.empty() && !show.art_poster) show.art_poster = record->image;
      }
    }
  }
  store::LocalMetadata local = Local();
  auto id = local.UpsertLocalShow(ctx, show);
  if (!id) return std::unexpected(id.error());
  // A failure returns before the id is remembered, so the next file of the series goes through
  // these steps again.
  if (auto st = local.SetShowArtIfMissing(ctx, *id, f.path); !st) {
    return std::unexpected(st.error());
  }
  std::lock_guard l(mu_);
  local_[key] = *id;
  return *id;
}

// Makes or finds the episode for one file. Dated recordings are numbered by their day within a
// season named after the year; undated ones keep the season and episode numbers of the file name.
base::Result<std::string> Service::RecordingEpisode(const base::Context& ctx,
                                                    std::string_view show_id,
                                                    const std::optional<store::TVProgram>& timed,
                                                    const store::MediaFile& f,
                                                    const ParsedEpisode& p) {
  // Keyed by path, so two recordings of one day stay apart and matching the same file again finds
  // its own episode.
  const std::string key = "recording:" + f.path;
  int season = p.season;
  std::string name = season == 0 ? "Specials" : fmt::format("Season {}", season);
  std::optional<std::chrono::year_month_day> aired;
  if (p.air_date) {
    aired = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*p.air_date)};
    // The air date overrides the season parsed from the name.
    season = static_cast<int>(aired->year());
    name = std::to_string(season);
  }
  store::LocalMetadata local = Local();
  auto season_id = local.UpsertLocalSeason(ctx, show_id, season, name);
  if (!season_id) return std::unexpected(season_id.error());

  int number = p.episode;
  if (aired) {
    // Month * 100 + day: 5 January gives 105, 31 December gives 1231. LocalEpisodeNumber turns
    // this into the final number, such as 10500 for the day's first recording and 10501 for the
    // second.
    int day_key = static_cast<int>(static_cast<unsigned>(aired->month())) * 100 +
                  static_cast<int>(static_cast<unsigned>(aired->day()));
    auto n = LocalEpisodeNumber(ctx, show_id, *season_id, season, day_key, key);
    if (!n) return std::unexpected(n.error());
    number = *n;
  } else {
    auto held = repos_.titles.FindEpisode(ctx, show_id, season, number);
    if (!held) return std::unexpected(held.error());
    // Another source already holds this number, so the file joins that episode and its title and
    // details are not overwritten. An episode under this file's own key goes on to be updated.
    if (*held && (*held)->source_key != std::optional<std::string>(key)) return (*held)->id;
  }

  std::string title = p.title;
  // In a dated name, a title that only repeats the show's says nothing, so the long date replaces
  // it.
  if (title.empty() || (aired && Normalize(title) == Normalize(p.show.title))) {
    title = aired ? LongDate(*p.air_date) : fmt::format("Episode {}", number);
  }
  store::Episode e{.show_id = std::string(show_id),
                   .season_id = *season_id,
                   .season_number = season,
                   .episode_number = number,
                   .title = std::move(title),
                   .still_path = fmt::format("/{}-{}.jpg", "lf", f.id),
                   .source_key = key};
  if (p.air_date) e.air_date = AirDayText(*p.air_date);
  if (timed) {
    // The guide's title beats the file name's, but a blank one leaves the title chosen above.
    if (auto t = Present(timed->episode_title)) e.title = *t;
    e.overview = Present(timed->description);
    e.runtime_min = SpanMinutes(timed->end - timed->start);
  }
  // Has to follow the guide's length so that the measured duration wins: 1499 s gives 1499 / 60 +
  // 0.5 = 25.48, cut to 25.
  if (f.probe && f.probe->duration_s > 0) {
    e.runtime_min = static_cast<int>(f.probe->duration_s / 60 + 0.5);
  }
  return local.UpsertLocalEpisode(ctx, e);
}

}  // namespace kavrin::match

// What file and folder names say about a title: film titles and years, episodes, editions and
// sort keys. Every function here is pure and may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kavrin::match {

// A title as read from a name.
struct Parsed {
  std::string title;    // cleaned title; may be empty
  int year = 0;         // four-digit year from the name, 0 when none
  int64_t tmdb_id = 0;  // from a {tmdb-101} tag, 0 when none

  bool operator==(const Parsed&) const = default;
};

// An episode as read from a path. Dates are read as written, with no time zone, and held as UTC.
struct ParsedEpisode {
  Parsed show;          // series title, year and TMDB id from the series folder
  std::string title;    // episode title from the file name; may be empty
  int64_t tvdb_id = 0;  // from a {tvdb-321} tag, 0 when none
  int season = 0;       // 0 for none or for specials
  int episode = 0;      // 0 when none
  int episode_end = 0;  // last episode of a file holding several (S01E01E02), else 0
  std::optional<std::chrono::system_clock::time_point> air_date;  // midnight of the air date
  std::optional<std::chrono::system_clock::time_point> aired_at;  // only set with air_date

  bool operator==(const ParsedEpisode&) const = default;
};

// The result of ParseName: `ok` is set when the name carried a year or a TMDB tag.
struct ParsedName {
  Parsed parsed;
  bool ok = false;
};

// Season, episode, last episode and air date read from a name without extension.
struct EpisodeNumbers {
  int season = 0;
  int episode = 0;
  int episode_end = 0;
  std::optional<std::chrono::system_clock::time_point> air_date;

  bool operator==(const EpisodeNumbers&) const = default;
};

// A film's title, year and TMDB id from a slash-separated path: a folder with a year or a tag
// beats the file name, except that a TMDB tag in the file name beats the folder.
Parsed Parse(std::string_view path);

// Title, year and TMDB id of one file or folder name; a name with neither a year nor a TMDB tag
// is no title (empty, not ok).
ParsedName ParseName(std::string_view name);

// Drops release junk (resolutions, sources, codecs) and everything after it, turns dots and
// underscores into spaces, trims punctuation from the ends (except "!" and "?") and collapses
// white space.
std::string CleanTitle(std::string_view text);

// The sort key of a display title: lower case, without a leading article or punctuation.
std::string SortTitle(std::string_view title);

// The episode a slash-separated path describes, with its series read from the folders above.
ParsedEpisode ParseEpisode(std::string_view path);

// Numbers of a name without extension: S01E02[E03], 1x02 or an air date, the first that matches.
EpisodeNumbers ParseEpisodeNumbers(std::string_view name);

// Date and time of day of a name like "News 2024-01-05 18 00 00"; none when absent or impossible.
std::optional<std::chrono::system_clock::time_point> AirTime(std::string_view name);

// The episode title after the episode code or air date of a name without extension.
std::string EpisodeTitle(std::string_view name);

// The season of a season-folder match from its captured groups: the first non-empty one, 0 when
// none ("Specials").
int SeasonNumber(std::span<const std::string_view> groups);

// The season a folder name stands for, when the name is a season folder ("Season 2", "S01",
// "Specials" gives 0).
std::optional<int> SeasonFolder(std::string_view name);

// A series title taken from the front of a file name, before its episode code.
std::string ShowTitleFromFile(std::string_view name);

// The edition label of a slash-separated path: an {edition-...} tag anywhere, else the first
// known edition name in the file name, then in its parent folder; empty when none.
std::string Edition(std::string_view path);

// Compiled patterns shared with other matchers and with indexing. Each is built once.
const re2::RE2& SeasonFolderPattern();   // whole folder names of seasons
const re2::RE2& WebVideoNamePattern();   // "S2024 E0105 - Title [videoid1234]"
const re2::RE2& BracketSuffixPattern();  // a trailing "[tag]"

}  // namespace kavrin::match

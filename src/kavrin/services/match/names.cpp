/*
 * Turns file and folder names into titles, years, ids, episode numbers, air times and edition
 * labels, working on the text of the path alone. The films' entry point tries the file name and
 * its folder through one shared name parser, and the episodes' entry point first works out which
 * folder names the series and then uses that same parser. Titles from these paths end in one
 * cleaning step that drops release words and punctuation. The regular expressions live in a single
 * table built on first use and only read afterwards. Many helpers return views, so the string they
 * were given must outlive the result.
 */
#include "kavrin/services/match/names.h"

#include <re2/re2.h>

#include <array>
#include <limits>

#include "base/names.h"
#include "base/path.h"
#include "kavrin/services/match/text.h"

namespace kavrin::match {
namespace {

using std::chrono::system_clock;

// Names are matched byte by byte, so that a name in a legacy encoding (a Latin-1 "é" is not valid
// UTF-8) still matches a pattern the way a UTF-8 one does: each such byte counts as one
// character. Every pattern here is written in ASCII and only classifies ASCII.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The order of the rows matters: Edition returns the label of the first row that matches, so "Film
// Extended IMAX" is labelled "Extended".
struct EditionRow {
  RE2 pattern;
  std::string_view label;
};

// Every pattern of the package, compiled once, in this order.
struct Patterns {
  Patterns()
      : edition_tag(R"re(\{edition-([^}]+)\})re", PatternOptions()),
        editions{{
            {RE2(R"re((?i)\bsuperfan\b)re", PatternOptions()), "Superfan"},
            {RE2(R"re((?i)\bdirector'?s[ ._-]?cut\b)re", PatternOptions()), "Director's Cut"},
            {RE2(R"re((?i)\bfinal[ ._-]?cut\b)re", PatternOptions()), "Final Cut"},
            {RE2(R"re((?i)\bultimate[ ._-]?(cut|edition)\b)re", PatternOptions()),
             "Ultimate Edition"},
            {RE2(R"re((?i)\bspecial[ ._-]?edition\b)re", PatternOptions()), "Special Edition"},
            {RE2(R"re((?i)\bextended\b)re", PatternOptions()), "Extended"},
            {RE2(R"re((?i)\btheatrical\b)re", PatternOptions()), "Theatrical"},
            {RE2(R"re((?i)\bunrated\b)re", PatternOptions()), "Unrated"},
            {RE2(R"re((?i)\buncut\b)re", PatternOptions()), "Uncut"},
            {RE2(R"re((?i)\bremastered\b)re", PatternOptions()), "Remastered"},
            {RE2(R"re((?i)\bcriterion\b)re", PatternOptions()), "Criterion"},
            {RE2(R"re((?i)\bopen[ ._-]?matte\b)re", PatternOptions()), "Open Matte"},
            {RE2(R"re((?i)\bimax\b)re", PatternOptions()), "IMAX"},
        }},
        web_video_name(R"re(^S(\d{4}) E(\d{2})(\d{2}) - (.+?) \[([A-Za-z0-9_-]{11})\]$)re",
                       PatternOptions()),
        bracket_suffix(R"re(\s*\[[^\]]*\]\s*$)re", PatternOptions()),
        tmdb_tag(R"re(\{tmdb[-=](\d+)\})re", PatternOptions()),
        year(R"re(^(.+?)[\s.]*[\(\[]?((?:19|20)\d{2})[\)\]]?(?:[\s.]|$))re", PatternOptions()),
        bracketed_year(R"re(^(.+?)[\s.]*[\(\[]((?:19|20)\d{2})[\)\]])re", PatternOptions()),
        imdb_tag(R"re((?i)\{imdb[-=](?:tt)?\d+\})re", PatternOptions()),
        junk(
            R"re((?i)\b(2160p|1080p|720p|480p|4k|uhd|bluray|blu-ray|bdrip|brrip|webrip|web-dl|)re"
            R"re(webdl|hdtv|dvdrip|remux|x264|x265|h264|h265|hevc|avc|aac|ac3|dts|truehd|atmos|)re"
            R"re(hdr|hdr10|dv|proper|repack|extended|unrated|remastered|directors cut|imax)\b.*$)re",
            PatternOptions()),
        season_episode(
            R"re((?i)(?:^|[^a-z0-9])s(\d{1,4})[ ._-]*e(\d{1,3})(?:[ ._-]*(?:-|e)(\d{1,3}))?)re",
            PatternOptions()),
        time_prefix(R"re(^\s*\d{2}[ .:]\d{2}[ .:]\d{2}\b)re", PatternOptions()),
        season_x_episode(R"re((?i)(?:^|[^a-z0-9])(\d{1,2})x(\d{1,3})(?:[^a-z0-9]|$))re",
                         PatternOptions()),
        date(R"re(((?:19|20)\d{2})[-. ](\d{2})[-. ](\d{2}))re", PatternOptions()),
        date_time(R"re(((?:19|20)\d{2})-(\d{2})-(\d{2})[ T](\d{2})[ .:](\d{2})[ .:](\d{2}))re",
                  PatternOptions()),
        season_folder(
            R"re((?i)^(?:season|series|staffel|saison)[ ._-]*(\d{1,4})$|^specials?$|^s(\d{1,2})$)re",
            PatternOptions()),
        tvdb_tag(R"re(\{tvdb[-=](\d+)\})re", PatternOptions()) {}

  // Group 1 is the free text of the tag: "{edition-Festival Cut}" gives "Festival Cut".
  RE2 edition_tag;
  std::array<EditionRow, 13> editions;
  // Anchored at both ends, with groups for year, month, day, title and an 11-character id: "S2024
  // E0315 - Some Clip [abcdefghijk]" gives 2024, 03, 15, "Some Clip" and "abcdefghijk".
  RE2 web_video_name;
  RE2 bracket_suffix;
  RE2 tmdb_tag;
  // At least one character must come before the year, and a space, a dot or the end must follow
  // it. "1917.2019" therefore gives the title "1917" and the year 2019, since the leading number
  // cannot be the year.
  RE2 year;
  // A year written in parentheses or brackets: it wins over a bare number earlier in the name
  // ("Blade Runner 2049 (2017)").
  RE2 bracketed_year;
  // An IMDb id tag: no rule reads it, so it only leaves the title.
  RE2 imdb_tag;
  // Cuts from the first release word to the end of the name, so whatever follows that word is lost
  // as well.
  RE2 junk;
  // Group 3 is the last episode of a range, written "S01E02-E03", "S01E02E03" or "S01E02-03". The
  // match includes the character before the "s", which ShowTitleFromFile relies on to leave the
  // separator out of the title.
  RE2 season_episode;
  RE2 time_prefix;
  // Both sides must be free of letters and digits, which keeps a resolution such as 1920x1080 from
  // being read as an episode.
  RE2 season_x_episode;
  RE2 date;
  RE2 date_time;
  // Group 1 holds the number after a word, group 2 the number after a bare "s"; "Specials" matches
  // with both groups empty.
  RE2 season_folder;
  RE2 tvdb_tag;
};

// The local static is compiled on the first call, and the language makes that initialisation
// thread-safe. References into it, such as those the last functions here return, stay valid until
// the program exits.
const Patterns& P() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Leftmost-first search; on a match m[0] is the whole match and m[i] group i (empty, with a null
// data pointer, when the group took no part).
template <size_t N>
bool Find(const RE2& re, std::string_view text, std::array<std::string_view, N>& m) {
  // The views in `m` point into `text`, so it must stay alive and unchanged while they are used.
  // Without a match `m` is left as it was, and N may be smaller than the number of groups when
  // only the first ones matter.
  std::array<re2::StringPiece, N> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                pieces.data(), static_cast<int>(N))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) m[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

bool Contains(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  nullptr, 0);
}

std::string RemoveAll(const RE2& re, std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

// Offset of the end of `part`, a view into `text`.
size_t EndOf(std::string_view text, std::string_view part) {
  return static_cast<size_t>(part.data() - text.data()) + part.size();
}

// A decimal number of ASCII digits; the largest 64-bit value when it is too long.
int64_t ParseDecimal(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    const int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
    // next digit of 7 still fits exactly, while an 8 returns the maximum.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// The groups read through this in the file have at most four digits, so narrowing to int loses
// nothing.
int ParseSmall(std::string_view digits) { return static_cast<int>(ParseDecimal(digits)); }

// The result is midnight of that day on the system clock. Impossible days such as 2023-02-30 or
// month 13 give nullopt instead of rolling over.
std::optional<system_clock::time_point> MakeDate(std::string_view y, std::string_view m,
                                                 std::string_view d) {
  const std::chrono::year_month_day ymd{std::chrono::year(ParseSmall(y)),
                                        std::chrono::month(static_cast<unsigned>(ParseSmall(m))),
                                        std::chrono::day(static_cast<unsigned>(ParseSmall(d)))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::time_point_cast<system_clock::duration>(std::chrono::sys_days(ymd));
}

std::string_view TrimLeftAny(std::string_view s, std::string_view chars) {
  const size_t start = s.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view WithoutExt(std::string_view element) {
  return element.substr(0, element.size() - base::path::Ext(element).size());
}

// The last (up to) N elements of a path split at "/", last element first, and how many there are
// when the path has fewer than N; a long path costs no allocation.
template <size_t N>
struct LastElements {
  // Cuts from the right, so "tv/Show/Season 1/a.mkv" gives "a.mkv", "Season 1", "Show", "tv". The
  // items are views into the path, which must outlive this object.
  explicit LastElements(std::string_view p) {
    while (count < N) {
      const size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) {
        items[count++] = p;
        return;
      }
      items[count++] = p.substr(slash + 1);
      p = p.substr(0, slash);
    }
  }
  // Element i counted from the end (0 is the last element); empty when there is none.
  std::string_view FromEnd(size_t i) const { return i < count ? items[i] : std::string_view(); }

  std::array<std::string_view, N> items;
  size_t count = 0;  // capped at N
};

// The first non-zero TVDB id of the tags in `text`, 0 when none.
int64_t TvdbID(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece digits;
  // Each round consumes the input up to the end of a tag, so "{tvdb-0} {tvdb-123}" passes over the
  // zero and returns 123.
  while (RE2::FindAndConsume(&input, P().tvdb_tag, &digits)) {
    const int64_t id = ParseDecimal(std::string_view(digits.data(), digits.size()));
    if (id != 0) return id;
  }
  return 0;
}

// "!" and "?" survive at the ends because they can belong to a title; other punctuation there is
// treated as a leftover separator.
bool KeptAtEnds(char32_t r) { return IsLetterOrNumber(r) || r == '!' || r == '?'; }

}  // namespace

// "Some.Film.1080p.BluRay" loses its release words first, leaving "Some.Film.", and then becomes
// "Some Film". The result is empty when nothing but release words or punctuation was there, so
// callers that need a title have their own fallback.
std::string CleanTitle(std::string_view text) {
  // Bytes of a name that are not UTF-8 are shown as replacement characters, never as their
  // escaped form.
  std::string s = RemoveAll(P().junk, RemoveAll(P().imdb_tag, base::DisplayName(text)));
  for (char& c : s) {
    if (c == '.' || c == '_') c = ' ';
  }
  std::string_view v = s;
  while (!v.empty()) {
    const Rune r = DecodeRune(v);
    if (KeptAtEnds(r.value)) break;
    v.remove_prefix(r.width);
  }
  while (!v.empty()) {
    const Rune r = DecodeLastRune(v);
    if (KeptAtEnds(r.value)) break;
    v.remove_suffix(r.width);
  }
  std::string out;
  out.reserve(v.size());
  for (std::string_view field : Fields(v)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

// Needs a TMDB id or a year to report ok; a plain name returns an empty result and leaves the
// choice to the caller. Id tags are taken out before the year search, so "Some Film {tmdb-42}
// (1999)" gives id 42, year 1999 and "Some Film".
ParsedName ParseName(std::string_view name) {
  int64_t id = 0;
  std::string rest = RemoveAll(P().imdb_tag, name);
  if (std::array<std::string_view, 2> m; Find(P().tmdb_tag, rest, m)) {
    id = ParseDecimal(m[1]);
    rest = RemoveAll(P().tmdb_tag, rest);
  }
  int year = 0;
  std::string title;
  if (std::array<std::string_view, 3> m;
      Find(P().bracketed_year, rest, m) || Find(P().year, rest, m)) {
    year = ParseSmall(m[2]);
    title = CleanTitle(m[1]);
  }
  if (id == 0 && year == 0) return {};
  // Reached when there is only an id, or when nothing usable precedes the year: "(2019)" yields
  // the year 2019 and the title "2019".
  if (title.empty()) title = CleanTitle(rest);
  return {.parsed = {.title = std::move(title), .year = year, .tmdb_id = id}, .ok = true};
}

Parsed Parse(std::string_view path) {
  const std::string file = base::path::Base(path);
  const std::string_view name = WithoutExt(file);
  const std::string folder = base::path::Base(base::path::Dir(path));
  ParsedName from_file = ParseName(name);
  // An id in the file name outranks the folder, but a year alone does not: "Some Film
  // (1999)/other.2001.mkv" is taken from the folder. The file's own year counts only when the
  // folder has neither id nor year.
  if (from_file.ok && from_file.parsed.tmdb_id > 0) return std::move(from_file.parsed);
  if (ParsedName from_folder = ParseName(folder); from_folder.ok) {
    return std::move(from_folder.parsed);
  }
  if (from_file.ok) return std::move(from_file.parsed);
  return {.title = CleanTitle(name)};
}

// At most one leading article is dropped, then leading punctuation: "The 'Film'" sorts as "film'".
// If nothing is left, as with "The !!!", the whole title in lower case is used, so a title with
// any text keeps a sort key.
std::string SortTitle(std::string_view title) {
  const std::string lower = ToLower(TrimSpace(title));
  std::string_view s = lower;
  for (std::string_view article : {"the ", "a ", "an "}) {
    if (s.starts_with(article)) {
      s.remove_prefix(article.size());
      break;
    }
  }
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (IsLetterOrNumber(r.value)) break;
    s.remove_prefix(r.width);
  }
  if (s.empty()) return ToLower(title);
  return std::string(s);
}

// The first pattern that matches decides, from the most explicit form to a bare date. A date that
// does not exist leaves air_date empty.
EpisodeNumbers ParseEpisodeNumbers(std::string_view name) {
  if (std::array<std::string_view, 4> m; Find(P().season_episode, name, m)) {
    return {.season = ParseSmall(m[1]),
            .episode = ParseSmall(m[2]),
            .episode_end = m[3].data() != nullptr ? ParseSmall(m[3]) : 0};
  }
  if (std::array<std::string_view, 3> m; Find(P().season_x_episode, name, m)) {
    return {.season = ParseSmall(m[1]), .episode = ParseSmall(m[2])};
  }
  if (std::array<std::string_view, 4> m; Find(P().date, name, m)) {
    return {.air_date = MakeDate(m[1], m[2], m[3])};
  }
  return {};
}

// The clock digits are added to midnight as written, with no time zone conversion. Values such as
// hour 24 give nullopt rather than moving into the next day.
std::optional<system_clock::time_point> AirTime(std::string_view name) {
  std::array<std::string_view, 7> m;
  if (!Find(P().date_time, name, m)) return std::nullopt;
  const auto date = MakeDate(m[1], m[2], m[3]);
  const int hour = ParseSmall(m[4]);
  const int minute = ParseSmall(m[5]);
  const int second = ParseSmall(m[6]);
  if (!date || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return *date + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string EpisodeTitle(std::string_view name) {
  std::optional<std::string_view> rest;
  // The patterns are tried in the same order as in ParseEpisodeNumbers, so the title follows the
  // same marker that gave the numbers.
  for (const RE2* re : {&P().season_episode, &P().season_x_episode, &P().date}) {
    if (std::array<std::string_view, 1> m; Find(*re, name, m)) {
      rest = name.substr(EndOf(name, m[0]));
      break;
    }
  }
  if (!rest) return {};
  // After a date, " 20.30.00 - News" is trimmed to "20.30.00 - News", loses its time and, after
  // the second trim, ends as "News". The first trim is needed because the time is only recognised
  // at the start.
  const std::string without_time = RemoveAll(P().time_prefix, TrimLeftAny(*rest, " .-_"));
  std::string_view s = TrimSpace(without_time);
  constexpr std::string_view kTranscoded = ".transcoded";
  // Has to happen before CleanTitle, which turns the dot of this suffix into a space.
  if (s.ends_with(kTranscoded)) s.remove_suffix(kTranscoded.size());
  return CleanTitle(TrimLeftAny(s, " .-_"));
}

int SeasonNumber(std::span<const std::string_view> groups) {
  for (std::string_view g : groups) {
    if (!g.empty()) return ParseSmall(g);
  }
  return 0;
}

// Zero is a real answer, given for "Specials", so callers must test whether there is a value and
// not the value itself. The subspan skips the whole match, leaving only the number groups.
std::optional<int> SeasonFolder(std::string_view name) {
  std::array<std::string_view, 3> m;
  if (!Find(P().season_folder, name, m)) return std::nullopt;
  return SeasonNumber(std::span<const std::string_view>(m).subspan(1));
}

// "Some.Show.S01E02" gives "Some Show". A name that begins with the marker gives an empty title.
std::string ShowTitleFromFile(std::string_view name) {
  for (const RE2* re : {&P().season_episode, &P().season_x_episode}) {
    if (std::array<std::string_view, 1> m; Find(*re, name, m)) {
      return CleanTitle(name.substr(0, static_cast<size_t>(m[0].data() - name.data())));
    }
  }
  return CleanTitle(name);
}

ParsedEpisode ParseEpisode(std::string_view path) {
  const LastElements<4> elements(path);
  const size_t n = elements.count;  // the rules below only look at up to four elements
  const std::string_view name = WithoutExt(elements.FromEnd(0));
  const std::string_view parent = elements.FromEnd(1);
  const std::string_view grandparent = elements.FromEnd(2);

  ParsedEpisode ep;
  EpisodeNumbers numbers = ParseEpisodeNumbers(name);
  ep.title = EpisodeTitle(name);
  if (numbers.air_date) ep.aired_at = AirTime(name);

  std::string_view series;
  // The element counts make sure a folder exists above the season folder: "Show/Season
  // 2/S02E03.mkv" takes "Show". With "Show/Season 2/Pilot/file.mkv" the next branch takes the
  // fourth element from the end.
  if (n >= 3 && SeasonFolder(parent)) {
    series = grandparent;
  } else if (n >= 4 && SeasonFolder(grandparent)) {
    // The episode has a folder of its own inside a season folder.
    series = elements.FromEnd(3);
    // A file name without numbers borrows them from its own folder.
    if (numbers.episode <= 0 && !numbers.air_date) numbers = ParseEpisodeNumbers(parent);
  } else if (n > 1) {
    series = parent;
  }

  if (numbers.season == 0 && numbers.episode > 0 && n > 1) {
    if (const std::optional<int> season = SeasonFolder(parent)) numbers.season = *season;
  }
  ep.season = numbers.season;
  ep.episode = numbers.episode;
  ep.episode_end = numbers.episode_end;
  ep.air_date = numbers.air_date;

  // The series folder's id wins over one in the file name. It is read before the tag is stripped
  // below, which keeps the tag out of the show title.
  ep.tvdb_id = TvdbID(series);
  if (ep.tvdb_id == 0) ep.tvdb_id = TvdbID(name);

  const std::string series_name = RemoveAll(P().tvdb_tag, series);
  if (ParsedName show = ParseName(series_name); show.ok) {
    ep.show = std::move(show.parsed);
  } else {
    ep.show = {.title = CleanTitle(series_name)};
  }
  if (ep.show.title.empty()) ep.show.title = ShowTitleFromFile(name);
  return ep;
}

// An explicit tag anywhere in the path wins and is returned as written. Otherwise the file name is
// tested against all rows before the folder, so "Film Extended/Film.IMAX.mkv" gives "IMAX".
std::string Edition(std::string_view path) {
  if (std::array<std::string_view, 2> m; Find(P().edition_tag, path, m)) {
    return std::string(TrimSpace(m[1]));
  }
  // The file name, then its parent folder.
  const LastElements<2> elements(path);
  for (size_t i = 0; i < elements.count; ++i) {
    const std::string_view candidate = elements.items[i];
    for (const EditionRow& row : P().editions) {
      if (Contains(row.pattern, candidate)) return std::string(row.label);
    }
  }
  return {};
}

const RE2& SeasonFolderPattern() { return P().season_folder; }
const RE2& WebVideoNamePattern() { return P().web_video_name; }
const RE2& BracketSuffixPattern() { return P().bracket_suffix; }

}  // namespace kavrin::match

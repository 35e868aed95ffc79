// The matcher of Plex items to local files.
#include "kavrin/services/plex/match.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace kavrin::plex {

namespace {

// Compiled once when the package loads.
const RE2 kTitleTag(R"(\s*\((?:[A-Za-z]{2,3}|\d{4})\)\s*$)");
// \p{Nd} covers decimal digits alone, so "½" is dropped like punctuation, while accented and
// non-Latin letters stay in the key.
const RE2 kNotLetterOrDigit(R"([^\p{L}\p{Nd}])");
// Folders inside a title's own folder: a series' seasons, a title's extras and discs.
const RE2 kInsideTitle(
    R"((?i)((season|series|saison|staffel|temporada)[ ._-]*\d+|s\d+|specials?|extras?|)"
    R"(featurettes?|trailers?|behind the scenes|deleted scenes|interviews?|scenes|shorts|other|)"
    R"(samples?|subs|subtitles|(disc|disk|cd|dvd|part)[ ._-]*\d+))");

}  // namespace

// The tag must go first: once the brackets are stripped, "(UK)" could no longer be told from the
// title itself. One tag at the end is dropped, so "Night Train (UK) (2019)" gives "nighttrainuk".
// A title of symbols alone gives an empty key, which all such titles share.
std::string NormalTitle(std::string_view title) {
  std::string s(title);
  RE2::Replace(&s, kTitleTag, "");
  s = base::text::ToLower(s);
  RE2::GlobalReplace(&s, kNotLetterOrDigit, "");
  return s;
}

namespace {

// The parts of a path: "\\" read as "/", cleaned lexically, without a leading "/".
std::vector<std::string> PathParts(std::string p) {
  // Done before Clean, so that the folders of a Windows path are seen as folders; a drive such as
  // "D:" simply stays as the first part.
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::path::Clean(p);
  if (p.starts_with('/')) p.erase(0, 1);
  std::vector<std::string> parts;
  if (p.empty() || p == "." || p == "..") return parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// How many last parts the two have in common.
size_t CommonTail(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// How many last parts of a stored path a Plex path must share with it: up to the title's own
// folder (the nearest folder above the file that is not a season, extras or disc folder), or
// the whole path when there is none.
size_t NeededTail(const std::vector<std::string>& parts) {
  // Needs at least one part, since the subtraction would wrap on an empty list. For "TV/Show
  // B/Season 01/S01E01.mkv" folder starts at 3, "Season 01" lowers it to 2, "Show B" stops it, and
  // 4 - (2 - 1) = 3 parts are needed.
  size_t folder = parts.size() - 1;  // the parts before the file name
  while (folder > 0 && RE2::FullMatch(parts[folder - 1], kInsideTitle)) --folder;
  if (folder == 0) return parts.size();
  return parts.size() - (folder - 1);
}

}  // namespace

PathIndex::PathIndex(std::map<std::string, store::MediaFile> files) : files_(std::move(files)) {
  for (const auto& [key, file] : files_) {
    std::vector<std::string> parts = PathParts(key);
    if (parts.empty()) continue;
    // The name and the need are taken while parts is still whole; the emplace below moves it away.
    std::string name = parts.back();
    size_t need = NeededTail(parts);
    // Each entry points into files_, so that map must not lose or replace entries after this.
    by_name_.emplace(std::move(name),
                     Stored{.parts = std::move(parts), .need = need, .file = &file});
  }
}

PathIndex::Match PathIndex::Find(const std::vector<std::string>& paths) const {
  std::string failure;
  for (const std::string& path : paths) {
    std::vector<std::string> parts = PathParts(path);
    if (parts.empty()) continue;
    auto [first, last] = by_name_.equal_range(parts.back());
    const Stored* best = nullptr;
    size_t best_len = 0;
    bool tie = false;
    for (auto it = first; it != last; ++it) {
      const Stored& stored = it->second;
      size_t n = CommonTail(parts, stored.parts);
      if (n < stored.need) continue;  // the title's own folder must be part of the match
      // A longer tail clears an earlier tie: two files at 3 parts cancel out, but a third at 4
      // wins. As need is at least 1, the first accepted file beats the starting length of 0.
      if (n > best_len) {
        best = &stored;
        best_len = n;
        tie = false;
      } else if (n == best_len) {
        tie = true;
      }
    }
    if (best && !tie) return {.file = *best->file};
    if (!failure.empty()) continue;  // the first path's reason is the one given
    if (first == last) {
      failure = fmt::format("no file here is named \"{}\"", parts.back());
    } else if (tie) {
      failure = fmt::format(
          "several files here end in \"{}\"",
          fmt::join(parts.end() - static_cast<std::ptrdiff_t>(best_len), parts.end(), "/"));
    } else {
      failure = fmt::format("the files here named \"{}\" are in other folders", parts.back());
    }
  }
  if (failure.empty()) failure = "Plex gave no file path";
  return {.failure = failure};
}

Matcher::Found Matcher::File(const base::Context& ctx, const Item& item) {
  Found found;
  if (item.type == "movie") {
    found = Movie(ctx, item);
  } else if (item.type == "episode") {
    found = Episode(ctx, item);
  }
  if (found.file) return found;
  PathIndex::Match by_path = paths_.Find(item.files);
  if (by_path.file) {
    found.file = std::move(by_path.file);
    // The text goes because a file was found, but found.error stays, so the caller can still see
    // that a look-up failed.
    found.failure.clear();
    return found;
  }
  // Empty for types other than film and episode, and also when Primary's answer was passed on as
  // it came, since Primary fills in no text.
  if (found.failure.empty()) found.failure = "no id matched";
  found.failure += "; by path: " + by_path.failure;
  return found;
}

// A failed look-up sets error, a title without a file leaves file and error empty, and otherwise
// file is set. The failure text stays empty in each case, for the caller to word.
Matcher::Found Matcher::Primary(const base::Context& ctx, std::string_view column,
                                std::string_view id) {
  auto f = lookup_->PrimaryFile(ctx, column, id);
  if (!f) return {.error = f.error()};
  return {.file = std::move(*f)};
}

Matcher::Found Matcher::Movie(const base::Context& ctx, const Item& item) {
  IDs ids = item.IDs();
  int64_t tmdb = ids.tmdb;
  // The film database is asked only when Plex gave no TMDB id. A hit that holds just a series id
  // has movie 0 and ends below as unknown.
  if (tmdb <= 0 && !ids.imdb.empty()) tmdb = FromIMDB(ctx, ids.imdb).movie;
  if (tmdb <= 0) {
    // Tells an item without ids from one whose ids gave no TMDB id. A TVDB id alone ends in the
    // second case, as it is not translated for films.
    if (ids.Empty()) return {.failure = "by ids: Plex gave no film-database id"};
    return {.failure = fmt::format("by ids: no TMDB id is known for {}", ids.String())};
  }
  auto movie = lookup_->MovieByTMDB(ctx, tmdb);
  if (!movie) return {.error = movie.error(), .failure = "by ids: the look-up failed"};
  if (movie->empty()) return {.failure = fmt::format("by ids: no film here has tmdb {}", tmdb)};
  Found f = Primary(ctx, "movie_id", *movie);
  if (!f.file) f.failure = fmt::format("by ids: the film with tmdb {} has no file here", tmdb);
  return f;
}

Matcher::Found Matcher::Episode(const base::Context& ctx, const Item& item) {
  IDs own = item.IDs();
  if (own.tmdb > 0) {
    auto ep = lookup_->EpisodeByTMDB(ctx, own.tmdb);
    if (!ep) return {.error = ep.error(), .failure = "by ids: the look-up failed"};
    // Once the catalogue knows the episode, Primary's answer is final here, with or without a
    // file. An id the catalogue does not know goes on to the series and its numbers.
    if (!ep->empty()) return Primary(ctx, "episode_id", *ep);
  }
  int64_t show = ShowTMDB(ctx, item);
  // Season 0 is let through because it holds the specials, while an episode number of 0 counts as
  // not given.
  if (show != 0 && item.index > 0) {
    auto ep = lookup_->EpisodeByNumbers(ctx, show, static_cast<int>(item.parent_index),
                                        static_cast<int>(item.index));
    if (!ep) return {.error = ep.error(), .failure = "by ids: the look-up failed"};
    if (ep->empty()) {
      return {.failure = fmt::format("by ids: the series with tmdb {} has no S{:02}E{:02} here",
                                     show, item.parent_index, item.index)};
    }
    Found f = Primary(ctx, "episode_id", *ep);
    if (!f.file) f.failure = "by ids: the episode has no file here";
    return f;
  }
  if (show == 0) return {.failure = "by ids: no TMDB id is known for the series"};
  return {.failure = "by ids: Plex gave no episode number"};
}

IDs Matcher::ShowIDs(const Item& item) const {
  IDs ids;
  if (auto it = shows_.find(item.grandparent_rating_key); it != shows_.end()) ids = it->second;
  if (item.type == "episode") {
    IDs legacy = item.LegacyShow();
    // Ids registered through Shows() win and the legacy ones fill the gaps one by one, so the
    // result can mix both sources.
    if (ids.tmdb <= 0) ids.tmdb = legacy.tmdb;
    if (ids.imdb.empty()) ids.imdb = legacy.imdb;
    if (ids.tvdb <= 0) ids.tvdb = legacy.tvdb;
  }
  return ids;
}

int64_t Matcher::ShowTMDB(const base::Context& ctx, const Item& item) {
  IDs ids = ShowIDs(item);
  if (ids.tmdb > 0) return ids.tmdb;
  if (ids.tvdb > 0 && finder_) {
    auto it = tvdb_.find(ids.tvdb);
    if (it == tvdb_.end()) {
      auto got = finder_->FindShowByTVDB(ctx, ids.tvdb);
      // A failed request is stored as 0, just like "not found", so this matcher does not ask about
      // the same series again; the IMDb id is then tried.
      it = tvdb_.emplace(ids.tvdb, got ? *got : 0).first;
    }
    if (it->second > 0) return it->second;
  }
  if (!ids.imdb.empty()) return FromIMDB(ctx, ids.imdb).tv;
  return 0;
}

Matcher::IMDBHit Matcher::FromIMDB(const base::Context& ctx, const std::string& imdb) {
  if (!finder_) return {};
  if (auto it = imdb_.find(imdb); it != imdb_.end()) return it->second;
  IMDBHit hit;
  if (auto got = finder_->FindByIMDB(ctx, imdb); got) hit = {.movie = got->movie, .tv = got->tv};
  // Stored even when the request failed, and with both ids, so films and series share one request
  // per IMDb id.
  imdb_[imdb] = hit;
  return hit;
}

std::optional<store::TitleRef> Matcher::ByTitle(const base::Context& ctx, const std::string& table,
                                                std::string_view title, int64_t year) {
  auto it = titles_.find(table);
  if (it == titles_.end()) {
    std::map<std::string, std::vector<store::TitleRef>> groups;
    // A failed read leaves groups empty, and that is stored too, so titles of this table then
    // match nothing for the matcher's lifetime.
    if (auto refs = lookup_->TitleRefs(ctx, table); refs) {
      for (store::TitleRef& r : *refs) groups[NormalTitle(r.title)].push_back(std::move(r));
    }
    it = titles_.emplace(table, std::move(groups)).first;
  }
  auto group = it->second.find(NormalTitle(title));
  if (group == it->second.end()) return std::nullopt;
  const store::TitleRef* match = nullptr;
  for (const store::TitleRef& r : group->second) {
    // An entry is ruled out only when both years are known and differ; a missing or 0 year on
    // either side fits.
    if (year != 0 && r.year && *r.year != 0 && *r.year != year) continue;
    if (match) return std::nullopt;  // ambiguous titles never match
    match = &r;
  }
  if (!match) return std::nullopt;
  return *match;
}

Matcher::Found Matcher::Orphan(const base::Context& ctx, int64_t year, const Item& item) {
  if (item.type == "movie") {
    auto ref = ByTitle(ctx, "movies", item.title, year);
    if (!ref) return {.failure = fmt::format("no single film here is called \"{}\"", item.title)};
    auto movie = lookup_->MovieByTMDB(ctx, ref->tmdb_id);
    if (!movie) return {.error = movie.error()};
    if (movie->empty()) return {.failure = "the film has no file here"};
    return Primary(ctx, "movie_id", *movie);
  }
  if (item.type == "episode" && item.index > 0) {
    // Year 0 turns the year filter off, so two series with the same key match neither.
    auto ref = ByTitle(ctx, "shows", item.grandparent_title, 0);
    if (!ref) {
      return {.failure =
                  fmt::format("no single series here is called \"{}\"", item.grandparent_title)};
    }
    auto ep = lookup_->EpisodeByNumbers(ctx, ref->tmdb_id, static_cast<int>(item.parent_index),
                                        static_cast<int>(item.index));
    if (!ep) return {.error = ep.error()};
    if (ep->empty()) return {.failure = "the series here has no such episode"};
    return Primary(ctx, "episode_id", *ep);
  }
  return {.failure = "Plex gave no episode number"};
}

}  // namespace kavrin::plex

// The matcher of Plex items to local files.
#include "kavrin/services/plex/match.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace kavrin::plex {

namespace {

// Compiled once when the package loads.
const RE2 kTitleTag(R"(\s*\((?:[A-Za-z]{2,3}|\d{4})\)\s*$)");
const RE2 kNotLetterOrDigit(R"([^\p{L}\p{Nd}])");

}  // namespace

std::string NormalTitle(std::string_view title) {
  std::string s(title);
  RE2::Replace(&s, kTitleTag, "");
  s = base::text::ToLower(s);
  RE2::GlobalReplace(&s, kNotLetterOrDigit, "");
  return s;
}

std::optional<store::MediaFile> MatchPath(const std::vector<std::string>& paths,
                                          const std::map<std::string, store::MediaFile>& index) {
  for (std::string p : paths) {
    std::replace(p.begin(), p.end(), '\\', '/');
    p = base::path::Clean(p);
    if (p.starts_with('/')) p.erase(0, 1);
    if (p.empty() || p == ".") continue;
    std::string_view tail = p;
    for (;;) {
      if (auto it = index.find(std::string(tail)); it != index.end()) return it->second;
      auto slash = tail.find('/');
      if (slash == std::string_view::npos) break;
      tail.remove_prefix(slash + 1);
    }
  }
  return std::nullopt;
}

Matcher::Found Matcher::File(const base::Context& ctx, const Item& item) {
  Found found;
  if (item.type == "movie") {
    found = Movie(ctx, item);
  } else if (item.type == "episode") {
    found = Episode(ctx, item);
  }
  if (!found.file) found.file = MatchPath(item.files, paths_);
  return found;
}

Matcher::Found Matcher::Primary(const base::Context& ctx, std::string_view column,
                                std::string_view id) {
  auto f = lookup_->PrimaryFile(ctx, column, id);
  if (!f) return {.error = f.error()};
  return {.file = std::move(*f)};
}

Matcher::Found Matcher::Movie(const base::Context& ctx, const Item& item) {
  IDs ids = item.IDs();
  int64_t tmdb = ids.tmdb;
  if (tmdb <= 0 && !ids.imdb.empty()) tmdb = FromIMDB(ctx, ids.imdb).movie;
  if (tmdb <= 0) return {};
  auto movie = lookup_->MovieByTMDB(ctx, tmdb);
  if (!movie) return {.error = movie.error()};
  if (movie->empty()) return {};
  return Primary(ctx, "movie_id", *movie);
}

Matcher::Found Matcher::Episode(const base::Context& ctx, const Item& item) {
  IDs own = item.IDs();
  if (own.tmdb > 0) {
    auto ep = lookup_->EpisodeByTMDB(ctx, own.tmdb);
    if (!ep) return {.error = ep.error()};
    if (!ep->empty()) return Primary(ctx, "episode_id", *ep);
  }
  int64_t show = ShowTMDB(ctx, item);
  if (show != 0 && item.index > 0) {
    auto ep = lookup_->EpisodeByNumbers(ctx, show, static_cast<int>(item.parent_index),
                                        static_cast<int>(item.index));
    if (!ep) return {.error = ep.error()};
    if (ep->empty()) return {};
    return Primary(ctx, "episode_id", *ep);
  }
  return {};
}

IDs Matcher::ShowIDs(const Item& item) const {
  IDs ids;
  if (auto it = shows_.find(item.grandparent_rating_key); it != shows_.end()) ids = it->second;
  if (item.type == "episode") {
    IDs legacy = item.LegacyShow();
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
  imdb_[imdb] = hit;
  return hit;
}

std::optional<store::TitleRef> Matcher::ByTitle(const base::Context& ctx, const std::string& table,
                                                std::string_view title, int64_t year) {
  auto it = titles_.find(table);
  if (it == titles_.end()) {
    std::map<std::string, std::vector<store::TitleRef>> groups;
    if (auto refs = lookup_->TitleRefs(ctx, table); refs) {
      for (store::TitleRef& r : *refs) groups[NormalTitle(r.title)].push_back(std::move(r));
    }
    it = titles_.emplace(table, std::move(groups)).first;
  }
  auto group = it->second.find(NormalTitle(title));
  if (group == it->second.end()) return std::nullopt;
  const store::TitleRef* match = nullptr;
  for (const store::TitleRef& r : group->second) {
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
    if (!ref) return {};
    auto movie = lookup_->MovieByTMDB(ctx, ref->tmdb_id);
    if (!movie) return {.error = movie.error()};
    if (movie->empty()) return {};
    return Primary(ctx, "movie_id", *movie);
  }
  if (item.type == "episode" && item.index > 0) {
    auto ref = ByTitle(ctx, "shows", item.grandparent_title, 0);
    if (!ref) return {};
    auto ep = lookup_->EpisodeByNumbers(ctx, ref->tmdb_id, static_cast<int>(item.parent_index),
                                        static_cast<int>(item.index));
    if (!ep) return {.error = ep.error()};
    if (ep->empty()) return {};
    return Primary(ctx, "episode_id", *ep);
  }
  return {};
}

}  // namespace kavrin::plex

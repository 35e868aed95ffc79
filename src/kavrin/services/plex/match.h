// Matching Plex items to local media files: by outside ids (TMDB ids looked up in the catalogue,
// IMDb and TVDB ids turned into TMDB ids by the film database), by the file paths Plex reports,
// and, for plays whose item Plex no longer has, by a title that only one catalogue entry carries.
// One matcher serves one import run and remembers every answer, failures included, for that run;
// it belongs to the run's task alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/services/plex/plex.h"

namespace kavrin::plex {

// The catalogue look-ups the matcher needs.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // Each gives "" when there is none.
  virtual base::Result<std::string> EpisodeByNumbers(const base::Context& ctx, int64_t show_tmdb,
                                                     int season, int episode) = 0;
  virtual base::Result<std::string> EpisodeByTMDB(const base::Context& ctx, int64_t tmdb) = 0;
  virtual base::Result<std::string> MovieByTMDB(const base::Context& ctx, int64_t tmdb) = 0;
  // column "movie_id" or "episode_id": the largest active file of the title, or none.
  virtual base::Result<std::optional<store::MediaFile>> PrimaryFile(const base::Context& ctx,
                                                                    std::string_view column,
                                                                    std::string_view id) = 0;
  // table "movies" or "shows": every title with a TMDB id.
  virtual base::Result<std::vector<store::TitleRef>> TitleRefs(const base::Context& ctx,
                                                               std::string_view table) = 0;
};

// The film database's id translations.
class Finder {
 public:
  virtual ~Finder() = default;
  struct Found {
    int64_t movie = 0;
    int64_t tv = 0;
  };
  virtual base::Result<Found> FindByIMDB(const base::Context& ctx, std::string_view imdb) = 0;
  virtual base::Result<int64_t> FindShowByTVDB(const base::Context& ctx, int64_t tvdb) = 0;
};

// The comparison key of a title: a trailing "(UK)" or "(2019)" tag dropped, lower-cased, only
// letters and decimal digits kept.
std::string NormalTitle(std::string_view title);

// The index of the local files by their stored paths (relative to the media root), for matching
// the paths Plex reports on its own computer.
class PathIndex {
 public:
  explicit PathIndex(std::map<std::string, store::MediaFile> files);
  PathIndex(PathIndex&&) = default;

  struct Match {
    std::optional<store::MediaFile> file;
    std::string failure;  // why no file was found: "" when one was
  };
  // The local file that shares the longest tail with one of the Plex paths (first path first):
  // the tail reaches the title's own folder (a series' folder above its season folders, a film's
  // above its extras), or is the whole stored path. Two files that share the longest tail equally
  // match neither.
  Match Find(const std::vector<std::string>& paths) const;

 private:
  struct Stored {
    std::vector<std::string> parts;
    size_t need = 0;                         // the parts a matching tail holds at least
    const store::MediaFile* file = nullptr;  // in files_, whose nodes stay where they are
  };
  std::map<std::string, store::MediaFile> files_;
  std::multimap<std::string, Stored> by_name_;  // by file name
};

class Matcher {
 public:
  // lookup must outlive the matcher; finder may be null.
  Matcher(Lookup* lookup, Finder* finder, std::map<std::string, store::MediaFile> paths)
      : lookup_(lookup), finder_(finder), paths_(std::move(paths)) {}

  // The local file of a film or episode: by ids first, then by path. A file found by path is
  // given even when the id look-up failed, together with that error. Without a file, failure
  // says which rules were tried and why each found nothing.
  struct Found {
    std::optional<store::MediaFile> file;
    std::optional<base::Error> error;
    std::string failure;
  };
  Found File(const base::Context& ctx, const Item& item);
  // By a unique catalogue title (year 0: any year), for items Plex no longer has.
  Found Orphan(const base::Context& ctx, int64_t year, const Item& item);

  // Outside ids of series by Plex series rating key.
  std::map<std::string, IDs>& Shows() { return shows_; }

 private:
  struct IMDBHit {
    int64_t movie = 0;
    int64_t tv = 0;
  };
  Found Movie(const base::Context& ctx, const Item& item);
  Found Episode(const base::Context& ctx, const Item& item);
  IDs ShowIDs(const Item& item) const;
  int64_t ShowTMDB(const base::Context& ctx, const Item& item);
  IMDBHit FromIMDB(const base::Context& ctx, const std::string& imdb);
  std::optional<store::TitleRef> ByTitle(const base::Context& ctx, const std::string& table,
                                         std::string_view title, int64_t year);
  Found Primary(const base::Context& ctx, std::string_view column, std::string_view id);

  Lookup* lookup_;
  Finder* finder_;
  PathIndex paths_;
  std::map<std::string, IDs> shows_;
  std::map<std::string, IMDBHit> imdb_;
  std::map<int64_t, int64_t> tvdb_;
  std::map<std::string, std::map<std::string, std::vector<store::TitleRef>>> titles_;
};

}  // namespace kavrin::plex

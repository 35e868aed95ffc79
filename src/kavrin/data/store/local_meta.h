// Titles made from the media share itself (channels, folders of videos, recordings, titles
// described by files beside the media): their rows keyed by source key, metadata laid over
// existing rows without touching locked fields, and artwork taken from images or video frames of
// the share.
//
// Art sources are paths relative to the media share. They are cleaned when written; an absolute
// path or one that climbs out with ".." is refused, and reading one back resolves it under the
// media root (LocalImage).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {

// The art path clients request for a local source: "/<prefix>-<id>-<hash of source>.png" for
// logos, ".jpg" otherwise. The hash changes whenever the source does.
std::string LocalArtPath(std::string_view prefix, std::string_view id, std::string_view source);
// The row id inside a local art id: the id without a trailing "-" and 8 characters for a known
// art prefix, else the id as it is.
std::string LocalArtID(std::string_view prefix, std::string_view id);
// The negative stand-in for a film-database id of a local film, from a 63-bit hash of its source
// key. A key another film already holds is passed over on insert (UpsertLocalMovie).
int64_t LocalMovieKey(std::string_view source_key);
bool IsVideoPath(std::string_view path);
bool IsImagePath(std::string_view path);
// A share-relative path, cleaned; none for none or empty. Absolute paths and paths that leave
// the share are refused.
base::Result<std::optional<std::string>> ShareRef(const std::optional<std::string>& p);

struct MovieOverlay {
  std::optional<std::string> title, original_title, sort_title;
  std::optional<int> year;
  std::optional<std::string> release_date, overview, tagline;
  std::optional<int> runtime_min;
  std::optional<std::vector<std::string>> genres;
  std::optional<double> vote_average;
  std::optional<std::string> certification;
  std::optional<std::string> art_poster, art_backdrop, art_logo, art_landscape, art_banner,
      art_keyart;
};

struct ShowOverlay {
  std::optional<std::string> title, original_title, sort_title;
  std::optional<int> year;
  std::optional<std::string> first_air_date, overview;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> status;
  std::optional<double> vote_average;
  std::optional<std::string> certification;
  std::optional<std::string> art_poster, art_backdrop, art_logo, art_landscape, art_banner,
      art_keyart;
};

struct EpisodeOverlay {
  std::optional<std::string> title, overview, air_date;
  std::optional<int> runtime_min;
  std::optional<std::string> still_path;
};

// What the artwork server serves for a local art id.
struct LocalImage {
  std::string file_id;  // the media file, for a video
  std::string path;     // the picture or video to use
  bool video = false;
  bool hdr = false;
  double duration_s = 0;
};

// Titles described by local files: local films, series, seasons and episodes, their overlays
// and art.
class LocalMetadata {
 public:
  explicit LocalMetadata(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // By source key; "a local movie needs a source key" without one.
  base::Result<std::string> UpsertLocalMovie(const base::Context& ctx, const Movie& m);
  base::Status OverlayMovie(const base::Context& ctx, std::string_view id, const MovieOverlay& o);
  base::Result<std::string> UpsertLocalShow(const base::Context& ctx, const Show& s);
  base::Status OverlayShow(const base::Context& ctx, std::string_view id, const ShowOverlay& o);
  // Takes the video as poster and backdrop source where the series has none.
  base::Status SetShowArtIfMissing(const base::Context& ctx, std::string_view show_id,
                                   std::string_view video_path);
  // Moves series art whose video has gone to the series' first remaining video; the number of
  // series changed (so far, with the first error).
  base::Result<int64_t> RepointStaleShowArt(const base::Context& ctx);

  base::Result<std::string> UpsertLocalSeason(const base::Context& ctx, std::string_view show_id,
                                              int season, const std::optional<std::string>& name);
  base::Result<std::optional<Season>> SeasonByName(const base::Context& ctx,
                                                   std::string_view show_id, std::string_view name);
  base::Result<int64_t> MaxSeasonNumber(const base::Context& ctx, std::string_view show_id);
  base::Status SetSeasonArt(const base::Context& ctx, std::string_view show_id, int season,
                            std::string_view source);

  base::Result<std::string> UpsertLocalEpisode(const base::Context& ctx, const Episode& e);
  base::Status OverlayEpisode(const base::Context& ctx, std::string_view id,
                              const EpisodeOverlay& o);
  base::Result<std::optional<Episode>> EpisodeBySourceKey(const base::Context& ctx,
                                                          std::string_view source_key);
  base::Result<int64_t> NextEpisodeNumber(const base::Context& ctx, std::string_view season_id);

  // Resolves a local art id ("lf" for a media file's own picture). Sources are joined with the
  // media root and must resolve, links followed, to a place under it. ErrNotFound for unknown
  // prefixes, rows or sources.
  base::Result<store::LocalImage> LocalImage(const base::Context& ctx, std::string_view media_root,
                                             std::string_view prefix, std::string_view id);

 private:
  // The key a local film is filed under: LocalMovieKey of its source key, or, when another film
  // holds that, of the source key with "#1", "#2" and so on appended.
  base::Result<int64_t> FreeLocalMovieKey(const base::Context& ctx, const std::string& source_key);
  base::Status SetArtPaths(const base::Context& ctx, bool show, std::string_view id,
                           const std::vector<std::optional<std::string>>& sources);
  base::Result<bool> RepointShowArt(
      const base::Context& ctx, std::string_view show_id, const std::optional<std::string>& poster,
      const std::optional<std::string>& backdrop, bool absent_is_gone,
      const std::function<base::Result<std::optional<std::string>>()>& video);
  base::Result<bool> VideoGone(const base::Context& ctx, const std::optional<std::string>& source,
                               bool absent_is_gone);

  DB* db_ = nullptr;
};

}  // namespace kavrin::store

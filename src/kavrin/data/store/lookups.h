// Small catalogue lookups that serve one caller each: the film-database enrichment queues, the
// certification queue, the episode files of a video folder, the sprite-sheet state of every file
// page by page, the library's titles by film-database id, and the lookups of the watch-history
// import.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// The enrichment version the stored art and series details must reach.
inline constexpr int kEnrichmentVersion = 1;

// A film or series whose film-database art is due.
struct ArtRef {
  std::string id;
  std::string kind;  // "movie" or "show"
  int64_t tmdb_id = 0;
  std::string title;
};

// A series whose film-database details are due.
struct ShowRef {
  std::string id;
  int64_t tmdb_id = 0;
  std::string title;
};

// A film or series whose certification has not been looked up.
struct CertificationRef {
  std::string id;
  std::string kind;  // "movie" or "show"
  int64_t tmdb_id = 0;
  std::string title;
};

// A film or series by film-database id, for matching imported history.
struct TitleRef {
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
};

// The largest file of an episode below a video folder, with the viewer's progress.
struct VideoFile {
  std::string file_id;
  std::string path;
  std::string episode_id;
  std::string show_id;
  std::string title;
  std::optional<std::string> still_path;
  std::optional<int64_t> runtime_min;
  std::optional<std::string> air_date;
  base::Time added_at{};
  std::optional<double> position_s;
  std::optional<double> duration_s;
  std::optional<bool> completed;
};

// A film or episode file with its sprite-sheet state.
struct SheetFile {
  std::string file_id;
  std::optional<std::string> library_id;
  std::optional<std::string> library_name;
  std::string library_kind;
  std::string path;
  std::optional<std::string> salverin_file_id;
  std::optional<int64_t> job_version;
  std::optional<std::string> job_status;
  std::optional<std::string> analysis_status;
  std::optional<std::string> trickplay;  // raw JSON
  std::optional<std::string> cards;      // raw JSON
  std::optional<std::string> chapters;   // raw JSON
  int64_t bytes = 0;
};

// The position of a certification in the browse order; 13 for one not in it.
size_t CertificationRank(std::string_view rating);

// The enrichment work lists (art, series details, certifications) and lookups by film-database
// id, folder or page.
class Lookups {
 public:
  explicit Lookups(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Newest first, at most limit. Only series of source "tmdb" are enriched.
  base::Result<std::vector<ArtRef>> NeedingTMDBArt(const base::Context& ctx, int64_t limit);
  base::Result<int64_t> CountNeedingTMDBArt(const base::Context& ctx);
  // Stores the art of a "show" (any other kind is a film); a locally chosen logo stays.
  base::Status SetTMDBArt(const base::Context& ctx, std::string_view kind, std::string_view id,
                          const std::optional<std::string>& logo_path,
                          const std::optional<std::string>& textless_poster_path);
  base::Result<std::vector<ShowRef>> NeedingTMDBDetails(const base::Context& ctx, int64_t limit);
  base::Result<int64_t> CountNeedingTMDBDetails(const base::Context& ctx);
  base::Status SetTMDBShowDetails(const base::Context& ctx, std::string_view id,
                                  const std::optional<std::string>& trailer_key,
                                  const std::optional<int64_t>& vote_count);

  // Newest first, at most limit.
  base::Result<std::vector<CertificationRef>> NeedingCertification(const base::Context& ctx,
                                                                   int64_t limit);
  base::Result<int64_t> CountNeedingCertification(const base::Context& ctx);
  // kind "show" writes the series, any other kind the film; "" records that none exists.
  base::Status SetCertification(const base::Context& ctx, std::string_view kind,
                                std::string_view id, std::string_view certification);

  // The episode files anywhere below the folder of the library, one per episode (the largest),
  // by episode id.
  base::Result<std::vector<VideoFile>> LibraryVideoFiles(const base::Context& ctx,
                                                         std::string_view library_id,
                                                         std::string_view folder,
                                                         std::string_view user_id);
  // One page of live film and episode files after after_id ("" for the first page), by id.
  base::Result<std::vector<SheetFile>> SheetFiles(const base::Context& ctx,
                                                  std::string_view job_kind,
                                                  std::string_view artifact_kind,
                                                  std::string_view library_id,
                                                  std::string_view after_id, int64_t page_size);

  // Drops cached provider answers.
  base::Status Forget(const base::Context& ctx, const std::vector<std::string>& keys);
  // The listed film-database ids that the library holds with a live file: films, and series of
  // the source, each from film-database id to catalogue id.
  struct TMDBMaps {
    std::map<int64_t, std::string> movies;
    std::map<int64_t, std::string> shows;
  };
  base::Result<TMDBMaps> LibraryByTMDB(const base::Context& ctx,
                                       const std::vector<int64_t>& movie_ids,
                                       const std::vector<int64_t>& show_ids,
                                       std::string_view source = "tmdb");

  // The smallest episode id with that film-database id; "" when none.
  base::Result<std::string> EpisodeByTMDB(const base::Context& ctx, int64_t tmdb_id);
  // table is "movies" or "shows"; any other name fails before anything runs.
  base::Result<std::vector<TitleRef>> TitleRefs(const base::Context& ctx, std::string_view table);
  // Deletes the profile's progress on the title of a film or episode file; whether a row went.
  base::Result<bool> ForgetProgress(const base::Context& ctx, std::string_view user_id,
                                    const MediaFile& f);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

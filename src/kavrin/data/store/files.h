// Media-file records: what each library holds, with its probe, keyframe and match state, the
// work lists of the background passes, and the log of index passes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

class RowView;

// One row of media_files. A file is live while retired_at is empty, local while
// salverin_file_id is empty.
struct MediaFile {
  std::string id;
  std::string file_key;
  std::string library_id;
  std::string library_name;
  std::string library_kind;
  std::optional<std::string> thumb_path;
  std::string path;
  int64_t size_bytes = 0;
  std::optional<base::Time> mtime;
  std::optional<media::Info> probe;
  std::optional<std::string> probe_error;
  std::optional<base::Time> probed_at;
  std::vector<double> keyframes;
  std::optional<std::string> keyframes_source;
  std::optional<std::string> movie_id;
  std::string kind;
  std::optional<std::string> show_id;
  std::optional<std::string> episode_id;
  std::optional<std::string> extra_category;
  std::optional<std::string> parent_folder;
  std::optional<int64_t> parsed_season;
  std::optional<int64_t> parsed_episode;
  std::string match_status;
  std::optional<std::string> match_note;
  std::optional<std::string> parsed_title;
  std::optional<int64_t> parsed_year;
  std::optional<int64_t> parsed_tmdb_id;
  base::Time created_at{};
  base::Time updated_at{};
  std::optional<base::Time> retired_at;
  std::optional<std::string> edition;
  std::optional<std::string> edition_source;
  std::optional<int64_t> pinned_tmdb_id;
  std::vector<media::AudioLabel> audio_labels;
  std::optional<std::string> salverin_file_id;
  int64_t content_version = 0;
};
void to_json(nlohmann::json& j, const MediaFile& f);
// Reads the columns of a media_files row that the row holds, by name.
base::Status ReadRow(const RowView& row, MediaFile* f);

// The columns every file query selects, in order, and the same prefixed "f." for statements
// that alias media_files as f.
extern const std::string kFileColumns;
extern const std::string kPrefixedFileColumns;
// The file columns of a file f as seen from a further episode it holds (media_file_episodes l):
// its episode_id is that episode's.
extern const std::string kLinkedFileColumns;
// Whether episode e has a live file that holds it besides its own episode.
inline constexpr std::string_view kLinkedLiveFile =
    "exists (select 1 from media_file_episodes l join media_files g on g.id = l.file_id where "
    "l.episode_id = e.id and g.retired_at is null)";

// Runs a query that selects file columns and reads every row into a MediaFile by column name.
// Starting the query fails as "query files: <cause>"; row errors come back unchanged.
base::Result<std::vector<MediaFile>> QueryFiles(const base::Context& ctx, DB& db,
                                                std::string_view sql, const db::Args& args = {});

namespace internal {
// The statements of the work lists, as FilesNeedingProbe ($1 the retry cut-off, $2 the limit),
// FilesNeedingKeyframes ($1 the limit, $2 the held library ids) and FilesNeedingMatch ($1 the
// limit, $2 the skipped library ids) run them; tests look at their plans.
const std::string& ProbeQueueSQL();
// The three lists' sizes ($1 as for the probe list, $2 as for the match list).
const std::string& PendingCountsSQL();
const std::string& KeyframesQueueSQL();
const std::string& MatchQueueSQL();
}  // namespace internal

// A file seen by the indexer.
struct FileUpsert {
  std::string file_key;
  std::string library_id;
  std::string library_name;
  std::string library_kind;
  std::optional<std::string> thumb_path;
  std::string path;
  int64_t size_bytes = 0;
  std::optional<base::Time> mtime;
  std::string kind;
  std::optional<std::string> extra_category;
  std::optional<std::string> parent_folder;
  std::optional<std::string> edition;
  int64_t content_version = 0;  // not written by UpsertFile
  // A projected file that was renamed or changed in a way matching reads goes back to matching
  // (read by Projection::UpsertProjectedFile only).
  bool rematch = false;
};

// The matcher's verdict on one file.
struct MatchResult {
  std::optional<std::string> movie_id;
  std::optional<std::string> show_id;
  std::optional<std::string> episode_id;
  std::string status;
  std::string note;  // empty means none
  std::string parsed_title;
  std::optional<int64_t> parsed_year;
  std::optional<int64_t> parsed_tmdb_id;
  std::optional<int64_t> parsed_season;
  std::optional<int64_t> parsed_episode;
  // The further episodes the file holds (S01E01-E02 holds episode 2 besides episode_id), in
  // order; they replace the ones stored unless keep_more_episodes is set.
  std::vector<std::string> more_episode_ids;
  bool keep_more_episodes = false;
};

// File counts over live files for the status page.
struct LibraryCounts {
  int64_t files = 0;
  int64_t probed = 0;
  int64_t failed = 0;
  int64_t matched = 0;
  int64_t unmatched = 0;
  int64_t pending = 0;
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
  int64_t extras = 0;
};
void to_json(nlohmann::json& j, const LibraryCounts& c);

// The backlog sizes of the three work lists.
struct PendingCounts {
  int64_t probe = 0;
  int64_t keyframes = 0;
  int64_t match = 0;
};

// One pass of the file indexer.
struct IndexRun {
  std::string id;
  base::Time started_at{};
  std::optional<base::Time> finished_at;
  std::string status;
  int64_t files_seen = 0;
  int64_t files_added = 0;
  int64_t files_retired = 0;
  std::optional<std::string> error;
};
void to_json(nlohmann::json& j, const IndexRun& r);

// A farm workflow the server registered.
struct WorkflowRegistration {
  std::string name;
  std::string id;
  int64_t version = 0;
  base::Time registered_at{};
};

// The media-file rows: what the indexer saw, the probe, keyframe and match state, the work
// lists, index runs and farm workflow registrations.
class Files {
 public:
  explicit Files(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The database interface, for code that runs its own statements.
  DB& Pool() const { return Db(); }

  // Writes a file the indexer saw, keyed by its file key; true when the row is new. A known
  // file is revived, keeps a manual edition, and keeps its probe, keyframes and audio labels
  // only while its size and path are unchanged.
  base::Result<bool> UpsertFile(const base::Context& ctx, const FileUpsert& f);
  // ErrNotFound when no row changed.
  base::Status SetEdition(const base::Context& ctx, std::string_view id,
                          const std::optional<std::string>& edition,
                          const std::optional<std::string>& source);
  // Stores the labels (null when empty); ErrNotFound when no row changed.
  base::Status SetAudioLabels(const base::Context& ctx, std::string_view id,
                              const std::vector<media::AudioLabel>& labels);

  // Work lists, oldest first, at most limit rows.
  base::Result<std::vector<MediaFile>> FilesNeedingProbe(const base::Context& ctx, int64_t limit);
  // The keyframe list leaves out the files of the held libraries.
  base::Result<std::vector<MediaFile>> FilesNeedingKeyframes(
      const base::Context& ctx, int64_t limit, const std::vector<std::string>& held = {});
  base::Result<std::vector<MediaFile>> FilesNeedingMatch(const base::Context& ctx, int64_t limit,
                                                         const std::vector<std::string>& skipped);
  // The libraries that still wait for the farm's probe of a live file: their derived media
  // waits, so that their probes come first. A file whose probe never comes (a failed probe)
  // holds its library back for at most ten minutes after it was listed.
  base::Result<std::vector<std::string>> LibrariesAwaitingProbes(const base::Context& ctx);
  // The sizes of the three lists without a limit, in one statement.
  base::Result<PendingCounts> CountPending(const base::Context& ctx,
                                           const std::vector<std::string>& skipped);

  // The live (not retired) rows of a library.
  base::Result<std::vector<MediaFile>> LiveFilesIn(const base::Context& ctx,
                                                   std::string_view library_id);
  // Gives a live row a new key and path (the file was renamed), keeping everything that hangs
  // on the row; rematch sends it back to matching.
  base::Status MoveFile(const base::Context& ctx, std::string_view file_key,
                        std::string_view new_key, std::string_view new_path, bool rematch);
  base::Result<std::vector<MediaFile>> UnmatchedFiles(const base::Context& ctx);
  base::Result<int64_t> ResetUnmatched(const base::Context& ctx);

  base::Status SetProbe(const base::Context& ctx, std::string_view id, const media::Info& info);
  base::Status SetProbeError(const base::Context& ctx, std::string_view id,
                             std::string_view message);
  base::Status SetKeyframes(const base::Context& ctx, std::string_view id,
                            const std::vector<double>& times, std::string_view source);
  base::Status SetKeyframesFailed(const base::Context& ctx, std::string_view id);
  base::Status SetMatch(const base::Context& ctx, std::string_view id, const MatchResult& m);

  // The film (series) of any live file of kind "movie" ("episode") under the folder.
  base::Result<std::optional<std::string>> ParentMovieID(const base::Context& ctx,
                                                         std::string_view folder);
  base::Result<std::optional<std::string>> ParentShowID(const base::Context& ctx,
                                                        std::string_view folder);

  // The file with that id, live or retired; ErrNotFound when there is none.
  base::Result<MediaFile> GetFile(const base::Context& ctx, std::string_view id);
  // The file as one of the episodes it holds: its episode_id becomes that episode when it is a
  // further episode of the file; ErrNotFound when the file does not hold it. An empty id leaves
  // the file as it is.
  base::Status AsEpisode(const base::Context& ctx, MediaFile* f, std::string_view episode_id);
  base::Result<std::vector<MediaFile>> ProbedFilesAfter(const base::Context& ctx,
                                                        std::string_view after_id, int64_t limit);
  base::Result<std::map<std::string, MediaFile>> ActivePaths(const base::Context& ctx);
  // column is "movie_id" or "episode_id"; the largest live file of that title, or none. An
  // episode without a file of its own gets the largest that holds it, as that episode.
  base::Result<std::optional<MediaFile>> PrimaryFile(const base::Context& ctx,
                                                     std::string_view column, std::string_view id);
  base::Result<LibraryCounts> Counts(const base::Context& ctx);

  base::Result<std::string> StartIndexRun(const base::Context& ctx);
  base::Status FinishIndexRun(const base::Context& ctx, std::string_view id, int64_t seen,
                              int64_t added, int64_t retired,
                              const std::optional<base::Error>& err);
  base::Result<std::optional<IndexRun>> LastIndexRun(const base::Context& ctx);

  // Registers a farm workflow by name (replacing id, version and time of an earlier one).
  base::Status UpsertSalverinWorkflow(const base::Context& ctx, std::string_view name,
                                      std::string_view id, int64_t version);
  base::Result<std::optional<WorkflowRegistration>> SalverinWorkflow(const base::Context& ctx,
                                                                     std::string_view name);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

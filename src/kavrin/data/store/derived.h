// Derived-media state: subtitle extraction, preview clips, intro and credits markers with the
// per-season intro runs.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// The extraction state of one embedded subtitle stream of a file.
struct Subtitle {
  std::string file_id;
  int64_t stream_index = 0;
  std::string status;  // "pending", "extracting", "ready" or "failed"
  std::optional<std::string> error;
  base::Time updated_at{};
};
void to_json(nlohmann::json& j, const Subtitle& s);

// Preview clip counts for the status page.
struct PreviewCounts {
  int64_t total = 0;     // films with a live, probed film file
  int64_t ready = 0;     // films with a live file whose preview is ready
  int64_t failed = 0;    // previews of live files that failed within the last 7 days
  int64_t building = 0;  // previews of live files building, changed within the last 2 hours
};
void to_json(nlohmann::json& j, const PreviewCounts& c);

// One intro or credits marker of a file, in seconds.
struct Intro {
  std::string file_id;
  double start_s = 0;
  double end_s = 0;
  double confidence = 0;
};
void to_json(nlohmann::json& j, const Intro& m);

// Intro detection counts for the status page.
struct IntroCounts {
  int64_t seasons = 0;   // numbered seasons with at least two episodes with a live probed file
  int64_t ready = 0;     // intro runs that are ready
  int64_t failed = 0;    // runs that failed within the last 7 days
  int64_t building = 0;  // runs building, changed within the last 2 hours
  int64_t episodes = 0;  // intro markers of live files
};
void to_json(nlohmann::json& j, const IntroCounts& c);

// Derived-media state: subtitle extraction, preview clips and markers.
class Derived {
 public:
  explicit Derived(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Subtitle streams.
  base::Result<std::optional<Subtitle>> GetSubtitle(const base::Context& ctx,
                                                    std::string_view file_id, int64_t stream_index);
  // Stores the stream's status; a none error clears the stored one.
  base::Status SetSubtitle(const base::Context& ctx, std::string_view file_id, int64_t stream_index,
                           std::string_view status, const std::optional<std::string>& error);
  // Every stream of the file still "extracting" becomes "failed" with the error; the indexes of
  // the streams changed, in ascending order.
  base::Result<std::vector<int64_t>> FailExtractingSubtitles(const base::Context& ctx,
                                                             std::string_view file_id,
                                                             std::string_view error);

  // Preview clips. clips is the clip list as JSON text, or none. A raised priority is kept only
  // while the preview is "building".
  base::Status SetPreview(const base::Context& ctx, std::string_view file_id,
                          std::string_view status, int64_t size_bytes,
                          const std::optional<std::string>& error,
                          const std::optional<std::string>& clips);
  // Per id, in order: a new row is "requested"; an existing one keeps its status and only
  // moves requested_at. Stops at the first failure; earlier ids stay marked.
  base::Status MarkPreviewsRequested(const base::Context& ctx, const std::vector<std::string>& ids);
  // Every ready preview becomes "stale"; the number changed.
  base::Result<int64_t> MarkPreviewsStale(const base::Context& ctx);
  // The film's live file whose preview to play: ready before stale, then the largest; empty
  // when the film has none.
  base::Result<std::string> MoviePreviewFile(const base::Context& ctx, std::string_view movie_id);
  base::Result<store::PreviewCounts> PreviewCounts(const base::Context& ctx);
  // For every episode of the season, its largest live, probed episode file, by episode id.
  base::Result<std::vector<MediaFile>> SeasonEpisodeFiles(const base::Context& ctx,
                                                          std::string_view season_id);

  // Markers. kind is "intro" or "credits"; any other kind fails with ErrUnknownField before
  // anything runs.
  //
  // Stores detected markers, never overwriting a manual one, and with a season id marks that
  // season's intro run ready; all or nothing.
  base::Status SetMarkers(const base::Context& ctx, std::string_view season_id,
                          const std::vector<Intro>& intros, const std::vector<Intro>& credits);
  // A marker a person set: confidence 1, never overwritten by detection.
  base::Status SetManualMarker(const base::Context& ctx, std::string_view kind,
                               std::string_view file_id, double start_s, double end_s);
  // Deletes the file's marker of that kind, manual or detected.
  base::Status ResetMarker(const base::Context& ctx, std::string_view kind,
                           std::string_view file_id);
  // Deletes the file's marker of that kind unless a person set it.
  base::Status ClearDetectedMarker(const base::Context& ctx, std::string_view kind,
                                   std::string_view file_id);
  // The file's marker of that kind; none when it has none or its span is empty.
  base::Result<std::optional<Intro>> GetMarker(const base::Context& ctx, std::string_view kind,
                                               std::string_view file_id);
  base::Result<std::optional<Intro>> GetIntro(const base::Context& ctx, std::string_view file_id);
  base::Result<store::IntroCounts> IntroCounts(const base::Context& ctx);

 private:
  DB* db_ = nullptr;
};

// The table of a marker kind: "intro" is intros, "credits" is credits; any other kind is
// ErrUnknownField wrapped as "unknown field: marker \"<kind>\"".
base::Result<std::string_view> MarkerTable(std::string_view kind);

}  // namespace kavrin::store

// Records of what the system derives from a media file: hover and spotlight clips with the index
// of the best clip per title, the letterbox crop, trickplay and chapter sheets, artwork framing,
// and subtitle files from outside the media file.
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
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// The crop detection whose results count; crops of other versions are detected again.
inline constexpr int kCropVersion = 3;

// The outcome of making a file's hover clip.
struct ClipResult {
  std::string status;  // "ready", "failed" or "none"
  bool episode = false;
  std::optional<double> start_s;
  int64_t size_bytes = 0;
  bool hevc = false;
  bool spotlight = false;
  bool spotlight_hevc = false;
  std::optional<std::string> error;
};

struct ClipFile {
  std::string file_id;
  bool hevc = false;
  bool spotlight = false;
  bool spotlight_hevc = false;
};

// The clip to play per film, series and episode id.
struct ClipIndex {
  std::map<std::string, ClipFile> movies;
  std::map<std::string, ClipFile> shows;
  std::map<std::string, ClipFile> episodes;
};

// A crop rectangle; JSON keys "w", "h", "x", "y".
struct Crop {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool operator==(const Crop&) const = default;
};
void to_json(nlohmann::json& j, const Crop& c);
void from_json(const nlohmann::json& j, Crop& c);

// A file's stored crop: none with decided true means detection found no bars.
struct FileCropState {
  std::optional<Crop> crop;
  bool decided = false;
};

// A subtitle file from a provider, or a sidecar file found beside the media ("local").
struct ExternalSubtitle {
  std::string id;
  std::string file_id;
  std::string provider;
  std::string ref;
  std::string language;
  std::string name;
  bool hearing_impaired = false;
  std::string format;
  bool forced = false;
  int64_t source_size = 0;   // never sent
  int64_t source_mtime = 0;  // never sent
  base::Time created_at{};
  bool operator==(const ExternalSubtitle&) const = default;
};
void to_json(nlohmann::json& j, const ExternalSubtitle& s);

// Clip, crop, sheet, artwork frame and external subtitle records.
class MediaRecords {
 public:
  explicit MediaRecords(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // --- Clips.
  // A new row is "requested"; an existing one keeps its status and only moves requested_at.
  base::Status MarkClipsRequested(const base::Context& ctx, const std::vector<std::string>& ids,
                                  bool episode);
  base::Status SetClipResult(const base::Context& ctx, std::string_view file_id,
                             const ClipResult& r);
  base::Result<int64_t> MarkClipsStale(const base::Context& ctx);
  // Per owner: ready before stale, then the larger file; live files only. A series-level clip
  // of an episode file is listed under the series and under the episode.
  base::Result<ClipIndex> Clips(const base::Context& ctx);

  // --- Crops.
  base::Result<FileCropState> FileCrop(const base::Context& ctx, std::string_view file_id);
  base::Status SetFileCrop(const base::Context& ctx, std::string_view file_id,
                           const std::optional<Crop>& crop);
  // Takes a farm result's crop unless the file already has a decided one; whether it stored.
  base::Result<bool> AdoptFileCrop(const base::Context& ctx, std::string_view file_id,
                                   const std::optional<Crop>& crop, bool detected);

  // --- Sheets. A new analyses row is "ready" with version 0; an existing one becomes "ready"
  // with the new sheet and no error.
  base::Status SetTrickplay(const base::Context& ctx, std::string_view file_id,
                            std::string_view sheet_json);
  base::Status SetChapters(const base::Context& ctx, std::string_view file_id,
                           std::string_view chapters_json, std::string_view cards_json);

  // --- Artwork framing, one JSON document per image name and framing version.
  // The frame stored for the name at that version; none when absent or of another version.
  base::Result<std::optional<std::string>> ArtFrame(const base::Context& ctx, std::string_view name,
                                                    int64_t version);
  // The frames of those names stored at that version, by name.
  base::Result<std::map<std::string, std::string>> ArtFrames(const base::Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             int64_t version);
  base::Status SetArtFrame(const base::Context& ctx, std::string_view name, int64_t version,
                           std::string_view frame_json);

  // --- External subtitles.
  // Adding the same provider and reference again keeps the row's id.
  base::Result<ExternalSubtitle> AddExternalSubtitle(const base::Context& ctx,
                                                     const ExternalSubtitle& s);
  base::Result<std::vector<ExternalSubtitle>> ExternalSubtitles(const base::Context& ctx,
                                                                std::string_view file_id);
  base::Result<std::optional<ExternalSubtitle>> GetExternalSubtitle(const base::Context& ctx,
                                                                    std::string_view file_id,
                                                                    std::string_view id);
  base::Result<bool> DeleteExternalSubtitle(const base::Context& ctx, std::string_view file_id,
                                            std::string_view id);
  // Makes the file's rows of the provider exactly the list, in one transaction, writing only the
  // rows that differ (written, when given, gets how many); an unknown file key changes nothing.
  base::Status SyncLocalSubtitles(const base::Context& ctx, std::string_view file_key,
                                  std::string_view provider,
                                  const std::vector<ExternalSubtitle>& subs,
                                  int64_t* written = nullptr);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

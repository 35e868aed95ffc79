// Reads of many library files at once: pages of a scan's files, the files a scan still has to
// probe or found new, the files a client workflow has not run on yet, one folder level of a
// library as the web interface browses it, and per-library statistics. Also the resolution
// classes and the sort keys of the filtered file listing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/files.h"

namespace salverin::api::store {

// One entry of a folder level: a file, or a directory with the summed size of every live file
// below it (its id, container, duration and probe JSON are empty, and left out of the JSON).
struct BrowseItem {
  std::string name;
  std::string type;  // "directory" or "file"
  int64_t size = 0;
  std::string file_id;
  std::string container;
  double duration_s = 0;
  std::string media_info_json;
  bool operator==(const BrowseItem&) const = default;
};
// {"name", "type", "size", "id"?, "container"?, "duration_s"?, "media_info_json"?}.
void to_json(nlohmann::ordered_json& j, const BrowseItem& b);

struct CodecBucket {
  std::string name;
  int64_t count = 0;
  int64_t total_size = 0;
  bool operator==(const CodecBucket&) const = default;
};
// {"name", "count", "total_size_bytes"}.
void to_json(nlohmann::ordered_json& j, const CodecBucket& b);

// One library in detail, over its live files.
struct LibraryStats {
  int64_t file_count = 0;
  int64_t probed_count = 0;  // files with a video codec
  int64_t total_size_bytes = 0;
  int64_t avg_size_bytes = 0;
  double total_duration_s = 0;
  std::vector<CodecBucket> video_codecs;
  std::vector<CodecBucket> audio_codecs;
  std::vector<CodecBucket> containers;
  std::vector<CodecBucket> resolutions;  // in the fixed order of kResolutionClasses
};
// The bucket lists are null when empty.
void to_json(nlohmann::ordered_json& j, const LibraryStats& s);

// A library's runs that wait ("queued") and that run ("starting", "running", "stalled").
struct LibraryQueueCounts {
  int64_t waiting = 0;
  int64_t running = 0;
  bool operator==(const LibraryQueueCounts&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LibraryQueueCounts& q);

// One library in a list of libraries.
struct LibraryCompactStats {
  int64_t file_count = 0;
  int64_t probed_count = 0;
  int64_t total_size_bytes = 0;
  std::string dominant_video_codec;  // the most common; among equals the first by name
  std::vector<CodecBucket> video_codecs;
  std::optional<LibraryQueueCounts> queue;  // set by the library service, not by the store
};
// "video_codecs" null when empty, "queue" left out when absent.
void to_json(nlohmann::ordered_json& j, const LibraryCompactStats& s);

// The resolution classes by the width of the first video stream, in their fixed order.
inline constexpr std::array<std::string_view, 5> kResolutionClasses = {"4K", "FHD", "HD", "SD",
                                                                       "Unknown"};
// 0: "Unknown"; from 3840 "4K", from 1920 "FHD", from 1280 "HD", else "SD".
std::string_view ResolutionClass(int64_t width);
// The same, as an SQL expression over the files table's `width`.
extern const std::string_view kResolutionClassSQL;

// The SQL expression the filtered file listing orders by for a sort key ("name", "codec",
// "resolution", "bitrate", "size"); any other key orders as "name" (the relative path).
std::string_view FileSortExpression(std::string_view key);

// The filters and the order of the filtered file listing of a library.
struct LibraryFileQuery {
  std::string library_id;
  std::string prefix;  // the start of the relative path, taken literally
  std::string search;  // in the relative path, video or audio codec, any letter case, literally
  std::vector<std::string> video_codecs;  // empty codec for unknown
  std::vector<std::string> resolutions;   // of kResolutionClasses
  bool damaged = false;  // only files whose current content's source check found damage
  std::string sort;      // see FileSortExpression
  bool desc = false;     // reverses the sort key only; ties stay by path, then id, ascending
};

// A live file as the filtered listing gives it: the record without its probe JSON, content
// version, inode, signature, sidecars and source health, and three derived columns.
struct LibraryFileRow {
  File file;
  std::string resolution;    // ResolutionClass of the width
  int64_t bitrate_kbps = 0;  // size × 8 ÷ duration ÷ 1000; 0 without a duration
  bool source_damaged = false;
};
// The file's keys, then "resolution", "bitrate_kbps" and "source_damaged" (left out when false).
void to_json(nlohmann::ordered_json& j, const LibraryFileRow& r);

// "%", "_" and "\" escaped with "\", so a LIKE pattern matches the text literally.
std::string LikeEscape(std::string_view text);

class FileListingStore {
 public:
  virtual ~FileListingStore() = default;

  // Every live file of the query's library that passes its filters, in its order (the caller
  // pages).
  virtual base::Result<std::vector<LibraryFileRow>> ListFiles(const base::Context& ctx,
                                                              const LibraryFileQuery& query) = 0;

  // The entries of one folder level of the library's live files below `prefix` (empty, or a
  // folder path ending in "/", taken literally): directories first, then files, each by name.
  // No entries when nothing lies below it.
  virtual base::Result<std::vector<BrowseItem>> BrowseByLibrary(const base::Context& ctx,
                                                                std::string_view library_id,
                                                                std::string_view prefix) = 0;
  // The files last seen by the scan, retired ones too, by path: one page and their number.
  virtual base::Result<FilePage> ListByScan(const base::Context& ctx, std::string_view scan_id,
                                            int64_t limit, int64_t offset) = 0;
  // At most `limit` live original files of the library, by id after `after_id` (empty: from the
  // first), whose path begins with `prefix` (literally) and on which the client workflow at that
  // version has not started: no step of it names the file at the file's content version (or
  // at 0 for a file at version 1).
  virtual base::Result<std::vector<File>> ListMissingClientWorkflow(
      const base::Context& ctx, std::string_view workflow_id, int64_t version,
      std::string_view library_id, std::string_view prefix, std::string_view after_id,
      int64_t limit) = 0;
  // The live original files the scan saw first, of any library, by path.
  virtual base::Result<std::vector<File>> ListNewInScan(const base::Context& ctx,
                                                        std::string_view scan_id) = 0;
  // Every live file of the library without a container, by path.
  virtual base::Result<std::vector<File>> ListUnprobedByLibrary(const base::Context& ctx,
                                                                std::string_view library_id) = 0;
  // Compact statistics of the libraries (every library when `ids` is empty) that have live
  // files, in two statements whatever their number; a library without live files is missing.
  virtual base::Result<std::map<std::string, LibraryCompactStats>> StatsByLibraries(
      const base::Context& ctx, const std::vector<std::string>& ids) = 0;
  // Detailed statistics of the library's live files.
  virtual base::Result<LibraryStats> StatsByLibrary(const base::Context& ctx,
                                                    std::string_view library_id) = 0;
};

// The run queue per library.
// TODO: the run repository's own count per library replaces this once it is in the tree.
class LibraryQueueStore {
 public:
  virtual ~LibraryQueueStore() = default;
  // Per library, the runs of its files whose status at `now` is queued (waiting) or starting,
  // running or stalled (running); libraries with neither are left out.
  virtual base::Result<std::map<std::string, LibraryQueueCounts>> QueueCountsByLibrary(
      const base::Context& ctx, base::Time now) = 0;
};

std::shared_ptr<FileListingStore> NewFileListingStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<LibraryQueueStore> NewLibraryQueueStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store

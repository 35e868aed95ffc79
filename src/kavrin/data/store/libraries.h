// Libraries: the folders of the media share that the server indexes, their display order, their
// link to a farm library, the outcome of scans, and the newest titles of each.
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
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {

// A per-library window of one background job kind; an empty mode leaves the server-wide one.
struct JobOverride {
  std::string mode;
  std::string start;
  std::string end;
  bool operator==(const JobOverride&) const = default;
};

struct MetadataOptions {
  std::string agent;
  std::optional<bool> local_assets;
  bool operator==(const MetadataOptions&) const = default;
};

// The library options document; absent keys are not written.
struct LibraryOptions {
  std::optional<int64_t> scan_interval_hours;
  std::map<std::string, JobOverride> jobs;
  std::optional<MetadataOptions> metadata;

  // The metadata agent id, empty when none is chosen.
  std::string Agent() const { return metadata ? metadata->agent : std::string(); }
  // The "local_assets" flag, absent when not set (callers apply their own default).
  std::optional<bool> LocalAssets() const {
    return metadata ? metadata->local_assets : std::nullopt;
  }
  bool operator==(const LibraryOptions&) const = default;
};

// The library sort document: each value kept as given, absent when empty.
struct LibrarySort {
  std::string items;
  std::string items_order;
  std::string seasons;
  std::string open_season;
  std::string episodes;
  bool operator==(const LibrarySort&) const = default;
};

struct Library {
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  bool enabled = true;
  int64_t file_count = 0;
  std::optional<base::Time> scanned_at;
  std::optional<std::string> scan_error;
  LibraryOptions options;
  int64_t position = 0;
  LibrarySort sort;
  base::Time created_at{};
  base::Time updated_at{};
  std::optional<std::string> salverin_id;
  std::optional<std::string> salverin_path;
  bool salverin_owned = false;

  // Linked to a farm library.
  bool Linked() const { return salverin_id && !salverin_id->empty(); }
};

// A film with the time it came to a library.
struct CatalogEntry : Movie {
  base::Time added_at{};
};

// A series with the time its newest episode came to a library.
struct ShowCatalogEntry : Show {
  base::Time added_at{};
};

void to_json(nlohmann::json& j, const JobOverride& v);
void to_json(nlohmann::ordered_json& j, const JobOverride& v);
void from_json(const nlohmann::json& j, JobOverride& v);
void to_json(nlohmann::json& j, const MetadataOptions& v);
void to_json(nlohmann::ordered_json& j, const MetadataOptions& v);
void from_json(const nlohmann::json& j, MetadataOptions& v);
void to_json(nlohmann::json& j, const LibraryOptions& v);
void to_json(nlohmann::ordered_json& j, const LibraryOptions& v);
void from_json(const nlohmann::json& j, LibraryOptions& v);
void to_json(nlohmann::json& j, const LibrarySort& v);
void to_json(nlohmann::ordered_json& j, const LibrarySort& v);
void from_json(const nlohmann::json& j, LibrarySort& v);
void to_json(nlohmann::json& j, const Library& v);
void to_json(nlohmann::ordered_json& j, const Library& v);
void to_json(nlohmann::json& j, const CatalogEntry& v);
void to_json(nlohmann::ordered_json& j, const CatalogEntry& v);
void to_json(nlohmann::json& j, const ShowCatalogEntry& v);
void to_json(nlohmann::ordered_json& j, const ShowCatalogEntry& v);

// The libraries: their folders, order, farm links and scans.
class Libraries {
 public:
  explicit Libraries(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Every library by position, then creation time.
  base::Result<std::vector<Library>> ListLibraries(const base::Context& ctx);
  base::Result<Library> GetLibrary(const base::Context& ctx, std::string_view id);
  // Adds the library after the last position; ErrAlreadyExists for a taken name or path.
  base::Result<Library> CreateLibrary(const base::Context& ctx, std::string_view name,
                                      std::string_view kind, std::string_view path,
                                      const LibraryOptions& options, const LibrarySort& sort);
  // Stores name, kind, path, enabled, options and sort of the library with lib.ID.
  base::Result<Library> UpdateLibrary(const base::Context& ctx, const Library& lib);
  base::Result<Library> SetLibraryLink(const base::Context& ctx, std::string_view id,
                                       std::string_view salverin_id, std::string_view salverin_path,
                                       bool owned);
  base::Status ClearLibraryLink(const base::Context& ctx, std::string_view id);
  // Sets positions 0..n-1 in list order; ErrLibraryOrder (and no change) unless the list names
  // every library exactly once.
  base::Status ReorderLibraries(const base::Context& ctx, const std::vector<std::string>& ids);
  // Retires the library's live files and deletes it, all or nothing.
  base::Status DeleteLibrary(const base::Context& ctx, std::string_view id);
  // Records the end of a scan; the file count changes only when the scan succeeded.
  base::Status SetLibraryScan(const base::Context& ctx, std::string_view id, int64_t file_count,
                              const std::optional<std::string>& scan_error);
  // Retires every live file of the library whose key is not listed; gives how many.
  base::Result<int64_t> RetireMissingIn(const base::Context& ctx, std::string_view library_id,
                                        const std::vector<std::string>& file_keys);
  base::Result<int64_t> ResetLibraryMatches(const base::Context& ctx, std::string_view library_id);
  // The library of the show's earliest live episode file.
  base::Result<Library> ShowLibrary(const base::Context& ctx, std::string_view show_id);
  // The library's films and series, newest first.
  base::Result<std::vector<CatalogEntry>> LibraryMovies(const base::Context& ctx,
                                                        std::string_view library_id, int64_t limit);
  base::Result<std::vector<ShowCatalogEntry>> LibraryShows(const base::Context& ctx,
                                                           std::string_view library_id,
                                                           int64_t limit);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

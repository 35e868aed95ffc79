// The files of the coordinator's libraries: one row of `files` per file a scan found, with what
// the walk saw, what the probe found, how the coordinator tells it apart from other files, its
// role among look-alike files and whether it is retired (deleted_at set). A retired row stays in
// the table and comes back to life, with its id, when a scan sees its path again.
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
#include "salverin/api/store/scans.h"

namespace salverin::api::store {

// One subtitle file found beside a video by a walk, as the walking worker reports it. JSON:
// {"name", "size", "mtime"}.
// TODO: the media operations catalogue owns this record; use its type once it is in the tree.
struct Sidecar {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;  // as the walking worker reports it
  bool operator==(const Sidecar&) const = default;
};
void to_json(nlohmann::json& j, const Sidecar& s);
void from_json(const nlohmann::json& j, Sidecar& s);

// An Upsert of a file that names no library: the unique key of (library, path) cannot hold for
// such a row, so it is refused.
inline const base::Sentinel ErrFileNoLibrary{"file has no library id"};

struct File {
  std::string id;
  std::string scan_id;  // the last scan that saw the file
  std::string library_id;
  std::string rel_path;  // relative to the library folder, "/" separated
  int64_t size = 0;
  base::Time mtime;  // stored to the whole second
  // The probe's findings; empty (0) while unprobed.
  std::string container;
  double duration_s = 0;
  std::string media_info_json;
  std::string video_codec;
  std::string audio_codec;
  int64_t width = 0;
  int64_t height = 0;
  base::Time created_at;                 // the first sighting
  std::optional<base::Time> deleted_at;  // set while retired
  std::string first_seen_scan_id;
  std::string role;  // "original" for new rows; the classifier writes the others
  std::string group_key;
  std::string keeper_id;
  std::string role_reason;
  uint64_t inode = 0;           // 0 when unknown
  int64_t content_version = 1;  // rises when the content changes
  std::string signature;        // stream signature of the last probe
  // The subtitle files beside it; absent when never reported (an Upsert then keeps the stored
  // list), an empty list stored as "[]".
  std::optional<std::vector<Sidecar>> sidecars;
};
// Keys in the record's order; the optional ones are left out when empty, 0 or absent.
void to_json(nlohmann::ordered_json& j, const File& f);

// What the classifier of look-alike files reads of a live file.
struct ClassifyFile {
  std::string id;
  std::string rel_path;
  int64_t size = 0;
  base::Time mtime;
  bool probed = false;  // a container is stored
  double duration_s = 0;
  int64_t height = 0;
  base::Time created_at;
  std::string changed_scan_id;  // the scan that last saw its size or time change
  std::string role;
  std::string group_key;
  std::string keeper_id;
  std::string role_reason;
};

// The classifier's verdict on one file; an empty keeper_id is stored as none.
struct FileRoleUpdate {
  std::string id;
  std::string role;
  std::string group_key;
  std::string keeper_id;
  std::string role_reason;
};

// One page of a library's live files and the number of all of them.
struct FilePage {
  std::vector<File> files;
  int64_t total = 0;
};

// Whether the live file is one of the view's.
bool InScanView(const File& f, const ScanView& view);

// The file repository. A file is inside the scope of a folder F when F is empty, its path equals
// F, or its path begins with F and "/" (compared character by character).
class FileStore {
 public:
  virtual ~FileStore() = default;

  // Gives every live file of the library that belongs to another scan to this one.
  virtual base::Status AdoptIntoScan(const base::Context& ctx, std::string_view library_id,
                                     std::string_view scan_id) = 0;
  // Removes one row for good; fails, deleting nothing, while steps or runs refer to it.
  virtual base::Status DeleteRow(const base::Context& ctx, std::string_view id) = 0;
  // The live files of the library first seen by the scan, by path.
  virtual base::Result<std::vector<File>> FreshInScan(const base::Context& ctx,
                                                      std::string_view library_id,
                                                      std::string_view scan_id) = 0;
  // The file, live or retired.
  virtual base::Result<std::optional<File>> GetByID(const base::Context& ctx,
                                                    std::string_view id) = 0;
  // The file of the library at the path, live or retired.
  virtual base::Result<std::optional<File>> GetByPath(const base::Context& ctx,
                                                      std::string_view library_id,
                                                      std::string_view rel_path) = 0;
  // The library's files, live and retired, at any of the paths, by path.
  virtual base::Result<std::map<std::string, File>> GetByPaths(
      const base::Context& ctx, std::string_view library_id,
      const std::vector<std::string>& rel_paths) = 0;
  // The library's files, live and retired, with any of the ids, in no fixed order.
  virtual base::Result<std::vector<File>> GetManyByIDs(const base::Context& ctx,
                                                       std::string_view library_id,
                                                       const std::vector<std::string>& ids) = 0;
  // Removes the rows for good and gives how many; all or none: while steps or runs refer to any
  // of them it fails and deletes nothing.
  virtual base::Result<int64_t> HardDelete(const base::Context& ctx,
                                           const std::vector<std::string>& ids) = 0;
  // The library's live files by path: at most `limit` of them from `offset` on, and how many
  // live files the library has.
  virtual base::Result<FilePage> ListByLibrary(const base::Context& ctx,
                                               std::string_view library_id, int64_t limit,
                                               int64_t offset) = 0;
  // The scan's live files by path: at most `limit` of them from `offset` on.
  virtual base::Result<std::vector<File>> ListByScan(const base::Context& ctx,
                                                     std::string_view scan_id, int64_t limit,
                                                     int64_t offset) = 0;
  // The scan's live files by path: at most `limit` of them whose path sorts after `after` (from
  // the first when empty). Walking a large scan this way reads each row once.
  virtual base::Result<std::vector<File>> ListByScanAfter(const base::Context& ctx,
                                                          std::string_view scan_id,
                                                          std::string_view after,
                                                          int64_t limit) = 0;
  // The view's live files by path: at most `limit` of them whose path sorts after `after`.
  virtual base::Result<std::vector<File>> ListScanViewAfter(const base::Context& ctx,
                                                            const ScanView& view,
                                                            std::string_view after,
                                                            int64_t limit) = 0;
  // Every live file of the library in a look-alike group that has a live duplicate, by group and
  // path; the probe JSON is left empty.
  virtual base::Result<std::vector<File>> ListDuplicateGroups(const base::Context& ctx,
                                                              std::string_view library_id) = 0;
  // The library's live files as the classifier reads them, by path.
  virtual base::Result<std::vector<ClassifyFile>> ListForClassify(const base::Context& ctx,
                                                                  std::string_view library_id) = 0;
  // Gives the row `keep_id` the place of `to` (path, size, time, scan, inode unless 0) and makes
  // it live. With another size or time the probe columns are cleared, so it is probed again, and
  // the scan counts as its change. Fails when the path is taken in the library.
  virtual base::Status MoveFile(const base::Context& ctx, std::string_view keep_id,
                                const File& to) = 0;
  // The greatest first-sighting time among the library's rows, retired ones included; the zero
  // time when it has none.
  virtual base::Result<base::Time> NewestCreatedAt(const base::Context& ctx,
                                                   std::string_view library_id) = 0;
  // Retires, now, the live files inside the folder's scope that the scan did not see; their ids.
  virtual base::Result<std::vector<std::string>> RetireUnseen(const base::Context& ctx,
                                                              std::string_view library_id,
                                                              std::string_view scan_id,
                                                              std::string_view folder) = 0;
  // The library's retired files with that signature retired at or after `since`, the latest
  // retirement first.
  virtual base::Result<std::vector<File>> RetiredBySignature(const base::Context& ctx,
                                                             std::string_view library_id,
                                                             std::string_view signature,
                                                             base::Time since) = 0;
  // Writes the roles in one transaction: all or none. Unknown ids change nothing.
  virtual base::Status SetRoles(const base::Context& ctx,
                                const std::vector<FileRoleUpdate>& updates) = 0;
  virtual base::Status SetSignature(const base::Context& ctx, std::string_view id,
                                    std::string_view signature, int64_t content_version) = 0;
  // Retires, now, those of the files that are live; how many it retired.
  virtual base::Result<int64_t> SoftDelete(const base::Context& ctx,
                                           const std::vector<std::string>& ids) = 0;
  // Inserts the file, or updates the row of its library and path (see files.cpp for the rules
  // on what is kept). ErrFileNoLibrary when the file names no library.
  virtual base::Status Upsert(const base::Context& ctx, const File& f) = 0;
  // The live files inside the folder's scope that the scan did not see, by path.
  virtual base::Result<std::vector<File>> VanishedBeforeScan(const base::Context& ctx,
                                                             std::string_view library_id,
                                                             std::string_view scan_id,
                                                             std::string_view folder) = 0;
};

}  // namespace salverin::api::store

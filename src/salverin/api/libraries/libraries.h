// The coordinator's libraries: folders of media under the media root that the farm scans and
// transcodes. LibraryService creates, reads, changes and deletes them (paths kept relative to the
// media root), and reports their statistics; FileService reads one file and deletes files of a
// library, marking them deleted or removing them from disk as well. Deletions are announced on
// the file-event journal and supersede the outputs made from the files.
#pragma once

#include <cstdint>
#include <functional>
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
#include "salverin/api/journal/journal.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/listings.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/registry.h"

namespace salverin::api::libraries {

// The shortest interval of an automatic scan.
inline constexpr int64_t kMinScanIntervalS = 60;

// A request the services refuse before writing anything: a setting out of range or a deletion
// mode they do not know. The error's text says what is wrong.
inline const base::Sentinel ErrInvalid{"invalid library request"};
inline const base::Sentinel ErrOutputRootInvalid{"output_root must be an absolute, clean path"};
// A library folder or output root outside the folders the coordinator may be given.
inline const base::Sentinel ErrOutsideMediaRoot{"that folder is outside the media root"};
// Unknown library ids.
using journal::ErrLibraryNotFound;
// Some requested files are not files of the library; its payload is FileNotInLibrary.
inline const base::Sentinel ErrFileNotInLibrary{"requested files not found in this library"};
struct FileNotInLibrary {
  int64_t missing_count = 0;
  std::vector<std::string> missing_ids;
};
// True for ErrInvalid, ErrOutputRootInvalid and ErrOutsideMediaRoot: the caller sent something
// wrong.
bool IsInvalid(const base::Error& err);

// The settings a library is created or replaced with.
struct Settings {
  std::string name;
  std::string path;  // absolute, or relative to the media root
  std::vector<std::string> excludes;
  bool auto_scan_enabled = false;
  int64_t scan_interval_s = 0;
};

// The folders (absolute, in the coordinator's view) that every library folder and output root
// must lie in, at or below one of them, asked at every check. The whole disk ("/") is never one
// of them; with none, every folder is refused.
using MediaFolders = std::function<base::Result<std::vector<std::string>>(const base::Context&)>;

// The repositories the library service reads and writes.
struct LibraryRepos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::StepLimitStore> step_limits;
  std::shared_ptr<store::FileListingStore> file_listings;
  std::shared_ptr<store::LibraryQueueStore> library_queues;
};

class LibraryService {
 public:
  // Without media folders a library folder is only stored relative to the media root when it
  // lies below it; with them, a folder outside them is refused (ErrOutsideMediaRoot).
  LibraryService(LibraryRepos st, std::string media_root, base::NowFunc now = base::Now,
                 MediaFolders folders = {});

  // ErrInvalid when the automatic scan is on with an interval below kMinScanIntervalS,
  // ErrOutsideMediaRoot for a folder outside the media folders; then stores a new library and makes
  // sure its folder has a share limit. The path comes back joined with the media root.
  base::Result<store::Library> Create(const base::Context& ctx, const Settings& s);
  // None for an unknown id.
  base::Result<std::optional<store::Library>> Get(const base::Context& ctx, std::string_view id);
  // Every library by name.
  base::Result<std::vector<store::Library>> List(const base::Context& ctx);
  // Replaces name, path, excludes and the automatic-scan settings; ErrInvalid as for Create,
  // "library <id> not found" (ErrLibraryNotFound) for an unknown id.
  base::Result<store::Library> Update(const base::Context& ctx, std::string_view id,
                                      const Settings& s);
  // Sets the client-workflow opt-out and the operator's output root, either or both. A root
  // that is not empty must be absolute and clean (ErrOutputRootInvalid) and lie in the media
  // folders when there are any (ErrOutsideMediaRoot); it is checked before
  // anything is stored, so a refused request changes nothing. An empty root clears it. None for
  // an unknown id.
  base::Result<std::optional<store::Library>> Change(const base::Context& ctx, std::string_view id,
                                                     std::optional<bool> opt_out,
                                                     std::optional<std::string> output_root);
  base::Result<std::optional<store::Library>> SetClientWorkflowsOptOut(const base::Context& ctx,
                                                                       std::string_view id,
                                                                       bool opt_out);
  base::Result<std::optional<store::Library>> SetOutputRoot(const base::Context& ctx,
                                                            std::string_view id,
                                                            std::string_view root);
  // Deletes the library with its files, their steps and its scans, superseding their outputs.
  // ErrLibraryNotFound for an unknown id.
  base::Status Delete(const base::Context& ctx, std::string_view id);

  // The compact statistics of every library with live files, each with its run queue counts.
  base::Result<std::map<std::string, store::LibraryCompactStats>> StatsAll(
      const base::Context& ctx);
  // The detailed statistics of one library's live files (the library is not looked up).
  base::Result<store::LibraryStats> Stats(const base::Context& ctx, std::string_view id);
  // One folder level of the library's live files (prefix empty or ending in "/"; none below it
  // gives no entries). The library is not looked up.
  base::Result<std::vector<store::BrowseItem>> Browse(const base::Context& ctx, std::string_view id,
                                                      std::string_view prefix);

  const std::string& MediaRoot() const { return media_root_; }

 private:
  // The path as stored: relative to the media root when it lies inside it ("." for the root).
  std::string StoredPath(std::string_view path) const;
  store::Library Absolute(store::Library l) const;
  // Ok when there are no media folders or the folder (absolute, or relative to the media root)
  // lies at or below one of them; ErrOutsideMediaRoot otherwise.
  base::Status CheckFolder(const base::Context& ctx, std::string_view path) const;

  const LibraryRepos st_;
  const std::string media_root_;
  const base::NowFunc now_;
  const MediaFolders folders_;
};

// A file with its source-health record, when it has one.
struct FileDetail {
  store::File file;
  std::optional<store::FileHealth> health;
};

// One file a deletion could not finish: a hard delete that left it on disk.
struct DeleteFailure {
  std::string file_id;
  std::string rel_path;
  std::string error;
};
// {"file_id", "rel_path", "error"}.
void to_json(nlohmann::ordered_json& j, const DeleteFailure& f);

struct DeleteResult {
  int64_t deleted = 0;                // files gone: marked deleted, or removed with their file
  std::vector<DeleteFailure> failed;  // hard delete: still on disk, not counted
  std::vector<std::string> missing;   // hard delete: already gone from disk, counted
};
// {"deleted", "failed", "missing"}; the lists are [] when empty.
void to_json(nlohmann::ordered_json& j, const DeleteResult& r);

inline constexpr char kDeleteSoft[] = "soft";
inline constexpr char kDeleteHard[] = "hard";

// The repositories the file service reads and writes.
struct FileRepos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileHealthStore> file_health;
  std::shared_ptr<store::FileOutputStore> file_outputs;
};

class FileService {
 public:
  // `events` announces deletions; may be null (nothing is announced).
  FileService(FileRepos st, std::string media_root,
              std::shared_ptr<journal::FileEventService> events, base::NowFunc now = base::Now);

  // The file, deleted or not, with its source-health record; none when unknown.
  base::Result<std::optional<FileDetail>> GetByID(const base::Context& ctx, std::string_view id);

  // Deletes files of the library, each id once. No ids: nothing. ErrInvalid for a mode other
  // than "soft" or "hard"; ErrLibraryNotFound for an unknown library; ErrFileNotInLibrary when
  // some ids are not files of the library, deleting nothing.
  // "soft" marks the live files deleted. "hard" removes the rows, then each file beneath the
  // library folder (never through a symbolic link nor out of the folder); a file whose path is
  // not a clean path inside the folder keeps its row and its file and is reported failed, as is
  // one that could not be removed. Every row deleted or marked is announced as removed and its
  // outputs are superseded.
  base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view library_id,
                                    const std::vector<std::string>& ids, std::string_view mode);

 private:
  void Announce(const base::Context& ctx, store::File f, base::Time at);
  void Supersede(const base::Context& ctx, const store::File& f, base::Time at);

  const FileRepos st_;
  const std::string media_root_;
  const std::shared_ptr<journal::FileEventService> events_;
  const base::NowFunc now_;
};

// Removes the file at rel beneath the folder root: rel must be relative and clean, and no part
// of it may be a symbolic link or lead out of root. Ok when it was removed; ENOENT's error
// (base::fs::ErrNotExist) when it was not there.
base::Status RemoveBeneath(std::string_view root, std::string_view rel);

}  // namespace salverin::api::libraries

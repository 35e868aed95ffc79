// The trash: media a person deleted, moved aside by a worker and kept restorable until its purge
// time, and the retired file rows that no trash entry shelters (missing files).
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

// One row of media_trash. An entry is active while neither restored_at nor purged_at is set; a
// restored entry may still be purged; purged is final.
struct TrashEntry {
  std::string id;  // made by the caller
  std::string file_id;
  std::optional<std::string> library_id;
  std::string path;        // where the file was
  std::string trash_path;  // where the worker put it
  std::vector<std::string> sidecars;
  std::string title;
  std::string kind;
  int64_t size_bytes = 0;
  std::optional<std::string> deleted_by;  // the deleting profile
  base::Time deleted_at{};                // set by the database when the entry is recorded
  base::Time purge_after{};
  std::optional<base::Time> restored_at;
  std::optional<base::Time> purged_at;
};
void to_json(nlohmann::json& j, const TrashEntry& e);

// A live file that deleting an item would take.
struct DeleteCandidate {
  std::string id;
  std::string path;
  int64_t size_bytes = 0;
  std::string kind;
  std::string title;  // display title
  std::string library_id;
  std::optional<std::string> library_path;  // the library's folder; not sent
  std::optional<std::string> season_id;     // the season of the file's episode; not sent
};
void to_json(nlohmann::json& j, const DeleteCandidate& c);

// A retired file that no active trash entry shelters.
struct MissingFile {
  std::string id;
  std::string path;
  int64_t size_bytes = 0;
  std::string kind;
  std::string title;  // display title
  std::string library_id;
  std::string library_name;
  base::Time missing_since{};
};
void to_json(nlohmann::json& j, const MissingFile& m);

// The display title of a file: the film's title; else "Show · S03E07 Episode" when the series,
// both numbers and the episode title are known; else the series title; else the title parsed
// from the file name; else the path. Empty texts count as unknown; numbers are padded to two
// digits and never cut.
struct TitleParts {
  std::optional<std::string> movie_title;
  std::optional<std::string> show_title;
  std::optional<int64_t> season_number;
  std::optional<int64_t> episode_number;
  std::optional<std::string> episode_title;
  std::optional<std::string> parsed_title;
  std::string path;
};
std::string DisplayTitle(const TitleParts& p);

// Deleted files kept for a while, and files gone from the share.
class Trash {
 public:
  explicit Trash(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The live files that deleting the item would take, by path. kind is "file", "movie",
  // "show", "season" or "episode"; any other kind fails with ErrUnknownDeleteKind before any
  // query runs.
  base::Result<std::vector<DeleteCandidate>> DeleteCandidates(const base::Context& ctx,
                                                              std::string_view kind,
                                                              std::string_view id);
  // Records the entry, retires its file and drops the file's pending work, in one transaction.
  // With a season id, the season's own jobs go too once no live episode file of it is left.
  // A failed insert of the entry is reported as "record trash: <cause>"; nothing of it stays.
  base::Status TrashFile(const base::Context& ctx, const std::optional<std::string>& season_id,
                         const TrashEntry& entry);
  // Active entries, newest deletion first, at most limit.
  base::Result<std::vector<TrashEntry>> ListTrash(const base::Context& ctx, int64_t limit);
  // The entry in any state; ErrNotFound when there is none.
  base::Result<TrashEntry> GetTrash(const base::Context& ctx, std::string_view id);
  // Active entries whose purge time is at or before the moment, earliest first, at most limit.
  base::Result<std::vector<TrashEntry>> DueTrash(const base::Context& ctx, base::Time moment,
                                                 int64_t limit);
  // Marks an active entry restored and makes its file live again; ErrNotFound when there is no
  // active entry with that id.
  base::Status RestoreTrash(const base::Context& ctx, std::string_view id);
  // Marks an entry that is not yet purged as purged and deletes its file row while that row is
  // still retired; ErrNotFound when there is no such entry.
  base::Status PurgeTrash(const base::Context& ctx, std::string_view id);
  // Missing files, most recently retired first (then by path), at most limit.
  base::Result<std::vector<MissingFile>> MissingFiles(const base::Context& ctx, int64_t limit);
  // The number of missing files by library id; libraries without any are left out.
  base::Result<std::map<std::string, int64_t>> MissingCounts(const base::Context& ctx);
  // Deletes every retired file row without an active trash entry; the ids of the deleted rows,
  // in no particular order.
  base::Result<std::vector<std::string>> DeleteMissingFiles(const base::Context& ctx);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

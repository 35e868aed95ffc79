// The artifact records of files (what is kept for each, its size and where), the sizes per kind
// and per library, and one-time maintenance steps.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/subtitle_rows.h"

namespace kavrin::store {

// One kind kept for a file.
struct FileArtifact {
  std::string kind;
  int64_t bytes = 0;
  base::Time updated_at{};
};
void to_json(nlohmann::json& j, const FileArtifact& a);

// The size of everything of one kind kept for the live files of a library.
struct LibraryArtifactTotal {
  std::string library_id;
  std::string kind;
  int64_t bytes = 0;
  int64_t files = 0;
};
void to_json(nlohmann::json& j, const LibraryArtifactTotal& t);

// The size of everything of one kind kept for live files.
struct ArtifactTotal {
  std::string kind;
  int64_t bytes = 0;
  int64_t files = 0;
};
void to_json(nlohmann::json& j, const ArtifactTotal& t);

// What is kept for each file (kind, size, where), and the one-time maintenance steps.
class Artifacts {
 public:
  explicit Artifacts(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The record of that kind; ErrNotFound when there is none or the id is not a file id. A null
  // meta reads as none.
  base::Result<ArtifactRecord> FileArtifact(const base::Context& ctx, std::string_view file_id,
                                            std::string_view kind);
  // The records of that kind of those files that have one, by file id.
  base::Result<std::map<std::string, ArtifactRecord>> FileArtifactsOf(
      const base::Context& ctx, std::string_view kind, const std::vector<std::string>& file_ids);
  // The file's records by kind; none for an id that is not a file id.
  base::Result<std::vector<store::FileArtifact>> FileArtifacts(const base::Context& ctx,
                                                               std::string_view file_id);
  // Records a size alone: no remote path, versions 0, no meta. 0 bytes or less deletes.
  base::Status SetFileArtifact(const base::Context& ctx, std::string_view file_id,
                               std::string_view kind, int64_t bytes);
  base::Status DeleteFileArtifacts(const base::Context& ctx, std::string_view file_id);
  // Per library and kind over live files, by library id then kind.
  base::Result<std::vector<LibraryArtifactTotal>> LibraryArtifactTotals(const base::Context& ctx);

  // Records the size of a kind kept for the file; 0 bytes or less deletes the record. An
  // invalid or unknown file id does nothing.
  base::Status RecordFileArtifact(const base::Context& ctx, std::string_view file_id,
                                  std::string_view kind, int64_t bytes,
                                  std::string_view remote_path, int64_t content_version,
                                  int64_t op_version, std::string_view meta);
  // Adds the missing kinds with positive sizes; existing records stay.
  base::Status SeedFileArtifacts(const base::Context& ctx, std::string_view file_id,
                                 const std::map<std::string, int64_t>& sizes);
  // Per kind over live files, by kind.
  base::Result<std::vector<ArtifactTotal>> ArtifactTotals(const base::Context& ctx);
  // Ids of files (retired too) without any record after the id ("" for the start), in id order.
  base::Result<std::vector<std::string>> FilesWithoutArtifacts(const base::Context& ctx,
                                                               std::string_view after,
                                                               int64_t limit);

  // Whether the named one-time step has run.
  base::Result<bool> MaintenanceDone(const base::Context& ctx, std::string_view name);
  base::Status MarkMaintenanceDone(const base::Context& ctx, std::string_view name);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

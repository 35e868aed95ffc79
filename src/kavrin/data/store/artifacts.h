// Reading the artifact records of files, sizes per library, and one-time maintenance steps.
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

class FileArtifactOps : public virtual StoreBase {
 public:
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

  // Whether the named one-time step has run.
  base::Result<bool> MaintenanceDone(const base::Context& ctx, std::string_view name);
  base::Status MarkMaintenanceDone(const base::Context& ctx, std::string_view name);
};

}  // namespace kavrin::store

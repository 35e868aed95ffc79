// File artifact sizes and background-job candidates, as the subtitle service records and hands
// them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One candidate of a background job.
struct JobCandidate {
  std::string target;
  std::optional<std::string> library_id;
  std::string title;

  bool operator==(const JobCandidate&) const = default;
};

// What is recorded of one derived artifact of a file.
struct ArtifactRecord {
  int64_t bytes = 0;
  std::string remote_path;
  int64_t content_version = 0;
  int64_t op_version = 0;
  std::optional<std::string> meta;  // JSON text
};

// Records the artifact of that kind for the file: bytes of 0 or less delete it; otherwise the
// row is inserted or replaced, stamped now, when the file exists. A file id that is not a UUID
// is ignored.
base::Status RecordFileArtifact(const base::Context& ctx, DB& db, std::string_view file_id,
                                std::string_view kind, const ArtifactRecord& rec);
// Deletes every artifact record of the file (nothing for an id that is not a UUID).
base::Status DeleteFileArtifacts(const base::Context& ctx, DB& db, std::string_view file_id);

}  // namespace kavrin::store

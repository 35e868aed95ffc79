// What the farm found out about each version of a file's content (source-health checks) and
// what it made from it (generated outputs), keyed by the content version and the operation's
// version.
#pragma once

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

struct FileHealth {
  std::string file_id;
  int64_t content_version = 0;
  int64_t op_version = 0;
  bool damaged = false;
  int64_t packets = 0;
  int64_t back_jumps = 0;
  int64_t gaps = 0;
  int64_t corrupt = 0;
  double first_s = 0;
  double last_s = 0;
  std::string task_id;
  base::Time checked_at;
};
void to_json(nlohmann::ordered_json& j, const FileHealth& h);

class FileHealthStore {
 public:
  virtual ~FileHealthStore() = default;
  // The record of the file's current content version (0 counts as 1) with the highest operation
  // version; none when there is none: "get file health: ...".
  virtual base::Result<std::optional<FileHealth>> Get(const base::Context& ctx,
                                                      std::string_view file_id) = 0;
  // Live original files in an MPEG-TS container, by id after `after_id` (empty: from the first),
  // at most limit, that have no record for their content version (0 counts as 1) at op_version
  // and no "rules" step, in any state, whose external id is prefix + file id + ":c" + that
  // content version: "list files without a health check: ...".
  virtual base::Result<std::vector<File>> ListUnchecked(const base::Context& ctx,
                                                        int64_t op_version, std::string_view prefix,
                                                        std::string_view after_id,
                                                        int64_t limit) = 0;
  // The number of unfinished ("pending", "assigned", "running") "rules" steps of the type.
  virtual base::Result<int64_t> Unfinished(const base::Context& ctx,
                                           std::string_view step_type) = 0;
  // Inserts the record or replaces the one of the same file, content and operation versions.
  virtual base::Status Upsert(const base::Context& ctx, const FileHealth& h) = 0;
};

struct FileOutput {
  std::string file_id;
  std::string library_id;
  int64_t content_version = 0;
  std::string operation;
  int64_t op_version = 0;
  std::string output_root;
  int64_t bytes = 0;
  std::string task_id;
  base::Time created_at;
  std::optional<base::Time> superseded_at;
};
void to_json(nlohmann::ordered_json& j, const FileOutput& o);

struct OutputTotals {
  int64_t bytes = 0;
  int64_t count = 0;
};
void to_json(nlohmann::ordered_json& j, const OutputTotals& t);

struct OperationTotals {
  std::string library_id;
  std::string operation;
  int64_t op_version = 0;
  int64_t bytes = 0;
  int64_t count = 0;
};
void to_json(nlohmann::ordered_json& j, const OperationTotals& t);

class FileOutputStore {
 public:
  virtual ~FileOutputStore() = default;
  // Every output of the file, superseded ones too, by content version, operation and version.
  virtual base::Result<std::vector<FileOutput>> ListByFile(const base::Context& ctx,
                                                           std::string_view file_id) = 0;
  // The live outputs in the root, by file, content version, operation and version.
  virtual base::Result<std::vector<FileOutput>> ListLive(const base::Context& ctx,
                                                         std::string_view output_root) = 0;
  // Sums of live outputs.
  virtual base::Result<std::map<std::string, OutputTotals>> SumByLibrary(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<OperationTotals>> SumByLibraryOperation(
      const base::Context& ctx) = 0;
  virtual base::Result<std::map<std::string, OutputTotals>> SumByRoot(const base::Context& ctx) = 0;
  // Supersedes the file's live outputs of content versions below the given one, or all of them.
  virtual base::Status Supersede(const base::Context& ctx, std::string_view file_id,
                                 int64_t content_version, base::Time at) = 0;
  virtual base::Status SupersedeAll(const base::Context& ctx, std::string_view file_id,
                                    base::Time at) = 0;
  // Records a live output, replacing (and reviving) the one of the same key; a zero creation
  // time is now.
  virtual base::Status Upsert(const base::Context& ctx, const FileOutput& o) = 0;
};

std::shared_ptr<FileHealthStore> NewFileHealthStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<FileOutputStore> NewFileOutputStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store

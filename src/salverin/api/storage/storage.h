// The storage report of the coordinator's output stores: per output root and per library the live
// output totals, the free space workers last reported, the backfill hold that stops client
// workflows from filling a root, the free-space floor and the last sweep's counts; and what the
// transcode rules saved on the media with what the originals they kept beside the new files take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/run_stats.h"
#include "salverin/api/store/task.h"

namespace salverin::api::storage {

using clientworkflows::OutputHold;
using clientworkflows::RootSpace;

struct SweepSummary {
  base::Time at;
  int64_t listed = 0;
  int64_t deleted = 0;
  int64_t freed_bytes = 0;
};

struct StorageOperation {
  std::string operation;
  int64_t op_version = 0;
  int64_t bytes = 0;
  int64_t count = 0;
};

struct StorageRoot {
  std::string root;
  std::vector<std::string> libraries;
  std::optional<RootSpace> space;
  int64_t output_bytes = 0;
  int64_t outputs = 0;
  std::optional<OutputHold> hold;
};

struct StorageLibrary {
  std::string library_id;
  std::string effective_output_root;
  int64_t output_bytes = 0;
  int64_t outputs = 0;
  std::vector<StorageOperation> by_operation;
  std::optional<SweepSummary> last_sweep;
};

struct StorageReport {
  int64_t min_free_bytes = 0;
  std::vector<StorageRoot> roots;
  std::vector<StorageLibrary> libraries;
  std::optional<store::SpaceSavings> saved;            // absent without the run figures
  std::optional<store::KeptOriginals> kept_originals;  // likewise
};
void to_json(nlohmann::ordered_json& j, const StorageReport& r);

// The repositories the storage report reads.
struct ReportRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileOutputStore> file_outputs;
  std::shared_ptr<store::RunStatsStore> run_stats;  // may be empty: no savings are reported
};

class StorageService {
 public:
  using SpaceFunc = std::function<std::optional<std::map<std::string, RootSpace>>()>;
  using HoldsFunc = std::function<std::optional<std::map<std::string, OutputHold>>()>;

  // Either function may be empty; min_free_bytes is the configured floor.
  StorageService(ReportRepos st, SpaceFunc space, HoldsFunc holds, int64_t min_free_bytes)
      : st_(std::move(st)),
        space_(std::move(space)),
        holds_(std::move(holds)),
        min_free_bytes_(min_free_bytes) {}

  base::Result<StorageReport> Report(const base::Context& ctx);

 private:
  ReportRepos st_;
  SpaceFunc space_;
  HoldsFunc holds_;
  int64_t min_free_bytes_;
};

}  // namespace salverin::api::storage

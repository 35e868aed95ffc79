// Output-store sweeps: once a day per output root, and on request per library, an
// "outputs.sweep" step is queued; the worker that runs it lists the root batch by batch and the
// coordinator answers each batch with the store-relative paths that nobody needs any more
// (outputs of deleted or moved files, left-behind content versions, replaced operation versions
// and stale temporary entries). The coordinator itself deletes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/catalogue/catalogue.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/task.h"

namespace salverin::api::storage {

using journal::ErrLibraryNotFound;
inline const base::Sentinel ErrOutputRootMissing{"the library has no output store yet"};
inline const base::Sentinel ErrSweepTaskNotFound{"task not found"};
using store::ErrJobNotOwned;

inline constexpr char kSweepStep[] = "outputs.sweep";
inline constexpr int64_t kSweepPriority = -20;
inline constexpr int64_t kDefaultGraceS = 604800;
inline constexpr int64_t kDefaultTmpGraceS = 86400;

struct SweepTmp {
  std::string name;
  int64_t mtime_ms = 0;
};
struct SweepOp {
  std::string op;
  int64_t v = 0;
  int64_t mtime_ms = 0;
};
struct SweepVersion {
  int64_t n = 0;
  int64_t mtime_ms = 0;
  std::vector<SweepOp> ops;
  std::vector<SweepTmp> tmp;
};
// One file folder of an output root as a sweeping worker lists it.
struct SweepEntry {
  std::string id;
  int64_t mtime_ms = 0;
  std::vector<SweepVersion> versions;
  std::vector<SweepTmp> tmp;
};
// Missing lists read as empty; members of the wrong type throw nlohmann's type_error.
void from_json(const nlohmann::json& j, SweepEntry& e);
void to_json(nlohmann::json& j, const SweepEntry& e);

// What the coordinator knows of one listed file.
struct SweepFile {
  int64_t content_version = 1;
  std::optional<base::Time> deleted_at;
  std::string output_root;  // its library's effective output root; empty when the library is gone
  std::vector<store::FileOutput> outputs;
};

// Everything one sweep answer is decided from.
struct SweepPolicy {
  base::Time now;
  base::Duration grace{};
  base::Duration tmp_grace{};
  base::Time scanned_at;  // the zero time when unknown
  std::map<std::string, SweepFile, std::less<>> files;
  // The versions the catalogue registers for an operation, ascending; empty when unknown.
  std::function<std::vector<int>(std::string_view)> versions;
};

// The store-relative paths to remove, in entry order. Entries whose id is not a store id, and
// temporary or operation names that are not single path elements, yield nothing.
std::vector<std::string> SweepDecisions(std::string_view root,
                                        const std::vector<SweepEntry>& entries,
                                        const SweepPolicy& policy);

// "outputs-sweep/" + the SHA-1 of the root in lower-case hex.
std::string OutputSweepID(std::string_view root);

// The repositories the output sweeps read.
struct SweepRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileOutputStore> file_outputs;
};

class SweepService {
 public:
  // The catalogue must outlive the service.
  SweepService(SweepRepos st, queue::Queue& queue,
               const catalogue::Registry* catalogue = &catalogue::Builtin(),
               base::NowFunc now = base::Now);

  // One maintenance pass: a sweep of every effective output root for the pass time's UTC day.
  base::Status ScheduleOutputSweeps(const base::Context& ctx, base::Time now);
  // A sweep of the library's root now: ErrLibraryNotFound, ErrOutputRootMissing.
  base::Result<store::Task> SweepLibraryOutputs(const base::Context& ctx,
                                                std::string_view library_id);
  // The answer to one listed batch of the sweep step the worker holds.
  base::Result<std::vector<std::string>> SweepOutputs(const base::Context& ctx,
                                                      std::string_view task_id,
                                                      std::string_view worker_id,
                                                      const std::vector<SweepEntry>& entries);

 private:
  base::Result<queue::Result> Submit(const base::Context& ctx, const std::string& root,
                                     const std::string& external_id);
  base::Result<base::Time> RootScannedSince(const base::Context& ctx, std::string_view root,
                                            const std::vector<store::Library>& libraries);

  SweepRepos st_;
  queue::Queue& queue_;
  const catalogue::Registry* catalogue_;
  base::NowFunc now_;
};

}  // namespace salverin::api::storage

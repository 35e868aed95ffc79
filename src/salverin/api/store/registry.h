// Three small repositories of the coordinator: the releases workers update themselves from, the
// log lines workers send for their steps, and the named limits steps count against (with the
// share limits that keep one network share from being overloaded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

// One download of a release: the build for one operating system and architecture.
struct WorkerReleaseAsset {
  std::string os;
  std::string arch;
  std::string url;
  std::string sha256;  // the build's digest as the registry writes it
};

struct WorkerRelease {
  std::string id;
  std::string component = "worker";
  std::string version;
  base::Time published_at;
  base::Time created_at;
  std::optional<std::vector<WorkerReleaseAsset>> assets;  // absent when the release has none
};

class ReleaseStore {
 public:
  virtual ~ReleaseStore() = default;
  // Every release, newest publication first, each with its assets.
  virtual base::Result<std::vector<WorkerRelease>> List(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<WorkerRelease>> GetByVersion(const base::Context& ctx,
                                                                  std::string_view component,
                                                                  std::string_view version) = 0;
  // The component's release published last (publication time decides, not version order).
  virtual base::Result<std::optional<WorkerRelease>> Latest(const base::Context& ctx,
                                                            std::string_view component) = 0;
  // Stores the release (an existing component and version keeps its id and times) and replaces
  // its assets, in one transaction; the record gets the stored id and times.
  virtual base::Status Upsert(const base::Context& ctx, WorkerRelease& release) = 0;
};

inline constexpr char kLogInfo[] = "info";
inline constexpr char kLogWarn[] = "warn";
inline constexpr char kLogError[] = "error";

// The most lines one page of a step's log holds, and the most one insert statement carries.
inline constexpr int64_t kMaxLogPage = 500;
inline constexpr size_t kLogChunk = 1000;

struct LogLine {
  int64_t id = 0;
  std::string job_id;  // the step the line belongs to
  base::Time ts;
  std::string level;  // "info", "warn" or "error"
  std::string source;
  std::string message;
};

class LogStore {
 public:
  virtual ~LogStore() = default;
  // Stores the lines of the step, in chunks of at most kLogChunk lines, all or none; a line of
  // another level than the three is skipped. Gives the number of lines stored.
  virtual base::Result<int64_t> AppendLogs(const base::Context& ctx, std::string_view task_id,
                                           const std::vector<LogLine>& lines) = 0;
  // The step's lines after `after_id`, in id order; a limit outside 1..kMaxLogPage means
  // kMaxLogPage.
  virtual base::Result<std::vector<LogLine>> ListLogs(const base::Context& ctx,
                                                      std::string_view task_id, int64_t after_id,
                                                      int64_t limit) = 0;
};

inline const base::Sentinel ErrStepLimitNotFound{"step limit not found"};

struct StepLimit {
  std::string name;
  int64_t max_running = 0;
  std::string path;                    // the share folder of a share limit; empty otherwise
  int64_t running = 0;                 // steps assigned or running under it (when listed)
  std::vector<std::string> libraries;  // filled by the service, not stored
};

class StepLimitStore {
 public:
  virtual ~StepLimitStore() = default;
  // Every limit by name, with its running count.
  virtual base::Result<std::vector<StepLimit>> List(const base::Context& ctx) = 0;
  // Creates the limit or replaces its maximum and path.
  virtual base::Status Put(const base::Context& ctx, const StepLimit& limit) = 0;
  // ErrStepLimitNotFound when no limit has the name.
  virtual base::Status Delete(const base::Context& ctx, std::string_view name) = 0;
  // The share limit covering the path (the longest share folder that is the path or above it,
  // ties by name); empty when none.
  virtual base::Result<std::string> ShareFor(const base::Context& ctx, std::string_view path) = 0;
  // The share limit covering the library root, created (maximum 2, on the root's parent folder)
  // when none does.
  virtual base::Result<std::string> EnsureShare(const base::Context& ctx,
                                                std::string_view root) = 0;
};

// The slug of a folder name in a share limit's name: lower case, [a-z0-9._-] kept, anything else
// one "-", trimmed of "-", at most 48 characters, "media" when nothing is left.
std::string ShareSlug(std::string_view name);

}  // namespace salverin::api::store

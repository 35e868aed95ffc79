// One library's walk through a media worker and the recording of what it found: every video
// file becomes (or stays) a file row with its thumbnail, sidecar subtitles, parent folder, extra
// category and edition, and live rows the walk did not see are retired.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/index/sidecar.h"

namespace kavrin::tunnel {
class Hub;
class Worker;
}  // namespace kavrin::tunnel

namespace kavrin::index {

using WorkerPtr = std::shared_ptr<const tunnel::Worker>;

// Reports a library's progress to its pass: entries found so far, entries recorded so far, and
// whether recording has begun.
using Reporter = std::function<void(int64_t found, int64_t recorded, bool recording)>;
// Waits d; false when ctx ended first.
using SleepFunc = std::function<bool(const base::Context& ctx, base::Duration d)>;

// The waits between the tries of a walk whose connection dropped.
inline const std::vector<base::Duration> kRetryDelays = {
    std::chrono::seconds(15), std::chrono::seconds(60), std::chrono::seconds(300)};

// The repositories the indexer reads and writes.
struct Repos {
  store::Files files;
  store::Libraries libraries;
};

// What a walk needs besides the library.
struct WalkEnv {
  Repos* repos = nullptr;
  // Waits for a connected worker (after a dropped connection).
  std::function<base::Result<WorkerPtr>(const base::Context&)> wait_worker;
  SleepFunc sleep;  // null: the context's Sleep
  std::vector<base::Duration> delays = kRetryDelays;
  // Where the server sees the library folders itself; empty: nowhere. A reported file becomes a
  // row only where the worker may read its folder (tunnel::Worker::Reaches) and, under a library
  // folder the server sees, only when it is a file there.
  std::string media_root;
};

struct SyncResult {
  int64_t recorded = 0;
  int64_t added = 0;
  int64_t retired = 0;
};

// Walks and records one library on the worker; on error the counts are what was done before it.
base::Result<SyncResult> SyncLibrary(const base::Context& ctx, const WalkEnv& env, WorkerPtr worker,
                                     progress::ItemHandle item, const Reporter& report,
                                     const store::Library& lib);

// Runs walk, and again after each delay while it fails with a dropped connection; retry is
// called before each new try (its failure ends the retries with the walk's error).
base::Status RetryInterrupted(const base::Context& ctx, const std::vector<base::Duration>& delays,
                              const SleepFunc& sleep, const std::function<base::Status()>& walk,
                              const std::function<base::Status(int, const base::Error&)>& retry);

// Path stem (without extension) to the image chosen as its thumbnail: a "-thumb" image wins,
// else the first plain one.
std::map<std::string, std::string> SidecarImages(const std::vector<workers::Entry>& entries);
// Relative folder ("." for the root) to the subtitle files in it.
std::map<std::string, std::vector<Sidecar>> SidecarSubtitles(
    const std::vector<workers::Entry>& entries);

}  // namespace kavrin::index

// The trash of deleted media: a delete asks a media worker to move the files aside and records
// an entry that can be restored until its purge time; a sweep purges entries whose time has
// come, and emptying the trash purges every entry and drops the rows of media gone missing.
// Purged and dropped files are passed to the forgetters, which delete what was derived from them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/trash.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::trash {

inline const base::Sentinel ErrNothingToDelete{"nothing to delete"};

// Drops every file and size record derived from a media file (the preview and subtitle
// services give one each).
using Forgetter = std::function<void(std::string_view file_id)>;

// What a delete would remove.
struct DeletePreview {
  std::vector<store::DeleteCandidate> files;
  int64_t total_size = 0;
  int64_t trash_days = 0;
};
void to_json(nlohmann::json& j, const DeletePreview& p);

// One file or entry that could not be handled.
struct Failure {
  std::string id;
  std::string path;
  std::string error;
};
void to_json(nlohmann::json& j, const Failure& f);

struct Result {
  std::vector<store::TrashEntry> deleted;
  std::vector<Failure> failed;
};
void to_json(nlohmann::json& j, const Result& r);

struct Emptied {
  int64_t purged = 0;
  int64_t forgotten = 0;
  std::vector<Failure> failed;
};
void to_json(nlohmann::json& j, const Emptied& e);

struct Options {
  base::Duration sweep_every = std::chrono::hours(1);
  // Entries purged by one sweep at most.
  int64_t sweep_batch = 100;
  // Entries emptied at most.
  int64_t empty_limit = 10000;
  // The clock; base::Now when unset.
  std::function<base::Time()> now;
};

class Service {
 public:
  // db, hub and settings must outlive the service.
  Service(store::DB* db, tunnel::Hub* hub, settings::Service* settings,
          std::vector<Forgetter> forgetters, Options opts = {});
  // Stops the sweeper that deletes wake, after the sweep it is running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The live files of an item, their total size and the retention in days.
  base::Result<DeletePreview> Preview(const base::Context& ctx, std::string_view kind,
                                      std::string_view id);
  // Moves every live file of the item into the trash; files that fail are listed, not fatal.
  base::Result<Result> Delete(const base::Context& ctx, std::string_view kind, std::string_view id,
                              const std::optional<std::string>& deleted_by);
  // Puts an entry's file back; the entry as it was read.
  base::Result<store::TrashEntry> Restore(const base::Context& ctx, std::string_view id);
  // Sweeps at once and then every sweep_every until ctx ends.
  void Run(const base::Context& ctx);
  // Purges the due entries, oldest purge time first; the number purged.
  int64_t Sweep(const base::Context& ctx);
  // Purges every entry and drops the rows of missing media.
  base::Result<Emptied> Empty(const base::Context& ctx);

 private:
  base::Time Now() const;
  int64_t TrashDays() const;
  base::Result<store::TrashEntry> DeleteFile(const base::Context& ctx, const tunnel::Worker& w,
                                             const store::DeleteCandidate& c,
                                             const std::optional<std::string>& deleted_by,
                                             int64_t days);
  base::Status Purge(const base::Context& ctx, const tunnel::Worker& w, const store::TrashEntry& e);
  void Forget(std::string_view file_id);
  void SweepInBackground();

  store::DB* db_;
  tunnel::Hub* hub_;
  settings::Service* settings_;
  std::vector<Forgetter> forgetters_;
  Options opts_;

  // The sweeper that a delete without retention wakes: one thread, started by the first such
  // delete; wake-ups while it sweeps count as one more sweep.
  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace kavrin::trash

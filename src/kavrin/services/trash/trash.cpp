/*
 * Moves media files into a trash through a worker, keeps a record of each in the store, and later
 * restores or purges them. Delete and Restore act on the file first and on the record second. The
 * periodic sweep, the background sweep and Empty all end in Purge, which also tells the registered
 * callbacks that a file is gone. The mutex covers the two flags and the start of the background
 * thread, and is not held while a sweep runs.
 */
#include "kavrin/services/trash/trash.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/trash_records.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::trash {

using nlohmann::json;

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they convert.
void to_json(json& j, const DeletePreview& p) {
  j = json{{"files", p.files}, {"total_size", p.total_size}, {"trash_days", p.trash_days}};
}

void to_json(json& j, const Failure& f) {
  j = json{{"id", f.id}, {"path", f.path}, {"error", f.error}};
}

void to_json(json& j, const Result& r) { j = json{{"deleted", r.deleted}, {"failed", r.failed}}; }

void to_json(json& j, const Emptied& e) {
  j = json{{"purged", e.purged}, {"forgotten", e.forgotten}, {"failed", e.failed}};
}

// settings may be null, in which case TrashDays falls back to 30; hub is used without a test and
// must be set.
Service::Service(store::DB* db, tunnel::Hub* hub, settings::Service* settings,
                 std::vector<Forgetter> forgetters, Options opts)
    : db_(db),
      hub_(hub),
      settings_(settings),
      forgetters_(std::move(forgetters)),
      opts_(std::move(opts)) {}

// The flag is set under the lock so that the sweeper cannot miss it between testing its condition
// and falling asleep. The join comes after the lock is released, because the thread needs the
// mutex to wake and return; it waits for a sweep under way to finish.
Service::~Service() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

// Deletion times and the test for due entries both use this clock, so a replacement set in the
// options moves them together.
base::Time Service::Now() const { return opts_.now ? opts_.now() : base::Now(); }

int64_t Service::TrashDays() const {
  return settings_ != nullptr ? settings_->Current().library.trash_days : 30;
}

base::Result<DeletePreview> Service::Preview(const base::Context& ctx, std::string_view kind,
                                             std::string_view id) {
  store::Trash repo(db_);
  auto files = repo.DeleteCandidates(ctx, kind, id);
  if (!files) return std::unexpected(files.error());
  DeletePreview p;
  // The sizes are summed before the list is moved into the result; afterwards it could no longer
  // be relied on.
  for (const auto& f : *files) p.total_size += f.size_bytes;
  p.files = std::move(*files);
  p.trash_days = TrashDays();
  return p;
}

// Fails as a whole only if the candidates cannot be read, there are none, or no worker can be
// picked. After that each file stands alone: one that fails is listed in failed with its message,
// and the loop goes on.
base::Result<Result> Service::Delete(const base::Context& ctx, std::string_view kind,
                                     std::string_view id,
                                     const std::optional<std::string>& deleted_by) {
  store::Trash repo(db_);
  auto files = repo.DeleteCandidates(ctx, kind, id);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return std::unexpected(ErrNothingToDelete.ToError());
  auto w = hub_->Pick();
  if (!w) return std::unexpected(w.error());
  // Read once, so that all files of one call get the same term even if the setting changes
  // meanwhile.
  int64_t days = TrashDays();
  Result out;
  for (const auto& c : *files) {
    auto entry = DeleteFile(ctx, **w, c, deleted_by, days);
    if (!entry) {
      base::log::Warn("delete media file",
                      {{"file", c.id}, {"path", c.path}, {"err", entry.error().Message()}});
      out.failed.push_back({c.id, c.path, entry.error().Message()});
      continue;
    }
    base::log::Info("media file moved to trash",
                    {{"file", c.id}, {"path", c.path}, {"trash", entry->trash_path}});
    out.deleted.push_back(std::move(*entry));
  }
  // With 0 days purge_after equals deleted_at, so a sweep is requested now instead of waiting for
  // the next round of Run.
  if (days == 0 && !out.deleted.empty()) SweepInBackground();
  return out;
}

base::Result<store::TrashEntry> Service::DeleteFile(const base::Context& ctx,
                                                    const tunnel::Worker& w,
                                                    const store::DeleteCandidate& c,
                                                    const std::optional<std::string>& deleted_by,
                                                    int64_t days) {
  // The id is made before the worker is called and becomes the id of the record too; Restore and
  // Purge later hand it back to the worker to name the trashed file.
  workers::TrashRequest req{base::NewUUID(), c.path, c.library_path.value_or("")};
  auto moved = workers::Trash(ctx, w, req);
  if (!moved) return std::unexpected(moved.error());
  store::TrashEntry e;
  e.id = req.id;
  e.file_id = c.id;
  if (!c.library_id.empty()) e.library_id = c.library_id;
  e.path = c.path;
  e.trash_path = moved->trash_path;
  e.sidecars = moved->sidecars;
  e.title = c.title;
  e.kind = c.kind;
  // A stored size of 0 counts as unknown and gives way to the size the worker reports.
  e.size_bytes = c.size_bytes != 0 ? c.size_bytes : moved->size;
  e.deleted_by = deleted_by;
  e.deleted_at = Now();
  e.purge_after = e.deleted_at + std::chrono::hours(24 * days);
  // The file has already moved here, so if the record cannot be written it is moved back;
  // otherwise it would lie in the trash with no entry to restore or purge it by. The caller gets
  // the store's error even when moving back fails too, and that second failure is only logged.
  if (auto st = store::RecordTrash(ctx, *db_, c.season_id, e); !st) {
    if (auto back = workers::Restore(ctx, w, e.id, e.path, e.sidecars); !back) {
      base::log::Error(
          "could not put a file back after a failed delete",
          {{"path", e.path}, {"trash", e.trash_path}, {"err", back.error().Message()}});
    }
    return std::unexpected(st.error());
  }
  return e;
}

base::Result<store::TrashEntry> Service::Restore(const base::Context& ctx, std::string_view id) {
  store::Trash repo(db_);
  auto e = repo.GetTrash(ctx, id);
  if (!e) return std::unexpected(e.error());
  // An entry already restored or purged is answered as not found, before the worker is asked for
  // anything.
  if (e->restored_at || e->purged_at) return std::unexpected(store::ErrNotFound.ToError());
  auto w = hub_->Pick();
  if (!w) return std::unexpected(w.error());
  if (auto st = workers::Restore(ctx, **w, e->id, e->path, e->sidecars); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = repo.RestoreTrash(ctx, e->id); !st) return std::unexpected(st.error());
  base::log::Info("media file restored from trash", {{"file", e->file_id}, {"path", e->path}});
  return e;
}

// Blocks its caller: it sweeps once at the start, then after each pause, until Sleep returns
// false.
void Service::Run(const base::Context& ctx) {
  do {
    Sweep(ctx);
  } while (ctx.Sleep(opts_.sweep_every));
}

// Returns how many entries were purged; 0 also covers a failed listing and no worker to pick. An
// entry that fails is logged and passed over, so it does not hold up the rest of the batch.
int64_t Service::Sweep(const base::Context& ctx) {
  store::Trash repo(db_);
  auto due = repo.DueTrash(ctx, Now(), opts_.sweep_batch);
  if (!due) {
    base::log::Warn("list trash to purge", {{"err", due.error().Message()}});
    return 0;
  }
  if (due->empty()) return 0;
  auto w = hub_->Pick();
  if (!w) return 0;
  int64_t purged = 0;
  for (const auto& e : *due) {
    if (ctx.Done()) break;
    if (auto st = Purge(ctx, **w, e); !st) {
      base::log::Warn("purge trash", {{"trash", e.id}, {"err", st.error().Message()}});
      continue;
    }
    ++purged;
  }
  return purged;
}

// The worker goes first: if it fails, the record is left unmarked and the entry can be tried
// again. The callbacks run only once both the file and the record are dealt with.
base::Status Service::Purge(const base::Context& ctx, const tunnel::Worker& w,
                            const store::TrashEntry& e) {
  if (auto st = workers::Purge(ctx, w, e.id, e.path); !st) return st;
  store::Trash repo(db_);
  if (auto st = repo.PurgeTrash(ctx, e.id); !st) return st;
  Forget(e.file_id);
  base::log::Info("media file purged from trash", {{"file", e.file_id}, {"path", e.path}});
  return base::Ok();
}

void Service::Forget(std::string_view file_id) {
  for (const auto& f : forgetters_) f(file_id);
}

base::Result<Emptied> Service::Empty(const base::Context& ctx) {
  store::Trash repo(db_);
  auto entries = repo.ListTrash(ctx, opts_.empty_limit);
  if (!entries) return std::unexpected(entries.error());
  Emptied out;
  if (!entries->empty()) {
    auto w = hub_->Pick();
    for (const auto& e : *entries) {
      // Without a worker each entry is reported as failed with the reason, and the call still goes
      // on to the missing files below, which need no worker.
      auto st = w ? Purge(ctx, **w, e) : base::Status(std::unexpected(w.error()));
      if (!st) {
        base::log::Warn("empty trash",
                        {{"trash", e.id}, {"path", e.path}, {"err", st.error().Message()}});
        out.failed.push_back({e.id, e.path, st.error().Message()});
        continue;
      }
      ++out.purged;
    }
  }
  auto ids = repo.DeleteMissingFiles(ctx);
  if (!ids) return std::unexpected(ids.error());
  // Files dropped from the store as missing never pass through Purge, so the callbacks are told
  // about them here.
  for (const auto& id : *ids) Forget(id);
  out.forgotten = static_cast<int64_t>(ids->size());
  base::log::Info("trash emptied", {{"purged", out.purged},
                                    {"forgotten", out.forgotten},
                                    {"failed", static_cast<int64_t>(out.failed.size())}});
  return out;
}

// The thread is started at the first request and then kept for later ones. pending_ is a flag, not
// a count: three requests during one sweep lead to one further sweep.
void Service::SweepInBackground() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  pending_ = true;
  if (sweeper_.joinable()) {
    wake_.notify_all();
    return;
  }
  sweeper_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (true) {
      // The condition is tested before sleeping, so the request that started the thread is seen
      // although nobody notified it.
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      // Cleared before the sweep and not after it, so a request that arrives during the sweep sets
      // it again and gets a round of its own.
      pending_ = false;
      lock.unlock();
      // The request that deleted may end at once; the sweep must not end with it.
      Sweep(base::Context::Background());
      lock.lock();
    }
  });
}

}  // namespace kavrin::trash

// Moving duplicates into a library's trash, restoring them and emptying the trash.
#include "salverin/api/storage/trash.h"

#include <date/date.h>
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/log.h"
#include "base/uuid.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::storage {

namespace {

// StepFinished tells the three kinds of step apart by these names, so a step queued under a former
// name would no longer be followed after a rename.
constexpr char kTrashStep[] = "trash_file";
constexpr char kRestoreStep[] = "restore_file";
constexpr char kPurgeStep[] = "purge_trash";

// The day is cut in UTC, whatever the local zone: 2026-03-01T23:30Z gives 2026-03-01.
std::string TrashDay(base::Time at) {
  auto day = date::floor<date::days>(at);
  return date::format("%F", date::year_month_day(day));
}

// Whether rel is a clean path relative to its folder that stays inside it.
bool CleanRelative(std::string_view rel) {
  // An embedded NUL is refused because C file functions would end the path there and act on a
  // different file.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  // A path that cleaning would alter is refused, not repaired, so the path that was checked is
  // exactly the path that is used.
  if (pathmap::Clean(rel) != rel) return false;
  // A leading ".." has nothing before it to cancel, so cleaning leaves it in place and it needs a
  // check of its own.
  return rel != "." && rel != ".." && !rel.starts_with("../");
}

// A step of the coordinator's own source that moves files of a library.
queue::Step TrashStep(std::string type, std::string external_id, std::string title, std::string src,
                      std::string dst, const std::string& file_id) {
  // Shared by the trash, restore and purge steps, which differ only in type, names and paths. A
  // purge passes an empty dst because nothing is moved.
  queue::Step s;
  s.source = store::kRulesSource;
  s.external_id = std::move(external_id);
  s.step_type = std::move(type);
  s.op_version = 1;
  s.slot = "light";
  s.pause = "none";
  s.title = std::move(title);
  s.src_path = std::move(src);
  s.dst_path = std::move(dst);
  s.requeue_on_lease_loss = true;
  s.media_paths = true;
  s.annotations.file_id = file_id;
  return s;
}

// The item id in an external id of the form prefix + id [+ "/" + ...].
std::string ItemID(std::string_view external_id, std::string_view prefix) {
  // Under the prefix "restore-file/", "restore-file/7f/1772407800000" gives "7f"; under "trash/",
  // "trash/7f" has no further slash and gives all of "7f". A foreign prefix gives the empty
  // string, which StepFinished ignores.
  if (!external_id.starts_with(prefix)) return "";
  std::string_view rest = external_id.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

// Passes finished steps on to the service. The pointer does not own it, so the service must
// outlive every follower it hands out.
class TrashFollower : public queue::Follower {
 public:
  explicit TrashFollower(TrashService* svc) : svc_(svc) {}
  void StepFinished(const base::Context& ctx, const queue::Event& e) override {
    svc_->StepFinished(ctx, e);
  }

 private:
  TrashService* svc_;
};

}  // namespace

// Keeps the file's own folders below a folder for the day: Films/a.mkv trashed on 2026-03-01
// becomes 2026-03-01/Films/a.mkv under kTrashFolder.
base::Result<std::string> TrashPathOf(std::string_view rel, base::Time at) {
  if (!CleanRelative(rel)) return base::WithDetail(ErrTrashPathUnsafe, base::Quote(rel));
  std::string folder = std::string(kTrashFolder) + "/" + TrashDay(at);
  std::string path = pathmap::Clean(folder + "/" + std::string(rel));
  // Checks the joined result too, so the promise that it lies below the day's folder does not rest
  // on the input check alone.
  if (!path.starts_with(folder + "/"))
    return base::WithDetail(ErrTrashPathUnsafe, base::Quote(rel));
  return path;
}

// trash, events and the file_outputs repository may be null; the methods that the queue and the
// maintenance pass call check for that. An empty now falls back to the system clock.
TrashService::TrashService(TrashRepos st, std::shared_ptr<store::TrashStore> trash,
                           queue::Queue& queue, std::shared_ptr<journal::FileEventService> events,
                           base::NowFunc now)
    : st_(std::move(st)),
      trash_(std::move(trash)),
      queue_(queue),
      events_(std::move(events)),
      now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

std::shared_ptr<queue::Follower> TrashService::Follower() {
  return std::make_shared<TrashFollower>(this);
}

// Checks all files, records an item for each in state trashing, then queues all moves in one call.
// The file records are left alone here: they are hidden in StepFinished once a move has succeeded,
// so a failed move leaves the file in the library.
base::Result<std::vector<store::TrashItem>> TrashService::TrashDuplicates(
    const base::Context& ctx, std::string_view library_id, const std::vector<std::string>& ids,
    base::Time now) {
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrap(lib.error(), "load library");
  if (!*lib) return ErrLibraryNotFound;
  auto files = st_.files->GetManyByIDs(ctx, library_id, ids);
  if (!files) return base::Wrap(files.error(), "load files");

  // Everything is checked before anything is written.
  std::set<std::string, std::less<>> found;
  // Runs parallel to files: trash_paths[i] belongs to (*files)[i] in the second loop.
  std::vector<std::string> trash_paths;
  for (const store::File& f : *files) {
    found.insert(f.id);
    if (f.deleted_at) {
      return base::Error(
          fmt::format("{}: {} is no longer in the library", ErrFileNotFound.Text(), f.rel_path),
          ErrFileNotFound.ToError());
    }
    if (f.role != "duplicate") return base::WithDetail(ErrNotADuplicate, f.rel_path);
    auto path = TrashPathOf(f.rel_path, now);
    if (!path) return std::unexpected(path.error());
    trash_paths.push_back(std::move(*path));
  }
  // The lookup simply leaves out ids it does not find, so they show only by comparing against the
  // request. One unknown id refuses the whole request.
  for (const std::string& id : ids) {
    if (!found.contains(id)) return base::WithDetail(ErrFileNotFound, id);
  }

  const int64_t now_ms = base::UnixMillis(now);
  const std::string& root = (*lib)->path;
  std::vector<store::TrashItem> items;
  std::vector<queue::Step> steps;
  for (size_t i = 0; i < files->size(); ++i) {
    const store::File& f = (*files)[i];
    store::TrashItem t;
    t.id = base::NewUUID();
    t.library_id = std::string(library_id);
    t.file_id = f.id;
    t.rel_path = f.rel_path;
    t.trash_rel_path = trash_paths[i];
    t.size = f.size;
    t.reason = f.role_reason;
    t.state = store::kTrashTrashing;
    t.created_ms = t.updated_ms = now_ms;
    // Items are stored before their steps are queued, so that StepFinished finds the item however
    // soon the step ends.
    if (auto st = trash_->Insert(ctx, t); !st) {
      // No item stays "trashing" without a step that would move it on.
      FailAll(ctx, items, "could not queue: " + st.error().Message(), now_ms);
      return std::unexpected(st.error());
    }
    // The item id inside the external id is the only link from the step back to the item; ItemID
    // reads it out again.
    steps.push_back(TrashStep(kTrashStep, "trash/" + t.id, "Move to trash: " + t.rel_path,
                              pathmap::Join(root, t.rel_path),
                              pathmap::Join(root, t.trash_rel_path), f.id));
    items.push_back(std::move(t));
  }
  // An empty request succeeds with an empty list and queues nothing.
  if (steps.empty()) return items;
  if (auto r = queue_.Submit(ctx, steps); !r) {
    FailAll(ctx, items, "could not queue: " + r.error().Message(), now_ms);
    return base::Wrap(r.error(), "queue trash steps");
  }
  return items;
}

// Moves only items that are still trashing, so one that has already gone on keeps its state. A
// failed update is logged and the loop goes on, because the caller is already returning the first
// error.
void TrashService::FailAll(const base::Context& ctx, const std::vector<store::TrashItem>& items,
                           const std::string& error, int64_t now_ms) {
  for (const store::TrashItem& t : items) {
    store::TrashItem next = t;
    next.state = store::kTrashFailed;
    next.error = error;
    next.updated_ms = now_ms;
    if (auto ok = trash_->Transition(ctx, t.id, {store::kTrashTrashing}, next); !ok) {
      base::log::Warn("trash item update",
                      {{"id", t.id}, {"to", store::kTrashFailed}, {"error", ok.error()}});
    }
  }
}

// Claims the item first and queues the move second. The returned item is in state restoring;
// StepFinished settles it as restored or puts it back to trashed.
base::Result<store::TrashItem> TrashService::RestoreTrash(const base::Context& ctx,
                                                          std::string_view id, base::Time now) {
  auto item = trash_->Get(ctx, id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return ErrTrashItemNotFound;
  store::TrashItem t = **item;
  auto lib = st_.libraries->GetByID(ctx, t.library_id);
  if (!lib) return base::Wrap(lib.error(), "load library");
  if (!*lib) return ErrLibraryNotFound;
  // Both ends of the move stay where they belong: the file in its library, the trashed copy in
  // the trash folder.
  if (!CleanRelative(t.rel_path) || !CleanRelative(t.trash_rel_path) ||
      !t.trash_rel_path.starts_with(std::string(kTrashFolder) + "/")) {
    return base::WithDetail(ErrTrashPathUnsafe, base::Quote(t.trash_rel_path));
  }
  const int64_t now_ms = base::UnixMillis(now);
  store::TrashItem next = t;
  next.state = store::kTrashRestoring;
  next.error.clear();
  next.updated_ms = now_ms;
  // The state change is the claim: of two restores, or a restore and a purge, only the one that
  // finds the item still trashed goes on. The other gets false and queues nothing.
  auto moved = trash_->Transition(ctx, t.id, {store::kTrashTrashed}, next);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return ErrNotRestorable;

  const std::string& root = (*lib)->path;
  std::vector<queue::Step> steps{
      TrashStep(kRestoreStep, fmt::format("restore-file/{}/{}", t.id, now_ms),
                "Restore from trash: " + t.rel_path, pathmap::Join(root, t.trash_rel_path),
                pathmap::Join(root, t.rel_path), t.file_id)};
  if (auto r = queue_.Submit(ctx, steps); !r) {
    // Gives up the claim, or the item would stay restoring with no step to move it on. Its purge
    // time is unchanged, so it falls due as before.
    store::TrashItem back = next;
    back.state = store::kTrashTrashed;
    back.error = "could not queue the restore: " + r.error().Message();
    if (auto ok = trash_->Transition(ctx, t.id, {store::kTrashRestoring}, back); !ok) {
      base::log::Warn("trash item update",
                      {{"id", t.id}, {"to", store::kTrashTrashed}, {"error", ok.error()}});
    }
    return base::Wrap(r.error(), "queue restore");
  }
  return next;
}

base::Result<std::vector<store::TrashItem>> TrashService::ListTrash(const base::Context& ctx,
                                                                    std::string_view library_id) {
  return trash_->ListByLibrary(ctx, library_id, kTrashListLimit);
}

// Queues the deletion of items whose keeping time is over, at most kPurgeBatch in a pass; the rest
// wait for the next one. Nothing is deleted here, and an item counts as purged only when its step
// has succeeded.
base::Status TrashService::EnqueueTrashPurges(const base::Context& ctx, base::Time now) {
  if (!trash_) return base::Ok();
  const int64_t now_ms = base::UnixMillis(now);
  auto due = trash_->ListPurgeDue(ctx, now_ms, kPurgeBatch);
  if (!due) return std::unexpected(due.error());
  // Each library is loaded once per pass. One that no longer exists is remembered as an empty
  // optional, so its items do not repeat the lookup.
  std::map<std::string, std::optional<store::Library>> libs;
  for (const store::TrashItem& t : *due) {
    auto it = libs.find(t.library_id);
    if (it == libs.end()) {
      auto lib = st_.libraries->GetByID(ctx, t.library_id);
      if (!lib) return base::Wrap(lib.error(), "load library");
      it = libs.emplace(t.library_id, std::move(*lib)).first;
    }
    if (!it->second) {
      // The library is gone: the item stays in the trash, due again a day later so that such
      // items never fill every pass and starve the others.
      store::TrashItem later = t;
      later.purge_after_ms = now_ms + kPurgeRetryMS;
      later.error = std::string(ErrLibraryNotFound.Text());
      later.updated_ms = now_ms;
      (void)trash_->Transition(ctx, t.id, {store::kTrashTrashed}, later);
      continue;
    }
    store::TrashItem next = t;
    next.state = store::kTrashPurging;
    next.updated_ms = now_ms;
    auto moved = trash_->Transition(ctx, t.id, {store::kTrashTrashed}, next);
    // A false result means the item is no longer trashed, for instance because a restore claimed
    // it after the list was read. A failed update skips the item as well, and it is still due in
    // the next pass.
    if (!moved || !*moved) continue;
    // A trash path that has left the trash folder is never handed to a worker to delete.
    std::string why;
    if (!CleanRelative(t.trash_rel_path) ||
        !t.trash_rel_path.starts_with(std::string(kTrashFolder) + "/")) {
      why = ErrTrashPathUnsafe.Text();
    }
    // An unsafe path and a failed submit share the way back below: the item returns to trashed
    // with the reason and a later purge time.
    base::Status submitted = base::Ok();
    if (why.empty()) {
      std::vector<queue::Step> steps{TrashStep(
          kPurgeStep, fmt::format("purge-trash/{}/{}", t.id, now_ms), "Empty trash: " + t.rel_path,
          pathmap::Join(it->second->path, t.trash_rel_path), "", t.file_id)};
      if (auto r = queue_.Submit(ctx, steps); !r) submitted = std::unexpected(r.error());
    } else {
      submitted = base::Errorf("{}", why);
    }
    if (!submitted) {
      store::TrashItem back = next;
      back.state = store::kTrashTrashed;
      back.error = "could not queue the purge: " + submitted.error().Message();
      back.purge_after_ms = now_ms + kPurgeRetryMS;
      if (auto ok = trash_->Transition(ctx, t.id, {store::kTrashPurging}, back); !ok) {
        base::log::Warn("trash item update",
                        {{"id", t.id}, {"to", store::kTrashTrashed}, {"error", ok.error()}});
      }
      // An item that can never be queued does not hold up the others.
      if (!why.empty()) continue;
      // A queue that refuses one step will probably refuse the next, so the pass ends here. Items
      // already queued stay purging, and those not reached are still trashed and due.
      return base::Wrap(submitted.error(), "queue trash purge");
    }
  }
  return base::Ok();
}

// Writes the outcome of a step to its item. The row is loaded afresh so that only state, error and
// times change. An empty error clears an older one, and without a change flag the trashed and
// purge times stay as they are. Failures are only logged, since the follower has no way to report
// them.
void TrashService::FinishTrash(const base::Context& ctx, std::string_view id,
                               const std::vector<std::string>& from, const Change& change,
                               std::string_view to, std::string_view error, int64_t now_ms) {
  auto item = trash_->Get(ctx, id);
  if (!item || !*item) {
    base::log::Warn("trash item update: load",
                    {{"id", std::string(id)},
                     {"error", item ? std::string("not found") : item.error().Message()}});
    return;
  }
  store::TrashItem next = **item;
  next.state = std::string(to);
  next.error = std::string(error);
  next.updated_ms = now_ms;
  if (change.set_trashed) next.trashed_ms = change.trashed_ms;
  if (change.set_purge) next.purge_after_ms = change.purge_after_ms;
  // The state must still be one of from. A late or repeated event therefore changes nothing, and
  // does so silently, because a false result is not an error.
  if (auto ok = trash_->Transition(ctx, id, from, next); !ok) {
    base::log::Warn("trash item update",
                    {{"id", std::string(id)}, {"to", std::string(to)}, {"error", ok.error()}});
  }
}

// Takes the trashed file out of the library. Each part is tried even if an earlier one failed.
void TrashService::HideFile(const base::Context& ctx, std::string_view file_id, base::Time at) {
  const std::string id(file_id);
  auto hidden = st_.files->SoftDelete(ctx, {id});
  if (!hidden) {
    base::log::Warn("trash: hide file", {{"file_id", id}, {"error", hidden.error()}});
  }
  if (st_.file_outputs) {
    // The time given here starts the grace period after which a sweep may remove the file's
    // outputs.
    if (auto st = st_.file_outputs->SupersedeAll(ctx, id, at); !st) {
      base::log::Warn("supersede file outputs", {{"file_id", id}, {"error", st.error()}});
    }
  }
  // SoftDelete reports how many files it hid. Zero means the file was hidden before, so a repeated
  // event does not record the removal twice.
  if (!events_ || !hidden || *hidden == 0) return;
  auto f = st_.files->GetByID(ctx, id);
  if (f && *f) events_->Record(ctx, journal::kKindRemoved, &**f);
}

// Settles the item behind a finished step: the type selects the prefix, the external id yields the
// item, and the end state selects the transition. Steps of other types and states that are not
// final are ignored.
void TrashService::StepFinished(const base::Context& ctx, const queue::Event& e) {
  if (!trash_ || e.reason == queue::kReasonReleased) return;
  const store::Task& step = e.step;
  std::string prefix;
  if (step.step_type == kTrashStep) {
    prefix = "trash/";
  } else if (step.step_type == kPurgeStep) {
    prefix = "purge-trash/";
  } else if (step.step_type == kRestoreStep) {
    prefix = "restore-file/";
  } else {
    return;
  }
  const std::string id = ItemID(step.external_id, prefix);
  if (id.empty()) return;
  const bool ok = e.state == "succeeded";
  if (!ok && e.state != "failed" && e.state != "cancelled") return;
  const base::Time now = now_();
  const int64_t now_ms = base::UnixMillis(now);
  std::string error = e.error;
  // A cancelled step may carry no text; the state name then stands in, so a failed purge reads
  // "purge failed: cancelled".
  if (error.empty() && !ok) error = e.state;

  if (step.step_type == kTrashStep) {
    if (!ok) {
      return FinishTrash(ctx, id, {store::kTrashTrashing}, {}, store::kTrashFailed, error, now_ms);
    }
    // The keeping time runs from the finished move, not from the request, so a step that waited
    // long in the queue does not shorten it.
    FinishTrash(ctx, id, {store::kTrashTrashing},
                Change{.set_trashed = true,
                       .trashed_ms = now_ms,
                       .set_purge = true,
                       .purge_after_ms = now_ms + kTrashKeepMS},
                store::kTrashTrashed, "", now_ms);
    // Comes only after a successful move: the file is no longer at its library path, so its record
    // is hidden and its outputs are released.
    if (!step.file_id.empty()) HideFile(ctx, step.file_id, now);
    return;
  }
  if (step.step_type == kPurgeStep) {
    if (ok) {
      return FinishTrash(ctx, id, {store::kTrashPurging}, {}, store::kTrashPurged, "", now_ms);
    }
    // The later purge time keeps a file that cannot be deleted from being queued again in every
    // pass.
    return FinishTrash(ctx, id, {store::kTrashPurging},
                       Change{.set_purge = true, .purge_after_ms = now_ms + kPurgeRetryMS},
                       store::kTrashTrashed, "purge failed: " + error, now_ms);
  }
  if (ok) {
    return FinishTrash(ctx, id, {store::kTrashRestoring}, {}, store::kTrashRestored, "", now_ms);
  }
  // The empty change leaves the trashed and purge times alone, so failed restores do not prolong
  // the stay in the trash.
  FinishTrash(ctx, id, {store::kTrashRestoring}, {}, store::kTrashTrashed,
              "restore failed: " + error, now_ms);
}

}  // namespace salverin::api::storage

// Duplicate trash: files the settle step marked "duplicate" are moved by farm workers into a
// dated trash folder inside their library, can be moved back from there, and are emptied for good
// 14 days after the move. The coordinator only plans the moves as "rules" steps and follows their
// outcome; one trash item per moved file records where each file is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/trash.h"

namespace salverin::api::storage {

using journal::ErrLibraryNotFound;
inline const base::Sentinel ErrFileNotFound{"file not found"};
inline const base::Sentinel ErrNotADuplicate{
    "only files marked as duplicates can be moved to trash"};
inline const base::Sentinel ErrTrashItemNotFound{"trash item not found"};
inline const base::Sentinel ErrNotRestorable{"only a file sitting in the trash can be restored"};
// A file or trash path that would leave its library or the trash folder.
inline const base::Sentinel ErrTrashPathUnsafe{"path leaves the trash folder"};

// The trash folder at the top of every library.
inline constexpr char kTrashFolder[] = ".salverin-trash";
// From a successful move to the earliest purge, and the delay of a failed or unqueued purge.
inline constexpr int64_t kTrashKeepMS = int64_t{14} * 24 * 3600 * 1000;
inline constexpr int64_t kPurgeRetryMS = int64_t{24} * 3600 * 1000;
// Due items handled per maintenance pass, and items a listing returns.
inline constexpr int64_t kPurgeBatch = 200;
inline constexpr int64_t kTrashListLimit = 1000;

// Where a file at rel lands when trashed on the UTC day of `at`: ".salverin-trash/<day>/<rel>".
// ErrTrashPathUnsafe when rel is not a clean relative path that stays below that folder.
base::Result<std::string> TrashPathOf(std::string_view rel, base::Time at);

// The repositories the trash service reads and writes, besides its own.
struct TrashRepos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileOutputStore> file_outputs;
};

class TrashService {
 public:
  // `events` hears of files hidden by a move; may be null. `now` is the follower's clock.
  TrashService(TrashRepos st, std::shared_ptr<store::TrashStore> trash, queue::Queue& queue,
               std::shared_ptr<journal::FileEventService> events = nullptr,
               base::NowFunc now = base::Now);

  // Plans the move of the library's duplicates: all are checked before anything is written.
  base::Result<std::vector<store::TrashItem>> TrashDuplicates(const base::Context& ctx,
                                                              std::string_view library_id,
                                                              const std::vector<std::string>& ids,
                                                              base::Time now);
  base::Result<store::TrashItem> RestoreTrash(const base::Context& ctx, std::string_view id,
                                              base::Time now);
  // The library's items, newest first, at most kTrashListLimit.
  base::Result<std::vector<store::TrashItem>> ListTrash(const base::Context& ctx,
                                                        std::string_view library_id);
  // One maintenance pass: queues the purge of up to kPurgeBatch due items.
  base::Status EnqueueTrashPurges(const base::Context& ctx, base::Time now);

  // Moves items on from the outcome of their steps; registered for the source "rules".
  void StepFinished(const base::Context& ctx, const queue::Event& e);
  // A follower that calls StepFinished; the service must outlive the queue's use of it.
  std::shared_ptr<queue::Follower> Follower();

 private:
  struct Change {
    bool set_trashed = false;
    int64_t trashed_ms = 0;
    bool set_purge = false;
    int64_t purge_after_ms = 0;
  };
  void FinishTrash(const base::Context& ctx, std::string_view id,
                   const std::vector<std::string>& from, const Change& change, std::string_view to,
                   std::string_view error, int64_t now_ms);
  void FailAll(const base::Context& ctx, const std::vector<store::TrashItem>& items,
               const std::string& error, int64_t now_ms);
  void HideFile(const base::Context& ctx, std::string_view file_id, base::Time at);

  TrashRepos st_;
  std::shared_ptr<store::TrashStore> trash_;
  queue::Queue& queue_;
  std::shared_ptr<journal::FileEventService> events_;
  base::NowFunc now_;
};

}  // namespace salverin::api::storage

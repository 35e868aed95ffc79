// The file-event service: recording, subscriptions, follows, the file list and pruning.
#include <algorithm>

#include "base/log.h"
#include "salverin/api/journal/journal.h"

namespace salverin::api::journal {

// An empty now falls back to the real clock, so now_ can be called without a check.
FileEventService::FileEventService(const Repos& st, base::NowFunc now)
    : clients_(st.clients),
      libraries_(st.libraries),
      files_(st.files),
      events_(st.file_events),
      follows_(st.client_libraries),
      now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

// Best effort: a failure is logged and not returned, so the caller's own work goes on. Without a
// journal, a file or a library id nothing is recorded. row.at is left unset here because Publish
// fills it in.
void FileEventService::Record(const base::Context& ctx, std::string_view kind,
                              const store::File* file) {
  if (!events_ || !file || file->library_id.empty()) return;
  store::FileEvent row;
  row.library_id = file->library_id;
  row.file_id = file->id;
  row.kind = std::string(kind);
  if (auto st = Publish(ctx, row, file); !st) {
    base::log::Error("record file event", {{"library_id", row.library_id},
                                           {"file_id", row.file_id},
                                           {"kind", row.kind},
                                           {"error", st.error()}});
  }
}

// Files that are null or have no library are dropped. kept grows in step with rows, so kept[i] is
// the file of rows[i] when the messages are built: three files with one null among them give two
// rows and two kept pointers.
void FileEventService::RecordMany(const base::Context& ctx, std::string_view kind,
                                  const std::vector<const store::File*>& files) {
  std::vector<const store::File*> kept;
  std::vector<store::FileEvent> rows;
  for (const store::File* file : files) {
    if (!file || file->library_id.empty()) continue;
    store::FileEvent row;
    row.library_id = file->library_id;
    row.file_id = file->id;
    row.kind = std::string(kind);
    row.at = now_();
    rows.push_back(std::move(row));
    kept.push_back(file);
  }
  if (!events_ || rows.empty()) return;
  if (rows.size() == 1) return Record(ctx, kind, kept[0]);
  {
    // The lock spans the insert and the fan-out, as in Publish, so no other event gets in between.
    // Nothing here sets seq, so BuildMessage relies on AppendMany to write it into the rows.
    std::lock_guard journal(journal_mu_);
    auto st = events_->AppendMany(ctx, rows);
    if (st) {
      for (size_t i = 0; i < rows.size(); ++i) {
        FanOut(BuildMessage(rows[i], kept[i]), rows[i].client);
      }
      return;
    }
    base::log::Warn("record file events together failed; recording them one by one",
                    {{"count", static_cast<int64_t>(rows.size())}, {"error", st.error()}});
  }
  // Reached only after the scope above has released journal_mu_, which Publish locks again for
  // each file. Record logs its own failures, so one bad row does not stop the others.
  for (const store::File* file : kept) Record(ctx, kind, file);
}

// Stores one event, then offers it to the live subscriptions. A failed append returns before the
// fan-out, so no stream shows an event that the journal refused. row is changed in place: it gets
// a time when it has none, and its seq must come from the append.
base::Status FileEventService::Publish(const base::Context& ctx, store::FileEvent& row,
                                       const store::File* file) {
  if (!events_) return base::Errorf("append file event: no journal");
  if (row.at == base::Time{}) row.at = now_();
  // Rows become visible in seq order only when no other append runs between one's insert and
  // its commit; and live messages must reach each subscription in that same order.
  std::lock_guard journal(journal_mu_);
  if (auto seq = events_->Append(ctx, row); !seq) return std::unexpected(seq.error());
  FanOut(BuildMessage(row, file), row.client);
  return base::Ok();
}

// The caller's write stores the rows while journal_mu_ is held, so it must not call Record,
// RecordMany or Publish, which take the same lock. The rows it returns need their seq and should
// be committed, because they are fanned out at once. When it fails, nothing is sent.
base::Status FileEventService::RecordWithin(const std::function<base::Result<Written>()>& write) {
  std::lock_guard journal(journal_mu_);
  auto written = write();
  if (!written) return std::unexpected(written.error());
  for (const auto& [row, file] : *written) FanOut(BuildMessage(row, &file), row.client);
  return base::Ok();
}

// Callers hold journal_mu_, which keeps the messages in seq order; mu_ guards only the list. An
// empty client offers the message to every subscription, and Deliver then skips those that do not
// follow its library.
void FileEventService::FanOut(const MessagePtr& m, const std::string& client) {
  std::lock_guard l(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    const SubscriptionPtr& sub = *it;
    if (!client.empty() && client != sub->Client()) {
      ++it;
      continue;
    }
    if (sub->Deliver(m) == Subscription::Delivery::kFailed) {
      base::log::Info("file event stream: subscriber fell behind; closing it",
                      {{"client", sub->Client()}});
      // sub refers to the element being erased, so the log line has to come before this. The
      // reader's own pointer keeps the subscription alive until it has seen the end.
      it = subs_.erase(it);
      continue;
    }
    ++it;
  }
}

// since is the last seq the client already has; events up to it are not sent again. Zero skips the
// cursor check, and a negative value is refused as expired.
base::Result<SubscriptionPtr> FileEventService::Subscribe(const base::Context& ctx,
                                                          std::string_view client, int64_t since) {
  if (auto c = clients_->Get(ctx, client); !c) return std::unexpected(c.error());
  // A follow or unfollow waits from the reading of the follows until the subscription is live,
  // so that it is either in the list read or applied to the live subscription.
  std::unique_lock follows(follows_mu_);
  auto followed = follows_->ListFollowed(ctx, client);
  if (!followed) return std::unexpected(followed.error());
  if (since > 0) {
    auto oldest = events_->OldestSeq(ctx);
    if (!oldest) return std::unexpected(oldest.error());
    auto latest = events_->LatestSeq(ctx);
    if (!latest) return std::unexpected(latest.error());
    // With an oldest seq of 10 and a latest of 50, since 9 is accepted because the next event, 10,
    // is still there. 8 is refused because 9 is gone, and 51 because the journal has not got that
    // far. An oldest of 0 switches the lower test off.
    if ((*oldest > 0 && since < *oldest - 1) || since > *latest) {
      return std::unexpected(base::Error(ErrCursorExpired));
    }
  } else if (since < 0) {
    return std::unexpected(base::Error(ErrCursorExpired));
  }
  SubscriptionPtr sub(
      new Subscription(std::string(client), since, std::move(*followed), events_, files_));
  {
    // Joining the list before the first page is read means that no event falls between the two.
    // One stored in that moment may arrive both ways, and the checks against last_ drop the second
    // copy.
    std::lock_guard l(mu_);
    subs_.push_back(sub);
  }
  follows.unlock();
  // From here on every live event for it is held back, so the replay may read the journal.
  if (auto st = sub->ReadPage(ctx); !st) {
    Unsubscribe(sub);
    return std::unexpected(st.error());
  }
  return sub;
}

// Harmless for a subscription that FanOut has already dropped: the erase finds nothing and Close
// merely sets the same state again. Close wakes a reader that is still waiting in Take.
void FileEventService::Unsubscribe(const SubscriptionPtr& sub) {
  if (!sub) return;
  {
    std::lock_guard l(mu_);
    std::erase(subs_, sub);
  }
  sub->Close();
}

size_t FileEventService::Subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

// One client may have several open streams, and each of them is changed. Callers hold follows_mu_,
// so the live state changes in the same order as the stored follows.
void FileEventService::UpdateSubs(std::string_view client, const std::string& library, bool on) {
  std::lock_guard l(mu_);
  for (const SubscriptionPtr& sub : subs_) {
    if (sub->Client() == client) sub->Follow(library, on);
  }
}

base::Status FileEventService::Follow(const base::Context& ctx, std::string_view client,
                                      std::string_view library_id) {
  if (auto c = clients_->Get(ctx, client); !c) return std::unexpected(c.error());
  auto library = libraries_->GetByID(ctx, library_id);
  if (!library) return std::unexpected(library.error());
  if (!*library) return std::unexpected(base::Error(ErrLibraryNotFound));
  std::lock_guard follows(follows_mu_);
  // The stored follow comes first: when it fails, the live subscriptions keep their old set.
  if (auto st = follows_->Follow(ctx, client, library_id); !st) return st;
  UpdateSubs(client, std::string(library_id), true);
  return base::Ok();
}

// The library itself is not looked up, so a follow can be dropped after its library is gone. Live
// subscriptions are updated even when the store reports that nothing was removed. Messages already
// queued for a reader are still handed out.
base::Result<bool> FileEventService::Unfollow(const base::Context& ctx, std::string_view client,
                                              std::string_view library_id) {
  if (auto c = clients_->Get(ctx, client); !c) return std::unexpected(c.error());
  std::lock_guard follows(follows_mu_);
  auto removed = follows_->Unfollow(ctx, client, library_id);
  if (!removed) return removed;
  UpdateSubs(client, std::string(library_id), false);
  return removed;
}

base::Result<std::vector<store::Library>> FileEventService::Followed(const base::Context& ctx,
                                                                     std::string_view client) {
  if (auto c = clients_->Get(ctx, client); !c) return std::unexpected(c.error());
  auto ids = follows_->ListFollowed(ctx, client);
  if (!ids) return std::unexpected(ids.error());
  std::vector<store::Library> out;
  for (const std::string& id : *ids) {
    auto library = libraries_->GetByID(ctx, id);
    if (!library) return std::unexpected(library.error());
    // A followed id without a library is skipped, so the list can be shorter than the stored
    // follows.
    if (*library) out.push_back(std::move(**library));
  }
  return out;
}

// Only a followed library can be listed. total is taken from the store's answer, not counted from
// the files of this page.
base::Result<FileList> FileEventService::ListFiles(const base::Context& ctx,
                                                   std::string_view client,
                                                   std::string_view library_id, int64_t limit,
                                                   int64_t offset) {
  auto ids = follows_->ListFollowed(ctx, client);
  if (!ids) return std::unexpected(ids.error());
  if (std::find(ids->begin(), ids->end(), library_id) == ids->end()) {
    return std::unexpected(base::Error(ErrLibraryNotFollowed));
  }
  auto page = files_->ListByLibrary(ctx, library_id, limit, offset);
  if (!page) return std::unexpected(page.error());
  FileList out;
  out.total = page->total;
  out.files.reserve(page->files.size());
  for (const store::File& f : page->files) out.files.push_back(FileObject(f));
  return out;
}

// Pruning moves the oldest seq forward, and that is what makes Subscribe refuse cursors that have
// fallen behind. A failure is only logged, and the rows wait for a later call.
void FileEventService::Prune(const base::Context& ctx, base::Time now) {
  if (!events_) return;
  auto n = events_->Prune(ctx, now - kKeepEvents);
  if (!n) {
    base::log::Warn("maintenance: prune file events", {{"error", n.error()}});
    return;
  }
  if (*n > 0) base::log::Info("pruned file events", {{"count", *n}});
}

}  // namespace salverin::api::journal

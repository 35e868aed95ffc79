// One open stream: its replay, read at the reader's pace, and its live buffer.
#include <map>

#include "base/log.h"
#include "salverin/api/journal/journal.h"

namespace salverin::api::journal {

// after_ is the position of the journal reads and last_ the newest seq passed on. Both begin at
// since, so nothing up to it is sent again.
Subscription::Subscription(std::string client, int64_t since, std::vector<std::string> libraries,
                           std::shared_ptr<store::FileEventStore> events,
                           std::shared_ptr<store::FileStore> files)
    : client_(std::move(client)),
      since_(since),
      events_(std::move(events)),
      files_(std::move(files)),
      after_(since),
      libraries_(libraries.begin(), libraries.end()),
      last_(since) {}

bool Subscription::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// Only the events held back during the replay are dropped. buffer_ stays, so a reader past its
// replay still gets what is queued before kEnd.
void Subscription::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  pending_.clear();
  cv_.notify_all();
}

void Subscription::Follow(const std::string& library, bool on) {
  std::lock_guard l(mu_);
  if (on) {
    libraries_.insert(library);
  } else {
    libraries_.erase(library);
  }
}

// Never waits for the reader: a full queue closes the stream instead of holding up the writer, and
// kFailed tells FanOut to drop it.
Subscription::Delivery Subscription::Deliver(const MessagePtr& m) {
  std::lock_guard l(mu_);
  if (!libraries_.contains(m->library_id)) return Delivery::kSkipped;
  if (closed_) return Delivery::kFailed;
  if (replaying_) {
    if (pending_.size() >= kBufferSize) {
      closed_ = true;
      pending_.clear();
      cv_.notify_all();
      return Delivery::kFailed;
    }
    // Not compared with last_ yet, because the replay is still moving it; FinishReplay sorts out
    // the duplicates.
    pending_.push_back(m);
    return Delivery::kDelivered;
  }
  // A row can be read from the journal before its fan-out runs, so the replay may already have
  // passed this event on. That counts as delivered, not as a failure.
  if (m->seq <= last_) return Delivery::kDelivered;
  if (buffer_.size() >= kBufferSize) {
    closed_ = true;
    cv_.notify_all();
    return Delivery::kFailed;
  }
  buffer_.push_back(m);
  last_ = m->seq;
  cv_.notify_all();
  return Delivery::kDelivered;
}

// after_, more_ and replayed_ are used without mu_, so only one reader at a time may call this or
// Take. The lock is held just to copy the libraries, which keeps Deliver from waiting on the
// queries.
base::Status Subscription::ReadPage(const base::Context& ctx) {
  std::vector<std::string> libraries;
  {
    std::lock_guard l(mu_);
    libraries.assign(libraries_.begin(), libraries_.end());
  }
  if (libraries.empty()) {
    more_ = false;
    return base::Ok();
  }
  auto rows = events_->ListSince(ctx, client_, after_, libraries, kReplayPage);
  if (!rows) return std::unexpected(rows.error());
  // A full page may have more behind it. When the rows end exactly at a page's edge, one further
  // read comes back empty and ends the replay.
  more_ = static_cast<int64_t>(rows->size()) >= kReplayPage;

  // The page's files, one query per library; a file looked for under another library than its
  // row names is read on its own.
  std::map<std::string, std::vector<std::string>> wanted;
  for (const store::FileEvent& e : *rows) wanted[e.library_id].push_back(e.file_id);
  std::map<std::string, store::File> found;
  for (const auto& [library, ids] : wanted) {
    auto files = files_->GetManyByIDs(ctx, library, ids);
    if (!files) return std::unexpected(files.error());
    for (store::File& f : *files) found.emplace(f.id, std::move(f));
  }
  for (const store::FileEvent& e : *rows) {
    auto it = found.find(e.file_id);
    if (it == found.end()) {
      auto one = files_->GetByID(ctx, e.file_id);
      if (!one) return std::unexpected(one.error());
      if (*one) it = found.emplace(e.file_id, std::move(**one)).first;
    }
    // The file is shown as it is stored now, not as it was when the event was recorded.
    replayed_.push_back(BuildMessage(e, it == found.end() ? nullptr : &it->second));
    after_ = e.seq;
  }
  return base::Ok();
}

// The switch and the merge happen under one lock, so no newer live message can enter buffer_ ahead
// of the held ones. With last_ at 42 and 41, 42 and 43 pending, only 43 is moved over.
void Subscription::FinishReplay() {
  std::lock_guard l(mu_);
  replaying_ = false;
  for (MessagePtr& m : pending_) {
    if (m->seq <= last_) continue;
    buffer_.push_back(std::move(m));
    last_ = buffer_.back()->seq;
  }
  pending_.clear();
}

Subscription::Took Subscription::Take(const base::Context& ctx, base::Time until, MessagePtr& out) {
  for (;;) {
    bool replaying = false;
    {
      std::lock_guard l(mu_);
      // Closing has thrown away the held events, so going on with the replay would leave a gap in
      // the stream.
      if (replaying_ && closed_) return Took::kEnd;
      replaying = replaying_;
    }
    if (!replaying) break;
    if (!replayed_.empty()) {
      MessagePtr m = std::move(replayed_.front());
      replayed_.pop_front();
      std::lock_guard l(mu_);
      if (m->seq <= last_) continue;
      last_ = m->seq;
      out = std::move(m);
      return Took::kMessage;
    }
    if (!more_) {
      FinishReplay();
      break;
    }
    if (ctx.Done()) return Took::kIdle;
    if (auto st = ReadPage(ctx); !st) {
      if (!ctx.Done()) {
        base::log::Warn("file event stream: replay failed",
                        {{"client", client_}, {"error", st.error()}});
      }
      Close();
      return Took::kEnd;
    }
  }

  // Taking mu_ before the notify keeps a cancellation from falling between the ctx.Done() check
  // and the wait below, where the wake-up would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  for (;;) {
    if (!buffer_.empty()) {
      out = std::move(buffer_.front());
      buffer_.pop_front();
      return Took::kMessage;
    }
    if (closed_) return Took::kEnd;
    if (ctx.Done()) return Took::kIdle;
    // A message or a close that arrives together with the timeout is not missed: the loop goes
    // round again and handles it. Spurious wake-ups take the same way.
    if (cv_.wait_until(l, until) == std::cv_status::timeout && buffer_.empty() && !closed_) {
      return Took::kIdle;
    }
  }
}

}  // namespace salverin::api::journal

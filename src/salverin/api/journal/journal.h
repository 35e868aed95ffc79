// The file-event journal and its stream. Scans (and the results of clients' workflow steps) record
// what happened to the files of each library; every event gets the next number of one sequence
// over the whole journal. A client follows libraries and opens a stream with the number of the
// last event it processed: the stream first replays the kept events after that number, at the
// reader's pace, then hands over live events as they are recorded, with no gap and no event
// twice. Events older than 30 days are pruned; a client whose resume point lies before the oldest
// kept event is refused and rebuilds its copy from the library's file list, which the service
// pages in the same file shape the events carry.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"

namespace salverin::api::journal {

inline const base::Sentinel ErrCursorExpired{
    "the cursor is older than the events still kept; list the library's files to rebuild"};
inline const base::Sentinel ErrLibraryNotFollowed{"the client does not follow that library"};
// TODO: the work queue declares the coordinator's "library not found"; use it once it is in the
// tree.
inline const base::Sentinel ErrLibraryNotFound{"library not found"};

// The stored kinds.
inline constexpr char kKindNew[] = "new";
inline constexpr char kKindChanged[] = "changed";
inline constexpr char kKindRemoved[] = "removed";
inline constexpr char kKindProbed[] = "probed";
inline constexpr char kKindWorkflowResult[] = "workflow_result";
inline constexpr char kKindWorkflowFailed[] = "workflow_failed";

// Messages a subscription holds for its reader: live messages buffered, or held back while its
// replay runs. One more closes it.
inline constexpr size_t kBufferSize = 256;
// Journal rows read by one replay query.
inline constexpr int64_t kReplayPage = 500;
// How long events are kept.
inline constexpr base::Duration kKeepEvents = std::chrono::hours(24 * 30);

// The message type of a stored kind ("new" is "FILE_NEW"); an unknown kind is its own type.
std::string_view MessageType(std::string_view kind);

// A file as events and the file list show it.
struct FileEventFile {
  std::string id;
  std::string rel_path;
  int64_t size = 0;
  std::optional<base::Time> mtime;  // none: the zero time, for a file the store no longer holds
  std::optional<base::Time> deleted_at;
  std::string container;
  double duration_s = 0;
  std::string video_codec;
  std::string audio_codec;
  int64_t width = 0;
  int64_t height = 0;
  std::string media_info;  // the stored probe result as compact JSON text; empty: left out
  int64_t content_version = 0;
  std::optional<std::vector<store::Sidecar>> sidecars;
};
// Every field of the record; the probe result only when it is valid JSON; a content version of 0
// or less as 1.
FileEventFile FileObject(const store::File& f);
// A file the store no longer holds: its id and nothing else.
FileEventFile MissingFile(std::string id);
// {"id", "rel_path", "size", "mtime", "deleted_at"?, "container"?, "duration_s"?,
// "video_codec"?, "audio_codec"?, "width"?, "height"?, "media_info"?, "content_version",
// "sidecars"}: compact JSON text, the probe result as it is stored.
std::string EncodeFile(const FileEventFile& f);

// The result of a client's workflow step, the payload of the two workflow kinds.
struct FileEventWorkflow {
  std::string id;
  std::string name;
  int64_t version = 0;
};
struct FileEventResultFile {
  std::string role;
  std::string path;
  int64_t bytes = 0;
};
struct FileEventResult {
  FileEventWorkflow workflow;
  std::string step;
  std::string operation;
  int64_t op_version = 0;
  int64_t content_version = 0;
  std::string task_id;
  std::string state;
  std::string error;
  std::string result = "{}";  // compact JSON text
  std::vector<FileEventResultFile> files;
};
// The result object's JSON text, keys in the record's order, "error" left out when empty.
std::string EncodeResult(const FileEventResult& r);
// Reads a payload: "file event payload: ..." when it is not a result object.
base::Result<FileEventResult> DecodeResult(std::string_view text);

// One message of the stream, encoded once for every reader.
struct FileEventMessage {
  int64_t seq = 0;
  std::string type;
  std::string library_id;
  std::string json;  // {"type", "seq", "library_id", "file", "result"?}
};
using MessagePtr = std::shared_ptr<const FileEventMessage>;

// The message of a journal row. The file object comes from the record (null: only the row's file
// id) and carries the probe result only in a "probed" message; a payload that does not decode
// is logged ("file event payload") and left out.
MessagePtr BuildMessage(const store::FileEvent& row, const store::File* file);

// One open stream of a client. One reader takes its messages with Take; recorders hand it live
// messages without waiting.
class Subscription {
 public:
  enum class Took { kMessage, kIdle, kEnd };

  // The next message, in increasing seq. While the replay runs it reads the journal (outside
  // every lock) as the reader asks; then it hands over the live messages held back meanwhile and
  // waits for new ones. kIdle when `until` passed or ctx ended first; kEnd once the subscription
  // is closed and what was buffered before has been taken.
  Took Take(const base::Context& ctx, base::Time until, MessagePtr& out);

  const std::string& Client() const { return client_; }
  int64_t Since() const { return since_; }
  bool Closed() const;

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class FileEventService;
  enum class Delivery { kSkipped, kDelivered, kFailed };

  Subscription(std::string client, int64_t since, std::vector<std::string> libraries,
               std::shared_ptr<store::FileEventStore> events,
               std::shared_ptr<store::FileStore> files);

  // A live message: held back while replaying, dropped when not above the last one handed over,
  // else buffered. Fails, closing the subscription, when it would be the one message too many.
  Delivery Deliver(const MessagePtr& m);
  void Follow(const std::string& library, bool on);
  void Close();
  // The next page of the replay, as messages; the replay's end once a page comes back short.
  base::Status ReadPage(const base::Context& ctx);
  // Hands the held-back live messages over, in order, and ends the replay.
  void FinishReplay();

  const std::string client_;
  const int64_t since_;
  const std::shared_ptr<store::FileEventStore> events_;
  const std::shared_ptr<store::FileStore> files_;

  // The replay's own state, used by the reader alone.
  int64_t after_ = 0;
  bool more_ = true;
  std::deque<MessagePtr> replayed_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> libraries_;  // guarded by mu_
  int64_t last_ = 0;                              // guarded by mu_
  bool replaying_ = true;                         // guarded by mu_
  std::vector<MessagePtr> pending_;               // guarded by mu_
  std::deque<MessagePtr> buffer_;                 // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// A page of the file list.
struct FileList {
  std::vector<FileEventFile> files;
  int64_t total = 0;
};

// The repositories the file-event service reads and writes.
struct Repos {
  std::shared_ptr<store::ClientStore> clients;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileEventStore> file_events;
  std::shared_ptr<store::ClientLibraryStore> client_libraries;
};

class FileEventService {
 public:
  // The service over its repositories; `now` stamps events.
  explicit FileEventService(const Repos& st, base::NowFunc now = base::Now);

  // Journals one event of the kind for the file and hands it to the live subscriptions. Nothing
  // is done for a missing file or one without a library; a failure is logged ("record file
  // event") and the caller goes on.
  void Record(const base::Context& ctx, std::string_view kind, const store::File* file);
  // Record for each file, in order, journalled in one transaction. Should that fail, each is
  // recorded on its own, so that one bad event costs only itself.
  void RecordMany(const base::Context& ctx, std::string_view kind,
                  const std::vector<const store::File*>& files);
  // Journals events written by another store's transaction: `write` runs under the journal's
  // lock, appends its rows in its own transaction (store::AppendFileEventOn), commits, and gives
  // the rows it committed, each with the file its message shows; they then go to the live
  // subscriptions in order. No other event is appended between its first append and its commit,
  // so the journal's numbers become visible in order. The status is the write's.
  using Written = std::vector<std::pair<store::FileEvent, store::File>>;
  base::Status RecordWithin(const std::function<base::Result<Written>()>& write);
  // The time events are stamped with.
  base::Time Now() const { return now_(); }
  // Journals the row (its seq and time set on success) and hands its message, built from the
  // file as given (null: only the row's file id), to the live subscriptions of its library,
  // only those of the row's client when it names one. Appending, committing and handing over run
  // under one lock, so live messages reach the subscriptions in seq order.
  base::Status Publish(const base::Context& ctx, store::FileEvent& row, const store::File* file);

  // Opens a stream after `since` (0: every kept event). ErrClientNotFound for an unknown
  // client; ErrCursorExpired when `since` lies before the oldest kept event less one, or above
  // the latest, or above 0 with an empty journal. The first replay page is read before it
  // returns; its failure is returned.
  base::Result<SubscriptionPtr> Subscribe(const base::Context& ctx, std::string_view client,
                                          int64_t since);
  // Removes the subscription and closes it; harmless more than once.
  void Unsubscribe(const SubscriptionPtr& sub);

  // ErrClientNotFound, ErrLibraryNotFound; following twice is no error. Open streams of the
  // client receive the library's events recorded from then on, and so does a stream that is
  // being opened meanwhile.
  base::Status Follow(const base::Context& ctx, std::string_view client,
                      std::string_view library_id);
  // Whether a follow was removed; open streams of the client stop receiving the library.
  base::Result<bool> Unfollow(const base::Context& ctx, std::string_view client,
                              std::string_view library_id);
  // The libraries the client follows, in the order it followed them; those deleted since are
  // left out.
  base::Result<std::vector<store::Library>> Followed(const base::Context& ctx,
                                                     std::string_view client);
  // One page of the live files of a followed library, by path, with the probe results; the
  // caller bounds limit and offset. ErrLibraryNotFollowed otherwise (an unknown client follows
  // nothing).
  base::Result<FileList> ListFiles(const base::Context& ctx, std::string_view client,
                                   std::string_view library_id, int64_t limit, int64_t offset);

  // Deletes the events recorded more than 30 days before `now`; logs what it did.
  void Prune(const base::Context& ctx, base::Time now);

  // The open subscriptions.
  size_t Subscribers() const;

 private:
  void FanOut(const MessagePtr& m, const std::string& client);
  void UpdateSubs(std::string_view client, const std::string& library, bool on);

  const std::shared_ptr<store::ClientStore> clients_;
  const std::shared_ptr<store::LibraryStore> libraries_;
  const std::shared_ptr<store::FileStore> files_;
  const std::shared_ptr<store::FileEventStore> events_;
  const std::shared_ptr<store::ClientLibraryStore> follows_;
  const base::NowFunc now_;

  // Held from the append of an event until it was handed to every subscription.
  std::mutex journal_mu_;
  // Held by a follow or unfollow from its store write until the live subscriptions have it, and
  // by a new subscription from its reading of the follows until it is live.
  std::mutex follows_mu_;
  mutable std::mutex mu_;
  std::vector<SubscriptionPtr> subs_;  // guarded by mu_
};

}  // namespace salverin::api::journal

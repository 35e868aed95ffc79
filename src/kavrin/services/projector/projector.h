// The file-event projector: keeps the file rows of farm-linked libraries current from the farm
// coordinator's file-event stream. It follows every linked library, applies each file event to
// the catalogue (new, probed, changed and removed files), hands workflow results to the result
// applier, rebuilds a library from the farm's full listing when it has no rows yet or when the
// farm can no longer replay the events after the stored cursor, and after a burst of changes
// recounts the touched libraries and calls the kick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/projection.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::projector {

// The stream name of the stored cursor.
inline constexpr std::string_view kCursorStream = "salverin-files";
// The scan error of a linked library the farm has not listed any file of yet.
inline constexpr std::string_view kWaitingError =
    "waiting for Salverin's first scan of this library";

// What the projector needs from the farm coordinator.
class API {
 public:
  virtual ~API() = default;
  virtual base::Status FollowLibrary(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<farmclient::FilePage> LibraryFiles(const base::Context& ctx,
                                                          std::string_view id, int64_t limit,
                                                          int64_t offset) = 0;
  // Runs until ctx ends or the stream stops (see farmclient::Client::FollowFiles).
  virtual base::Status FollowFiles(const base::Context& ctx, int64_t since,
                                   const farmclient::FileEventsHandler& handler) = 0;
};

// The farm client as the projector's API.
std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client);

// Takes the events that carry a workflow result (the farm result applier).
class ResultApplier {
 public:
  virtual ~ResultApplier() = default;
  virtual base::Status Apply(const base::Context& ctx, const farmclient::FileEvent& event) = 0;
};

struct Options {
  // From the first touch of a library to the recount of every touched library.
  base::Duration settle = std::chrono::seconds(2);
  // The wait after a failed listing, an unreadable cursor or the end of the stream.
  base::Duration retry = std::chrono::seconds(10);
  // The wait while no library is linked.
  base::Duration idle = std::chrono::seconds(60);
  // Files asked for per page of the farm's listing.
  int64_t page = 500;
};

class Projector {
 public:
  // db must outlive the projector; results may be null.
  Projector(store::DB* db, std::shared_ptr<API> api, std::shared_ptr<ResultApplier> results,
            Options opts = {});
  ~Projector();  // drops a pending recount and waits for the projector's own tasks
  Projector(const Projector&) = delete;
  Projector& operator=(const Projector&) = delete;

  // The projection loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Called once after each batch of recounts; replaces any earlier one.
  void SetKick(std::function<void()> kick);
  // Whether the library's files come from the farm (it is linked; enabled or not).
  static bool Projected(const store::Library& lib) { return lib.Linked(); }
  // Asks the loop to list, follow and rebuild the fresh libraries again; never blocks, and a
  // pending wake-up absorbs further ones.
  void Refollow();

  // Applies one event of the stream and stores its seq as the cursor, the file's row and the
  // cursor in one transaction; an error leaves the cursor where it was. It uses no cancellable
  // context.
  base::Status Apply(const farmclient::FileEvent& event);
  // Applies the events in order, as Apply does, and sets applied to how many it applied: the
  // file events between two workflow results in one transaction with the cursor (one by one when
  // that transaction fails, up to the event that fails alone). The stream's handler.
  base::Status ApplyAll(const std::vector<farmclient::FileEvent>& events, size_t& applied);
  // Rebuilds the library's rows from the farm's listing.
  void Rebuild(const base::Context& ctx, const store::Library& lib);

 private:
  // A rebuild in progress: the keys live events projected meanwhile and the farm ids they
  // removed.
  struct Rebuilding {
    std::set<std::string> keys;
    std::set<std::string> removed;
  };
  // The end of the stream task, shared with it.
  struct StreamEnd;
  enum class Woke { kEnded, kRefollow, kStream, kTimeout };

  base::Result<std::vector<store::Library>> LoadLibraries(const base::Context& ctx);
  void Follow(const base::Context& ctx, const std::vector<store::Library>& libs);
  void RebuildFresh(const base::Context& ctx, const std::vector<store::Library>& libs);
  // Streams from since, rebuilds (every library when all, else the fresh ones) and serves until
  // the stream ends (its error) or ctx does (nothing).
  std::optional<base::Error> Stream(const base::Context& ctx, int64_t since,
                                    const std::vector<store::Library>& libs, bool all);
  // Waits for ctx's end, a wake-up, the stream's end (when given) or the time d (when given).
  Woke WaitFor(const base::Context& ctx, std::optional<base::Duration> d,
               const std::shared_ptr<StreamEnd>& stream);
  // Waits d; a wake-up or the end of ctx ends it early.
  void Wait(const base::Context& ctx, base::Duration d);

  // The repositories a write goes through: the projector's own, or copies of them bound to a
  // transaction.
  struct Writer {
    store::Projection projection;
    store::Files files;
    store::DB* db;
  };

  // The file's key when it is in the catalogue, nothing when it does not belong there; sets
  // *changed when a row was written. Its row, probe and subtitles are written together.
  base::Result<std::optional<std::string>> Project(const base::Context& ctx,
                                                   const store::Library& lib,
                                                   const farmclient::File& file, bool* changed);
  base::Result<std::optional<std::string>> ProjectWith(const base::Context& ctx, Writer& w,
                                                       const store::Library& lib,
                                                       const farmclient::File& file, bool* changed);
  // Applies the file events [from, to) and stores the last one's seq as the cursor, in one
  // transaction; the libraries whose rows changed are recounted after its commit.
  base::Status ApplyFiles(const std::vector<farmclient::FileEvent>& events, size_t from, size_t to);
  // Adds the library to touched when the event changed its rows.
  base::Status ApplyFile(const base::Context& ctx, Writer& w, const store::Library& lib,
                         const farmclient::FileEvent& event, std::set<std::string>& touched);
  // Whether a live event removed the farm file during the library's running rebuild.
  bool RemovedMeanwhile(const std::string& library_id, const std::string& farm_id);
  // Reads every page of the library's listing into files; false (logged) on a failure.
  bool ListAll(const base::Context& ctx, const store::Library& lib,
               const std::function<void(const farmclient::File&)>& each);

  void BeginRebuild(const std::string& library_id);
  std::optional<Rebuilding> EndRebuild(const std::string& library_id);
  void Touch(const std::string& library_id);
  void FlushTouched();

  store::DB* db_;
  store::Libraries libraries_repo_;
  store::Files files_;
  store::Projection projection_;
  std::shared_ptr<API> api_;
  std::shared_ptr<ResultApplier> results_;
  Options opts_;

  std::mutex mu_;                                    // guards the fields below
  std::map<std::string, store::Library> libraries_;  // by farm library id
  std::map<std::string, Rebuilding> rebuilding_;     // by library id
  std::set<std::string> touched_;
  bool flush_pending_ = false;
  std::function<void()> kick_;

  // Held by a live event while it writes a file, and by a rebuild from the end of its
  // registration until it has retired what it retires: a row an event writes meanwhile is either
  // among the rebuild's keys or written after the retire.
  std::mutex apply_mu_;

  std::mutex wake_mu_;  // guards refollow_ and the stream ends
  std::condition_variable wake_;
  bool refollow_ = false;

  base::Context life_;
  base::CancelFunc stop_;
  base::Tasks tasks_;  // declared last: joined before the rest goes
};

}  // namespace kavrin::projector

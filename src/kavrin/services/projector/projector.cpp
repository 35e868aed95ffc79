/*
 * Mirrors the farm's files into local rows along two paths that run side by side: a stream of file
 * events and full listings of single libraries. Run loads the linked libraries, has the farm
 * follow them and opens the stream at the stored cursor, while libraries without rows are listed
 * in full. Both paths write through ProjectWith inside a transaction. What events did during a
 * listing is noted in rebuilding_, so that the listing does not undo it. apply_mu_ is taken before
 * mu_, and mu_ is not held across store or farm calls. Changed libraries are gathered and
 * recounted after a pause.
 */
#include "kavrin/services/projector/projector.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/local_subtitles.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/index/classify.h"
#include "kavrin/services/index/sidecar.h"
#include "kavrin/services/match/names.h"

namespace kavrin::projector {

namespace {

// Passes calls to the farm client unchanged and shares ownership of it, so the client lives at
// least as long as the adapter.
class ClientAdapter : public API {
 public:
  explicit ClientAdapter(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Status FollowLibrary(const base::Context& ctx, std::string_view id) override {
    return c_->FollowLibrary(ctx, id);
  }
  base::Result<farmclient::FilePage> LibraryFiles(const base::Context& ctx, std::string_view id,
                                                  int64_t limit, int64_t offset) override {
    return c_->LibraryFiles(ctx, id, limit, offset);
  }
  base::Status FollowFiles(const base::Context& ctx, int64_t since,
                           const farmclient::FileEventsHandler& handler) override {
    return c_->FollowFiles(ctx, since, handler);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// A relative path the farm sent that may name a file of the library: not absolute, not empty,
// and without a ".." element.
bool SafeRelPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // Compares whole elements between slashes: "a/../b" is refused while "a..b/c" passes.
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  // A NUL byte would cut the path short in system calls that take C strings, so the file opened
  // would not be the one checked.
  return rel.find('\0') == std::string_view::npos;
}

// The library folder joined with rel and cleaned, when the result stays inside the folder.
std::optional<std::string> InsideLibrary(std::string_view root, std::string_view rel) {
  if (!SafeRelPath(rel)) return std::nullopt;
  std::string folder = base::path::Clean(root);
  std::string joined = base::path::Clean(folder + "/" + std::string(rel));
  // The closing slash keeps a sibling such as "/media/tv2/x" from passing for something in
  // "/media/tv". A folder of "/" already ends in one and would otherwise give "//".
  std::string prefix = folder == "/" ? "/" : folder + "/";
  // The folder itself is shorter than the prefix and is refused too: a file must lie below it.
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return joined;
}

// Whether the farm file is the retired row's file as it was: the same size and time (to the
// second, as the farm compares them) and a probe the row kept.
bool CameBack(const store::MediaFile& row, const farmclient::File& file) {
  if (!row.probe || row.size_bytes != file.size || !row.mtime || !file.mtime) return false;
  using std::chrono::seconds;
  // Times of 10.1 s and 10.9 s count as equal, 10.9 s and 11.0 s do not.
  return std::chrono::floor<seconds>(*row.mtime) == std::chrono::floor<seconds>(*file.mtime);
}

// Makes none of InsideLibrary's checks: the caller passes a folder that Classify derived from a
// path already checked. An empty rel gives no folder rather than the root.
std::optional<std::string> JoinIn(std::string_view root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  return base::path::Clean(std::string(root) + "/" + std::string(rel));
}

}  // namespace

std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

// The end of one stream task.
struct Projector::StreamEnd {
  bool done = false;  // guarded by the projector's wake_mu_
  // Set under wake_mu_ together with done and not written again, so it may be read without the
  // lock once done has been seen.
  base::Status result;
};

Projector::Projector(store::DB* db, std::shared_ptr<API> api,
                     std::shared_ptr<ResultApplier> results, Options opts)
    : db_(db),
      libraries_repo_(db),
      files_(db),
      projection_(db),
      api_(std::move(api)),
      results_(std::move(results)),
      opts_(opts),
      life_(base::Context::Background()) {
  // life_ bounds only the delayed flushes; event streams hang on the context given to Run.
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

Projector::~Projector() {
  // Ending life_ wakes a flush that is still sleeping, which then returns without recounting, so
  // the wait below does not sit through the settle time. It does not end a stream: Run's own
  // context must do that.
  stop_();
  tasks_.Wait();
}

void Projector::SetKick(std::function<void()> kick) {
  // FlushTouched copies the function under this lock and calls it after letting go, so a flush
  // already under way may still call the one replaced here.
  std::lock_guard l(mu_);
  kick_ = std::move(kick);
}

// The flag stays set until a WaitFor takes it, so a call made while nothing waits is not lost, and
// several calls before that count as one.
void Projector::Refollow() {
  {
    std::lock_guard l(wake_mu_);
    refollow_ = true;
  }
  wake_.notify_all();
}

// Returns the enabled, linked libraries and replaces the map in which events look up theirs by
// farm id. When the store fails, the map keeps its earlier content.
base::Result<std::vector<store::Library>> Projector::LoadLibraries(const base::Context& ctx) {
  auto all = libraries_repo_.ListLibraries(ctx);
  if (!all) return std::unexpected(all.error());
  std::vector<store::Library> linked;
  std::map<std::string, store::Library> by_farm_id;
  for (store::Library& lib : *all) {
    if (!lib.enabled || !lib.Linked()) continue;
    // The map takes its copy first, because the next line moves the library away.
    by_farm_id.emplace(*lib.salverin_id, lib);
    linked.push_back(std::move(lib));
  }
  std::lock_guard l(mu_);
  libraries_ = std::move(by_farm_id);
  return linked;
}

// A library the farm refuses to follow is logged and passed over, so it does not hold up the
// others.
void Projector::Follow(const base::Context& ctx, const std::vector<store::Library>& libs) {
  for (const store::Library& lib : libs) {
    if (auto st = api_->FollowLibrary(ctx, *lib.salverin_id); !st) {
      base::log::Warn("projection: follow salverin library", {{"library", lib.name},
                                                              {"library_id", lib.id},
                                                              {"salverin_id", *lib.salverin_id},
                                                              {"err", st.error()}});
    }
  }
}

// Blocks until one of four things happens, tested in this order: the context ended, the stream
// ended, a refollow was asked for, the time ran out. Without d there is no time limit, and without
// stream that test is skipped.
Projector::Woke Projector::WaitFor(const base::Context& ctx, std::optional<base::Duration> d,
                                   const std::shared_ptr<StreamEnd>& stream) {
  auto reg = ctx.OnCancel([this] {
    // Taking the lock keeps a cancellation from falling between the Done test below and the wait,
    // where its wake-up would be missed.
    std::lock_guard l(wake_mu_);
    wake_.notify_all();
  });
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   d.value_or(base::Duration::zero()));
  std::unique_lock l(wake_mu_);
  for (;;) {
    if (ctx.Done()) return Woke::kEnded;
    if (stream && stream->done) return Woke::kStream;
    if (refollow_) {
      refollow_ = false;
      return Woke::kRefollow;
    }
    if (d) {
      if (std::chrono::steady_clock::now() >= until) return Woke::kTimeout;
      wake_.wait_until(l, until);
    } else {
      wake_.wait(l);
    }
  }
}

// A Refollow cuts this short as well, so a newly linked library does not have to sit out the idle
// or retry pause.
void Projector::Wait(const base::Context& ctx, base::Duration d) { (void)WaitFor(ctx, d, nullptr); }

// Each round lists the libraries, follows them and streams events until the stream ends, then
// pauses and starts over. The cursor is read anew each time, since the events applied meanwhile
// have moved it.
void Projector::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto libs = LoadLibraries(ctx);
    if (!libs) {
      base::log::Warn("projection: list libraries", {{"err", libs.error()}});
      Wait(ctx, opts_.retry);
      continue;
    }
    if (libs->empty()) {
      Wait(ctx, opts_.idle);
      continue;
    }
    Follow(ctx, *libs);
    auto cursor = projection_.GetCursor(ctx, kCursorStream);
    if (!cursor) {
      base::log::Warn("projection: read cursor", {{"err", cursor.error()}});
      Wait(ctx, opts_.retry);
      continue;
    }
    auto ended = Stream(ctx, *cursor, *libs, false);
    if (ctx.Done()) return;
    // Where to start again from a full rebuild: at the start when the farm no longer holds the
    // events after the cursor, just after an event that cannot be read when it has a seq.
    std::optional<int64_t> restart;
    if (ended && base::Is(*ended, farmclient::ErrEventsGone)) {
      base::log::Info(
          "projection: salverin no longer has the events after the cursor; rebuilding every "
          "linked library");
      restart = 0;
    } else if (ended && base::Is(*ended, farmclient::ErrUnreadableEvent)) {
      // Without a seq, restart stays empty and the next round tries again from the stored cursor.
      if (auto seq = farmclient::UnreadableSeqOf(*ended)) {
        base::log::Info(
            "projection: salverin sent an unreadable file event; rebuilding every linked "
            "library",
            {{"seq", *seq}});
        restart = *seq;
      }
    }
    if (restart) {
      // A failed write is only logged, because the stream below takes its start from memory. The
      // background context lets the reset be stored even when ctx is ending.
      if (auto st = projection_.SetCursor(base::Context::Background(), kCursorStream, *restart);
          !st) {
        base::log::Warn("projection: reset cursor", {{"err", st.error()}});
      }
      ended = Stream(ctx, *restart, *libs, true);
      if (ctx.Done()) return;
    }
    base::log::Warn("projection: file event stream ended",
                    {{"err", ended ? *ended : base::Error("the stream ended")}});
    Wait(ctx, opts_.retry);
  }
}

// Follows events in a task while this thread does the listings, then serves refollow requests
// until the stream or ctx ends. Returns why the stream ended, or nothing when ctx ended. With all
// set, every library is rebuilt, otherwise only those without rows.
std::optional<base::Error> Projector::Stream(const base::Context& ctx, int64_t since,
                                             const std::vector<store::Library>& libs, bool all) {
  auto [child, cancel] = base::WithCancel(ctx);
  auto end = std::make_shared<StreamEnd>();
  // Every library counts as being rebuilt before the first event arrives, so a removal the
  // stream applies ahead of a library's listing is remembered and not undone by it.
  for (const store::Library& lib : libs) BeginRebuild(lib.id);
  tasks_.Go([this, child = child, since, end] {
    auto st = api_->FollowFiles(
        child, since, [this](const std::vector<farmclient::FileEvent>& events, size_t& applied) {
          return ApplyAll(events, applied);
        });
    {
      std::lock_guard l(wake_mu_);
      end->done = true;
      end->result = std::move(st);
    }
    wake_.notify_all();
  });
  if (all) {
    for (const store::Library& lib : libs) {
      if (ctx.Done()) break;
      Rebuild(ctx, lib);
    }
  } else {
    RebuildFresh(ctx, libs);
  }
  for (;;) {
    Woke w = WaitFor(ctx, std::nullopt, end);
    if (w != Woke::kRefollow) break;
    auto fresh = LoadLibraries(ctx);
    if (!fresh) {
      base::log::Warn("projection: list libraries", {{"err", fresh.error()}});
      // The running stream is kept; only this request to look for new libraries is dropped.
      continue;
    }
    Follow(ctx, *fresh);
    RebuildFresh(ctx, *fresh);
  }
  // A rebuild the end of the context cut short leaves nothing behind.
  for (const store::Library& lib : libs) (void)EndRebuild(lib.id);
  cancel();
  // Two streams never apply events side by side: the next one starts after this one ended.
  {
    std::unique_lock l(wake_mu_);
    wake_.wait(l, [&] { return end->done; });
  }
  if (ctx.Done()) return std::nullopt;
  // A stream that ended without an error is reported as one too, so the caller always has a reason
  // to log unless ctx ended.
  if (end->result) return base::Error("the file event stream ended");
  return end->result.error();
}

// Fills libraries that have no projected rows yet and leaves the others to the event stream.
void Projector::RebuildFresh(const base::Context& ctx, const std::vector<store::Library>& libs) {
  for (const store::Library& lib : libs) {
    if (ctx.Done()) return;
    // Opened before the count, so events that arrive between the count and the listing are already
    // noted.
    BeginRebuild(lib.id);
    auto n = projection_.CountProjected(ctx, lib.id);
    if (!n) {
      EndRebuild(lib.id);
      base::log::Warn("projection: count projected files",
                      {{"library", lib.name}, {"library_id", lib.id}, {"err", n.error()}});
      continue;
    }
    if (*n > 0) {
      EndRebuild(lib.id);
      continue;
    }
    Rebuild(ctx, lib);
  }
}

// An entry already open is left as it is, so the removals and keys noted since the stream started
// survive the second call made by Rebuild.
void Projector::BeginRebuild(const std::string& library_id) {
  std::lock_guard l(mu_);
  rebuilding_.try_emplace(library_id);
}

// Takes the notes out and closes the entry in one step under mu_; events applied later are no
// longer noted. Gives nothing when no rebuild was open.
std::optional<Projector::Rebuilding> Projector::EndRebuild(const std::string& library_id) {
  std::lock_guard l(mu_);
  auto it = rebuilding_.find(library_id);
  if (it == rebuilding_.end()) return std::nullopt;
  Rebuilding r = std::move(it->second);
  rebuilding_.erase(it);
  return r;
}

bool Projector::RemovedMeanwhile(const std::string& library_id, const std::string& farm_id) {
  std::lock_guard l(mu_);
  auto it = rebuilding_.find(library_id);
  return it != rebuilding_.end() && it->second.removed.contains(farm_id);
}

// Calls each for every file the farm lists, page by page. With a page size of 500, answers of 200,
// 200 and 50 files out of 450 are asked for at offsets 0, 200 and 400. On false, each may already
// have seen the earlier pages, so a missing file proves nothing.
bool Projector::ListAll(const base::Context& ctx, const store::Library& lib,
                        const std::function<void(const farmclient::File&)>& each) {
  int64_t offset = 0;
  for (;;) {
    auto page = api_->LibraryFiles(ctx, *lib.salverin_id, opts_.page, offset);
    if (!page) {
      base::log::Warn("projection: list salverin files",
                      {{"library", lib.name}, {"library_id", lib.id}, {"err", page.error()}});
      return false;
    }
    for (const farmclient::File& f : page->files) each(f);
    // Ends the listing even when total promises more; the offset would otherwise stand still and
    // the loop never finish.
    if (page->files.empty()) return true;
    // By what came back: a coordinator that answers fewer files than asked for skips none.
    offset += static_cast<int64_t>(page->files.size());
    if (offset >= page->total) return true;
  }
}

// Writes every listed file first and only then retires rows the farm no longer lists. Any failure
// on the way sets incomplete, after which nothing is retired, since a row may be missing from kept
// merely because of that failure.
void Projector::Rebuild(const base::Context& ctx, const store::Library& lib) {
  BeginRebuild(lib.id);
  std::set<std::string> kept;
  int64_t attempts = 0;
  bool incomplete = false;
  bool changed = false;
  // Returns the key of a file that now has a row. Nothing comes back for a file that was skipped,
  // removed meanwhile or not written, and only the last of these makes the rebuild incomplete.
  auto project = [&](const farmclient::File& f) -> std::optional<std::string> {
    auto key = Project(ctx, lib, f, &changed);
    if (!key) {
      base::log::Warn("projection: record file", {{"library", lib.name},
                                                  {"library_id", lib.id},
                                                  {"path", f.rel_path},
                                                  {"err", key.error()}});
      incomplete = true;
      return std::nullopt;
    }
    if (!*key) return std::nullopt;
    // A removal applied while this file was written must not be undone by the rebuild.
    if (RemovedMeanwhile(lib.id, f.id)) {
      (void)projection_.RetireBySalverinID(ctx, f.id);
      return std::nullopt;
    }
    return *key;
  };
  bool listed = ListAll(ctx, lib, [&](const farmclient::File& f) {
    if (f.deleted_at) return;
    // Counted before the removal test, so a library whose listed files were all just removed is
    // not taken for one the farm has yet to list.
    ++attempts;
    if (RemovedMeanwhile(lib.id, f.id)) return;
    if (auto key = project(f)) kept.insert(std::move(*key));
  });
  if (!listed) incomplete = true;

  // Rows the listing lacked are checked against a second listing before they go: files that
  // moved between two pages while the farm removed others are still there.
  std::vector<std::string> retire;
  // An empty listing is not compared here, so it cannot by itself clear a library that has rows.
  if (!incomplete && (attempts > 0 || !kept.empty())) {
    auto live = projection_.LiveKeys(ctx, lib.id);
    if (!live) {
      base::log::Warn("projection: retire files",
                      {{"library", lib.name}, {"library_id", lib.id}, {"err", live.error()}});
      incomplete = true;
    } else {
      std::map<std::string, std::string> candidates;  // key -> farm id
      // A snapshot of the keys events have written so far; those added later are taken out of
      // retire under apply_mu_ below.
      std::set<std::string> meanwhile;
      {
        std::lock_guard l(mu_);
        if (auto it = rebuilding_.find(lib.id); it != rebuilding_.end()) {
          meanwhile = it->second.keys;
        }
      }
      for (const auto& [key, farm_id] : *live) {
        if (!kept.contains(key) && !meanwhile.contains(key)) candidates.emplace(key, farm_id);
      }
      if (!candidates.empty()) {
        std::set<std::string> farm_ids;
        for (const auto& [key, farm_id] : candidates) {
          if (!farm_id.empty()) farm_ids.insert(farm_id);
        }
        bool again = ListAll(ctx, lib, [&](const farmclient::File& f) {
          if (f.deleted_at || RemovedMeanwhile(lib.id, f.id)) return;
          std::string key = lib.id + ":" + f.rel_path;
          // Matching by farm id as well as by key catches a file that now has another path: it is
          // written again under its new key.
          if (!farm_ids.contains(f.id) && !candidates.contains(key)) return;
          if (auto got = project(f)) {
            candidates.erase(*got);
            kept.insert(std::move(*got));
          }
        });
        if (!again) incomplete = true;
      }
      for (const auto& [key, farm_id] : candidates) retire.push_back(key);
    }
  }

  // ApplyFiles holds this lock from before its transaction until the commit. Holding it from
  // closing the notes to retiring means an event's row is either noted already or written after
  // the retirement.
  std::unique_lock applying(apply_mu_);
  auto meanwhile = EndRebuild(lib.id);
  bool live_events = meanwhile && !meanwhile->keys.empty();
  if (meanwhile) {
    for (const std::string& key : meanwhile->keys) {
      kept.insert(key);
      std::erase(retire, key);
    }
  }
  if (incomplete) {
    base::log::Warn("projection: library not fully rebuilt; nothing retired",
                    {{"library", lib.name}, {"library_id", lib.id}});
    return;
  }
  if (attempts == 0 && !live_events) {
    applying.unlock();
    base::log::Info(
        "projection: salverin has not listed any files for the library yet; keeping what kavrin "
        "has",
        {{"library", lib.name}, {"library_id", lib.id}});
    // The error left here also matters later: a rebuild that finds scan_error set announces the
    // library even when no row changed.
    if (auto st = libraries_repo_.SetLibraryScan(ctx, lib.id, 0, std::string(kWaitingError)); !st) {
      base::log::Warn("projection: mark library waiting",
                      {{"library", lib.name}, {"library_id", lib.id}, {"err", st.error()}});
    }
    return;
  }
  if (attempts == 0) {
    // Only live events projected files: every other row is a candidate.
    auto live = projection_.LiveKeys(ctx, lib.id);
    if (live) {
      for (const auto& [key, farm_id] : *live) {
        if (!kept.contains(key)) retire.push_back(key);
      }
    }
  }
  int64_t retired = 0;
  // A failure here is logged and counts as nothing retired; the files already written stay, each
  // in its own committed transaction.
  if (auto n = projection_.RetireKeys(ctx, lib.id, retire); n) {
    retired = *n;
  } else {
    base::log::Warn("projection: retire files",
                    {{"library", lib.name}, {"library_id", lib.id}, {"err", n.error()}});
  }
  applying.unlock();
  base::log::Info("projection: library rebuilt from salverin",
                  {{"library", lib.name},
                   {"library_id", lib.id},
                   {"files", static_cast<int64_t>(kept.size())},
                   {"retired", retired}});
  // A library that holds the farm's files already is neither recounted nor announced again.
  if (changed || retired > 0 || live_events || lib.scan_error) Touch(lib.id);
}

// Gives one file its own transaction, so its row, probe and subtitles appear together or not at
// all. changed is only ever raised, so a single flag can gather a whole listing.
base::Result<std::optional<std::string>> Projector::Project(const base::Context& ctx,
                                                            const store::Library& lib,
                                                            const farmclient::File& file,
                                                            bool* changed) {
  auto tx = db_->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  Writer w{store::InTx(projection_, tx->get()), store::InTx(files_, tx->get()), tx->get()};
  auto key = ProjectWith(ctx, w, lib, file, changed);
  if (!key) {
    (void)(*tx)->Rollback(base::Context::Background());
    return key;
  }
  if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  return key;
}

// Writes one file through the caller's transaction and leaves commit and rollback to the caller.
// An error means the transaction must be given up, an empty optional that the file was skipped on
// purpose, and a key that its row is written.
base::Result<std::optional<std::string>> Projector::ProjectWith(const base::Context& ctx, Writer& w,
                                                                const store::Library& lib,
                                                                const farmclient::File& file,
                                                                bool* changed) {
  auto path = InsideLibrary(lib.path, file.rel_path);
  if (!path) {
    base::log::Warn("projection: refused a path outside the library",
                    {{"library", lib.name}, {"library_id", lib.id}, {"path", file.rel_path}});
    return std::optional<std::string>();
  }
  index::Classification c = index::Classify(file.rel_path, lib.kind);
  if (!c.ok) return std::optional<std::string>();
  auto known = w.projection.FileBySalverinID(ctx, file.id);
  if (!known && !base::Is(known.error(), kavrin::store::ErrNotFound)) {
    return std::unexpected(known.error());
  }
  if (!file.media_info) {
    // A worker's listing is only its word that a file exists: a file the farm has not probed
    // gets no row (nor a title) until its probe succeeds. A live row of the file follows its
    // changes, and a retired one whose file came back as it was (a folder or a disk that was
    // away for a scan) lives again with what it had: the farm probes nothing it knows.
    if (!known || (known->retired_at && !CameBack(*known, file))) {
      return std::optional<std::string>();
    }
  }
  store::FileUpsert row;
  // A library "7" and the path "Show/e1.mkv" give "7:Show/e1.mkv". Rebuild and ApplyFile build the
  // same string to compare keys, so the three must stay alike.
  row.file_key = lib.id + ":" + file.rel_path;
  row.library_id = lib.id;
  row.library_name = lib.name;
  row.library_kind = lib.kind;
  row.path = *path;
  row.size_bytes = file.size;
  row.mtime = file.mtime;
  row.kind = c.kind;
  if (!c.category.empty()) row.extra_category = c.category;
  row.parent_folder = JoinIn(lib.path, c.parent);
  if (std::string ed = match::Edition(file.rel_path); !ed.empty()) row.edition = ed;
  row.content_version = file.content_version;
  // A renamed file whose new name reads differently, and a file not identified that was renamed
  // or changed, are matched again from what they now are.
  if (known) {
    const bool renamed = known->path != row.path;
    // Moving a file to a folder that leaves its match identity the same does not rematch it,
    // unless it was unmatched. For an unmatched file any new path or size is enough.
    row.rematch =
        (renamed &&
         index::MatchIdentity(known->path, c.kind) != index::MatchIdentity(row.path, c.kind)) ||
        (known->match_status == "unmatched" && (renamed || known->size_bytes != row.size_bytes));
  }
  auto written = w.projection.UpsertProjectedFile(ctx, file.id, row);
  if (!written) return std::unexpected(written.error());
  if (changed && !written->unchanged) *changed = true;
  if (file.media_info) {
    media::Info info = media::FromProbe(&*file.media_info);
    // A probe the row already holds is not written again.
    bool same = written->unchanged && written->probe &&
                nlohmann::json(*written->probe) == nlohmann::json(info);
    if (!same) {
      if (auto st = w.files.SetProbe(ctx, written->id, info); !st) {
        return std::unexpected(st.error());
      }
      if (changed) *changed = true;
    }
  }
  // A row just inserted holds no subtitles yet: a file without sidecars has none to sync.
  if (file.sidecars && !(written->inserted && file.sidecars->empty())) {
    // An absent list leaves the stored subtitles alone, while an empty one on an existing row is
    // still synced.
    std::vector<index::Sidecar> sidecars;
    sidecars.reserve(file.sidecars->size());
    for (const farmclient::FileSidecar& s : *file.sidecars) {
      sidecars.push_back(index::Sidecar{s.name, s.size, s.mtime});
    }
    auto subs = index::LocalSubtitles(file.rel_path, sidecars);
    if (auto st = store::SyncLocalSubtitles(ctx, *w.db, row.file_key, "local", subs); !st) {
      return std::unexpected(st.error());
    }
  }
  return std::optional<std::string>(row.file_key);
}

// Applies a single event. One with a result goes to the applier, if there is one, and then moves
// the cursor; one without is a batch of one for ApplyFiles.
base::Status Projector::Apply(const farmclient::FileEvent& ev) {
  if (!ev.result) return ApplyFiles({ev}, 0, 1);
  const base::Context ctx = base::Context::Background();
  if (results_) {
    if (auto st = results_->Apply(ctx, ev); !st) return st;
  }
  // Stored after the result and not in one transaction with it: if this write fails, a stream
  // restarted from the cursor can bring the event again, so the applier must bear repeats.
  return projection_.SetCursor(ctx, kCursorStream, ev.seq);
}

// Applies events in order and keeps applied at the number finished, also on failure. For file,
// file, result, file it runs a batch of two, the result, then a batch of one.
base::Status Projector::ApplyAll(const std::vector<farmclient::FileEvent>& events,
                                 size_t& applied) {
  applied = 0;
  while (applied < events.size()) {
    if (events[applied].result) {
      if (auto st = Apply(events[applied]); !st) return st;
      ++applied;
      continue;
    }
    size_t end = applied;
    while (end < events.size() && !events[end].result) ++end;
    // A failed batch is rolled back whole. Going through it again singly commits the events ahead
    // of the bad one and leaves applied pointing at it.
    if (end - applied > 1) {
      auto st = ApplyFiles(events, applied, end);
      if (st) {
        applied = end;
        continue;
      }
      base::log::Warn("projection: file events together failed; applying them one by one",
                      {{"count", static_cast<int64_t>(end - applied)}, {"err", st.error()}});
    }
    for (; applied < end; ++applied) {
      if (auto st = ApplyFiles(events, applied, applied + 1); !st) return st;
    }
  }
  return base::Ok();
}

// Applies the events from from up to but not including to in one transaction. The range must not
// be empty, as the last event supplies the cursor.
base::Status Projector::ApplyFiles(const std::vector<farmclient::FileEvent>& events, size_t from,
                                   size_t to) {
  const base::Context ctx = base::Context::Background();
  // The library of each event, by its farm id: those not known yet are listed again once.
  std::vector<std::optional<store::Library>> libs(to - from);
  bool listed = false;
  for (size_t i = from; i < to; ++i) {
    const farmclient::FileEvent& ev = events[i];
    {
      std::lock_guard l(mu_);
      if (auto it = libraries_.find(ev.library_id); it != libraries_.end()) {
        libs[i - from] = it->second;
      }
    }
    if (libs[i - from] || listed) continue;
    // LoadLibraries takes mu_ itself, so the block above must have released it. It also refreshes
    // libraries_, which is why later events of the batch need no second listing.
    auto fresh = LoadLibraries(ctx);
    if (!fresh) return std::unexpected(fresh.error());
    listed = true;
    for (const store::Library& l : *fresh) {
      if (*l.salverin_id == ev.library_id) libs[i - from] = l;
    }
  }
  std::set<std::string> touched;
  {
    std::lock_guard applying(apply_mu_);
    auto tx = db_->Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    Writer w{store::InTx(projection_, tx->get()), store::InTx(files_, tx->get()), tx->get()};
    auto write = [&]() -> base::Status {
      for (size_t i = from; i < to; ++i) {
        const std::optional<store::Library>& lib = libs[i - from];
        // Events of an unknown library or without a file are passed over, yet the cursor still
        // moves beyond them.
        if (!lib || !events[i].file) continue;
        if (auto st = ApplyFile(ctx, w, *lib, events[i], touched); !st) return st;
      }
      // Part of the same transaction as the rows: for events 41 to 43 the cursor becomes 43 with
      // all their rows, or stays where it was with none.
      return w.projection.SetCursor(ctx, kCursorStream, events[to - 1].seq);
    };
    if (auto st = write(); !st) {
      (void)(*tx)->Rollback(base::Context::Background());
      return st;
    }
    if (auto st = (*tx)->Commit(ctx); !st) return st;
  }
  // After the commit, so the recount sees the new rows and a batch that was rolled back announces
  // nothing.
  for (const std::string& id : touched) Touch(id);
  return base::Ok();
}

base::Status Projector::ApplyFile(const base::Context& ctx, Writer& w, const store::Library& lib,
                                  const farmclient::FileEvent& ev, std::set<std::string>& touched) {
  const farmclient::File& file = *ev.file;
  if (ev.type == "FILE_NEW" || ev.type == "FILE_PROBED" || ev.type == "FILE_CHANGED") {
    // Known to a rebuild of the library before the row is written: the row is visible to the
    // rebuild from its commit on, and the rebuild must not take it for a row the farm no longer
    // lists.
    {
      std::lock_guard l(mu_);
      if (auto it = rebuilding_.find(lib.id); it != rebuilding_.end()) {
        it->second.keys.insert(lib.id + ":" + file.rel_path);
        // A file that was removed and then came back during the same rebuild must not be retired
        // on the strength of the old note.
        it->second.removed.erase(file.id);
      }
    }
    bool changed = false;
    auto key = ProjectWith(ctx, w, lib, file, &changed);
    if (!key) return std::unexpected(key.error());
    if (*key && changed) touched.insert(lib.id);
    return base::Ok();
  }
  if (ev.type == "FILE_REMOVED") {
    {
      std::lock_guard l(mu_);
      if (auto it = rebuilding_.find(lib.id); it != rebuilding_.end()) {
        // Noted before the row is retired, so a rebuild that writes the file after that retirement
        // finds the note and retires the row again.
        it->second.removed.insert(file.id);
      }
    }
    auto retired = w.projection.RetireBySalverinID(ctx, file.id);
    if (!retired) return std::unexpected(retired.error());
    if (*retired) touched.insert(lib.id);
  }
  // Other event types change no row and do not stop the batch.
  return base::Ok();
}

// The first touch starts one delayed flush and later ones only add their library. With a settle
// time of 2 s, touches at 0 s and 1.9 s are both flushed at about 2 s, as the delay is not
// extended.
void Projector::Touch(const std::string& library_id) {
  bool arm = false;
  {
    std::lock_guard l(mu_);
    touched_.insert(library_id);
    if (!flush_pending_) {
      flush_pending_ = true;
      arm = true;
    }
  }
  if (!arm) return;
  tasks_.Go([this] {
    if (!life_.Sleep(opts_.settle)) return;
    FlushTouched();
  });
}

void Projector::FlushTouched() {
  std::set<std::string> ids;
  std::function<void()> kick;
  {
    std::lock_guard l(mu_);
    ids = std::move(touched_);
    // A set that was moved from has unspecified content, so it is emptied explicitly.
    touched_.clear();
    // Reset under the same lock that takes the ids, so a touch during the recount below starts a
    // flush of its own.
    flush_pending_ = false;
    kick = kick_;
  }
  const base::Context ctx = base::Context::Background();
  for (const std::string& id : ids) {
    if (auto st = projection_.RecountLibrary(ctx, id); !st) {
      base::log::Warn("projection: recount library", {{"library_id", id}, {"err", st.error()}});
    }
  }
  // Called without mu_ held, so the function may call back into the projector. It runs even when a
  // recount failed.
  if (!ids.empty() && kick) kick();
}

}  // namespace kavrin::projector

/*
 * Brings the stored rows of one library in line with what a worker finds in its folder.
 * SyncLibrary first collects the whole listing in memory, with RetryInterrupted restarting the
 * walk when the connection drops, and then derives the image, subtitle and rename lookups from
 * that listing. Next it writes the rows in batches, moving renamed rows before updating them. Keys
 * of the recorded files gather in one list, and after the last commit that list decides which rows
 * are retired. An error on the way returns before that step, so an incomplete list never retires
 * anything.
 */
#include "kavrin/services/index/walk.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/names.h"
#include "kavrin/services/index/classify.h"
#include "kavrin/services/match/names.h"

namespace kavrin::index {

namespace {

// Progress goes out once per this many entries, both while walking and while recording.
constexpr int64_t kEvery = 64;
// Rows recorded per transaction.
constexpr int64_t kBatchRows = 200;

// Joins the non-empty elements with "/" and cleans the result; empty stays empty.
std::optional<std::string> JoinPath(std::string_view root, std::string_view rel) {
  std::vector<std::string> parts;
  if (!root.empty()) parts.emplace_back(root);
  if (!rel.empty()) parts.emplace_back(rel);
  if (parts.empty()) return std::nullopt;
  std::string joined = base::path::Join(parts);
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Removes the extension but keeps the folder, so that an image and a video pair up only within one
// folder. A dot before the last slash belongs to a folder: "a.b/film" comes back whole.
std::string PathStem(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(path);
  }
  return std::string(path.substr(0, dot));
}

// Files at the top of the library get ".", and since the subtitle map is both filled and searched
// through this function, the keys agree.
std::string FolderOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Adds the counts of a committed batch to the pass's.
void Fold(SyncResult* res, SyncResult* batch) {
  // Clearing the batch's counts afterwards means a second fold adds nothing, so the fold after the
  // final commit needs no check. The retired count is not carried over; it is set once at the end.
  res->recorded += batch->recorded;
  res->added += batch->added;
  *batch = {};
}

// A relative path the worker sent that steps out of the library.
bool Escapes(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return true;
  size_t start = 0;
  // Compares whole segments, so "a..b" passes while "a/../b" and "a/.." do not. The loop ends
  // because the last segment sets start to one past the size.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A missing time becomes 0, and fractions of a second are dropped, so two times within the same
// second compare equal.
int64_t UnixSeconds(const std::optional<base::Time>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Files renamed since the last walk: a live row whose file is gone and a new file of the same
// size and modification time, each the only one of that size and time on its side, are one file
// under a new name. Keyed by the new file key.
base::Result<std::map<std::string, store::MediaFile>> Renames(
    const base::Context& ctx, const WalkEnv& env, const store::Library& lib,
    const std::vector<workers::Entry>& entries) {
  std::map<std::string, store::MediaFile> out;
  auto live = env.repos->files.LiveFilesIn(ctx, lib.id);
  if (!live) return std::unexpected(live.error());
  std::set<std::string> walked;
  for (const workers::Entry& e : entries) walked.insert(lib.id + ":" + e.path);
  std::set<std::string> known;
  using Stamp = std::pair<int64_t, int64_t>;
  // Holds pointers into the live rows, as arrived does into entries; neither vector may change
  // while the maps are in use.
  std::map<Stamp, std::vector<const store::MediaFile*>> gone;
  for (const store::MediaFile& f : *live) {
    known.insert(f.file_key);
    // Empty files are left out on both sides, because a size of 0 tells nothing about which file
    // it is.
    if (f.size_bytes > 0 && !walked.contains(f.file_key)) {
      gone[{f.size_bytes, UnixSeconds(f.mtime)}].push_back(&f);
    }
  }
  if (gone.empty()) return out;
  std::map<Stamp, std::vector<const workers::Entry*>> arrived;
  for (const workers::Entry& e : entries) {
    if (e.size > 0 && !known.contains(lib.id + ":" + e.path) && Classify(e.path, lib.kind).ok) {
      arrived[{e.size, UnixSeconds(e.mtime)}].push_back(&e);
    }
  }
  for (const auto& [stamp, files] : gone) {
    auto it = arrived.find(stamp);
    // Ambiguity means no rename: if one row of 700 bytes is gone and two new files share its size
    // and time, neither is paired, and both are recorded as new files.
    if (files.size() != 1 || it == arrived.end() || it->second.size() != 1) continue;
    out.emplace(lib.id + ":" + it->second.front()->path, *files.front());
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> SidecarImages(const std::vector<workers::Entry>& entries) {
  std::map<std::string, std::string> images;
  for (const auto& e : entries) {
    if (!IsImagePath(e.path)) continue;
    std::string stem = PathStem(e.path);
    // Both "ep1-thumb.jpg" and "ep1.jpg" are filed under "ep1". The "-thumb" image overwrites and
    // the plain one is added only where nothing stands yet, so "-thumb" wins in either order. The
    // 6 is the length of that suffix.
    if (stem.ends_with("-thumb")) {
      images[stem.substr(0, stem.size() - 6)] = e.path;
    } else {
      images.try_emplace(stem, e.path);
    }
  }
  return images;
}

std::map<std::string, std::vector<Sidecar>> SidecarSubtitles(
    const std::vector<workers::Entry>& entries) {
  // Grouped by folder, so a video is later compared with the subtitles beside it and not with
  // those of the whole library.
  std::map<std::string, std::vector<Sidecar>> out;
  for (const auto& e : entries) {
    std::string base = BaseOf(e.path);
    if (!IsSidecarName(base)) continue;
    out[FolderOf(e.path)].push_back(Sidecar{base, e.size, UnixSeconds(e.mtime)});
  }
  return out;
}

base::Status RetryInterrupted(const base::Context& ctx, const std::vector<base::Duration>& delays,
                              const SleepFunc& sleep, const std::function<base::Status()>& walk,
                              const std::function<base::Status(int, const base::Error&)>& retry) {
  base::Status st = walk();
  int tries = 1;
  // Each delay allows one more walk: two delays mean at most three walks. Success or an error
  // other than an interruption returns at once.
  for (size_t i = 0; i < delays.size(); ++i) {
    if (st || !base::Is(st.error(), workers::ErrScanInterrupted)) return st;
    bool slept = sleep ? sleep(ctx, delays[i]) : ctx.Sleep(delays[i]);
    // When the wait is cut short or the retry step fails, the caller gets the walk's own error,
    // not that of the step.
    if (!slept) return st;
    if (retry) {
      if (auto r = retry(static_cast<int>(i) + 1, st.error()); !r) return st;
    }
    st = walk();
    ++tries;
  }
  // Reached with the outcome of the last walk, or of the only one when delays is empty. The
  // earlier error is passed along with the new message.
  if (!st && base::Is(st.error(), workers::ErrScanInterrupted)) {
    return std::unexpected(base::Error(
        fmt::format("{} (gave up after {} tries)", st.error().Message(), tries), st.error()));
  }
  return st;
}

base::Result<SyncResult> SyncLibrary(const base::Context& ctx, const WalkEnv& env, WorkerPtr worker,
                                     progress::ItemHandle item, const Reporter& report,
                                     const store::Library& lib) {
  // The walk, retried on a freshly waited-for worker when the connection drops.
  item.Detail("Walking the folder");
  std::vector<workers::Entry> entries;
  auto walk = [&]() -> base::Status {
    // A retry walks from the start, so entries left from the broken attempt would appear twice.
    entries.clear();
    return workers::Scan(ctx, *worker, lib.path, [&](const workers::Entry& e) -> base::Status {
      if (Escapes(e.path)) {
        return std::unexpected(base::Errorf("scan: the worker sent a path outside the folder: {}",
                                            base::Quote(e.path)));
      }
      entries.push_back(e);
      auto n = static_cast<int64_t>(entries.size());
      if (n % kEvery == 0) {
        // The total is the file count from the library's record, an estimate for the progress
        // display, with 0 when there is none.
        item.Set(n, lib.file_count < 1 ? 0 : lib.file_count);
        item.Detail("Found " + e.path);
        if (report) report(n, 0, false);
      }
      return base::Ok();
    });
  };
  auto retry = [&](int attempt, const base::Error& err) -> base::Status {
    base::log::Warn("library scan interrupted, retrying",
                    {{"library", lib.name}, {"attempt", attempt}, {"err", err}});
    item.Detail(fmt::format("The worker connection dropped. Retrying ({} of {})", attempt,
                            env.delays.size()));
    if (!env.wait_worker) return base::Ok();
    auto w = env.wait_worker(ctx);
    if (!w) return std::unexpected(w.error());
    // Replaces the worker that the walk captured by reference, so the next attempt and the later
    // Reaches checks use the new one. Without wait_worker the retry goes to the same worker.
    worker = *w;
    return base::Ok();
  };
  if (auto st = RetryInterrupted(ctx, env.delays, env.sleep, walk, retry); !st) {
    return std::unexpected(st.error());
  }
  // A proper walk that found nothing in a library that has rows, or a library folder that is
  // gone, says more about the share than about the library: keep its rows.
  auto n = static_cast<int64_t>(entries.size());
  if (n == 0 && lib.file_count > 0) {
    return std::unexpected(
        base::Errorf("the folder {} looks empty to the worker; keeping its {} files",
                     base::Quote(lib.path), lib.file_count));
  }

  // Recording.
  item.Detail("Recording files");
  item.Set(0, n);
  if (report) report(n, 0, true);
  auto images = SidecarImages(entries);
  auto subtitles = SidecarSubtitles(entries);
  // Needed for files whose sidecars have since disappeared: they have nothing in the new listing,
  // yet their stored "local" subtitles must still be brought up to date.
  auto with_local = store::FilesWithSubtitlesFrom(ctx, env.repos->files.Pool(), lib.id, "local");
  if (!with_local) return std::unexpected(with_local.error());
  // Must run before any row is written, as it tells new files from known ones by the keys already
  // stored.
  auto renames = Renames(ctx, env, lib, entries);
  if (!renames) return std::unexpected(renames.error());

  // A file becomes a row only where the worker may read it and, where the server sees the
  // library's folder itself, only when it is there: a worker cannot add files that are not.
  std::string seen_root;
  if (!env.media_root.empty()) {
    auto folder =
        JoinPath(env.media_root, base::path::Clean("/" + workers::UnescapeName(lib.path)));
    struct stat st {};
    // If the folder is not visible here, seen_root stays empty and real relies on the worker's
    // reach alone.
    if (folder && ::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) seen_root = *folder;
  }
  auto real = [&](const std::string& path) {
    if (!worker->Reaches(path)) return false;
    if (seen_root.empty()) return true;
    auto local = JoinPath(env.media_root, base::path::Clean("/" + workers::UnescapeName(path)));
    struct stat st {};
    // A folder or other non-regular entry under that name does not count as the file.
    return local && ::stat(local->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  int64_t refused = 0;
  std::string first_refused;

  SyncResult res;
  std::vector<std::string> seen;
  // Rows go in transactions of kBatchRows; a failure rolls back the batch it happened in.
  store::TxBatch<store::Files> batch(env.repos->files, kBatchRows);
  SyncResult pending;  // of the open batch, counted once it commits
  for (int64_t i = 0; i < n; ++i) {
    const workers::Entry& e = entries[static_cast<size_t>(i)];
    if (i % kEvery == 0) {
      item.Set(i, n);
      item.Detail(fmt::format("Recording {} \u00b7 {} new", e.path, res.added + pending.added));
      if (report) report(n, i, true);
    }
    Classification c = Classify(e.path, lib.kind);
    if (!c.ok) continue;
    std::string key = lib.id + ":" + e.path;
    store::FileUpsert row;
    row.file_key = key;
    row.library_id = lib.id;
    row.library_name = lib.name;
    row.library_kind = lib.kind;
    if (auto img = images.find(PathStem(e.path)); img != images.end()) {
      row.thumb_path = JoinPath(lib.path, img->second);
    }
    row.path = JoinPath(lib.path, e.path).value_or(e.path);
    if (!real(row.path)) {
      // Counts every refusal but keeps only the first path for the log. The skipped key does not
      // enter seen, so RetireMissingIn is not told of the file.
      if (refused++ == 0) first_refused = row.path;
      continue;
    }
    row.size_bytes = e.size;
    row.mtime = e.mtime;
    row.kind = c.kind;
    if (!c.category.empty()) row.extra_category = c.category;
    if (!c.parent.empty()) row.parent_folder = JoinPath(lib.path, c.parent);
    if (std::string ed = match::Edition(e.path); !ed.empty()) row.edition = ed;
    // Writes for this row go through in_tx, the store of the open transaction; using
    // env.repos->files here would put them outside the batch.
    auto st = batch.Open(ctx);
    if (!st) return std::unexpected(st.error());
    store::Files& in_tx = **st;
    // The move comes first so that the upsert meets the old row under its new key instead of
    // adding a second one. Both identities use the new kind, so rematch is true just when the
    // change of path alters what the file would match.
    if (auto moved = renames->find(key); moved != renames->end()) {
      const store::MediaFile& was = moved->second;
      const bool rematch = MatchIdentity(was.path, c.kind) != MatchIdentity(row.path, c.kind);
      if (auto st = in_tx.MoveFile(ctx, was.file_key, key, row.path, rematch); !st) {
        return std::unexpected(st.error());
      }
    }
    auto added = in_tx.UpsertFile(ctx, row);
    if (!added) return std::unexpected(added.error());
    if (*added) ++pending.added;
    std::vector<Sidecar> sidecars;
    if (auto it = subtitles.find(FolderOf(e.path)); it != subtitles.end()) {
      sidecars = SidecarsOf(e.path, it->second);
    }
    // Files that have no sidecars and had no local subtitles are skipped. One that lost its
    // sidecars passes an empty list.
    if (!sidecars.empty() || with_local->contains(key)) {
      auto subs = LocalSubtitles(e.path, sidecars);
      if (auto st = store::SyncLocalSubtitles(ctx, in_tx.Pool(), key, "local", subs); !st) {
        return std::unexpected(st.error());
      }
    }
    // Moves key away, so nothing below may read it.
    seen.push_back(std::move(key));
    ++pending.recorded;
    auto committed = batch.Wrote(ctx);
    if (!committed) return std::unexpected(committed.error());
    // With 450 rows, batches of 200 are folded in after rows 200 and 400, and the last 50 wait for
    // the commit after the loop. A failure at row 250 leaves the first 200 recorded.
    if (*committed) Fold(&res, &pending);
  }
  if (auto st = batch.Commit(ctx); !st) return std::unexpected(st.error());
  Fold(&res, &pending);
  if (refused > 0) {
    base::log::Warn("the worker reported files it cannot read or that are not there; left out",
                    {{"library", lib.name},
                     {"worker", worker->name},
                     {"files", refused},
                     {"first", first_refused}});
  }
  if (report) report(n, n, true);
  // Comes after the final commit, when seen covers the complete walk; run earlier, it would treat
  // files not yet reached as missing.
  auto retired = env.repos->libraries.RetireMissingIn(ctx, lib.id, seen);
  if (!retired) return std::unexpected(retired.error());
  res.retired = *retired;
  return res;
}

}  // namespace kavrin::index

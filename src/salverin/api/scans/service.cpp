// Starting scans and recording what their walks report.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/uuid.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/scans/scans.h"

namespace salverin::api::scans {

namespace {

// A walk step is named "scan:" plus the scan id, and a probe step adds ":probe:" and its own id
// after that. StartFolder builds the walk name and uses it as the step's group too, Cancel
// rebuilds it to cancel that group, and ScanStepIDs takes both forms apart, so the three must
// change together.
constexpr char kWalkPrefix[] = "scan:";
constexpr char kProbeInfix[] = ":probe:";

// The requested folder relative to the library folder, cleaned, without slashes at either end;
// empty for the whole library.
base::Result<std::string> ScanFolder(std::string_view library_dir, std::string_view requested) {
  // Works on a trimmed copy. An absolute request is first made relative to the library folder,
  // then both kinds pass the same cleaning and the same test for leaving the library.
  std::string folder(base::text::TrimSpace(requested));
  if (folder.empty()) return std::string();
  const std::string given = folder;
  if (folder.front() == '/') {
    auto [rel, inside] = pathmap::Relativize(pathmap::Clean(library_dir), pathmap::Clean(folder));
    if (!inside) {
      return base::Error(fmt::format("{}: {} is outside the library",
                                     ErrFolderNotScannable.ToError().Message(), base::Quote(given)),
                         ErrFolderNotScannable.ToError());
    }
    folder = rel;
  }
  // The test for ".." has to follow the cleaning: "a/../../b" does not begin with "../" until it
  // is reduced to "../b".
  std::string clean = base::path::Clean(folder);
  if (clean == ".." || clean.starts_with("../") || base::path::IsAbs(clean)) {
    return base::Error(fmt::format("{}: {} is outside the library",
                                   ErrFolderNotScannable.ToError().Message(), base::Quote(folder)),
                       ErrFolderNotScannable.ToError());
  }
  // A request that resolves to the library folder itself becomes the empty string, the form that
  // StartFolder and Covers test for a whole-library scan.
  if (clean == ".") return std::string();
  return clean;
}

// The library's excludes relative to the library folder.
std::vector<std::string> RebaseExcludes(std::string_view library_dir,
                                        const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  for (const std::string& ex : excludes) {
    // Skipping empty entries also keeps front() below from being called on an empty string.
    if (ex.empty()) continue;
    if (ex.front() == '/') {
      auto [rel, inside] = pathmap::Relativize(pathmap::Clean(library_dir), pathmap::Clean(ex));
      // An absolute exclude that lies outside the library, or names the library folder itself, is
      // dropped.
      if (!inside || rel == ".") continue;
      out.push_back(rel);
    } else {
      out.push_back(ex);
    }
  }
  return out;
}

// The excludes of a folder scan, relative to the folder; refuses a folder that is excluded.
base::Result<std::vector<std::string>> FolderExcludes(std::string_view folder,
                                                      const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  // The trailing slash makes the comparison stop at a folder boundary. For folder "a/b", the
  // exclude "a/b/c" becomes "c", "a/bc" is dropped, and "a" or "a/b" refuses the scan.
  const std::string prefix = std::string(folder) + "/";
  for (const std::string& ex : excludes) {
    const std::string clean = base::path::Clean(ex);
    if (clean == folder || folder.starts_with(clean + "/")) {
      return base::Error(
          fmt::format("{}: {} is excluded from the library",
                      ErrFolderNotScannable.ToError().Message(), base::Quote(folder)),
          ErrFolderNotScannable.ToError());
    }
    if (clean.starts_with(prefix)) out.push_back(clean.substr(prefix.size()));
  }
  return out;
}

// Tells whether a running walk already includes the requested folder. A walk of "a" covers "a" and
// "a/b" but not "ab", and a request for the whole library (empty) is covered only by a
// whole-library walk.
bool Covers(const store::Scan& walking, std::string_view folder) {
  return walking.folder.empty() || walking.folder == folder ||
         (!folder.empty() && folder.starts_with(walking.folder + "/"));
}

// A path a worker may report: relative, clean, without NUL, inside the scanned folder.
bool SafeRelPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  // Refuses any spelling that cleaning would alter, such as "a//b" or "a/../b", so one file cannot
  // be stored under two paths.
  if (base::path::Clean(p) != p || p == ".") return false;
  // In a path that is already clean, ".." can stand only at the front, so these two tests are
  // enough.
  return p != ".." && !p.starts_with("../");
}

// A sidecar a worker may report: a plain name in the file's own folder.
bool SafeSidecarName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// Compares name, size and mtime without regard to order. Sorting both sides keeps duplicates
// significant, so two equal entries match only two equal entries.
bool SameSidecars(const std::vector<store::Sidecar>& a, const std::vector<store::Sidecar>& b) {
  if (a.size() != b.size()) return false;
  auto key = [](const store::Sidecar& s) { return std::tuple(s.name, s.size, s.mtime); };
  std::vector<std::tuple<std::string, int64_t, int64_t>> x, y;
  for (const auto& s : a) x.push_back(key(s));
  for (const auto& s : b) y.push_back(key(s));
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::string DirOf(std::string_view rel) { return base::path::Dir(rel); }

}  // namespace

void to_json(nlohmann::json& j, const ScanEvent& e) {
  // These four fields are always present; the ones below are left out when zero or empty, so a
  // reader must take a missing field as that value.
  j = nlohmann::json{
      {"type", e.type}, {"scan_id", e.scan_id}, {"state", e.state}, {"file_count", e.file_count}};
  if (e.probed_count != 0) j["probed_count"] = e.probed_count;
  if (!e.current_path.empty()) j["current_path"] = e.current_path;
  if (!e.current_dir.empty()) j["current_dir"] = e.current_dir;
  if (!e.error.empty()) j["error"] = e.error;
}

void to_json(nlohmann::json& j, const ScanEntry& e) {
  j = nlohmann::json{{"rel_path", e.rel_path}, {"size", e.size}, {"mtime", e.mtime}};
  if (e.inode != 0) j["inode"] = e.inode;
  if (e.prior) j["prior"] = *e.prior;
  // An absent list and an empty one mean different things: RecordEntries keeps the stored sidecars
  // when the field is missing and replaces them when the list is empty.
  if (e.sidecars) j["sidecars"] = *e.sidecars;
}

void from_json(const nlohmann::json& j, ScanEntry& e) {
  // The path is the one required field, and at() throws when it is missing. The numbers default to
  // zero, and a null prior or sidecars counts as absent.
  j.at("rel_path").get_to(e.rel_path);
  e.size = j.value("size", int64_t{0});
  e.mtime = j.value("mtime", int64_t{0});
  e.inode = j.value("inode", uint64_t{0});
  if (auto it = j.find("prior"); it != j.end() && !it->is_null()) {
    e.prior = it->get<catalogue::Prior>();
  }
  if (auto it = j.find("sidecars"); it != j.end() && !it->is_null()) {
    e.sidecars = it->get<std::vector<store::Sidecar>>();
  }
}

// The step type and the form of the id must agree. "scan:42" on a step that is not a probe gives
// {"42", ""}, "scan:42:probe:7" on a probe gives {"42", "7"}, and a mismatch or a bare "scan:"
// gives nothing.
std::optional<StepIDs> ScanStepIDs(const store::Task& t) {
  std::string_view id = t.external_id;
  if (!id.starts_with(kWalkPrefix) || id.size() == std::string_view(kWalkPrefix).size()) {
    return std::nullopt;
  }
  std::string_view rest = id.substr(std::string_view(kWalkPrefix).size());
  const size_t at = rest.find(kProbeInfix);
  if (t.step_type == "probe") {
    if (at == std::string_view::npos) return std::nullopt;
    return StepIDs{std::string(rest.substr(0, at)),
                   std::string(rest.substr(at + std::string_view(kProbeInfix).size()))};
  }
  if (at != std::string_view::npos) return std::nullopt;
  return StepIDs{std::string(rest), ""};
}

ScanService::ScanService(Repos st, std::shared_ptr<tasks::TaskService> tasks, Options options)
    : st_(std::move(st)), tasks_(std::move(tasks)), opt_(std::move(options)) {}

// The wait runs in the destructor body, before any member is destroyed, so work tracked by
// settling_ still finds the service's members intact.
ScanService::~ScanService() { settling_.Wait(); }

void ScanService::Resume(const base::Context& ctx) {
  auto unsettled = st_.scans->ListUnsettled(ctx);
  if (!unsettled) {
    base::log::Error("list unsettled scans", {{"error", unsettled.error()}});
    return;
  }
  for (const store::Scan& scan : *unsettled) {
    // Locking and settling go by library, so a scan without one is passed over.
    if (scan.library_id.empty()) continue;
    // Taken anew in each round and released at its end, so only one library is held at a time.
    std::lock_guard lock(LibraryMutex(scan.library_id));
    if (scan.state == store::kScanPending || scan.state == store::kScanRunning) {
      // Called for its side effect: it settles a scan whose walk step has ended or vanished. The
      // scan it returns is not needed here.
      if (auto walking = WalkingScan(ctx, scan.library_id); !walking) {
        base::log::Warn("settle an ended walk", {{"scan_id", scan.id}, {"error", walking.error()}});
      }
      continue;
    }
    // Re-read: settling a walk above may have counted this scan.
    auto now = st_.scans->GetByID(ctx, scan.id);
    // A scan that cannot be read again, or no longer exists, is skipped without stopping the loop.
    if (now && *now) ResumeProbes(ctx, **now);
  }
}

std::shared_ptr<ScanService> ScanService::New(Repos st, std::shared_ptr<tasks::TaskService> tasks,
                                              Options options) {
  // tasks is copied rather than moved because the follower is registered through it below.
  auto s = std::make_shared<ScanService>(std::move(st), tasks, std::move(options));
  if (tasks) {
    // The callbacks hold a weak pointer so that the queue does not keep the service alive through
    // its own follower. lock() then keeps the service alive for the length of one callback, and an
    // event that arrives after its end is ignored.
    std::weak_ptr<ScanService> weak = s;
    tasks->Queue().Follow(
        kRulesSource,
        std::make_shared<queue::FollowerFunc>(
            [weak](const base::Context& ctx, const queue::Event& e) {
              if (auto self = weak.lock()) self->StepFinished(ctx, e);
            },
            [weak](const base::Context& ctx, const std::vector<queue::Event>& events) {
              if (auto self = weak.lock()) self->StepsFinished(ctx, events);
            }));
  }
  return s;
}

std::recursive_mutex& ScanService::LibraryMutex(std::string_view library_id) {
  // mus_mu_ guards only the map and is released on return; the caller locks the library's own
  // mutex afterwards. The mutexes sit behind unique_ptr, so the returned reference stays valid
  // when other libraries are added.
  std::lock_guard lock(mus_mu_);
  auto it = library_mus_.find(library_id);
  if (it == library_mus_.end()) {
    it = library_mus_.emplace(std::string(library_id), std::make_unique<std::recursive_mutex>())
             .first;
  }
  return *it->second;
}

void ScanService::Op(const base::Context& ctx, std::string_view scan_id, std::string_view op,
                     std::string_view change) {
  // The ops sink is optional and changes are dropped without it; Record treats the events sink the
  // same way.
  if (opt_.ops) opt_.ops->Changed(ctx, scan_id, op, change);
}

void ScanService::Record(const base::Context& ctx, std::string_view kind, const store::File& f) {
  if (opt_.events) opt_.events->Record(ctx, kind, &f);
}

// Returns the library's walking scan only after comparing it with its queue step. A scan whose
// step has ended or is gone gets settled, and the store is asked again. Resume and StartFolder
// both hold the library's mutex around this call.
base::Result<std::optional<store::Scan>> ScanService::WalkingScan(const base::Context& ctx,
                                                                  std::string_view library_id) {
  // The bound keeps a scan that will not settle from looping forever. After three rounds the
  // store's answer is returned as it is.
  for (int round = 0; round < 3; ++round) {
    auto walking = st_.scans->WalkingForLibrary(ctx, library_id);
    if (!walking || !*walking) return walking;
    const store::Scan& s = **walking;
    // StartFolder inserts the scan before it knows the task id, so a scan without one is taken as
    // walking.
    if (s.task_id.empty()) return walking;
    auto task = st_.tasks->GetByID(ctx, s.task_id);
    if (!task) return std::unexpected(task.error());
    if (*task) {
      const std::string& state = (*task)->state;
      if (state != "succeeded" && state != "failed" && state != "cancelled") return walking;
      base::log::Warn("settling a scan whose walk already ended",
                      {{"scan_id", s.id}, {"task_id", s.task_id}, {"task_state", state}});
      // Rebuilds from the stored task the event that WalkFinished expects. A failed walk gets the
      // same reason as a succeeded one and differs by its state and error.
      queue::Event e;
      e.step = **task;
      e.state = state;
      e.error = (*task)->error_msg;
      e.reason = state == "cancelled" ? queue::kReasonCancelled : queue::kReasonFinished;
      WalkFinished(ctx, s.id, e);
      continue;
    }
    base::log::Warn("failing a scan whose walk step is gone",
                    {{"scan_id", s.id}, {"task_id", s.task_id}});
    // With no step left, nothing will report an end for this scan, so it is failed here and the
    // next round looks again.
    if (auto st =
            st_.scans->UpdateState(ctx, s.id, store::kScanFailed, "its walk step no longer exists");
        !st) {
      return std::unexpected(st.error());
    }
  }
  return st_.scans->WalkingForLibrary(ctx, library_id);
}

// Resolves the folder and excludes first, then, under the library's lock, either returns a scan
// that already covers the request or inserts a new one and submits its walk step.
base::Result<store::Scan> ScanService::StartFolder(const base::Context& ctx,
                                                   std::string_view library_id,
                                                   std::string_view requested) {
  if (library_id.empty()) return ErrScanNeedsLibrary.ToError();
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrap(lib.error(), "get library");
  if (!*lib) return base::WithDetail(ErrLibraryNotFound, library_id);
  const store::Library& library = **lib;
  const std::string library_dir = pathmap::Join(opt_.media_root, library.path);
  auto folder = ScanFolder(library_dir, requested);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> excludes = RebaseExcludes(library_dir, library.excludes);
  // A whole-library scan keeps all rebased excludes, while a folder scan needs them relative to
  // its own root because the walk starts there.
  if (!folder->empty()) {
    auto kept = FolderExcludes(*folder, excludes);
    if (!kept) return std::unexpected(kept.error());
    excludes = std::move(*kept);
  }

  // Starts of one library are serialised here; the store's one-walking-scan index guards
  // coordinators that share a database.
  std::lock_guard lock(LibraryMutex(library_id));
  auto walking = WalkingScan(ctx, library_id);
  if (!walking) return std::unexpected(walking.error());
  if (*walking) {
    // While "a" is walking, a request for "a/b" gets the running scan back, but a request for "b"
    // is refused as busy even though the two do not overlap.
    if (Covers(**walking, *folder)) return **walking;
    const std::string what =
        (*walking)->folder.empty() ? "the whole library" : base::Quote((*walking)->folder);
    return base::Error(fmt::format("{}: a scan of {} is running; ask again when it finishes",
                                   ErrScanBusy.ToError().Message(), what),
                       ErrScanBusy.ToError());
  }
  // Only a whole-library request looks at scans still probing, so a folder scan may start while an
  // earlier scan's probes are out.
  if (folder->empty()) {
    // ResumeProbes is called before the folder is tested, so an active folder scan is also checked
    // and settled, although it never satisfies a whole-library request.
    auto active = st_.scans->ActiveForLibrary(ctx, library_id);
    if (!active) return std::unexpected(active.error());
    // A scan still probing covers the request; one none of whose probes is out any more cannot
    // progress: it is settled from its steps, and the library is scanned anew.
    if (*active && !ResumeProbes(ctx, **active) && (*active)->folder.empty()) return **active;
  }

  store::Scan scan;
  scan.id = base::NewUUID();
  scan.root = library.path;
  scan.library_id = std::string(library_id);
  scan.folder = *folder;
  scan.state = store::kScanPending;
  scan.created_at = scan.updated_at = opt_.now();
  // The row must exist before the step is submitted: the step's name carries the scan id, and
  // RecordEntries fails when it cannot find the scan.
  if (auto st = st_.scans->Insert(ctx, scan); !st) return base::Wrap(st.error(), "insert scan");

  nlohmann::json params = {{"excludes", excludes}};
  std::string dst;
  const std::string& out_root = library.EffectiveOutputRoot();
  if (folder->empty() && !out_root.empty()) {
    // Only the total matters, so a page of one row is enough.
    auto live = st_.files->ListByLibrary(ctx, library_id, 1, 0);
    if (!live) {
      base::log::Warn("count library files",
                      {{"library_id", std::string(library_id)}, {"error", live.error()}});
    } else if (live->total == 0) {
      // A library with no files asks the walk to reattach; one that has files passes the time of
      // its newest file in the journal parameter instead. If either lookup fails, the walk is
      // submitted without the extra parameter and without a destination.
      params["reattach"] = true;
      dst = out_root;
    } else {
      auto newest = st_.files->NewestCreatedAt(ctx, library_id);
      if (!newest) {
        base::log::Warn("newest library file",
                        {{"library_id", std::string(library_id)}, {"error", newest.error()}});
      } else if (*newest > base::Time{}) {
        const int64_t since = base::UnixSeconds(*newest);
        if (since > 0) {
          params["journal"] = {{"library_id", std::string(library_id)}, {"since", since}};
          dst = out_root;
        }
      }
    }
  }

  queue::Step step;
  step.source = kRulesSource;
  // The same string serves as id and group; Cancel depends on the group having this name.
  step.external_id = step.group = kWalkPrefix + scan.id;
  step.step_type = "scan";
  step.op_version = 1;
  step.slot = "light";
  step.title = "Scan: " + library.name + (folder->empty() ? "" : " / " + *folder);
  step.params = params.dump();
  step.src_path = folder->empty() ? library_dir : pathmap::Join(library_dir, *folder);
  step.dst_path = dst;
  // Every step stays below its library.
  if (!base::path::Within(library_dir, step.src_path)) {
    (void)st_.scans->UpdateState(ctx, scan.id, store::kScanFailed, "the folder is outside");
    return base::Errorf("submit scan: {} is outside the library", base::Quote(step.src_path));
  }
  std::vector<queue::Step> steps{step};
  auto submitted = tasks_->Queue().Submit(ctx, steps);
  // The scan row is already stored, so a refused submission also marks it failed rather than
  // leaving it pending with no step behind it.
  if (!submitted) {
    (void)st_.scans->UpdateState(ctx, scan.id, store::kScanFailed, submitted.error().Message());
    return base::Wrap(submitted.error(), "submit scan");
  }
  if (submitted->size() == 1) {
    scan.task_id = (*submitted)[0].task.id;
    // The step is already queued, so a failed write is only logged. The returned scan still
    // carries the task id, while WalkingScan will treat the stored one as walking.
    if (auto st = st_.scans->SetTask(ctx, scan.id, scan.task_id); !st) {
      base::log::Warn("set scan task", {{"scan_id", scan.id}, {"error", st.error()}});
    }
  }
  Op(ctx, scan.id, kOpFileScan, kOpCreated);
  return scan;
}

base::Status ScanService::RecordEntries(const base::Context& ctx, std::string_view task_id,
                                        std::string_view worker_id,
                                        const std::vector<ScanEntry>& entries) {
  auto task = st_.tasks->GetByID(ctx, task_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return ErrTaskNotFound.ToError();
  const store::Task& t = **task;
  // The report must come from the worker that holds the task now. One that lost the task, or
  // reports after it ended, is refused before anything is written.
  if (t.worker_id != worker_id || (t.state != "assigned" && t.state != "running")) {
    return ErrJobNotOwned.ToError();
  }
  auto ids = ScanStepIDs(t);
  if (!ids) return base::Errorf("task {} is not a scan", task_id);
  // Every entry is checked before the first write, so one bad path or sidecar name refuses the
  // whole batch.
  for (const ScanEntry& e : entries) {
    if (!SafeRelPath(e.rel_path)) {
      return base::Error(
          fmt::format("{}: {}", ErrUnsafeEntry.ToError().Message(), base::Quote(e.rel_path)),
          ErrUnsafeEntry.ToError());
    }
    for (const store::Sidecar& sc : e.sidecars.value_or(std::vector<store::Sidecar>{})) {
      if (!SafeSidecarName(sc.name)) {
        return base::Error(fmt::format("{}: sidecar {} of {}", ErrUnsafeEntry.ToError().Message(),
                                       base::Quote(sc.name), base::Quote(e.rel_path)),
                           ErrUnsafeEntry.ToError());
      }
    }
  }
  auto got = st_.scans->GetByID(ctx, ids->scan_id);
  if (!got) return std::unexpected(got.error());
  if (!*got) return base::Errorf("scan {} not found", base::Quote(ids->scan_id));
  const store::Scan scan = **got;
  // The first report moves the scan to running, even when it brings no entries.
  if (scan.state == store::kScanPending) {
    if (auto st = st_.scans->UpdateState(ctx, scan.id, store::kScanRunning, ""); !st) return st;
    Publish({.type = kScanProgress, .scan_id = scan.id, .state = store::kScanRunning});
  }
  // Past this point the batch has at least one entry, which paths.back() below relies on.
  if (entries.empty()) return base::Ok();

  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const ScanEntry& e : entries) {
    // Workers report paths relative to the scanned folder, but files are stored relative to the
    // library: in a scan of "a", "b/c.mkv" becomes "a/b/c.mkv".
    paths.push_back(scan.folder.empty() ? e.rel_path : base::path::Join({scan.folder, e.rel_path}));
  }
  // Read before the upsert, because the comparison further down needs the old size, time and
  // sidecars.
  auto existing = st_.files->GetByPaths(ctx, scan.library_id, paths);
  if (!existing) return std::unexpected(existing.error());

  std::string output_root;
  // The library is read at most once, and only if some entry has a prior. If that fails, the root
  // stays empty and ReattachOutputs restores signatures but no outputs.
  for (const ScanEntry& e : entries) {
    if (!e.prior) continue;
    if (auto lib = st_.libraries->GetByID(ctx, scan.library_id); lib && *lib) {
      output_root = (*lib)->EffectiveOutputRoot();
    }
    break;
  }

  const base::Time now = opt_.now();
  // row points into existing and adopted into entries, so neither container may change while the
  // plan is in use.
  struct Planned {
    store::File file;
    const store::File* row = nullptr;
    const catalogue::Prior* adopted = nullptr;
  };
  std::vector<Planned> plan;
  plan.reserve(entries.size());
  std::set<std::string> taken;  // prior ids adopted by this batch
  for (size_t i = 0; i < entries.size(); ++i) {
    const ScanEntry& e = entries[i];
    Planned p;
    store::File& f = p.file;
    // A fresh id is the default. A path already stored keeps its row's id, and a new path may take
    // over the id in its prior.
    f.id = base::NewUUID();
    f.scan_id = f.first_seen_scan_id = scan.id;
    f.library_id = scan.library_id;
    f.rel_path = paths[i];
    f.size = e.size;
    f.mtime = base::FromUnix(e.mtime);
    f.inode = e.inode;
    f.sidecars = e.sidecars;
    f.created_at = now;
    if (auto it = existing->find(paths[i]); it != existing->end()) {
      p.row = &it->second;
      f.id = p.row->id;
      if (!f.sidecars) f.sidecars = p.row->sidecars;
    } else if (e.prior) {
      const std::string& pid = e.prior->id;
      auto parsed = base::ParseUUID(pid);
      // The prior's id must already be in the exact form that parsing gives back, and must not be
      // used in this batch or by a stored file. If two entries carry the same id, the first gets
      // it and the second keeps its fresh one, as does an entry whose lookup fails.
      if (parsed && *parsed == pid && !taken.contains(pid)) {
        auto owner = st_.files->GetByID(ctx, pid);
        if (owner && !*owner) {
          f.id = pid;
          p.adopted = &*e.prior;
          taken.insert(pid);
        }
      }
    }
    plan.push_back(std::move(p));
  }
  std::vector<store::File> rows;
  rows.reserve(plan.size());
  for (const Planned& p : plan) rows.push_back(p.file);
  // The rows are written before anything is reattached or journalled, since both refer to files by
  // these ids.
  if (auto st = st_.scan_writes->UpsertBatch(ctx, rows); !st) return st;

  // The events of a run of entries of one kind are journalled together, in the entries' order.
  std::vector<const store::File*> run;
  std::string_view run_kind;
  // For kinds new, new, changed, new this makes three calls, with two, one and one files. An
  // unchanged entry does not break a run. The run holds pointers into plan, which must not grow
  // any more.
  auto flush = [&] {
    if (!run.empty() && opt_.events) opt_.events->RecordMany(ctx, run_kind, run);
    run.clear();
  };
  for (size_t i = 0; i < plan.size(); ++i) {
    const Planned& p = plan[i];
    if (p.adopted) {
      // Events of earlier entries go out before this file's outputs are reattached, which keeps
      // the order of the batch.
      flush();
      ReattachOutputs(ctx, p.file, *p.adopted, output_root);
    }
    const ScanEntry& e = entries[i];
    std::string_view kind;
    if (!p.row || p.row->deleted_at) {
      // A row marked deleted counts as new when its path is reported again, although it keeps its
      // id.
      kind = journal::kKindNew;
    } else if (p.row->size != e.size || base::UnixSeconds(p.row->mtime) != e.mtime) {
      // The stored time is compared in whole seconds, the unit in which the entry reports it.
      kind = journal::kKindChanged;
    } else if (e.sidecars && !SameSidecars(*e.sidecars, p.row->sidecars.value_or(
                                                            std::vector<store::Sidecar>{}))) {
      // Sidecars are compared only if the entry reports them. A stored row without a list counts
      // as having an empty one, so reporting an empty list for it is no change.
      kind = journal::kKindChanged;
    }
    if (kind.empty()) continue;
    if (kind != run_kind) flush();
    run_kind = kind;
    run.push_back(&p.file);
  }
  flush();

  const int64_t n = static_cast<int64_t>(entries.size());
  if (auto st = st_.scans->IncrFileCount(ctx, scan.id, n); !st) return st;
  const std::string last = paths.back();
  const std::string dir = DirOf(last);
  // The detail only shows where the walk is, so failing to store it does not fail the report.
  if (auto st = st_.scans->SetDetail(ctx, scan.id, dir); !st) {
    base::log::Warn("set scan detail", {{"scan_id", scan.id}, {"error", st.error()}});
  }
  // The published count is the one read at the start of this call plus this batch; it is not read
  // back from the store.
  Publish({.type = kScanFile,
           .scan_id = scan.id,
           .state = store::kScanRunning,
           .file_count = scan.file_count + n,
           .current_path = last,
           .current_dir = dir});
  Op(ctx, scan.id, kOpFileScan, kOpProgress);
  return base::Ok();
}

void ScanService::ReattachOutputs(const base::Context& ctx, const store::File& f,
                                  const catalogue::Prior& prior, const std::string& output_root) {
  // A prior without a positive content version counts as version 1. The same number goes on the
  // file and on each output, tying the outputs to that content.
  const int64_t version = prior.content_version > 0 ? prior.content_version : 1;
  if (auto st = st_.files->SetSignature(ctx, f.id, prior.signature, version); !st) {
    base::log::Warn("reattach file signature", {{"file_id", f.id}, {"error", st.error()}});
    // Outputs refer to the content version, so none are restored if the file's own version could
    // not be stored.
    return;
  }
  if (!st_.file_outputs || output_root.empty()) return;
  for (const catalogue::PriorOutput& o : prior.outputs) {
    // Skips outputs whose operation and version the catalogue does not know.
    if (!catalogue::Lookup(o.op, o.v).second) continue;
    store::FileOutput out;
    out.file_id = f.id;
    out.library_id = f.library_id;
    out.content_version = version;
    out.operation = o.op;
    out.op_version = o.v;
    out.output_root = output_root;
    out.bytes = o.bytes;
    out.created_at = opt_.now();
    // A failed output is logged and the loop goes on, so the others are still restored.
    if (auto st = st_.file_outputs->Upsert(ctx, out); !st) {
      base::log::Warn("reattach file output",
                      {{"file_id", f.id}, {"operation", o.op}, {"error", st.error()}});
    }
  }
}

base::Result<std::optional<store::Scan>> ScanService::Get(const base::Context& ctx,
                                                          std::string_view id) {
  auto s = st_.scans->GetByID(ctx, id);
  if (!s) return base::Wrap(s.error(), "get scan");
  return s;
}

base::Result<std::vector<store::Scan>> ScanService::List(const base::Context& ctx) {
  return st_.scans->List(ctx);
}

base::Result<store::FilePage> ScanService::ListFiles(const base::Context& ctx, std::string_view id,
                                                     int64_t limit, int64_t offset) {
  return st_.file_listings->ListByScan(ctx, id, limit, offset);
}

base::Status ScanService::Delete(const base::Context& ctx, std::string_view id) {
  auto s = st_.scans->GetByID(ctx, id);
  if (!s) return base::Wrap(s.error(), "get scan");
  // Deleting a scan that does not exist succeeds, so the call can be repeated.
  if (!*s) return base::Ok();
  const store::Scan& scan = **s;
  // The checks below go by library, so a scan without one is deleted whatever its state.
  if (!scan.library_id.empty()) {
    auto active = st_.scans->ActiveForLibrary(ctx, scan.library_id);
    if (!active) return std::unexpected(active.error());
    auto latest = st_.scans->GetLatestCompletedForLibrary(ctx, scan.library_id);
    if (!latest) return std::unexpected(latest.error());
    if ((*active && (*active)->id == scan.id) || (*latest && (*latest)->id == scan.id) ||
        scan.state == store::kScanPending || scan.state == store::kScanRunning) {
      return base::Error(fmt::format("{}: the active or latest scan of a library cannot be deleted",
                                     ErrScanInUse.ToError().Message()),
                         ErrScanInUse.ToError());
    }
  }
  return st_.scans->Delete(ctx, id);
}

// Returns true once the queue has accepted the cancellation. The scan's own state is not changed
// here.
bool ScanService::Cancel(const base::Context& ctx, std::string_view id) {
  auto s = st_.scans->GetByID(ctx, id);
  if (!s || !*s) return false;
  const store::Scan& scan = **s;
  if (scan.state == store::kScanFailed || scan.state == store::kScanCancelled) return false;
  // A completed walk can still be cancelled while probes are out: with 3 of 10 done it goes on,
  // with 10 of 10 or 0 of 0 there is nothing left to cancel.
  if (scan.state == store::kScanCompleted && scan.probe_done >= scan.probe_total) return false;
  auto cancelled =
      tasks_->Queue().CancelGroup(ctx, kRulesSource, kWalkPrefix + scan.id, "cancelled by user");
  if (!cancelled) {
    base::log::Warn("cancel scan group", {{"scan_id", scan.id}, {"error", cancelled.error()}});
    return false;
  }
  return true;
}

}  // namespace salverin::api::scans

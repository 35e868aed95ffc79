/*
 * Checks library settings, stores them and answers with the records. A folder below the media root
 * is stored relative to it by StoredPath and joined to it again by Absolute on the way out. Create
 * and Update run their checks before they write, and call workers::EnsureShare only once the
 * record is stored. The two setters behind Change write one field each and reply through Get. A
 * missing library is an empty optional from Get, Change and the setters, but ErrLibraryNotFound
 * from Update and Delete.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "salverin/api/libraries/libraries.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::libraries {

// Covers the three refusals that come from bad settings. ErrLibraryNotFound is not among them, so
// callers must test for a missing library separately.
bool IsInvalid(const base::Error& err) {
  return base::Is(err, ErrInvalid) || base::Is(err, ErrOutputRootInvalid) ||
         base::Is(err, ErrOutsideMediaRoot);
}

namespace {

base::Status CheckAutoScan(const Settings& s) {
  // The interval counts only while auto scan is on: with it off, any value passes and is stored,
  // even 0.
  if (s.auto_scan_enabled && s.scan_interval_s < kMinScanIntervalS) {
    return base::Error(
        fmt::format("scan_interval_s must be at least {} when auto_scan_enabled is true, got {}",
                    kMinScanIntervalS, s.scan_interval_s),
        ErrInvalid.ToError());
  }
  return base::Ok();
}

// A chosen output root is absolute and already in its clean form; empty clears it.
base::Status CheckOutputRoot(std::string_view root) {
  if (root.empty()) return base::Ok();
  // Comparing with the cleaned form refuses a path instead of silently rewriting it: "/media//out"
  // is an error, not "/media/out".
  if (root.front() != '/' || pathmap::Clean(root) != root) return ErrOutputRootInvalid;
  return base::Ok();
}

}  // namespace

LibraryService::LibraryService(LibraryRepos st, std::string media_root, base::NowFunc now,
                               MediaFolders folders)
    : st_(std::move(st)),
      media_root_(std::move(media_root)),
      now_(std::move(now)),
      folders_(std::move(folders)) {}

// Resolves the path to an absolute folder, then accepts it if one of the media folders contains
// it. With no MediaFolders function set, every path passes.
base::Status LibraryService::CheckFolder(const base::Context& ctx, std::string_view path) const {
  if (!folders_) return base::Ok();
  // Lexically, as every coordinator path check: "../etc" below the media root is /etc.
  const std::string folder = !path.empty() && path.front() == '/'
                                 ? pathmap::Clean(path)
                                 : pathmap::Join(media_root_.empty() ? "/" : media_root_, path);
  auto roots = folders_(ctx);
  // A failure to list the media folders is passed on as its own error, so it is not mistaken for a
  // folder outside them.
  if (!roots) return base::Wrap(roots.error(), "media folders");
  for (const std::string& root : *roots) {
    const std::string r = pathmap::Clean(root);
    // A root that is empty, relative or "/" is skipped. A "/" entry would otherwise admit every
    // absolute path; if it is the only entry, every folder is refused.
    if (r.empty() || r.front() != '/' || r == "/") continue;
    if (pathmap::Below(r, folder)) return base::Ok();
  }
  return ErrOutsideMediaRoot;
}

// With media root "/media", "/media/films" is stored as "films". A path outside the root, or any
// path while the media root is empty, is stored in its cleaned form with a warning. An empty path
// skips Clean and stays empty.
std::string LibraryService::StoredPath(std::string_view path) const {
  const std::string clean = path.empty() ? std::string() : pathmap::Clean(path);
  auto [rel, inside] = pathmap::Relativize(pathmap::Clean(media_root_), clean);
  if (inside && !media_root_.empty()) return rel;
  base::log::Warn("library path is not under MEDIA_ROOT; storing as-is",
                  {{"path", std::string(path)}, {"media_root", media_root_}});
  return clean;
}

// The relative form never leaves the service: Create, Get, List and Update all pass their records
// through here. Because the join happens on reading, relative paths follow a changed media root
// without a rewrite of the store.
store::Library LibraryService::Absolute(store::Library l) const {
  l.path = pathmap::Join(media_root_, l.path);
  return l;
}

base::Result<store::Library> LibraryService::Create(const base::Context& ctx, const Settings& s) {
  if (auto st = CheckAutoScan(s); !st) return std::unexpected(st.error());
  if (auto st = CheckFolder(ctx, s.path); !st) return std::unexpected(st.error());
  store::Library l;
  l.id = base::NewUUID();
  l.name = s.name;
  l.path = StoredPath(s.path);
  l.excludes = s.excludes;
  l.auto_scan_enabled = s.auto_scan_enabled;
  l.scan_interval_s = s.scan_interval_s;
  // Both times come from one clock reading, cut to whole seconds, so a new library has equal
  // created_at and updated_at.
  l.created_at = l.updated_at = std::chrono::floor<std::chrono::seconds>(now_());
  if (auto st = st_.libraries->Insert(ctx, l); !st) return base::Wrap(st.error(), "create library");
  // This needs the path as stored, together with the media root, so it must run before the return
  // below moves the record and makes its path absolute.
  workers::EnsureShare(ctx, {.libraries = st_.libraries, .step_limits = st_.step_limits},
                       media_root_, l);
  return Absolute(std::move(l));
}

base::Result<std::optional<store::Library>> LibraryService::Get(const base::Context& ctx,
                                                                std::string_view id) {
  auto l = st_.libraries->GetByID(ctx, id);
  if (!l) return std::unexpected(l.error());
  // An unknown id is a success with no value; only a failed read is an error.
  if (!*l) return std::optional<store::Library>();
  return std::optional<store::Library>(Absolute(std::move(**l)));
}

base::Result<std::vector<store::Library>> LibraryService::List(const base::Context& ctx) {
  auto list = st_.libraries->List(ctx);
  if (!list) return std::unexpected(list.error());
  for (store::Library& l : *list) l = Absolute(std::move(l));
  return list;
}

// Replaces every setting with the given one, so a caller must send the full set, not only what
// changed. The record is read first, which lets fields outside Settings, such as created_at, keep
// their stored values.
base::Result<store::Library> LibraryService::Update(const base::Context& ctx, std::string_view id,
                                                    const Settings& s) {
  if (auto st = CheckAutoScan(s); !st) return std::unexpected(st.error());
  if (auto st = CheckFolder(ctx, s.path); !st) return std::unexpected(st.error());
  auto found = st_.libraries->GetByID(ctx, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    return base::Error(fmt::format("library {} not found", id), ErrLibraryNotFound.ToError());
  }
  store::Library l = std::move(**found);
  l.name = s.name;
  l.path = StoredPath(s.path);
  l.excludes = s.excludes;
  l.auto_scan_enabled = s.auto_scan_enabled;
  l.scan_interval_s = s.scan_interval_s;
  if (auto st = st_.libraries->Update(ctx, l); !st) return base::Wrap(st.error(), "update library");
  workers::EnsureShare(ctx, {.libraries = st_.libraries, .step_limits = st_.step_limits},
                       media_root_, l);
  // The store moved updated_at: the reply shows the record as stored.
  auto stored = st_.libraries->GetByID(ctx, id);
  if (!stored) return std::unexpected(stored.error());
  // The library can be deleted between the write and this second read, hence the second not-found
  // check.
  if (!*stored) {
    return base::Error(fmt::format("library {} not found", id), ErrLibraryNotFound.ToError());
  }
  return Absolute(std::move(**stored));
}

// Changes either value or both. With neither given, nothing is read or written and the result is
// an empty optional, just as for an unknown id.
base::Result<std::optional<store::Library>> LibraryService::Change(
    const base::Context& ctx, std::string_view id, std::optional<bool> opt_out,
    std::optional<std::string> output_root) {
  // The output root is checked before the opt-out is written, so a refused root leaves both values
  // as they were. An empty root means clearing it and needs no folder check.
  if (output_root) {
    if (auto st = CheckOutputRoot(*output_root); !st) return std::unexpected(st.error());
    if (!output_root->empty()) {
      if (auto st = CheckFolder(ctx, *output_root); !st) return std::unexpected(st.error());
    }
  }
  std::optional<store::Library> out;
  if (opt_out) {
    auto changed = SetClientWorkflowsOptOut(ctx, id, *opt_out);
    // An error or an unknown id ends the change here, before the output root is tried.
    if (!changed || !*changed) return changed;
    out = std::move(*changed);
  }
  if (output_root) return SetOutputRoot(ctx, id, *output_root);
  return out;
}

base::Result<std::optional<store::Library>> LibraryService::SetClientWorkflowsOptOut(
    const base::Context& ctx, std::string_view id, bool opt_out) {
  auto changed = st_.libraries->SetClientWorkflowsOptOut(ctx, id, opt_out);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::optional<store::Library>();
  return Get(ctx, id);
}

base::Result<std::optional<store::Library>> LibraryService::SetOutputRoot(const base::Context& ctx,
                                                                          std::string_view id,
                                                                          std::string_view root) {
  // Change has already made these checks, but a direct call must meet the same rules.
  if (auto st = CheckOutputRoot(root); !st) return std::unexpected(st.error());
  if (!root.empty()) {
    if (auto st = CheckFolder(ctx, root); !st) return std::unexpected(st.error());
  }
  auto changed = st_.libraries->SetOutputRoot(ctx, id, root);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::optional<store::Library>();
  return Get(ctx, id);
}

base::Status LibraryService::Delete(const base::Context& ctx, std::string_view id) {
  auto found = st_.libraries->GetByID(ctx, id);
  if (!found) return std::unexpected(found.error());
  // The lookup comes first so that an unknown id is reported as ErrLibraryNotFound before any
  // delete is tried.
  if (!*found) return ErrLibraryNotFound;
  return st_.libraries->Delete(ctx, id);
}

base::Result<std::map<std::string, store::LibraryCompactStats>> LibraryService::StatsAll(
    const base::Context& ctx) {
  auto stats = st_.file_listings->StatsByLibraries(ctx, {});
  if (!stats) return std::unexpected(stats.error());
  auto queues = st_.library_queues->QueueCountsByLibrary(ctx, now_());
  if (!queues) return std::unexpected(queues.error());
  // Only libraries present in the listing statistics are returned. One without queue counts keeps
  // the queue value it came with, and counts for an id without statistics are dropped.
  for (auto& [id, s] : *stats) {
    if (auto it = queues->find(id); it != queues->end()) s.queue = it->second;
  }
  return stats;
}

base::Result<store::LibraryStats> LibraryService::Stats(const base::Context& ctx,
                                                        std::string_view id) {
  return st_.file_listings->StatsByLibrary(ctx, id);
}

base::Result<std::vector<store::BrowseItem>> LibraryService::Browse(const base::Context& ctx,
                                                                    std::string_view id,
                                                                    std::string_view prefix) {
  std::string folder(prefix);
  // "films" and "films/" thus ask the store for the same folder, while an empty prefix stays empty
  // and does not turn into "/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return st_.file_listings->BrowseByLibrary(ctx, id, folder);
}

}  // namespace salverin::api::libraries

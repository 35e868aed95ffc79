/*
 * Pairs the server's libraries with those of the Salverin farm, keeps each pair in step and
 * translates folders between the two file trees. Library paths get the media root in front and
 * then go through a map, either the configured override or one derived from libraries already
 * linked. Create, Link and Reconcile all end in SetLink, which stores the pair before it sends the
 * workflow opt-out; Updated and Deleted carry later changes to the farm. The last error of each
 * library is kept under mu_ for Status to report.
 */
#include "kavrin/services/linker/linker.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::linker {

namespace {

// A new farm library is scanned this often unless the library sets its own interval.
constexpr int64_t kDefaultScanHours = 6;

// Names compared ignoring case: both sides mapped to upper then lower case, which folds the
// letters whose lower forms differ (such as the long s) onto one.
std::string Fold(std::string_view s) { return base::text::ToLower(base::text::ToUpper(s)); }

bool SameNameIgnoringCase(std::string_view a, std::string_view b) { return Fold(a) == Fold(b); }

bool JobOff(const store::Library& lib, const std::string& kind) {
  auto it = lib.options.jobs.find(kind);
  // Only an entry with the mode "off" counts; a job kind that the library doesn't mention is not
  // off.
  return it != lib.options.jobs.end() && it->second.mode == "off";
}

// The library takes no client workflows when both its thumbnails and its chapter images are off.
bool OptOut(const store::Library& lib) {
  return JobOff(lib, "thumbnails") && JobOff(lib, "chapters");
}

// Whether the last elements of the server folder and the farm folder are the same name; never
// for a server folder that is the root.
bool SameLeaf(std::string_view server_folder, std::string_view farm_path) {
  // "/media/Films/" and "/mnt/nas/Films" both end in "Films" and match. Case counts here, unlike
  // in the comparison of library names.
  std::string leaf = base::path::Base(base::path::Clean(server_folder));
  if (leaf == "/" || leaf == ".") return false;
  return leaf == base::path::Base(base::path::Clean(farm_path));
}

// The first farm library not in claimed that matches the library: the same folder through the
// map, else the only one with the same last folder name, else the first with the same name
// ignoring case.
const farmclient::Library* MatchRemote(const std::string& server_folder, const sharepath::Map& map,
                                       const std::vector<farmclient::Library>& remotes,
                                       const store::Library& lib,
                                       const std::set<std::string, std::less<>>& claimed) {
  // Passing over claimed entries keeps two server libraries from being matched to the same farm
  // library.
  auto free = [&](const farmclient::Library& r) { return !claimed.contains(r.id); };
  if (auto farm = map.ToSalverin(server_folder)) {
    for (const auto& r : remotes) {
      if (free(r) && base::path::Clean(r.path) == *farm) return &r;
    }
  }
  const farmclient::Library* leaf = nullptr;
  int leaves = 0;
  for (const auto& r : remotes) {
    if (free(r) && SameLeaf(server_folder, r.path)) {
      leaf = &r;
      ++leaves;
    }
  }
  // Two farm folders that both end in "Films" don't tell which one is meant, so the leaf decides
  // only when it is unique; otherwise the names are compared.
  if (leaves == 1) return leaf;
  for (const auto& r : remotes) {
    if (free(r) && SameNameIgnoringCase(r.name, lib.name)) return &r;
  }
  return nullptr;
}

template <typename J>
void PutMap(J& j, const char* key, const std::optional<sharepath::Map>& m) {
  // Without a map the key is left out of the report and not written as null.
  if (!m) return;
  J one = J::object();
  one["kavrin"] = m->kavrin;
  one["salverin"] = m->salverin;
  j[key] = std::move(one);
}

}  // namespace

std::string LocalPath(std::string_view media_root, const store::Library& lib) {
  // The added slash makes "Films" and "/Films" the same folder, /media/Films under a media root of
  // /media.
  return base::path::Join({media_root, base::path::Clean("/" + lib.path)});
}

base::Result<std::string> ToSalverin(const sharepath::Map& map, std::string_view media_root,
                                     std::string_view path) {
  // path is taken as relative to the media root, like a library's path. A full server path would
  // get the root twice: /media/Films would turn into /media/media/Films.
  std::string local = base::path::Join({media_root, base::path::Clean("/" + std::string(path))});
  return map.ToSalverin(local);
}

Derived DerivedMap(const std::vector<store::Library>& libraries, std::string_view media_root) {
  std::optional<sharepath::Map> fixed;
  for (const store::Library& lib : libraries) {
    // Libraries without a link or without a stored farm folder say nothing about the map and are
    // passed over.
    if (!lib.Linked() || !lib.salverin_path || lib.salverin_path->empty()) continue;
    auto pair = sharepath::Derive(LocalPath(media_root, lib), *lib.salverin_path);
    if (!pair) continue;
    if (!fixed) {
      fixed = *pair;
      continue;
    }
    if (*pair != *fixed) {
      // On a conflict the first map is returned along with the error. Map goes on translating with
      // it, while Status shows the error to the user.
      return Derived{
          *fixed, base::WithDetail(
                      sharepath::ErrInvalidMapping,
                      fmt::format("{} maps {} to {} but another library maps {} to {}", lib.name,
                                  pair->kavrin, pair->salverin, fixed->kavrin, fixed->salverin))};
    }
  }
  // When no library gives a pair, the result is a zero map without an error; callers tell it by
  // IsZero.
  return Derived{fixed.value_or(sharepath::Map{}), std::nullopt};
}

void to_json(nlohmann::ordered_json& j, const LibraryStatus& s) {
  // An ordered_json keeps its keys in the order in which they are set here, so moving a line
  // changes the output.
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["path"] = s.path;
  if (!s.salverin_id.empty()) j["salverin_id"] = s.salverin_id;
  if (!s.salverin_path.empty()) j["salverin_path"] = s.salverin_path;
  if (!s.expected_path.empty()) j["expected_path"] = s.expected_path;
  j["salverin_owned"] = s.owned;
  j["state"] = s.state;
  if (!s.detail.empty()) j["detail"] = s.detail;
}

void to_json(nlohmann::ordered_json& j, const RemoteLibrary& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["path"] = r.path;
  if (!r.kavrin_path.empty()) j["kavrin_path"] = r.kavrin_path;
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["configured"] = r.configured;
  j["builtin"] = r.builtin;
  j["reachable"] = r.reachable;
  if (!r.error.empty()) j["error"] = r.error;
  j["media_root"] = r.media_root;
  PutMap(j, "override_map", r.override_map);
  PutMap(j, "derived_map", r.derived_map);
  if (!r.map_error.empty()) j["map_error"] = r.map_error;
  // Made an array before the loop, so that an empty list is written as [] and not as null.
  j["libraries"] = nlohmann::ordered_json::array();
  for (const auto& l : r.libraries) j["libraries"].push_back(l);
  j["unlinked_salverin"] = nlohmann::ordered_json::array();
  for (const auto& u : r.unlinked) j["unlinked_salverin"].push_back(u);
}

Linker::Linker(store::Libraries libraries, Options opts)
    : libraries_(std::move(libraries)), opts_(std::move(opts)) {}

void Linker::SetError(std::string_view library_id, const base::Status& st) {
  std::lock_guard l(mu_);
  // Success removes the entry, so the map holds only libraries whose last attempt failed, and
  // Error reads a missing entry as no error.
  if (st) {
    if (auto it = errors_.find(library_id); it != errors_.end()) errors_.erase(it);
    return;
  }
  errors_.insert_or_assign(std::string(library_id), st.error().Message());
}

std::string Linker::Error(std::string_view library_id) {
  std::lock_guard l(mu_);
  auto it = errors_.find(library_id);
  // The text is copied while the lock is held, since a SetError on another thread may erase the
  // entry right afterwards.
  return it == errors_.end() ? std::string() : it->second;
}

void Linker::Changed() {
  if (opts_.on_change) opts_.on_change();
}

sharepath::Map Linker::Map(const base::Context& ctx) {
  if (!opts_.override_map.IsZero()) return opts_.override_map;
  auto libs = libraries_.ListLibraries(ctx);
  // A store failure looks the same to callers as having no map: they get a zero map and not the
  // error.
  if (!libs) return {};
  return DerivedMap(*libs, opts_.media_root).map;
}

std::string Linker::ScanHeld(const base::Context& ctx) {
  if (!opts_.api) return "";
  auto workers = opts_.api->Workers(ctx);
  // A farm that can't be asked gives no message, the same as one that is scanning.
  if (!workers) return "";
  int enabled = 0;
  int64_t free = -1;
  for (const farmclient::Worker& w : *workers) {
    if (!w.enabled) continue;
    ++enabled;
    // One enabled worker without disk pressure is enough for scanning to go on, so there is
    // nothing to report.
    if (std::ranges::find(w.unavailable, "disk_pressure") == w.unavailable.end()) return "";
    // Keeps the largest free space of the held workers: with 2.5e9 and 4e9 bytes the message says
    // 4.0 GB. A negative count is shown as 0.0.
    free = std::max(free, w.disk_free_bytes);
  }
  if (enabled == 0) return "";
  return fmt::format(
      "No library is scanned now: the data disk of {} is nearly full ({:.1f} GB free). Free "
      "some space there and scanning starts again.",
      enabled == 1 ? "the farm's worker" : "every farm worker",
      static_cast<double>(std::max<int64_t>(free, 0)) / 1e9);
}

bool Linker::InMediaRoot(const base::Context& ctx, std::string_view folder) {
  auto inside = [&](std::string_view root) {
    std::string r = base::path::Clean(root);
    // A root of "/" would contain every folder and so test nothing; it counts as containing none.
    if (r == "/" || r == ".") return false;
    // The slash keeps /media2 from passing as part of /media, while /media itself does count as
    // inside.
    return folder == r || folder.starts_with(r + "/");
  };
  const std::string root = base::path::Clean(opts_.media_root.empty() ? "/" : opts_.media_root);
  // With a media root of "/" the folders of the libraries take over as the permitted places.
  if (root != "/") return inside(root);
  auto libs = libraries_.ListLibraries(ctx);
  // When the libraries can't be listed the answer is no, so SetOutputFolder refuses the folder.
  if (!libs) return false;
  return std::ranges::any_of(
      *libs, [&](const store::Library& lib) { return inside(LocalPath(opts_.media_root, lib)); });
}

base::Result<std::vector<std::string>> Linker::FarmFolders(const base::Context& ctx) {
  const std::string root = base::path::Clean(opts_.media_root.empty() ? "/" : opts_.media_root);
  std::vector<std::string> local;
  if (root != "/") {
    local.push_back(root);
  } else {
    auto libs = libraries_.ListLibraries(ctx);
    if (!libs) return base::Wrap(libs.error(), "list libraries");
    for (const store::Library& lib : *libs) local.push_back(LocalPath(opts_.media_root, lib));
  }
  // Fetched once for the whole loop, because each call may list the libraries again.
  const sharepath::Map map = Map(ctx);
  std::vector<std::string> out;
  for (const std::string& folder : local) {
    if (folder == "/") continue;
    // Folders that the map can't translate are dropped, as are those that end up as the farm's
    // "/". The result can therefore be empty without an error.
    if (auto farm = map.ToSalverin(folder); farm && base::path::Clean(*farm) != "/") {
      out.push_back(base::path::Clean(*farm));
    }
  }
  return out;
}

base::Result<std::string> Linker::ToSalverin(const base::Context& ctx, std::string_view path) {
  return linker::ToSalverin(Map(ctx), opts_.media_root, path);
}

base::Status Linker::SyncOptOut(const base::Context& ctx, const farmclient::Library& remote,
                                const store::Library& lib) {
  const bool opt_out = OptOut(lib);
  // The farm is asked to change only when its own record differs from the library's options, so
  // repeated runs of Reconcile send nothing for libraries already in step.
  if (opt_out == remote.client_workflows_opt_out) return base::Ok();
  return opts_.api->SetLibraryOptOut(ctx, remote.id, opt_out);
}

base::Result<store::Library> Linker::SetLink(const base::Context& ctx, bool owned,
                                             const store::Library& lib,
                                             const farmclient::Library& remote) {
  std::string farm_folder = base::path::Clean(remote.path);
  // The link is stored before the farm's settings are touched, so a link that the store refuses
  // leaves the farm library as it was.
  auto stored = libraries_.SetLibraryLink(ctx, lib.id, remote.id, farm_folder, owned);
  if (!stored) {
    if (base::Is(stored.error(), store::ErrAlreadyExists)) return ErrAlreadyLinked;
    return stored.error();
  }
  // The link already stands at this point, so a failure is only logged. Refresh compares the
  // opt-out again at the next Reconcile.
  if (auto st = SyncOptOut(ctx, remote, *stored); !st) {
    base::log::Warn("salverin library's workflow opt-out not set",
                    {{"library", stored->name}, {"error", st.error()}});
  }
  return stored;
}

base::Result<store::Library> Linker::DoLink(const base::Context& ctx, std::string_view salverin_id,
                                            const store::Library& lib) {
  if (!salverin_id.empty()) {
    auto remote = opts_.api->GetLibrary(ctx, salverin_id);
    if (!remote) return remote.error();
    // A farm library picked by id is linked whatever its folder is, and as not owned, so Deleted
    // will leave it on the farm.
    return SetLink(ctx, false, lib, *remote);
  }
  auto farm_folder = linker::ToSalverin(Map(ctx), opts_.media_root, lib.path);
  if (!farm_folder) return farm_folder.error();
  auto remotes = opts_.api->ListLibraries(ctx);
  if (!remotes) return remotes.error();
  for (const auto& r : *remotes) {
    // A farm library that already has this folder is linked in place of creating a second one. It
    // too counts as not owned.
    if (base::path::Clean(r.path) == *farm_folder) return SetLink(ctx, false, lib, r);
  }
  farmclient::Library want;
  want.name = lib.name;
  want.path = *farm_folder;
  want.auto_scan_enabled = true;
  int64_t hours = kDefaultScanHours;
  // An interval of 2 hours becomes 7200 s. A missing, zero or negative one falls back to 6 hours,
  // 21600 s.
  if (lib.options.scan_interval_hours && *lib.options.scan_interval_hours > 0) {
    hours = *lib.options.scan_interval_hours;
  }
  want.scan_interval_s = hours * 3600;
  auto created = opts_.api->CreateLibrary(ctx, want);
  if (!created) return created.error();
  // The new farm library exists by now, so a failed scan request is only logged and the link is
  // still stored.
  if (auto st = opts_.api->RescanLibrary(ctx, created->id, ""); !st) {
    base::log::Warn("library link: first scan of the new salverin library",
                    {{"library", lib.name}, {"err", st.error()}});
  }
  // Owned is true on this path alone, and it is what later lets Deleted remove the library from
  // the farm.
  return SetLink(ctx, true, lib, *created);
}

store::Library Linker::Create(const base::Context& ctx, std::string_view salverin_id,
                              const store::Library& lib) {
  if (!opts_.api) return lib;
  auto linked = DoLink(ctx, salverin_id, lib);
  SetError(lib.id, linked ? base::Ok() : base::Status(linked.error()));
  if (!linked) {
    base::log::Warn("library not linked to salverin",
                    {{"library", lib.name}, {"error", linked.error()}});
    // A failed link doesn't fail the caller: the library comes back as it was passed in, and the
    // error stays readable through Error and Status.
    return lib;
  }
  Changed();
  return *linked;
}

base::Result<store::Library> Linker::Link(const base::Context& ctx, std::string_view salverin_id,
                                          const store::Library& lib) {
  if (!opts_.api) return ErrNoSalverin;
  auto linked = DoLink(ctx, salverin_id, lib);
  // Recorded for Status even though the caller also receives the error; a success clears what an
  // earlier attempt left behind.
  SetError(lib.id, linked ? base::Ok() : base::Status(linked.error()));
  if (linked) Changed();
  return linked;
}

base::Status Linker::Update(const base::Context& ctx, const store::Library& before,
                            const store::Library& after) {
  auto remote = opts_.api->GetLibrary(ctx, *after.salverin_id);
  if (!remote) return remote.error();
  if (auto st = SyncOptOut(ctx, *remote, after); !st) return st;
  // The opt-out is the farm's now; UpdateLibrary never sends it.
  bool changed = false;
  if (remote->name != after.name) {
    remote->name = after.name;
    changed = true;
  }
  // The farm's folder is looked at only when the server path has changed, so a rename alone never
  // moves the farm library.
  if (before.path != after.path) {
    auto farm_folder = linker::ToSalverin(Map(ctx), opts_.media_root, after.path);
    if (!farm_folder) return farm_folder.error();
    if (base::path::Clean(remote->path) != *farm_folder) {
      remote->path = *farm_folder;
      changed = true;
    }
  }
  if (changed) {
    // The whole record goes back, so the farm's own exclusions and scan settings stay.
    auto updated = opts_.api->UpdateLibrary(ctx, *remote);
    if (!updated) return updated.error();
    *remote = std::move(*updated);
  }
  // Taken from the farm's answer after an update and not from what was sent, so the stored folder
  // is the one the farm reports.
  std::string farm_folder = base::path::Clean(remote->path);
  if (after.salverin_path && *after.salverin_path == farm_folder) return base::Ok();
  auto stored =
      libraries_.SetLibraryLink(ctx, after.id, remote->id, farm_folder, after.salverin_owned);
  if (!stored) return stored.error();
  return base::Ok();
}

void Linker::Updated(const base::Context& ctx, const store::Library& before,
                     const store::Library& after) {
  // Update reads salverin_id without a check of its own and relies on this test of the link.
  if (!opts_.api || !after.Linked()) return;
  auto st = Update(ctx, before, after);
  SetError(after.id, st);
  if (!st) {
    base::log::Warn("salverin library not updated",
                    {{"library", after.name}, {"error", st.error()}});
  }
}

void Linker::Deleted(const base::Context& ctx, const store::Library& lib) {
  // Only farm libraries that the linker created are deleted with their server library; those that
  // were merely linked to stay on the farm.
  if (!opts_.api || !lib.Linked() || !lib.salverin_owned) return;
  if (auto st = opts_.api->DeleteLibrary(ctx, *lib.salverin_id); !st) {
    base::log::Warn(
        "salverin library not deleted",
        {{"library", lib.name}, {"salverin_id", *lib.salverin_id}, {"error", st.error()}});
  }
  SetError(lib.id, base::Ok());
}

void Linker::Refresh(const base::Context& ctx, const std::vector<farmclient::Library>& remotes,
                     const store::Library& lib) {
  auto it = std::find_if(remotes.begin(), remotes.end(),
                         [&](const farmclient::Library& r) { return r.id == *lib.salverin_id; });
  if (it == remotes.end()) {
    // The link itself stays. While it does, Reconcile won't look for another match for this
    // library, and Status shows it as missing.
    SetError(lib.id, base::Errorf("salverin no longer has library {}", *lib.salverin_id));
    return;
  }
  std::string farm_folder = base::path::Clean(it->path);
  // The farm's folder wins and the stored copy follows it. DerivedMap reads that copy, so a stale
  // one would give a wrong map.
  if (!lib.salverin_path || *lib.salverin_path != farm_folder) {
    auto stored = libraries_.SetLibraryLink(ctx, lib.id, it->id, farm_folder, lib.salverin_owned);
    if (!stored) {
      SetError(lib.id, stored.error());
      return;
    }
  }
  // Reached only when the farm library was found and its folder is stored, so a success here also
  // clears an earlier error.
  SetError(lib.id, SyncOptOut(ctx, *it, lib));
}

base::Status Linker::Reconcile(const base::Context& ctx) {
  if (!opts_.api) return base::Ok();
  auto libs = libraries_.ListLibraries(ctx);
  if (!libs) return libs.error();
  auto listed = opts_.api->ListLibraries(ctx);
  // Nothing is touched without the farm's list; going on with an empty one would mark every linked
  // library as gone.
  if (!listed) return listed.error();
  std::vector<farmclient::Library> remotes = std::move(*listed);

  std::set<std::string, std::less<>> claimed;
  for (const auto& lib : *libs) {
    // Collected before the main loop, so that an unlinked library early in the list can't take the
    // farm library of a linked one further down.
    if (lib.Linked()) claimed.insert(*lib.salverin_id);
  }
  sharepath::Map map = Map(ctx);

  for (const store::Library& lib : *libs) {
    if (lib.Linked()) {
      Refresh(ctx, remotes, lib);
      continue;
    }
    const farmclient::Library* match =
        MatchRemote(LocalPath(opts_.media_root, lib), map, remotes, lib, claimed);
    if (match != nullptr) {
      // Copied: the list may grow below.
      farmclient::Library remote = *match;
      auto linked = SetLink(ctx, false, lib, remote);
      if (!linked) {
        // One library's failure is recorded and the loop goes on with the next, so it doesn't hold
        // up the others.
        SetError(lib.id, linked.error());
        continue;
      }
      claimed.insert(remote.id);
      SetError(lib.id, base::Ok());
      base::log::Info(
          "library linked to salverin",
          {{"library", lib.name}, {"salverin_id", remote.id}, {"salverin_path", remote.path}});
      // The new link may make a map derivable for the libraries after it.
      if (map.IsZero() && opts_.override_map.IsZero()) map = Map(ctx);
      continue;
    }
    // Only the built-in farm gets new libraries on its own; elsewhere a library without a match
    // stays unlinked until someone links it.
    if (!opts_.builtin) continue;
    auto linked = DoLink(ctx, "", lib);
    SetError(lib.id, linked ? base::Ok() : base::Status(linked.error()));
    if (!linked) {
      base::log::Warn("library not created in the built-in salverin",
                      {{"library", lib.name}, {"error", linked.error()}});
      continue;
    }
    // Adds the new link to the local copy of the farm's list, where Refresh and MatchRemote would
    // look for it. Its id is claimed as well, so no later library in this pass is matched to it.
    farmclient::Library added;
    added.id = linked->salverin_id.value_or("");
    added.name = lib.name;
    added.path = linked->salverin_path.value_or("");
    claimed.insert(added.id);
    remotes.push_back(std::move(added));
  }
  Changed();
  return base::Ok();
}

base::Status Linker::Status(const base::Context& ctx, Report& out) {
  out = Report{};
  out.configured = opts_.api != nullptr;
  out.builtin = opts_.builtin;
  out.media_root = opts_.media_root;
  auto libs = libraries_.ListLibraries(ctx);
  if (!libs) return libs.error();
  if (!opts_.override_map.IsZero()) out.override_map = opts_.override_map;
  Derived derived = DerivedMap(*libs, opts_.media_root);
  if (derived.error) out.map_error = derived.error->Message();
  if (!derived.map.IsZero()) out.derived_map = derived.map;
  // The override wins as it does in Map, but the derived map comes from the list already read, so
  // the report rests on a single reading of the store.
  const sharepath::Map map = opts_.override_map.IsZero() ? derived.map : opts_.override_map;

  std::vector<farmclient::Library> remotes;
  if (out.configured) {
    auto listed = opts_.api->ListLibraries(ctx);
    if (listed) {
      out.reachable = true;
      remotes = std::move(*listed);
    } else {
      // A farm that can't be reached becomes part of the report and not a failure of the call, and
      // the states below then rest on the store alone.
      out.error = listed.error().Message();
    }
  }

  std::set<std::string, std::less<>> claimed;
  for (const store::Library& lib : *libs) {
    LibraryStatus s;
    s.id = lib.id;
    s.name = lib.name;
    s.path = lib.path;
    s.owned = lib.salverin_owned;
    s.detail = Error(lib.id);
    s.state = "unlinked";
    if (auto expected = map.ToSalverin(LocalPath(opts_.media_root, lib))) {
      s.expected_path = *expected;
    }
    if (lib.Linked()) {
      s.salverin_id = *lib.salverin_id;
      claimed.insert(s.salverin_id);
      s.salverin_path = lib.salverin_path.value_or("");
      s.state = "linked";
      // Only the farm's list can show a library as missing or mismatched; without it a linked
      // library stays "linked", with its stored folder.
      if (out.reachable) {
        auto it = std::find_if(remotes.begin(), remotes.end(),
                               [&](const farmclient::Library& r) { return r.id == s.salverin_id; });
        if (it == remotes.end()) {
          s.state = "missing";
          s.detail = "Salverin no longer has this library";
        } else {
          s.salverin_path = base::path::Clean(it->path);
          // The folder is checked before the name and only the first difference is reported. With
          // /mnt/Films expected and /mnt/Movies found, the detail names both folders, whatever the
          // farm calls the library.
          if (!s.expected_path.empty() && s.expected_path != s.salverin_path) {
            s.state = "mismatch";
            s.detail = fmt::format("Salverin sees it at {}, but the mapping expects {}",
                                   s.salverin_path, s.expected_path);
          } else if (!SameNameIgnoringCase(it->name, lib.name)) {
            s.state = "mismatch";
            s.detail = "Salverin calls it " + base::Quote(it->name);
          }
        }
      }
    }
    out.libraries.push_back(std::move(s));
  }

  std::string root = opts_.media_root;
  while (root.ends_with('/')) root.pop_back();
  // Trailing slashes are gone by now, so a root of "/media/" gives the prefix "/media/" and a root
  // of "/" gives "/".
  const std::string prefix = root + "/";
  for (const auto& r : remotes) {
    if (claimed.contains(r.id)) continue;
    RemoteLibrary u;
    u.id = r.id;
    u.name = r.name;
    u.path = base::path::Clean(r.path);
    if (auto local = map.ToKavrin(u.path)) {
      if (local->starts_with(prefix)) {
        // With the prefix "/media/", a farm folder that maps to /media/Films/Old is offered as
        // "Films/Old", the form in which library paths are kept; the media root itself becomes
        // ".".
        u.kavrin_path = local->substr(prefix.size());
      } else if (*local == opts_.media_root) {
        u.kavrin_path = ".";
      }
    }
    out.unlinked.push_back(std::move(u));
  }
  // Farm libraries with the same name keep the order in which the farm listed them.
  std::stable_sort(out.unlinked.begin(), out.unlinked.end(),
                   [](const RemoteLibrary& a, const RemoteLibrary& b) { return a.name < b.name; });
  return base::Ok();
}

base::Status Linker::Rescan(const base::Context& ctx, const store::Library& lib,
                            std::string_view folder) {
  if (!opts_.api || !lib.Linked()) return ErrNotLinked;
  return opts_.api->RescanLibrary(ctx, *lib.salverin_id, folder);
}

void to_json(nlohmann::ordered_json& j, const OutputFolders& f) {
  j = nlohmann::ordered_json{{"folder", f.folder}, {"default_folder", f.default_folder}};
}

OutputFolders Linker::FoldersOf(const base::Context& ctx, const farmclient::Library& remote) {
  sharepath::Map map = Map(ctx);
  auto local = [&](const std::string& farm) -> std::string {
    if (farm.empty()) return "";
    auto p = map.ToKavrin(base::path::Clean(farm));
    // A folder that the map can't bring back is shown as the farm writes it, so the user still
    // sees where the output goes.
    return p ? *p : farm;
  };
  return OutputFolders{local(remote.output_root), local(remote.default_output_root)};
}

base::Result<OutputFolders> Linker::OutputFolder(const base::Context& ctx,
                                                 const store::Library& lib) {
  if (!opts_.api || !lib.Linked()) return ErrNotLinked;
  auto remote = opts_.api->GetLibrary(ctx, *lib.salverin_id);
  if (!remote) return std::unexpected(remote.error());
  return FoldersOf(ctx, *remote);
}

namespace {

// The message of the coordinator's error envelope in a refusal; the raw answer when it has none.
std::string RefusalReason(const base::Error& err) {
  const farmclient::StatusError* st = farmclient::StatusOf(err);
  if (st == nullptr) return "";
  // The last argument turns off exceptions: a body that isn't JSON gives a discarded value, which
  // is no object, and so the raw text is returned.
  nlohmann::json j = nlohmann::json::parse(st->body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    // Two shapes are read, {"error": "text"} and {"error": {"message": "text"}}; both give "text".
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) {
      return e["message"].get<std::string>();
    }
  }
  return st->body;
}

}  // namespace

base::Result<OutputFolders> Linker::SetOutputFolder(const base::Context& ctx,
                                                    const store::Library& lib,
                                                    std::string_view folder) {
  if (!opts_.api || !lib.Linked()) return ErrNotLinked;
  std::string wanted(base::text::TrimSpace(folder));
  std::string farm;
  // A blank folder skips the path checks and goes to the farm as an empty output root.
  if (!wanted.empty()) {
    if (wanted.front() != '/') return ErrNotFullPath;
    const std::string clean = base::path::Clean(wanted);
    // wanted is a full server path, so it goes straight through the map; the class's own
    // ToSalverin would put the media root in front again.
    auto p = Map(ctx).ToSalverin(clean);
    if (!p) return std::unexpected(base::WithDetail(ErrCannotSee, p.error().Message()));
    // Tested on the cleaned path, because InMediaRoot only compares text: /media/a/../../etc
    // starts with /media/ until it is cleaned to /etc.
    if (!InMediaRoot(ctx, clean)) return ErrOutsideMediaRoot;
    farm = *p;
  }
  auto remote = opts_.api->SetLibraryOutputRoot(ctx, *lib.salverin_id, farm);
  if (!remote) {
    if (base::Is(remote.error(), farmclient::ErrRefused)) {
      // Only the farm's refusal of a path that is not absolute is the full-path error; any other
      // refusal reaches the user in the farm's own words.
      std::string reason = RefusalReason(remote.error());
      if (reason.starts_with("output_root must be an absolute")) {
        return std::unexpected(base::WithDetail(ErrNotFullPath, reason));
      }
      return std::unexpected(
          base::Error(fmt::format("{}: {}", remote.error().Message(), reason), remote.error()));
    }
    return std::unexpected(remote.error());
  }
  // Built from the record the farm sent back, so the caller sees the folders now in force and not
  // an echo of the request.
  return FoldersOf(ctx, *remote);
}

}  // namespace kavrin::linker

// Library administration: the list the settings page shows; creating, changing, ordering,
// deleting and rematching libraries; the folder picker over the media share; the scan route.
#include <array>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/folders.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/library_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/sorting.h"
#include "kavrin/data/schedule/schedule.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/library_missing.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 65536 bytes. DecodeLibrary and HandleOrderLibraries both read their bodies under this cap.
constexpr int64_t kLibraryBodyLimit = 64 << 10;
// ValidateLibrary accepts just these kinds, and the library list sends them out as "kinds".
// HandleCreateLibrary and WaitingView compare against some of the names as literals, so a renamed
// kind must change there too.
constexpr std::array<std::string_view, 4> kLibraryKinds = {"movies", "shows", "youtube", "videos"};
// Drives both the per-library "jobs" object and the global "schedule" object, so a kind added here
// shows up in both. The names also serve as keys into the job overrides of LibraryOptions, as
// "previews" and "intros" do in HandleCreateLibrary.
constexpr std::array<std::string_view, 7> kJobKinds = {
    "scan", "previews", "intros", "subtitles", "thumbnails", "chapters", "credits"};

// The body of create and update; absent keys stay unset.
struct LibraryRequest {
  // For the plain strings, empty stands for unset: an update that sends "" for the kind or path
  // leaves the stored value alone.
  std::string name;
  std::string kind;
  std::string path;
  // Optional, so that an explicit false can be told from an absent key.
  std::optional<bool> enabled;
  std::optional<store::LibraryOptions> options;
  std::optional<store::LibrarySort> sort;
  // Read by HandleCreateLibrary alone, which hands it to the linker.
  std::string salverin_id;
};

// Absent and null keys are treated alike. A key of the wrong type, such as a number for "name",
// makes nlohmann's get throw, and the catch turns that into the same "invalid body" reply as JSON
// that does not parse. Whether the values make sense is left to the Validate functions.
base::Result<LibraryRequest> DecodeLibrary(Request& r) {
  nlohmann::json j;
  if (!base::http::ReadJSON(r, j, kLibraryBodyLimit) || !j.is_object()) {
    return std::unexpected(BadRequest("invalid body"));
  }
  LibraryRequest req;
  try {
    auto text = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("name", req.name);
    text("kind", req.kind);
    text("path", req.path);
    text("salverin_id", req.salverin_id);
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
      req.enabled = it->get<bool>();
    }
    if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
      req.options = it->get<store::LibraryOptions>();
    }
    if (auto it = j.find("sort"); it != j.end() && !it->is_null()) {
      req.sort = it->get<store::LibrarySort>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(BadRequest("invalid body"));
  }
  return req;
}

// The library folder relative to the media share: slashes only, "." and ".." resolved without
// ever going above the share, no leading or trailing slash. "/", ".." and "" become "".
std::string CleanLibraryPath(std::string_view raw) {
  // Example: "\Media\.\Films\..\Shows\" becomes "/Media/./Films/../Shows/", whose parts go Media,
  // then Films, then Films popped by "..", then Shows, giving "Media/Shows". Blanks are trimmed at
  // the two ends of the whole path, not around each part.
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = std::string(base::text::TrimSpace(p));
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is <= so that the part after the last slash is still handled, even when empty. With
  // no slash left, j becomes p.size() and i ends at p.size() + 1, which stops the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      // With nothing left to pop, ".." is dropped, which keeps the result inside the share:
      // "../../Films" gives "Films".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

// Expects the name already trimmed and the path already through CleanLibraryPath. A path that
// cleans down to "" means the share itself, which may not be a library.
base::Status ValidateLibrary(const store::Library& lib) {
  if (lib.name.empty()) return BadRequest("a library needs a name");
  if (std::find(kLibraryKinds.begin(), kLibraryKinds.end(), lib.kind) == kLibraryKinds.end()) {
    return BadRequest("unknown library kind " + base::Quote(lib.kind));
  }
  if (lib.path.empty() || lib.path == ".")
    return BadRequest("pick a folder inside the media share");
  return base::Ok();
}

// Passes on the scheduler's own message, but as a bad request, so that the caller sees which
// option was refused.
base::Status ValidateOptions(const store::LibraryOptions& o) {
  if (auto st = schedule::Validate(o); !st) return BadRequest(st.error().Message());
  return base::Ok();
}

base::Status ValidateSort(const store::LibrarySort& s) {
  if (auto st = sorting::Validate(s); !st) return BadRequest(st.error().Message());
  return base::Ok();
}

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      // The cast below matters: isxdigit is undefined for negative values, which a plain char
      // above 0x7F can be.
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Keeps fractions: 90 minutes gives 1.5.
double Hours(base::Duration d) { return std::chrono::duration<double>(d).count() / 3600.0; }

// Most dependencies are optional, and the handlers test each before use. The exception is
// deps_.libraries: the handlers use it unchecked, because Mount registers them only when it is
// set. The Gate is held by reference and must outlive the module.
class LibraryModule final : public Module {
 public:
  LibraryModule(Gate& gate, LibraryDeps deps) : gate_(gate), deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = LibraryModule;
    using G = Gate;
    if (deps_.libraries) {
      routes.Add<M>(
          this,
          {
              {"GET", "/libraries", {}, &M::HandleListLibraries},
              {"POST", "/libraries", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleCreateLibrary},
              {"PUT",
               "/libraries/order",
               {&G::RequireAdmin, &G::RequireJSON},
               &M::HandleOrderLibraries},
              {"PUT",
               "/libraries/{id}",
               {&G::RequireAdmin, &G::RequireJSON},
               &M::HandleUpdateLibrary},
              {"DELETE", "/libraries/{id}", {&G::RequireAdmin}, &M::HandleDeleteLibrary},
              {"POST", "/libraries/{id}/rematch", {&G::RequireAdmin}, &M::HandleRematchLibrary},
              {"GET", "/libraries/browse", {&G::RequireAdmin}, &M::HandleBrowseFolders},
          });
    }
    // Routes that API keys may call, each with the scope it needs.
    if (deps_.scan_library) {
      // Independent of the block above: this handler comes ready-made in the dependencies, so the
      // route can exist even when the module has no library store.
      routes.AddForKeys("POST", "/libraries/{id}/scan", "library:scan", deps_.scan_library);
    }
  }

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  settings::Settings SettingsNow() const;
  nlohmann::json LibraryView(const store::Library& lib, const settings::Settings& s,
                             base::Time now);
  base::Status RematchLibrary(const base::Context& ctx, const std::string& id);
  void WriteLibraries(W& w, R& r);
  void WaitingView(nlohmann::json& v, const store::Library& lib,
                   const store::PendingMatches& pending);
  void HandleListLibraries(W& w, R& r);
  void HandleCreateLibrary(W& w, R& r);
  void HandleUpdateLibrary(W& w, R& r);
  void HandleDeleteLibrary(W& w, R& r);
  void HandleRematchLibrary(W& w, R& r);
  void HandleOrderLibraries(W& w, R& r);
  void HandleBrowseFolders(W& w, R& r);
  base::Status CheckFolder(const base::Context& ctx, const std::string& path);

  Gate& gate_;
  LibraryDeps deps_;
};

}  // namespace

// The factory keeps its own copy of the dependencies and copies them again into each module, so it
// may be called more than once.
ModuleFactory LibraryRoutes(LibraryDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<LibraryModule>(gate, deps);
  };
}

// A library folder is a path inside the media root the workers resolve it under. One the worker
// says it has not is refused; with no worker to ask, the folder is taken as given.
base::Status LibraryModule::CheckFolder(const base::Context& ctx, const std::string& path) {
  // Only the not-found answer blocks the save; another listing error lets the path through. The
  // path must already be cleaned, since it goes to the worker as it is.
  if (!deps_.list_folder) return base::Ok();
  auto listing = deps_.list_folder(ctx, path);
  if (!listing && base::Is(listing.error(), ErrFolderNotFound)) {
    return BadRequest("the media worker can't find the folder " + base::Quote(path) +
                      " in its media root; pick the folder from the folder list");
  }
  return base::Ok();
}

// Returns a copy, so a caller works on one steady snapshot. Without a settings service the
// defaults of settings::Settings apply.
settings::Settings LibraryModule::SettingsNow() const {
  return deps_.settings ? deps_.settings->Current() : settings::Settings{};
}

// Starts from the library's own JSON and adds what is derived from settings, time and
// dependencies. Later assignments win, so "sort" ends up as the resolved order for the kind rather
// than the stored one.
nlohmann::json LibraryView(const LibraryDeps& deps, const store::Library& lib,
                           const settings::Settings& s, base::Time now) {
  nlohmann::json j = lib;
  j["sort"] = sorting::Resolve(lib.kind, lib.sort);

  nlohmann::json jobs = nlohmann::json::object();
  for (auto kind : kJobKinds) jobs[std::string(kind)] = schedule::Decide(kind, now, s, lib);
  j["jobs"] = std::move(jobs);

  // The library's own interval comes first, the global one otherwise. A library value of 0 still
  // counts as set, and then no next scan is shown.
  base::Duration interval = lib.options.scan_interval_hours
                                ? std::chrono::hours(*lib.options.scan_interval_hours)
                                : s.library.IndexInterval();
  j["scan_interval_hours"] = Hours(interval);
  if (interval > base::Duration::zero() && lib.enabled) {
    // Last scan at 10:00 with a 6 hour interval gives 16:00; a library never scanned is due now.
    // The time is not clamped, so an overdue scan shows a moment in the past.
    j["next_scan_at"] = base::FormatRFC3339(lib.scanned_at ? *lib.scanned_at + interval : now);
  }

  nlohmann::json meta = nlohmann::json::object();
  std::string agent = lib.options.Agent();
  if (deps.agents) {
    // This assignment replaces the whole object, so the keys below must be set after it.
    meta = metadata::Describe(*deps.agents->For(agent));
  }
  meta["source"] = agent.empty() ? "global" : "library";
  auto own_assets = lib.options.LocalAssets();
  meta["local_assets"] = own_assets.value_or(s.metadata.local_assets);
  // Tests whether the library has a setting, not what it is: an own value of false still reports
  // "library".
  meta["local_assets_source"] = own_assets ? "library" : "global";
  j["metadata"] = std::move(meta);

  // Placeholders that WriteLibraries overwrites with real counts. The replies to create and update
  // keep these zeros.
  j["missing_count"] = 0;
  j["pending_count"] = 0;
  if (deps.linker) {
    if (std::string err = deps.linker->Error(lib.id); !err.empty()) j["salverin_error"] = err;
  }
  j["salverin_projected"] = deps.projected ? deps.projected(lib) : false;
  return j;
}

nlohmann::json LibraryModule::LibraryView(const store::Library& lib, const settings::Settings& s,
                                          base::Time now) {
  return handler::LibraryView(deps_, lib, s, now);
}

// How many files of the library wait for identification, and why: the library's agent that is
// not available, else the note the last attempt left.
void LibraryModule::WaitingView(nlohmann::json& v, const store::Library& lib,
                                const store::PendingMatches& pending) {
  // An unavailable agent outranks the stored note, and is asked about only for movies and shows.
  // For the other kinds the note is the only source, and with no reason at all the key is left
  // out.
  v["pending_count"] = pending.count;
  std::string why;
  if (deps_.agents && (lib.kind == "movies" || lib.kind == "shows")) {
    metadata::Agent* agent = deps_.agents->For(lib.options.Agent());
    if (metadata::Availability av = agent->Available(); !av.available) {
      why = agent->Name() + ": " + av.reason;
    }
  }
  if (why.empty()) why = pending.note;
  if (!why.empty()) v["pending_reason"] = why;
}

// Also the reply to a reorder, so the client gets the list as stored afterwards. The three reads
// come before any output, so a failure in one yields a plain error reply and not half a list.
void LibraryModule::WriteLibraries(ResponseWriter& w, Request& r) {
  auto libs = deps_.libraries->ListLibraries(r.Ctx());
  if (!libs) return WriteError(w, libs.error());
  auto missing = store::MissingCounts(r.Ctx(), deps_.libraries->Db());
  if (!missing) return WriteError(w, missing.error());
  auto pending = store::PendingMatchCounts(r.Ctx(), deps_.libraries->Db());
  if (!pending) return WriteError(w, pending.error());

  // Settings and time are taken once, so that all rows are worked out against the same moment and
  // the same settings.
  settings::Settings s = SettingsNow();
  base::Time now = gate_.Now();
  nlohmann::json items = nlohmann::json::array();
  for (const auto& lib : *libs) {
    nlohmann::json v = LibraryView(lib, s, now);
    // A library without an entry in the map keeps the zero set by LibraryView.
    if (auto it = missing->find(lib.id); it != missing->end()) v["missing_count"] = it->second;
    if (auto it = pending->find(lib.id); it != pending->end()) {
      WaitingView(v, lib, it->second);
    }
    items.push_back(std::move(v));
  }

  nlohmann::json schedule = nlohmann::json::object();
  schedule["timezone"] = s.schedule.timezone;
  for (auto kind : kJobKinds) {
    settings::Window win = s.schedule.Window(kind);
    nlohmann::json jw = {{"mode", win.mode}};
    // An empty bound is left out rather than sent as "".
    if (!win.start.empty()) jw["start"] = win.start;
    if (!win.end.empty()) jw["end"] = win.end;
    schedule[std::string(kind)] = std::move(jw);
  }

  nlohmann::json agents = nlohmann::json::array();
  if (deps_.agents) {
    for (const auto& info : deps_.agents->List()) agents.push_back(info);
  }

  nlohmann::json body;
  body["items"] = std::move(items);
  body["kinds"] = kLibraryKinds;
  body["jobs"] = kJobKinds;
  body["schedule"] = std::move(schedule);
  body["scan_interval_hours"] = Hours(s.library.IndexInterval());
  body["agents"] = std::move(agents);
  body["metadata_agent"] = s.metadata.agent;
  body["local_assets"] = s.metadata.local_assets;
  ReplyJSON(w, 200, body);
}

void LibraryModule::HandleListLibraries(ResponseWriter& w, Request& r) { WriteLibraries(w, r); }

void LibraryModule::HandleCreateLibrary(ResponseWriter& w, Request& r) {
  auto req = DecodeLibrary(r);
  if (!req) return WriteError(w, req.error());
  store::Library lib;
  // Validation runs from cheap to costly: the fields first, then the question to the worker, and
  // nothing is stored until the options and sort have passed too.
  lib.name = std::string(base::text::TrimSpace(req->name));
  lib.kind = req->kind;
  lib.path = CleanLibraryPath(req->path);
  if (auto st = ValidateLibrary(lib); !st) return WriteError(w, st.error());
  if (auto st = CheckFolder(r.Ctx(), lib.path); !st) return WriteError(w, st.error());

  // Home videos and channel downloads get no previews or intro detection unless asked for.
  store::LibraryOptions options;
  if (lib.kind == "videos" || lib.kind == "youtube") {
    options.jobs["previews"] = store::JobOverride{.mode = "off"};
    options.jobs["intros"] = store::JobOverride{.mode = "off"};
  }
  // Replaces the defaults whole, without merging: a "youtube" library sent with any options
  // object, even {}, loses both "off" entries unless it repeats them.
  if (req->options) options = *req->options;
  if (auto st = ValidateOptions(options); !st) return WriteError(w, st.error());
  store::LibrarySort sort = req->sort.value_or(store::LibrarySort{});
  if (auto st = ValidateSort(sort); !st) return WriteError(w, st.error());

  auto created =
      deps_.libraries->CreateLibrary(r.Ctx(), lib.name, lib.kind, lib.path, options, sort);
  if (!created) return WriteError(w, created.error());
  store::Library saved = *created;
  if (deps_.folders_changed) deps_.folders_changed(r.Ctx());
  if (deps_.linker) {
    // A farm that cannot link now never fails the create; the linker keeps the error.
    if (auto linked = deps_.linker->Create(r.Ctx(), saved, req->salverin_id); linked) {
      saved = *linked;
    }
  }
  if (deps_.trigger_library) deps_.trigger_library(saved.id);
  // Built after the linker has run, so an error it kept appears as "salverin_error" in this very
  // reply.
  ReplyJSON(w, 201, LibraryView(saved, SettingsNow(), gate_.Now()));
}

// A partial update: the stored library is copied, the sent fields are laid over it, and the result
// is validated as a whole. The untouched old copy stays at hand to tell what changed.
void LibraryModule::HandleUpdateLibrary(ResponseWriter& w, Request& r) {
  auto old = deps_.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!old) return WriteError(w, old.error());
  auto req = DecodeLibrary(r);
  if (!req) return WriteError(w, req.error());

  store::Library lib = *old;
  // " Films " renames to "Films" and an absent or empty name keeps the old one. The blanks-only
  // case below clears the name so that ValidateLibrary refuses it.
  if (std::string name = std::string(base::text::TrimSpace(req->name)); !name.empty())
    lib.name = name;
  // A name of blanks only is a name the library cannot have.
  if (!req->name.empty() && std::string(base::text::TrimSpace(req->name)).empty()) lib.name.clear();
  if (!req->kind.empty()) lib.kind = req->kind;
  // Sending "/" is not the same as sending nothing: it cleans to "", which ValidateLibrary then
  // refuses.
  if (!req->path.empty()) lib.path = CleanLibraryPath(req->path);
  if (req->enabled) lib.enabled = *req->enabled;
  if (req->options) {
    if (auto st = ValidateOptions(*req->options); !st) return WriteError(w, st.error());
    // Options are replaced whole, so a client must send back the ones it wants to keep.
    lib.options = *req->options;
  }
  if (req->sort) {
    if (auto st = ValidateSort(*req->sort); !st) return WriteError(w, st.error());
    lib.sort = *req->sort;
  }
  if (auto st = ValidateLibrary(lib); !st) return WriteError(w, st.error());
  // Asked only for a new path, so a library whose folder has gone missing can still be renamed or
  // disabled.
  if (lib.path != old->path) {
    if (auto st = CheckFolder(r.Ctx(), lib.path); !st) return WriteError(w, st.error());
  }

  auto saved = deps_.libraries->UpdateLibrary(r.Ctx(), lib);
  if (!saved) return WriteError(w, saved.error());
  if (saved->path != old->path && deps_.folders_changed) deps_.folders_changed(r.Ctx());
  if (deps_.linker) deps_.linker->Updated(r.Ctx(), *old, *saved);

  nlohmann::json view = LibraryView(*saved, SettingsNow(), gate_.Now());
  // Turning a library on triggers a scan, turning it off does not.
  bool rescan =
      saved->path != old->path || saved->kind != old->kind || (saved->enabled && !old->enabled);
  bool rematch = saved->options.Agent() != old->options.Agent() ||
                 saved->options.LocalAssets() != old->options.LocalAssets();
  // A rescan takes precedence: when path and agent change together, only the library trigger runs
  // and the matches are not reset here.
  if (rescan) {
    if (deps_.trigger_library) deps_.trigger_library(saved->id);
  } else if (rematch) {
    // The change is saved whatever happens here; a failed rematch is told beside the saved
    // library instead of as a failure of the whole request.
    if (auto st = RematchLibrary(r.Ctx(), saved->id); !st) {
      base::log::Warn("rematch library", {{"library", saved->id}, {"err", st.error().Message()}});
      view["rematch_error"] = st.error().Message();
    }
  }
  ReplyJSON(w, 200, view);
}

void LibraryModule::HandleDeleteLibrary(ResponseWriter& w, Request& r) {
  // The full record is read first because the linker needs it once the row is gone. It is told
  // only after the delete has succeeded.
  auto lib = deps_.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  if (auto st = deps_.libraries->DeleteLibrary(r.Ctx(), lib->id); !st) {
    return WriteError(w, st.error());
  }
  if (deps_.linker) deps_.linker->Deleted(r.Ctx(), *lib);
  w.WriteHeader(204);
}

// Shared by the rematch route and by an update that changes the agent or local assets. The kick
// follows a successful reset only; the value the reset returns is not used.
base::Status LibraryModule::RematchLibrary(const base::Context& ctx, const std::string& id) {
  auto n = deps_.libraries->ResetLibraryMatches(ctx, id);
  if (!n) return std::unexpected(n.error());
  if (deps_.kick) deps_.kick();
  return base::Ok();
}

void LibraryModule::HandleRematchLibrary(ResponseWriter& w, Request& r) {
  auto lib = deps_.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  if (auto st = RematchLibrary(r.Ctx(), lib->id); !st) return WriteError(w, st.error());
  w.WriteHeader(202);
}

void LibraryModule::HandleOrderLibraries(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  std::vector<std::string> ids;
  try {
    // Inside the try, so that a JSON exception from reading or from converting "ids" gets the same
    // reply.
    if (!base::http::ReadJSON(r, j, kLibraryBodyLimit) || !j.is_object()) {
      return WriteError(w, BadRequest("invalid body"));
    }
    if (auto it = j.find("ids"); it != j.end() && !it->is_null()) {
      ids = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception&) {
    return WriteError(w, BadRequest("invalid body"));
  }
  // Malformed ids are turned away before the store sees them. An absent or null "ids" leaves the
  // list empty, and the store decides on that.
  for (const auto& id : ids) {
    if (!IsUUID(id)) return WriteError(w, BadRequest("unknown library " + base::Quote(id)));
  }
  if (auto st = deps_.libraries->ReorderLibraries(r.Ctx(), ids); !st) {
    // An order the store rejects is the client's mistake and is answered as a bad request; other
    // store errors pass through unchanged.
    if (base::Is(st.error(), store::ErrLibraryOrder)) {
      return WriteError(w, BadRequest(st.error().Message()));
    }
    return WriteError(w, st.error());
  }
  WriteLibraries(w, r);
}

void LibraryModule::HandleBrowseFolders(ResponseWriter& w, Request& r) {
  std::string path = TrimSlashes(r.url.Query().Get("path"));
  // Unlike CheckFolder, which lets a path pass with no worker to ask, browsing has nothing to show
  // without one and fails.
  if (!deps_.list_folder) return WriteError(w, ErrNoWorker.ToError());
  auto listing = deps_.list_folder(r.Ctx(), path);
  if (!listing) {
    // These two errors get codes of their own so that the client can tell a missing folder from a
    // refused one.
    if (base::Is(listing.error(), ErrFolderNotFound)) {
      return WriteCode(w, 404, "FOLDER_NOT_FOUND", ErrFolderNotFound.Text());
    }
    if (base::Is(listing.error(), ErrFolderRefused)) {
      return WriteCode(w, 403, "FOLDER_REFUSED", ErrFolderRefused.Text());
    }
    return WriteError(w, listing.error());
  }
  nlohmann::json body;
  // The path as the listing gives it, not the one asked for.
  body["path"] = listing->path;
  body["dirs"] = listing->dirs;
  body["files"] = listing->files;
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler

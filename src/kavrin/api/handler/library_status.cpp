// The library status, the unmatched files and the on-demand passes.
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/text.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/library_status_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Answers what state the library is in and starts passes over it on request. LibraryStatusRoutes
// keeps its dependencies in a factory that builds the module, and the module's handlers share that
// one set of callbacks, testing optional ones before they call them. The status handler makes the
// reads that can fail first and builds the body afterwards, so a failure is answered as an error
// alone. LibraryScan stands apart as a plain handler: it looks the library up, then sends the
// request either to the farm, with a folder checked by ScanFolder, or to the local indexer.
nlohmann::json AgentView(const metadata::Info& agent) {
  nlohmann::json meta;
  meta["id"] = agent.id;
  meta["name"] = agent.name;
  meta["remote"] = agent.remote;
  meta["available"] = agent.available;
  if (!agent.reason.empty()) meta["reason"] = agent.reason;
  return meta;
}

nlohmann::json WorkerView(const wire::WorkerInfo& w) {
  nlohmann::json j;
  j["name"] = w.name;
  j["connected_at"] = base::FormatRFC3339(w.connected_at);
  j["capabilities"] =
      w.capabilities.empty() ? nlohmann::json::array() : nlohmann::json(w.capabilities);
  if (!w.version.empty()) j["version"] = w.version;
  return j;
}

class LibraryStatusModule final : public Module {
 public:
  explicit LibraryStatusModule(LibraryStatusDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = LibraryStatusModule;
    using G = Gate;
    routes.Add<M>(this, {
                            {"GET", "/library/status", {}, &M::HandleStatus},
                            {"GET", "/library/unmatched", {}, &M::HandleUnmatched},
                            {"POST", "/library/index", {&G::RequireAdmin}, &M::HandleIndex},
                            {"POST", "/library/match", {&G::RequireAdmin}, &M::HandleMatch},
                        });
    // The route is mounted only with its callback, which is why HandleRerender may call it
    // untested.
    if (deps_.rerender) {
      routes.Add<M>(
          this, {{"POST", "/library/previews/rerender", {&G::RequireAdmin}, &M::HandleRerender}});
    }
  }

 private:
  void HandleStatus(ResponseWriter& w, Request& r);
  void HandleUnmatched(ResponseWriter& w, Request& r);
  void HandleIndex(ResponseWriter& w, Request& r);
  void HandleMatch(ResponseWriter& w, Request& r);
  void HandleRerender(ResponseWriter& w, Request& r);

  // An injected clock lets a caller fix server_time; without one the system clock is read on each
  // call.
  base::Time Now() const { return deps_.now ? deps_.now() : base::Now(); }

  LibraryStatusDeps deps_;
};

void LibraryStatusModule::HandleStatus(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  auto counts = deps_.files->Counts(ctx);
  if (!counts) return WriteError(w, counts.error());
  auto last = deps_.files->LastIndexRun(ctx);
  if (!last) return WriteError(w, last.error());
  nlohmann::json parts[3];
  // The order is tied to the indexes read below: 0 is artwork, 1 previews and 2 intros. Reordering
  // one list without the other would put a part under the wrong key.
  const StatusPart* fns[3] = {&deps_.artwork, &deps_.previews, &deps_.intros};
  for (int i = 0; i < 3; ++i) {
    parts[i] = nlohmann::json::object();
    // An absent part keeps the empty object set just above, so its key still appears in the
    // answer.
    if (!*fns[i]) continue;
    auto part = (*fns[i])(ctx);
    if (!part) return WriteError(w, part.error());
    parts[i] = std::move(*part);
  }

  metadata::Info agent;
  bool available = false;
  // The matcher is asked before the registry, and its availability comes from its own call instead
  // of from the Info. With neither given, the view shows a default Info and available stays false.
  if (deps_.matcher != nullptr) {
    available = deps_.matcher->Available();
    agent = deps_.matcher->Status();
  } else if (deps_.agents != nullptr) {
    agent = metadata::Describe(*deps_.agents->Default());
    available = agent.available;
  }
  nlohmann::json workers = nlohmann::json::array();
  if (deps_.workers) {
    for (const auto& wk : deps_.workers->Workers()) workers.push_back(WorkerView(wk));
  }

  nlohmann::json body;
  body["counts"] = *counts;
  // The first dereference opens the Result and yields an optional, the second yields the run
  // itself. No run so far is a success and is answered as null.
  body["last_run"] = *last ? nlohmann::json(**last) : nlohmann::json(nullptr);
  body["artwork"] = std::move(parts[0]);
  body["subtitles"] = deps_.subtitles ? deps_.subtitles() : nlohmann::json::object();
  body["previews"] = std::move(parts[1]);
  body["intros"] = std::move(parts[2]);
  body["indexing"] = deps_.indexing ? deps_.indexing() : false;
  body["matching"] = deps_.matching ? deps_.matching() : false;
  body["tmdb_enabled"] = available;
  body["metadata"] = AgentView(agent);
  // Must come before the next line, which moves the array away.
  body["worker_online"] = !workers.empty();
  body["workers"] = std::move(workers);
  // The key is left out when nothing holds the scans, so a client tests for its presence.
  if (std::string held = deps_.scan_held ? deps_.scan_held(ctx) : ""; !held.empty()) {
    body["scan_held"] = held;
  }
  body["server_time"] = base::FormatRFC3339(Now());
  ReplyJSON(w, 200, body);
}

void LibraryStatusModule::HandleUnmatched(ResponseWriter& w, Request& r) {
  auto files = deps_.files->UnmatchedFiles(r.Ctx());
  if (!files) return WriteError(w, base::Wrap(files.error(), "query files"));
  nlohmann::json body;
  body["items"] = files->empty() ? nlohmann::json::array() : nlohmann::json(*files);
  body["total"] = files->size();
  ReplyJSON(w, 200, body);
}

void LibraryStatusModule::HandleIndex(ResponseWriter& w, Request&) {
  if (deps_.index_all) deps_.index_all();
  w.WriteHeader(202);
}

void LibraryStatusModule::HandleMatch(ResponseWriter& w, Request& r) {
  // The reset comes before the kick so that the woken loops find the files already reset. If it
  // fails, nothing is woken and the error is answered instead of 202.
  if (auto reset = deps_.files->ResetUnmatched(r.Ctx()); !reset) {
    return WriteError(w, reset.error());
  }
  if (deps_.kick) deps_.kick();
  w.WriteHeader(202);
}

void LibraryStatusModule::HandleRerender(ResponseWriter& w, Request& r) {
  auto queued = deps_.rerender(r.Ctx());
  if (!queued) return WriteError(w, queued.error());
  ReplyJSON(w, 202, nlohmann::json{{"queued", *queued}});
}

}  // namespace

ModuleFactory LibraryStatusRoutes(LibraryStatusDeps deps) {
  // The closure keeps its own dependencies and copies them into the module, so calling the factory
  // again gives another complete module.
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<LibraryStatusModule>(deps);
  };
}

std::function<std::string(const base::Context&)> ScanHeld(std::shared_ptr<linker::Linker> links) {
  // A null return makes an empty std::function, which HandleStatus takes as no reason to report.
  if (!links) return nullptr;
  // The closure shares ownership, so the linker lives as long as the callback does.
  return [links = std::move(links)](const base::Context& ctx) { return links->ScanHeld(ctx); };
}

base::Result<std::string> ScanFolder(std::string_view raw) {
  std::string folder(base::text::TrimSpace(raw));
  if (folder.empty()) return std::string();
  auto outside = [] {
    return std::unexpected(
        base::WithDetail(ErrBadRequest, "the folder must be inside the library"));
  };
  if (folder.front() == '/') return outside();
  // Cleaning folds inner ".." steps first, so any that still climb out end up at the front:
  // "Season 1/../Extras" becomes "Extras" and passes, while "a/../../x" becomes "../x" and is
  // refused. A name such as "..x" is an ordinary folder and passes.
  std::string clean = base::path::Clean(folder);
  if (clean == ".." || clean.starts_with("../")) return outside();
  if (clean == ".") return std::string();
  return clean;
}

base::http::Handler LibraryScan(LibraryScanDeps deps) {
  return [deps = std::move(deps)](ResponseWriter& w, Request& r) mutable {
    auto lib = deps.libraries.GetLibrary(r.Ctx(), r.PathValue("id"));
    if (!lib) return WriteError(w, lib.error());
    // Both callbacks must be set and the library must be farm-fed; otherwise the request falls
    // through to the local trigger and the folder is never read.
    if (deps.projected && deps.rescan && deps.projected(*lib)) {
      auto folder = ScanFolder(r.url.Query().Get("folder"));
      if (!folder) return WriteError(w, folder.error());
      if (auto st = deps.rescan(r.Ctx(), *lib, *folder); !st) {
        // A 409 from the farm means a scan is already under way, so it is answered as a conflict;
        // other failures become ErrSalverin with the farm's own message.
        if (farmclient::HasStatus(st.error(), 409)) {
          return WriteError(
              w, base::WithDetail(store::ErrAlreadyExists,
                                  "salverin is already scanning another part of this library"));
        }
        return WriteError(w, base::WithDetail(ErrSalverin, st.error().Message()));
      }
      w.WriteHeader(202);
      return;
    }
    if (deps.trigger_library) deps.trigger_library(lib->id);
    w.WriteHeader(202);
  };
}

}  // namespace kavrin::handler

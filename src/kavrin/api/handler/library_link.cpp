// The farm link report, reconciling, linking one library and the generated-output folders.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/library_link_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/linker/linker.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 65536 bytes, the limit ReadBody hands to ReadAll; a read that fails is answered as "invalid
// body".
constexpr int64_t kLinkBodyLimit = 64 << 10;

// Keeps the text of the cause but not its identity, so a caller that tells errors apart with
// base::Is has to do so before wrapping.
base::Error Salverin(const base::Error& cause) {
  return base::WithDetail(ErrSalverin, cause.Message());
}

// The linker's refusals of an output folder, in the words the user reads.
base::Error OutputFolderError(const base::Error& err) {
  if (base::Is(err, linker::ErrNotLinked)) {
    return BadRequest(
        "this library is not linked to Salverin, so it has no folder for generated files");
  }
  if (base::Is(err, linker::ErrCannotSee)) {
    return BadRequest(
        "Salverin cannot see that folder. Choose one inside the media folder Kavrin and Salverin "
        "share");
  }
  // Passes on the sentinel's own text, which reaches the user as "bad request: that folder is
  // outside the media root".
  if (base::Is(err, linker::ErrOutsideMediaRoot)) {
    return BadRequest(std::string(linker::ErrOutsideMediaRoot.Text()));
  }
  if (base::Is(err, linker::ErrNotFullPath)) {
    return BadRequest("enter the folder as a full path, such as /media/generated");
  }
  // What is left counts as a failure of the farm rather than of the input: with the farm down, a
  // folder request gives 503 and a message starting with "salverin: ".
  return Salverin(err);
}

// The body as a JSON object; an empty body is the empty object unless one is required.
// ErrBadRequest "invalid body" otherwise.
base::Result<nlohmann::json> ReadBody(Request& r, bool required) {
  std::string raw;
  if (r.body) {
    auto read = base::http::ReadAll(*r.body, kLinkBodyLimit);
    if (!read) return std::unexpected(BadRequest("invalid body"));
    raw = std::move(*read);
  }
  // A body of blanks counts as empty too. When a body is required, the empty text goes on to the
  // parser, which rejects it.
  if (!required && base::text::TrimSpace(raw).empty()) return nlohmann::json::object();
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and so fails the next check, as do valid arrays and numbers.
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::unexpected(BadRequest("invalid body"));
  return j;
}

// The text member key of a body; "" when absent or null, ErrBadRequest when not text.
base::Result<std::string> TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(BadRequest("invalid body"));
  return it->get<std::string>();
}

// Serves the routes from the collaborators in deps_. The handlers look the library up first, then
// read the body, and turn to the linker last, so an unknown id is reported ahead of a bad body,
// and a bad body ahead of a missing farm.
class LibraryLinkModule final : public Module {
 public:
  explicit LibraryLinkModule(LibraryLinkDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = LibraryLinkModule;
    using G = Gate;
    routes.Add<M>(
        this,
        {
            {"GET", "/libraries/salverin", {&G::RequireAdmin}, &M::HandleReport},
            {"POST", "/libraries/salverin/reconcile", {&G::RequireAdmin}, &M::HandleReconcile},
            {"POST", "/libraries/{id}/link", {&G::RequireAdmin}, &M::HandleLink},
            {"GET", "/libraries/{id}/generated-folder", {&G::RequireAdmin}, &M::HandleGetFolder},
            {"PUT", "/libraries/{id}/generated-folder", {&G::RequireAdmin}, &M::HandleSetFolder},
        });
  }

 private:
  void HandleReport(ResponseWriter& w, Request& r);
  void HandleReconcile(ResponseWriter& w, Request& r);
  void HandleLink(ResponseWriter& w, Request& r);
  void HandleGetFolder(ResponseWriter& w, Request& r);
  void HandleSetFolder(ResponseWriter& w, Request& r);

  // A linker can exist without a farm behind it, so both the pointer and its configuration count.
  bool HasFarm() const { return deps_.links && deps_.links->Configured(); }
  base::Time Now() const { return deps_.now ? deps_.now() : base::Now(); }

  LibraryLinkDeps deps_;
};

void LibraryLinkModule::HandleReport(ResponseWriter& w, Request& r) {
  // Without a linker the default report is sent with status 200, so a missing farm is not an error
  // here.
  linker::Report report;
  if (deps_.links) {
    if (auto st = deps_.links->Status(r.Ctx(), report); !st) return WriteError(w, st.error());
  }
  ReplyJSON(w, 200, nlohmann::ordered_json(report));
}

void LibraryLinkModule::HandleReconcile(ResponseWriter& w, Request& r) {
  if (!HasFarm()) return WriteError(w, BadRequest(linker::ErrNoSalverin.Text()));
  if (auto st = deps_.links->Reconcile(r.Ctx()); !st) return WriteError(w, Salverin(st.error()));
  // Reads the status anew after the repair, so the reply has the same form as the report route and
  // shows the links as they now stand.
  HandleReport(w, r);
}

void LibraryLinkModule::HandleLink(ResponseWriter& w, Request& r) {
  auto lib = deps_.library.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  auto body = ReadBody(r, false);
  if (!body) return WriteError(w, body.error());
  auto salverin_id = TextOf(*body, "salverin_id");
  if (!salverin_id) return WriteError(w, salverin_id.error());
  if (!HasFarm()) return WriteError(w, BadRequest(linker::ErrNoSalverin.Text()));
  // An empty salverin_id leaves the choice to the linker, which can find the farm library at the
  // same folder.
  auto linked = deps_.links->Link(r.Ctx(), *salverin_id, *lib);
  if (!linked) {
    // A farm library that is already taken is the caller's mistake and gives 400; the other
    // failures are put down to the farm.
    if (base::Is(linked.error(), linker::ErrAlreadyLinked)) {
      return WriteError(w, BadRequest(linked.error().Message()));
    }
    return WriteError(w, Salverin(linked.error()));
  }
  settings::Settings s =
      deps_.library.settings ? deps_.library.settings->Current() : settings::Settings{};
  // Shows the library that Link returned, not the lib read above, which lacks the new salverin_id.
  ReplyJSON(w, 200, LibraryView(deps_.library, *linked, s, Now()));
}

void LibraryLinkModule::HandleGetFolder(ResponseWriter& w, Request& r) {
  auto lib = deps_.library.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  // A missing linker is given the linker's own error, so the user reads the same words as for a
  // library without a link.
  if (!deps_.links) return WriteError(w, OutputFolderError(linker::ErrNotLinked));
  auto folders = deps_.links->OutputFolder(r.Ctx(), *lib);
  if (!folders) return WriteError(w, OutputFolderError(folders.error()));
  ReplyJSON(w, 200, nlohmann::ordered_json(*folders));
}

void LibraryLinkModule::HandleSetFolder(ResponseWriter& w, Request& r) {
  auto lib = deps_.library.libraries->GetLibrary(r.Ctx(), r.PathValue("id"));
  if (!lib) return WriteError(w, lib.error());
  auto body = ReadBody(r, true);
  if (!body) return WriteError(w, body.error());
  // {} and {"folder":null} both yield the empty text here, just as {"folder":""} does, and an
  // empty folder clears the library's own setting.
  auto folder = TextOf(*body, "folder");
  if (!folder) return WriteError(w, folder.error());
  if (!deps_.links) return WriteError(w, OutputFolderError(linker::ErrNotLinked));
  auto folders = deps_.links->SetOutputFolder(r.Ctx(), *lib, *folder);
  if (!folders) return WriteError(w, OutputFolderError(folders.error()));
  ReplyJSON(w, 200, nlohmann::ordered_json(*folders));
}

}  // namespace

ModuleFactory LibraryLinkRoutes(LibraryLinkDeps deps) {
  // The closure keeps its own deps and copies them into the module it makes, so it can be called
  // again; the modules then share one linker through the shared_ptr.
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<LibraryLinkModule>(deps);
  };
}

}  // namespace kavrin::handler

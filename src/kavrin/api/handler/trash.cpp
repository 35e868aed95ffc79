// The delete and trash endpoints over the trash service.
#include "kavrin/data/store/trash.h"

#include <nlohmann/json.hpp>

#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/trash_routes.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/trash/trash.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Serves deletion into the trash, the trash listing, restoring and emptying over HTTP. TrashRoutes
// yields a factory, the factory builds a module, and Mount ties each path to a gate check and a
// handler. Changes and the preview go through the trash service, while the listing reads the store
// directly. Handlers write exactly one reply: on failure they return at once through an error
// writer, otherwise they send the result as JSON.
constexpr int64_t kTrashListLimit = 200;
constexpr int64_t kMissingListLimit = 500;

// The refusals of the trash service answer with their own text and status; anything else goes
// through the common error writer.
void WriteTrashError(ResponseWriter& w, const base::Error& err) {
  // Zero means that no known refusal matched; it is never sent as a status.
  int status = 0;
  if (base::Is(err, store::ErrUnknownDeleteKind)) {
    status = 400;
  } else if (base::Is(err, trash::ErrNothingToDelete)) {
    status = 404;
  } else if (base::Is(err, workers::ErrRestoreConflict)) {
    status = 409;
  } else if (base::Is(err, tunnel::ErrNoWorker)) {
    status = 503;  // the tunnel's own "no worker connected"
  }
  if (status == 0) return WriteError(w, err);
  nlohmann::ordered_json body;
  // The reply carries only a message, for example {"error":{"message":"nothing to delete"}} with
  // status 404.
  body["error"]["message"] = err.Message();
  ReplyJSON(w, status, body);
}

class TrashModule final : public Module {
 public:
  explicit TrashModule(TrashDeps deps) : deps_(deps) {}

  void Mount(Routes& routes) override {
    using M = TrashModule;
    using G = Gate;
    // Looking and restoring ask for an administrator; deleting and emptying ask for the owner.
    // HandleDelete relies on its check having run, since it reads the profile from the request.
    routes.Add<M>(this,
                  {
                      {"GET", "/items/{kind}/{id}/delete", {&G::RequireAdmin}, &M::HandlePreview},
                      {"POST", "/items/{kind}/{id}/delete", {&G::RequireOwner}, &M::HandleDelete},
                      {"GET", "/trash", {&G::RequireAdmin}, &M::HandleList},
                      {"POST", "/trash/empty", {&G::RequireOwner}, &M::HandleEmpty},
                      {"POST", "/trash/{id}/restore", {&G::RequireAdmin}, &M::HandleRestore},
                  });
  }

 private:
  void HandlePreview(ResponseWriter& w, Request& r);
  void HandleDelete(ResponseWriter& w, Request& r);
  void HandleList(ResponseWriter& w, Request& r);
  void HandleRestore(ResponseWriter& w, Request& r);
  void HandleEmpty(ResponseWriter& w, Request& r);

  TrashDeps deps_;
};

void TrashModule::HandlePreview(ResponseWriter& w, Request& r) {
  auto p = deps_.trash->Preview(r.Ctx(), r.PathValue("kind"), r.PathValue("id"));
  if (!p) return WriteTrashError(w, p.error());
  ReplyJSON(w, 200, nlohmann::json(*p));
}

void TrashModule::HandleDelete(ResponseWriter& w, Request& r) {
  // The owner check leaves the owner's profile on the request; an open server has none.
  std::optional<std::string> by;
  if (auto admin = Gate::AdminFrom(r)) by = admin->id;
  auto res = deps_.trash->Delete(r.Ctx(), r.PathValue("kind"), r.PathValue("id"), by);
  if (!res) return WriteTrashError(w, res.error());
  // A partial success is still 200: with one file deleted and one failed, the client has to read
  // the failures in the body. Only when not a single file was deleted does the status become 502,
  // with the same body shape.
  ReplyJSON(w, res->deleted.empty() ? 502 : 200, nlohmann::json(*res));
}

void TrashModule::HandleList(ResponseWriter& w, Request& r) {
  store::Trash repo(deps_.db);
  auto items = repo.ListTrash(r.Ctx(), kTrashListLimit);
  if (!items) return WriteError(w, items.error());
  // Both queries must succeed before anything is written, so a client never gets half a listing.
  auto missing = repo.MissingFiles(r.Ctx(), kMissingListLimit);
  if (!missing) return WriteError(w, missing.error());
  nlohmann::json body;
  // Empty lists are spelled out as arrays, so clients can iterate over both keys without a null
  // check.
  body["items"] = items->empty() ? nlohmann::json::array() : nlohmann::json(*items);
  body["missing"] = missing->empty() ? nlohmann::json::array() : nlohmann::json(*missing);
  ReplyJSON(w, 200, body);
}

void TrashModule::HandleRestore(ResponseWriter& w, Request& r) {
  auto e = deps_.trash->Restore(r.Ctx(), r.PathValue("id"));
  if (!e) return WriteTrashError(w, e.error());
  ReplyJSON(w, 200, nlohmann::json(*e));
}

void TrashModule::HandleEmpty(ResponseWriter& w, Request& r) {
  auto out = deps_.trash->Empty(r.Ctx());
  // Unlike the other service calls, this one uses the common error writer directly, so the status
  // mapping of WriteTrashError does not apply.
  if (!out) return WriteError(w, out.error());
  ReplyJSON(w, 200, nlohmann::json(*out));
}

}  // namespace

ModuleFactory TrashRoutes(TrashDeps deps) {
  // The dependencies are captured by value, so the factory can outlive this call; what they point
  // to is not copied and must live on.
  return [deps](Gate&) -> std::unique_ptr<Module> { return std::make_unique<TrashModule>(deps); };
}

}  // namespace kavrin::handler

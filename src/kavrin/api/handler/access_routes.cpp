// The access module: its route table and what its routes share.
#include "kavrin/api/handler/access_routes.h"

#include "kavrin/api/handler/access_module.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

// The factory owns its AccessDeps and copies them for each module it builds, so the caller's
// struct may go once this returns. The copies share one Accounts object through the shared
// pointer, while the settings pointer is copied bare and its target has to outlive them all.
ModuleFactory AccessRoutes(AccessDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<AccessModule>(gate, deps);
  };
}

// The order of members in the class matters here: deps_ is declared before accounts_, so the
// reference binds to the object that deps_ already holds, and not through the parameter, which has
// been moved from by then. The accounts pointer is dereferenced without a check and must not be
// null. The gate is kept by reference, also inside the three limiter clocks, so it must outlive
// the module. DevicesRequired is asked once, and strict_ keeps that answer from then on.
AccessModule::AccessModule(Gate& gate, AccessDeps deps)
    : gate_(gate),
      deps_(std::move(deps)),
      accounts_(*deps_.accounts),
      strict_(gate.DevicesRequired()),
      passwords_(std::make_unique<profiles::Limiter>([&gate] { return gate.Now(); })),
      pair_guesses_(std::make_unique<profiles::Limiter>([&gate] { return gate.Now(); })),
      pins_(std::make_unique<profiles::Limiter>([&gate] { return gate.Now(); })) {}

// The handlers are private, so their pointers can be named only inside the class, which is why the
// table is built here.
void AccessModule::Mount(Routes& routes) {
  using M = AccessModule;
  using G = Gate;
  routes.Add<M>(
      this,
      {
          {"POST", "/devices/join", {&G::RequireJSON}, &M::HandleJoinDevice},
          {"GET", "/devices/admins", {}, &M::HandleDeviceAdmins},
          {"POST", "/devices/refresh", {&G::RequireJSON}, &M::HandleRefreshDevice},
          {"GET", "/devices/current", {}, &M::HandleCurrentDevice},
          {"DELETE", "/devices/current", {}, &M::HandleLeaveDevice},
          {"GET", "/devices", {&G::RequireAdmin}, &M::HandleListDevices},
          {"PATCH", "/devices/{id}", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleRenameDevice},
          {"DELETE", "/devices/{id}", {&G::RequireAdmin}, &M::HandleRemoveDevice},
          {"GET", "/users", {}, &M::HandleListUsers},
          {"POST", "/users/{id}/unlock", {&G::RequireJSON}, &M::HandleUnlockUser},

          // Pairing codes.
          {"POST", "/devices/pair", {}, &M::HandleStartPair},
          {"POST", "/devices/pair/approve", {&G::RequireJSON}, &M::HandleApprovePair},
          {"GET", "/devices/pair/{poll}", {}, &M::HandlePollPair},

          // Profile administration.
          {"POST", "/users", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleCreateUser},
          {"PUT",
           "/users/{id}",
           {&G::SelfOrAdmin, &G::UnlockedTarget, &G::RequireJSON},
           &M::HandleRenameUser},
          {"DELETE", "/users/{id}", {&G::RequireAdmin, &G::UnlockedTarget}, &M::HandleDeleteUser},
          {"PUT", "/users/{id}/role", {&G::RequireOwner, &G::RequireJSON}, &M::HandleSetUserRole},
          {"PUT",
           "/users/{id}/password",
           {&G::SelfOrOwner, &G::RequireJSON},
           &M::HandleSetUserPassword},
          {"PUT",
           "/users/{id}/pin",
           {&G::SelfOrAdmin, &G::UnlockedTarget, &G::RequireJSON},
           &M::HandleSetUserPIN},
          {"DELETE", "/users/{id}/pin", {&G::UnlockedTarget}, &M::HandleClearUserPIN},
          {"GET", "/users/{id}/preferences", {&G::UnlockedTarget}, &M::HandleGetPreferences},
          {"PUT",
           "/users/{id}/preferences",
           {&G::UnlockedTarget, &G::RequireJSON},
           &M::HandlePutPreferences},

          // API keys.
          {"GET", "/api-keys", {&G::RequireAdmin}, &M::HandleListAPIKeys},
          {"POST", "/api-keys", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleCreateAPIKey},
          {"DELETE", "/api-keys/{id}", {&G::RequireAdmin}, &M::HandleRevokeAPIKey},
      });
}

// A false result means the response has already been written, so the caller must return without
// writing another.
bool AccessModule::RequireOwnerForJoin(ResponseWriter& w, Request& r) {
  if (!gate_.JoinRequired(r)) return true;
  auto has = gate_.OwnerExists(r.Ctx());
  // The first test is for a failed lookup and the later one for the answer itself. Reading a
  // failure as "no owner" would send the wrong reply.
  if (!has) {
    WriteError(w, has.error());
    return false;
  }
  if (*has) return true;
  WriteNoOwner(w);
  return false;
}

}  // namespace kavrin::handler

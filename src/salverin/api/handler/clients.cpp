// Client registration and the client step event stream.
#include "salverin/api/clients/clients.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "media/credential/credential.h"
#include "salverin/api/handler/client_module.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/identity/service.h"

namespace salverin::api::handler {

namespace http = base::http;
using OJson = nlohmann::ordered_json;

namespace {

// Turns a failed client call into an answer. The known errors become 400, 404 or 409 with a fixed
// code. What is left becomes a 500 whose code is the caller's `failed`, so the handlers can share
// this mapping and still tell their own failures apart. Only the invalid-client and fallback
// answers pass on the error's own text; the others use fixed wording.
void ClientError(http::ResponseWriter& w, const base::Error& err, std::string_view failed) {
  if (base::Is(err, identity::ErrInvalidClient)) {
    return EncodeError(w, 400, "INVALID_REQUEST", err.Message());
  }
  if (base::Is(err, store::ErrClientNotFound)) {
    return EncodeError(w, 404, "CLIENT_NOT_FOUND", "client not found");
  }
  if (base::Is(err, store::ErrClientExists)) {
    return EncodeError(w, 409, "CLIENT_EXISTS", "a client with that name is already registered");
  }
  if (base::Is(err, store::ErrClientBuiltin)) {
    return EncodeError(w, 409, "CLIENT_BUILTIN",
                       "the rules client is builtin and cannot be deleted");
  }
  if (base::Is(err, store::ErrClientBusy)) {
    return EncodeError(w, 409, "CLIENT_IN_USE",
                       "the client has unfinished steps; cancel them or wait for them to finish "
                       "first");
  }
  EncodeError(w, 500, failed, err.Message());
}

// The body as one JSON object, or none.
std::optional<nlohmann::json> BodyObject(http::Request& r) {
  // A request without a body counts as a bad one here, so a handler needs a single test for
  // absent, unreadable and malformed input.
  if (!r.body) return std::nullopt;
  auto text = http::ReadAll(*r.body);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line tests for.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A member that must be a string when present.
bool StringMember(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  // True means "usable", not "present": an absent or null member leaves `out` untouched, and only
  // a value of another type gives false. So {"name":null} passes and {"name":7} does not.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Builds one server-sent event, such as "id: <cursor>", then "data: {...}", then a blank line that
// ends it. dump() without an indent escapes line breaks inside strings, so the JSON stays on one
// data line.
std::string Frame(const clients::ClientEvent& e) {
  std::string out;
  // An event without a cursor gets no id line, which leaves the last event id a browser remembers
  // as it was.
  if (!e.cursor.empty()) out = "id: " + e.cursor + "\n";
  out += "data: " + OJson(e).dump() + "\n\n";
  return out;
}

}  // namespace

void ClientModule::HandleListClients(http::ResponseWriter& w, http::Request& r) {
  auto all = deps_.clients->List(r.Ctx());
  if (!all) return ClientError(w, all.error(), "LIST_CLIENTS_FAILED");
  OJson items = OJson::array();
  for (const auto& c : *all) items.push_back(c);
  // The list is not paged, so total and limit are both the full count: two clients give total 2,
  // offset 0, limit 2.
  auto n = static_cast<int64_t>(all->size());
  OJson out = OJson::object();
  out["items"] = std::move(items);
  out["total"] = n;
  out["offset"] = 0;
  out["limit"] = n;
  Encode(w, 200, out);
}

void ClientModule::HandleCreateClient(http::ResponseWriter& w, http::Request& r) {
  auto body = BodyObject(r);
  std::optional<std::string> name, display, prefix, capability;
  // The order matters: the missing body is tested first, so the later operands can dereference it.
  if (!body || !StringMember(*body, "name", name) ||
      !StringMember(*body, "display_name", display) ||
      !StringMember(*body, "step_prefix", prefix) ||
      !StringMember(*body, "capability", capability)) {
    return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
  }
  // Absent members go in as empty strings and the service judges them. A body without step_prefix,
  // for example, comes back as an invalid-client error and so as 400.
  auto c = deps_.clients->Create(r.Ctx(), name.value_or(""), display.value_or(""),
                                 prefix.value_or(""), capability.value_or(""));
  if (!c) return ClientError(w, c.error(), "CREATE_CLIENT_FAILED");
  Encode(w, 201, OJson(*c));
}

void ClientModule::HandleUpdateClient(http::ResponseWriter& w, http::Request& r) {
  auto body = BodyObject(r);
  if (!body) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
  // Members that are absent or null stay unset here, which keeps "not sent" apart from "sent as
  // empty". A body of {} sets nothing, and Update refuses it with 400.
  clients::ClientUpdate u;
  if (auto it = body->find("paused"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
    u.paused = it->get<bool>();
  }
  if (!StringMember(*body, "display_name", u.display_name) ||
      !StringMember(*body, "session_endpoint", u.session_endpoint)) {
    return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
  }
  // An empty array still sets u.tuners, to an empty list, so it differs from leaving the member
  // out. One element that is not a string refuses the whole request before anything is stored.
  if (auto it = body->find("tuners"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
    std::vector<std::string> list;
    for (const auto& t : *it) {
      if (!t.is_string()) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
      list.push_back(t.get<std::string>());
    }
    u.tuners = std::move(list);
  }
  // A client may change its own record, but only an administrator holds or releases its work.
  const identity::Caller* caller = CallerOf(r);
  // Tests whether paused was sent, not its value, so a client sending false gets 403 as well. The
  // refusal comes before Update, so other changes in the same body are not applied either.
  if (u.paused && caller && caller->identity.role != media::credential::kRoleAdmin) {
    return EncodeError(w, 403, "FORBIDDEN",
                       "only an admin certificate can pause or resume a client");
  }
  auto c = deps_.clients->Update(r.Ctx(), r.PathValue("name"), u);
  if (!c) return ClientError(w, c.error(), "UPDATE_CLIENT_FAILED");
  Encode(w, 200, OJson(*c));
}

void ClientModule::HandleDeleteClient(http::ResponseWriter& w, http::Request& r) {
  if (auto st = deps_.clients->Delete(r.Ctx(), r.PathValue("name")); !st) {
    return ClientError(w, st.error(), "DELETE_CLIENT_FAILED");
  }
  // The header has to be set before WriteHeader sends the status.
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

// Streams a client's steps: a snapshot first, then events as they arrive, with keep-alives between
// them. All refusals come before BeginEventStream, because once the stream has begun a failure can
// only end it.
void ClientModule::HandleClientEvents(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.PathValue("name");
  std::string since = r.url.Query().Get("since");
  // Checked before the client is looked up, so a malformed cursor gives 400 even for an unknown
  // name. A request without since passes and starts from a plain snapshot.
  if (!store::ParseCursor(since)) {
    return EncodeError(w, 400, "INVALID_REQUEST", "since must be a cursor this stream sent");
  }
  const base::Context& ctx = r.Ctx();
  auto opened = deps_.client_streams->Subscribe(ctx, name, since);
  if (!opened) {
    if (base::Is(opened.error(), store::ErrClientNotFound)) {
      return EncodeError(w, 404, "CLIENT_NOT_REGISTERED",
                         fmt::format("no client named {} is registered", base::Quote(name)));
    }
    // A cursor that parsed can still be refused by the subscription itself; the caller gets the
    // same answer as for a malformed one.
    if (base::Is(opened.error(), store::ErrInvalidCursor)) {
      return EncodeError(w, 400, "INVALID_REQUEST", "since must be a cursor this stream sent");
    }
    return EncodeError(w, 500, "CLIENT_SNAPSHOT_FAILED", opened.error().Message());
  }
  clients::ClientSubscriptionPtr sub = std::move(opened->sub);
  // Unsubscribes on every way out below. It holds a reference to `sub`, so it must be declared
  // after it: locals are destroyed in reverse order, and `sub` is then still alive when the
  // destructor runs.
  struct Leave {
    clients::ClientStreams& streams;
    const clients::ClientSubscriptionPtr& sub;
    ~Leave() { streams.Unsubscribe(sub); }
  } leave{*deps_.client_streams, sub};

  BeginEventStream(w);
  // A failed write or flush means the stream is of no more use; returning is enough, since `leave`
  // cleans up.
  if (!w.Write(Frame(opened->snapshot)) || !w.Flush()) return;
  const base::Duration period = deps_.keepalive;
  base::Time keepalive = base::Now() + period;
  for (;;) {
    // Wakes for an event, for the keep-alive deadline, or when the context ends, so the result may
    // be empty without the channel being closed.
    auto e = sub->C().RecvUntil(ctx, keepalive);
    if (ctx.Done()) return;
    if (e) {
      if (!w.Write(Frame(**e)) || !w.Flush()) return;
    } else if (sub->C().Closed() && sub->C().Size() == 0) {
      return;
    }
    // Also tested after an event, and only a keep-alive moves the deadline. With a period of 200
    // ms, an event at 150 ms does not put off the keep-alive due at 200 ms.
    if (base::Now() >= keepalive) {
      if (!WriteKeepAlive(w)) return;
      keepalive = base::Now() + period;
    }
  }
}

// Offers routes in three groups, each depending on its own service, so a coordinator can have
// client records without streams or workflows.
std::vector<Route> ClientModule::Routes() {
  using M = ClientModule;
  using C = RouteClass;
  std::vector<Route> t;
  AddRows<M>(t, this, deps_.clients != nullptr,
             {{"GET", "/clients", C::kAdmin, 0, &M::HandleListClients},
              {"POST", "/clients", C::kAdmin, 0, &M::HandleCreateClient},
              {"PATCH", "/clients/{name}", C::kClientSelf, 0, &M::HandleUpdateClient},
              {"DELETE", "/clients/{name}", C::kAdmin, 0, &M::HandleDeleteClient}});
  AddRows<M>(t, this, deps_.client_streams != nullptr,
             {{"GET", "/clients/{name}/events", C::kClientSelf, 0, &M::HandleClientEvents}});
  const bool workflows = deps_.client_workflows != nullptr;
  // The fourth column is the body cap in bytes: 1 << 20 is 1,048,576 for a run and 32 << 20 is
  // 33,554,432 for an adoption. The literal paths of the list across all clients and of one
  // client's list differ, so {name} cannot capture the former.
  AddRows<M>(
      t, this, workflows,
      {{"GET", "/clients/{name}/workflows", C::kClientSelf, 0, &M::HandleListClientWorkflows},
       {"GET", "/client-workflows", C::kAdmin, 0, &M::HandleListAllClientWorkflows},
       {"GET", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
        &M::HandleGetClientWorkflow},
       {"PUT", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
        &M::HandlePutClientWorkflow},
       {"PATCH", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
        &M::HandlePatchClientWorkflow},
       {"DELETE", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
        &M::HandleDeleteClientWorkflow},
       {"POST", "/clients/{name}/workflows/{workflow}/run", C::kClientSelf, 1 << 20,
        &M::HandleRunClientWorkflow},
       {"POST", "/clients/{name}/workflows/{workflow}/adopt", C::kClientSelf, 32 << 20,
        &M::HandleAdoptClientWorkflow}});
  return t;
}

std::unique_ptr<Module> ClientRoutes(ClientDeps deps) {
  return std::make_unique<ClientModule>(std::move(deps));
}

}  // namespace salverin::api::handler

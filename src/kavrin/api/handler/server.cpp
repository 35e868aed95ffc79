// The hub record, the route table and the root middlewares.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/internal.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Handler;
using base::http::Request;
using base::http::ResponseWriter;

// Members are initialised in declaration order, so opts_ has to be declared before now_, strict_
// and open_. Their initialisers read opts_ because the parameter opts has already been moved from.
// An empty opts_.now falls back to base::Now.
Server::Server(Options opts)
    : opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : base::NowFunc(base::Now)),
      strict_(opts_.require_devices),
      open_(opts_.open_join),
      devices_(std::make_unique<DeviceAuth>()),
      profiles_(std::make_unique<ProfileAuth>()),
      keys_(std::make_unique<APIKeyAuth>()) {
  // Both limiters take now_ rather than the system clock, so a clock passed in the options drives
  // them too. They are created in the body, where now_ is already set.
  profiles_->limiter = std::make_unique<profiles::Limiter>(now_);
  devices_->limiter = std::make_unique<profiles::Limiter>(now_);
}

Server::~Server() = default;

std::unique_ptr<Server> New(Options opts) { return std::make_unique<Server>(std::move(opts)); }

namespace {

// A throwing handler is answered 500 (when nothing went out yet) and the server goes on.
Handler Recover(Handler next) {
  // The wrapper owns next, because the handler it returns outlives this call.
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      base::log::Error("handler panic", {{"path", r.url.path}, {"err", std::string(e.what())}});
      // A status of 0 means that no reply has started, so a 500 can still be sent. Once a status
      // is out it can't be taken back, and Abort breaks the reply off so that the client doesn't
      // take a partial body for a complete one.
      if (w.StatusCode() == 0) {
        ReplyText(w, 500, "Internal Server Error");
      } else {
        w.Abort();
      }
    } catch (...) {
      // Reached for thrown values that don't derive from std::exception. They carry no what(), so
      // only the path is logged.
      base::log::Error("handler panic", {{"path", r.url.path}});
      if (w.StatusCode() == 0) {
        ReplyText(w, 500, "Internal Server Error");
      } else {
        w.Abort();
      }
    }
  };
}

// Cross-origin requests from any origin, without credentials. A preflight ends here.
Handler CORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string origin = r.header.Get("Origin");
    if (origin.empty()) return next(w, r);
    // A request with an Origin gets headers that one without it doesn't, so caches are told that
    // the reply depends on it. This uses Add, as do the two Vary lines of the preflight, so that
    // the values add up instead of replacing each other.
    w.Headers().Add("Vary", "Origin");
    std::string asked = r.header.Get("Access-Control-Request-Method");
    // An OPTIONS request without Access-Control-Request-Method is not a preflight and goes on to
    // next like any other request.
    if (r.method == "OPTIONS" && !asked.empty()) {
      w.Headers().Add("Vary", "Access-Control-Request-Method");
      w.Headers().Add("Vary", "Access-Control-Request-Headers");
      static const std::vector<std::string> kAllowed = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
      bool ok = std::find(kAllowed.begin(), kAllowed.end(), asked) != kAllowed.end();
      // A method outside the list still gets the 204 below, but without
      // Access-Control-Allow-Origin, and the browser then doesn't send the real request. The asked
      // method and headers are echoed back, which is why the reply varies with both.
      if (ok) {
        w.Headers().Set("Access-Control-Allow-Origin", "*");
        w.Headers().Set("Access-Control-Allow-Methods", asked);
        std::string hdrs = r.header.Get("Access-Control-Request-Headers");
        if (!hdrs.empty()) w.Headers().Set("Access-Control-Allow-Headers", hdrs);
      }
      w.WriteHeader(204);
      return;
    }
    // The headers are set before next runs, because they can't be added once the handler has sent
    // its status. The expose list lets scripts of other origins read the two range headers, which
    // browsers otherwise hide from them.
    w.Headers().Set("Access-Control-Allow-Origin", "*");
    w.Headers().Set("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    next(w, r);
  };
}

}  // namespace

// One row of the route table. Routes() builds the rows, and Router() binds the handler to this
// server, wraps it in the guards and registers it under kPrefix.
struct Server::Route {
  std::string method;  // empty: any method
  std::string path;    // relative to the group
  // Outermost first: with {RequireAdmin, RequireJSON} the admin check runs before the JSON check,
  // and the handler runs last.
  std::vector<Guard> guards;
  void (Server::*handler)(ResponseWriter&, Request&);
};

namespace {

// A play session's id admits its player's stream requests, so the access log never shows it.
std::function<void(const base::http::AccessEntry&)> RedactSessions(
    std::function<void(const base::http::AccessEntry&)> sink) {
  // After the group prefix, "/sessions/abc/heartbeat" is logged as "/sessions/-/heartbeat" and
  // "/sessions/abc" as "/sessions/-". Other paths reach the sink unchanged.
  return [sink = std::move(sink)](const base::http::AccessEntry& e) {
    const std::string prefix = std::string(kPrefix) + "/sessions/";
    if (!e.path.starts_with(prefix)) return sink(e);
    // The entry is const and belongs to the caller, so the path is rewritten in a copy.
    base::http::AccessEntry copy = e;
    // The search starts just behind the prefix, so it finds the slash that ends the id. Without
    // one, the id is the rest of the path and nothing is appended after the dash.
    auto slash = copy.path.find('/', prefix.size());
    copy.path = prefix + "-" + (slash == std::string::npos ? "" : copy.path.substr(slash));
    sink(copy);
  };
}

}  // namespace

// Builds the table from what the options provide. The first block is always present; the later
// ones are added only when their dependency is set, so a handler such as HandleWorkers can use
// opts_.hub without a null check. A new handler that needs an optional dependency belongs in the
// matching block. Rows without guards still sit behind the RequireDevice middleware that Router()
// puts on the whole group.
std::vector<Server::Route> Server::Routes() {
  using S = Server;
  std::vector<Route> rs = {
      {"POST", "/devices/join", {&S::RequireJSON}, &S::HandleJoinDevice},
      {"GET", "/devices/admins", {}, &S::HandleDeviceAdmins},
      {"POST", "/devices/refresh", {&S::RequireJSON}, &S::HandleRefreshDevice},
      {"GET", "/devices/current", {}, &S::HandleCurrentDevice},
      {"DELETE", "/devices/current", {}, &S::HandleLeaveDevice},
      {"GET", "/devices", {&S::RequireAdmin}, &S::HandleListDevices},
      {"PATCH", "/devices/{id}", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleRenameDevice},
      {"DELETE", "/devices/{id}", {&S::RequireAdmin}, &S::HandleRemoveDevice},
      {"GET", "/users", {}, &S::HandleListUsers},
      {"POST", "/users/{id}/unlock", {&S::RequireJSON}, &S::HandleUnlockUser},

      // Status, client configuration and settings.
      {"GET", "/status", {}, &S::HandleStatus},
      {"GET", "/config", {}, &S::HandleConfig},
      {"GET", "/settings", {}, &S::HandleGetSettings},
      {"PUT", "/settings", {&S::RequireAdmin, &S::RequireJSON}, &S::HandlePutSettings},
      {"DELETE", "/settings/metadata/tmdb-key", {&S::RequireAdmin}, &S::HandleDeleteTMDBKey},
      {"DELETE",
       "/settings/metadata/opensubtitles",
       {&S::RequireAdmin},
       &S::HandleDeleteOpenSubtitles},
      {"GET", "/settings/server", {&S::RequireAdmin}, &S::HandleGetServerSettings},
      {"PUT", "/settings/server", {&S::RequireAdmin, &S::RequireJSON}, &S::HandlePutServerSettings},

      // Pairing codes, profile administration and API keys.
      {"POST", "/devices/pair", {}, &S::HandleStartPair},
      {"POST", "/devices/pair/approve", {&S::RequireJSON}, &S::HandleApprovePair},
      {"GET", "/devices/pair/{poll}", {}, &S::HandlePollPair},
      {"POST", "/users", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleCreateUser},
      {"PUT",
       "/users/{id}",
       {&S::SelfOrAdmin, &S::UnlockedTarget, &S::RequireJSON},
       &S::HandleRenameUser},
      {"DELETE", "/users/{id}", {&S::RequireAdmin, &S::UnlockedTarget}, &S::HandleDeleteUser},
      {"PUT", "/users/{id}/role", {&S::RequireOwner, &S::RequireJSON}, &S::HandleSetUserRole},
      {"PUT",
       "/users/{id}/password",
       {&S::SelfOrOwner, &S::RequireJSON},
       &S::HandleSetUserPassword},
      {"PUT", "/users/{id}/pin", {&S::UnlockedTarget, &S::RequireJSON}, &S::HandleSetUserPIN},
      {"DELETE", "/users/{id}/pin", {&S::UnlockedTarget}, &S::HandleClearUserPIN},
      {"GET", "/users/{id}/preferences", {&S::UnlockedTarget}, &S::HandleGetPreferences},
      {"PUT",
       "/users/{id}/preferences",
       {&S::UnlockedTarget, &S::RequireJSON},
       &S::HandlePutPreferences},
      {"GET", "/api-keys", {&S::RequireAdmin}, &S::HandleListAPIKeys},
      {"POST", "/api-keys", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleCreateAPIKey},
      {"DELETE", "/api-keys/{id}", {&S::RequireAdmin}, &S::HandleRevokeAPIKey},
  };
  // Without a store these paths are not registered at all, and requests for them end in Fallback,
  // which answers 404 once the device gate lets them through.
  if (opts_.store) {
    // Catalogue lists and the profile's watch state.
    std::vector<Route> catalogue = {
        {"GET", "/movies", {&S::WithProfile}, &S::HandleMovies},
        {"GET", "/shows", {&S::WithProfile}, &S::HandleShows},
        {"PUT", "/files/{id}/progress", {&S::WithProfile, &S::RequireJSON}, &S::HandleProgress},
        {"PUT", "/movies/{id}/watched", {&S::WithProfile, &S::RequireJSON}, &S::HandleMovieWatched},
        {"PUT",
         "/episodes/{id}/watched",
         {&S::WithProfile, &S::RequireJSON},
         &S::HandleEpisodeWatched},
        {"PUT", "/shows/{id}/watched", {&S::WithProfile, &S::RequireJSON}, &S::HandleShowWatched},
        {"DELETE", "/movies/{id}/progress", {&S::WithProfile}, &S::HandleClearMovieProgress},
        {"DELETE", "/episodes/{id}/progress", {&S::WithProfile}, &S::HandleClearEpisodeProgress},
        {"DELETE", "/shows/{id}/progress", {&S::WithProfile}, &S::HandleClearShowProgress},
        {"PUT",
         "/movies/{id}/edition",
         {&S::WithProfile, &S::RequireJSON},
         &S::HandleSetMovieEdition},
        {"PUT",
         "/shows/{id}/edition",
         {&S::WithProfile, &S::RequireJSON},
         &S::HandleSetShowEdition},
        {"PUT", "/files/{id}/edition", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleSetEdition},
        // Library administration.
        {"GET", "/libraries", {}, &S::HandleListLibraries},
        {"POST", "/libraries", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleCreateLibrary},
        {"PUT", "/libraries/order", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleOrderLibraries},
        {"PUT", "/libraries/{id}", {&S::RequireAdmin, &S::RequireJSON}, &S::HandleUpdateLibrary},
        {"DELETE", "/libraries/{id}", {&S::RequireAdmin}, &S::HandleDeleteLibrary},
        {"POST", "/libraries/{id}/rematch", {&S::RequireAdmin}, &S::HandleRematchLibrary},
        {"GET", "/libraries/browse", {&S::RequireAdmin}, &S::HandleBrowseFolders},
        {"GET", "/libraries/{id}/videos", {&S::WithProfile}, &S::HandleLibraryVideos},
        // Title pages.
        {"GET", "/movies/{id}", {&S::WithProfile}, &S::HandleMovieDetails},
        {"GET", "/shows/{id}", {&S::WithProfile}, &S::HandleShowDetails},
    };
    rs.insert(rs.end(), catalogue.begin(), catalogue.end());
  }
  if (opts_.hub) {
    rs.push_back({"GET", "/workers", {}, &S::HandleWorkers});
    // The empty method registers the path for any method; HandleWorkerConnect leaves the request
    // entirely to the hub.
    rs.push_back({"", "/worker/connect", {}, &S::HandleWorkerConnect});
  }
  if (opts_.previews) {
    rs.push_back({"GET", "/previews/{id}.mp4", {}, &S::HandlePreview});
    rs.push_back({"GET", "/previews/{id}.hevc.mp4", {}, &S::HandleHEVCPreview});
  }
  if (opts_.playback) {
    // Only the playback info asks for a profile. The playlist, segment, subtitle and stream rows
    // have no guard of their own and rely on the group's device gate.
    rs.push_back({"GET", "/files/{id}/playback", {&S::WithProfile}, &S::HandlePlayInfo});
    rs.push_back({"GET", "/hls/{id}/master.m3u8", {}, &S::HandleMasterPlaylist});
    rs.push_back({"GET", "/hls/{id}/{variant}/index.m3u8", {}, &S::HandleMediaPlaylist});
    rs.push_back({"GET", "/hls/{id}/{variant}/{name}", {}, &S::HandleSegment});
    rs.push_back({"GET", "/files/{id}/subtitles/{track}", {}, &S::HandleSubtitle});
    rs.push_back({"GET", "/stream/{id}/{name}", {}, &S::HandleStream});
  }
  if (opts_.live) {
    rs.push_back({"POST", "/sessions/{id}/heartbeat", {&S::WithProfile}, &S::HandleHeartbeat});
    rs.push_back({"POST", "/sessions/{id}/end", {&S::WithProfile}, &S::HandleEndSession});
    rs.push_back({"GET", "/activity", {&S::RequireAdmin}, &S::HandleActivity});
    rs.push_back({"GET", "/activity/stream", {&S::RequireAdmin}, &S::HandleActivityStream});
  }
  return rs;
}

// Builds a new router and returns its handler. The server keeps the router, and the route handlers
// capture this, so the server must outlive each handler returned here.
Handler Server::Router() {
  {
    // The list is filled again further down. Without the clear, a second call to Router() would
    // enter the scan route twice.
    std::lock_guard lock(keys_->mu);
    keys_->routes.clear();
  }
  auto root = std::make_unique<base::http::Router>();
  root->Use(base::http::RequestIDMiddleware());
  root->Use(Recover);
  auto sink = opts_.access_log;
  // Without a sink in the options, requests go to the debug log.
  if (!sink) {
    sink = [](const base::http::AccessEntry& e) {
      base::log::Debug("request", {{"method", e.method},
                                   {"path", e.path},
                                   {"status", e.status},
                                   {"bytes", e.bytes},
                                   {"elapsed", e.elapsed}});
    };
  }
  // The redaction wraps whichever sink was chosen above, so a sink from the options doesn't see
  // session ids in these paths either.
  root->Use(base::http::AccessLog(RedactSessions(std::move(sink))));
  root->Use(CORS);

  // Registered on the root and not on the group, so a health check needs no paired device.
  root->Get("/healthz", [this](ResponseWriter& w, Request& r) { HandleHealth(w, r); });

  auto& group = root->Route(kPrefix);
  group.Use([this](Handler next) { return RequireDevice(std::move(next)); });
  for (auto& rt : Routes()) {
    // The member pointer is copied out and captured by value, because the table is a temporary
    // that is gone after the loop.
    auto fn = rt.handler;
    Handler h = [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
    // Each guard wraps the handler built so far, so the list is walked backwards to make its first
    // guard the outermost. For {SelfOrAdmin, UnlockedTarget, RequireJSON}, RequireJSON wraps the
    // handler first and SelfOrAdmin last, and a request then meets SelfOrAdmin first.
    for (auto it = rt.guards.rbegin(); it != rt.guards.rend(); ++it) h = (this->**it)(std::move(h));
    group.Handle(rt.method, rt.path, std::move(h));
  }

  // Routes that API keys may call, each with the scope it needs.
  if (opts_.scan_library) {
    const std::string path = "/libraries/{id}/scan";
    {
      std::lock_guard lock(keys_->mu);
      // The key list holds the full path with kPrefix, while the group takes the path relative to
      // it. Both are built from the same string so that they can't drift apart.
      keys_->routes.push_back({"POST", std::string(kPrefix) + path});
    }
    group.Handle("POST", path, RequireAdminOrScope("library:scan", opts_.scan_library));
  }

  root->SetNotFound([this](ResponseWriter& w, Request& r) { Fallback(w, r); });

  // The plain pointer is taken before root is moved from. It stays valid when routers_ grows,
  // because the vector moves the unique_ptrs and not the routers they own.
  base::http::Router* raw = root.get();
  {
    std::lock_guard lock(routers_mu_);
    routers_.push_back(std::move(root));
  }
  return raw->AsHandler();
}

// Answers 204 with no body; the version travels in a header.
void Server::HandleHealth(ResponseWriter& w, Request&) {
  w.Headers().Set("X-Kavrin-Version", opts_.version);
  w.WriteHeader(204);
}

// Paths no route matches: those inside the group pass the device gate first and get the plain
// 404; everything else belongs to the web application.
void Server::Fallback(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  // The slash is part of the comparison so that only whole path segments count: if the prefix were
  // "/x", then "/x" and "/x/y" would be inside the group, but "/xy" would go to the web
  // application.
  bool in_group = p == kPrefix || p.starts_with(std::string(kPrefix) + "/");
  if (in_group) {
    // The gate is built around a handler that only writes the 404 and is called at once. A request
    // that the gate refuses gets the gate's answer instead of the 404.
    RequireDevice([](ResponseWriter& w, Request&) { WriteNotFound(w); })(w, r);
    return;
  }
  if (opts_.web) {
    opts_.web(w, r);
    return;
  }
  WriteNotFound(w);
}

void Server::HandleWorkers(ResponseWriter& w, Request&) {
  // Starts as an explicit array, so that with no workers connected the reply holds [] and not
  // null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& wk : opts_.hub->Workers()) {
    nlohmann::ordered_json j;
    j["name"] = wk.name;
    j["connected_at"] = base::FormatRFC3339(wk.connected_at);
    j["capabilities"] = wk.capabilities;
    // The version member is left out when the worker reported none, so clients must not rely on
    // it.
    if (!wk.version.empty()) j["version"] = wk.version;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  ReplyJSON(w, 200, body);
}

void Server::HandleWorkerConnect(ResponseWriter& w, Request& r) { opts_.hub->ServeHTTP(w, r); }

}  // namespace kavrin::handler

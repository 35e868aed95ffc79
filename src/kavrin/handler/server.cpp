// The hub record, the route table and the root middlewares.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/internal.h"
#include "kavrin/handler/reply.h"

namespace kavrin::handler {

using base::http::Handler;
using base::http::Request;
using base::http::ResponseWriter;

// The argument is moved into opts_ first, so the later members read opts_ and never opts. Members
// are initialised in the order the class declares them, so opts_ must stay declared ahead of now_,
// strict_ and open_.
Server::Server(Options opts)
    : opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : base::NowFunc(base::Now)),
      strict_(opts_.RequireDevices),
      open_(opts_.OpenJoin),
      devices_(std::make_unique<DeviceAuth>()),
      profiles_(std::make_unique<ProfileAuth>()),
      keys_(std::make_unique<APIKeyAuth>()) {
  // Both limiters run on now_, so a clock given in the options drives their waits too. They are
  // separate objects, so wrong PINs don't count towards the admin-password limit.
  profiles_->limiter = std::make_unique<profiles::Limiter>(now_);
  devices_->limiter = std::make_unique<profiles::Limiter>(now_);
}

// Defined here because the unique_ptr members need the complete DeviceAuth, ProfileAuth and
// APIKeyAuth, which internal.h supplies.
Server::~Server() = default;

std::unique_ptr<Server> New(Options opts) { return std::make_unique<Server>(std::move(opts)); }

namespace {

// A throwing handler is answered 500 (when nothing went out yet) and the server goes on.
Handler Recover(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      base::log::Error("handler panic", {{"path", r.url.path}, {"err", std::string(e.what())}});
      // A status of 0 means no answer has started, so a 500 can still be sent. After that the
      // status is already out, and aborting is the way left to show the client that the body is
      // broken off.
      if (w.status() == 0) {
        writeText(w, 500, "Internal Server Error");
      } else {
        w.Abort();
      }
    } catch (...) {
      // A thrown value that isn't a std::exception has no text to log, so only the path is
      // recorded.
      base::log::Error("handler panic", {{"path", r.url.path}});
      if (w.status() == 0) {
        writeText(w, 500, "Internal Server Error");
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
    // A request without Origin isn't a cross-origin one and passes through with no added headers.
    if (origin.empty()) return next(w, r);
    // The answer depends on Origin, so a shared cache must not hand one stored for another Origin
    // value to this one. Add keeps Vary values that are already there.
    w.header().Add("Vary", "Origin");
    std::string asked = r.header.Get("Access-Control-Request-Method");
    // OPTIONS alone is not enough: without Access-Control-Request-Method it is an ordinary request
    // and goes on to the routes.
    if (r.method == "OPTIONS" && !asked.empty()) {
      w.header().Add("Vary", "Access-Control-Request-Method");
      w.header().Add("Vary", "Access-Control-Request-Headers");
      static const std::vector<std::string> allowed = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
      bool ok = std::find(allowed.begin(), allowed.end(), asked) != allowed.end();
      if (ok) {
        w.header().Set("Access-Control-Allow-Origin", "*");
        // Only the asked method is echoed, so a preflight for PUT is answered with PUT and not the
        // whole list.
        w.header().Set("Access-Control-Allow-Methods", asked);
        std::string hdrs = r.header.Get("Access-Control-Request-Headers");
        // The requested headers are echoed as they came, which lets a client send custom ones
        // without a list being kept here.
        if (!hdrs.empty()) w.header().Set("Access-Control-Allow-Headers", hdrs);
      }
      // A refused method gets 204 too; the browser blocks the real request because the allow
      // headers are absent.
      w.WriteHeader(204);
      return;
    }
    w.header().Set("Access-Control-Allow-Origin", "*");
    // Scripts on another origin can't read these two headers unless they are exposed, and a player
    // that fetches byte ranges needs them.
    w.header().Set("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    next(w, r);
  };
}

}  // namespace

// One row of the route table. Guards are listed in the order they run, and the handler is a member
// pointer that Router binds to this server.
struct Server::Route {
  std::string method;  // empty: any method
  std::string path;    // relative to the group
  std::vector<Guard> guards;
  void (Server::*handler)(ResponseWriter&, Request&);
};

// Lists the routes that fit the services in opts_. The first block is always present; the later
// ones are added only when their service is set, since handlers such as handleWorkers use it
// without a null check. A route left out here isn't registered at all, so its path ends in
// fallback. Some patterns overlap, such as /devices/current and /devices/{id}, and rely on the
// router preferring the literal one.
std::vector<Server::Route> Server::routes() {
  using S = Server;
  std::vector<Route> rs = {
      {"POST", "/devices/join", {&S::requireJSON}, &S::handleJoinDevice},
      {"GET", "/devices/admins", {}, &S::handleDeviceAdmins},
      {"POST", "/devices/refresh", {&S::requireJSON}, &S::handleRefreshDevice},
      {"GET", "/devices/current", {}, &S::handleCurrentDevice},
      {"DELETE", "/devices/current", {}, &S::handleLeaveDevice},
      {"GET", "/devices", {&S::requireAdmin}, &S::handleListDevices},
      {"PATCH", "/devices/{id}", {&S::requireAdmin, &S::requireJSON}, &S::handleRenameDevice},
      {"DELETE", "/devices/{id}", {&S::requireAdmin}, &S::handleRemoveDevice},
      {"GET", "/users", {}, &S::handleListUsers},
      {"POST", "/users/{id}/unlock", {&S::requireJSON}, &S::handleUnlockUser},

      // Status, client configuration and settings.
      {"GET", "/status", {}, &S::handleStatus},
      {"GET", "/config", {}, &S::handleConfig},
      {"GET", "/settings", {}, &S::handleGetSettings},
      {"PUT", "/settings", {&S::requireAdmin, &S::requireJSON}, &S::handlePutSettings},
      {"DELETE", "/settings/metadata/tmdb-key", {&S::requireAdmin}, &S::handleDeleteTMDBKey},
      {"DELETE",
       "/settings/metadata/opensubtitles",
       {&S::requireAdmin},
       &S::handleDeleteOpenSubtitles},
      {"GET", "/settings/server", {&S::requireAdmin}, &S::handleGetServerSettings},
      {"PUT", "/settings/server", {&S::requireAdmin, &S::requireJSON}, &S::handlePutServerSettings},

      // Pairing codes, profile administration and API keys.
      {"POST", "/devices/pair", {}, &S::handleStartPair},
      {"POST", "/devices/pair/approve", {&S::requireJSON}, &S::handleApprovePair},
      {"GET", "/devices/pair/{poll}", {}, &S::handlePollPair},
      {"POST", "/users", {&S::requireAdmin, &S::requireJSON}, &S::handleCreateUser},
      {"PUT",
       "/users/{id}",
       {&S::selfOrAdmin, &S::unlockedTarget, &S::requireJSON},
       &S::handleRenameUser},
      {"DELETE", "/users/{id}", {&S::requireAdmin, &S::unlockedTarget}, &S::handleDeleteUser},
      {"PUT", "/users/{id}/role", {&S::requireOwner, &S::requireJSON}, &S::handleSetUserRole},
      {"PUT",
       "/users/{id}/password",
       {&S::selfOrOwner, &S::requireJSON},
       &S::handleSetUserPassword},
      {"PUT", "/users/{id}/pin", {&S::unlockedTarget, &S::requireJSON}, &S::handleSetUserPIN},
      {"DELETE", "/users/{id}/pin", {&S::unlockedTarget}, &S::handleClearUserPIN},
      {"GET", "/users/{id}/preferences", {&S::unlockedTarget}, &S::handleGetPreferences},
      {"PUT",
       "/users/{id}/preferences",
       {&S::unlockedTarget, &S::requireJSON},
       &S::handlePutPreferences},
      {"GET", "/api-keys", {&S::requireAdmin}, &S::handleListAPIKeys},
      {"POST", "/api-keys", {&S::requireAdmin, &S::requireJSON}, &S::handleCreateAPIKey},
      {"DELETE", "/api-keys/{id}", {&S::requireAdmin}, &S::handleRevokeAPIKey},
  };
  if (opts_.store) {
    // Catalogue lists and the profile's watch state.
    std::vector<Route> catalogue = {
        {"GET", "/movies", {&S::withProfile}, &S::handleMovies},
        {"GET", "/shows", {&S::withProfile}, &S::handleShows},
        {"PUT", "/files/{id}/progress", {&S::withProfile, &S::requireJSON}, &S::handleProgress},
        {"PUT", "/movies/{id}/watched", {&S::withProfile, &S::requireJSON}, &S::handleMovieWatched},
        {"PUT",
         "/episodes/{id}/watched",
         {&S::withProfile, &S::requireJSON},
         &S::handleEpisodeWatched},
        {"PUT", "/shows/{id}/watched", {&S::withProfile, &S::requireJSON}, &S::handleShowWatched},
        {"DELETE", "/movies/{id}/progress", {&S::withProfile}, &S::handleClearMovieProgress},
        {"DELETE", "/episodes/{id}/progress", {&S::withProfile}, &S::handleClearEpisodeProgress},
        {"DELETE", "/shows/{id}/progress", {&S::withProfile}, &S::handleClearShowProgress},
        {"PUT",
         "/movies/{id}/edition",
         {&S::withProfile, &S::requireJSON},
         &S::handleSetMovieEdition},
        {"PUT",
         "/shows/{id}/edition",
         {&S::withProfile, &S::requireJSON},
         &S::handleSetShowEdition},
        {"PUT", "/files/{id}/edition", {&S::requireAdmin, &S::requireJSON}, &S::handleSetEdition},
        // Library administration.
        {"GET", "/libraries", {}, &S::handleListLibraries},
        {"POST", "/libraries", {&S::requireAdmin, &S::requireJSON}, &S::handleCreateLibrary},
        {"PUT", "/libraries/order", {&S::requireAdmin, &S::requireJSON}, &S::handleOrderLibraries},
        {"PUT", "/libraries/{id}", {&S::requireAdmin, &S::requireJSON}, &S::handleUpdateLibrary},
        {"DELETE", "/libraries/{id}", {&S::requireAdmin}, &S::handleDeleteLibrary},
        {"POST", "/libraries/{id}/rematch", {&S::requireAdmin}, &S::handleRematchLibrary},
        {"GET", "/libraries/browse", {&S::requireAdmin}, &S::handleBrowseFolders},
        {"GET", "/libraries/{id}/videos", {&S::withProfile}, &S::handleLibraryVideos},
    };
    rs.insert(rs.end(), catalogue.begin(), catalogue.end());
  }
  if (opts_.hub) {
    rs.push_back({"GET", "/workers", {}, &S::handleWorkers});
    // The empty method accepts any, leaving the hub to judge the request.
    rs.push_back({"", "/worker/connect", {}, &S::handleWorkerConnect});
  }
  if (opts_.playback) {
    rs.push_back({"GET", "/files/{id}/playback", {&S::withProfile}, &S::handlePlayInfo});
    rs.push_back({"GET", "/hls/{id}/master.m3u8", {}, &S::handleMasterPlaylist});
    rs.push_back({"GET", "/hls/{id}/{variant}/index.m3u8", {}, &S::handleMediaPlaylist});
    // A path ending in index.m3u8 fits this pattern as well as the one above, so media playlists
    // depend on the router choosing the literal one.
    rs.push_back({"GET", "/hls/{id}/{variant}/{name}", {}, &S::handleSegment});
    rs.push_back({"GET", "/files/{id}/subtitles/{track}", {}, &S::handleSubtitle});
    rs.push_back({"GET", "/stream/{id}/{name}", {}, &S::handleStream});
  }
  return rs;
}

// Builds a complete router and returns its handler. The closures capture this, and the router
// itself is owned by routers_, so the handler must not be used after the server is destroyed.
Handler Server::Router() {
  {
    std::lock_guard lock(keys_->mu);
    // The scan route is added again below, so without this a second call to Router would list it
    // twice.
    keys_->routes.clear();
  }
  auto root = std::make_unique<base::http::Router>();
  root->Use(base::http::RequestIDMiddleware());
  root->Use(Recover);
  // Works on a copy, because the sink is moved away below and a later call to Router needs the one
  // in opts_ intact.
  auto sink = opts_.access_log;
  if (!sink) {
    sink = [](const base::http::AccessEntry& e) {
      base::log::Debug("request", {{"method", e.method},
                                   {"path", e.path},
                                   {"status", e.status},
                                   {"bytes", e.bytes},
                                   {"elapsed", e.elapsed}});
    };
  }
  root->Use(base::http::AccessLog(std::move(sink)));
  root->Use(CORS);

  // Registered on the root and not in the group, so a health probe needs no joined device.
  root->Get("/healthz", [this](ResponseWriter& w, Request& r) { handleHealth(w, r); });

  auto& group = root->Route(kPrefix);
  // Covers the whole group, so the guards in the table only add to the device check.
  group.Use([this](Handler next) { return requireDevice(std::move(next)); });
  for (auto& rt : routes()) {
    // Copied out because rt lives only as long as this loop, while the closure is kept by the
    // router.
    auto fn = rt.handler;
    Handler h = [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
    // Wraps from the last guard to the first, so the first ends up outermost and runs first. For
    // {requireAdmin, requireJSON} the result is requireAdmin(requireJSON(handler)): a caller who
    // isn't an admin is turned away before the body type is looked at.
    for (auto it = rt.guards.rbegin(); it != rt.guards.rend(); ++it) h = (this->**it)(std::move(h));
    group.Handle(rt.method, rt.path, std::move(h));
  }

  // Routes that API keys may call, each with the scope it needs.
  if (opts_.scan_library) {
    // One string serves both registrations, so the key list and the router can't drift apart. The
    // list needs the full path with kPrefix, while the group adds the prefix itself.
    const std::string path = "/libraries/{id}/scan";
    {
      std::lock_guard lock(keys_->mu);
      keys_->routes.push_back({"POST", std::string(kPrefix) + path});
    }
    group.Handle("POST", path, requireAdminOrScope("library:scan", opts_.scan_library));
  }

  root->SetNotFound([this](ResponseWriter& w, Request& r) { fallback(w, r); });

  // Taken before the move, which would leave root null. Moving the unique_ptr doesn't move the
  // router, so the pointer stays valid while routers_ holds it. Earlier routers are kept as well,
  // so handlers from previous calls go on working.
  base::http::Router* raw = root.get();
  {
    std::lock_guard lock(routers_mu_);
    routers_.push_back(std::move(root));
  }
  return raw->AsHandler();
}

// Answers 204 with no body, so the version travels in a header.
void Server::handleHealth(ResponseWriter& w, Request&) {
  w.header().Set("X-Kavrin-Version", opts_.version);
  w.WriteHeader(204);
}

// Paths no route matches: those inside the group pass the device gate first and get the plain
// 404; everything else belongs to the web application.
void Server::fallback(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  // The slash is added so that only whole path segments count: kPrefix followed directly by more
  // letters is outside the group and goes to the web application.
  bool in_group = p == kPrefix || p.starts_with(std::string(kPrefix) + "/");
  if (in_group) {
    // The gate is built around the 404 and run at once, because a path without a route never
    // reaches the group's own middleware.
    requireDevice([](ResponseWriter& w, Request&) { writeNotFound(w); })(w, r);
    return;
  }
  if (opts_.web) {
    opts_.web(w, r);
    return;
  }
  writeNotFound(w);
}

void Server::handleWorkers(ResponseWriter& w, Request&) {
  // Started as an explicit array, so having no workers gives "items": [] and not null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& wk : opts_.hub->Workers()) {
    nlohmann::ordered_json j;
    j["name"] = wk.name;
    j["connected_at"] = base::FormatRFC3339(wk.connected_at);
    j["capabilities"] = wk.capabilities;
    // Left out when the worker reported none, so clients must treat the field as optional.
    if (!wk.version.empty()) j["version"] = wk.version;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  writeJSON(w, 200, body);
}

// The hub takes over the writer and the request and answers by itself; the route exists only when
// opts_.hub is set.
void Server::handleWorkerConnect(ResponseWriter& w, Request& r) { opts_.hub->ServeHTTP(w, r); }

}  // namespace kavrin::handler

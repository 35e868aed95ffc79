/*
 * Turns the modules' routes into one HTTP handler and serves it until the context ends.
 * NewWithModules wraps each served row in Guard and groups the rows by path, with one dispatcher
 * per path. A request passes the middlewares, then the dispatcher, then Guard, which holds it off
 * during a database move, checks the body, identifies the caller and compares it with the route's
 * class before the handler runs. The caller travels in the request's context, where CallerOf finds
 * it.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/telemetry/telemetry.h"
#include "base/text.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
namespace telemetry = base::telemetry;

namespace {

// Counted from the moment serving is told to stop, on a context of its own.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// Used twice in Serve, for the headers and for reading a whole body.
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// In seconds, the unit of Access-Control-Max-Age.
constexpr int kPreflightMaxAge = 300;
constexpr char kAllowedMethods[] = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

// Any length but zero counts, so a body that came without a length is capped and read like the
// others.
bool HasBody(const http::Request& r) { return r.content_length != 0; }

// "application/json", with or without parameters.
bool IsJSONType(std::string_view content_type) {
  // Without a ';' the position is npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and passes, as case does not matter; an absent
  // header gives an empty text and fails.
  auto semi = content_type.find(';');
  std::string_view media = base::text::TrimSpace(content_type.substr(0, semi));
  return http::EqualFold(media, "application/json");
}

// Browser pages may call the API only from the configured origins; a preflight is answered here.
http::Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Handler next) -> http::Handler {
    return [origins, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.header.Get("Origin");
      // No Origin means this is not a cross-origin browser call, such as a worker's client; it
      // goes on untouched.
      if (origin.empty()) return next(w, r);
      // Origins are compared as exact text. "*" is refused outright, so listing it in the
      // configuration does not open the API to all pages.
      bool allowed =
          origin != "*" && std::find(origins.begin(), origins.end(), origin) != origins.end();
      if (allowed) {
        w.Headers().Set("Access-Control-Allow-Origin", origin);
        w.Headers().Add("Vary", "Origin");
      }
      // Both conditions mark a preflight; a plain OPTIONS request goes on to the routes. An origin
      // that is not allowed gets a 200 without the allow headers, which a browser takes as a
      // refusal.
      if (r.method == "OPTIONS" && r.header.Has("Access-Control-Request-Method")) {
        if (allowed) {
          w.Headers().Set("Access-Control-Allow-Methods", kAllowedMethods);
          if (std::string h = r.header.Get("Access-Control-Request-Headers"); !h.empty()) {
            w.Headers().Set("Access-Control-Allow-Headers", h);
          }
          w.Headers().Set("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
        }
        w.Headers().Set("Content-Length", "0");
        w.WriteHeader(200);
        return;
      }
      // A request from another origin is still served. It just lacks the allow header, so the
      // browser keeps the answer from the page.
      next(w, r);
    };
  };
}

// One "request" record per request, after it was answered.
http::Middleware RequestLog() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
      // An exception passing through here would skip the record below, so Recover has to sit
      // between this and the handlers. For an event stream the record is written when the stream
      // ends, and its duration is that of the whole stream.
      next(w, r);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      base::log::Info("request", {{"method", r.method},
                                  {"path", r.url.path},
                                  {"status", int64_t{w.StatusCode()}},
                                  {"bytes", w.Written()},
                                  {"duration_ms", int64_t{ms}},
                                  {"request_id", r.request_id}});
    };
  };
}

// A handler that fails unexpectedly answers 500 without a body; what failed goes to stderr.
http::Middleware Recover() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Copied out of the exception, which is gone once its catch block ends.
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      std::fprintf(stderr, "panic serving %s %s: %s\n", r.method.c_str(), r.url.path.c_str(),
                   what.c_str());
      // A status other than 0 means the answer has already begun and cannot become a 500. Aborting
      // keeps the client from taking a partial answer for a complete one.
      if (w.StatusCode() != 0) {
        w.Abort();
        return;
      }
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(500);
    };
  };
}

// The routes of one path, by method.
struct PathRoutes {
  // True for a path served as it stands, outside kPrefix. The same text, rooted and not, makes two
  // separate entries.
  bool rooted = false;
  std::string path;
  std::vector<std::string> segs;
  // In the order of the table's rows, which is also the order of the Allow header.
  std::vector<std::pair<std::string, http::Handler>> methods;
};

// Splits on '/', skipping the first character, which is taken to be a slash. "/scans/7/" loses its
// trailing slash and gives "scans", "7"; "/" gives no segments; "/a//b" keeps an empty one in the
// middle.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Whether path matches the pattern's segments; fills the parameters when it does.
bool MatchSegments(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string, std::less<>>& params) {
  std::vector<std::string> parts = Segments(path);
  if (parts.size() != pattern.size()) return false;
  // Collected apart, so that a path failing at a later segment leaves the request's parameters as
  // they were.
  std::map<std::string, std::string, std::less<>> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = pattern[i];
    // "{id}" takes one segment that is not empty and stores it under "id". A bare "{}" is too
    // short to name anything and is compared as literal text.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = parts[i];
    } else if (seg != parts[i]) {
      return false;
    }
  }
  for (auto& [k, v] : found) params[k] = std::move(v);
  return true;
}

}  // namespace

std::string_view RouteClassName(RouteClass c) {
  switch (c) {
    case RouteClass::kPublic:
      return "public";
    case RouteClass::kMember:
      return "member";
    case RouteClass::kWorkerSelf:
      return "worker-self";
    case RouteClass::kClientSelf:
      return "client-self";
    case RouteClass::kClientOnly:
      return "client-only";
    case RouteClass::kAdmin:
      return "admin";
    case RouteClass::kUnset:
      break;
  }
  return "";
}

std::vector<Route> Server::Table() {
  std::vector<Route> table;
  for (const auto& m : Modules(Services{}, config::Config{}, Options{})) {
    for (Route& rt : m->Routes()) {
      // The handlers are bound to modules that are destroyed when the loop ends, so the rows go
      // out as description only. They are read without any services, since they serve to list what
      // routes exist.
      rt.handle = nullptr;
      table.push_back(std::move(rt));
    }
  }
  return table;
}

Server::Server(config::Config cfg, Options opts, std::vector<std::unique_ptr<Module>> modules)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), modules_(std::move(modules)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Services svc, config::Config cfg, Options opts) {
  // Has to come before the next line, which moves cfg and opts away.
  auto modules = Modules(svc, cfg, opts);
  return NewWithModules(svc, std::move(cfg), std::move(opts), std::move(modules));
}

namespace {

struct CallerValue {
  identity::Caller caller;
};

// A body without a length is cut at the cap while it is read.
struct Capped : http::Reader {
  std::unique_ptr<http::Reader> in;
  int64_t left = 0;
  // Reads at most what is left, then fails on the next call. Guard sets left to cap + 1: with a
  // cap of 100, a body of 100 bytes leaves 1, so its end can still be read, while one of 101
  // leaves 0 and the following read reports ErrBodyTooLarge.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left <= 0) return std::unexpected(base::Error(http::ErrBodyTooLarge));
    auto n = in->Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left))));
    if (n) left -= static_cast<int64_t>(*n);
    return n;
  }
  // Passed on, because the reader of the connection would otherwise not learn that the whole body
  // is wanted.
  void ReadingWhole() override { in->ReadingWhole(); }
};

// The refusal of a caller the route's class does not let pass: 401 for no caller, 403 for
// another one. Empty when the caller passes.
struct Refusal {
  int status = 0;
  std::string message;
};

Refusal CheckClass(RouteClass c, const identity::Caller* caller, const http::Request& r) {
  namespace cred = media::credential;
  // Without a caller both are empty, so the role comparisons below fail without a test for null.
  const std::string role = caller ? caller->identity.role : "";
  const std::string name = caller ? caller->identity.name : "";
  // For routes that name their owner. When w1 asks for what belongs to w2, the message ends in
  // "for w2, not the worker one for w1".
  auto deny = [&](const std::string& needs) {
    if (!caller) return Refusal{401, needs};
    return Refusal{403, needs + ", not the " + role + " one for " + name};
  };
  switch (c) {
    case RouteClass::kPublic:
      return {};
    case RouteClass::kMember:
      // Any identified caller will do, whatever its role.
      if (caller) return {};
      // Changes the message alone: a renewal is proved by the certificate it replaces.
      if (r.url.path.ends_with("/certificates/renew")) {
        return {401, "renewing needs the current certificate"};
      }
      return {401, "this needs a Salverin certificate"};
    case RouteClass::kAdmin:
      if (role == cred::kRoleAdmin) return {};
      if (!caller) return {401, "this needs a Salverin admin certificate"};
      return {403, "this needs a Salverin admin certificate, not a " + role + " one"};
    case RouteClass::kWorkerSelf: {
      // The worker is the caller; a worker id named in the path or header must be its own.
      std::string named = r.PathValue("id");
      // Only below /workers/ is the id that of a worker. In /tasks/{id}/entries it is a task, so
      // it is dropped and the X-Worker-ID header is looked at instead; if that is absent too, any
      // worker passes and the handler goes by the caller's name.
      if (!r.url.path.starts_with(std::string(kPrefix) + "/workers/")) named.clear();
      if (named.empty()) named = r.header.Get("X-Worker-ID");
      if (role == cred::kRoleWorker && (named.empty() || named == name)) return {};
      if (named.empty()) {
        if (!caller) return {401, "this needs a Salverin worker certificate"};
        return {403, "this needs a Salverin worker certificate, not a " + role + " one"};
      }
      return deny("this needs the Salverin worker certificate for " + named);
    }
    case RouteClass::kClientSelf: {
      std::string named = r.PathValue("name");
      // Routes call the client by either parameter. If neither is there, the route names nobody
      // and any client passes.
      if (named.empty()) named = r.PathValue("source");
      if (role == cred::kRoleAdmin) return {};
      if (role == cred::kRoleClient && (named.empty() || named == name)) return {};
      if (named.empty()) {
        if (!caller) return {401, "this needs a Salverin client certificate or an admin one"};
        return {403, "this needs a Salverin client certificate or an admin one, not the " + role +
                         " one for " + name};
      }
      return deny("this needs the Salverin client certificate for " + named + " or an admin one");
    }
    case RouteClass::kClientOnly: {
      std::string named = r.PathValue("name");
      // Unlike the class above, this one does not let an administrator through.
      if (role == cred::kRoleClient && named == name) return {};
      return deny("this needs the Salverin client certificate for " + named);
    }
    case RouteClass::kUnset:
      break;
  }
  // Reached for a class that was not set. NewWithModules already refuses to build a server with
  // such a row, so this answers should one get here by another way.
  return {401, "this route is closed"};
}

// The worker proxy calling a worker's own route with X-Salverin-On-Behalf-Of becomes the worker
// it names. The header is honoured from that caller alone and only on those routes; the proxy
// naming a worker anywhere else is refused, and from anyone else the header changes nothing. A
// worker that holds a certificate of its own speaks for itself: nobody acts for it.
Refusal ActFor(RouteClass access, const std::string& proxy, identity::CredentialService& creds,
               identity::Caller& caller, const http::Request& r) {
  if (!r.header.Has(kOnBehalfOfHeader)) return {};
  const media::credential::Identity& id = caller.identity;
  // With no proxy configured, or from another caller, the header is ignored and not refused; the
  // call is then judged on the caller's own identity.
  if (proxy.empty() || id.role != media::credential::kRoleAdmin || id.name != proxy) return {};
  if (access != RouteClass::kWorkerSelf) {
    return {403, "acting for a worker is only allowed on the worker's own routes"};
  }
  std::vector<std::string> named = r.header.Values(kOnBehalfOfHeader);
  // Exactly one name: with two values it would be unclear who is meant.
  if (named.size() != 1 || !identity::ValidName(named[0])) {
    return {403, "the worker named in " + std::string(kOnBehalfOfHeader) + " is not valid"};
  }
  auto holds = creds.Holds(r.Ctx(), media::credential::kRoleWorker, named[0]);
  // When the lookup fails the call fails too. Going on would mean acting for a worker that may
  // hold a certificate.
  if (!holds) return {500, holds.error().Message()};
  if (*holds) return {403, "the worker " + named[0] + " holds a Salverin certificate of its own"};
  // From here on CheckClass and the handlers see the worker and not the proxy. The key is cleared
  // because it belongs to the proxy's certificate.
  caller.identity.role = std::string(media::credential::kRoleWorker);
  caller.identity.name = named[0];
  caller.public_key.clear();
  return {};
}

}  // namespace

const identity::Caller* CallerOf(const http::Request& r) {
  // Null for an anonymous call. The pointer leads into the request's context, so it is not to be
  // kept beyond the request.
  const auto* v = r.Ctx().Value<CallerValue>();
  return v ? &v->caller : nullptr;
}

// Turns errors of the credential services into answers. The two replay errors carry a Retry-After,
// since they pass by themselves; an error not listed becomes a 500.
void EncodeCredentialError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, identity::ErrNoAuthority)) {
    return EncodeError(w, 503, "NO_AUTHORITY", err.Message());
  }
  if (base::Is(err, identity::ErrInvalidKey)) {
    return EncodeError(w, 403, "INVALID_JOIN_KEY", err.Message());
  }
  if (base::Is(err, identity::ErrInvalidJoinRequest) || base::Is(err, identity::ErrInvalidClient)) {
    return EncodeError(w, 400, "INVALID_REQUEST", err.Message());
  }
  if (base::Is(err, store::ErrJoinKeyNotFound) || base::Is(err, store::ErrCertificateNotFound)) {
    return EncodeError(w, 404, "NOT_FOUND", err.Message());
  }
  if (base::Is(err, identity::ErrUnauthenticated)) {
    return EncodeError(w, 401, "UNAUTHENTICATED", err.Message());
  }
  if (base::Is(err, media::credential::ErrReplayQuota)) {
    w.Headers().Set("Retry-After", "5");
    return EncodeError(w, 429, "TOO_MANY_REQUESTS", err.Message());
  }
  if (base::Is(err, media::credential::ErrReplayCacheFull)) {
    w.Headers().Set("Retry-After", "1");
    return EncodeError(w, 503, "BUSY", err.Message());
  }
  EncodeError(w, 500, "CREDENTIAL_FAILED", err.Message());
}

namespace {

// Keeps requests away from the database while a move holds the gate closed: readers go on with
// a context the move cancels, writers hold the move until they leave, and nothing waits for a
// closed gate. Preflights and the database routes are never held.
http::Handler HoldDuringMove(std::shared_ptr<db::Gate> gate, http::Handler next) {
  // Without a gate the handler is returned unwrapped and costs nothing extra.
  if (!gate) return next;
  return
      [gate = std::move(gate), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (r.method == "OPTIONS" || r.url.path.starts_with(std::string(kPrefix) + "/database")) {
          return next(w, r);
        }
        auto moving = [&w] {
          w.Headers().Set("Retry-After", "5");
          EncodeError(w, 503, "DATABASE_MOVING",
                      "Salverin is moving its database; try again in a moment");
        };
        // Event streams are GETs and so count as readers. As writers they would hold up a move for
        // as long as a client stays connected.
        if (r.method == "GET" || r.method == "HEAD") {
          auto reader = gate->EnterReader(r.Ctx());
          if (!reader) return moving();
          // Leaves the gate when the handler returns or throws. It is declared after reader, so
          // the release it refers to is still there when it runs.
          struct Leave {
            db::Gate::Release& release;
            ~Leave() { release(); }
          } leave{reader->release};
          // Has to happen before next: Guard and the handlers take their context from r, and that
          // is how the move's cancelling reaches them.
          r.SetContext(reader->ctx);
          return next(w, r);
        }
        auto writer = gate->Enter();
        if (!writer) return moving();
        struct Leave {
          db::Gate::Release& release;
          ~Leave() { release(); }
        } leave{*writer};
        next(w, r);
      };
}

}  // namespace

http::Handler Server::Guard(const Route& rt, http::Handler h) const {
  // A row's own cap replaces the default, upwards or downwards; 0 means it has none.
  int64_t cap = rt.body_cap > 0 ? rt.body_cap : opts_.body_cap;
  RouteClass access = rt.access;
  auto creds = credentials_;
  std::string proxy = opts_.worker_proxy;
  // The hold comes first: during a move even a bad token is answered 503.
  std::shared_ptr<db::Gate> gate = rt.rooted ? nullptr : database_gate_;
  return HoldDuringMove(gate, [h = std::move(h), cap, access, creds, proxy](http::ResponseWriter& w,
                                                                            http::Request& r) {
    // Only the methods that carry JSON are checked for the type. A DELETE with a body skips this
    // test but not the cap below.
    if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && HasBody(r)) {
      if (!IsJSONType(r.header.Get("Content-Type"))) {
        EncodeError(w, 415, "UNSUPPORTED_MEDIA_TYPE", "the body must be application/json");
        return;
      }
    }
    if (HasBody(r)) {
      // Refuses early when the length is declared. A body without one passes here and is caught by
      // Capped while it is read.
      if (r.content_length > cap) {
        EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
        return;
      }
      auto capped = std::make_unique<Capped>();
      capped->in = std::move(r.body);
      capped->left = cap + 1;
      r.body = std::move(capped);
    }
    // The caller is who its token says, and nothing else; no token is an anonymous call.
    auto token = media::credential::FromHeader(r.header.Get("Authorization"));
    const identity::Caller* caller = nullptr;
    if (token) {
      // Only a call with a token needs the credential service. Without the service, anonymous
      // calls go on, and the public routes still work.
      if (!creds) {
        EncodeError(w, 503, "NO_AUTHORITY", identity::ErrNoAuthority.Text());
        return;
      }
      // The token covers the body: it is read whole (within the cap) before it is checked.
      std::string body;
      if (HasBody(r)) {
        auto read = http::ReadAll(*r.body);
        if (!read) {
          if (base::Is(read.error(), http::ErrBodyTooLarge)) {
            EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
          } else {
            EncodeError(w, 400, "INVALID_BODY", read.error().Message());
          }
          return;
        }
        body = std::move(*read);
        // The handler reads the same bytes again; the connection's reader stays alive beside
        // them, drained, for the server to finish the request with.
        struct Replay : http::Reader {
          std::unique_ptr<http::Reader> drained;
          http::StringReader bytes;
          explicit Replay(std::string b) : bytes(std::move(b)) {}
          base::Result<size_t> Read(std::span<char> buf) override { return bytes.Read(buf); }
        };
        // Given a copy, because body is still needed to check the token below.
        auto replay = std::make_unique<Replay>(body);
        replay->drained = std::move(r.body);
        r.body = std::move(replay);
      }
      media::credential::Call call{r.method, r.url.path, r.url.raw_query, body};
      auto who = creds->Identify(r.Ctx(), *token, call);
      if (!who) {
        if (base::Is(who.error(), identity::ErrUnauthenticated)) {
          base::log::Warn("rejected Salverin token",
                          {{"path", r.url.path}, {"err", who.error().Message()}});
        }
        EncodeCredentialError(w, who.error());
        return;
      }
      // Runs before the caller is stored, as it may change who the caller is; the class check and
      // the handler then agree on the result.
      if (Refusal no = ActFor(access, proxy, *creds, *who, r); no.status != 0) {
        EncodeError(w, no.status, no.status == 403 ? "FORBIDDEN" : "CREDENTIAL_FAILED", no.message);
        return;
      }
      // The caller is moved into the context, so it is fetched back through CallerOf and not taken
      // from who, which is empty by now.
      r.SetContext(base::WithValue(r.Ctx(), CallerValue{std::move(*who)}));
      caller = CallerOf(r);
    }
    // Anonymous calls arrive here with a null caller, so a public route passes and the others
    // answer 401.
    if (Refusal no = CheckClass(access, caller, r); no.status != 0) {
      EncodeError(w, no.status, no.status == 401 ? "UNAUTHENTICATED" : "FORBIDDEN", no.message);
      return;
    }
    h(w, r);
  });
}

base::Result<std::unique_ptr<Server>> Server::NewWithModules(
    const Services& svc, config::Config cfg, Options opts,
    std::vector<std::unique_ptr<Module>> modules) {
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(opts), std::move(modules)));
  // Both are copied into the server before the rows are built, because Guard reads them from
  // there.
  s->credentials_ = svc.credentials;
  s->database_gate_ = svc.database_gate;
  std::vector<Route> table;
  for (const auto& m : s->modules_) {
    for (Route& rt : m->Routes()) {
      // Checked for rows without a handler too, so a forgotten class stops the start even where
      // the service is not configured.
      if (rt.access == RouteClass::kUnset) {
        return base::Errorf("route {} {} has no access class", rt.method, rt.path);
      }
      table.push_back(std::move(rt));
    }
  }
  s->router_ = std::make_unique<http::Router>();
  http::Router& root = *s->router_;
  // The order counts. The log record carries the request id, and it is written after the handlers
  // return, so Recover is added last, where an exception is turned into a 500 before it reaches
  // the log.
  root.Use(telemetry::HTTPMetrics());
  root.Use(CORS(s->opts_.allowed_origins));
  root.Use(http::RequestIDMiddleware());
  root.Use(RequestLog());
  root.Use(Recover());

  // One dispatcher per path, so that a known path asked with a method it does not have answers
  // 405 with exactly the methods it has. The router prefers a literal segment to a parameter;
  // when the literal path lacks the method, a path with a parameter there that has it serves.
  auto paths = std::make_shared<std::vector<PathRoutes>>();
  for (const Route& rt : table) {
    // A row without a handler lacks the services behind it.
    if (!rt.handle) continue;
    s->routes_.push_back(rt);
    // Measured under the pattern, "/scans/{id}", and not under each path asked for. The
    // measurement wraps Guard, so refused calls are included.
    http::Handler h = telemetry::Route(rt.rooted ? rt.path : std::string(kPrefix) + rt.path)(
        s->Guard(rt, rt.handle));
    // Compared as text: "/x/{id}" and "/x/{name}" would be two entries, each with its own
    // dispatcher.
    auto it = std::find_if(paths->begin(), paths->end(), [&](const PathRoutes& p) {
      return p.rooted == rt.rooted && p.path == rt.path;
    });
    if (it == paths->end()) {
      paths->push_back({rt.rooted, rt.path, Segments(rt.path), {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      it = paths->end() - 1;
    }
    it->methods.emplace_back(rt.method, std::move(h));
  }
  http::Router& api = root.Route(kPrefix);
  for (size_t i = 0; i < paths->size(); ++i) {
    const PathRoutes& p = (*paths)[i];
    // Holds the shared list and an index, because the other paths are needed as well. The list is
    // complete by now and is not changed once requests come in.
    http::Handler dispatch = [paths, i](http::ResponseWriter& w, http::Request& r) {
      const PathRoutes& own = (*paths)[i];
      for (const auto& [m, h] : own.methods) {
        if (m == r.method) return h(w, r);
      }
      std::string_view path = r.url.path;
      // The patterns are stored without the prefix, so it is cut off before they are compared.
      if (!own.rooted) path.remove_prefix(std::string_view(kPrefix).size());
      for (const PathRoutes& other : *paths) {
        if (&other == &own || other.rooted != own.rooted) continue;
        for (const auto& [m, h] : other.methods) {
          // DELETE /scan-ops/events lands on the literal path, which has only GET.
          // "/scan-ops/{id}" has DELETE and fits, so it serves with id = "events". The first
          // fitting path in table order wins.
          if (m == r.method && MatchSegments(other.segs, path, r.params)) return h(w, r);
        }
      }
      std::string allow;
      // A path with a GET and a POST row gives "GET, POST".
      for (const auto& [m, h] : own.methods) allow += (allow.empty() ? "" : ", ") + m;
      w.Headers().Set("Allow", allow);
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(405);
    };
    http::Router& into = p.rooted ? root : api;
    // A group's root answers with and without a trailing slash.
    bool group_root = std::count(p.path.begin(), p.path.end(), '/') == 1 && !p.rooted;
    if (group_root) into.Handle(p.path + "/", dispatch);
    into.Handle(p.path, std::move(dispatch));
  }
  if (s->opts_.fallback) root.SetNotFound(s->opts_.fallback);
  s->chain_ = root.AsHandler();
  return s;
}

http::Handler Server::Handler() const { return chain_; }

base::Status Server::Serve(const base::Context& ctx, base::net::Listener& l) {
  http::ServerOptions so;
  so.read_header_timeout = kReadTimeout;
  so.whole_body_timeout = kReadTimeout;
  so.idle_timeout = kIdleTimeout;
  http::Server server(chain_, so);
  base::log::Info("api listening", {{"addr", l.Addr()}});
  // Ends with ctx or through stop_serving below, so the thread wakes up in either case.
  auto [serving, stop_serving] = base::WithCancel(ctx);
  base::Status shutdown = base::Ok();
  std::jthread stopper([&server, &shutdown, serving = serving] {
    serving.Wait();
    // Starts from the background context: ctx may be cancelled already, and a grace derived from
    // it would be over at once.
    auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    shutdown = server.Shutdown(grace);
    cancel_grace();
  });
  base::Status served = server.Serve(l);
  // If Serve ended by itself, ctx is still live and the thread is still waiting; without this call
  // the join would not return.
  stop_serving();
  // Has to come before shutdown is read, since the thread writes it.
  stopper.join();
  // ErrServerClosed is what a requested stop looks like, so it is not reported. Another serving
  // error goes first, ahead of a failed shutdown.
  if (!served && !base::Is(served.error(), http::ErrServerClosed)) return served;
  if (!shutdown) return base::Wrap(shutdown.error(), "shutdown");
  return base::Ok();
}

base::Status Server::Run(const base::Context& ctx) {
  auto l = base::net::Listen(cfg_.addr);
  if (!l) return std::unexpected(l.error());
  return Serve(ctx, **l);
}

}  // namespace salverin::api::handler

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr int kPreflightMaxAge = 300;
constexpr char kAllowedMethods[] = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

bool HasBody(const http::Request& r) { return r.content_length != 0; }

// "application/json", with or without parameters.
bool IsJSONType(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view media = base::text::TrimSpace(content_type.substr(0, semi));
  return http::EqualFold(media, "application/json");
}

// Browser pages may call the API only from the configured origins; a preflight is answered here.
http::Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Handler next) -> http::Handler {
    return [origins, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.header.Get("Origin");
      if (origin.empty()) return next(w, r);
      bool allowed =
          origin != "*" && std::find(origins.begin(), origins.end(), origin) != origins.end();
      if (allowed) {
        w.Headers().Set("Access-Control-Allow-Origin", origin);
        w.Headers().Add("Vary", "Origin");
      }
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
      next(w, r);
    };
  };
}

// One "request" record per request, after it was answered.
http::Middleware RequestLog() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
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
  bool rooted = false;
  std::string path;
  std::vector<std::string> segs;
  std::vector<std::pair<std::string, http::Handler>> methods;
};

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
  std::map<std::string, std::string, std::less<>> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = pattern[i];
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
  using C = RouteClass;
  return {
      {"GET", "/healthz", C::kPublic, 0, &Server::HandleHealth, true},
      {"GET", "/config", C::kMember, 0, &Server::HandleGetConfig},
      {"GET", "/catalogue", C::kMember, 0, &Server::HandleGetCatalogue},
      {"GET", "/now", C::kAdmin, 0, &Server::HandleNow},
      {"GET", "/workflows/capabilities", C::kMember, 0, &Server::HandleWorkflowCapabilities},
      {"POST", "/external-tasks", C::kClientSelf, 0, &Server::HandleEnqueueExternalTask},
      {"GET", "/external-tasks", C::kClientSelf, 0, &Server::HandleListExternalTasks},
      {"GET", "/external-tasks/active", C::kClientSelf, 0, &Server::HandleListActiveExternalTasks},
      {"DELETE", "/external-tasks/{source}/{externalID}", C::kClientSelf, 0,
       &Server::HandleCancelExternalTask},
      {"POST", "/external-tasks/{source}/{externalID}/approve", C::kClientSelf, 0,
       &Server::HandleApproveExternalTask},
      {"POST", "/external-tasks/{source}/{externalID}/reject", C::kClientSelf, 0,
       &Server::HandleRejectExternalTask},
      {"DELETE", "/external-tasks/{source}/groups/{group}", C::kClientSelf, 0,
       &Server::HandleCancelExternalGroup},
  };
}

Server::Server(Services svc, config::Config cfg, Options opts)
    : svc_(std::move(svc)), cfg_(std::move(cfg)), opts_(std::move(opts)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Services svc, config::Config cfg, Options opts) {
  return NewWithTable(std::move(svc), std::move(cfg), std::move(opts), Table());
}

bool Server::Serves(const Route& rt) const {
  if (rt.path.starts_with("/external-tasks")) return svc_.tasks != nullptr;
  if (rt.path == "/catalogue") return svc_.catalogue != nullptr;
  if (rt.path == "/now") return svc_.now != nullptr;
  return true;
}

http::Handler Server::Guard(const Route& rt, http::Handler h) const {
  int64_t cap = rt.body_cap > 0 ? rt.body_cap : opts_.body_cap;
  bool open = rt.access == RouteClass::kPublic || opts_.open_for_tests;
  return [h = std::move(h), cap, open](http::ResponseWriter& w, http::Request& r) {
    if (!open) {
      EncodeError(w, 401, "UNAUTHENTICATED", "unauthenticated: this needs a Salverin credential");
      return;
    }
    if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && HasBody(r)) {
      if (!IsJSONType(r.header.Get("Content-Type"))) {
        EncodeError(w, 415, "UNSUPPORTED_MEDIA_TYPE", "the body must be application/json");
        return;
      }
      if (r.content_length > cap) {
        EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
        return;
      }
      // A body without a length is cut at the cap while it is read.
      struct Capped : http::Reader {
        std::unique_ptr<http::Reader> in;
        int64_t left;
        base::Result<size_t> Read(std::span<char> buf) override {
          if (left <= 0) return std::unexpected(base::Error(http::ErrBodyTooLarge));
          auto n = in->Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left))));
          if (n) left -= static_cast<int64_t>(*n);
          return n;
        }
        void ReadingWhole() override { in->ReadingWhole(); }
      };
      auto capped = std::make_unique<Capped>();
      capped->in = std::move(r.body);
      capped->left = cap + 1;
      r.body = std::move(capped);
    }
    h(w, r);
  };
}

base::Result<std::unique_ptr<Server>> Server::NewWithTable(Services svc, config::Config cfg,
                                                           Options opts, std::vector<Route> table) {
  std::unique_ptr<Server> s(new Server(std::move(svc), std::move(cfg), std::move(opts)));
  for (const Route& rt : table) {
    if (rt.access == RouteClass::kUnset) {
      return base::Errorf("route {} {} has no access class", rt.method, rt.path);
    }
    if (!rt.handle) return base::Errorf("route {} {} has no handler", rt.method, rt.path);
  }
  s->router_ = std::make_unique<http::Router>();
  http::Router& root = *s->router_;
  root.Use(CORS(s->opts_.allowed_origins));
  root.Use(http::RequestIDMiddleware());
  root.Use(RequestLog());
  root.Use(Recover());

  // One dispatcher per path, so that a known path asked with a method it does not have answers
  // 405 with exactly the methods it has. The router prefers a literal segment to a parameter;
  // when the literal path lacks the method, a path with a parameter there that has it serves.
  auto paths = std::make_shared<std::vector<PathRoutes>>();
  for (const Route& rt : table) {
    if (!s->Serves(rt)) continue;
    s->routes_.push_back(rt);
    Server* self = s.get();
    auto handle = rt.handle;
    http::Handler h = s->Guard(
        rt, [self, handle](http::ResponseWriter& w, http::Request& r) { (self->*handle)(w, r); });
    auto it = std::find_if(paths->begin(), paths->end(), [&](const PathRoutes& p) {
      return p.rooted == rt.rooted && p.path == rt.path;
    });
    if (it == paths->end()) {
      paths->push_back({rt.rooted, rt.path, Segments(rt.path), {}});
      it = paths->end() - 1;
    }
    it->methods.emplace_back(rt.method, std::move(h));
  }
  http::Router& api = root.Route(kPrefix);
  for (size_t i = 0; i < paths->size(); ++i) {
    const PathRoutes& p = (*paths)[i];
    http::Handler dispatch = [paths, i](http::ResponseWriter& w, http::Request& r) {
      const PathRoutes& own = (*paths)[i];
      for (const auto& [m, h] : own.methods) {
        if (m == r.method) return h(w, r);
      }
      std::string_view path = r.url.path;
      if (!own.rooted) path.remove_prefix(std::string_view(kPrefix).size());
      for (const PathRoutes& other : *paths) {
        if (&other == &own || other.rooted != own.rooted) continue;
        for (const auto& [m, h] : other.methods) {
          if (m == r.method && MatchSegments(other.segs, path, r.params)) return h(w, r);
        }
      }
      std::string allow;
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
  auto [serving, stop_serving] = base::WithCancel(ctx);
  base::Status shutdown = base::Ok();
  std::jthread stopper([&server, &shutdown, serving = serving] {
    serving.Wait();
    auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    shutdown = server.Shutdown(grace);
    cancel_grace();
  });
  base::Status served = server.Serve(l);
  stop_serving();
  stopper.join();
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

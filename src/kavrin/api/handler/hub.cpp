// The hub: the root middlewares, the gate in front of the group, and the modules' routes.
#include "kavrin/api/handler/hub.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/telemetry/telemetry.h"
#include "base/text.h"
#include "kavrin/api/handler/redact.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"

namespace kavrin::handler {

using base::http::Handler;
using base::http::Request;
using base::http::ResponseWriter;

Server::Server(HubDeps deps, std::vector<ModuleFactory> modules)
    : web_(std::move(deps.web)),
      version_(std::move(deps.version)),
      access_log_(std::move(deps.access_log)),
      gate_(std::make_unique<Gate>(std::move(deps.gate))) {
  modules_.reserve(modules.size());
  for (auto& make : modules) modules_.push_back(make(*gate_));
}

void Server::Warm(const base::Context& ctx) {
  // The modules read side by side: Home's films need not wait behind the lists.
  std::vector<std::jthread> reads;
  reads.reserve(modules_.size());
  for (auto& m : modules_) {
    if (ctx.Done()) break;
    reads.emplace_back([&ctx, module = m.get()] { module->Warm(ctx); });
  }
}

Server::~Server() = default;

std::unique_ptr<Server> New(HubDeps deps, std::vector<ModuleFactory> modules) {
  return std::make_unique<Server>(std::move(deps), std::move(modules));
}

namespace {

// A throwing handler is answered 500 (when nothing went out yet) and the server goes on.
Handler Recover(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      base::log::Error("handler panic", {{"path", RedactedTarget(r.method, r.url.path)},
                                         {"err", std::string(e.what())}});
      if (w.StatusCode() == 0) {
        ReplyText(w, 500, "Internal Server Error");
      } else {
        w.Abort();
      }
    } catch (...) {
      base::log::Error("handler panic", {{"path", RedactedTarget(r.method, r.url.path)}});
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
    w.Headers().Add("Vary", "Origin");
    std::string asked = r.header.Get("Access-Control-Request-Method");
    if (r.method == "OPTIONS" && !asked.empty()) {
      w.Headers().Add("Vary", "Access-Control-Request-Method");
      w.Headers().Add("Vary", "Access-Control-Request-Headers");
      static const std::vector<std::string> kAllowed = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
      bool ok = std::find(kAllowed.begin(), kAllowed.end(), asked) != kAllowed.end();
      if (ok) {
        w.Headers().Set("Access-Control-Allow-Origin", "*");
        w.Headers().Set("Access-Control-Allow-Methods", asked);
        std::string hdrs = r.header.Get("Access-Control-Request-Headers");
        if (!hdrs.empty()) w.Headers().Set("Access-Control-Allow-Headers", hdrs);
      }
      w.WriteHeader(204);
      return;
    }
    w.Headers().Set("Access-Control-Allow-Origin", "*");
    w.Headers().Set("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    next(w, r);
  };
}

}  // namespace

namespace {

// Every line of the access log shows the path as the one credential rule leaves it.
std::function<void(const base::http::AccessEntry&)> Redacting(
    std::function<void(const base::http::AccessEntry&)> sink) {
  return [sink = std::move(sink)](const base::http::AccessEntry& e) {
    base::http::AccessEntry copy = e;
    copy.path = RedactedTarget(e.method, e.path);
    sink(copy);
  };
}

}  // namespace

Handler Server::Router() {
  gate_->ClearKeyRoutes();
  auto root = std::make_unique<base::http::Router>();
  root->Use(base::http::RequestIDMiddleware());
  root->Use(Recover);
  auto sink = access_log_;
  if (!sink) {
    sink = [](const base::http::AccessEntry& e) {
      base::log::Debug("request", {{"method", e.method},
                                   {"path", e.path},
                                   {"status", e.status},
                                   {"bytes", e.bytes},
                                   {"elapsed", e.elapsed}});
    };
  }
  root->Use(base::http::AccessLog(Redacting(std::move(sink))));
  // Spans are named after the route pattern, never after a path with its ids.
  root->Use(base::telemetry::RouteSpanNames);
  root->Use(CORS);

  root->Get("/healthz", [this](ResponseWriter& w, Request& r) { HandleHealth(w, r); });
  for (auto& m : modules_) m->MountRoot(*root);

  auto& group = root->Route(kPrefix);
  group.Use([this](Handler next) { return gate_->RequireDevice(std::move(next)); });
  Routes routes(group, *gate_);
  for (auto& m : modules_) m->Mount(routes);

  root->SetNotFound([this](ResponseWriter& w, Request& r) { Fallback(w, r); });

  base::http::Router* raw = root.get();
  {
    std::lock_guard lock(routers_mu_);
    routers_.push_back(std::move(root));
  }
  return raw->AsHandler();
}

void Server::HandleHealth(ResponseWriter& w, Request&) {
  w.Headers().Set("X-Kavrin-Version", version_);
  w.WriteHeader(204);
}

// Paths no route matches: those inside the group pass the device gate first and get the plain
// 404; everything else belongs to the web application.
void Server::Fallback(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  bool in_group = p == kPrefix || p.starts_with(std::string(kPrefix) + "/");
  if (in_group) {
    gate_->RequireDevice([](ResponseWriter& w, Request&) { WriteNotFound(w); })(w, r);
    return;
  }
  if (web_) {
    web_(w, r);
    return;
  }
  WriteNotFound(w);
}

namespace {

constexpr std::string_view kCrossSite = "Another site can't change anything on this server.";

bool Changes(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What a browser sends from another site without asking the server first (a form, or a script's
// request without a JSON body) changes nothing: a change takes its body as JSON, and a change
// without a body is refused when the browser says another site sent it ("Sec-Fetch-Site").
// A JSON body from another site's script is asked for first, and the answer allows no
// credentials.
Handler ChangesFromThisSite(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!Changes(r.method)) return next(w, r);
    if (!devices::JSONBody(r)) {
      return WriteCode(w, 415, "unsupported_media_type", devices::kJSONOnly);
    }
    if (r.header.Get("Content-Type").empty()) {
      std::string site = base::text::ToLowerASCII(r.header.Get("Sec-Fetch-Site"));
      if (!site.empty() && site != "same-origin" && site != "none") {
        return WriteCode(w, 403, "cross_site", kCrossSite);
      }
    }
    next(w, r);
  };
}

}  // namespace

void Routes::Add(std::string_view method, std::string_view path, const std::vector<Guard>& guards,
                 Handler h) {
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) h = (gate_.**it)(std::move(h));
  group_.Handle(method, path, ChangesFromThisSite(std::move(h)));
}

void Routes::AddForKeys(std::string_view method, std::string_view path, std::string scope,
                        Handler h) {
  gate_.AllowKeyRoute(std::string(method), std::string(kPrefix) + std::string(path));
  group_.Handle(method, path,
                ChangesFromThisSite(gate_.RequireAdminOrScope(std::move(scope), std::move(h))));
}

}  // namespace kavrin::handler

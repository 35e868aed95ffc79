// Pattern routing with parameters, method routing, sub-routers and middleware.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/http/http.h"

namespace base::http {
namespace {

struct Segment {
  // A parameter with a suffix ("{id}.mp4") is more specific than a bare one.
  enum Kind { kWild = 0, kParam = 1, kSuffixed = 2, kLiteral = 3 } kind;
  std::string text;    // the literal, or the parameter's name
  std::string suffix;  // kSuffixed: the literal that ends the segment, from its first "."
};

std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return out;
}

}  // namespace

// A route's handler wrapped in the middleware of its router and their parents, made once and
// made again after middleware or routes were added (the root's version changed).
struct WrappedHandler {
  std::mutex mu;
  uint64_t version = UINT64_MAX;
  std::shared_ptr<const Handler> handler;
};

struct RouteEntry {
  std::string method;  // empty: any
  std::string pattern;
  std::vector<Segment> segs;
  Handler handler;
  const Router* owner;
  std::shared_ptr<WrappedHandler> wrapped = std::make_shared<WrappedHandler>();
};

// Routes are found by the literal segments their patterns begin with, up to kIndexDepth of them:
// a request looks only at the routes whose leading literals its path has.
constexpr size_t kIndexDepth = 3;

struct Router::Impl {
  const Router* parent = nullptr;
  std::string prefix;
  std::vector<Middleware> middleware;
  std::vector<RouteEntry> routes;
  std::vector<std::unique_ptr<Router>> children;
  Handler not_found;
  // In the root: the routes (their indexes, in the order added) by the number of leading literal
  // segments counted (at most kIndexDepth) and those segments joined by "/".
  std::map<std::string, std::vector<size_t>, std::less<>> index[kIndexDepth + 1];
  // In the root: bumped by every change of routes or middleware.
  std::atomic<uint64_t> version{0};
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler h) {
  auto sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    Handle(pattern.substr(0, sp), pattern.substr(sp + 1), std::move(h));
  } else {
    Handle("", pattern, std::move(h));
  }
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  std::string full = impl_->prefix + std::string(pattern);
  RouteEntry r{.method = std::string(method),
               .pattern = full,
               .segs = {},
               .handler = std::move(h),
               .owner = this};
  for (auto s : SplitPath(full)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      if (name.ends_with("...")) {
        r.segs.push_back({Segment::kWild, std::string(name.substr(0, name.size() - 3)), ""});
        break;
      }
      r.segs.push_back({Segment::kParam, std::string(name), ""});
    } else if (auto close = s.find('}'); s.size() >= 3 && s.front() == '{' &&
                                         close != std::string_view::npos &&
                                         s.substr(close + 1).starts_with('.')) {
      r.segs.push_back({Segment::kSuffixed, std::string(s.substr(1, close - 1)),
                        std::string(s.substr(close + 1))});
    } else {
      r.segs.push_back({Segment::kLiteral, std::string(s), ""});
    }
  }
  size_t depth = 0;
  std::string key;
  while (depth < kIndexDepth && depth < r.segs.size() && r.segs[depth].kind == Segment::kLiteral) {
    if (depth > 0) key += '/';
    key += r.segs[depth].text;
    depth++;
  }
  // Routes live in the root, so one lookup sees every sub-router.
  Router* root = this;
  while (root->impl_->parent) root = const_cast<Router*>(root->impl_->parent);
  root->impl_->routes.push_back(std::move(r));
  root->impl_->index[depth][key].push_back(root->impl_->routes.size() - 1);
  root->impl_->version++;
}

void Router::Use(Middleware m) {
  impl_->middleware.push_back(std::move(m));
  Router* root = this;
  while (root->impl_->parent) root = const_cast<Router*>(root->impl_->parent);
  root->impl_->version++;
}

Router& Router::Route(std::string_view prefix) {
  auto child = std::make_unique<Router>();
  child->impl_->parent = this;
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  child->impl_->prefix = impl_->prefix + p;
  impl_->children.push_back(std::move(child));
  return *impl_->children.back();
}

void Router::SetNotFound(Handler h) { impl_->not_found = std::move(h); }

namespace {

// Matches path against a route; fills params. Returns the specificity (higher wins) or -1.
bool Match(const RouteEntry& rt, const std::vector<std::string_view>& parts, std::string_view path,
           std::map<std::string, std::string, std::less<>>& params) {
  size_t i = 0;
  for (const auto& s : rt.segs) {
    if (s.kind == Segment::kWild) {
      // The rest of the path, from this segment on.
      size_t off = 1;
      for (size_t k = 0; k < i; ++k) off += parts[k].size() + 1;
      params[s.text] = off <= path.size() ? std::string(path.substr(off)) : "";
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (parts[i] != s.text) return false;
    } else if (s.kind == Segment::kSuffixed) {
      // The value runs up to the suffix and is never empty.
      if (parts[i].size() <= s.suffix.size() || !parts[i].ends_with(s.suffix)) return false;
      params[s.text] = std::string(parts[i].substr(0, parts[i].size() - s.suffix.size()));
    } else {
      if (parts[i].empty()) return false;
      params[s.text] = std::string(parts[i]);
    }
    ++i;
  }
  return i == parts.size();
}

bool MoreSpecific(const RouteEntry& a, const RouteEntry& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return a.segs[i].kind > b.segs[i].kind;
    // Between two suffixed parameters the longer suffix wins: "{id}.hevc.mp4" over "{id}.mp4".
    if (a.segs[i].suffix.size() != b.segs[i].suffix.size()) {
      return a.segs[i].suffix.size() > b.segs[i].suffix.size();
    }
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  return !a.method.empty() && b.method.empty();
}

Handler Wrap(const Router* r, Handler h, const std::vector<Middleware>* const* chain, size_t n) {
  (void)r;
  for (size_t k = n; k-- > 0;) {
    const auto& mws = *chain[k];
    for (size_t i = mws.size(); i-- > 0;) h = mws[i](std::move(h));
  }
  return h;
}

}  // namespace

void Router::Serve(ResponseWriter& w, Request& r) const {
  static const std::string kRoot = "/";
  const std::string& path = r.url.path.empty() ? kRoot : r.url.path;
  auto parts = SplitPath(path);
  // The routes whose leading literal segments the path has, in the order they were added.
  std::vector<size_t> candidates;
  for (size_t depth = 0; depth <= kIndexDepth && depth <= parts.size(); ++depth) {
    std::string_view key;
    if (depth > 0) {
      const char* from = parts[0].data();
      key = std::string_view(from, parts[depth - 1].data() + parts[depth - 1].size() - from);
    }
    auto it = impl_->index[depth].find(key);
    if (it != impl_->index[depth].end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  const RouteEntry* best = nullptr;
  std::map<std::string, std::string, std::less<>> best_params;
  std::set<std::string> allowed;
  bool path_matched = false;
  for (size_t index : candidates) {
    const RouteEntry& rt = impl_->routes[index];
    std::map<std::string, std::string, std::less<>> params;
    if (!Match(rt, parts, path, params)) continue;
    bool method_ok =
        rt.method.empty() || rt.method == r.method || (r.method == "HEAD" && rt.method == "GET");
    if (!method_ok) {
      path_matched = true;
      allowed.insert(rt.method);
      if (rt.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || MoreSpecific(rt, *best)) {
      best = &rt;
      best_params = std::move(params);
    }
  }
  Handler h;
  const Router* owner = this;
  if (best) {
    for (auto& [k, v] : best_params) r.params[k] = std::move(v);
    r.route = best->pattern;
    // The route's handler in its middleware, made once for the routes and middleware as they are.
    uint64_t version = impl_->version.load();
    std::shared_ptr<const Handler> wrapped;
    {
      std::lock_guard l(best->wrapped->mu);
      if (best->wrapped->version == version) wrapped = best->wrapped->handler;
    }
    if (!wrapped) {
      std::vector<const std::vector<Middleware>*> chain;
      for (const Router* p = best->owner; p; p = p->impl_->parent) {
        chain.push_back(&p->impl_->middleware);
      }
      std::reverse(chain.begin(), chain.end());
      wrapped =
          std::make_shared<const Handler>(Wrap(this, best->handler, chain.data(), chain.size()));
      std::lock_guard l(best->wrapped->mu);
      best->wrapped->version = version;
      best->wrapped->handler = wrapped;
    }
    return (*wrapped)(w, r);
  } else if (path_matched) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    h = [allow](ResponseWriter& w, Request&) {
      w.Headers().Set("Allow", allow);
      WriteError(w, "405 method not allowed", 405);
    };
  } else {
    h = impl_->not_found ? impl_->not_found : Handler(NotFound);
  }
  // Middleware of the owning router and its parents, outermost first.
  std::vector<const std::vector<Middleware>*> chain;
  for (const Router* p = owner; p; p = p->impl_->parent) chain.push_back(&p->impl_->middleware);
  std::reverse(chain.begin(), chain.end());
  Wrap(this, std::move(h), chain.data(), chain.size())(w, r);
}

namespace {

// The handler AsHandler makes, a type of its own so that Of can find the router again.
struct Bound {
  const Router* router;
  void operator()(ResponseWriter& w, Request& r) const { router->Serve(w, r); }
};

}  // namespace

Handler Router::AsHandler() const { return Bound{this}; }

std::vector<Router::RouteInfo> Router::Routes() const {
  const Router* root = this;
  while (root->impl_->parent) root = root->impl_->parent;
  std::vector<RouteInfo> out;
  out.reserve(root->impl_->routes.size());
  for (const auto& rt : root->impl_->routes) out.push_back({rt.method, rt.pattern});
  return out;
}

const Router* Router::Of(const Handler& h) {
  const Bound* b = h.target<Bound>();
  return b ? b->router : nullptr;
}

namespace {

// A request id no other request of this process gets, and unlikely to meet one of another
// process: a random prefix drawn once and a counter, 32 hex digits like a random 128-bit id.
std::string NewRequestID() {
  static const uint64_t prefix = [] {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      v = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(::getpid()) << 32);
    }
    return v;
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  static const char* hex = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[15 - i] = hex[(prefix >> (4 * i)) & 15];
    id[31 - i] = hex[(n >> (4 * i)) & 15];
  }
  return id;
}

}  // namespace

Middleware RequestIDMiddleware() {
  return [](Handler next) {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id = r.header.Get("X-Request-Id");
      bool sane = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      });
      if (!sane) id = NewRequestID();
      w.Headers().Set("X-Request-Id", id);
      // Kept on the request: reading the context here would start watching the client.
      r.request_id = std::move(id);
      next(w, r);
    };
  };
}

Middleware AccessLog(std::function<void(const AccessEntry&)> sink) {
  return [sink = std::move(sink)](Handler next) {
    return [sink, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = Clock::now();
      AccessEntry e{.method = r.method, .path = r.url.path, .remote_addr = r.remote_addr};
      next(w, r);
      e.request_id = r.request_id;
      auto log = [&w, sink, start, e]() mutable {
        e.status = w.StatusCode() == 0 ? 200 : w.StatusCode();
        e.bytes = w.Written();
        e.elapsed = Clock::now() - start;
        sink(e);
      };
      // A parked reply is logged once it ended.
      if (w.Parked()) return w.AtEnd(std::move(log));
      log();
    };
  };
}

}  // namespace base::http

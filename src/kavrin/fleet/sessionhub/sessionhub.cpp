#include "kavrin/fleet/sessionhub/sessionhub.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "base/net/net.h"
#include "base/time.h"
#include "media/sessionlink/sessionlink.h"

namespace kavrin::sessionhub {

namespace link = salverin::media::sessionlink;

void to_json(nlohmann::json& j, const Worker& w) {
  j = nlohmann::json{
      {"name", w.name}, {"links", w.links}, {"connected_at", base::FormatRFC3339(w.connected_at)}};
}

namespace {

struct Link {
  std::shared_ptr<base::h2::ClientConn> conn;
  // Requests chosen for this link and not yet handed to it.
  std::atomic<int> reserved{0};
  int Busy() const { return conn->InFlight() + reserved.load(); }
};
using LinkPtr = std::shared_ptr<Link>;

struct Entry {
  base::Time connected_at;
  std::vector<LinkPtr> links;  // in the order they arrived
};

bool LoopbackPeer(const std::string& remote) {
  auto hp = base::net::SplitHostPort(remote);
  return hp && base::net::IsLoopbackHost(hp->first);
}

}  // namespace

struct HubState : std::enable_shared_from_this<HubState> {
  Authorizer authorize;
  base::h2::Options http2;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Entry, std::less<>> workers;  // guarded by mu
  bool gone = false;                                  // the hub is being destroyed

  // False when the hub is going: the link is not kept.
  bool Register(const std::string& name, const LinkPtr& l) {
    {
      std::lock_guard lock(mu);
      if (gone) return false;
      auto [it, fresh] = workers.try_emplace(name);
      if (fresh) it->second.connected_at = base::Clock::now();
      it->second.links.push_back(l);
    }
    changed.notify_all();
    return true;
  }

  void Unregister(const std::string& name, const Link* l) {
    bool gone = false;
    {
      std::lock_guard lock(mu);
      auto it = workers.find(name);
      if (it == workers.end()) return;
      auto& links = it->second.links;
      auto at =
          std::find_if(links.begin(), links.end(), [&](const LinkPtr& p) { return p.get() == l; });
      if (at == links.end()) return;
      links.erase(at);
      if (links.empty()) {
        workers.erase(it);
        gone = true;
      }
    }
    if (gone) base::log::Info("worker has no session links left", {{"worker", name}});
    changed.notify_all();
  }

  // The live link with the fewest requests in flight (the oldest on a tie), reserved for one
  // request.
  base::Result<LinkPtr> Choose(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = workers.find(name);
    if (it == workers.end()) return ErrNoLink.ToError();
    LinkPtr best;
    int best_busy = 0;
    for (const auto& l : it->second.links) {
      if (l->conn->Failed()) continue;
      int busy = l->Busy();
      if (!best || busy < best_busy) {
        best = l;
        best_busy = busy;
      }
    }
    if (!best) return ErrNoLink.ToError();
    best->reserved.fetch_add(1);
    return best;
  }
};

base::Result<base::http::Response> LinkClient::Do(const base::Context& ctx,
                                                  base::http::Request& req) {
  for (;;) {
    auto l = hub_->Choose(worker_);
    if (!l) {
      req.body.reset();
      return l.error();
    }
    auto resp = (*l)->conn->RoundTrip(ctx, req);
    (*l)->reserved.fetch_sub(1);
    if (resp) return resp;
    // A request without a body never reached a handler that could have acted on it twice only
    // if the link broke; a body is gone once sent, so such a request is never resent.
    if ((*l)->conn->Failed() && !req.body && !ctx.Done()) {
      hub_->Unregister(worker_, l->get());
      continue;
    }
    return resp.error();
  }
}

base::Result<base::http::Response> LinkClient::Get(const base::Context& ctx, std::string_view url) {
  auto u = base::http::ParseURL(url);
  if (!u) return u.error();
  base::http::Request req;
  req.method = "GET";
  req.url = std::move(*u);
  return Do(ctx, req);
}

Hub::Hub(Authorizer authorize, base::h2::Options http2) : s_(std::make_shared<HubState>()) {
  s_->authorize = std::move(authorize);
  s_->http2 = http2;
}

Hub::~Hub() {
  {
    std::lock_guard lock(s_->mu);
    s_->gone = true;
  }
  Close();
  link_threads_.Wait();
}

base::http::Handler Hub::Handler() {
  return [this](base::http::ResponseWriter& w, base::http::Request& r) { ServeHTTP(w, r); };
}

void Hub::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!base::http::EqualFold(r.header.Get("Upgrade"), link::kUpgradeToken)) {
    w.Headers().Set("Upgrade", link::kUpgradeToken);
    base::http::WriteError(w, "this endpoint takes salverin-link/1 upgrades", 426);
    return;
  }
  if (!s_->authorize) {
    base::http::WriteError(w, "session links are not configured", 403);
    return;
  }
  base::Result<std::string> name = base::Error("");
  if (r.tls == nullptr && !LoopbackPeer(r.remote_addr)) {
    // A link in the clear is accepted from this machine only.
    name = base::Error("plain http off this machine");
  } else {
    name = s_->authorize(r);
    if (name && name->empty()) name = base::Error("no worker name");
  }
  if (!name) {
    base::log::Warn("session link refused", {{"remote", r.remote_addr}, {"err", name.error()}});
    base::http::WriteError(w, "worker not allowed", 403);
    return;
  }
  std::string buffered;
  base::net::ConnPtr conn = w.Hijack(&buffered);
  if (!conn) {
    base::log::Warn("session link hijack failed",
                    {{"worker", *name}, {"err", "the connection cannot be taken over"}});
    return;
  }
  conn->SetDeadline(std::nullopt);
  if (auto st = conn->Write(link::kSwitching); !st) {
    conn->Close();
    return;
  }
  auto l = std::make_shared<Link>();
  std::weak_ptr<HubState> hub = s_;
  std::weak_ptr<Link> weak = l;
  std::string worker = *name;
  auto unregister = [hub, weak, worker] {
    auto h = hub.lock();
    auto lk = weak.lock();
    if (h && lk) h->Unregister(worker, lk.get());
  };
  l->conn = base::h2::ClientConn::Start(base::h2::WithPrefix(std::move(conn), std::move(buffered)),
                                        s_->http2, link_threads_, unregister);
  if (l->conn->Failed()) {
    base::log::Warn("session link setup failed",
                    {{"worker", worker}, {"err", "the connection ended at once"}});
    return;
  }
  if (!s_->Register(worker, l)) {
    l->conn->Close();
    return;
  }
  // A link that failed between the two steps would never be unregistered by its hook.
  if (l->conn->Failed()) s_->Unregister(worker, l.get());
  base::log::Info("session link connected", {{"worker", worker}});
}

LinkClient Hub::Client(std::string worker) const { return LinkClient(s_, std::move(worker)); }

base::Status Hub::Wait(const base::Context& ctx, const std::string& worker) const {
  auto wake = ctx.OnCancel([s = s_] {
    std::lock_guard lock(s->mu);
    s->changed.notify_all();
  });
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->workers.contains(worker)) return base::Ok();
    if (auto err = ctx.Err()) return *err;
    s_->changed.wait(lock);
  }
}

std::vector<Worker> Hub::Workers() const {
  std::lock_guard lock(s_->mu);
  std::vector<Worker> out;
  for (const auto& [name, e] : s_->workers) {
    out.push_back({name, static_cast<int>(e.links.size()), e.connected_at});
  }
  return out;
}

void Hub::CloseWorker(std::string_view worker) {
  std::vector<LinkPtr> links;
  {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->workers.find(worker); it != s_->workers.end()) links = it->second.links;
  }
  for (auto& l : links) l->conn->Close();
}

void Hub::Close() {
  std::vector<LinkPtr> all;
  {
    std::lock_guard lock(s_->mu);
    for (const auto& [name, e] : s_->workers) all.insert(all.end(), e.links.begin(), e.links.end());
  }
  for (auto& l : all) l->conn->Close();
}

}  // namespace kavrin::sessionhub

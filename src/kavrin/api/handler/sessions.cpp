// The players' session routes: heartbeats and the end of a play session, and the client address
// of a request.
#include <cctype>

#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr int64_t kHeartbeatLimit = 65536;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The host of "host:port" or "[v6]:port"; the whole text when it does not split so.
std::string PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find("]:");
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
    return std::string(addr);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

// Who reports on a session: the calling profile and the paired device.
struct Caller {
  std::string user_id;
  std::string device_id;
  bool admin = false;
};

Caller CallerOf(const Request& r) {
  Caller c{.device_id = Server::DeviceFrom(r)};
  if (auto p = Server::ProfileFrom(r)) {
    c.user_id = p->id;
    c.admin = p->role == "admin";
  }
  return c;
}

}  // namespace

std::string Server::RemoteAddr(const Request& r) const {
  std::string peer = PeerHost(r.remote_addr);
  bool proxied = false;
  for (const auto& p : opts_.trusted_proxies) {
    if (p.Contains(peer)) {
      proxied = true;
      break;
    }
  }
  // Forwarding headers can be written by anyone; only a configured proxy's are believed.
  if (!proxied) return peer;
  std::string fwd = r.header.Get("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string_view first = fwd;
    first = TrimSpace(first.substr(0, first.find(',')));
    if (!first.empty()) return std::string(first);
  }
  std::string real = r.header.Get("X-Real-IP");
  if (!real.empty()) return real;
  return peer;
}

void Server::HandleHeartbeat(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  std::string body;
  if (r.body) {
    auto got = base::http::ReadAll(*r.body, kHeartbeatLimit);
    if (!got) return ReplyText(w, 400, "invalid heartbeat");
    body = std::move(*got);
  }
  Caller c = CallerOf(r);
  if (opts_.live->SessionAccess(id, c.user_id, c.device_id, c.admin) ==
      SessionTracker::Access::kForbidden) {
    return ReplyText(w, 403, "session belongs to another device or profile");
  }
  auto applied = opts_.live->Heartbeat(r.Ctx(), id, body);
  if (!applied) return ReplyText(w, 400, "invalid heartbeat");
  if (!*applied) return ReplyText(w, 404, "unknown session");
  w.WriteHeader(204);
}

void Server::HandleEndSession(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  Caller c = CallerOf(r);
  if (opts_.live->SessionAccess(id, c.user_id, c.device_id, c.admin) ==
      SessionTracker::Access::kForbidden) {
    return ReplyText(w, 403, "session belongs to another device or profile");
  }
  opts_.live->End(r.Ctx(), id);
  w.WriteHeader(204);
}

}  // namespace kavrin::handler

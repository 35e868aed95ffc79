// The worker side of the tunnel: dial, upgrade with the token, serve HTTP on every stream the
// server opens, and dial again with a growing delay when the tunnel ends.
#include "base/http/websocket.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::tunnel {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr base::Duration kDialTimeout = 20s;
constexpr base::Duration kFirstDelay = 1s;
constexpr base::Duration kMaxDelay = 30s;
// A tunnel that stayed up this long was healthy: the next delay starts over.
constexpr base::Duration kHealthyTunnel = 30s;
// Streams carry requests for as long as the server keeps them; the hub bounds what it waits for.
constexpr base::Duration kNoTimeout = std::chrono::hours(24 * 365);

// The session's accepted streams as a listener for the HTTP server.
class StreamListener : public base::net::Listener {
 public:
  explicit StreamListener(mux::Session* s) : s_(s) {}
  base::Result<base::net::ConnPtr> Accept() override { return s_->Accept(); }
  base::Status Close() override {
    s_->Close();
    return base::Ok();
  }
  std::string Addr() const override { return "tunnel"; }

 private:
  mux::Session* s_;
};

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

struct TunnelResult {
  base::Error err;
  std::optional<base::Time> connected_at;
};

TunnelResult RunTunnel(const base::Context& ctx, std::string_view server, std::string_view token,
                       const http::Handler& handler, const Options& opts,
                       const base::NowFunc& now) {
  http::WebSocketDialOptions dial;
  dial.header.Set("Authorization", "Bearer " + std::string(token));
  dial.header.Set("X-Worker-Name", opts.name);
  std::string caps;
  for (const auto& c : opts.capabilities) caps += (caps.empty() ? "" : ",") + c;
  dial.header.Set("X-Worker-Capabilities", caps);
  dial.header.Set("X-Worker-Version", opts.version);
  dial.tls = opts.tls;
  if (opts.offer_direct && !server.starts_with("https:") && !server.starts_with("wss:")) {
    dial.protocols.emplace_back(kDirectProtocol);
  }
  dial.handshake_timeout = kDialTimeout;
  auto ws = http::DialWebSocket(ctx, WebSocketURL(server), dial);
  if (!ws) return {ws.error(), std::nullopt};
  (*ws)->SetReadLimit(kMaxMessage);
  base::net::ConnPtr conn;
  std::string already_read;
  if ((*ws)->Subprotocol() == kDirectProtocol) conn = (*ws)->Detach(&already_read);
  if (!conn) conn = std::move(*ws);
  auto session = mux::Session::New(std::move(conn), false, MuxConfig(), std::move(already_read));
  base::Time connected = now();
  base::log::Info("tunnel connected", {{"api", server}});

  auto stop = ctx.OnCancel([s = session.get()] { s->Close(); });
  {
    http::Server srv(handler, {.read_header_timeout = kNoTimeout, .idle_timeout = kNoTimeout});
    StreamListener l(session.get());
    (void)srv.Serve(l);
    srv.Close();
  }
  stop.Release();
  session->Close();
  auto err = session->Err();
  return {err ? *err : base::Error("tunnel closed"), connected};
}

}  // namespace

std::string WebSocketURL(std::string_view server) {
  std::string u = ReplaceFirst(std::string(server), "https://", "wss://");
  u = ReplaceFirst(std::move(u), "http://", "ws://");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + std::string(kConnectPath);
}

void Serve(const base::Context& ctx, std::string_view server, std::string_view token,
           http::Handler handler, Options opts) {
  auto sleep =
      opts.sleep ? opts.sleep : [](const base::Context& c, base::Duration d) { return c.Sleep(d); };
  base::NowFunc now = opts.now ? opts.now : base::Now;
  base::Duration delay = kFirstDelay;
  while (!ctx.Done()) {
    auto result = RunTunnel(ctx, server, token, handler, opts, now);
    if (ctx.Done()) return;
    if (result.connected_at && now() - *result.connected_at >= kHealthyTunnel) delay = kFirstDelay;
    base::log::Warn("tunnel closed, reconnecting", {{"err", result.err}, {"in", delay}});
    if (!sleep(ctx, delay)) return;
    delay = std::min(delay * 2, kMaxDelay);
  }
}

}  // namespace kavrin::tunnel

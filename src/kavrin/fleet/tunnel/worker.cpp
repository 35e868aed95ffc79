// The worker side of the tunnel: dial, upgrade with the token, serve HTTP on every stream the
// server opens, and dial again with a growing delay when the tunnel ends.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Whether the server takes lanes now: open while a tunnel that the server gave kLanesProtocol
// lives.
class LaneGate {
 public:
  void Set(bool open) {
    {
      std::lock_guard l(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  // Waits until it is open; false once ctx ended.
  bool Wait(const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || ctx.Done(); });
    return !ctx.Done();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The tunnel (lane 0) or one of its lanes, served until it ends.
TunnelResult RunTunnel(const base::Context& ctx, std::string_view server, std::string_view token,
                       const http::Handler& handler, const Options& opts, const base::NowFunc& now,
                       int lane, LaneGate& gate) {
  http::WebSocketDialOptions dial;
  dial.header.Set("Authorization", "Bearer " + std::string(token));
  dial.header.Set("X-Worker-Name", opts.name);
  std::string caps;
  for (const auto& c : opts.capabilities) caps += (caps.empty() ? "" : ",") + c;
  dial.header.Set("X-Worker-Capabilities", caps);
  dial.header.Set("X-Worker-Version", opts.version);
  if (lane > 0) dial.header.Set(kLaneHeader, std::to_string(lane));
  dial.tls = opts.tls;
  if (opts.offer_direct && !server.starts_with("https:") && !server.starts_with("wss:")) {
    if (lane == 0 && opts.lanes > 0) dial.protocols.emplace_back(kLanesProtocol);
    dial.protocols.emplace_back(kDirectProtocol);
  }
  dial.handshake_timeout = kDialTimeout;
  auto ws = http::DialWebSocket(ctx, WebSocketURL(server), dial);
  if (!ws) return {ws.error(), std::nullopt};
  (*ws)->SetReadLimit(kMaxMessage);
  std::string protocol = (*ws)->Subprotocol();
  if (lane > 0 && protocol != kDirectProtocol) {
    (void)(*ws)->Close();
    return {base::Error("the server runs no lane straight on its connection"), std::nullopt};
  }
  base::net::ConnPtr conn;
  std::string already_read;
  if (protocol == kDirectProtocol || protocol == kLanesProtocol) {
    conn = (*ws)->Detach(&already_read);
  }
  if (!conn) conn = std::move(*ws);
  auto session = mux::Session::New(std::move(conn), false, MuxConfig(), std::move(already_read));
  base::Time connected = now();
  if (lane == 0) {
    base::log::Info("tunnel connected", {{"api", server}});
  } else {
    base::log::Debug("tunnel lane connected", {{"api", server}, {"lane", lane}});
  }
  bool opens_lanes = lane == 0 && protocol == kLanesProtocol;
  if (opens_lanes) gate.Set(true);

  auto stop = ctx.OnCancel([s = session.get()] { s->Close(); });
  {
    http::Server srv(handler, {.read_header_timeout = kNoTimeout, .idle_timeout = kNoTimeout});
    StreamListener l(session.get());
    (void)srv.Serve(l);
    srv.Close();
  }
  stop.Release();
  if (opens_lanes) gate.Set(false);
  session->Close();
  auto err = session->Err();
  return {err ? *err : base::Error("tunnel closed"), connected};
}

// Keeps the tunnel (lane 0) or a lane open until ctx ends, dialling again after a delay that
// doubles from 1 s to 30 s and starts over after a tunnel that lived 30 s. A lane waits for a
// tunnel that takes lanes first.
void KeepTunnel(const base::Context& ctx, std::string_view server, std::string_view token,
                const http::Handler& handler, const Options& opts, int lane, LaneGate& gate) {
  auto sleep =
      opts.sleep ? opts.sleep : [](const base::Context& c, base::Duration d) { return c.Sleep(d); };
  base::NowFunc now = opts.now ? opts.now : base::Now;
  base::Duration delay = kFirstDelay;
  while (!ctx.Done()) {
    if (lane > 0 && !gate.Wait(ctx)) return;
    auto result = RunTunnel(ctx, server, token, handler, opts, now, lane, gate);
    if (ctx.Done()) return;
    if (result.connected_at && now() - *result.connected_at >= kHealthyTunnel) delay = kFirstDelay;
    if (lane == 0) {
      base::log::Warn("tunnel closed, reconnecting", {{"err", result.err}, {"in", delay}});
    } else {
      base::log::Debug("tunnel lane closed, reconnecting",
                       {{"lane", lane}, {"err", result.err}, {"in", delay}});
    }
    if (!sleep(ctx, delay)) return;
    delay = std::min(delay * 2, kMaxDelay);
  }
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
  LaneGate gate;
  // The lanes end with the tunnel's loop.
  auto [lanes_ctx, stop_lanes] = base::WithCancel(ctx);
  std::vector<std::thread> lanes;
  int n = std::clamp(opts.lanes, 0, kMaxLanes);
  for (int lane = 1; lane <= n; ++lane) {
    lanes.emplace_back(
        [&, lane, c = lanes_ctx] { KeepTunnel(c, server, token, handler, opts, lane, gate); });
  }
  KeepTunnel(ctx, server, token, handler, opts, 0, gate);
  stop_lanes();
  for (auto& t : lanes) t.join();
}

}  // namespace kavrin::tunnel

#include "media/sessionlink/sessionlink.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/net/net.h"
#include "base/tasks.h"

namespace salverin::media::sessionlink {
namespace {

// The largest upgrade answer read.
constexpr size_t kAnswerBuffer = 4096;

// The address to dial: the URL's host with its port, or with the scheme's port.
std::pair<std::string, std::string> HostAndAddress(const base::http::URL& u) {
  if (auto hp = base::net::SplitHostPort(u.host); hp && !hp->second.empty()) {
    return {hp->first, u.host};
  }
  std::string host = u.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, base::net::JoinHostPort(host, u.scheme == "https" ? "443" : "80")};
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

Dialer::Dialer(DialerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return base::Clock::now(); };
  if (!opts_.sleep) {
    opts_.sleep = [](const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); };
  }
}

base::Result<base::net::ConnPtr> Dialer::Connect(const base::Context& ctx) const {
  auto u = base::http::ParseURL(opts_.url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Errorf("session link URL {} must be http or https", base::Quote(opts_.url));
  }
  auto [host, address] = HostAndAddress(*u);
  // Plain http carries the link in the clear: only to this machine.
  if (u->scheme == "http" && !base::net::IsLoopbackHost(host)) {
    return base::Errorf("session link URL {} must be https unless it is on this machine",
                        base::Quote(opts_.url));
  }
  if (!ValidHeaderValue(opts_.name)) {
    return base::Errorf("worker name {} cannot be sent in a header", base::Quote(opts_.name));
  }
  base::Time deadline = base::Clock::now() + kUpgradeTimeout;
  auto [dctx, cancel] = base::WithDeadline(ctx, deadline);
  auto raw = base::net::Dial(dctx, address);
  cancel();
  if (!raw) return raw.error();
  base::net::ConnPtr conn = std::move(*raw);
  conn->SetDeadline(deadline);
  if (u->scheme == "https") {
    auto cfg = opts_.tls;
    if (!cfg) {
      base::net::TLSOptions o;
      o.alpn = {"http/1.1"};
      auto made = base::net::TLSConfig::NewClient(std::move(o));
      if (!made) {
        conn->Close();
        return made.error();
      }
      cfg = std::move(*made);
    }
    std::string server_name = cfg->Options().server_name.empty() ? host : "";
    auto tls = base::net::TLSClient(std::move(conn), cfg, server_name);
    auto [hctx, hcancel] = base::WithDeadline(ctx, deadline);
    auto shaken = tls->Handshake(hctx);
    hcancel();
    if (!shaken) {
      tls->Close();
      return shaken.error();
    }
    conn = std::move(tls);
  }
  std::string req = "GET " + u->RequestURI() + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kUpgradeToken) + "\r\n" +
                    std::string(kWorkerHeader) + ": " + opts_.name + "\r\n\r\n";
  if (auto st = conn->Write(req); !st) {
    conn->Close();
    return st.error();
  }
  std::string buf;
  size_t end = std::string::npos;
  char chunk[kAnswerBuffer];
  while (end == std::string::npos) {
    if (buf.size() >= kAnswerBuffer) {
      conn->Close();
      return base::Error("read the upgrade answer: longer than 4096 bytes");
    }
    auto n = conn->Read(std::span<char>(chunk, kAnswerBuffer - buf.size()));
    if (!n) {
      conn->Close();
      return n.error();
    }
    buf.append(chunk, *n);
    end = buf.find("\r\n\r\n");
  }
  std::string_view line(buf.data(), buf.find("\r\n"));
  // "HTTP/1.1 101 Switching Protocols": the status and its text follow the first space.
  auto sp = line.find(' ');
  std::string_view status = sp == std::string_view::npos ? line : line.substr(sp + 1);
  if (!status.starts_with("101")) {
    conn->Close();
    return base::Errorf("client refused the link: {}", status);
  }
  conn->SetDeadline(std::nullopt);
  return base::h2::WithPrefix(std::move(conn), buf.substr(end + 4));
}

base::Error Dialer::ServeOne(const base::Context& ctx) {
  auto conn = Connect(ctx);
  if (!conn) return conn.error();
  open_.fetch_add(1);
  base::log::Info("session link connected", {{"client", opts_.url}});
  auto served = base::h2::ServeConn(ctx, std::move(*conn), opts_.handler, opts_.http2);
  open_.fetch_sub(1);
  if (served) return ErrLinkClosed.ToError();
  if (base::Is(served.error(), base::net::ErrClosed) ||
      base::Is(served.error(), base::net::ErrEOF)) {
    return ErrLinkClosed.ToError();
  }
  return served.error();
}

void Dialer::Keep(const base::Context& ctx, int index) {
  base::Duration next = kFirstDelay;
  while (!ctx.Done()) {
    base::Time start = opts_.now();
    base::Error err = ServeOne(ctx);
    if (ctx.Done()) return;
    base::Duration delay = opts_.now() - start > kLongLink ? kFirstDelay : next;
    base::log::Warn("session link closed, reconnecting",
                    {{"client", opts_.url}, {"link", index}, {"err", err}, {"in", delay}});
    if (!opts_.sleep(ctx, delay)) return;
    next = std::min<base::Duration>(delay * 2, kMaxDelay);
  }
}

void Dialer::Run(const base::Context& ctx) {
  int n = opts_.links > 0 ? opts_.links : kDefaultLinks;
  base::Tasks tasks;
  for (int i = 0; i < n; i++) {
    tasks.Go([this, ctx, i] { Keep(ctx, i); });
  }
  tasks.Wait();
}

}  // namespace salverin::media::sessionlink

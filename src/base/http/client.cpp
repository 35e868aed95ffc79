// The HTTP/1.1 client: pooled keep-alive connections per scheme and host, streaming bodies both
// ways, cancellation through the context (which closes the connection).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/http/beast_stream.h"
#include "base/http/http.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::ConnStream;

struct PooledConn {
  net::ConnPtr conn;
  beast::flat_buffer buf;
};

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<PooledConn>>> idle;

  std::unique_ptr<PooledConn> TakeIdle(const std::string& key) {
    std::lock_guard l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    // A connection the server has closed (or that holds bytes nobody asked for) is dropped here,
    // before a request is written into it.
    while (!it->second.empty()) {
      auto pc = std::move(it->second.back());
      it->second.pop_back();
      auto peer = pc->conn->PeekPeer();
      if (peer == net::PeerState::kGone || peer == net::PeerState::kData) continue;
      return pc;
    }
    return nullptr;
  }
  void PutIdle(const std::string& key, std::unique_ptr<PooledConn> pc) {
    std::lock_guard l(mu);
    auto& q = idle[key];
    if (q.size() >= opts.max_idle_per_host) return;
    q.push_back(std::move(pc));
  }

  Result<std::unique_ptr<PooledConn>> Connect(const Context& ctx, const URL& u) {
    std::string addr = u.host;
    if (!net::SplitHostPort(addr))
      addr = net::JoinHostPort(addr, u.scheme == "https" ? "443" : "80");
    Result<net::ConnPtr> c =
        opts.dial ? opts.dial(ctx, addr) : net::Dial(ctx, addr, opts.dial_timeout);
    if (!c) return c.error();
    auto pc = std::make_unique<PooledConn>();
    if (u.scheme == "https") {
      auto cfg = opts.tls;
      if (!cfg) {
        auto def = net::TLSConfig::NewClient({});
        if (!def) return def.error();
        cfg = *def;
      }
      std::string name = cfg->Options().server_name;
      if (name.empty()) name = net::SplitHostPort(addr)->first;
      auto tls = net::TLSClient(std::move(*c), cfg, name);
      if (auto st = tls->Handshake(ctx); !st) return st.error();
      pc->conn = std::move(tls);
    } else {
      pc->conn = std::move(*c);
    }
    return pc;
  }
};

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// What one read of a response body asks the connection for, at most.
constexpr size_t kBodyRead = 64 << 10;

class ResponseBody : public Reader {
 public:
  ResponseBody(std::shared_ptr<Client::Impl> impl, std::string key, std::unique_ptr<PooledConn> pc,
               std::unique_ptr<ResponseParser> p, bool keep_alive, CancelRegistration reg,
               CancelFunc cancel, Context ctx, std::shared_ptr<Header> trailer)
      : impl_(std::move(impl)),
        key_(std::move(key)),
        pc_(std::move(pc)),
        p_(std::move(p)),
        stream_(pc_->conn.get()),
        keep_alive_(keep_alive),
        reg_(std::move(reg)),
        cancel_(std::move(cancel)),
        ctx_(std::move(ctx)),
        trailer_(std::move(trailer)) {
    // The fields the parser adds after the header are the trailer.
    for ([[maybe_unused]] const auto& f : p_->get()) ++header_fields_;
    if (p_->is_done()) {
      Finish();
      return;
    }
    // A body of a known length is read straight into the caller's buffer: the parser would
    // read it into the connection's buffer first and copy it from there.
    if (!p_->chunked() && p_->content_length()) {
      left_ = *p_->content_length();
      return;
    }
    // The parser reads as much as the buffer has room for, but never less than 512 bytes: a
    // buffer grown only to the header's size would take a long body 512 bytes per read.
    pc_->buf.reserve(pc_->buf.size() + kBodyRead);
  }
  ~ResponseBody() override {
    reg_.Release();
    cancel_();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (!pc_) {
      if (failed_) return *failed_;
      return ErrEOF.ToError();
    }
    if (out.empty()) return 0;
    if (left_) return ReadKnown(out);
    for (;;) {
      if (p_->is_done()) {
        Finish();
        return ErrEOF.ToError();
      }
      p_->get().body().data = out.data();
      p_->get().body().size = out.size();
      beast::error_code ec;
      bhttp::read_some(stream_, pc_->buf, *p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::end_of_stream && p_->is_done()) ec = {};
      if (ec) {
        Error e = ctx_.Err() ? *ctx_.Err()
                  : stream_.LastError() && !Is(*stream_.LastError(), ErrEOF)
                      ? *stream_.LastError()
                      : Error("unexpected EOF");
        failed_ = e;
        // The connection goes now: the context's callback must not close it later.
        reg_.Release();
        pc_.reset();
        return e;
      }
      size_t n = out.size() - p_->get().body().size;
      if (p_->is_done()) Finish();
      if (n > 0) return n;
      if (!pc_) return ErrEOF.ToError();
    }
  }

 private:
  // The body of a known length: what arrived with the header first, then the connection.
  Result<size_t> ReadKnown(std::span<char> out) {
    if (*left_ == 0) {
      Finish();
      return ErrEOF.ToError();
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *left_));
    size_t n = 0;
    if (pc_->buf.size() > 0) {
      n = std::min(want, pc_->buf.size());
      std::memcpy(out.data(), pc_->buf.data().data(), n);
      pc_->buf.consume(n);
    } else {
      auto got = pc_->conn->Read(out.first(want));
      if (!got) {
        Error e = ctx_.Err()                 ? *ctx_.Err()
                  : !Is(got.error(), ErrEOF) ? got.error()
                                             : Error("unexpected EOF");
        failed_ = e;
        // The connection goes now: the context's callback must not close it later.
        reg_.Release();
        pc_.reset();
        return e;
      }
      n = *got;
    }
    *left_ -= n;
    if (*left_ == 0) Finish();
    return n;
  }

  void Finish() {
    if (!pc_) return;
    size_t i = 0;
    for (const auto& f : p_->get()) {
      if (i++ >= header_fields_) trailer_->Add(f.name_string(), f.value());
    }
    reg_.Release();
    if (keep_alive_ && !ctx_.Done()) {
      pc_->conn->SetDeadline(std::nullopt);
      impl_->PutIdle(key_, std::move(pc_));
    }
    pc_.reset();
  }

  std::shared_ptr<Client::Impl> impl_;
  std::string key_;
  std::unique_ptr<PooledConn> pc_;
  std::unique_ptr<ResponseParser> p_;
  ConnStream stream_;
  bool keep_alive_;
  CancelRegistration reg_;
  CancelFunc cancel_;
  Context ctx_;
  std::shared_ptr<Header> trailer_;
  size_t header_fields_ = 0;
  std::optional<Error> failed_;
  // Body bytes still to come, for a body of a known length.
  std::optional<uint64_t> left_;
};

Status SendRequest(net::Conn* c, Request& req) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.url.RequestURI());
  std::string host = req.host.empty() ? req.url.host : req.host;
  head += "Host: " + host + "\r\n";
  bool chunked = false;
  Header h = req.header;
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  h.Del("Connection");
  if (req.body) {
    if (req.content_length >= 0) {
      h.Set("Content-Length", std::to_string(req.content_length));
    } else {
      h.Set("Transfer-Encoding", "chunked");
      chunked = true;
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    h.Set("Content-Length", "0");
  }
  if (!h.Has("User-Agent")) h.Set("User-Agent", "kavrin");
  for (const auto& [k, v] : h.Entries()) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (auto st = c->Write(head); !st) return st;
  if (!req.body) return Ok();
  char buf[32 << 10];
  int64_t sent = 0;
  for (;;) {
    auto n = req.body->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) return Wrap(n.error(), "read request body");
      break;
    }
    sent += static_cast<int64_t>(*n);
    if (chunked) {
      if (auto st = c->Write(fmt::format("{:x}\r\n", *n)); !st) return st;
      if (auto st = c->Write({buf, *n}); !st) return st;
      if (auto st = c->Write("\r\n"); !st) return st;
    } else if (auto st = c->Write({buf, *n}); !st) {
      return st;
    }
  }
  if (chunked) return c->Write("0\r\n\r\n");
  if (sent != req.content_length) return Error("http: request body length does not match");
  return Ok();
}

}  // namespace

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
}
Client::~Client() = default;

void Client::CloseIdle() {
  std::lock_guard l(impl_->mu);
  impl_->idle.clear();
}

Result<Response> Client::Do(const Context& parent, Request& req) {
  const URL& u = req.url;
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("unsupported protocol scheme {}", Quote(u.scheme));
  }
  // A request made on behalf of a traced one continues its trace.
  if (const auto* tp = parent.Value<TraceParent>(); tp && !tp->value.empty()) {
    if (!req.header.Has("traceparent")) req.header.Set("traceparent", tp->value);
  }
  Context ctx = parent;
  CancelFunc cancel;
  if (impl_->opts.timeout) std::tie(ctx, cancel) = WithTimeout(parent, *impl_->opts.timeout);
  std::string key = u.scheme + "://" + u.host;
  std::string what = fmt::format("{} {}", req.method, Quote(u.String()));
  // A pooled connection may still be closed by the server as the request goes out. A request
  // without a body that failed on one is sent once more on a new connection; so is one with a
  // body that could not be written whole (the server cannot have taken it), if the body can
  // start over.
  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) return Wrap(*err, what);
    std::unique_ptr<PooledConn> pc = attempt == 0 ? impl_->TakeIdle(key) : nullptr;
    bool reused = pc != nullptr;
    if (!pc) {
      auto fresh = impl_->Connect(ctx, u);
      if (!fresh) return Wrap(ctx.Err() ? *ctx.Err() : fresh.error(), what);
      pc = std::move(*fresh);
    }
    net::Conn* c = pc->conn.get();
    auto reg = ctx.OnCancel([c] { (void)c->Close(); });
    auto st = SendRequest(c, req);
    auto parser = std::make_unique<ResponseParser>();
    parser->body_limit(boost::none);
    parser->header_limit(1 << 20);
    if (req.method == "HEAD") parser->skip(true);
    ConnStream stream(c);
    beast::error_code ec;
    if (st) bhttp::read_header(stream, pc->buf, *parser, ec);
    if (!st || ec) {
      if (auto err = ctx.Err()) return Wrap(*err, what);
      if (reused && (!req.body || (!st && req.body->Rewind()))) continue;
      Error e = !st ? st.error() : stream.LastError() ? *stream.LastError() : Error(ec.message());
      return Wrap(e, what);
    }
    auto& msg = parser->get();
    Response resp;
    resp.status = static_cast<int>(msg.result_int());
    resp.status_text = std::string(msg.reason());
    resp.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) resp.header.Add(f.name_string(), f.value());
    if (auto cl = parser->content_length()) resp.content_length = static_cast<int64_t>(*cl);
    bool keep = msg.keep_alive();
    resp.body =
        std::make_unique<ResponseBody>(impl_, key, std::move(pc), std::move(parser), keep,
                                       std::move(reg), std::move(cancel), ctx, resp.trailer);
    return resp;
  }
}

Result<Response> Client::Get(const Context& ctx, std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  Request req;
  req.method = "GET";
  req.url = std::move(*u);
  return Do(ctx, req);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url,
                              std::string_view content_type, std::string body) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  Request req;
  req.method = "POST";
  req.url = std::move(*u);
  req.header.Set("Content-Type", content_type);
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<StringReader>(std::move(body));
  return Do(ctx, req);
}

Result<std::string> Response::ReadBody(int64_t limit) {
  if (!body) return std::string();
  return ReadAll(*body, limit);
}

}  // namespace base::http

// The streaming reverse proxy.
#include <algorithm>
#include <array>

#include "base/http/http.h"
#include "base/text.h"

namespace base::http {
namespace {

// These go whether or not the Connection header names them, and the same list serves for the
// request on its way out and the reply on its way back.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// Leaves one slash at the seam: "/base" or "/base/" with "/a" both give "/base/a". An empty b
// leaves a as it is, and two empty paths give "/".
std::string JoinPaths(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b.empty() ? "/" : b);
  bool as = a.ends_with('/'), bs = b.starts_with('/');
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs && !b.empty()) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Lends the incoming body to the outgoing request.
class BorrowedBody : public Reader {
 public:
  explicit BorrowedBody(Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    // Remembers a failure of the incoming side, so that after a failed Do the proxy can tell it
    // from trouble with the upstream. ErrEOF is the normal end and isn't kept.
    if (!n && !Is(n.error(), ErrEOF)) failed_ = n.error();
    return n;
  }
  const std::optional<Error>& Failed() const { return failed_; }

 private:
  Reader& r_;
  std::optional<Error> failed_;
};

void BadGateway(ResponseWriter& w, Request&, const Error&) {
  WriteError(w, "502 Bad Gateway", 502);
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // Fields the Connection header names are for this connection only as well.
  for (const auto& v : h.Values("Connection")) {
    std::string_view s = v;
    while (!s.empty()) {
      auto comma = s.find(',');
      auto name = text::TrimSpace(s.substr(0, comma));
      if (!name.empty()) h.Del(name);
      // The npos case needs its own branch: npos + 1 wraps to 0, so the last name would be read
      // again for ever.
      s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    }
  }
  // Comes last because Connection is in the list itself, and its values had to be read first.
  for (auto name : kHopByHop) h.Del(name);
}

Handler ReverseProxy(ProxyOptions opts) {
  if (!opts.client) opts.client = std::make_shared<Client>();
  if (!opts.error_handler) opts.error_handler = BadGateway;
  return [opts = std::move(opts)](ResponseWriter& w, Request& in) {
    Request out;
    out.method = in.method;
    out.url.scheme = opts.target.scheme;
    out.url.host = opts.target.host;
    out.url.path = JoinPaths(opts.target.path, in.url.path);
    // If either side has an escaped path, both are joined escaped, and a side without one is
    // escaped from its decoded path.
    if (!in.url.raw_path.empty() || !opts.target.raw_path.empty()) {
      // Keep the escaping as sent.
      out.url.raw_path = JoinPaths(
          opts.target.raw_path.empty() ? PathEscape(opts.target.path) : opts.target.raw_path,
          in.url.raw_path.empty() ? PathEscape(in.url.path) : in.url.raw_path);
    }
    if (opts.target.raw_query.empty() || in.url.raw_query.empty()) {
      out.url.raw_query = opts.target.raw_query + in.url.raw_query;
    } else {
      out.url.raw_query = opts.target.raw_query + "&" + in.url.raw_query;
    }
    out.header = in.header;
    // Works on the copy, so in keeps its headers. It runs before the X-Forwarded fields are set,
    // so a Connection header naming one of them can't delete the value set here.
    RemoveHopByHopHeaders(out.header);
    // The server here already answered any "100-continue"; the upstream gets the body at once.
    out.header.Del("Expect");
    out.header.Del("Host");

    std::string client_ip = in.remote_addr;
    if (auto hp = net::SplitHostPort(in.remote_addr)) client_ip = hp->first;
    if (!client_ip.empty()) {
      auto prior = out.header.Values("X-Forwarded-For");
      std::string chain;
      for (const auto& p : prior) chain += p + ", ";
      out.header.Set("X-Forwarded-For", chain + client_ip);
    }
    out.header.Set("X-Forwarded-Host", in.host);
    out.header.Set("X-Forwarded-Proto", in.tls ? "https" : "http");

    BorrowedBody* borrowed = nullptr;
    if (in.body && in.content_length != 0) {
      auto b = std::make_unique<BorrowedBody>(*in.body);
      // Not an owner: out holds the body, and the check after Do relies on it still being there.
      borrowed = b.get();
      out.body = std::move(b);
      out.content_length = in.content_length;
    }
    // Runs after the proxy's own changes, so it sees the finished request and has the last word on
    // it.
    if (opts.rewrite) opts.rewrite(out, in);

    auto resp = opts.client->Do(in.Ctx(), out);
    if (!resp) {
      if (borrowed && borrowed->Failed() && Is(*borrowed->Failed(), ErrBodyTooLarge)) {
        WriteError(w, "413 Request Entity Too Large", 413);
        return;
      }
      opts.error_handler(w, in, resp.error());
      return;
    }
    // Runs before anything is copied to w, so an error here can still become a whole error reply.
    if (opts.modify_response) {
      if (auto st = opts.modify_response(*resp, in); !st) {
        opts.error_handler(w, in, st.error());
        return;
      }
    }
    RemoveHopByHopHeaders(resp->header);
    for (const auto& [k, v] : resp->header.Entries()) w.Headers().Add(k, v);
    // With a negative length or an event stream, each chunk is flushed as it arrives; other
    // replies are left to the writer's buffering.
    bool stream = resp->content_length < 0 ||
                  resp->header.Get("Content-Type").starts_with("text/event-stream");
    w.WriteHeader(resp->status);
    // Sends the head now, as the first Read may wait a long time for data.
    if (stream && !w.Flush()) return;
    std::string buf(32 << 10, '\0');
    for (;;) {
      auto n = resp->body->Read(buf);
      if (!n) {
        // A reply cut short upstream must reach the client cut short too.
        if (!Is(n.error(), ErrEOF)) w.Abort();
        return;
      }
      if (!w.Write({buf.data(), *n})) return;
      if (stream && !w.Flush()) return;
    }
  };
}

}  // namespace base::http

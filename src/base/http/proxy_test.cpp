/*
 * Runs the reverse proxy between real servers on loopback ports and checks both directions. Most
 * requests go from a client to a proxy server, which forwards them to an upstream whose handler
 * picks its behaviour by path and otherwise reports the request it received as JSON. The tests
 * compare that report, and the reply the client gets, with what forwarding should have changed or
 * kept. The last test calls the header removal directly, without any server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port. The listener is open before the thread starts, so the
// address can be used as soon as the constructor returns.
class RunningServer {
 public:
  explicit RunningServer(Handler h) : server_(std::move(h)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~RunningServer() {
    // Close has to come before join: the thread ends only when Serve returns.
    server_.Close();
    thread_.join();
  }
  std::string Url() const { return "http://" + addr_; }
  const std::string& Addr() const { return addr_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

// The upstream: tells what it received, streams, serves ranges and fails on request.
void Upstream(ResponseWriter& w, Request& r) {
  if (r.url.path == "/base/file") {
    auto src = StringSource("0123456789");
    ServeContent(w, r, {.name = "f.txt", .etag = "\"e\""}, *src);
    return;
  }
  if (r.url.path == "/base/cut") {
    // The status and 100 KiB go out before the throw, so the failure can no longer be turned into
    // an error status.
    w.WriteHeader(200);
    (void)w.Write(std::string(100 << 10, 'a'));
    (void)w.Flush();
    throw std::runtime_error("upstream failed part way");
  }
  if (r.url.path == "/base/events") {
    EventWriter ev(w);
    (void)ev.Send({.id = "1", .data = "first"});
    // Longer than the 3s limit the streaming test sets, so an event held back until this handler
    // ended would come too late for it.
    r.Ctx().Sleep(5s);  // until the client goes away
    return;
  }
  auto body = ReadAll(*r.body);
  nlohmann::json j = {
      {"method", r.method},
      {"path", r.url.path},
      {"query", r.url.raw_query},
      {"host", r.host},
      {"xff", r.header.Get("X-Forwarded-For")},
      {"xfh", r.header.Get("X-Forwarded-Host")},
      {"xfp", r.header.Get("X-Forwarded-Proto")},
      {"secret", r.header.Get("X-Secret")},
      {"keep_alive", r.header.Get("Keep-Alive")},
      {"custom", r.header.Get("X-Custom")},
      {"rewritten", r.header.Get("X-Rewritten")},
      {"body_size", body ? body->size() : 0},
  };
  w.Headers().Set("X-Upstream", "yes");
  // Makes X-Private a hop-by-hop field of this reply, which the proxy has to drop along with
  // Connection.
  w.Headers().Set("Connection", "X-Private");
  w.Headers().Set("X-Private", "hop");
  WriteJSON(w, 200, j);
}

TEST(ReverseProxy, ForwardsRequestsAndReplies) {
  RunningServer upstream(Upstream);
  ProxyOptions opts;
  // Path and query of the target are both set, so the joining of each with the request's own is
  // covered.
  opts.target = *ParseURL(upstream.Url() + "/base?fixed=1");
  opts.rewrite = [](Request& out, const Request&) { out.header.Set("X-Rewritten", "1"); };
  opts.modify_response = [](Response& resp, const Request& in) -> Status {
    // in is the client's request, so the path is "/refuse" and not the joined "/base/refuse".
    if (in.url.path == "/refuse") return Error("refused");
    resp.header.Set("X-Modified", "1");
    return Ok();
  };
  RunningServer proxy(ReverseProxy(opts));
  Client c;

  // Sent by hand: the client here never sends a Connection header of its own.
  auto conn = net::Dial(Context::Background(), proxy.Addr());
  ASSERT_TRUE(conn.has_value());
  // "close" also ends the read loop below, which runs until the connection does. X-Secret is named
  // in Connection and must vanish, while X-Custom is not and must pass.
  ASSERT_TRUE((*conn)
                  ->Write("GET /a/b?q=1 HTTP/1.1\r\nHost: " + proxy.Addr() +
                          "\r\nX-Forwarded-For: 10.0.0.9\r\nConnection: close, X-Secret\r\n"
                          "X-Secret: 1\r\nKeep-Alive: timeout=5\r\nX-Custom: kept\r\n\r\n")
                  .has_value());
  std::string raw;
  char buf[4096];
  while (auto n = (*conn)->Read(buf)) raw.append(buf, *n);
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  // Keeps the line break of the last header, so the searches for "...\r\n" find a field wherever
  // it stands in the head.
  std::string head = raw.substr(0, split + 2);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(head.find("X-Upstream: yes\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Modified: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Private"), std::string::npos) << head;
  auto j = nlohmann::json::parse(raw.substr(split + 4));
  EXPECT_EQ(j["path"], "/base/a/b");
  EXPECT_EQ(j["query"], "fixed=1&q=1");
  EXPECT_EQ(j["host"], upstream.Addr());
  // The address sent by hand comes first, then the one the proxy saw the connection come from.
  EXPECT_EQ(j["xff"], "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(j["xfh"], proxy.Addr());
  EXPECT_EQ(j["xfp"], "http");
  EXPECT_EQ(j["secret"], "");
  EXPECT_EQ(j["keep_alive"], "");
  EXPECT_EQ(j["custom"], "kept");
  EXPECT_EQ(j["rewritten"], "1");

  // A large streamed upload reaches the upstream whole.
  auto post = c.Post(Context::Background(), proxy.Url() + "/up", "application/octet-stream",
                     std::string(3 << 20, 'z'));
  ASSERT_TRUE(post.has_value());
  auto pj = nlohmann::json::parse(*post->ReadBody());
  EXPECT_EQ(pj["method"], "POST");
  EXPECT_EQ(pj["body_size"], 3 << 20);

  // Ranges and validators are the upstream's business.
  Request range;
  range.url = *ParseURL(proxy.Url() + "/file");
  range.header.Set("Range", "bytes=2-4");
  // Matches the etag the upstream gives the file, so the range applies; with another tag the whole
  // file would come back with status 200.
  range.header.Set("If-Range", "\"e\"");
  auto rr = c.Do(Context::Background(), range);
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(rr->status, 206);
  EXPECT_EQ(rr->header.Get("Content-Range"), "bytes 2-4/10");
  // Both ends of a byte range count, so 2-4 is three bytes of "0123456789".
  EXPECT_EQ(*rr->ReadBody(), "234");

  auto refused = c.Get(Context::Background(), proxy.Url() + "/refuse");
  ASSERT_TRUE(refused.has_value());
  // The error from modify_response reaches the default error handler, which replaces the
  // upstream's reply.
  EXPECT_EQ(refused->status, 502);
}

TEST(ReverseProxy, UnreachableUpstreamIs502) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string dead = "http://" + (*l)->Addr();
  // Listening first and then closing yields an address whose port was just free, so dialing it
  // should be refused.
  l->reset();  // nothing listens there any more
  ProxyOptions opts;
  opts.target = *ParseURL(dead);
  RunningServer proxy(ReverseProxy(opts));
  Client c;
  auto r = c.Get(Context::Background(), proxy.Url() + "/x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(*r->ReadBody(), "502 Bad Gateway\n");
}

TEST(ReverseProxy, DialsThroughTheClientsDialer) {
  RunningServer upstream(Upstream);
  ClientOptions co;
  std::string real = upstream.Addr();
  // Stands in for name resolution: "worker-1" is reached only through this function, which also
  // shows that the client adds port 80 to an http address without one.
  co.dial = [real](const Context& ctx, std::string_view address) -> Result<net::ConnPtr> {
    if (address != "worker-1:80") return Errorf("no route to {}", address);
    return net::Dial(ctx, real);
  };
  ProxyOptions opts;
  opts.target = *ParseURL("http://worker-1/base");
  opts.client = std::make_shared<Client>(co);
  RunningServer proxy(ReverseProxy(opts));
  Client c;
  auto r = c.Get(Context::Background(), proxy.Url() + "/via");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(*r->ReadBody());
  EXPECT_EQ(j["path"], "/base/via");
  // The Host sent on is the target's name, without the port added for dialing and without the real
  // address.
  EXPECT_EQ(j["host"], "worker-1");
}

TEST(ReverseProxy, StreamsEventsAndPassesOnACutReply) {
  RunningServer upstream(Upstream);
  ProxyOptions opts;
  opts.target = *ParseURL(upstream.Url() + "/base");
  RunningServer proxy(ReverseProxy(opts));
  Client c;

  // The first event arrives while the upstream is still streaming.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto ev = c.Get(ctx, proxy.Url() + "/events");
  ASSERT_TRUE(ev.has_value());
  EventReader er(*ev->body);
  auto e = er.Next();
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->data, "first");
  // The event came within the 3s, while the upstream was still in its 5s sleep.
  EXPECT_FALSE(ctx.Done());
  cancel();
  ev->body.reset();

  // An upstream reply that breaks part way must not look complete to the client.
  auto cut = c.Get(Context::Background(), proxy.Url() + "/cut");
  ASSERT_TRUE(cut.has_value());
  // The head was passed on before the upstream broke off, so the status is still 200 and only
  // reading the body shows the failure.
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->ReadBody().has_value());
}

TEST(ReverseProxy, RemovesHopByHopHeaders) {
  Header h;
  // Names are spread over a list and a second Connection field, so both the splitting and the loop
  // over values are needed to remove X-A and X-B.
  h.Add("Connection", "keep-alive, X-A");
  h.Add("Connection", "X-B");
  h.Add("X-A", "1");
  h.Add("X-B", "2");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Upgrade", "websocket");
  h.Add("Proxy-Authorization", "Basic x");
  h.Add("Range", "bytes=0-1");
  RemoveHopByHopHeaders(h);
  // Range concerns the content and not the connection, so it alone is left.
  ASSERT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Entries()[0].first, "Range");
}

}  // namespace
}  // namespace base::http

/*
 * Runs both ends of an HTTP/2 connection in one process over loopback TCP and checks them through
 * ordinary requests. Pair owns the two ends: a thread sits in ServeConn with the test's handler
 * while ClientConn sends from the calling threads. The tests cover flow control and stream limits,
 * failures confined to one stream, cancellation crossing to the handler, and closing under a
 * waiting request. Handlers capture test locals by reference, so those locals are declared before
 * the Pair, whose destructor waits for the handlers.
 */
#include "base/h2/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/tasks.h"

namespace base::h2 {
namespace {

using namespace std::chrono_literals;

// A server serving the handler on one end of a loopback TCP connection, and the client end.
class Pair {
 public:
  explicit Pair(http::Handler h, Options server_opts = {}, Options client_opts = {})
      : handler_(std::move(h)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    // Dialing before accepting on one thread does not deadlock: the kernel completes the TCP
    // handshake from the listen backlog.
    auto dialed = net::Dial(Context::Background(), (*l)->Addr());
    auto accepted = (*l)->Accept();
    EXPECT_TRUE(dialed.has_value() && accepted.has_value());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx, c = std::move(*accepted), server_opts]() mutable {
      served_ = ServeConn(ctx, std::move(c), handler_, server_opts);
    });
    client = ClientConn::Start(std::move(*dialed), client_opts, client_threads_);
  }
  // Cancelling closes the server's connection, so ServeConn returns and the join can finish. The
  // client must be closed before Wait, since its reader and writer run until the connection fails
  // or closes.
  ~Pair() {
    cancel_();
    serving_.join();
    client->Close();
    client_threads_.Wait();
  }

  Result<http::Response> Send(std::string method, std::string path, std::string body = "",
                              const Context& ctx = Context::Background()) {
    http::Request req;
    req.method = std::move(method);
    req.url = *http::ParseURL("http://link" + path);
    if (!body.empty()) {
      // The size is taken before the body is moved into the reader.
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(std::move(body));
    }
    return client->RoundTrip(ctx, req);
  }

  std::shared_ptr<ClientConn> client;

 private:
  Tasks client_threads_;
  http::Handler handler_;
  CancelFunc cancel_;
  std::thread serving_;
  Status served_;
};

void Echo(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body);
  if (!body) {
    http::WriteError(w, body.error().Message(), 400);
    return;
  }
  w.Headers().Set("X-Method", r.method);
  w.Headers().Set("X-Query", r.url.raw_query);
  (void)w.Write(*body);
}

TEST(H2, ManyConcurrentRequestsWithLargeBodiesBeyondTheStreamLimit) {
  Options small;
  small.max_concurrent_streams = 4;
  small.stream_window = 64 << 10;
  small.conn_window = 128 << 10;
  Pair p(Echo, small, small);
  Tasks tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; i++) {
    tasks.Go([&, i] {
      // Length and letter both vary: i = 2 sends 1048578 bytes of 'c', so bytes mixed between
      // streams fail the comparison. At 16 times the 64 KiB stream window, a body passes only if
      // the windows are refilled.
      std::string body((1 << 20) + i, static_cast<char>('a' + i));
      auto resp = p.Send("PUT", "/echo?i=" + std::to_string(i), body);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->header.Get("X-Method"), "PUT");
      EXPECT_EQ(resp->header.Get("X-Query"), "i=" + std::to_string(i));
      auto got = resp->ReadBody(8 << 20);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      if (*got == body) ok++;
    });
  }
  tasks.Wait();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(p.client->InFlight(), 0);
}

TEST(H2, StreamFailuresLeaveTheConnectionUsable) {
  Options opts;
  opts.max_header_list_bytes = 4 << 10;
  Pair p(
      [](http::ResponseWriter& w, http::Request& r) {
        if (r.url.path == "/throw") throw std::runtime_error("handler failed");
        if (r.url.path == "/big") {
          // More than the windows: the client drops it unread.
          (void)w.Write(std::string(8 << 20, 'x'));
          return;
        }
        http::WriteText(w, 204, "");
      },
      opts, opts);
  {
    http::Request req;
    req.url = *http::ParseURL("http://link/ok");
    // The 8192-byte value alone exceeds the 4096-byte header list limit.
    req.header.Set("X-Huge", std::string(8 << 10, 'h'));
    auto resp = p.client->RoundTrip(Context::Background(), req);
    EXPECT_FALSE(resp.has_value());
  }
  {
    auto resp = p.Send("GET", "/throw");
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 500);
  }
  // Each response is dropped after at most 100 bytes. The 8 MiB body exceeds the default 1 MiB
  // stream window, so the handler's write cannot complete by buffering alone.
  for (int i = 0; i < 3; i++) {
    auto resp = p.Send("GET", "/big");
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    char buf[100];
    EXPECT_TRUE(resp->body->Read(buf).has_value());
  }
  auto resp = p.Send("GET", "/ok");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
  // The "?" fallback keeps a failed read from passing as an empty body.
  EXPECT_EQ(resp->ReadBody().value_or("?"), "");
  EXPECT_FALSE(p.client->Failed());
}

TEST(H2, CancellingTheCallerEndsTheHandlersContext) {
  std::atomic<bool> handler_saw_end{false};
  Pair p([&](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("first");
    (void)w.Flush();
    r.Ctx().Wait();
    handler_saw_end = true;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = p.Send("GET", "/stream", "", ctx);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  char buf[16];
  auto n = resp->body->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "first");
  cancel();
  auto more = resp->body->Read(buf);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(Is(more.error(), ErrCanceled));
  // The cancellation reaches the handler through the connection, some time after the local read
  // fails, hence the bounded polling.
  for (auto until = Clock::now() + 20s; !handler_saw_end && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(handler_saw_end);
}

TEST(H2, ClosedConnectionFailsRequestsInFlight) {
  std::atomic<bool> started{false};
  Pair p([&](http::ResponseWriter&, http::Request& r) {
    started = true;
    r.Ctx().Wait();
  });
  // Closing needs its own thread because Send blocks: the handler writes nothing while it waits.
  // Waiting for started ensures the request has reached the handler first.
  std::thread closer([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    p.client->Close();
  });
  auto resp = p.Send("GET", "/hang");
  closer.join();
  EXPECT_FALSE(resp.has_value());
  EXPECT_TRUE(p.client->Failed());
  EXPECT_FALSE(p.Send("GET", "/after").has_value());
}

}  // namespace
}  // namespace base::h2

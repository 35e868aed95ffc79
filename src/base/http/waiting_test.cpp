// Connections that wait between requests: they are put aside and taken up again when the client
// sends, over plain TCP and TLS; requests already buffered (pipelined, or held inside the TLS
// layer) are served without waiting; a blocked handler holds up nobody; idle connections are
// closed on time; a handler that gives its thread's set away keeps its connection; shutdown and
// hijacked connections behave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

using testing_tls::ThreadCount;

// A gate handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock l(mu);
    waiting++;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool AwaitWaiting(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return waiting >= n; });
  }
};

class Waiting : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          if (r.url.path == "/block") gate_.Wait();
          if (r.url.path == "/handoff") {
            // Said twice: the second finds the set given away already.
            WillWait();
            WillWait();
            gate_.Wait();
          }
          if (r.url.path == "/slow") std::this_thread::sleep_for(300ms);
          if (r.url.path == "/hijack") {
            std::string buffered;
            auto c = w.Hijack(&buffered);
            if (!c) return;
            (void)c->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
            // Echoes lines until the client ends.
            std::string in = buffered;
            for (;;) {
              auto nl = in.find('\n');
              if (nl != std::string::npos) {
                if (!c->Write("echo " + in.substr(0, nl + 1))) return;
                in.erase(0, nl + 1);
                continue;
              }
              char b[256];
              auto n = c->Read(b);
              if (!n) return;
              in.append(b, *n);
            }
          }
          WriteText(w, 200, r.url.path);
        },
        std::move(opts));
    auto l = testing_tls::ListenLoopback(Tls());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    addr_ = (*l)->Addr();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  void TearDown() override {
    gate_.Open();
    if (!server_) return;
    server_->Close();
    thread_.join();
  }

  net::ConnPtr Connect() {
    auto c = testing_tls::DialLoopback(addr_, Tls());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static std::string Get(std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", path);
  }

  // Reads one reply with a Content-Length body; bytes past it stay in buf. When none came within
  // the deadline, the reason, which matches no body a test expects.
  static std::string ReadReply(net::Conn& c, std::string& buf, Duration wait = 5s) {
    auto body = testing_tls::ReadReplyBody(c, buf, wait);
    return body ? *body : body.error().Message();
  }

  // Whether the server ends the connection within wait (EOF or reset, not a timeout).
  static bool ClosedWithin(net::Conn& c, Duration wait) {
    c.SetReadDeadline(Clock::now() + wait);
    char b[256];
    for (;;) {
      auto n = c.Read(b);
      if (!n) return !Is(n.error(), net::ErrTimeout);
    }
  }

  Gate gate_;
  std::unique_ptr<Server> server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

TEST_P(Waiting, ManyConnectionsWithPausesBetweenRequests) {
  Start();
  constexpr int kConns = 48;
  constexpr int kRequests = 4;
  std::vector<net::ConnPtr> conns;
  std::vector<std::string> bufs(kConns);
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
  }
  std::mt19937 rng(7);
  for (int k = 0; k < kRequests; ++k) {
    // Every connection waited between its requests; they are sent in a shuffled order.
    std::vector<int> order(kConns);
    for (int i = 0; i < kConns; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      ASSERT_TRUE(conns[i]->Write(Get(fmt::format("/c{}/{}", i, k))));
    }
    for (int i : order) {
      ASSERT_EQ(ReadReply(*conns[i], bufs[i]), fmt::format("/c{}/{}", i, k)) << "connection " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * k));
  }
  // Waiting connections hold no thread each: the pool and the test's own threads remain.
  int threads = ThreadCount();
  EXPECT_LT(threads, kConns / 2) << threads << " threads for " << kConns << " idle connections";
}

TEST_P(Waiting, RequestsAlreadyBufferedAreServedWithoutNewBytes) {
  Start();
  struct Case {
    const char* name;
    bool one_write;  // all requests in one write (TLS: one record), or one write each
  };
  const Case cases[] = {{"pipelined in one write", true}, {"one write each", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string buf;
    // A first request makes the connection wait once before the burst.
    ASSERT_TRUE(c->Write(Get("/first")));
    ASSERT_EQ(ReadReply(*c, buf), "/first");
    std::this_thread::sleep_for(20ms);
    // The burst arrives while a slow request runs, so it is all there when the server reads
    // next (over TLS, as records the TLS layer takes off the wire together).
    ASSERT_TRUE(c->Write(Get("/slow")));
    std::this_thread::sleep_for(50ms);
    if (tc.one_write) {
      ASSERT_TRUE(c->Write(Get("/a") + Get("/b") + Get("/c")));
    } else {
      for (const char* p : {"/a", "/b", "/c"}) ASSERT_TRUE(c->Write(Get(p)));
    }
    // Nothing more is sent: a server that waits for the descriptor before reading what it
    // already holds never answers the later ones.
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/slow");
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/a");
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/b");
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/c");
  }
}

TEST_P(Waiting, BlockedHandlersHoldUpNoOtherConnection) {
  Start();
  // More blocked handlers than the machine has CPUs, so more than the pool starts with.
  int blocked = static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < blocked; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->Write(Get("/block")));
  }
  ASSERT_TRUE(gate_.AwaitWaiting(blocked)) << "not every blocking request reached its handler";
  // New connections and waiting ones are still served.
  for (int i = 0; i < 3; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string buf;
    ASSERT_TRUE(c->Write(Get("/fast")));
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/fast");
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c->Write(Get("/again")));
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/again");
  }
  gate_.Open();
  for (auto& c : held) {
    std::string buf;
    EXPECT_EQ(ReadReply(*c, buf), "/block");
  }
}

TEST_P(Waiting, HandlersThatHandTheirSetOnKeepTheirConnections) {
  Start();
  // More handlers giving their set away than the pool has sets, each blocked until the others
  // were served; then each connection carries its next request as before.
  int waiting = static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
  std::vector<net::ConnPtr> held;
  std::vector<std::string> bufs(waiting);
  for (int i = 0; i < waiting; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->Write(Get("/handoff")));
  }
  ASSERT_TRUE(gate_.AwaitWaiting(waiting)) << "not every request reached its handler";
  for (int i = 0; i < 8; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string buf;
    ASSERT_TRUE(c->Write(Get("/fast")));
    EXPECT_EQ(ReadReply(*c, buf, 3s), "/fast");
  }
  gate_.Open();
  for (int i = 0; i < waiting; ++i) {
    EXPECT_EQ(ReadReply(*held[i], bufs[i]), "/handoff") << "connection " << i;
    ASSERT_TRUE(held[i]->Write(Get("/again")));
    EXPECT_EQ(ReadReply(*held[i], bufs[i]), "/again") << "connection " << i;
  }
}

TEST_P(Waiting, IdleConnectionsAreClosedOnTime) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 400ms;
  Start(o);
  struct Case {
    const char* name;
    int requests_first;  // requests served before the connection goes quiet
  };
  const Case cases[] = {{"silent from the start", 0}, {"quiet after a request", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string buf;
    for (int i = 0; i < tc.requests_first; ++i) {
      ASSERT_TRUE(c->Write(Get("/x")));
      ASSERT_EQ(ReadReply(*c, buf), "/x");
    }
    auto start = Clock::now();
    EXPECT_TRUE(ClosedWithin(*c, 5s));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
  }
  // A connection that keeps talking within the idle timeout stays.
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string buf;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c->Write(Get("/y")));
    ASSERT_EQ(ReadReply(*c, buf), "/y") << "request " << i;
  }
}

TEST_P(Waiting, ShutdownClosesWaitingConnectionsAndFinishesRunningRequests) {
  Start();
  auto idle = Connect();
  auto busy = Connect();
  ASSERT_TRUE(idle && busy);
  std::string idle_buf, busy_buf;
  ASSERT_TRUE(idle->Write(Get("/x")));
  ASSERT_EQ(ReadReply(*idle, idle_buf), "/x");
  ASSERT_TRUE(busy->Write(Get("/slow")));
  std::this_thread::sleep_for(100ms);

  Status shut = Ok();
  std::thread t([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    shut = server_->Shutdown(ctx);
    cancel();
  });
  EXPECT_TRUE(ClosedWithin(*idle, 2s));
  EXPECT_EQ(ReadReply(*busy, busy_buf), "/slow");
  t.join();
  EXPECT_TRUE(shut.has_value()) << shut.error().Message();
  EXPECT_TRUE(ClosedWithin(*busy, 2s));
}

TEST_P(Waiting, HijackedConnectionLeavesTheServerForGood) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string buf;
  // Served and put aside once before it is taken over.
  ASSERT_TRUE(c->Write(Get("/x")));
  ASSERT_EQ(ReadReply(*c, buf), "/x");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Write(Get("/hijack") + "early\n"));
  // The 101 and the echo of the bytes that came with the request.
  std::string want = "HTTP/1.1 101 Switching Protocols\r\n\r\necho early\n";
  c->SetReadDeadline(Clock::now() + 5s);
  while (buf.size() < want.size()) {
    char b[256];
    auto n = c->Read(b);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    buf.append(b, *n);
  }
  EXPECT_EQ(buf, want);
  // Lines sent with pauses all reach the new owner, none is taken as a request.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(30ms);
    std::string line = fmt::format("GET /line{} HTTP/1.1\n", i);
    ASSERT_TRUE(c->Write(line));
    std::string got;
    while (got.size() < line.size() + 5) {
      char b[256];
      auto n = c->Read(b);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      got.append(b, *n);
    }
    EXPECT_EQ(got, "echo " + line);
  }
}

// A server being destroyed closes the connections that handlers still running took over, so
// that those handlers end and their threads are joined instead of outliving the server.
TEST_P(Waiting, DestroyingTheServerEndsHandlersOfConnectionsTakenOver) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(Get("/hijack") + "hello\n"));
  std::string want = "HTTP/1.1 101 Switching Protocols\r\n\r\necho hello\n";
  std::string buf;
  c->SetReadDeadline(Clock::now() + 5s);
  while (buf.size() < want.size()) {
    char b[256];
    auto n = c->Read(b);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    buf.append(b, *n);
  }
  ASSERT_EQ(buf, want);
  server_->Close();
  thread_.join();
  // The client stays; the handler reads from it until the server closes the connection.
  std::promise<void> gone;
  auto destroyed = gone.get_future();
  std::thread destroy([&] {
    server_.reset();
    gone.set_value();
  });
  bool ended = destroyed.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the server waited for a handler whose connection it did not close";
  EXPECT_TRUE(ClosedWithin(*c, 5s));
  c.reset();
  destroy.join();
}

TEST_P(Waiting, RequestsArrivingWithABlockedOneAreServed) {
  Start();
  // Every connection sends at once, a few of them a request that blocks: the ready connections a
  // thread took together with a blocked one are served while it stays blocked.
  constexpr int kConns = 32;
  constexpr int kBlockEvery = 8;
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
  }
  // Each connection waits once in its set before the burst.
  std::vector<std::string> bufs(kConns);
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Write(Get("/warm")));
    ASSERT_EQ(ReadReply(*conns[i], bufs[i]), "/warm");
  }
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Write(Get(i % kBlockEvery == 0 ? "/block" : "/fast")));
  }
  for (int i = 0; i < kConns; ++i) {
    if (i % kBlockEvery == 0) continue;
    EXPECT_EQ(ReadReply(*conns[i], bufs[i], 3s), "/fast") << "connection " << i;
  }
  gate_.Open();
  for (int i = 0; i < kConns; i += kBlockEvery) {
    EXPECT_EQ(ReadReply(*conns[i], bufs[i]), "/block") << "connection " << i;
  }
}

TEST_P(Waiting, PipelinedRequestsEndingWhereAReadEndsAreAllServed) {
  Start();
  // Requests of 64 bytes, so that the server's reads (of a power of two) end exactly where a
  // request does, and its buffer is empty while bytes still wait on the connection. They all
  // arrive while a slow request runs, so no new bytes announce the ones left.
  constexpr int kRequests = 512;
  auto request = [](int i) {
    std::string r = fmt::format("GET /p{:04} HTTP/1.1\r\nHost: test\r\nX-Pad: ", i);
    r.append(64 - r.size() - 4, 'x');
    return r + "\r\n\r\n";
  };
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string buf;
  ASSERT_TRUE(c->Write(Get("/first")));
  ASSERT_EQ(ReadReply(*c, buf), "/first");
  ASSERT_TRUE(c->Write(Get("/slow")));
  std::this_thread::sleep_for(50ms);
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += request(i);
  ASSERT_EQ(burst.size(), size_t{64} * kRequests);
  ASSERT_TRUE(c->Write(burst));
  ASSERT_EQ(ReadReply(*c, buf, 3s), "/slow");
  for (int i = 0; i < kRequests; ++i) {
    auto got = ReadReply(*c, buf, 3s);
    if (got != fmt::format("/p{:04}", i)) {
      ADD_FAILURE() << "request " << i << ": " << got;
      break;
    }
  }
}

TEST_P(Waiting, ConnectionsInEverySetAreClosedWhenIdleOrAtShutdown) {
  struct Case {
    const char* name;
    bool shutdown;  // closed by Shutdown, or by the idle timeout
  };
  const Case cases[] = {{"idle timeout", false}, {"shutdown", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.idle_timeout = tc.shutdown ? 30s : 300ms;
    Start(o);
    // More connections than the pool has sets, each waiting after a request.
    int n = static_cast<int>(4 * std::max(4u, std::thread::hardware_concurrency()));
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(Connect());
      ASSERT_TRUE(conns.back());
      std::string buf;
      ASSERT_TRUE(conns.back()->Write(Get("/x")));
      ASSERT_EQ(ReadReply(*conns.back(), buf), "/x");
    }
    Status shut = Ok();
    std::thread t;
    if (tc.shutdown) {
      t = std::thread([&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        shut = server_->Shutdown(ctx);
        cancel();
      });
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(ClosedWithin(*conns[i], 3s)) << "connection " << i;
    if (t.joinable()) t.join();
    EXPECT_TRUE(shut.has_value()) << shut.error().Message();
    server_->Close();
    thread_.join();
    server_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, Waiting, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

}  // namespace
}  // namespace base::http

// The server against hostile or broken clients: fields too large to keep, bodies whose framing
// cannot be trusted, clients that stop sending or reading, and more clients than it will serve.
// Each case is followed by a plain request that must still be answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A server over plain TCP or TLS on a loopback port. "/healthz" answers "ok" without reading
// the body; "/echo" reads the body and sends it back. Every path that reaches a handler is kept.
class Hostile : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  // Starts the server with the handler described above, or with h.
  void Start(ServerOptions opts = {}, Handler h = nullptr) {
    if (h) {
      server_ = std::make_unique<Server>(std::move(h), opts);
    } else {
      StartDefault(opts);
    }
    auto l = testing_tls::ListenLoopback(Tls());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    addr_ = (*l)->Addr();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  void StartDefault(const ServerOptions& opts) {
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          {
            std::lock_guard l(mu_);
            paths_.insert(r.url.path);
          }
          if (r.url.path == "/echo") {
            auto b = ReadAll(*r.body, 1 << 20);
            if (!b) return WriteError(w, b.error().Message(), 500);
            return WriteText(w, 200, *b);
          }
          WriteText(w, 200, "ok");
        },
        opts);
  }

  void TearDown() override {
    if (!server_) return;
    server_->Close();
    thread_.join();
  }

  // A new connection; failures fail the test unless `may_fail`.
  net::ConnPtr Connect(bool may_fail = false) {
    auto c = testing_tls::DialLoopback(addr_, Tls(), 5s);
    EXPECT_TRUE(may_fail || c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Sends raw bytes on a new connection and returns everything that comes back until the
  // server closes the connection (or 10 s pass).
  std::string Exchange(std::string_view raw, bool may_fail = false) {
    auto c = Connect(may_fail);
    if (!c) return "";
    c->SetWriteDeadline(Clock::now() + 10s);
    // The server may answer and close before taking everything.
    (void)c->Write(raw);
    return ReadToEnd(*c);
  }

  static std::string ReadToEnd(net::Conn& c) {
    std::string got;
    c.SetReadDeadline(Clock::now() + 10s);
    char buf[16 << 10];
    for (;;) {
      auto n = c.Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    return got;
  }

  // The server still answers a plain request on a new connection.
  void ExpectHealthy() {
    auto got = Exchange("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got.substr(0, 200);
  }

  bool Seen(const std::string& path) {
    std::lock_guard l(mu_);
    return paths_.contains(path);
  }

  std::unique_ptr<Server> server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> paths_;
};

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_P(Hostile, FieldsTooLargeAreRefusedAndTheServerGoesOn) {
  Start();
  const std::string big(70000, 'a');
  struct Case {
    std::string name;
    std::string raw;
    std::string status;
  } cases[] = {
      {"long value", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Long: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long name", "GET /healthz HTTP/1.1\r\nHost: t\r\nX" + big + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long cookie", "GET /healthz HTTP/1.1\r\nHost: t\r\nCookie: s=" + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long trailer, body unread",
       "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-Trailer: " +
           big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"long trailer, body read",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-Trailer: " +
           big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"broken chunk size",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Exchange(tc.raw);
    EXPECT_EQ(StatusLine(got), tc.status);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    ExpectHealthy();
  }
}

TEST_P(Hostile, TransferCodingsOtherThanChunkedAreRefusedAndNothingIsSmuggled) {
  Start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string framing;
  } cases[] = {
      {"Transfer-Encoding: identity\r\n"},
      {"Transfer-Encoding: gzip\r\n"},
      {"Transfer-Encoding: xchunked\r\n"},
      {"Transfer-Encoding: chunked, identity\r\n"},
      {"Transfer-Encoding: gzip, chunked\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.framing);
    auto got = Exchange("POST /echo HTTP/1.1\r\nHost: t\r\n" + tc.framing + "\r\n" + smuggled);
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 400 Bad Request");
    // One reply and nothing after it.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  EXPECT_FALSE(Seen("/smuggled"));
  EXPECT_FALSE(Seen("/echo"));
  // On HTTP/1.0 even "chunked" leaves the framing in doubt.
  auto got =
      Exchange("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(Seen("/smuggled"));

  // Plain chunked framing still carries a body and a request after it.
  got = Exchange(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("\r\n\r\nhiHTTP/1.1 200"), std::string::npos) << got;
  EXPECT_TRUE(Seen("/after"));
}

ServerOptions Impatient() {
  ServerOptions o;
  o.body_read_timeout = 300ms;
  o.drain_timeout = 300ms;
  o.write_timeout = 300ms;
  return o;
}

TEST_P(Hostile, BodiesThatStopArrivingAreCutOff) {
  Start(Impatient());
  // The handler's read fails and the connection ends.
  auto got = Exchange("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this");
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(got.find("i/o timeout"), std::string::npos) << got;

  // A body nobody reads and that never comes: the reply still goes out, and the connection
  // closes since where the next request starts is unknown.
  got = Exchange("GET /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  ExpectHealthy();
}

TEST_P(Hostile, RepliesToClientsThatStopReadingFail) {
  std::atomic<bool> write_failed{false};
  std::atomic<bool> done{false};
  Start(Impatient(), [&](ResponseWriter& w, Request&) {
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
      if (!w.Write(block)) {
        write_failed = true;
        break;
      }
    }
    done = true;
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /big HTTP/1.1\r\nHost: t\r\n\r\n").has_value());
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(write_failed);
}

TEST_P(Hostile, ConnectionsBeyondTheCapAreRefused) {
  ServerOptions o;
  o.max_conns = 2;
  Start(o);
  // Two clients hold their connections open after a reply.
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 2; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n").has_value());
    std::string got;
    c->SetReadDeadline(Clock::now() + 10s);
    char buf[4096];
    while (!got.ends_with("ok")) {
      auto n = c->Read(buf);
      ASSERT_TRUE(n.has_value());
      got.append(buf, *n);
    }
    held.push_back(std::move(c));
  }
  // A third is turned away: a plain client reads why, a TLS one sees its connection end.
  auto c = net::Dial(Context::Background(), addr_, 5s);
  ASSERT_TRUE(c.has_value());
  auto got = ReadToEnd(**c);
  if (Tls()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 503 Service Unavailable");
  }
  // Once one leaves, new clients are served again.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    // Until the server has seen the client leave, a TLS client may still be turned away.
    auto again = Exchange("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true);
    served = again.starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// One connection carries many requests while the server moves its deadlines between them
// (the header wait, the idle wait, none while a handler runs): pauses shorter than the idle
// timeout keep the connection, a header that arrives in pieces within its timeout is read, and
// the idle timeout still ends the connection after all of that.
TEST_P(Hostile, OneConnectionManyRequestsWithChangingDeadlines) {
  ServerOptions opts;
  opts.read_header_timeout = 400ms;
  opts.idle_timeout = 400ms;
  Start(opts);
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string reply_end = "\r\n\r\nok";
  // Reads one "ok" reply (they all have the same length).
  auto read_reply = [&]() -> std::string {
    std::string got;
    c->SetReadDeadline(Clock::now() + 5s);
    char buf[4096];
    while (!got.ends_with(reply_end)) {
      auto n = c->Read(buf);
      if (!n) return got + "<" + n.error().Message() + ">";
      got.append(buf, *n);
    }
    return got;
  };
  struct Step {
    std::string name;
    Duration pause_before;
    bool in_pieces;
  } steps[] = {
      {"back to back", 0ms, false},
      {"short pause", 100ms, false},
      {"header in pieces", 0ms, true},
      {"pause then pieces", 150ms, true},
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& st : steps) {
      SCOPED_TRACE(st.name + " in round " + std::to_string(round));
      if (st.pause_before > 0ms) std::this_thread::sleep_for(st.pause_before);
      c->SetWriteDeadline(Clock::now() + 5s);
      if (st.in_pieces) {
        ASSERT_TRUE(c->Write(req.substr(0, 10)).has_value());
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(c->Write(req.substr(10)).has_value());
      } else {
        ASSERT_TRUE(c->Write(req).has_value());
      }
      std::string got = read_reply();
      ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
      ASSERT_TRUE(got.ends_with(reply_end)) << got;
      if (round > 2) break;  // the later rounds are back to back only
    }
  }
  // Silent past the idle timeout: the server ends the connection.
  c->SetReadDeadline(Clock::now() + 5s);
  char b[16];
  auto start = Clock::now();
  auto n = c->Read(b);
  EXPECT_FALSE(n.has_value());
  EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "the server kept an idle connection";
  EXPECT_GE(Clock::now() - start, 300ms);
  ExpectHealthy();
}

INSTANTIATE_TEST_SUITE_P(Transport, Hostile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// Runs a server in a child process under an open-file limit of 1,024 and returns its address;
// the child is killed and reaped when the guard goes.
class LimitedChild {
 public:
  LimitedChild() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      RunChild(p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[64] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf - 1);
    ::close(p[0]);
    if (n > 0) addr_.assign(buf, static_cast<size_t>(n));
  }
  ~LimitedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  const std::string& Addr() const { return addr_; }

 private:
  // "/upload" reads its body (which never comes); "/count" tells how many uploads wait.
  static void RunChild(int out) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(1);
    std::atomic<int> waiting{0};
    Server s([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/upload") {
        waiting++;
        (void)ReadAll(*r.body);
        waiting--;
      }
      WriteText(w, 200, std::to_string(waiting.load()));
    });
    auto l = net::Listen("127.0.0.1:0");
    if (!l) ::_exit(1);
    std::string addr = (*l)->Addr();
    (void)!::write(out, addr.data(), addr.size());
    ::close(out);
    (void)s.Serve(**l);
  }

  pid_t pid_ = -1;
  std::string addr_;
};

TEST(OpenFileLimit, StalledBodiesDoNotStopTheServer) {
  LimitedChild child;
  ASSERT_FALSE(child.Addr().empty());
  auto ctx = Context::Background();
  std::vector<net::ConnPtr> stalled;
  for (int i = 0; i < 600; ++i) {
    auto c = net::Dial(ctx, child.Addr(), 5s);
    ASSERT_TRUE(c.has_value()) << i;
    ASSERT_TRUE((*c)->Write("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nsome")
                    .has_value());
    stalled.push_back(std::move(*c));
  }
  ClientOptions co;
  co.timeout = 10s;
  Client client(co);
  // Every stalled upload reaches its handler, and the server still answers others.
  std::string count;
  for (int i = 0; i < 200 && count != "600"; ++i) {
    auto r = client.Get(ctx, "http://" + child.Addr() + "/count");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    count = *r->ReadBody();
    if (count != "600") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count, "600");
  for (int i = 0; i < 5; ++i) {
    auto r = client.Get(ctx, "http://" + child.Addr() + "/healthz");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto n = net::RaiseOpenFileLimit();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(net::OpenFileLimit(), saved.rlim_max == RLIM_INFINITY ? 0 : saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace base::http

// The server against hostile or broken clients: fields too large to keep, bodies whose framing
// cannot be trusted, clients that stop sending or reading, and more clients than it will serve.
// Each case is followed by a plain request that must still be answered.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A server over plain TCP or TLS on a loopback port. "/healthz" answers "ok" without reading
// the body; "/echo" reads the body whole and sends it back; "/stream" reads it in pieces and
// answers how many bytes came. Every path that reaches a handler is kept.
class Hostile : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  // Starts the server with the handler described above, or with h; on `host` instead of the
  // loopback address when one is given.
  void Start(ServerOptions opts = {}, Handler h = nullptr, const std::string& host = "") {
    if (h) {
      server_ = std::make_unique<Server>(std::move(h), opts);
    } else {
      StartDefault(opts);
    }
    auto l = testing_tls::ListenLoopback(Tls());
    if (!host.empty()) {
      l = net::Listen(host + ":0");
      if (l && Tls()) {
        net::TLSOptions o;
        o.certificate = testing_tls::SelfSigned();
        auto cfg = net::TLSConfig::NewServer(o);
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        l = net::ListenerPtr(std::make_unique<testing_tls::TLSListener>(std::move(*l), *cfg));
      }
    }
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
          if (r.url.path == "/stream") {
            char buf[4096];
            int64_t total = 0;
            for (;;) {
              auto n = r.body->Read(buf);
              if (!n && Is(n.error(), ErrEOF)) break;
              if (!n) return WriteError(w, n.error().Message(), 500);
              total += static_cast<int64_t>(*n);
            }
            return WriteText(w, 200, std::to_string(total));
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

  // Everything that comes until the server ends the connection (or 10 s pass: then `ended`,
  // when given, is false).
  static std::string ReadToEnd(net::Conn& c, bool* ended = nullptr) {
    std::string got;
    c.SetReadDeadline(Clock::now() + 10s);
    char buf[16 << 10];
    for (;;) {
      auto n = c.Read(buf);
      if (!n) {
        if (ended) *ended = !Is(n.error(), net::ErrTimeout);
        break;
      }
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

// A field folded onto the line before it (obs-fold) and more fields than a request needs are
// refused before any handler runs, whether the header comes at once or in pieces; a header of
// many fields under the bound is served.
TEST_P(Hostile, FoldedFieldsAndTooManyFieldsAreRefused) {
  Start();
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  struct Case {
    std::string name, head, status;
  } cases[] = {
      {"folded with a space", "X-A: one\r\n two\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded with a tab", "X-A: one\r\n\ttwo\r\n", "HTTP/1.1 400 Bad Request"},
      {"ten thousand fields", fields(10000), "HTTP/1.1 431 Request Header Fields Too Large"},
      // Host and Connection make two more.
      {"a hundred and one fields", fields(99), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a hundred fields", fields(98), "HTTP/1.1 200 OK"},
  };
  for (bool pieces : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (pieces ? ", in pieces" : ", at once"));
      const std::string path = "/folded-" + std::to_string(&tc - cases) + (pieces ? "p" : "o");
      const std::string raw =
          "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + tc.head + "Connection: close\r\n\r\n";
      std::string got;
      if (pieces) {
        auto c = Connect();
        ASSERT_NE(c, nullptr);
        c->SetWriteDeadline(Clock::now() + 10s);
        ASSERT_TRUE(c->Write(raw.substr(0, raw.size() / 2)));
        std::this_thread::sleep_for(50ms);
        (void)c->Write(raw.substr(raw.size() / 2));
        got = ReadToEnd(*c);
      } else {
        got = Exchange(raw);
      }
      EXPECT_EQ(StatusLine(got), tc.status);
      EXPECT_EQ(Seen(path), tc.status == "HTTP/1.1 200 OK");
    }
  }
  ExpectHealthy();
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
  struct Case {
    std::string name, head, status, text;
  } cases[] = {
      // A small body is read before its handler runs: the server answers for it.
      {"small body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n",
       "HTTP/1.1 408 Request Timeout", ""},
      // One too large to read ahead: the handler's read fails.
      {"large body, read by the handler",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error", "i/o timeout"},
      {"chunked body, read by the handler",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n",
       "HTTP/1.1 500 Internal Server Error", "i/o timeout"},
      // A body nobody reads and that never comes: the reply still goes out, and the connection
      // closes since where the next request starts is unknown.
      {"large body, not read", "GET /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Exchange(tc.head + "only this");
    EXPECT_EQ(StatusLine(got), tc.status) << got;
    EXPECT_NE(got.find(tc.text), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    ExpectHealthy();
  }
}

// Small bodies sent slowly are read ahead while their connections wait in the pool, over TLS as
// over plain TCP: they hold no thread, reach no handler until they are whole, and then arrive
// intact, also when the rest comes in pieces.
TEST_P(Hostile, SlowSmallBodiesAreReadAheadWithoutAThread) {
  Start();
  ExpectHealthy();
  int idle = testing_tls::ThreadCount();
  constexpr int kSlow = 40;
  std::vector<net::ConnPtr> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Connect());
    ASSERT_TRUE(slow.back());
    ASSERT_TRUE(slow.back()->Write(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01"));
  }
  std::this_thread::sleep_for(200ms);
  int waiting = testing_tls::ThreadCount();
  EXPECT_LE(waiting, idle + 2) << idle << " threads idle, " << waiting << " with " << kSlow
                               << " slow bodies";
  EXPECT_FALSE(Seen("/echo"));
  ExpectHealthy();
  for (auto& c : slow) {
    ASSERT_TRUE(c->Write("2345"));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Seen("/echo"));
  for (auto& c : slow) {
    ASSERT_TRUE(c->Write("6789"));
    std::string got = ReadToEnd(*c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << got;
  }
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

// Sends a request's head and then its body in pieces, one every `gap`, until the body is sent or
// a reply comes; returns the reply, read until `done` says it is whole or the connection ends.
std::string SendInPieces(net::Conn& c, const std::string& head, const std::string& piece, int count,
                         Duration gap, const std::function<bool(const std::string&)>& done) {
  c.SetWriteDeadline(Clock::now() + 10s);
  if (!c.Write(head)) return "";
  std::string got;
  char buf[4096];
  for (int i = 0; i < count && got.empty(); ++i) {
    if (!c.Write(piece)) break;
    // Waits for the next piece by waiting for a reply.
    c.SetReadDeadline(Clock::now() + gap);
    auto n = c.Read(buf);
    if (n) {
      got.append(buf, *n);
    } else if (!Is(n.error(), net::ErrTimeout)) {
      return got;
    }
  }
  c.SetReadDeadline(Clock::now() + 10s);
  while (!done(got)) {
    auto n = c.Read(buf);
    if (!n) break;
    got.append(buf, *n);
  }
  return got;
}

// Bodies that come too slowly end in a 408 and a closed connection, bodies that come at a
// household pace do not: a body read whole has a deadline of its own, a streamed one a minimum
// rate, and neither is the deadline of a single read (long here, so that it never decides).
TEST_P(Hostile, SlowBodiesAreCutOffWith408) {
  ServerOptions o;
  o.body_read_timeout = 30s;
  o.whole_body_timeout = 600ms;
  o.min_body_rate = 1000;
  o.min_body_window = 1s;
  Start(o);
  struct Case {
    std::string name;
    std::string path;
    int pieces;
    int piece_bytes;
    Duration gap;
    std::string status;
    std::string body;  // of a 200
  } cases[] = {
      // A byte every 50 ms: 20 B/s.
      {"whole body, trickling", "/echo", 100, 1, 50ms, "HTTP/1.1 408 Request Timeout", ""},
      {"streamed body, trickling", "/stream", 100, 1, 50ms, "HTTP/1.1 408 Request Timeout", ""},
      // 4 KB/s in 200-byte pieces over about 1.5 s: past the whole-body deadline and longer
      // than the rate's window, fast enough for the rate.
      {"streamed body, steady", "/stream", 30, 200, 50ms, "HTTP/1.1 200 OK", "6000"},
      // A small body in a few pieces within the whole-body deadline.
      {"whole body, in pieces", "/echo", 4, 1, 50ms, "HTTP/1.1 200 OK", "xxxx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    int length = tc.pieces * tc.piece_bytes;
    std::string head =
        fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", tc.path, length);
    // A 200 keeps the connection: its reply ends with the body; others end the connection.
    auto got = SendInPieces(*c, head, std::string(tc.piece_bytes, 'x'), tc.pieces, tc.gap,
                            [&](const std::string& s) {
                              return !tc.body.empty() && s.ends_with("\r\n\r\n" + tc.body);
                            });
    EXPECT_EQ(StatusLine(got), tc.status) << got;
    if (!tc.body.empty()) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + tc.body)) << got;
    } else {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
    ExpectHealthy();
  }
}

// Two Host headers leave open which site is meant (and a proxy in front may have read the
// other one): the request is refused whatever the values.
TEST_P(Hostile, TwoHostHeadersAreRefused) {
  Start();
  struct Case {
    std::string raw;
    std::string status;
  } cases[] = {
      {"GET /two HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /two HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /two HTTP/1.1\r\nHost: a\r\nX-Other: 1\r\nhost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /two HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /one HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(StatusLine(Exchange(tc.raw)), tc.status);
  }
  EXPECT_FALSE(Seen("/two"));
}

// The first IPv4 address of this machine that is not a loopback one, or "" when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// One client address cannot take more than its share of the server: past its cap a new
// connection is refused the way one past the server's cap is, clients on other addresses are
// still served, and loopback clients have a cap of their own (none by default).
TEST_P(Hostile, ConnectionsPerClientAddressAreCapped) {
  struct Case {
    std::string name;
    bool loopback;  // else the clients come from this machine's other address
    int per_client;
    int per_loopback;
    bool third_refused;
  } cases[] = {
      {"loopback clients under their own cap", true, 1, 2, true},
      {"loopback clients by default", true, 1, 0, false},
      {"other clients", false, 2, 0, true},
      {"other clients, no cap", false, 0, 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string host = tc.loopback ? "" : NonLoopbackAddress();
    if (!tc.loopback && host.empty()) {
      std::cout << "no address other than loopback here: skipping \"" << tc.name << "\"\n";
      continue;
    }
    ServerOptions o;
    o.max_conns_per_client = tc.per_client;
    o.max_conns_per_loopback_client = tc.per_loopback;
    // A TLS connection that was let in waits for its handshake longer than the test reads.
    o.read_header_timeout = 60s;
    Start(o, nullptr, host);
    std::vector<net::ConnPtr> held;
    for (int i = 0; i < 2; ++i) {
      auto c = Connect();
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Write("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n").has_value());
      std::string buf;
      auto body = testing_tls::ReadReplyBody(*c, buf, 10s);
      ASSERT_TRUE(body.has_value()) << body.error().Message();
      held.push_back(std::move(c));
    }
    if (tc.third_refused) {
      auto third = net::Dial(Context::Background(), addr_, 5s);
      ASSERT_TRUE(third.has_value());
      bool ended = false;
      auto got = ReadToEnd(**third, &ended);
      EXPECT_TRUE(ended);
      EXPECT_EQ(StatusLine(got), Tls() ? "" : "HTTP/1.1 503 Service Unavailable");
      // Another address is not held up by this one.
      if (tc.loopback && !Tls()) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        auto port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        std::string req = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::string got2;
        char b[4096];
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) got2.append(b, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_EQ(StatusLine(got2), "HTTP/1.1 200 OK");
      }
      // Once one of the address's connections ends, it is served again.
      held.pop_back();
      bool served = false;
      for (int i = 0; i < 100 && !served; ++i) {
        auto again =
            Exchange("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true);
        served = again.starts_with("HTTP/1.1 200 ");
        if (!served) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(served);
    } else {
      ExpectHealthy();
    }
    held.clear();
    TearDown();
    server_.reset();
  }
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

// A connection to the loopback server at addr ("127.0.0.1:port") from the loopback address
// `from`, so that one test can be several clients; closed when it goes.
class RawConn : public testing_tls::FromConn {
 public:
  RawConn(const std::string& from, const std::string& addr)
      : FromConn(from, std::stoi(addr.substr(addr.rfind(':') + 1))) {}
  // The status line of the reply to a request that ends the connection.
  std::string Ask(std::string_view request) {
    if (!Send(request)) return "";
    return StatusLine(ReadToEnd());
  }
};

std::string AskFrom(const std::string& from, const std::string& addr, const std::string& path) {
  RawConn c(from, addr);
  if (!c.Connected()) return "no connection";
  return c.Ask("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// A server on a loopback port with "/join" (reads its small body whole), "/upload" (streams a
// body), anything else answered "ok"; `reading` counts the handlers inside a body read. Stopped
// when it goes, also when an assertion ends the test early.
struct SlowTarget {
  explicit SlowTarget(ServerOptions o = {})
      : s(
            [this](ResponseWriter& w, Request& r) {
              if (r.url.path == "/join" || r.url.path == "/upload") {
                reading++;
                auto b = ReadAll(*r.body, 4 << 20);
                reading--;
                if (!b) return WriteError(w, b.error().Message(), 400);
              }
              WriteText(w, 200, "ok");
            },
            o) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr = (*l)->Addr();
    listener = std::move(*l);
    serving = std::thread([this] { (void)s.Serve(*listener); });
  }
  ~SlowTarget() {
    s.Close();
    serving.join();
  }
  std::atomic<int> reading{0};
  Server s;
  net::ListenerPtr listener;
  std::string addr;
  std::thread serving;
};

// Hundreds of clients on one address that send small bodies slowly hold no thread: the bodies
// are read ahead while their connections wait like idle ones, past the address's cap new ones
// are refused, and another address is served all the while. A body that arrives in the end
// reaches its handler.
TEST(SlowClients, SlowSmallBodiesHoldNoThread) {
  constexpr int kSlow = 600;
  SlowTarget t;
  ASSERT_EQ(AskFrom("127.0.0.2", t.addr, "/healthz"), "HTTP/1.1 200 OK");
  int start = testing_tls::ThreadCount();

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<RawConn>("127.0.0.1", t.addr);
    ASSERT_TRUE(c->Connected()) << i;
    // Refused ones are closed at once; the send may then fail.
    (void)c->Send(
        "POST /join HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{");
    slow.push_back(std::move(c));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(AskFrom("127.0.0.2", t.addr, "/healthz"), "HTTP/1.1 200 OK") << i;
  }
  int during = testing_tls::ThreadCount();
  EXPECT_EQ(t.reading.load(), 0);
  // A generous bound, nowhere near one per client: the pool's own threads and spares, more of
  // them on a busy machine, where a thread kept from the processor looks held by its handler.
  EXPECT_LE(during, start + kSlow / 6)
      << "threads: " << start << " before, " << during << " during";

  // The first connections were let in and are still waiting; the last ones were refused.
  EXPECT_EQ(slow.back()->ReadToEnd().substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(slow[i]->Send(std::string(98, ' ') + "}")) << i;
    auto got = slow[i]->ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  }
  slow.clear();
  int now = during;
  for (int i = 0; i < 100 && now > start + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    now = testing_tls::ThreadCount();
  }
  EXPECT_LE(now, start + 2);
  EXPECT_EQ(AskFrom("127.0.0.1", t.addr, "/healthz"), "HTTP/1.1 200 OK");
}

// Bodies that are not read ahead (too large, chunked, or waiting for "100 Continue") are read by
// their handlers, but only so many of those wait for bytes at once from one address: the rest
// get a 503 and the others keep their threads. Another address is still served.
TEST(SlowClients, HandlersWaitingForBodiesAreBounded) {
  constexpr int kPerClient = 16;
  SlowTarget t;
  const std::vector<std::string> heads = {
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nx",
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nx",
      // Half a chunk's size line: bytes in the buffer, yet nothing for the parser.
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1",
      "POST /join HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head.substr(0, 60));
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < kPerClient; ++i) {
      slow.push_back(std::make_unique<RawConn>("127.0.0.1", t.addr));
      ASSERT_TRUE(slow.back()->Send(head));
    }
    for (int i = 0; i < 500 && t.reading < kPerClient; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.reading.load(), kPerClient);
    RawConn over("127.0.0.1", t.addr);
    ASSERT_TRUE(over.Send(head));
    std::string got = over.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_EQ(AskFrom("127.0.0.2", t.addr, "/healthz"), "HTTP/1.1 200 OK");
    slow.clear();
    for (int i = 0; i < 500 && t.reading > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.reading.load(), 0);
  }
}

// Polls cond for up to ten seconds; whether it came true.
bool TrueSoon(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A server that keeps room for requests carrying the credential "Bearer known", with a cap of
// 200 connections per network.
ServerOptions KeepsRoomForKnown() {
  ServerOptions o;
  o.max_conns = 1000;
  o.max_conns_per_network = 200;
  o.known_client = [](const Request& r) { return r.header.Get("Authorization") == "Bearer known"; };
  return o;
}

const std::string kKnownGet =
    "GET /healthz HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer known\r\nConnection: close\r\n\r\n";

// Hundreds of clients of one network (more than an address may have) that send their request
// headers a few bytes at a time hold no thread: the headers arrive while their connections wait
// like idle ones. Past the network's cap its strangers are refused while a known client of the
// same network is still let in, and other networks are served all the while. A header that
// arrives in the end reaches its handler.
TEST(SlowClients, SlowHeadersHoldNoThreadAndLeaveRoomForKnownClients) {
  constexpr int kSlow = 600;
  SlowTarget t(KeepsRoomForKnown());
  ASSERT_EQ(AskFrom("127.0.7.1", t.addr, "/healthz"), "HTTP/1.1 200 OK");
  int start = testing_tls::ThreadCount();

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<RawConn>("127.0.5." + std::to_string(1 + i % 6), t.addr);
    ASSERT_TRUE(c->Connected()) << i;
    // Refused ones are closed at once; the send may then fail.
    (void)c->Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Part: ");
    slow.push_back(std::move(c));
  }
  // Each wakes the server again with a few more bytes of its header.
  for (auto& c : slow) (void)c->Send("more");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(AskFrom("127.0.7.1", t.addr, "/healthz"), "HTTP/1.1 200 OK") << i;
  }
  int during = testing_tls::ThreadCount();
  // A generous bound, nowhere near one per client: the pool's own threads and spares, more of
  // them on a busy machine, where a thread kept from the processor looks held by its handler.
  EXPECT_LE(during, start + kSlow / 6)
      << "threads: " << start << " before, " << during << " during";

  // Of the full network, a known client is served and a stranger is not.
  for (int i = 0; i < 3; ++i) {
    RawConn known("127.0.5.99", t.addr);
    EXPECT_EQ(known.Ask(kKnownGet), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(AskFrom("127.0.5.98", t.addr, "/healthz").substr(0, 12), "HTTP/1.1 503") << i;
  }
  // The first clients were let in: the end of a header brings its reply.
  ASSERT_TRUE(slow[0]->Send("\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(slow[0]->ReadToEnd().starts_with("HTTP/1.1 200 OK"));
}

// Bodies read by their handlers wait for bytes in bounded slots: one network takes a part of
// them only, whatever its number of addresses, and strangers from many networks leave the last
// slots to requests with a known credential.
TEST(SlowClients, SlowBodiesLeaveSlotsForOtherNetworksAndKnownClients) {
  SlowTarget t(KeepsRoomForKnown());
  auto upload = [](bool known) {
    return std::string("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n") +
           (known ? "Authorization: Bearer known\r\n" : "") + "\r\nx";
  };
  auto refused = [&](const std::string& from) {
    RawConn c(from, t.addr);
    if (!c.Send(upload(false))) return std::string("no connection");
    return c.ReadToEnd().substr(0, 12);
  };
  std::vector<std::unique_ptr<RawConn>> slow;
  auto start_upload = [&](const std::string& from, bool known) {
    slow.push_back(std::make_unique<RawConn>(from, t.addr));
    (void)slow.back()->Send(upload(known));
  };

  // Six addresses of one network, 16 each: 64 wait, the others are refused.
  for (int i = 0; i < 96; ++i) start_upload("127.0.6." + std::to_string(1 + i % 6), false);
  ASSERT_TRUE(TrueSoon([&] { return t.reading == 64; })) << t.reading;
  EXPECT_EQ(refused("127.0.6.50"), "HTTP/1.1 503");
  // A known client of that network, and a stranger of another, still get a slot.
  start_upload("127.0.6.51", true);
  ASSERT_TRUE(TrueSoon([&] { return t.reading == 65; })) << t.reading;
  start_upload("127.0.8.1", false);
  ASSERT_TRUE(TrueSoon([&] { return t.reading == 66; })) << t.reading;

  // Strangers of four more networks stop short of the kept slots; known clients take them.
  for (int n = 10; n < 14; ++n) {
    for (int i = 0; i < 64; ++i) {
      start_upload("127.0." + std::to_string(n) + "." + std::to_string(1 + i % 4), false);
    }
  }
  ASSERT_TRUE(TrueSoon([&] { return t.reading == 256 - 32; })) << t.reading;
  EXPECT_EQ(refused("127.0.15.1"), "HTTP/1.1 503");
  start_upload("127.0.15.2", true);
  ASSERT_TRUE(TrueSoon([&] { return t.reading == 256 - 32 + 1; })) << t.reading;
}

// A reverse proxy in front of the server carries many clients on its connections: the addresses
// named as proxies (one by one, or a network of them) are held to the server's cap only, not to
// an address's or a network's, and every other address still is.
TEST(SlowClients, ProxiesHaveMoreConnectionsThanAnAddress) {
  ServerOptions o;
  o.max_conns_per_loopback_client = 2;
  o.max_conns_per_network = 3;
  o.proxy_addrs = {"127.0.20.5", "127.0.21.0/24", "::1", "not an address"};
  SlowTarget t(o);
  struct Case {
    std::string from;
    int served;  // of six connections held at once
  } cases[] = {
      {"127.0.20.5", 6},  // a proxy's address
      {"127.0.21.9", 6},  // in a proxy network
      {"127.0.20.6", 2},  // beside a proxy: capped as an address
      {"127.0.22.1", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.from);
    std::vector<std::unique_ptr<RawConn>> held;
    int served = 0;
    for (int i = 0; i < 6; ++i) {
      held.push_back(std::make_unique<RawConn>(tc.from, t.addr));
      if (!held.back()->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) continue;
      char b[512];
      auto n = ::read(held.back()->Fd(), b, sizeof b);
      if (n > 0 && std::string_view(b, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) {
        served++;
      }
    }
    EXPECT_EQ(served, tc.served);
  }
  // Three addresses of one network other than the proxies': the third is one too many.
  std::vector<std::string> got;
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* from : {"127.0.23.1", "127.0.23.2", "127.0.23.2", "127.0.23.3"}) {
    held.push_back(std::make_unique<RawConn>(from, t.addr));
    (void)held.back()->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    char b[512];
    auto n = ::read(held.back()->Fd(), b, sizeof b);
    got.push_back(n > 0 ? std::string(b, static_cast<size_t>(n)).substr(0, 12) : "");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200",
                                           "HTTP/1.1 503"}));
}

// Hands out every accepted connection as TLS or plain by its first bytes, as a server that takes
// both on one port does, and can be waited on with epoll like the plain listener.
class SniffingListener : public net::Listener {
 public:
  SniffingListener(net::ListenerPtr l, std::shared_ptr<const net::TLSConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<net::ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return net::ConnPtr(net::SniffTLS(std::move(*c), cfg_, 10s));
  }
  Result<net::ConnPtr> TryAccept() override {
    auto c = l_->TryAccept();
    if (!c) return c.error();
    if (*c == nullptr) return net::ConnPtr();
    return net::ConnPtr(net::SniffTLS(std::move(*c), cfg_, 10s));
  }
  int Fd() const override { return l_->Fd(); }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<const net::TLSConfig> cfg_;
};

// Unfinished request headers from many networks, on a port that takes TLS and plain HTTP alike,
// hold no thread each: the threads stay bounded while thousands wait, and a household's request
// is answered all the while. Twice as many as the server takes: each newcomer past its cap closes
// the oldest of them, so that a stranger too is served, and the newest still wait.
TEST(SlowClients, SlowHeadersFromManyNetworksOnOnePortHoldNoThread) {
  constexpr int kNetworks = 40;
  constexpr int kPerNetwork = 50;
  net::TLSOptions so;
  so.certificate = testing_tls::SelfSigned();
  auto cfg = net::TLSConfig::NewServer(so);
  ASSERT_TRUE(cfg.has_value());
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const std::string addr = (*l)->Addr();
  SniffingListener listener(std::move(*l), *cfg);
  Server s([](ResponseWriter& w, Request&) { WriteText(w, 200, "ok"); }, KeepsRoomForKnown());
  struct Serving {
    Server& s;
    std::thread t;
    ~Serving() {
      s.Close();
      t.join();
    }
  } serving{s, std::thread([&] { (void)s.Serve(listener); })};
  ASSERT_EQ(AskFrom("127.0.7.1", addr, "/healthz"), "HTTP/1.1 200 OK");
  int start = testing_tls::ThreadCount();

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int n = 0; n < kNetworks; ++n) {
    for (int a = 0; a < kPerNetwork; ++a) {
      auto c = std::make_unique<RawConn>(fmt::format("127.{}.{}.{}", 100 + n, a / 200, 1 + a % 200),
                                         addr);
      ASSERT_TRUE(c->Connected()) << n << " " << a;
      (void)c->Send("GET /slow HTTP/1.1\r\nHost: t\r\nX-Part: ");
      slow.push_back(std::move(c));
    }
  }
  for (auto& c : slow) (void)c->Send("more");
  // The household's device, with its credential, while the strangers fill the connections.
  for (int i = 0; i < 10; ++i) {
    RawConn known("127.0.7.1", addr);
    EXPECT_EQ(known.Ask(kKnownGet), "HTTP/1.1 200 OK") << i;
  }
  int during = testing_tls::ThreadCount();
  // A generous bound, nowhere near one per client (see above).
  EXPECT_LE(during, start + kNetworks * kPerNetwork / 20)
      << "threads: " << start << " before, " << during << " during";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(AskFrom(fmt::format("127.0.9.{}", 1 + i), addr, "/healthz"), "HTTP/1.1 200 OK") << i;
  }
  // The first were closed to make room; the last one's header, once whole, brings its reply.
  EXPECT_EQ(slow[0]->ReadToEnd(), "");
  ASSERT_TRUE(slow.back()->Send("\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(slow.back()->ReadToEnd().starts_with("HTTP/1.1 200 OK"));
}

TEST(OpenFileLimit, StalledBodiesDoNotStopTheServer) {
  LimitedChild child;
  ASSERT_FALSE(child.Addr().empty());
  // Stalled uploads from two addresses of two networks, under each one's cap and the server's.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 600; ++i) {
    stalled.push_back(std::make_unique<RawConn>(i % 2 ? "127.0.3.3" : "127.0.4.4", child.Addr()));
    ASSERT_TRUE(stalled.back()->Connected()) << i;
    ASSERT_TRUE(stalled.back()->Send(
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nsome"));
  }
  // The server still answers others; the uploads wait for their bodies without a handler.
  for (int i = 0; i < 5; ++i) {
    RawConn c("127.0.0.1", child.Addr());
    ASSERT_TRUE(c.Send("GET /count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string got = c.ReadToEnd();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n0")) << got;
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

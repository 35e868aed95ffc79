// Replies that wait parked: while they wait for a descriptor, a time or the client, no thread
// waits with them; they go on when what they wait for happens, end when the client leaves or the
// server stops, and leave the connection ready for its next request.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

using testing_tls::ThreadCount;

// Event descriptors the handlers park on, one per request, until the test releases them.
class Releases {
 public:
  ~Releases() {
    for (int fd : fds_) ::close(fd);
  }
  int New() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard l(mu_);
    fds_.push_back(fd);
    return fd;
  }
  void ReleaseAll() {
    std::lock_guard l(mu_);
    uint64_t one = 1;
    for (int fd : fds_) (void)!::write(fd, &one, sizeof one);
  }
  static bool Released(int fd) {
    uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

bool TrueWithin(const std::function<bool()>& ok, Duration within = 5s) {
  Time until = Clock::now() + within;
  while (!ok()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Writes `left` bytes of 'x' without waiting for the client, parking while it takes nothing.
void Pump(ResponseWriter& w, std::shared_ptr<int64_t> left) {
  std::string piece(64 << 10, 'x');
  while (*left > 0) {
    if (w.Unsent() > 0) {
      if (w.Park({.client_writable = true},
                 [left](ResponseWriter& w, Request&) { Pump(w, left); })) {
        return;
      }
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(piece.size())));
    if (!w.Write(std::string_view(piece).substr(0, n))) return;
    *left -= static_cast<int64_t>(n);
  }
}

// The byte at offset off of the "/some" reply.
char SomeByte(int64_t off) { return static_cast<char>((off * 7 + (off >> 12)) & 0xFF); }

// Writes the rest of a reply of size bytes from `at` on with WriteSome, which keeps nothing: what
// the client does not take is written again once it takes more.
void PumpSome(ResponseWriter& w, std::shared_ptr<int64_t> at, int64_t size) {
  std::string piece(100000, '\0');
  while (*at < size) {
    if (w.Unsent() > 0) {
      if (w.Park({.client_writable = true},
                 [at, size](ResponseWriter& w, Request&) { PumpSome(w, at, size); })) {
        return;
      }
    }
    size_t n =
        static_cast<size_t>(std::min<int64_t>(size - *at, static_cast<int64_t>(piece.size())));
    for (size_t i = 0; i < n; ++i) piece[i] = SomeByte(*at + static_cast<int64_t>(i));
    auto sent = w.WriteSome(std::string_view(piece).substr(0, n));
    if (!sent) return;
    *at += static_cast<int64_t>(*sent);
  }
}

class Parking : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void Start(ServerOptions opts = {}) {
    Handler h = [this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/wait") {
        int fd = releases_.New();
        bool parked = w.Park({.fd = fd}, [this, fd](ResponseWriter& w, Request& r) {
          if (r.Ctx().Done()) {
            gone_++;
            return;
          }
          if (!Releases::Released(fd)) {
            // Woken without the release: waits again.
            if (w.Park({.fd = fd}, [](ResponseWriter& w, Request&) { WriteText(w, 200, "late"); }))
              return;
          }
          WriteText(w, 200, "released");
        });
        if (parked) parked_++;
        return;
      }
      if (r.url.path == "/sleep") {
        auto start = Clock::now();
        if (!w.Park({.until = start + 50ms}, [start](ResponseWriter& w, Request&) {
              WriteText(w, 200, Clock::now() - start >= 50ms ? "slept" : "early");
            })) {
          WriteText(w, 500, "not parked");
        }
        return;
      }
      if (r.url.path == "/some") {
        w.WriteWithoutWaiting();
        w.Headers().Set("Content-Length", std::to_string(kBig));
        w.WriteHeader(200);
        PumpSome(w, std::make_shared<int64_t>(0), kBig);
        return;
      }
      if (r.url.path == "/big") {
        w.WriteWithoutWaiting();
        auto left = std::make_shared<int64_t>(kBig);
        w.Headers().Set("Content-Length", std::to_string(kBig));
        Pump(w, left);
        return;
      }
      WriteText(w, 200, r.url.path);
    };
    Handler logged = AccessLog([this](const AccessEntry& e) {
      std::lock_guard l(log_mu_);
      log_.push_back(e);
    })(std::move(h));
    server_ = std::make_unique<Server>(std::move(logged), std::move(opts));
    auto l = testing_tls::ListenLoopback(Tls());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    addr_ = (*l)->Addr();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  void Stop() {
    if (!server_) return;
    server_->Close();
    thread_.join();
    server_.reset();
  }
  void TearDown() override {
    releases_.ReleaseAll();
    Stop();
  }

  net::ConnPtr Connect() {
    auto c = testing_tls::DialLoopback(addr_, Tls());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  static std::string Get(std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", path);
  }
  static std::string ReadReply(net::Conn& c, std::string& buf, Duration wait = 5s) {
    auto body = testing_tls::ReadReplyBody(c, buf, wait);
    return body ? *body : body.error().Message();
  }

  static constexpr int64_t kBig = 8 << 20;
  Releases releases_;
  std::atomic<int> parked_{0};
  std::atomic<int> gone_{0};
  std::mutex log_mu_;
  std::vector<AccessEntry> log_;
  std::unique_ptr<Server> server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

TEST_P(Parking, ManyParkedRepliesHoldNoThreadAndCompleteWhenReleased) {
  Start();
  // The server's own threads are all there once it served a request.
  {
    auto c = Connect();
    std::string buf;
    ASSERT_TRUE(c->Write(Get("/warm")));
    ASSERT_EQ(ReadReply(*c, buf), "/warm");
  }
  int idle = ThreadCount();
  constexpr int kParked = 200;
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < kParked; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
    ASSERT_TRUE(conns.back()->Write(Get("/wait")));
  }
  ASSERT_TRUE(TrueWithin([&] { return parked_.load() == kParked; })) << parked_.load();
  // Give the pool time to add threads, as it would for handlers that block.
  std::this_thread::sleep_for(200ms);
  int waiting = ThreadCount();
  // A thread per reply would add hundreds; some come and go with the pool's own work (more on a
  // busy machine, where accepting the connections keeps it busy for a while).
  EXPECT_LE(waiting, idle + kParked / 4)
      << idle << " threads idle, " << waiting << " with " << kParked << " parked replies";
  // Other clients are served meanwhile.
  {
    auto c = Connect();
    std::string buf;
    ASSERT_TRUE(c->Write(Get("/other")));
    EXPECT_EQ(ReadReply(*c, buf), "/other");
  }
  releases_.ReleaseAll();
  std::vector<std::string> bufs(kParked);
  for (int i = 0; i < kParked; ++i) {
    ASSERT_EQ(ReadReply(*conns[i], bufs[i]), "released") << "request " << i;
  }
  // Each connection carries its next request.
  for (int i = 0; i < kParked; i += 50) {
    ASSERT_TRUE(conns[i]->Write(Get("/next")));
    EXPECT_EQ(ReadReply(*conns[i], bufs[i]), "/next") << "connection " << i;
  }
  // The access log saw each parked reply as it ended, not as it was parked (written once the
  // reply is out, so the last may come just after its client read it).
  auto logged = [&] {
    std::lock_guard l(log_mu_);
    return std::count_if(log_.begin(), log_.end(), [](const auto& e) { return e.path == "/wait"; });
  };
  EXPECT_TRUE(TrueWithin([&] { return logged() == kParked; })) << logged();
  std::lock_guard l(log_mu_);
  for (const auto& e : log_) {
    if (e.path != "/wait") continue;
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.bytes, static_cast<int64_t>(std::string("released").size()));
  }
}

TEST_P(Parking, ParkedReplyGoesOnAtItsTimeAndBeforeTheNextRequest) {
  Start();
  auto c = Connect();
  std::string buf;
  // Pipelined: the second request is answered only after the parked first.
  ASSERT_TRUE(c->Write(Get("/sleep") + Get("/after")));
  EXPECT_EQ(ReadReply(*c, buf), "slept");
  EXPECT_EQ(ReadReply(*c, buf), "/after");
}

TEST_P(Parking, ClientThatLeavesEndsTheWait) {
  Start();
  constexpr int kLeaving = 20;
  {
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < kLeaving; ++i) {
      conns.push_back(Connect());
      ASSERT_TRUE(conns.back()->Write(Get("/wait")));
    }
    ASSERT_TRUE(TrueWithin([&] { return parked_.load() == kLeaving; }));
  }
  EXPECT_TRUE(TrueWithin([&] { return gone_.load() == kLeaving; })) << gone_.load();
}

TEST_P(Parking, ServerThatStopsEndsParkedReplies) {
  Start();
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 10; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back()->Write(Get("/wait")));
  }
  ASSERT_TRUE(TrueWithin([&] { return parked_.load() == 10; }));
  auto start = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(gone_.load(), 10);
}

TEST_P(Parking, SlowClientIsWaitedForWithoutAThread) {
  ServerOptions opts;
  opts.write_timeout = 2s;
  Start(opts);
  {
    auto c = Connect();
    std::string buf;
    ASSERT_TRUE(c->Write(Get("/warm")));
    ASSERT_EQ(ReadReply(*c, buf), "/warm");
  }
  int idle = ThreadCount();
  // Half the replies keep what the client did not take (Write), half write it again (WriteSome).
  constexpr int kSlow = 8;
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < kSlow; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back()->Write(Get(i % 2 ? "/some" : "/big")));
  }
  // None of them reads for a while: the replies fill their sockets and wait.
  std::this_thread::sleep_for(300ms);
  int waiting = ThreadCount();
  // A thread per reply would add hundreds; a few come and go with the pool's own work.
  EXPECT_LE(waiting, idle + 8) << idle << " idle, " << waiting << " waiting";
  // Then each reads its whole reply, intact.
  for (size_t i = 0; i < conns.size(); ++i) {
    auto& c = conns[i];
    std::string got;
    c->SetReadDeadline(Clock::now() + 10s);
    char b[64 << 10];
    size_t head = std::string::npos;
    while (head == std::string::npos || got.size() < head + 4 + kBig) {
      auto n = c->Read(b);
      ASSERT_TRUE(n.has_value()) << n.error().Message() << " after " << got.size();
      got.append(b, *n);
      if (head == std::string::npos) head = got.find("\r\n\r\n");
    }
    EXPECT_EQ(got.size(), head + 4 + kBig);
    if (i % 2 == 0) {
      EXPECT_EQ(got.find_first_not_of('x', head + 4), std::string::npos);
      continue;
    }
    int64_t wrong = -1;
    for (int64_t k = 0; k < kBig && wrong < 0; ++k) {
      if (got[head + 4 + static_cast<size_t>(k)] != SomeByte(k)) wrong = k;
    }
    EXPECT_EQ(wrong, -1) << "the WriteSome reply differs from offset " << wrong;
  }
}

TEST_P(Parking, ClientThatTakesNothingIsCutAfterTheWriteTimeout) {
  ServerOptions opts;
  opts.write_timeout = 300ms;
  Start(opts);
  auto c = Connect();
  ASSERT_TRUE(c->Write(Get("/big")));
  std::this_thread::sleep_for(1500ms);
  // The reply was given up: what the sockets held arrives, then the end, well short of it all.
  c->SetReadDeadline(Clock::now() + 5s);
  int64_t got = 0;
  char b[64 << 10];
  for (;;) {
    auto n = c->Read(b);
    if (!n) {
      EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "the connection was not closed";
      break;
    }
    got += static_cast<int64_t>(*n);
  }
  EXPECT_LT(got, kBig);
}

INSTANTIATE_TEST_SUITE_P(Transport, Parking, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

// Outside the pool (a connection served on its caller's thread) a reply cannot park: the
// handler is told so and waits itself.
TEST(ParkingOutsideThePool, HandlerIsToldAndWaitsItself) {
  Server server([](ResponseWriter& w, Request&) {
    if (w.Park({.until = Clock::now() + 10ms}, [](ResponseWriter&, Request&) {})) return;
    WriteText(w, 200, "waited myself");
  });
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::thread serve([&] {
    auto c = (*l)->Accept();
    if (c) server.ServeConn(std::move(*c));
  });
  auto c = net::Dial(Context::Background(), (*l)->Addr());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string buf;
  auto body = testing_tls::ReadReplyBody(**c, buf, 5s);
  EXPECT_EQ(body.value_or(body.error().Message()), "waited myself");
  (void)(*c)->Close();
  serve.join();
}

}  // namespace
}  // namespace base::http

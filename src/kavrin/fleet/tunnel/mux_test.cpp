#include "kavrin/fleet/tunnel/mux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/chan.h"
#include "base/http/http.h"
#include "base/http/websocket.h"
#include "base/net/file_reads.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::tunnel::mux {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
using base::net::ConnPtr;

bool Eventually(const std::function<bool()>& pred, base::Duration limit = 10s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A WebSocket server on loopback whose upgraded connections become the opening side of a
// session (as the hub's are); dialled connections become the accepting side (as a worker's).
class Pair {
 public:
  explicit Pair(Config cfg = {}) : cfg_(cfg) {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      auto ws = http::UpgradeWebSocket(w, r);
      if (!ws) return;
      (*ws)->SetReadLimit(kMaxMessage);
      std::shared_ptr<Session> s = Session::New(std::move(*ws), true, cfg_);
      sessions_.TrySend(s);
      s->Wait();
    });
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Pair() {
    for (auto& s : held_) s->Close();
    server_->Close();
    thread_.join();
  }

  std::string Addr() const { return addr_; }

  // The accepting side, dialled at addr (a proxy in front of the server, for instance).
  std::shared_ptr<Session> Dial(const std::string& addr) {
    auto ws = http::DialWebSocket(base::Context::Background(), "ws://" + addr + "/tunnel");
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return nullptr;
    (*ws)->SetReadLimit(kMaxMessage);
    std::shared_ptr<Session> s = Session::New(std::move(*ws), false, cfg_);
    held_.push_back(s);
    return s;
  }
  // A worker dialled straight to the server, and the hub's side of its connection.
  struct Ends {
    std::shared_ptr<Session> worker, hub;
  };
  Ends Connect() {
    auto worker = Dial(addr_);
    if (!worker) return {};
    return {worker, Upgraded()};
  }
  // The opening side of the next upgraded connection.
  std::shared_ptr<Session> Upgraded() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto s = sessions_.Recv(ctx);
    cancel();
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    held_.push_back(*s);
    return *s;
  }

 private:
  Config cfg_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
  base::Chan<std::shared_ptr<Session>> sessions_{4};
  std::vector<std::shared_ptr<Session>> held_;
};

// The byte at offset off of stream seed: shifted, lost or foreign bytes do not match.
char PatternByte(uint64_t off, int seed) {
  return static_cast<char>((off * 31 + (off >> 13) + static_cast<uint64_t>(seed) * 97) & 0xFF);
}

TEST(Mux, ManyStreamsEchoByteIdentical) {
  constexpr int kStreams = 64;
  constexpr size_t kBytes = 8 << 20;
  // Every stream's window fits the buffer budgets, so a slow reader on a loaded machine slows
  // its stream down instead of having it dropped (the budgets have tests of their own). Both
  // ends live in this process.
  Config cfg;
  cfg.session_buffer = uint64_t{kStreams} * cfg.max_window;
  cfg.process_buffer = 2 * cfg.session_buffer + (uint64_t{1} << 20);
  Pair pair(cfg);
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);

  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (;;) {
      auto c = worker->Accept();
      if (!c) return;
      echoes.emplace_back([c = std::shared_ptr<base::net::Conn>(std::move(*c))] {
        std::vector<char> buf(128 << 10);
        for (;;) {
          auto n = c->Read(buf);
          if (!n) break;
          if (!c->Write({buf.data(), *n})) break;
        }
        (void)c->Close();
      });
    }
  });

  std::vector<uint64_t> got(kStreams);
  std::vector<std::string> errors(kStreams);
  std::vector<std::thread> callers;
  for (int i = 0; i < kStreams; ++i) {
    callers.emplace_back([&, i] {
      auto c = hub->Open();
      if (!c) {
        errors[i] = c.error().Message();
        return;
      }
      // A stalled stream fails instead of hanging the test.
      (*c)->SetDeadline(base::Clock::now() + 120s);
      std::thread writer([&] {
        std::string chunk(300 << 10, '\0');
        for (uint64_t off = 0; off < kBytes; off += chunk.size()) {
          chunk.resize(std::min<uint64_t>(chunk.size(), kBytes - off));
          for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = PatternByte(off + k, i);
          if (!(*c)->Write(chunk)) break;
        }
        (void)(*c)->CloseWrite();
      });
      std::vector<char> buf(256 << 10);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) {
          if (!base::Is(n.error(), base::net::ErrEOF)) errors[i] = n.error().Message();
          break;
        }
        for (size_t k = 0; k < *n; ++k) {
          if (buf[k] != PatternByte(got[i] + k, i) && errors[i].empty()) {
            errors[i] = "byte " + std::to_string(got[i] + k) + " differs";
          }
        }
        got[i] += *n;
      }
      writer.join();
      (void)(*c)->Close();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(errors[i], "") << "stream " << i;
    EXPECT_EQ(got[i], kBytes) << "stream " << i;
  }
  EXPECT_TRUE(Eventually([&] { return hub->NumStreams() == 0 && worker->NumStreams() == 0; }))
      << hub->NumStreams() << " " << worker->NumStreams();
  worker->Close();
  acceptor.join();
  for (auto& t : echoes) t.join();
}

// Readers copy what arrived without the session's lock: a stream the peer resets while its
// reader copies hands it only the stream's own bytes up to the reset, and every byte left unread
// leaves the session's buffers.
TEST(Mux, StreamsResetWhileTheirReadersCopyGiveOnlyTheirOwnBytes) {
  constexpr int kStreams = 16;
  Pair pair;
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);

  // Each accepted stream sends its pattern until it has sent its share, then goes away while
  // the other side still sends to it: unread bytes make its close a reset.
  std::vector<std::thread> senders;
  std::thread acceptor([&] {
    for (int i = 0;; ++i) {
      auto c = worker->Accept();
      if (!c) return;
      senders.emplace_back([c = std::shared_ptr<base::net::Conn>(std::move(*c)), i] {
        char seed = 0;
        if (auto n = c->Read({&seed, 1}); !n || *n != 1) return;
        uint64_t share = (uint64_t{1} << 20) * (1 + i % 5) + 12345 * i;
        std::string chunk(200 << 10, '\0');
        for (uint64_t off = 0; off < share; off += chunk.size()) {
          for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = PatternByte(off + k, seed);
          if (!c->Write(chunk)) break;
        }
        // The opener's bytes are still arriving: this close is a reset.
        std::this_thread::sleep_for(20ms);
        (void)c->Close();
      });
    }
  });

  std::vector<std::string> errors(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      auto c = hub->Open();
      if (!c) {
        errors[i] = c.error().Message();
        return;
      }
      (*c)->SetDeadline(base::Clock::now() + 60s);
      char seed = static_cast<char>(i);
      std::atomic<bool> done{false};
      ASSERT_TRUE((*c)->Write({&seed, 1}));
      std::thread writer([&] {
        std::string junk(64 << 10, 'x');
        while (!done && (*c)->Write(junk)) {
        }
      });
      // Reads of odd sizes cut the frames anywhere.
      std::vector<char> buf(7000 + 1000 * i);
      uint64_t got = 0;
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        for (size_t k = 0; k < *n; ++k) {
          if (buf[k] != PatternByte(got + k, seed) && errors[i].empty()) {
            errors[i] = "byte " + std::to_string(got + k) + " differs";
          }
        }
        got += *n;
      }
      done = true;
      (void)(*c)->Close();
      writer.join();
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(errors[i], "") << "stream " << i;
  EXPECT_TRUE(Eventually([&] { return hub->Buffered() == 0 && worker->Buffered() == 0; }))
      << hub->Buffered() << " " << worker->Buffered();
  worker->Close();
  acceptor.join();
  for (auto& t : senders) t.join();
}

// Speaks just enough WebSocket by hand to send one oversized message.
TEST(Mux, PeerSendingAnOversizedMessageIsDisconnected) {
  Pair pair;
  auto c = base::net::Dial(base::Context::Background(), pair.Addr());
  ASSERT_TRUE(c);
  ConnPtr conn = std::move(*c);
  ASSERT_TRUE(conn->Write(
      "GET /tunnel HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n")) {
    auto n = conn->Read({&ch, 1});
    ASSERT_TRUE(n);
    head += ch;
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  auto hub = pair.Upgraded();
  ASSERT_TRUE(hub);

  uint64_t len = 5 << 20;
  std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  frame += std::string(4, '\0');  // mask key: all zero leaves the payload as it is
  frame += std::string(64 << 10, '\0');
  ASSERT_TRUE(conn->Write(frame));

  ASSERT_TRUE(Eventually([&] { return hub->IsClosed(); }));
  ASSERT_TRUE(hub->Err());
  EXPECT_NE(hub->Err()->Message().find("message too big"), std::string::npos)
      << hub->Err()->Message();
  // The server closed the connection: reading ends instead of waiting.
  conn->SetReadDeadline(base::Clock::now() + 10s);
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) {
      EXPECT_FALSE(base::Is(n.error(), base::net::ErrTimeout));
      break;
    }
  }
}

// Forwards bytes between two TCP connections until frozen, then holds everything.
class Proxy {
 public:
  explicit Proxy(std::string target) : target_(std::move(target)) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      auto in = listener_->Accept();
      if (!in) return;
      auto out = base::net::Dial(base::Context::Background(), target_);
      if (!out) return;
      std::lock_guard lock(mu_);
      a_ = std::move(*in);
      b_ = std::move(*out);
      pumps_.emplace_back([this] { Pump(a_.get(), b_.get()); });
      pumps_.emplace_back([this] { Pump(b_.get(), a_.get()); });
    });
  }
  ~Proxy() {
    stop_ = true;
    (void)listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
    for (auto& t : pumps_) t.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  void Freeze() { frozen_ = true; }

 private:
  void Pump(base::net::Conn* from, base::net::Conn* to) {
    char buf[16 << 10];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      from->SetReadDeadline(base::Clock::now() + 50ms);
      auto n = from->Read(buf);
      if (!n) {
        if (base::Is(n.error(), base::net::ErrTimeout)) continue;
        return;
      }
      if (!to->Write({buf, *n})) return;
    }
  }

  std::string target_;
  base::net::ListenerPtr listener_;
  std::thread accept_;
  std::mutex mu_;
  ConnPtr a_, b_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> frozen_{false}, stop_{false};
};

TEST(Mux, FrozenPeerEndsTheSessionAndBlockedReadsFail) {
  Config cfg;
  cfg.keepalive_interval = 100ms;
  cfg.write_timeout = 200ms;
  Pair pair(cfg);
  Proxy proxy(pair.Addr());
  auto worker = pair.Dial(proxy.Addr());
  ASSERT_TRUE(worker);
  auto hub = pair.Upgraded();
  ASSERT_TRUE(hub);
  auto opened = hub->Open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Write("x"));
  auto accepted = worker->Accept();
  ASSERT_TRUE(accepted);

  // Pings flow while the proxy forwards.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(hub->IsClosed());
  EXPECT_FALSE(worker->IsClosed());

  std::atomic<int> failed{0};
  auto blocked_read = [&](base::net::Conn* c) {
    return std::thread([c, &failed] {
      char buf[16];
      for (;;) {
        auto n = c->Read(buf);
        if (!n) {
          if (base::Is(n.error(), ErrSessionShutdown)) failed++;
          return;
        }
      }
    });
  };
  std::thread r1 = blocked_read(opened->get());
  std::thread r2 = blocked_read(accepted->get());
  proxy.Freeze();
  bool ended = Eventually([&] { return hub->IsClosed() && worker->IsClosed(); });
  if (!ended) {
    hub->Close();
    worker->Close();
  }
  r1.join();
  r2.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(failed.load(), 2);
  ASSERT_TRUE(hub->Err());
  EXPECT_NE(hub->Err()->Message().find("keep-alive"), std::string::npos) << hub->Err()->Message();
}

TEST(Mux, StreamsPastTheAcceptBacklogAreReset) {
  Config cfg;
  cfg.accept_backlog = 2;
  Pair pair(cfg);
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);
  std::vector<ConnPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    streams.push_back(std::move(*c));
  }
  char buf[1];
  auto third = streams[2]->Read(buf);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrStreamReset)) << third.error().Message();
  // The first two wait in the backlog and are accepted in order.
  for (int i = 0; i < 2; ++i) {
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Write("ok"));
    char two[2];
    ASSERT_TRUE(base::net::ReadFull(*streams[i], two));
    EXPECT_EQ(std::string(two, 2), "ok");
  }
}

TEST(Mux, DataPastTheSessionBufferResetsOnlyTheStreamItIsFor) {
  Config cfg;
  cfg.session_buffer = 1 << 20;
  Pair pair(cfg);
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);
  std::vector<ConnPtr> opened, accepted;
  for (int i = 0; i < 3; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    opened.push_back(std::move(*c));
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    accepted.push_back(std::move(*a));
  }
  // Nobody reads on the hub's side: the first stream fills most of the budget, the other two
  // would pass it.
  const std::string chunk(600 << 10, 'x');
  for (auto& a : accepted) ASSERT_TRUE(a->Write(chunk));
  char one[1];
  for (int i = 1; i < 3; ++i) {
    auto n = opened[i]->Read(one);
    ASSERT_FALSE(n) << i;
    EXPECT_NE(n.error().Message().find("buffers are full"), std::string::npos)
        << n.error().Message();
  }
  EXPECT_LE(hub->Buffered(), cfg.session_buffer);
  std::string got(chunk.size(), '\0');
  ASSERT_TRUE(base::net::ReadFull(*opened[0], got));
  EXPECT_EQ(got, chunk);
  EXPECT_EQ(hub->Buffered(), 0u);
  EXPECT_FALSE(hub->IsClosed());
}

TEST(Mux, WritersWaitForTheQueueBudgetWhenTheConnectionStalls) {
  Config cfg;
  cfg.keepalive = false;
  cfg.write_timeout = 3s;
  cfg.stream_queue = 256 << 10;
  cfg.session_queue = 1 << 20;
  Pair pair(cfg);
  Proxy proxy(pair.Addr());
  auto worker = pair.Dial(proxy.Addr());
  ASSERT_TRUE(worker);
  auto hub = pair.Upgraded();
  ASSERT_TRUE(hub);
  constexpr int kStreams = 8;
  std::vector<ConnPtr> opened, accepted;
  for (int i = 0; i < kStreams; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("go"));
    opened.push_back(std::move(*c));
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    accepted.push_back(std::move(*a));
  }
  // The server stops reading its tunnel; the worker's readers keep writing.
  proxy.Freeze();
  std::atomic<int> timed_out{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      uint64_t q = worker->Queued();
      if (q > most) most = q;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> writers;
  for (auto& a : accepted) {
    writers.emplace_back([&timed_out, c = a.get()] {
      c->SetWriteDeadline(base::Clock::now() + 1s);
      auto st = c->Write(std::string(3 << 20, 'y'));
      if (!st && base::Is(st.error(), base::net::ErrTimeout)) timed_out++;
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  sampler.join();
  EXPECT_GT(timed_out.load(), 0);
  // One frame may pass a budget that has nothing queued.
  EXPECT_LE(most.load(), cfg.session_queue + (1 << 20));
  EXPECT_LE(worker->Queued(), cfg.session_queue + (1 << 20));
  // The stalled connection fails its write in the end, and the queue leaves the budgets.
  EXPECT_TRUE(Eventually([&] { return worker->IsClosed() && worker->Queued() == 0; }));
}

// Whether fd turns readable within limit (0: whether it is readable now).
bool Readable(int fd, base::Duration limit = 0s) {
  pollfd p{fd, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ::poll(&p, 1, static_cast<int>(ms)) == 1;
}

// How many of fds are readable now.
int CountReadable(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  int n = ::poll(p.data(), p.size(), 0);
  return n < 0 ? -1 : n;
}

TEST(Mux, IdleStreamsWaitOnTheirDescriptorsUntilSomethingEndsTheWait) {
  // More idle streams than a thread each could afford, all watched from this one thread: each
  // descriptor turns readable for what would end a Read's wait on its stream, and no other.
  constexpr int kIdle = 300;
  Pair pair;
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);
  std::vector<ConnPtr> opened, accepted;
  std::vector<int> fds;
  for (int i = 0; i < kIdle; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    opened.push_back(std::move(*c));
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    int fd = (*a)->WatchFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ((*a)->WatchFd(), fd) << "one descriptor for the stream's life";
    fds.push_back(fd);
    accepted.push_back(std::move(*a));
  }
  EXPECT_EQ(CountReadable(fds), 0);

  struct Case {
    std::string name;
    std::function<void(base::net::Conn& hub_side, base::net::Conn& worker_side)> act;
    base::net::PeerState peer;
    // What a Read on the worker's side finds then.
    std::string read;
  };
  const std::vector<Case> cases = {
      {"data", [](auto& h, auto&) { ASSERT_TRUE(h.Write("ping")); }, base::net::PeerState::kData,
       "ping"},
      {"the peer's end", [](auto& h, auto&) { ASSERT_TRUE(h.CloseWrite()); },
       base::net::PeerState::kGone, "EOF"},
      {"the peer's close", [](auto& h, auto&) { ASSERT_TRUE(h.Close()); },
       base::net::PeerState::kGone, "EOF"},
      {"the peer's cancel",
       [&](auto& h, auto& w) {
         // A peer closing with bytes it did not read resets the stream.
         ASSERT_TRUE(w.Write("unread"));
         ASSERT_TRUE(Eventually([&] { return hub->Buffered() > 0; }));
         ASSERT_TRUE(h.Close());
       },
       base::net::PeerState::kGone, "reset"},
      {"its own close", [](auto&, auto& w) { ASSERT_TRUE(w.Close()); }, base::net::PeerState::kGone,
       "closed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    tc.act(*opened[i], *accepted[i]);
    ASSERT_TRUE(Readable(fds[i], 10s));
    EXPECT_EQ(accepted[i]->PeekPeer(), tc.peer);
    accepted[i]->SetReadDeadline(base::Clock::now() + 10s);
    char buf[16];
    auto n = accepted[i]->Read(buf);
    std::string got = n ? std::string(buf, *n) : n.error().Message();
    if (tc.read == "EOF") {
      EXPECT_TRUE(!n && base::Is(n.error(), base::net::ErrEOF)) << got;
    } else if (tc.read == "reset") {
      EXPECT_TRUE(!n && base::Is(n.error(), ErrStreamReset)) << got;
    } else if (tc.read == "closed") {
      EXPECT_TRUE(!n && base::Is(n.error(), base::net::ErrClosed)) << got;
    } else {
      EXPECT_EQ(got, tc.read);
      // Read dry, the stream waits again.
      EXPECT_FALSE(Readable(fds[i]));
      EXPECT_EQ(accepted[i]->PeekPeer(), base::net::PeerState::kNothing);
    }
    // The others still wait.
    std::vector<int> rest(fds.begin() + static_cast<long>(cases.size()), fds.end());
    EXPECT_EQ(CountReadable(rest), 0);
  }

  // The session's end wakes every stream still waiting.
  hub->Close();
  std::vector<int> rest(fds.begin() + static_cast<long>(cases.size()), fds.end());
  for (int fd : rest) ASSERT_TRUE(Readable(fd, 10s));
  EXPECT_EQ(accepted.back()->PeekPeer(), base::net::PeerState::kGone);
}

TEST(Mux, FilesAreSentStraightFromTheDescriptor) {
  std::string content(9 << 20 | 4321, '\0');
  for (size_t k = 0; k < content.size(); ++k) content[k] = PatternByte(k, 3);
  auto path = std::filesystem::temp_directory_path() /
              ("kavrin-mux-sendfile-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(path);
  ASSERT_GE(fd, 0);

  Pair pair;
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);
  struct Case {
    std::string name;
    int64_t off, n;
    int64_t want;  // what SendFile reports
  } cases[] = {
      // Past the peer's window (4 MiB), in frames of many sizes.
      {"whole file", 0, static_cast<int64_t>(content.size()), static_cast<int64_t>(content.size())},
      {"a range", 1000001, 3 << 20, 3 << 20},
      {"past the end", static_cast<int64_t>(content.size()) - 100, 5000, 100},
      {"at the end", static_cast<int64_t>(content.size()), 10, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetDeadline(base::Clock::now() + 60s);
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    std::string got;
    std::thread reader([&] {
      std::vector<char> buf(200 << 10);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        got.append(buf.data(), *n);
      }
    });
    // The stream tells who asks of every read of the file it makes.
    int64_t read = 0;
    base::net::WatchFileReads watch(fd, [&](int64_t bytes, base::Duration took) {
      read += bytes;
      EXPECT_GE(took.count(), 0);
    });
    auto sent = (*a)->SendFile(fd, tc.off, tc.n);
    (void)(*a)->CloseWrite();
    reader.join();
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(*sent, tc.want);
    EXPECT_EQ(read, tc.want);
    EXPECT_TRUE(got == content.substr(static_cast<size_t>(tc.off), static_cast<size_t>(tc.want)))
        << "got " << got.size() << " bytes";
  }
  ::close(fd);
}

// Files sent on a session that runs straight on a socket (sendfile in, pipes out): a stream
// whose reader takes nothing stops at its window, and the others go on to their ends; each
// arrives whole once read, and a stream reset while its file waits gives its thread back.
TEST(Mux, FileStreamsOnASocketGoOnBesideOneWhoseReaderStopped) {
  std::string content((12 << 20) + 777, '\0');
  for (size_t k = 0; k < content.size(); ++k) content[k] = PatternByte(k, 5);
  auto path =
      std::filesystem::temp_directory_path() / ("kavrin-mux-direct-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(path);
  ASSERT_GE(fd, 0);

  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto dialled = base::net::Dial(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(dialled);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  std::shared_ptr<Session> hub = Session::New(std::move(*accepted), true);
  std::shared_ptr<Session> worker = Session::New(std::move(*dialled), false);

  // Stream 0 is never read until the others are done; stream 3 is reset while it waits.
  constexpr int kStreams = 4;
  std::vector<ConnPtr> players, senders;
  for (int i = 0; i < kStreams; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetDeadline(base::Clock::now() + 60s);
    EXPECT_TRUE((*c)->EnableSplice());
    players.push_back(std::move(*c));
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    senders.push_back(std::move(*a));
  }
  std::vector<base::Result<int64_t>> sent(kStreams, int64_t{0});
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      sent[i] = senders[i]->SendFile(fd, 0, static_cast<int64_t>(content.size()));
      (void)senders[i]->CloseWrite();
    });
  }
  auto read_all = [&](base::net::Conn& c) {
    std::string got;
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = c.Read(buf);
      if (!n) break;
      got.append(buf.data(), *n);
    }
    return got;
  };
  for (int i = 1; i < 3; ++i) {
    std::string got = read_all(*players[i]);
    EXPECT_TRUE(got == content) << "stream " << i << ": " << got.size() << " bytes";
  }
  (void)players[3]->Close();
  std::string got = read_all(*players[0]);
  EXPECT_TRUE(got == content) << "the stalled stream: " << got.size() << " bytes";
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sent[i]) << sent[i].error().Message();
    EXPECT_EQ(*sent[i], static_cast<int64_t>(content.size()));
  }
  EXPECT_FALSE(sent[3]);
  hub->Close();
  worker->Close();
  ::close(fd);
}

// A lone stream on a session that runs straight on a socket sends its file in large frames from
// its own thread, and each frame reaches the reader through as many pipes as it fills (and
// memory for the rest). The reader takes the bytes as the relay does: moved out of the pipes
// (SpliceNow), lent where they are in memory (TakeNow). Ranges at the edges of the frames, of
// the peer's window and of the file arrive whole.
TEST(Mux, ALoneFileStreamArrivesWholeThroughPipesAndMemory) {
  constexpr int64_t kMiB = 1 << 20;
  std::string content(static_cast<size_t>(6 * kMiB + 321), '\0');
  for (size_t k = 0; k < content.size(); ++k) content[k] = PatternByte(k, 9);
  auto size = static_cast<int64_t>(content.size());
  auto path =
      std::filesystem::temp_directory_path() / ("kavrin-mux-lone-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(path);
  ASSERT_GE(fd, 0);

  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto dialled = base::net::Dial(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(dialled);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  std::shared_ptr<Session> hub = Session::New(std::move(*accepted), true);
  std::shared_ptr<Session> worker = Session::New(std::move(*dialled), false);

  // Everything the stream sends, taken as the relay takes it.
  auto take_all = [](base::net::Conn& c) {
    std::string got;
    for (;;) {
      auto n = c.SpliceNow(kMiB, [&](int pipe, size_t k) -> base::Result<size_t> {
        // At most part of what waits: the rest stays in the pipe for the next call.
        size_t want = std::min<size_t>(k, 100000);
        size_t at = got.size();
        got.resize(at + want);
        ssize_t r = ::read(pipe, got.data() + at, want);
        got.resize(at + static_cast<size_t>(std::max<ssize_t>(r, 0)));
        if (r < 0) return base::Error("read pipe");
        return static_cast<size_t>(r);
      });
      if (!n && base::Is(n.error(), base::net::ErrNoTakeNow)) {
        n = c.TakeNow(kMiB, [&](std::string_view b) -> base::Result<size_t> {
          got.append(b);
          return b.size();
        });
      }
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), base::net::ErrEOF)) << n.error().Message();
        return got;
      }
      if (*n == 0) {
        pollfd p{.fd = c.WatchFd(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 10000) != 1) {
          ADD_FAILURE() << "no more bytes after " << got.size();
          return got;
        }
      }
    }
  };
  struct Case {
    std::string name;
    int64_t off, n;
    int64_t want;  // what SendFile reports
  } cases[] = {
      {"whole file, past the peer's window", 0, size, size},
      {"the first byte", 0, 1, 1},
      {"across the end of the first frame", kMiB - 1, 2, 2},
      {"one frame's length from an odd place", 12345, kMiB, kMiB},
      {"a frame and a byte", 4 * kMiB - 7, kMiB + 1, kMiB + 1},
      {"the last byte", size - 1, 1, 1},
      {"past the end", size - 5, 100, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetDeadline(base::Clock::now() + 60s);
    EXPECT_TRUE((*c)->EnableSplice());
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    int64_t read = 0;
    base::Result<int64_t> sent = int64_t{0};
    std::thread sender([&] {
      // The stream tells who watches the file on its thread of every read it makes.
      base::net::WatchFileReads watch(fd, [&](int64_t bytes, base::Duration) { read += bytes; });
      sent = (*a)->SendFile(fd, tc.off, tc.n);
      (void)(*a)->CloseWrite();
    });
    std::string got = take_all(**c);
    sender.join();
    ASSERT_TRUE(sent) << sent.error().Message();
    EXPECT_EQ(*sent, tc.want);
    EXPECT_EQ(read, tc.want);
    EXPECT_TRUE(got == content.substr(static_cast<size_t>(tc.off), static_cast<size_t>(tc.want)))
        << "got " << got.size() << " bytes";
  }
  hub->Close();
  worker->Close();
  ::close(fd);
}

TEST(Mux, KeptFrameBuffersAreBoundedByTheirMemory) {
  // Many streams each get one of the largest frames at once; once they are read, the receiving
  // session keeps more of those buffers than a handful (one per busy stream), but no more than
  // its memory bound, however many were in flight.
  constexpr int kStreams = 48;
  constexpr size_t kFrame = (1 << 20) - 12;  // the largest payload of one frame
  constexpr uint64_t kBound = uint64_t{32} << 20;
  Pair pair;
  auto [worker, hub] = pair.Connect();
  ASSERT_TRUE(worker && hub);
  std::vector<ConnPtr> opened, accepted;
  for (int i = 0; i < kStreams; ++i) {
    auto c = hub->Open();
    ASSERT_TRUE(c);
    (*c)->SetDeadline(base::Clock::now() + 60s);
    opened.push_back(std::move(*c));
    auto a = worker->Accept();
    ASSERT_TRUE(a);
    (*a)->SetDeadline(base::Clock::now() + 60s);
    accepted.push_back(std::move(*a));
  }
  std::string frame(kFrame, 'k');
  for (auto& a : accepted) ASSERT_TRUE(a->Write(frame));
  ASSERT_TRUE(Eventually([&] { return hub->Buffered() == uint64_t{kStreams} * kFrame; }))
      << hub->Buffered();
  std::string got(kFrame, '\0');
  for (auto& c : opened) {
    ASSERT_TRUE(base::net::ReadFull(*c, got));
    EXPECT_EQ(got, frame);
  }
  EXPECT_GT(hub->Kept(), uint64_t{24} << 20);
  EXPECT_LE(hub->Kept(), kBound);
  // The sending side's buffers are bounded the same way.
  EXPECT_LE(worker->Kept(), kBound);

  // Small frames waiting to be read (answers' headers, requests) take none of the kept buffers:
  // hundreds of them would otherwise hold a large frame's memory each.
  uint64_t kept = hub->Kept();
  std::string small(300, 's');
  for (auto& a : accepted) ASSERT_TRUE(a->Write(small));
  ASSERT_TRUE(Eventually([&] { return hub->Buffered() == uint64_t{kStreams} * small.size(); }))
      << hub->Buffered();
  EXPECT_EQ(hub->Kept(), kept);
  std::string got_small(small.size(), '\0');
  for (auto& c : opened) {
    ASSERT_TRUE(base::net::ReadFull(*c, got_small));
    EXPECT_EQ(got_small, small);
  }
  // Once no data moved for a few seconds (the streams still open), both sides give them back.
  EXPECT_TRUE(Eventually([&] { return hub->Kept() == 0 && worker->Kept() == 0; }, 15s))
      << hub->Kept() << " " << worker->Kept();
}

// A frame header as the other side writes it.
std::string FrameHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  std::string h(12, '\0');
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags & 0xFF);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
  return h;
}

// Another writer may put the frames into WebSocket messages any way it likes: many frames in a
// message, a frame over many, a header cut anywhere. The reading side gives the stream's bytes
// whole and in order whatever the cut.
TEST(Mux, FramesAreReadRightWhateverMessagesCarryThem) {
  constexpr uint8_t kData = 0, kWindow = 1;
  constexpr uint16_t kAck = 2, kFin = 4;
  std::string payload(150000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = PatternByte(i, 3);
  // The hub's first stream is 1: accepted, three data frames (one of them empty), the end.
  std::string wire = FrameHeader(kWindow, kAck, 1, 0);
  size_t sizes[] = {7, 0, 100000, payload.size() - 100007};
  size_t at = 0;
  for (size_t n : sizes) {
    wire += FrameHeader(kData, 0, 1, static_cast<uint32_t>(n)) + payload.substr(at, n);
    at += n;
  }
  wire += FrameHeader(kWindow, kFin, 1, 0);

  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // message sizes, repeated to the end
  };
  const Case cases[] = {
      {"all in one message", {wire.size()}},
      {"headers cut", {5, 7, 3, 9}},
      {"odd sizes", {1, 13, 4093, 65537, 2, 11, 30001}},
      {"a frame over many messages", {12, 20, 1000, 999, 64 << 10}},
      {"frame and the next together", {12 + 12 + 7 + 12, 40000, 12 + 50000 + 12}},
  };
  // How the stream's reader takes the bytes: copied out by Read, or lent in place by TakeNow (the
  // tail of a masked message is unmasked where it lies) to a taker that uses at most `most` of
  // each run, and every other time none.
  struct Taker {
    const char* name;
    bool lend;
    size_t most;
    bool skip;
  };
  const Taker takers[] = {
      {"read", false, 0, false},
      {"lent whole", true, SIZE_MAX, false},
      {"lent in pieces, some refused", true, 1000, true},
  };
  for (const auto& t : takers)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ", " + c.name);
      Pair pair;
      auto raw =
          http::DialWebSocket(base::Context::Background(), "ws://" + pair.Addr() + "/tunnel");
      ASSERT_TRUE(raw) << raw.error().Message();
      auto hub = pair.Upgraded();
      ASSERT_TRUE(hub);
      auto s = hub->Open();
      ASSERT_TRUE(s) << s.error().Message();
      (*s)->SetDeadline(base::Clock::now() + 30s);
      std::thread writer([&] {
        size_t off = 0;
        for (size_t i = 0; off < wire.size(); ++i) {
          size_t n = std::min(c.cuts[i % c.cuts.size()], wire.size() - off);
          if (!(*raw)->Write(std::string_view(wire).substr(off, n))) return;
          off += n;
        }
      });
      std::string got;
      std::vector<char> buf(3333);
      bool refuse = false;
      for (;;) {
        base::Result<size_t> n = size_t{0};
        if (!t.lend) {
          n = (*s)->Read(buf);
        } else {
          refuse = t.skip && !refuse;
          n = (*s)->TakeNow(100000, [&](std::string_view b) -> base::Result<size_t> {
            if (refuse) return size_t{0};
            size_t k = std::min(b.size(), t.most);
            got.append(b.substr(0, k));
            return k;
          });
          if (n && *n == 0 && !refuse) {
            pollfd p{.fd = (*s)->WatchFd(), .events = POLLIN, .revents = 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
          }
        }
        if (!n) {
          EXPECT_TRUE(base::Is(n.error(), base::net::ErrEOF)) << n.error().Message();
          break;
        }
        if (!t.lend) got.append(buf.data(), *n);
      }
      writer.join();
      EXPECT_EQ(got.size(), payload.size());
      EXPECT_TRUE(got == payload);
      (void)(*raw)->Close();
    }
}

}  // namespace
}  // namespace kavrin::tunnel::mux

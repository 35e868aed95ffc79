#include "base/http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/encoding.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class SocketServer {
 public:
  explicit SocketServer(Handler h) : server_(std::move(h)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~SocketServer() {
    server_.Close();
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

// Echoes every byte back until the peer closes; records how the session ended.
struct Echo {
  std::atomic<int> sessions{0};
  std::atomic<int> ended{0};
  std::string last_error;
  std::mutex mu;
  Handler AsHandler() {
    return [this](ResponseWriter& w, Request& r) {
      auto ws = UpgradeWebSocket(w, r, {.protocols = {"tunnel.v2", "tunnel.v1"}});
      if (!ws) return;
      sessions++;
      char buf[64 << 10];
      for (;;) {
        auto n = (*ws)->Read(buf);
        if (!n) {
          std::lock_guard l(mu);
          last_error = n.error().Message();
          break;
        }
        if (!(*ws)->Write({buf, *n})) break;
      }
      ended++;
    };
  }
};

Status ReadExactly(net::Conn& c, std::string& out, size_t n) {
  out.resize(n);
  return net::ReadFull(c, out);
}

TEST(WebSocket, EchoSmallAndLargeOverLoopback) {
  Echo echo;
  SocketServer s(echo.AsHandler());
  auto ws = DialWebSocket(Context::Background(), "ws://" + s.Addr() + "/tunnel",
                          {.protocols = {"tunnel.v1", "tunnel.v2"}});
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  auto& c = **ws;
  EXPECT_EQ(c.Subprotocol(), "tunnel.v2");

  ASSERT_TRUE(c.Write("hello").has_value());
  std::string got;
  ASSERT_TRUE(ReadExactly(c, got, 5).has_value());
  EXPECT_EQ(got, "hello");

  // Larger than one frame both ways; written on one thread while read on another.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  std::thread writer([&] { EXPECT_TRUE(c.Write(big).has_value()); });
  ASSERT_TRUE(ReadExactly(c, got, big.size()).has_value());
  writer.join();
  EXPECT_TRUE(got == big);

  // A ping is answered and the pong does not show up as data.
  ASSERT_TRUE(c.Ping("p").has_value());
  ASSERT_TRUE(c.Write("after").has_value());
  ASSERT_TRUE(ReadExactly(c, got, 5).has_value());
  EXPECT_EQ(got, "after");

  // Half-close: the server reads the end, stops, and its close reaches us as the end too.
  ASSERT_TRUE(c.CloseWrite().has_value());
  char b[8];
  auto n = c.Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), net::ErrEOF)) << n.error().Message();
  for (int i = 0; i < 1000 && echo.ended == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.ended.load(), 1);
}

TEST(WebSocket, RefusedHandshakes) {
  Echo echo;
  SocketServer s(echo.AsHandler());
  Client c;
  std::string key = Base64Encode(std::string(16, 'k'));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"plain request", {}, 426},
      {"old version",
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", key}},
       426},
      {"bad key",
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "abc"}},
       400},
      {"foreign origin",
       {{"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Origin", "https://evil.example"}},
       403},
  };
  for (const auto& tc : cases) {
    // Sent by hand: the client here drops Connection headers.
    auto conn = net::Dial(Context::Background(), s.Addr());
    ASSERT_TRUE(conn.has_value());
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + s.Addr() + "\r\nConnection: Upgrade\r\n";
    for (auto& [k, v] : tc.headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    ASSERT_TRUE((*conn)->Write(req).has_value());
    std::string reply;
    char buf[1024];
    while (reply.find("\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf);
      if (!n) break;
      reply.append(buf, *n);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(tc.status))) << tc.name << reply;
  }
  // Same-origin pages may connect.
  WebSocketDialOptions same;
  same.header.Set("Origin", "http://" + s.Addr());
  auto ok = DialWebSocket(Context::Background(), "ws://" + s.Addr() + "/ws", same);
  EXPECT_TRUE(ok.has_value());
  // A server that does not upgrade is a failed handshake.
  SocketServer plain([](ResponseWriter& w, Request&) { WriteText(w, 200, "no"); });
  auto bad = DialWebSocket(Context::Background(), "ws://" + plain.Addr() + "/ws");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadHandshake)) << bad.error().Message();
  // The handler counts its session once its upgrade is written, which the client may read first.
  for (int i = 0; i < 1000 && echo.sessions == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.sessions.load(), 1);
}

// Performs the client half of the handshake on a raw connection.
net::ConnPtr RawUpgrade(const std::string& addr) {
  auto conn = net::Dial(Context::Background(), addr);
  EXPECT_TRUE(conn.has_value());
  std::string req = "GET /ws HTTP/1.1\r\nHost: " + addr +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: " +
                    Base64Encode(std::string(16, 'r')) + "\r\n\r\n";
  EXPECT_TRUE((*conn)->Write(req).has_value());
  std::string reply;
  char b[1];
  while (!reply.ends_with("\r\n\r\n")) {
    auto n = (*conn)->Read(b);
    if (!n) break;
    reply.append(b, *n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 ")) << reply;
  return std::move(*conn);
}

TEST(WebSocket, ServerSurvivesBrokenClients) {
  Echo echo;
  SocketServer s(echo.AsHandler());
  // A client that vanishes in the middle of a frame.
  {
    auto raw = RawUpgrade(s.Addr());
    // A masked binary frame announcing 100 bytes, of which only 3 arrive.
    std::string frame = {'\x82', '\xE4', 'm', 'a', 's', 'k', 'a', 'b', 'c'};
    ASSERT_TRUE(raw->Write(frame).has_value());
  }
  for (int i = 0; i < 2000 && echo.ended < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(echo.ended.load(), 1);
  // A client that does not mask its frames breaks the protocol.
  {
    auto raw = RawUpgrade(s.Addr());
    ASSERT_TRUE(raw->Write(std::string{'\x82', '\x02', 'h', 'i'}).has_value());
    for (int i = 0; i < 2000 && echo.ended < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(echo.ended.load(), 2);
    std::lock_guard l(echo.mu);
    EXPECT_NE(echo.last_error.find("protocol error"), std::string::npos) << echo.last_error;
  }
  // The server still works.
  auto ws = DialWebSocket(Context::Background(), "ws://" + s.Addr() + "/ws");
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE((*ws)->Write("still").has_value());
  std::string got;
  ASSERT_TRUE(ReadExactly(**ws, got, 5).has_value());
  EXPECT_EQ(got, "still");
}

TEST(WebSocket, CloseFromAnotherThreadWakesRead) {
  SocketServer s([](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(w, r);
    if (!ws) return;
    char b[16];
    (void)(*ws)->Read(b);  // waits for a message that never comes
  });
  auto ws = DialWebSocket(Context::Background(), "ws://" + s.Addr() + "/ws");
  ASSERT_TRUE(ws.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (void)(*ws)->Close();
  });
  auto start = Clock::now();
  char b[16];
  auto n = (*ws)->Read(b);
  closer.join();
  EXPECT_FALSE(n.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE((*ws)->Write("x").has_value());
}

TEST(WebSocket, AcceptKey) {
  // The worked example every implementation checks against.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Masking at any phase, length and alignment gives what masking byte by byte gives; and a run
// masked in two parts, the second starting where the first ended in the key, gives the same.
TEST(WebSocket, MaskMatchesTheByteByByteReference) {
  const unsigned char key[4] = {0x3a, 0xc5, 0x0f, 0x99};
  std::string src(300, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7 + 1);
  auto reference = [&](size_t off, size_t n, size_t pos) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(src[off + i] ^ key[(pos + i) % 4]);
    return out;
  };
  struct Case {
    size_t off, n;
  };
  // Lengths around every step size (8, 16, 64 bytes), from aligned and unaligned places.
  const Case cases[] = {{0, 0},   {0, 1},   {1, 3},    {3, 7},  {0, 8},  {5, 15},
                        {0, 16},  {7, 17},  {2, 63},   {0, 64}, {9, 65}, {1, 127},
                        {0, 128}, {3, 200}, {11, 289}, {0, 300}};
  for (const auto& c : cases) {
    for (size_t pos = 0; pos < 8; ++pos) {
      SCOPED_TRACE("off " + std::to_string(c.off) + " n " + std::to_string(c.n) + " pos " +
                   std::to_string(pos));
      std::string out(c.n, '\0');
      WebSocketMask(out.data(), src.data() + c.off, c.n, key, pos);
      EXPECT_EQ(out, reference(c.off, c.n, pos));
      // In place.
      std::string in_place = src.substr(c.off, c.n);
      WebSocketMask(in_place.data(), in_place.data(), c.n, key, pos);
      EXPECT_EQ(in_place, out);
      // Split at every point: the phase carries over.
      for (size_t cut = 0; cut <= c.n; cut += c.n > 40 ? 13 : 1) {
        std::string split(c.n, '\0');
        WebSocketMask(split.data(), src.data() + c.off, cut, key, pos);
        WebSocketMask(split.data() + cut, src.data() + c.off + cut, c.n - cut, key, pos + cut);
        ASSERT_EQ(split, out) << "cut " << cut;
      }
    }
  }
}

// Messages sealed on other threads go out whole and in order among ordinary writes, from the
// masking side and from the other; reading them as they came and unmasking afterwards gives the
// same bytes as reading them unmasked.
TEST(WebSocket, SealedMessagesAreReadRightEitherWay) {
  std::string received;
  std::mutex mu;
  std::atomic<size_t> expect{0};
  SocketServer s([&](ResponseWriter& w, Request& r) {
    auto ws = UpgradeWebSocket(w, r);
    if (!ws) return;
    // Odd-sized reads split runs at every phase of the key.
    char buf[777];
    std::string got;
    for (bool raw = false; expect == 0 || got.size() < expect; raw = !raw) {
      WebSocketMaskState m;
      auto n = raw ? (*ws)->ReadMasked(buf, &m) : (*ws)->Read(buf);
      if (!n) break;
      if (raw) {
        EXPECT_TRUE(m.on);
        WebSocketMask(buf, buf, *n, m.key, m.pos);
      }
      got.append(buf, *n);
    }
    {
      std::lock_guard l(mu);
      received = got;
    }
    // The server's own sealed message (not masked) goes back.
    std::string reply(WebSocketConn::kSealRoom, '\0');
    reply += "sealed by the server";
    auto at = (*ws)->Seal(reply);
    ASSERT_TRUE(at.has_value());
    std::string_view v = std::string_view(reply).substr(*at);
    (void)(*ws)->WriteSealed({&v, 1});
  });
  auto ws = DialWebSocket(Context::Background(), "ws://" + s.Addr() + "/t");
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  auto& c = **ws;

  std::string want;
  std::vector<std::string> msgs;
  // Payload lengths on both sides of each header size (7, 16 and 64 bits of length).
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70001}) {
    std::string m(WebSocketConn::kSealRoom, '\0');
    for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>('a' + (i * 13 + n) % 26));
    want += m.substr(WebSocketConn::kSealRoom);
    msgs.push_back(std::move(m));
  }
  // Sealed on threads of their own, as the streams of a tunnel do.
  std::vector<size_t> offs(msgs.size());
  std::vector<std::thread> sealers;
  for (size_t i = 0; i < msgs.size(); ++i) {
    sealers.emplace_back([&, i] {
      auto at = c.Seal(msgs[i]);
      ASSERT_TRUE(at.has_value());
      offs[i] = *at;
    });
  }
  for (auto& t : sealers) t.join();
  std::vector<std::string_view> views;
  for (size_t i = 0; i < msgs.size(); ++i)
    views.push_back(std::string_view(msgs[i]).substr(offs[i]));
  want = "plain first;" + want + ";plain last";
  expect = want.size();
  ASSERT_TRUE(c.Write("plain first;").has_value());
  ASSERT_TRUE(c.WriteSealed(views).has_value());
  ASSERT_TRUE(c.Write(";plain last").has_value());

  // The reply comes once the server has every byte.
  c.SetReadDeadline(Clock::now() + 30s);
  std::string back(20, '\0');
  ASSERT_TRUE(net::ReadFull(c, back).has_value());
  EXPECT_EQ(back, "sealed by the server");
  (void)c.Close();
  std::lock_guard l(mu);
  EXPECT_EQ(received, want);
}

}  // namespace
}  // namespace base::http

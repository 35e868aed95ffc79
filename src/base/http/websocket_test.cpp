#include "base/http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class Served {
 public:
  explicit Served(Handler h) : server_(std::move(h)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Served() {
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
  Served s(echo.AsHandler());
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
  Served s(echo.AsHandler());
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
  Served plain([](ResponseWriter& w, Request&) { WriteText(w, 200, "no"); });
  auto bad = DialWebSocket(Context::Background(), "ws://" + plain.Addr() + "/ws");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadHandshake)) << bad.error().Message();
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
  Served s(echo.AsHandler());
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
  Served s([](ResponseWriter& w, Request& r) {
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

}  // namespace
}  // namespace base::http

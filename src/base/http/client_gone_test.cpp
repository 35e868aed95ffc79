// A request's context ends when its client goes away, and only then: over plain TCP and TLS, with
// an abrupt close, a TLS close alert, a slow client and a request pipelined behind a running one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// What the handler of "/wait" saw, shared with the test.
struct Seen {
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

class ClientGone : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void SetUp() override {
    // "/wait" reads its context and waits on it for up to `hold`; "/fast" replies at once.
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) {
      if (r.url.path == "/wait") {
        const Context& ctx = r.Ctx();
        seen_.entered = true;
        if (ctx.WaitUntil(Clock::now() + hold_)) seen_.cancelled = true;
        seen_.finished = true;
      }
      WriteText(w, 200, r.url.path);
    });
    auto l = testing_tls::ListenLoopback(Tls());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    addr_ = (*l)->Addr();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  void TearDown() override {
    server_->Close();
    thread_.join();
  }

  net::ConnPtr Connect() {
    auto c = testing_tls::DialLoopback(addr_, Tls());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static void Send(net::Conn& c, std::string_view path) {
    auto st = c.Write(fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", path));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // Reads one reply with a Content-Length body; bytes past it stay in buf.
  static std::string ReadReply(net::Conn& c, std::string& buf) {
    auto body = testing_tls::ReadReplyBody(c, buf, 5s);
    if (!body) ADD_FAILURE() << body.error().Message();
    return body.value_or("");
  }

  void WaitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
  }

  Duration hold_ = 5s;
  Seen seen_;
  std::unique_ptr<Server> server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

TEST_P(ClientGone, DisconnectCancelsContext) {
  struct Case {
    const char* name;
    bool close_notify;  // TLS: end with a close alert before closing
  };
  const Case cases[] = {{"abrupt close", false}, {"orderly close", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    seen_.entered = seen_.cancelled = seen_.finished = false;
    auto c = Connect();
    ASSERT_TRUE(c);
    Send(*c, "/wait");
    WaitFor(seen_.entered);
    ASSERT_TRUE(seen_.entered);
    auto start = Clock::now();
    if (tc.close_notify) (void)c->CloseWrite();
    (void)c->Close();
    c.reset();
    WaitFor(seen_.finished);
    EXPECT_TRUE(seen_.cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST_P(ClientGone, SlowClientKeepsContext) {
  hold_ = 300ms;
  auto c = Connect();
  ASSERT_TRUE(c);
  Send(*c, "/wait");
  std::string buf;
  EXPECT_EQ(ReadReply(*c, buf), "/wait");
  EXPECT_TRUE(seen_.finished);
  EXPECT_FALSE(seen_.cancelled);
  // The connection still serves the next request.
  Send(*c, "/fast");
  EXPECT_EQ(ReadReply(*c, buf), "/fast");
}

TEST_P(ClientGone, RequestPipelinedBehindARunningOneIsServed) {
  hold_ = 300ms;
  auto c = Connect();
  ASSERT_TRUE(c);
  Send(*c, "/wait");
  WaitFor(seen_.entered);
  ASSERT_TRUE(seen_.entered);
  Send(*c, "/fast");
  std::string buf;
  EXPECT_EQ(ReadReply(*c, buf), "/wait");
  EXPECT_EQ(ReadReply(*c, buf), "/fast");
  EXPECT_FALSE(seen_.cancelled);
  // And a third after both.
  Send(*c, "/fast");
  EXPECT_EQ(ReadReply(*c, buf), "/fast");
}

TEST_P(ClientGone, ManyRequestsThatReadTheirContext) {
  // Every request registers for watching and leaves again; none is cancelled on the way.
  hold_ = 0ms;
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string buf;
  for (int i = 0; i < 200; ++i) {
    Send(*c, "/wait");
    ASSERT_EQ(ReadReply(*c, buf), "/wait");
  }
  EXPECT_FALSE(seen_.cancelled);
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientGone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

}  // namespace
}  // namespace base::http

// TLS and plain HTTP on one port, many clients of both kinds at once: each connection finds
// out what it is on the thread that serves it, so a silent client holds up nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// Hands out every accepted connection as TLS or plain by its first bytes.
class OnePortListener : public net::Listener {
 public:
  OnePortListener(net::ListenerPtr l, std::shared_ptr<const net::TLSConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<net::ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return net::ConnPtr(net::SniffTLS(std::move(*c), cfg_, 500ms));
  }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<const net::TLSConfig> cfg_;
};

TEST(OnePort, ManyClientsOfBothKindsAtOnce) {
  net::TLSOptions so;
  so.certificate = testing_tls::SelfSigned();
  auto scfg = net::TLSConfig::NewServer(so);
  ASSERT_TRUE(scfg.has_value());
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->Addr();
  OnePortListener listener(std::move(*l), *scfg);
  Server server([](ResponseWriter& w, Request& r) {
    WriteText(w, 200, std::string(r.tls ? "tls " : "plain ") + r.url.path);
  });
  // Stops the server however the test ends.
  struct Serving {
    Server& server;
    std::thread thread;
    ~Serving() {
      server.Close();
      thread.join();
    }
  } serving{server, std::thread([&] { (void)server.Serve(listener); })};

  // Clients that connect and say nothing, before and among the others.
  std::vector<net::ConnPtr> silent;
  for (int i = 0; i < 4; ++i) {
    auto c = net::Dial(Context::Background(), addr, 5s);
    ASSERT_TRUE(c.has_value());
    silent.push_back(std::move(*c));
  }

  net::TLSOptions co;
  co.insecure_skip_verify = true;
  auto ccfg = net::TLSConfig::NewClient(co);
  ASSERT_TRUE(ccfg.has_value());
  constexpr int kClients = 24;
  constexpr int kRequests = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      bool tls = i % 2 == 1;
      ClientOptions o;
      if (tls) o.tls = *ccfg;
      Client c(o);
      std::string base = (tls ? "https://" : "http://") + addr;
      for (int k = 0; k < kRequests; ++k) {
        std::string path = "/c" + std::to_string(i) + "/" + std::to_string(k);
        auto r = c.Get(Context::Background(), base + path);
        std::string body = r ? r->ReadBody().value_or("") : "";
        if (body != std::string(tls ? "tls " : "plain ") + path) wrong++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // The silent ones were dropped once their first bytes were overdue.
  for (auto& c : silent) {
    c->SetReadDeadline(Clock::now() + 5s);
    char b[1];
    auto n = c->Read(b);
    ASSERT_FALSE(n.has_value());
    EXPECT_FALSE(Is(n.error(), net::ErrTimeout));
  }
}

}  // namespace
}  // namespace base::http

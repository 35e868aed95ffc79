#include "kavrin/fleet/sessionhub/sessionhub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/testing.h"
#include "base/tasks.h"
#include "media/credential/link.h"
#include "media/credential/testing.h"
#include "media/sessionlink/sessionlink.h"

namespace kavrin::sessionhub {
namespace {

namespace http = base::http;
namespace net = base::net;
namespace link = salverin::media::sessionlink;
using namespace std::chrono_literals;

// Polls until cond holds, for 20 s at most.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = base::Clock::now() + 20s; base::Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int LinksOf(const Hub& hub, const std::string& name) {
  for (const auto& w : hub.Workers()) {
    if (w.name == name) return w.links;
  }
  return 0;
}

// The hub's endpoint on a loopback port, plain or over the given TLS configuration.
class Endpoint {
 public:
  explicit Endpoint(Hub& hub, std::shared_ptr<const net::TLSConfig> tls = nullptr)
      : server_(hub.Handler()) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    if (tls) {
      listener_ =
          std::make_unique<http::testing_tls::TLSListener>(std::move(listener_), std::move(tls));
    }
    serving_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Endpoint() {
    server_.Close();
    serving_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  std::string URL(std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + Addr() + "/link";
  }

 private:
  http::Server server_;
  net::ListenerPtr listener_;
  std::thread serving_;
};

// A dialer running on its own thread until the object goes.
class Running {
 public:
  explicit Running(link::DialerOptions opts) : dialer_(std::move(opts)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { dialer_.Run(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const link::Dialer& Dialer() const { return dialer_; }

 private:
  link::Dialer dialer_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

link::DialerOptions Options(std::string url, http::Handler h, int links = 1) {
  link::DialerOptions o;
  o.url = std::move(url);
  o.name = "w1";
  o.links = links;
  o.handler = std::move(h);
  return o;
}

Authorizer AllowAs(std::string name) {
  return [name](const http::Request&) -> base::Result<std::string> { return name; };
}

// A gate that handlers wait on, and that counts who arrived.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    arrived_++;
  }
  int Arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate opens or ctx ends.
  void Pass(const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(SessionHub, HttpsLinkCarriesRequestsOverHTTP2) {
  auto ca = salverin::media::credential::credtest::TestAuthority::Make();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto client = (*ca)->NewMember("/OU=client/CN=kavrin");
  auto worker = (*ca)->NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(client.has_value() && worker.has_value());
  salverin::media::credential::Holder client_holder(client->cred);
  salverin::media::credential::Holder worker_holder(worker->cred);
  auto hub_tls = salverin::media::credential::HubTLS(client_holder);
  auto link_tls = salverin::media::credential::LinkTLS(worker_holder, "kavrin");
  ASSERT_TRUE(hub_tls.has_value() && link_tls.has_value());

  Hub hub(salverin::media::credential::HubAuthorizer(client_holder));
  Endpoint ep(hub, *hub_tls);

  // The exact answer to an accepted upgrade, read off the wire.
  {
    auto raw = net::Dial(base::Context::Background(), ep.Addr());
    ASSERT_TRUE(raw.has_value());
    auto conn = salverin::media::credential::LinkHandshake(base::Context::Background(),
                                                           std::move(*raw), *link_tls);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE(
        (*conn)->Write("GET /link HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                       "Upgrade: salverin-link/1\r\n\r\n"));
    std::string got(link::kSwitching.size(), '\0');
    (*conn)->SetReadDeadline(base::Clock::now() + 20s);
    ASSERT_TRUE(net::ReadFull(**conn, got));
    EXPECT_EQ(got, link::kSwitching);
    // The hub keeps the link once it wrote its answer; closed, the link goes again.
    ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 1; }));
    (*conn)->Close();
  }
  ASSERT_TRUE(Eventually([&] { return hub.Workers().empty(); }));

  auto opts = Options(ep.URL("https"), [](http::ResponseWriter& w, http::Request& r) {
    http::WriteText(w, 200, r.method + " " + r.url.path + " " + r.proto);
  });
  opts.name = "claimed-name-is-ignored";
  opts.tls = *link_tls;
  Running dialer(std::move(opts));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(hub.Wait(ctx, "w1"));
  auto resp = hub.Client("w1").Get(ctx, "http://w1/sessions/v1/status");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto body = resp->ReadBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "GET /sessions/v1/status HTTP/2.0");
  auto workers = hub.Workers();
  ASSERT_EQ(workers.size(), 1U);
  EXPECT_EQ(nlohmann::json(workers[0])["name"], "w1");
  EXPECT_EQ(nlohmann::json(workers[0])["links"], 1);
}

TEST(SessionHub, AnswersWhatIsNoAcceptedUpgrade) {
  struct Case {
    std::string name;
    bool authorizer;
    bool allow;
    std::string upgrade;  // empty: none sent
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain GET", true, true, "", 426, "this endpoint takes salverin-link/1 upgrades\n"},
      {"another protocol", true, true, "websocket", 426,
       "this endpoint takes salverin-link/1 upgrades\n"},
      {"no authorizer", false, true, "salverin-link/1", 403, "session links are not configured\n"},
      {"refused worker", true, false, "salverin-link/1", 403, "worker not allowed\n"},
      {"token in capitals", true, true, "SALVERIN-LINK/1", 101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authorizer auth;
    if (c.authorizer) {
      auth = [&](const http::Request&) -> base::Result<std::string> {
        if (!c.allow) return base::Error("not a worker");
        return std::string("w1");
      };
    }
    Hub hub(auth);
    Endpoint ep(hub);
    auto conn = net::Dial(base::Context::Background(), ep.Addr());
    ASSERT_TRUE(conn.has_value());
    std::string req = "GET /link HTTP/1.1\r\nHost: x\r\n";
    if (!c.upgrade.empty()) req += "Connection: Upgrade\r\nUpgrade: " + c.upgrade + "\r\n";
    ASSERT_TRUE((*conn)->Write(req + "\r\n"));
    std::string got;
    (*conn)->SetReadDeadline(base::Clock::now() + 20s);
    while (got.find("\r\n\r\n") == std::string::npos ||
           (c.status != 101 && !got.ends_with(c.body))) {
      char buf[1024];
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.has_value()) << got;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
    if (c.status == 426) {
      EXPECT_NE(got.find("\r\nUpgrade: salverin-link/1\r\n"), std::string::npos);
    }
    if (c.status == 101) {
      EXPECT_EQ(got.substr(0, link::kSwitching.size()), link::kSwitching);
      ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 1; }));
    }
    (*conn)->Close();
  }
}

TEST(SessionHub, WorkerWithoutLinkIsErrNoLink) {
  Hub hub(AllowAs("w1"));
  auto resp = hub.Client("w9").Get(base::Context::Background(), "http://w9/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrNoLink));
  EXPECT_EQ(resp.error().Message(), "worker has no open session link");
}

TEST(SessionHub, DialerKeepsItsLinksAndHubCloseDropsThem) {
  for (int links : {0, 3}) {
    SCOPED_TRACE(links);
    Hub hub(AllowAs("w1"));
    Endpoint ep(hub);
    auto opts = Options(
        ep.URL(), [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); });
    opts.links = links;
    Running dialer(std::move(opts));
    int want = links > 0 ? links : 2;
    ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == want; }));
    EXPECT_TRUE(Eventually([&] { return dialer.Dialer().Open() == want; }));
    hub.Close();
    // The links are gone from the hub; the dialer links again after its delay.
    ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") < want; }));
    dialer.Stop();
    ASSERT_TRUE(Eventually([&] {
      hub.Close();
      return hub.Workers().empty();
    }));
    EXPECT_EQ(dialer.Dialer().Open(), 0);
  }
}

// Two dialers of one worker, the first linked before the second.
struct TwoLinks {
  Hub hub{AllowAs("w1")};
  Endpoint ep{hub};
  Gate gate;
  std::atomic<int> served_a{0}, served_b{0};
  std::unique_ptr<Running> a, b;

  void StartA(http::Handler h) {
    a = std::make_unique<Running>(Options(ep.URL(), std::move(h)));
    ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 1; }));
  }
  void StartB(http::Handler h) {
    b = std::make_unique<Running>(Options(ep.URL(), std::move(h)));
    ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 2; }));
  }
  ~TwoLinks() {
    gate.Open();
    a.reset();
    b.reset();
  }
};

TEST(SessionHub, RequestGoesToTheLeastBusyLink) {
  TwoLinks t;
  auto held = [&](std::atomic<int>& count) {
    return [&](http::ResponseWriter& w, http::Request& r) {
      count++;
      t.gate.Pass(r.Ctx());
      http::WriteText(w, 200, "done");
    };
  };
  base::Tasks requests;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto send = [&, ctx = ctx] {
    requests.Go([&t, ctx] {
      auto resp = t.hub.Client("w1").Get(ctx, "http://w1/held");
      EXPECT_TRUE(resp.has_value());
      if (resp) (void)resp->ReadBody();
    });
  };
  t.StartA(held(t.served_a));
  for (int i = 0; i < 3; i++) send();
  ASSERT_TRUE(Eventually([&] { return t.served_a == 3; }));
  t.StartB(held(t.served_b));
  send();
  ASSERT_TRUE(Eventually([&] { return t.served_b == 1; }));
  // 3 and 1 in flight: the second link.
  send();
  ASSERT_TRUE(Eventually([&] { return t.served_b == 2; }));
  EXPECT_EQ(t.served_a, 3);
  // 3 and 2: the second again; then 3 and 3 ties to the older link.
  send();
  ASSERT_TRUE(Eventually([&] { return t.served_b == 3; }));
  send();
  ASSERT_TRUE(Eventually([&] { return t.served_a == 4; }));
  EXPECT_EQ(t.served_b, 3);
  t.gate.Open();
  requests.Wait();
}

TEST(SessionHub, FailedLinkResendsOnlyRequestsWithoutBody) {
  struct Case {
    std::string method;
    bool body;
    bool resent;
  };
  for (const auto& c : std::vector<Case>{{"GET", false, true}, {"PUT", true, false}}) {
    SCOPED_TRACE(c.method);
    TwoLinks t;
    t.StartA([&](http::ResponseWriter& w, http::Request& r) {
      t.served_a++;
      t.gate.Pass(r.Ctx());
      http::WriteText(w, 200, "a");
    });
    t.StartB([&](http::ResponseWriter& w, http::Request& r) {
      t.served_b++;
      (void)http::ReadAll(*r.body);
      http::WriteText(w, 200, "b");
    });
    std::thread killer([&] {
      // The older link carries the request; it dies while its handler holds it.
      if (Eventually([&] { return t.served_a == 1; })) t.a->Stop();
    });
    http::Request req;
    req.method = c.method;
    req.url = *http::ParseURL("http://w1/sessions/v1/status");
    if (c.body) {
      req.body = std::make_unique<http::StringReader>("{}");
      req.content_length = 2;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = t.hub.Client("w1").Do(ctx, req);
    killer.join();
    if (c.resent) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->ReadBody().value_or(""), "b");
      EXPECT_EQ(t.served_b, 1);
    } else {
      EXPECT_FALSE(resp.has_value());
      EXPECT_EQ(t.served_b, 0);
    }
  }
}

TEST(SessionHub, RefusedLinksBackOffAndALongLinkStartsOver) {
  std::atomic<base::Duration::rep> offset{0};
  std::atomic<int> asked{0};
  Hub hub([&](const http::Request&) -> base::Result<std::string> {
    int n = ++asked;
    if (n == 8) {
      // This link lives a minute by the dialer's clock.
      offset += std::chrono::duration_cast<base::Duration>(60s).count();
      return std::string("w1");
    }
    return base::Error("not now");
  });
  Endpoint ep(hub);
  std::mutex mu;
  std::vector<base::Duration> delays;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto opts = Options(
      ep.URL(), [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); });
  opts.now = [&] { return base::Clock::now() + base::Duration(offset.load()); };
  opts.sleep = [&, cancel = cancel](const base::Context& c, base::Duration d) {
    std::lock_guard lock(mu);
    delays.push_back(d);
    if (delays.size() == 9) cancel();
    return !c.Done();
  };
  link::Dialer dialer(std::move(opts));
  std::thread run([&, ctx = ctx] { dialer.Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 1; }));
  hub.Close();
  run.join();
  using std::chrono::seconds;
  std::vector<base::Duration> want;
  for (int s : {1, 2, 4, 8, 16, 30, 30, 1, 2}) want.push_back(seconds(s));
  EXPECT_EQ(delays, want);
}

TEST(SessionHub, RefusalAndBadAddressesAreTheAttemptsError) {
  Hub hub(nullptr);
  Endpoint ep(hub);
  struct Case {
    std::string url;
    std::string err;
  };
  const std::vector<Case> cases = {
      {ep.URL(), "client refused the link: 403 Forbidden"},
      {"ftp://127.0.0.1/link", "session link URL \"ftp://127.0.0.1/link\" must be http or https"},
  };
  for (const auto& c : cases) {
    link::Dialer d(Options(c.url, nullptr));
    EXPECT_EQ(d.ServeOne(base::Context::Background()).Message(), c.err);
  }
}

// Forwards TCP between its port and a target; frozen, it forwards nothing either way, neither
// bytes nor ends, like a peer that stopped.
class FreezingProxy {
 public:
  explicit FreezingProxy(std::string target) : target_(std::move(target)) {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    tasks_.Go([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        auto up = net::Dial(base::Context::Background(), target_);
        if (!up) continue;
        std::shared_ptr<net::Conn> down(std::move(*c)), upc(std::move(*up));
        {
          std::lock_guard lock(mu_);
          conns_.push_back(down);
          conns_.push_back(upc);
        }
        tasks_.Go([this, down, upc] { Pump(*down, *upc); });
        tasks_.Go([this, down, upc] { Pump(*upc, *down); });
      }
    });
  }
  ~FreezingProxy() {
    stopped_ = true;
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    tasks_.Wait();
  }
  std::string URL() const { return "http://" + listener_->Addr() + "/link"; }
  void Freeze(bool f) { frozen_ = f; }

 private:
  void Pump(net::Conn& from, net::Conn& to) {
    char buf[16384];
    for (;;) {
      while (frozen_ && !stopped_) std::this_thread::sleep_for(5ms);
      auto n = from.Read(buf);
      while (frozen_ && !stopped_) std::this_thread::sleep_for(5ms);
      if (!n || stopped_ || !to.Write(std::string_view(buf, *n))) break;
    }
    from.Close();
    to.Close();
  }

  std::string target_;
  net::ListenerPtr listener_;
  std::atomic<bool> frozen_{false}, stopped_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  base::Tasks tasks_;
};

TEST(SessionHub, FrozenPeerIsClosedOnBothEndsAndWaitBlocksUntilItLinksAgain) {
  base::h2::Options quick;
  quick.ping_after = 1s;
  quick.ping_timeout = 1s;
  Hub hub(AllowAs("w1"), quick);
  Endpoint ep(hub);
  FreezingProxy proxy(ep.Addr());
  auto opts = Options(
      proxy.URL(), [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); });
  opts.http2 = quick;
  opts.sleep = [](const base::Context& c, base::Duration) { return c.Sleep(100ms); };
  Running dialer(std::move(opts));
  ASSERT_TRUE(Eventually([&] { return LinksOf(hub, "w1") == 1; }));

  proxy.Freeze(true);
  // Each end finds the other silent, pings, and gives up on its own.
  ASSERT_TRUE(Eventually([&] { return hub.Workers().empty(); }));
  ASSERT_TRUE(Eventually([&] { return dialer.Dialer().Open() == 0; }));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  std::atomic<bool> waited{false};
  std::thread waiter([&, ctx = ctx] {
    EXPECT_TRUE(hub.Wait(ctx, "w1"));
    waited = true;
  });
  // While the peer stays frozen no link can come up, so the waiter is still waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waited);
  proxy.Freeze(false);
  waiter.join();
  EXPECT_TRUE(waited);
  auto resp = hub.Client("w1").Get(ctx, "http://w1/x");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST(SessionHub, WaitReturnsTheContextError) {
  Hub hub(AllowAs("w1"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto st = hub.Wait(ctx, "w1");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace kavrin::sessionhub

/*
 * Covers the engine choice, the address rules and a live session hub. The address rules are
 * checked as tables of inputs and wanted results. The SessionHubStart tests open real TLS ports on
 * loopback with credentials from a test authority, and several link a real dialer as worker w1.
 * Log text serves as evidence where a result alone can't tell why something happened. Dialers run
 * on their own threads, so each test cancels the context before it joins.
 */
#include "kavrin/app/startup/playengine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "media/credential/link.h"
#include "media/credential/testing.h"
#include "media/sessionlink/sessionlink.h"

namespace kavrin::startup {
namespace {

namespace credential = salverin::media::credential;
using namespace std::chrono_literals;

// Collects the log records written while it lives.
class Logged {
 public:
  // The sink refers to this object, so the destructor has to remove it before the mutex and text
  // go. Lines are appended without a separator, which is why the tests search for fragments.
  Logged() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~Logged() { base::log::SetSink(nullptr); }
  std::string Text() {
    // Hub threads may log while a test reads, so the text is copied out under the lock.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(PlaybackEngine, ChoiceIsLoggedAndOnlyAHubSwitchesToTheFarm) {
  struct Case {
    std::string engine;
    bool hub;
    std::string logged;  // empty: nothing
    bool switched;
  };
  const std::vector<Case> cases = {
      {"", false, "", false},
      {"kavrin", true, "", false},
      {"salverin", false,
       "PLAYBACK_ENGINE=salverin needs Kavrin joined to Salverin; playback, live TV and "
       "recordings stay on Kavrin's own workers",
       false},
      {"Salverin", true,
       "unknown PLAYBACK_ENGINE; playback, live TV and recordings stay on Kavrin's own workers",
       false},
      {"salverin", true, "films, episodes, live TV and recordings play on Salverin's workers",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + (c.hub ? " with a hub" : ""));
    // No worker links in this test, so the hub can do without an authorizer.
    sessionhub::Hub hub(nullptr);
    config::API api;
    api.playback_engine = c.engine;
    bool switched = false;
    // A new collector per case, so that "logs nothing" isn't upset by the case before.
    Logged log;
    UsePlaybackEngine(
        c.hub ? &hub : nullptr, [&](sessionhub::Hub&) { switched = true; }, api);
    EXPECT_EQ(switched, c.switched);
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    if (c.engine == "Salverin") {
      // The rejected value is logged with its own spelling, capital included.
      EXPECT_NE(log.Text().find(R"("engine":"Salverin")"), std::string::npos);
    }
  }
}

class SessionHubStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // One authority issues both credentials: client_ for the server's end of the link and worker_
    // for the dialer's.
    auto ca = credential::credtest::TestAuthority::Make();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    auto client = ca_->NewMember("/OU=client/CN=kavrin");
    auto worker = ca_->NewMember("/OU=worker/CN=w1");
    ASSERT_TRUE(client.has_value() && worker.has_value());
    client_.Set(client->cred);
    worker_.Set(worker->cred);
    // StartSessionHub checks only that this client is there.
    auto farm = farmclient::Client::New("http://127.0.0.1:9");
    ASSERT_TRUE(farm.has_value()) << farm.error().Message();
    farm_ = std::move(*farm);
    // Port 0 has the system pick a free port, so tests must ask Addr() for the real one.
    api_.salverin_link_addr = "127.0.0.1:0";
  }

  // A dialer's options that link as the worker w1 to the port and answer "linked".
  salverin::media::sessionlink::DialerOptions WorkerLink(SessionHubPort& port) {
    // "kavrin" matches the common name SetUp gave the server's credential.
    auto tls = credential::LinkTLS(worker_, "kavrin");
    EXPECT_TRUE(tls.has_value());
    salverin::media::sessionlink::DialerOptions o;
    o.url = "https://" + port.Addr() + "/link";
    o.name = "w1";
    o.links = 1;
    if (tls) o.tls = *tls;
    o.handler = [](base::http::ResponseWriter& w, base::http::Request&) {
      base::http::WriteText(w, 200, "linked");
    };
    return o;
  }

  std::unique_ptr<credential::credtest::TestAuthority> ca_;
  credential::Holder client_, worker_;
  std::shared_ptr<farmclient::Client> farm_;
  config::API api_;
};

TEST_F(SessionHubStart, NoFarmOrNoCredentialHolderOpensNothingAndSaysNothing) {
  Logged log;
  // Either one missing means the server isn't joined, which is a normal state and so leaves the
  // log empty.
  EXPECT_EQ(StartSessionHub(base::Context::Background(), nullptr, &client_, api_), nullptr);
  EXPECT_EQ(StartSessionHub(base::Context::Background(), farm_.get(), nullptr, api_), nullptr);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(SessionHubStart, HandshakesFailUntilTheServerHoldsACredential) {
  // An empty holder isn't a missing one: the hub opens its port all the same.
  credential::Holder holder;
  auto port = StartSessionHub(base::Context::Background(), farm_.get(), &holder, api_);
  ASSERT_NE(port, nullptr);
  auto tls = credential::LinkTLS(worker_, "kavrin");
  ASSERT_TRUE(tls.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  // Dials afresh on every call, so the second attempt meets whatever credential the holder has by
  // then.
  auto shake = [&]() -> base::Status {
    auto raw = base::net::Dial(ctx, port->Addr());
    if (!raw) return raw.error();
    auto conn = credential::LinkHandshake(ctx, std::move(*raw), *tls);
    if (!conn) return conn.error();
    (*conn)->Close();
    return {};
  };
  // The worker sees only the hub's alert; the hub has no certificate to offer.
  EXPECT_FALSE(shake().has_value());
  // Filled while the hub is running; the next handshake succeeds without a restart.
  holder.Set(client_.Get());
  auto joined = shake();
  EXPECT_TRUE(joined.has_value()) << joined.error().Message();
}

TEST_F(SessionHubStart, PortInUseIsLoggedAndStartsNothing) {
  // Stays open for the whole test, which keeps the port occupied.
  auto taken = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  api_.salverin_link_addr = (*taken)->Addr();
  // This flag rules out the move to a free port, so the bind error ends the start.
  api_.salverin_link_addr_set = true;
  Logged log;
  EXPECT_EQ(StartSessionHub(base::Context::Background(), farm_.get(), &client_, api_), nullptr);
  EXPECT_NE(log.Text().find("session hub not started; Salverin workers cannot reach Kavrin"),
            std::string::npos)
      << log.Text();
}

// Without an address of its own choosing, a server whose usual hub port another server on the
// computer holds takes a free one and tells the coordinator that port.
TEST_F(SessionHubStart, UsualPortTakenTakesAnotherAndTellsIt) {
  auto taken = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string usual = (*taken)->Addr();
  const std::string usual_port = usual.substr(usual.rfind(':') + 1);
  api_.salverin_link_addr = usual;
  // The URL has to name the usual port, otherwise LinkURLFor would leave it alone and the new port
  // wouldn't be told.
  api_.salverin_link_url = "https://box.lan:" + usual_port;
  Logged log;
  // The registrar is called inside StartSessionHub on this thread, so told can be read without a
  // lock afterwards.
  std::string told;
  auto port = StartSessionHub(base::Context::Background(), farm_.get(), &client_, api_,
                              [&](const base::Context&, std::string endpoint) { told = endpoint; });
  ASSERT_NE(port, nullptr) << log.Text();
  EXPECT_NE(port->Addr(), usual);
  // rfind from position 0 is a prefix test: the port changed but the host did not.
  EXPECT_EQ(port->Addr().rfind("127.0.0.1:", 0), 0u) << port->Addr();
  const std::string bound_port = port->Addr().substr(port->Addr().rfind(':') + 1);
  EXPECT_EQ(told, "https://box.lan:" + bound_port);
  EXPECT_NE(log.Text().find("the session hub's usual port is taken; it listens on another one"),
            std::string::npos)
      << log.Text();
}

// On its default the hub listens only where the farm's workers are told to reach it.
TEST(SessionHubAddr, ListensWhereTheWorkersAreToldToReachIt) {
  struct Case {
    std::string addr;
    bool set;
    std::string url, want;
  };
  // The URL's port plays no part in the wanted address. The last row isn't marked as set, yet it
  // stands because it already names a host.
  const Case cases[] = {
      {":34201", false, "", "127.0.0.1:34201"},
      {":34201", false, "https://127.0.0.1:34201", "127.0.0.1:34201"},
      {":34201", false, "https://localhost:34201/", "127.0.0.1:34201"},
      {":34201", false, "https://192.168.1.20:34201", "192.168.1.20:34201"},
      {":34201", false, "https://[fd00::5]:34201", "[fd00::5]:34201"},
      {":34201", false, "https://192.168.1.20", "192.168.1.20:34201"},
      // A name may resolve to any of the computer's addresses.
      {":34201", false, "https://box.lan:34201", ":34201"},
      // An address the household chose stands.
      {":34201", true, "", ":34201"},
      {"0.0.0.0:34201", true, "https://127.0.0.1:34201", "0.0.0.0:34201"},
      {"127.0.0.1:0", false, "https://box.lan:1", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    config::API api;
    api.salverin_link_addr = c.addr;
    api.salverin_link_addr_set = c.set;
    api.salverin_link_url = c.url;
    EXPECT_EQ(SessionHubAddr(api), c.want) << c.addr << " " << c.url;
  }
}

TEST(LinkURLFor, FollowsTheHubOnlyFromTheUsualPort) {
  struct Case {
    std::string url, usual, bound, want;
  };
  // The second row keeps its trailing slash and the first gains none. The last row has no port to
  // compare, so it comes back as given.
  const std::vector<Case> cases = {
      {"https://box.lan:34201", ":34201", "[::]:40001", "https://box.lan:40001"},
      {"https://10.0.0.2:34201/", ":34201", "0.0.0.0:40001", "https://10.0.0.2:40001/"},
      {"https://[fd00::2]:34201", ":34201", "[::]:40001", "https://[fd00::2]:40001"},
      // The usual port was free.
      {"https://box.lan:34201", ":34201", "[::]:34201", "https://box.lan:34201"},
      // A forward on another port, or the scheme's own port, is the household's.
      {"https://router.example:443", ":34201", "[::]:40001", "https://router.example:443"},
      {"https://router.example", ":34201", "[::]:40001", "https://router.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LinkURLFor(c.url, c.usual, c.bound), c.want);
  }
}

TEST_F(SessionHubStart, WorkersLinkOverTheFarmCredentialsTLS) {
  std::string told;
  Logged log;
  api_.salverin_link_url = "https://kavrin.lan:34201/link";
  auto port = StartSessionHub(base::Context::Background(), farm_.get(), &client_, api_,
                              [&](const base::Context&, std::string endpoint) { told = endpoint; });
  ASSERT_NE(port, nullptr);
  // The configured port is 0 here, and 34201 in the URL doesn't match it, so the URL is told
  // unchanged although the bound port differs.
  EXPECT_EQ(told, "https://kavrin.lan:34201/link");
  EXPECT_NE(log.Text().find("session hub listening"), std::string::npos);

  salverin::media::sessionlink::Dialer dialer(WorkerLink(*port));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  std::thread run([&, ctx = ctx] { dialer.Run(ctx); });
  // A request to w1 needs its link, so the test waits for the worker to appear first.
  ASSERT_TRUE(port->Hub().Wait(ctx, "w1"));
  // The request travels back over the connection the worker opened and is answered by the handler
  // set in WorkerLink.
  auto resp = port->Hub().Client("w1").Get(ctx, "http://w1/sessions/v1/status");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->ReadBody().value_or(""), "linked");
  // Run returns once its context ends; without this the join would wait for the 30-second timeout.
  cancel();
  run.join();
}

TEST_F(SessionHubStart, TheEndOfTheRunClosesTheLinksAndThePort) {
  // The hub's run and the dialer's ctx are separate: stop() ends the hub while the dialer keeps
  // running, so the links must be closed from the hub's side.
  auto [run, stop] = base::WithCancel(base::Context::Background());
  auto port = StartSessionHub(run, farm_.get(), &client_, api_);
  ASSERT_NE(port, nullptr);
  salverin::media::sessionlink::Dialer dialer(WorkerLink(*port));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  std::thread dialing([&, ctx = ctx] { dialer.Run(ctx); });
  EXPECT_TRUE(port->Hub().Wait(ctx, "w1"));
  stop();
  bool closed = false;
  // Closing takes a moment, so both signs are polled together: no linked workers and a port that
  // refuses connections. The 60-second context bounds the wait.
  while (!closed && !ctx.Done()) {
    auto dialed = base::net::Dial(ctx, port->Addr());
    closed = port->Hub().Workers().empty() && !dialed.has_value();
    if (!closed) ctx.Sleep(20ms);
  }
  EXPECT_TRUE(closed);
  cancel();
  dialing.join();
}

TEST_F(SessionHubStart, OnlyWorkersTheFarmHonoursLink) {
  // The farm's record must carry the serial of the certificate the worker presents, so it is read
  // from the credential itself.
  std::string serial = worker_.Get()->Identity().serial;
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded);
    // Atomic because the hub's own threads may call the function below. It is declared before
    // port, so it outlives the threads that port joins.
    std::atomic<int> asked = 0;
    auto certificates =
        [&](const base::Context&) -> base::Result<std::vector<farmclient::CertificateRecord>> {
      asked++;
      // An empty list is a successful answer that knows no certificate, not a failure to ask.
      if (!recorded) return std::vector<farmclient::CertificateRecord>{};
      return std::vector<farmclient::CertificateRecord>{
          {serial, "worker", "w1", base::Clock::now() + 24h, std::nullopt}};
    };
    Logged log;
    auto port = StartSessionHub(base::Context::Background(), farm_.get(), &client_, api_, nullptr,
                                certificates);
    ASSERT_NE(port, nullptr);
    salverin::media::sessionlink::Dialer dialer(WorkerLink(*port));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    std::thread dialing([&, ctx = ctx] { dialer.Run(ctx); });
    if (recorded) {
      EXPECT_TRUE(port->Hub().Wait(ctx, "w1"));
    } else {
      // A refused worker never appears in the hub, so there is nothing to wait on; the logged
      // reason is polled for instead.
      while (log.Text().find("the farm has no record of this certificate") == std::string::npos &&
             !ctx.Done()) {
        ctx.Sleep(20ms);
      }
      EXPECT_NE(log.Text().find("the farm has no record of this certificate"), std::string::npos);
      EXPECT_TRUE(port->Hub().Workers().empty());
    }
    // Shows that the decision, either way, came after the farm's list was asked for.
    EXPECT_GE(asked.load(), 1);
    cancel();
    dialing.join();
  }
}

TEST_F(SessionHubStart, UnsetLinkURLIsWarnedAbout) {
  Logged log;
  bool told = false;
  // The fixture leaves the link URL empty, so the registrar given here must not be called, while
  // the hub still starts.
  auto port = StartSessionHub(base::Context::Background(), farm_.get(), &client_, api_,
                              [&](const base::Context&, std::string) { told = true; });
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(told);
  EXPECT_NE(log.Text().find("SALVERIN_LINK_URL is not set, so Salverin is not told where its "
                            "workers reach Kavrin"),
            std::string::npos);
}

}  // namespace
}  // namespace kavrin::startup

#include "kavrin/fleet/sessionhub/certificates.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/http/testing.h"
#include "base/log.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/credential/link.h"
#include "media/credential/testing.h"
#include "media/sessionlink/sessionlink.h"

namespace kavrin::sessionhub {
namespace {

namespace credential = salverin::media::credential;
using farmclient::CertificateRecord;
using namespace std::chrono_literals;

base::Context Ctx() { return base::Context::Background(); }

// The farm's certificate list as a test sets it, counting the times it is asked.
struct Farm {
  std::mutex mu;
  base::Result<std::vector<CertificateRecord>> answer = std::vector<CertificateRecord>{};
  int asked = 0;

  ListCertificates List() {
    return [this](const base::Context&) {
      std::lock_guard lock(mu);
      asked++;
      return answer;
    };
  }
  void Set(base::Result<std::vector<CertificateRecord>> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  int Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
};

CertificateRecord Worker(std::string serial, std::string name) {
  return {std::move(serial), "worker", std::move(name), base::Clock::now() + 24h, std::nullopt};
}

base::Error Refused(int code) {
  return base::Error::WithPayload("refused", farmclient::StatusError{code, "refused"});
}

TEST(FarmCertificates, DecidesFromTheFarmsRecords) {
  base::Time now = base::Clock::now();
  auto revoked = Worker("a1", "w1");
  revoked.revoked_at = now - 1s;
  auto revoked_later = Worker("a1", "w1");  // a renewed worker's predecessor, still honoured
  revoked_later.revoked_at = now + 24h;
  auto expired = Worker("a1", "w1");
  expired.expires_at = now - 1s;
  auto client = Worker("a1", "w1");
  client.role = "client";
  struct Case {
    std::string name;
    std::vector<CertificateRecord> records;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"live", {Worker("a1", "w1")}, ""},
      {"revoked from later on", {revoked_later}, ""},
      {"revoked", {revoked}, "the farm revoked this certificate"},
      {"expired", {expired}, "this certificate has expired"},
      {"another worker's",
       {Worker("a1", "w2")},
       R"(recorded this certificate for the worker "w2")"},
      {"a client's", {client}, R"(recorded this certificate for the client "w1")"},
      {"unknown", {Worker("b2", "w1")}, "the farm has no record of this certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm farm;
    farm.Set(c.records);
    FarmCertificates certs(farm.List());
    auto st = certs.Check(Ctx(), "a1", "w1");
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos) << st.error().Message();
    }
  }
}

TEST(FarmCertificates, AnUnknownCertificateAsksTheFarmAgainAtMostEveryRetry) {
  for (bool retry_due : {true, false}) {
    SCOPED_TRACE(retry_due);
    Farm farm;
    farm.Set(std::vector<CertificateRecord>{Worker("a1", "w1")});
    FarmCertificates certs(farm.List(), {.refresh = 1h, .retry = retry_due ? 0s : 1h, .stale = 2h});
    ASSERT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    EXPECT_EQ(farm.Asked(), 1);
    // A worker that joined since the list was read.
    farm.Set(std::vector<CertificateRecord>{Worker("a1", "w1"), Worker("b2", "w2")});
    EXPECT_EQ(certs.Check(Ctx(), "b2", "w2").has_value(), retry_due);
    EXPECT_EQ(farm.Asked(), retry_due ? 2 : 1);
    // A known certificate never asks before the refresh.
    ASSERT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    EXPECT_EQ(farm.Asked(), retry_due ? 2 : 1);
  }
}

TEST(FarmCertificates, AFarmThatCannotAnswer) {
  // Never answered: every link is refused, with the reason.
  {
    Farm farm;
    farm.Set(base::Error("connection refused"));
    FarmCertificates certs(farm.List());
    auto st = certs.Check(Ctx(), "a1", "w1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("connection refused"), std::string::npos);
  }
  // Answered once: the last list decides while it is not stale, and no link is closed.
  {
    Farm farm;
    farm.Set(std::vector<CertificateRecord>{Worker("a1", "w1")});
    FarmCertificates certs(farm.List(), {.refresh = 0s, .retry = 0s, .stale = 1h});
    ASSERT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    farm.Set(base::Error("connection refused"));
    EXPECT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    EXPECT_FALSE(certs.Check(Ctx(), "b2", "w2"));
    EXPECT_TRUE(certs.Revoked(Ctx()).empty());
  }
  {
    Farm farm;
    farm.Set(std::vector<CertificateRecord>{Worker("a1", "w1")});
    FarmCertificates certs(farm.List(), {.refresh = 0s, .retry = 0s, .stale = 0s});
    ASSERT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    farm.Set(base::Error("connection refused"));
    EXPECT_FALSE(certs.Check(Ctx(), "a1", "w1"));
  }
}

TEST(FarmCertificates, AFarmThatRefusesTheListLeavesLinksUncheckedAndSaysSoOnce) {
  for (int code : {401, 403}) {
    SCOPED_TRACE(code);
    std::mutex mu;
    std::string logged;
    base::log::SetSink([&](std::string_view line) {
      std::lock_guard lock(mu);
      logged += line;
    });
    Farm farm;
    farm.Set(Refused(code));
    FarmCertificates certs(farm.List(), {.refresh = 0s, .retry = 0s, .stale = 1h});
    EXPECT_TRUE(certs.Check(Ctx(), "a1", "w1"));
    EXPECT_TRUE(certs.Check(Ctx(), "b2", "w2"));
    base::log::SetSink(nullptr);
    const std::string warning = "session links are not checked against revoked certificates";
    auto first = logged.find(warning);
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(warning, first + 1), std::string::npos) << logged;
  }
}

TEST(FarmCertificates, RevokedNamesEachWorkerWhoseCertificateNoLongerCountsOnce) {
  Farm farm;
  farm.Set(
      std::vector<CertificateRecord>{Worker("a1", "w1"), Worker("a2", "w1"), Worker("b1", "w2")});
  FarmCertificates certs(farm.List(), {.refresh = 1h, .retry = 0s, .stale = 1h});
  ASSERT_TRUE(certs.Check(Ctx(), "a1", "w1"));
  ASSERT_TRUE(certs.Check(Ctx(), "a2", "w1"));
  ASSERT_TRUE(certs.Check(Ctx(), "b1", "w2"));
  EXPECT_TRUE(certs.Revoked(Ctx()).empty());
  auto revoked = Worker("a1", "w1");
  revoked.revoked_at = base::Clock::now() - 1s;
  // Both of w1's certificates went (one revoked, one removed); w2's stays.
  farm.Set(std::vector<CertificateRecord>{revoked, Worker("b1", "w2")});
  EXPECT_EQ(certs.Revoked(Ctx()), std::vector<std::string>{"w1"});
  EXPECT_TRUE(certs.Revoked(Ctx()).empty());
  EXPECT_FALSE(certs.Check(Ctx(), "a1", "w1"));
}

// A real hub behind the farm credential's TLS: a worker links only with a certificate the farm
// honours, and its links close once the farm revokes it.
TEST(FarmCertificates, TheHubRefusesAndDropsWorkersTheFarmRevoked) {
  auto ca = credential::credtest::TestAuthority::Make();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto client = (*ca)->NewMember("/OU=client/CN=kavrin");
  auto worker = (*ca)->NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(client.has_value() && worker.has_value());
  credential::Holder client_holder(client->cred);
  credential::Holder worker_holder(worker->cred);
  std::string serial = worker->cred->Identity().serial;
  auto hub_tls = credential::HubTLS(client_holder);
  auto link_tls = credential::LinkTLS(worker_holder, "kavrin");
  ASSERT_TRUE(hub_tls.has_value() && link_tls.has_value());

  Farm farm;  // knows no certificate yet
  auto certs = std::make_shared<FarmCertificates>(
      farm.List(), FarmCertificates::Options{.refresh = 1h, .retry = 0s, .stale = 1h});
  Hub hub(credential::HubAuthorizer(
      client_holder, [certs](const base::http::Request& r, const credential::Identity& id) {
        return certs->Check(r.Ctx(), id.serial, id.name);
      }));
  auto listener = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  base::net::ListenerPtr tls_listener =
      std::make_unique<base::http::testing_tls::TLSListener>(std::move(*listener), *hub_tls);
  base::http::Server server(hub.Handler());
  std::thread serving([&] { (void)server.Serve(*tls_listener); });

  salverin::media::sessionlink::DialerOptions o;
  o.url = "https://" + tls_listener->Addr() + "/link";
  o.name = "w1";
  o.links = 1;
  o.tls = *link_tls;
  o.handler = [](base::http::ResponseWriter& w, base::http::Request&) {
    base::http::WriteText(w, 200, "linked");
  };
  salverin::media::sessionlink::Dialer dialer(std::move(o));
  auto [ctx, cancel] = base::WithTimeout(Ctx(), 60s);
  std::thread dialing([&, ctx = ctx] { dialer.Run(ctx); });

  // Refused while the farm has no record of it.
  for (auto until = base::Clock::now() + 20s; farm.Asked() < 2 && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(farm.Asked(), 2);
  EXPECT_TRUE(hub.Workers().empty());

  // Recorded: the worker links.
  farm.Set(std::vector<CertificateRecord>{Worker(serial, "w1")});
  ASSERT_TRUE(hub.Wait(ctx, "w1"));
  auto resp = hub.Client("w1").Get(ctx, "http://w1/sessions/v1/status");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  // Revoked: its links close, and it cannot link again.
  auto revoked = Worker(serial, "w1");
  revoked.revoked_at = base::Clock::now() - 1s;
  farm.Set(std::vector<CertificateRecord>{revoked});
  std::mutex mu;
  std::string logged;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  auto refused_again = [&] {
    std::lock_guard lock(mu);
    return logged.find("the farm revoked this certificate") != std::string::npos;
  };
  for (const auto& name : certs->Revoked(ctx)) hub.CloseWorker(name);
  // The dialer links again after its delay, and is refused.
  for (auto until = base::Clock::now() + 30s; !refused_again() && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  base::log::SetSink(nullptr);
  EXPECT_TRUE(refused_again());
  EXPECT_TRUE(hub.Workers().empty());

  cancel();
  dialing.join();
  server.Close();
  serving.join();
}

}  // namespace
}  // namespace kavrin::sessionhub

/*
 * Runs joins, renewals and client start-up against a local test coordinator and checks the
 * resulting credential or exact error text, mostly together with the list of requests that
 * arrived. A FarmRoutes object built on a test authority supplies the answers, the Coordinator
 * hands them out and records what it saw, and a test swaps in its own answer function to force a
 * failure. Two authorities are shared by a suite: Ca() is the one a join expects and Other() plays
 * the foreign one. The order of calls is part of what is tested: the authority is fetched and
 * compared with the fingerprint first, and only then is the join key posted.
 */
#include "kavrin/fleet/farmclient/join.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "media/credential/testing.h"

namespace kavrin::farmclient::jointest {
namespace {

namespace http = base::http;
using credential::credtest::TestAuthority;
using nlohmann::json;
using testing::Coordinator;
using testing::FarmRoutes;
using testing::Reply;
using testing::Seen;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// The authorities live as long as the suite, so tests must leave them as they found them.
// RenewTest inherits the static set-up and tear-down, so googletest makes a fresh pair for that
// suite as well.
class JoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make("Farm CA");
    auto other = TestAuthority::Make("Another CA");
    // Stores both or neither, which is why SetUp needs to look at Ca() alone.
    if (ca && other) {
      Ca() = std::move(*ca);
      Other() = std::move(*other);
    }
  }
  static void TearDownTestSuite() {
    Ca().reset();
    Other().reset();
  }
  // A skip in SetUp keeps the test body from running, so the bodies may dereference Ca() and
  // Other() without a check.
  void SetUp() override {
    if (!Ca()) GTEST_SKIP() << "no test authority (is openssl installed?)";
  }
  static std::unique_ptr<TestAuthority>& Ca() {
    static std::unique_ptr<TestAuthority> ca;
    return ca;
  }
  static std::unique_ptr<TestAuthority>& Other() {
    static std::unique_ptr<TestAuthority> ca;
    return ca;
  }
  // The text has the form "sha256:" followed by lower-case hex digits; FailedJoins relies on that
  // seven-character prefix.
  static std::string Fingerprint() { return credential::Hash(Ca()->CAPEM()); }
  // Names are distinct within one test: join-1, join-2 and so on. googletest builds a new fixture
  // object for each test, so the counter starts again at 0 while the authority that gives the path
  // is shared by the suite.
  std::string NewFolder() { return Ca()->File("join-" + std::to_string(++folders_)); }

  int folders_ = 0;
};

// Flattens the requests to "METHOD path" in the recorded order, so that one comparison covers
// their number, order and targets.
std::vector<std::string> Calls(const Coordinator& coord) {
  std::vector<std::string> out;
  for (const Seen& s : coord.Requests()) out.push_back(s.method + " " + s.path);
  return out;
}

TEST_F(JoinTest, AWorkerJoinSavesAndLoadsAgain) {
  Coordinator coord;
  FarmRoutes farm(*Ca());
  farm.AddKey("k-worker", "worker");
  coord.SetAnswer(farm.Answer());
  Join join{.server = coord.Root(),
            .token = "k-worker",
            .ca_hash = Fingerprint(),
            .worker_id = "w1",
            .hostname = "host1"};
  auto cred = join.Run(Bg());
  ASSERT_TRUE(cred) << cred.error().Message();
  // The role comes from the key, registered above as "worker". That key was given no name, so the
  // name is the worker id sent with the join.
  EXPECT_EQ((*cred)->Identity().role, "worker");
  EXPECT_EQ((*cred)->Identity().name, "w1");
  EXPECT_EQ((*cred)->CAPEM(), Ca()->CAPEM());

  auto seen = coord.Requests();
  // This must be an ASSERT: seen[1] is indexed below and needs both requests to be there.
  ASSERT_EQ(Calls(coord),
            (std::vector<std::string>{"GET /salverin/v1/ca", "POST /salverin/v1/join"}));
  EXPECT_EQ(seen[1].content_type, "application/json");
  json body = json::parse(seen[1].body);
  EXPECT_EQ(body["token"], "k-worker");
  EXPECT_EQ(body["worker_id"], "w1");
  EXPECT_EQ(body["hostname"], "host1");
  EXPECT_TRUE(body["csr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  const std::string dir = NewFolder();
  ASSERT_TRUE(credential::Dir(dir).Save(**cred));
  // Loads through a second Dir object, so the comparisons rest on what was written to the folder.
  auto loaded = credential::Dir(dir).Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->CAPEM(), (*cred)->CAPEM());
  EXPECT_EQ((*loaded)->CertPEM(), (*cred)->CertPEM());
  EXPECT_EQ(*credential::EncodeKey((*loaded)->PrivateKey()),
            *credential::EncodeKey((*cred)->PrivateKey()));
  EXPECT_EQ((*loaded)->Identity().serial, (*cred)->Identity().serial);

  // The key was good for one join.
  auto again = join.Run(Bg());
  // The "join: " prefix places the refusal in the POST. A failure of the first call would start
  // with "fetch the authority: " instead.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "join: the join key is wrong, expired or cancelled (HTTP 403)");
}

TEST_F(JoinTest, TheServerAddressMayCarryTheAPIPrefixAndSlashes) {
  // Each form has to shrink to the same root. With "/salverin/v1/" left in place, the first call
  // would go to /salverin/v1/salverin/v1/ca and the list of calls would not match.
  for (std::string suffix : {"/", "///", "/salverin/v1", "/salverin/v1/"}) {
    SCOPED_TRACE(suffix);
    Coordinator coord;
    FarmRoutes farm(*Ca());
    farm.AddKey("k", "client", "kavrin");
    coord.SetAnswer(farm.Answer());
    auto cred =
        Join{.server = coord.Root() + suffix, .token = "k", .ca_hash = Fingerprint()}.Run(Bg());
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ((*cred)->Identity().role, "client");
    EXPECT_EQ((*cred)->Identity().name, "kavrin");
    EXPECT_EQ(Calls(coord),
              (std::vector<std::string>{"GET /salverin/v1/ca", "POST /salverin/v1/join"}));
    // Without a worker id or host name, neither member goes out.
    json body = json::parse(coord.Requests()[1].body);
    EXPECT_FALSE(body.contains("worker_id"));
    EXPECT_FALSE(body.contains("hostname"));
  }
}

TEST_F(JoinTest, FailedJoins) {
  const std::string lower = Fingerprint();
  // Position 7 is just after "sha256:", so the prefix stays in lower case and only the digits
  // change. The case built from it shows that the comparison is sensitive to case.
  const std::string upper = "sha256:" + base::text::ToUpperASCII(lower.substr(7));
  struct Case {
    std::string name;
    std::string token;
    std::string ca_hash;
    // Shapes the stand-in beyond the farm routes.
    std::function<void(FarmRoutes&)> setup;
    // Answers POST /join instead of the farm routes when set.
    Coordinator::Answer join_answer;
    // Answers every request instead of the farm routes when set.
    Coordinator::Answer any_answer;
    std::string want;
    // Whether the key was posted before the join failed. It is false when the fetch or the
    // fingerprint check fails, and true when the fault lies in the answer to the POST.
    bool want_post;
  };
  // An error in the coordinator's own JSON form: its "message" and the status both reach the
  // caller, as "... is not loaded (HTTP 503)".
  const Coordinator::Answer no_authority = [](http::ResponseWriter& w, const Seen&) {
    Reply(w, 503,
          R"({"error":{"code":"NO_AUTHORITY",)"
          R"("message":"Salverin's certificate authority is not loaded"}})");
  };
  // This body is not JSON, so no message can be taken from it and the error is left with the
  // status alone.
  const Coordinator::Answer bare_502 = [](http::ResponseWriter& w, const Seen&) {
    w.WriteHeader(502);
    (void)w.Write("Bad Gateway");
  };
  const std::string other = credential::Hash(Other()->CAPEM());
  // In the case where the authority changes, AnswerAuthority affects the join answer but not the
  // GET. If the GET gave the other authority too, the fingerprint check would fail first and no
  // POST would be seen.
  const Case cases[] = {
      {"fingerprint in upper case", "k", upper, nullptr, nullptr, nullptr,
       "the server's authority is " + lower + ", not the " + upper + " in the join command", false},
      {"authority of another coordinator", "k", other, nullptr, nullptr, nullptr,
       "the server's authority is " + lower + ", not the " + other + " in the join command", false},
      {"wrong key", "nope", lower, nullptr, nullptr, nullptr,
       "join: the join key is wrong, expired or cancelled (HTTP 403)", true},
      {"bare 502 from a proxy", "k", lower, nullptr, bare_502, nullptr, "join: HTTP 502", true},
      {"authority changed between the calls", "k", lower,
       [](FarmRoutes& f) { f.AnswerAuthority(Other()->CAPEM()); }, nullptr, nullptr,
       "join: the server answered with a different authority", true},
      {"authority not loaded", "k", lower, nullptr, nullptr, no_authority,
       "fetch the authority: Salverin's certificate authority is not loaded (HTTP 503)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    FarmRoutes farm(*Ca());
    farm.AddKey("k", "client", "kavrin");
    if (c.setup) c.setup(farm);
    // The order of the tests sets the precedence: any_answer wins over join_answer, and the farm
    // routes answer what is left. With only join_answer set, the GET still succeeds, so the
    // failure comes from the POST.
    coord.SetAnswer([&, routes = farm.Answer()](http::ResponseWriter& w, const Seen& s) {
      if (c.any_answer) return c.any_answer(w, s);
      if (c.join_answer && s.method == "POST") return c.join_answer(w, s);
      routes(w, s);
    });
    auto cred = Join{.server = coord.Root(), .token = c.token, .ca_hash = c.ca_hash}.Run(Bg());
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().Message(), c.want);
    std::vector<std::string> want_calls = {"GET /salverin/v1/ca"};
    if (c.want_post) want_calls.push_back("POST /salverin/v1/join");
    EXPECT_EQ(Calls(coord), want_calls);
  }
}

TEST_F(JoinTest, AnOversizedAnswerIsCutAndFailsToDecode) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen&) {
    // The value alone fills kAnswerLimit, so the JSON around it pushes the body over the limit and
    // the cut loses the closing quote and brace. Were the answer read whole, it would decode and
    // fail on the fingerprint instead.
    std::string pem(kAnswerLimit, 'A');
    http::WriteJSON(w, 200, {{"ca_pem", pem}});
  });
  auto cred = Join{.server = coord.Root(), .token = "k", .ca_hash = Fingerprint()}.Run(Bg());
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Message(), "fetch the authority: decode the answer: not JSON");
}

TEST_F(JoinTest, PlainHttpReachesOnlyThisMachine) {
  struct Case {
    std::string server;
    std::string want;
  };
  // No coordinator is started, because the address itself is refused. The second case also shows
  // that the message quotes the address after the API prefix was taken off.
  const Case cases[] = {
      {"http://192.0.2.1:9",
       "the Salverin address \"http://192.0.2.1:9\" uses plain http; a "
       "coordinator on another computer is reached over https"},
      {"http://farm.example/salverin/v1",
       "the Salverin address \"http://farm.example\" uses "
       "plain http; a coordinator on another computer is "
       "reached over https"},
      {"ftp://farm.example",
       "the Salverin address \"ftp://farm.example\" is not an http or "
       "https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto cred = Join{.server = c.server, .token = "k", .ca_hash = Fingerprint()}.Run(Bg());
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().Message(), c.want);
  }
}

// On the first call the client does not hold the authority yet, so the GET succeeds even with a
// foreign certificate, and the fingerprint decides whether the fetched authority is the right one.
// The POST then demands a server certificate from that authority.
TEST_F(JoinTest, OverHttpsTheKeyGoesOnlyToACoordinatorOfTheCheckedAuthority) {
  auto farm_tls = testing::FarmServerTLS(*Ca());
  ASSERT_TRUE(farm_tls) << farm_tls.error().Message();
  auto foreign = base::net::TLSConfig::NewServer(
      base::net::TLSOptions{.certificate = http::testing_tls::SelfSigned()});
  ASSERT_TRUE(foreign);
  struct Case {
    std::string name;
    std::shared_ptr<const base::net::TLSConfig> server;
    bool want_ok;
  };
  const Case cases[] = {
      {"certificate of the farm authority", *farm_tls, true},
      // Someone in the middle who relays the right authority but cannot show its certificate.
      {"certificate of someone else", *foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord(c.server);
    FarmRoutes farm(*Ca());
    farm.AddKey("k", "client", "kavrin");
    coord.SetAnswer(farm.Answer());
    auto cred = Join{.server = coord.Root(), .token = "k", .ca_hash = Fingerprint()}.Run(Bg());
    EXPECT_EQ(cred.has_value(), c.want_ok) << (cred ? "" : cred.error().Message());
    if (c.want_ok) {
      EXPECT_EQ(Calls(coord),
                (std::vector<std::string>{"GET /salverin/v1/ca", "POST /salverin/v1/join"}));
    } else {
      // The prefix shows that the second call failed, and the coordinator has no record of it: the
      // connection was refused before the request with the key went out.
      EXPECT_TRUE(cred.error().Message().starts_with("join: ")) << cred.error().Message();
      EXPECT_EQ(Calls(coord), std::vector<std::string>{"GET /salverin/v1/ca"});
    }
  }
}

// ---- renewal ----

class RenewTest : public JoinTest {
 protected:
  // A member of the suite's authority, half way through its 30 days.
  credential::CredentialPtr Member(const std::string& subject) {
    // ASSERT macros work only in functions that return void, so a failure is recorded with EXPECT
    // and null is returned. Callers must assert on the result before using it.
    auto m = Ca()->NewMember(subject);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->cred : nullptr;
  }
};

TEST_F(RenewTest, ARenewalIsSignedWithTheCurrentCertificateAndMakesANewKey) {
  credential::CredentialPtr old = Member("/OU=client/CN=kavrin");
  ASSERT_TRUE(old);
  Coordinator coord;
  // Has the coordinator check requests against this authority; the caller and verify_error read
  // below come from that check.
  coord.Verify(Ca()->CAPEM(), nullptr);
  FarmRoutes farm(*Ca());
  coord.SetAnswer(farm.Answer());

  // The API address with a trailing slash is accepted here, and the next test passes the bare
  // root; both lead to the same path.
  auto renewed = Renew(Bg(), nullptr, coord.API() + "/", old);
  ASSERT_TRUE(renewed) << renewed.error().Message();

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /salverin/v1/certificates/renew");
  EXPECT_TRUE(seen[0].authorization.starts_with("Salverin ")) << seen[0].authorization;
  EXPECT_EQ(seen[0].caller, "client/kavrin") << seen[0].verify_error;

  EXPECT_EQ((*renewed)->Identity().role, "client");
  EXPECT_EQ((*renewed)->Identity().name, "kavrin");
  EXPECT_NE((*renewed)->Identity().serial, old->Identity().serial);
  EXPECT_NE(*credential::EncodeKey((*renewed)->PrivateKey()),
            *credential::EncodeKey(old->PrivateKey()));
  EXPECT_EQ((*renewed)->CAPEM(), old->CAPEM());
  // Checks against the pool of the old credential on purpose: the new credential's own pool would
  // also accept a certificate from an authority that came with the answer.
  EXPECT_TRUE(credential::Verify((*renewed)->Certificate(), old->Pool(), base::Now()));
}

TEST_F(RenewTest, TheAuthorityOfARenewalStaysTheCurrentOne) {
  credential::CredentialPtr old = Member("/OU=client/CN=kavrin");
  ASSERT_TRUE(old);
  struct Case {
    std::string name;
    TestAuthority* issuer;  // signs the new certificate
    std::string answered;   // the answer's "ca_pem"
    std::string want_err;   // empty: renewed, with the current authority kept
  };
  // The issuer of the new certificate decides, not the "ca_pem" beside it. The bundle and the
  // blank text are both ignored because Ca() signed the certificate; the last case fails because
  // Other() did.
  const Case cases[] = {
      {"the same authority again", Ca().get(), Ca()->CAPEM(), ""},
      {"another bundle, certificate of the current authority", Ca().get(),
       Ca()->CAPEM() + Other()->CAPEM(), ""},
      {"a blank authority, certificate of the current one", Ca().get(), " ", ""},
      {"another authority and its certificate", Other().get(), Other()->CAPEM(),
       "renew: the server answered with a different authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.Verify(Ca()->CAPEM(), nullptr);
    FarmRoutes farm(*c.issuer);
    farm.AnswerAuthority(c.answered);
    coord.SetAnswer(farm.Answer());
    auto renewed = Renew(Bg(), nullptr, coord.Root(), old);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(renewed);
      EXPECT_EQ(renewed.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(renewed) << renewed.error().Message();
    // Holds for the bundle case too: a renewal cannot add a second authority to the one already
    // held.
    EXPECT_EQ((*renewed)->CAPEM(), Ca()->CAPEM());
  }
}

TEST_F(RenewTest, ARefusedRenewalLeavesTheHeldAndSavedCertificate) {
  auto member = Ca()->NewMember("/OU=client/CN=kavrin");
  ASSERT_TRUE(member) << member.error().Message();
  const std::string dir = NewFolder();
  ASSERT_TRUE(credential::Dir(dir).Save(*member->cred));
  const credential::CredentialPtr old = member->cred;
  // The member is at day 15 of its 30 days by the real clock. Moving both the client and the
  // coordinator to day 21 makes the renewal due while the old certificate is still valid.
  const base::Time due = old->Certificate().NotBefore() + 21 * 24h;
  Coordinator coord;
  coord.Verify(Ca()->CAPEM(), [due] { return due; });
  FarmRoutes other(*Other());  // issues under another authority, and says so
  other.AnswerAuthority(Other()->CAPEM());
  coord.SetAnswer(other.Answer());
  auto client = Open(coord.API(), dir, Options{.now = [due] { return due; }});
  ASSERT_TRUE(client && *client);

  (*client)->RenewIfDue(Bg(), dir);

  // Proves that a renewal was really attempted. Without it, the unchanged certificates below would
  // also fit a client that did nothing.
  ASSERT_EQ(coord.Requests().size(), 1u);
  EXPECT_EQ(coord.Requests()[0].caller, "client/kavrin") << coord.Requests()[0].verify_error;
  // The credential in memory and the one in the folder are separate copies, so each is compared
  // with the old one.
  EXPECT_EQ((*client)->CredentialHolder()->Get()->CertPEM(), old->CertPEM());
  auto saved = credential::Dir(dir).Load();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ((*saved)->CertPEM(), old->CertPEM());
  EXPECT_EQ((*saved)->CAPEM(), old->CAPEM());
}

// ---- the server's start-up ----

TEST_F(JoinTest, NoUnsignedCallsToACoordinatorOnAnotherComputer) {
  auto member = Ca()->NewMember("/OU=client/CN=kavrin");
  ASSERT_TRUE(member) << member.error().Message();
  const std::string joined = NewFolder();
  ASSERT_TRUE(credential::Dir(joined).Save(*member->cred));
  // Nothing is saved under this name, so it stands for a server that never joined.
  const std::string never = NewFolder();
  struct Case {
    std::string api;
    std::string dir;
    bool want_client;
  };
  const Case cases[] = {
      {"https://farm.lan:8443/salverin/v1", joined, true},
      {"https://farm.lan:8443/salverin/v1", never, false},
      {"https://farm.lan:8443/salverin/v1", "", false},
      // The built-in coordinator on this machine is called before it issued the certificate.
      {"http://127.0.0.1:9/salverin/v1", never, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api + " " + c.dir);
    // No coordinator runs in this test, yet two cases succeed, so Open decides from the address
    // and the folder without needing an answer.
    auto client = Open(c.api, c.dir);
    if (c.want_client) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_TRUE(*client);
      continue;
    }
    ASSERT_FALSE(client);
    // Code should recognise this state by ErrNotJoined. Only the start of the message is fixed
    // here, so more text may follow it.
    EXPECT_TRUE(base::Is(client.error(), ErrNotJoined)) << client.error().Message();
    EXPECT_TRUE(client.error().Message().starts_with(
        "this server has not joined Salverin: farm features stay off until `kavrin salverin "
        "join`"))
        << client.error().Message();
  }
}

}  // namespace
}  // namespace kavrin::farmclient::jointest

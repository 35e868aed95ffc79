/*
 * Sends requests through a Transport to a loopback echo server and checks the Authorization header
 * that arrives. The server's JSON answer is the evidence: the signing tests build a Call from it,
 * or from the values they expect, and verify the token against the test authority's certificate.
 * The authority and its two credentials are made once for the suite, while every test gets its own
 * server. A fixed clock taken from the certificate drives both signing and verification.
 */
#include "media/credential/transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "media/credential/testing.h"
#include "media/credential/token.h"

namespace salverin::media::credential {
namespace {

using credtest::TestAuthority;

// A loopback server that answers every request with what it received, closed at the end of
// the test.
class EchoServer {
 public:
  EchoServer()
      : server_([](base::http::ResponseWriter& w, base::http::Request& r) {
          auto body = base::http::ReadAll(*r.body, 1 << 20);
          base::http::WriteJSON(w, 200,
                                {{"has_authorization", r.header.Has("Authorization")},
                                 {"authorization", r.header.Get("Authorization")},
                                 {"method", r.method},
                                 {"path", r.url.path},
                                 {"raw_query", r.url.raw_query},
                                 {"body", body ? *body : "<unreadable>"}});
        }) {
    // Port 0 lets the system pick a free port, and Addr() then gives the real one. The socket
    // listens from here on, so a request sent before the thread reaches Serve waits instead of
    // being refused.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
  }
  // Makes Serve return. The thread takes no stop token, so without this its join would wait
  // forever.
  ~EchoServer() { server_.Close(); }
  const std::string& Url() const { return url_; }

 private:
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// A request as a caller builds it.
base::http::Request MakeRequest(const std::string& url, std::string method,
                                std::optional<std::string> body) {
  base::http::Request req;
  req.method = std::move(method);
  req.url = *base::http::ParseURL(url);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Trace", "t1");
  if (body) {
    // The length must be read before the next line moves the string out.
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<base::http::StringReader>(std::move(*body));
  }
  return req;
}

// Uses EXPECT because ASSERT works only in functions that return void. After a failed round trip
// the result is a null JSON value and the caller carries on.
nlohmann::json Send(RoundTripper& rt, base::http::Request& req) {
  auto resp = rt.RoundTrip(base::Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  auto body = resp->ReadBody();
  EXPECT_TRUE(body);
  return nlohmann::json::parse(*body);
}

class SigningTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make();
    if (!ca) return;
    auto w1 = (*ca)->NewMember("/OU=worker/CN=w1");
    auto w2 = (*ca)->NewMember("/OU=worker/CN=w2");
    if (!w1 || !w2) return;
    // Set only once both members exist, so a non-null ca_ stands for the credentials too and SetUp
    // has one thing to check.
    ca_ = std::move(*ca);
    w1_ = w1->cred;
    w2_ = w2->cred;
  }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    if (!ca_) GTEST_SKIP() << "no test authority (is openssl installed?)";
  }
  static std::unique_ptr<TestAuthority> ca_;
  static CredentialPtr w1_;
  static CredentialPtr w2_;
  EchoServer server_;
};
std::unique_ptr<TestAuthority> SigningTransportTest::ca_;
CredentialPtr SigningTransportTest::w1_;
CredentialPtr SigningTransportTest::w2_;

TEST_F(SigningTransportTest, EmptyHolderSendsTheRequestUnsigned) {
  auto holder = std::make_shared<Holder>();
  Transport transport(holder);
  auto req = MakeRequest(server_.Url() + "/salverin/v1/tasks/claim", "POST", "{}");
  nlohmann::json got = Send(transport, req);
  EXPECT_EQ(got["has_authorization"], false) << got;
  EXPECT_EQ(got["body"], "{}");
}

TEST_F(SigningTransportTest, HeldCredentialSignsACopyOfTheCall) {
  auto holder = std::make_shared<Holder>(w1_);
  // One hour after the certificate becomes valid, so the result does not depend on the machine's
  // clock.
  base::Time now = w1_->Certificate().NotBefore() + std::chrono::hours(1);
  Transport transport(holder, nullptr, [now] { return now; });
  const std::string body = R"({"progress":0.5})";
  auto req =
      MakeRequest(server_.Url() + "/salverin/v1/tasks/t%201/progress?wait=1&x=%2F", "POST", body);
  req.header.Set("Authorization", "Bearer caller's own");
  // Copied after the caller's own Authorization is set, so the comparison below also shows that
  // signing replaced that header on the wire and not in req.
  const base::http::Header before = req.header;
  const base::http::URL url_before = req.url;

  nlohmann::json got = Send(transport, req);
  std::string auth = got["authorization"];
  EXPECT_TRUE(auth.starts_with("Salverin ")) << auth;
  EXPECT_EQ(got["body"], body);

  // The receiver's check passes for exactly what arrived, and names the signer.
  auto token = FromHeader(auth);
  ASSERT_TRUE(token);
  auto pool = Pool(ca_->CAPEM());
  ASSERT_TRUE(pool);
  Verifier verifier(*pool);
  const std::string method = got["method"], path = got["path"], query = got["raw_query"],
                    received = got["body"];
  // The path arrives decoded (%20 is a space) while the query keeps its %2F. The signer must have
  // used the same forms, or the check below fails.
  EXPECT_EQ(path, "/salverin/v1/tasks/t 1/progress");
  EXPECT_EQ(query, "wait=1&x=%2F");
  const Call arrived{method, path, query, received};
  auto id = verifier.Verify(*token, arrived, now);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->name, "w1");

  // The caller's request is as it was.
  EXPECT_EQ(req.header.Entries(), before.Entries());
  EXPECT_EQ(req.url.String(), url_before.String());
  EXPECT_EQ(req.method, "POST");

  // A credential swapped in signs the very next request.
  holder->Set(w2_);
  // The same Transport is used, which shows that it reads the shared holder at each request and
  // does not keep the credential it began with.
  auto next = MakeRequest(server_.Url() + "/salverin/v1/workers/w2/heartbeat", "POST", "{}");
  got = Send(transport, next);
  token = FromHeader(got["authorization"].get<std::string>());
  ASSERT_TRUE(token);
  auto v =
      VerifyToken(*token, *pool, Call{"POST", "/salverin/v1/workers/w2/heartbeat", "", "{}"}, now);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->identity.name, "w2");
}

TEST_F(SigningTransportTest, RequestWithoutBodyIsSignedWithoutBodyDigest) {
  auto holder = std::make_shared<Holder>(w1_);
  base::Time now = w1_->Certificate().NotBefore() + std::chrono::hours(1);
  Transport transport(holder, nullptr, [now] { return now; });
  // No reader is attached to this request. The Call it is checked against gives the missing body
  // as an empty string.
  auto req = MakeRequest(server_.Url() + "/salverin/v1/config", "GET", std::nullopt);
  nlohmann::json got = Send(transport, req);
  auto token = FromHeader(got["authorization"].get<std::string>());
  ASSERT_TRUE(token);
  auto pool = Pool(ca_->CAPEM());
  ASSERT_TRUE(pool);
  EXPECT_TRUE(VerifyToken(*token, *pool, Call{"GET", "/salverin/v1/config", "", ""}, now));
}

}  // namespace
}  // namespace salverin::media::credential

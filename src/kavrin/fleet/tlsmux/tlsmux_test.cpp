/*
 * Runs a real HTTP server behind the listener on a loopback port and checks what plain, TLS,
 * silent and misbehaving clients get from it. Start builds an authority, a TLS configuration, the
 * listener and a serving thread, Get sends one request to that port, and TearDown takes it all
 * apart. The handler answers with the kind of connection and the verified client name, so a test
 * reads from the body how the server saw the connection. The last test needs no server and drives
 * a listener directly.
 */
#include "kavrin/fleet/tlsmux/tlsmux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "kavrin/fleet/pki/pki.h"

namespace kavrin::tlsmux {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
namespace net = base::net;

// The process id keeps parallel runs apart, and leftovers under the same name are deleted first.
// The path is returned without being created.
std::string TempDir(const std::string& name) {
  auto d =
      std::filesystem::temp_directory_path() / ("tlsmux-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(d);
  return d.string();
}

// A node certificate signed by the authority.
net::Certificate NodeCert(const pki::Authority& a, const std::string& name) {
  // The key is made here and the authority sees only its signing request, so the returned pair is
  // the signed certificate with its matching private key.
  auto key = pki::NewKey();
  auto s = a.Sign(*pki::CSR(*key, name), name);
  return {s->cert_pem, *pki::EncodeKey(*key)};
}

// A test calls Start before it uses addr_, port_ or authority_, which are empty until then.
class OnePort : public testing::Test {
 protected:
  void Start(std::optional<net::Certificate> user, base::Duration first_byte = 10s) {
    dir_ = TempDir(testing::UnitTest::GetInstance()->current_test_info()->name());
    auto a = pki::Load(dir_ + "/pki");
    ASSERT_TRUE(a.has_value());
    authority_ = std::move(*a);
    auto cfg = authority_.ServerTLSFor(user);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->Addr();
    port_ = addr_.substr(addr_.rfind(':') + 1);
    mux_ = Listener::New(std::move(*l), *cfg, first_byte);
    server_ = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request& r) {
      std::string who = "anonymous";
      // A TLS client that showed no certificate has an empty chain and stays "anonymous".
      // Otherwise the front of the chain is the client's own certificate, so node-7 is answered
      // "tls node-7".
      if (r.tls && !r.tls->verified_chain.empty()) {
        who = net::ParseCertDER(r.tls->verified_chain.front())->common_name;
      }
      http::WriteText(w, 200, std::string(r.tls ? "tls " : "plain ") + who);
    });
    serve_ = std::thread([this] { (void)server_->Serve(*mux_); });
  }
  void TearDown() override {
    // Closing the server is what lets Serve return, so it comes before the join. The listener goes
    // after the join because the thread uses it by reference. Both checks also cover a Start that
    // stopped at a failed assertion, before the server or thread existed.
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
    mux_.reset();
    std::filesystem::remove_all(dir_);
  }

  // GET /x over a client that dials our port whatever the URL's host.
  base::Result<std::string> Get(const std::string& url, std::shared_ptr<const net::TLSConfig> tls) {
    http::ClientOptions o;
    o.tls = std::move(tls);
    std::string addr = addr_;
    // The address the client asks for is ignored, so a URL with the host "kavrin" needs no name
    // lookup.
    o.dial = [addr](const base::Context& ctx, std::string_view) {
      return net::Dial(ctx, addr, 5s);
    };
    http::Client c(o);
    auto r = c.Get(base::Context::Background(), url);
    if (!r) return r.error();
    // The status is not looked at: an error answer's body comes back as a value too, and only a
    // failed request is an error.
    return r->ReadBody();
  }

  std::string dir_, addr_, port_;
  pki::Authority authority_;
  std::unique_ptr<Listener> mux_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
};

// A client certificate is optional on this port: the second client has none and is still served,
// while the third is known by its certificate's common name.
TEST_F(OnePort, PlainAndTLSReachTheSameHandler) {
  Start(std::nullopt);
  EXPECT_EQ(Get("http://127.0.0.1:" + port_ + "/x", nullptr).value_or("fail"), "plain anonymous");
  auto anon = pki::ClientTLS(authority_.ca_pem, std::nullopt);
  EXPECT_EQ(Get("https://kavrin:" + port_ + "/x", *anon).value_or("fail"), "tls anonymous");
  auto node = pki::ClientTLS(authority_.ca_pem, NodeCert(authority_, "node-7"));
  EXPECT_EQ(Get("https://kavrin:" + port_ + "/x", *node).value_or("fail"), "tls node-7");
}

TEST_F(OnePort, UnrelatedClientCertificateIsRefused) {
  Start(std::nullopt);
  std::string sdir = TempDir("stranger");
  auto stranger = pki::Load(sdir + "/pki");
  // The stranger's files can go at once: the loaded authority still signs the intruder's
  // certificate below.
  std::filesystem::remove_all(sdir);
  ASSERT_TRUE(stranger.has_value());
  auto cfg = pki::ClientTLS(authority_.ca_pem, NodeCert(*stranger, "intruder"));
  auto r = Get("https://kavrin:" + port_ + "/x", *cfg);
  // A failed request and any other body both pass. What must not happen is that the handler sees
  // the intruder's name as verified.
  EXPECT_FALSE(r.has_value() && *r == "tls intruder");
}

TEST_F(OnePort, OtherNamesGetTheUserCertificateAndNoClientCheck) {
  // The user's own certificate: here from a second authority, named "kavrin" as well, so the
  // client can tell which one it got by the roots it trusts.
  std::string udir = TempDir("user");
  auto user_ca = pki::Load(udir + "/pki");
  std::filesystem::remove_all(udir);
  ASSERT_TRUE(user_ca.has_value());
  // The second authority's server certificate plays the user's certificate, next to the internal
  // one from authority_.
  Start(user_ca->server);
  auto trusts_user = net::TLSConfig::NewClient({.certificate = NodeCert(authority_, "node-1"),
                                                .roots_pem = user_ca->ca_pem,
                                                .server_name = "kavrin"});
  // With the name "kavrin" the internal certificate is used: the user's roots refuse it.
  EXPECT_FALSE(Get("https://kavrin:" + port_ + "/x", *trusts_user).has_value());
  // By any other name, the user's certificate comes back and the client certificate is not
  // asked for.
  auto browser = net::TLSConfig::NewClient({.certificate = NodeCert(authority_, "node-1"),
                                            .roots_pem = user_ca->ca_pem,
                                            .insecure_skip_verify = true});
  // Get hides the connection, so this one is dialled by hand to choose the server name and to look
  // at the certificate that came back.
  auto conn = net::Dial(base::Context::Background(), addr_, 5s);
  ASSERT_TRUE(conn.has_value());
  auto tls = net::TLSClient(std::move(*conn), *browser, "media.example");
  ASSERT_TRUE(tls->Handshake(base::Context::Background()).has_value());
  auto leaf = net::ParseCertDER(tls->TLS()->peer_certificates.front());
  auto user_leaf = net::ParseCertDER(net::CertsFromPEM(user_ca->server.cert_pem).front());
  // The serial number tells which certificate was served, since both authorities use the name
  // "kavrin".
  EXPECT_EQ(leaf->serial_hex, user_leaf->serial_hex);
  ASSERT_TRUE(tls->Write("GET /x HTTP/1.1\r\nHost: media.example\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[512];
  while (auto n = tls->Read(buf)) got.append(buf, *n);
  // The client holds node-1's certificate, yet the handler sees no verified chain, which shows
  // that it was not asked for under this name.
  EXPECT_NE(got.find("tls anonymous"), std::string::npos) << got;
}

TEST_F(OnePort, SilentClientIsDroppedWithoutBlockingOthers) {
  Start(std::nullopt, 300ms);
  auto silent = net::Dial(base::Context::Background(), addr_, 5s);
  ASSERT_TRUE(silent.has_value());
  // The silent connection is still open here, so this answer shows that it holds up nobody else.
  EXPECT_EQ(Get("http://127.0.0.1:" + port_ + "/x", nullptr).value_or("fail"), "plain anonymous");
  (*silent)->SetReadDeadline(base::Clock::now() + 5s);
  char b[1];
  auto n = (*silent)->Read(b);
  ASSERT_FALSE(n.has_value());
  // The read may wait 5 s, far longer than the server's 300 ms. A timeout would mean that the
  // client's own deadline ended the wait and the server had not dropped the connection.
  EXPECT_FALSE(base::Is(n.error(), net::ErrTimeout));
}

// Requests the server must refuse get their answer on either kind of connection, and the port
// goes on serving.
TEST_F(OnePort, BadRequestsAreAnsweredOnBothKinds) {
  Start(std::nullopt);
  const std::string big(70000, 'a');
  struct Case {
    std::string name, raw, status;
  } cases[] = {
      {"long value", "GET /x HTTP/1.1\r\nHost: k\r\nX-Long: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long cookie", "GET /x HTTP/1.1\r\nHost: k\r\nCookie: s=" + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long trailer",
       "POST /x HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"smuggled",
       "POST /x HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: k\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  auto anon = pki::ClientTLS(authority_.ca_pem, std::nullopt);
  ASSERT_TRUE(anon.has_value());
  for (bool tls : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (tls ? " over TLS" : " in plain"));
      auto c = net::Dial(base::Context::Background(), addr_, 5s);
      ASSERT_TRUE(c.has_value());
      net::ConnPtr conn = std::move(*c);
      if (tls) conn = net::TLSClient(std::move(conn), *anon, "kavrin");
      // Bounds the read loop below, which otherwise ends only when the connection does.
      conn->SetDeadline(base::Clock::now() + 10s);
      (void)conn->Write(tc.raw);
      std::string got;
      char buf[4096];
      while (auto n = conn->Read(buf)) got.append(buf, *n);
      // With no answer at all, got is empty and the comparison fails rather than throws.
      EXPECT_EQ(got.substr(0, got.find("\r\n")), tc.status);
      // The search starts at 1 to step over the first status line. A second one would mean that
      // bytes after the refused request, such as GET /smuggled, were answered as a request of
      // their own.
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
      // A fresh plain connection after each case shows that the refusal did not stop the server.
      EXPECT_EQ(Get("http://127.0.0.1:" + port_ + "/x", nullptr).value_or("fail"),
                "plain anonymous");
    }
  }
}

TEST(Listener, CloseUnblocksAccept) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // The null configuration is never used: it is handed on only with an accepted connection, and
  // nobody connects here.
  auto mux = Listener::New(std::move(*l), nullptr);
  std::thread closer([&] {
    // Gives Accept time to be waiting before Close is called from this other thread.
    std::this_thread::sleep_for(100ms);
    (void)mux->Close();
  });
  auto c = mux->Accept();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  closer.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), net::ErrClosed));
}

}  // namespace
}  // namespace kavrin::tlsmux

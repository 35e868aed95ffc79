/*
 * These tests run real loopback TLS handshakes between a worker's link end and a hub, and check
 * who each end accepts and with which error text. The fixture makes two authorities, so a test can
 * present a certificate from the one its peer does not trust. Certificates come either from the
 * openssl program through TestAuthority or from IssueCustom, which sets key usages and validity
 * dates. Handshake runs both ends and hands back a Shake, whose connections stay open so that a
 * test can read the peer certificates or pass the TLS state to a HubAuthorizer.
 */
#include "media/credential/link.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "media/credential/testing.h"

namespace salverin::media::credential {
namespace {

using credtest::TestAuthority;
using TLSConfigPtr = std::shared_ptr<const base::net::TLSConfig>;

// What the coordinator's authority puts into a member certificate, made here with its key:
// extended key usages and validity dates that the test authority's x509 command does not set.
struct CustomCert {
  // The role becomes the subject's OU and the name its CN, so {"worker", "w1"} stands for the same
  // subject as "/OU=worker/CN=w1" given to NewMember.
  std::string role;
  std::string name;
  std::string usages;  // "clientAuth", "clientAuth,serverAuth"; empty: none
  // Both dates are offsets from the moment of issue: the defaults run from one hour ago to one day
  // ahead. An expired certificate needs both moved back, such as -7200 and -3600, so that the end
  // still follows the start.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{86400};
};

// Builds the certificate field by field with OpenSSL, signs it with the key read from the
// authority's folder, and passes it as PEM through Credential::New like any other member.
base::Result<CredentialPtr> IssueCustom(const TestAuthority& ca, const CustomCert& spec) {
  auto ca_key_pem = base::fs::ReadFile(ca.File("ca.key"));
  if (!ca_key_pem) return ca_key_pem.error();
  // The BIO reads straight from ca_key_pem's buffer without copying it, so the string has to
  // outlive the BIO.
  BIO* kbio = BIO_new_mem_buf(ca_key_pem->data(), static_cast<int>(ca_key_pem->size()));
  Key ca_key(PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr));
  BIO_free(kbio);
  auto ca_cert = ParseCert(ca.CAPEM());
  if (!ca_cert) return ca_cert.error();
  auto key = NewKey();
  if (!key) return key.error();

  // The X.509 version field counts from zero, so 2 means version 3, which extensions require.
  X509* x = X509_new();
  X509_set_version(x, 2);
  // The counter lasts for the whole test process, so certificates made here differ in serial
  // number; the first gets 0x5001.
  static long serial = 0x5000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after.count());
  X509_NAME* name = X509_get_subject_name(x);
  // Length -1 takes the C string up to its terminator; location -1 with set 0 appends the entry as
  // a name part of its own, which gives OU first and CN second.
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.role.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert->Native()));
  X509_set_pubkey(x, key->Native());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca_cert->Native(), x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy of the extension, so the one made here is still ours to free.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // Only the extended usages vary between cases. With spec.usages empty, that extension is left
  // out entirely rather than written empty.
  add(NID_key_usage, "critical,digitalSignature");
  if (!spec.usages.empty()) add(NID_ext_key_usage, spec.usages);
  // The signature covers every field and extension, so signing has to come after the last change
  // to the certificate.
  X509_sign(x, ca_key.Native(), EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // The memory behind data belongs to the BIO, so the text is copied out before BIO_free.
  std::string cert_pem(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(x);
  return Credential::New(ca.CAPEM(), cert_pem, *key);
}

// What both ends saw of one handshake. The worker starts as an error, so a handshake that was
// never attempted cannot pass for a link that is up.
struct Shake {
  base::Result<base::net::ConnPtr> worker = base::Error("not run");
  base::Status hub;
  std::unique_ptr<base::net::TLSConn> hub_conn;

  // Empty when the link is up, which lets a test compare the text without first asking whether
  // there is an error.
  std::string WorkerError() const { return worker ? "" : worker.error().Message(); }
  // The identity of the certificate the other end presented.
  static Identity Peer(const base::net::TLSState* st) {
    // A missing TLS state, an end that presented nothing and a certificate that does not parse all
    // come back as an empty Identity, so a comparison with a real serial number fails instead of
    // crashing.
    if (st == nullptr || st->peer_certificates.empty()) return {};
    auto cert = ParseCertDER(st->peer_certificates[0]);
    return cert ? IdentityOf(*cert).value_or(Identity{}) : Identity{};
  }
};

// One loopback handshake between a worker's link end and a hub; both ends are done when it
// returns.
Shake Handshake(const TLSConfigPtr& link, const TLSConfigPtr& hub) {
  Shake s;
  // Port 0 lets the system pick a free port, and the dialing side reads it back from Addr().
  auto l = base::net::Listen("127.0.0.1:0");
  if (!l) {
    s.worker = l.error();
    return s;
  }
  // Ten seconds bound the dial and both TLS handshakes, so an end that stops answering fails the
  // test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  {
    // The two ends wait for each other's messages, so the hub needs a thread of its own. The
    // jthread joins at the end of the enclosing block; only after that may s.hub and s.hub_conn,
    // which it writes without a lock, be read.
    std::jthread server([&, ctx = ctx] {
      auto c = (*l)->Accept();
      if (!c) {
        s.hub = c.error();
        return;
      }
      s.hub_conn = base::net::TLSServer(std::move(*c), hub);
      s.hub = s.hub_conn->Handshake(ctx);
    });
    auto raw = base::net::Dial(ctx, (*l)->Addr());
    // With no connection coming, the hub thread would stay in Accept and the join would wait for
    // it, hence the listener is closed here.
    if (!raw) {
      s.worker = raw.error();
      (*l)->Close();
    } else {
      s.worker = LinkHandshake(ctx, std::move(*raw), link);
    }
  }
  cancel();
  return s;
}

class LinkTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use both
  // authorities without checking them.
  void SetUp() override {
    auto ca = TestAuthority::Make();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    auto other = TestAuthority::Make("Other CA");
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    other_ca_ = std::move(*other);
  }

  // ASSERT macros need a function returning void, so this helper and the ones below record a
  // failure with EXPECT and return null. Without a given authority, the member belongs to ca_.
  CredentialPtr Member(std::string_view subject, TestAuthority* ca = nullptr) {
    auto m = (ca ? ca : ca_.get())->NewMember(subject);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? m->cred : nullptr;
  }
  CredentialPtr Custom(const CustomCert& spec) {
    auto c = IssueCustom(*ca_, spec);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }
  // The client name is the one the worker's end insists on finding in the hub's certificate.
  TLSConfigPtr Link(const Holder& h, std::string client = "media") {
    auto cfg = LinkTLS(h, std::move(client));
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }
  TLSConfigPtr Hub(const Holder& h) {
    auto cfg = HubTLS(h);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }

  std::unique_ptr<TestAuthority> ca_;
  std::unique_ptr<TestAuthority> other_ca_;
};

// The worker's end has to check authority, dates and purpose, and then that the subject is exactly
// the client it was given.
TEST_F(LinkTest, WorkerEndAcceptsOnlyTheClientItMeant) {
  Holder worker(Member("/OU=worker/CN=w1"));
  struct Case {
    std::string name;
    CredentialPtr hub;
    std::string want;  // empty: the link is up; else the worker's error or its start
    bool prefix = false;
  };
  // The case with "w2" and "clientAuth" shows the order of the checks: it fails on its purpose, as
  // a hub needs server authentication, before its role is looked at. The same role without
  // extended usages gets as far as the identity message. For the other authority, only the start
  // of the text is fixed.
  std::vector<Case> cases = {
      {"client media", Member("/OU=client/CN=media"), ""},
      {"real client certificate", Custom({"client", "media", "clientAuth,serverAuth"}), ""},
      {"another client", Member("/OU=client/CN=other"),
       R"(session hub is client "other", not client "media")"},
      {"a worker certificate", Member("/OU=worker/CN=w2"),
       R"(session hub is worker "w2", not client "media")"},
      {"an issued worker certificate (client authentication only)",
       Custom({"worker", "w2", "clientAuth"}),
       "session hub certificate: unsuitable certificate purpose"},
      {"an expired client certificate",
       Custom({"client", "media", "", std::chrono::seconds(-7200), std::chrono::seconds(-3600)}),
       "session hub certificate: certificate has expired"},
      {"another authority", Member("/OU=client/CN=media", other_ca_.get()),
       "session hub certificate: ", true},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.hub, nullptr) << c.name;
    Holder hub(c.hub);
    Shake s = Handshake(Link(worker), Hub(hub));
    if (c.want.empty()) {
      ASSERT_TRUE(s.worker.has_value()) << c.name << ": " << s.WorkerError();
      EXPECT_TRUE(s.hub.has_value()) << c.name << ": " << s.hub.error().Message();
      EXPECT_EQ((*s.worker)->TLS()->version, "TLSv1.3") << c.name;
    } else if (c.prefix) {
      // The prefix alone is not enough: the size check demands that some reason follows it.
      EXPECT_TRUE(s.WorkerError().starts_with(c.want)) << c.name << ": " << s.WorkerError();
      EXPECT_GT(s.WorkerError().size(), c.want.size()) << c.name;
      EXPECT_FALSE(s.hub.has_value()) << c.name;
    } else {
      EXPECT_EQ(s.WorkerError(), c.want) << c.name;
      // The refusal ends the handshake: the hub never sees a finished link.
      EXPECT_FALSE(s.hub.has_value()) << c.name;
    }
  }
}

// An empty Holder is no obstacle to building a config. The missing credential shows up only in the
// handshake, as an error on the worker's end.
TEST_F(LinkTest, EmptyHoldersAndOldProtocols) {
  Holder empty;
  Holder worker(Member("/OU=worker/CN=w1"));
  Holder hub(Member("/OU=client/CN=media"));

  Shake unjoined_worker = Handshake(Link(empty), Hub(hub));
  EXPECT_EQ(unjoined_worker.WorkerError(), "this worker has not joined Salverin");

  // A hub built before it joined refuses every handshake, and serves once it has joined.
  Holder late;
  // The same config object is used before and after Set, so this passes only if the credential is
  // looked up in the holder for each handshake and not copied when the config is built.
  TLSConfigPtr late_hub = Hub(late);
  EXPECT_FALSE(Handshake(Link(worker), late_hub).worker.has_value());
  late.Set(hub.Get());
  EXPECT_TRUE(Handshake(Link(worker), late_hub).worker.has_value());

  // A hub that speaks nothing newer than TLS 1.2.
  TLSConfigPtr old_hub = Hub(hub);
  // The cap is set on the native context behind this one config; the hub configs made earlier in
  // the test are separate and keep their range.
  SSL_CTX_set_max_proto_version(static_cast<SSL_CTX*>(old_hub->Native()), TLS1_2_VERSION);
  Shake old = Handshake(Link(worker), old_hub);
  EXPECT_FALSE(old.worker.has_value());
  EXPECT_FALSE(old.hub.has_value());
}

// The hub's TLS layer lets every one of these clients finish the handshake, even one without a
// certificate. Telling workers from others is left to the authorizer, which judges the certificate
// when the request arrives.
TEST_F(LinkTest, HubAuthorizer) {
  Holder hub(Member("/OU=client/CN=media"));
  TLSConfigPtr hub_tls = Hub(hub);
  LinkAuthorizer authorize = HubAuthorizer(hub);

  // A client end that presents the given certificate, or none, and checks nothing.
  auto dial_with = [&](CredentialPtr cred) {
    base::net::TLSOptions opts;
    opts.insecure_skip_verify = true;
    if (cred) opts.certificate = *cred->TLSCertificate();
    auto cfg = base::net::TLSConfig::NewClient(std::move(opts));
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  };
  struct Case {
    std::string name;
    CredentialPtr presented;
    // Marks the case where a null credential is intended, so that the check in the loop can still
    // catch one that failed to be issued.
    bool none = false;
    std::string want;  // the worker's name, or the error
    bool ok = false;
    bool prefix = false;
  };
  // Here the needed purpose is client authentication: "clientAuth" alone passes and "serverAuth"
  // alone is refused, the reverse of what the worker's end asks of a hub.
  std::vector<Case> cases = {
      {"worker w1", Member("/OU=worker/CN=w1"), false, "w1", true},
      {"issued worker certificate", Custom({"worker", "w1", "clientAuth"}), false, "w1", true},
      {"admin", Member("/OU=admin/CN=kavrin"), false, "certificate is for a admin, not a worker"},
      {"client", Custom({"client", "other", "clientAuth,serverAuth"}), false,
       "certificate is for a client, not a worker"},
      {"none", nullptr, true, "worker certificate: none presented"},
      {"server authentication only", Custom({"worker", "w1", "serverAuth"}), false,
       "worker certificate: unsuitable certificate purpose"},
      {"expired",
       Custom({"worker", "w1", "", std::chrono::seconds(-7200), std::chrono::seconds(-3600)}),
       false, "worker certificate: certificate has expired"},
      {"another authority", Member("/OU=worker/CN=w1", other_ca_.get()), false,
       "worker certificate: ", false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.none || c.presented != nullptr) << c.name;
    Shake s = Handshake(dial_with(c.presented), hub_tls);
    ASSERT_TRUE(s.hub.has_value()) << c.name << ": " << s.hub.error().Message();
    // A bare request with the TLS state attached is enough for the authorizer. The state comes
    // from the connection held in s, which therefore has to stay alive during the call.
    base::http::Request req;
    req.tls = s.hub_conn->TLS();
    auto got = authorize(req);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      if (c.prefix) {
        EXPECT_TRUE(got.error().Message().starts_with(c.want))
            << c.name << ": " << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), c.want) << c.name;
      }
    }
  }

  base::http::Request plain;
  EXPECT_EQ(authorize(plain).error().Message(), "session link is not over TLS");
  Holder empty;
  // The request has no TLS either, yet the answer is about joining: the holder is checked before
  // the connection.
  EXPECT_EQ(HubAuthorizer(empty)(plain).error().Message(), "this client has not joined Salverin");
}

// Both configs and the authorizer are made once, before the renewal. Everything after it has to
// work through the holders alone, without rebuilding any of them.
TEST_F(LinkTest, RenewedCredentialsTakeEffectAtTheNextHandshake) {
  Holder worker(Member("/OU=worker/CN=w1"));
  Holder hub(Member("/OU=client/CN=media"));
  TLSConfigPtr link = Link(worker);
  TLSConfigPtr hub_tls = Hub(hub);
  LinkAuthorizer authorize = HubAuthorizer(hub);

  Shake first = Handshake(link, hub_tls);
  ASSERT_TRUE(first.worker.has_value()) << first.WorkerError();
  // The subjects stay the same across the renewal, so the serial number is what tells the old
  // certificate from the new one.
  std::string first_worker = Shake::Peer(first.hub_conn->TLS()).serial;
  std::string first_hub = Shake::Peer((*first.worker)->TLS()).serial;

  worker.Set(Member("/OU=worker/CN=w1"));
  hub.Set(Member("/OU=client/CN=media"));
  Shake next = Handshake(link, hub_tls);
  ASSERT_TRUE(next.worker.has_value()) << next.WorkerError();
  // Each end is checked through what the other received: the hub's connection shows the worker's
  // certificate, and the worker's connection shows the hub's.
  EXPECT_EQ(Shake::Peer(next.hub_conn->TLS()).serial, worker.Get()->Identity().serial);
  EXPECT_NE(Shake::Peer(next.hub_conn->TLS()).serial, first_worker);
  EXPECT_EQ(Shake::Peer((*next.worker)->TLS()).serial, hub.Get()->Identity().serial);
  EXPECT_NE(Shake::Peer((*next.worker)->TLS()).serial, first_hub);
  base::http::Request req;
  req.tls = next.hub_conn->TLS();
  EXPECT_EQ(authorize(req).value_or(""), "w1");
}

}  // namespace
}  // namespace salverin::media::credential

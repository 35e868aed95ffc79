#include "kavrin/fleet/pki/pki.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"

namespace kavrin::pki {
namespace {

namespace fs = std::filesystem;

class PkiTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("pki-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Dir() const { return (dir_ / "pki").string(); }
  fs::path dir_;
};

TEST_F(PkiTest, CreatesOnceThenLoadsTheSameAuthority) {
  auto a = Load(Dir());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  for (const char* f : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
    struct stat st {};
    ASSERT_EQ(stat((Dir() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat dst {};
  ASSERT_EQ(stat(Dir().c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  auto key = base::fs::ReadFile(Dir() + "/ca-key.pem");
  EXPECT_TRUE(key->starts_with("-----BEGIN EC PRIVATE KEY-----")) << *key;

  auto ca = base::net::ParseCertDER(a->ca_der);
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(ca->common_name, "Kavrin CA");
  EXPECT_TRUE(ca->is_ca);
  auto server = base::net::ParseCertDER(base::net::CertsFromPEM(a->server.cert_pem).front());
  EXPECT_EQ(server->common_name, "kavrin");
  EXPECT_EQ(server->dns_names, std::vector<std::string>{"kavrin"});
  EXPECT_TRUE(server->ip_addresses.empty());
  auto now = base::Clock::now();
  EXPECT_LT(server->not_before, now - std::chrono::minutes(59));
  EXPECT_GT(server->not_after, now + std::chrono::hours(87599));

  auto again = Load(Dir());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Hash(again->ca_pem), Hash(a->ca_pem));
  EXPECT_EQ(again->server.cert_pem, a->server.cert_pem);
}

TEST_F(PkiTest, FingerprintIsOverTheStoredBytes) {
  std::string pem = "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n";
  std::string h = Hash(pem);
  EXPECT_EQ(h.size(), 7u + 64u);
  EXPECT_TRUE(h.starts_with("sha256:"));
  std::string crlf = pem;
  for (size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.insert(i, "\r");
  EXPECT_NE(Hash(crlf), h);
}

TEST_F(PkiTest, MissingServerCertificateFailsAndWrongNameIsReissued) {
  ASSERT_TRUE(Load(Dir()).has_value());
  fs::remove(Dir() + "/server.pem");
  EXPECT_FALSE(Load(Dir()).has_value());

  // A server pair whose certificate lacks the name is replaced by a new one.
  fs::remove_all(Dir());
  auto a = Load(Dir());
  ASSERT_TRUE(a.has_value());
  auto key = NewKey();
  auto csr = CSR(*key, "other");
  auto other = a->Sign(*csr, "other");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(WriteFile(Dir() + "/server.pem", other->cert_pem).has_value());
  ASSERT_TRUE(WriteFile(Dir() + "/server-key.pem", *EncodeKey(*key)).has_value());
  auto b = Load(Dir());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto info = base::net::ParseCertDER(base::net::CertsFromPEM(b->server.cert_pem).front());
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"kavrin"});
}

TEST_F(PkiTest, LoadErrors) {
  ASSERT_TRUE(base::fs::MkdirAll(Dir(), 0700).has_value());
  ASSERT_TRUE(WriteFile(Dir() + "/ca.pem", "-----BEGIN X-----\nAAAA\n-----END X-----\n"));
  ASSERT_TRUE(WriteFile(Dir() + "/ca-key.pem", "nothing"));
  auto r = Load(Dir());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not a certificate");
}

TEST_F(PkiTest, SignUsesOnlyTheGivenName) {
  auto a = Load(Dir());
  ASSERT_TRUE(a.has_value());
  auto key = NewKey();
  ASSERT_TRUE(key.has_value());
  auto csr = CSR(*key, "someone-else");
  ASSERT_TRUE(csr.has_value());
  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  auto s = a->Sign(*csr, "node-1");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto info = base::net::ParseCertDER(*ParseCert(s->cert_pem));
  EXPECT_EQ(info->common_name, "node-1");
  EXPECT_TRUE(info->dns_names.empty());
  EXPECT_EQ(info->serial_hex, s->serial);
  EXPECT_NE(s->serial.front(), '0');
  EXPECT_LT(info->not_before, base::Clock::now() - std::chrono::minutes(59));

  auto bad = a->Sign(a->ca_pem, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "not a certificate request");
  std::string tampered = *csr;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a->Sign(tampered, "x").has_value());
}

TEST_F(PkiTest, PublicAndClientSettings) {
  auto none = LoadPublic("", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto one = LoadPublic("cert.pem", "");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(), "SERVER_CERT_FILE and SERVER_KEY_FILE go together");
  auto missing = LoadPublic("/nonexistent/c.pem", "/nonexistent/k.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("server certificate: "));

  auto a = Load(Dir());
  ASSERT_TRUE(WriteFile(Dir() + "/pub.pem", a->server.cert_pem));
  ASSERT_TRUE(WriteFile(Dir() + "/pub-key.pem", a->server.key_pem));
  auto pub = LoadPublic(Dir() + "/pub.pem", Dir() + "/pub-key.pem");
  ASSERT_TRUE(pub.has_value() && pub->has_value());
  EXPECT_EQ((*pub)->info.dns_names, std::vector<std::string>{"kavrin"});
  auto other = NewKey();
  ASSERT_TRUE(WriteFile(Dir() + "/other-key.pem", *EncodeKey(*other)));
  EXPECT_FALSE(LoadPublic(Dir() + "/pub.pem", Dir() + "/other-key.pem").has_value());

  auto c = ClientTLS("no pem here", std::nullopt);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "no certificate in CA file");
  EXPECT_TRUE(ClientTLS(a->ca_pem, std::nullopt).has_value());
}

}  // namespace
}  // namespace kavrin::pki

#include "media/credential/credential.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "media/credential/testing.h"

namespace salverin::media::credential {
namespace {

using credtest::TestAuthority;

class CredentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make();
    if (ca) ca_ = std::move(*ca);
  }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    if (!ca_) GTEST_SKIP() << "no test authority (is openssl installed?)";
  }
  static TestAuthority& CA() { return *ca_; }

  // The file's permission bits.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static std::unique_ptr<TestAuthority> ca_;
};
std::unique_ptr<TestAuthority> CredentialTest::ca_;

TEST_F(CredentialTest, IdentityOfReadsOneRoleAndTheName) {
  struct Case {
    std::string subject;
    std::string role;  // empty: the error below
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/OU=worker/CN=w1", "worker", "w1", ""},
      {"/OU=client/CN=kavrin", "client", "kavrin", ""},
      {"/O=Home/OU=admin/CN=root", "admin", "root", ""},
      {"/OU=Worker/CN=w1", "", "", "certificate has no Salverin role"},
      {"/OU=worker/OU=worker/CN=w1", "", "", "certificate has no Salverin role"},
      {"/OU=worker/OU=client/CN=w1", "", "", "certificate has no Salverin role"},
      {"/O=worker/CN=w1", "", "", "certificate has no Salverin role"},
      {"/CN=w1", "", "", "certificate has no Salverin role"},
      {"/OU=worker", "", "", "certificate has no name"},
  };
  auto key = CA().NewKeyPEM();
  ASSERT_TRUE(key) << key.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    auto pem = CA().Issue(*key, c.subject);
    ASSERT_TRUE(pem) << pem.error().Message();
    auto cert = ParseCert(*pem);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto id = IdentityOf(*cert);
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->role, c.role);
    EXPECT_EQ(id->name, c.name);
  }
}

TEST_F(CredentialTest, IdentitySerialAndExpiryMatchWhatOpenSSLPrints) {
  auto key = CA().NewKeyPEM();
  ASSERT_TRUE(key);
  auto pem = CA().Issue(*key, "/OU=worker/CN=w1", "0x0001AB2C");
  ASSERT_TRUE(pem) << pem.error().Message();
  auto cert = ParseCert(*pem);
  ASSERT_TRUE(cert);
  auto id = IdentityOf(*cert);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->serial, "1ab2c");

  std::string file = CA().File("serial-check.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(file, *pem));
  auto end = CA().Run({"x509", "-in", file, "-noout", "-dateopt", "iso_8601", "-enddate"});
  ASSERT_TRUE(end) << end.error().Message();
  // "notAfter=2026-12-27 02:52:21Z"
  std::string text =
      std::string(base::text::TrimSpace(*end)).substr(std::string("notAfter=").size());
  text[10] = 'T';
  auto want = base::ParseRFC3339(text);
  ASSERT_TRUE(want) << text;
  EXPECT_EQ(id->expires, *want);

  nlohmann::json j = *id;
  EXPECT_EQ(j.dump(), R"({"expires_at":")" + base::FormatRFC3339(*want) +
                          R"(","name":"w1","role":"worker","serial":"1ab2c"})");
}

TEST_F(CredentialTest, KeysReadOnlyTheSec1Block) {
  auto pem = CA().NewKeyPEM();
  ASSERT_TRUE(pem);
  auto key = ParseKey(*pem);
  ASSERT_TRUE(key) << key.error().Message();

  // Our own encoding reads back as the same key, and openssl reads it too.
  auto encoded = EncodeKey(*key);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(encoded->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *encoded;
  auto again = ParseKey(*encoded);
  ASSERT_TRUE(again);
  EXPECT_EQ(EVP_PKEY_eq(key->Native(), again->Native()), 1);
  std::string ours = CA().File("encoded-key.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(ours, *encoded, 0600));
  EXPECT_TRUE(CA().Run({"ec", "-in", ours, "-check", "-noout"}));

  std::string file = CA().File("sec1.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(file, *pem, 0600));
  auto pkcs8 = CA().Run({"pkey", "-in", file});
  ASSERT_TRUE(pkcs8);
  ASSERT_TRUE(pkcs8->starts_with("-----BEGIN PRIVATE KEY-----")) << *pkcs8;

  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PKCS #8 block", *pkcs8, "not a key"},
      {"no block", "just text", "not a key"},
      {"certificate first", CA().CAPEM() + *pem, "not a key"},
      {"broken body", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "malformed EC private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = ParseKey(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

TEST_F(CredentialTest, CertificateRequestCarriesOnlyTheNameAndIsSignedByTheKey) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  for (std::string name : {"w1", ""}) {
    SCOPED_TRACE(name);
    auto csr = CSR(*key, name);
    ASSERT_TRUE(csr) << csr.error().Message();
    EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    std::string file = CA().File("check.csr");
    ASSERT_TRUE(base::fs::WriteAtomic(file, *csr));
    auto subject = CA().Run({"req", "-in", file, "-noout", "-verify", "-subject"});
    ASSERT_TRUE(subject) << subject.error().Message();
    EXPECT_EQ(base::text::TrimSpace(*subject), name.empty() ? "subject=" : "subject=CN = w1");
    auto text = CA().Run({"req", "-in", file, "-noout", "-text"});
    ASSERT_TRUE(text);
    // No attribute, so no extension either.
    EXPECT_NE(text->find("Attributes:\n            (none)"), std::string::npos) << *text;
    EXPECT_EQ(text->find("X509v3"), std::string::npos) << *text;

    // The authority decides the role and the name; the result is a credential for the key.
    auto cert = CA().SignCSR(*csr, "/OU=worker/CN=w7");
    ASSERT_TRUE(cert) << cert.error().Message();
    auto cred = Credential::New(CA().CAPEM(), *cert, *key);
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ((*cred)->Identity().name, "w7");
  }
}

TEST_F(CredentialTest, NewChecksTheCertificateAgainstTheKeyButNotTheAuthority) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1) << w1.error().Message();
  auto other_key = ParseKey(*CA().NewKeyPEM());
  ASSERT_TRUE(other_key);
  auto own_key = ParseKey(w1->key_pem);
  ASSERT_TRUE(own_key);
  auto foreign = TestAuthority::Make("Foreign CA");
  ASSERT_TRUE(foreign);
  auto stranger = (*foreign)->NewMember("/OU=client/CN=kavrin");
  ASSERT_TRUE(stranger);
  auto stranger_key = ParseKey(stranger->key_pem);
  ASSERT_TRUE(stranger_key);
  auto unnamed = CA().Issue(w1->key_pem, "/OU=worker");
  ASSERT_TRUE(unnamed);

  struct Case {
    std::string what;
    std::string ca_pem;
    std::string cert_pem;
    Key key;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"own", CA().CAPEM(), w1->cert_pem, *own_key, ""},
      {"another key", CA().CAPEM(), w1->cert_pem, *other_key, "certificate is not for this key"},
      {"another authority", CA().CAPEM(), stranger->cert_pem, *stranger_key, ""},
      {"not a certificate", CA().CAPEM(), w1->key_pem, *own_key, "certificate: not a certificate"},
      {"empty authority", "", w1->cert_pem, *own_key, "no certificate in the authority bundle"},
      {"no name", CA().CAPEM(), *unnamed, *own_key, "certificate has no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cred = Credential::New(c.ca_pem, c.cert_pem, c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cred) << cred.error().Message();
    EXPECT_EQ((*cred)->CAPEM(), c.ca_pem);
    EXPECT_EQ((*cred)->CertPEM(), c.cert_pem);
  }
}

TEST_F(CredentialTest, VerifyChecksChainAndTime) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  auto foreign = TestAuthority::Make("Foreign CA");
  ASSERT_TRUE(foreign);
  auto stranger = (*foreign)->NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(stranger);
  auto pool = Pool(CA().CAPEM());
  ASSERT_TRUE(pool);
  // A bundle of both authorities trusts members of either.
  auto both = Pool(CA().CAPEM() + "\n" + (*foreign)->CAPEM());
  ASSERT_TRUE(both);

  const Cert& cert = w1->cred->Certificate();
  base::Time mid = cert.NotBefore() + (cert.NotAfter() - cert.NotBefore()) / 2;
  auto id = Verify(cert, *pool, mid);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->name, "w1");
  EXPECT_TRUE(Verify(stranger->cred->Certificate(), *both, mid));

  struct Case {
    std::string what;
    const Cert* cert;
    base::Time at;
  };
  const std::vector<Case> refused = {
      {"another authority", &stranger->cred->Certificate(), mid},
      {"expired", &cert, cert.NotAfter() + std::chrono::seconds(2)},
      {"not yet valid", &cert, cert.NotBefore() - std::chrono::seconds(2)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto bad = Verify(*c.cert, *pool, c.at);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().Message().empty());
  }
}

TEST_F(CredentialTest, RenewalIsDueFromTheLastThird) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  const Cert& cert = w1->cred->Certificate();
  base::Duration validity = cert.NotAfter() - cert.NotBefore();
  ASSERT_EQ(validity, std::chrono::hours(24 * 30));
  base::Time due = cert.NotAfter() - validity / 3;
  EXPECT_FALSE(w1->cred->NeedsRenewal(cert.NotBefore()));
  EXPECT_FALSE(w1->cred->NeedsRenewal(due - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(w1->cred->NeedsRenewal(due));
  EXPECT_TRUE(w1->cred->NeedsRenewal(cert.NotAfter() + std::chrono::hours(1)));
}

TEST_F(CredentialTest, TLSCertificateIsTheMemberAlone) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  auto tls = w1->cred->TLSCertificate();
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_EQ(base::net::CertsFromPEM(tls->cert_pem).size(), 1u);
  auto cert = ParseCert(tls->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->Der(), w1->cred->Certificate().Der());
  auto key = ParseKey(tls->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key->Native(), w1->cred->PrivateKey().Native()), 1);
}

TEST(CredentialHash, IsTheDigestOfTheTextAsGiven) {
  EXPECT_EQ(Hash("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(Hash("-----BEGIN CERTIFICATE-----\nAA==\n"),
            Hash("-----BEGIN CERTIFICATE-----\r\nAA==\r\n"));
}

TEST(CredentialHolder, SwapsWhileReadersKeepWhatTheyTook) {
  Holder holder;
  EXPECT_EQ(holder.Get(), nullptr);
  auto ca = TestAuthority::Make();
  if (!ca) GTEST_SKIP() << ca.error().Message();
  auto a = (*ca)->NewMember("/OU=worker/CN=a");
  auto b = (*ca)->NewMember("/OU=worker/CN=b");
  ASSERT_TRUE(a && b);
  holder.Set(a->cred);
  CredentialPtr taken = holder.Get();
  holder.Set(b->cred);
  EXPECT_EQ(taken->Identity().name, "a");
  EXPECT_EQ(holder.Get()->Identity().name, "b");
  holder.Set(nullptr);
  EXPECT_EQ(holder.Get(), nullptr);
}

// ---- the credential folder ----

class CredentialDirTest : public CredentialTest {
 protected:
  void SetUp() override {
    CredentialTest::SetUp();
    if (IsSkipped()) return;
    root_ = CA().File("dirs-" + std::to_string(++count_));
    dir_ = base::path::Join({root_, "nested", "salverin-client"});
  }
  // The names in a folder, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static int count_;
  std::string root_;
  std::string dir_;
};
int CredentialDirTest::count_ = 0;

TEST_F(CredentialDirTest, SaveThenLoadRoundTripsWithPrivateModes) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  Dir dir(dir_);
  ASSERT_TRUE(dir.Save(*w1->cred));

  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(base::path::Dir(dir_)), 0700u);
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
    EXPECT_EQ(ModeOf(base::path::Join({dir_, f})), 0600u) << f;
  }
  // Nothing of the save is left beside the folder either.
  EXPECT_EQ(List(base::path::Dir(dir_)), std::vector<std::string>{"salverin-client"});

  auto loaded = dir.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->CAPEM(), w1->cred->CAPEM());
  EXPECT_EQ((*loaded)->CertPEM(), w1->cred->CertPEM());
  EXPECT_EQ((*loaded)->Identity().name, "w1");
  EXPECT_EQ(EVP_PKEY_eq((*loaded)->PrivateKey().Native(), w1->cred->PrivateKey().Native()), 1);
  auto key_file = base::fs::ReadFile(base::path::Join({dir_, "key.pem"}));
  ASSERT_TRUE(key_file);
  EXPECT_TRUE(key_file->starts_with("-----BEGIN EC PRIVATE KEY-----"));
}

TEST_F(CredentialDirTest, SaveReplacesTheWholeCredential) {
  auto first = CA().NewMember("/OU=worker/CN=w1");
  auto renewed = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(first && renewed);
  Dir dir(dir_);
  ASSERT_TRUE(dir.Save(*first->cred));
  // A folder left open with the old mode, and a stale ".tmp" of an older writer.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(base::path::Join({dir_, "key.pem.tmp"}), "stale", 0600));

  ASSERT_TRUE(dir.Save(*renewed->cred));
  auto loaded = dir.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->CertPEM(), renewed->cred->CertPEM());
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  EXPECT_EQ(List(base::path::Dir(dir_)), std::vector<std::string>{"salverin-client"});
}

TEST_F(CredentialDirTest, LoadFallsBackToThePreviousFolderOfAnInterruptedSave) {
  auto old = CA().NewMember("/OU=worker/CN=old");
  auto renewed = CA().NewMember("/OU=worker/CN=new");
  ASSERT_TRUE(old && renewed);
  Dir dir(dir_);
  ASSERT_TRUE(dir.Save(*old->cred));
  // What a save leaves when it stopped between moving the old folder aside and putting the
  // new one in place, with its fresh folder half written: the new key beside nothing.
  const std::string parent = base::path::Dir(dir_);
  ASSERT_EQ(::rename(dir_.c_str(), (dir_ + ".prev").c_str()), 0);
  const std::string fresh = dir_ + ".new-abc123";
  ASSERT_TRUE(base::fs::MkdirAll(fresh, 0700));
  auto new_key = EncodeKey(renewed->cred->PrivateKey());
  ASSERT_TRUE(new_key);
  ASSERT_TRUE(base::fs::WriteAtomic(base::path::Join({fresh, "key.pem"}), *new_key, 0600));

  auto loaded = dir.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Identity().name, "old");

  // The next save puts the new credential in place and sweeps up both leftovers.
  ASSERT_TRUE(dir.Save(*renewed->cred));
  loaded = dir.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Identity().name, "new");
  EXPECT_EQ(List(parent), std::vector<std::string>{"salverin-client"});
}

TEST_F(CredentialDirTest, LoadWhileSavingSeesOneWholeCredential) {
  auto a = CA().NewMember("/OU=worker/CN=a");
  auto b = CA().NewMember("/OU=worker/CN=b");
  ASSERT_TRUE(a && b);
  Dir dir(dir_);
  ASSERT_TRUE(dir.Save(*a->cred));
  std::atomic<bool> done = false;
  std::jthread saver([&] {
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(dir.Save(i % 2 == 0 ? *b->cred : *a->cred));
    done = true;
  });
  int loads = 0;
  while (!done || loads == 0) {
    auto loaded = dir.Load();
    ASSERT_TRUE(loaded) << "after " << loads << " loads: " << loaded.error().Message();
    ++loads;
  }
}

TEST_F(CredentialDirTest, LoadReportsWhatIsWrong) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  Dir dir(dir_);

  auto none = dir.Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::fs::ErrNotExist)) << none.error().Message();

  ASSERT_TRUE(base::fs::MkdirAll(dir_, 0700));
  ASSERT_TRUE(WriteFile(base::path::Join({dir_, "ca.pem"}), CA().CAPEM()));
  auto no_cert = dir.Load();
  ASSERT_FALSE(no_cert);
  EXPECT_TRUE(base::Is(no_cert.error(), base::fs::ErrNotExist));
  EXPECT_NE(no_cert.error().Message().find("cert.pem"), std::string::npos)
      << no_cert.error().Message();

  ASSERT_TRUE(WriteFile(base::path::Join({dir_, "cert.pem"}), w1->cert_pem));
  std::string sec1 = CA().File("load-sec1.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(sec1, w1->key_pem, 0600));
  auto pkcs8 = CA().Run({"pkey", "-in", sec1});
  ASSERT_TRUE(pkcs8);
  ASSERT_TRUE(WriteFile(base::path::Join({dir_, "key.pem"}), *pkcs8));
  auto bad_key = dir.Load();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Message(), "key.pem: not a key");

  ASSERT_TRUE(WriteFile(base::path::Join({dir_, "key.pem"}), w1->key_pem));
  EXPECT_TRUE(dir.Load());
}

TEST_F(CredentialDirTest, SaveLeavesAFolderWithOtherFilesAlone) {
  auto w1 = CA().NewMember("/OU=worker/CN=w1");
  ASSERT_TRUE(w1);
  ASSERT_TRUE(base::fs::MkdirAll(dir_, 0700));
  const std::string notes = base::path::Join({dir_, "notes.txt"});
  ASSERT_TRUE(base::fs::WriteAtomic(notes, "mine"));
  auto st = Dir(dir_).Save(*w1->cred);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("notes.txt"), std::string::npos) << st.error().Message();
  EXPECT_EQ(List(dir_), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(List(base::path::Dir(dir_)), std::vector<std::string>{"salverin-client"});
}

TEST_F(CredentialDirTest, SaveThroughASymbolicLinkKeepsTheLink) {
  auto first = CA().NewMember("/OU=worker/CN=w1");
  auto renewed = CA().NewMember("/OU=worker/CN=w2");
  ASSERT_TRUE(first && renewed);
  const std::string real = base::path::Join({root_, "real"});
  ASSERT_TRUE(Dir(real).Save(*first->cred));
  ASSERT_TRUE(base::fs::MkdirAll(base::path::Dir(dir_), 0700));
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);

  ASSERT_TRUE(Dir(dir_).Save(*renewed->cred));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_));
  auto loaded = Dir(real).Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Identity().name, "w2");
}

}  // namespace
}  // namespace salverin::media::credential

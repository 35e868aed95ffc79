/*
 * Exercises the authority, join keys, call tokens, renewal and grant signing against a real store.
 * IdentityTest gives each case an initialised CredentialService whose clock is the fixture's now_,
 * so cases step through expiry and grace periods by changing now_ instead of waiting. The free
 * helpers build requests and certificates with OpenSSL directly, which checks results
 * independently of the code that made them. Most cases join a member with JoinWorker, sign calls
 * with TokenFor and then compare error texts and stored records.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "media/credential/grant.h"
#include "media/credential/token.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::identity {
namespace {

namespace cred = media::credential;
using std::chrono::hours;
using std::chrono::seconds;

// A certificate request for a key of the given type ("P-256", "P-384", "RSA"), with the subject
// it asks for.
std::string Request(EVP_PKEY* key, std::string_view cn = "asked-for") {
  X509_REQ* req = X509_REQ_new();
  // The name belongs to the request: entries added to it change the request itself, and it is not
  // freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // Asks for the admin role in the subject. Issue has to ignore it, which the role loop in
  // IssuingTakesOnlyTheKeyOfAP256Request checks.
  X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("admin"), 5, -1, 0);
  X509_REQ_set_pubkey(req, key);
  // The signature covers the subject and key, so both are set before it.
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(out, req);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // p points into the BIO's buffer, so the copy has to be made before BIO_free.
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(out);
  X509_REQ_free(req);
  return pem;
}

// Any type other than "RSA" or "P-384" gives a P-256 key. The key can be freed at once, since the
// request carries its public half and is already signed.
std::string RequestOf(std::string_view type) {
  EVP_PKEY* key =
      type == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(type == "P-384" ? "P-384" : "P-256");
  std::string pem = Request(key);
  EVP_PKEY_free(key);
  return pem;
}

// A member key with its request.
struct Member {
  cred::Key key;
  std::string csr;
  static Member New() {
    Member m;
    m.key = *cred::NewKey();
    // The "x" is a placeholder: the issued certificate takes its name from the join, not from the
    // request.
    m.csr = *cred::CSR(m.key, "x");
    return m;
  }
};

// Returns null when the text does not parse. The caller owns the result and frees it with
// X509_free.
X509* ParsedCert(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return x;
}

// Gives the one-line form, such as /OU=worker/CN=m1, cut to what fits the buffer.
std::string SubjectText(X509* x) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// Whether every character of s is one of the allowed ones and there are n of them.
bool AllOf(std::string_view s, size_t n, std::string_view allowed) {
  return s.size() == n && s.find_first_not_of(allowed) == std::string_view::npos;
}
constexpr std::string_view kKeyChars = "abcdefghijklmnopqrstuvwxyz0123456789";
// A join token: six and sixteen characters of a-z0-9 joined by a dot.
bool IsToken(std::string_view t) {
  // 6 + 1 + 16 = 23 characters. The size is tested first so that t[6] and substr(7) stay in range.
  return t.size() == 23 && t[6] == '.' && AllOf(t.substr(0, 6), 6, kKeyChars) &&
         AllOf(t.substr(7), 16, kKeyChars);
}
// "sha256:" and 64 lower-case hex digits.
bool IsHash(std::string_view h) {
  // The prefix test comes first because substr(7) throws on a text shorter than seven characters.
  return h.starts_with("sha256:") && AllOf(h.substr(7), 64, "0123456789abcdef");
}

// Each case starts with a service that already has its authority. Further services from
// MakeService share the same database and clock, so one of them stands for a restart or for
// another coordinator.
class IdentityTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    svc_ = MakeService();
    auto st = svc_->Init(Ctx());
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The service comes back without Init, so a case can test the state before an authority is
  // loaded or run several Init calls at once. The clock lambda reads now_ at each call, so a later
  // change to now_ reaches services that already exist.
  std::unique_ptr<CredentialService> MakeService() {
    Repositories repos{S().authority, store::NewJoinKeyStore(Database().pool),
                       store::NewCertificateStore(Database().pool), S().clients};
    return std::make_unique<CredentialService>(repos, [this] { return now_; });
  }

  // A token of the member's certificate for the call, issued at the current test time.
  std::string TokenFor(const Member& m, const std::string& cert_pem, const cred::Call& call) {
    // The token is bound to the certificate's DER as well as to the call. Cases that advance now_
    // call this again afterwards, so the token carries the new time and its age plays no part in
    // the result.
    auto cert = cred::ParseCert(cert_pem);
    EXPECT_TRUE(cert);
    auto tok = cred::SignToken(m.key, cert->Der(), call, now_);
    EXPECT_TRUE(tok) << tok.error().Message();
    return *tok;
  }

  // Makes a new key for every join. The final false makes it a multi-use key, so joining here does
  // not depend on the spending of once keys.
  IssuedCredential JoinWorker(const Member& m, const std::string& id) {
    auto key = svc_->NewJoinKey(Ctx(), "worker", "", "root", false);
    EXPECT_TRUE(key) << key.error().Message();
    auto issued = svc_->Join(Ctx(), key->token, m.csr, id, "host");
    EXPECT_TRUE(issued) << issued.error().Message();
    return *issued;
  }

  // A fixed start in whole seconds, so times read back from the store can be compared exactly.
  base::Time now_ = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  std::unique_ptr<CredentialService> svc_;
};

// Covers a restart on the same database, the stored form of the key and the contents of the
// authority certificate.
TEST_P(IdentityTest, TheAuthorityIsMadeOnceAndItsKeyRestsSealed) {
  auto first = svc_->Authority();
  ASSERT_TRUE(first);
  EXPECT_TRUE(IsHash(first->ca_hash)) << first->ca_hash;

  // A restart loads the same authority.
  auto again = MakeService();
  ASSERT_TRUE(again->Init(Ctx()));
  EXPECT_EQ(again->Authority()->ca_hash, first->ca_hash);
  int64_t rows = 0;
  // Equal hashes alone would not show a second row left behind by the second Init.
  ASSERT_TRUE(Pool().QueryRow(Ctx(), "SELECT count(*) FROM pki_authority")->Scan({&rows}));
  EXPECT_EQ(rows, 1);
  std::string stored;
  ASSERT_TRUE(Pool().QueryRow(Ctx(), "SELECT key_pem FROM pki_authority")->Scan({&stored}));
  // A PEM private key has these words in its header line, so finding them would mean the key was
  // stored as plain text.
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);

  X509* ca = ParsedCert(first->ca_pem);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(SubjectText(ca), "/CN=Salverin CA");
  // X509_check_ca returns 1 for a version 3 certificate whose basic constraints mark it as an
  // authority.
  EXPECT_EQ(X509_check_ca(ca), 1);
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  // A path length of 0 allows no further authority below this one.
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_TRUE(X509_get_key_usage(ca) & KU_KEY_CERT_SIGN);
  int days = 0;
  int secs = 0;
  // 87600 hours plus the one hour of backdating is 3650 days and 3600 seconds; the hour lands in
  // secs, so days is exact.
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca), X509_get0_notAfter(ca));
  EXPECT_EQ(days, 3650);  // and the hour it is backdated
  X509_free(ca);
}

TEST_P(IdentityTest, CoordinatorsStartingTogetherAgreeOnOneAuthority) {
  // SetUp has already stored an authority. Without removing it the services would all just load
  // that one and there would be no race.
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM pki_authority"));
  constexpr int kStarts = 4;
  std::vector<std::string> hashes(kStarts);
  std::vector<std::unique_ptr<CredentialService>> services;
  for (int i = 0; i < kStarts; ++i) services.push_back(MakeService());
  {
    // The inner scope matters: jthread joins in its destructor, so every Init has finished before
    // the hashes are read. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        if (services[i]->Init(Ctx())) hashes[i] = services[i]->Authority()->ca_hash;
      });
    }
  }
  // A failed Init leaves its hash empty and shows up as a mismatch here. If all of them failed the
  // hashes would still be equal, which the check after the loop catches.
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(hashes[i], hashes[0]) << i;
  EXPECT_FALSE(hashes[0].empty());
}

TEST_P(IdentityTest, IssuingTakesOnlyTheKeyOfAP256Request) {
  auto a = Authority::Load(Ctx(), *S().authority, now_);
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    std::string csr;
    std::string role;
    std::string cert_name;
    std::string error;
  };
  // Each case breaks one rule of Issue. "junk" with an empty name also fixes the order: the name
  // is refused before the request is looked at. The garbage case has the right PEM header but no
  // parsable content, so it gets past the header check and fails in OpenSSL's parser.
  std::vector<Case> cases = {
      {"a certificate is no request", (*a)->CAPEM(), "worker", "w", "not a certificate request"},
      {"RSA", RequestOf("RSA"), "worker", "w", "certificate requests must use an ECDSA key"},
      {"P-384", RequestOf("P-384"), "worker", "w",
       "certificate requests must use an ECDSA P-256 key"},
      {"capital role", RequestOf("P-256"), "Worker", "w", "unknown role \"Worker\""},
      {"no name", "junk", "worker", "", "a certificate needs a name"},
      {"garbage", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
       "worker", "w", ""},
  };
  for (const Case& c : cases) {
    auto got = (*a)->Issue(c.csr, c.role, c.cert_name, now_);
    ASSERT_FALSE(got) << c.name;
    // An empty error stands for a text that comes from OpenSSL; there just the refusal is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }

  for (std::string role : {"worker", "client", "admin"}) {
    auto got = (*a)->Issue(RequestOf("P-256"), role, "m1", now_);
    ASSERT_TRUE(got) << got.error().Message();
    X509* x = ParsedCert(got->cert_pem);
    ASSERT_NE(x, nullptr);
    // The request asked for CN asked-for and OU admin, so this shows that the subject comes from
    // the arguments alone.
    EXPECT_EQ(SubjectText(x), "/OU=" + role + "/CN=m1");
    uint32_t eku = X509_get_extended_key_usage(x);
    EXPECT_TRUE(eku & XKU_SSL_CLIENT) << role;
    EXPECT_EQ(static_cast<bool>(eku & XKU_SSL_SERVER), role == "client") << role;
    // The result is 0 because the key usage lacks certificate signing, even though the certificate
    // has no basic constraints.
    EXPECT_EQ(X509_check_ca(x), 0);
    auto id = cred::Verify(*cred::ParseCert(got->cert_pem), (*a)->Pool(), now_);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->serial, got->serial);
    EXPECT_EQ(got->expires_at - got->issued_at, hours(2160));
    X509_free(x);
  }
}

// The same once key is offered throughout: four refused requests, then one that succeeds, then one
// more. The success in the middle proves that the refusals left the key unspent.
TEST_P(IdentityTest, AOnceKeyAdmitsOneWorkerAndABadRequestDoesNotSpendIt) {
  auto key = svc_->NewJoinKey(Ctx(), "worker", "", "root", true);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(IsToken(key->token)) << key->token;
  auto stored = store::NewJoinKeyStore(Database().pool)->Get(Ctx(), key->key.id);
  ASSERT_TRUE(stored && *stored);
  // The token is a six-character id, a dot and the secret, so substr(7) is the secret. It must not
  // appear in what is stored.
  EXPECT_EQ((*stored)->secret_hash.find(key->token.substr(7)), std::string::npos);

  Member m = Member::New();
  struct Refusal {
    std::string csr;
    std::string worker_id;
    std::string error;
  };
  // The first two requests fail on the certificate request itself, the last two carry a good
  // request with a missing or malformed worker id.
  for (const Refusal& r : std::vector<Refusal>{
           {RequestOf("RSA"), "w-1",
            "invalid join request: certificate requests must use an ECDSA key"},
           {"not pem", "w-1", "invalid join request: not a certificate request"},
           {m.csr, "", "invalid join request: a worker joins with its worker id"},
           {m.csr, "-abc", "invalid join request: a worker joins with its worker id"},
       }) {
    auto got = svc_->Join(Ctx(), key->token, r.csr, r.worker_id, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidJoinRequest));
  }

  // Spaces and a line break around the token are accepted, as happens when it is pasted.
  auto issued = svc_->Join(Ctx(), "  " + key->token + "\n", m.csr, "w-1", "host");
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->role, "worker");
  EXPECT_EQ(issued->name, "w-1");
  EXPECT_EQ(issued->ca_pem, svc_->Authority()->ca_pem);

  // A new member with its own key and id is refused, so the refusal is due to the spent key and
  // not to a repeated request.
  auto again = svc_->Join(Ctx(), key->token, Member::New().csr, "w-2", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInvalidKey));
  auto listed = svc_->JoinKeys(Ctx());
  ASSERT_TRUE(listed);
  // A spent key is no longer listed, though the certificate below still names it.
  EXPECT_TRUE(listed->empty());

  auto certs = svc_->Certificates(Ctx());
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].join_key, key->key.id);
}

TEST_P(IdentityTest, JoinKeysAreCheckedBeforeTheyAreMade) {
  // A client key needs a registered client. With "media" created, the client cases for "media" and
  // "other" differ only in that registration.
  auto made = S().clients->Create(Ctx(), store::Client{.name = "media"});
  ASSERT_TRUE(made) << made.error().Message();
  struct Case {
    std::string role;
    std::string name;
    std::string error;  // empty: made
  };
  // The first three are valid, one for each role. The rest cover a name where none belongs,
  // missing or malformed names, an unknown role and an unregistered client. The 65-character name
  // is one longer than OpenSSL accepts as a CN.
  std::vector<Case> cases = {
      {"worker", "", ""},
      {"client", "media", ""},
      {"admin", "root", ""},
      {"worker", "w1",
       "invalid join request: a worker key has no name; the worker's id names "
       "its certificate"},
      {"admin", "",
       "invalid join request: a admin key needs a name of letters, digits, '.', '_' "
       "or '-'"},
      {"admin", std::string(65, 'a'),
       "invalid join request: a admin key needs a name of "
       "letters, digits, '.', '_' or '-'"},
      {"client", ".x",
       "invalid join request: a client key needs a name of letters, digits, '.', "
       "'_' or '-'"},
      {"Admin", "root", "invalid join request: unknown kind \"Admin\""},
      {"client", "other", "invalid client: no client is registered as \"other\""},
  };
  for (const Case& c : cases) {
    auto got = svc_->NewJoinKey(Ctx(), c.role, c.name, "root", false);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.role << " " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.role << " " << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Calls the join key functions directly with an explicit time, so the service and its clock are
// not involved.
TEST_P(IdentityTest, TokensAreCheckedByFormSecretAndTime) {
  auto repo = store::NewJoinKeyStore(Database().pool);
  auto key = Create(Ctx(), *repo, {"worker", ""}, false, "", now_);
  ASSERT_TRUE(key);
  std::string t = key->token;
  std::string upper = t;
  // Index 8 is the second character of the secret, which starts at 7 after the dot. Capitals are
  // outside the token alphabet.
  upper[8] = 'A';
  std::string wrong = t;
  // Picks a replacement that differs from the current character whatever it is, so the token stays
  // well formed but has the wrong secret.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string token;
    base::Time at;
    bool ok;
  };
  // A key lasts 24 hours and the end is exclusive: one second before it the token passes, at the
  // exact moment it fails.
  auto expiry = now_ + hours(24);
  // The refused tokens cover a capital letter, one character too few, one too many, a missing dot,
  // a wrong secret and an id that belongs to no key.
  std::vector<Case> cases = {
      {t, now_, true},
      {" \t" + t + "\r\n", now_, true},
      {t, expiry - seconds(1), true},
      {t, expiry, false},
      {upper, now_, false},
      {t.substr(0, t.size() - 1), now_, false},
      {t + "a", now_, false},
      {t.substr(0, 6) + t.substr(7), now_, false},
      {wrong, now_, false},
      {"zzzzzz." + t.substr(7), now_, false},
  };
  for (const Case& c : cases) {
    // Check does not spend the key, so the same one serves every case.
    auto got = Check(Ctx(), *repo, c.token, c.at);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.token;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidKey)) << c.token;
    }
  }
  // A multi-use key keeps admitting until it expires.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Use(Ctx(), *repo, key->key, now_));
  // Use gets the key record without a preceding Check and still refuses at the expiry, so the time
  // is tested at this step too.
  EXPECT_FALSE(Use(Ctx(), *repo, key->key, expiry));
}

TEST_P(IdentityTest, AdminKeysAreUsableUntilSpent) {
  auto admin = svc_->NewJoinKey(Ctx(), "admin", "root", "", true);
  auto worker = svc_->NewJoinKey(Ctx(), "worker", "", "", false);
  ASSERT_TRUE(admin && worker);
  // The key was made as a once key, yet it can be looked up twice: AdminKey checks without
  // spending.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(svc_->AdminKey(Ctx(), admin->token));
  // The worker key is valid, so it gets ErrNotAdminKey and not the error for an invalid key.
  auto not_admin = svc_->AdminKey(Ctx(), worker->token);
  ASSERT_FALSE(not_admin);
  EXPECT_TRUE(base::Is(not_admin.error(), ErrNotAdminKey));
  auto k = svc_->AdminKey(Ctx(), admin->token);
  // UseKey is the step that spends the key; the lookup after it fails.
  ASSERT_TRUE(svc_->UseKey(Ctx(), *k));
  EXPECT_FALSE(svc_->AdminKey(Ctx(), admin->token));
}

// A call consists of method, path, query and body. The first Identify uses up the token, which the
// replayed case then relies on.
TEST_P(IdentityTest, IdentifyingTakesEachTokenOnceForItsOwnCall) {
  Member m = Member::New();
  IssuedCredential w1 = JoinWorker(m, "w1");
  cred::Call call{"POST", "/salverin/v1/tasks/t1/complete", "a=1", "{\"ok\":true}"};
  std::string token = TokenFor(m, w1.cert_pem, call);

  auto caller = svc_->Identify(Ctx(), token, call);
  ASSERT_TRUE(caller) << caller.error().Message();
  EXPECT_EQ(caller->identity.role, "worker");
  EXPECT_EQ(caller->identity.name, "w1");

  struct Case {
    std::string name;
    std::string token;
    cred::Call call;
    std::string error;
  };
  // Apart from the replay, each case gets a fresh token signed for the original call and presents
  // a call that differs in one part. A fresh token makes sure the refusal comes from that
  // difference and not from earlier use.
  std::vector<Case> cases = {
      {"replayed", token, call, "unauthenticated: token was already used"},
      {"another body",
       TokenFor(m, w1.cert_pem, call),
       {"POST", "/salverin/v1/tasks/t1/complete", "a=1", "{\"ok\":false}"},
       "unauthenticated: token is for another call"},
      {"another query",
       TokenFor(m, w1.cert_pem, call),
       {"POST", "/salverin/v1/tasks/t1/complete", "a=2", "{\"ok\":true}"},
       "unauthenticated: token is for another call"},
      {"another path",
       TokenFor(m, w1.cert_pem, call),
       {"POST", "/salverin/v1/tasks/t2/complete", "a=1", "{\"ok\":true}"},
       "unauthenticated: token is for another call"},
  };
  for (const Case& c : cases) {
    auto got = svc_->Identify(Ctx(), c.token, c.call);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrUnauthenticated)) << c.name;
  }

  // Revoked, twice: the first time is kept.
  ASSERT_TRUE(svc_->Revoke(Ctx(), w1.serial));
  // Moving the clock between the two revocations makes their times differ, so the record can show
  // which one was kept.
  now_ += seconds(5);
  ASSERT_TRUE(svc_->Revoke(Ctx(), w1.serial));
  auto rec = store::NewCertificateStore(Database().pool)->Get(Ctx(), w1.serial);
  ASSERT_TRUE(rec && *rec && (*rec)->revoked_at);
  EXPECT_EQ(*(*rec)->revoked_at, now_ - seconds(5));
  // The token is new and correctly signed, so the revocation is what refuses it.
  auto revoked = svc_->Identify(Ctx(), TokenFor(m, w1.cert_pem, call), call);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(),
            "unauthenticated: certificate " + w1.serial + " was revoked");
  auto unknown = svc_->Revoke(Ctx(), "abc");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), store::ErrCertificateNotFound));
}

TEST_P(IdentityTest, ACertificateWithoutARecordIsNotTaken) {
  // Issued by the authority but never recorded: a join that lost the race for a once key.
  auto a = Authority::Load(Ctx(), *S().authority, now_);
  Member m = Member::New();
  // Calling Issue on the authority directly bypasses the service, and with it the recording of the
  // certificate.
  auto issued = (*a)->Issue(m.csr, "admin", "root", now_);
  ASSERT_TRUE(issued);
  cred::Call call{"GET", "/salverin/v1/join-keys", "", ""};
  // The certificate chains to the right authority and the token fits the call; the missing record
  // alone is the reason for the refusal.
  auto got = svc_->Identify(Ctx(), TokenFor(m, issued->cert_pem, call), call);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unauthenticated: certificate " + issued->serial + " was not issued here");
}

// Follows one worker through a renewal: the old certificate keeps working until the new one is
// first used, then for another 24 hours. In all 72 hours pass, well within the 2160 hours a
// certificate lasts, so expiry plays no part.
TEST_P(IdentityTest, ARenewedCertificateReplacesItsPredecessorAfterAGrace) {
  Member m = Member::New();
  IssuedCredential old = JoinWorker(m, "w1");
  cred::Call call{"POST", "/salverin/v1/certificates/renew", "", "{}"};
  auto caller = svc_->Identify(Ctx(), TokenFor(m, old.cert_pem, call), call);
  ASSERT_TRUE(caller);

  // m.csr carries the key of the current certificate, and a renewal must bring a different one.
  auto same_key = svc_->Renew(Ctx(), m.csr, *caller);
  ASSERT_FALSE(same_key);
  EXPECT_EQ(same_key.error().Message(),
            "invalid join request: the new certificate needs a new key");

  Member next = Member::New();
  auto renewed = svc_->Renew(Ctx(), next.csr, *caller);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(renewed->serial, old.serial);
  EXPECT_EQ(renewed->name, "w1");
  auto certs = store::NewCertificateStore(Database().pool);
  auto rec_old = certs->Get(Ctx(), old.serial);
  auto rec_new = certs->Get(Ctx(), renewed->serial);
  ASSERT_TRUE(rec_old && *rec_old && rec_new && *rec_new);
  // The new certificate keeps the join key of the old one and points back to it through
  // renewed_from; a certificate from a join has that field empty.
  EXPECT_EQ((*rec_new)->join_key, (*rec_old)->join_key);
  EXPECT_EQ((*rec_new)->renewed_from, old.serial);
  EXPECT_EQ((*rec_old)->renewed_from, "");
  // A restart between the renewal and the new certificate's first use keeps the link.
  svc_ = MakeService();
  // The new service has to find the link between the two certificates in the database, since it
  // shares no memory with the one that renewed.
  ASSERT_TRUE(svc_->Init(Ctx()));

  cred::Call get{"GET", "/salverin/v1/config", "", ""};
  // The predecessor still identifies long after the renewal while the new one is unused.
  now_ += hours(48);
  ASSERT_TRUE(svc_->Identify(Ctx(), TokenFor(m, old.cert_pem, get), get));
  // The new certificate's first use starts the grace.
  ASSERT_TRUE(svc_->Identify(Ctx(), TokenFor(next, renewed->cert_pem, get), get));
  // The last second of the grace, counted from the new certificate's first use and not from the
  // renewal 48 hours earlier.
  now_ += hours(24) - seconds(1);
  ASSERT_TRUE(svc_->Identify(Ctx(), TokenFor(m, old.cert_pem, get), get));
  EXPECT_TRUE(*svc_->Holds(Ctx(), "worker", "w1"));
  // Exactly 24 hours after the first use the grace is over, so this boundary is exclusive as well.
  // The old certificate is then reported as revoked although Revoke was not called for it.
  now_ += seconds(1);
  auto late = svc_->Identify(Ctx(), TokenFor(m, old.cert_pem, get), get);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "unauthenticated: certificate " + old.serial + " was revoked");
  ASSERT_TRUE(svc_->Identify(Ctx(), TokenFor(next, renewed->cert_pem, get), get));

  // Revoking the holder ends both; Holds follows.
  ASSERT_TRUE(svc_->RevokeHolder(Ctx(), "worker", "w1"));
  // Holds was true during the grace and turns false once the holder's certificates are revoked.
  EXPECT_FALSE(*svc_->Holds(Ctx(), "worker", "w1"));
}

TEST_P(IdentityTest, GrantsAreNeverSignedWithoutAnAuthority) {
  // This service has not run Init, so it has no authority even though one is stored in the
  // database.
  auto bare = MakeService();
  auto unsigned_grant = bare->Sign("payload");
  ASSERT_FALSE(unsigned_grant);
  EXPECT_TRUE(base::Is(unsigned_grant.error(), ErrNoAuthority));
  auto sig = svc_->Sign("payload");
  ASSERT_TRUE(sig);
  // The verifier is built from the authority certificate alone, which is enough to check a grant
  // without its key.
  auto check = cred::GrantVerifier(svc_->Authority()->ca_pem);
  ASSERT_TRUE(check);
  EXPECT_TRUE((*check)("payload", *sig));
}

// Trailing slashes of the server address are removed, here two of them, and an address without any
// stays as it is. The role selects the program the command starts with.
TEST(JoinCommand, NamesThisProgramsCommandForTheRole) {
  EXPECT_EQ(Command("worker", "https://farm:8443//", "abc123.x", "sha256:00"),
            "kavrin salverin-worker join --server https://farm:8443 --token abc123.x "
            "--ca-hash sha256:00");
  EXPECT_EQ(Command("client", "http://h", "t", "h"),
            "kavrin salverin join --server http://h --token t --ca-hash h");
}

// The TEST_P cases run only through an instantiation such as this one. JoinCommand is a plain TEST
// and needs no store.
SALVERIN_STORE_ENGINES(IdentityTest);

}  // namespace
}  // namespace salverin::api::identity

/*
 * Exercises signing and checking of grants against throwaway authorities made for each test. The
 * first test signs one payload with two authorities' keys and runs a table of payload and
 * signature pairs through a check bound to the first authority. The second covers inputs from
 * which no check or signature can be made.
 */
#include "media/credential/grant.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/fs.h"
#include "media/credential/testing.h"

namespace salverin::media::credential {
namespace {

using credtest::TestAuthority;

// The authority's own key, as the coordinator holds it.
Key AuthorityKey(const TestAuthority& ca) {
  auto pem = base::fs::ReadFile(ca.File("ca.key"));
  EXPECT_TRUE(pem.has_value());
  // The BIO reads pem's bytes in place without copying, so pem must outlive it; the parsed key is
  // independent of both, so the BIO can be freed before the key is used.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Key(key);
}

// Everything but the expiry is fixed, so two payloads with different times differ in nothing else.
std::string Payload(std::string_view expires) {
  return R"(["salverin-grant/2","k","w","c",")" + std::string(expires) + R"(","vod","d1"])";
}

TEST(GrantTest, SignedByTheAuthorityOnly) {
  auto ca = TestAuthority::Make();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto other = TestAuthority::Make("Other CA");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  auto check = GrantVerifier((*ca)->CAPEM());
  ASSERT_TRUE(check.has_value()) << check.error().Message();

  auto sig = SignGrant(AuthorityKey(**ca), Payload("2025-03-01T20:00:00.5Z"));
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  // The same payload signed by the other authority: the key is the one difference from sig, so a
  // refusal can't come from the content.
  auto foreign = SignGrant(AuthorityKey(**other), Payload("2025-03-01T20:00:00.5Z"));
  ASSERT_TRUE(foreign.has_value()) << foreign.error().Message();

  const std::string kNotOurs = "grant is not signed by this worker's Salverin server";
  struct Case {
    std::string name;
    std::string payload;
    std::string signature;
    std::string want;  // empty: accepted
  };
  // The later expiry changes a single digit, 20 to 21 in the hour, under the signature made for
  // the earlier one.
  for (const auto& c : std::vector<Case>{
           {"as signed", Payload("2025-03-01T20:00:00.5Z"), *sig, ""},
           {"later expiry", Payload("2025-03-01T21:00:00.5Z"), *sig, kNotOurs},
           {"another authority", Payload("2025-03-01T20:00:00.5Z"), *foreign, kNotOurs},
           {"garbage signature", Payload("2025-03-01T20:00:00.5Z"), "\x30\x02\x01", kNotOurs},
           {"no signature", Payload("2025-03-01T20:00:00.5Z"), "", "grant is not signed"},
       }) {
    auto st = (*check)(c.payload, c.signature);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // Stops the test on an accepted grant, because the next line reads an error that exists only
      // on refusal.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(GrantTest, VerifierAndSignerErrors) {
  EXPECT_EQ(GrantVerifier("junk").error().Message(), "not a certificate");
  auto ca = TestAuthority::Make();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  // Without -out, openssl writes the certificate to standard output, and that text is what the
  // verifier gets. It parses as a certificate, so the refusal comes from the key type.
  auto rsa = (*ca)->Run({"req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout",
                         (*ca)->File("rsa.key"), "-subj", "/CN=RSA CA", "-days", "1"});
  ASSERT_TRUE(rsa.has_value()) << rsa.error().Message();
  EXPECT_EQ(GrantVerifier(*rsa).error().Message(), "authority key is not ECDSA");
  // Without an authority nothing is signed.
  EXPECT_FALSE(SignGrant(Key(), Payload("2025-03-01T20:00:00Z")).has_value());
}

}  // namespace
}  // namespace salverin::media::credential

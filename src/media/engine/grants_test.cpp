/*
 * Tests the grant check against real signatures made by two throwaway authorities, then with an
 * unreadable key and with no key.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/fs.h"
#include "media/credential/grant.h"
#include "media/credential/testing.h"
#include "media/engine/engine.h"

namespace salverin::media::engine {
namespace {

TEST(GrantVerifier, ChecksTheAuthoritysSignature) {
  auto ca = credential::credtest::TestAuthority::Make();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto other = credential::credtest::TestAuthority::Make("Other CA");
  ASSERT_TRUE(other) << other.error().Message();
  // Loads an authority's private key from its own folder, so that the test can sign as that
  // authority.
  auto key_of = [](const credential::credtest::TestAuthority& a) {
    auto pem = base::fs::ReadFile(a.File("ca.key"));
    EXPECT_TRUE(pem);
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return credential::Key(key);
  };
  session::Grant g{.key = "k1", .worker = "w1", .client = "srv", .expires = base::Now()};
  std::string pem = (*ca)->CAPEM();
  GrantCheck check = GrantVerifier(&pem, {});
  ASSERT_TRUE(check);

  g.signature = *credential::SignGrant(key_of(**ca), g.Payload());
  EXPECT_TRUE(check(g));
  // The signature is kept while the payload changes, which shows that the key name is covered by
  // what was signed.
  session::Grant changed = g;
  changed.key = "k2";
  EXPECT_FALSE(check(changed));
  // The payload is unchanged here and only the signer differs, so a refusal can come from nothing
  // but the authority.
  g.signature = *credential::SignGrant(key_of(**other), g.Payload());
  EXPECT_FALSE(check(g));

  std::vector<std::string> logged;
  // An unusable PEM still gives a callable check, which refuses a grant, and the reason is logged
  // once at construction.
  std::string junk = "junk";
  GrantCheck refusing = GrantVerifier(&junk, [&](base::log::Level, std::string_view msg,
                                                 base::log::Attrs) { logged.emplace_back(msg); });
  ASSERT_TRUE(refusing);
  EXPECT_FALSE(refusing(g));
  EXPECT_EQ(logged, std::vector<std::string>{"cannot check session grants; refusing them"});

  EXPECT_FALSE(GrantVerifier(nullptr, {}));
}

}  // namespace
}  // namespace salverin::media::engine

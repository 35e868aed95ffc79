/*
 * Checks tokens and cookie strings against exact expected text, under a clock the test controls
 * where time matters. One signer issues a token, which is then verified intact, in damaged forms
 * and after its expiry. The refresh and cookie tests check lengths, alphabets and whole header
 * values.
 */
#include "kavrin/data/devices/devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

namespace kavrin::devices {
namespace {

using std::chrono::seconds;

// Func captures this, so a later change to t is what the signer reads next, and the clock must
// outlive the signer. The 250 ms fraction shows that Access cuts its expiry to whole seconds.
struct FakeClock {
  base::Time t = base::FromUnix(1'700'000'000) + std::chrono::milliseconds(250);
  base::NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(SignerTest, AccessTokens) {
  FakeClock clock;
  const std::string key(32, 'k');
  Signer s(key, clock.Func());
  auto issued = s.Access("dev-1");
  EXPECT_EQ(issued.expires, base::FromUnix(1'700'003'600));
  // Five characters of id, ten digits and two dots make 17; the 32-byte HMAC in unpadded base64
  // adds 43.
  EXPECT_EQ(issued.token.substr(0, 17), "dev-1.1700003600.");
  EXPECT_EQ(issued.token.size(), 17u + 43u);

  auto [id, st] = s.Verify(issued.token);
  EXPECT_EQ(id, "dev-1");
  EXPECT_TRUE(st);

  // Tampered, shortened, foreign key, malformed: invalid with no id.
  std::string edited = issued.token;
  // Index 7 is the second digit of the expiry, so the token now claims 1900003600 under a
  // signature made for 1700003600.
  edited[7] = '9';
  std::string body = "dev-1.1700003600";
  // The key and body are right and only the prefix differs, so this fails solely because Sign
  // mixes the token kind into the message.
  std::string profile_style =
      body + "." +
      base::Base64Encode(base::HmacSha256(key, "kavrin-profile-token:" + body),
                         base::Base64::kRawURL);
  for (const std::string& bad :
       {edited, issued.token.substr(0, issued.token.size() - 1), std::string("x"),
        std::string(".."), Signer(std::string(32, 'z'), clock.Func()).Access("dev-1").token,
        profile_style}) {
    auto [bid, bst] = s.Verify(bad);
    EXPECT_EQ(bid, "") << bad;
    ASSERT_FALSE(bst) << bad;
    EXPECT_TRUE(base::Is(bst.error(), ErrInvalidToken));
    EXPECT_EQ(bst.error().Message(), "invalid device token");
  }

  clock.t = issued.expires + seconds(1);
  // The signature still holds, so the id comes back along with the error.
  auto [eid, est] = s.Verify(issued.token);
  EXPECT_EQ(eid, "dev-1");
  ASSERT_FALSE(est);
  EXPECT_TRUE(base::Is(est.error(), ErrTokenExpired));
}

TEST(RefreshTest, NewAndHash) {
  auto r = NewRefresh();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token.size(), 43u);
  EXPECT_EQ(r->token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(r->hash, HashRefresh(r->token));
  EXPECT_EQ(r->hash.size(), 64u);
  EXPECT_EQ(r->hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewRefresh()->token, r->token);
  // The well-known SHA-256 test value for "abc" pins the hash and its lower-case hex form.
  EXPECT_EQ(HashRefresh("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CookieTest, Values) {
  EXPECT_TRUE(Secure(false, "HTTPS"));
  EXPECT_TRUE(Secure(true, ""));
  EXPECT_FALSE(Secure(false, ""));
  EXPECT_FALSE(Secure(false, "http"));

  base::Time exp = base::FromUnix(1'700'003'600);  // Tue, 14 Nov 2023 23:13:20 GMT
  auto set = SetCookieValues(true, "/kavrin/v1", "acc", "ref", exp);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0],
            "kavrin_device=acc; Path=/kavrin/v1; Expires=Tue, 14 Nov 2023 23:13:20 GMT; "
            "HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(set[1],
            "kavrin_refresh=ref; Path=/kavrin/v1/devices/refresh; Max-Age=31536000; HttpOnly; "
            "Secure; SameSite=Lax");

  // An empty refresh token drops the second cookie rather than setting it to nothing.
  auto only = SetCookieValues(false, "/kavrin/v1", "acc", "", exp);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].find("Secure"), std::string::npos);

  auto clear = ClearCookieValues(false, "/kavrin/v1");
  ASSERT_EQ(clear.size(), 2u);
  EXPECT_EQ(clear[0], "kavrin_device=; Path=/kavrin/v1; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(clear[1],
            "kavrin_refresh=; Path=/kavrin/v1/devices/refresh; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(TokensTest, Json) {
  nlohmann::ordered_json j = Tokens{"a", "r", base::FromUnix(1'700'003'600)};
  EXPECT_EQ(j.dump(),
            R"({"access_token":"a","refresh_token":"r","expires_at":"2023-11-14T23:13:20Z"})");
}

}  // namespace
}  // namespace kavrin::devices

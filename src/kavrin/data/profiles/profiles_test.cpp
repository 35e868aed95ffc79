/*
 * Checks the credential rules, the lock-out schedule and the token format against exact values.
 * Limiter and Signer run on FakeClock, so hours and days pass by adding to a variable and no test
 * sleeps. The hashing tests use real bcrypt through the public functions. Token tests issue a
 * token, then alter it, the expected claims or the clock, and expect a refusal.
 */
#include "kavrin/data/profiles/profiles.h"

#include <gtest/gtest.h>

namespace kavrin::profiles {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(RulesTest, PasswordAndPIN) {
  struct Case {
    std::string password;
    bool valid;
  } passwords[] = {
      {"éàèùâêîô", true},  // 8 characters, 16 bytes
      {"1234567", false},
      {"12345678", true},
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", true},  // each invalid byte counts as one
  };
  for (const auto& c : passwords) EXPECT_EQ(ValidPassword(c.password), c.valid) << c.password;

  // The full-width digits look like a PIN but take three bytes each in UTF-8, so they fail both
  // the length and the digit test.
  for (auto [pin, valid] : std::initializer_list<std::pair<std::string, bool>>{{"0123", true},
                                                                               {"123", false},
                                                                               {"12345", false},
                                                                               {"１２３４", false},
                                                                               {"12a4", false},
                                                                               {"", false}}) {
    EXPECT_EQ(ValidPIN(pin), valid) << pin;
  }

  auto bad = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadPassword));
  EXPECT_EQ(bad.error().Message(), "a password must be at least 8 characters");
  auto badpin = HashPIN("12345");
  ASSERT_FALSE(badpin);
  EXPECT_EQ(badpin.error().Message(), "a PIN must be exactly 4 digits");
}

TEST(RulesTest, HashAndCheck) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().Message();
  // The prefix names the bcrypt variant and a cost of 10; it changes if the default cost does.
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horsE"));
  EXPECT_FALSE(CheckPassword("", "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, ""));

  auto pin = HashPIN("0420");
  ASSERT_TRUE(pin);
  EXPECT_TRUE(CheckPIN(*pin, "0420"));
  EXPECT_FALSE(CheckPIN(*pin, "0421"));
  EXPECT_FALSE(CheckPIN("", "0420"));
  // PINs are text, so the leading zero of "0420" matters, and "420" is refused by the length rule
  // before any hashing.
  EXPECT_FALSE(CheckPIN(*pin, "420"));
}

// The returned function captures this, so the clock must outlive the Limiter or Signer that uses
// it. Later changes to t are seen at once.
struct FakeClock {
  base::Time t = base::FromUnix(1'700'000'000);
  base::NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(LimiterTest, Schedule) {
  FakeClock clock;
  Limiter l(clock.Func());
  // Four free failures, then 30 s doubling up to the 15-minute cap. The clock stands still, so
  // each call after the fifth also shows that failing while locked out still counts. The long tail
  // goes past the point where the shift stops growing.
  base::Duration want[] = {{},          {},          {},          {},          seconds(30),
                           minutes(1),  minutes(2),  minutes(4),  minutes(8),  minutes(15),
                           minutes(15), minutes(15), minutes(15), minutes(15), minutes(15),
                           minutes(15), minutes(15), minutes(15), minutes(15), minutes(15)};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(l.Fail("p1"), want[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(l.Wait("p1"), minutes(15));
  clock.t += minutes(5);
  EXPECT_EQ(l.Wait("p1"), minutes(10));
  EXPECT_EQ(l.Wait("other"), base::Duration::zero());
  l.Succeed("p1");
  EXPECT_EQ(l.Wait("p1"), base::Duration::zero());
  // Had the count survived Succeed, this would return 15 minutes.
  EXPECT_EQ(l.Fail("p1"), base::Duration::zero());
}

// Two keys with the same start show that the quiet hour runs from the last failure and is kept per
// key.
TEST(LimiterTest, QuietHourForgets) {
  FakeClock clock;
  Limiter l(clock.Func());
  for (int i = 0; i < 5; ++i) l.Fail("a");
  for (int i = 0; i < 5; ++i) l.Fail("b");
  clock.t += minutes(59);
  EXPECT_EQ(l.Fail("b"), minutes(1));  // still counted: sixth failure
  clock.t += minutes(2);               // "a" last failed 61 minutes ago
  // The old record is gone, so the four free failures are available again and the fifth locks for
  // 30 s.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.Fail("a"), base::Duration::zero());
  EXPECT_EQ(l.Fail("a"), seconds(30));
}

TEST(SignerTest, ProfileTokens) {
  FakeClock clock;
  Signer s(std::string(32, 'k'), clock.Func());
  auto plain = s.Issue("prof-1", 3);
  auto bound = s.Issue("prof-1", 3, "dev-9");
  // The id, version, expiry and signature are joined by three dots; a device adds a fourth.
  EXPECT_EQ(std::count(plain.token.begin(), plain.token.end(), '.'), 3);
  EXPECT_EQ(std::count(bound.token.begin(), bound.token.end(), '.'), 4);
  EXPECT_EQ(plain.expires, clock.t + std::chrono::hours(24 * 30));
  // An HMAC-SHA256 is 32 bytes, which is 43 Base64 characters without padding.
  EXPECT_EQ(plain.token.substr(plain.token.rfind('.') + 1).size(), 43u);

  auto c = s.Verify(bound.token);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->profile_id, "prof-1");
  EXPECT_EQ(c->pin_version, 3);
  EXPECT_EQ(c->device_id, "dev-9");
  EXPECT_EQ(c->expires, bound.expires);

  EXPECT_TRUE(s.Allows(bound.token, "prof-1", 3, "dev-9"));
  EXPECT_FALSE(s.Allows(bound.token, "prof-1", 4, "dev-9"));
  EXPECT_FALSE(s.Allows(bound.token, "prof-2", 3, "dev-9"));
  EXPECT_FALSE(s.Allows(bound.token, "prof-1", 3, ""));
  EXPECT_TRUE(s.Allows(plain.token, "prof-1", 3, ""));
  EXPECT_FALSE(s.Allows(plain.token, "prof-1", 3, "dev-9"));

  // An edited expiry, an edited byte, another key, garbage.
  std::string edited = plain.token;
  // The id "prof-1" ends at index 5, so searching from 7 finds the dot after the version. The
  // first digit of the expiry then changes from 1 to 9, which would extend the token if the
  // signature did not cover it.
  edited.replace(edited.find('.', 7) + 1, 1, "9");
  Signer other(std::string(32, 'x'), clock.Func());
  for (const std::string& bad :
       {edited, plain.token.substr(0, plain.token.size() - 1), std::string("nodots"),
        std::string(""), std::string("."), other.Issue("prof-1", 3).token}) {
    // "nodots" and the empty string fail for want of a separator; "." has one, but its empty
    // signature does not match.
    auto v = s.Verify(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(base::Is(v.error(), ErrInvalidToken));
  }

  // One second before the expiry still passes, while the expiry itself is already too late.
  clock.t = plain.expires - seconds(1);
  EXPECT_TRUE(s.Verify(plain.token));
  clock.t = plain.expires;
  EXPECT_FALSE(s.Verify(plain.token));
  clock.t = plain.expires + seconds(1);
  EXPECT_FALSE(s.Allows(plain.token, "prof-1", 3, ""));
}

}  // namespace
}  // namespace kavrin::profiles

/*
 * Checks the shape of generated UUIDs, which spellings ParseUUID takes or refuses, and the sizes
 * and alphabets of the random strings. The cases share no state, so they can run in any order.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"

namespace base {
namespace {

TEST(UUID, NewIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    // With dashes at 8, 13, 18 and 23, index 14 opens the third group and holds the version. Index
    // 19 opens the fourth, whose top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(ParseUUID(u).value_or(""), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParsesUsualForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}) {
    auto got = ParseUUID(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  for (const char* in :
       {"", "6ba7b810", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
        "6ba7b810x9dad-11d1-80b4-00c04fd430c8", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
        "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8-"}) {
    EXPECT_FALSE(ParseUUID(in).has_value()) << in;
  }
}

TEST(Random, Lengths) {
  EXPECT_EQ(RandomBytes(0).value().size(), 0u);
  EXPECT_EQ(RandomBytes(1000).value().size(), 1000u);
  std::string hex = RandomHex(32).value();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string token = RandomURLToken(32).value();
  // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(RandomHex(16).value(), RandomHex(16).value());
}

}  // namespace
}  // namespace base

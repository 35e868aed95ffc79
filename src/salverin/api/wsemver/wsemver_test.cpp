/*
 * Checks version parsing and ordering through the two public functions, with one table of texts
 * for Valid and one of pairs for Older. The rows are independent of each other, and a failing row
 * prints its texts while the remaining rows still run.
 */
#include "salverin/api/wsemver/wsemver.h"

#include <gtest/gtest.h>

namespace salverin::api::wsemver {
namespace {

TEST(Valid, Table) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3", true},
      {"v1", true},
      {"v1.2", true},
      {"v0.1.0-rc.1", true},
      {"1.0.0+build.5", true},
      {"1.0.0-alpha-1.x+sha.0a1", true},
      {"", false},
      {"1.2-beta", false},
      {"v1+build", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"V1.2.3", false},
      {"1.2.3.4", false},
      {"1.2.3-", false},
      {"1.2.3-rc..1", false},
      {"1.2.3-01", false},
      {"1.2.3+", false},
      {"1.2.3+a_b", false},
      {"v", false},
      {"dev", false},
      {"1..2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

// False has three meanings in this table: equal precedence, a newer first version, or a text that
// does not parse. The pair "1.2" and "1.2.0" is listed in both orders, since false one way alone
// would not show that they are equal.
TEST(Older, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"0.0.9", "0.1.0", true},
      {"0.1.0-rc.1", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1.0+build.5", "0.1.0", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"v1", "1.0.1", true},
      {"dev", "0.1.0", false},
      {"", "0.1.0", false},
      {"0.1.0", "", false},
      {"0.0.1", "dev", false},
      // Numbers compare as numbers, not as text.
      {"1.9.0", "1.10.0", true},
      {"1.2.3", "1.2.10", true},
      // Pre-release precedence: numeric below alphanumeric, shorter prefix first.
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0-rc.1+x", false},
      {"2.0.0", "1.99.99", false},
  };
  for (const Case& c : cases) {
    // The quotes keep an empty version visible in the failure message.
    EXPECT_EQ(Older(c.a, c.b), c.older) << '"' << c.a << "\" against \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace salverin::api::wsemver

/*
 * Checks the letter-or-number test on accented, Cyrillic, Japanese, Arabic-digit and fraction
 * characters, and that punctuation and the replacement character are turned down.
 */
#include "kavrin/services/match/text.h"

#include <gtest/gtest.h>

namespace kavrin::match {
namespace {

TEST(TextTest, Classes) {
  EXPECT_TRUE(IsLetterOrNumber(U'é'));
  EXPECT_TRUE(IsLetterOrNumber(U'ж'));
  EXPECT_TRUE(IsLetterOrNumber(U'日'));
  EXPECT_TRUE(IsLetterOrNumber(U'٣'));
  EXPECT_TRUE(IsLetterOrNumber(U'½'));
  EXPECT_FALSE(IsLetterOrNumber(U'«'));
  EXPECT_FALSE(IsLetterOrNumber(U'!'));
  EXPECT_FALSE(IsLetterOrNumber(kReplacementChar));
}

}  // namespace
}  // namespace kavrin::match

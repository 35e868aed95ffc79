/*
 * Checks the redaction on addresses with a password in the user part, in the query or not at all,
 * and the recognition of move refusals.
 */
#include "database/db/move.h"

#include <gtest/gtest.h>

namespace kavrin::db {
namespace {

TEST(MoveTest, RedactedURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://u:secret@h:5432/db?sslmode=disable",
       "postgres://u:xxxxx@h:5432/db?sslmode=disable"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?password=x&sslmode=disable",
       "postgres://h/db?password=xxxxx&sslmode=disable"},
      {"postgresql://u:p%40ss@h", "postgresql://u:xxxxx@h"},
      {"sqlite:/a/b.db", "sqlite:/a/b.db"},
  };
  for (const Case& tc : cases) EXPECT_EQ(RedactedURL(tc.in), tc.want) << tc.in;
}

TEST(MoveTest, MoveErrorIsFoundThroughWrapping) {
  // Wrapping adds text in front, so this passes only if the payload is found through the wrapper.
  base::Error e = base::Wrap(MoveError("nowhere to go"), "follow");
  EXPECT_TRUE(IsMoveError(e));
  EXPECT_FALSE(IsMoveError(base::Error("plain")));
}

}  // namespace
}  // namespace kavrin::db

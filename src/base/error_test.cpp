/*
 * Checks that errors keep their identity, message and payload through conversion, wrapping and
 * joining, and that Quote escapes as expected. Find and Save stand for ordinary failing functions
 * and exercise the implicit conversions to Result and Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Sentinel ErrThing{"thing missing"};
const Sentinel ErrOther{"other"};

// The sentinel turns into a failed Result through its own conversion operator, so no explicit
// ToError is needed.
Result<int> Find(bool ok) {
  if (!ok) return ErrThing;
  return 7;
}

Status Save(bool ok) {
  if (!ok) return Errorf("save {}", 3);
  return Ok();
}

struct Detail {
  int status;
};

TEST(Error, ReturnsSentinelsAndValues) {
  EXPECT_EQ(*Find(true), 7);
  auto r = Find(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrThing));
  EXPECT_FALSE(Is(r.error(), ErrOther));
  EXPECT_EQ(Save(false).error().Message(), "save 3");
  EXPECT_TRUE(Save(true));
}

TEST(Error, WrapKeepsIdentityAndBuildsMessage) {
  Error e = Wrap(Wrap(ErrThing, "load file"), "serve");
  EXPECT_EQ(e.Message(), "serve: load file: thing missing");
  EXPECT_TRUE(Is(e, ErrThing));
  Error d = WithDetail(ErrOther, "name");
  EXPECT_EQ(d.Message(), "other: name");
  EXPECT_TRUE(Is(d, ErrOther));
}

TEST(Error, JoinAndPayloads) {
  Error j = Join({Error("a"), Wrap(Error::WithPayload("b", Detail{404}), "x"), ErrOther});
  EXPECT_EQ(j.Message(), "a\nx: b\nother");
  EXPECT_TRUE(Is(j, ErrOther));
  // The payload sits two levels down, below the "x" wrapper in the second cause. As returns a
  // pointer into the error's node, so j must stay alive while it is used.
  ASSERT_NE(As<Detail>(j), nullptr);
  EXPECT_EQ(As<Detail>(j)->status, 404);
  // Payloads match by exact type: Detail holds an int but is not one.
  EXPECT_EQ(As<int>(j), nullptr);
}

TEST(Error, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

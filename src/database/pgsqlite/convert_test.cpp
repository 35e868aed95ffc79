/*
 * Checks how C++ values become SQLite arguments and how result values are read back into typed
 * variables, without opening a database. The first test sends pairs of input and expected value
 * through ToArg. The others call Assign, ParseArrayLiteral and ToText, and compare the exact
 * message for several failures. Destinations such as plain and n are reused within a test, so a
 * later check starts from what an earlier one stored.
 */
#include <gtest/gtest.h>

#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

TEST(ConvertTest, Arguments) {
  struct {
    db::Value in;
    db::Value want;
  } cases[] = {
      {db::Value(db::Array{}), db::Value("{}")},
      {db::Value(std::vector<std::string>{"a\"b", "c\\d", ""}),
       db::Value("{\"a\\\"b\",\"c\\\\d\",\"\"}")},
      {db::Value(db::Array{db::Value(std::vector<int64_t>{1, 2}), db::Value(db::Array{3})}),
       db::Value("{{1,2},{3}}")},
      {db::Value(db::Bytes{"{\"a\":1}"}), db::Value("{\"a\":1}")},
      {db::Value(db::Bytes{"42"}), db::Value("42")},
      {db::Value(db::Bytes{"\x01\x02"}), db::Value(db::Bytes{"\x01\x02"})},
      {db::Value(db::Json{"{\"k\":[1]}"}), db::Value("{\"k\":[1]}")},
      {db::Value(base::Duration(1500)), db::Value(int64_t{1500})},
      {db::Value(db::Array{db::Value("a"), db::Value()}), db::Value("[\"a\",null]")},
      {db::Value(), db::Value()},
  };
  for (auto& c : cases) {
    auto r = ToArg(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << ToText(c.want).value_or("?");
  }
}

TEST(ConvertTest, ArrayLiteralScanning) {
  std::vector<std::optional<std::string>> opt;
  // A bare NULL is the SQL NULL, but a quoted one is the four-letter text, and a quoted empty
  // element is an empty string.
  ASSERT_TRUE(Assign(db::Value("{a,NULL,\"NULL\",\"\"}"), opt));
  EXPECT_EQ(opt, (std::vector<std::optional<std::string>>{"a", std::nullopt, "NULL", ""}));

  std::vector<std::string> plain;
  auto s = Assign(db::Value("{a,NULL}"), plain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot scan NULL into string");

  // The blank after the comma is dropped, yet the quotes behind it then count as ordinary
  // characters of the element.
  ASSERT_TRUE(Assign(db::Value("{a, \"b\"}"), plain));
  EXPECT_EQ(plain, (std::vector<std::string>{"a", "\"b\""}));
  // After a closing quote the scanner takes no blank; the message shows the rest of the input from
  // that point.
  s = Assign(db::Value("{\"a\" ,b}"), plain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid array literal near \" ,b}\"");

  ASSERT_TRUE(Assign(db::Value("[\"x\",\"y\"]"), plain));
  EXPECT_EQ(plain, (std::vector<std::string>{"x", "y"}));

  std::vector<std::vector<std::string>> nested;
  ASSERT_TRUE(Assign(db::Value("{{a,b},{c}}"), nested));
  EXPECT_EQ(nested, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  // The inner list {a} cannot be read into a string.
  EXPECT_FALSE(Assign(db::Value("{{a}}"), plain));

  for (const char* bad : {"", "{a", "{\"a", "{a}x", "x"}) {
    EXPECT_FALSE(ParseArrayLiteral(bad)) << bad;
  }
  std::vector<int64_t> ints;
  ASSERT_TRUE(Assign(db::Value("{1,2}"), ints));
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(Assign(db::Value(), ints));
  EXPECT_TRUE(ints.empty());
}

TEST(ConvertTest, Coercions) {
  int64_t n = 0;
  auto s = Assign(db::Value(1.5), n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot scan 1.5 into an integer");
  ASSERT_TRUE(Assign(db::Value(2.0), n));
  EXPECT_EQ(n, 2);
  // Numeric text is accepted when its fraction is zero, by the same rule that takes 2.0 and
  // refuses 1.5.
  ASSERT_TRUE(Assign(db::Value("2.0"), n));
  EXPECT_EQ(n, 2);
  s = Assign(db::Value(), n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot scan NULL into int64");
  // Starts with a value so that the check shows NULL clearing it.
  std::optional<int64_t> on = 5;
  ASSERT_TRUE(Assign(db::Value(), on));
  EXPECT_FALSE(on);

  bool b = false;
  ASSERT_TRUE(Assign(db::Value("T"), b));
  EXPECT_TRUE(b);
  s = Assign(db::Value("yes"), b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot scan \"yes\" into bool");

  base::Time t;
  ASSERT_TRUE(Assign(db::Value("2024-05-01"), t));
  EXPECT_EQ(ToText(db::Value(t)).value(), "2024-05-01T00:00:00Z");
  ASSERT_TRUE(Assign(db::Value(int64_t{0}), t));
  EXPECT_EQ(t, base::Time{});
  // Text comes back in UTC without trailing zeros: 10:00 at +02:00 is 08:00Z, and .120 is written
  // .12.
  ASSERT_TRUE(Assign(db::Value("2024-05-01 10:00:00.120+02:00"), t));
  EXPECT_EQ(ToText(db::Value(t)).value(), "2024-05-01T08:00:00.12Z");
  EXPECT_FALSE(Assign(db::Value("May 1"), t));

  EXPECT_EQ(ToText(db::Value(1e21)).value(), "1000000000000000000000");
  EXPECT_EQ(ToText(db::Value(0.1)).value(), "0.1");
  double d = 0;
  ASSERT_TRUE(Assign(db::Value("2.5"), d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(Assign(db::Value("x"), d));
}

}  // namespace
}  // namespace kavrin::pgsqlite

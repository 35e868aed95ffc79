/*
 * Checks escaping in both modes, the exact error text for bad escapes, and how parameters are
 * stored, encoded and parsed. Each escaped form in the first table is also decoded again, so the
 * two directions are held to the same rows.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base::url {
namespace {

TEST(Escape, PathAndQuery) {
  struct Case {
    const char *in, *path, *query;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"one two", "one%20two", "one+two"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"100%#!'()*", "100%25%23%21%27%28%29%2A", "100%25%23%21%27%28%29%2A"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // value_or turns a failed decode into "?", which matches no row, so it shows as a mismatch
    // instead of stopping the test.
    EXPECT_EQ(PathUnescape(c.path).value_or("?"), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value_or("?"), c.in);
  }
}

TEST(Unescape, PlusAndErrors) {
  EXPECT_EQ(PathUnescape("a+b%2b").value(), "a+b+");
  EXPECT_EQ(QueryUnescape("a+b%2b").value(), "a b+");
  EXPECT_EQ(QueryUnescape("%e2%82%AC").value(), "\xe2\x82\xac");
  // The message quotes at most three characters from the "%" on, so "%zzz" is reported as "%zz".
  struct Case {
    const char *in, *msg;
  } cases[] = {
      {"%", "invalid URL escape \"%\""},
      {"ab%2", "invalid URL escape \"%2\""},
      {"%zzz", "invalid URL escape \"%zz\""},
      {"x%g0", "invalid URL escape \"%g0\""},
  };
  for (const auto& c : cases) {
    auto p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Message(), c.msg);
    EXPECT_FALSE(QueryUnescape(c.in).has_value());
  }
}

TEST(Values, GetAddSetEncode) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("q", "x y");
  v.Add("b", "2");
  v.Add("b", "1");
  v.Add("a&b", "=");
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_EQ(v.GetAll("b"), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("missing"));
  // Keys are sorted in their unescaped form, while the values of "b" keep the order they were
  // added in.
  EXPECT_EQ(v.Encode(), "a%26b=%3D&b=2&b=1&q=x+y");
  v.Set("b", "3");
  v.Del("q");
  EXPECT_EQ(v.Encode(), "a%26b=%3D&b=3");
}

TEST(ParseQuery, Forms) {
  // Covers an empty pair (&&), a key without "=", and an escaped key and value (%41=%42 is A=B).
  auto v = ParseQuery("x=1&y=a+b&x=2&&empty=&flag&%41=%42");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->GetAll("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v->Get("y"), "a b");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("flag"), "");
  EXPECT_EQ(v->Get("A"), "B");

  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
  auto bad = ParseQuery("a=%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace base::url

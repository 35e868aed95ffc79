/*
 * Pins the exact text the JSON writers produce, since callers depend on it byte for byte. Tables
 * of inputs and expected strings cover floats and escapes, and whole documents cover member order,
 * number types and indentation. The last test checks when ReadOptional changes its target,
 * including when it throws.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace base {
namespace {

// The cases sit on both sides of the switches in notation: 1e20 stays plain and 1e21 does not,
// 0.000001 stays plain and 1e-7 does not. 5e-324, the smallest positive double, has a three-digit
// exponent that must not be trimmed.
TEST(FormatFloat, GoShortestForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {3.5, "3.5"},
      {-2.25, "-2.25"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-10, "-1e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(JsonCompact, EscapesLikeGo) {
  // The input is a std::string so that a case can hold a NUL byte; that one passes its length of
  // 3, as a plain literal would stop at the NUL.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xf0\x9f\x8e\xac\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonCompact(nlohmann::json(nlohmann::json::string_t(c.in))), c.want);
  }
  // With html off the three characters stay as they are; JsonCompact cannot show this, as it
  // always escapes them.
  EXPECT_EQ(JsonQuote("<&>", false), R"("<&>")");
}

TEST(JsonCompact, Documents) {
  // The input has "b" before "a", so the expected text also shows the sorting. 1 is parsed as
  // unsigned and -7 as signed, which takes both integer branches.
  auto j = nlohmann::json::parse(R"({"b":[1,2.5,true,null,"x"],"a":{},"c":[],"d":{"z":-7}})");
  EXPECT_EQ(JsonCompact(j), R"({"a":{},"b":[1,2.5,true,null,"x"],"c":[],"d":{"z":-7}})");

  nlohmann::ordered_json o;
  o["zeta"] = 1;
  // The largest uint64_t, which would come out wrong if it were written through int64_t.
  o["alpha"] = 18446744073709551615ULL;
  o["mid"] = 1e21;
  EXPECT_EQ(JsonCompact(o), R"({"zeta":1,"alpha":18446744073709551615,"mid":1e+21})");
}

// Values JSON cannot hold must still give a valid document: NaN and infinity become null, and a
// bad byte in a key is replaced just as in a value.
TEST(JsonCompact, IsTotal) {
  nlohmann::json j = {
      {"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}, {"k\xff", "v"}};
  EXPECT_EQ(JsonCompact(j), R"({"inf":null,"k\ufffd":"v","nan":null})");
}

TEST(JsonIndent, GoMarshalIndentForm) {
  nlohmann::ordered_json o =
      nlohmann::ordered_json::parse(R"({"name":"a<b","list":[1,{"x":[]}],"empty":{}})");
  EXPECT_EQ(JsonIndent(o),
            "{\n"
            "  \"name\": \"a\\u003cb\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  // The opening bracket has no prefix, while the closing one has the prefix but no indent, being
  // at depth 0.
  EXPECT_EQ(JsonIndent(nlohmann::json::parse("[1,2]"), "> ", "\t"), "[\n> \t1,\n> \t2\n> ]");
  // A scalar at the top has no line breaks, so it looks the same as in compact form.
  EXPECT_EQ(JsonIndent(nlohmann::json(5)), "5");
}

// An optional member is set only from a present, non-null value; a wrong type leaves it as it was.
TEST(ReadOptional, SetsOnlyFromAPresentValue) {
  struct Case {
    std::string doc;
    std::optional<int64_t> before;
    std::optional<int64_t> after;
    bool throws;
  };
  // The 0 over 5 case shows that zero counts as a present value. Starting from 5 elsewhere tells
  // "left alone" apart from "reset".
  for (const Case& c : {
           Case{R"({"n": 7})", std::nullopt, 7, false},
           Case{R"({"n": 0})", 5, 0, false},
           Case{R"({})", 5, 5, false},
           Case{R"({"n": null})", 5, 5, false},
           Case{R"({"n": "7"})", 5, 5, true},
       }) {
    SCOPED_TRACE(c.doc);
    std::optional<int64_t> out = c.before;
    const auto j = nlohmann::json::parse(c.doc);
    if (c.throws) {
      EXPECT_THROW(ReadOptional(j, "n", out), nlohmann::json::type_error);
    } else {
      ReadOptional(j, "n", out);
    }
    // Checked after the throwing case too: get<T>() fails on the string "7" before the assignment,
    // so out still holds 5.
    EXPECT_EQ(out, c.after);
  }
}

}  // namespace
}  // namespace base

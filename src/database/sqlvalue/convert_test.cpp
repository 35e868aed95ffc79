/*
 * Pins the exact results of the value conversions, the array literals and the coercions, refusals
 * included. The larger tables pair an input with an optional wanted value, where an empty one
 * means the input must be refused. Text writers and readers are partly checked against each other,
 * so a change to one side shows up as a failed round trip. Error messages are compared word for
 * word, so rewording one breaks a test here. The tests share no state beyond a small helper that
 * builds points in time.
 */
#include "database/sqlvalue/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kavrin::sqlvalue {
namespace {

using namespace std::chrono_literals;

base::Time At(int64_t nanos) { return base::Time(base::Duration(nanos)); }

TEST(ParseTimeTest, FormsTheEnginesWrite) {
  constexpr int64_t kMay1 = 1714521600LL * 1'000'000'000;  // 2024-05-01T00:00:00Z
  constexpr int64_t kHour = 3600LL * 1'000'000'000;
  // Offsets are subtracted to reach UTC: 10:00:00.5+02 is 08:00:00.5Z, hence 8 hours plus
  // 500,000,000 ns. Hour 24 is accepted and lands on the next midnight, and the tenth fraction
  // digit is dropped.
  struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-05-01", kMay1},
      {"2024-05-01T10:00:00Z", kMay1 + 10 * kHour},
      {"2024-05-01 10:00:00", kMay1 + 10 * kHour},
      {"2024-05-01 10:00:00.5+02", kMay1 + 8 * kHour + 500'000'000},
      {"2024-05-01 10:00:00+0200", kMay1 + 8 * kHour},
      {"2024-05-01 10:00:00+05:30", kMay1 + 4 * kHour + 30 * 60 * 1'000'000'000LL},
      {"2024-05-01 10:00:00-01:00", kMay1 + 11 * kHour},
      {"2024-05-01T00:00:00.1234567891Z", kMay1 + 123'456'789},
      {"2024-05-01 24:00:00", kMay1 + 24 * kHour},
      // Wrong shapes.
      {"2024-5-1", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-05-01T10:00", std::nullopt},
      {"2024-05-01 10:00:00.", std::nullopt},
      {"2024-05-01 10:00:00+2", std::nullopt},
      {"2024-05-01 10:00:00 UTC", std::nullopt},
      {"May 1", std::nullopt},
      {"", std::nullopt},
      // Beyond what a count of nanoseconds holds: refused, never wrapped around.
      {"2300-01-01", std::nullopt},
      {"1600-01-01", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    // Rows that must be refused end here, so the dereferences of c.want below see only rows that
    // hold a value.
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // An assertion rather than an expectation, because the next line dereferences got; a failure
    // leaves the test and skips the remaining rows.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->time_since_epoch().count(), *c.want) << c.in;
  }
}

TEST(FormatTimeTest, ReadsBack) {
  // The negative counts matter most: times before 1970 need rounding down, not towards zero, to
  // get a positive fraction. The row ending in 120000000 prints as ".12" and must be padded back
  // to nine digits on reading.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1714521600'120000000},
                    int64_t{-1'500'000'000}}) {
    std::string text = FormatTime(At(n));
    auto back = ParseTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->time_since_epoch().count(), n) << text;
  }
  // -1.5 s is second -2 plus half a second, so the clock shows 58.5 and not 59.5.
  EXPECT_EQ(FormatTime(At(-1'500'000'000)), "1969-12-31T23:59:58.5Z");
}

TEST(ParseIntervalTest, PostgresOutput) {
  // Calendar units have fixed lengths here: a month is 30 days and a year 365.25 days, which is
  // where the extra 6h comes from. "1:2" fails because minutes need two digits and seconds must
  // follow.
  struct {
    const char* in;
    std::optional<base::Duration> want;
  } cases[] = {
      {"1 day 02:03:04.5", 24h + 2h + 3min + 4500ms},
      {"-00:00:01", -1s},
      {"3 mons", 90 * 24h},
      {"1 year", 365 * 24h + 6h},
      {"01:30:00", 90min},
      {"", std::nullopt},
      {"1 fortnight", std::nullopt},
      {"1:2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInterval(c.in), c.want) << c.in;
  // 90 minutes and 1.5 s are 5401.5 s, which is 5,401,500,000 microseconds.
  EXPECT_EQ(FormatInterval(90min + 1500ms), "5401500000 microseconds");
}

TEST(NumberTextTest, Table) {
  EXPECT_EQ(FormatFloat(1.5e-7), "0.00000015");
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  // 1e6 has decimal exponent 6 and is the first power of ten in exponent form; 123456.5 below has
  // exponent 5 and stays fixed.
  EXPECT_EQ(FormatFloatShort(1e6), "1e+06");
  EXPECT_EQ(FormatFloatShort(2.5e-5), "2.5e-05");
  EXPECT_EQ(FormatFloatShort(123456.5), "123456.5");
  EXPECT_EQ(FormatFloatShort(-0.0), "-0");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatShort(-HUGE_VAL), "-Inf");

  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt("-5"), -5);
  // The last text is one more than the largest int64_t, so it checks overflow rather than shape.
  for (const char* bad : {"", "+", "-+5", "++5", " 5", "5 ", "1.0", "9223372036854775808"}) {
    EXPECT_FALSE(ParseInt(bad)) << bad;
  }
  EXPECT_EQ(ParseFloat("2.5e3"), 2500.0);
  EXPECT_EQ(ParseFloat("-Infinity"), -HUGE_VAL);
  EXPECT_EQ(ParseFloat("inf"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  // "0x10" and "1e" begin with a readable number; they are refused because characters are left
  // over after it.
  for (const char* bad : {"", "-", " 1.5", "1.5 ", "0x10", "1e", "+-1", "Infinityx"}) {
    EXPECT_FALSE(ParseFloat(bad)) << bad;
  }
}

TEST(ArrayLiteralTest, Writes) {
  Array a{Value("a\"b"),
          Value(),
          Value(int64_t{3}),
          Value(1e6),
          Value(true),
          Value(Bytes{"\x01\xff"}),
          Value(Array{Value("x")})};
  // The backslash of the bytes' \x prefix is itself escaped inside the quotes, so the literal
  // holds two backslashes before x01ff, written as four in C++.
  EXPECT_EQ(ArrayLiteral(a), "{\"a\\\"b\",NULL,3,1000000,true,\"\\\\x01ff\",{\"x\"}}");
  // The short form changes only 1e6 here; 0.5 has decimal exponent -1 and reads the same in both
  // forms.
  EXPECT_EQ(ArrayLiteral(Array{Value(1e6), Value(0.5)}, FloatForm::kShort), "{1e+06,0.5}");
  EXPECT_EQ(ArrayLiteral(Array{}), "{}");

  EXPECT_TRUE(IsPlainArray(Array{Value("a"), Value(Array{Value(1), Value(2.5)})}));
  // A NULL makes an array not plain, and the next line shows that bytes do so from inside a nested
  // array too.
  EXPECT_FALSE(IsPlainArray(Array{Value("a"), Value()}));
  EXPECT_FALSE(IsPlainArray(Array{Value(Array{Value(Bytes{"x"})})}));
}

TEST(ArrayLiteralTest, ParsesAndRefuses) {
  // Covers the difference quotes make: a bare null in lower case is NULL, a quoted "NULL" is a
  // text, and "" is an empty text rather than a missing element.
  auto got = ParseArrayLiteral(R"({a,"b c", null ,"NULL",{x,"y\"z"},""})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Array{Value("a"), Value("b c"), Value(), Value("NULL"),
                         Value(Array{Value("x"), Value("y\"z")}), Value("")}));
  // Quotes only open an element that starts with them, and nothing may follow the closing one.
  EXPECT_EQ(ParseArrayLiteral(R"({a, "b"})").value(), (Array{Value("a"), Value("\"b\"")}));
  // The message quotes the rest of the literal from the point of failure, here the blank after the
  // closing quote.
  EXPECT_EQ(ParseArrayLiteral(R"({"a" ,b})").error().Message(),
            "invalid array literal near \" ,b}\"");

  for (const char* bad : {"", "x", "{a", "{\"a", "{a}x", "{{a}", "{a}}"}) {
    EXPECT_FALSE(ParseArrayLiteral(bad)) << bad;
  }
  // Outside text nested past any real array is refused before the recursive walk.
  std::string deep = std::string(100000, '{') + std::string(100000, '}');
  auto r = ParseArrayLiteral(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid array literal: nested too deeply");
}

TEST(CoercionTest, Integers) {
  // The two large floats are -2^63 and 2^63. The first is exactly INT64_MIN and fits, while the
  // second is one past INT64_MAX and must be refused before any cast.
  struct {
    Value in;
    std::optional<int64_t> want;
  } cases[] = {
      {Value(true), 1},
      {Value(2.0), 2},
      {Value(1.5), std::nullopt},
      {Value(-9.2233720368547758e18), INT64_MIN},
      {Value(9.2233720368547758e18), std::nullopt},
      {Value(std::nan("")), std::nullopt},
      {Value("42"), 42},
      {Value("+42"), 42},
      {Value("2.0"), 2},
      {Value("1e3"), 1000},
      {Value("x"), std::nullopt},
      {Value(base::Duration(1500)), 1500},
      {Value(At(7)), 7},
      {Value(Array{}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToInt(c.in);
    if (c.want) {
      // The label falls back to "?" because ToText itself fails for some inputs, such as intervals
      // and arrays.
      ASSERT_TRUE(got) << ToText(c.in).value_or("?");
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << ToText(c.in).value_or("?");
    }
  }
  // Numbers appear bare in the message and texts in quotes, which tells 1.5 from "1.5".
  EXPECT_EQ(ToInt(Value(1.5)).error().Message(), "cannot scan 1.5 into an integer");
  EXPECT_EQ(ToInt(Value("x")).error().Message(), "cannot scan \"x\" into an integer");
}

TEST(CoercionTest, FloatsBoolsTimesIntervals) {
  EXPECT_EQ(ToFloat(Value("Infinity")).value(), HUGE_VAL);
  EXPECT_EQ(ToFloat(Value(int64_t{3})).value(), 3.0);
  EXPECT_FALSE(ToFloat(Value(" 1")));
  EXPECT_EQ(ToBool(Value("T")).value(), true);
  EXPECT_EQ(ToBool(Value(0.0)).value(), false);
  EXPECT_EQ(ToBool(Value("yes")).error().Message(), "cannot scan \"yes\" into bool");

  EXPECT_EQ(ToTime(Value(int64_t{5})).value(), At(5));
  EXPECT_EQ(ToTime(Value("5")).value(), At(5));
  // The fraction of a nanosecond is cut off, not rounded: 5.9 becomes 5.
  EXPECT_EQ(ToTime(Value(5.9)).value(), At(5));
  // A float no count of nanoseconds holds is refused rather than converted past its range.
  EXPECT_FALSE(ToTime(Value(1e300)));
  // An interval is refused as a point in time although ToInt accepts both kinds as nanoseconds.
  EXPECT_FALSE(ToTime(Value(base::Duration(1))));
  EXPECT_EQ(ToText(Value(ToTime(Value("2024-05-01 10:00:00.120+02:00")).value())).value(),
            "2024-05-01T08:00:00.12Z");

  EXPECT_EQ(ToInterval(Value("1 day")).value(), 24h);
  // A bare number is nanoseconds, not seconds as one might expect of an interval.
  EXPECT_EQ(ToInterval(Value("90")).value(), base::Duration(90));
  EXPECT_EQ(ToInterval(Value(int64_t{90})).value(), base::Duration(90));
  EXPECT_FALSE(ToInterval(Value("soon")));
}

TEST(CoercionTest, Texts) {
  EXPECT_EQ(ToText(Value(Bytes{"raw"})).value(), "raw");
  EXPECT_EQ(ToText(Value(Json{"[1]"})).value(), "[1]");
  EXPECT_EQ(ToText(Value(0.1)).value(), "0.1");
  EXPECT_EQ(ToText(Value(Array{})).error().Message(), "cannot scan array into string");
  EXPECT_EQ(ToText(Value(base::Duration(1))).error().Message(), "cannot scan interval into string");
  EXPECT_EQ(NullInto("int64").Message(), "cannot scan NULL into int64");
}

TEST(CoercionTest, Lists) {
  EXPECT_EQ(ToList(Value("{a,NULL}")).value(), (Array{Value("a"), Value()}));
  EXPECT_EQ(ToList(Value(R"([1, 2.5, "x", true, null, [2], {"k":1}])")).value(),
            (Array{Value(int64_t{1}), Value(2.5), Value("x"), Value(true), Value(),
                   Value(Array{Value(int64_t{2})}), Value(Json{R"({"k":1})"})}));
  // 2^64 - 1 is too large for int64_t, so it becomes the nearest double, 2^64, instead of wrapping
  // to -1.
  EXPECT_EQ(ToList(Value("[18446744073709551615]")).value(), (Array{Value(1.8446744073709552e19)}));
  EXPECT_EQ(ToList(Value(Array{Value(1)})).value(), (Array{Value(1)}));
  // A JSON object opens with the same brace as an array literal but must not pass as a list.
  EXPECT_FALSE(ToList(Value("{\"a\":1}")));
  EXPECT_FALSE(ToList(Value("nope")));
  // JSON text needs a depth limit just as array literals do.
  EXPECT_FALSE(ToList(Value(std::string(5000, '[') + std::string(5000, ']'))));
}

TEST(CoercionTest, Json) {
  EXPECT_EQ(ToJsonText(Value()).value(), "null");
  EXPECT_EQ(ToJsonText(Value(Array{Value(1), Value(Array{Value(true)})})).value(), "[1,[true]]");
  EXPECT_EQ(ToJsonText(Value(Bytes{"{\"a\":1}"})).value(), "{\"a\":1}");
  nlohmann::json doc;
  ASSERT_TRUE(ToDocument(Value("{\"a\":[1,2]}"), &doc));
  EXPECT_EQ(doc["a"][1], 2);
  // The same document is reused, so this also checks that the earlier object is replaced rather
  // than merged.
  ASSERT_TRUE(ToDocument(Value(2.5), &doc));
  EXPECT_EQ(doc, 2.5);
  auto st = ToDocument(Value("{oops"), &doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid JSON: \"{oops\"");
}

}  // namespace
}  // namespace kavrin::sqlvalue

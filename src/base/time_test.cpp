/*
 * Compares the text forms of times and durations, and the Unix conversions, with fixed expected
 * values, then feeds formatted text back to the parsers. The rows include both ends of the 64-bit
 * nanosecond range, times before 1970 and malformed text. Where a parse should succeed, an ASSERT
 * comes before the result is dereferenced, as an error holds no value.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The last two rows are the ends of the range. INT64_MIN has a magnitude one greater than
// INT64_MAX, hence a final digit of 8 against 7.
TEST(FormatDuration, MatchesKnownForms) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{1100}, "1.1\xc2\xb5s"},
      {microseconds{2}, "2\xc2\xb5s"},
      {-microseconds{2}, "-2\xc2\xb5s"},
      {milliseconds{300}, "300ms"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{1500}, "1.5s"},
      {seconds{90}, "1m30s"},
      {minutes{75} + seconds{2} + milliseconds{500}, "1h15m2.5s"},
      {hours{1}, "1h0m0s"},
      {-minutes{1}, "-1m0s"},
      {nanoseconds{1} + seconds{1}, "1.000000001s"},
      {Duration{INT64_MAX}, "2562047h47m16.854775807s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The long fraction of an hour has 19 digits, which still fit in 64 bits; scaled as a double it
// rounds to exactly 1200 s. The last two rows reach each end of the range, where the negative side
// goes one further.
TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration{0}},
      {"-0", Duration{0}},
      {"5s", seconds{5}},
      {"300ms", milliseconds{300}},
      {"-1m", -minutes{1}},
      {"+2h", hours{2}},
      {"1.5h", minutes{90}},
      {"1h2m3s", hours{1} + minutes{2} + seconds{3}},
      {"2h45m", hours{2} + minutes{45}},
      {".5s", milliseconds{500}},
      {"1.s", seconds{1}},
      {"10us", microseconds{10}},
      {"10\xc2\xb5s", microseconds{10}},
      {"10\xce\xbcs", microseconds{10}},
      {"7ns", nanoseconds{7}},
      {"0.3333333333333333333h", seconds{1200}},
      {"9223372036854775807ns", Duration{INT64_MAX}},
      {"-9223372036854775808ns", Duration{INT64_MIN}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Messages are compared whole, so wording and quoting are fixed: the two bytes of "é" appear as
// \xc3\xa9 in both the unit and the input. 9223372036854775808ns is refused only for lack of a
// minus sign.
TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"1\xc3\xa9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormat) {
  // These cover a bare ns value, a minute form with nine fraction digits (2m3.456789012s), a
  // negative hour form (-1h0m1s) and the lowest value.
  for (Duration d : {Duration{1}, Duration{999}, Duration{123456789012}, -Duration{3601000000000},
                     Duration{INT64_MIN}}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(*got, d);
  }
}

// FromUnix(-1, 900000000) lies 0.1 s before the epoch, so it must print the last second of 1969
// with .9.
TEST(RFC3339, Formats) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {FromUnix(0), "1970-01-01T00:00:00Z"},
      {FromUnix(1709294400, 500000000), "2024-03-01T12:00:00.5Z"},
      {FromUnix(1709294400, 123456789), "2024-03-01T12:00:00.123456789Z"},
      {FromUnix(1709294400, 120), "2024-03-01T12:00:00.00000012Z"},
      {FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {FromUnix(-1, 900000000), "1969-12-31T23:59:59.9Z"},
      {FromUnix(4102444799), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

// The rows with +02:30, -05:00 and +00:00 name one instant. The 13-digit fraction keeps its first
// nine digits.
TEST(RFC3339, Parses) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", FromUnix(0)},
      {"2024-03-01T12:00:00.5Z", FromUnix(1709294400, 500000000)},
      {"2024-03-01T12:00:00.123456789Z", FromUnix(1709294400, 123456789)},
      {"2024-03-01T12:00:00.1234567891234Z", FromUnix(1709294400, 123456789)},
      {"2024-03-01T14:30:00+02:30", FromUnix(1709294400)},
      {"2024-03-01T07:00:00-05:00", FromUnix(1709294400)},
      {"2024-03-01T12:00:00+00:00", FromUnix(1709294400)},
      {"2000-02-29T00:00:00Z", FromUnix(951782400)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Among the broken rules are a missing zone, 29 February in a common year, second 60, a point
// without digits and an offset without its colon.
TEST(RFC3339, RejectsMalformed) {
  for (const char* in :
       {"", "2024-03-01", "2024-03-01 12:00:00Z", "2024-03-01T12:00:00", "2024-13-01T12:00:00Z",
        "2023-02-29T12:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T12:60:00Z",
        "2024-03-01T12:00:60Z", "2024-03-01T12:00:00.Z", "2024-03-01T12:00:00+0200",
        "2024-03-01T12:00:00+24:00", "2024-03-01T12:00:00Zjunk", "24-03-01T12:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

TEST(RFC3339, RoundTripsNanoseconds) {
  Time t = FromUnix(1700000000, 987654321);
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(Unix, Helpers) {
  Time t = FromUnix(-2, 500000000);  // 1.5 s before the epoch
  // Truncation toward zero would give -1 here; floor gives the second that contains the time.
  EXPECT_EQ(UnixSeconds(t), -2);
  EXPECT_EQ(UnixMillis(t), -1500);
  EXPECT_EQ(UnixNanos(t), -1500000000);
  EXPECT_EQ(FromUnixMillis(-1500), t);
  EXPECT_EQ(FromUnixNanos(-1500000000), t);
}

}  // namespace
}  // namespace base

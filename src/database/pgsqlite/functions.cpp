// PostgreSQL's functions for SQLite connections: time, intervals, text, patterns, arrays, JSON
// and two aggregates.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <locale.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "database/pgsqlite/internal.h"
#include "database/pgsqlite/pgsqlite.h"
#include "database/sqlvalue/convert.h"

namespace kavrin::pgsqlite {
namespace {

using sqlvalue::FormatFloatShort;
using json = nlohmann::json;

// Points in time and intervals are both int64_t nanoseconds here, so a day is a fixed 24 hours.
// Months and years have to go through the calendar in DaysFromCivil instead.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400 * kSecond;

// ---------------------------------------------------------------------------------------------
// Argument helpers.

bool IsNull(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }
bool IsTextish(sqlite3_value* v) {
  int t = sqlite3_value_type(v);
  return t == SQLITE_TEXT || t == SQLITE_BLOB;
}

// The view points into memory that belongs to the SQLite value, so it must not be kept after the
// SQL function returns. The data pointer is fetched before the byte count, because asking for text
// can convert the value and change its length.
std::string_view RawText(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_BLOB) {
    const void* p = sqlite3_value_blob(v);
    int n = sqlite3_value_bytes(v);
    // SQLite gives a null pointer for a blob of length zero, which becomes an empty view.
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  }
  const unsigned char* p = sqlite3_value_text(v);
  int n = sqlite3_value_bytes(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

// TEXT or BLOB as text, anything else as the empty text.
std::string_view TextOrEmpty(sqlite3_value* v) {
  return IsTextish(v) ? RawText(v) : std::string_view();
}

// The text form of a value (numbers in plain decimal / shortest form).
std::string TextForm(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return FormatFloatShort(sqlite3_value_double(v));
    case SQLITE_NULL:
      // NULL and the empty text look alike in this result, so a function that must tell them apart
      // tests IsNull first.
      return "";
    default:
      return std::string(RawText(v));
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so s may be a local of the
// caller. The explicit length keeps zero bytes inside the text from cutting it short.
void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// SQLite's mark of a value that holds JSON: json_object, json_group_array and json_array embed
// such a value as JSON instead of quoting it as a string.
constexpr unsigned kJsonSubtype = 74;  // 'J'

// The mark belongs to the result that is already in place, so the text has to be set first.
void ResultJsonText(sqlite3_context* ctx, const std::string& s) {
  ResultText(ctx, s);
  sqlite3_result_subtype(ctx, kJsonSubtype);
}

void ResultError(sqlite3_context* ctx, const std::string& msg) {
  sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
}

// An error that PostgreSQL raises with a class of its own (its SQLSTATE).
void ResultError(sqlite3_context* ctx, const std::string& msg, std::string_view sqlstate) {
  // The class is filed under this exact message, and internal::TakeFunctionErrorState returns it
  // only for an equal one. The same msg therefore has to go to both calls.
  internal::SetFunctionErrorState(msg, sqlstate);
  ResultError(ctx, msg);
}

// SQLSTATEs of the errors that callers tell apart by class.
constexpr std::string_view kInvalidParameterValue = "22023";
constexpr std::string_view kInvalidEscapeSequence = "22025";
constexpr std::string_view kNumericValueOutOfRange = "22003";

// ---------------------------------------------------------------------------------------------
// Time.

struct Fields {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
  int64_t days;  // since the epoch
};

// Breaks a point in time into UTC calendar and clock fields. Division in C++ rounds toward zero,
// so times before 1970 need the correction below: t = -1 first gives day 0 and remainder -1, then
// day -1 and kDay - 1, which is 1969-12-31 23:59:59.999999999.
Fields Split(int64_t t) {
  int64_t days = t / kDay;
  int64_t rem = t % kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.days = days;
  int64_t secs = rem / kSecond;
  f.nanos = rem % kSecond;
  f.hour = secs / 3600;
  f.minute = secs / 60 % 60;
  f.second = secs % 60;
  return f;
}

// Counts days from the epoch to the first of the month and then adds d - 1, so the day is not
// checked against the month's length. Year 2023, month 14, day 1 is 1 February 2024, and 2023,
// month 2, day 31 is 3 March 2023.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Month and day roll over in both directions.
  int64_t mm = m - 1;
  // The second branch is a division that rounds down: month 0 gives mm = -1 and (-1 - 11) / 12 =
  // -1, so the year drops by one, and the next line turns -1 into 11, December.
  y += mm >= 0 ? mm / 12 : (mm - 11) / 12;
  mm = ((mm % 12) + 12) % 12;
  date::sys_days first =
      date::year{static_cast<int>(y)} / date::month{static_cast<unsigned>(mm + 1)} / date::day{1};
  return first.time_since_epoch().count() + (d - 1);
}

// nullopt with err empty: NULL; with err set: failure.
std::optional<int64_t> ToNanos(sqlite3_value* v, std::string& err) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::nullopt;
    // An integer is taken to be nanoseconds since the epoch already and passes unchanged.
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v);
    case SQLITE_FLOAT: {
      double d = std::trunc(sqlite3_value_double(v));
      // The upper bound is 2^63, which int64_t cannot hold, so it is excluded while -2^63 is
      // allowed. Writing the test as a negated range also turns away NaN, for which both
      // comparisons are false.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
        err = fmt::format("invalid timestamp {}", base::Quote(FormatFloatShort(d)));
        return std::nullopt;
      }
      return static_cast<int64_t>(d);
    }
    default: {
      std::string_view s = RawText(v);
      // Empty text counts as NULL, not as a malformed timestamp, so err stays empty.
      if (s.empty()) return std::nullopt;
      if (auto n = internal::ParseTimestamp(s)) return n;
      err = fmt::format("invalid timestamp {}", base::Quote(s));
      return std::nullopt;
    }
  }
}

struct Unit {
  std::string_view name;
  int64_t nanos;
};
// PostgreSQL's spellings of the fixed-length units (months and years have no fixed length).
constexpr std::array<Unit, 20> kUnits = {{{"microsecond", 1000},
                                          {"usec", 1000},
                                          {"us", 1000},
                                          {"millisecond", 1000000},
                                          {"msec", 1000000},
                                          {"ms", 1000000},
                                          {"second", kSecond},
                                          {"sec", kSecond},
                                          {"s", kSecond},
                                          {"minute", 60 * kSecond},
                                          {"min", 60 * kSecond},
                                          {"m", 60 * kSecond},
                                          {"hour", 3600 * kSecond},
                                          {"hr", 3600 * kSecond},
                                          {"h", 3600 * kSecond},
                                          {"day", kDay},
                                          {"d", kDay},
                                          {"week", 7 * kDay},
                                          {"w", 7 * kDay},
                                          {"secs", kSecond}}};

// The nanoseconds of a day count, or nothing outside the range of a point in time.
std::optional<int64_t> DayNanos(int64_t days) {
  int64_t r;
  // Nanoseconds in int64_t cover roughly 292 years on either side of 1970, so ordinary calendar
  // years can overflow this product.
  if (__builtin_mul_overflow(days, kDay, &r)) return std::nullopt;
  return r;
}

void OutOfRange(sqlite3_context* ctx, std::string_view what);

// An exact, case-sensitive lookup, so a caller that accepts mixed case has to lower-case the name
// first. "month" and "year" give nullopt because their length depends on the date.
std::optional<int64_t> UnitNanos(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return u.nanos;
  }
  return std::nullopt;
}

// Converting a double outside the range of int64_t is undefined in C++, so the ends are pinned to
// INT64_MAX and INT64_MIN and NaN becomes 0 before the cast.
int64_t TruncToInt64(double d) {
  d = std::trunc(d);
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d < -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Splits the text at blanks and reads it as pairs of number and unit, adding up the parts: "1 day
// 2 hours" is 86400 s plus 7200 s, so 93600000000000 nanoseconds. Numbers may be fractional or
// negative. Text without fields gives 0, and a unit without a fixed length, such as "month", is an
// error.
base::Result<int64_t> ParseInterval(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t b = i;
    while (i < lower.size() && !std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i > b) fields.push_back(lower.substr(b, i - b));
  }
  // An odd count means a number without its unit or the reverse, so "1day" is refused; after this
  // test fields[k + 1] exists in the loop.
  if (fields.size() % 2 != 0) return base::Errorf("invalid interval {}", base::Quote(text));
  int64_t total = 0;
  for (size_t k = 0; k < fields.size(); k += 2) {
    auto n = internal::ParseFloat(fields[k]);
    if (!n) return base::Errorf("invalid interval {}", base::Quote(text));
    std::string_view unit = fields[k + 1];
    std::optional<int64_t> un;
    if (!unit.empty() && unit.back() == 's') un = UnitNanos(unit.substr(0, unit.size() - 1));
    // A unit whose shortened form is not in the table, such as "s" itself, is looked up as it was
    // written.
    if (!un) un = UnitNanos(unit);
    if (!un) return base::Errorf("invalid interval unit in {}", base::Quote(text));
    double part = *n * static_cast<double>(*un);
    // The limit lies just under 2^63 (about 9.223e18), so one part fits by a margin. The checked
    // addition then catches a total that overflows though its parts did not.
    if (!(std::fabs(part) < 9.2e18) || __builtin_add_overflow(total, TruncToInt64(part), &total)) {
      return base::Errorf("interval out of range: {}", base::Quote(text));
    }
  }
  return total;
}

void OutOfRange(sqlite3_context* ctx, std::string_view what) {
  ResultError(ctx, fmt::format("{} out of range", what));
}

// Returns the time that the enclosing StatementTime fixed, so calls within one statement agree. A
// stored 0 means that no such scope is active on this thread, and then the clock is read directly.
void FnNow(sqlite3_context* ctx, int, sqlite3_value**) {
  if (int64_t t = internal::CurrentStatementTime(); t != 0) return sqlite3_result_int64(ctx, t);
  auto now = std::chrono::system_clock::now();
  sqlite3_result_int64(
      ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

// Brings the accepted forms of a timestamp to integer nanoseconds. err has to be tested before the
// empty optional, because ToNanos returns nullopt both for NULL and for a failure.
void FnPgTs(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, *n);
}

void FnPgInterval(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_INTEGER:
      // An integer already is an interval in nanoseconds, so converting twice changes nothing.
      return sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]));
    case SQLITE_FLOAT:
      return sqlite3_result_int64(ctx, 0);
    default: {
      auto r = ParseInterval(RawText(argv[0]));
      if (!r) return ResultError(ctx, r.error().Message());
      sqlite3_result_int64(ctx, *r);
    }
  }
}

void FnPgEpoch(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  // A double has 53 bits of precision, so for present-day times the seconds come out exact to
  // somewhat better than a microsecond, not to the nanosecond.
  sqlite3_result_double(ctx, static_cast<double>(*n) / 1e9);
}

// Rounds a point in time down to the start of a unit. Weeks, months and years need the calendar;
// units of fixed length are cut off with a remainder. Errors in the timestamp are reported before
// errors in the unit.
void FnDateTrunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  std::string unit_raw = IsNull(argv[0]) ? "" : TextForm(argv[0]);
  auto n = ToNanos(argv[1], err);
  if (!err.empty()) return ResultError(ctx, err);
  std::string unit = unit_raw;
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool null_unit = IsNull(argv[0]);
  auto fail = [&] {
    ResultError(ctx, fmt::format("date_trunc: unsupported unit {}", base::Quote(unit_raw)));
  };
  if (null_unit) return fail();
  if (!n) {
    // A NULL timestamp still has its unit checked, so a misspelt unit fails on rows without a time
    // as well.
    if (unit == "week" || unit == "year" || unit == "month" || UnitNanos(unit)) {
      return sqlite3_result_null(ctx);
    }
    return fail();
  }
  Fields f = Split(*n);
  if (unit == "week") {
    // 1970-01-01 was a Thursday: days since the epoch + 3, mod 7, is days since Monday.
    int64_t since_monday = ((f.days + 3) % 7 + 7) % 7;
    // Day 0 has since_monday = 3, which leads to day -3, Monday 29 December 1969. Weeks need this
    // branch although the table has them, because multiples of seven days counted from the epoch
    // start on a Thursday.
    auto r = DayNanos(f.days - since_monday);
    if (!r) return OutOfRange(ctx, "timestamp");
    return sqlite3_result_int64(ctx, *r);
  }
  if (unit == "year" || unit == "month") {
    // Rounding down can step below the earliest representable time, which is why even a truncated
    // valid timestamp is checked.
    auto r = DayNanos(DaysFromCivil(f.year, unit == "year" ? 1 : f.month, 1));
    if (!r) return OutOfRange(ctx, "timestamp");
    return sqlite3_result_int64(ctx, *r);
  }
  auto un = UnitNanos(unit);
  if (!un) return fail();
  int64_t t = *n;
  int64_t r = t % *un;
  // Makes the remainder non-negative so that times before 1970 round down too. For the unit "hour"
  // and t = -1 the remainder -1 becomes 3600 s less one nanosecond, and the result is 23:00 on 31
  // December 1969.
  if (r < 0) r += *un;
  int64_t out;
  if (__builtin_sub_overflow(t, r, &out)) return OutOfRange(ctx, "timestamp");
  sqlite3_result_int64(ctx, out);
}

// Takes the date apart, moves the month number and puts the unchanged time of day back on.
// DaysFromCivil carries a month outside 1 to 12 into the year, and a day past the end of the
// target month into the next one.
void FnAddMonths(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  int64_t months = sqlite3_value_type(argv[1]) == SQLITE_INTEGER ? sqlite3_value_int64(argv[1]) : 0;
  // Points in time span under 600 years; a larger step can only leave the range.
  if (months > 12 * 600 || months < -12 * 600) return OutOfRange(ctx, "timestamp");
  Fields f = Split(*n);
  int64_t days = DaysFromCivil(f.year, static_cast<int64_t>(f.month) + months, f.day);
  // Time of day in nanoseconds, from 0 up to but not including kDay, since Split rounds the day
  // down before 1970 as well.
  int64_t tod = *n - f.days * kDay;
  auto base_nanos = DayNanos(days);
  int64_t out;
  if (!base_nanos || __builtin_add_overflow(*base_nanos, tod, &out)) {
    return OutOfRange(ctx, "timestamp");
  }
  sqlite3_result_int64(ctx, out);
}

// Gives midnight UTC of the date in nanoseconds. Out-of-range parts roll over in DaysFromCivil:
// 2024, 2, 0 is 31 January 2024. If one of the three arguments is not an integer, the result is
// NULL.
void FnMakeDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  for (int i = 0; i < 3; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_INTEGER) return sqlite3_result_null(ctx);
  }
  int64_t y = sqlite3_value_int64(argv[0]), m = sqlite3_value_int64(argv[1]),
          d = sqlite3_value_int64(argv[2]);
  if (std::llabs(y) > 100000 || std::llabs(m) > 1200000 || std::llabs(d) > 40000000) {
    return OutOfRange(ctx, "date");
  }
  auto r = DayNanos(DaysFromCivil(y, m, d));
  if (!r) return OutOfRange(ctx, "date");
  sqlite3_result_int64(ctx, *r);
}

// A date is represented as midnight UTC of its day, so the time of day is dropped by going through
// Split's day count, which rounds down for times before 1970.
void FnPgDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  auto r = DayNanos(Split(*n).days);
  if (!r) return OutOfRange(ctx, "date");
  sqlite3_result_int64(ctx, *r);
}

// Multiplies a unit's length by a count. The unit is matched as written apart from one trailing
// "s", so "hours" and "hour" are the same, while "Hour" is an error. The unit is checked before
// the count, so a bad unit fails even when the count is NULL.
void FnMakeInterval(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string unit = IsNull(argv[0]) ? "" : TextForm(argv[0]);
  std::string_view u = unit;
  if (!u.empty() && u.back() == 's') u.remove_suffix(1);
  auto un = UnitNanos(u);
  if (!un) {
    return ResultError(ctx, fmt::format("make_interval: unsupported unit {}", base::Quote(unit)));
  }
  switch (sqlite3_value_type(argv[1])) {
    case SQLITE_INTEGER: {
      int64_t r;
      // Integer counts are multiplied exactly; going through double would round products above
      // 2^53 nanoseconds, about 104 days.
      if (__builtin_mul_overflow(*un, sqlite3_value_int64(argv[1]), &r)) {
        return OutOfRange(ctx, "interval");
      }
      return sqlite3_result_int64(ctx, r);
    }
    case SQLITE_FLOAT: {
      // A fractional count goes through double: 1.5 hours is 5400000000000 nanoseconds. What
      // remains below a nanosecond is cut off.
      double r = static_cast<double>(*un) * sqlite3_value_double(argv[1]);
      if (!(std::fabs(r) < 9.2e18)) return OutOfRange(ctx, "interval");
      return sqlite3_result_int64(ctx, TruncToInt64(r));
    }
    default:
      return sqlite3_result_null(ctx);
  }
}

// A zone as PostgreSQL names it: an IANA name in any letter case, UTC, or a POSIX offset
// ("+02:00" is two hours west of Greenwich).
struct Zone {
  const date::time_zone* tz = nullptr;
  int64_t fixed_offset = 0;  // seconds east of Greenwich when tz is null
};

// Tries the cheap forms first: the names of UTC, then a numeric offset, then the exact zone name,
// and last a search that ignores letter case. An unknown name comes back as an error for the
// caller to report.
base::Result<Zone> ResolveZone(std::string_view name) {
  Zone z;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "utc" || lower == "gmt" || lower == "z" || lower == "zulu" ||
      lower == "etc/utc") {
    // A Zone with its default members, no tz and an offset of 0, stands for UTC.
    return z;
  }
  {
    // [+-]h[h][:mm]
    size_t i = 0;
    int sign = 1;
    // A missing sign counts as plus. The index moves past the sign only when there is one.
    if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) sign = lower[i++] == '-' ? -1 : 1;
    size_t digits_start = i;
    int h = 0, m = 0;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) &&
           i - digits_start < 2) {
      h = h * 10 + (lower[i++] - '0');
    }
    bool ok = i > digits_start;
    if (ok && i < lower.size() && lower[i] == ':') {
      ++i;
      size_t ms = i;
      while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && i - ms < 2) {
        m = m * 10 + (lower[i++] - '0');
      }
      // Minutes need two digits, so "+5:3" is not an offset and goes on to the name lookup.
      ok = i - ms == 2;
    }
    if (ok && i == lower.size() && h <= 15 && m < 60) {
      // The minus turns POSIX's count of hours west into seconds east: "+05:30" gives -(18000 +
      // 1800) = -19800, and "-3" gives 10800.
      z.fixed_offset = -sign * (h * 3600 + m * 60);
      return z;
    }
  }
  try {
    // locate_zone throws for a name it does not know. The empty handler lets such a name fall
    // through to the search below.
    z.tz = date::locate_zone(name);
    return z;
  } catch (const std::exception&) {
  }
  // The map from lower-case names to zones is built under the lock the first time a name misses
  // the exact lookup, and kept for the process. Its pointers lead into the loaded time-zone
  // database, so they are good only as long as that database stays loaded.
  static std::mutex mu;
  static auto* by_lower = new std::unordered_map<std::string, const date::time_zone*>();
  std::lock_guard lock(mu);
  if (by_lower->empty()) {
    const auto& db = date::get_tzdb();
    for (const auto& tz : db.zones) {
      std::string k = tz.name();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      (*by_lower)[k] = &tz;
    }
  }
  auto it = by_lower->find(lower);
  if (it == by_lower->end()) {
    return base::Errorf("time zone {} not recognized", base::Quote(name));
  }
  z.tz = it->second;
  return z;
}

// Seconds east of Greenwich in the zone at the instant t (nanoseconds).
int64_t OffsetAt(const Zone& z, int64_t t) {
  if (!z.tz) return z.fixed_offset;
  // Rounds down to whole seconds: one nanosecond before the epoch belongs to second -1, where
  // plain division would give 0 and could pick the wrong side of a transition.
  auto secs = date::sys_seconds{std::chrono::seconds{t / kSecond - (t % kSecond < 0 ? 1 : 0)}};
  return z.tz->get_info(secs).offset.count();
}

// Shared by both directions of AT TIME ZONE. A local time is held as the nanoseconds its clock
// reading would have in UTC, so converting means adding or subtracting the zone's offset.
void ZoneShift(sqlite3_context* ctx, sqlite3_value** argv, bool to_local) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) return sqlite3_result_int64(ctx, *n);
  auto zone = ResolveZone(RawText(argv[1]));
  // An unknown zone carries its own SQLSTATE, so it can be told apart from other function errors.
  if (!zone) return ResultError(ctx, zone.error().Message(), kInvalidParameterValue);
  int64_t out;
  try {
    if (to_local) {
      if (__builtin_add_overflow(*n, OffsetAt(*zone, *n) * kSecond, &out)) {
        return OutOfRange(ctx, "timestamp");
      }
    } else {
      // The instant whose local time in the zone is n: the offset at n shifted by a guess, then
      // corrected once (enough for every real transition).
      int64_t guess;
      // For 03:30 on 10 March 2024 in New York the offset at 03:30 UTC is still -5 hours, so the
      // guess is 08:30 UTC. Daylight time has begun by then, the second lookup gives -4 hours, and
      // the result is 07:30 UTC.
      if (__builtin_sub_overflow(*n, OffsetAt(*zone, *n) * kSecond, &guess)) {
        return OutOfRange(ctx, "timestamp");
      }
      if (__builtin_sub_overflow(*n, OffsetAt(*zone, guess) * kSecond, &out)) {
        return OutOfRange(ctx, "timestamp");
      }
    }
  } catch (const std::exception& e) {
    return ResultError(ctx, e.what());
  }
  sqlite3_result_int64(ctx, out);
}

void FnAtTz(sqlite3_context* ctx, int, sqlite3_value** argv) { ZoneShift(ctx, argv, true); }
void FnFromTz(sqlite3_context* ctx, int, sqlite3_value** argv) { ZoneShift(ctx, argv, false); }

// Covers the fields that are whole numbers. "second" and "epoch" carry fractions and are dealt
// with in FnExtract before it calls this.
base::Result<double> ExtractField(std::string_view field, int64_t t) {
  Fields f = Split(t);
  if (field == "year") return f.year;
  if (field == "month") return f.month;
  if (field == "day") return f.day;
  if (field == "doy") return static_cast<double>(f.days - DaysFromCivil(f.year, 1, 1) + 1);
  // Day 0 gives (0 + 4) % 7 = 4, Thursday. The added 7 keeps the result non-negative for days
  // before the epoch.
  int64_t dow = ((f.days + 4) % 7 + 7) % 7;  // Sunday 0
  if (field == "dow") return static_cast<double>(dow);
  if (field == "isodow") return static_cast<double>(dow == 0 ? 7 : dow);
  if (field == "hour") return static_cast<double>(f.hour);
  if (field == "minute") return static_cast<double>(f.minute);
  return base::Error("");
}

// Checks the field name even when the time is NULL, then returns a double for "second" and "epoch"
// and an integer for the others. Field names are compared as written, so they must be in lower
// case.
void FnExtract(sqlite3_context* ctx, int, sqlite3_value** argv) {
  bool null_field = IsNull(argv[0]);
  std::string field = null_field ? "" : TextForm(argv[0]);
  // An integer needs no parsing, so the common epoch case is answered without the steps below.
  if (!null_field && field == "epoch" && sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    return sqlite3_result_double(ctx, static_cast<double>(sqlite3_value_int64(argv[1])) / 1e9);
  }
  std::string err;
  auto n = ToNanos(argv[1], err);
  if (!err.empty()) return ResultError(ctx, err);
  auto fail = [&] {
    ResultError(ctx, fmt::format("extract: unsupported field {}", base::Quote(field)));
  };
  static constexpr std::array<std::string_view, 10> kFields = {
      "year", "month", "day", "doy", "dow", "isodow", "hour", "minute", "second", "epoch"};
  if (null_field || std::find(kFields.begin(), kFields.end(), field) == kFields.end()) {
    return fail();
  }
  if (!n) return sqlite3_result_null(ctx);
  if (field == "second") {
    Fields f = Split(*n);
    return sqlite3_result_double(
        ctx, static_cast<double>(f.second) + static_cast<double>(f.nanos) / 1e9);
  }
  if (field == "epoch") return sqlite3_result_double(ctx, static_cast<double>(*n) / 1e9);
  // The field is one of kFields by now, and its two fractional ones have returned above, so
  // ExtractField knows it and the result can be read without a test.
  auto v = ExtractField(field, *n);
  sqlite3_result_int64(ctx, static_cast<int64_t>(*v));
}

// Replaces the tokens it knows and copies other characters as they are: "DD Mon YYYY" gives "05
// Mar 2024". Tokens are case-sensitive. A format that is not text counts as empty and gives an
// empty text.
void FnToChar(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  std::string_view format =
      sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1]) : std::string_view();
  Fields f = Split(*n);
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  std::string out;
  size_t i = 0;
  // substr shortens the piece at the end of the format, so a token cut off there compares unequal
  // instead of reading past the end.
  auto at = [&](std::string_view tok) { return format.substr(i, tok.size()) == tok; };
  while (i < format.size()) {
    if (at("YYYY")) {
      out += fmt::format("{:04d}", f.year);
      i += 4;
    } else if (at("MM")) {
      out += fmt::format("{:02d}", f.month);
      i += 2;
    } else if (at("DD")) {
      out += fmt::format("{:02d}", f.day);
      i += 2;
    } else if (at("HH24")) {
      out += fmt::format("{:02d}", f.hour);
      i += 4;
    } else if (at("MI")) {
      out += fmt::format("{:02d}", f.minute);
      i += 2;
    } else if (at("SS")) {
      out += fmt::format("{:02d}", f.second);
      i += 2;
    } else if (at("Mon")) {
      out += kMonths[f.month - 1];
      i += 3;
    } else if (at("Dy")) {
      // Day 0 gives 3, which is "Thu" in a list that starts with Monday.
      int64_t iso = ((f.days + 3) % 7 + 7) % 7;  // Monday 0
      out += kDays[iso];
      i += 2;
    } else {
      out += format[i++];
    }
  }
  ResultText(ctx, out);
}

// ---------------------------------------------------------------------------------------------
// Patterns.

std::shared_mutex g_re_mu;
// Compiled expressions by translated pattern, shared by the threads of the process. The shared_ptr
// lets a caller go on matching after the lock is released.
std::unordered_map<std::string, std::shared_ptr<const RE2>>* g_re_cache =
    new std::unordered_map<std::string, std::shared_ptr<const RE2>>();

// PostgreSQL's regular expressions in RE2's terms: "." matches a newline, \w and \W take
// every letter and digit, \y, \m and \M are word boundaries. What has no equal is refused by
// name.
base::Result<std::string> PostgresPattern(std::string_view p) {
  std::string out = "(?s)";
  // Tells whether the scan is inside brackets: there \w becomes a plain list of classes, since the
  // brackets are already open, and outside it has to bring its own.
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char d = p[i + 1];
      // Steps over the escaped character, so an escaped bracket cannot open or close a class
      // below.
      ++i;
      switch (d) {
        case 'w':
          out += in_class ? "\\p{L}\\p{N}_" : "[\\p{L}\\p{N}_]";
          continue;
        case 'W':
          if (in_class)
            return base::Error("regular expression: \\W inside brackets is not supported");
          out += "[^\\p{L}\\p{N}_]";
          continue;
        case 'y':
          out += "\\b";
          continue;
        case 'Y':
          out += "\\B";
          continue;
        case 'm':
        case 'M': {
          // A boundary next to a word character of the pattern is a start (or end) of a word.
          bool word_next =
              i + 1 < p.size() && (std::isalnum(static_cast<unsigned char>(p[i + 1])) ||
                                   p[i + 1] == '_' || p.substr(i + 1, 2) == "\\w");
          bool word_prev = !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) ||
                                            out.back() == '_' || out.back() == ']');
          // RE2 knows only the two-sided boundary \b, so the neighbouring character has to settle
          // the direction. In "\mfoo\M" the "f" follows \m and the output ends in "o" at \M, which
          // gives "(?s)\bfoo\b".
          if ((d == 'm' && word_next) || (d == 'M' && word_prev)) {
            out += "\\b";
            continue;
          }
          return base::Errorf("regular expression: \\{} is supported only next to a word character",
                              d);
        }
        default:
          // Other escapes go through with their backslash, and RE2 reports those it does not know
          // when it compiles the pattern.
          out += c;
          out += d;
          continue;
      }
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "]" directly after "[" or "[^" is a member of the class and not its end, so both
      // characters are copied here, before the test below could see them.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// Translates first and uses the translated text as the cache key. Patterns that fail to translate
// or compile are not stored, so they are worked through again on the next call.
base::Result<std::shared_ptr<const RE2>> CompileRegexp(const std::string& source) {
  auto translated = PostgresPattern(source);
  if (!translated) return translated.error();
  const std::string& pattern = *translated;
  {
    std::shared_lock lock(g_re_mu);
    auto it = g_re_cache->find(pattern);
    if (it != g_re_cache->end()) return it->second;
  }
  // Compilation runs outside the lock so that other threads can go on matching. RE2's own logging
  // is off because the error is returned to the caller.
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    return base::Errorf("error parsing regexp: {}", re->error());
  }
  std::unique_lock lock(g_re_mu);
  // If another thread stored the same pattern in the meantime, emplace leaves that entry alone,
  // and this call returns its own equal object.
  g_re_cache->emplace(pattern, re);
  return std::shared_ptr<const RE2>(re);
}

// SQLite turns "X REGEXP Y" into regexp(Y, X), so the pattern is the first argument and the tested
// value the second.
void FnRegexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  std::string pattern(TextOrEmpty(argv[0]));
  std::string value = TextForm(argv[1]);
  auto re = CompileRegexp(pattern);
  if (!re) return ResultError(ctx, re.error().Message());
  // PartialMatch looks for the pattern anywhere in the value; a full match needs anchors in the
  // pattern.
  sqlite3_result_int(ctx, RE2::PartialMatch(value, **re) ? 1 : 0);
}

// Byte length of the UTF-8 character at pos. The lead byte suggests a length, and a sequence that
// is cut off or has a wrong continuation byte counts as a single byte. The result is 0 only at or
// past the end, so loops that add it make progress inside the text.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 1;
  if (pos + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Appends the replacement with its references filled in: \1 to \9 for groups and \& or \0 for the
// whole match. With the replacement "<\1>" and a first group "ab", it adds "<ab>". A backslash
// before another character stays in the output.
void Expand(std::string& out, std::string_view repl, const std::vector<re2::StringPiece>& groups) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\' && i + 1 < repl.size()) {
      char d = repl[i + 1];
      if (d >= '0' && d <= '9') {
        size_t g = static_cast<size_t>(d - '0');
        // A reference to a group that the pattern lacks, or that took no part in the match, adds
        // nothing.
        if (g < groups.size() && groups[g].data() != nullptr) {
          out.append(groups[g].data(), groups[g].size());
        }
        ++i;
        continue;
      }
      if (d == '&') {
        out.append(groups[0].data(), groups[0].size());
        ++i;
        continue;
      }
    }
    out += c;
  }
}

// Copies the text between matches and the expanded replacement for each match into out. Without
// the flag "g" it stops after the first match. The arguments are copied into strings because the
// match groups are views that must stay valid through the loop.
void FnRegexpReplace(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 3 || argc > 4) {
    return ResultError(ctx, fmt::format("regexp_replace: want 3 or 4 arguments, got {}", argc));
  }
  if (IsNull(argv[0]) || IsNull(argv[1]) || IsNull(argv[2])) return sqlite3_result_null(ctx);
  std::string src(TextOrEmpty(argv[0]));
  std::string pattern(TextOrEmpty(argv[1]));
  std::string repl(TextOrEmpty(argv[2]));
  std::string_view flags = argc == 4 ? TextOrEmpty(argv[3]) : std::string_view();
  bool global = flags.find('g') != std::string_view::npos;
  // The case flag becomes part of the pattern, so it is part of the cache key too, and both
  // variants can be cached side by side.
  if (flags.find('i') != std::string_view::npos) pattern = "(?i)" + pattern;
  auto compiled = CompileRegexp(pattern);
  if (!compiled) return ResultError(ctx, compiled.error().Message());
  const RE2& re = **compiled;
  // One more than the groups of the pattern, because slot 0 holds the whole match.
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  re2::StringPiece text(src);
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  bool any = false;
  // The end of the text is a valid start as well, since a pattern such as a* can still match the
  // empty string there.
  while (search <= src.size()) {
    // The whole text is passed with a start position, not a shortened text, so anchors and word
    // boundaries see what comes before the position.
    if (!re.Match(text, search, src.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t a0 = static_cast<size_t>(groups[0].data() - src.data());
    size_t a1 = a0 + groups[0].size();
    out.append(src, last_end, a0 - last_end);
    // As PostgreSQL does, an empty match right after a match is replaced too ("aaa" with a*
    // gives "--").
    Expand(out, repl, groups);
    last_end = a1;
    any = true;
    if (!global) break;
    // Resumes at the end of the match, or a whole character further on when the match did not get
    // past the current one. For "aaa" and a* the first match ends at 3 and search becomes 3; the
    // empty match there has width 0, so search becomes 4 and the loop ends.
    size_t width = RuneWidth(src, search);
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  if (!any) return ResultText(ctx, src);
  out.append(src, last_end, std::string::npos);
  ResultText(ctx, out);
}

// ---------------------------------------------------------------------------------------------
// Text and comparison.

std::vector<std::string_view> Runes(std::string_view s) {
  // The views point into s, which has to outlive them. The loop ends because RuneWidth is at least
  // 1 inside the text.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = RuneWidth(s, i);
    out.push_back(s.substr(i, w));
    i += w;
  }
  return out;
}

// Lengths count characters, not bytes. lpad('hi', 5, 'xy') lacks three characters, takes x, y, x
// from the fill in turn, and gives "xyxhi".
void FnLpad(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2 || argc > 3) {
    return ResultError(ctx, fmt::format("lpad: want 2 or 3 arguments, got {}", argc));
  }
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  std::string text = TextForm(argv[0]);
  int64_t length = sqlite3_value_type(argv[1]) == SQLITE_INTEGER ? sqlite3_value_int64(argv[1]) : 0;
  if (length < 0) length = 0;
  std::string fill = argc == 2 ? " " : std::string(TextOrEmpty(argv[2]));
  auto runes = Runes(text);
  // A text that is long enough is cut to its first length characters, so a length of 0 or less
  // gives an empty text.
  if (static_cast<int64_t>(runes.size()) >= length) {
    std::string out;
    for (int64_t i = 0; i < length; ++i) out.append(runes[static_cast<size_t>(i)]);
    return ResultText(ctx, out);
  }
  // Nothing to pad with leaves the text short. Returning here also keeps the remainder below from
  // dividing by zero.
  if (fill.empty()) return ResultText(ctx, text);
  auto fill_runes = Runes(fill);
  int64_t missing = length - static_cast<int64_t>(runes.size());
  // Bounds the padding at 16777216 characters, so a huge length gives an error instead of a huge
  // allocation.
  if (missing > (1 << 24)) return ResultError(ctx, "lpad: requested length too large");
  std::string out;
  for (int64_t i = 0; i < missing; ++i) {
    out.append(fill_runes[static_cast<size_t>(i) % fill_runes.size()]);
  }
  ResultText(ctx, out + text);
}

// Mixes in one byte at a time with an exclusive or and a multiplication. The unsigned arithmetic
// wraps modulo 2^32 by definition, so the same bytes give the same hash on every platform. Values
// that are not text hash like the empty text.
void FnHashtext(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view s = sqlite3_value_type(argv[0]) == SQLITE_TEXT ? RawText(argv[0]) : "";
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  // The cast makes hashes from 2^31 upward negative, so the result has the range of a signed
  // 32-bit integer.
  sqlite3_result_int64(ctx, static_cast<int32_t>(h));
}

// Accepts the call and returns NULL; no lock is taken.
void FnAdvisoryLock(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// Returns a number from 0 up to but not including 1, where SQLite's own random() gives a 64-bit
// integer. One generator per thread avoids sharing its state.
void FnRandom(sqlite3_context* ctx, int, sqlite3_value**) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Dropping 11 of 64 bits leaves 53, exactly what a double holds, so dividing by 2^53 rounds
  // nothing and cannot reach 1.
  uint64_t bits = gen() >> 11;
  sqlite3_result_double(ctx, static_cast<double>(bits) / 9007199254740992.0);
}

// Builds a random version 4 UUID from OpenSSL's generator and fails if that has no random bytes to
// give.
void FnUuid(sqlite3_context* ctx, int, sqlite3_value**) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return ResultError(ctx, "gen_random_uuid: no randomness");
  // Byte 6 carries the version, 4, in its upper half, and byte 8 the variant in its top two bits;
  // the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
  ResultText(ctx, out);
}

bool IsNumber(sqlite3_value* v) {
  int t = sqlite3_value_type(v);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// Orders two values that are not NULL. Two integers are compared as integers, since a double
// cannot tell neighbours above 2^53 apart. A number next to a text is compared by its text form,
// so 10 sorts before '9' there.
int CompareValues(sqlite3_value* a, sqlite3_value* b) {
  if (IsNumber(a) && IsNumber(b)) {
    if (sqlite3_value_type(a) == SQLITE_INTEGER && sqlite3_value_type(b) == SQLITE_INTEGER) {
      int64_t x = sqlite3_value_int64(a), y = sqlite3_value_int64(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  std::string x = TextForm(a), y = TextForm(b);
  return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
}

// NULL arguments are skipped, and the result is NULL only if no other argument is left. Of equal
// values the first one stays, because a later one has to be strictly better to replace it.
void Extreme(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool greatest) {
  sqlite3_value* best = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (IsNull(argv[i])) continue;
    if (!best) {
      best = argv[i];
      continue;
    }
    int c = CompareValues(argv[i], best);
    if ((greatest && c > 0) || (!greatest && c < 0)) best = argv[i];
  }
  if (!best) return sqlite3_result_null(ctx);
  sqlite3_result_value(ctx, best);
}

void FnGreatest(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Extreme(ctx, argc, argv, true);
}
void FnLeast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Extreme(ctx, argc, argv, false);
}

// ---------------------------------------------------------------------------------------------
// Arrays.

std::string QuoteElem(std::string_view s) {
  // Quotes every element, so texts with commas or braces, the empty text and the word NULL read
  // back as plain elements. Quotes and backslashes inside get a backslash: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The counterpart of ParseArrayText for one-dimensional arrays of texts. An empty list gives "{}",
// which the parser tests for separately.
std::string WriteArray(const std::vector<std::string>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ',';
    out += QuoteElem(elems[i]);
  }
  return out + "}";
}

// Reads either a JSON array, known by its "[", or PostgreSQL's literal in braces, and returns the
// elements as texts. Whether an element was quoted is lost here, which is why ArrayValues scans
// the literal a second time.
base::Result<std::vector<std::string>> ParseArrayText(std::string_view s) {
  std::vector<std::string> out;
  if (!s.empty() && s[0] == '[') {
    if (auto st = internal::CheckJsonDepth(s); !st) return st.error();
    json j = json::parse(s, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return base::Error("array: invalid JSON array");
    for (const auto& e : j) {
      if (e.is_null()) {
        // A JSON null becomes an empty text, as the result has no way to mark a missing element.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return base::Error("array: JSON array elements must be strings");
      }
    }
    return out;
  }
  auto bad = [&] { return base::Errorf("array: invalid array literal {}", base::Quote(s)); };
  if (s.empty() || s[0] != '{') return bad();
  // Handled apart because the loop expects at least one element and refuses an empty bare one.
  if (s == "{}") return out;
  size_t i = 1;
  while (true) {
    // Reached with nothing left when the literal ends after "{" or after a comma.
    if (i >= s.size()) return bad();
    std::string elem;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        // Inside quotes a backslash makes the next character literal, so \" does not end the
        // element.
        if (c == '\\' && i + 1 < s.size()) {
          elem += s[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        elem += c;
        ++i;
      }
      if (!closed) return bad();
    } else {
      if (s[i] == '{') return base::Error("array: multi-dimensional arrays are not supported");
      size_t b = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        if (s[i] == '"' || s[i] == '{') return bad();
        ++i;
      }
      elem = std::string(s.substr(b, i - b));
      // An empty element has to be written as "", so "{a,}" and "{,a}" are errors.
      if (elem.empty()) return bad();
      // The bare word NULL in any letter case is a missing element and is refused; in quotes it is
      // an ordinary text and does not come here.
      if (elem.size() == 4 && (elem[0] == 'N' || elem[0] == 'n') &&
          (elem == "NULL" || elem == "null" || elem == "Null" ||
           (std::toupper(elem[1]) == 'U' && std::toupper(elem[2]) == 'L' &&
            std::toupper(elem[3]) == 'L'))) {
        return base::Error("array: NULL elements are not supported");
      }
    }
    out.push_back(std::move(elem));
    if (i >= s.size()) return bad();
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') {
      // Nothing may follow the closing brace, so "{a}b" is refused.
      if (i + 1 != s.size()) return bad();
      return out;
    }
    return bad();
  }
}

// nullopt with no error: NULL argument.
base::Result<std::optional<std::vector<std::string>>> ArrayArg(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::optional<std::vector<std::string>>();
    case SQLITE_INTEGER:
      return base::Error("array: unsupported int64");
    case SQLITE_FLOAT:
      return base::Error("array: unsupported float64");
    default: {
      auto r = ParseArrayText(RawText(v));
      // The outer result carries errors and the inner optional NULL, so callers have to test both
      // before they use the elements.
      if (!r) return r.error();
      return std::optional<std::vector<std::string>>(std::move(*r));
    }
  }
}

// SQLite's mark of a value that pg_array made: an ARRAY[...] inside another is one of its
// elements' rows (a multi-dimensional array), not a text.
constexpr unsigned kArraySubtype = 65;  // 'A'

// Builds the literal from its arguments. Numbers are written bare and texts in quotes, and
// ArrayValues relies on this difference to give numbers back as JSON numbers: ARRAY[1, '2']
// becomes {1,"2"}.
void FnPgArray(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out = "{";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
    // An inner array already is a finished literal and goes in unquoted; quoting it would turn it
    // into one text element.
    if (sqlite3_value_type(argv[i]) == SQLITE_TEXT &&
        sqlite3_value_subtype(argv[i]) == kArraySubtype) {
      out.append(RawText(argv[i]));
      continue;
    }
    switch (sqlite3_value_type(argv[i])) {
      case SQLITE_NULL:
        out += "NULL";
        break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        out += TextForm(argv[i]);
        break;
      default: {
        std::string_view s = RawText(argv[i]);
        out += '"';
        for (char c : s) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      }
    }
  }
  ResultText(ctx, out + "}");
  // Marks the result so that an enclosing pg_array call recognises it. The mark is set after the
  // text, since it applies to the result in place.
  sqlite3_result_subtype(ctx, kArraySubtype);
}

// Gives the elements as a JSON array of strings. NULL becomes an empty array here, unlike in
// FnArrayJsonValue, where it stays NULL.
void FnArrayJson(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  std::string out = "[";
  if (*a) {
    for (size_t i = 0; i < (*a)->size(); ++i) {
      if (i) out += ',';
      out += base::JsonQuote((**a)[i]);
    }
  }
  ResultJsonText(ctx, out + "]");
}

void FnCardinality(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  // NULL has no size, while the empty array "{}" gives 0.
  if (!*a) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, static_cast<int64_t>((*a)->size()));
}

// Drops the elements that equal the given text byte for byte and writes the rest in their old
// order. Removing the last one leaves "{}", not NULL.
void FnArrayRemove(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  if (!*a) return sqlite3_result_null(ctx);
  std::string elem(sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1]) : "");
  std::vector<std::string> kept;
  for (auto& e : **a) {
    if (e != elem) kept.push_back(e);
  }
  ResultText(ctx, WriteArray(kept));
}

// Tells whether two arrays share an element. It compares each pair, so the cost grows with the
// product of the two sizes. Both arrays are parsed before NULL is considered, so a malformed one
// is an error even next to NULL.
void FnOverlap(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  auto b = ArrayArg(argv[1]);
  if (!b) return ResultError(ctx, b.error().Message());
  if (!*a || !*b) return sqlite3_result_null(ctx);
  for (auto& x : **a) {
    for (auto& y : **b) {
      if (x == y) return sqlite3_result_int(ctx, 1);
    }
  }
  sqlite3_result_int(ctx, 0);
}

// ---------------------------------------------------------------------------------------------
// JSON.

base::Result<json> JsonArg(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return base::Error("json: unsupported int64");
    case SQLITE_FLOAT:
      return base::Error("json: unsupported float64");
    default: {
      // The nesting limit is tested on the text before a document tree is built from it. A NULL
      // argument would arrive here as empty text and fail as invalid JSON, so callers handle NULL
      // first.
      if (auto st = internal::CheckJsonDepth(RawText(v)); !st) return st.error();
      json j = json::parse(RawText(v), nullptr, false);
      if (j.is_discarded()) return base::Error("json: invalid JSON");
      return j;
    }
  }
}

// Serialises the document and sends it through NormalizeJson, so results have the same number
// format and key order as other normalised JSON. Invalid UTF-8 is replaced in the dump, since the
// default setting would throw an exception through SQLite's C code.
void ResultJson(sqlite3_context* ctx, const json& j) {
  auto s = internal::NormalizeJson(j.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!s) return ResultError(ctx, s.error().Message());
  ResultText(ctx, *s);
}

// Two objects are merged at the top level, with the right side winning on equal keys:
// {"a":1,"b":1} and {"b":2} give {"a":1,"b":2}. In other cases both sides are joined as arrays,
// and a side that is no array counts as one element: {"a":1} and [2] give [{"a":1},2].
void FnJsonbConcat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  auto a = JsonArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  auto b = JsonArg(argv[1]);
  if (!b) return ResultError(ctx, b.error().Message());
  if (a->is_object() && b->is_object()) {
    json out = *a;
    // Replaces the member as a whole, so nested objects are not merged.
    for (auto it = b->begin(); it != b->end(); ++it) out[it.key()] = it.value();
    return ResultJson(ctx, out);
  }
  json out = json::array();
  auto add = [&](const json& x) {
    if (x.is_array()) {
      for (const auto& e : x) out.push_back(e);
    } else {
      out.push_back(x);
    }
  };
  add(*a);
  add(*b);
  ResultJson(ctx, out);
}

// Walks the path through nested objects and sets the last key, which is added if it is absent. For
// {"a":{"b":1}}, path {a,c} and value 2 the result is {"a":{"b":1,"c":2}}. The path has to lead
// through objects; array indexes are not followed.
void FnJsonbSet(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 3 || argc > 4) {
    return ResultError(ctx, fmt::format("jsonb_set: want 3 or 4 arguments, got {}", argc));
  }
  if (IsNull(argv[0]) || IsNull(argv[1]) || IsNull(argv[2])) return sqlite3_result_null(ctx);
  auto target = JsonArg(argv[0]);
  if (!target) return ResultError(ctx, target.error().Message());
  auto path = ArrayArg(argv[1]);
  if (!path) return ResultError(ctx, path.error().Message());
  auto value = JsonArg(argv[2]);
  if (!value) return ResultError(ctx, value.error().Message());
  // Returns the argument itself, so a document that is not changed keeps its original text and is
  // not normalised.
  auto unchanged = [&] { sqlite3_result_value(ctx, argv[0]); };
  const auto& keys = **path;
  if (keys.empty()) return unchanged();
  // Points into target, so the assignment at the end changes the document that is written out.
  json* cur = &*target;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!cur->is_object()) return unchanged();
    auto it = cur->find(keys[i]);
    // A missing step on the way leaves the document as it is; no intermediate objects are created.
    if (it == cur->end()) return unchanged();
    cur = &*it;
  }
  if (!cur->is_object()) return unchanged();
  (*cur)[keys.back()] = *value;
  ResultJson(ctx, *target);
}

// The document of a text that a statement tests row after row (a worker's capabilities against
// every candidate step), parsed once per thread while the text stays the same.
struct ParsedJson {
  std::string text;
  json doc;
  bool valid = false;
};

// 65536 bytes. Longer texts are parsed on each call, so the cached copy that a thread holds on to
// stays small.
constexpr size_t kParsedJsonMax = 64 << 10;

// The pointer leads into storage of the current thread and holds until the next call on that
// thread, which may replace the document. A caller that needs two documents at once must copy the
// first.
base::Result<const json*> CachedJsonArg(sqlite3_value* v) {
  thread_local ParsedJson cached;
  if (sqlite3_value_type(v) == SQLITE_TEXT || sqlite3_value_type(v) == SQLITE_BLOB) {
    std::string_view text = RawText(v);
    // Comparing the full text costs far less than parsing it, and it is what makes reuse correct:
    // a changed document has different bytes.
    if (cached.valid && text == cached.text) return &cached.doc;
    if (text.size() <= kParsedJsonMax) {
      auto j = JsonArg(v);
      if (!j) return std::unexpected(j.error());
      // The entry is marked invalid while text and document are replaced one after the other. If
      // an allocation throws in between, the new text is not paired with the old document.
      cached.valid = false;
      cached.text.assign(text);
      cached.doc = std::move(*j);
      cached.valid = true;
      return &cached.doc;
    }
  }
  // Takes documents over the size limit. It is separate from the cached entry, so one large value
  // does not push out the small one that other rows repeat.
  thread_local json large;
  auto j = JsonArg(v);
  if (!j) return std::unexpected(j.error());
  large = std::move(*j);
  return &large;
}

// True if the key is a member name of an object, a string element of an array, or the string
// itself. Nested levels are not searched, and numbers do not match: [1] does not contain '1'.
void FnJsonbExists(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  auto parsed = CachedJsonArg(argv[0]);
  if (!parsed) return ResultError(ctx, parsed.error().Message());
  const json& j = **parsed;
  std::string key(sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1]) : "");
  bool found = false;
  if (j.is_object()) {
    found = j.contains(key);
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (e.is_string() && e.get_ref<const std::string&>() == key) found = true;
    }
  } else if (j.is_string()) {
    found = j.get_ref<const std::string&>() == key;
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void FnJsonbTypeof(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  auto j = JsonArg(argv[0]);
  if (!j) return ResultError(ctx, j.error().Message());
  // Stays in place for a JSON null, the one remaining kind; an SQL NULL has already returned NULL
  // above.
  const char* t = "null";
  if (j->is_object())
    t = "object";
  else if (j->is_array())
    t = "array";
  else if (j->is_string())
    t = "string";
  else if (j->is_number())
    t = "number";
  else if (j->is_boolean())
    t = "boolean";
  ResultText(ctx, t);
}

void FnToJsonb(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A value marked as JSON is passed through with its mark; otherwise its text would be quoted as
  // a string below.
  if (sqlite3_value_subtype(argv[0]) == kJsonSubtype) {
    return ResultJsonText(ctx, std::string(RawText(argv[0])));
  }
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      // An SQL NULL becomes the JSON text null, not an SQL NULL.
      return ResultText(ctx, "null");
    case SQLITE_INTEGER:
      return ResultJson(ctx, json(static_cast<double>(sqlite3_value_int64(argv[0]))));
    case SQLITE_FLOAT:
      return ResultJson(ctx, json(sqlite3_value_double(argv[0])));
    default:
      return ResultText(ctx, base::JsonQuote(RawText(argv[0])));
  }
}

// ---------------------------------------------------------------------------------------------
// Aggregates.

template <typename T>
T* AggState(sqlite3_context* ctx, bool create) {
  // SQLite's memory for a group holds just a pointer to a C++ object, because SQLite zeroes and
  // frees that memory without running constructors or destructors. With size 0 nothing is
  // allocated, and the result is null if no step has run for the group.
  auto** slot = static_cast<T**>(sqlite3_aggregate_context(ctx, create ? sizeof(T*) : 0));
  if (!slot) return nullptr;
  // SQLite hands the memory out zeroed, so a null pointer marks the first row of a group.
  if (!*slot && create) *slot = new T();
  return *slot;
}

// Moves the state of a group out of SQLite's memory into a unique_ptr, so it is freed on every
// return path of the final function. SQLite frees only the slot, not the object it points to. Null
// means that no step created a state.
template <typename T>
std::unique_ptr<T> TakeAggState(sqlite3_context* ctx) {
  auto** slot = static_cast<T**>(sqlite3_aggregate_context(ctx, 0));
  if (!slot || !*slot) return nullptr;
  std::unique_ptr<T> out(*slot);
  *slot = nullptr;
  return out;
}

void ArrayAggStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A NULL adds no element; the state it creates stays empty, and ArrayAggFinal returns NULL for
  // it as it does for a group without rows.
  if (IsNull(argv[0])) {
    AggState<std::vector<std::string>>(ctx, true);
    return;
  }
  auto* st = AggState<std::vector<std::string>>(ctx, true);
  if (!st) return sqlite3_result_error_nomem(ctx);
  st->push_back(TextForm(argv[0]));
}

void ArrayAggFinal(sqlite3_context* ctx) {
  auto st = TakeAggState<std::vector<std::string>>(ctx);
  // The pointer is null for a group without rows, so it is tested before the list.
  if (!st || st->empty()) return sqlite3_result_null(ctx);
  ResultText(ctx, WriteArray(*st));
}

void MedianStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* st = AggState<std::vector<double>>(ctx, true);
  if (!st) return sqlite3_result_error_nomem(ctx);
  // Values that are not numbers are left out and do not count toward the middle.
  if (IsNumber(argv[0])) st->push_back(sqlite3_value_double(argv[0]));
}

void MedianFinal(sqlite3_context* ctx) {
  auto st = TakeAggState<std::vector<double>>(ctx);
  if (!st || st->empty()) return sqlite3_result_null(ctx);
  std::sort(st->begin(), st->end());
  size_t n = st->size();
  // An even count averages the two middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5. An odd
  // count takes the element at n / 2.
  double m = n % 2 ? (*st)[n / 2] : ((*st)[n / 2 - 1] + (*st)[n / 2]) / 2;
  sqlite3_result_double(ctx, m);
}

// ---------------------------------------------------------------------------------------------
// Casts that PostgreSQL checks.

// pg_int(x [, numeric]): a float rounds half to even as PostgreSQL rounds a double precision
// value; with a second argument (a numeric literal) half away from zero.
void FnPgInt(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || argc > 2) return ResultError(ctx, "pg_int: want 1 or 2 arguments");
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_INTEGER:
      return sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]));
    case SQLITE_FLOAT: {
      // 2.5 becomes 3 with a second argument and 2 without one. nearbyint follows the current
      // rounding mode, which is half to even unless a program changes it. The value of the second
      // argument is not looked at, only its presence.
      double d = argc == 2 ? std::round(sqlite3_value_double(argv[0]))
                           : std::nearbyint(sqlite3_value_double(argv[0]));
      // Checks before the cast, which is undefined outside the range. 2^63 itself is excluded
      // because the largest int64_t is one less.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
        return OutOfRange(ctx, "integer");
      }
      return sqlite3_result_int64(ctx, static_cast<int64_t>(d));
    }
    default: {
      std::string_view t = RawText(argv[0]);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      // Blanks around the digits have been removed. A decimal point or other trailing character
      // makes ParseInt fail, so '1.5' is an error although the number 1.5 is rounded.
      auto n = internal::ParseInt(t);
      if (!n) {
        return ResultError(ctx, fmt::format("invalid input syntax for type integer: {}",
                                            base::Quote(RawText(argv[0]))));
      }
      return sqlite3_result_int64(ctx, *n);
    }
  }
}

// A cast to real: the value rounded to single precision, carried as a double, so arithmetic
// with it gives what PostgreSQL's gives (real times an integer is computed in double precision
// from the rounded value).
std::optional<float> Float4Arg(sqlite3_context* ctx, sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return static_cast<float>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      float f = static_cast<float>(d);
      // A finite double that becomes infinite was too large for single precision, about 3.4e38. An
      // argument that was infinite to begin with passes.
      if (std::isinf(f) && !std::isinf(d)) {
        ResultError(ctx, fmt::format("\"{}\" is out of range for type real", FormatFloatShort(d)),
                    kNumericValueOutOfRange);
        return std::nullopt;
      }
      return f;
    }
    default: {
      std::string_view t = RawText(v);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      std::string lower = base::text::ToLowerASCII(t);
      std::string_view unsigned_part = lower;
      bool negative = !lower.empty() && lower[0] == '-';
      if (!lower.empty() && (lower[0] == '-' || lower[0] == '+')) unsigned_part.remove_prefix(1);
      // NaN is accepted without a sign only. Reading lower[0] is fine here, since the text has
      // been found to hold "nan".
      if (unsigned_part == "nan" && !negative && lower[0] != '+') {
        return std::numeric_limits<float>::quiet_NaN();
      }
      if (unsigned_part == "infinity" || unsigned_part == "inf") {
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
      }
      std::string text(t);
      char* end = nullptr;
      errno = 0;
      // strtof is called only for a text that is not empty, and the next test checks emptiness
      // first, because end is still null in that case.
      float f = text.empty() ? 0 : std::strtof(text.c_str(), &end);
      // strtof would also read hexadecimal numbers such as "0x10"; the "x" gives them away, and
      // they are refused.
      bool hex = lower.find('x') != std::string::npos;
      if (text.empty() || hex || end != text.c_str() + text.size()) {
        ResultError(ctx,
                    fmt::format("invalid input syntax for type real: {}", base::Quote(RawText(v))));
        return std::nullopt;
      }
      // strtof sets ERANGE for very small results as well. One that is still above zero is kept,
      // and an error is raised if the value overflowed to infinity or vanished to 0.
      if (errno == ERANGE && (std::isinf(f) || f == 0)) {
        ResultError(ctx, fmt::format("\"{}\" is out of range for type real", t),
                    kNumericValueOutOfRange);
        return std::nullopt;
      }
      return f;
    }
  }
}

void FnPgFloat4(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  // An empty optional means that Float4Arg has already set the error on ctx, so nothing may be set
  // after it. For 0.1 the result is the double 0.10000000149011612, the value of the nearest
  // float.
  if (auto f = Float4Arg(ctx, argv[0])) sqlite3_result_double(ctx, static_cast<double>(*f));
}

// A real value as a client reads PostgreSQL's text of it: the double nearest to the shortest
// decimal that gives the same single-precision value.
void FnPgFloat4Out(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  auto f = Float4Arg(ctx, argv[0]);
  if (!f) return;
  // Infinity has no decimal digits to go through, so it is passed on directly.
  if (!std::isfinite(*f)) return sqlite3_result_double(ctx, static_cast<double>(*f));
  // Where pg_float4 gives 0.10000000149011612 for 0.1, this writes the float as "0.1" and reads
  // that back as a double, which gives 0.1.
  sqlite3_result_double(ctx, std::strtod(internal::FormatFloat4(*f).c_str(), nullptr));
}

// Gives the shortest text that identifies the value in single precision: 0.1 gives "0.1", and
// 1000000 gives "1e+06".
void FnPgFloat4Text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  if (auto f = Float4Arg(ctx, argv[0])) ResultText(ctx, internal::FormatFloat4(*f));
}

// An integer is true unless it is 0. Other values are read as text, where a word may be shortened
// as long as it stays unambiguous, and letter case does not count.
void FnPgBool(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_INTEGER:
      return sqlite3_result_int(ctx, sqlite3_value_int64(argv[0]) != 0);
    default: {
      std::string t(TextForm(argv[0]));
      std::string v;
      for (char c : t) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
          v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      // Accepts v if it is the start of word and has at least min letters. "on" and "off" need
      // two, because "o" alone could mean either, and an empty text matches nothing.
      auto prefix_of = [&](std::string_view word, size_t min) {
        return v.size() >= min && v.size() <= word.size() && word.substr(0, v.size()) == v;
      };
      if (prefix_of("true", 1) || prefix_of("yes", 1) || prefix_of("on", 2) || v == "1") {
        return sqlite3_result_int(ctx, 1);
      }
      if (prefix_of("false", 1) || prefix_of("no", 1) || prefix_of("off", 2) || v == "0") {
        return sqlite3_result_int(ctx, 0);
      }
      ResultError(ctx, fmt::format("invalid input syntax for type boolean: {}", base::Quote(t)));
    }
  }
}

// Accepts 32 hexadecimal digits in either case, with optional braces around them and optional
// hyphens after groups of four, and writes them in the standard form with lower-case digits.
void FnPgUuid(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  std::string_view t = RawText(argv[0]);
  std::string_view in = t;
  if (in.size() >= 2 && in.front() == '{' && in.back() == '}') in = in.substr(1, in.size() - 2);
  std::string hex;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A hyphen counts only after a complete group of four digits, and not at the start, at the end
    // or before another hyphen. One in another place falls to the test below and makes the input
    // invalid.
    if (c == '-' && hex.size() % 4 == 0 && !hex.empty() && i + 1 < in.size() && in[i + 1] != '-') {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // An empty hex fails the length test after the loop, so both kinds of bad input end in the
      // same error.
      hex.clear();
      break;
    }
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) {
    return ResultError(ctx, fmt::format("invalid input syntax for type uuid: {}", base::Quote(t)));
  }
  ResultText(ctx, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                      hex.substr(16, 4) + "-" + hex.substr(20));
}

// The text PostgreSQL gives a point in time (session zone UTC) and a date.
void FnTsText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  Fields f = Split(*n);
  // Split has made the nanoseconds non-negative, so times before 1970 print with ordinary clock
  // fields.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  // PostgreSQL keeps microseconds, so finer digits are cut off. 500000000 nanoseconds are 500000
  // microseconds, written ".5". A value of 0 is left out, which also guarantees a digit at which
  // the removal of zeros stops.
  if (int64_t micros = f.nanos / 1000; micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  ResultText(ctx, out + "+00");
}

// The text of a timestamp without time zone (a wall-clock time that AT TIME ZONE gave).
void FnLocalText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  Fields f = Split(*n);
  // The same layout as FnTsText without the "+00", because a wall-clock time has no offset to
  // show.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  if (int64_t micros = f.nanos / 1000; micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  ResultText(ctx, out);
}

// x::text: a double precision value as PostgreSQL writes it, anything else as SQLite's text.
void FnText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_FLOAT:
      // Goes through FormatFloat8 because SQLite's own text of a float differs: SQLite writes 1.0
      // where PostgreSQL writes 1.
      return ResultText(ctx, internal::FormatFloat8(sqlite3_value_double(argv[0])));
    case SQLITE_INTEGER:
      return ResultText(ctx, std::to_string(sqlite3_value_int64(argv[0])));
    default:
      return ResultText(ctx, std::string(RawText(argv[0])));
  }
}

// Writes the UTC day of the point in time and ignores its time of day.
void FnDateText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  Fields f = Split(*n);
  ResultText(ctx, fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day));
}

// ---------------------------------------------------------------------------------------------
// Unicode case and LIKE.

locale_t Utf8Locale() {
  // Created once, with thread-safe initialisation of the local static, and kept for the process.
  // The system may lack this locale, in which case the value is null and FoldRune has to cope.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Turns UTF-8 into code points. A malformed byte becomes the code point of its own value, so
// decoding does not fail.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = RuneWidth(s, i);
    auto c = static_cast<unsigned char>(s[i]);
    // Keeps the payload bits of the lead byte, 5, 4 or 3 of them depending on the length; each
    // further byte then adds 6. C3 A9 gives 3, then 3 * 64 + 41 = 233, "é".
    char32_t cp = w == 1 ? c : w == 2 ? c & 0x1F : w == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < w; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += w;
  }
  return out;
}

// The reverse of Decode: the limits 0x80, 0x800 and 0x10000 are where a code point needs one byte
// more. 233 becomes 0xC0 | 3 and 0x80 | 41, the bytes C3 A9.
void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps one character to one character, so letters whose other case is longer, such as "ß" in upper
// case, are not expanded. ASCII is done by arithmetic, without the locale.
char32_t FoldRune(char32_t c, bool upper) {
  if (c < 0x80) {
    if (upper) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  locale_t loc = Utf8Locale();
  // Without the locale letters outside ASCII keep their case, while ASCII still folds.
  if (!loc) return c;
  return static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(c), loc)
                                     : towlower_l(static_cast<wint_t>(c), loc));
}

// Works on the text form, so a number comes back as text. This replaces SQLite's lower() and
// upper(), which by default change ASCII letters only.
void CaseMap(sqlite3_context* ctx, sqlite3_value* v, bool upper) {
  if (IsNull(v)) return sqlite3_result_null(ctx);
  std::string out;
  for (char32_t c : Decode(TextForm(v))) Encode(FoldRune(c, upper), out);
  ResultText(ctx, out);
}

void FnLower(sqlite3_context* ctx, int, sqlite3_value** argv) { CaseMap(ctx, argv[0], false); }
void FnUpper(sqlite3_context* ctx, int, sqlite3_value** argv) { CaseMap(ctx, argv[0], true); }

// The marker the translation puts before an ILIKE pattern.
constexpr char kFoldMarker = '\x01';

// Puts the marker in front of the pattern; FnLike sees it there, removes it and matches without
// regard to case. That way ILIKE can use the same like() function.
void FnPgCi(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  ResultText(ctx, std::string(1, kFoldMarker) + TextForm(argv[0]));
}

// PostgreSQL's LIKE over code points: "%" any run, "_" one character, the escape character
// makes the next one literal. Iterative, with one backtracking point per run of "%" and "_". The
// pattern is read as PostgreSQL reads it, so a pattern that ends with the escape character is
// refused exactly when PostgreSQL's matcher reaches that character: while text is left to
// match, or right after a "%".
enum class LikeResult { kNoMatch, kMatch, kTrailingEscape };

// Over code points, or over bytes where pattern and text are ASCII alone (each byte its own code
// point).
template <typename Char>
LikeResult LikeMatch(std::basic_string_view<Char> p, std::basic_string_view<Char> s, char32_t esc) {
  constexpr size_t npos = std::basic_string_view<Char>::npos;
  size_t pi = 0, si = 0;
  // star is the pattern position after the last run of "%", and mark the text position where the
  // rest is being tried; npos means that no "%" has come yet.
  size_t star = npos, mark = 0;
  // True if the escape character at this place is the last character of the pattern. An esc of 0
  // turns escaping off.
  auto trailing_escape = [&](size_t at) {
    return esc != 0 && static_cast<char32_t>(p[at]) == esc && at + 1 == p.size();
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == U'%') {
      // A run of "%" and "_": each "_" takes one character.
      while (pi < p.size() && (p[pi] == U'%' || p[pi] == U'_')) {
        if (p[pi] == U'_') {
          // Each "_" in the run uses up one character that must exist, so "%_" does not match an
          // empty text.
          if (si >= s.size()) return LikeResult::kNoMatch;
          ++si;
        }
        ++pi;
      }
      // A pattern that ends in "%" takes whatever text is left.
      if (pi == p.size()) return LikeResult::kMatch;
      if (trailing_escape(pi)) return LikeResult::kTrailingEscape;
      // Going back to the newest run alone is enough: the part before it matched at the earliest
      // place possible, and a later place could not leave more text for the rest.
      star = pi;
      mark = si;
      continue;
    }
    if (pi < p.size()) {
      char32_t pc = static_cast<char32_t>(p[pi]);
      size_t adv = 1;
      bool any = pc == U'_';
      if (esc != 0 && pc == esc) {
        if (pi + 1 == p.size()) return LikeResult::kTrailingEscape;
        pc = static_cast<char32_t>(p[pi + 1]);
        adv = 2;
        // An escaped "_" stands for itself, so the wildcard flag is dropped.
        any = false;
      }
      if (any || pc == static_cast<char32_t>(s[si])) {
        pi += adv;
        ++si;
        continue;
      }
    }
    if (star == npos) return LikeResult::kNoMatch;
    // After a mismatch the run takes one more character, and the rest of the pattern is tried
    // again from there. For "%ab" and "aab" the try at 0 fails on the second "a", and the try at 1
    // succeeds.
    pi = star;
    si = ++mark;
  }
  while (pi < p.size() && p[pi] == U'%') ++pi;
  // The text is used up, so the pattern matches if nothing but "%" was left. An escape character
  // left at the end counts as no match here, not as an error.
  return pi == p.size() ? LikeResult::kMatch : LikeResult::kNoMatch;
}

// SQLite turns "X LIKE Y ESCAPE Z" into like(Y, X, Z), so the pattern comes first. The work is
// choosing the escape, folding case where the marker asks for it, and picking the byte or code
// point form of LikeMatch.
void FnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  // Called once per row a pattern is tested on: the texts go into buffers kept for the thread.
  thread_local std::string pattern, value;
  pattern = TextForm(argv[0]);
  value.assign(sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1])
                                                          : std::string_view(TextForm(argv[1])));
  // 0 means no escape character. That is the case with two arguments and with an empty escape
  // text.
  char32_t esc = 0;
  if (argc == 3) {
    if (IsNull(argv[2])) return sqlite3_result_null(ctx);
    std::u32string e = Decode(TextForm(argv[2]));
    // The length is counted in code points, so one character of several bytes is a valid escape.
    if (e.size() > 1) return ResultError(ctx, "invalid escape string", kInvalidEscapeSequence);
    esc = e.empty() ? 0 : e[0];
  }
  bool fold = !pattern.empty() && pattern[0] == kFoldMarker;
  // The marker must go before the match, or it would have to appear in the text.
  if (fold) pattern.erase(0, 1);
  auto ascii = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; });
  };
  LikeResult r;
  // The byte form needs the escape and both texts in ASCII: a byte above 0x7F is only part of a
  // character, and "_" would take that part alone.
  if (esc < 0x80 && ascii(pattern) && ascii(value)) {
    // The same folding and match without decoding: most titles and patterns are ASCII.
    if (fold) {
      for (char& c : pattern) {
        // The escape character keeps its case, because LikeMatch compares with esc as given. With
        // "X" as the escape, folding it to "x" would turn it into an ordinary letter.
        if (static_cast<char32_t>(c) != esc) c = static_cast<char>(FoldRune(c, false));
      }
      for (char& c : value) c = static_cast<char>(FoldRune(c, false));
    }
    r = LikeMatch<char>(pattern, value, esc);
  } else {
    std::u32string p = Decode(pattern);
    std::u32string v = Decode(value);
    if (fold) {
      for (char32_t& c : p) {
        if (c != esc) c = FoldRune(c, false);
      }
      for (char32_t& c : v) c = FoldRune(c, false);
    }
    r = LikeMatch<char32_t>(p, v, esc);
  }
  if (r == LikeResult::kTrailingEscape) {
    return ResultError(ctx, "LIKE pattern must not end with escape character",
                       kInvalidEscapeSequence);
  }
  sqlite3_result_int(ctx, r == LikeResult::kMatch ? 1 : 0);
}

void ArrayValues(sqlite3_context* ctx, sqlite3_value** argv, bool texts);

void FnArrayValues(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL gives an empty JSON array here; FnArrayJsonValue is the variant that keeps NULL.
  if (IsNull(argv[0])) return ResultText(ctx, "[]");
  ArrayValues(ctx, argv, false);
}

// An array as the JSON value PostgreSQL puts inside JSON: NULL stays NULL (JSON null).
void FnArrayJsonValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  ArrayValues(ctx, argv, false);
}

// The same for an array of texts: every element a JSON string, bare or quoted in the literal.
void FnTextArrayJson(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  ArrayValues(ctx, argv, true);
}

// The elements of an array as a JSON array: unless texts, those that stood bare and read as
// numbers stay numbers.
void ArrayValues(sqlite3_context* ctx, sqlite3_value** argv, bool texts) {
  if (IsNumber(argv[0])) {
    return ResultError(ctx, sqlite3_value_type(argv[0]) == SQLITE_INTEGER
                                ? "array: unsupported int64"
                                : "array: unsupported float64");
  }
  std::string_view text = RawText(argv[0]);
  // Parsing comes first, so the simpler scan below runs on a literal that is known to be well
  // formed and finds the same elements in the same order.
  auto a = ParseArrayText(text);
  if (!a) return ResultError(ctx, a.error().Message());
  // Which elements stood bare in the literal: those that read as numbers stay numbers.
  std::vector<bool> bare;
  if (!text.empty() && text[0] == '{') {
    // start is true just after the opening brace or a comma, where the next character shows
    // whether the element is quoted.
    bool in_quote = false, start = true;
    for (size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (in_quote) {
        // Skips the escaped character, so \" does not end the quoted part and a comma after it is
        // not taken for a separator.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_quote = false;
        }
        continue;
      }
      if (start && c != '}') {
        bare.push_back(c != '"');
        start = false;
      }
      if (c == '"') in_quote = true;
      if (c == ',') start = true;
    }
  }
  std::string out = "[";
  for (size_t i = 0; i < a->size(); ++i) {
    if (i) out += ',';
    const std::string& e = (*a)[i];
    // {1,"2",x} becomes [1,"2","x"]: the bare 1 is a number, the quoted 2 stays a string, and x
    // does not read as a number. For a JSON array bare is empty, so its elements stay strings.
    if (!texts && i < bare.size() && bare[i]) {
      // Integers are tried first because going through a double would round those above 2^53.
      if (auto n = internal::ParseInt(e)) {
        out += std::to_string(*n);
        continue;
      }
      if (auto d = internal::ParseFloat(e); d && std::isfinite(*d)) {
        out += FormatFloatShort(*d);
        continue;
      }
    }
    out += base::JsonQuote(e);
  }
  ResultJsonText(ctx, out + "]");
}

// ---------------------------------------------------------------------------------------------
// Values inside JSON as PostgreSQL writes them.

// A JSON document read with its numbers' own texts: jsonb keeps a number as the numeric its
// text gives ("1.50" stays 1.50), which a double would lose.
struct JsonNode {
  // kind decides which of the other members carries the value; the rest keep their defaults.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  std::string text;  // a number's numeric text, a string's value
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // unique keys, the last one kept
};

// PostgreSQL's numeric text of a JSON number's text: the exponent applied, the scale kept
// ("1.50" 1.50, "1e3" 1000, "1.5e-2" 0.015, "-0" 0).
std::string NumericText(std::string_view t) {
  // Collects the digits without their point, shifts the point by the exponent and cuts the digits
  // there. "12.34e1" has digits 1234 and point 2 + 1 = 3, which gives whole 123, fraction 4 and
  // the text 123.4.
  std::string_view s = t;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto r = std::from_chars(es.data(), es.data() + es.size(), exp);
    // A very large exponent would turn a short text into a huge run of zeros, so beyond 1000
    // either way the number keeps the text it came with.
    if (r.ec != std::errc() || exp > 1000 || exp < -1000) return std::string(t);
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  std::string digits = std::string(ip) + std::string(fp);
  // The count of decimals that remain: a positive exponent uses them up and a negative one adds
  // more. "1.5e-2" has 1 + 2 = 3 and "1e3" has 0.
  long scale = std::max<long>(0, static_cast<long>(fp.size()) - exp);
  long point = static_cast<long>(ip.size()) + exp;  // digits before the point
  std::string whole, frac;
  if (point <= 0) {
    // The point lies at or before the first digit, so zeros fill the gap: "1.5e-2" has point -1
    // and digits 15, and the fraction becomes 015.
    frac = std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<long>(digits.size())) {
    // The point lies at or after the last digit: "1e3" has point 4 and one digit, so three zeros
    // follow.
    whole = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<size_t>(point));
    frac = digits.substr(static_cast<size_t>(point));
  }
  size_t lead = 0;
  while (lead + 1 < whole.size() && whole[lead] == '0') ++lead;
  whole = whole.substr(lead);
  if (whole.empty()) whole = "0";
  frac.resize(static_cast<size_t>(scale), '0');
  // A zero of whatever scale drops its minus, so "-0.00" gives 0.00.
  bool zero = whole == "0" && frac.find_first_not_of('0') == std::string::npos;
  std::string out = negative && !zero ? "-" : "";
  out += whole;
  if (!frac.empty()) out += "." + frac;
  return out;
}

// Receives the parser's events and builds a JsonNode tree in root. open_ holds the containers
// begun but not yet ended, innermost last, and a container joins its parent only when it ends. A
// callback that returns false stops the parse.
class JsonNodeReader : public nlohmann::json_sax<json> {
 public:
  JsonNode root;

  bool null() override { return Put(JsonNode{}); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.b = v;
    return Put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return Number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(std::to_string(v)); }
  // Uses the text s and not the double, so "1.50" keeps its scale. An integer too large for 64
  // bits also arrives here and keeps its digits.
  bool number_float(number_float_t, const string_t& s) override { return Number(NumericText(s)); }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(v);
    return Put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kObject;
    open_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // The name waits in keys_ until its value is complete, which for a nested container is at its
    // end.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kArray;
    open_.push_back(std::move(n));
    // An array gets an unused key so that keys_ and open_ stay equally long, and keys_.back()
    // belongs to the innermost container.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Number(std::string text) {
    JsonNode n;
    n.kind = JsonNode::Kind::kNumber;
    n.text = std::move(text);
    return Put(std::move(n));
  }
  // Places a finished value: as the root when nothing is open, at the end of an open array, or
  // under the pending key of an open object.
  bool Put(JsonNode n) {
    if (open_.empty()) {
      root = std::move(n);
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::kArray) {
      parent.items.push_back(std::move(n));
      return true;
    }
    // A repeated key overwrites the earlier value, so {"a":1,"a":2} keeps 2. The search is linear,
    // so reading an object costs the square of its member count.
    for (auto& [k, v] : parent.members) {
      if (k == keys_.back()) {
        v = std::move(n);
        return true;
      }
    }
    parent.members.emplace_back(keys_.back(), std::move(n));
    return true;
  }
  bool Close() {
    // The container is taken off both stacks before Put runs; otherwise Put would see it as its
    // own parent.
    JsonNode n = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Put(std::move(n));
  }
  std::vector<JsonNode> open_;
  std::vector<std::string> keys_;
};

// The depth limit also protects later work: WriteJsonNode and the destructor of the tree recurse
// once per level.
base::Result<JsonNode> ReadJsonNode(std::string_view text) {
  if (auto st = internal::CheckJsonDepth(text); !st) return st.error();
  JsonNodeReader reader;
  if (!json::sax_parse(text, &reader)) return base::Error("json: invalid JSON");
  // Moves the tree out of the reader, since returning a member by name would copy it.
  return std::move(reader.root);
}

// Writes a node: jsonb's text (keys ordered by length, then bytes; ", " and ": ") or the stored
// compact form (keys in byte order, no blanks).
void WriteJsonNode(const JsonNode& n, bool jsonb_text, std::string& out) {
  switch (n.kind) {
    case JsonNode::Kind::kNull:
      out += "null";
      return;
    case JsonNode::Kind::kBool:
      out += n.b ? "true" : "false";
      return;
    case JsonNode::Kind::kNumber:
      out += n.text;
      return;
    case JsonNode::Kind::kString:
      // Lets nlohmann quote and escape the string. Invalid UTF-8 is replaced, where the default
      // setting would throw.
      out += json(n.text).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    case JsonNode::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += jsonb_text ? ", " : ",";
        WriteJsonNode(n.items[i], jsonb_text, out);
      }
      out += ']';
      return;
    case JsonNode::Kind::kObject: {
      std::vector<const std::pair<std::string, JsonNode>*> members;
      for (const auto& m : n.members) members.push_back(&m);
      // Sorts pointers, so the members themselves are neither copied nor moved. The keys "aa" and
      // "b" come out as b, aa in jsonb's text, where the shorter goes first, and as aa, b in the
      // compact form.
      std::sort(members.begin(), members.end(), [&](const auto* a, const auto* b) {
        if (jsonb_text && a->first.size() != b->first.size()) {
          return a->first.size() < b->first.size();
        }
        return a->first < b->first;
      });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += jsonb_text ? ", " : ",";
        out += json(members[i]->first).dump(-1, ' ', false, json::error_handler_t::replace);
        out += jsonb_text ? ": " : ":";
        WriteJsonNode(members[i]->second, jsonb_text, out);
      }
      out += '}';
      return;
    }
  }
}

// PostgreSQL's text of a jsonb value.
bool WriteJsonbText(std::string_view text, std::string& out) {
  auto n = ReadJsonNode(text);
  // Leaves out untouched on failure, so the caller can fall back to the text it has.
  if (!n) return false;
  WriteJsonNode(*n, true, out);
  return true;
}

// The text PostgreSQL's ->> gives for a JSON value (SQLite's -> output): a string unquoted,
// null as NULL, true and numbers as their JSON text, objects and arrays in jsonb's text form.
void FnJsonText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  // A value that is no text is an SQL number taken out of the document, and its text form is the
  // answer.
  if (!IsTextish(argv[0])) return ResultText(ctx, TextForm(argv[0]));
  std::string_view t = RawText(argv[0]);
  if (t == "null") return sqlite3_result_null(ctx);
  if (!t.empty() && t.front() == '"') {
    json j = json::parse(t, nullptr, false);
    // A discarded parse is no string, so malformed text falls through and is returned as it
    // stands.
    if (j.is_string()) return ResultText(ctx, j.get<std::string>());
  }
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    // An object or array in jsonb's own text form, as PostgreSQL gives it.
    if (std::string out; WriteJsonbText(t, out)) return ResultText(ctx, out);
  }
  // Reached by true, false and numbers, and by text that does not parse, which is returned as it
  // is and not refused.
  ResultText(ctx, std::string(t));
}

// A boolean as the JSON true or false.
void FnBoolJson(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The result carries the JSON mark, so enclosing JSON functions embed true or false and not the
  // string "true".
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_INTEGER:
      return ResultJsonText(ctx, sqlite3_value_int64(argv[0]) != 0 ? "true" : "false");
    case SQLITE_FLOAT:
      return ResultJsonText(ctx, sqlite3_value_double(argv[0]) != 0 ? "true" : "false");
    default: {
      std::string_view t = RawText(argv[0]);
      if (t == "true" || t == "t" || t == "1") return ResultJsonText(ctx, "true");
      if (t == "false" || t == "f" || t == "0") return ResultJsonText(ctx, "false");
      return ResultError(ctx,
                         fmt::format("invalid input syntax for type boolean: {}", base::Quote(t)));
    }
  }
}

// A point in time as the JSON string PostgreSQL writes for it (session zone UTC); a wall-clock
// time (a timestamp without time zone) without the offset.
void TsJson(sqlite3_context* ctx, sqlite3_value** argv, bool local) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  Fields f = Split(*n);
  std::string out = fmt::format("\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month,
                                f.day, f.hour, f.minute, f.second);
  // Cuts to microseconds and drops trailing zeros, as FnTsText does, so both forms of a time show
  // the same digits.
  if (int64_t micros = f.nanos / 1000; micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  ResultJsonText(ctx, out + (local ? "\"" : "+00:00\""));
}

void FnTsJson(sqlite3_context* ctx, int, sqlite3_value** argv) { TsJson(ctx, argv, false); }
void FnLocalJson(sqlite3_context* ctx, int, sqlite3_value** argv) { TsJson(ctx, argv, true); }

// JSON text checked and marked as JSON: what a json or jsonb cast gives.
void FnJsonb(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  if (!IsTextish(argv[0])) return ResultJsonText(ctx, TextForm(argv[0]));
  // Numbers keep their numeric text, as jsonb keeps them.
  auto n = ReadJsonNode(RawText(argv[0]));
  if (!n) return ResultError(ctx, n.error().Message());
  std::string out;
  // Writes the compact form with sorted keys, so equal documents with the same number texts become
  // equal texts.
  WriteJsonNode(*n, false, out);
  ResultJsonText(ctx, out);
}

// jsonb equality: the values compare, not their texts (key order and spacing do not count).
void FnJsonbEq(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  auto value = [](sqlite3_value* v) -> base::Result<json> {
    if (sqlite3_value_type(v) == SQLITE_INTEGER) {
      // SQL numbers become JSON numbers, so a number can be compared with a document: 1 equals
      // '1.0', because nlohmann compares integers and floats by value.
      return json(static_cast<double>(sqlite3_value_int64(v)));
    }
    if (sqlite3_value_type(v) == SQLITE_FLOAT) return json(sqlite3_value_double(v));
    return JsonArg(v);
  };
  auto a = value(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  auto b = value(argv[1]);
  if (!b) return ResultError(ctx, b.error().Message());
  // Objects compare by members and arrays by position, so [1,2] and [2,1] differ while the order
  // of keys has no effect.
  sqlite3_result_int(ctx, *a == *b ? 1 : 0);
}

void FnBoolText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  bool v = sqlite3_value_type(argv[0]) == SQLITE_FLOAT ? sqlite3_value_double(argv[0]) != 0
                                                       : sqlite3_value_int64(argv[0]) != 0;
  ResultText(ctx, v ? "true" : "false");
}

// Reads the document with its number texts and writes jsonb's own form: {"bb":1.50,"a":2} gives
// {"a": 2, "bb": 1.50}. Unlike FnJsonText it raises an error for invalid JSON and leaves a
// top-level string in quotes.
void FnJsonbText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  if (!IsTextish(argv[0])) return ResultText(ctx, TextForm(argv[0]));
  auto n = ReadJsonNode(RawText(argv[0]));
  if (!n) return ResultError(ctx, n.error().Message());
  std::string out;
  WriteJsonNode(*n, true, out);
  ResultText(ctx, out);
}

// json_agg: every value as JSON (NULL as null, JSON values as they are); NULL over no rows.
void JsonAggStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Runs for NULL rows too, so a group of NULLs has a state and gives [null], while a group
  // without rows has none and gives NULL.
  auto* st = AggState<std::vector<std::string>>(ctx, true);
  if (!st) return sqlite3_result_error_nomem(ctx);
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      st->push_back("null");
      break;
    case SQLITE_INTEGER:
      st->push_back(std::to_string(sqlite3_value_int64(v)));
      break;
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      // JSON has no text for infinity, so it is written as null.
      st->push_back(std::isfinite(d) ? FormatFloatShort(d) : "null");
      break;
    }
    default:
      if (sqlite3_value_subtype(v) == kJsonSubtype) {
        // A marked value is finished JSON and goes in as it stands; quoting it would make it a
        // string.
        st->emplace_back(RawText(v));
      } else {
        st->push_back(base::JsonQuote(RawText(v)));
      }
  }
}

void JsonAggFinal(sqlite3_context* ctx) {
  auto st = TakeAggState<std::vector<std::string>>(ctx);
  if (!st) return sqlite3_result_null(ctx);
  std::string out = "[";
  for (size_t i = 0; i < st->size(); ++i) {
    if (i) out += ',';
    // The elements are JSON texts already, so they are joined with commas and not quoted again.
    out += (*st)[i];
  }
  ResultJsonText(ctx, out + "]");
}

// ---------------------------------------------------------------------------------------------
// Aggregates over ordered rows: PostgreSQL's ORDER BY inside an aggregate call and WITHIN GROUP,
// which SQLite's grammar lacks. The translation writes
//   pg_ordered('<aggregate> <directions>', arguments..., sort keys...)
// with one direction letter per key: 'a' ascending and 'd' descending with PostgreSQL's NULLs
// order (last ascending, first descending), 'A' and 'D' with the opposite one. The rows are
// kept and sorted when the group ends.

// One value of a row, kept past the call that passed it.
struct Kept {
  // Holds one of SQLite's type codes, which says whether i, d or text is the filled member.
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string text;
  bool json = false;  // a text marked as JSON
};

// SQLite's argument values are gone after the step call, so the content is copied into members
// that Kept owns. The JSON mark is saved along with the text because the final step can no longer
// ask for it.
Kept Keep(sqlite3_value* v) {
  Kept k;
  k.type = sqlite3_value_type(v);
  if (k.type == SQLITE_INTEGER) k.i = sqlite3_value_int64(v);
  if (k.type == SQLITE_FLOAT) k.d = sqlite3_value_double(v);
  if (k.type == SQLITE_TEXT || k.type == SQLITE_BLOB) {
    k.text = std::string(RawText(v));
    k.json = sqlite3_value_subtype(v) == kJsonSubtype;
  }
  return k;
}

// SQLite's order of two non-NULL values: numbers by value, before texts, texts by their bytes.
int CompareKept(const Kept& a, const Kept& b) {
  bool an = a.type == SQLITE_INTEGER || a.type == SQLITE_FLOAT;
  bool bn = b.type == SQLITE_INTEGER || b.type == SQLITE_FLOAT;
  if (an && bn) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) {
      return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    }
    double x = a.type == SQLITE_INTEGER ? static_cast<double>(a.i) : a.d;
    double y = b.type == SQLITE_INTEGER ? static_cast<double>(b.i) : b.d;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Exactly one of the two is a number here, and it goes first.
  if (an != bn) return an ? -1 : 1;
  int c = a.text.compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// args are the values for the aggregate and keys the sort keys, one per letter in
// OrderedState::directions.
struct OrderedRow {
  std::vector<Kept> args;
  std::vector<Kept> keys;
};

// The state of one group. The rows stay in memory until the group ends, so a large group costs
// memory in proportion.
struct OrderedState {
  std::string aggregate;
  std::string directions;
  std::vector<OrderedRow> rows;
};

// The last arguments are the sort keys, as many as the specification has letters. In
// pg_ordered('array_agg a', x, k) there is one letter, so x is the argument and k the key.
void OrderedStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* st = AggState<OrderedState>(ctx, true);
  if (!st) return sqlite3_result_error_nomem(ctx);
  // The specification is read from the first row of a group and taken to be the same in the
  // others; an empty aggregate name marks that it has not been read yet.
  if (st->aggregate.empty()) {
    std::string_view spec = argc > 0 ? TextOrEmpty(argv[0]) : std::string_view();
    size_t space = spec.find(' ');
    if (space == std::string_view::npos) {
      return ResultError(ctx, "pg_ordered: want an aggregate and its sort directions");
    }
    st->aggregate = spec.substr(0, space);
    st->directions = spec.substr(space + 1);
  }
  int keys = static_cast<int>(st->directions.size());
  // The first argument is the specification, so argc - 1 are left. At least one must remain beside
  // the keys, which is what lets OrderedFinal read args[0].
  if (argc - 1 <= keys) return ResultError(ctx, "pg_ordered: too few arguments");
  OrderedRow row;
  for (int i = 1; i < argc - keys; ++i) row.args.push_back(Keep(argv[i]));
  for (int i = argc - keys; i < argc; ++i) row.keys.push_back(Keep(argv[i]));
  st->rows.push_back(std::move(row));
}

// Follows the same rules as JsonAggStep, so ordered and unordered json_agg write a value alike.
std::string JsonOfKept(const Kept& k) {
  switch (k.type) {
    case SQLITE_NULL:
      return "null";
    case SQLITE_INTEGER:
      return std::to_string(k.i);
    case SQLITE_FLOAT:
      return std::isfinite(k.d) ? FormatFloatShort(k.d) : "null";
    default:
      return k.json ? k.text : base::JsonQuote(k.text);
  }
}

// Gives an element the text that TextForm gives it in the unordered array_agg.
std::string TextOfKept(const Kept& k) {
  switch (k.type) {
    case SQLITE_INTEGER:
      return std::to_string(k.i);
    case SQLITE_FLOAT:
      return FormatFloatShort(k.d);
    default:
      return k.text;
  }
}

// Sorts the kept rows, then builds the result that the aggregate name asks for. A group without
// stored rows gives NULL, whatever the aggregate.
void OrderedFinal(sqlite3_context* ctx) {
  auto st = TakeAggState<OrderedState>(ctx);
  if (!st || st->rows.empty()) return sqlite3_result_null(ctx);
  const std::string& dirs = st->directions;
  // The stable sort leaves rows with equal keys in the order they arrived. Keys are compared from
  // first to last, and a later one decides only when the earlier ones are equal.
  std::stable_sort(st->rows.begin(), st->rows.end(), [&](const OrderedRow& a, const OrderedRow& b) {
    for (size_t k = 0; k < dirs.size(); ++k) {
      bool desc = dirs[k] == 'd' || dirs[k] == 'D';
      bool nulls_first = dirs[k] == 'd' || dirs[k] == 'A';
      bool an = a.keys[k].type == SQLITE_NULL, bn = b.keys[k].type == SQLITE_NULL;
      if (an || bn) {
        // Two NULLs are equal in this key, so the next one decides.
        if (an == bn) continue;
        // With NULLs first the row with the NULL goes ahead, so the answer is an; with NULLs last
        // it is the opposite. One comparison covers both.
        return an == nulls_first;
      }
      int c = CompareKept(a.keys[k], b.keys[k]);
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
  if (st->aggregate == "json_agg") {
    std::string out = "[";
    for (size_t i = 0; i < st->rows.size(); ++i) {
      if (i) out += ',';
      out += JsonOfKept(st->rows[i].args[0]);
    }
    return ResultJsonText(ctx, out + "]");
  }
  if (st->aggregate == "array_agg") {
    std::vector<std::string> elems;
    for (const OrderedRow& r : st->rows) {
      // NULLs are dropped as in ArrayAggStep, since WriteArray has no form for them.
      if (r.args[0].type != SQLITE_NULL) elems.push_back(TextOfKept(r.args[0]));
    }
    if (elems.empty()) return sqlite3_result_null(ctx);
    return ResultText(ctx, WriteArray(elems));
  }
  if (st->aggregate == "percentile_cont") {
    // The fraction is the call's argument; the sorted keys are the values. NULLs do not count.
    const Kept& f = st->rows.front().args[0];
    if (f.type != SQLITE_INTEGER && f.type != SQLITE_FLOAT) {
      return f.type == SQLITE_NULL ? sqlite3_result_null(ctx)
                                   : ResultError(ctx, "percentile_cont: the fraction is no number");
    }
    double frac = f.type == SQLITE_INTEGER ? static_cast<double>(f.i) : f.d;
    // The negated range also catches NaN. The bounds matter below, where frac becomes an index.
    if (!(frac >= 0 && frac <= 1)) {
      return ResultError(
          ctx,
          fmt::format("percentile value {} is not between 0 and 1", internal::FormatFloat8(frac)),
          kNumericValueOutOfRange);
    }
    // Collects the keys in sorted order, so a descending sort measures the fraction from the
    // largest value.
    std::vector<double> values;
    for (const OrderedRow& r : st->rows) {
      const Kept& k = r.keys[0];
      if (k.type == SQLITE_INTEGER) values.push_back(static_cast<double>(k.i));
      if (k.type == SQLITE_FLOAT) values.push_back(k.d);
      if (k.type == SQLITE_TEXT) {
        return ResultError(ctx, "percentile_cont: the sorted values must be numbers");
      }
    }
    if (values.empty()) return sqlite3_result_null(ctx);
    // Interpolates between neighbours: for 1, 2, 3, 10 and the fraction 0.5 the position is 0.5 *
    // 3 = 1.5, between the values 2 and 3, and the result is 2 + 0.5 * 1 = 2.5. The fraction 1
    // gives the last index, so hi stays in range.
    double pos = frac * static_cast<double>(values.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    size_t hi = static_cast<size_t>(std::ceil(pos));
    double v = values[lo];
    if (hi != lo) v += (pos - static_cast<double>(lo)) * (values[hi] - values[lo]);
    return sqlite3_result_double(ctx, v);
  }
  ResultError(ctx, fmt::format("pg_ordered: unknown aggregate {}", base::Quote(st->aggregate)));
}

// ---------------------------------------------------------------------------------------------
// Registration.

struct Scalar {
  // The SQL name, the argument count, SQLite's permission to reuse results for equal arguments,
  // and the implementation. A count of -1 admits any number of arguments, so such a function has
  // to check argc itself where it matters.
  const char* name;
  int nargs;
  bool deterministic;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

// Names that SQLite already has, such as random, lower, upper and like, are replaced on the
// connection. like stands here with two and three arguments because SQLite looks each count up
// separately. The functions that must run on each call are marked not deterministic; now is marked
// deterministic and relies on the time fixed for the statement.
constexpr Scalar kScalars[] = {
    {"jsonb_concat", 2, true, FnJsonbConcat},
    {"jsonb_set", -1, true, FnJsonbSet},
    {"regexp", 2, true, FnRegexp},
    {"regexp_replace", -1, true, FnRegexpReplace},
    {"lpad", -1, true, FnLpad},
    {"hashtext", 1, true, FnHashtext},
    {"pg_advisory_xact_lock", 1, false, FnAdvisoryLock},
    {"to_jsonb", 1, true, FnToJsonb},
    {"random", 0, false, FnRandom},
    {"gen_random_uuid", 0, false, FnUuid},
    {"make_date", 3, true, FnMakeDate},
    {"pg_date", 1, true, FnPgDate},
    {"pg_make_interval", 2, true, FnMakeInterval},
    {"pg_array", -1, true, FnPgArray},
    {"pg_overlap", 2, true, FnOverlap},
    {"pg_at_tz", 2, true, FnAtTz},
    {"pg_extract", 2, true, FnExtract},
    {"to_char", 2, true, FnToChar},
    {"now", 0, true, FnNow},
    {"pg_ts", 1, true, FnPgTs},
    {"pg_interval", 1, true, FnPgInterval},
    {"pg_epoch", 1, true, FnPgEpoch},
    {"date_trunc", 2, true, FnDateTrunc},
    {"pg_add_months", 2, true, FnAddMonths},
    {"pg_array_json", 1, true, FnArrayJson},
    {"cardinality", 1, true, FnCardinality},
    {"array_remove", 2, true, FnArrayRemove},
    {"greatest", -1, true, FnGreatest},
    {"pg_int", -1, true, FnPgInt},
    {"pg_bool", 1, true, FnPgBool},
    {"pg_float4", 1, true, FnPgFloat4},
    {"pg_float4_out", 1, true, FnPgFloat4Out},
    {"pg_float4_text", 1, true, FnPgFloat4Text},
    {"pg_uuid", 1, true, FnPgUuid},
    {"pg_ts_text", 1, true, FnTsText},
    {"pg_date_text", 1, true, FnDateText},
    {"pg_from_tz", 2, true, FnFromTz},
    {"pg_array_values", 1, true, FnArrayValues},
    {"pg_array_json_value", 1, true, FnArrayJsonValue},
    {"pg_text_array_json", 1, true, FnTextArrayJson},
    {"pg_ci", 1, true, FnPgCi},
    {"like", 2, true, FnLike},
    {"like", 3, true, FnLike},
    {"lower", 1, true, FnLower},
    {"upper", 1, true, FnUpper},
    {"least", -1, true, FnLeast},
    {"jsonb_exists", 2, true, FnJsonbExists},
    {"jsonb_typeof", 1, true, FnJsonbTypeof},
    {"pg_json_text", 1, true, FnJsonText},
    {"pg_bool_json", 1, true, FnBoolJson},
    {"pg_ts_json", 1, true, FnTsJson},
    {"pg_jsonb", 1, true, FnJsonb},
    {"pg_jsonb_eq", 2, true, FnJsonbEq},
    {"pg_bool_text", 1, true, FnBoolText},
    {"pg_jsonb_text", 1, true, FnJsonbText},
    {"pg_text", 1, true, FnText},
    {"pg_local_text", 1, true, FnLocalText},
    {"pg_local_json", 1, true, FnLocalJson},
};

// SQLite calls this for each connection it opens. The error text has to come from sqlite3_mprintf,
// because SQLite releases it with sqlite3_free. An error return makes the opening of the
// connection fail.
int AutoExtension(sqlite3* db, char** errmsg, const sqlite3_api_routines*) {
  auto s = RegisterFunctionsOn(db);
  if (!s) {
    *errmsg = sqlite3_mprintf("%s", s.error().Message().c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

}  // namespace

// Registers the scalar functions and then the aggregates on one connection, and stops at the first
// failure. Functions registered before that stay on the connection, so a caller should treat an
// error as making the connection unusable.
base::Status RegisterFunctionsOn(sqlite3* db) {
  for (const Scalar& f : kScalars) {
    int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
    int rc = sqlite3_create_function_v2(db, f.name, f.nargs, flags, nullptr, f.fn, nullptr, nullptr,
                                        nullptr);
    if (rc != SQLITE_OK) return base::Errorf("register {}: {}", f.name, sqlite3_errmsg(db));
  }
  // An aggregate passes a step and a final function in place of the scalar one. Each later
  // registration runs only if rc is still SQLITE_OK, so the message at the end belongs to the call
  // that failed.
  int rc = sqlite3_create_function_v2(db, "array_agg", 1, SQLITE_UTF8, nullptr, nullptr,
                                      ArrayAggStep, ArrayAggFinal, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "pg_json_agg", 1, SQLITE_UTF8, nullptr, nullptr,
                                    JsonAggStep, JsonAggFinal, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "pg_ordered", -1, SQLITE_UTF8 | SQLITE_SUBTYPE, nullptr,
                                    nullptr, OrderedStep, OrderedFinal, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "median", 1, SQLITE_UTF8, nullptr, nullptr, MedianStep,
                                    MedianFinal, nullptr);
  }
  if (rc != SQLITE_OK) return base::Errorf("register aggregates: {}", sqlite3_errmsg(db));
  return base::Ok();
}

// Registers the functions for connections that are opened afterwards; those already open need
// RegisterFunctionsOn. Repeated calls, from other threads too, do the work once.
void RegisterFunctions() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The time-zone database is loaded now so that a missing one shows at start-up.
    try {
      (void)date::get_tzdb();
    } catch (const std::exception& e) {
      // A failure here is only reported, because functions that need no time zone work without the
      // database.
      std::fprintf(stderr, "pgsqlite: time-zone database: %s\n", e.what());
    }
    // SQLite declares the parameter as a function without arguments but calls it with the three
    // that AutoExtension takes, hence the cast.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(AutoExtension));
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "pgsqlite: register functions: %s\n", sqlite3_errstr(rc));
      // Without the registration, later connections would lack these functions and statements
      // would fail one by one, so the process ends here.
      std::abort();
    }
  });
}

}  // namespace kavrin::pgsqlite

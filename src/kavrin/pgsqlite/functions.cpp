// PostgreSQL's functions for SQLite connections: time, intervals, text, patterns, arrays, JSON
// and two aggregates.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "kavrin/pgsqlite/internal.h"
#include "kavrin/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

using internal::FormatFloatG;
using json = nlohmann::json;

// Timestamps and intervals share one form, an int64 count of nanoseconds, with timestamps counted
// from the Unix epoch, so SQL can add and subtract them directly. An int64 covers about 292 years
// on either side of 1970.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400 * kSecond;

// ---------------------------------------------------------------------------------------------
// Argument helpers.

bool IsNull(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }
bool IsTextish(sqlite3_value* v) {
  int t = sqlite3_value_type(v);
  return t == SQLITE_TEXT || t == SQLITE_BLOB;
}

// The view points into memory that SQLite owns through the argument, so it must not outlive the
// function call. Code that needs the text longer, or wants to change it, copies it into a
// std::string.
std::string_view RawText(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_BLOB) {
    const void* p = sqlite3_value_blob(v);
    int n = sqlite3_value_bytes(v);
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
  }
  // The text pointer is fetched before the length because sqlite3_value_text may convert the
  // value, and sqlite3_value_bytes then reports the length of that converted form.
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
  // NULL and empty text both come out as an empty string here, so a caller that treats them
  // differently must test IsNull first.
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return FormatFloatG(sqlite3_value_double(v));
    case SQLITE_NULL:
      return "";
    default:
      return std::string(RawText(v));
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which is why callers can pass
// strings that die when they return.
void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void ResultError(sqlite3_context* ctx, const std::string& msg) {
  sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
}

// ---------------------------------------------------------------------------------------------
// Time.

struct Fields {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
  int64_t days;  // since the epoch
};

// Splits by floor division, so the time of day is always in [0, kDay), even before 1970. C++
// division rounds toward zero: for t = -1 it gives day 0 and remainder -1, which the correction
// turns into day -1 and 86399999999999, that is 1969-12-31 23:59:59.999999999.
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

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Month and day roll over in both directions.
  int64_t mm = m - 1;
  // Subtracting 11 first makes the division round down for negative months. Month 0 gives mm = -1
  // and (-1 - 11) / 12 = -1, so it is December of the year before; month 14 gives mm = 13, so it
  // is February of the next year.
  y += mm >= 0 ? mm / 12 : (mm - 11) / 12;
  mm = ((mm % 12) + 12) % 12;
  date::sys_days first =
      date::year{static_cast<int>(y)} / date::month{static_cast<unsigned>(mm + 1)} / date::day{1};
  // The day is added as an offset from the first of the month, not checked against the month's
  // length. Day 0 is therefore the last day of the previous month, and day 31 of a 30-day month is
  // the first of the next.
  return first.time_since_epoch().count() + (d - 1);
}

// nullopt with err empty: NULL; with err set: failure.
std::optional<int64_t> ToNanos(sqlite3_value* v, std::string& err) {
  // Callers must look at err before the returned value, since an empty optional alone may mean
  // either NULL or failure.
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v);
    case SQLITE_FLOAT: {
      double d = std::trunc(sqlite3_value_double(v));
      // The upper bound is 2^63, which a double holds exactly but an int64 does not, so it is
      // excluded. Writing the test as a negated range also sends NaN to the error path, because
      // every comparison with NaN is false; casting such values would be undefined.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
        err = fmt::format("invalid timestamp {}", base::Quote(FormatFloatG(d)));
        return std::nullopt;
      }
      return static_cast<int64_t>(d);
    }
    default: {
      std::string_view s = RawText(v);
      // Empty text counts as NULL rather than as a malformed timestamp.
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
// Units of fixed length only, under their singular names. Month and year are absent because their
// length varies; FnDateTrunc works those out on the calendar. A day here is exactly 24 hours.
constexpr std::array<Unit, 11> kUnits = {{{"microsecond", 1000},
                                          {"millisecond", 1000000},
                                          {"second", kSecond},
                                          {"sec", kSecond},
                                          {"s", kSecond},
                                          {"minute", 60 * kSecond},
                                          {"min", 60 * kSecond},
                                          {"hour", 3600 * kSecond},
                                          {"h", 3600 * kSecond},
                                          {"day", kDay},
                                          {"week", 7 * kDay}}};

// The match is exact and case-sensitive. ParseInterval and FnDateTrunc lower-case the name
// beforehand, while FnMakeInterval passes it as given.
std::optional<int64_t> UnitNanos(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return u.nanos;
  }
  return std::nullopt;
}

// Drops the fraction and clamps to the int64 range, because casting an out-of-range double is
// undefined behaviour. NaN becomes 0.
int64_t TruncToInt64(double d) {
  d = std::trunc(d);
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d < -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Reads blank-separated pairs of amount and unit and adds them up, ignoring case. "1 day 2 hours"
// gives 86400000000000 + 7200000000000 = 93600000000000. Text with no fields at all gives 0.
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
  // The fields are consumed two at a time below, so an odd count has to be refused here. This also
  // rejects a lone clock form such as "01:00:00", which is a single field.
  if (fields.size() % 2 != 0) return base::Errorf("invalid interval {}", base::Quote(text));
  int64_t total = 0;
  for (size_t k = 0; k < fields.size(); k += 2) {
    auto n = internal::ParseFloat(fields[k]);
    if (!n) return base::Errorf("invalid interval {}", base::Quote(text));
    std::string_view unit = fields[k + 1];
    std::optional<int64_t> un;
    // The plural is tried first and the name as written second. "hours" is found as "hour",
    // whereas "s" shrinks to nothing, is not found, and then matches itself on the second lookup.
    if (!unit.empty() && unit.back() == 's') un = UnitNanos(unit.substr(0, unit.size() - 1));
    if (!un) un = UnitNanos(unit);
    if (!un) return base::Errorf("invalid interval unit in {}", base::Quote(text));
    total += TruncToInt64(*n * static_cast<double>(*un));
  }
  return total;
}

// The clock is read on every call, hence the non-deterministic entry in kScalars.
void FnNow(sqlite3_context* ctx, int, sqlite3_value**) {
  auto now = std::chrono::system_clock::now();
  sqlite3_result_int64(
      ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

// Brings any accepted timestamp to nanoseconds: an integer passes through unchanged, a REAL loses
// its fraction, and text is parsed.
void FnPgTs(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, *n);
}

// An integer is taken to be nanoseconds already. Empty text is an interval of 0 here, unlike in
// FnPgTs, where empty text gives NULL.
void FnPgInterval(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_INTEGER:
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

// Returns seconds as a REAL with the fraction kept, so 1500000000 nanoseconds gives 1.5.
void FnPgEpoch(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, static_cast<double>(*n) / 1e9);
}

// Rounds a timestamp down to the start of a unit. The errors have an order: a malformed timestamp
// is reported first, then a NULL or unknown unit. The unit is lower-cased but a plural is not
// accepted, so "Day" works and "days" fails.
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
    // The unit is checked even though the timestamp is NULL, so that a misspelt unit fails on
    // every row and not just on rows that have a time.
    if (unit == "week" || unit == "year" || unit == "month" || UnitNanos(unit)) {
      return sqlite3_result_null(ctx);
    }
    return fail();
  }
  Fields f = Split(*n);
  // Week must be handled before the UnitNanos lookup. That table has a week as 7 days, and plain
  // rounding by it would start weeks on Thursday, the weekday of the epoch.
  if (unit == "week") {
    // 1970-01-01 was a Thursday: days since the epoch + 3, mod 7, is days since Monday.
    int64_t since_monday = ((f.days + 3) % 7 + 7) % 7;
    return sqlite3_result_int64(ctx, (f.days - since_monday) * kDay);
  }
  if (unit == "year") return sqlite3_result_int64(ctx, DaysFromCivil(f.year, 1, 1) * kDay);
  if (unit == "month") return sqlite3_result_int64(ctx, DaysFromCivil(f.year, f.month, 1) * kDay);
  auto un = UnitNanos(unit);
  if (!un) return fail();
  int64_t t = *n;
  int64_t r = t % *un;
  // The remainder takes the sign of t, so a negative one is shifted to make the result round down
  // rather than toward 1970. With t = -1 and unit hour, r becomes 3599999999999 and the result is
  // -3600000000000, 23:00 on the last day of 1969.
  if (r < 0) r += *un;
  sqlite3_result_int64(ctx, t - r);
}

// Moves the calendar month and keeps the time of day. The day of the month is not clamped but
// rolls over through DaysFromCivil: 2023-01-31 plus one month is day 31 of February, which is
// 2023-03-03.
void FnAddMonths(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  int64_t months = sqlite3_value_type(argv[1]) == SQLITE_INTEGER ? sqlite3_value_int64(argv[1]) : 0;
  Fields f = Split(*n);
  int64_t days = DaysFromCivil(f.year, static_cast<int64_t>(f.month) + months, f.day);
  // f.days is rounded down, so this is never negative, and adding it to the new day cannot slip
  // into the day before.
  int64_t tod = *n - f.days * kDay;
  sqlite3_result_int64(ctx, days * kDay + tod);
}

// Any argument that is not an integer makes the result NULL. Month and day may lie outside their
// usual range and roll over: (2024, 13, 1) is 2025-01-01 and (2024, 3, 0) is 2024-02-29.
void FnMakeDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  for (int i = 0; i < 3; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_INTEGER) return sqlite3_result_null(ctx);
  }
  int64_t y = sqlite3_value_int64(argv[0]), m = sqlite3_value_int64(argv[1]),
          d = sqlite3_value_int64(argv[2]);
  if (std::llabs(y) > 100000 || std::llabs(m) > 1200000 || std::llabs(d) > 40000000) {
    return sqlite3_result_null(ctx);
  }
  sqlite3_result_int64(ctx, DaysFromCivil(y, m, d) * kDay);
}

// The result is still a nanosecond timestamp, at midnight UTC of the day that holds the argument.
// Split rounds down, so times before 1970 also go back to the start of their own day.
void FnPgDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, Split(*n).days * kDay);
}

void FnMakeInterval(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string unit = IsNull(argv[0]) ? "" : TextForm(argv[0]);
  std::string_view u = unit;
  // One trailing "s" is dropped, so "hour" and "hours" are the same unit. The error below still
  // quotes the name as it was given.
  if (!u.empty() && u.back() == 's') u.remove_suffix(1);
  auto un = UnitNanos(u);
  // The unit is checked before the amount, so an unknown one is an error even when the amount is
  // NULL.
  if (!un) {
    return ResultError(ctx, fmt::format("make_interval: unsupported unit {}", base::Quote(unit)));
  }
  // Integer amounts stay in integer arithmetic and avoid rounding through double. REAL amounts are
  // cut to whole nanoseconds: 1.5 minutes gives 90000000000. Text, BLOB and NULL amounts give
  // NULL.
  switch (sqlite3_value_type(argv[1])) {
    case SQLITE_INTEGER:
      return sqlite3_result_int64(ctx, *un * sqlite3_value_int64(argv[1]));
    case SQLITE_FLOAT:
      return sqlite3_result_int64(
          ctx, TruncToInt64(static_cast<double>(*un) * sqlite3_value_double(argv[1])));
    default:
      return sqlite3_result_null(ctx);
  }
}

// Returns the wall-clock time of the zone, encoded as though it were UTC, so that FnToChar and
// FnExtract then show local fields. Noon UTC in a zone one hour ahead becomes the number for
// 13:00. The result is no longer the same instant, and applying the function twice shifts twice.
void FnAtTz(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string err;
  auto n = ToNanos(argv[0], err);
  if (!err.empty()) return ResultError(ctx, err);
  if (!n) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) return sqlite3_result_int64(ctx, *n);
  std::string_view zone = RawText(argv[1]);
  // These cases need no shift and are answered without the time-zone database.
  if (zone.empty() || zone == "UTC") return sqlite3_result_int64(ctx, *n);
  try {
    // locate_zone throws for a name it does not know. The exception has to be caught within this
    // function, because it must not unwind through SQLite's C frames; it becomes an SQL error
    // instead.
    const date::time_zone* tz = date::locate_zone(zone);
    date::sys_time<std::chrono::nanoseconds> tp{std::chrono::nanoseconds{*n}};
    auto local = tz->to_local(tp);
    sqlite3_result_int64(ctx, local.time_since_epoch().count());
  } catch (const std::exception& e) {
    ResultError(ctx, e.what());
  }
}

// Covers the whole-number fields only. "second" and "epoch" are dealt with by FnExtract, which
// also checks the name first, so the error at the end is not reached from there.
base::Result<double> ExtractField(std::string_view field, int64_t t) {
  Fields f = Split(t);
  if (field == "year") return f.year;
  if (field == "month") return f.month;
  if (field == "day") return f.day;
  if (field == "doy") return static_cast<double>(f.days - DaysFromCivil(f.year, 1, 1) + 1);
  // Day 0 was a Thursday, which is 4 when Sunday is 0. The extra "+ 7) % 7" keeps days before 1970
  // in 0..6.
  int64_t dow = ((f.days + 4) % 7 + 7) % 7;  // Sunday 0
  if (field == "dow") return static_cast<double>(dow);
  if (field == "isodow") return static_cast<double>(dow == 0 ? 7 : dow);
  if (field == "hour") return static_cast<double>(f.hour);
  if (field == "minute") return static_cast<double>(f.minute);
  return base::Error("");
}

void FnExtract(sqlite3_context* ctx, int, sqlite3_value** argv) {
  bool null_field = IsNull(argv[0]);
  std::string field = null_field ? "" : TextForm(argv[0]);
  // An integer timestamp needs only a division, so this common form skips ToNanos and the field
  // check. The general path below gives the same number.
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
  // The name is checked before the NULL test, so an unknown field fails even for a NULL time.
  // Names are matched in lower case only.
  if (null_field || std::find(kFields.begin(), kFields.end(), field) == kFields.end()) {
    return fail();
  }
  if (!n) return sqlite3_result_null(ctx);
  // Seconds keep their fraction and come back as REAL, for example 5.25, while the calendar and
  // clock fields further down come back as integers.
  if (field == "second") {
    Fields f = Split(*n);
    return sqlite3_result_double(
        ctx, static_cast<double>(f.second) + static_cast<double>(f.nanos) / 1e9);
  }
  if (field == "epoch") return sqlite3_result_double(ctx, static_cast<double>(*n) / 1e9);
  auto v = ExtractField(field, *n);
  // Reading the value without testing it relies on ExtractField knowing every name in kFields
  // other than "second" and "epoch". A new name added to kFields needs a branch there or an
  // earlier return here.
  sqlite3_result_int64(ctx, static_cast<int64_t>(*v));
}

// Scans the format from left to right, replacing a known token at each position and copying any
// other byte as it is. "DD Mon YYYY" for 5 March 2024 gives "05 Mar 2024". Tokens are
// case-sensitive and are also replaced inside longer words, since there is no quoting.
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
  // substr shortens itself at the end of the format, so a token cut off there simply fails to
  // match and no read goes past the end.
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
// Shared by all threads and guarded by g_re_mu. Entries are never removed, and the map is never
// deleted, so it stays usable while static objects are being destroyed at exit.
std::unordered_map<std::string, std::shared_ptr<const RE2>>* g_re_cache =
    new std::unordered_map<std::string, std::shared_ptr<const RE2>>();

// Looks up under a shared lock, compiles with no lock held, then inserts under an exclusive one,
// so a slow compile does not block other threads. Two threads may compile the same pattern at
// once; emplace keeps the first, and the other thread's copy still works for its own call.
// Patterns that fail are not cached.
base::Result<std::shared_ptr<const RE2>> CompileRegexp(const std::string& pattern) {
  {
    std::shared_lock lock(g_re_mu);
    auto it = g_re_cache->find(pattern);
    if (it != g_re_cache->end()) return it->second;
  }
  RE2::Options opts;
  // The message goes back to the SQL caller through the result, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    return base::Errorf("error parsing regexp: {}", re->error());
  }
  std::unique_lock lock(g_re_mu);
  g_re_cache->emplace(pattern, re);
  return std::shared_ptr<const RE2>(re);
}

// SQLite turns "X REGEXP Y" into regexp(Y, X), which is why the pattern is the first argument. The
// match may start anywhere in the value; a pattern needs its own anchors to cover all of it.
void FnRegexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  std::string pattern(TextOrEmpty(argv[0]));
  std::string value = TextForm(argv[1]);
  auto re = CompileRegexp(pattern);
  if (!re) return ResultError(ctx, re.error().Message());
  sqlite3_result_int(ctx, RE2::PartialMatch(value, **re) ? 1 : 0);
}

// Gives the byte length of the UTF-8 character at pos. A stray, truncated or malformed sequence
// counts as one byte, so loops over invalid text still advance; 0 is returned only at or past the
// end. The bytes C3 A9 give 2, and a lone A9 gives 1.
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

// Appends the replacement, where \0 to \9 stand for a group and \& for the whole match. A
// backslash before any other character is copied as it stands. groups must hold at least the whole
// match at index 0.
void Expand(std::string& out, std::string_view repl, const std::vector<re2::StringPiece>& groups) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\' && i + 1 < repl.size()) {
      char d = repl[i + 1];
      if (d >= '0' && d <= '9') {
        size_t g = static_cast<size_t>(d - '0');
        // A group the pattern does not have, or one that took no part in the match, adds nothing.
        // RE2 marks the latter with a null data pointer.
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
  // The flag becomes part of the pattern text, so the cache in CompileRegexp keeps the
  // case-insensitive form as a separate entry. Only "g" and "i" have an effect.
  if (flags.find('i') != std::string_view::npos) pattern = "(?i)" + pattern;
  auto compiled = CompileRegexp(pattern);
  if (!compiled) return ResultError(ctx, compiled.error().Message());
  const RE2& re = **compiled;
  // One more than the capturing groups, because slot 0 holds the whole match.
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  // The groups returned by each match point into src, and the offsets below are computed from
  // that, so src must stay unchanged until the loop ends.
  re2::StringPiece text(src);
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  bool any = false;
  // The comparison includes the end of the text so that an empty match there is found, as "$"
  // needs.
  while (search <= src.size()) {
    if (!re.Match(text, search, src.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t a0 = static_cast<size_t>(groups[0].data() - src.data());
    size_t a1 = a0 + groups[0].size();
    // Copies the text between the previous match and this one. search is never below last_end, so
    // the length cannot be negative.
    out.append(src, last_end, a0 - last_end);
    // An empty match right after the previous match is not replaced, except at the very start of
    // the text. Replacing "a*" by "-" in "baaac" with flag "g" gives "-b-c-": the empty match
    // after "aaa" is skipped.
    if (a1 > last_end || a0 == 0) Expand(out, repl, groups);
    last_end = a1;
    any = true;
    if (!global) break;
    size_t width = RuneWidth(src, search);
    // Moves to the end of the match, or at least one whole character on, so that an empty match
    // can neither repeat for ever nor split a UTF-8 character.
    if (search + width > a1) {
      // The branch after this one applies only at the end of the text, where width is 0; the extra
      // step then takes search past the end and stops the loop.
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
  // The pieces are views into s, so the caller must keep that text alive. Joined together they
  // give s back exactly, invalid bytes included.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = RuneWidth(s, i);
    out.push_back(s.substr(i, w));
    i += w;
  }
  return out;
}

// Length is counted in characters, not bytes, so accented text pads to the right width.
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
  // Text that is already long enough is cut on the right to the requested length: 'hello' at
  // length 3 gives 'hel'. A negative length was set to 0 above and gives empty text.
  if (static_cast<int64_t>(runes.size()) >= length) {
    std::string out;
    for (int64_t i = 0; i < length; ++i) out.append(runes[static_cast<size_t>(i)]);
    return ResultText(ctx, out);
  }
  // With nothing to pad with, the text is returned short; going on would also divide by zero in
  // the modulo below.
  if (fill.empty()) return ResultText(ctx, text);
  auto fill_runes = Runes(fill);
  int64_t missing = length - static_cast<int64_t>(runes.size());
  // Caps the padding at 16777216 characters, which bounds the memory one call can ask for.
  if (missing > (1 << 24)) return ResultError(ctx, "lpad: requested length too large");
  std::string out;
  for (int64_t i = 0; i < missing; ++i) {
    // The fill repeats from its first character and is cut where needed: '7' padded to 5 with
    // 'abc' gives 'abca7'.
    out.append(fill_runes[static_cast<size_t>(i) % fill_runes.size()]);
  }
  ResultText(ctx, out + text);
}

// This is 32-bit FNV-1a over the bytes, not PostgreSQL's own algorithm, so the values do not match
// those of a PostgreSQL server. The unsigned type matters because the multiplication must wrap.
// The result is read as signed and can be negative.
void FnHashtext(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view s = sqlite3_value_type(argv[0]) == SQLITE_TEXT ? RawText(argv[0]) : "";
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  sqlite3_result_int64(ctx, static_cast<int32_t>(h));
}

// Takes no lock and returns NULL, so callers get no mutual exclusion from it beyond SQLite's own
// locking.
void FnAdvisoryLock(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// Replaces SQLite's built-in random(), which returns an integer, with a REAL in [0, 1). Each
// thread has its own generator, so no lock is needed.
void FnRandom(sqlite3_context* ctx, int, sqlite3_value**) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Keeps 53 bits, as many as a double holds exactly. Dividing by 2^53 then stays below 1, with no
  // rounding up.
  uint64_t bits = gen() >> 11;
  sqlite3_result_double(ctx, static_cast<double>(bits) / 9007199254740992.0);
}

void FnUuid(sqlite3_context* ctx, int, sqlite3_value**) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return ResultError(ctx, "gen_random_uuid: no randomness");
  // Sets the version nibble to 4 and, on the next line, the top two bits to the standard variant.
  // For example AB becomes 4B in byte 6 and FF becomes BF in byte 8.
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

// Two integers are compared as integers, because large ones would lose digits as doubles. A mix of
// integer and REAL is compared as doubles, and anything else as text in byte order, so the number
// 9 sorts after the text '10'. NULLs must be filtered out by the caller.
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

// NULL arguments are skipped, and the result is NULL only when no other argument is left. Among
// equal values the first wins. The winner is returned with its original type, even if it was
// compared as text.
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
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every element is quoted, so commas, braces, empty text and the word NULL survive a trip back
// through ParseArrayText. The single element a,b is written {"a,b"}.
std::string WriteArray(const std::vector<std::string>& elems) {
  std::string out = "{";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ',';
    out += QuoteElem(elems[i]);
  }
  return out + "}";
}

// Accepts two notations, told apart by the first byte: a JSON array of strings or a PostgreSQL
// literal in braces. Leading blanks are not skipped, so the bracket or brace must come first.
base::Result<std::vector<std::string>> ParseArrayText(std::string_view s) {
  std::vector<std::string> out;
  if (!s.empty() && s[0] == '[') {
    // With exceptions turned off, the parser reports bad input as a discarded value, which the
    // next line tests.
    json j = json::parse(s, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return base::Error("array: invalid JSON array");
    for (const auto& e : j) {
      if (e.is_null()) {
        // A JSON null turns into empty text, whereas an unquoted NULL in a brace literal is an
        // error further down.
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
  // The empty array is handled on its own because the loop expects at least one element after the
  // opening brace.
  if (s == "{}") return out;
  size_t i = 1;
  while (true) {
    if (i >= s.size()) return bad();
    std::string elem;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        // Inside quotes a backslash takes the next byte literally, whatever it is. This must come
        // before the test for the closing quote, or an escaped quote would end the element.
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
      // An unquoted element runs up to the next comma or closing brace, and blanks are kept as
      // part of it.
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        if (s[i] == '"' || s[i] == '{') return bad();
        ++i;
      }
      elem = std::string(s.substr(b, i - b));
      // Empty text has to be written as a pair of quotes, so {a,,b} and {a,} are refused.
      if (elem.empty()) return bad();
      // This applies only to the unquoted word, in any letter case. The quoted form "NULL" is
      // ordinary four-letter text and never gets here.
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
      // Nothing may follow the closing brace, so {a}x is refused.
      if (i + 1 != s.size()) return bad();
      return out;
    }
    return bad();
  }
}

// nullopt with no error: NULL argument.
base::Result<std::optional<std::vector<std::string>>> ArrayArg(sqlite3_value* v) {
  // There are three outcomes for callers to unwrap in order: the result itself fails for bad
  // input, the optional inside it is empty for NULL, and only then is there a vector.
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::optional<std::vector<std::string>>();
    case SQLITE_INTEGER:
      return base::Error("array: unsupported int64");
    case SQLITE_FLOAT:
      return base::Error("array: unsupported float64");
    default: {
      auto r = ParseArrayText(RawText(v));
      if (!r) return r.error();
      return std::optional<std::vector<std::string>>(std::move(*r));
    }
  }
}

// Numbers are written bare, text is quoted, and NULL becomes the unquoted word: 1, 'a"b' and NULL
// give {1,"a\"b",NULL}. ParseArrayText refuses that last element, so such an array cannot be
// passed to the functions that read arrays.
void FnPgArray(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out = "{";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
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
}

void FnArrayJson(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  std::string out = "[";
  // A NULL array gives [] rather than NULL, so the result can always be parsed as a JSON array.
  if (*a) {
    for (size_t i = 0; i < (*a)->size(); ++i) {
      if (i) out += ',';
      out += base::JsonQuote((**a)[i]);
    }
  }
  ResultText(ctx, out + "]");
}

// An empty array gives 0, while a NULL one gives NULL.
void FnCardinality(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  if (!*a) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, static_cast<int64_t>((*a)->size()));
}

void FnArrayRemove(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  if (!*a) return sqlite3_result_null(ctx);
  std::string elem(sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1]) : "");
  std::vector<std::string> kept;
  for (auto& e : **a) {
    if (e != elem) kept.push_back(e);
  }
  // The array is written afresh with every element quoted, so the text can change even if nothing
  // was removed: '{a,b}' without 'x' gives {"a","b"}.
  ResultText(ctx, WriteArray(kept));
}

void FnOverlap(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto a = ArrayArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  auto b = ArrayArg(argv[1]);
  if (!b) return ResultError(ctx, b.error().Message());
  // Both arguments are parsed before this test, so a malformed array is an error even when the
  // other one is NULL. An empty array overlaps with nothing and gives 0.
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
  // A NULL argument reaches the default case as empty text and fails as invalid JSON, so callers
  // test for NULL beforehand.
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return base::Error("json: unsupported int64");
    case SQLITE_FLOAT:
      return base::Error("json: unsupported float64");
    default: {
      json j = json::parse(RawText(v), nullptr, false);
      if (j.is_discarded()) return base::Error("json: invalid JSON");
      return j;
    }
  }
}

void ResultJson(sqlite3_context* ctx, const json& j) {
  // By default dump throws on invalid UTF-8. The replace handler substitutes such bytes instead,
  // which keeps an exception from reaching SQLite's C code.
  auto s = internal::NormalizeJson(j.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!s) return ResultError(ctx, s.error().Message());
  ResultText(ctx, *s);
}

void FnJsonbConcat(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  auto a = JsonArg(argv[0]);
  if (!a) return ResultError(ctx, a.error().Message());
  auto b = JsonArg(argv[1]);
  if (!b) return ResultError(ctx, b.error().Message());
  if (a->is_object() && b->is_object()) {
    json out = *a;
    // The merge is shallow and the right side wins: {"a":1,"b":2} with {"a":3} gives
    // {"a":3,"b":2}. A nested object under a shared key is replaced as a whole.
    for (auto it = b->begin(); it != b->end(); ++it) out[it.key()] = it.value();
    return ResultJson(ctx, out);
  }
  json out = json::array();
  auto add = [&](const json& x) {
    // Arrays are spliced in by one level and any other value is added as a single element, so
    // [1,2] with 3 gives [1,2,3], and two scalars give an array of two.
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
  // Returns the argument itself, so an untouched document keeps its exact text and does not pass
  // through ResultJson.
  auto unchanged = [&] { sqlite3_result_value(ctx, argv[0]); };
  // The path cannot be an empty optional here, because a NULL argv[1] has already returned above.
  const auto& keys = **path;
  if (keys.empty()) return unchanged();
  json* cur = &*target;
  // Walks all keys but the last, through objects only. A missing step or an array on the way
  // leaves the document unchanged; intermediate objects are not created.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!cur->is_object()) return unchanged();
    auto it = cur->find(keys[i]);
    if (it == cur->end()) return unchanged();
    // cur points into target, so the assignment after the loop edits the document in place. With
    // {"a":{"b":1}}, path {a,c} and value 2, the result is {"a":{"b":1,"c":2}}: a missing last key
    // is added.
    cur = &*it;
  }
  if (!cur->is_object()) return unchanged();
  (*cur)[keys.back()] = *value;
  ResultJson(ctx, *target);
}

// Looks at the top level only: object keys, string elements of an array, or a bare string equal to
// the key. Numbers do not match, so [1] does not contain '1'.
void FnJsonbExists(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0]) || IsNull(argv[1])) return sqlite3_result_null(ctx);
  auto j = JsonArg(argv[0]);
  if (!j) return ResultError(ctx, j.error().Message());
  std::string key(sqlite3_value_type(argv[1]) == SQLITE_TEXT ? RawText(argv[1]) : "");
  bool found = false;
  if (j->is_object()) {
    found = j->contains(key);
  } else if (j->is_array()) {
    for (const auto& e : *j) {
      if (e.is_string() && e.get_ref<const std::string&>() == key) found = true;
    }
  } else if (j->is_string()) {
    found = j->get_ref<const std::string&>() == key;
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void FnJsonbTypeof(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNull(argv[0])) return sqlite3_result_null(ctx);
  auto j = JsonArg(argv[0]);
  if (!j) return ResultError(ctx, j.error().Message());
  // Stays in place for the JSON literal null, which is different from an SQL NULL argument, for
  // which the function returns NULL above.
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
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      // An SQL NULL becomes the JSON text null, not an SQL NULL.
      return ResultText(ctx, "null");
    case SQLITE_INTEGER:
      return ResultJson(ctx, json(static_cast<double>(sqlite3_value_int64(argv[0]))));
    case SQLITE_FLOAT:
      return ResultJson(ctx, json(sqlite3_value_double(argv[0])));
    default:
      // Text always becomes a JSON string, even when it holds JSON itself: {"a":1} comes out
      // quoted and escaped, not as an object.
      return ResultText(ctx, base::JsonQuote(RawText(argv[0])));
  }
}

// ---------------------------------------------------------------------------------------------
// Aggregates.

template <typename T>
T* AggState(sqlite3_context* ctx, bool create) {
  // SQLite hands back the same zero-filled block for every row of a group, so a null pointer in it
  // means no state exists yet. Only a pointer is kept there, because SQLite frees the block
  // without running C++ destructors. The result is null if the memory cannot be had.
  auto** slot = static_cast<T**>(sqlite3_aggregate_context(ctx, create ? sizeof(T*) : 0));
  if (!slot) return nullptr;
  if (!*slot && create) *slot = new T();
  return *slot;
}

// Moves the state out of SQLite's block into a unique_ptr, so it is freed on every path out of the
// final function. Clearing the slot prevents a second delete. Returns null when no row was ever
// stepped.
template <typename T>
std::unique_ptr<T> TakeAggState(sqlite3_context* ctx) {
  auto** slot = static_cast<T**>(sqlite3_aggregate_context(ctx, 0));
  if (!slot || !*slot) return nullptr;
  std::unique_ptr<T> out(*slot);
  *slot = nullptr;
  return out;
}

void ArrayAggStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL rows are left out of the array. The state made here stays empty, and ArrayAggFinal treats
  // that the same as no state.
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
  // A group without any non-NULL value gives NULL rather than {}.
  if (!st || st->empty()) return sqlite3_result_null(ctx);
  ResultText(ctx, WriteArray(*st));
}

// Only integers and REALs are collected; NULL and text rows are ignored, even text that looks like
// a number.
void MedianStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* st = AggState<std::vector<double>>(ctx, true);
  if (!st) return sqlite3_result_error_nomem(ctx);
  if (IsNumber(argv[0])) st->push_back(sqlite3_value_double(argv[0]));
}

void MedianFinal(sqlite3_context* ctx) {
  auto st = TakeAggState<std::vector<double>>(ctx);
  if (!st || st->empty()) return sqlite3_result_null(ctx);
  std::sort(st->begin(), st->end());
  size_t n = st->size();
  // An odd count takes the middle value and an even one the mean of the two in the middle: 1, 2,
  // 10 gives 2, and 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
  double m = n % 2 ? (*st)[n / 2] : ((*st)[n / 2 - 1] + (*st)[n / 2]) / 2;
  sqlite3_result_double(ctx, m);
}

// ---------------------------------------------------------------------------------------------
// Registration.

struct Scalar {
  const char* name;
  // A value of -1 lets SQLite pass any number of arguments, so such a function must check argc
  // itself if it has limits. With a fixed count SQLite refuses other calls, and the function can
  // index argv without a check.
  int nargs;
  // Tells SQLite that equal arguments give equal results, which lets it evaluate a constant call
  // once per statement and allows the function in indexes. It must stay false for anything that
  // reads a clock or random source.
  bool deterministic;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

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
    {"now", 0, false, FnNow},
    {"pg_ts", 1, true, FnPgTs},
    {"pg_interval", 1, true, FnPgInterval},
    {"pg_epoch", 1, true, FnPgEpoch},
    {"date_trunc", 2, true, FnDateTrunc},
    {"pg_add_months", 2, true, FnAddMonths},
    {"pg_array_json", 1, true, FnArrayJson},
    {"cardinality", 1, true, FnCardinality},
    {"array_remove", 2, true, FnArrayRemove},
    {"greatest", -1, true, FnGreatest},
    {"least", -1, true, FnLeast},
    {"jsonb_exists", 2, true, FnJsonbExists},
    {"jsonb_typeof", 1, true, FnJsonbTypeof},
};

// SQLite runs this for each new connection, and an error here makes opening that connection fail.
// The message must come from sqlite3_mprintf because SQLite releases it with sqlite3_free.
int AutoExtension(sqlite3* db, char** errmsg, const sqlite3_api_routines*) {
  auto s = RegisterFunctionsOn(db);
  if (!s) {
    *errmsg = sqlite3_mprintf("%s", s.error().Message().c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

}  // namespace

// Works on a single open connection and stops at the first failure, leaving the functions
// registered before it in place.
base::Status RegisterFunctionsOn(sqlite3* db) {
  for (const Scalar& f : kScalars) {
    int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
    int rc = sqlite3_create_function_v2(db, f.name, f.nargs, flags, nullptr, f.fn, nullptr, nullptr,
                                        nullptr);
    if (rc != SQLITE_OK) return base::Errorf("register {}: {}", f.name, sqlite3_errmsg(db));
  }
  // An aggregate passes a null scalar function and gives step and final callbacks instead.
  int rc = sqlite3_create_function_v2(db, "array_agg", 1, SQLITE_UTF8, nullptr, nullptr,
                                      ArrayAggStep, ArrayAggFinal, nullptr);
  // The second aggregate is tried only if the first succeeded, so the check below reports
  // whichever one failed.
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "median", 1, SQLITE_UTF8, nullptr, nullptr, MedianStep,
                                    MedianFinal, nullptr);
  }
  if (rc != SQLITE_OK) return base::Errorf("register aggregates: {}", sqlite3_errmsg(db));
  return base::Ok();
}

// Takes effect for the whole process, but only for connections opened afterwards; one that is
// already open needs RegisterFunctionsOn. Repeated or concurrent calls are harmless, since
// call_once runs the body once and makes the others wait.
void RegisterFunctions() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The time-zone database is loaded now so that a missing one shows at start-up.
    try {
      (void)date::get_tzdb();
    } catch (const std::exception& e) {
      // A missing database is only reported, since nothing but FnAtTz needs it.
      std::fprintf(stderr, "pgsqlite: time-zone database: %s\n", e.what());
    }
    // SQLite declares the parameter as a function without arguments but calls it with the three
    // that AutoExtension takes, hence the cast.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(AutoExtension));
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "pgsqlite: register functions: %s\n", sqlite3_errstr(rc));
      // Going on would open connections that lack these functions, and their queries would fail
      // one by one later, so the process stops here.
      std::abort();
    }
  });
}

}  // namespace kavrin::pgsqlite

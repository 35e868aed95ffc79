// Number, time and interval texts.
#include <date/date.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "database/sqlvalue/convert.h"

namespace kavrin::sqlvalue {
namespace {

// The 64-bit type carries into products such as 86400 * kNanosPerSecond, about 8.6e13, which an
// int could not hold.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Expects a value already known not to be finite. NaN is tested first because d > 0 is false for
// it, which would give "-Inf".
std::string NotFinite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Shortest digits and decimal exponent of a finite positive d (d = d.igits * 10^exp).
void ShortestDigits(double d, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  // The view has no terminating zero, so the exponent is copied before atoi reads it: "1.5e-07"
  // gives "-07" and then -7.
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// n digits at s[pos]; -1 when they are not all there.
int Digits(std::string_view s, size_t pos, size_t n) {
  // Tested before any read, so callers may pass positions past the end. A result of 0 or more
  // therefore also proves that s reaches at least pos + n.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The nanoseconds of the fraction digits at s[pos] (after the dot); pos ends after them. Digits
// past the ninth are dropped. False when there is no digit.
bool Fraction(std::string_view s, size_t& pos, int64_t& nanos) {
  nanos = 0;
  int n = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    // Further digits are still consumed though not counted, so pos ends behind the whole fraction
    // and the zone after it can be read.
    if (n < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++n;
    }
    ++pos;
  }
  if (n == 0) return false;
  // Scales to nine digits: ".5" has n = 1, so 5 is multiplied by ten eight times and gives
  // 500,000,000.
  for (int i = n; i < 9; ++i) nanos *= 10;
  return true;
}

// The zone offset in seconds of "Z", "+hh", "+hhmm" or "+hh:mm" (or "-") filling s from pos.
std::optional<int64_t> ZoneOffset(std::string_view s, size_t pos) {
  // Reads s[pos] unchecked, so the caller must make sure pos is inside s.
  if (s[pos] == 'Z') {
    if (pos + 1 != s.size()) return std::nullopt;
    return 0;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  int oh = Digits(s, pos + 1, 2);
  if (oh < 0) return std::nullopt;
  int om = 0;
  size_t next = pos + 3;
  // Minutes are optional, and so is the colon before them. "+05:30" gives 5 * 3600 + 30 * 60 =
  // 19800.
  if (next < s.size()) {
    if (s[next] == ':') ++next;
    om = Digits(s, next, 2);
    if (om < 0) return std::nullopt;
    next += 2;
  }
  if (next != s.size()) return std::nullopt;
  return sign * (oh * 3600 + om * 60);
}

}  // namespace

std::string FormatFloat(double d) {
  if (!std::isfinite(d)) return NotFinite(d);
  // Large enough for any finite double in fixed form: the largest has 309 digits, and the tiniest
  // need fewer than 330 characters with sign and leading zeros.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr - buf);
}

std::string FormatFloatShort(double d) {
  if (!std::isfinite(d)) return NotFinite(d);
  // Zero is answered here because the digit helper expects a positive number; signbit is needed
  // since -0.0 == 0 is true.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp = 0;
  ShortestDigits(std::fabs(d), digits, exp);
  // 123456.5 has exponent 5 and stays fixed, while 1e6 has exponent 6 and goes on to the exponent
  // form.
  if (exp >= -4 && exp < 6) return FormatFloat(d);
  std::string out = d < 0 ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char eb[16];
  // The exponent has a sign and at least two digits: 6 gives "e+06" and 100 gives "e+100".
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + eb;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars reads a minus but not a plus, so a leading plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && s.size() > 1 && s[1] == '+')) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The error code covers overflow and texts without digits; the end pointer catches leftovers, as
  // in "5 " or "1.0".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Without this, from_chars would accept the minus left over in "+-1".
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign of a NaN is dropped.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // Numbers outside the range of a double, such as "1e999", are reported as errors by from_chars
  // and give nothing rather than infinity.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return negative ? -d : d;
}

std::string FormatTime(base::Time t) {
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = nanos / kNanosPerSecond;
  int64_t frac = nanos % kNanosPerSecond;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For
  // -1,500,000,000 this turns -1 s and -500,000,000 ns into -2 s and +500,000,000 ns.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same correction for days: second -2 becomes day -1 with 86398 s, which is 23:59:58.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  char buf[64];
  // Four digits suffice for the year, as an int64_t of nanoseconds spans only 1677 to 2262.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000 ns gives "000005000" and then "000005". The
    // trimming loop stops because frac is not zero.
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<base::Time> ParseTime(std::string_view s) {
  int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  // The order matters: d >= 0 proves that s has at least ten characters, and only then are s[4]
  // and s[7] read.
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(mo), date::day(d)};
  if (!ymd.ok()) return std::nullopt;
  // Counted wide: a year the nanosecond clock cannot hold is refused, not wrapped around.
  __int128 nanos = static_cast<__int128>(date::sys_days(ymd).time_since_epoch().count()) * 86400 *
                   kNanosPerSecond;
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    int h = Digits(s, pos + 1, 2), mi = Digits(s, pos + 4, 2), se = Digits(s, pos + 7, 2);
    // As with the date, se >= 0 proves that both colon positions exist. Hour 24 and second 60 pass
    // and simply add up, so 24:00:00 becomes the next midnight.
    if (h < 0 || mi < 0 || se < 0 || s[pos + 3] != ':' || s[pos + 6] != ':' || h > 24 || mi > 59 ||
        se > 60)
      return std::nullopt;
    nanos += (static_cast<__int128>(h) * 3600 + mi * 60 + se) * kNanosPerSecond;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t frac = 0;
      if (!Fraction(s, pos, frac)) return std::nullopt;
      nanos += frac;
    }
    if (pos < s.size()) {
      auto offset = ZoneOffset(s, pos);
      if (!offset) return std::nullopt;
      // The text is local time, so the offset is taken away: 10:00:00+02 is 08:00:00 UTC.
      nanos -= static_cast<__int128>(*offset) * kNanosPerSecond;
      pos = s.size();
    }
  }
  if (pos != s.size()) return std::nullopt;
  // Checked after the zone is applied, because the offset can move a time across either limit.
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return base::Time(base::Duration(static_cast<int64_t>(nanos)));
}

std::optional<base::Duration> ParseInterval(std::string_view s) {
  int64_t total = 0;
  size_t pos = 0;
  auto skip = [&] {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  };
  skip();
  if (pos == s.size()) return std::nullopt;
  // Each turn reads one part, either a clock time or a number with its unit, and adds it to the
  // total. Parts keep their own signs, so "1 day -00:00:01" is 86,399 s.
  while (pos < s.size()) {
    size_t start = pos;
    bool signed_ = s[pos] == '-' || s[pos] == '+';
    if (signed_) ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos < s.size() && s[pos] == ':') {
      // [-]HH:MM:SS[.ffffff]
      bool neg = s[start] == '-';
      size_t digits_at = signed_ ? start + 1 : start;
      auto h = ParseInt(s.substr(digits_at, pos - digits_at));
      int mi = Digits(s, pos + 1, 2);
      if (!h || mi < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
      int se = Digits(s, pos + 4, 2);
      if (se < 0) return std::nullopt;
      pos += 6;
      int64_t frac = 0;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        Fraction(s, pos, frac);
      }
      // 02:03:04.5 gives (2 * 60 + 3) * 60 + 4 = 7384 s, plus 500,000,000 ns.
      int64_t v = ((*h * 60 + mi) * 60 + se) * kNanosPerSecond + frac;
      total += neg ? -v : v;
      skip();
      continue;
    }
    // The substring begins at start, so ParseInt sees the sign. It is empty for texts such as
    // "soon", which are refused here.
    auto n = ParseInt(s.substr(start, pos - start));
    if (!n) return std::nullopt;
    skip();
    size_t unit_at = pos;
    while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
    std::string_view unit = s.substr(unit_at, pos - unit_at);
    constexpr int64_t kDay = 86400 * kNanosPerSecond;
    int64_t per = 0;
    if (unit == "day" || unit == "days") {
      per = kDay;
    } else if (unit == "mon" || unit == "mons") {
      per = 30 * kDay;
    } else if (unit == "year" || unit == "years") {
      per = 365 * kDay + kDay / 4;
    } else {
      return std::nullopt;
    }
    total += *n * per;
    skip();
  }
  return base::Duration(total);
}

std::string FormatInterval(base::Duration d) {
  // Integer division drops what is below a microsecond: 1500 ns is written as 1.
  return std::to_string(d.count() / 1000) + " microseconds";
}

}  // namespace kavrin::sqlvalue

/*
 * Turns time points and durations into text and back, and converts times to and from Unix counts.
 * Durations are handled as an unsigned magnitude with the sign kept apart, so that the most
 * negative value, which has no positive counterpart, can be written and read. The duration parser
 * eats its input from the left through helpers that shorten a view, while the time parser reads
 * fixed columns up to the seconds. No state is kept between calls.
 */
#include "base/time.h"

#include <cstdio>

namespace base {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;

// 2^63 is one more than INT64_MAX, so it is allowed while parsing and refused at the end unless
// the sign is negative.
constexpr uint64_t kMaxNeg = uint64_t{1} << 63;  // magnitude of the most negative duration

// Quotes like the duration parser's messages: bytes outside printable ASCII become \xNN.
std::string QuoteBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteBytes(orig));
}

// Reads [0-9]* from s; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying so that x * 10 cannot wrap; the second check catches the last
    // digit. 922337203685477580 followed by 8 gives exactly 2^63 and passes, followed by 9 it
    // fails.
    if (x > kMaxNeg / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxNeg) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point; digits past what fits are ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The caller gets the fraction as x / scale: "25" gives x = 25 and scale = 100. After an
  // overflow both stay as they were, but the digits are still consumed so that the unit behind
  // them is found.
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, so a caller must test the result before dividing by it.
// Microseconds have two non-ASCII spellings, the micro sign U+00B5 and the Greek letter mu U+03BC.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// Writes v's last prec digits as a fraction (".5"), trailing zeros dropped; returns v / 10^prec.
uint64_t FormatFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off the low end, so zeros are skipped until the first nonzero one: v = 1500 with
  // prec 3 puts ".5" before the unit already in out and returns 1.
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Now() { return Clock::now(); }

std::string FormatRFC3339(Time t) {
  auto ns = duration_cast<Duration>(t.time_since_epoch());
  // floor rather than a plain cast keeps rest non-negative before 1970: -0.1 s falls on day -1
  // with 86399.9 s left, which prints as 23:59:59.9.
  auto day = floor<days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days{day}};
  auto rest = ns - day;  // within [0, 1 day)
  int64_t n = rest.count();
  int64_t secs = n / 1000000000;
  int64_t frac = n % 1000000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {}: not an RFC 3339 time", Quote(s)); };
  int year, month, day, hour, minute, second;
  // The order matters: the size test comes before the first s[4], and 20 characters cover the
  // fixed 19 plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Errorf("parsing time {}: field out of range", Quote(s));
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    // The first digit is worth 10^8 ns. After nine digits scale is 0, so later ones are read but
    // add nothing.
    int64_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;  // seconds east of UTC
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    // UTC
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om)) return bad();
    if (oh > 23 || om > 59)
      return Errorf("parsing time {}: time zone offset out of range", Quote(s));
    // Subtracted from the local time further down: 14:30 at +02:30 has an offset of 9000 s and
    // gives 12:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  auto t = std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second - offset};
  return Time{duration_cast<Duration>(t.time_since_epoch()) + Duration{nanos}};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63, where negating n itself
  // would overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FormatFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // Built from right to left: 90 s puts "30" before "s", then "1m" before that. Minutes are
    // written even when zero once there are hours, as in "1h0m0s".
    out = "s";
    u = FormatFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    // A change in length shows whether digits were read; one side of the point is enough, so ".5s"
    // and "1.s" pass and ".s" fails.
    size_t pl = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      LeadingFraction(s, f, scale);
      post = fl != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Error("time: missing unit in duration " + QuoteBytes(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteBytes(u) + " in duration " + QuoteBytes(orig));
    }
    // Dividing avoids the overflow that v * unit could cause: for "h" the limit is 2562047, so
    // "3000000h" is refused.
    if (v > kMaxNeg / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // ".5h" has f = 5 and scale = 10, giving 5 * (3600000000000 / 10) ns, which is 30 minutes;
      // anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) return InvalidDuration(orig);
    }
    d += v;
    if (d > kMaxNeg) return InvalidDuration(orig);
  }
  if (neg) return Duration{static_cast<int64_t>(uint64_t{0} - d)};
  if (d > kMaxNeg - 1) return InvalidDuration(orig);
  return Duration{static_cast<int64_t>(d)};
}

// Rounds down, also before 1970: -1.5 s gives -2.
int64_t UnixSeconds(Time t) { return floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
int64_t UnixMillis(Time t) {
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixNanos(Time t) { return duration_cast<Duration>(t.time_since_epoch()).count(); }
Time FromUnix(int64_t seconds, int64_t nanos) {
  return Time{duration_cast<Clock::duration>(std::chrono::seconds{seconds} + Duration{nanos})};
}
Time FromUnixMillis(int64_t millis) { return Time{std::chrono::milliseconds{millis}}; }
Time FromUnixNanos(int64_t nanos) { return Time{duration_cast<Clock::duration>(Duration{nanos})}; }

}  // namespace base

// Number, timestamp and JSON text forms shared by the functions and the value conversion.
#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "database/pgsqlite/internal.h"
#include "database/sqlvalue/convert.h"

namespace kavrin::pgsqlite::internal {

// Works through a fixed layout: the date, then optionally "T" or a blank with hh:mm:ss, a fraction
// of one to nine digits, and "Z" or "+hh:mm". The result is nanoseconds since the epoch, and text
// without an offset is read as UTC. Leftover characters, an impossible date or a result outside
// int64_t give nullopt.
std::optional<int64_t> ParseTimestamp(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d;
  // The order of the operands matters: digits() checks its own bounds, and the size test then
  // covers the direct reads of s[4] and s[7].
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                           date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  __int128 days = date::sys_days(ymd).time_since_epoch().count();
  // The sum is kept in 128 bits because a four-digit year can lie outside what int64_t nanoseconds
  // reach, about 1677 to 2262. fits() narrows it on return, after the offset has been applied.
  __int128 nanos = days * 86400 * 1000000000LL;
  size_t p = 10;
  auto fits = [](__int128 n) -> std::optional<int64_t> {
    if (n < INT64_MIN || n > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(n);
  };
  if (p == s.size()) return fits(nanos);
  if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
  int h, mi, se;
  if (!digits(p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(p + 4, 2, mi) ||
      p + 6 >= s.size() || s[p + 6] != ':' || !digits(p + 7, 2, se)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  nanos += (static_cast<__int128>(h) * 3600 + mi * 60 + se) * 1000000000LL;
  p += 9;
  if (p < s.size() && s[p] == '.') {
    size_t q = p + 1;
    int64_t frac = 0;
    int n = 0;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
      if (n == 9) return std::nullopt;
      frac = frac * 10 + (s[q] - '0');
      ++n;
      ++q;
    }
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" leaves frac 5 and n 1, and eight multiplications
    // give 500000000.
    for (int i = n; i < 9; ++i) frac *= 10;
    nanos += frac;
    p = q;
  }
  if (p == s.size()) return fits(nanos);
  if (s[p] == 'Z' && p + 1 == s.size()) return fits(nanos);
  if ((s[p] == '+' || s[p] == '-') && p + 6 == s.size() && s[p + 3] == ':') {
    int oh, om;
    if (!digits(p + 1, 2, oh) || !digits(p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    __int128 off = (static_cast<__int128>(oh) * 3600 + om * 60) * 1000000000LL;
    // Clocks east of Greenwich run ahead, so a positive offset is subtracted: "2024-01-01
    // 02:00:00+02:00" becomes midnight UTC.
    nanos += s[p] == '+' ? -off : off;
    return fits(nanos);
  }
  return std::nullopt;
}

std::string FormatTimestampUTC(int64_t nanos) {
  return sqlvalue::FormatTime(base::FromUnixNanos(nanos));
}

namespace {

std::string JsonNumber(double f) { return std::isfinite(f) ? base::FormatFloat(f) : "null"; }

// Recursive writer of the normal form: no blanks, and object members in the order of nlohmann's
// default map, which is by key. Numbers pass through double, so 1 and 1.0 come out as the same
// text. The recursion goes as deep as the document nests, which NormalizeJson bounds beforehand.
void WriteJson(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += JsonNumber(j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out += base::JsonQuote(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        WriteJson(e, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += base::JsonQuote(it.key());
        out += ':';
        WriteJson(it.value(), out);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
  }
}

}  // namespace

namespace {
thread_local int64_t t_statement_now = 0;
constexpr int kMaxJsonDepth = 1000;
}  // namespace

// Fixes one clock reading for the lifetime of the object, so that repeated reads within a
// statement agree. The previous value waits in saved_ until the destructor puts it back, which
// lets such scopes nest on one thread.
StatementTime::StatementTime() : saved_(t_statement_now) {
  t_statement_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
}
StatementTime::~StatementTime() { t_statement_now = saved_; }
int64_t CurrentStatementTime() { return t_statement_now; }

base::Status CheckJsonDepth(std::string_view text) {
  if (sqlvalue::NestedDeeperThan(text, kMaxJsonDepth)) {
    return base::Errorf("json: nesting deeper than {} levels", kMaxJsonDepth);
  }
  return base::Ok();
}

// The depth test comes before the parse, since WriteJson recurses once per level. The parse runs
// with exceptions turned off, so bad input shows up as a discarded value.
base::Result<std::string> NormalizeJson(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return st.error();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid JSON");
  std::string out;
  WriteJson(j, out);
  return out;
}

namespace {

// PostgreSQL's shortest text of a float: fixed notation for exponents from -4 up to below
// fixed_below (15 for double precision, 6 for single), otherwise scientific with a two-digit
// exponent.
template <typename T>
std::string FormatFloat(T d, int fixed_below) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts no leading plus, so "e+15" is read from two characters after the "e", and
  // "e-05" from one, which keeps its minus.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // In double precision 0.0001 has exponent -4 and stays fixed, while 0.00001 becomes 1e-05; 1e15
  // has exponent 15 and becomes 1e+15.
  if (exp >= -4 && exp < fixed_below) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  std::string out(s.substr(0, e));
  out += exp < 0 ? "e-" : "e+";
  if (std::abs(exp) < 10) out += '0';
  out += std::to_string(std::abs(exp));
  return out;
}

}  // namespace

std::string FormatFloat8(double d) { return FormatFloat(d, 15); }

std::string FormatFloat4(float f) { return FormatFloat(f, 6); }

namespace {
struct FunctionErrorState {
  std::string message;
  std::string sqlstate;
};
thread_local FunctionErrorState t_function_error;
}  // namespace

void SetFunctionErrorState(std::string_view message, std::string_view sqlstate) {
  t_function_error.message = message;
  t_function_error.sqlstate = sqlstate;
}

// Hands out the stored SQLSTATE if the message is the one it was stored with, otherwise an empty
// string. Both fields are cleared either way, so a class left from an earlier error cannot attach
// to a later one.
std::string TakeFunctionErrorState(std::string_view message) {
  std::string code;
  if (!t_function_error.sqlstate.empty() && t_function_error.message == message) {
    code = std::move(t_function_error.sqlstate);
  }
  t_function_error.message.clear();
  t_function_error.sqlstate.clear();
  return code;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // from_chars would accept these words as numbers, so they are turned away before it runs.
  if (lower == "inf" || lower == "infinity" || lower == "-inf" || lower == "-infinity" ||
      lower == "nan") {
    return std::nullopt;
  }
  double d;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The whole text must be consumed, so "12x" fails, as does a magnitude that a double cannot
  // hold.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || (t[0] == '-' && t.size() > 1 && t[1] == '+')) return std::nullopt;
  int64_t v;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace kavrin::pgsqlite::internal

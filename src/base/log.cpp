/*
 * Turns log calls into one-line records, as JSON or as key=value text, and hands them to a sink
 * and an optional tap. Log first checks an atomic level, then takes one mutex and holds it while
 * it stamps, formats and delivers the record, so lines never interleave. The setters change the
 * same shared state under that mutex. Formatting needs no shared state: FormatRecord works from
 * its arguments alone and can be called without the lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/json.h"

namespace base::log {
namespace {

struct State {
  std::mutex mu;
  Sink sink;                      // guarded by mu; empty means standard output
  Tap tap;                        // guarded by mu
  NowFunc now;                    // guarded by mu; empty means the system clock
  Format format = Format::kJson;  // guarded by mu
};

State& GetState() {
  static State* s = new State();  // never destroyed: records may be logged during exit
  return *s;
}

// Kept outside State so that Enabled can turn a record away without taking the mutex.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

// write may take only part of a line: if it takes 60 of 100 bytes, the loop sends the other 40. A
// signal that interrupts the call before any byte went out only causes another try.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// "2006-01-02T15:04:05.000Z": always three fraction digits.
std::string FormatMillis(Time t) {
  // Both floors round towards the past, so times before 1970 work too: 1 ms before the epoch gives
  // second -1 and a remainder of -1, which the sum below turns into 999, hence "23:59:59.999Z".
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  std::string s = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d",
                static_cast<int>((ms.time_since_epoch().count() % 1000 + 1000) % 1000));
  // Whole seconds are formatted without a fraction, so the last character is the "Z" and the
  // digits go in just before it.
  s.insert(s.size() - 1, frac);
  return s;
}

// Shortest digits that read back the same, in plain notation unless the decimal exponent is
// below -4 or 6 and above ("1e+06", "1e-05", "0.0001", "123456").
std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. 1e6 becomes "1e+06",
  // whose exponent 6 keeps this form; 0.5 becomes "5e-01", whose exponent -1 leads to the fixed
  // form "0.5".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[i] (0 when invalid) and its code point.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // c0, c1 and f5 upwards can't start a valid sequence. ASCII gives 0 here as well, so a caller
  // must deal with bytes below 0x80 first, as NeedsQuoting does.
  size_t len = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each following byte adds six. For c3 a9: 0x03 shifted
  // by six, with 0x29 added, is 0xe9.
  cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3f);
  }
  // Refuses overlong forms (e0 80 80 would decode to 0), UTF-16 surrogates and values beyond
  // U+10FFFF.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return len;
}

// Characters beyond ASCII that would make a text value ambiguous or invisible: C1 controls,
// Unicode spaces and invisible format characters.
bool Invisible(char32_t cp) {
  // The first test covers the C1 controls: the caller handles ASCII itself, so cp is 0x80 or more
  // here.
  return cp <= 0x9f || cp == 0xa0 || cp == 0xad || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         cp == 0xfeff;
}

// Tells whether a bare value would blur the key=value form. An empty value is quoted so that it
// shows as one, and a space or "=" because it would look like the start of another pair. Invalid
// UTF-8 is quoted too, while a visible letter such as "é" stays bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0 || Invisible(cp)) return true;
    i += n;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += JsonQuote(x, false);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or infinity, so those are written as strings to keep the
          // line parseable.
          out += std::isfinite(x) ? FormatFloat(x) : JsonQuote(FormatFloat(x), false);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, Time>) {
          out += JsonQuote(FormatRFC3339(x), false);
        } else {
          out += JsonQuote(x.Message(), false);
        }
      },
      v.Get());
}

// The text counterpart of AppendJsonValue. Numbers, booleans and times skip the quoting check
// because their forms hold no space, quote or "=".
void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloatG(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendText(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, Time>) {
          out += FormatMillis(x);
        } else {
          AppendText(out, x.Message());
        }
      },
      v.Get());
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Compares the enum's numbers, so their order matters: with the level at kWarn (4), kInfo (0) is
// dropped and kError (8) passes.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void SetFormat(Format format) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.format = format;
}

// Waits for a record being delivered, so the old sink is not called again once this returns. Like
// the other setters that lock, it must not be called from a sink, tap or clock: those run with
// this non-recursive mutex held.
void SetSink(Sink sink) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sink = std::move(sink);
}

void SetTap(Tap tap) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.tap = std::move(tap);
}

void SetClock(NowFunc now) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now = std::move(now);
}

Level ParseLevel(std::string_view text) {
  std::string t;
  // Lowers ASCII letters only, so the result doesn't depend on the process's locale.
  for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  return Level::kInfo;
}

Level LevelFromEnv(const Env& env) { return ParseLevel(env.Get("LOG_LEVEL")); }

// Attributes are written in the order given, and a repeated key is written again rather than
// merged. Both forms end with exactly one newline of their own; those inside values are escaped by
// the quoting.
std::string FormatRecord(Format format, Time t, Level level, std::string_view msg, Attrs attrs) {
  std::string out;
  if (format == Format::kJson) {
    out += "{\"time\":";
    out += JsonQuote(FormatRFC3339(t), false);
    out += ",\"level\":\"";
    // Goes in without escaping, as LevelName returns only plain upper-case words.
    out += LevelName(level);
    out += "\",\"msg\":";
    out += JsonQuote(msg, false);
    for (const Attr& a : attrs) {
      out += ',';
      out += JsonQuote(a.key, false);
      out += ':';
      AppendJsonValue(out, a.value);
    }
    out += "}\n";
    return out;
  }
  out += "time=";
  out += FormatMillis(t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    AppendTextValue(out, a.value);
  }
  out += '\n';
  return out;
}

// The level is checked before the lock, so a dropped record costs one atomic load. A record that
// has passed the check is still written if another thread raises the level meanwhile.
void Log(Level level, std::string_view msg, Attrs attrs) {
  if (!Enabled(level)) return;
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Read under the lock, so stamps are taken in the order in which the lines go out.
  Time t = s.now ? s.now() : Now();
  std::string line = FormatRecord(s.format, t, level, msg, attrs);
  if (s.sink) {
    s.sink(line);
  } else {
    WriteStdout(line);
  }
  // The record borrows the caller's msg and attrs, which is why a tap must copy what it wants to
  // keep.
  if (s.tap) s.tap(Record{t, level, msg, attrs});
}

}  // namespace base::log

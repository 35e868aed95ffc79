// Structured logging.
//
// One record per line, written with a single write, in either of two forms:
//   JSON: {"time":"2024-03-01T12:00:00.123456789Z","level":"INFO","msg":"scan done","files":12}
//   text: time=2024-03-01T12:00:00.123Z level=INFO msg="scan done" files=12
// Messages are short lower-case phrases; details go in attributes:
//   log::Warn("serve stale metadata", {{"key", key}, {"err", err}});
// Never pass secrets (tokens, passwords, keys) as attributes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace base {
class Env;
}

namespace base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class Format { kJson, kText };

// An attribute value; converts implicitly from the usual types.
class Value {
 public:
  using Storage =
      std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time, base::Error>;

  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT(google-explicit-constructor)
  Value(const std::string& s) : v_(s) {}                 // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                               // NOLINT(google-explicit-constructor)
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u)
      : v_(static_cast<uint64_t>(u)) {}  // NOLINT(google-explicit-constructor)
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}  // NOLINT(google-explicit-constructor)
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}                       // NOLINT(google-explicit-constructor)
  Value(const base::Error& e) : v_(e) {}         // NOLINT(google-explicit-constructor)
  Value(const Sentinel& s) : v_(s.ToError()) {}  // NOLINT(google-explicit-constructor)

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Where finished lines go (each ends with "\n"). Called once per record, never concurrently.
using Sink = std::function<void(std::string_view line)>;

// One record, as a tap sees it (valid during the call only).
struct Record {
  Time time;
  Level level;
  std::string_view msg;
  Attrs attrs;
};
// A second destination of every record that passes the level, called after the record's line
// went to the sink, under the log's lock: it must neither log nor wait. Telemetry uses it to copy
// records to its log exporter.
using Tap = std::function<void(const Record& r)>;
// Installs the tap; an empty function removes it.
void SetTap(Tap tap);

// Records below level are dropped (default kInfo).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// The form of the lines (default kJson).
void SetFormat(Format format);
// Where lines go; an empty sink restores standard output.
void SetSink(Sink sink);
// The clock that stamps records (for tests); an empty function restores the system clock.
void SetClock(NowFunc now);

// "debug", "info", "warn" (or "warning"), "error", any case; anything else is kInfo.
Level ParseLevel(std::string_view text);
// The level named by LOG_LEVEL in env (kInfo when unset).
Level LevelFromEnv(const Env& env);

void Log(Level level, std::string_view msg, Attrs attrs = {});
inline void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::kError, msg, attrs); }

// One record as a line in the given form, without writing it (used by Log and by tests).
std::string FormatRecord(Format format, Time t, Level level, std::string_view msg, Attrs attrs);

}  // namespace base::log

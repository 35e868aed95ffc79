/*
 * Turns a logging call into one line of JSON or tab-separated text and writes it to a descriptor.
 * A record passes the level threshold, then the sampler, and only then is it formatted and
 * emitted, so dropped records cost little. Copies of a logger and the loggers named from it share
 * one Core, which holds the options, the sampling counts and the locks. A default-built logger has
 * no Core and discards what it gets.
 */
#include "salverin/worker/logger/logger.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.h"

namespace salverin::worker::logger {

namespace {

constexpr int64_t kSampleFirst = 100;
constexpr int64_t kSampleThereafter = 100;

// Durations, times and errors have no JSON form of their own and become text; the remaining
// alternatives convert directly.
nlohmann::ordered_json JsonValue(const base::log::Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(x);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return base::FormatRFC3339(x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return x.Message();
        } else {
          return x;
        }
      },
      v.Get());
}

// Indent -1 keeps the output on one line. The replace handler swaps invalid UTF-8 for U+FFFD,
// where the default handler would throw out of the logging call.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StackTrace() {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = ::backtrace_symbols(frames.data(), n);
  std::string out;
  // The first frames are this function and the logger's own.
  for (int i = 3; i < n; i++) {
    if (!out.empty()) out += "\n";
    // names is null when backtrace_symbols fails to allocate; the raw addresses are printed then,
    // and freeing null is harmless.
    out += names ? names[i] : fmt::format("{}", frames[i]);
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return out;
}

std::string ISO8601(base::Time t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = base::Clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

// Lives as long as the last logger that shares it. Sampling and writing have separate mutexes, so
// a slow write does not hold up threads that are only being counted.
struct Logger::Core {
  explicit Core(Options o) : opts(std::move(o)) {}
  ~Core() {
    if (opts.close_fd && opts.fd >= 0) ::close(opts.fd);
  }

  // True when the sampler lets this record through.
  bool Sample(Level level, std::string_view msg, base::Time now) {
    if (!opts.sample) return true;
    int64_t tick = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::lock_guard lock(mu);
    // Any change of second, also a clock set back, restarts the counts. Clearing them also keeps
    // the map from growing beyond one second's messages.
    if (tick != sample_tick) {
      sample_tick = tick;
      counts.clear();
    }
    // Fields and logger name are not in the key, so records that differ only there are counted
    // together.
    std::string key = fmt::format("{}\x1f{}", static_cast<int>(level), msg);
    int64_t n = ++counts[key];
    // Counts 1 to 100 pass, 101 to 199 are dropped, and 200 passes because (200 - 100) % 100 is 0.
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }

  // The lock is held across partial writes so that lines from different threads do not mix. After
  // a failure the rest of the line is dropped and the error goes to error_fd, not back through the
  // logger.
  void Emit(std::string_view line) {
    std::lock_guard lock(write_mu);
    while (!line.empty()) {
      ssize_t n = ::write(opts.fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string err =
            fmt::format("{} write error: {}\n", ISO8601(base::Clock::now()), std::strerror(errno));
        [[maybe_unused]] auto ignored = ::write(opts.error_fd, err.data(), err.size());
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  Options opts;
  std::mutex mu;
  int64_t sample_tick = 0;                          // guarded by mu
  std::unordered_map<std::string, int64_t> counts;  // guarded by mu
  std::mutex write_mu;
};

Level ParseLevel(std::string_view name) {
  std::string n = base::text::ToLowerASCII(name);
  if (n == "debug") return Level::kDebug;
  if (n == "warn" || n == "warning") return Level::kWarn;
  if (n == "error") return Level::kError;
  if (n == "dpanic") return Level::kDPanic;
  if (n == "panic") return Level::kPanic;
  if (n == "fatal") return Level::kFatal;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

std::string Caller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = file.rfind('/', slash - 1);
    file.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

Logger::Logger() = default;

Logger::Logger(Options opts) : core_(std::make_shared<Core>(std::move(opts))) {}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

bool Logger::Enabled(Level level) const { return core_ && level >= core_->opts.level; }

int Logger::Fd() const { return core_ ? core_->opts.fd : -1; }

void Logger::Sync() const {
  // Descriptors 0 to 2 are the standard streams and are not synced.
  if (core_ && core_->opts.fd > 2) ::fsync(core_->opts.fd);
}

void Logger::Log(Level level, std::string_view msg, base::log::Attrs attrs,
                 const std::source_location& loc) const {
  // Write checks the level again, because it is also called directly; checking here avoids
  // formatting the caller for a disabled level.
  if (!Enabled(level)) return;
  Write(level, msg, attrs, Caller(loc));
}

void Logger::Write(Level level, std::string_view msg, base::log::Attrs attrs,
                   std::string_view caller) const {
  if (!Enabled(level)) return;
  base::Time now = core_->opts.now ? core_->opts.now() : base::Clock::now();
  if (!core_->Sample(level, msg, now)) return;

  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // If two attributes share a key, the later value wins.
  for (const auto& a : attrs) fields[a.key] = JsonValue(a.value);
  std::string stack = level >= Level::kError ? StackTrace() : "";

  std::string line;
  if (core_->opts.layout == Layout::kJson) {
    nlohmann::ordered_json j;
    j["ts"] = static_cast<double>(base::UnixNanos(now)) / 1e9;
    j["level"] = LevelName(level);
    if (!name_.empty()) j["logger"] = name_;
    if (!caller.empty()) j["caller"] = caller;
    j["msg"] = msg;
    // Assigned after the fixed keys, so an attribute named "msg" would replace the message.
    for (auto& [k, v] : fields.items()) j[k] = v;
    if (!stack.empty()) j["stacktrace"] = stack;
    line = Dump(j);
  } else {
    line = ISO8601(now);
    line += '\t';
    line += LevelName(level);
    if (!name_.empty()) line += "\t" + name_;
    if (!caller.empty()) line += "\t" + std::string(caller);
    line += '\t';
    line += msg;
    if (!fields.empty()) line += "\t" + Dump(fields);
    if (!stack.empty()) line += "\n" + stack;
  }
  // The newline is added before Emit so that it goes out under the same lock as the record.
  line += '\n';
  core_->Emit(line);
}

}  // namespace salverin::worker::logger

// The farm worker's structured logger.
//
// A record has a level, a message (a short lower-case phrase), typed fields, the logger's name
// ("sessions") and the source position of the logging call. Records go to one descriptor in one
// of two layouts, each record a single write:
//   JSON:    {"ts":1765960000.123,"level":"info","logger":"sessions","caller":"agent/run.cpp:42",
//             "msg":"worker identity resolved","worker_id":"8e1a2b3c4d5e"}
//   console: 2026-12-17T08:40:00.123Z<TAB>info<TAB>sessions<TAB>agent/run.cpp:42<TAB>worker
//            identity resolved<TAB>{"worker_id":"8e1a2b3c4d5e"}
// Records of level error carry a stack trace. A sampler keeps a burst of one message from
// flooding the output: within each second, of the records with the same level and message, the
// first 100 are written and then every 100th.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/time.h"

namespace salverin::worker::logger {

// The severities. Records are written at debug to error; the three above error only serve as
// thresholds that let nothing below them through.
enum class Level {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// "debug", "info", "warn" or "warning", "error", "dpanic", "panic", "fatal" in any letter case;
// an empty or unknown name is info.
Level ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

enum class Layout { kJson, kConsole };

struct Options {
  Level level = Level::kInfo;
  Layout layout = Layout::kJson;
  int fd = 2;  // where records go
  // Whether the logger owns fd and closes it when the last copy of the logger is gone.
  bool close_fd = false;
  int error_fd = 2;   // where the logger's own failures (a failed write) are reported
  base::NowFunc now;  // the clock that stamps records; empty: the system clock
  bool sample = true;
};

// The source position of a call as "folder/file:line".
std::string Caller(const std::source_location& loc);

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(Options opts);

  // A logger writing through the same core, named "<name>" (or "<parent>.<name>").
  Logger Named(std::string_view name) const;
  bool Enabled(Level level) const;

  // One record; caller is the source position to record ("" leaves it out).
  void Write(Level level, std::string_view msg, base::log::Attrs attrs,
             std::string_view caller) const;

  void Debug(std::string_view msg, base::log::Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, base::log::Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, base::log::Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, base::log::Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, attrs, loc);
  }

  // Writes out whatever is pending (records to a file reach the disk).
  void Sync() const;
  // Where records go (-1 for a discarding logger).
  int Fd() const;

  struct Core;

 private:
  void Log(Level level, std::string_view msg, base::log::Attrs attrs,
           const std::source_location& loc) const;
  std::shared_ptr<Core> core_;
  std::string name_;
};

}  // namespace salverin::worker::logger

/*
 * Adapts the worker's logger to the function type the media toolkit logs through, translating
 * levels on the way.
 */
#include "salverin/worker/logbridge/logbridge.h"

namespace salverin::worker::logbridge {

namespace {

logger::Level FromBase(base::log::Level level) {
  switch (level) {
    case base::log::Level::kDebug:
      return logger::Level::kDebug;
    case base::log::Level::kInfo:
      return logger::Level::kInfo;
    case base::log::Level::kWarn:
      return logger::Level::kWarn;
    case base::log::Level::kError:
      return logger::Level::kError;
  }
  // Reached only by a value outside the enumerators.
  return logger::Level::kInfo;
}

}  // namespace

media::ffexec::Logger Bridge(const logger::Logger* l) {
  if (l == nullptr) return media::ffexec::DefaultLogger();
  // Captures a copy, which shares the core and so keeps it alive after *l is gone.
  return [l = *l](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    l.Write(FromBase(level), msg, attrs, "");
  };
}

}  // namespace salverin::worker::logbridge

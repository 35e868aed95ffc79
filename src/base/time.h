// Time points and durations as text, and the clock.
//
// Times are UTC nanosecond time points. Their text form is RFC 3339 with up to nine fraction
// digits ("2024-03-01T12:00:00.5Z"); durations read and write the compact unit form
// ("1h2m3s", "1.5s", "300ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A clock that components take so tests can set the time.
using NowFunc = std::function<Time()>;

// The current time of the system clock.
Time Now();

// "2006-01-02T15:04:05.999999999Z": UTC, fraction without trailing zeros (none when zero).
std::string FormatRFC3339(Time t);

// Reads "2006-01-02T15:04:05Z", with an optional fraction of any length (nanoseconds kept) and
// "Z" or a "+07:00"/"-07:00" offset.
Result<Time> ParseRFC3339(std::string_view text);

// "1h0m0s", "1m30s", "1.5s", "300ms", "2µs", "0s", "-1m0s".
std::string FormatDuration(Duration d);

// Reads a sequence of decimal numbers with units ("300ms", "-1.5h", "2h45m"); units are ns, us
// (or µs), ms, s, m, h. A lone "0" needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// Whole seconds / nanoseconds since 1970-01-01T00:00:00Z (negative before it).
int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
int64_t UnixNanos(Time t);
Time FromUnix(int64_t seconds, int64_t nanos = 0);
Time FromUnixMillis(int64_t millis);
Time FromUnixNanos(int64_t nanos);

}  // namespace base

// Helpers shared by the files of this package (not part of its interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::pgsqlite::internal {

// A timestamp text (date, optional time with fraction, optional "Z" or "+hh:mm") as nanoseconds
// since the Unix epoch; nothing when it fits no accepted form.
std::optional<int64_t> ParseTimestamp(std::string_view s);

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped) and "Z".
std::string FormatTimestampUTC(int64_t nanos);

// JSON text written compactly with keys in byte order, strings quoted as base::JsonQuote does,
// every number written from its double value.
base::Result<std::string> NormalizeJson(std::string_view text);

// Refuses JSON nested deeper than a fixed limit, as PostgreSQL does: deeper documents would
// exhaust the stack of the code that walks them.
base::Status CheckJsonDepth(std::string_view text);

// The time of the statement running on this thread (nanoseconds), or 0 outside one: now() is
// one value per statement.
class StatementTime {
 public:
  StatementTime();
  ~StatementTime();
  StatementTime(const StatementTime&) = delete;
  StatementTime& operator=(const StatementTime&) = delete;

 private:
  int64_t saved_;
};
int64_t CurrentStatementTime();

// PostgreSQL's text of a double precision value: the shortest digits that read back exactly,
// in exponent form ("1e+20", "2.5e-06") below 1e-4 and from 1e15 up, "Infinity" and "NaN".
std::string FormatFloat8(double d);

// The same for a real (single precision) value: exponent form below 1e-4 and from 1e6 up.
std::string FormatFloat4(float f);

// The SQLSTATE that PostgreSQL gives an error a registered function raised: the function records
// it beside its message on the thread that runs the statement, and the connection takes it when
// the statement fails with that message. Kept out of the message, so no value a statement reads
// can forge a class.
void SetFunctionErrorState(std::string_view message, std::string_view sqlstate);
// The recorded SQLSTATE when `message` is the recorded message, else ""; clears the record.
std::string TakeFunctionErrorState(std::string_view message);

// Go-style strconv.ParseFloat / ParseInt over the whole text.
std::optional<double> ParseFloat(std::string_view s);
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace kavrin::pgsqlite::internal

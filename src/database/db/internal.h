// Helpers shared by the pool implementations of this package; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db/db.h"

namespace kavrin::db::internal {

// Stores values into destinations: "number of field descriptions must equal number of
// destinations, got %d and %d" or "can't scan into dest[%d] (col: %s): %w".
base::Status ScanValues(const std::vector<FieldDescription>& fields,
                        const std::vector<Value>& values, const Dests& dests);

// A PostgreSQL array literal of the elements ("{1,2}", "{\"a\",\"b\"}"; NULL for null elements).
std::string ArrayLiteral(const Array& a);
// Parses a PostgreSQL array literal into nested Arrays of texts and NULLs.
base::Result<Array> ParseArrayLiteral(std::string_view s);

// RFC 3339 in UTC with the fraction of nanoseconds, trailing zeros dropped.
std::string FormatTime(base::Time t);
// Reads the date and time texts the engines produce ("2024-05-01T10:00:00Z",
// "2024-05-01 10:00:00.5+02", "2024-05-01"); no zone means UTC.
std::optional<base::Time> ParseTime(std::string_view s);
// Reads PostgreSQL's interval output ("1 day 02:03:04.5", "-00:00:01", "3 mons").
std::optional<base::Duration> ParseInterval(std::string_view s);
// An interval as PostgreSQL reads it ("90061.5 seconds" style, exact to the microsecond).
std::string FormatInterval(base::Duration d);

// The command tag an SQLite statement gets from its first word: "INSERT 0 n", "UPDATE n",
// "DELETE n", else "SELECT n".
CommandTag TagFor(std::string_view sql, int64_t n);

}  // namespace kavrin::db::internal

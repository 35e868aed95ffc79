// Conversions between database values and C++ types, and the text forms both engines read and
// write: numbers, points in time, intervals and PostgreSQL array literals.
//
// Only .cpp files include this header: its coercions share names with the engines' own entry
// points, and an unqualified call beside both would be ambiguous.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/sqlvalue/value.h"

namespace kavrin::sqlvalue {

// The name of a value's kind in messages ("NULL", "int64", "float64", "string", "array", ...).
std::string_view KindName(const Value& v);

// True when the brackets of text ('[' or '{', outside double-quoted strings with backslash
// escapes) nest deeper than max_depth: checked before a recursive walk of outside text.
bool NestedDeeperThan(std::string_view text, int max_depth);

// Number texts.

// The shortest text that reads back as d, never in exponent form ("0.00000015", "1e21" as
// "1000000000000000000000"); "NaN", "+Inf" and "-Inf" for the values that are not finite.
std::string FormatFloat(double d);
// The shortest text that reads back as d, in exponent form when the decimal exponent is below
// -4 or at least 6 ("1e+06", "2.5e-05"), as PostgreSQL writes a float8.
std::string FormatFloatShort(double d);
// A whole decimal integer with an optional sign; nothing for any other text or on overflow.
std::optional<int64_t> ParseInt(std::string_view s);
// A decimal number with an optional sign and exponent, or "Infinity", "inf" or "NaN" in any case
// and with an optional sign; nothing for any other text.
std::optional<double> ParseFloat(std::string_view s);

// Time texts.

// RFC 3339 in UTC with the fraction of nanoseconds, trailing zeros dropped.
std::string FormatTime(base::Time t);
// Reads the date and time texts the engines produce ("2024-05-01T10:00:00Z",
// "2024-05-01 10:00:00.5+02", "2024-05-01 10:00:00+05:30", "2024-05-01"); no zone means UTC.
// Nothing for other texts and for times a count of nanoseconds cannot hold.
std::optional<base::Time> ParseTime(std::string_view s);
// Reads PostgreSQL's interval output ("1 day 02:03:04.5", "-00:00:01", "3 mons").
std::optional<base::Duration> ParseInterval(std::string_view s);
// An interval as PostgreSQL reads it ("90061500000 microseconds", exact to the microsecond).
std::string FormatInterval(base::Duration d);

// PostgreSQL array literals.

// How numbers with a fraction are written inside an array literal.
enum class FloatForm { kFixed, kShort };

// True when every element is a boolean, an integer, a float, a text or such an array: the
// arrays whose literal reads back as the same elements.
bool IsPlainArray(const Array& a);
// The literal of an array: "{}" for empty, NULL for null elements, texts, points in time and
// intervals quoted with backslash escapes, bytes as quoted "\x..." hex, numbers and booleans
// bare, nested arrays as nested braces.
std::string ArrayLiteral(const Array& a, FloatForm floats = FloatForm::kFixed);
// Parses a literal into nested Arrays of texts and NULLs. Refuses literals nested deeper than
// JSON documents may be.
base::Result<Array> ParseArrayLiteral(std::string_view s);

// Coercions of one value, as a PostgreSQL client presents a result column in a C++ type. Each
// fails with "cannot scan <what> into <type>" when the value has no such reading.

base::Result<std::string> ToText(const Value& v);
// Bytes as they are, anything else as ToText.
base::Result<std::string> ToBytes(const Value& v);
// Booleans as 1 or 0, whole floats, points in time and intervals as nanoseconds, texts of
// whole numbers.
base::Result<int64_t> ToInt(const Value& v);
base::Result<double> ToFloat(const Value& v);
// Booleans, numbers (non-zero is true) and "t", "true", "1", "f", "false", "0" in any case.
base::Result<bool> ToBool(const Value& v);
// Points in time, nanoseconds since the Unix epoch (as numbers or texts), and time texts.
base::Result<base::Time> ToTime(const Value& v);
// Intervals, nanoseconds (as numbers or texts) and PostgreSQL's interval texts.
base::Result<base::Duration> ToInterval(const Value& v);
// The elements of a list: an Array as it is, a text array literal parsed ("{a,"b c",NULL}") or
// a JSON array text decoded (numbers, booleans and texts as such, objects as Json).
base::Result<Array> ToList(const Value& v);
// The JSON text of a value: "null" for NULL, an Array as a JSON array, else the value's text
// (not checked to be JSON).
base::Result<std::string> ToJsonText(const Value& v);
// A value as a JSON document: NULL, booleans and numbers as such, an Array element by element,
// anything else read as JSON text ("invalid JSON: ..." when it is not).
base::Status ToDocument(const Value& v, nlohmann::json* out);

// The error of storing NULL into a type that cannot hold it: "cannot scan NULL into <type>".
base::Error NullInto(std::string_view type_name);

}  // namespace kavrin::sqlvalue

// The store's shared encodings, for the repositories and for the services that read or write the
// same texts: times kept as text, lists of texts kept as JSON, and the unique violation of either
// engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

// The store's text time: t in UTC, whole seconds, "Z" ("2024-05-01T10:00:00Z").
std::string FormatTime(base::Time t);
// FormatTime of the current time.
std::string NowRFC3339();
// A stored text time; a text that does not parse reads as the zero time.
base::Time ParseTime(std::string_view text);

// A list of texts as a JSON array ("null" for an absent list).
std::string MarshalStringSlice(const std::optional<std::vector<std::string>>& list);
// The reverse; empty text and "null" give an absent list: "unmarshal string slice: ...".
base::Result<std::optional<std::vector<std::string>>> UnmarshalStringSlice(std::string_view text);

// True when err, or anything it wraps, is a unique violation of either engine (SQLSTATE 23505,
// SQLite's unique or primary-key constraint).
bool IsUniqueViolation(const base::Error& err);

}  // namespace salverin::api::store

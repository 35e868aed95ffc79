// Failure categories of failed steps and runs, computed in SQL from an error text.
#pragma once

#include <string>
#include <string_view>

namespace salverin::api::store {

// One SQL CASE expression giving the category of the error text expression `expr`:
// "missing_source", "disk_full", "verify_duration", "track_count", "truncated", "no_video",
// "decode", "worker_lost", "ffmpeg_exit" (tried in that order, case-insensitively), else "other"
// (also for NULL).
std::string FailureCategoryExpr(std::string_view expr);

// The category of a run's failure, in a query where the run's file is the alias f: a failure that
// is not about the source, the disk or the worker counts as "source_damaged" when the file's
// current content version is marked damaged; otherwise the category of `expr`.
std::string RunFailureExpr(std::string_view expr);
// The same, with whether the file's current content is damaged given as the boolean expression
// `damaged` (evaluated only for a text that is not NULL).
std::string RunFailureExprWith(std::string_view expr, std::string_view damaged);
// Whether the current content of the file with the alias f is marked damaged.
std::string FileDamagedExpr();

}  // namespace salverin::api::store

// The telemetry spans of the database calls of this package's pools: every statement, batch,
// copy, prepare and connect. A statement's span is named by its operation and, when the text
// names one plainly, its table ("SELECT media_files", "INSERT plays"), never by its text, and
// carries no argument. Nothing is built while tracing is off.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/telemetry/telemetry.h"

namespace kavrin::db::trace {

// "postgresql" or "sqlite", the engine's name in the spans.
inline constexpr std::string_view kPostgres = "postgresql";
inline constexpr std::string_view kSQLite = "sqlite";

// The operation and table a statement's text names, as a span's name: its first keyword in
// capitals and the table after INTO, UPDATE or the first FROM outside brackets ("SELECT plays");
// "statement" for a text without a keyword.
std::string StatementName(std::string_view sql);

// "COPY" and the table, when it is a plain name.
std::string CopyName(std::string_view table);

base::telemetry::Span StartStatement(const base::Context& ctx, std::string_view system,
                                     std::string_view sql);
base::telemetry::Span StartNamed(const base::Context& ctx, std::string_view system,
                                 std::string name);

// A statement's span, empty when tracing is off.
inline base::telemetry::Span Statement(const base::Context& ctx, std::string_view system,
                                       std::string_view sql) {
  if (!base::telemetry::Tracing()) return {};
  return StartStatement(ctx, system, sql);
}
// A span of another database call ("connect", "batch", "COPY plays", "PREPARE").
inline base::telemetry::Span Named(const base::Context& ctx, std::string_view system,
                                   std::string_view name) {
  if (!base::telemetry::Tracing()) return {};
  return StartNamed(ctx, system, std::string(name));
}

// Marks the span failed with the failure's SQLSTATE code (or "error"); never its message, which
// may quote the values of a row.
void Failed(base::telemetry::Span& span, const base::Error& err);

// Marks a failed result on the span and gives the result back.
template <typename R>
R Done(base::telemetry::Span& span, R r) {
  if (span && !r) Failed(span, r.error());
  return r;
}

}  // namespace kavrin::db::trace

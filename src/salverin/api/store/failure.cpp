/*
 * Turns an error text, given as an SQL expression, into a failure category inside the query
 * itself. The pattern table is unrolled into one CASE expression; the run variant wraps that
 * expression and overrides its result when the file's content is marked damaged. The functions
 * only build strings, so the caller's query must supply what the text refers to, such as the alias
 * f.
 */
#include "salverin/api/store/failure.h"

#include <fmt/format.h>

#include <vector>

namespace salverin::api::store {

namespace {

struct Category {
  std::string_view name;
  std::vector<std::string_view> patterns;
};

// Tried in order; the first pattern that matches decides.
const std::vector<Category>& Categories() {
  // A text can match several rows, so moving a row changes results: "no such file (exit status 1)"
  // is missing_source only because that row precedes ffmpeg_exit.
  static const std::vector<Category> categories = {
      {"missing_source",
       {"%no such file%", "%stat source%", "%src path unsafe%", "%read source%",
        "%local file not found%"}},
      {"disk_full", {"%no space left%"}},
      {"verify_duration", {"%differs from expected%"}},
      {"track_count", {"%output has % expected %"}},
      {"truncated", {"%likely truncated%", "%file is only % bytes%", "%moov atom not found%"}},
      {"no_video", {"%no video stream%"}},
      {"decode", {"%decode%"}},
      {"worker_lost", {"%lease expired%", "%lost its lease%", "%disappeared%", "%ownership lost%"}},
      {"ffmpeg_exit", {"ffmpeg:%", "%exit status%"}},
  };
  return categories;
}

}  // namespace

std::string FailureCategoryExpr(std::string_view expr) {
  std::string out = "CASE";
  for (const Category& c : Categories()) {
    for (std::string_view p : c.patterns) {
      // Patterns and names go between single quotes unescaped, so no table entry may contain a
      // quote.
      out += fmt::format(" WHEN ({}) ILIKE '{}' THEN '{}'", expr, p, c.name);
    }
  }
  return out + " ELSE 'other' END";
}

std::string FileDamagedExpr() {
  // Versions below 1, and NULL, are looked up as version 1.
  return "EXISTS (SELECT 1 FROM file_health fh WHERE fh.file_id = f.id AND fh.content_version = "
         "CASE WHEN f.content_version > 1 THEN f.content_version ELSE 1 END AND fh.damaged)";
}

std::string RunFailureExprWith(std::string_view expr, std::string_view damaged) {
  const std::string category = FailureCategoryExpr(expr);
  // Without the NULL test, a run with no error text on a damaged file would become source_damaged,
  // because NULL falls to 'other', which the exclusion list lets through.
  return fmt::format(
      "CASE WHEN ({0}) IS NOT NULL AND ({1}) NOT IN ('missing_source', 'disk_full', "
      "'worker_lost') AND ({2}) THEN 'source_damaged' ELSE ({1}) END",
      expr, category, damaged);
}

std::string RunFailureExpr(std::string_view expr) {
  return RunFailureExprWith(expr, FileDamagedExpr());
}

}  // namespace salverin::api::store

// Small pieces shared by the store's operations: reading rows by column name and building LIKE
// patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// The current row of a query, read by column name.
class RowView {
 public:
  RowView(const std::vector<db::FieldDescription>& fields, const std::vector<db::Value>& values)
      : fields_(fields), values_(values) {}

  // The value of the column, or null when the row has no such column.
  const db::Value* Find(std::string_view column) const;

  // Stores the column into dst; a column the row does not have leaves dst alone. A value that
  // does not fit is reported as "column <name>: <cause>".
  template <typename T>
  base::Status Get(std::string_view column, T* dst) const {
    const db::Value* v = Find(column);
    if (v == nullptr) return base::Ok();
    if (auto st = db::Assign(*v, dst); !st) return base::Wrapf(st.error(), "column {}", column);
    return base::Ok();
  }

 private:
  const std::vector<db::FieldDescription>& fields_;
  const std::vector<db::Value>& values_;
};

// Runs the query and reads every row with read(row, &record); a query failure or a failed read
// is returned; no rows give an empty list.
template <typename T, typename Read>
base::Result<std::vector<T>> Collect(const base::Context& ctx, DB& db, std::string_view sql,
                                     const db::Args& args, Read read) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  while ((*rows)->Next()) {
    std::vector<db::Value> values = (*rows)->Values();
    RowView row((*rows)->FieldDescriptions(), values);
    T rec{};
    if (auto st = read(row, &rec); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.push_back(std::move(rec));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// The text trimmed of surrounding white space with backslash, percent and underscore escaped by
// a backslash, for a LIKE pattern whose escape character is the backslash.
std::string LikePattern(std::string_view text);

// Whether the search indexes of titles and names can find what a search's LIKE pattern matches:
// a text of at least three characters (its trigrams), well-formed UTF-8, with no wildcard or
// escape in it.
bool TitleIndexServes(std::string_view pattern);

// True when the error is the database refusing a text that is not a UUID: PostgreSQL refuses it
// before it looks for a row, where SQLite finds none, so such an id names no row.
bool IsBadID(const base::Error& err);

// The canonical spelling of an id: PostgreSQL reads a uuid in upper case, without hyphens or in
// braces as the same id, where SQLite compares the text as given; every spelling it accepts
// becomes the lower-case, hyphenated form both engines store. Any other text comes back as it
// is (it names no row on either engine).
std::string NormalID(std::string_view id);

// Runs the query and scans every row into the destinations dests(record) gives, in column
// order; a query failure or a failed scan is returned; no rows give an empty list.
template <typename T, typename DestsFn>
base::Result<std::vector<T>> ScanAll(const base::Context& ctx, DB& db, std::string_view sql,
                                     const db::Args& args, DestsFn dests) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  while ((*rows)->Next()) {
    T v{};
    if (auto st = (*rows)->Scan(dests(v)); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.push_back(std::move(v));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

}  // namespace kavrin::store

// The PostgreSQL dialect on SQLite.
//
// Statements are written once in PostgreSQL's dialect. A Set is one named configuration of this
// layer: its own ordered rewrites, a cache of finished statement texts, and the handles it opens
// on SQLite files. Every statement run through a handle is rewritten by the Set, translated
// (Translate) and run on a connection that carries PostgreSQL's functions. Transactions on one
// database file are serialised by a write gate shared by every handle of the process.
//
// Value representation on SQLite: a point in time is an INTEGER of nanoseconds since the Unix
// epoch (UTC), an interval an INTEGER of nanoseconds, an array the text of a PostgreSQL array
// literal, JSON its text, a boolean 1 or 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/sqlvalue/value.h"

struct sqlite3;

namespace kavrin::pgsqlite {

// The values of the database layer above, which are the value package's.
namespace db = sqlvalue;

// ---------------------------------------------------------------------------------------------
// Translation (pure functions, safe from any thread).

// What a stored column holds, as far as the translation needs to know: SQLite keeps points in
// time, booleans and JSON as plain integers and texts, and PostgreSQL's meaning of a cast, a
// comparison or a value inside JSON depends on the column's own type.
// kArray is an array of numbers or booleans, kTextArray one of texts (text[], varchar[], uuid[]).
enum class ColumnKind {
  kOther,
  kInteger,
  kFloat,
  kTimestamp,
  kDate,
  kBool,
  kJson,
  kArray,
  kMixed,
  kTextArray
};

// The kind of a declared column type ("timestamp", "jsonb", "text[]", "boolean", ...).
ColumnKind KindOfDecl(std::string_view decl);

// The columns of one database: kinds by table and by column name (lower case). A name whose
// tables give it different kinds is kMixed in `columns`.
struct Schema {
  std::map<std::string, std::map<std::string, ColumnKind>, std::less<>> tables;
  std::map<std::string, ColumnKind, std::less<>> columns;
  // Columns that never hold NULL (declared NOT NULL or an INTEGER PRIMARY KEY): their sort keys
  // need no NULLS order, which lets an index give the order.
  std::map<std::string, std::map<std::string, bool>, std::less<>> not_null;
  std::map<std::string, bool, std::less<>> column_not_null;  // true when in every table
  uint64_t fingerprint = 0;                                  // equal for equal schemas
  void Add(std::string table, std::string column, ColumnKind kind, bool never_null = false);
};

// The SQLite text of one PostgreSQL statement. Never fails; what it does not know is copied.
std::string Translate(std::string_view sql);

// A translation and, when the statement uses a form this layer refuses rather than answer
// differently from PostgreSQL, a sentence naming that form.
struct Translation {
  std::string text;
  std::string refusal;
};
// With a schema, columns of known kinds are read as PostgreSQL reads them (their text form,
// their place inside JSON, their comparison with a text).
Translation TranslateChecked(std::string_view sql, const Schema* schema = nullptr);

// The error of a statement whose form is refused (its message names the form).
inline const base::Sentinel ErrUnsupported{"not supported on SQLite"};

// Turns every SELECT DISTINCT ON (keys) into a row-numbering subquery (first pass of Translate).
std::string RewriteDistinctOn(std::string_view sql);

// ---------------------------------------------------------------------------------------------
// Engine errors.

// The payload of every error that SQLite reported (found with base::As<EngineError>).
struct EngineError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (2067 unique, 1555 primary key, ...)
  std::string message;    // the engine's own message
  // PostgreSQL's SQLSTATE for an error that one of the registered functions raised where
  // PostgreSQL raises it with a class of its own ("22023" for an unknown time zone), else "".
  std::string sqlstate;
};

// True when err, or any error it wraps, is an engine error with the extended result code 2067
// (unique constraint failed) or 1555 (primary-key constraint failed).
bool IsUniqueViolation(const base::Error& err);

// ---------------------------------------------------------------------------------------------
// Results.

struct Column {
  std::string name;       // the result column's name as SQLite gives it
  std::string decl_type;  // the declared type of the source column ("" for expressions)
};

// A fully read result. Values are NULL, int64_t, double, std::string (TEXT), db::Bytes (BLOB)
// or base::Time (columns declared DATE, DATETIME or TIMESTAMP, and columns named "pg_ts(...)").
struct Rows {
  std::vector<Column> columns;
  std::vector<std::vector<db::Value>> rows;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

struct TxOptions {
  bool read_only = false;  // begins with a plain BEGIN instead of BEGIN IMMEDIATE
};

class Set;
class Handle;

// ---------------------------------------------------------------------------------------------
// One transaction on one connection of a handle. It holds the file's write gate (unless it
// waited 10 s for it and went ahead without). Commit and Rollback free the gate once, whatever
// their result; a transaction dropped while open is rolled back.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        std::span<const db::Value> args = {}) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                                   std::span<const db::Value> args = {}) = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
};

// Error of Commit or Rollback on a transaction that has already ended.
inline const base::Sentinel ErrTxDone{"sql: transaction has already been committed or rolled back"};
// Error of any call on a closed handle.
inline const base::Sentinel ErrHandleClosed{"sql: database is closed"};

// A pooled handle on one SQLite file: up to 8 open connections, up to 8 kept idle. Any thread
// may use it. Statements outside transactions never take the write gate.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        std::span<const db::Value> args = {}) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                                   std::span<const db::Value> args = {}) = 0;
  // Waits up to 10 s for the write gate (the context's error when it ends first), then begins.
  virtual base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx,
                                                  TxOptions opts = {}) = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // Closes idle connections; connections in use close when they are given back.
  virtual void Close() = 0;
  // Connections currently open and in use (for statistics).
  virtual int OpenConnections() const = 0;
  virtual int InUse() const = 0;
  virtual const std::string& Path() const = 0;
  virtual Set& OwningSet() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Dialect sets.

using RewriteFunc = std::function<std::string(std::string_view)>;

class Set {
 public:
  const std::string& Name() const { return name_; }
  // "pgsqlite" for the empty name, else "pgsqlite-" + name.
  const std::string& DriverName() const { return driver_name_; }

  // Appends a rewrite (run before Translate, in registration order) and empties the cache.
  void RegisterRewrite(RewriteFunc fn);
  // A rewrite that replaces every occurrence of the exact text `from` by `to`.
  void RegisterVariant(std::string from, std::string to);
  // Changes with every registration; a translation made under another generation is stale.
  uint64_t Generation() const;

  // The final SQLite text of a statement: the Set's rewrites, then Translate; cached by the
  // exact text given (the most recently used few thousand texts are kept).
  std::string Rewrite(std::string_view sql);
  // The same, or ErrUnsupported naming the refused form; cached by text and schema.
  base::Result<std::shared_ptr<const std::string>> RewriteChecked(std::string_view sql,
                                                                  const Schema* schema = nullptr);

  // Opens a pooled handle on the SQLite file at path (created with mode 0600 when missing):
  // write-ahead logging, busy timeout 10 s, foreign keys on, synchronous NORMAL, the PostgreSQL
  // functions registered. The path is taken literally ("?" and "#" are part of the file name).
  // Errors: "open sqlite: ..." and "ping sqlite: ...".
  base::Result<std::unique_ptr<Handle>> Open(std::string_view path);

  struct Impl;
  explicit Set(std::string name);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

 private:
  std::string name_;
  std::string driver_name_;
  std::unique_ptr<Impl> impl_;
};

// The Set registered under name, created on first use; every call with one name gives the same
// Set. Safe from any thread.
Set& Named(std::string_view name);

// Installs the PostgreSQL functions for every SQLite connection opened afterwards in this
// process (done by the first Open; callable earlier). Runs once; a failure ends the process.
void RegisterFunctions();

// Installs the functions on one connection (for connections not opened through a Set).
base::Status RegisterFunctionsOn(sqlite3* conn);

// ---------------------------------------------------------------------------------------------
// Value conversion.

// One statement argument as SQLite binds it: NULL, bool, int64_t, double, std::string (TEXT) or
// db::Bytes (BLOB). Times become UTC nanoseconds, durations nanoseconds, JSON its text, arrays
// of texts, numbers and booleans (nested to any depth) their array literal, other arrays JSON.
base::Result<db::Value> ToArg(const db::Value& v);
// Every argument through ToArg; the first failure as "argument $N: cause".
base::Result<std::vector<db::Value>> ToArgs(std::span<const db::Value> args);

// The PostgreSQL array literal of an array: "{}" for empty, texts quoted with backslash escapes,
// numbers and booleans bare, nested arrays as nested braces. Fails for other element kinds.
base::Result<std::string> ArrayLiteral(const db::Array& a);

// A parsed array literal element: NULL, a text, or a nested list.
struct ArrayElem {
  enum class Kind { kNull, kText, kList };
  Kind kind = Kind::kNull;
  std::string text;
  std::vector<ArrayElem> list;
};
base::Result<std::vector<ArrayElem>> ParseArrayLiteral(std::string_view s);

// Coercions of one result value.
base::Result<std::string> ToText(const db::Value& v);
base::Result<std::string> ToBytes(const db::Value& v);
base::Result<int64_t> ToInt(const db::Value& v);
base::Result<double> ToFloat(const db::Value& v);
base::Result<bool> ToBool(const db::Value& v);
base::Result<base::Time> ToTime(const db::Value& v);

// Stores one result value into a destination of a known type, coercing as a PostgreSQL client
// would. Supported: std::string, int64_t, int32_t, int, double, bool, base::Time, db::Value,
// db::Json, db::Bytes, std::vector<std::string>, std::vector<std::optional<std::string>>,
// std::vector<int64_t>, std::vector<std::vector<std::string>> and std::optional<T> of these.
// NULL into a non-optional scalar fails with "cannot scan NULL into <type>".
base::Status Assign(const db::Value& v, std::string& dst);
base::Status Assign(const db::Value& v, int64_t& dst);
base::Status Assign(const db::Value& v, int32_t& dst);
base::Status Assign(const db::Value& v, double& dst);
base::Status Assign(const db::Value& v, bool& dst);
base::Status Assign(const db::Value& v, base::Time& dst);
base::Status Assign(const db::Value& v, db::Value& dst);
base::Status Assign(const db::Value& v, db::Json& dst);
base::Status Assign(const db::Value& v, db::Bytes& dst);
base::Status Assign(const db::Value& v, std::vector<std::string>& dst);
base::Status Assign(const db::Value& v, std::vector<std::optional<std::string>>& dst);
base::Status Assign(const db::Value& v, std::vector<int64_t>& dst);
base::Status Assign(const db::Value& v, std::vector<std::vector<std::string>>& dst);
template <typename T>
base::Status Assign(const db::Value& v, std::optional<T>& dst) {
  if (v.IsNull()) {
    dst.reset();
    return base::Ok();
  }
  T t{};
  if (auto s = Assign(v, t); !s) return s;
  dst = std::move(t);
  return base::Ok();
}

}  // namespace kavrin::pgsqlite

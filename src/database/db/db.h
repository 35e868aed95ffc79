// The database interface of the server: one PostgreSQL-shaped pool, whichever engine holds the
// data. Statements are written in the PostgreSQL dialect with positional parameters ($1, $2, ...);
// on SQLite they are translated underneath.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/value.h"

namespace kavrin::db {

// Delivered by Row::Scan when the query gave no row.
inline const base::Sentinel ErrNoRows{"no rows in result set"};
// Committing or rolling back a transaction that already ended.
inline const base::Sentinel ErrTxClosed{"tx is closed"};

// A failure reported by the database, with its five-character SQLSTATE code ("23505" unique
// violation, "23503" foreign-key violation, "23502" not-null violation, "23514" check
// violation). Carried as the payload of the base::Error: base::As<DatabaseError>(err).
struct DatabaseError {
  std::string code;
  std::string message;
};

// The DatabaseError inside err, or null.
const DatabaseError* AsDatabaseError(const base::Error& err);
// True when err carries a DatabaseError with this code.
bool HasCode(const base::Error& err, std::string_view code);
// An error carrying a DatabaseError; its text is "ERROR: message (SQLSTATE code)".
base::Error MakeDatabaseError(std::string code, std::string message);

using Args = std::vector<Value>;

// The completion text of a statement: its keyword and, for changes, the count ("INSERT 0 3",
// "DELETE 0", "SELECT 2").
class CommandTag {
 public:
  CommandTag() = default;
  explicit CommandTag(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  // The tag's last number: the rows affected (0 when there is none).
  int64_t RowsAffected() const;
  bool operator==(const CommandTag&) const = default;

 private:
  std::string text_;
};

// One result column. On SQLite only the name is known; type_oid stays 0.
struct FieldDescription {
  std::string name;
  uint32_t type_oid = 0;
};

// Stores a value into a target, coercing between the kinds the engines give (text, integers,
// floats, points in time, array literals, JSON text). Errors name what could not be stored.
base::Status Assign(const Value& v, bool* t);
base::Status Assign(const Value& v, int16_t* t);
base::Status Assign(const Value& v, int32_t* t);
base::Status Assign(const Value& v, int64_t* t);
base::Status Assign(const Value& v, long long* t);
base::Status Assign(const Value& v, uint32_t* t);
base::Status Assign(const Value& v, uint64_t* t);
base::Status Assign(const Value& v, double* t);
base::Status Assign(const Value& v, float* t);
base::Status Assign(const Value& v, std::string* t);
base::Status Assign(const Value& v, Bytes* t);
base::Status Assign(const Value& v, Json* t);
base::Status Assign(const Value& v, nlohmann::json* t);
base::Status Assign(const Value& v, base::Time* t);
base::Status Assign(const Value& v, base::Duration* t);
base::Status Assign(const Value& v, Value* t);

template <typename T>
base::Status Assign(const Value& v, std::vector<T>* t);
template <typename T>
base::Status Assign(const Value& v, std::optional<T>* t);
template <typename T>
std::string TypeName(const std::vector<T>*);
template <typename T>
std::string TypeName(const std::optional<T>*);

template <typename T>
base::Status Assign(const Value& v, std::optional<T>* t) {
  if (v.IsNull()) {
    t->reset();
    return base::Ok();
  }
  T inner{};
  if (auto st = Assign(v, &inner); !st) return st;
  *t = std::move(inner);
  return base::Ok();
}

// The elements of a list value: an Array as it is, a text array literal parsed ("{a,"b c",NULL}")
// or a JSON array text decoded.
base::Result<Array> ToArray(const Value& v);

template <typename T>
base::Status Assign(const Value& v, std::vector<T>* t) {
  if (v.IsNull()) {
    t->clear();
    return base::Ok();
  }
  auto arr = ToArray(v);
  if (!arr) return std::unexpected(arr.error());
  std::vector<T> out;
  out.reserve(arr->size());
  for (const Value& e : *arr) {
    T x{};
    if (auto st = Assign(e, &x); !st) return st;
    out.push_back(std::move(x));
  }
  *t = std::move(out);
  return base::Ok();
}

std::string TypeName(const bool*);
std::string TypeName(const int16_t*);
std::string TypeName(const int32_t*);
std::string TypeName(const int64_t*);
std::string TypeName(const long long*);
std::string TypeName(const uint32_t*);
std::string TypeName(const uint64_t*);
std::string TypeName(const double*);
std::string TypeName(const float*);
std::string TypeName(const std::string*);
std::string TypeName(const Bytes*);
std::string TypeName(const Json*);
std::string TypeName(const nlohmann::json*);
std::string TypeName(const base::Time*);
std::string TypeName(const base::Duration*);
std::string TypeName(const Value*);
template <typename T>
std::string TypeName(const std::vector<T>*) {
  return "[]" + TypeName(static_cast<const T*>(nullptr));
}
template <typename T>
std::string TypeName(const std::optional<T>*) {
  return "*" + TypeName(static_cast<const T*>(nullptr));
}

// Where Scan stores one column. Made implicitly from a pointer to a supported type (bool,
// integers, floats, std::string, Bytes, Json, nlohmann::json, base::Time, base::Duration, Value,
// vectors of strings, integers, floats and bools, nested vectors, and std::optional of any of
// these), or from a function that reads the Value itself.
class Dest {
 public:
  using Fn = std::function<base::Status(const Value&)>;
  explicit Dest(Fn fn, std::string type_name = "func")
      : fn_(std::move(fn)), type_name_(std::move(type_name)) {}
  template <typename T>
  Dest(T* target)  // NOLINT(google-explicit-constructor)
      : fn_([target](const Value& v) { return Assign(v, target); }), type_name_(TypeName(target)) {}

  base::Status operator()(const Value& v) const { return fn_(v); }
  const std::string& TargetType() const { return type_name_; }

 private:
  Fn fn_;
  std::string type_name_;
};

using Dests = std::vector<Dest>;

// A row cursor. It must be exhausted or closed; used by one thread.
class Rows {
 public:
  virtual ~Rows() = default;
  // Advances to the next row; false at the end or on an error (see Err).
  virtual bool Next() = 0;
  // Stores the current row's columns into the destinations, one per visible column.
  virtual base::Status Scan(const Dests& dests) = 0;
  // The current row's values; empty before the first row.
  virtual std::vector<Value> Values() = 0;
  // The current row's values as the engine sent them (text form); empty on SQLite.
  virtual std::vector<std::optional<std::string>> RawValues() = 0;
  virtual const std::vector<FieldDescription>& FieldDescriptions() = 0;
  virtual CommandTag Tag() = 0;
  // The error that ended the rows, if any.
  virtual std::optional<base::Error> Err() = 0;
  virtual void Close() = 0;
};

// The result of QueryRow: the statement's error or ErrNoRows come out of Scan.
class Row {
 public:
  virtual ~Row() = default;
  virtual base::Status Scan(const Dests& dests) = 0;
};

// A Row that only carries an error.
std::unique_ptr<Row> ErrRow(base::Error err);

// An ordered list of statements sent together.
class Batch {
 public:
  struct Queued {
    std::string sql;
    Args args;
  };
  void Queue(std::string sql, Args args = {}) {
    queued_.push_back({std::move(sql), std::move(args)});
  }
  size_t Len() const { return queued_.size(); }
  const std::vector<Queued>& Items() const { return queued_; }

 private:
  std::vector<Queued> queued_;
};

// The results of a batch, taken in queue order. Close finishes the rest and must be called.
class BatchResults {
 public:
  virtual ~BatchResults() = default;
  virtual base::Result<CommandTag> Exec() = 0;
  virtual base::Result<std::unique_ptr<Rows>> Query() = 0;
  virtual std::unique_ptr<Row> QueryRow() = 0;
  virtual base::Status Close() = 0;
};

// A source of rows for CopyFrom.
class CopyFromSource {
 public:
  virtual ~CopyFromSource() = default;
  virtual bool Next() = 0;
  virtual base::Result<Args> Values() = 0;
  virtual std::optional<base::Error> Err() = 0;
};
// A CopyFromSource over rows held in memory.
std::unique_ptr<CopyFromSource> CopyFromRows(std::vector<Args> rows);

class Tx;

// The operations shared by pools and transactions.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                        const Args& args = {}) = 0;
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                    const Args& args = {}) = 0;
  virtual std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                        const Args& args = {}) = 0;
  virtual std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) = 0;
  virtual base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) = 0;
};

// A transaction, used by one thread. Destroying an open transaction rolls it back.
class Tx : public Querier {
 public:
  virtual base::Status Commit(const base::Context& ctx) = 0;
  virtual base::Status Rollback(const base::Context& ctx) = 0;
  // Copies rows into a table; gives the number of rows copied.
  virtual base::Result<int64_t> CopyFrom(const base::Context& ctx, std::string_view table,
                                         const std::vector<std::string>& columns,
                                         CopyFromSource& src) = 0;
  // Prepares a named statement on the transaction's connection.
  virtual base::Status Prepare(const base::Context& ctx, std::string_view name,
                               std::string_view sql) = 0;
};

// The database pool. Safe for concurrent use by any number of threads.
class Pool : public Querier {
 public:
  virtual void Close() = 0;
};

// Reads the last number of a command tag text.
int64_t RowsAffectedOf(std::string_view tag);

}  // namespace kavrin::db

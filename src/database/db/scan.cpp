// Scanning result values into C++ targets, and command tags; the conversions themselves are the
// value package's.
#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "database/db/db.h"
#include "database/db/internal.h"
#include "database/sqlvalue/convert.h"

namespace kavrin::db {

namespace {

using base::Errorf;

// The result of a conversion stored into a target.
template <typename T, typename U>
base::Status Store(base::Result<U> r, T* t) {
  if (!r) return std::unexpected(r.error());
  *t = static_cast<T>(std::move(*r));
  return base::Ok();
}

}  // namespace

// Errors and tags.

const DatabaseError* AsDatabaseError(const base::Error& err) {
  return base::As<DatabaseError>(err);
}

bool HasCode(const base::Error& err, std::string_view code) {
  const DatabaseError* e = AsDatabaseError(err);
  return e != nullptr && e->code == code;
}

base::Error MakeDatabaseError(std::string code, std::string message) {
  std::string text = fmt::format("ERROR: {} (SQLSTATE {})", message, code);
  return base::Error::WithPayload(std::move(text),
                                  DatabaseError{std::move(code), std::move(message)});
}

int64_t RowsAffectedOf(std::string_view tag) {
  size_t end = tag.size();
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(tag[start - 1]))) --start;
  if (start == end) return 0;
  return sqlvalue::ParseInt(tag.substr(start, end - start)).value_or(0);
}

int64_t CommandTag::RowsAffected() const { return RowsAffectedOf(text_); }

namespace {

class ErrorRow : public Row {
 public:
  explicit ErrorRow(base::Error err) : err_(std::move(err)) {}
  base::Status Scan(const Dests&) override { return std::unexpected(err_); }

 private:
  base::Error err_;
};

class MemorySource : public CopyFromSource {
 public:
  explicit MemorySource(std::vector<Args> rows) : rows_(std::move(rows)) {}
  bool Next() override { return ++pos_ <= rows_.size(); }
  base::Result<Args> Values() override { return rows_[pos_ - 1]; }
  std::optional<base::Error> Err() override { return std::nullopt; }

 private:
  std::vector<Args> rows_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Row> ErrRow(base::Error err) { return std::make_unique<ErrorRow>(std::move(err)); }

std::unique_ptr<CopyFromSource> CopyFromRows(std::vector<Args> rows) {
  return std::make_unique<MemorySource>(std::move(rows));
}

// Assigning.

#define KAVRIN_DB_NULL_CHECK(T) \
  if (v.IsNull()) return sqlvalue::NullInto(TypeName(static_cast<const T*>(nullptr)))

base::Status Assign(const Value& v, bool* t) {
  KAVRIN_DB_NULL_CHECK(bool);
  return Store(sqlvalue::ToBool(v), t);
}

namespace {
template <typename T>
base::Status AssignInt(const Value& v, T* t) {
  KAVRIN_DB_NULL_CHECK(T);
  auto r = sqlvalue::ToInt(v);
  if (!r) return std::unexpected(r.error());
  int64_t i = *r;
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) < 8) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
        return Errorf("{} is out of range for {}", i, TypeName(static_cast<const T*>(nullptr)));
    }
  } else {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
      return Errorf("{} is out of range for {}", i, TypeName(static_cast<const T*>(nullptr)));
  }
  *t = static_cast<T>(i);
  return base::Ok();
}
}  // namespace

base::Status Assign(const Value& v, int16_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, int32_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, int64_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, long long* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, uint32_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, uint64_t* t) { return AssignInt(v, t); }

base::Status Assign(const Value& v, double* t) {
  KAVRIN_DB_NULL_CHECK(double);
  return Store(sqlvalue::ToFloat(v), t);
}

base::Status Assign(const Value& v, float* t) {
  KAVRIN_DB_NULL_CHECK(float);
  return Store(sqlvalue::ToFloat(v), t);
}

base::Status Assign(const Value& v, std::string* t) {
  KAVRIN_DB_NULL_CHECK(std::string);
  return Store(sqlvalue::ToText(v), t);
}

base::Status Assign(const Value& v, Bytes* t) {
  if (v.IsNull()) {
    t->data.clear();
    return base::Ok();
  }
  return Store(sqlvalue::ToText(v), &t->data);
}

base::Status Assign(const Value& v, Json* t) { return Store(sqlvalue::ToJsonText(v), &t->text); }

base::Status Assign(const Value& v, nlohmann::json* t) { return sqlvalue::ToDocument(v, t); }

base::Status Assign(const Value& v, base::Time* t) {
  KAVRIN_DB_NULL_CHECK(base::Time);
  return Store(sqlvalue::ToTime(v), t);
}

base::Status Assign(const Value& v, base::Duration* t) {
  KAVRIN_DB_NULL_CHECK(base::Duration);
  return Store(sqlvalue::ToInterval(v), t);
}

base::Status Assign(const Value& v, Value* t) {
  *t = v;
  return base::Ok();
}

#undef KAVRIN_DB_NULL_CHECK

base::Result<Array> ToArray(const Value& v) { return sqlvalue::ToList(v); }

std::string TypeName(const bool*) { return "bool"; }
std::string TypeName(const int16_t*) { return "int16"; }
std::string TypeName(const int32_t*) { return "int32"; }
std::string TypeName(const int64_t*) { return "int64"; }
std::string TypeName(const long long*) { return "int64"; }
std::string TypeName(const uint32_t*) { return "uint32"; }
std::string TypeName(const uint64_t*) { return "uint64"; }
std::string TypeName(const double*) { return "float64"; }
std::string TypeName(const float*) { return "float32"; }
std::string TypeName(const std::string*) { return "string"; }
std::string TypeName(const Bytes*) { return "bytes"; }
std::string TypeName(const Json*) { return "json"; }
std::string TypeName(const nlohmann::json*) { return "json"; }
std::string TypeName(const base::Time*) { return "time"; }
std::string TypeName(const base::Duration*) { return "interval"; }
std::string TypeName(const Value*) { return "any"; }

namespace internal {

base::Status ScanValues(const std::vector<FieldDescription>& fields,
                        const std::vector<Value>& values, const Dests& dests) {
  if (values.size() != dests.size()) {
    return Errorf("number of field descriptions must equal number of destinations, got {} and {}",
                  values.size(), dests.size());
  }
  for (size_t i = 0; i < dests.size(); ++i) {
    if (auto st = dests[i](values[i]); !st) {
      std::string col = i < fields.size() ? fields[i].name : "";
      return base::Wrapf(st.error(), "can't scan into dest[{}] (col: {})", i, col);
    }
  }
  return base::Ok();
}

std::string ArrayLiteral(const Array& a) { return sqlvalue::ArrayLiteral(a); }
base::Result<Array> ParseArrayLiteral(std::string_view s) { return sqlvalue::ParseArrayLiteral(s); }
std::string FormatTime(base::Time t) { return sqlvalue::FormatTime(t); }
std::optional<base::Time> ParseTime(std::string_view s) { return sqlvalue::ParseTime(s); }
std::optional<base::Duration> ParseInterval(std::string_view s) {
  return sqlvalue::ParseInterval(s);
}
std::string FormatInterval(base::Duration d) { return sqlvalue::FormatInterval(d); }

CommandTag TagFor(std::string_view sql, int64_t n) {
  size_t pos = 0;
  while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
  size_t end = pos;
  while (end < sql.size() && !std::isspace(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word;
  for (size_t i = pos; i < end; ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  if (word == "INSERT") return CommandTag(fmt::format("INSERT 0 {}", n));
  if (word == "DELETE" || word == "UPDATE") return CommandTag(fmt::format("{} {}", word, n));
  return CommandTag(fmt::format("SELECT {}", n));
}

}  // namespace internal
}  // namespace kavrin::db

// Values passed to and read from a database, the same on PostgreSQL and SQLite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"

namespace kavrin::sqlvalue {

// Raw bytes (bytea on PostgreSQL, a blob on SQLite), kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A JSON document (json/jsonb), carried as its text.
struct Json {
  std::string text;
  bool operator==(const Json&) const = default;
};

struct Value;
using Array = std::vector<Value>;

// NULL, a boolean, an integer, a float, text, bytes, a point in time, an interval, JSON or an
// array of values.
struct Value {
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes,
                               base::Time, base::Duration, Json, Array>;
  Variant v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(long i) : v(int64_t{i}) {}
  Value(long long i) : v(int64_t{i}) {}
  Value(unsigned i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(base::Time t) : v(t) {}
  Value(base::Duration d) : v(d) {}
  Value(Json j) : v(std::move(j)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(const std::vector<std::string>& a) : v(Array(a.begin(), a.end())) {}
  Value(const std::vector<int64_t>& a) : v(Array(a.begin(), a.end())) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool operator==(const Value&) const = default;
};

}  // namespace kavrin::sqlvalue

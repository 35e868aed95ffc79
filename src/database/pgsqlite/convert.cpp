// Conversion of statement arguments into SQLite values and of result values into the caller's
// types, the way a PostgreSQL client would present them. The coercions are the value package's;
// what is SQLite's own here is how arguments are stored.
#include "database/sqlvalue/convert.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "database/pgsqlite/internal.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

using json = nlohmann::json;

// A value as the JSON an array argument that has no literal is stored as.
json ToJson(const db::Value& v) {
  // Recursion runs through ToArray-like nesting: an array calls ToJson for each element, so an
  // inner list becomes an inner JSON array and a NULL element becomes null.
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          // Bytes that fail the depth check are kept as one JSON string and are not handed to the
          // parser. The same happens below to bytes that do not parse, so 42 is embedded as a
          // number and abc as the string "abc".
          if (!internal::CheckJsonDepth(x.data)) return x.data;
          // The false argument turns exceptions off: bad input comes back as a discarded value,
          // which the next line tests.
          json j = json::parse(x.data, nullptr, false);
          if (!j.is_discarded()) return j;
          return x.data;
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return sqlvalue::FormatTime(x);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return x.count();
        } else if constexpr (std::is_same_v<T, db::Json>) {
          if (!internal::CheckJsonDepth(x.text)) return x.text;
          json j = json::parse(x.text, nullptr, false);
          // Text marked as JSON that does not parse becomes null here, whereas Bytes in the same
          // state fall back to a string.
          return j.is_discarded() ? json(nullptr) : j;
        } else if constexpr (std::is_same_v<T, db::Array>) {
          json a = json::array();
          for (const auto& e : x) a.push_back(ToJson(e));
          return a;
        } else {
          // The remaining alternatives convert through nlohmann's own constructors.
          return x;
        }
      },
      v.v);
}

// Accepts a bare scalar as well as an object or array, so 42 counts as valid JSON, and reports bad
// text without throwing.
bool IsValidJson(std::string_view s) { return json::accept(s); }

// Stores a coercion's result into dst.
template <typename T>
base::Status Store(base::Result<T> r, T& dst) {
  // On an error dst keeps its previous value.
  if (!r) return r.error();
  dst = std::move(*r);
  return base::Ok();
}

// Copies a parsed value tree into ArrayElem nodes, depth first. A value that is neither a list nor
// a text leaves the element with its default members.
ArrayElem ToElem(const db::Value& v) {
  ArrayElem e;
  if (const auto* list = std::get_if<db::Array>(&v.v)) {
    e.kind = ArrayElem::Kind::kList;
    for (const db::Value& inner : *list) e.list.push_back(ToElem(inner));
  } else if (const auto* text = std::get_if<std::string>(&v.v)) {
    e.kind = ArrayElem::Kind::kText;
    e.text = *text;
  }
  return e;
}

// Every element of a list value through elem into dst; NULL empties dst.
template <typename Elem, typename Fn>
base::Status AssignList(const db::Value& v, std::vector<Elem>& dst, Fn&& elem) {
  if (v.IsNull()) {
    dst.clear();
    return base::Ok();
  }
  auto list = sqlvalue::ToList(v);
  if (!list) return list.error();
  // The elements are collected apart from dst, so a failure halfway, such as a NULL read into a
  // string, leaves the caller's vector as it was.
  std::vector<Elem> out;
  out.reserve(list->size());
  for (const db::Value& e : *list) {
    Elem x{};
    if (auto s = elem(e, x); !s) return s;
    out.push_back(std::move(x));
  }
  dst = std::move(out);
  return base::Ok();
}

}  // namespace

base::Result<std::string> ArrayLiteral(const db::Array& a) {
  // Other arrays are an error here, while ToArg stores them as JSON text.
  if (!sqlvalue::IsPlainArray(a)) return base::Error("array literal: unsupported element");
  return sqlvalue::ArrayLiteral(a, sqlvalue::FloatForm::kShort);
}

base::Result<db::Value> ToArg(const db::Value& v) {
  return std::visit(
      [&](const auto& x) -> base::Result<db::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Duration>) {
          return db::Value(static_cast<int64_t>(x.count()));
        } else if constexpr (std::is_same_v<T, db::Json>) {
          return db::Value(x.text);
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          // Bytes that happen to be valid JSON are stored as text: the bytes 42 become the text
          // 42, while the bytes 1 and 2 are no JSON and stay a blob.
          if (IsValidJson(x.data)) return db::Value(x.data);
          return db::Value(x);
        } else if constexpr (std::is_same_v<T, db::Array>) {
          // An empty array is stored as {}. A list with a NULL among its texts is not plain and
          // takes the JSON path: a and NULL give ["a",null].
          if (sqlvalue::IsPlainArray(x)) {
            return db::Value(sqlvalue::ArrayLiteral(x, sqlvalue::FloatForm::kShort));
          }
          // Texts that are not UTF-8 are written with replacement characters, so dump cannot
          // throw.
          return db::Value(ToJson(v).dump(-1, ' ', false, json::error_handler_t::replace));
        } else {
          return v;
        }
      },
      v.v);
}

base::Result<std::vector<db::Value>> ToArgs(std::span<const db::Value> args) {
  std::vector<db::Value> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto r = ToArg(args[i]);
    // Placeholders count from one, so a failure in args[0] is reported as argument $1.
    if (!r) return base::Wrapf(r.error(), "argument ${}", i + 1);
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<std::vector<ArrayElem>> ParseArrayLiteral(std::string_view s) {
  auto parsed = sqlvalue::ParseArrayLiteral(s);
  if (!parsed) return parsed.error();
  // Wrapping the parsed array in a value lets ToElem treat the root like an inner list; the root's
  // own list then holds the top-level elements.
  return ToElem(db::Value(std::move(*parsed))).list;
}

// Coercions.

base::Result<std::string> ToText(const db::Value& v) { return sqlvalue::ToText(v); }
base::Result<std::string> ToBytes(const db::Value& v) { return sqlvalue::ToBytes(v); }
base::Result<int64_t> ToInt(const db::Value& v) { return sqlvalue::ToInt(v); }
base::Result<double> ToFloat(const db::Value& v) { return sqlvalue::ToFloat(v); }
base::Result<bool> ToBool(const db::Value& v) { return sqlvalue::ToBool(v); }
base::Result<base::Time> ToTime(const db::Value& v) { return sqlvalue::ToTime(v); }

// Assign.

base::Status Assign(const db::Value& v, std::string& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("string");
  return Store(sqlvalue::ToText(v), dst);
}

base::Status Assign(const db::Value& v, int64_t& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("int64");
  return Store(sqlvalue::ToInt(v), dst);
}

base::Status Assign(const db::Value& v, int32_t& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("int32");
  auto r = sqlvalue::ToInt(v);
  if (!r) return r.error();
  // The check comes before the cast because narrowing would change the number silently: 2147483648
  // is refused, 2147483647 passes.
  if (*r < INT32_MIN || *r > INT32_MAX) {
    return base::Errorf("cannot scan {} into int32: out of range", *r);
  }
  dst = static_cast<int32_t>(*r);
  return base::Ok();
}

base::Status Assign(const db::Value& v, double& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("float64");
  return Store(sqlvalue::ToFloat(v), dst);
}

base::Status Assign(const db::Value& v, bool& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("bool");
  return Store(sqlvalue::ToBool(v), dst);
}

base::Status Assign(const db::Value& v, base::Time& dst) {
  if (v.IsNull()) return sqlvalue::NullInto("time");
  return Store(sqlvalue::ToTime(v), dst);
}

base::Status Assign(const db::Value& v, db::Value& dst) {
  dst = v;
  return base::Ok();
}

base::Status Assign(const db::Value& v, db::Json& dst) {
  auto r = sqlvalue::ToJsonText(v);
  if (!r) return r.error();
  // Validated before dst.text is written, so invalid JSON leaves the old text in place.
  if (!IsValidJson(*r)) return base::Errorf("invalid JSON {}", base::Quote(*r));
  dst.text = std::move(*r);
  return base::Ok();
}

base::Status Assign(const db::Value& v, db::Bytes& dst) {
  if (v.IsNull()) {
    dst.data.clear();
    return base::Ok();
  }
  return Store(sqlvalue::ToBytes(v), dst.data);
}

base::Status Assign(const db::Value& v, std::vector<std::string>& dst) {
  // Elements go through the string overload, which refuses NULL, so {a,NULL} fails as a whole.
  return AssignList(v, dst, [](const db::Value& e, std::string& x) { return Assign(e, x); });
}

base::Status Assign(const db::Value& v, std::vector<std::optional<std::string>>& dst) {
  return AssignList(v, dst,
                    [](const db::Value& e, std::optional<std::string>& x) { return Assign(e, x); });
}

base::Status Assign(const db::Value& v, std::vector<int64_t>& dst) {
  return AssignList(v, dst, [](const db::Value& e, int64_t& x) { return Assign(e, x); });
}

base::Status Assign(const db::Value& v, std::vector<std::vector<std::string>>& dst) {
  // Each inner list goes through the overload above: {{a,b},{c}} gives two vectors, and a NULL
  // inner list gives an empty one.
  return AssignList(v, dst,
                    [](const db::Value& e, std::vector<std::string>& x) { return Assign(e, x); });
}

}  // namespace kavrin::pgsqlite

// Conversion of statement arguments into SQLite values and of result values into the caller's
// types, the way a PostgreSQL client would present them.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kavrin/pgsqlite/internal.h"
#include "kavrin/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

using json = nlohmann::json;

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The name of a value's kind in messages.
std::string_view KindName(const db::Value& v) {
  // The numbers are positions in the variant inside db::Value. Moving an alternative there without
  // changing these cases would put the wrong name into error messages, and the default would call
  // a newly added kind an array.
  switch (v.v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "bool";
    case 2:
      return "int64";
    case 3:
      return "float64";
    case 4:
      return "string";
    case 5:
      return "bytes";
    case 6:
      return "time";
    case 7:
      return "interval";
    case 8:
      return "json";
    default:
      return "array";
  }
}

// True when an array can be written as a brace literal: each element is a bool, an integer, a
// float or a string, or an array that itself qualifies. One NULL, time or other value at any depth
// disqualifies the whole array, while an empty array qualifies.
bool Qualifies(const db::Array& a) {
  for (const db::Value& e : a) {
    if (std::holds_alternative<bool>(e.v) || std::holds_alternative<int64_t>(e.v) ||
        std::holds_alternative<double>(e.v) || std::holds_alternative<std::string>(e.v)) {
      continue;
    }
    if (const auto* inner = std::get_if<db::Array>(&e.v)) {
      if (Qualifies(*inner)) continue;
    }
    return false;
  }
  return true;
}

// Appends to out and recurses for nested arrays, so a string followed by a list gives
// {"a",{1,true}}. The array must have passed Qualifies: an element of another kind would write
// nothing and leave a gap between the commas.
void WriteLiteral(const db::Array& a, std::string& out) {
  out += '{';
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out += ',';
    const db::Value& e = a[i];
    // Strings are quoted even when they look plain, which keeps a comma, a brace or the word NULL
    // inside one from being read as syntax. Within the quotes only the quote and the backslash
    // need escaping.
    if (const auto* s = std::get_if<std::string>(&e.v)) {
      out += '"';
      for (char c : *s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else if (const auto* b = std::get_if<bool>(&e.v)) {
      out += *b ? "true" : "false";
    } else if (const auto* n = std::get_if<int64_t>(&e.v)) {
      out += std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&e.v)) {
      out += internal::FormatFloatG(*d);
    } else if (const auto* inner = std::get_if<db::Array>(&e.v)) {
      WriteLiteral(*inner, out);
    }
  }
  out += '}';
}

// ToArg uses this for arrays that do not qualify as literals, so an array of 1 and NULL is sent as
// [1,null]. Times become UTC text, and intervals become the plain count of their own ticks.
json ToJson(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          // Bytes that hold JSON are embedded as JSON, so {"a":1} becomes an object and not a
          // quoted string. The false argument makes the parser return a discarded value instead of
          // throwing. Bytes that are nested too deeply or do not parse go in as a string.
          if (!internal::CheckJsonDepth(x.data)) return x.data;
          json j = json::parse(x.data, nullptr, false);
          if (!j.is_discarded()) return j;
          return x.data;
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return internal::FormatTimestampUTC(UnixNanos(x));
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return x.count();
        } else if constexpr (std::is_same_v<T, db::Json>) {
          if (!internal::CheckJsonDepth(x.text)) return x.text;
          json j = json::parse(x.text, nullptr, false);
          // Unlike bytes, a JSON value whose text does not parse becomes null, while one refused
          // by the depth check is kept as a string.
          return j.is_discarded() ? json(nullptr) : j;
        } else if constexpr (std::is_same_v<T, db::Array>) {
          json a = json::array();
          for (const auto& e : x) a.push_back(ToJson(e));
          return a;
        } else {
          return x;
        }
      },
      v.v);
}

bool IsValidJson(std::string_view s) { return json::accept(s); }

}  // namespace

// Where ToArg falls back to JSON for an array that does not qualify, this one reports an error, so
// a successful result is in brace form. An empty array gives {}.
base::Result<std::string> ArrayLiteral(const db::Array& a) {
  if (!Qualifies(a)) return base::Error("array literal: unsupported element");
  std::string out;
  WriteLiteral(a, out);
  return out;
}

base::Result<db::Value> ToArg(const db::Value& v) {
  return std::visit(
      [&](const auto& x) -> base::Result<db::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Time>) {
          return db::Value(x);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return db::Value(static_cast<int64_t>(x.count()));
        } else if constexpr (std::is_same_v<T, db::Json>) {
          return db::Value(x.text);
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          // The test looks at the content alone: bytes that form a complete JSON document are
          // bound as text, and that includes the three bytes 123. Other bytes stay bytes.
          if (IsValidJson(x.data)) return db::Value(x.data);
          return db::Value(x);
        } else if constexpr (std::is_same_v<T, db::Array>) {
          if (Qualifies(x)) {
            std::string out;
            WriteLiteral(x, out);
            return db::Value(std::move(out));
          }
          try {
            // The replace handler puts the Unicode replacement character where a string is not
            // valid UTF-8; the default handler would throw there. Other exceptions from building
            // or dumping the tree become an ordinary error.
            return db::Value(ToJson(v).dump(-1, ' ', false, json::error_handler_t::replace));
          } catch (const std::exception& e) {
            return base::Error(e.what());
          }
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
    // The index is shifted by one to match the placeholders, so a failure at args[0] is reported
    // for argument $1. Later arguments are not tried.
    if (!r) return base::Wrapf(r.error(), "argument ${}", i + 1);
    out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Array literals.

namespace {

// Reads one brace level from the start of s and calls itself for each nested list. On success rest
// is the part of s after the closing brace; on failure it is not set. whole serves only the
// message, which then shows the full literal.
base::Result<std::vector<ArrayElem>> ParseLevel(std::string_view whole, std::string_view s,
                                                std::string_view& rest) {
  if (s.empty() || s[0] != '{') {
    return base::Errorf("invalid array literal {}", base::Quote(whole));
  }
  std::vector<ArrayElem> out;
  if (s.size() > 1 && s[1] == '}') {
    rest = s.substr(2);
    return out;
  }
  size_t i = 1;
  while (true) {
    ArrayElem e;
    if (i < s.size() && s[i] == '{') {
      std::string_view r;
      auto inner = ParseLevel(whole, s.substr(i), r);
      if (!inner) return inner.error();
      e.kind = ArrayElem::Kind::kList;
      e.list = std::move(*inner);
      // r is a suffix of s, so the difference in lengths is the index just after the inner list.
      // For {{a},b} s has 7 characters and r is ,b} with 3, which puts i at 4, on the comma.
      i = s.size() - r.size();
    } else if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      e.kind = ArrayElem::Kind::kText;
      while (i < s.size()) {
        char c = s[i];
        if (c == '\\') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // element. A backslash at the very end is kept as text, and the missing closing quote
          // then causes the error below.
          if (i + 1 < s.size()) {
            e.text += s[i + 1];
            i += 2;
          } else {
            e.text += c;
            ++i;
          }
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        e.text += c;
        ++i;
      }
      if (!closed) return base::Error("unterminated array element");
    } else {
      size_t b = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
      if (i >= s.size()) return base::Error("unterminated array literal");
      std::string_view w = s.substr(b, i - b);
      while (!w.empty() && std::isspace(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
      while (!w.empty() && std::isspace(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
      // A null element is an unquoted word that spells NULL in upper, lower or mixed case once
      // trimmed. The quoted "NULL" takes the branch above and stays text.
      bool is_null = w.size() == 4;
      for (size_t k = 0; is_null && k < 4; ++k) {
        if (std::toupper(static_cast<unsigned char>(w[k])) != "NULL"[k]) is_null = false;
      }
      if (is_null) {
        e.kind = ArrayElem::Kind::kNull;
      } else {
        e.kind = ArrayElem::Kind::kText;
        e.text = std::string(w);
      }
    }
    out.push_back(std::move(e));
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      rest = s.substr(i + 1);
      return out;
    }
    return base::Errorf("invalid array literal near {}", base::Quote(s.substr(i)));
  }
}

}  // namespace

base::Result<std::vector<ArrayElem>> ParseArrayLiteral(std::string_view s) {
  // The check comes first because ParseLevel recurses once for each nested list, so the depth of
  // the input is also the depth of the stack.
  if (auto st = internal::CheckJsonDepth(s); !st) {
    return base::Errorf("invalid array literal: nested too deeply");
  }
  std::string_view rest;
  auto r = ParseLevel(s, s, rest);
  if (!r) return r;
  // Whitespace may follow the outer closing brace but nothing else, so {a}b is refused although
  // {a} parses.
  for (char c : rest) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      return base::Errorf("invalid array literal {}", base::Quote(s));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Coercions.

base::Result<std::string> ToText(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
  if (const auto* d = std::get_if<double>(&v.v)) return internal::FormatFloatF(*d);
  if (const auto* by = std::get_if<db::Bytes>(&v.v)) return by->data;
  if (const auto* t = std::get_if<base::Time>(&v.v)) {
    return internal::FormatTimestampUTC(UnixNanos(*t));
  }
  if (const auto* j = std::get_if<db::Json>(&v.v)) return j->text;
  // NULL, intervals and arrays end here. The other conversions fall back on ToText, so these kinds
  // fail in them too unless handled earlier.
  return base::Errorf("cannot scan {} into string", KindName(v));
}

base::Result<std::string> ToBytes(const db::Value& v) {
  if (const auto* by = std::get_if<db::Bytes>(&v.v)) return by->data;
  return ToText(v);
}

base::Result<int64_t> ToInt(const db::Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? 1 : 0;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return *n;
  if (const auto* d = std::get_if<double>(&v.v)) {
    // The upper bound is exclusive because this constant is 2 to the power 63, one more than the
    // largest int64, and casting it would be undefined. NaN fails the first test, as it differs
    // from itself, and infinities fail the range.
    if (std::trunc(*d) != *d || !(*d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)) {
      return base::Errorf("cannot scan {} into an integer", internal::FormatFloatG(*d));
    }
    return static_cast<int64_t>(*d);
  }
  if (const auto* t = std::get_if<base::Time>(&v.v)) return UnixNanos(*t);
  auto s = ToText(v);
  if (!s) return s.error();
  if (auto n = internal::ParseInt(*s)) return *n;
  // Text that is no plain integer gets a second chance as a float under the same rules, so one
  // that ParseFloat reads as 12.0 gives 12 and one read as 12.5 is refused.
  if (auto d = internal::ParseFloat(*s)) {
    if (std::trunc(*d) == *d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18) {
      return static_cast<int64_t>(*d);
    }
  }
  return base::Errorf("cannot scan {} into an integer", base::Quote(*s));
}

base::Result<double> ToFloat(const db::Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v.v)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  auto s = ToText(v);
  if (!s) return s.error();
  if (auto d = internal::ParseFloat(*s)) return *d;
  return base::Errorf("cannot scan {} into a float", base::Quote(*s));
}

base::Result<bool> ToBool(const db::Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return *n != 0;
  if (const auto* d = std::get_if<double>(&v.v)) return *d != 0;
  auto s = ToText(v);
  if (!s) return s.error();
  std::string l = *s;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "t" || l == "1" || l == "true") return true;
  if (l == "f" || l == "0" || l == "false") return false;
  return base::Errorf("cannot scan {} into bool", base::Quote(*s));
}

base::Result<base::Time> ToTime(const db::Value& v) {
  auto from = [](int64_t n) { return base::Time(std::chrono::nanoseconds(n)); };
  if (const auto* n = std::get_if<int64_t>(&v.v)) return from(*n);
  if (const auto* d = std::get_if<double>(&v.v)) {
    // A fraction of a nanosecond is cut off toward zero, so 1.9 gives 1, whereas ToInt refuses
    // such a number. The negated range test also catches NaN, for which both comparisons are
    // false.
    double t = std::trunc(*d);
    if (!(t >= -9.2233720368547758e18 && t < 9.2233720368547758e18)) {
      return base::Errorf("cannot scan {} into a point in time", internal::FormatFloatG(*d));
    }
    return from(static_cast<int64_t>(t));
  }
  if (const auto* t = std::get_if<base::Time>(&v.v)) return *t;
  auto s = ToText(v);
  if (!s) return s.error();
  // Integer text is tried before the timestamp formats, so 2024 means 2024 nanoseconds after the
  // epoch and not a year.
  if (auto n = internal::ParseInt(*s)) return from(*n);
  if (auto n = internal::ParseTimestamp(*s)) return from(*n);
  return base::Errorf("cannot scan {} into a point in time", base::Quote(*s));
}

// ---------------------------------------------------------------------------------------------
// Assign.

namespace {

base::Error NullInto(std::string_view type) {
  return base::Errorf("cannot scan NULL into {}", type);
}

// Yields the same kind of elements as ParseArrayLiteral, so AssignList can treat both formats
// alike. Null leaves the element as constructed. Numbers, booleans and objects are kept as compact
// JSON text, so [1,"a"] gives the texts 1 and a.
ArrayElem FromJson(const json& j) {
  ArrayElem e;
  if (j.is_null()) return e;
  if (j.is_array()) {
    e.kind = ArrayElem::Kind::kList;
    for (const auto& x : j) e.list.push_back(FromJson(x));
    return e;
  }
  e.kind = ArrayElem::Kind::kText;
  e.text = j.is_string() ? j.get<std::string>() : j.dump();
  return e;
}

// Converts each decoded element with elem and replaces dst only after all of them succeed, so a
// failure leaves dst as it was. A NULL value clears it.
template <typename Elem, typename Fn>
base::Status AssignList(const db::Value& v, std::vector<Elem>& dst, Fn&& elem) {
  if (v.IsNull()) {
    dst.clear();
    return base::Ok();
  }
  auto text = ToText(v);
  if (!text) return text.error();
  std::vector<ArrayElem> parsed;
  // The first character decides the format. A JSON object also starts with a brace, so {"a":1} is
  // read as an array literal and fails at the colon.
  if (!text->empty() && (*text)[0] == '{') {
    auto r = ParseArrayLiteral(*text);
    if (!r) return r.error();
    parsed = std::move(*r);
  } else {
    if (auto st = internal::CheckJsonDepth(*text); !st) return st.error();
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return base::Errorf("invalid JSON {}", base::Quote(*text));
    if (!j.is_array()) return base::Errorf("cannot decode JSON {} into a list", base::Quote(*text));
    parsed = FromJson(j).list;
  }
  std::vector<Elem> out;
  out.reserve(parsed.size());
  for (const ArrayElem& e : parsed) {
    Elem x{};
    if (auto s = elem(e, x); !s) return s;
    out.push_back(std::move(x));
  }
  dst = std::move(out);
  return base::Ok();
}

// Callers have to turn lists away first, because the text of a list element is empty and would
// pass for an empty string.
db::Value ElemValue(const ArrayElem& e) {
  if (e.kind == ArrayElem::Kind::kNull) return db::Value();
  return db::Value(e.text);
}

}  // namespace

base::Status Assign(const db::Value& v, std::string& dst) {
  if (v.IsNull()) return NullInto("string");
  auto r = ToText(v);
  if (!r) return r.error();
  dst = std::move(*r);
  return base::Ok();
}

base::Status Assign(const db::Value& v, int64_t& dst) {
  if (v.IsNull()) return NullInto("int64");
  auto r = ToInt(v);
  if (!r) return r.error();
  dst = *r;
  return base::Ok();
}

base::Status Assign(const db::Value& v, int32_t& dst) {
  if (v.IsNull()) return NullInto("int32");
  auto r = ToInt(v);
  if (!r) return r.error();
  // ToInt works in 64 bits, so the narrower range is tested before the cast; 2147483648 is refused
  // instead of wrapping to a negative number.
  if (*r < INT32_MIN || *r > INT32_MAX) {
    return base::Errorf("cannot scan {} into int32: out of range", *r);
  }
  dst = static_cast<int32_t>(*r);
  return base::Ok();
}

base::Status Assign(const db::Value& v, double& dst) {
  if (v.IsNull()) return NullInto("float64");
  auto r = ToFloat(v);
  if (!r) return r.error();
  dst = *r;
  return base::Ok();
}

base::Status Assign(const db::Value& v, bool& dst) {
  if (v.IsNull()) return NullInto("bool");
  auto r = ToBool(v);
  if (!r) return r.error();
  dst = *r;
  return base::Ok();
}

base::Status Assign(const db::Value& v, base::Time& dst) {
  if (v.IsNull()) return NullInto("time");
  auto r = ToTime(v);
  if (!r) return r.error();
  dst = *r;
  return base::Ok();
}

base::Status Assign(const db::Value& v, db::Value& dst) {
  dst = v;
  return base::Ok();
}

base::Status Assign(const db::Value& v, db::Json& dst) {
  if (v.IsNull()) {
    // NULL becomes the JSON document null, so dst holds valid JSON after each successful call.
    // Other values are checked but not reformatted.
    dst.text = "null";
    return base::Ok();
  }
  auto r = ToBytes(v);
  if (!r) return r.error();
  if (!IsValidJson(*r)) return base::Errorf("invalid JSON {}", base::Quote(*r));
  dst.text = std::move(*r);
  return base::Ok();
}

base::Status Assign(const db::Value& v, db::Bytes& dst) {
  // NULL and an empty byte string end up the same here, so a caller that must tell them apart
  // needs another target type.
  if (v.IsNull()) {
    dst.data.clear();
    return base::Ok();
  }
  auto r = ToBytes(v);
  if (!r) return r.error();
  dst.data = std::move(*r);
  return base::Ok();
}

// A null element reaches the string overload as NULL and fails the whole assignment, leaving dst
// unchanged.
base::Status Assign(const db::Value& v, std::vector<std::string>& dst) {
  return AssignList(v, dst, [](const ArrayElem& e, std::string& x) -> base::Status {
    if (e.kind == ArrayElem::Kind::kList) return base::Error("cannot scan an array into string");
    return Assign(ElemValue(e), x);
  });
}

base::Status Assign(const db::Value& v, std::vector<std::optional<std::string>>& dst) {
  return AssignList(v, dst, [](const ArrayElem& e, std::optional<std::string>& x) -> base::Status {
    if (e.kind == ArrayElem::Kind::kList) {
      return base::Error("cannot scan an array into *string");
    }
    return Assign(ElemValue(e), x);
  });
}

base::Status Assign(const db::Value& v, std::vector<int64_t>& dst) {
  return AssignList(v, dst, [](const ArrayElem& e, int64_t& x) -> base::Status {
    if (e.kind == ArrayElem::Kind::kList) return base::Error("cannot scan an array into int64");
    return Assign(ElemValue(e), x);
  });
}

base::Status Assign(const db::Value& v, std::vector<std::vector<std::string>>& dst) {
  return AssignList(v, dst, [](const ArrayElem& e, std::vector<std::string>& x) -> base::Status {
    // A null inner list becomes an empty list, but a null text inside one is an error: {{a},NULL}
    // gives the lists [a] and [], and {{NULL}} fails. A flat list such as {a} is refused below.
    if (e.kind == ArrayElem::Kind::kNull) {
      x.clear();
      return base::Ok();
    }
    if (e.kind != ArrayElem::Kind::kList) {
      return base::Errorf("cannot scan {} into a list of texts", base::Quote(e.text));
    }
    for (const ArrayElem& inner : e.list) {
      if (inner.kind == ArrayElem::Kind::kList) {
        return base::Error("cannot scan an array into string");
      }
      std::string s;
      if (auto st = Assign(ElemValue(inner), s); !st) return st;
      x.push_back(std::move(s));
    }
    return base::Ok();
  });
}

}  // namespace kavrin::pgsqlite

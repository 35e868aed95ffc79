// Scanning result values into C++ targets, array literals, time texts and command tags.
#include <date/date.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "kavrin/db/db.h"
#include "kavrin/db/internal.h"

namespace kavrin::db {

namespace {

using base::Errorf;
using base::Quote;

// The shortest text that reads back as d, in fixed notation ("0.00000015", not "1.5e-07").
std::string FormatFloat(double d) {
  // "{}" already gives the shortest round-trip digits; the rest only rewrites exponent notation.
  // For "1.5e-07" there is 1 fraction digit and the exponent is -7, so 1 + 7 = 8 decimals are
  // printed. For "1e+20" the sum is negative and is clamped to 0 decimals.
  std::string s = fmt::format("{}", d);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos || !std::isfinite(d)) return s;
  int exponent = std::atoi(s.c_str() + e + 1);
  auto dot = s.find('.');
  int fraction = dot == std::string::npos || dot > e ? 0 : static_cast<int>(e - dot - 1);
  return fmt::format("{:.{}f}", d, std::max(0, fraction - exponent));
}

// The case numbers are the positions of the alternatives in Value's variant, so reordering that
// variant means reordering this switch.
const char* KindName(const Value& v) {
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

// Works for strings, integers, bools, floats, bytes, times and JSON. NULL, intervals and arrays
// end in the error, so callers that accept those must handle them before calling this.
base::Result<std::string> ToText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
  if (auto* d = std::get_if<double>(&v.v)) return FormatFloat(*d);
  if (auto* b = std::get_if<Bytes>(&v.v)) return b->data;
  if (auto* t = std::get_if<base::Time>(&v.v)) return internal::FormatTime(*t);
  if (auto* j = std::get_if<Json>(&v.v)) return j->text;
  return Errorf("cannot scan {} into string", KindName(v));
}

// The whole text must be one decimal number: "12x", "", " 12" and values beyond 64 bits give
// nullopt. from_chars takes a minus sign but no plus sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string str(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(str.c_str(), &end);
  // Trailing characters reject the text, so "1.5x" is not read as 1.5.
  if (end != str.c_str() + str.size()) return std::nullopt;
  return d;
}

base::Result<int64_t> ToInt(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&v.v)) return *i;
  if (auto* d = std::get_if<double>(&v.v)) {
    // Only whole numbers pass: 3.0 becomes 3 and 3.5 is an error. The limit 9.2e18 lies just under
    // 2^63 (about 9.223e18), which keeps the cast below from overflowing.
    if (*d != std::trunc(*d) || !std::isfinite(*d) || std::fabs(*d) > 9.2e18)
      return Errorf("cannot scan {} into an integer", FormatFloat(*d));
    return static_cast<int64_t>(*d);
  }
  // Times and intervals turn into their raw tick counts, the same unit that ToTime and the
  // interval Assign take back.
  if (auto* t = std::get_if<base::Time>(&v.v)) return t->time_since_epoch().count();
  if (auto* du = std::get_if<base::Duration>(&v.v)) return du->count();
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // The exact integer parse goes first because a double cannot hold every integer above 2^53. The
  // float parse then catches forms such as "3.0" or "1e3", which gives 1000; NaN and infinity fail
  // its conditions.
  if (auto i = ParseInt(*text)) return *i;
  if (auto d = ParseFloat(*text); d && *d == std::trunc(*d) && std::fabs(*d) <= 9.2e18)
    return static_cast<int64_t>(*d);
  return Errorf("cannot scan {} into an integer", Quote(*text));
}

base::Result<double> ToFloat(const Value& v) {
  // Integers beyond 2^53 are rounded to the nearest double here.
  if (auto* i = std::get_if<int64_t>(&v.v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  if (auto d = ParseFloat(*text)) return *d;
  return Errorf("cannot scan {} into a float", Quote(*text));
}

base::Result<bool> ToBool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v.v)) return *i != 0;
  if (auto* d = std::get_if<double>(&v.v)) return *d != 0;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  std::string l;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char c : *text) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "t" || l == "1" || l == "true") return true;
  if (l == "f" || l == "0" || l == "false") return false;
  return Errorf("cannot scan {} into bool", Quote(*text));
}

base::Result<base::Time> ToTime(const Value& v) {
  if (auto* t = std::get_if<base::Time>(&v.v)) return *t;
  if (auto* i = std::get_if<int64_t>(&v.v)) return base::Time(base::Duration(*i));
  if (auto* d = std::get_if<double>(&v.v))
    return base::Time(base::Duration(static_cast<int64_t>(*d)));
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // Text made only of digits is a tick count, not a date: "2024" is 2024 ticks after the epoch.
  // This has to precede ParseTime to keep text and integer columns consistent.
  if (auto i = ParseInt(*text)) return base::Time(base::Duration(*i));
  if (auto t = internal::ParseTime(*text)) return *t;
  return Errorf("cannot scan {} into a time", Quote(*text));
}

base::Status Null(std::string_view type_name) {
  return Errorf("cannot scan NULL into {}", type_name);
}

// Arrays are converted recursively, while objects have no counterpart among the values and stay as
// their JSON text.
Value FromJson(const nlohmann::json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Must come before is_number, which is also true for integers and would turn them into doubles.
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    Array a;
    for (const auto& e : j) a.push_back(FromJson(e));
    return Value(std::move(a));
  }
  return Value(Json{j.dump()});
}

}  // namespace

// Errors and tags.

const DatabaseError* AsDatabaseError(const base::Error& err) {
  return base::As<DatabaseError>(err);
}

bool HasCode(const base::Error& err, std::string_view code) {
  // Null when err carries no DatabaseError, in which case no code matches.
  const DatabaseError* e = AsDatabaseError(err);
  return e != nullptr && e->code == code;
}

base::Error MakeDatabaseError(std::string code, std::string message) {
  // The text is built before code and message are moved into the payload; the other order would
  // format moved-from strings.
  std::string text = fmt::format("ERROR: {} (SQLSTATE {})", message, code);
  return base::Error::WithPayload(std::move(text),
                                  DatabaseError{std::move(code), std::move(message)});
}

// Reads the digits at the very end of the tag: "INSERT 0 5" gives 5 and "UPDATE 12" gives 12. A
// tag without trailing digits, such as "CREATE TABLE", gives 0, and so does a number too large for
// 64 bits.
int64_t RowsAffectedOf(std::string_view tag) {
  size_t end = tag.size();
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(tag[start - 1]))) --start;
  if (start == end) return 0;
  return ParseInt(tag.substr(start, end - start)).value_or(0);
}

int64_t CommandTag::RowsAffected() const { return RowsAffectedOf(text_); }

namespace {

// Lets a query that failed early still return a Row: the stored error comes out of each Scan, and
// the destinations are not touched.
class ErrorRow : public Row {
 public:
  explicit ErrorRow(base::Error err) : err_(std::move(err)) {}
  base::Status Scan(const Dests&) override { return std::unexpected(err_); }

 private:
  base::Error err_;
};

// Serves rows held in memory. pos_ is the 1-based number of the current row and 0 before the first
// Next, so Values may be called only after Next has returned true.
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

base::Status AssignNull(std::string_view type_name) { return Null(type_name); }

// Returns from the enclosing function when v is NULL. The typed null pointer is never
// dereferenced; it only selects the TypeName overload.
#define KAVRIN_DB_NULL_CHECK(T) \
  if (v.IsNull()) return Null(TypeName(static_cast<const T*>(nullptr)))

// Like the other overloads below, this writes *t only after the conversion succeeded, so a failed
// scan leaves the target's old value.
base::Status Assign(const Value& v, bool* t) {
  KAVRIN_DB_NULL_CHECK(bool);
  auto r = ToBool(v);
  if (!r) return std::unexpected(r.error());
  *t = *r;
  return base::Ok();
}

namespace {
// Shared by the integer overloads: ToInt yields 64 bits, then the value is checked against the
// target's range. 70000 into an int16_t fails with "70000 is out of range for int16" and is not
// truncated.
template <typename T>
base::Status AssignInt(const Value& v, T* t) {
  if (v.IsNull()) return Null(TypeName(static_cast<const T*>(nullptr)));
  auto r = ToInt(v);
  if (!r) return std::unexpected(r.error());
  int64_t i = *r;
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) < 8) {
      // The negative test comes first so that the cast to uint64_t sees only values it can
      // represent.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
        return Errorf("{} is out of range for {}", i, TypeName(static_cast<const T*>(nullptr)));
    }
    *t = static_cast<T>(i);
  } else {
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
      return Errorf("{} is out of range for {}", i, TypeName(static_cast<const T*>(nullptr)));
    *t = static_cast<T>(i);
  }
  return base::Ok();
}
}  // namespace

base::Status Assign(const Value& v, int16_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, int32_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, int64_t* t) { return AssignInt(v, t); }
// Where int64_t is long, long long is a distinct type and needs its own overload.
base::Status Assign(const Value& v, long long* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, uint32_t* t) { return AssignInt(v, t); }
base::Status Assign(const Value& v, uint64_t* t) { return AssignInt(v, t); }

base::Status Assign(const Value& v, double* t) {
  KAVRIN_DB_NULL_CHECK(double);
  auto r = ToFloat(v);
  if (!r) return std::unexpected(r.error());
  *t = *r;
  return base::Ok();
}

// Goes through double, so digits beyond float precision are rounded off without an error.
base::Status Assign(const Value& v, float* t) {
  KAVRIN_DB_NULL_CHECK(float);
  auto r = ToFloat(v);
  if (!r) return std::unexpected(r.error());
  *t = static_cast<float>(*r);
  return base::Ok();
}

base::Status Assign(const Value& v, std::string* t) {
  KAVRIN_DB_NULL_CHECK(std::string);
  auto r = ToText(v);
  if (!r) return std::unexpected(r.error());
  *t = std::move(*r);
  return base::Ok();
}

base::Status Assign(const Value& v, Bytes* t) {
  // Unlike the scalar targets, NULL is accepted here and ends up the same as an empty byte string.
  if (v.IsNull()) {
    t->data.clear();
    return base::Ok();
  }
  auto r = ToText(v);
  if (!r) return std::unexpected(r.error());
  t->data = std::move(*r);
  return base::Ok();
}

base::Status Assign(const Value& v, Json* t) {
  if (v.IsNull()) {
    // SQL NULL becomes the JSON text null, so the target always holds a JSON value rather than
    // empty text.
    t->text = "null";
    return base::Ok();
  }
  // ToText rejects arrays, so they are built here element by element through the nlohmann::json
  // overload. That overload calls back into this one for a nested array, and {1,NULL} held as
  // integers becomes [1,null].
  if (const Array* a = std::get_if<Array>(&v.v)) {
    nlohmann::json j = nlohmann::json::array();
    for (const Value& e : *a) {
      nlohmann::json ej;
      if (auto st = Assign(e, &ej); !st) return st;
      j.push_back(std::move(ej));
    }
    t->text = j.dump();
    return base::Ok();
  }
  // Text is taken over as it is, without checking that it parses; the nlohmann::json overload is
  // the one that validates.
  auto r = ToText(v);
  if (!r) return std::unexpected(r.error());
  t->text = std::move(*r);
  return base::Ok();
}

base::Status Assign(const Value& v, nlohmann::json* t) {
  if (v.IsNull()) {
    *t = nullptr;
    return base::Ok();
  }
  if (auto* b = std::get_if<bool>(&v.v)) {
    *t = *b;
    return base::Ok();
  }
  if (auto* i = std::get_if<int64_t>(&v.v)) {
    *t = *i;
    return base::Ok();
  }
  if (auto* d = std::get_if<double>(&v.v)) {
    *t = *d;
    return base::Ok();
  }
  if (std::holds_alternative<Array>(v.v)) {
    // Reuses the Json overload to build the array and parses the text that dump() just produced.
    Json j;
    if (auto st = Assign(v, &j); !st) return st;
    *t = nlohmann::json::parse(j.text);
    return base::Ok();
  }
  auto r = ToText(v);
  if (!r) return std::unexpected(r.error());
  // The false turns exceptions off: malformed text yields a discarded value, which is reported
  // below with at most its first 64 bytes.
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded()) return Errorf("invalid JSON: {}", Quote(r->substr(0, 64)));
  *t = std::move(j);
  return base::Ok();
}

base::Status Assign(const Value& v, base::Time* t) {
  KAVRIN_DB_NULL_CHECK(base::Time);
  auto r = ToTime(v);
  if (!r) return std::unexpected(r.error());
  *t = *r;
  return base::Ok();
}

base::Status Assign(const Value& v, base::Duration* t) {
  KAVRIN_DB_NULL_CHECK(base::Duration);
  if (auto* d = std::get_if<base::Duration>(&v.v)) {
    *t = *d;
    return base::Ok();
  }
  if (auto* s = std::get_if<std::string>(&v.v)) {
    // A bare integer is a count of ticks, so it is tried before the interval syntax, which would
    // reject a number without a unit.
    if (auto i = ParseInt(*s)) {
      *t = base::Duration(*i);
      return base::Ok();
    }
    if (auto d = internal::ParseInterval(*s)) {
      *t = *d;
      return base::Ok();
    }
    return Errorf("cannot scan {} into an interval", Quote(*s));
  }
  // Integers, floats and the other kinds count as ticks under the rules of ToInt.
  auto r = ToInt(v);
  if (!r) return std::unexpected(r.error());
  *t = base::Duration(*r);
  return base::Ok();
}

// Copies the value unchanged, NULL included, so a caller can look at the kind itself.
base::Status Assign(const Value& v, Value* t) {
  *t = v;
  return base::Ok();
}

#undef KAVRIN_DB_NULL_CHECK

// Takes a ready array, a brace literal such as {1,2}, or JSON text such as [1,2]. NULL is an
// error, since ToText refuses it.
base::Result<Array> ToArray(const Value& v) {
  if (const Array* a = std::get_if<Array>(&v.v)) return *a;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // The first character alone decides, so a JSON object also goes to the literal parser and fails
  // there: {"a":1} stops at the colon.
  if (!text->empty() && (*text)[0] == '{') return internal::ParseArrayLiteral(*text);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array())
    return Errorf("cannot scan {} into a list", Quote(text->substr(0, 64)));
  // j is known to be an array, for which FromJson returns an Array, so std::get cannot throw.
  Value out = FromJson(j);
  return std::get<Array>(std::move(out.v));
}

// These overloads choose the name by pointer type and ignore the pointer itself, which is why
// callers pass a null one. The names appear in scan error messages.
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
  // Checked before anything is written, so a wrong number of destinations leaves them all
  // untouched.
  if (values.size() != dests.size()) {
    return Errorf("number of field descriptions must equal number of destinations, got {} and {}",
                  values.size(), dests.size());
  }
  for (size_t i = 0; i < dests.size(); ++i) {
    // Stops at the first failure; destinations before index i already hold their new values.
    if (auto st = dests[i](values[i]); !st) {
      // fields may be shorter than values, in which case the column name in the message is empty.
      std::string col = i < fields.size() ? fields[i].name : "";
      return base::Wrapf(st.error(), "can't scan into dest[{}] (col: {})", i, col);
    }
  }
  return base::Ok();
}

namespace {

// Appends one element in array literal syntax. A real NULL is written bare, while the string
// "NULL" gets quotes, which is how the parser tells them apart.
void WriteElement(std::string& out, const Value& e) {
  if (e.IsNull()) {
    out += "NULL";
    return;
  }
  if (const Array* a = std::get_if<Array>(&e.v)) {
    out += ArrayLiteral(*a);
    return;
  }
  std::string text;
  bool quote = true;
  if (auto* b = std::get_if<bool>(&e.v)) {
    text = *b ? "true" : "false";
    quote = false;
  } else if (auto* i = std::get_if<int64_t>(&e.v)) {
    text = std::to_string(*i);
    quote = false;
  } else if (auto* d = std::get_if<double>(&e.v)) {
    text = FormatFloat(*d);
    quote = false;
  } else if (auto* bytes = std::get_if<Bytes>(&e.v)) {
    // Bytes become a hex text: 0A FF gives \x0aff. The quoting loop below doubles the backslash,
    // so the literal contains "\\x0aff" in quotes.
    text = "\\x";
    static const char* kHex = "0123456789abcdef";
    for (unsigned char c : bytes->data) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  } else if (auto* du = std::get_if<base::Duration>(&e.v)) {
    text = FormatInterval(*du);
  } else {
    // Strings, times and JSON end up here; their text may hold commas, braces or spaces, so it is
    // always quoted.
    text = ToText(e).value_or("");
  }
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // Only the quote and the backslash are special inside quotes, matching the single-character
    // unescaping in ParseLevel.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// One brace level starting at s[pos] == '{'; pos ends after its closing brace.
base::Result<Array> ParseLevel(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '{') return Errorf("invalid array literal {}", Quote(s));
  ++pos;
  Array out;
  // An empty array needs its own exit, because the unquoted branch below would read {} as one
  // empty string.
  if (pos < s.size() && s[pos] == '}') {
    ++pos;
    return out;
  }
  while (true) {
    if (pos < s.size() && s[pos] == '{') {
      // The recursion moves pos past the nested closing brace, so the separator check after the
      // element sees the next character.
      auto nested = ParseLevel(s, pos);
      if (!nested) return nested;
      out.emplace_back(std::move(*nested));
    } else if (pos < s.size() && s[pos] == '"') {
      ++pos;
      std::string text;
      bool closed = false;
      while (pos < s.size()) {
        char c = s[pos++];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // element.
        if (c == '\\') {
          if (pos < s.size()) {
            text += s[pos++];
          } else {
            text += c;
          }
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        text += c;
      }
      if (!closed) return Errorf("unterminated array element");
      out.emplace_back(std::move(text));
    } else {
      // An unquoted element runs to the next comma or closing brace and loses its surrounding
      // whitespace. It stays a string: {1, 2} gives "1" and "2", and numbers are made later by
      // Assign.
      size_t end = s.find_first_of(",}", pos);
      if (end == std::string_view::npos) return Errorf("unterminated array literal");
      std::string_view word = s.substr(pos, end - pos);
      while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front())))
        word.remove_prefix(1);
      while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
        word.remove_suffix(1);
      pos = end;
      // Setting bit 32 lowers ASCII letters, so NULL, Null and null all match. The quoted branch
      // never gets here, so a quoted "null" stays text.
      bool is_null = word.size() == 4 && (word[0] | 32) == 'n' && (word[1] | 32) == 'u' &&
                     (word[2] | 32) == 'l' && (word[3] | 32) == 'l';
      if (is_null) {
        out.emplace_back();
      } else {
        out.emplace_back(std::string(word));
      }
    }
    // After an element only a comma or a closing brace may follow; {"a"b} ends in the error below.
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return out;
    }
    return Errorf("invalid array literal near {}", Quote(s.substr(std::min(pos, s.size()))));
  }
}

// Reads exactly n digits at pos, or gives -1 when the text is too short or has another character.
// A result of 0 or more therefore also proves that s reaches pos + n, which the callers use before
// indexing into s.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string ArrayLiteral(const Array& a) {
  std::string out = "{";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ',';
    WriteElement(out, a[i]);
  }
  out += '}';
  return out;
}

base::Result<Array> ParseArrayLiteral(std::string_view s) {
  size_t pos = 0;
  auto arr = ParseLevel(s, pos);
  if (!arr) return arr;
  // Only whitespace may follow the outer closing brace: "{1} " is accepted and "{1}x" is not.
  for (; pos < s.size(); ++pos) {
    if (!std::isspace(static_cast<unsigned char>(s[pos])))
      return Errorf("invalid array literal {}", Quote(s));
  }
  return arr;
}

std::string FormatTime(base::Time t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // floor rounds towards the past, so the fraction is never negative even before 1970: half a
  // second before the epoch is second -1 plus 500000000 ns, printed as 1969-12-31T23:59:59.5Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  int64_t frac = (ns - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (frac > 0) {
    // Padding to nine digits keeps the place value: 120000000 ns gives ".12" and 5000000 ns gives
    // ".005". As frac is above zero, stripping the zeros stops at a nonzero digit.
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

// Accepts a date alone, meaning midnight, or a date and time joined by T or a space, with an
// optional fraction and an optional Z or offset. Without a zone the time counts as UTC.
std::optional<base::Time> ParseTime(std::string_view s) {
  int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  // The day's digits end at index 10, so once the three calls have succeeded s[4] and s[7] exist.
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(mo), date::day(d)};
  // Rejects dates the calendar does not have, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  std::chrono::nanoseconds tod{0};
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    int h = Digits(s, pos + 1, 2), mi = Digits(s, pos + 4, 2), se = Digits(s, pos + 7, 2);
    if (h < 0 || mi < 0 || se < 0 || s[pos + 3] != ':' || s[pos + 6] != ':' || h > 24 || mi > 59 ||
        se > 60)
      return std::nullopt;
    tod = std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t frac = 0;
      int n = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Digits after the ninth are consumed but dropped, which cuts the fraction to whole
        // nanoseconds.
        if (n < 9) {
          frac = frac * 10 + (s[pos] - '0');
          ++n;
        }
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales a short fraction up to nanoseconds: ".25" has n = 2, so 25 is multiplied by ten
      // seven times to 250000000.
      for (int i = n; i < 9; ++i) frac *= 10;
      tod += std::chrono::nanoseconds(frac);
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh = Digits(s, pos + 1, 2);
        if (oh < 0) return std::nullopt;
        int om = 0;
        size_t next = pos + 3;
        // The minutes of the offset are optional and so is the colon: +02, +0230 and +02:30 are
        // all read.
        if (next < s.size()) {
          if (s[next] == ':') ++next;
          om = Digits(s, next, 2);
          if (om < 0) return std::nullopt;
          next += 2;
        }
        if (next != s.size()) return std::nullopt;
        // A local time is ahead of UTC by its offset, so the offset is subtracted: 12:00:00+02:00
        // becomes 10:00:00 UTC. tod may turn negative or exceed a day, and adding it to the date
        // then moves the day.
        tod -= sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  return base::Time(
      std::chrono::duration_cast<base::Duration>(date::sys_days(ymd).time_since_epoch() + tod));
}

// Sums a sequence of terms, each either a number with a unit or a clock part. Every term has its
// own sign, so "1 day -02:00:00" is 22 hours. Blank text gives nullopt.
std::optional<base::Duration> ParseInterval(std::string_view s) {
  using std::chrono::nanoseconds;
  int64_t total = 0;
  size_t pos = 0;
  auto skip = [&] {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  };
  skip();
  if (pos == s.size()) return std::nullopt;
  while (pos < s.size()) {
    size_t start = pos;
    if (s[pos] == '-' || s[pos] == '+') ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos < s.size() && s[pos] == ':') {
      // [-]HH:MM:SS[.ffffff]
      bool neg = s[start] == '-';
      // The hours are parsed without their sign, because in "-00:30:00" the number is zero and the
      // minus would be lost. neg is applied to the whole clock part instead.
      auto h = ParseInt(s.substr(neg || s[start] == '+' ? start + 1 : start,
                                 pos - start - (neg || s[start] == '+' ? 1 : 0)));
      int mi = Digits(s, pos + 1, 2);
      if (!h || mi < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
      int se = Digits(s, pos + 4, 2);
      if (se < 0) return std::nullopt;
      // pos stood on the first colon, so 6 skips ":MM:SS".
      pos += 6;
      int64_t frac = 0;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
          if (n < 9) {
            frac = frac * 10 + (s[pos] - '0');
            ++n;
          }
          ++pos;
        }
        for (int i = n; i < 9; ++i) frac *= 10;
      }
      int64_t v = ((*h * 60 + mi) * 60 + se) * 1'000'000'000LL + frac;
      total += neg ? -v : v;
      skip();
      continue;
    }
    auto n = ParseInt(s.substr(start, pos - start));
    if (!n) return std::nullopt;
    skip();
    size_t ustart = pos;
    while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
    std::string_view unit = s.substr(ustart, pos - ustart);
    int64_t per = 0;
    constexpr int64_t kDay = 86'400'000'000'000LL;
    if (unit == "day" || unit == "days") {
      per = kDay;
    } else if (unit == "mon" || unit == "mons") {
      // Months and years have no fixed length, so a month counts as 30 days and a year as 365.25
      // days.
      per = 30 * kDay;
    } else if (unit == "year" || unit == "years") {
      per = 365 * kDay + kDay / 4;
    } else {
      return std::nullopt;
    }
    total += *n * per;
    skip();
  }
  return nanoseconds(total);
}

std::string FormatInterval(base::Duration d) {
  // Rounds towards zero to whole microseconds, so 1500 ns is written as 1 microsecond.
  int64_t us = d.count() / 1000;
  return fmt::format("{} microseconds", us);
}

// Builds a tag from the statement's first word in any letter case. The count comes last, where
// RowsAffectedOf looks for it.
CommandTag TagFor(std::string_view sql, int64_t n) {
  size_t pos = 0;
  while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
  size_t end = pos;
  while (end < sql.size() && !std::isspace(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word;
  for (size_t i = pos; i < end; ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  // An INSERT tag has a fixed 0 before the count: three rows give "INSERT 0 3".
  if (word == "INSERT") return CommandTag(fmt::format("INSERT 0 {}", n));
  if (word == "DELETE" || word == "UPDATE") return CommandTag(fmt::format("{} {}", word, n));
  // Every other first word, and an empty statement, is tagged as a SELECT.
  return CommandTag(fmt::format("SELECT {}", n));
}

}  // namespace internal
}  // namespace kavrin::db

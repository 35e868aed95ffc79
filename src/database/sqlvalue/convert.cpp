// Coercions of values and PostgreSQL array literals.
#include "database/sqlvalue/convert.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace kavrin::sqlvalue {
namespace {

using base::Errorf;
using base::Quote;

// Arrays and JSON documents nested deeper than this are refused before they are walked: the
// walk is recursive, and outside text must not be able to exhaust the stack.
constexpr int kMaxDepth = 1000;

// Counts brackets in one pass without recursion, so it can run on text of any depth before a
// recursive walk starts.
bool TooDeep(std::string_view text) { return NestedDeeperThan(text, kMaxDepth); }

// True when d is a whole number an int64_t holds.
bool WholeInt64(double d) {
  // The upper bound is exclusive because 2^63 is a double but one more than the largest int64_t;
  // the lower bound, -2^63, fits exactly. NaN fails the first comparison and the infinities fail
  // the range, so a cast after this check is well defined.
  return std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18;
}

// The inverse of QuotedElement: a quote or backslash gets a backslash in front, so a"b is written
// as "a\"b".
void WriteQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Recurses for nested arrays. NULL is written bare and strings are quoted without exception, so
// the string "NULL" and a missing value stay distinct when ParseLevel reads them back. Numbers and
// booleans come back as strings, since the literal carries no types.
void WriteLiteral(std::string& out, const Array& a, FloatForm floats) {
  out += '{';
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ',';
    const Value& e = a[i];
    if (e.IsNull()) {
      out += "NULL";
    } else if (const auto* inner = std::get_if<Array>(&e.v)) {
      WriteLiteral(out, *inner, floats);
    } else if (const auto* b = std::get_if<bool>(&e.v)) {
      out += *b ? "true" : "false";
    } else if (const auto* n = std::get_if<int64_t>(&e.v)) {
      out += std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&e.v)) {
      out += floats == FloatForm::kShort ? FormatFloatShort(*d) : FormatFloat(*d);
    } else if (const auto* bytes = std::get_if<Bytes>(&e.v)) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Bytes take the hex form: the single byte 0x0A becomes \x0a, and WriteQuoted then doubles
      // the backslash. Reading them as unsigned char keeps both table indexes within 0 to 15.
      std::string text = "\\x";
      for (unsigned char c : bytes->data) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
      }
      WriteQuoted(out, text);
    } else if (const auto* du = std::get_if<base::Duration>(&e.v)) {
      // Needs its own branch because ToText returns an error for intervals.
      WriteQuoted(out, FormatInterval(*du));
    } else {
      // Strings, times and JSON arrive here, and ToText has a branch for each of them.
      WriteQuoted(out, ToText(e).value_or(""));
    }
  }
  out += '}';
}

// A double-quoted element starting at s[pos] == '"'; pos ends after its closing quote.
base::Result<std::string> QuotedElement(std::string_view s, size_t& pos) {
  ++pos;
  std::string text;
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '\\') {
      // The character after a backslash is taken as it is, even a quote. A backslash at the very
      // end is kept, but the element is then unterminated and the call fails.
      text += pos < s.size() ? s[pos++] : c;
    } else if (c == '"') {
      return text;
    } else {
      text += c;
    }
  }
  return Errorf("unterminated array element");
}

// One brace level starting at s[pos] == '{'; pos ends after its closing brace.
base::Result<Array> ParseLevel(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '{') return Errorf("invalid array literal {}", Quote(s));
  ++pos;
  Array out;
  // Handles "{}" before the loop, which expects an element first and would otherwise add an empty
  // string.
  if (pos < s.size() && s[pos] == '}') {
    ++pos;
    return out;
  }
  while (true) {
    // The nested call moves the shared position past its own closing brace, so the check for a
    // comma or brace below works the same for all three element forms.
    if (pos < s.size() && s[pos] == '{') {
      auto nested = ParseLevel(s, pos);
      if (!nested) return nested;
      out.emplace_back(std::move(*nested));
    } else if (pos < s.size() && s[pos] == '"') {
      auto text = QuotedElement(s, pos);
      if (!text) return std::unexpected(text.error());
      out.emplace_back(std::move(*text));
    } else {
      // An unquoted element runs to the next comma or closing brace. The position is left on that
      // character for the check after the element.
      size_t end = s.find_first_of(",}", pos);
      if (end == std::string_view::npos) return Errorf("unterminated array literal");
      std::string_view word = s.substr(pos, end - pos);
      while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front())))
        word.remove_prefix(1);
      while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back())))
        word.remove_suffix(1);
      pos = end;
      // Setting bit 32 turns ASCII capitals into small letters, so NULL matches in any case. Only
      // unquoted words get here; a quoted "null" stays a string.
      bool is_null = word.size() == 4 && (word[0] | 32) == 'n' && (word[1] | 32) == 'u' &&
                     (word[2] | 32) == 'l' && (word[3] | 32) == 'l';
      if (is_null) {
        out.emplace_back();
      } else {
        out.emplace_back(std::string(word));
      }
    }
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

// Recursive, so the caller must have limited the depth of the document first, as ToList does.
Value FromDocument(const nlohmann::json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Must come before the integer test, which is also true for unsigned numbers:
  // 9223372036854775808 would wrap to a negative int64_t. It becomes a double instead, at the cost
  // of exact digits.
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{INT64_MAX})
    return Value(j.get<double>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    Array a;
    for (const auto& e : j) a.push_back(FromDocument(e));
    return Value(std::move(a));
  }
  // Only objects are left; they are kept as JSON text rather than taken apart.
  return Value(Json{j.dump()});
}

}  // namespace

// Square and curly brackets share one counter, so the same check serves JSON and array literals.
// With a limit of 1, "[[1]]" is too deep at its second bracket. Brackets inside double quotes do
// not count, and whether brackets match is left to the parsers.
bool NestedDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string_view KindName(const Value& v) {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives; a
  // new alternative needs a name at the same place.
  static constexpr std::string_view kNames[] = {"NULL",  "bool", "int64",    "float64", "string",
                                                "bytes", "time", "interval", "json",    "array"};
  return kNames[v.v.index()];
}

base::Error NullInto(std::string_view type_name) {
  return Errorf("cannot scan NULL into {}", type_name);
}

// Array literals.

bool IsPlainArray(const Array& a) {
  // True for arrays made of booleans, integers, floats and strings at any depth, and for the empty
  // array. A NULL element makes it false, as do bytes, times, intervals and JSON.
  for (const Value& e : a) {
    if (std::holds_alternative<bool>(e.v) || std::holds_alternative<int64_t>(e.v) ||
        std::holds_alternative<double>(e.v) || std::holds_alternative<std::string>(e.v))
      continue;
    const auto* inner = std::get_if<Array>(&e.v);
    if (inner == nullptr || !IsPlainArray(*inner)) return false;
  }
  return true;
}

std::string ArrayLiteral(const Array& a, FloatForm floats) {
  std::string out;
  WriteLiteral(out, a, floats);
  return out;
}

base::Result<Array> ParseArrayLiteral(std::string_view s) {
  // Has to come before ParseLevel, which recurses once for each brace level.
  if (TooDeep(s)) return Errorf("invalid array literal: nested too deeply");
  size_t pos = 0;
  auto arr = ParseLevel(s, pos);
  if (!arr) return arr;
  // Only white space may follow the closing brace, so "{1} x" is an error.
  for (; pos < s.size(); ++pos) {
    if (!std::isspace(static_cast<unsigned char>(s[pos])))
      return Errorf("invalid array literal {}", Quote(s));
  }
  return arr;
}

// Coercions.

base::Result<std::string> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
  if (const auto* d = std::get_if<double>(&v.v)) return FormatFloat(*d);
  // The raw bytes, not the hex form used inside array literals.
  if (const auto* by = std::get_if<Bytes>(&v.v)) return by->data;
  if (const auto* t = std::get_if<base::Time>(&v.v)) return FormatTime(*t);
  if (const auto* j = std::get_if<Json>(&v.v)) return j->text;
  // Reached by NULL, intervals and arrays. The other coercions fall back on ToText, so this is
  // also the error they pass on for kinds they do not handle themselves.
  return Errorf("cannot scan {} into string", KindName(v));
}

base::Result<std::string> ToBytes(const Value& v) {
  if (const auto* by = std::get_if<Bytes>(&v.v)) return by->data;
  return ToText(v);
}

base::Result<int64_t> ToInt(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? 1 : 0;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return *n;
  if (const auto* d = std::get_if<double>(&v.v)) {
    // A fraction is refused rather than rounded: 2.0 gives 2, but 2.5 is an error.
    if (!WholeInt64(*d)) return Errorf("cannot scan {} into an integer", FormatFloatShort(*d));
    return static_cast<int64_t>(*d);
  }
  if (const auto* t = std::get_if<base::Time>(&v.v)) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  }
  if (const auto* du = std::get_if<base::Duration>(&v.v)) return du->count();
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // The integer reading comes first because a double cannot hold every integer above 2^53. The
  // float reading then admits whole numbers written with a decimal point, under the same rule as
  // for doubles.
  if (auto n = ParseInt(*text)) return *n;
  if (auto d = ParseFloat(*text); d && WholeInt64(*d)) return static_cast<int64_t>(*d);
  return Errorf("cannot scan {} into an integer", Quote(*text));
}

// Integers beyond 2^53 may be rounded. Booleans have no branch here and reach ParseFloat as "true"
// or "false".
base::Result<double> ToFloat(const Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v.v)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  if (auto d = ParseFloat(*text)) return *d;
  return Errorf("cannot scan {} into a float", Quote(*text));
}

base::Result<bool> ToBool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return *n != 0;
  if (const auto* d = std::get_if<double>(&v.v)) return *d != 0;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  std::string l;
  // Lower-cased first, so "TRUE" and "T" count too. Words outside the two lists, such as "yes",
  // are errors and not false.
  for (char c : *text) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "t" || l == "1" || l == "true") return true;
  if (l == "f" || l == "0" || l == "false") return false;
  return Errorf("cannot scan {} into bool", Quote(*text));
}

base::Result<base::Time> ToTime(const Value& v) {
  auto from = [](int64_t n) { return base::Time(base::Duration(n)); };
  if (const auto* t = std::get_if<base::Time>(&v.v)) return *t;
  if (const auto* n = std::get_if<int64_t>(&v.v)) return from(*n);
  if (const auto* d = std::get_if<double>(&v.v)) {
    // Unlike ToInt, this drops a fraction: 1.9 counts as 1. After trunc the check is purely one of
    // range, and it also stops NaN.
    if (!WholeInt64(std::trunc(*d)))
      return Errorf("cannot scan {} into a time", FormatFloatShort(*d));
    return from(static_cast<int64_t>(*d));
  }
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // A string of digits is taken as a count, the same as an integer value, before it is tried as a
  // date; "2024" is therefore not a year.
  if (auto n = ParseInt(*text)) return from(*n);
  if (auto t = ParseTime(*text)) return *t;
  return Errorf("cannot scan {} into a time", Quote(*text));
}

base::Result<base::Duration> ToInterval(const Value& v) {
  if (const auto* d = std::get_if<base::Duration>(&v.v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    // Digits alone are a count of duration units, as in ToTime; other text must be an interval.
    // Values that are not strings go through ToInt below, with its rules on fractions.
    if (auto n = ParseInt(*s)) return base::Duration(*n);
    if (auto d = ParseInterval(*s)) return *d;
    return Errorf("cannot scan {} into an interval", Quote(*s));
  }
  auto n = ToInt(v);
  if (!n) return std::unexpected(n.error());
  return base::Duration(*n);
}

base::Result<Array> ToList(const Value& v) {
  if (const auto* a = std::get_if<Array>(&v.v)) return *a;
  auto text = ToText(v);
  if (!text) return std::unexpected(text.error());
  // The first character decides the format. Text that starts with a brace is read as an array
  // literal, so a JSON object never reaches the JSON parser here.
  if (!text->empty() && (*text)[0] == '{') return ParseArrayLiteral(*text);
  if (TooDeep(*text)) return Errorf("cannot scan JSON nested too deeply into a list");
  // With exceptions turned off, bad input, including empty text, yields a discarded value that the
  // next check turns into an error.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array())
    return Errorf("cannot scan {} into a list", Quote(text->substr(0, 64)));
  return std::get<Array>(FromDocument(j).v);
}

// Text is parsed as JSON, not wrapped as a JSON string: the string "1" becomes the number 1, and a
// bare word is an error. When an array element fails, the output already holds the elements before
// it, so callers must not use it after an error.
base::Status ToDocument(const Value& v, nlohmann::json* out) {
  if (v.IsNull()) {
    *out = nullptr;
  } else if (const auto* b = std::get_if<bool>(&v.v)) {
    *out = *b;
  } else if (const auto* n = std::get_if<int64_t>(&v.v)) {
    *out = *n;
  } else if (const auto* d = std::get_if<double>(&v.v)) {
    *out = *d;
  } else if (const auto* a = std::get_if<Array>(&v.v)) {
    *out = nlohmann::json::array();
    for (const Value& e : *a) {
      nlohmann::json doc;
      if (auto st = ToDocument(e, &doc); !st) return st;
      out->push_back(std::move(doc));
    }
  } else {
    auto text = ToText(v);
    if (!text) return std::unexpected(text.error());
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return Errorf("invalid JSON: {}", Quote(text->substr(0, 64)));
    *out = std::move(doc);
  }
  return base::Ok();
}

base::Result<std::string> ToJsonText(const Value& v) {
  if (v.IsNull()) return std::string("null");
  // Only arrays are built as a document and printed. Other values return their text unchanged and
  // unparsed, so a string must already be JSON for the result to be JSON.
  if (std::holds_alternative<Array>(v.v)) {
    nlohmann::json doc;
    if (auto st = ToDocument(v, &doc); !st) return std::unexpected(st.error());
    return doc.dump();
  }
  return ToBytes(v);
}

}  // namespace kavrin::sqlvalue

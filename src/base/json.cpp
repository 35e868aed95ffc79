/*
 * Turns nlohmann values, doubles and strings into JSON text by appending to one growing string.
 * The public compact and indented functions go through Serialize to a recursive Writer, which
 * serves both layouts and both nlohmann types. Strings and object keys pass through AppendQuoted,
 * which checks non-ASCII bytes with DecodeRune, while finite floats go through FormatFloat.
 * Nothing is kept between calls, so the output depends only on the arguments.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one (overlong
// forms, surrogates and values past U+10FFFF are invalid). Sets cp to the code point.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  // Needs i < s.size(), as b(0) is read without a check. The cast matters where char is signed:
  // the range tests below need values from 0 to 255.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of s counts as
  // invalid instead of reading past it.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xc0 and 0xc1 could only encode values below 0x80, so they are left to the final
  // return 0, like stray continuation bytes and 0xf5 and up.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    // Example: e2 80 a8 gives 0x2000 | 0 | 0x28 = 0x2028, the line separator that AppendQuoted
    // escapes.
    cp = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    return 4;
  }
  return 0;
}

// Appends s as a quoted literal. html governs only '<', '>' and '&'; the other escapes are made
// either way.
void AppendQuoted(std::string& out, std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Holds a reference to the output and views of prefix and step, so all three must outlive it;
// Serialize uses it within a single expression.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, bool indent, std::string_view prefix, std::string_view step)
      : out_(out), indent_(indent), prefix_(prefix), step_(step) {}

  void Write(const J& j, int depth) {
    switch (j.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += j.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(j.template get<int64_t>());
        return;
      // Kept apart from the signed case because values above the int64_t maximum, such as
      // 18446744073709551615, would not survive get<int64_t>().
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(j.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float: {
        double v = j.template get<double>();
        // The finite check comes first because FormatFloat would return "NaN" or "+Inf", which are
        // not JSON.
        out_ += std::isfinite(v) ? FormatFloat(v) : "null";
        return;
      }
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, j.template get_ref<const std::string&>(), true);
        return;
      case nlohmann::json::value_t::binary: {
        // Bytes as an array of numbers, the way nlohmann's own writer shows them.
        out_ += '[';
        bool first = true;
        for (auto b : j.get_binary()) {
          if (!first) out_ += ',';
          first = false;
          out_ += std::to_string(static_cast<unsigned>(b));
        }
        out_ += ']';
        return;
      }
      case nlohmann::json::value_t::array: {
        // Without this early return the indented form would put the closing bracket on a line of
        // its own.
        if (j.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : j) {
          // The comma goes out before the line break, so it ends the previous element's line.
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          Write(e, depth + 1);
        }
        NewLine(depth);
        out_ += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        if (j.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        // Members come in the container's own order: by key for json, by insertion for
        // ordered_json.
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          NewLine(depth + 1);
          AppendQuoted(out_, it.key(), true);
          out_ += indent_ ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        NewLine(depth);
        out_ += '}';
        return;
      }
    }
  }

 private:
  // Does nothing in compact form, which lets Write use the same steps for both layouts. It runs
  // only before elements and closing brackets, so the first line of the text never gets the
  // prefix.
  void NewLine(int depth) {
    if (!indent_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += step_;
  }

  std::string& out_;
  bool indent_;
  std::string_view prefix_, step_;
};

template <typename J>
std::string Serialize(const J& j, bool indent, std::string_view prefix, std::string_view step) {
  std::string out;
  Writer<J>(out, indent, prefix, step).Write(j, 0);
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must print as "0" (or "-0").
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v. Fixed form
  // is used only below 1e21 and from 1e-6 up, so 64 bytes are enough.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7": a two-digit negative exponent loses its leading zero.
    size_t n = out.size();
    // Positive exponents start at 21 here and need no trimming. "1e-10" has '1' where the zero
    // would be, and in "5e-324" the 'e' is not fourth from the end, so both stay whole.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

std::string JsonQuote(std::string_view s, bool html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, html);
  return out;
}

std::string JsonCompact(const nlohmann::json& j) { return Serialize(j, false, "", ""); }
std::string JsonCompact(const nlohmann::ordered_json& j) { return Serialize(j, false, "", ""); }
std::string JsonIndent(const nlohmann::json& j, std::string_view prefix, std::string_view indent) {
  return Serialize(j, true, prefix, indent);
}
std::string JsonIndent(const nlohmann::ordered_json& j, std::string_view prefix,
                       std::string_view indent) {
  return Serialize(j, true, prefix, indent);
}

}  // namespace base

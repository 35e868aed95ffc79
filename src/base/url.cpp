/*
 * Percent-encodes and decodes text for URL paths and queries, and keeps query parameters in a
 * sorted map. One escaping routine and one unescaping routine serve both uses, with a mode that
 * decides which punctuation stays literal and whether "+" stands for a space. ParseQuery splits
 * the raw text first and unescapes the pieces afterwards; Values::Encode does the reverse,
 * escaping each piece before joining.
 */
#include "base/url.h"

namespace base::url {
namespace {

enum class Mode { kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment keeps $ & + : = @ as they are; a query escapes all ten, since "&", "=" and
      // "+" have a meaning there.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A literal "+" becomes %2B in a query, so the two stay distinct when decoded.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as invalid, and substr clamps, so "ab%2" reports "%2".
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      // "%e2" gives 14 << 4 | 2 = 0xE2. The loop's own ++i adds the third step.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {};
  return it->second;
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Add(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  // The map compares with std::less<>, so the lookup needs no std::string; one is built only for a
  // new key.
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Values::Del(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, vals] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      // Works as the test for the first pair because each pair writes at least "=".
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // Tested on the raw text, so an escaped %3B in a key or value is accepted.
    if (pair.find(';') != std::string_view::npos) {
      return Error("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    // Only the first "=" splits: "a=b=c" has the value "b=c".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    // Unescaping after the split keeps %26 and %3D from acting as separators.
    auto key = QueryUnescape(k);
    if (!key) return key.error();
    auto value = QueryUnescape(v);
    if (!value) return value.error();
    values.Add(*key, *value);
  }
  return values;
}

}  // namespace base::url

/*
 * Reads numbers from text with std::from_chars, giving doubles and 64-bit integers. The lenient
 * readers skip leading spaces, take the number at the front, ignore what follows it and fall back
 * to 0, while the strict ones return nothing unless the number fills the whole text. Signs are
 * stripped by hand before from_chars runs, because it refuses a leading '+'. No state is kept
 * between calls.
 */
#include "media/probe/scan.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace salverin::media::probe {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// Reads a float at the start of s; sets *used to the number of characters consumed.
std::optional<double> FloatPrefix(std::string_view s, size_t* used) {
  // The end is measured from s.data(), so *used counts the sign too: "-2.5x" gives -2.5 with 4
  // used. On failure *used is left as it was.
  size_t skip = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    skip = 1;
  }
  // from_chars does not take a sign of its own after ours.
  if (skip < s.size() && (s[skip] == '+' || s[skip] == '-')) return std::nullopt;
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(s.data() + skip, s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc()) return std::nullopt;
  *used = static_cast<size_t>(ptr - s.data());
  return neg ? -v : v;
}

}  // namespace

double ScanFloat(std::string_view text) {
  size_t used = 0;
  return FloatPrefix(SkipSpace(text), &used).value_or(0);
}

int64_t ScanInt(std::string_view text) {
  std::string_view s = SkipSpace(text);
  size_t skip = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    skip = 1;
  }
  if (skip < s.size() && (s[skip] == '+' || s[skip] == '-')) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), v);
  // A value too large for int64_t also ends here and reads as 0, like text without digits.
  if (ec != std::errc()) return 0;
  return neg ? -v : v;
}

double ScanFraction(std::string_view text) {
  std::string_view s = SkipSpace(text);
  size_t used = 0;
  if (auto num = FloatPrefix(s, &used); num && used < s.size() && s[used] == '/') {
    size_t used2 = 0;
    auto den = FloatPrefix(SkipSpace(s.substr(used + 1)), &used2);
    // "30000/1001" gives about 29.97; "1/0" does not return here and reads as 1 through ScanFloat.
    if (den && *den != 0) return *num / *den;
  }
  return ScanFloat(text);
}

std::optional<double> ParseFloatStrict(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  auto v = FloatPrefix(text, &used);
  if (!v || used != text.size() || std::isinf(*v)) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseIntStrict(std::string_view text) {
  size_t skip = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Testing the length first keeps text[skip] in range for "" and for a lone "-".
  if (skip == text.size() || text[skip] == '+' || text[skip] == '-') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data() + skip, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return text[0] == '-' ? -v : v;
}

}  // namespace salverin::media::probe

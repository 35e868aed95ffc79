/*
 * Turns text into an integer or a finite double with std::from_chars, which ignores the locale,
 * and gives nullopt unless the whole text was used.
 */
#include "kavrin/data/hls/numbers.h"

#include <charconv>
#include <cmath>

namespace kavrin::hls {
namespace {

// from_chars takes a leading "-" but not "+".
std::string_view WithoutPlus(std::string_view s) {
  // "+5" becomes "5", while "+-5", "++5" and a lone "+" keep their plus, which from_chars then
  // refuses.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view s) {
  s = WithoutPlus(s);
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses "12x"; ec covers text without a number and values outside int64_t.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<double> ParseNumber(std::string_view s) {
  s = WithoutPlus(s);
  if (s.empty()) return std::nullopt;
  // Only digits, signs, points and exponents: no "inf", "nan" or hexadecimal forms.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!ok) return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The character filter lets "1-2" through, but from_chars stops after the 1 and the end check
  // refuses it.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace kavrin::hls

/*
 * Classifies a code point, using plain range checks for ASCII and an RE2 Unicode class beyond it.
 */
#include "kavrin/services/match/text.h"

#include <re2/re2.h>

#include <string>

namespace kavrin::match {

bool IsLetterOrNumber(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  if (r == kReplacementChar) return false;
  // Static, so the pattern compiles once, on the first call that gets past the ASCII and
  // replacement checks.
  static const RE2 kLetterOrNumber(R"([\p{L}\p{N}])");
  std::string encoded;
  // RE2 matches over encoded text, not code points.
  base::text::AppendRune(encoded, r);
  return RE2::FullMatch(encoded, kLetterOrNumber);
}

}  // namespace kavrin::match

/*
 * Decodes and encodes UTF-8, and builds case mapping, trimming, splitting and counting on top of
 * that. The text loops take one character at a time from DecodeRune and step by the width it
 * returns. A malformed byte comes back as kReplacementChar with width 1, so a loop over non-empty
 * text moves on whatever the input. The ASCII variants work on single bytes and need neither
 * decoding nor a locale.
 */
#include "base/text.h"

#include <errno.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

namespace base::text {
namespace {

// The C.UTF-8 locale carries the full Unicode case tables; without it only ASCII is mapped.
locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process; a failed creation is kept
  // too and not tried again.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kLocale;
}

char32_t MapCase(char32_t r, bool upper) {
  if (r < 0x80) {
    if (upper && r >= 'a' && r <= 'z') return r - 'a' + 'A';
    if (!upper && r >= 'A' && r <= 'Z') return r - 'A' + 'a';
    return r;
  }
  locale_t locale = Utf8Locale();
  if (locale == locale_t{}) return r;
  const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(r), locale)
                              : towlower_l(static_cast<wint_t>(r), locale);
  return static_cast<char32_t>(mapped);
}

std::string MapString(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // The width tells a malformed byte from a kReplacementChar that the text really holds. The bad
    // byte is then copied as it is, so mapping does not alter broken input.
    const bool invalid = r.value == kReplacementChar && r.width == 1;
    if (invalid) {
      out.push_back(s.front());
    } else {
      AppendRune(out, MapCase(r.value, upper));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

// Expects a code point of at most 0x10FFFF and does not check it. For example, 0xE9 takes two
// bytes: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t value;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; above 0xF4
  // every value would exceed 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() < need + 1) return {kReplacementChar, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are no
  // characters in UTF-8 either.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {value, need + 1};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  // A character is at most 4 bytes: try the starts from the nearest one back.
  const size_t limit = s.size() < 4 ? s.size() : 4;
  for (size_t back = 1; back <= limit; ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    // Continuation bytes are skipped until a possible lead byte or the limit is reached.
    if ((b & 0xC0) == 0x80 && back < limit) continue;
    const Rune r = DecodeRune(s.substr(s.size() - back));
    // The character must end exactly at the end of the text. For 'A' followed by 0x80, the decode
    // from 'A' has width 1 and not 2, so the last byte alone is reported as malformed.
    if (r.width == back) return r;
    break;
  }
  return {kReplacementChar, 1};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string ToLower(std::string_view s) { return MapString(s, false); }

std::string ToUpper(std::string_view s) { return MapString(s, true); }

// Bytes from 0x80 up stay untouched, so the length is kept and multi-byte characters remain whole.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Compared in place: the statement translation calls this for nearly every word it reads.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Whole characters matter here: "à" is C3 A0, and its last byte alone must not pass for the
    // space 0xA0.
    const Rune r = DecodeLastRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// The fields are views into s, valid only as long as its bytes. A start of npos means no field is
// open, so runs of spaces yield no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (IsSpace(r.value)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

// Each malformed byte counts as one: a cut-off E2 82 counts as 2.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

// A short write continues with the remainder, and an interrupted one is repeated. Any other error
// drops the rest without telling the caller.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base::text

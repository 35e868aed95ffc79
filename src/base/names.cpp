#include "base/names.h"

#include "base/text.h"

namespace base {
namespace {

constexpr char32_t kEscapeBase = 0xF700;
constexpr char32_t kEscapeFirst = 0xF780;
constexpr char32_t kEscapeLast = 0xF7FF;

bool Escaped(char32_t r) { return r >= kEscapeFirst && r <= kEscapeLast; }

// A stray byte decodes as U+FFFD of width 1; the character U+FFFD itself is 3 bytes wide.
bool Invalid(const base::text::Rune& r) {
  return r.value == base::text::kReplacementChar && r.width == 1;
}

}  // namespace

std::string EscapeName(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    base::text::Rune r = base::text::DecodeRune(bytes);
    if (Invalid(r) || Escaped(r.value)) {
      // One byte at a time: the rest of an escaped character's bytes follow the same way.
      base::text::AppendRune(out, kEscapeBase + static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
      continue;
    }
    out.append(bytes.substr(0, r.width));
    bytes.remove_prefix(r.width);
  }
  return out;
}

std::string UnescapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::text::Rune r = base::text::DecodeRune(text);
    if (Escaped(r.value)) {
      out.push_back(static_cast<char>(r.value - kEscapeBase));
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

bool ValidText(std::string_view text) {
  while (!text.empty()) {
    base::text::Rune r = base::text::DecodeRune(text);
    if (Invalid(r)) return false;
    text.remove_prefix(r.width);
  }
  return true;
}

std::string DisplayName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool last_escaped = false;
  while (!text.empty()) {
    base::text::Rune r = base::text::DecodeRune(text);
    if (Escaped(r.value) || Invalid(r)) {
      // A run of bad bytes reads as one replacement character.
      if (!last_escaped) base::text::AppendRune(out, base::text::kReplacementChar);
      last_escaped = true;
    } else {
      out.append(text.substr(0, r.width));
      last_escaped = false;
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace base

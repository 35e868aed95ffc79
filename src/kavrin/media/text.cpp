/*
 * Trims and splits UTF-8 text at Unicode white space, and changes case, compares and takes path
 * names byte by byte. TrimSpace and Fields both decode through RuneAt and ask SpaceRune, so they
 * agree on what a blank is. The views these two return point into the caller's text, which has to
 * outlive them.
 */
#include "kavrin/media/text.h"

#include <cstdint>

namespace kavrin::media {
namespace {

bool SpaceRune(char32_t r) {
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

// Decodes the rune at s[i]; *len gets its byte length (1 for invalid bytes).
char32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  // The lead byte's high bits give the length, 0 for a byte that can't start a rune. Malformed or
  // cut-off input yields U+FFFD with *len still 1, so callers keep advancing and take the byte as
  // text, not as space.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Drops the length bits of the lead byte: for n = 3 the mask is 0x0F, so E3 80 80 starts as 3
  // and ends as 0x3000.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  *len = n;
  return r;
}

// The byte length of the white-space rune ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Three bytes are enough, as the highest space, U+3000, takes three. The decoded length must
  // equal n, or the rune would not end exactly at end.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t len = 0;
    char32_t r = RuneAt(s, end - n, &len);
    if (len == n && SpaceRune(r)) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    if (!SpaceRune(RuneAt(s, b, &len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that no field is open, so a run of spaces adds no empty field.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 0;
    bool space = SpaceRune(RuneAt(s, i, &len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z stay as they are, which leaves multi-byte UTF-8 intact.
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
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Has to come before the search, since the substr below would give an empty name for "/".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace kavrin::media

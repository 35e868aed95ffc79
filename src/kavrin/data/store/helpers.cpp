/*
 * Looks up row values by column name, prepares search text for LIKE, and brings ids to one
 * spelling. The functions keep no state of their own, and text they cannot normalise or index is
 * answered with a plain result rather than an error.
 */
#include "kavrin/data/store/helpers.h"

#include <cctype>

namespace kavrin::store {

const db::Value* RowView::Find(std::string_view column) const {
  // Both sizes bound the loop, so a row with fewer values than fields is not read past its end; of
  // two columns with the same name the first wins.
  for (size_t i = 0; i < fields_.size() && i < values_.size(); ++i) {
    if (fields_[i].name == column) return &values_[i];
  }
  return nullptr;
}

std::string LikePattern(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, 50%_off becomes 50\%\_off.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

bool TitleIndexServes(std::string_view pattern) {
  size_t chars = 0;
  for (size_t i = 0; i < pattern.size();) {
    auto c = static_cast<unsigned char>(pattern[i]);
    // Text from LikePattern carries a backslash before each wildcard, so this test turns those
    // away as well.
    if (c == '\\') return false;
    // The lead byte gives the length of the character: 0xC3 starts two bytes, while a stray
    // continuation byte such as 0x80 gives 0 and fails.
    size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (w == 0 || i + w > pattern.size()) return false;
    for (size_t k = 1; k < w; ++k) {
      if ((static_cast<unsigned char>(pattern[i + k]) & 0xC0) != 0x80) return false;
    }
    i += w;
    ++chars;
  }
  return chars >= 3;
}

bool IsBadID(const base::Error& err) { return db::HasCode(err, "22P02"); }

// Collects 32 hex digits and then places the hyphens itself, so {ABCD...} and abcd-... end up
// alike; any early return hands back the text as given, braces included.
std::string NormalID(std::string_view id) {
  std::string_view s = id;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '-') {
      // A hyphen may follow any group of four digits, never start or end the id or double up.
      if (hex.empty() || hex.size() % 4 != 0 || i + 1 == s.size() || s[i + 1] == '-') {
        return std::string(id);
      }
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c)) || hex.size() == 32) return std::string(id);
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return std::string(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace kavrin::store

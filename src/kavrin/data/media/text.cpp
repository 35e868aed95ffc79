/*
 * Byte-wise text helpers: a substring test and a capital for the first letter.
 */
#include "kavrin/data/media/text.h"

namespace kavrin::media {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string UpperFirst(std::string_view s) {
  std::string out(s);
  // Only ASCII a to z changes; the first byte of a multi-byte UTF-8 character is left alone.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace kavrin::media

#include "base/uuid.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"

namespace base {
namespace {

std::string Format(std::string bytes) {
  std::string hex = HexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

std::string NewUUID() {
  auto b = RandomBytes(16);
  // The kernel's random source does not fail once the system is up; without it no
  // identifier can be trusted to be unique, so this is not a state to go on from.
  if (!b) std::abort();
  std::string bytes = std::move(*b);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Format(std::move(bytes));
}

Result<std::string> ParseUUID(std::string_view text) {
  std::string_view s = text;
  std::string hex;
  if (s.size() == 36 + 9) {
    if (!text::EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) {
      return Errorf("invalid urn prefix: {}", Quote(s.substr(0, 9)));
    }
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return Error("invalid UUID format");
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Errorf("invalid UUID length: {}", text.size());
  }
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return Error("invalid UUID format");
    }
    hex = std::string(s.substr(0, 8)) + std::string(s.substr(9, 4)) + std::string(s.substr(14, 4)) +
          std::string(s.substr(19, 4)) + std::string(s.substr(24));
  } else {
    hex = std::string(s);
  }
  auto bytes = HexDecode(hex);
  if (!bytes) return Error("invalid UUID format");
  return Format(std::move(*bytes));
}

}  // namespace base

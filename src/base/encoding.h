// Hex and base64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Accepts either case; fails on an odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view text);

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded with "="
  kURL,     // A-Z a-z 0-9 - _, padded with "="
  kRawStd,  // like kStd without padding
  kRawURL,  // like kURL without padding
};

std::string Base64Encode(std::string_view data, Base64 enc = Base64::kStd);
// Fails on characters outside the alphabet, missing or stray padding ("illegal base64 data at
// input byte N"). Line feeds and carriage returns are ignored.
Result<std::string> Base64Decode(std::string_view text, Base64 enc = Base64::kStd);

}  // namespace base

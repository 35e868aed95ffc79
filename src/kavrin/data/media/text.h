// Small text helpers of the media package: the UTF-8 and ASCII helpers of base/text.h plus a few
// of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace kavrin::media {

using base::text::EqualFoldASCII;
using base::text::Fields;
using base::text::ToLowerASCII;
using base::text::ToUpperASCII;
using base::text::TrimSpace;

bool Contains(std::string_view s, std::string_view part);
// The first byte upper-cased.
std::string UpperFirst(std::string_view s);

}  // namespace kavrin::media

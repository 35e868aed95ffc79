// Unicode-aware text helpers for names read from disk: the UTF-8 helpers of base/text.h plus the
// letter and number classes that name matching needs.
#pragma once

#include "base/text.h"

namespace kavrin::match {

using base::text::DecodeLastRune;
using base::text::DecodeRune;
using base::text::Fields;
using base::text::IsSpace;
using base::text::kReplacementChar;
using base::text::Rune;
using base::text::ToLower;
using base::text::ToUpper;
using base::text::TrimSpace;

// A character of the Unicode categories L (letters) or N (numbers).
bool IsLetterOrNumber(char32_t r);

}  // namespace kavrin::match

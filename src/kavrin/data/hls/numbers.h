// Strict number readers for tokens and codec strings: the whole text must be the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrin::hls {

// A decimal integer with an optional sign.
std::optional<int64_t> ParseInteger(std::string_view s);
// A finite decimal number with an optional sign, fraction and exponent.
std::optional<double> ParseNumber(std::string_view s);

}  // namespace kavrin::hls

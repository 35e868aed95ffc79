// Number reading for ffprobe's texts, shared by the probe model and the packet scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace salverin::media::probe {

// The decimal number at the start of the text (leading spaces skipped), as a "%f" field reads
// it; 0 when the text does not begin with one ("N/A", "").
double ScanFloat(std::string_view text);
// The integer at the start of the text, as a "%d" field reads it; 0 when there is none.
int64_t ScanInt(std::string_view text);
// "a/b" as a quotient when both read and b is not 0, else the text as one decimal number.
double ScanFraction(std::string_view text);
// The whole text as a decimal floating-point number, or nothing.
std::optional<double> ParseFloatStrict(std::string_view text);
// The whole text as a base-10 integer, or nothing.
std::optional<int64_t> ParseIntStrict(std::string_view text);

}  // namespace salverin::media::probe

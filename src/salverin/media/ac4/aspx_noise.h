// The A-SPX noise table (512 complex entries, stored in single precision).
#pragma once

#include <span>

namespace salverin::media::ac4 {

std::span<const float> AspxNoiseRe();
std::span<const float> AspxNoiseIm();

}  // namespace salverin::media::ac4

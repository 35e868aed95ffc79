// Rate control of a video encode: at a bit rate, or at a target VMAF score with the bit rate as
// a ceiling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace salverin::media::stream {

// The constant rate factor expected to reach a VMAF score: interpolated between measured points
// (80 gives 32 ... 98 gives 16), the target clamped to 80..98.
int CRFForVMAF(int target_vmaf);

// The rate-control arguments of a video encoder. accel is empty for software; ceiling_kbps is
// the bit rate, or the ceiling when target_vmaf is above 0; qvbr says the accelerator offers
// the QVBR mode.
std::vector<std::string> RateArgsFor(std::string_view accel, int ceiling_kbps, int target_vmaf,
                                     bool qvbr, std::string_view codec);

}  // namespace salverin::media::stream

// Facts about a source picture shared by the planner and the player judge.
#pragma once

#include <string>

#include "kavrin/data/media/info.h"

namespace kavrin::hls {

// "PQ", "HLG" or "SDR" by the picture's colour transfer.
std::string RangeByTransfer(const media::Stream& s);
// The Dolby Vision profile text of a picture: "8.1", "8.4", "8.2", "10.1", "10.4", "10.0", or the
// bare profile number.
std::string DolbyVisionProfile(const media::Stream& s);

}  // namespace kavrin::hls

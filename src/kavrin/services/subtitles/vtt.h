// SRT to WebVTT, line by line, each time a track is served.
#pragma once

#include <string>
#include <string_view>

namespace kavrin::subtitles {

// The WebVTT text of SRT text: the header with the HLS timestamp map, a byte-order mark and
// "\r\n" line ends dropped, "," before the milliseconds of timing lines made ".", font tags
// removed; every other line as it is. No failure.
std::string SRTToVTT(std::string_view srt);

}  // namespace kavrin::subtitles

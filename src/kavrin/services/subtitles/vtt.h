// SRT to WebVTT, line by line, each time a track is served.
#pragma once

#include <string>
#include <string_view>

namespace kavrin::subtitles {

// The WebVTT text of SRT text: the header with the HLS timestamp map, a byte-order mark and
// "\r\n" line ends dropped, "," before the milliseconds of timing lines made ".", timing lines
// of a looser form (hours left out, one-digit fields, "." or ",") written in the full form, other
// lines holding "-->" and control characters but tab and carriage return dropped, font tags
// removed; every other line as it is. No failure; cues, when given, gets the number of timing
// lines written (none: the text holds no subtitle).
std::string SRTToVTT(std::string_view srt, int* cues = nullptr);

}  // namespace kavrin::subtitles

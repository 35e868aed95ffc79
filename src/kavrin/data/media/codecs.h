// Which streams a player can take as they are, which can be copied into HLS segments, and the
// RFC 6381 codec strings of streams and encode targets.
#pragma once

#include <string>
#include <string_view>

#include "kavrin/data/media/info.h"

namespace kavrin::media {

// The bit depth of a video stream, never 0: the recorded one, else guessed from the pixel format.
int VideoBitDepth(const Stream& s);
// The picture can be sent to a player unchanged.
bool VideoPassthrough(const Stream& s);
// An AV1 or VP9 picture can be copied unchanged into HLS segments.
bool VideoCopyable(const Stream& s);
// Dolby Vision with an HDR10-compatible base layer (profiles 7 and 8).
bool DolbyVisionHasHDR10Base(const Stream& s);
// Dolby Vision without an HDR10 base whose colour must be reshaped when converting.
bool DolbyVisionReshape(const Stream& s);
// The codec is one a browser plays inside MP4.
bool AudioPassthrough(std::string_view codec);
bool AudioLossless(const Stream& s);
// An HEVC picture whose tag must be rewritten before players accept it.
bool NeedsHEVCRetag(const Stream& s);
// The whole file plays as it is.
bool DirectPlayable(const Info& info);

// RFC 6381 codec strings; empty for codecs without one.
std::string VideoCodecString(const Stream& s);
std::string HEVCCodecString(bool main10, int level);
int HEVCLevelForHeight(int height);
std::string AV1CodecString(int height, double frame_rate, bool ten_bit);
std::string AudioCodecString(const Stream& s);

}  // namespace kavrin::media

// The ffmpeg command of a live channel's HLS ladder, as the media toolkit's stream package
// gives it: one H.264 rendition per rung with AAC stereo audio, MPEG-TS segments, a rolling
// window of rung playlists and one master playlist, reading the channel from standard input.
#pragma once

#include <string>
#include <vector>

#include "salverin/media/stream/encoder.h"

namespace salverin::media::stream {

// One rendition of the ladder; rung i becomes variant i.
struct Rung {
  int height = 0;       // maximum height; smaller sources are not scaled up
  std::string bitrate;  // ffmpeg notation, passed unchanged
  std::string max;
  std::string buffer;
};

// The ffmpeg arguments (without the program) that turn the transport stream on standard input
// into the ladder in folder: "v<i>_s<n>.ts" segments of seg seconds, "v<i>.m3u8" playlists of
// window segments and the master playlist. Only the encoder's hw and device are read.
std::vector<std::string> LiveArgs(const std::vector<Rung>& rungs, int seg, int window,
                                  const std::string& master, const std::string& folder,
                                  const Encoder& enc);

}  // namespace salverin::media::stream

// The live TV ladder command: one ffmpeg run that reads a channel's MPEG transport stream from its
// standard input and turns it into a live HLS ladder. The video is deinterlaced once (frames
// marked as interlaced only), split into one scaled copy per rung, each encoded as H.264 with the
// rung's bit rate, peak rate and buffer; every variant carries its own stereo AAC copy of the
// first audio track, or no sound at all when the channel has none. The run writes MPEG-TS segments
// "v<variant>_s<n>.ts", a rolling window of variant playlists "v<variant>.m3u8" and one master
// playlist, all into the output folder.
//
// The builder only builds the argument list (without the program name); it never fails and never
// runs anything. The caller creates the folder and writes the stream to the process's input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/stream/encoder.h"

namespace salverin::media::stream {

// One rung of the ladder; rung i (counting from 0) becomes variant i.
struct Rung {
  int height = 0;       // the rung's maximum height; smaller sources are not scaled up
  std::string bitrate;  // target video bit rate in ffmpeg's notation ("3M"), passed unchanged
  std::string max;      // peak video bit rate, passed unchanged
  std::string buffer;   // rate-control buffer size, passed unchanged
  bool operator==(const Rung&) const = default;
};

// The complete argument list of a live ladder with segments of seg seconds, variant playlists
// keeping window segments, and the master playlist named master, written into folder. Only the
// encoder's HW and Device are read. Without audio the variants are video only: the HLS muxer
// refuses a variant map that names an audio stream the input lacks.
std::vector<std::string> LiveArgs(const std::vector<Rung>& rungs, int seg, int window,
                                  const std::string& master, const std::string& folder,
                                  const Encoder& enc, bool audio = true);

// The filter graph of the ladder on the accelerator ("" for software): deinterlace, split, and
// one scaled output "[v<i>]" per rung.
std::string LiveFilter(const std::vector<Rung>& rungs, std::string_view accel);

}  // namespace salverin::media::stream

// The two ffmpeg commands of a spatial-audio run, a pipeline of three processes: a demux that
// copies the video and the object-audio stream out of the source, each as Matroska into a pipe
// of its own; an outside renderer that turns the object audio into 12 channels of PCM; and a
// packaging ffmpeg that joins the copied video with the rendered PCM and writes the same
// fragmented-MP4 HLS run folder as an on-demand segment run, the audio as two FLAC tracks (a
// 7.1 bed and the four height channels).
//
// The builders only build argument lists (without the program name); they never fail. A start
// segment above 0 must lie below the number of boundaries; the callers check it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/stream/vod.h"

namespace salverin::media::stream {

// The rendered PCM between the renderer and the packager: interleaved 32-bit float
// little-endian samples at 48000 Hz, 12 channels without a named layout. Channels 0-7 are the
// bed (FL FR FC LFE SL SR BL BR), 8-11 the heights (FL FR BL BR of a quad layout).
inline constexpr int kSpatialRate = 48000;
inline constexpr int kSpatialChannels = 12;
inline constexpr std::string_view kSpatialSampleFormat = "f32le";

struct SpatialInput {
  std::string path;
  std::string container;           // "mp4" seeks differently
  std::vector<double> boundaries;  // start of every planned segment, in seconds
  double segment_seconds = 0;      // 0 or less: 3 s
  stream::Video video;             // always copied, whatever its encode says
  int audio_index = 0;             // absolute index of the object-audio stream
};

// The filter graph that splits the rendered PCM into the "[bed]" and "[heights]" outputs.
const std::string& SpatialSplitGraph();

// The demux: video to its standard output, object audio to its descriptor 3.
std::vector<std::string> SpatialDemuxArgs(int start, const SpatialInput& in);

// The packager: the copied video on its standard input, the PCM on its descriptor 3 (the first
// sample belongs at `offset` seconds on the video's timeline), progress on its standard output.
std::vector<std::string> SpatialPackageArgs(int start, const std::string& folder, double offset,
                                            const SpatialInput& in);

}  // namespace salverin::media::stream

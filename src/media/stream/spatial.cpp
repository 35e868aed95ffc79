// The demux and packaging commands of a spatial-audio run.
#include "media/stream/spatial.h"

#include <fmt/format.h>

#include "media/ffexec/ffexec.h"

namespace salverin::media::stream {
namespace {

// As for a copied segment run: a copy starts at a keyframe at or before the asked time, so the
// seek lands a little later than the boundary (except in MP4, whose index seeks exactly).
constexpr double kSpatialSeekOffset = 3.0 / 23.0;
constexpr double kSpatialDefaultSegmentSeconds = 3;

void AppendAll(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

std::string BuildSplitGraph() {
  return "[1:a]asplit=2[feeds0][feeds1];"
         "[feeds0]pan=7.1|FL=c0|FR=c1|FC=c2|LFE=c3|SL=c4|SR=c5|BL=c6|BR=c7[bed];"
         "[feeds1]pan=quad|FL=c8|FR=c9|BL=c10|BR=c11[heights]";
}

// Made once, before any command is built; only read afterwards.
const std::string kSplitGraph = BuildSplitGraph();

}  // namespace

const std::string& SpatialSplitGraph() { return kSplitGraph; }

std::vector<std::string> SpatialDemuxArgs(int start, const SpatialInput& in) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  if (start > 0 && static_cast<size_t>(start) < in.boundaries.size()) {
    double t = in.boundaries[static_cast<size_t>(start)];
    AppendAll(args, {"-noaccurate_seek", "-ss",
                     FormatSeconds(in.container == "mp4" ? t : t + kSpatialSeekOffset)});
  }
  // The source is read as a plain local file only, whatever its name looks like.
  AppendAll(args, {"-copyts", "-start_at_zero", "-protocol_whitelist", "file,pipe", "-i",
                   ffexec::InputPath(in.path)});
  AppendAll(args, {"-map", fmt::format("0:{}", in.video.index), "-c", "copy", "-map_chapters", "-1",
                   "-avoid_negative_ts", "disabled", "-f", "matroska", "pipe:1"});
  AppendAll(args, {"-map", fmt::format("0:{}", in.audio_index), "-c", "copy", "-map_chapters", "-1",
                   "-avoid_negative_ts", "disabled", "-f", "matroska", "pipe:3"});
  return args;
}

std::vector<std::string> SpatialPackageArgs(int start, const std::string& folder, double offset,
                                            const SpatialInput& in) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning",       "-nostdin", "-y",
                                   "-progress",    "pipe:1",    "-stats_period", "1"};
  AppendAll(args, {"-copyts", "-f", "matroska", "-i", "pipe:0"});
  // The channel count alone: 12 channels have no named layout, and "-ch_layout 12c" is not
  // parsed by every ffmpeg this runs with.
  AppendAll(args, {"-itsoffset", fmt::format("{:.6f}", offset), "-f",
                   std::string(kSpatialSampleFormat), "-ar", std::to_string(kSpatialRate), "-ac",
                   std::to_string(kSpatialChannels), "-i", "pipe:3"});
  AppendAll(args, {"-filter_complex", kSplitGraph, "-map", "0:v"});
  AppendAll(args, CopyArgs(in.video));
  // FLAC in MP4 is still marked experimental by the ffmpeg of Debian 12, which then refuses to
  // write it; "experimental" also admits what "unofficial" did for a kept Dolby Vision video.
  AppendAll(args, {"-map", "[bed]", "-map", "[heights]", "-c:a", "flac", "-sample_fmt", "s32",
                   "-strict", "experimental", "-avoid_negative_ts", "disabled"});
  AppendAll(args,
            HLSArgs(start, folder,
                    in.segment_seconds > 0 ? in.segment_seconds : kSpatialDefaultSegmentSeconds));
  return args;
}

}  // namespace salverin::media::stream

/*
 * Builds the ffmpeg argument list that turns one live input on standard input into an HLS ladder
 * with one variant per rung. A filter graph deinterlaces once, splits the picture and scales each
 * copy, and its output labels are then mapped to encoders by rung index. The encoder choice
 * decides the device setup, pixel format and codec options together, so these have to change
 * together.
 */
#include "salverin/media/engine/liveladder.h"

#include <fmt/format.h>

#include "base/path.h"
#include "salverin/media/ffexec/ffexec.h"

namespace salverin::media::stream {
namespace {

// For two rungs the software graph is one chain ending in split=2[s0][s1], then a scale chain from
// [s0] to [v0] and one from [s1] to [v1]. LiveArgs maps the [v] labels by the same index.
std::string LiveFilter(const std::vector<Rung>& rungs, const std::string& hw) {
  bool vaapi = hw == "vaapi";
  std::string g = vaapi ? "[0:v:0]format=nv12,hwupload,deinterlace_vaapi=rate=frame:auto=1,split="
                        : "[0:v:0]yadif=deint=interlaced,split=";
  g += std::to_string(rungs.size());
  for (size_t i = 0; i < rungs.size(); i++) g += fmt::format("[s{}]", i);
  std::string format = "format=yuv420p";
  // Here scaling runs in software and frames are uploaded afterwards; with vaapi the upload comes
  // first and scaling runs on the device.
  if (hw == "qsv") format = "format=nv12,hwupload=extra_hw_frames=64";
  if (hw == "nvenc" || hw == "videotoolbox") format = "format=nv12";
  for (size_t i = 0; i < rungs.size(); i++) {
    if (vaapi) {
      g += fmt::format(";[s{}]scale_vaapi=w=-2:h=min(ih\\,{}):format=nv12[v{}]", i, rungs[i].height,
                       i);
    } else {
      // The height is capped at the source's, so a 720-line input stays at 720 on a 1080 rung.
      // Width -2 keeps the aspect ratio with an even number. The comma in min is escaped because a
      // bare one would end the filter.
      g += fmt::format(";[s{}]scale=-2:min(ih\\,{}),{}[v{}]", i, rungs[i].height, format, i);
    }
  }
  return g;
}

}  // namespace

std::vector<std::string> LiveArgs(const std::vector<Rung>& rungs, int seg, int window,
                                  const std::string& master, const std::string& folder,
                                  const Encoder& enc) {
  // The media arrives on standard input, so -nostdin keeps ffmpeg from reading it as key commands.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  if (enc.hw == "qsv") {
    a.insert(a.end(), {"-init_hw_device", enc.device.empty() ? "qsv=hw" : "qsv=hw:" + enc.device,
                       "-filter_hw_device", "hw"});
  } else if (enc.hw == "vaapi") {
    a.insert(a.end(), {"-init_hw_device", "vaapi=va:" + enc.device, "-filter_hw_device", "va"});
  }
  for (auto& s : ffexec::MaxPixelsArgs()) a.push_back(s);
  a.insert(a.end(), {"-fflags", "+genpts+discardcorrupt", "-i", "pipe:0", "-filter_complex",
                     LiveFilter(rungs, enc.hw)});
  std::vector<std::string> variants;
  for (size_t i = 0; i < rungs.size(); i++) {
    // Audio is mapped once per rung because the variant map below pairs output streams by index,
    // as in "v:1,a:1".
    a.insert(a.end(), {"-map", fmt::format("[v{}]", i), "-map", "0:a:0?", fmt::format("-b:v:{}", i),
                       rungs[i].bitrate, fmt::format("-maxrate:v:{}", i), rungs[i].max,
                       fmt::format("-bufsize:v:{}", i), rungs[i].buffer});
    variants.push_back(fmt::format("v:{},a:{}", i, i));
  }
  if (enc.hw == "qsv") {
    a.insert(a.end(), {"-c:v", "h264_qsv"});
  } else if (enc.hw == "nvenc") {
    a.insert(a.end(), {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll"});
  } else if (enc.hw == "vaapi") {
    a.insert(a.end(), {"-c:v", "h264_vaapi"});
  } else if (enc.hw == "videotoolbox") {
    a.insert(a.end(), {"-c:v", "h264_videotoolbox", "-realtime", "1"});
  } else {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency"});
  }
  // HLS segments start on keyframes, so besides the limit of 60 frames between them, keyframes are
  // forced at multiples of seg: with 4, at 0, 4 and 8 seconds. The IDR options make the hardware
  // encoders' forced frames usable as starting points.
  a.insert(a.end(), {"-profile:v", "high", "-g", "60"});
  if (enc.hw == "qsv") a.insert(a.end(), {"-forced_idr", "1"});
  if (enc.hw == "nvenc") a.insert(a.end(), {"-forced-idr", "1", "-no-scenecut", "1"});
  std::string s = std::to_string(seg);
  a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + s + ")", "-c:a", "aac", "-b:a",
                     "160k", "-ac", "2"});
  // Only the last window segments stay listed and older files are deleted. Files are written under
  // a temporary name first, so a client does not fetch half a segment.
  a.insert(a.end(), {"-f", "hls", "-hls_time", s, "-hls_list_size", std::to_string(window),
                     "-hls_flags", "delete_segments+independent_segments+temp_file+omit_endlist",
                     "-hls_segment_type", "mpegts"});
  a.insert(a.end(), {"-var_stream_map", fmt::format("{}", fmt::join(variants, " ")),
                     "-master_pl_name", master});
  // ffmpeg replaces %v with the variant and %d with the segment number, as in v0_s12.ts. The
  // playlist pattern is the output and comes last, after the options that apply to it.
  a.insert(a.end(), {"-hls_segment_filename", base::path::Join({folder, "v%v_s%d.ts"}),
                     base::path::Join({folder, "v%v.m3u8"})});
  return a;
}

}  // namespace salverin::media::stream

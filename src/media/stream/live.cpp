// The live TV ladder's filter graph, encoders and HLS muxer arguments.
#include "media/stream/live.h"

#include <fmt/format.h>

#include "base/path.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::stream {
namespace {

// The pixel format (and, for Quick Sync, the upload) that the encoder of the accelerator takes
// after scaling on the processor.
std::string_view ScaledFormat(std::string_view accel) {
  // The scaled frames are still in system memory, and Quick Sync needs them uploaded as the last
  // step of the chain.
  if (accel == "qsv") return "format=nv12,hwupload=extra_hw_frames=64";
  if (accel == "nvenc" || accel == "videotoolbox") return "format=nv12";
  // Also reached by unknown accelerator names, which fits LiveArgs, where they end up with
  // libx264.
  return "format=yuv420p";
}

}  // namespace

std::string LiveFilter(const std::vector<Rung>& rungs, std::string_view accel) {
  const bool vaapi = accel == "vaapi";
  // VAAPI uploads first, so deinterlacing and scaling both run on the device. The other graphs do
  // this work on the processor.
  std::string g = vaapi ? "[0:v:0]format=nv12,hwupload,deinterlace_vaapi=rate=frame:auto=1,split="
                        : "[0:v:0]yadif=deint=interlaced,split=";
  g += std::to_string(rungs.size());
  for (size_t i = 0; i < rungs.size(); ++i) g += fmt::format("[s{}]", i);
  for (size_t i = 0; i < rungs.size(); ++i) {
    // The comma inside min() is escaped so that the graph parser does not split the filter there.
    if (vaapi) {
      // The lower of source and rung height wins: for a 480 rung, a 576-line source becomes 480
      // and a 360-line one stays 360. A width of -2 keeps the aspect ratio and rounds to an even
      // number.
      g += fmt::format(";[s{}]scale_vaapi=w=-2:h=min(ih\\,{}):format=nv12[v{}]", i, rungs[i].height,
                       i);
    } else {
      g += fmt::format(";[s{}]scale=-2:min(ih\\,{}),{}[v{}]", i, rungs[i].height,
                       ScaledFormat(accel), i);
    }
  }
  return g;
}

std::vector<std::string> LiveArgs(const std::vector<Rung>& rungs, int seg, int window,
                                  const std::string& master, const std::string& folder,
                                  const Encoder& enc, bool audio) {
  const std::string& hw = enc.hw;
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  if (hw == "qsv") {
    // With a device this becomes "qsv=hw:/dev/dri/renderD128"; without one, ffmpeg picks the
    // device itself. The name "hw" is what -filter_hw_device refers to.
    std::string dev = "qsv=hw";
    if (!enc.device.empty()) dev += ":" + enc.device;
    args.insert(args.end(), {"-init_hw_device", dev, "-filter_hw_device", "hw"});
  } else if (hw == "vaapi") {
    args.insert(args.end(),
                {"-init_hw_device", "vaapi=va:" + enc.device, "-filter_hw_device", "va"});
  }
  // ffmpeg applies an option to the next file named, so the pixel limit must come before -i to
  // bind the input.
  auto pixels = ffexec::MaxPixelsArgs();
  args.insert(args.end(), pixels.begin(), pixels.end());
  args.insert(args.end(), {"-fflags", "+genpts+discardcorrupt", "-i", "pipe:0", "-filter_complex",
                           LiveFilter(rungs, hw)});

  std::string variants;
  for (size_t i = 0; i < rungs.size(); ++i) {
    const Rung& r = rungs[i];
    args.insert(args.end(), {"-map", fmt::format("[v{}]", i)});
    // Mapped once per rung, because the HLS muxer does not let two variants share one output
    // stream.
    if (audio) args.insert(args.end(), {"-map", "0:a:0?"});
    args.insert(args.end(), {fmt::format("-b:v:{}", i), r.bitrate, fmt::format("-maxrate:v:{}", i),
                             r.max, fmt::format("-bufsize:v:{}", i), r.buffer});
    if (!variants.empty()) variants += ' ';
    // Two rungs with sound give "v:0,a:0 v:1,a:1". The numbers count output streams per type, so
    // they rely on the -map order above.
    variants += audio ? fmt::format("v:{},a:{}", i, i) : fmt::format("v:{}", i);
  }

  if (hw == "qsv") {
    args.insert(args.end(), {"-c:v", "h264_qsv"});
  } else if (hw == "nvenc") {
    args.insert(args.end(), {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll"});
  } else if (hw == "vaapi") {
    args.insert(args.end(), {"-c:v", "h264_vaapi"});
  } else if (hw == "videotoolbox") {
    args.insert(args.end(), {"-c:v", "h264_videotoolbox", "-realtime", "1"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency"});
  }
  // At 25 frames a second, 60 frames last 2.4 s, so with 2 s segments the forced key frames below
  // come first.
  args.insert(args.end(), {"-profile:v", "high", "-g", "60"});
  // Forced key frames have to be IDR frames for a segment to decode on its own. The two encoders
  // spell the option differently, one with an underscore and one with a hyphen.
  if (hw == "qsv") {
    args.insert(args.end(), {"-forced_idr", "1"});
  } else if (hw == "nvenc") {
    args.insert(args.end(), {"-forced-idr", "1", "-no-scenecut", "1"});
  }

  const std::string seconds = std::to_string(seg);
  // n_forced counts the key frames forced so far, so 2 s segments get them at 0, 2, 4 s and so on.
  // The muxer can cut only at a key frame, hence the same number in -hls_time.
  args.insert(args.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + seconds + ")"});
  if (audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2"});
  // Segments that leave the window are deleted, files are written under a temporary name and then
  // renamed, and the playlist gets no end mark even when the run stops.
  args.insert(args.end(),
              {"-f", "hls", "-hls_time", seconds, "-hls_list_size", std::to_string(window),
               "-hls_flags", "delete_segments+independent_segments+temp_file+omit_endlist",
               "-hls_segment_type", "mpegts"});
  args.insert(args.end(), {"-var_stream_map", variants, "-master_pl_name", master});
  // The muxer fills in %v with the variant and %d with the segment number. The playlist pattern is
  // the output file, so it stays last.
  args.insert(args.end(), {"-hls_segment_filename", base::path::Join({folder, "v%v_s%d.ts"}),
                           base::path::Join({folder, "v%v.m3u8"})});
  return args;
}

}  // namespace salverin::media::stream

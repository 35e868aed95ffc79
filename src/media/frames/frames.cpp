/*
 * Builds ffmpeg argument lists and filter chains for still pictures, frame and audio samples and
 * audio fingerprints, and asks a given ffmpeg whether it can write such fingerprints. The builders
 * start no process; they return a list for the caller to run. Order matters in them, since ffmpeg
 * applies an option to the next input or output named after it: seeking, limits and decoding
 * options go in before InputArgs, while mapping, filters and output format follow it.
 */
#include "media/frames/frames.h"

#include <fmt/format.h>

#include <sstream>

#include "base/process.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::frames {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

std::string Seconds(double s) { return fmt::format("{:.3f}", s); }

std::vector<std::string> StillArgs(const StillRequest& r) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel",       "error",
                                "-nostdin",     "-max_error_rate", "1"};
  // -skip_frame nokey decodes keyframes alone, and -noaccurate_seek keeps the one the seek lands
  // on instead of discarding pictures up to the time asked.
  if (r.keyframes_only) Append(a, {"-noaccurate_seek", "-skip_frame", "nokey"});
  if (r.one_thread) Append(a, {"-threads", "1"});
  if (r.at_s > 0 || r.always_seek) Append(a, {"-ss", Seconds(r.at_s)});
  Append(a, ffexec::MaxPixelsArgs());
  Append(a, ffexec::InputArgs(r.path));
  Append(a, {"-map", "0:v:0", "-frames:v", "1", "-vf", Join(r.filter_chain, ",")});
  // The keyframe an inexact seek lands on lies before the time asked, and ffmpeg's frame-rate
  // keeping drops a picture that early: the grab would come back empty whenever the keyframe is
  // more than half a second back, and be made again by a full decode.
  if (r.keyframes_only) Append(a, {"-fps_mode", "passthrough"});
  Append(a, {"-c:v", "mjpeg", "-q:v", std::to_string(r.quality), "-f", "image2", "pipe:1"});
  return a;
}

std::vector<std::string> ToneMap(bool simd) {
  if (simd) {
    return {std::string("tonemapx=tonemap=") + "bt2390" +
            ":peak=100:t=bt709:m=bt709:p=bt709:r=tv:format=yuv420p"};
  }
  // BT.709's transfer ends in 16-bit RGB, which clips the negative components of colours beyond
  // BT.709's gamut to 0 on every processor before the matrix (see media/stream/video.cpp).
  return {"zscale=t=linear:npl=100", "format=gbrpf32le",
          "zscale=p=bt709",          std::string("tonemap=tonemap=") + "mobius" + ":desat=0",
          "zscale=t=bt709",          "format=gbrp16le",
          "zscale=m=bt709:r=tv"};
}

// Escapes twice because ffmpeg unescapes twice, first in the graph parser and then in the filter's
// option parser; the option layer therefore goes on first here. a:b becomes a\:b and then a\\:b,
// while a comma needs the graph layer alone and becomes \, in one step.
std::string FilterValue(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == ':') value += '\\';
    value += c;
  }
  std::string graph;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

// The table is applied to 16-bit RGB, so to_rgb must lead there from the source's format. The last
// filter turns the result into limited-range BT.709 video.
std::vector<std::string> TableToneMap(std::string_view table, std::string_view to_rgb) {
  return {std::string(to_rgb), "format=gbrp16le",
          "lut3d=file=" + FilterValue(table) + ":interp=tetrahedral",
          "zscale=tin=bt709:pin=bt709:t=bt709:p=bt709:m=bt709:r=tv"};
}

std::vector<std::string> Filters(int width, const std::optional<crop::Rect>& crop, bool tone_map,
                                 bool simd) {
  std::vector<std::string> f;
  // Cropping first means the rectangle applies to the unscaled picture. With width 320 and tone
  // mapping, a scale to 640, the tone map and a scale to 320 follow; -2 derives an even height
  // from the aspect ratio.
  if (crop) f.push_back(crop->Filter());
  if (tone_map) {
    // Shrink first: tone mapping is the costly step.
    f.push_back(fmt::format("scale={}:-2", 2 * width));
    Append(f, ToneMap(simd));
  }
  f.push_back(fmt::format("scale={}:-2:flags=bilinear", width));
  f.push_back("format=yuvj420p");
  return f;
}

std::vector<std::string> SampleArgs(const SampleRequest& r) {
  std::vector<std::string> a = {"-nostdin", "-hide_banner",    "-loglevel",
                                "error",    "-max_error_rate", "1"};
  if (!r.vaapi_device.empty()) Append(a, {"-hwaccel", "vaapi", "-hwaccel_device", r.vaapi_device});
  Append(a, ffexec::MaxPixelsArgs());
  Append(a, {"-ss", Seconds(r.start_s), "-t", Seconds(r.length_s)});
  Append(a, ffexec::InputArgs(r.path));
  // Raw video carries no frame headers, so a reader must cut the stream by size: width times
  // height times 3 bytes, which is 1728 for 32x18.
  Append(a, {"-map", "0:v:0", "-vf",
             fmt::format("fps={},scale={}:{}:flags=fast_bilinear,format=rgb24", r.fps, r.width,
                         r.height),
             "-f", "rawvideo", "pipe:1"});
  // A second output of the same run, written to a file because standard output carries the
  // pictures. Without -y an existing file would fail the run, as -nostdin leaves nobody to confirm
  // overwriting.
  if (r.audio_stream) {
    Append(a, {"-map", fmt::format("0:{}", *r.audio_stream), "-ac", "1", "-ar",
               std::to_string(r.sample_rate), "-f", "s16le", "-y", r.audio_out});
  }
  return a;
}

std::vector<std::string> FingerprintArgs(std::string_view path, std::string_view stream, int rate,
                                         double start_s, double length_s) {
  std::vector<std::string> a = {"-nostdin", "-hide_banner",    "-loglevel",
                                "error",    "-max_error_rate", "1"};
  if (start_s > 0) Append(a, {"-ss", Seconds(start_s)});
  Append(a, {"-t", Seconds(length_s)});
  Append(a, ffexec::InputArgs(path));
  Append(a, {"-map", std::string(stream), "-vn", "-sn", "-dn", "-ac", "1", "-ar",
             std::to_string(rate), "-f", "chromaprint", "-fp_format", "raw", "pipe:1"});
  return a;
}

bool ListsChromaprint(std::string_view muxers) {
  std::istringstream in{std::string(muxers)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, second;
    // Compares the whole second word, the muxer's name after its flags, as in "E chromaprint", so
    // a mention in another muxer's description does not count.
    if (fields >> first >> second && second == "chromaprint") return true;
  }
  return false;
}

bool HasChromaprint(const base::Context& ctx, const std::string& ffmpeg) {
  if (ffmpeg.empty()) return false;
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hide_banner", "-muxers"}});
  if (!out || !out->status.Success()) return false;
  return ListsChromaprint(out->out);
}

}  // namespace salverin::media::frames

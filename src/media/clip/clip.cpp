#include "media/clip/clip.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "media/ffexec/ffexec.h"
#include "media/frames/frames.h"

namespace salverin::media::clip {

namespace {

constexpr std::array<std::string_view, 7> kKnownMatrices = {
    "bt709", "smpte170m", "bt470bg", "smpte240m", "fcc", "bt2020nc", "bt2020c"};

std::string S(double v) { return fmt::format("{:.3f}", v); }

void Append(std::vector<std::string>& to, std::initializer_list<std::string> more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

// The HDR picture brought to SDR. With the film's table and without the vectorised filter, the
// playback streams' one pass: 16-bit RGB of the PQ-coded colours, the table (BT.709 colours
// for a display of gamma 2.4), then BT.709's matrix; else the filters of stills.
std::string ToneMapChain(const RenderInput& in, bool simd) {
  if (simd || in.tone_table.empty()) return Join(frames::ToneMap(simd));
  return Join(frames::TableToneMap(in.tone_table, "zscale=m=gbr:r=full"));
}

std::string VideoGraph(const RenderInput& in, bool simd) {
  const bool known_matrix =
      std::find(kKnownMatrices.begin(), kKnownMatrices.end(), in.matrix) != kKnownMatrices.end();
  std::string g;
  for (size_t i = 0; i < in.excerpts.size(); ++i) {
    const Excerpt& e = in.excerpts[i];
    std::string chain;
    if (known_matrix) chain += "setparams=colorspace=" + in.matrix + ",";
    chain += "fps=24";
    if (e.crop) {
      chain +=
          fmt::format(",crop={}:{}:{}:{}", e.crop->width, e.crop->height, e.crop->x, e.crop->y);
    }
    chain +=
        fmt::format(",scale={}:{}:force_original_aspect_ratio=increase:flags=bicubic,crop={}:{}",
                    in.width, in.height, in.width, in.height);
    if (in.hdr) chain += "," + ToneMapChain(in, simd);
    chain += ",format=yuv420p,setsar=1";
    g += fmt::format("[{}:v:0]{},trim=duration={},setpts=PTS-STARTPTS,fps=24[v{}];", i, chain,
                     S(e.duration_s), i);
  }
  const double first = in.excerpts.empty() ? 0 : in.excerpts[0].duration_s;
  const double fade = first < 2.5 ? 0.3 : 0.6;
  double acc = first;
  std::string cur = "v0";
  for (size_t i = 1; i < in.excerpts.size(); ++i) {
    std::string next = fmt::format("x{}", i);
    g += fmt::format("[{}][v{}]xfade=transition=fade:duration={}:offset={}[{}];", cur, i, S(fade),
                     S(acc - fade), next);
    cur = next;
    acc += in.excerpts[i].duration_s - fade;
  }
  g += fmt::format("[{}]fade=t=in:st=0:d=0.4,fade=t=out:st={}:d=0.5[out]", cur, S(acc - 0.5));
  return g;
}

std::string AudioGraph(const RenderInput& in) {
  if (!in.audio || in.excerpts.size() != 1) return "";
  const double d = in.excerpts[0].duration_s;
  const double out = std::min(1.5, d / 4);
  return fmt::format(
      "[0:{}]aformat=channel_layouts=stereo,atrim=duration={},asetpts=PTS-STARTPTS,loudnorm=I=-27:"
      "TP=-2:LRA=11,aresample=48000,afade=t=in:st=0:d=0.5,afade=t=out:st={}:d={}[aout]",
      *in.audio, S(d), S(d - out), S(out));
}

void AudioOptions(std::vector<std::string>& a, bool has_audio, const std::string& label) {
  if (!has_audio) {
    a.push_back("-an");
    return;
  }
  Append(a, {"-map", label, "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000"});
}

void Container(std::vector<std::string>& a) {
  Append(a, {"-sn", "-dn", "-map_metadata", "-1", "-movflags", "+faststart"});
}

void H264VAAPI(std::vector<std::string>& a) {
  Append(a,
         {"-c:v", "h264_vaapi", "-profile:v", "high", "-rc_mode", "CQP", "-qp", "24", "-g", "48"});
}

}  // namespace

std::vector<std::string> RenderArgs(const std::string& render_device,
                                    const std::string& decode_device, bool hevc, bool simd,
                                    const std::vector<std::string>& outputs,
                                    const RenderInput& in) {
  std::vector<std::string> a = {"-progress",       "pipe:1",    "-nostats", "-nostdin",
                                "-hide_banner",    "-loglevel", "error",    "-y",
                                "-max_error_rate", "1"};
  if (!render_device.empty()) Append(a, {"-vaapi_device", render_device});
  for (const auto& e : in.excerpts) {
    if (!render_device.empty() && !decode_device.empty()) {
      Append(a, {"-hwaccel", "vaapi", "-hwaccel_device", decode_device});
    }
    const auto max_pixels = ffexec::MaxPixelsArgs();
    a.insert(a.end(), max_pixels.begin(), max_pixels.end());
    Append(a, {"-reinit_filter:v", "0", "-ss", S(e.start_s), "-t", S(e.duration_s + 0.5)});
    const auto input = ffexec::InputArgs(in.path);
    a.insert(a.end(), input.begin(), input.end());
  }

  const std::string video = VideoGraph(in, simd);
  const std::string audio = AudioGraph(in);
  const bool has_audio = !audio.empty();
  auto output = [&](size_t i) {
    if (i < outputs.size()) a.push_back(outputs[i]);
  };

  if (render_device.empty()) {
    Append(a, {"-filter_complex", has_audio ? video + ";" + audio : video, "-map", "[out]"});
    AudioOptions(a, has_audio, "[aout]");
    Container(a);
    Append(a, {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-profile:v", "main",
               "-level", "4.0", "-pix_fmt", "yuv420p"});
    output(0);
    return a;
  }
  if (!hevc || outputs.size() < 2) {
    std::string graph = video + ";[out]format=nv12,hwupload[hw2]";
    if (has_audio) graph += ";" + audio;
    Append(a, {"-filter_complex", graph, "-map", "[hw2]"});
    AudioOptions(a, has_audio, "[aout]");
    Container(a);
    H264VAAPI(a);
    output(0);
    return a;
  }
  std::string graph = video +
                      ";[out]split=2[o1][o2];[o1]format=nv12,hwupload[hw1];[o2]format=nv12,"
                      "hwupload[hw2]";
  if (has_audio) graph += ";" + audio + ";[aout]asplit=2[a1][a2]";
  Append(a, {"-filter_complex", graph, "-map", "[hw1]"});
  AudioOptions(a, has_audio, "[a1]");
  Container(a);
  Append(a, {"-c:v", "hevc_vaapi", "-profile:v", "main", "-rc_mode", "CQP", "-qp", "26", "-g", "48",
             "-tag:v", "hvc1"});
  output(1);
  Append(a, {"-map", "[hw2]"});
  AudioOptions(a, has_audio, "[a2]");
  Container(a);
  H264VAAPI(a);
  output(0);
  return a;
}

}  // namespace salverin::media::clip

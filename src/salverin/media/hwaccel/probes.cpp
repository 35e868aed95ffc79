// The test commands: encoder tests, decode samples, decoder tests and the tonemapx check.
#include "salverin/media/hwaccel/probes.h"

#include <array>
#include <functional>
#include <mutex>
#include <utility>

#include "base/path.h"
#include "base/process.h"

namespace salverin::media::hwaccel::internal {
namespace {

// Joined to the accelerator's name to form the encoder, as in "hevc_vaapi", so these must be
// spelled as in ffmpeg's hardware encoder names.
constexpr std::array<std::string_view, 3> kEncoderCodecs = {"h264", "hevc", "av1"};
// Each name is also a key into Samples, so a codec added here needs a row in SampleTable or it is
// skipped.
constexpr std::array<std::string_view, 5> kDecoderCodecs = {"h264", "hevc", "av1", "mpeg2video",
                                                            "vp9"};

struct SampleEncoders {
  std::string_view codec;
  std::vector<std::string_view> encoders;
};

// Software encoders for the sample clips, in order of preference: for av1, libaom-av1 is tried
// only when libsvtav1 fails.
const std::vector<SampleEncoders>& SampleTable() {
  static const std::vector<SampleEncoders> kTable = {
      {"h264", {"libx264"}},          {"hevc", {"libx265"}},   {"av1", {"libsvtav1", "libaom-av1"}},
      {"mpeg2video", {"mpeg2video"}}, {"vp9", {"libvpx-vp9"}},
  };
  return kTable;
}

// For log lines only: arguments are not quoted, while the process itself gets the vector.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string VAAPIOrDefault(std::string_view device) {
  return std::string(device.empty() ? kDefaultVAAPIDevice : device);
}

// Guards samples_hook, which is set and read through the two functions near the end of this
// namespace.
std::mutex hook_mu;
std::function<void(const Samples&)> samples_hook;

}  // namespace

// Runs one command under a time limit of its own within ctx. On success it returns standard output
// followed by the kept tail of standard error. A non-zero exit becomes an error with the same
// combined text as its payload, which OutputOf takes out again for the logs.
base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args,
                              std::chrono::nanoseconds timeout) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
  auto out = base::Run(bounded, base::Command{.program = program, .args = args});
  cancel();
  // A command that gave no result at all has no output to attach, so OutputOf returns an empty
  // string for this error.
  if (!out) return std::unexpected(out.error());
  std::string combined = out->out + out->err_tail;
  if (!out->status.Success()) {
    std::string msg = out->status.String();
    if (auto err = bounded.Err()) msg += ": " + err->Message();
    return base::Error::WithPayload(std::move(msg), FailedOutput{std::move(combined)});
  }
  return combined;
}

std::string OutputOf(const base::Error& err) {
  if (const auto* f = base::As<FailedOutput>(err)) return f->output;
  return "";
}

Logger Or(const Logger& log) { return log ? log : ffexec::DefaultLogger(); }

std::string JoinCodecs(const std::vector<std::string>& codecs) {
  std::string out;
  for (const auto& c : codecs) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// Builds a trial encode of one second of generated black video, a single frame at this rate, with
// the result thrown away by the null muxer. Only whether ffmpeg succeeds matters.
std::vector<std::string> ProbeArgsFormat(std::string_view accel, std::string_view encoder,
                                         std::string_view pix_fmt, std::string_view vaapi_device) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-t", "1"};
  if (accel == "vaapi") {
    args.insert(args.end(), {"-vaapi_device", VAAPIOrDefault(vaapi_device)});
  }
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=32x32:r=1", "-an"});
  // VAAPI encoders take frames in GPU memory, so the generated frame is converted and then
  // uploaded. With "p010" the filter is "format=p010,hwupload"; without a format it is nv12.
  if (accel == "vaapi") {
    std::string fmt = pix_fmt.empty() ? "nv12" : std::string(pix_fmt);
    // For the other accelerators the format filter appears only on request, and ffmpeg otherwise
    // picks a format that the encoder accepts.
    args.insert(args.end(), {"-vf", "format=" + fmt + ",hwupload"});
  } else if (!pix_fmt.empty()) {
    args.insert(args.end(), {"-vf", "format=" + std::string(pix_fmt)});
  }
  args.insert(args.end(), {"-c:v", std::string(encoder), "-f", "null", "-"});
  return args;
}

// True when the trial encode exits successfully. An encoder missing from this ffmpeg, absent
// hardware and a timeout all give false, and only the debug log tells them apart.
bool TestEncoderFormat(const base::Context& ctx, const std::string& ffmpeg, std::string_view accel,
                       std::string_view encoder, const Logger& log, std::string_view pix_fmt,
                       std::string_view vaapi_device) {
  auto args = ProbeArgsFormat(accel, encoder, pix_fmt, vaapi_device);
  log(base::log::Level::kDebug, "ffmpeg command", {{"bin", ffmpeg}, {"args", JoinArgs(args)}});
  auto out = Run(ctx, ffmpeg, args);
  if (out) return true;
  log(base::log::Level::kDebug, "encoder probe failed",
      {{"encoder", encoder}, {"error", out.error()}, {"stderr", OutputOf(out.error())}});
  return false;
}

std::vector<std::string> ProbeEncoders(const base::Context& ctx, const std::string& ffmpeg,
                                       std::string_view accel, const Logger& log,
                                       std::string_view vaapi_device) {
  std::vector<std::string> found;
  for (auto codec : kEncoderCodecs) {
    std::string encoder = std::string(codec) + "_" + std::string(accel);
    // The empty pixel format asks for the plain test; 10-bit input is a separate call to
    // TestEncoderFormat.
    if (TestEncoderFormat(ctx, ffmpeg, accel, encoder, log, "", vaapi_device)) {
      found.emplace_back(codec);
    }
  }
  return found;
}

// Encodes one second of test pattern per codec into dir and maps the codec to its file. The clips
// come from software encoders, so a later decoder test does not depend on the hardware being able
// to encode. A codec whose encoders all fail has no entry. The caller owns dir and must keep it
// until the decoder tests are done.
Samples MakeDecodeSamples(const base::Context& ctx, const std::string& ffmpeg,
                          const std::string& dir, const Logger& log) {
  Samples samples;
  for (const auto& row : SampleTable()) {
    // Each encoder tried for a codec writes to this same path; "-y" lets the next one overwrite
    // what a failed attempt left.
    std::string out_path = base::path::Join({dir, std::string(row.codec) + ".mkv"});
    for (auto encoder : row.encoders) {
      std::vector<std::string> args = {
          "-y",       "-hide_banner", "-loglevel", "error",
          "-f",       "lavfi",        "-i",        "testsrc=duration=1:size=320x240:rate=10",
          "-pix_fmt", "yuv420p",      "-c:v",      std::string(encoder),
          out_path};
      auto out = Run(ctx, ffmpeg, args);
      if (out) {
        samples[std::string(row.codec)] = out_path;
        break;
      }
      log(base::log::Level::kDebug, "decode sample encode failed",
          {{"codec", row.codec},
           {"encoder", encoder},
           {"error", out.error()},
           {"stderr", OutputOf(out.error())}});
    }
  }
  return samples;
}

// A table is needed because the names are not always codec plus "_qsv": mpeg2video maps to
// mpeg2_qsv. An unknown codec gives an empty view, and the caller then leaves the decoder choice
// to ffmpeg.
std::string_view QSVDecoder(std::string_view codec) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"h264", "h264_qsv"},        {"hevc", "hevc_qsv"}, {"av1", "av1_qsv"},
      {"mpeg2video", "mpeg2_qsv"}, {"vp9", "vp9_qsv"},   {"vc1", "vc1_qsv"},
  };
  auto it = kTable.find(codec);
  return it == kTable.end() ? std::string_view() : it->second;
}

// The acceleration options must stand before "-i" to apply to the input; there "-c:v" names the
// decoder, not an encoder.
std::vector<std::string> DecoderProbeArgs(std::string_view accel, std::string_view codec,
                                          std::string_view sample, std::string_view vaapi_device) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  if (accel == "qsv") {
    args.insert(args.end(), {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"});
    if (auto dec = QSVDecoder(codec); !dec.empty()) {
      args.insert(args.end(), {"-c:v", std::string(dec)});
    }
  } else if (accel == "nvenc") {
    // The accelerator is called nvenc after its encoders, but ffmpeg's decoding method for the
    // same hardware is cuda.
    args.insert(args.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
  } else if (accel == "vaapi") {
    args.insert(args.end(), {"-hwaccel", "vaapi", "-hwaccel_device", VAAPIOrDefault(vaapi_device),
                             "-hwaccel_output_format", "vaapi"});
  } else if (accel == "videotoolbox") {
    args.insert(args.end(),
                {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"});
  }
  // hwdownload accepts only frames in GPU memory. If ffmpeg quietly falls back to software
  // decoding, the filter fails and so does the test; without it the fallback would pass as
  // hardware support.
  args.insert(args.end(),
              {"-i", std::string(sample), "-vf", "hwdownload,format=nv12", "-f", "null", "-"});
  return args;
}

// Decodes the sample once and goes by success alone; the decoded pictures are not compared with
// anything.
bool TestDecoder(const base::Context& ctx, const std::string& ffmpeg, std::string_view accel,
                 std::string_view codec, const Logger& log, std::string_view sample,
                 std::string_view vaapi_device) {
  auto args = DecoderProbeArgs(accel, codec, sample, vaapi_device);
  log(base::log::Level::kDebug, "ffmpeg command", {{"bin", ffmpeg}, {"args", JoinArgs(args)}});
  auto out = Run(ctx, ffmpeg, args);
  if (out) return true;
  log(base::log::Level::kDebug, "decoder probe failed",
      {{"accel", accel},
       {"codec", codec},
       {"error", out.error()},
       {"stderr", OutputOf(out.error())}});
  return false;
}

std::vector<std::string> ProbeDecoders(const base::Context& ctx, const std::string& ffmpeg,
                                       std::string_view accel, const Samples& samples,
                                       const Logger& log, std::string_view vaapi_device) {
  std::vector<std::string> found;
  for (auto codec : kDecoderCodecs) {
    auto it = samples.find(std::string(codec));
    // Without a clip there is nothing to test, so the codec is not reported even where the
    // hardware could decode it. A short decoder list can therefore come from missing software
    // encoders.
    if (it == samples.end()) continue;
    if (TestDecoder(ctx, ffmpeg, accel, codec, log, it->second, vaapi_device)) {
      found.emplace_back(codec);
    }
  }
  return found;
}

// The hook is process-wide and stays until replaced; an empty function removes it.
void SetSamplesHookForTesting(std::function<void(const Samples&)> hook) {
  std::lock_guard lock(hook_mu);
  samples_hook = std::move(hook);
}

void CallSamplesHook(const Samples& samples) {
  std::function<void(const Samples&)> hook;
  {
    std::lock_guard lock(hook_mu);
    // Copied under the lock and called after its release, so a hook may itself call
    // SetSamplesHookForTesting without blocking on this mutex.
    hook = samples_hook;
  }
  if (hook) hook(samples);
}

}  // namespace salverin::media::hwaccel::internal

namespace salverin::media::hwaccel {

bool ToneMapSIMD(const base::Context& ctx, const std::string& ffmpeg) {
  auto out = internal::Run(ctx, ffmpeg, {"-hide_banner", "-filters"});
  // The spaces on both sides make this a whole-word match in the filter table, so a longer name
  // that merely contains "tonemapx" does not count. A listing that fails or times out gives false.
  return out && out->find(" tonemapx ") != std::string::npos;
}

}  // namespace salverin::media::hwaccel

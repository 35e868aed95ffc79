// The test commands: encoder tests, decode samples, decoder tests and the tonemapx check.
#include "media/hwaccel/probes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cpus.h"
#include "base/path.h"
#include "base/process.h"
#include "base/tasks.h"

namespace salverin::media::hwaccel::internal {
namespace {

// ProbeEncoders reports codecs in this order, because it gathers results by index and not by the
// time each test ends.
constexpr std::array<std::string_view, 3> kEncoderCodecs = {"h264", "hevc", "av1"};
// Each name must equal a codec key in SampleTable, since ProbeDecoders looks samples up by it and
// skips a codec that has none.
constexpr std::array<std::string_view, 5> kDecoderCodecs = {"h264", "hevc", "av1", "mpeg2video",
                                                            "vp9"};

// The encoders are tried from left to right until one works, so the preferred one stands first.
// For "av1", libaom-av1 runs only after libsvtav1 has failed.
struct SampleEncoders {
  std::string_view codec;
  std::vector<std::string_view> encoders;
};

const std::vector<SampleEncoders>& SampleTable() {
  static const std::vector<SampleEncoders> kTable = {
      {"h264", {"libx264"}},          {"hevc", {"libx265"}},   {"av1", {"libsvtav1", "libaom-av1"}},
      {"mpeg2video", {"mpeg2video"}}, {"vp9", {"libvpx-vp9"}},
  };
  return kTable;
}

// The result is for log text only. Commands get their arguments as a list, so nothing is quoted
// here.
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

// The slots a context carries, by the type it is looked up by.
using SharedSlots = std::shared_ptr<Slots>;

// Holds one slot until it goes out of scope.
class SlotHold {
 public:
  // Takes over a slot that Acquire has already granted; it does not acquire one itself. A null
  // pointer means the context carries no limit, and then nothing is released.
  explicit SlotHold(Slots* slots) : slots_(slots) {}
  // A copy would release the same slot twice and raise the limit for good.
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (slots_ != nullptr) slots_->Release();
  }

 private:
  Slots* slots_;
};

}  // namespace

// The value is set before the future is handed out, so a caller that waits on it gets the samples
// at once.
PendingSamples Ready(Samples samples) {
  std::promise<Samples> made;
  made.set_value(std::move(samples));
  return made.get_future().share();
}

// The condition variable knows nothing of the context, so a cancel callback has to wake the
// waiters. The callback takes mu_ before notifying; otherwise the wake-up could fall between a
// waiter's check and its sleep and be lost. The registration is declared before lock, so it is
// destroyed only after mu_ has been released.
bool Slots::Acquire(const base::Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  // Cancellation wins even when a slot is free. free_ is untouched on this path, so a caller that
  // gets false must not call Release.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

// The clamp runs on the unsigned count before the cast: 4 cores give 4 slots, 16 give 8, and the
// result is at least 1, so a command can always get its turn.
int DefaultSlots() { return static_cast<int>(std::clamp<size_t>(base::UsableCPUs(), 1, 8)); }

// The outermost caller decides: a nested call keeps the slots already carried and ignores its own
// count. The context holds a shared pointer, so contexts derived from it draw on one counter. A
// negative count gets the default as well.
base::Context WithSlots(const base::Context& ctx, int count) {
  if (ctx.Value<SharedSlots>() != nullptr) return ctx;
  return base::WithValue(ctx, std::make_shared<Slots>(count > 0 ? count : DefaultSlots()));
}

// A single function runs on the caller's thread. The probes pass lambdas that refer to their own
// local variables, so this must not return before the last of them has ended.
void Together(std::vector<std::function<void()>> fns) {
  if (fns.size() == 1) {
    fns.front()();
    return;
  }
  base::Tasks tasks;
  for (auto& fn : fns) tasks.Go(std::move(fn));
  tasks.Wait();
}

// The slot is taken before the timeout context is made, so time spent queueing does not shorten
// the command's own run. The raw pointer stays valid during the call because ctx keeps the shared
// pointer behind it.
base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args,
                              std::chrono::nanoseconds timeout) {
  Slots* slots = nullptr;
  if (const auto* carried = ctx.Value<SharedSlots>()) slots = carried->get();
  if (slots != nullptr && !slots->Acquire(ctx)) return std::unexpected(*ctx.Err());
  // Declared only after Acquire has succeeded, so the early return above gives back no slot, while
  // the returns below all do.
  SlotHold hold(slots);
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout);
  auto out = base::Run(bounded, base::Command{.program = program, .args = args});
  cancel();
  // This error carries no FailedOutput, so OutputOf gives an empty string for it.
  if (!out) return std::unexpected(out.error());
  std::string combined = out->out + out->err_tail;
  if (!out->status.Success()) {
    std::string msg = out->status.String();
    if (auto err = bounded.Err()) msg += ": " + err->Message();
    // The output travels as the error's payload, which keeps the message short and still lets a
    // probe log what the command printed.
    return base::Error::WithPayload(std::move(msg), FailedOutput{std::move(combined)});
  }
  return combined;
}

// Also empty when the command ran and failed without printing anything.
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

// Options ahead of "-i" apply to the input, so their order matters. One second at one frame per
// second makes a single frame. VAAPI encoders take device surfaces, so that branch always has an
// upload filter: with an empty pix_fmt it is "format=nv12,hwupload". Other accelerators get a
// filter only when pix_fmt is given.
std::vector<std::string> ProbeArgsFormat(std::string_view accel, std::string_view encoder,
                                         std::string_view pix_fmt, std::string_view vaapi_device) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-t", "1"};
  if (accel == "vaapi") {
    args.insert(args.end(), {"-vaapi_device", VAAPIOrDefault(vaapi_device)});
  }
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=32x32:r=1", "-an"});
  if (accel == "vaapi") {
    std::string fmt = pix_fmt.empty() ? "nv12" : std::string(pix_fmt);
    args.insert(args.end(), {"-vf", "format=" + fmt + ",hwupload"});
  } else if (!pix_fmt.empty()) {
    args.insert(args.end(), {"-vf", "format=" + std::string(pix_fmt)});
  }
  // The null muxer discards the encoded frame; only the exit status counts.
  args.insert(args.end(), {"-c:v", std::string(encoder), "-f", "null", "-"});
  return args;
}

// Any failure of Run counts as not supported, including a timeout, a cancelled context or a
// program that cannot start; the debug log tells them apart. log is called as given, so replace an
// empty one through Or first.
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
  // Each test writes only its own element. Separate bools in an array can be written from several
  // threads without a lock, which the packed bits of a std::vector<bool> could not.
  std::array<bool, kEncoderCodecs.size()> passed{};
  std::vector<std::function<void()>> tests;
  for (size_t i = 0; i < kEncoderCodecs.size(); ++i) {
    // i is captured by value because the loop moves on before the test runs. accel doubles as the
    // encoder's suffix: "hevc" and "nvenc" give "hevc_nvenc".
    tests.emplace_back([&, i] {
      std::string encoder = std::string(kEncoderCodecs[i]) + "_" + std::string(accel);
      passed[i] = TestEncoderFormat(ctx, ffmpeg, accel, encoder, log, "", vaapi_device);
    });
  }
  Together(std::move(tests));
  std::vector<std::string> found;
  for (size_t i = 0; i < kEncoderCodecs.size(); ++i) {
    if (passed[i]) found.emplace_back(kEncoderCodecs[i]);
  }
  return found;
}

Samples MakeDecodeSamples(const base::Context& ctx, const std::string& ffmpeg,
                          const std::string& dir, const Logger& log) {
  const auto& table = SampleTable();
  std::vector<std::optional<std::string>> made(table.size());
  std::vector<std::function<void()>> rows;
  for (size_t i = 0; i < table.size(); ++i) {
    rows.emplace_back([&, i] {
      const SampleEncoders& row = table[i];
      // Naming the file after the codec keeps rows that run side by side apart. The encoders of
      // one row share the path, and "-y" lets the second overwrite what a failed first one left.
      std::string out_path = base::path::Join({dir, std::string(row.codec) + ".mkv"});
      for (auto encoder : row.encoders) {
        std::vector<std::string> args = {
            "-y",       "-hide_banner", "-loglevel", "error",
            "-f",       "lavfi",        "-i",        "testsrc=duration=1:size=320x240:rate=10",
            "-pix_fmt", "yuv420p",      "-c:v",      std::string(encoder),
            out_path};
        auto out = Run(ctx, ffmpeg, args);
        if (out) {
          made[i] = out_path;
          return;
        }
        log(base::log::Level::kDebug, "decode sample encode failed",
            {{"codec", row.codec},
             {"encoder", encoder},
             {"error", out.error()},
             {"stderr", OutputOf(out.error())}});
      }
    });
  }
  Together(std::move(rows));
  // The map is filled only after all rows have ended, since it must not be written from several
  // threads. A codec whose encoders all failed has no entry, and ProbeDecoders then leaves it out.
  Samples samples;
  for (size_t i = 0; i < table.size(); ++i) {
    if (made[i]) samples[std::string(table[i].codec)] = std::move(*made[i]);
  }
  return samples;
}

// A table is needed because the names do not follow one pattern: "mpeg2video" becomes "mpeg2_qsv".
// The returned view points at a string literal and so outlives the call.
std::string_view QSVDecoder(std::string_view codec) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"h264", "h264_qsv"},        {"hevc", "hevc_qsv"}, {"av1", "av1_qsv"},
      {"mpeg2video", "mpeg2_qsv"}, {"vp9", "vp9_qsv"},   {"vc1", "vc1_qsv"},
  };
  auto it = kTable.find(codec);
  return it == kTable.end() ? std::string_view() : it->second;
}

// The output format keeps decoded frames on the device, and hwdownload accepts only such frames.
// If ffmpeg quietly fell back to software decoding, the filter would fail and so would the test.
// "nvenc" is decoded through "cuda". An accel not listed here gets no hardware options.
std::vector<std::string> DecoderProbeArgs(std::string_view accel, std::string_view codec,
                                          std::string_view sample, std::string_view vaapi_device) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  if (accel == "qsv") {
    args.insert(args.end(), {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"});
    if (auto dec = QSVDecoder(codec); !dec.empty()) {
      args.insert(args.end(), {"-c:v", std::string(dec)});
    }
  } else if (accel == "nvenc") {
    args.insert(args.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
  } else if (accel == "vaapi") {
    args.insert(args.end(), {"-hwaccel", "vaapi", "-hwaccel_device", VAAPIOrDefault(vaapi_device),
                             "-hwaccel_output_format", "vaapi"});
  } else if (accel == "videotoolbox") {
    args.insert(args.end(),
                {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"});
  }
  args.insert(args.end(),
              {"-i", std::string(sample), "-vf", "hwdownload,format=nv12", "-f", "null", "-"});
  return args;
}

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
  std::array<bool, kDecoderCodecs.size()> passed{};
  std::vector<std::function<void()>> tests;
  for (size_t i = 0; i < kDecoderCodecs.size(); ++i) {
    auto it = samples.find(std::string(kDecoderCodecs[i]));
    // Without a sample there is nothing to decode, so the codec's flag stays false and it is not
    // reported.
    if (it == samples.end()) continue;
    tests.emplace_back([&, i, sample = it->second] {
      passed[i] = TestDecoder(ctx, ffmpeg, accel, kDecoderCodecs[i], log, sample, vaapi_device);
    });
  }
  Together(std::move(tests));
  std::vector<std::string> found;
  for (size_t i = 0; i < kDecoderCodecs.size(); ++i) {
    if (passed[i]) found.emplace_back(kDecoderCodecs[i]);
  }
  return found;
}

}  // namespace salverin::media::hwaccel::internal

namespace salverin::media::hwaccel {

// A listing that fails to run counts as no support.
bool ToneMapSIMD(const base::Context& ctx, const std::string& ffmpeg) {
  auto out = internal::Run(ctx, ffmpeg, {"-hide_banner", "-filters"});
  return out && ToneMapSIMDIn(*out);
}

// The spaces on both sides match the whole name column of the listing, so a longer name that
// merely contains "tonemapx" does not count.
bool ToneMapSIMDIn(std::string_view filters) {
  return filters.find(" tonemapx ") != std::string_view::npos;
}

}  // namespace salverin::media::hwaccel

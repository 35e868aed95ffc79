// The building blocks of detection: the bounded runner, the test command lines, the decode
// samples, the VAAPI node probe and the readers of vainfo and sysfs. Exposed for detection's own
// files and its tests; other packages use hwaccel.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/hwaccel/hwaccel.h"

namespace salverin::media::hwaccel::internal {

// How long any one test command may run before its process group is killed.
inline constexpr std::chrono::seconds kTestTimeout{30};

// Codec name to the path of its one-second sample file.
using Samples = std::map<std::string, std::string>;
// Samples that may still be in the making (beside the encoder tests, which need none).
using PendingSamples = std::shared_future<Samples>;
// Samples that are already made.
PendingSamples Ready(Samples samples);

// How many test commands may run at once. A detection carries one in its context (see
// WithSlots); Run takes a slot for each command and waits while none is free.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  // Takes a slot; false when the context ended first.
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;  // guarded by mu_
};

// The slots of one detection when none is given: the cores, at most 8.
int DefaultSlots();
// The context with count slots (DefaultSlots when 0), unless it carries slots already.
base::Context WithSlots(const base::Context& ctx, int count);

// Runs each function on a thread of its own and returns once all have ended. The tests they
// run share the context's slots.
void Together(std::vector<std::function<void()>> fns);

// Runs program with args, bounded by timeout below the context, and returns standard output
// followed by standard error. Fails when it cannot start, exits non-zero or overruns (then its
// whole process group is killed). Waits first for one of the context's slots, when it carries
// any; the timeout counts from the start.
base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args,
                              std::chrono::nanoseconds timeout = kTestTimeout);

// The output of a command that ran and failed, carried by Run's error.
struct FailedOutput {
  std::string output;
};
// Run's combined output of a failed command; empty when it never ran.
std::string OutputOf(const base::Error& err);

// The logger to use: the given one, or the process's default.
Logger Or(const Logger& log);
// "h264,hevc" for a log attribute.
std::string JoinCodecs(const std::vector<std::string>& codecs);

// The encoder tests' command line; pix_fmt and vaapi_device may be empty.
std::vector<std::string> ProbeArgsFormat(std::string_view accel, std::string_view encoder,
                                         std::string_view pix_fmt, std::string_view vaapi_device);
bool TestEncoderFormat(const base::Context& ctx, const std::string& ffmpeg, std::string_view accel,
                       std::string_view encoder, const Logger& log, std::string_view pix_fmt,
                       std::string_view vaapi_device);
// The codecs of "h264", "hevc", "av1" whose encoder on accel passes the test. The tests run side
// by side.
std::vector<std::string> ProbeEncoders(const base::Context& ctx, const std::string& ffmpeg,
                                       std::string_view accel, const Logger& log,
                                       std::string_view vaapi_device);

// Makes one sample per decoder-test codec in dir with the first software encoder that works. The
// codecs' samples are made side by side; a codec's encoders are tried one after another.
Samples MakeDecodeSamples(const base::Context& ctx, const std::string& ffmpeg,
                          const std::string& dir, const Logger& log);
std::vector<std::string> DecoderProbeArgs(std::string_view accel, std::string_view codec,
                                          std::string_view sample, std::string_view vaapi_device);
bool TestDecoder(const base::Context& ctx, const std::string& ffmpeg, std::string_view accel,
                 std::string_view codec, const Logger& log, std::string_view sample,
                 std::string_view vaapi_device);
// The codecs of the decoder test list that have a sample and decode on accel, in the list's
// order. The tests run side by side.
std::vector<std::string> ProbeDecoders(const base::Context& ctx, const std::string& ffmpeg,
                                       std::string_view accel, const Samples& samples,
                                       const Logger& log, std::string_view vaapi_device);

// The QSV decoder of a codec ("h264" -> "h264_qsv"); empty when it has none.
std::string_view QSVDecoder(std::string_view codec);

// Probes one node as a VAAPI device (see ProbeDevice): its encoder tests, then, once H.264
// encodes and the samples are made, the rest side by side.
Device ProbeVAAPIDevice(const base::Context& ctx, const std::string& ffmpeg,
                        const std::string& node, const PendingSamples& samples, const Logger& log);

// The codecs with a decode entry point in vainfo's output.
std::set<std::string> ParseVAInfo(std::string_view out);
// The text after "Driver version:".
std::string ParseVADriver(std::string_view out);

}  // namespace salverin::media::hwaccel::internal

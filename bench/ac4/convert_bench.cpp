// The AC-4 converter's CPU per minute of a stereo tuner stream (AC-4 decoded, resampled and
// re-encoded as E-AC-3 by ffmpeg, video copied), against plain ffmpeg copying the same stream.
// CPU is this process's and its children's user and system time, so the decoder's share is the
// difference between the two. Never run as a test.
//
//   build/bench/media_benchmarks --benchmark_filter='^BM_(ConvertMinute|FFmpegCopyMinute)'
//     --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"
#include "children.h"
#include "media/ac4/convert/convert.h"
#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace ac4_convert_bench {

namespace conv = salverin::media::ac4::convert;
namespace fs = std::filesystem;

// 6 s with --quick, a smoke run.
const int kSeconds = ::bench::Pick(60, 6);

// User plus system time of one `getrusage` scope, in seconds. Whole seconds and microseconds are
// summed apart: 2 s + 1 s and 300000 + 900000 µs give 3 + 1.2 = 4.2, with no carry to handle. The
// struct starts zeroed, so a failed call reads as 0.
double CPUSecondsOf(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `RUSAGE_CHILDREN` counts a child only once it has ended and been waited for. A reading taken
// while ffmpeg still runs would miss its time, so the second reading of a pair belongs after the
// run has returned.
double CPUSeconds() { return CPUSecondsOf(RUSAGE_SELF) + CPUSecondsOf(RUSAGE_CHILDREN); }

// The folder of the stream below: made once, removed when the program ends (or is stopped).
class Folder {
 public:
  // `mkdtemp` writes the chosen name over the X's in place, hence the writable string. On failure
  // `path_` stays empty, which `Stream()` checks before it builds anything.
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "ac4-convert-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    // Registered apart from the destructor, since static objects are not destroyed when a signal
    // ends the process.
    bench::RemoveOnStop(path_);
  }
  ~Folder() {
    // With an error code `remove_all` reports a failed removal there; a filesystem exception
    // leaving a destructor would end the program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, and while the other object still names it.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A minute of a tuner's stereo AC-4 channel: a 320x180 picture beside synthetic AC-4 frames
// (the tree's real samples are 7.0, which the decoder refuses).
const std::string& Stream() {
  // Both statics are built on the first call and shared by the two benchmarks, which make that
  // call before their timing loops. `folder` comes first because the initialiser of `path` writes
  // into it.
  static const Folder folder;
  static const std::string path = [] {
    if (folder.Path().empty()) return std::string();
    std::string out = folder.Path() + "/stream.ts";
    std::string sample = folder.Path() + "/tone.ts";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(sample, std::ios::binary)
        << salverin::media::ac4::convert::testing::ToneTransportStream(250);
    // `-stream_loop -1` repeats the short tone without end and the test picture has no end either,
    // so `-t` is what stops the run. The tone's track is taken as a data stream (`1:d`) and
    // copied, not encoded. `-g 25` at 25 frames per second gives a key frame at least every
    // second.
    auto r = base::Run(base::Context::Background(), {.program = "ffmpeg",
                                                     .args = {"-v",
                                                              "error",
                                                              "-y",
                                                              "-f",
                                                              "lavfi",
                                                              "-i",
                                                              "testsrc2=size=320x180:rate=25",
                                                              "-stream_loop",
                                                              "-1",
                                                              "-i",
                                                              sample,
                                                              "-map",
                                                              "0:v",
                                                              "-map",
                                                              "1:d",
                                                              "-t",
                                                              std::to_string(kSeconds),
                                                              "-c:v",
                                                              "libx264",
                                                              "-preset",
                                                              "ultrafast",
                                                              "-pix_fmt",
                                                              "yuv420p",
                                                              "-g",
                                                              "25",
                                                              "-c:d",
                                                              "copy",
                                                              "-f",
                                                              "mpegts",
                                                              out}});
    // An empty path stands for failure here too; both benchmarks then skip with an error.
    if (!r || !r->status.Success()) return std::string();
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string ts = ss.str();
    // Walks the transport stream in its 188-byte packets and hands over whole ones only: 400 bytes
    // give offsets 0 and 188, and 376 is left out because 376 + 188 passes the end. The buffer
    // then replaces the file ffmpeg wrote.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
      salverin::media::hdhomerun::testing::Device::MarkAC4(ts.data() + at);
    }
    std::ofstream(out, std::ios::binary) << ts;
    return out;
  }();
  return path;
}

void BM_ConvertMinute(benchmark::State& state) {
  const std::string& in = Stream();
  if (in.empty()) return state.SkipWithError("could not make the stream");
  for (auto _ : state) {
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    salverin::media::ac4::FdSource src(fd);
    // Read after the files are opened, so that only the conversion lies between the readings.
    // `self` covers this process alone, so `used` minus `self` is the share of the children.
    double before = CPUSeconds();
    double self_before = CPUSecondsOf(RUSAGE_SELF);
    auto out = conv::Run(base::Context::Background(), src, null, {});
    double used = CPUSeconds() - before;
    double self = CPUSecondsOf(RUSAGE_SELF) - self_before;
    ::close(fd);
    ::close(null);
    // Checked after both descriptors are closed, so that a failed conversion leaves neither open.
    if (!out.status) return state.SkipWithError(out.status.error().Message().c_str());
    // Scaled to a minute of stream: 0.5 s of CPU for a 6 s stream is reported as 0.5 * 60 / 6 = 5.
    // Counters are assigned, not summed, so the last iteration's figures remain.
    state.counters["cpu_s_per_min"] = used * 60 / kSeconds;
    // The converter's own share: decoding, resampling and feeding the pipes.
    state.counters["decoder_cpu_s_per_min"] = self * 60 / kSeconds;
    state.counters["frames"] = static_cast<double>(out.frames);
  }
}
// A fixed count keeps the library from repeating a run this long until its own time target is met.
BENCHMARK(BM_ConvertMinute)->Iterations(::bench::Rounds(1))->Unit(benchmark::kSecond);

// The baseline: the same file read and written again by ffmpeg with no stream decoded, scaled the
// same way so that the two `cpu_s_per_min` figures compare directly.
void BM_FFmpegCopyMinute(benchmark::State& state) {
  const std::string& in = Stream();
  if (in.empty()) return state.SkipWithError("could not make the stream");
  for (auto _ : state) {
    double before = CPUSeconds();
    // `-map 0` takes every stream of the input, where ffmpeg would otherwise pick by type and
    // could drop the AC-4 track. `/dev/null` has no extension to tell the format by, so `-f` names
    // it.
    auto r = base::Run(base::Context::Background(),
                       {.program = "ffmpeg",
                        .args = {"-v", "error", "-y", "-i", in, "-map", "0", "-c", "copy", "-f",
                                 "mpegts", "/dev/null"}});
    double used = CPUSeconds() - before;
    if (!r || !r->status.Success()) return state.SkipWithError("ffmpeg failed");
    state.counters["cpu_s_per_min"] = used * 60 / kSeconds;
  }
}
BENCHMARK(BM_FFmpegCopyMinute)->Iterations(::bench::Rounds(1))->Unit(benchmark::kSecond);

}  // namespace ac4_convert_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()

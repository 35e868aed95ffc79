// A software whole-file transcode of a generated 60 s 1080p source: the command of BuildArgs run
// through ffexec::Run (progress parsing, temporary output, rename) against the same command run
// directly. The counter "fps" is frames encoded per second of wall time. --quick: a 4 s source.
// The source is the one the program's other benchmarks of the same film use
// (bench/shared_films.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "children.h"
#include "media/encode/encode.h"
#include "quick.h"
#include "shared_films.h"

namespace encode_transcode_bench {

namespace fs = std::filesystem;
namespace encode = salverin::media::encode;
namespace ffexec = salverin::media::ffexec;

// The one length behind both the film that is made and the frame count in Report; the two must
// agree or fps is wrong.
const int kSeconds = bench::Pick(60, 4);
// The film's frames a second (24000/1001).
constexpr double kRate = 24000.0 / 1001;

// Owns dir, where both benchmarks write their outputs, and removes it when destroyed. path names
// the shared film and is not removed through this field.
struct Source {
  fs::path dir;
  std::string path;
  encode::Args args;
  bool ok = false;
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Source& TheSource() {
  // Built on the first call and shared after that, so making and probing the film stays outside
  // the timed part. Any early return leaves ok false, which makes both benchmarks skip.
  static Source src = [] {
    Source s;
    std::string tmpl = (fs::temp_directory_path() / "transcode-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    const bench::SharedFilm& film = bench::FilmOnce(kSeconds);
    s.path = film.path;
    if (!film.error.empty()) return s;
    auto info = salverin::media::probe::Probe(base::Context::Background(), "ffprobe", s.path);
    if (!info) return s;
    // A failed version probe does not stop the benchmark: {0, 0} selects the option form for
    // releases before 7.
    auto version = encode::ProbeFFmpegVersion(base::Context::Background(), "ffmpeg");
    encode::TranscodeSpec spec{
        .container = "mkv", .video_codec = "h264", .crf = 23, .preset = "veryfast"};
    s.args = encode::BuildArgs(&*info, {}, spec, version ? *version : encode::FFmpegVersion{});
    s.ok = true;
    return s;
  }();
  return src;
}

void Report(benchmark::State& state, double seconds) {
  // With the 60 s film this is about 1438.6 frames, so an encode of 20 s reports about 71.9 fps.
  state.counters["fps"] = benchmark::Counter(kSeconds * kRate / seconds);
}

void BM_ThroughRun(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = ffexec::Run(base::Context::Background(), "ffmpeg", src.path,
                          (src.dir / "run.mkv").string(), nullptr, src.args);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) state.SkipWithError(st.error().Message().c_str());
    Report(state, s);
  }
}

void BM_Direct(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  encode::Args args = src.args;
  // ffexec::Run is bypassed here, so the empty slot after "-i" is filled by hand. Starting at 1
  // keeps args[i - 1] in range.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-i" && args[i].empty()) args[i] = ffexec::InputPath(src.path);
  }
  // The output path must come last, because ffmpeg applies the preceding options to the file named
  // after them.
  args.push_back((src.dir / "direct.mkv").string());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The arguments still ask for progress on stdout, but nothing here reads it, so it is not
    // captured.
    auto out = base::Run(base::Context::Background(),
                         base::Command{.program = "ffmpeg", .args = args, .capture_stdout = false});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || !out->status.Success()) state.SkipWithError("ffmpeg failed");
    Report(state, s);
  }
}

// One iteration encodes the whole film. Real time is used because the work is done in a child
// process, whose CPU time the benchmark thread does not see.
BENCHMARK(BM_ThroughRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Direct)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace encode_transcode_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES("about 2 minutes (a 60 s film made first)",
                                            "about 10 seconds (a 4 s film)")

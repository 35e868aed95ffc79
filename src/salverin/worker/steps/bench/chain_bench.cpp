// The transcode chain's cost over the tools it drives, on media generated once before the runs:
//  - BM_TranscodeStep / BM_DirectFFmpeg: a 60 s 1080p clip encoded with libx264 "veryfast",
//    once through the runner's transcode step (probe, hold, slot, progress posts to a loopback
//    coordinator) and once as the same ffmpeg command alone; the ratio of the two is the runner's
//    overhead.
//  - BM_LocalizeStep / BM_Cp: a 1 GiB file copied by the localize step and by cp; bytes per
//    second of each.
// --quick: a 3 s clip and a 64 MiB file, each case once. Every ffmpeg it started ends with it,
// stopped or not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "children.h"
#include "films.h"
#include "quick.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/steps/chain.h"

namespace {

namespace fs = std::filesystem;
namespace steps = salverin::worker::steps;
namespace client = salverin::worker::client;
namespace job = salverin::worker::job;
using json = nlohmann::json;

// The clip's length and the copied file's size; --quick makes both smaller, and runs each case
// once.
struct Sizes {
  // At 30 frames a second, 60 s count as 1800 frames a round, and the quick 3 s as 90.
  int clip_seconds = 60;
  int64_t copy_bytes = 1LL << 30;
  int encode_rounds = 2;
  int copy_rounds = 3;
};
// main may replace this before it registers the cases. TheFixture reads it on first use and the
// cases read it for their counters, so it must not change once the benchmarks run.
Sizes sizes;

double ClipFrames() { return 30.0 * sizes.clip_seconds; }

// Owns the temporary folder that holds the media and the outputs of the cases. The destructor uses
// the error_code form of remove_all, so a failed removal does not throw during exit.
struct Fixture {
  fs::path dir;
  std::string clip;
  std::string big;
  std::string error;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the four cases. Each case calls it before its timed loop,
// so making the clip and the big file is not measured. A failed clip leaves its reason in error,
// which makes each case skip.
const Fixture& TheFixture() {
  static Fixture f = [] {
    Fixture s;
    std::string tmpl = (fs::temp_directory_path() / "chain-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    fs::create_directories(s.dir / "media");
    s.clip = (s.dir / "media/film.mkv").string();
    auto film = bench::Film(sizes.clip_seconds);
    film.rate = "30000/1001";
    // The source is made outside the timed loops, so a fast preset only shortens the setup.
    film.video_args = {"-preset", "ultrafast"};
    s.error = bench::MakeFilm(film, s.clip);
    s.big = (s.dir / "media/big.bin").string();
    std::ofstream out(s.big, std::ios::binary);
    std::string block(1 << 20, '\0');
    // 31 is odd, so the bytes run through all 256 values before the pattern repeats: 0, 31, 62 and
    // so on, cut to one byte.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    // Writes whole 1 MiB blocks: 1024 for 1 GiB, 64 for 64 MiB. copy_bytes must stay a multiple of
    // the block, because the division drops a remainder that the bytes-per-second figures would
    // still count.
    for (int64_t i = 0; i < sizes.copy_bytes / static_cast<int64_t>(block.size()); ++i)
      out << block;
    return s;
  }();
  return f;
}

// Codecs and preset must match the command in BM_DirectFFmpeg, or the ratio of the two cases would
// compare different encodes.
const std::vector<std::string> kArgs = {"-i",        "",         "-c:v",    "libx264",
                                        "-preset",   "veryfast", "-c:a",    "aac",
                                        "-progress", "pipe:1",   "-nostats"};

// Member order matters: the client uses the coordinator's URL and the runner keeps a pointer to
// the client, so destruction in reverse order ends the runner first and the coordinator last.
struct Runner {
  client::testing::FakeCoordinator fc;
  std::unique_ptr<client::Client> api;
  std::unique_ptr<job::Runner> runner;
  explicit Runner(const Fixture& f) {
    std::string media = (f.dir / "media").string();
    // A claim is answered with no items and the media folder as the one root; other requests get a
    // default reply. The folder is captured by value because the answer function outlives this
    // constructor's local.
    fc.SetAnswer([media](const client::testing::Recorded& r) {
      if (r.path.ends_with("/tasks/claim")) {
        return client::testing::Reply{200,
                                      json{{"items", json::array()}, {"roots", {media}}}.dump()};
      }
      return client::testing::Reply{};
    });
    api = std::make_unique<client::Client>(fc.Url(), "bench", "host");
    runner = std::make_unique<job::Runner>(api.get(), (f.dir / "work").string(),
                                           salverin::worker::logger::Logger());
    runner->oom_kills = nullptr;
    steps::Register(*runner);
    (void)runner->Claim(base::Context::Background(), std::nullopt);
  }
};

// Calls the step function directly, so claiming and the lookup in the step table stay out of the
// measured time. The runner is built once, before the loop.
void BM_TranscodeStep(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  Runner r(f);
  int n = 0;
  for (auto _ : state) {
    client::Job j;
    // Each round gets its own id, t1, t2 and so on, so no two rounds share a job.
    j.id = "t" + std::to_string(++n);
    j.step_type = "transcode";
    j.attempts = 1;
    j.slot = "software";
    j.src_path = f.clip;
    j.dst_path = f.clip;
    j.ffmpeg_args = kArgs;
    auto res =
        steps::Transcode(*r.runner, base::Context::Background(), j, {(f.dir / "media").string()});
    if (!res) return state.SkipWithError(res.error().Message().c_str());
    // Drops the folder of this round's encode, so that outputs do not pile up. It runs inside the
    // loop and is part of the measured time.
    fs::remove_all(fs::path((*res)["transcoded_path"].get<std::string>()).parent_path());
  }
  // kIsRate divides the total by the measured time, which is wall time here. Two rounds of 1800
  // frames in 90 s would give 40 fps.
  state.counters["fps"] = benchmark::Counter(ClipFrames() * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_DirectFFmpeg(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // Rounds reuse this one name; -y lets ffmpeg overwrite it without asking.
  std::string out = (f.dir / "direct.mkv").string();
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         base::Command{.program = "ffmpeg",
                                       .args = {"-hide_banner", "-nostdin", "-y", "-i", f.clip,
                                                "-c:v", "libx264", "-preset", "veryfast", "-c:a",
                                                "aac", "-nostats", "-loglevel", "error", out}});
    // The first test covers a command that gave no result, and must come before the status is
    // read; the second covers a failing exit.
    if (!run || !run->status.Success()) return state.SkipWithError("ffmpeg failed");
  }
  state.counters["fps"] = benchmark::Counter(ClipFrames() * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_LocalizeStep(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  Runner r(f);
  int n = 0;
  for (auto _ : state) {
    client::Job j;
    j.id = "l" + std::to_string(++n);
    j.step_type = "localize";
    j.attempts = 1;
    j.src_path = f.big;
    auto res = steps::Localize(base::Context::Background(), r.api.get(), (f.dir / "work").string(),
                               nullptr, r.runner->Log(), j);
    if (!res) return state.SkipWithError(res.error().Message().c_str());
    // Removes the copy with its folder, so the next round starts without it and the disk holds one
    // copy at a time.
    fs::remove_all(fs::path((*res)["local_path"].get<std::string>()).parent_path());
  }
  state.SetBytesProcessed(state.iterations() * sizes.copy_bytes);
}

void BM_Cp(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // Lies under the same fixture folder as the localize step's work folder, so both cases write
  // below one temporary directory.
  std::string out = (f.dir / "copy.bin").string();
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         base::Command{.program = "cp", .args = {f.big, out}});
    if (!run || !run->status.Success()) return state.SkipWithError("cp failed");
    // With the copy gone, cp creates a new file each round instead of overwriting one.
    fs::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * sizes.copy_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  bench::EndChildrenWithBenchmark();
  if (bench::Quick()) {
    sizes =
        Sizes{.clip_seconds = 3, .copy_bytes = 64LL << 20, .encode_rounds = 1, .copy_rounds = 1};
  }
  // Registered at run time, after the sizes are final, because the iteration counts depend on
  // --quick. Real time is used since the encoding happens in child processes, whose work this
  // thread's CPU time would miss.
  benchmark::RegisterBenchmark("BM_TranscodeStep", BM_TranscodeStep)
      ->Unit(benchmark::kSecond)
      ->Iterations(sizes.encode_rounds)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DirectFFmpeg", BM_DirectFFmpeg)
      ->Unit(benchmark::kSecond)
      ->Iterations(sizes.encode_rounds)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_LocalizeStep", BM_LocalizeStep)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(sizes.copy_rounds)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Cp", BM_Cp)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(sizes.copy_rounds)
      ->UseRealTime();
  // Four encodes come from two encode cases of two rounds each.
  return bench::RunBenchmarks(argc, argv, "about 2.5 minutes (a 60 s clip encoded four times)",
                              "about 10 seconds (a 3 s clip)");
}

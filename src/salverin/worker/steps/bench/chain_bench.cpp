// The transcode chain's cost over the tools it drives, on media generated once before the runs:
//  - BM_TranscodeStep / BM_DirectFFmpeg: a 60 s 1080p clip encoded with libx264 "veryfast",
//    once through the runner's transcode step (probe, hold, slot, progress posts to a loopback
//    coordinator) and once as the same ffmpeg command alone; the ratio of the two is the runner's
//    overhead.
//  - BM_LocalizeStep / BM_Cp: a 1 GiB file copied by the localize step and by cp; bytes per
//    second of each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/steps/chain.h"

namespace {

namespace fs = std::filesystem;
namespace steps = salverin::worker::steps;
namespace client = salverin::worker::client;
namespace job = salverin::worker::job;
using json = nlohmann::json;

constexpr int64_t kCopyBytes = 1LL << 30;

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

const Fixture& TheFixture() {
  static Fixture f = [] {
    Fixture s;
    std::string tmpl = (fs::temp_directory_path() / "chain-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    fs::create_directories(s.dir / "media");
    s.clip = (s.dir / "media/film.mkv").string();
    auto made = base::Run(base::Context::Background(),
                          base::Command{.program = "ffmpeg",
                                        .args = {"-hide_banner",
                                                 "-loglevel",
                                                 "error",
                                                 "-nostdin",
                                                 "-y",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc2=size=1920x1080:rate=30:duration=60",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=f=440:d=60",
                                                 "-c:v",
                                                 "libx264",
                                                 "-preset",
                                                 "ultrafast",
                                                 "-c:a",
                                                 "aac",
                                                 "-shortest",
                                                 s.clip}});
    if (!made) {
      s.error = made.error().Message();
    } else if (!made->status.Success()) {
      s.error = made->err_tail;
    }
    s.big = (s.dir / "media/big.bin").string();
    std::ofstream out(s.big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (int64_t i = 0; i < kCopyBytes / static_cast<int64_t>(block.size()); ++i) out << block;
    return s;
  }();
  return f;
}

const std::vector<std::string> kArgs = {"-i",        "",         "-c:v",    "libx264",
                                        "-preset",   "veryfast", "-c:a",    "aac",
                                        "-progress", "pipe:1",   "-nostats"};

struct Runner {
  client::testing::FakeCoordinator fc;
  std::unique_ptr<client::Client> api;
  std::unique_ptr<job::Runner> runner;
  explicit Runner(const Fixture& f) {
    std::string media = (f.dir / "media").string();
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

void BM_TranscodeStep(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  Runner r(f);
  int n = 0;
  for (auto _ : state) {
    client::Job j;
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
    fs::remove_all(fs::path((*res)["transcoded_path"].get<std::string>()).parent_path());
  }
  state.counters["fps"] = benchmark::Counter(1800.0 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_DirectFFmpeg(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string out = (f.dir / "direct.mkv").string();
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         base::Command{.program = "ffmpeg",
                                       .args = {"-hide_banner", "-nostdin", "-y", "-i", f.clip,
                                                "-c:v", "libx264", "-preset", "veryfast", "-c:a",
                                                "aac", "-nostats", "-loglevel", "error", out}});
    if (!run || !run->status.Success()) return state.SkipWithError("ffmpeg failed");
  }
  state.counters["fps"] = benchmark::Counter(1800.0 * static_cast<double>(state.iterations()),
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
    fs::remove_all(fs::path((*res)["local_path"].get<std::string>()).parent_path());
  }
  state.SetBytesProcessed(state.iterations() * kCopyBytes);
}

void BM_Cp(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string out = (f.dir / "copy.bin").string();
  for (auto _ : state) {
    auto run = base::Run(base::Context::Background(),
                         base::Command{.program = "cp", .args = {f.big, out}});
    if (!run || !run->status.Success()) return state.SkipWithError("cp failed");
    fs::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * kCopyBytes);
}

BENCHMARK(BM_TranscodeStep)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DirectFFmpeg)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LocalizeStep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

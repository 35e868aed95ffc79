// Four sibling text tracks of a generated 1 GiB Matroska file (uncompressed video, four SRT
// tracks, streams 1 to 4), extracted through the real media worker over the worker tunnel: as
// one batch request against four single-track requests. Reports the wall time per round and the
// bytes the process and its ffmpeg children read per round (counter read_mib, from
// /proc/self/io once the children are reaped).
// Usage: build/bench/kavrin_services_benchmarks
// --benchmark_filter='^(BM_FourSingleRequests|BM_OneBatch)(/|$)'
// [--benchmark_repetitions=N]; needs ffmpeg and about 1.1 GB in $TMPDIR.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/http/http.h"
#include "base/process.h"
#include "children.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/localworker/worker/server.h"

namespace subtitles_batch_bench {

namespace fs = std::filesystem;
using namespace kavrin;

// Together these fix the uncompressed data rate: 1280 × 720 × 3/2 is 1,382,400 bytes a frame, and
// 25 frames make 34,560,000 bytes a second. Changing any of them changes the length of the film
// needed to reach kTarget.
constexpr int kWidth = 1280, kHeight = 720, kRate = 25;
// 128 MiB (four seconds of the picture) with --quick, a smoke run.
const int64_t kTarget = ::bench::Pick<int64_t>(1LL << 30, 128LL << 20);

// rchar counts the bytes returned by read calls, page cache hits included, and a child's count is
// added to its parent's once the parent has waited for it. The value only grows, so callers
// subtract two readings. Without a readable rchar line the result is 0.
int64_t BytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The generated file, the worker serving it and the tunnel to it; made once.
struct Setup {
  std::string dir;
  std::unique_ptr<worker::Server> server;
  std::unique_ptr<workers::testing::Fleet> fleet;
  std::shared_ptr<const tunnel::Worker> worker;
  // Empty means the set-up succeeded. The constructor reports failure only here and may leave the
  // pointers null, so each benchmark checks it before using anything else.
  std::string error;

  Setup() {
    // mkdtemp writes the final name over the XXXXXX in place, so it needs this mutable string,
    // which is copied to dir only on success.
    std::string tmpl = (fs::temp_directory_path() / "kavrin-batch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    bench::RemoveOnStop(dir);
    fs::create_directories(dir + "/media/Films");
    // yuv420p keeps one luma byte per pixel and two chroma planes of a quarter size each, hence
    // 3/2 bytes per pixel.
    const int64_t frame = int64_t{kWidth} * kHeight * 3 / 2;
    // Rounded up so the picture alone reaches kTarget: 1 GiB over 34,560,000 is 31.07, which gives
    // 32 seconds; 128 MiB gives 3.88, so 4.
    const int seconds = static_cast<int>((kTarget + frame * kRate - 1) / (frame * kRate));
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     fmt::format("color=c=gray:size={}x{}:rate={}:duration={}",
                                                 kWidth, kHeight, kRate, seconds)};
    for (int k = 0; k < 4; ++k) {
      std::string path = fmt::format("{}/{}.srt", dir, k);
      std::ofstream out(path);
      // One cue of 0.9 seconds every two seconds: a film of 32 seconds gets 16 cues, starting at 0
      // to 30. The minutes field is fixed at 00, so the times hold only for films of up to a
      // minute.
      for (int n = 0, s = 0; s + 1 < seconds; ++n, s += 2) {
        out << fmt::format("{}\n00:00:{:02d},000 --> 00:00:{:02d},900\nline {} of track {}\n\n",
                           n + 1, s, s, n, k);
      }
      args.insert(args.end(), {"-i", path});
    }
    // Input 0 is the generated video and inputs 1 to 4 the SRT files. Mapping them in this order
    // gives the tracks the stream indexes 1 to 4 that both benchmarks ask for.
    for (int i = 0; i < 5; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
    args.insert(args.end(), {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:s", "srt",
                             dir + "/media/Films/film.mkv"});
    auto made =
        base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = args});
    if (!made || !made->status.Success()) {
      error = made ? made->err_tail : made.error().Message();
      return;
    }
    config::Worker c;
    c.name = "bench";
    c.media_root = dir + "/media";
    c.work_dir = dir + "/work";
    c.ffmpeg_bin = "ffmpeg";
    c.ffprobe_bin = "ffprobe";
    c.video_encoder = "libx264";
    // Static because the worker gets a pointer to it. It is constructed during the set-up, so it
    // is destroyed after the static Setup that owns the server.
    static base::MapEnv env{{"TESSERACT_BIN", "/nonexistent"}};
    auto w = worker::New(base::Context::Background(), c,
                         worker::NewOptions{.hardware = {dir + "/dri", dir + "/drm"}, .env = &env});
    if (!w) {
      error = w.error().Message();
      return;
    }
    server = std::move(*w);
    fleet = std::make_unique<workers::testing::Fleet>();
    worker = fleet->Add("bench", server->Handler(), server->Capabilities());
    if (!worker) {
      error = "the worker did not connect";
      return;
    }
    // The worker reads nothing until the server has said which folders are the libraries: the
    // film's folder is the one library, as a server would push it.
    workers::Config roots;
    roots.roots = std::vector<std::string>{"Films"};
    if (auto st = workers::PushConfig(base::Context::Background(), *worker, roots); !st) {
      error = "the library folders were not taken: " + st.error().Message();
    }
  }
  // The fleet goes first because it was given the server's handler, then the server, and the files
  // they serve last. dir is empty when mkdtemp failed, and the error code keeps remove_all from
  // throwing here.
  ~Setup() {
    fleet.reset();
    server.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  int64_t FileSize() const {
    return static_cast<int64_t>(fs::file_size(dir + "/media/Films/film.mkv"));
  }
};

// The first call builds the film and connects the worker. Both benchmarks call it before their
// timed loop, so that cost stays out of the figures.
Setup& Shared() {
  static Setup s;
  return s;
}

void Report(benchmark::State& state, int64_t read, int64_t srt) {
  // kAvgIterations divides the total by the rounds: 3 GiB read over three rounds shows as 1024.
  state.counters["read_mib"] =
      benchmark::Counter(static_cast<double>(read) / (1 << 20), benchmark::Counter::kAvgIterations);
  state.counters["srt_kib"] =
      benchmark::Counter(static_cast<double>(srt) / 1024, benchmark::Counter::kAvgIterations);
  // Not averaged, as it is a fixed size to hold read_mib against.
  state.counters["file_mib"] = static_cast<double>(Shared().FileSize()) / (1 << 20);
}

void BM_FourSingleRequests(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int64_t read = 0, srt = 0;
  for (auto _ : state) {
    int64_t before = BytesRead();
    // The requests run one after another, each body read to its end before the next starts. Index
    // 0 is the video, so the tracks start at 1.
    for (int index = 1; index <= 4; ++index) {
      auto resp = s.worker->Client()->Get(
          base::Context::Background(),
          fmt::format("{}/subtitles?path=Films/film.mkv&format=srt&index={}", tunnel::kWorkerURL,
                      index));
      if (!resp || resp->status != 200) {
        std::string why = !resp ? resp.error().Message()
                                : fmt::format("status {}: {}", resp->status,
                                              resp->ReadBody().value_or(std::string()));
        state.SkipWithError(("single request failed: " + why).c_str());
        return;
      }
      auto body = resp->ReadBody();
      if (!body || body->empty()) {
        state.SkipWithError("empty track");
        return;
      }
      srt += static_cast<int64_t>(body->size());
    }
    read += BytesRead() - before;
  }
  Report(state, read, srt);
}
BENCHMARK(BM_FourSingleRequests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));

void BM_OneBatch(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int64_t read = 0, srt = 0;
  for (auto _ : state) {
    int64_t before = BytesRead();
    int parts = 0;
    auto st = workers::SubtitleBatch(
        base::Context::Background(), *s.worker, "Films/film.mkv", {1, 2, 3, 4},
        [&](int64_t, std::string_view, base::http::Reader& body) -> base::Status {
          auto text = base::http::ReadAll(body);
          if (!text) return std::unexpected(text.error());
          srt += static_cast<int64_t>(text->size());
          ++parts;
          return base::Ok();
        });
    // A successful status is not enough: a batch that delivered fewer than four tracks would have
    // done less work and must not count as a round.
    if (!st || parts != 4) {
      std::string why = st ? "missing parts" : st.error().Message();
      state.SkipWithError(why.c_str());
      return;
    }
    read += BytesRead() - before;
  }
  Report(state, read, srt);
}
BENCHMARK(BM_OneBatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));

}  // namespace subtitles_batch_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()

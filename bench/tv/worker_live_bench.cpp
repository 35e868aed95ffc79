// How soon a live channel plays through the media worker, against plain ffmpeg reading the same
// tuner stream, in the same run. A stand-in tuner on loopback streams a generated small
// H.264/AC-3 channel in real time; the worker's routes are served on loopback HTTP. Figures are
// wall-clock seconds of each iteration, and `ratio` is the worker's time over ffmpeg's.
//
//   BM_WorkerFirstSegment  a play request ("index.m3u8") of a channel with no stream until the
//                          first segment of rung 0 has been fetched: the channel lookup, the
//                          tuner read, the three-rung ladder, the wait until every rung lists
//                          three segments, the variant playlist and the segment itself
//   ffmpeg_s (counter)     one ffmpeg reading the tuner's stream into the same ladder until every
//                          rung's playlist lists three segments, the worker's readiness rule
//   ffmpeg_first_s         the same ffmpeg until rung 0's playlist lists its first segment
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "children.h"
#include "kavrin/localworker/worker/livetv.h"
#include "kavrin/localworker/worker/server.h"
#include "media/hdhomerun/testing.h"

namespace tv_worker_live_bench {

namespace fs = std::filesystem;
namespace http = base::http;
namespace fake = salverin::media::hdhomerun::testing;
namespace worker = kavrin::worker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Bench {
  fs::path dir;
  std::unique_ptr<fake::Device> dev;
  std::unique_ptr<worker::Server> server;
  std::unique_ptr<http::Server> http_server;
  base::net::ListenerPtr listener;
  std::thread serving;
  std::string url;
  http::Client client;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "worker-live-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(dir.string());
    for (const char* sub : {"media", "dri", "drm"}) fs::create_directories(dir / sub);
    auto d = fake::Device::Start(
        {.tuners = 8, .channels = {{.number = "5.1", .name = "Five"}}, .seconds = 600});
    if (!d) return;
    dev = std::move(*d);
    kavrin::config::Worker c;
    c.name = "bench";
    c.media_root = (dir / "media").string();
    c.work_dir = (dir / "work").string();
    c.ffmpeg_bin = "ffmpeg";
    c.ffprobe_bin = "ffprobe";
    c.video_encoder = "libx264";
    c.hdhomerun = {dev->BaseURL()};
    worker::NewOptions opts;
    opts.hardware = {(dir / "dri").string(), (dir / "drm").string()};
    auto s = worker::New(base::Context::Background(), std::move(c), std::move(opts));
    if (!s) return;
    server = std::move(*s);
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return;
    listener = std::move(*l);
    url = "http://" + listener->Addr();
    http_server = std::make_unique<http::Server>(server->Handler());
    serving = std::thread([this] { (void)http_server->Serve(*listener); });
  }
  ~Bench() {
    if (server) server->Live().StopAll();
    if (http_server) http_server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
    dev.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool Ok() const { return dev && server && http_server; }

  base::Result<std::string> Get(const std::string& path) {
    auto resp = client.Get(base::Context::Background(), url + path);
    if (!resp) return resp.error();
    auto body = resp->ReadBody();
    if (!body) return body.error();
    if (resp->status != 200) return base::Errorf("{}: {} {}", path, resp->status, *body);
    return body;
  }
};

Bench& TheBench() {
  static Bench b;
  return b;
}

int Segments(const std::string& playlist) {
  auto text = base::fs::ReadFile(playlist);
  if (!text) return 0;
  int n = 0;
  for (size_t at = text->find(".ts"); at != std::string::npos; at = text->find(".ts", at + 1)) n++;
  return n;
}

std::string FirstURI(const std::string& playlist) {
  size_t start = 0;
  while (start < playlist.size()) {
    size_t end = playlist.find('\n', start);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(start, end - start);
    if (!line.empty() && line[0] != '#') return line;
    start = end + 1;
  }
  return "";
}

// Plain ffmpeg reading the tuner into the worker's ladder: the seconds until rung 0 lists a
// segment and until every rung lists three; negative when that did not happen within 60 s.
std::pair<double, double> PlainFFmpeg(Bench& b, int run) {
  fs::path out = b.dir / ("plain-" + std::to_string(run));
  fs::create_directories(out);
  std::vector<std::string> args = salverin::media::stream::LiveArgs(worker::LiveLadder(), 2, 10,
                                                                    "index.m3u8", out.string(), {});
  for (auto& a : args) {
    if (a == "pipe:0") a = b.dev->StreamURL("5.1");
  }
  auto start = Clock::now();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = base::Process::Start(ctx, {.program = "ffmpeg", .args = args, .capture_stdout = false});
  double first = -1, ready = -1;
  while (p && ready < 0 && Clock::now() - start < 60s) {
    if (first < 0 && Segments((out / "v0.m3u8").string()) >= 1) first = Since(start);
    if (worker::LiveFolderReady(out.string(), 3)) ready = Since(start);
    if (ready < 0) std::this_thread::sleep_for(20ms);
  }
  cancel();
  if (p) (void)(*p)->Wait();
  std::error_code ec;
  fs::remove_all(out, ec);
  return {first, ready};
}

void BM_WorkerFirstSegment(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.Ok()) return state.SkipWithError("no worker or stand-in tuner");
  double worker_total = 0, ffmpeg_total = 0, ffmpeg_first_total = 0;
  int run = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto master = b.Get("/tv/live/5.1/index.m3u8");
    if (!master) return state.SkipWithError(master.error().what());
    auto variant = b.Get("/tv/live/5.1/v0.m3u8");
    if (!variant) return state.SkipWithError(variant.error().what());
    auto segment = b.Get("/tv/live/5.1/" + FirstURI(*variant));
    if (!segment) return state.SkipWithError(segment.error().what());
    double took = Since(start);
    state.SetIterationTime(took);
    worker_total += took;
    b.server->Live().StopAll();

    auto [first, ready] = PlainFFmpeg(b, ++run);
    if (ready < 0) return state.SkipWithError("plain ffmpeg listed no segments within 60 s");
    ffmpeg_total += ready;
    ffmpeg_first_total += first;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["worker_s"] = worker_total / n;
  state.counters["ffmpeg_s"] = ffmpeg_total / n;
  state.counters["ffmpeg_first_s"] = ffmpeg_first_total / n;
  state.counters["ratio"] = ffmpeg_total > 0 ? worker_total / ffmpeg_total : 0;
}

BENCHMARK(BM_WorkerFirstSegment)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(3));

}  // namespace tv_worker_live_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()

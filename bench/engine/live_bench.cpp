// How soon a live channel plays through the session engine, against plain ffmpeg reading the
// same tuner stream. A stand-in tuner on loopback streams a generated small H.264/AC-3 channel in
// real time; the figures are wall-clock seconds.
//
//   BM_EngineFirstSegment  prepare of a fresh live session until rung 0's playlist lists a
//                          segment (the tuner read, the ladder and the engine's start-up)
//   BM_EngineFirstPlaylist the same until "index.m3u8" is answered (three segments per rung)
//   BM_FFmpegFirstSegment  one ffmpeg reading the tuner's stream into the same one-rung HLS
//                          ladder until its playlist lists a segment
//
// The parts of the engine's start, each alone:
//   BM_PartTunerOpen       the tuner's stream asked for until its first bytes arrive
//   BM_PartFirstKeyframe   the tuner read (the feed the ladder reads) started until its first
//                          bytes of transport stream come out: the tune, and ffmpeg reading the
//                          stream's start until it knows its video and audio
//   The ladder's start up to its first segment is BM_EngineFirstSegment less this.
// --quick runs each case once instead of three times. Every ffmpeg it started ends with it, stopped
// or not.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/process.h"
#include "children.h"
#include "media/engine/engine.h"
#include "media/hdhomerun/testing.h"
#include "media/stream/live.h"
#include "quick.h"

namespace engine_live_bench {

namespace fs = std::filesystem;
namespace engine = salverin::media::engine;
namespace session = salverin::media::session;
namespace fake = salverin::media::hdhomerun::testing;
using namespace std::chrono_literals;

const std::vector<session::Rung> kRungs = {
    {.height = 360, .bitrate = "800k", .max = "1M", .buffer = "1600k"}};

struct Bench {
  fs::path dir;
  std::unique_ptr<fake::Device> dev;
  std::unique_ptr<engine::Manager> m;
  int sessions = 0;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "live-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(dir.string());
    auto d = fake::Device::Start(
        {.tuners = 64, .channels = {{.number = "5.1", .name = "Five"}}, .seconds = 600});
    if (d) dev = std::move(*d);
    engine::Config c;
    c.ffmpeg_bin = "ffmpeg";
    c.dir = (dir / "sessions").string();
    c.worker_id = "w1";
    c.verify = [](const session::Grant&) -> base::Status { return base::Ok(); };
    c.media_roots = [] { return std::vector<std::string>{}; };
    auto made = engine::Manager::New(std::move(c));
    if (made) m = std::move(*made);
    if (m && dev) m->SetTuners({dev->BaseURL()});
  }
  ~Bench() {
    if (m) m->Close();
    m.reset();
    dev.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string Prepare() {
    std::string key = "b" + std::to_string(++sessions);
    session::Open o;
    o.kind = "live";
    o.key = key;
    o.reader = "r";
    o.tuners = {dev->BaseURL()};
    o.live = session::Live{.channel = "5.1", .rungs = kRungs};
    session::Prepare p{o, {}};
    p.grant.key = key;
    p.grant.worker = "w1";
    p.grant.client = "bench";
    p.grant.expires = base::Now() + 1h;
    p.grant.signature = "signed";
    session::BindOpen(p.grant, o);
    (void)m->Prepare("bench", p);
    return key;
  }
};

Bench& TheBench() {
  static Bench b;
  return b;
}

bool Lists(const std::string& playlist, int segments) {
  auto text = base::fs::ReadFile(playlist);
  if (!text) return false;
  int n = 0;
  for (size_t at = text->find(".ts"); at != std::string::npos; at = text->find(".ts", at + 1)) n++;
  return n >= segments;
}

void BM_EngineFirstSegment(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.m || !b.dev) return state.SkipWithError("no engine or stand-in tuner");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string key = b.Prepare();
    auto s = b.m->GetLive("bench", key);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - start < 60s) {
      std::string dir;
      {
        std::lock_guard lock(s->mu);
        if (s->stream) dir = s->stream->dir;
      }
      seen = !dir.empty() && Lists(dir + "/v0.m3u8", 1);
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!seen) return state.SkipWithError("no segment within 60 s");
    (void)b.m->CloseReader("bench", key, "r");
  }
}

void BM_EngineFirstPlaylist(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.m || !b.dev) return state.SkipWithError("no engine or stand-in tuner");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string key = b.Prepare();
    auto got = b.m->LiveFile(base::Context::Background(), "bench", key, "index.m3u8", "r");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!got) return state.SkipWithError(got.error().what());
    (void)b.m->CloseReader("bench", key, "r");
  }
}

void BM_FFmpegFirstSegment(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.dev) return state.SkipWithError("no stand-in tuner");
  int run = 0;
  for (auto _ : state) {
    fs::path out = b.dir / ("plain-" + std::to_string(++run));
    fs::create_directories(out);
    std::vector<salverin::media::stream::Rung> rungs;
    for (const auto& r : kRungs) {
      rungs.push_back({.height = r.height, .bitrate = r.bitrate, .max = r.max, .buffer = r.buffer});
    }
    std::vector<std::string> args = salverin::media::stream::LiveArgs(
        rungs, engine::kLiveSegment, engine::kLiveWindow, "index.m3u8", out.string(), {});
    // The same ladder, reading the tuner itself instead of standard input.
    for (auto& a : args) {
      if (a == "pipe:0") a = b.dev->StreamURL("5.1");
    }
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto p =
        base::Process::Start(ctx, {.program = "ffmpeg", .args = args, .capture_stdout = false});
    if (!p) return state.SkipWithError(p.error().what());
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - start < 60s) {
      seen = Lists((out / "v0.m3u8").string(), 1);
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cancel();
    (void)(*p)->Wait();
    if (!seen) return state.SkipWithError("no segment within 60 s");
  }
}

void BM_PartTunerOpen(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.dev) return state.SkipWithError("no stand-in tuner");
  base::http::Client client;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    base::http::Request req;
    req.url = *base::http::ParseURL(b.dev->StreamURL("5.1"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto resp = client.Do(ctx, req);
    if (!resp || resp->status != 200) return state.SkipWithError("the tune failed");
    char buf[188];
    auto n = resp->body->Read(std::span<char>(buf, sizeof buf));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cancel();
    if (!n || *n == 0) return state.SkipWithError("no bytes from the tuner");
  }
}

void BM_PartFirstKeyframe(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.dev) return state.SkipWithError("no stand-in tuner");
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto feed = engine::StartLiveFeed(ctx, "ffmpeg", b.dev->StreamURL("5.1"), false, fds[1], -1,
                                      [](std::string_view) {});
    if (!feed) {
      ::close(fds[0]);
      return state.SkipWithError(feed.error().what());
    }
    char buf[188];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cancel();
    ::close(fds[0]);
    feed->Wait();
    if (n <= 0) return state.SkipWithError("no bytes from the tuner read");
  }
}

// Wall-clock milliseconds, each case 3 times (--quick: once).
void Timed(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::Rounds(3));
}
BENCHMARK(BM_PartTunerOpen)->Apply(Timed);
BENCHMARK(BM_PartFirstKeyframe)->Apply(Timed);
BENCHMARK(BM_EngineFirstSegment)->Apply(Timed);
BENCHMARK(BM_EngineFirstPlaylist)->Apply(Timed);
BENCHMARK(BM_FFmpegFirstSegment)->Apply(Timed);

}  // namespace engine_live_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(
    "about 90 seconds (a live channel read in real time, each case 3 times)",
    "about 30 seconds (each case once)")

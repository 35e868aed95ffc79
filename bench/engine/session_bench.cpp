// How soon an on-demand session delivers its first segment through the session engine: Prepare
// of a fresh session, then Segment 0, which starts the run, takes its admission and ledger slot
// and waits for "seg0.m4s". The source and the two runs (a remux and a software 1080p transcode
// of a 60 s generated source with 6 s segments) are those of the segment command's own benchmark,
// so the two sets of figures compare the engine's overhead with the bare command: the program makes
// the film once for both (bench/shared_films.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "children.h"
#include "media/engine/engine.h"
#include "shared_films.h"

namespace engine_session_bench {

namespace fs = std::filesystem;
namespace engine = salverin::media::engine;
namespace session = salverin::media::session;

// One segment with --quick, a smoke run.
const int kSourceSeconds = ::bench::Pick(60, 4);

struct Source {
  fs::path dir;
  std::string media, path;
  bool ok = false;
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The sessions' own folder; the media root is the shared source's folder.
const Source& TheSource() {
  static Source src = [] {
    Source s;
    const bench::SharedFilm& film = ::bench::FilmOnce(kSourceSeconds);
    std::string tmpl = (fs::temp_directory_path() / "session-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    s.media = film.dir;
    s.path = film.path;
    s.ok = film.error.empty();
    return s;
  }();
  return src;
}

void SessionToFirstSegment(benchmark::State& state, bool copy) {
  if (!base::LookPath("ffmpeg")) {
    state.SkipWithError("ffmpeg is needed");
    return;
  }
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not generate the source");
    return;
  }
  engine::Config cfg;
  cfg.ffmpeg_bin = "ffmpeg";
  cfg.dir = (src.dir / "sessions").string();
  cfg.worker_id = "w1";
  cfg.verify = [](const session::Grant&) { return base::Ok(); };
  std::string media = src.media;
  cfg.media_roots = [media] { return std::vector<std::string>{media}; };
  auto m = engine::Manager::New(cfg);
  if (!m) {
    state.SkipWithError(m.error().Message().c_str());
    return;
  }

  session::Track track{.id = "v",
                       .path = src.path,
                       .segment_seconds = 6,
                       .duration_s = static_cast<double>(kSourceSeconds),
                       .container = "matroska",
                       .video = session::Video{.index = 0, .codec = "h264"}};
  for (double t = 0; t < kSourceSeconds; t += 6) track.boundaries.push_back(t);
  if (copy) {
    track.video->encode.copy = true;
  } else {
    track.video->encode = {.codec = "h264", .height = 1080, .bitrate_kbps = 8000};
  }
  int runs = 0;
  for (auto _ : state) {
    session::Open open{
        .kind = "vod", .key = "k" + std::to_string(runs++), .vod = session::VOD{{track}}};
    session::Prepare p{open, {}};
    p.grant = {.key = open.key,
               .worker = "w1",
               .client = "srv",
               .expires = base::Now() + std::chrono::hours(1)};
    session::BindOpen(p.grant, open);
    auto begin = std::chrono::steady_clock::now();
    auto st = (*m)->Prepare("srv", p);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    auto seg = (*m)->Segment(base::Context::Background(), "srv", open.key, "v", 0, "bench");
    auto first = std::chrono::steady_clock::now();
    if (!seg) {
      state.SkipWithError(seg.error().Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(first - begin).count());
    (void)(*m)->CloseReader("srv", open.key, "bench");
  }
  (*m)->Close();
}

void BM_SessionRemuxFirstSegment(benchmark::State& state) { SessionToFirstSegment(state, true); }
void BM_SessionSoftwareTranscode1080FirstSegment(benchmark::State& state) {
  SessionToFirstSegment(state, false);
}

BENCHMARK(BM_SessionRemuxFirstSegment)
    ->Iterations(::bench::Rounds(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSoftwareTranscode1080FirstSegment)
    ->Iterations(::bench::Rounds(2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace engine_session_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()

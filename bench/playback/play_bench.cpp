// The play-information answer (latency percentiles over many calls) and the master and media
// playlists of a 2-hour film, as the playback service builds them for each request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/log.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"

namespace kavrin::playback {
namespace playback_play_bench {

// Times three answers of the playback service for two synthetic films, an 8-bit h264 one and a
// 10-bit hevc one. FilmInfo describes the streams, FilmFile adds keyframes, and each benchmark
// builds a Rig that holds both films and the service over them. That construction stays outside
// the timed loops. PlayInfo keeps its own sample per call because the library reports a mean, not
// percentiles.
constexpr double kFilm = 2 * 3600;

// The bit depth decides the profile and pixel format: 8 gives High and yuv420p, 10 gives Main 10
// and yuv420p10le. The sound and subtitle streams are the same for both films.
media::Info FilmInfo(std::string codec, int64_t bit_depth) {
  media::Info info;
  info.container = "matroska,webm";
  info.duration_s = kFilm;
  // The int64_t matters: 8 << 30 does not fit in a 32-bit int.
  info.size_bytes = int64_t{8} << 30;
  info.bit_rate = 9'000'000;
  media::Stream v;
  v.index = 0;
  v.kind = "video";
  v.codec = std::move(codec);
  v.profile = bit_depth > 8 ? "Main 10" : "High";
  v.level = 41;
  v.width = 1920;
  v.height = 1080;
  v.frame_rate = 23.976;
  v.pix_fmt = bit_depth > 8 ? "yuv420p10le" : "yuv420p";
  v.bit_depth = bit_depth;
  media::Stream a;
  a.index = 1;
  a.kind = "audio";
  a.codec = "eac3";
  a.channels = 6;
  a.is_default = true;
  a.language = "eng";
  media::Stream s;
  s.index = 2;
  s.kind = "subtitle";
  s.codec = "subrip";
  s.language = "eng";
  info.streams = {v, a, s};
  return info;
}

store::MediaFile FilmFile(std::string id, media::Info info) {
  store::MediaFile f;
  f.id = std::move(id);
  f.library_id = "lib";
  f.path = "/m/Films/Heat (1995)/Heat (1995).mkv";
  f.kind = "movie";
  f.probe = std::move(info);
  // 2.002 s is 48 frames at 23.976 per second. Two hours give 3,597 keyframes, the last near
  // 7199.2 s.
  for (double t = 0; t < kFilm; t += 2.002) f.keyframes.push_back(t);
  f.keyframes_source = "ffprobe";
  return f;
}

// A service over an in-memory catalogue and one stand-in worker that accepts everything.
struct Rig {
  // The service gets a pointer to this catalogue and a callback that reads settings. Being
  // declared last, it is destroyed first, while both still exist.
  testing::FakeCatalogue catalogue;
  std::shared_ptr<testing::FakeWorkers> workers = std::make_shared<testing::FakeWorkers>();
  testing::StandIn worker{
      [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); }};
  settings::Settings settings = settings::Defaults(std::chrono::hours(6));
  std::unique_ptr<Service> service;

  // The settings callback captures this, so a Rig must stay at the address where it was built.
  Rig() {
    base::log::SetLevel(base::log::Level::kError);
    catalogue.files["h264"] = FilmFile("h264", FilmInfo("h264", 8));
    catalogue.files["hevc"] = FilmFile("hevc", FilmInfo("hevc", 10));
    workers->workers = {worker.AsWorker("w1")};
    workers->caps = {"hevc10"};
    service = std::make_unique<Service>(Options{
        .catalogue = &catalogue,
        .workers = workers,
        .settings = [this] { return settings; },
    });
  }
};

// Many play requests, each timed on its own: p50 and p95 in microseconds.
void PlayInfo(benchmark::State& state, const char* file, const char* caps) {
  Rig rig;
  auto ctx = base::Context::Background();
  Service::Viewer v{.user_id = "u", .player = hls::ParsePlayer(caps)};
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = rig.service->Info(ctx, file, "", v);
    // The duration is taken before push_back runs, so growth of the vector does not enter the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  // Waits for background warm-ups after the loop, outside the samples and while the Rig is still
  // alive.
  rig.service->WaitWarmups();
  std::sort(us.begin(), us.end());
  // Picks the sample at or below the rank: of 1,000 samples, 0.95 * 999 is 949.05, so index 949.
  // With no samples it gives 0.
  auto at = [&](double q) { return us.empty() ? 0 : us[static_cast<size_t>(q * (us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
}

// The player lists the film's container, video and sound codecs.
void BM_PlayInfoDirect(benchmark::State& state) { PlayInfo(state, "h264", "h264,aac,eac3,mkv"); }
// The player lists neither hevc nor eac3, the codecs of this film.
void BM_PlayInfoHLS(benchmark::State& state) { PlayInfo(state, "hevc", "h264,aac"); }

void BM_MasterPlaylist(benchmark::State& state) {
  Rig rig;
  auto ctx = base::Context::Background();
  auto player = hls::ParsePlayer("h264,aac");
  for (auto _ : state) {
    auto text = rig.service->Master(ctx, "hevc", "", "0123456789abcdef01234567", "", "", &*player);
    if (!text) state.SkipWithError(text.error().Message().c_str());
    benchmark::DoNotOptimize(text);
  }
}

void BM_MediaPlaylist(benchmark::State& state) {
  Rig rig;
  auto ctx = base::Context::Background();
  auto f = rig.catalogue.files["hevc"];
  // MediaPlaylist needs a variant id, so the first one is taken from the manifest. The id is
  // copied because the manifest is a temporary.
  std::string variant = rig.service->FileManifest(ctx, f).variants.front().id;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = rig.service->MediaPlaylist(ctx, "hevc", variant, "0123456789abcdef01234567", "");
    if (!text) {
      state.SkipWithError(text.error().Message().c_str());
      break;
    }
    // Keeps the size of the latest playlist for the counter, since text ends with the iteration.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["playlist_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_PlayInfoDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlayInfoHLS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MasterPlaylist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MediaPlaylist)->Unit(benchmark::kMicrosecond);

}  // namespace playback_play_bench
}  // namespace kavrin::playback

BENCHMARK_MAIN();

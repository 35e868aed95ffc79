// HLS sessions on the worker: first-segment latency (PUT to the last byte of seg0, cold and with
// the session already PUT) for a 1080-line source encoded to 720p with libx264, seek latency
// (segment 40 of a 120 s file) and the sustained encode speed as a multiple of real time.
// --quick: a 20 s file, a seek to segment 9 and one run of each latency.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "children.h"
#include "films.h"
#include "kavrin/localworker/worker/server.h"
#include "quick.h"

namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using nlohmann::json;

// The film's length in seconds (2 s segments), the segment a seek asks for and the runs of each
// latency. A seek lies further ahead than a run joins (12 s of media beyond the segments it has
// made), so that it starts a run of its own there: with --quick too, right after seg0.
const int kSeconds = bench::Pick(120, 20);
const int kSeekTo = bench::Pick(40, 9);
const int kRuns = bench::Pick(5, 1);
// The film's keyframes: every 48 frames at 24000/1001.
constexpr double kGop = 48 * 1001 / 24000.0;

// Replies straight from the handler, without a network in between.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return static_cast<int64_t>(body_.size()); }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

class Bench {
 public:
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "hls-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    bench::RemoveOnStop(dir_.string());
    fs::create_directories(dir_ / "media");
    fs::create_directories(dir_ / "dri");
    // At 1080 lines, a keyframe every 48 frames (2.002 s).
    auto film = bench::Film(kSeconds);
    film.video_args = {"-preset", "ultrafast",     "-g", "48", "-keyint_min",
                       "48",      "-sc_threshold", "0"};
    (void)bench::MakeFilm(film, (dir_ / "media" / "gen-1080.mkv").string());
    kavrin::config::Worker cfg;
    cfg.name = "bench";
    cfg.media_root = (dir_ / "media").string();
    cfg.work_dir = (dir_ / "work").string();
    cfg.ffmpeg_bin = "ffmpeg";
    cfg.ffprobe_bin = "ffprobe";
    cfg.video_encoder = "libx264";
    server_ = std::move(*kavrin::worker::New(
        base::Context::Background(), cfg,
        {.hardware = {(dir_ / "dri").string(), (dir_ / "dri").string()}, .media_root_open = true}));
    handler_ = server_->Handler();
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string Spec() {
    json b = json::array();
    for (int i = 0; i < kSeconds / 2; ++i) b.push_back(i * kGop);
    return json{{"path", "gen-1080.mkv"},
                {"boundaries", b},
                {"segment_seconds", 2},
                {"duration_s", static_cast<double>(kSeconds)},
                {"container", "matroska"},
                {"video",
                 {{"index", 0},
                  {"codec", "h264"},
                  {"height", 1080},
                  {"encode", {{"codec", "h264"}, {"height", 720}, {"bitrate_kbps", 3000}}}}}}
        .dump();
  }

  int Call(const std::string& method, const std::string& target, std::string body = "") {
    http::Request r;
    r.method = method;
    r.url = *http::ParseURL(target);
    auto slash = target.find('/', std::string("/hls/sessions/").size());
    r.params["id"] = target.substr(14, slash == std::string::npos ? std::string::npos : slash - 14);
    if (slash != std::string::npos) r.params["name"] = target.substr(slash + 1);
    r.body = std::make_unique<http::StringReader>(std::move(body));
    Recorder w;
    handler_(w, r);
    return w.StatusCode();
  }

  kavrin::worker::Server& Server() { return *server_; }

  // Ends the session of the target's id, its run stopped: a session whose measured segments came
  // back would otherwise go on encoding the rest of the film beside the next cases.
  void Close(const std::string& target) {
    if (auto s = server_->Sessions().Get(target.substr(14))) s->Close();
  }

 private:
  fs::path dir_;
  std::unique_ptr<kavrin::worker::Server> server_;
  http::Handler handler_;
};

// Made on first use and ended before the program returns: its worker stops its ffmpeg runs.
std::unique_ptr<Bench>& TheBench() {
  static auto* b = new std::unique_ptr<Bench>();
  return *b;
}

Bench& Shared() {
  if (!TheBench()) TheBench() = std::make_unique<Bench>();
  return *TheBench();
}

int n = 0;

// A failed request ends its benchmark at once: the loop would go on to the next iteration, whose
// PauseTiming refuses to run after an error (as when a stop kills the worker's ffmpeg runs).

void BM_FirstSegmentCold(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::string id = "/hls/sessions/cold" + std::to_string(n++);
    b.Call("PUT", id, Bench::Spec());
    if (b.Call("GET", id + "/seg0.m4s") != 200) return state.SkipWithError("seg0 failed");
    state.PauseTiming();
    b.Close(id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSegmentCold)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

void BM_FirstSegmentPut(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "/hls/sessions/warm" + std::to_string(n++);
    b.Call("PUT", id, Bench::Spec());
    state.ResumeTiming();
    if (b.Call("GET", id + "/seg0.m4s") != 200) return state.SkipWithError("seg0 failed");
    state.PauseTiming();
    b.Close(id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSegmentPut)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

void BM_Seek(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "/hls/sessions/seek" + std::to_string(n++);
    b.Call("PUT", id, Bench::Spec());
    b.Call("GET", id + "/seg0.m4s");
    state.ResumeTiming();
    if (b.Call("GET", id + "/seg" + std::to_string(kSeekTo) + ".m4s") != 200) {
      return state.SkipWithError("seek failed");
    }
    state.PauseTiming();
    b.Close(id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Seek)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

// Every segment of the file in order: media seconds made per second.
void BM_Sustained(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    std::string id = "/hls/sessions/all" + std::to_string(n++);
    b.Call("PUT", id, Bench::Spec());
    for (int i = 0; i < kSeconds / 2; ++i) {
      if (b.Call("GET", id + "/seg" + std::to_string(i) + ".m4s") != 200) {
        return state.SkipWithError("segment failed");
      }
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sustained)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::EndChildrenWithBenchmark();
  int status = bench::RunBenchmarks(argc, argv, "about 3 minutes (a 120 s film made first)",
                                    "about 25 seconds (a 20 s film)");
  bench::AwaitStop();
  TheBench().reset();
  return status;
}

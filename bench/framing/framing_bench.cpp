// Framing costs. Analyze: one picture 640 pixels wide analysed by each path: flat (the centre
// frame), saliency (a photograph-like picture without faces: the face detector finds none and
// the crop finder runs) and faces (the test photograph scaled to 640 x 640). CropRender: a 9x16
// crop 540 wide made from a 1920 x 1080 "original" fetched from an image service stand-in on
// loopback, its frame already stored (SQLite), so that the render alone is measured; with 2
// threads both render slots are busy, with 4 the renders also queue for them.
// Run: build/bench/kavrin_services_benchmarks
// --benchmark_filter='^(BM_AnalyzeFlat|BM_AnalyzeSaliency|BM_AnalyzeFaces|BM_CropRender)(/|$)'
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "database/db/testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/services/artwork/artwork.h"
#include "kavrin/services/artwork/image.h"
#include "kavrin/services/framing/crops.h"
#include "kavrin/services/framing/framing.h"

namespace framing_bench {

namespace artwork = kavrin::artwork;
namespace framing = kavrin::framing;
namespace http = base::http;

// A picture with smooth gradients and some detail, as photographs have.
artwork::Image Photo(int w, int h) {
  artwork::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      // At w = 640 the last column gives 639 * 255 / 640 = 254, so the value stays within a byte.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      // The product of sine and cosine lies between -1 and 1, so this is 1 to 255 and the cast
      // can't overflow; the waves repeat about every 126 pixels across and 90 down.
      p[2] = static_cast<uint8_t>(128 + 127 * std::sin(x * 0.05) * std::cos(y * 0.07));
      p[3] = 255;
    }
  }
  return img;
}

// Times framing::Analyze on a picture made beforehand. Each round compares the method reported
// with the one the case expects, so a picture that starts to take another path fails the case
// instead of timing the wrong work.
void Analyze(benchmark::State& state, const artwork::Image& img, const std::string& method) {
  for (auto _ : state) {
    auto f = framing::Analyze(img);
    if (!f || f->method != method) {
      state.SkipWithError(f ? ("method " + f->method).c_str() : f.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->focus_x);
  }
}

void BM_AnalyzeFlat(benchmark::State& state) {
  // Every byte is 128, so there is no detail to find; 640 * 360 * 4 is 921,600 bytes.
  artwork::Image img{640, 360, std::vector<uint8_t>(640 * 360 * 4, 128)};
  Analyze(state, img, "center");
}
BENCHMARK(BM_AnalyzeFlat)->Unit(benchmark::kMillisecond);

// The picture is made as an argument, before the loop in Analyze starts, so making it isn't timed.
void BM_AnalyzeSaliency(benchmark::State& state) { Analyze(state, Photo(640, 360), "saliency"); }
BENCHMARK(BM_AnalyzeSaliency)->Unit(benchmark::kMillisecond);

void BM_AnalyzeFaces(benchmark::State& state) {
  auto data = base::fs::ReadFile(std::string(FRAMING_TESTDATA) + "/face.jpg");
  auto img =
      data ? artwork::Decode(*data) : base::Result<artwork::Image>(std::unexpected(data.error()));
  if (!img) {
    state.SkipWithError(img.error().Message().c_str());
    return;
  }
  Analyze(state, artwork::Resize(*img, 640, 640, artwork::Scaler::kCatmullRom), "faces");
}
BENCHMARK(BM_AnalyzeFaces)->Unit(benchmark::kMillisecond);

// The crop renders' surroundings, made once for every thread of the benchmark.
struct Renders {
  // Empty when the setup succeeded. The constructor returns at the first failure and leaves the
  // later members null, so crops may be used only after this has been checked.
  std::string error;
  std::unique_ptr<kavrin::db::TestDatabase> tdb;
  std::unique_ptr<http::Server> server;
  base::net::ListenerPtr listener;
  std::thread serving;
  std::unique_ptr<kavrin::store::Settings> settings_repo;
  std::unique_ptr<kavrin::settings::Service> settings;
  std::string root;
  std::unique_ptr<artwork::Cache> cache;
  std::unique_ptr<framing::Crops> crops;

  Renders() {
    auto ctx = base::Context::Background();
    tdb = kavrin::db::TestDatabase::New(kavrin::db::Engine::kSqlite, &error);
    if (!tdb) return;
    if (auto st = kavrin::db::Migrate(ctx, tdb->Address(), kavrin::store::Migrations()); !st) {
      error = st.error().Message();
      return;
    }
    auto& pool = tdb->GetPool();
    server = std::make_unique<http::Server>(
        [body = *artwork::EncodeJPEG(Photo(1920, 1080))](http::ResponseWriter& w, http::Request&) {
          w.Headers().Set("Content-Type", "image/jpeg");
          (void)w.Write(body);
        });
    // Port 0 lets the system pick a free port, so the image address can be put together only after
    // this.
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) {
      error = l.error().Message();
      return;
    }
    listener = std::move(*l);
    std::string base = "http://" + listener->Addr() + "/t/p";
    serving = std::thread([this] { (void)server->Serve(*listener); });
    settings_repo = std::make_unique<kavrin::store::Settings>(&pool);
    settings = std::make_unique<kavrin::settings::Service>(settings_repo.get(),
                                                           kavrin::settings::Settings{});
    std::string tmpl = (std::filesystem::temp_directory_path() / "framing-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data()) ? tmpl : "";
    auto c = artwork::Cache::New(
        artwork::Options{
            .dir = root + "/images",
            .image_base = base,
            .resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
              return std::vector<std::string>{"127.0.0.1"};
            }},
        artwork::Repos{kavrin::store::Browsing(&pool), kavrin::store::LocalMetadata(&pool)},
        settings.get(), nullptr, nullptr, nullptr);
    if (!c) {
      error = c.error().Message();
      return;
    }
    cache = std::move(*c);
    kavrin::store::MediaRecords records(&pool);
    // Names 0 to 15 get a frame. BM_CropRender takes its thread index as the number, so a case of
    // more than 16 threads would ask for a picture without one.
    for (int i = 0; i < 16; ++i) {
      if (auto st = records.SetArtFrame(ctx, Name(i), framing::kVersion,
                                        framing::EncodeFrame(framing::Frame{}));
          !st) {
        error = st.error().Message();
        return;
      }
    }
    crops = std::make_unique<framing::Crops>(cache.get(), records);
  }
  // Users go before what they use: crops, then the cache, then the server. Close lets Serve return
  // so that join can end, and the folder goes last. The checks cover a setup that stopped before
  // there was a server, a thread or a folder.
  ~Renders() {
    crops.reset();
    cache.reset();
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  static std::string Name(int i) { return "backdrop" + std::to_string(i) + ".jpg"; }
};

// A function's static is made once even when several threads arrive together: the others wait for
// the first. The cases of 1, 2 and 4 threads share it.
Renders& Shared() {
  static Renders r;
  return r;
}

void BM_CropRender(benchmark::State& state) {
  Renders& r = Shared();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  auto ctx = base::Context::Background();
  // One picture for each thread, so no thread removes another's crop.
  std::string name = Renders::Name(state.thread_index());
  std::string path = r.crops->CropPath("9x16", 540, name);
  for (auto _ : state) {
    state.PauseTiming();
    // Removed off the clock so that EnsureCrop has to render again; where there is no file yet,
    // remove just returns false. The path must come from the same shape, width and name as the
    // call below.
    std::filesystem::remove(path);
    state.ResumeTiming();
    auto made = r.crops->EnsureCrop(ctx, "9x16", framing::Aspect{9, 16}, 540, name);
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
  }
}
// Wall-clock time, as a thread queueing for a render slot uses no processor time.
BENCHMARK(BM_CropRender)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2)
    ->Threads(4);

}  // namespace framing_bench

BENCHMARK_MAIN();

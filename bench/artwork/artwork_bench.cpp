// The artwork cache's two costs. Scale: a 3840x2160 JPEG decoded, reduced to 1920 wide with the
// Catmull-Rom kernel and encoded at quality 85, as a w1920 request does with an image service's
// "original". Prewarm: one pass over 300 films (a poster at two sizes and a backdrop each, 900
// images) fetched by the pass's 4 threads from an image service stand-in on loopback; reported
// as images per second. SQLite catalogue.
// Run: build/bench/kavrin_services_benchmarks
// --benchmark_filter='^(BM_ScaleUHDToW1920|BM_Prewarm)(/|$)'
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "database/db/testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/services/artwork/artwork.h"
#include "kavrin/services/artwork/image.h"

namespace artwork_bench {

namespace artwork = kavrin::artwork;
namespace http = base::http;

constexpr int kFilms = 300;

// A picture with smooth gradients and some detail, as photographs have.
std::string Photo(int w, int h) {
  artwork::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(128 + 127 * std::sin(x * 0.05) * std::cos(y * 0.07));
      p[3] = 255;
    }
  }
  return *artwork::EncodeJPEG(img);
}

void BM_ScaleUHDToW1920(benchmark::State& state) {
  std::string src = Photo(3840, 2160);
  for (auto _ : state) {
    auto out = artwork::ScaleImage(src, 1920, false);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_ScaleUHDToW1920)->Unit(benchmark::kMillisecond);

void BM_Prewarm(benchmark::State& state) {
  auto ctx = base::Context::Background();
  std::string skip;
  auto tdb = kavrin::db::TestDatabase::New(kavrin::db::Engine::kSqlite, &skip);
  if (!tdb) {
    state.SkipWithError(skip.c_str());
    return;
  }
  if (auto st = kavrin::db::Migrate(ctx, tdb->Address(), kavrin::store::Migrations()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto& pool = tdb->GetPool();
  auto films = pool.Exec(ctx,
                         "insert into movies (tmdb_id, title, sort_title, poster_path, "
                         "backdrop_path) with recursive n(i) as (select 1 union all select i + 1 "
                         "from n where i < $1) select i, 'Film ' || i, 'Film ' || i, '/p' || i || "
                         "'.jpg', '/b' || i || '.jpg' from n",
                         {kFilms});
  auto files = films ? pool.Exec(ctx,
                                 "insert into media_files (file_key, library_id, library_name, "
                                 "path, kind, movie_id) select 'L:' || id, 'L', 'Films', "
                                 "'films/' || id, 'movie', id from movies",
                                 {})
                     : films;
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }

  // The image service: one 40 KB JPEG for every path.
  std::string body = Photo(500, 750);
  http::Server server([&body](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "image/jpeg");
    (void)w.Write(body);
  });
  auto l = base::net::Listen("127.0.0.1:0");
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  std::string base = "http://" + (*l)->Addr() + "/t/p";
  std::thread serving([&] { (void)server.Serve(**l); });

  kavrin::store::Settings settings_repo(&pool);
  kavrin::settings::Service settings(&settings_repo, {});
  std::string tmpl = (std::filesystem::temp_directory_path() / "artwork-bench-XXXXXX").string();
  std::string root = mkdtemp(tmpl.data()) ? tmpl : "";
  int64_t images = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root + "/images");
    auto cache = artwork::Cache::New(
        artwork::Options{.dir = root + "/images", .image_base = base},
        artwork::Repos{kavrin::store::Browsing(&pool), kavrin::store::LocalMetadata(&pool)},
        &settings, nullptr, nullptr, nullptr);
    if (!cache) {
      state.SkipWithError(cache.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    (*cache)->Prewarm(ctx);
    images += 3 * kFilms;
  }
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
  server.Close();
  serving.join();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Prewarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace artwork_bench

BENCHMARK_MAIN();

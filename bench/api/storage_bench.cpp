// GET /kavrin/v1/server/storage on a fresh hub, which waits for the whole computation: a catalogue
// of 10,000 live files (films, episodes and extras with a stored media description), 10,000
// generated-file records and 10,000 generated files on disk in 100 folders of the preview
// cache. Reports the median and 95th percentile of the request and of the computation alone
// ("duration_ms" of the report). SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/bench/kavrin_api_benchmarks --benchmark_filter='^(StorageSQLite|StoragePostgres)(/|$)'
#include <fstream>
#include <nlohmann/json.hpp>

#include "database/db/open.h"
#include "media_api.h"

namespace api_storage_bench {

// Sets both the rows inserted and the files written to disk, so the two grow together.
const int kFiles = ::bench::Pick(10000, 500);
// Must not exceed kFiles, as the first kFolders files are the ones that create the folders. 10,000
// files make 100 a folder, 500 make 5.
constexpr int kFolders = 100;

// Fills the catalogue and the preview folder once, then sends one request to a new hub and server
// in each iteration. Each round adds one sample to both lists.
void Storage(benchmark::State& state, kavrin::db::Engine engine) {
  auto ctx = base::Context::Background();
  auto tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!tdb) return;
  auto& pool = tdb->GetPool();
  // Five libraries; every file has a media description whose video stream comes after an audio
  // one, a tenth of them none at all.
  auto files = pool.Exec(
      ctx,
      "insert into media_files (file_key, library_id, library_name, path, kind, size_bytes, "
      "probe) with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
      "select 'L:' || i, 'L' || (i % 5), 'Library ' || (i % 5), '/media/' || i || '.mkv', "
      "case i % 3 when 0 then 'movie' when 1 then 'episode' else 'extra' end, "
      "1000000 + (i * 7919) % 100000, case when i % 10 = 0 then '{}'::jsonb else "
      "('{\"streams\":[{\"kind\":\"audio\",\"codec\":\"aac\"},{\"kind\":\"video\",\"codec\":\"' "
      "|| case i % 4 when 0 then 'h264' when 1 then 'hevc' when 2 then 'av1' else 'vp9' end || "
      "'\"}]}')::jsonb end from n",
      {kFiles});
  // Adds one generated-file record for each media file, with its kind and size derived from the
  // media size. Row 1 above is an episode in library L1 with an hevc video stream and 1,007,919
  // bytes; that leaves 4 when divided by 5, so its record is 'hover_hevc' with 1000 + 150 = 1,150
  // bytes. Row 10 has an empty media description.
  if (files) {
    files = pool.Exec(ctx,
                      "insert into file_artifacts (file_id, kind, bytes, updated_at) select id, "
                      "case size_bytes % 5 when 0 then 'preview' when 1 then 'trickplay' when 2 "
                      "then 'bif' when 3 then 'subtitle' else 'hover_hevc' end, 1000 + size_bytes "
                      "% 777, now() from media_files",
                      {});
  }
  if (files && engine == kavrin::db::Engine::kPostgres)
    files = pool.Exec(ctx, ::bench::kAnalyzeSchema, {});
  // Each statement runs only if the one before it succeeded, so this one check reports the first
  // error of them all.
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }
  kavrin::bench::TempDir temp("kavrin-storage-bench");
  const std::filesystem::path& dir = temp.Path();
  // Every generated file is 1 KiB, so 10,000 of them take about 10 MB. The work lies in their
  // number, not their size.
  const std::string block(1024, 'x');
  for (int i = 0; i < kFiles; i++) {
    // File 205 becomes previews/5/205.mp4.
    auto folder = dir / "previews" / std::to_string(i % kFolders);
    // For the first 100 files the index equals the folder number, so each folder is created just
    // before its first file is written.
    if (i < kFolders) std::filesystem::create_directories(folder);
    std::ofstream(folder / (std::to_string(i) + ".mp4"), std::ios::binary) << block;
  }
  std::filesystem::create_directories(dir / "images");

  auto key = std::make_shared<kavrin::store::SecretKey>((dir / "secrets.key").string());
  kavrin::store::Profiles profiles(&pool, key);
  kavrin::store::Settings stored(&pool, key);
  kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
  if (auto loaded = settings.Load(ctx); !loaded) {
    state.SkipWithError(loaded.error().Message().c_str());
    return;
  }
  // Shared by all rounds, but each round's server is new, so every request includes the cost of
  // connecting.
  base::http::Client client;
  std::vector<double> request_ms, compute_ms;
  for (auto _ : state) {
    // Built anew in each round: the routes take it over by move, and only a hub with no earlier
    // report makes the request wait for the computation.
    kavrin::handler::StorageDeps storage{.storage = kavrin::store::Storage(&pool),
                                         .artifacts = kavrin::store::Artifacts(&pool),
                                         .libraries = kavrin::store::Libraries(&pool)};
    storage.env.preview_cache_dir = (dir / "previews").string();
    storage.env.image_cache_dir = (dir / "images").string();
    // The callback keeps its own copy of the address. The second value from SQLitePath tells
    // whether the address is a SQLite one and so which description is returned.
    storage.database = [address = tdb->Address()] {
      auto [path, lite] = kavrin::db::SQLitePath(address);
      return lite ? kavrin::handler::DatabaseInfo{"sqlite", path}
                  : kavrin::handler::DatabaseInfo{"postgres", "bench"};
    };
    auto hub = kavrin::handler::New({.gate = {.accounts = kavrin::handler::StoreAccounts(profiles),
                                              .settings = &settings,
                                              .require_devices = false},
                                     .access_log = [](const base::http::AccessEntry&) {}},
                                    {kavrin::handler::StorageRoutes(std::move(storage))});
    base::http::Server server(hub->Router());
    auto listening = base::net::Listen("127.0.0.1:0");
    // No serving thread exists yet at this point, so leaving the loop needs no close or join.
    if (!listening) {
      state.SkipWithError(listening.error().Message().c_str());
      break;
    }
    auto listener = std::move(*listening);
    std::thread serving([&] { (void)server.Serve(*listener); });
    // The clock starts after the hub, server and listener are set up, so request_ms leaves their
    // cost out. The iteration time Google Benchmark prints includes it, along with the shutdown.
    auto start = std::chrono::steady_clock::now();
    base::http::Request req;
    req.url = *base::http::ParseURL("http://" + listener->Addr() + "/kavrin/v1/server/storage");
    auto r = client.Do(ctx, req);
    // A failed request passes its error on as the body's, so an absent response is never read. The
    // body is read before the sample is taken, which makes its transfer part of the request time.
    auto body = r ? r->ReadBody() : base::Result<std::string>(std::unexpected(r.error()));
    request_ms.push_back(kavrin::bench::MillisSince(start));
    // Stops the server before the answer is judged, so that the breaks below never leave a serving
    // thread running.
    server.Close();
    serving.join();
    if (!r || r->status != 200 || !body) {
      state.SkipWithError("request failed");
      break;
    }
    auto report = nlohmann::json::parse(*body, nullptr, false);
    compute_ms.push_back(report.value("duration_ms", 0.0));
    // Every media file was inserted with at least 1,000,000 bytes, so a total of zero means that
    // the report did not count the catalogue.
    if (report["media_bytes"].get<int64_t>() <= 0) {
      state.SkipWithError("empty report");
      break;
    }
  }
  state.counters["request_p50_ms"] = kavrin::bench::Percentile(request_ms, 0.50);
  state.counters["request_p95_ms"] = kavrin::bench::Percentile(request_ms, 0.95);
  state.counters["compute_p50_ms"] = kavrin::bench::Percentile(compute_ms, 0.50);
  state.counters["compute_p95_ms"] = kavrin::bench::Percentile(compute_ms, 0.95);
}

void StorageSQLite(benchmark::State& state) { Storage(state, kavrin::db::Engine::kSqlite); }
void StoragePostgres(benchmark::State& state) { Storage(state, kavrin::db::Engine::kPostgres); }
// The fixed number of iterations is also the number of samples behind the percentiles.
BENCHMARK(StorageSQLite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(20));
BENCHMARK(StoragePostgres)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(20));

}  // namespace api_storage_bench

BENCHMARK_MAIN();

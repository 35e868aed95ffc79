// One publishing pass of the clip mirror over 1,000 films whose hover clips are already in the
// preview folder: the catalogue's clip index, one artifact lookup and two file examinations per
// clip, and no copy. SQLite catalogue, share and preview folder in the temporary folder.
// Run: build/bench/kavrin_services_benchmarks --benchmark_filter='^BM_MirrorPassUnchanged(/|$)'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/db/testing.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/services/preview/preview.h"

namespace preview_clip_mirror_bench {

namespace fs = std::filesystem;
namespace preview = kavrin::preview;
namespace store = kavrin::store;

// Prepares a catalogue and a share with one clip per film, lets PublishClips copy them all once,
// then times further passes that should find nothing to do. The return value of PublishClips is
// the check on both sides: it must equal kClips on the untimed first pass and 0 on each timed one.
// Without the first pass the loop would measure copying.
const int kClips = ::bench::Pick(1000, 50);

void BM_MirrorPassUnchanged(benchmark::State& state) {
  auto ctx = base::Context::Background();
  std::string skip;
  auto tdb = kavrin::db::TestDatabase::New(kavrin::db::Engine::kSqlite, &skip);
  if (!tdb) {
    state.SkipWithError(skip.c_str());
    return;
  }
  if (auto st = kavrin::db::Migrate(ctx, tdb->Address(), store::Migrations()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto& pool = tdb->GetPool();
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path root =
      fs::temp_directory_path() / ("kavrin-mirror-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "share");
  store::Artifacts artifacts(&pool);
  store::MediaRecords records(&pool);
  // The recursive query counts from 1 to kClips, so one statement makes all the films, with TMDB
  // ids 1 to 1,000 at full size.
  auto made = pool.Exec(ctx,
                        "insert into movies (tmdb_id, title, sort_title) with recursive n(i) as "
                        "(select 1 union all select i + 1 from n where i < $1) select i, 'Film ' "
                        "|| i, 'Film ' || i from n",
                        {kClips});
  if (made) {
    // Adds one file per film, and only if the films went in; reusing made lets a single test below
    // cover both statements.
    made = pool.Exec(ctx,
                     "insert into media_files (file_key, library_id, library_name, path, kind, "
                     "movie_id) select 'L:' || tmdb_id, 'L', 'Lib', '/m/' || tmdb_id, 'movie', "
                     "id from movies",
                     {});
  }
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  // The inserts leave the file ids to the database, so they are read back here.
  auto rows = pool.Query(ctx, "select id::text from media_files", {});
  std::vector<std::string> ids;
  // A failed query leaves ids empty. The first pass then publishes nothing and the comparison with
  // kClips reports it.
  for (std::string id; rows && (*rows)->Next();) {
    (void)(*rows)->Scan({&id});
    ids.push_back(id);
  }
  for (const auto& id : ids) {
    fs::path p = root / "share" / (id + ".mp4");
    // 64 << 10 is 65,536 bytes, and the same size is recorded with the artifact, so the two must
    // change together.
    std::ofstream(p) << std::string(64 << 10, 'c');
    (void)artifacts.RecordFileArtifact(ctx, id, preview::kHover, 64 << 10, p.string(), 1, 1, "");
    (void)records.SetClipResult(ctx, id, store::ClipResult{.status = "ready"});
  }
  auto svc =
      preview::Service::New((root / "previews").string(),
                            preview::Repos{artifacts, store::Derived(&pool), records}, nullptr);
  if (!svc) {
    state.SkipWithError(svc.error().Message().c_str());
    return;
  }
  (*svc)->SetShareRoots(
      [share = (root / "share").string()] { return std::vector<std::string>{share}; });
  (*svc)->SetMirror("http://127.0.0.1:9/m");
  // This pass fills the preview folder and so creates the state that the loop measures.
  if ((*svc)->PublishClips(ctx) != kClips) {
    state.SkipWithError("the first pass did not publish every clip");
    return;
  }
  for (auto _ : state) {
    int64_t copied = (*svc)->PublishClips(ctx);
    if (copied != 0) {
      state.SkipWithError("an unchanged clip was copied again");
      break;
    }
  }
  state.counters["clips"] = kClips;
  // The service is destroyed before the folder it works in is removed.
  svc->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_MirrorPassUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace preview_clip_mirror_bench

BENCHMARK_MAIN();

// Library statistics at library scale, on SQLite and (when KAVRIN_TEST_PG_URL is set) on
// PostgreSQL: the detailed statistics of one library of 100,000 live files, and the compact
// statistics of 20 libraries holding 100,000 files between them (5,000 each). Files carry one of
// four video codecs, three audio codecs, two containers and five widths; every seventh is retired.
// Times are wall-clock milliseconds per call; an operation that fails fails the run (exit 1).
//
//   BM_LibraryStats/<engine>   ms per StatsByLibrary
//   BM_CompactStats/<engine>   ms per StatsByLibraries over every library
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_listings_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;

// Must stay a multiple of kChunk, because the insert loop has no shorter last chunk. Both sizes
// also divide evenly by 20, giving 5,000 or 100 files per library in BM_CompactStats.
const int kFiles = ::bench::Pick(100000, 2000);
constexpr int kChunk = 500;

// A migrated database with `libraries` libraries "L0"... sharing kFiles files.
struct Fixture : salverin::bench::Fresh {
  store::Store st;
};

// Needs at least one library, as files are dealt out by i % libraries. On failure, text in skip
// marks an engine to be passed over rather than an error.
base::Result<Fixture> Build(const base::Context& ctx, kdb::Engine engine, int libraries,
                            std::string* skip) {
  auto fresh = salverin::bench::NewFresh(ctx, engine, skip);
  if (!fresh) return std::unexpected(fresh.error());
  Fixture f{std::move(*fresh)};
  f.st = store::New(f.db.pool);
  constexpr char kAt[] = "'2024-05-01T10:00:00Z'";
  for (int l = 0; l < libraries; ++l) {
    auto r = f.db.pool->Exec(ctx, fmt::format("INSERT INTO libraries (id, name, path, created_at, "
                                              "updated_at) VALUES ('L{0}', 'L{0}', '/m/{0}', "
                                              "{1}, {1})",
                                              l, kAt));
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = f.db.pool->Exec(
          ctx, fmt::format("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', "
                           "'/m', {0}, {0})",
                           kAt));
      !r) {
    return std::unexpected(r.error());
  }
  // The empty codec here and the width 0 below put files with blank values among the rows to be
  // grouped. Video and container turn together: even files are mkv with h264 or av1, odd ones mp4
  // with hevc or no codec.
  static const char* kVideo[] = {"h264", "hevc", "av1", ""};
  static const char* kAudio[] = {"aac", "ac3", "eac3"};
  static const char* kContainer[] = {"mkv", "mp4"};
  static const int kWidth[] = {3840, 1920, 1280, 720, 0};
  auto tx = f.db.pool->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  for (int at = 0; at < kFiles; at += kChunk) {
    std::string sql =
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, container, "
        "duration_s, media_info_json, video_codec, audio_codec, width, created_at, deleted_at) "
        "VALUES ";
    for (int i = at; i < at + kChunk; ++i) {
      if (i > at) sql += ", ";
      // With 20 libraries, file 6 goes to L6 with size 1,073,741,830, mkv, 1,806 seconds, av1, aac
      // and width 1920, and it is retired because 6 % 7 is 6. The doubled braces come out as
      // {"format":{}}, and NULL stays unquoted.
      sql += fmt::format(
          "('f{0}', 'S', 'L{1}', 'Films/Film {0}/Film {0}.mkv', {2}, {3}, '{4}', {5}, "
          "'{{\"format\":{{}}}}', '{6}', '{7}', {8}, {3}, {9})",
          i, i % libraries, (int64_t{1} << 30) + i, kAt, kContainer[i % 2], 1800 + i % 3600,
          kVideo[i % 4], kAudio[i % 3], kWidth[i % 5], i % 7 == 6 ? kAt : "NULL");
    }
    if (auto r = (*tx)->Exec(ctx, sql); !r) return std::unexpected(r.error());
  }
  if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  // The planner's statistics are brought up to date once the rows are committed; otherwise the
  // timings could reflect plans chosen for a nearly empty table.
  if (engine == kdb::Engine::kPostgres) {
    if (auto r = f.db.pool->Exec(ctx, "ANALYZE files"); !r) return std::unexpected(r.error());
  }
  return f;
}

void BM_LibraryStats(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  std::string skip;
  // With a single library, i % 1 is 0 for every file, so all of them land in L0, the one queried
  // below.
  auto f = Build(ctx, engine, 1, &skip);
  if (!f) {
    if (!skip.empty()) return state.SkipWithError(skip.c_str());
    return Fail(state, f.error().Message());
  }
  for (auto _ : state) {
    auto s = f->st.file_listings->StatsByLibrary(ctx, "L0");
    if (!s) return Fail(state, s.error().Message());
    // Retired files must be left out of the count. Of 100,000 files 14,285 are retired, so 85,715
    // are expected; of 2,000 files, 1,715.
    if (s->file_count != kFiles - (kFiles + 1) / 7) return Fail(state, "wrong file count");
  }
  f->db.pool->Close();
}

// Holds the same number of files as BM_LibraryStats but spreads them over 20 libraries, so the two
// differ in grouping and in the detail asked for, not in table size.
void BM_CompactStats(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  std::string skip;
  auto f = Build(ctx, engine, 20, &skip);
  if (!f) {
    if (!skip.empty()) return state.SkipWithError(skip.c_str());
    return Fail(state, f.error().Message());
  }
  for (auto _ : state) {
    auto s = f->st.file_listings->StatsByLibraries(ctx, {});
    if (!s) return Fail(state, s.error().Message());
    // Checks that every library has an entry; the figures inside the entries are not compared.
    if (s->size() != 20) return Fail(state, fmt::format("{} libraries, not 20", s->size()));
  }
  // Closed by hand after the loop, since this Fixture, unlike the journal benchmark's, does not
  // close its pool when destroyed.
  f->db.pool->Close();
}

// A fixed number of rounds keeps the run length predictable, and it is the same for both
// statistics so their figures rest on equal samples.
BENCHMARK(BM_LibraryStats)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(10));

BENCHMARK(BM_CompactStats)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(10));

}  // namespace salverin_listings_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

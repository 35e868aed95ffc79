// One pass of the job planner's preview candidate query over a catalogue of N probed films, all
// of them asked for already, while 20 new films are probed between passes (as when a library is
// indexed): the pass that carries what the last one found, and the pass that reads every film.
// The carried pass should cost the same at every size; the full pass grows with the library.
// Arguments: the engine (0 SQLite, 1 PostgreSQL when KAVRIN_TEST_PG_URL is set) and the films.
// About 20 s for SQLite; the seeding of 50,000 films takes most of it.
#include <benchmark/benchmark.h>

#include <string>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/candidates.h"
#include "kavrin/data/store/migrations.h"

namespace index_candidates_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;

constexpr int64_t kNewPerPass = 20;

// Adds films numbered from..to-1, each with one probed file; false when a statement fails.
bool AddFilms(db::Querier* pool, const base::Context& ctx, int64_t from, int64_t to) {
  for (const char* sql :
       {"with recursive g(n) as (select $1::bigint union all select n + 1 from g where n + 1 < "
        "$2) insert into movies (tmdb_id, title, sort_title, year) select n, 'Film ' || n, 'Film "
        "' || n, 2000 from g",
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "movie_id, probe, probed_at) select 'L:' || m.tmdb_id, 'L', 'Films', 'Films/f' || "
        "m.tmdb_id || '.mkv', 100, 'movie', m.id, '{\"duration_s\": 60}'::jsonb, now() from "
        "movies m where m.tmdb_id >= $1 and m.tmdb_id < $2"}) {
    if (!pool->Exec(ctx, sql, {from, to})) return false;
  }
  return true;
}

// Marks every film's file asked for, as the planner does once the farm took it.
bool MarkAsked(db::Querier* pool, const base::Context& ctx) {
  return pool
      ->Exec(ctx,
             "insert into previews (file_id, status, requested_at) select f.id, 'requested', "
             "now() from media_files f where not exists (select 1 from previews p where "
             "p.file_id = f.id)")
      .has_value();
}

void Pass(benchmark::State& state, bool carried) {
  const base::Context ctx = base::Context::Background();
  std::string skip;
  auto t = ::bench::MigratedDatabase(static_cast<db::Engine>(state.range(0)), "catalogue", &skip,
                                     [&ctx](const std::string& address) {
                                       return db::Migrate(ctx, address, store::Migrations());
                                     });
  if (!t) {
    state.SkipWithError(skip.c_str());
    return;
  }
  db::Querier* pool = &t->GetPool();
  const int64_t films = state.range(1);
  if (!AddFilms(pool, ctx, 1, films + 1) || !MarkAsked(pool, ctx)) {
    state.SkipWithError("seeding");
    return;
  }
  // The catalogue was indexed an hour ago: its writes are older than a carried pass reads again.
  for (const char* sql :
       {"update media_files set created_at = created_at - interval '1 hour', updated_at = "
        "updated_at - interval '1 hour'",
        "update previews set updated_at = updated_at - interval '1 hour', requested_at = "
        "requested_at - interval '1 hour'"}) {
    if (!pool->Exec(ctx, sql)) {
      state.SkipWithError("ageing");
      return;
    }
  }
  store::Candidates c(pool);
  store::Carry carry;
  int64_t next = films + 1, offered = 0;
  (void)c.PreviewCandidates(ctx, {}, 100, &carry);
  for (auto _ : state) {
    state.PauseTiming();
    if (!AddFilms(pool, ctx, next, next + kNewPerPass)) {
      state.SkipWithError("adding films");
      return;
    }
    next += kNewPerPass;
    state.ResumeTiming();
    auto got = c.PreviewCandidates(ctx, {}, 100, carried ? &carry : nullptr);
    state.PauseTiming();
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    offered += static_cast<int64_t>(got->size());
    if (!MarkAsked(pool, ctx)) {
      state.SkipWithError("marking");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["offered"] =
      benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kAvgIterations);
}

void BM_CarriedPass(benchmark::State& state) { Pass(state, true); }
void BM_FullPass(benchmark::State& state) { Pass(state, false); }

void Sizes(benchmark::internal::Benchmark* b) {
  for (int engine : {0, 1}) {
    for (int64_t n : ::bench::Sizes({1000, 10000, 50000})) b->Args({engine, n});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(30));
}

BENCHMARK(BM_CarriedPass)->Apply(Sizes);
BENCHMARK(BM_FullPass)->Apply(Sizes);

}  // namespace index_candidates_bench

BENCHMARK_MAIN();

// The jobs overview over 10,000 jobs: queued, running and finished jobs of every kind, most of them
// on film files so that the item look-ups have work; on SQLite and (when KAVRIN_TEST_PG_URL is set)
// on PostgreSQL. The "queries" counter is the number of statements one overview sends.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/services/jobs/jobs.h"
#include "seeding.h"

namespace jobs_overview_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;
namespace jobs = kavrin::jobs;
using db::Engine;

const int kJobs = ::bench::Pick(10000, 500);
const int kFiles = ::bench::Pick(2000, 100);

// Fills the catalogue with films and the job table with kJobs jobs; an error text or empty.
std::string Fill(const base::Context& ctx, db::Querier* pool) {
  store::Libraries libs(pool);
  auto lib = libs.CreateLibrary(ctx, "Films", "movies", "/films", {}, {});
  if (!lib) return lib.error().Message();
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string movie, file;
    auto st = pool->QueryRow(ctx,
                             "insert into movies (tmdb_id, title, sort_title) values ($1, $2, $2) "
                             "returning id::text",
                             {i + 1, "Film " + std::to_string(i)})
                  ->Scan({&movie});
    if (!st) return st.error().Message();
    st = pool->QueryRow(
                 ctx,
                 "insert into media_files (file_key, library_id, library_name, path, "
                 "size_bytes, kind, movie_id) values ($1, $2, 'Films', $3, 10, 'movie', "
                 "$4) returning id::text",
                 {"k" + std::to_string(i), lib->id, "/films/f" + std::to_string(i) + ".mkv", movie})
             ->Scan({&file});
    if (!st) return st.error().Message();
    files.push_back(file);
  }
  // Per kind, targets of distinct files (one active job per kind and target).
  store::Jobs queue(pool);
  const auto& kinds = jobs::Kinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::vector<store::JobCandidate> c;
    for (int i = static_cast<int>(k); i < kJobs; i += static_cast<int>(kinds.size())) {
      std::string target = files[static_cast<size_t>(i) % files.size()];
      if (kinds[k].name == "subtitles") target += ":" + std::to_string(i);
      if (kinds[k].name == "epg") target = "guide-" + std::to_string(i);
      if (kinds[k].name == "intros") target = "season-" + std::to_string(i);
      c.push_back({target, lib->id, "Job " + std::to_string(i)});
    }
    auto n = queue.EnqueueJobs(ctx, kinds[k].name, kinds[k].resource, false, c);
    if (!n) return n.error().Message();
  }
  // Two thirds finished within the day in the four end states, one in fifty running, the rest
  // queued.
  auto all = queue.ListJobs(ctx, {"queued"}, "", kJobs, 0);
  if (!all) return all.error().Message();
  static constexpr std::array<std::string_view, 4> kEnds{"done", "failed", "canceled", "skipped"};
  for (size_t i = 0; i < all->size(); ++i) {
    const std::string& id = (*all)[i].id;
    base::Result<db::CommandTag> st;
    if (i % 3 < 2) {
      st = pool->Exec(ctx,
                      "update jobs set status = $2, finished_at = now() - make_interval(mins => "
                      "$3) where id = $1",
                      {id, std::string(kEnds[i % 4]), static_cast<int64_t>(i % 600)});
    } else if (i % 50 == 2) {
      st = pool->Exec(ctx,
                      "update jobs set status = 'running', worker = 'w', started_at = now(), "
                      "heartbeat_at = now() where id = $1",
                      {id});
    } else {
      continue;
    }
    if (!st) return st.error().Message();
  }
  return "";
}

void BM_Overview(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  std::string skip;
  auto t = jobs::bench::NewCatalogue(static_cast<Engine>(state.range(0)), &skip);
  if (!t) {
    state.SkipWithError(skip.c_str());
    return;
  }
  db::Querier* pool = &t->GetPool();
  if (std::string err = Fill(ctx, pool); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  jobs::bench::Settings settings(pool);
  jobs::bench::Counting counted(pool);
  jobs::Service svc(&counted, &settings.service, nullptr);
  int64_t attached = 0;
  for (auto _ : state) {
    counted.n = 0;
    auto o = svc.Overview(ctx);
    if (!o) {
      state.SkipWithError(o.error().Message().c_str());
      return;
    }
    attached = 0;
    for (const auto& j : o->recent) attached += j.item ? 1 : 0;
    for (const auto& r : o->resources) {
      for (const auto& j : r.next) attached += j.item ? 1 : 0;
      for (const auto& j : r.running) attached += j.item ? 1 : 0;
    }
    benchmark::DoNotOptimize(o);
  }
  state.counters["queries"] = static_cast<double>(counted.n.load());
  state.counters["items"] = static_cast<double>(attached);
  auto counts = store::Jobs(pool).JobCounts(ctx);
  int64_t total = 0;
  if (counts) {
    for (const auto& c : *counts) total += c.count;
  }
  state.counters["jobs"] = static_cast<double>(total);
}

BENCHMARK(BM_Overview)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond);

}  // namespace jobs_overview_bench

BENCHMARK_MAIN();

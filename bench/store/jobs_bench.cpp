// The local job queue on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL. Rates are
// wall-clock time; a failed statement fails the run (exit status 1).
//
//   BM_EnqueueBatch/<engine>/<jobs>  one batch of that many new jobs into an empty queue
//   BM_ClaimThroughput/<engine>      4 workers x 8 threads claim and finish 10,000 jobs
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/migrations.h"
#include "quick.h"

namespace store_jobs_bench {

using kavrin::db::Engine;
namespace db = kavrin::db;
namespace store = kavrin::store;
using Clock = std::chrono::steady_clock;

// Measures how fast new jobs enter the queue and how fast 32 threads drain it. Both cases take a
// migrated database from Fresh and compare the row counts they get back with what they asked for,
// so a wrong count ends the case as an error instead of yielding a rate. The enqueue case keeps
// one database and empties the table between batches, while the claim case makes a new database
// per iteration. Errors pass through Fail, whose flag is handed to the macro on the last line.
const int kClaimJobs = ::bench::Pick(10000, 500);
constexpr int kWorkers = 4;
constexpr int kThreadsPerWorker = 8;

// Never cleared, so one failed case marks the whole run even if later ones succeed. A plain bool
// is enough because Fail runs on the benchmark's own thread; the claiming threads report through
// an atomic instead.
bool failed = false;

void Fail(benchmark::State& state, const std::string& what) {
  failed = true;
  state.SkipWithError(what.c_str());
}

std::unique_ptr<db::TestDatabase> Fresh(benchmark::State& state, Engine engine) {
  std::string skip;
  auto t = ::bench::MigratedDatabase(engine, "catalogue", &skip, [](const std::string& address) {
    return db::Migrate(base::Context::Background(), address, store::Migrations());
  });
  if (!t) {
    // The prefix separates a broken migration, which must fail the run, from an engine that is not
    // available, which merely skips the case.
    if (skip.starts_with("migrate: ")) {
      Fail(state, skip);
    } else {
      state.SkipWithError(skip.c_str());
    }
    return nullptr;
  }
  return t;
}

std::vector<store::JobCandidate> Batch(int n, int run) {
  std::vector<store::JobCandidate> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The run number keeps ids of different batches apart: job 4 of run 2 is f-2-4. Jobs 0, 3, 6
    // and so on carry no library, so a batch of 10 has four without one.
    out.push_back({"f-" + std::to_string(run) + "-" + std::to_string(i),
                   i % 3 == 0 ? std::nullopt : std::optional<std::string>("library-1"),
                   "Film number " + std::to_string(i) + " (2001)"});
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EnqueueBatch(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  const int n = static_cast<int>(state.range(1));
  store::Jobs jobs(&t->GetPool());
  const auto& ctx = base::Context::Background();
  int run = 0;
  double took = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this the ids of earlier runs would pile up and later batches would be measured on a
    // fuller table.
    if (auto r = t->GetPool().Exec(ctx, "delete from jobs"); !r)
      return Fail(state, "clear: " + r.error().Message());
    auto batch = Batch(n, run++);
    state.ResumeTiming();
    auto start = Clock::now();
    auto r = jobs.EnqueueJobs(ctx, "preview", "gpu", false, batch);
    took += Seconds(Clock::now() - start);
    if (!r) return Fail(state, "enqueue: " + r.error().Message());
    if (*r != n) return Fail(state, "enqueue: " + std::to_string(*r) + " rows");
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Uses the time summed around EnqueueJobs alone: 0.05 s over five batches of 1,000 jobs gives 10
  // us per job.
  state.counters["us_per_job"] = took * 1e6 / (static_cast<double>(state.iterations()) * n);
}

void BM_ClaimThroughput(benchmark::State& state) {
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Fresh(state, static_cast<Engine>(state.range(0)));
    if (!t) return;
    store::Jobs jobs(&t->GetPool());
    auto r = jobs.EnqueueJobs(ctx, "thumbnails", "cpu", false, Batch(kClaimJobs, 0));
    if (!r || *r != kClaimJobs) return Fail(state, "enqueue");
    state.ResumeTiming();

    std::atomic<int> claimed{0};
    std::atomic<bool> broken{false};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      for (int i = 0; i < kThreadsPerWorker; ++i) {
        // Captures w by value because the loop goes on changing it while the thread runs. The rest
        // is captured by reference, which holds because the threads are joined before those locals
        // go away.
        threads.emplace_back([&, w] {
          store::Jobs mine(&t->GetPool());
          const std::string worker = "worker-" + std::to_string(w);
          while (!broken) {
            auto j = mine.ClaimJob(
                ctx, {.worker = worker, .resource = "cpu", .slots = kThreadsPerWorker});
            if (!j) {
              broken = true;
              return;
            }
            // A claim that succeeds but brings no job means the queue is drained; all jobs were
            // enqueued before the threads started, so the thread can leave.
            if (!*j) return;
            ++claimed;
            auto done = mine.FinishJob(ctx, (*j)->id, worker, (*j)->attempts, "done", std::nullopt);
            if (!done || !*done) broken = true;
          }
        });
      }
    }
    for (auto& th : threads) th.join();
    const double took = Seconds(Clock::now() - start);
    if (broken) return Fail(state, "claim or finish failed");
    // A higher count would mean a job was handed out twice, a lower one that threads stopped with
    // jobs left.
    if (claimed != kClaimJobs) return Fail(state, "claimed " + std::to_string(claimed.load()));
    state.counters["claims_per_s"] = kClaimJobs / took;
    state.PauseTiming();
    // Drops the database while timing is paused, so its teardown stays out of the measured time.
    t.reset();
    state.ResumeTiming();
  }
}

constexpr int kSqlite = static_cast<int>(Engine::kSqlite);
constexpr int kPostgres = static_cast<int>(Engine::kPostgres);

BENCHMARK(BM_EnqueueBatch)
    ->ArgsProduct({{kSqlite, kPostgres}, ::bench::Sizes({1000, 10000})})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(5));
// Real time matters here: the work happens in threads started by the case, which the main thread's
// CPU time would not show.
BENCHMARK(BM_ClaimThroughput)
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace store_jobs_bench

KAVRIN_BENCHMARK_FAILS(store_jobs_bench::failed)

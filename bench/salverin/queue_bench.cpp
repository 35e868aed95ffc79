// The step queue on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL: 1,000 run graphs
// of five steps each (a chain of after edges) are submitted one graph per call, then every step
// is completed in order by the worker that holds it (it is handed to the worker by a plain
// update, so that the claim's cost stays out of the figure). A failed operation fails the run
// (exit status 1).
//
//   BM_SubmitAndComplete/<engine>   steps_per_s
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_queue_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace queue = salverin::api::queue;
using Clock = std::chrono::steady_clock;

const int kGraphs = ::bench::Pick(1000, 50);
constexpr int kStepsPerGraph = 5;

void BM_SubmitAndComplete(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);
    if (auto r = db->pool->Exec(ctx,
                                "INSERT INTO workers (id, last_seen_at, created_at, enabled) "
                                "VALUES ('w1', 'x', 'x', 1)",
                                {});
        !r) {
      return Fail(state, "worker: " + r.error().Message());
    }
    queue::StoreClients clients(*s.clients, nullptr, nullptr, "/media");
    queue::Queue q(*s.tasks, &clients, nullptr);
    const auto start = Clock::now();
    std::vector<std::string> ids;
    for (int g = 0; g < kGraphs; ++g) {
      std::vector<queue::Step> steps;
      for (int i = 0; i < kStepsPerGraph; ++i) {
        queue::Step st;
        st.source = "rules";
        st.external_id = "run-" + std::to_string(g) + "/" + std::to_string(i);
        st.step_type = "transcode";
        if (i > 0) st.after = {"run-" + std::to_string(g) + "/" + std::to_string(i - 1)};
        steps.push_back(std::move(st));
      }
      auto r = q.Submit(ctx, steps);
      if (!r) return Fail(state, "submit: " + r.error().Message());
      for (const queue::Result& x : *r) ids.push_back(x.task.id);
    }
    for (const std::string& id : ids) {
      if (auto r = db->pool->Exec(
              ctx, "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {id});
          !r) {
        return Fail(state, "hand over: " + r.error().Message());
      }
      if (auto st = q.Complete(ctx, "w1", id, queue::Outcome{true, "", "", false}); !st) {
        return Fail(state, "complete: " + st.error().Message());
      }
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    db->pool->Close();
    state.counters["steps_per_s"] = static_cast<double>(ids.size()) / total;
  }
}

BENCHMARK(BM_SubmitAndComplete)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_queue_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

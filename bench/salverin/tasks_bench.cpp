// The task repository's two most frequent single-row operations at queue scale, on SQLite and
// (when KAVRIN_TEST_PG_URL is set) on PostgreSQL: 100,000 inserts of steps, each its own
// statement as the queue's submissions make them, then 100,000 reads by id in a shuffled order.
// Rates are wall-clock rows per second; an operation that fails fails the run (exit status 1).
//
//   BM_Tasks/<engine>   insert_rows_per_s, get_rows_per_s
// --quick: 10,000 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_tasks_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
using Clock = std::chrono::steady_clock;

const int kRows = bench::Pick(100000, 1000);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

store::Task Row(int i) {
  store::Task t;
  t.id = "task-" + std::to_string(i);
  t.source = "kavrin";
  t.external_id = "file/" + std::to_string(i) + "/preview";
  t.state = store::kStatePending;
  t.step_type = "preview";
  t.src_path = "Films/Film " + std::to_string(i) + "/Film " + std::to_string(i) + ".mkv";
  t.dst_path = "previews/" + std::to_string(i);
  t.params = R"({"width":320,"count":10})";
  t.group_id = "file/" + std::to_string(i);
  t.op_version = 2;
  t.limits = {"nas"};
  return t;
}

void BM_Tasks(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);

    auto start = Clock::now();
    for (int i = 0; i < kRows; ++i) {
      store::Task t = Row(i);
      if (auto st = s.tasks->Insert(ctx, t); !st) return Fail(state, st.error().Message());
    }
    double insert_s = Seconds(Clock::now() - start);

    std::vector<int> order(kRows);
    for (int i = 0; i < kRows; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    start = Clock::now();
    for (int i : order) {
      auto t = s.tasks->GetByID(ctx, "task-" + std::to_string(i));
      if (!t || !*t) return Fail(state, t ? "a stored step is missing" : t.error().Message());
    }
    double get_s = Seconds(Clock::now() - start);
    db->pool->Close();

    state.counters["insert_rows_per_s"] = kRows / insert_s;
    state.counters["get_rows_per_s"] = kRows / get_s;
    state.counters["insert_us_per_row"] = insert_s * 1e6 / kRows;
    state.counters["get_us_per_row"] = get_s * 1e6 / kRows;
  }
}

BENCHMARK(BM_Tasks)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_tasks_bench

KAVRIN_BENCHMARK_MAIN_FAILS("about 2.5 minutes per engine (100,000 rows)",
                            "about 15 seconds per engine (10,000 rows)", salverin::bench::failed)

// Firing client workflows over a library of 100,000 original files, on SQLite and (when
// KAVRIN_TEST_PG_URL is set) on PostgreSQL, with one registered workflow of one trickplay step.
//
// BM_BackfillPass: one backfill pass, its time and the statements it sends (transactions
// counted whole). "qualifying": every file qualifies, so the pass stops after queueing 100;
// "none": no file qualifies (the workflow wants probed files and none is), so the pass examines
// 2,000 files and queues nothing; "swept": every file already has its step, so the listing finds
// nothing at all.
//
// BM_TriggerScan: a settled scan offering 1,000 new files to the workflow (--quick: 100).
//
// On PostgreSQL the tables are analysed after they are filled, as autovacuum would have done.
//
//   BM_BackfillPass/<engine>/<case>   ms, queries, queued
//   BM_TriggerScan/<engine>           ms, queries, steps
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>

#include "counting.h"
#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/clientworkflows/testing.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_clientworkflows_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace queue = salverin::api::queue;
namespace cw = salverin::api::clientworkflows;
using Clock = std::chrono::steady_clock;

const int64_t kFiles = ::bench::Pick<int64_t>(100000, 2000);

// The library, its files and the workflow; the workflow record or an error text.
std::string Seed(const base::Context& ctx, kdb::Pool& pool, store::Store& st,
                 const std::string& trigger, store::ClientWorkflow& wf) {
  store::Client c;
  c.name = "kavrin";
  c.display_name = "Kavrin";
  if (auto made = st.clients->Create(ctx, c);
      !made && !base::Is(made.error(), store::ErrClientExists)) {
    return made.error().Message();
  }
  store::Library lib;
  lib.id = "L";
  lib.name = "Films";
  lib.path = "/m";
  if (auto s = st.libraries->Insert(ctx, lib); !s) return s.error().Message();
  if (auto s = st.libraries->SetOutputRoot(ctx, "L", "/out"); !s) return s.error().Message();
  if (auto s = st.client_libraries->Follow(ctx, "kavrin", "L"); !s) return s.error().Message();
  auto r = pool.Exec(ctx,
                     "INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', "
                     "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
                     {});
  if (!r) return r.error().Message();
  r = pool.Exec(ctx,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) "
                "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
                "role, content_version, first_seen_scan_id) SELECT 'f' || (1000000 + i), 'S', "
                "'L', 'films/f' || (1000000 + i) || '.mkv', 1000, '2024-05-01T10:00:00Z', "
                "'2024-05-01T10:00:00Z', 'original', 1, 'S' FROM n",
                {kFiles});
  if (!r) return r.error().Message();
  cw::ClientWorkflowService registry(st.clients, st.client_workflows);
  cw::Registration reg;
  reg.version = 1;
  reg.definition = R"({"match": {}, "trigger": {"kind": ")" + trigger +
                   R"("}, "steps": [{"id": "sheet", "op": "trickplay"}]})";
  auto done = registry.Register(ctx, "kavrin", "thumbs", reg);
  if (!done) return done.error().Message();
  wf = done->first;
  return "";
}

struct Bench : salverin::bench::Fresh {
  store::Store raw;
  store::ClientWorkflow wf;
  std::atomic<int64_t> queries{0};
  std::shared_ptr<salverin::bench::CountingPool> counting;
  store::Store counted;
  std::unique_ptr<queue::StoreClients> clients;
  std::unique_ptr<queue::Queue> q;
  std::unique_ptr<cw::Firing> firing;

  std::string Open(benchmark::State& state, const std::string& trigger) {
    const auto& ctx = base::Context::Background();
    std::string why;
    auto made = salverin::bench::NewFresh(ctx, static_cast<kdb::Engine>(state.range(0)), &why);
    if (!why.empty()) return "skip:" + why;
    if (!made) return made.error().Message();
    static_cast<salverin::bench::Fresh&>(*this) = std::move(*made);
    raw = store::New(db.pool);
    if (auto e = Seed(ctx, *db.pool, raw, trigger, wf); !e.empty()) return "seed: " + e;
    counting = std::make_shared<salverin::bench::CountingPool>(db.pool, &queries, true);
    counted = store::New(counting);
    clients = std::make_unique<queue::StoreClients>(
        *counted.clients, counted.client_libraries.get(), counted.libraries.get(), "/");
    q = std::make_unique<queue::Queue>(*counted.tasks, clients.get(),
                                       &salverin::catalogue::Builtin());
    cw::FiringOptions o;
    o.media_root = "/";
    firing = std::make_unique<cw::Firing>(cw::TestFiringRepos(counted), *q, o);
    return "";
  }
  int64_t Steps() {
    int64_t n = 0;
    auto st = db.pool
                  ->QueryRow(base::Context::Background(),
                             "SELECT COUNT(*) FROM tasks WHERE source = 'kavrin'", {})
                  ->Scan({&n});
    return st ? n : -1;
  }
  ~Bench() {
    if (db.pool) db.pool->Close();
  }
};

void BM_BackfillPass(benchmark::State& state) {
  const int64_t which = state.range(1);
  const char* names[] = {"qualifying", "none", "swept"};
  state.SetLabel(fmt::format("{} {}", kdb::EngineName(static_cast<kdb::Engine>(state.range(0))),
                             names[which]));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    if (auto e = b.Open(state, which == 1 ? "probed" : "new-file"); !e.empty()) {
      if (e.starts_with("skip:")) return state.SkipWithError(e.c_str());
      return Fail(state, e);
    }
    if (which == 2) {
      // Every file gets its step first, 500 at a time in one statement each.
      auto r = b.db.pool->Exec(
          ctx,
          "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, updated_at, "
          "source, external_id, state, file_id, client_workflow_id, client_workflow_version, "
          "content_version) SELECT 't' || id, '', '', '[]', '2024-05-01T10:00:00Z', "
          "'2024-05-01T10:00:00Z', 'kavrin', 'x' || id, 'succeeded', id, $1, 1, 1 FROM files",
          {b.wf.id});
      if (!r) return Fail(state, r.error().Message());
    }
    // A coordinator's tables carry the planner's statistics (autovacuum keeps them); a table
    // filled a moment ago has none yet, and PostgreSQL would plan the listing blind.
    if (static_cast<kdb::Engine>(state.range(0)) == kdb::Engine::kPostgres) {
      if (auto r = b.db.pool->Exec(ctx, ::bench::kAnalyzeSchema, {}); !r)
        return Fail(state, r.error().Message());
    }
    const int64_t before_steps = b.Steps();
    const int64_t before = b.queries.load();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (auto st = b.firing->Backfill(ctx); !st) return Fail(state, st.error().Message());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    state.counters["ms"] = ms;
    state.counters["queries"] = static_cast<double>(b.queries.load() - before);
    state.counters["queued"] = static_cast<double>(b.Steps() - before_steps);
    state.ResumeTiming();
  }
}

void BM_TriggerScan(benchmark::State& state) {
  state.SetLabel(std::string(kdb::EngineName(static_cast<kdb::Engine>(state.range(0)))));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    if (auto e = b.Open(state, "new-file"); !e.empty()) {
      if (e.starts_with("skip:")) return state.SkipWithError(e.c_str());
      return Fail(state, e);
    }
    auto page = b.raw.files->ListByLibrary(ctx, "L", ::bench::Pick(1000, 100), 0);
    if (!page) return Fail(state, page.error().Message());
    const int64_t before = b.queries.load();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (auto st = b.firing->TriggerClientWorkflows(ctx, "L", page->files); !st) {
      return Fail(state, st.error().Message());
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    state.counters["ms"] = ms;
    state.counters["queries"] = static_cast<double>(b.queries.load() - before);
    state.counters["steps"] = static_cast<double>(b.Steps());
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BackfillPass)
    ->ArgsProduct({{static_cast<int64_t>(kdb::Engine::kSqlite),
                    static_cast<int64_t>(kdb::Engine::kPostgres)},
                   {0, 1, 2}})
    ->Iterations(::bench::Rounds(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_TriggerScan)
    ->Arg(static_cast<int64_t>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int64_t>(kdb::Engine::kPostgres))
    ->Iterations(::bench::Rounds(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace salverin_clientworkflows_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

// The task claim under load, on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL:
// 100,000 pending steps (two clients, mixed priorities, a fifth encode steps, a tenth under a
// named limit, a few groups), with none or 100,000 finished steps besides (10,000 finished rule
// runs of 10 succeeded steps, each run its own group), and 20 workers claiming at once, each 50
// times with its free slots reported (one step per claim), after one first claim per worker that
// opens its connection and plans the statement (its worst time is reported as first_claim_max_ms).
// Latency is wall-clock time per claim. After the claims, on PostgreSQL the generic plan of the
// claim statement (EXPLAIN ANALYZE, rolled back) is printed once, and on SQLite its query plan. A
// failed operation fails the run (exit status 1).
//
//   BM_Claim/<engine>/<finished>   p50_ms, p99_ms, claims_per_s, first_claim_max_ms; on
//                       PostgreSQL's lines also sqlite_claims_ratio and sqlite_p99_ratio,
//                       SQLite's figures of the same run and the same finished steps over
//                       PostgreSQL's
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "salverin/api/store/variants.h"
#include "seeding.h"

namespace {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
using Clock = std::chrono::steady_clock;

// The pending steps and, in the second case, the finished ones (--quick: a tenth).
const int kSteps = bench::Pick(100000, 1000);
constexpr int kWorkers = 20;
const int kClaimsPerWorker = bench::Pick(50, 5);
constexpr int kRowsPerInsert = 500;
constexpr int kFinishedPerGroup = 10;

std::string Seed(const base::Context& ctx, kdb::Pool& pool, kdb::Engine engine, int finished) {
  const std::string caps = R"({"vaapi": {"encoders": ["hevc", "h264"]}})";
  for (int w = 0; w < kWorkers; ++w) {
    auto r = pool.Exec(ctx,
                       "INSERT INTO workers (id, last_seen_at, created_at, enabled, "
                       "disk_free_bytes, hw_accel, capabilities, software_slots, hardware_slots, "
                       "concurrency, kavrin_reserve) VALUES ($1, 'x', 'x', 1, $2, 'vaapi', '" +
                           caps + "', 1000, 1000, 1000, 1)",
                       {"worker-" + std::to_string(w), int64_t{1} << 40});
    if (!r) return r.error().Message();
  }
  if (auto r =
          pool.Exec(ctx, "INSERT INTO step_limits (name, max_running) VALUES ('nas', 1000)", {});
      !r) {
    return r.error().Message();
  }
  auto tx = pool.Begin(ctx);
  if (!tx) return tx.error().Message();
  for (int from = 0; from < kSteps; from += kRowsPerInsert) {
    std::string sql =
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, created_at, "
        "updated_at, source, external_id, priority, group_id, slot_policy, hardware_policy, "
        "video_codec, pause_mode, limits) VALUES ";
    for (int i = from; i < from + kRowsPerInsert; ++i) {
      const std::string id = "step-" + std::to_string(1000000 + i);
      const bool encode = i % 5 == 0;
      if (i > from) sql += ", ";
      sql += "('" + id + "', '/m/" + id +
             ".mkv', '', 'null', 'pending', '2024-05-01T10:" + std::to_string(10 + i % 50) +
             ":00Z', 'x', '" + (i % 3 ? "kavrin" : "rules") + "', '" + id + "', " +
             std::to_string(i % 7 - 2) + ", '" + (i % 11 == 0 ? "g" + std::to_string(i % 97) : "") +
             "', '" + (encode ? "encode" : "light") + "', '" + (encode ? "prefer" : "") + "', '" +
             (encode ? "hevc" : "") + "', 'none', '" + (i % 10 == 0 ? "{nas}" : "{}") + "')";
    }
    if (auto r = (*tx)->Exec(ctx, sql, {}); !r) return r.error().Message();
  }
  for (int from = 0; from < finished; from += kRowsPerInsert) {
    std::string sql =
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, created_at, "
        "updated_at, source, external_id, group_id, slot_policy, pause_mode) VALUES ";
    for (int i = from; i < std::min(finished, from + kRowsPerInsert); ++i) {
      const std::string id = "done-" + std::to_string(1000000 + i);
      if (i > from) sql += ", ";
      sql += "('" + id + "', '/m/" + id +
             ".mkv', '', 'null', 'succeeded', '2024-04-01T10:00:00Z', 'x', 'rules', '" + id +
             "', 'run-" + std::to_string(i / kFinishedPerGroup) + "', 'light', 'none')";
    }
    if (auto r = (*tx)->Exec(ctx, sql, {}); !r) return r.error().Message();
  }
  if (auto st = (*tx)->Commit(ctx); !st) return st.error().Message();
  // PostgreSQL plans with statistics, as its autovacuum keeps them. The coordinator never
  // analyses an SQLite file, so the benchmark leaves it without them too.
  if (engine == kdb::Engine::kPostgres) {
    if (auto r = pool.Exec(ctx, ::bench::kAnalyzeSchema, {}); !r) return r.error().Message();
  }
  return "";
}

// The plan with its timings, in a transaction that is rolled back: the generic plan that every
// claim runs, prepared once as the claim's transaction does.
void Explain(const base::Context& ctx, kdb::Pool& pool) {
  auto tx = pool.Begin(ctx);
  if (!tx) return;
  for (const std::string& sql :
       {std::string(store::kClaimNoJit), std::string(store::kClaimGenericPlan),
        "PREPARE claim_plan (text, integer, text, text, boolean, boolean, integer, integer, "
        "integer, bigint, boolean, integer) AS " +
            store::ClaimStatement()}) {
    if (auto r = (*tx)->Exec(ctx, sql, {}); !r) {
      std::fprintf(stderr, "explain: %s\n", r.error().Message().c_str());
      return;
    }
  }
  auto rows = (*tx)->Query(ctx,
                           "EXPLAIN (ANALYZE, COSTS OFF) EXECUTE claim_plan ('worker-0', 1, "
                           "'2099-01-01T00:00:00Z', '2024-01-01T00:00:00Z', false, true, 1, 1, "
                           "1, 1, false, 64)",
                           {});
  if (!rows) {
    std::fprintf(stderr, "explain: %s\n", rows.error().Message().c_str());
    return;
  }
  std::vector<std::string> lines;
  while ((*rows)->Next()) {
    std::string line;
    if ((*rows)->Scan({&line})) lines.push_back(line);
  }
  (*rows)->Close();
  (void)(*tx)->Rollback(ctx);
  std::fprintf(stderr, "claim plan (PostgreSQL):\n");
  for (const auto& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
}

// SQLite's plan of the claim statement for one claim of worker-0, as the claim runs it.
void ExplainSQLite(const base::Context& ctx, kdb::Pool& pool) {
  auto rows = pool.Query(ctx, "EXPLAIN QUERY PLAN " + store::ClaimStatement(),
                         {std::string("worker-0"), int64_t{1}, std::string("2099-01-01T00:00:00Z"),
                          std::string("2024-01-01T00:00:00Z"), false, true, int64_t{1}, int64_t{1},
                          int64_t{1}, int64_t{1}, false, int64_t{64}});
  if (!rows) {
    std::fprintf(stderr, "explain: %s\n", rows.error().Message().c_str());
    return;
  }
  std::fprintf(stderr, "claim plan (SQLite):\n");
  while ((*rows)->Next()) {
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    if ((*rows)->Scan({&id, &parent, &unused, &detail})) {
      std::fprintf(stderr, "  %lld %lld %s\n", static_cast<long long>(id),
                   static_cast<long long>(parent), detail.c_str());
    }
  }
  (*rows)->Close();
}

void BM_Claim(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const int finished = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kdb::EngineName(engine)) + ", " + std::to_string(finished) +
                 " finished steps");
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);
    if (auto e = Seed(ctx, *db->pool, engine, finished); !e.empty())
      return Fail(state, "seed: " + e);

    std::mutex mu;
    std::vector<double> ms;
    double first_max = 0;
    std::string error;
    std::latch warm(kWorkers);
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        const std::string id = "worker-" + std::to_string(w);
        // A first claim of pinned steps only (there are none) on a new connection pays for
        // loading the catalogue and planning the statement; it is reported on its own.
        auto t0 = Clock::now();
        auto first = s.tasks->Claim(ctx, 1, id, true, store::FreeSlots{1, 1, 1});
        const double first_took =
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        {
          std::lock_guard lock(mu);
          if (!first) error = first.error().Message();
          first_max = std::max(first_max, first_took);
          start = Clock::now();
        }
        warm.arrive_and_wait();
        for (int i = 0; i < kClaimsPerWorker; ++i) {
          auto t0 = Clock::now();
          auto r = s.tasks->Claim(ctx, 1, id, false, store::FreeSlots{1, 1, 1});
          const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lock(mu);
          if (!error.empty()) return;
          if (!r) {
            error = r.error().Message();
            return;
          }
          if (r->size() != 1) {
            error = "a claim came back empty";
            return;
          }
          ms.push_back(took);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (engine == kdb::Engine::kPostgres) Explain(ctx, *db->pool);
    if (engine == kdb::Engine::kSqlite) ExplainSQLite(ctx, *db->pool);
    db->pool->Close();
    if (!error.empty()) return Fail(state, error);
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["first_claim_max_ms"] = first_max;
    state.counters["claims_per_s"] = static_cast<double>(ms.size()) / total;
    // SQLite runs first; PostgreSQL's lines give SQLite's figures as ratios to their own.
    static std::map<int, std::pair<double, double>> lite;  // per finished steps: rate, p99
    if (engine == kdb::Engine::kSqlite) {
      lite[finished] = {state.counters["claims_per_s"], state.counters["p99_ms"]};
    } else if (auto it = lite.find(finished); it != lite.end() && it->second.first > 0) {
      state.counters["sqlite_claims_ratio"] = it->second.first / state.counters["claims_per_s"];
      state.counters["sqlite_p99_ratio"] = it->second.second / state.counters["p99_ms"];
    }
  }
}

// A library's probes as the server's own farm worker takes them: 1,000 probes of one scan and
// 200 of another, both scans begun, and one worker with 15 light slots that claims what it has
// free, then finishes every step it got before it claims again. Only the claims are timed.
// --quick: 100 and 20 probes.
//
//   BM_ClaimProbes/<engine>/<free>   claim_ms (per claim), step_ms (per step handed out),
//                       steps_per_claim; on PostgreSQL's lines also sqlite_step_ratio, SQLite's
//                       time per step of the same run over PostgreSQL's
const int kFilmProbes = bench::Pick(1000, 100);
const int kProbes = kFilmProbes + bench::Pick(200, 20);

void BM_ClaimProbes(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const int64_t free = state.range(1);
  // A worker that keeps a room for probes (the server's own, 16 a light slot up to 64) reports
  // it; 0: one that counts its probes in its light slots.
  const int64_t room = state.range(2);
  state.SetLabel(std::string(kdb::EngineName(engine)) + ", " + std::to_string(free) +
                 " light slots free" +
                 (room > 0 ? ", a probe room of " + std::to_string(room) : std::string()));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    kdb::Pool& pool = *fresh->db.pool;
    store::Store s = store::New(fresh->db.pool);
    if (auto r = pool.Exec(ctx,
                           "INSERT INTO workers (id, last_seen_at, created_at, enabled, "
                           "disk_free_bytes, capabilities, software_slots, hardware_slots, "
                           "concurrency, kavrin_reserve) VALUES ('local', 'x', 'x', 1, $1, '{}', "
                           "4, 2, 15, 1)",
                           {int64_t{1} << 40});
        !r) {
      return Fail(state, "seed: " + r.error().Message());
    }
    std::string sql =
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, created_at, "
        "updated_at, source, external_id, group_id, step_type, slot_policy, pause_mode) VALUES ";
    for (int i = 0; i < kProbes; ++i) {
      const std::string id = "probe-" + std::to_string(10000 + i);
      const std::string scan = i < kFilmProbes ? "scan:films" : "scan:shows";
      if (i > 0) sql += ", ";
      sql += "('" + id + "', '/m/" + id +
             ".mkv', '', 'null', 'pending', '2024-05-01T10:00:" + std::to_string(10 + i / 100) +
             "Z', 'x', 'rules', '" + scan + ":probe:" + id + "', '" + scan +
             "', 'probe', 'light', 'freeze')";
    }
    // A probe of each scan has finished: both groups have begun, as they have after the first
    // claims of a library's probes.
    sql +=
        ", ('probe-done-films', '/m/f.mkv', '', 'null', 'succeeded', '2024-05-01T10:00:00Z', "
        "'x', 'rules', 'scan:films:probe:done', 'scan:films', 'probe', 'light', 'freeze'), "
        "('probe-done-shows', '/m/s.mkv', '', 'null', 'succeeded', '2024-05-01T10:00:00Z', "
        "'x', 'rules', 'scan:shows:probe:done', 'scan:shows', 'probe', 'light', 'freeze')";
    if (auto r = pool.Exec(ctx, sql, {}); !r) return Fail(state, "seed: " + r.error().Message());
    if (engine == kdb::Engine::kPostgres) {
      if (auto r = pool.Exec(ctx, ::bench::kAnalyzeSchema, {}); !r)
        return Fail(state, r.error().Message());
    }
    double claim_ms = 0;
    int64_t claims = 0, steps = 0;
    while (true) {
      auto t0 = Clock::now();
      auto r = s.tasks->Claim(ctx, 64 + room, "local", false,
                              store::FreeSlots{1, 1, free, room > 0 ? room : -1});
      claim_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r) return Fail(state, "claim: " + r.error().Message());
      if (r->empty()) break;
      ++claims;
      steps += static_cast<int64_t>(r->size());
      std::vector<std::string> ids;
      for (const auto& t : *r) ids.push_back(t.id);
      if (auto u = pool.Exec(ctx,
                             "UPDATE tasks SET state = 'succeeded' WHERE id = "
                             "ANY($1::text[])",
                             {ids});
          !u) {
        return Fail(state, "finish: " + u.error().Message());
      }
    }
    pool.Close();
    if (steps != kProbes) {
      return Fail(
          state, "claimed " + std::to_string(steps) + " of " + std::to_string(kProbes) + " probes");
    }
    state.counters["claim_ms"] = claim_ms / static_cast<double>(claims);
    state.counters["step_ms"] = claim_ms / static_cast<double>(steps);
    state.counters["steps_per_claim"] = static_cast<double>(steps) / static_cast<double>(claims);
    // Per free slots and room: SQLite's time per step.
    static std::map<std::pair<int64_t, int64_t>, double> lite;
    if (engine == kdb::Engine::kSqlite) {
      lite[{free, room}] = state.counters["step_ms"];
    } else if (auto it = lite.find({free, room}); it != lite.end()) {
      state.counters["sqlite_step_ratio"] = it->second / state.counters["step_ms"];
    }
  }
}

BENCHMARK(BM_ClaimProbes)
    ->ArgsProduct({{static_cast<int>(kdb::Engine::kSqlite),
                    static_cast<int>(kdb::Engine::kPostgres)},
                   {3, 15},
                   {0, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

BENCHMARK(BM_Claim)
    ->ArgsProduct({{static_cast<int>(kdb::Engine::kSqlite),
                    static_cast<int>(kdb::Engine::kPostgres)},
                   {0, bench::Pick(100000, 1000)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace

int main(int argc, char** argv) {
  // The allocator as `kavrin serve` sets it: without it each claim's statement gives its temporary
  // tables' memory back to the system and faults it in again on the next one.
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 8 << 20);
  bench::Start(&argc, argv,
               "about 3 minutes per engine (most of it storing the 100,000 and 200,000 steps)",
               "a few seconds per engine (1,000 steps, 120 probes)");
  int status = bench::RunAll(argc, argv);
  return status != 0 || salverin::bench::failed ? 1 : 0;
}

// The sectioned run list over 100,000 runs, on SQLite and (when KAVRIN_TEST_PG_URL is set) on
// PostgreSQL. Of the runs, 70% succeeded two days ago (outside every window), 10% failed (half
// of them within the last day), 10% wait without steps and 10% are running a step, each of the
// failed and running ones with its step (the running ones started a second apart). Each section's
// first page of 50 is listed 20 times. Latency is wall-clock time per listing; an operation that
// fails fails the run (exit status 1).
//
//   BM_RunListSection/<engine>   <section>_ms for each of the five sections, counts_ms for the
//                                counts of every section alone, and on SQLite
//                                <section>_vs_issue: that time over the 1,400 ms that the fastest
//                                section took when the figures were first taken
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/run_list.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_runlist_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
using Clock = std::chrono::steady_clock;

const int kRuns = ::bench::Pick(100'000, 2'000);
constexpr int kBatch = 500;
constexpr int kLists = 20;
constexpr double kIssueSectionMs = 1400;
const char* const kSections[] = {"running", "needs_you", "queued", "done", "failed"};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Fills the runs; an error text on failure.
std::string Seed(const base::Context& ctx, kdb::Pool& pool, base::Time now) {
  const std::string now_text = store::FormatTime(now);
  auto exec = [&](const std::string& sql, const kdb::Args& args = {}) -> std::string {
    auto r = pool.Exec(ctx, sql, args);
    return r ? "" : r.error().Message();
  };
  for (const std::string& sql :
       {std::string("INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES "
                    "('L', 'Films', '/m', $1, $1)"),
        std::string("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', $1, "
                    "$1)"),
        std::string("INSERT INTO workflows (id, name, config_json, created_at, updated_at) "
                    "VALUES ('W', 'w', '{}', $1, $1)")}) {
    if (auto e = exec(sql, {now_text}); !e.empty()) return e;
  }
  if (auto e = exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')"); !e.empty()) return e;
  const std::string two_days = store::FormatTime(now - std::chrono::hours(48));
  const std::string two_hours = store::FormatTime(now - std::chrono::hours(2));
  for (int start = 0; start < kRuns; start += kBatch) {
    std::string files, runs, tasks;
    for (int i = start; i < start + kBatch; ++i) {
      const std::string id = "run-" + std::to_string(i);
      const int kind = i % 10;  // 0: failed, 1: pending, 2: running, else succeeded
      std::string state = kind == 0   ? "failed"
                          : kind == 1 ? "pending"
                          : kind == 2 ? "running"
                                      : "succeeded";
      const bool old = kind >= 3 || (kind == 0 && i % 20 == 0);
      const std::string updated = old ? two_days : two_hours;
      // A run's times are timestamps, bound as the store binds them (on SQLite a text literal
      // would be stored as text and compare above every time).
      const std::string run_time = old ? "$1" : "$2";
      files += (files.empty() ? "" : ", ") + std::string("(") + Quoted("f-" + id) + ", 'S', 'L', " +
               Quoted(id) + ", 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')";
      runs += (runs.empty() ? "" : ", ") + std::string("(") + Quoted(id) + ", 'J', " +
              Quoted("f-" + id) + ", '/m/a', 'W', " + Quoted(state) + ", " + run_time + ", " +
              run_time + ")";
      if (kind == 0 || kind == 2) {
        // Each step started when it was claimed, the running ones a second apart.
        const std::string started =
            kind == 0 ? updated : store::FormatTime(now - std::chrono::seconds(kRuns - i));
        tasks += (tasks.empty() ? "" : ", ") + std::string("(") + Quoted("t-" + id) +
                 ", '/m/a', '', 'null', " + Quoted(kind == 0 ? "failed" : "running") +
                 ", 'transcode', " + Quoted(updated) + ", " +
                 Quoted(kind == 0 ? updated : now_text) + ", " + Quoted(id) +
                 ", 'transcode', 'rules', " + Quoted("run/" + id + "/transcode") + ", " +
                 Quoted(id) + ", " + Quoted(kind == 0 ? "ffmpeg: exit status 1" : "") + ", " +
                 Quoted(started) + ")";
      }
    }
    if (auto e = exec("INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                      "created_at) VALUES " +
                      files);
        !e.empty()) {
      return e;
    }
    if (auto e = exec("INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, "
                      "created_at, updated_at) VALUES " +
                          runs,
                      {now - std::chrono::hours(48), now - std::chrono::hours(2)});
        !e.empty()) {
      return e;
    }
    if (auto e = exec("INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, "
                      "step_type, created_at, updated_at, run_id, node_id, source, external_id, "
                      "group_id, error_msg, started_at) VALUES " +
                      tasks);
        !e.empty()) {
      return e;
    }
  }
  return "";
}

void BM_RunListSection(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    // The lists are read as of the time the runs were seeded, so that a slow seed on a busy
    // machine leaves no running step silent for a minute.
    const base::Time seeded_at = base::Now();
    if (auto e = Seed(ctx, *db->pool, seeded_at); !e.empty()) return Fail(state, "seed: " + e);
    // The planner's figures of tables that have been in use for a while.
    if (auto r = db->pool->Exec(ctx, "ANALYZE"); !r) {
      return Fail(state, "analyze: " + r.error().Message());
    }
    auto list = store::NewRunListStore(db->pool);
    for (const std::string section : kSections) {
      store::RunListFilter f;
      f.section = section;
      f.now = seeded_at;
      f.failed_since = f.now - std::chrono::hours(24);
      f.done_since = f.failed_since;
      f.limit = 50;
      auto start = Clock::now();
      for (int i = 0; i < kLists; ++i) {
        auto page = list->ListSection(ctx, f);
        if (!page) return Fail(state, page.error().Message());
        if (section != "done" && page->items.size() != 50) {
          return Fail(state, section + ": a short page");
        }
      }
      double s_total = std::chrono::duration<double>(Clock::now() - start).count();
      state.counters[section + "_ms"] = s_total * 1e3 / kLists;
      if (section == "running") {
        // The counts of every section alone, which every listing reads first.
        auto tally_start = Clock::now();
        for (int i = 0; i < kLists; ++i) {
          auto t = store::TallyRuns(ctx, *db->pool, f, "''");
          if (!t) return Fail(state, t.error().Message());
        }
        state.counters["counts_ms"] =
            std::chrono::duration<double>(Clock::now() - tally_start).count() * 1e3 / kLists;
      }
      if (engine == kdb::Engine::kSqlite) {
        state.counters[section + "_vs_issue"] = s_total * 1e3 / kLists / kIssueSectionMs;
      }
    }
    db->pool->Close();
  }
}

BENCHMARK(BM_RunListSection)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_runlist_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

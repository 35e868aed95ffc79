// The rules page over one library of 100,000 probed files (each with a video, two audio and one
// subtitle stream stored as probe JSON) and five rules, on SQLite and (when KAVRIN_TEST_PG_URL is
// set) on PostgreSQL: the statistics of every rule, and one page of 50 of the files a saved rule
// would take now. Latency is wall-clock time per call; an operation that fails fails the run
// (exit status 1).
//
//   BM_RuleStats/<engine>   stats_first_ms (all five rules, nothing known yet), stats_ms (the
//                           calls after it, which reuse each rule's selection; on SQLite one
//                           of them is the first on the pooled connection that the first call's
//                           concurrent reads opened, which reads the schema and prepares its
//                           statements there once, about 6 ms), stats_steady_ms (20 calls after
//                           those),
//                           stats_rule_edited_ms (a call after one rule was edited, which matches
//                           it over the files kept parsed), stats_file_written_ms (a call after
//                           one file was written, which reads the scan again), kept_rss_mb (the
//                           resident memory the statistics calls added), page_first_ms
//                           (one page of pending files at offset 50,000, nothing known yet),
//                           page_ms (the pages after it), and stats_first_vs_issue: the first
//                           statistics over the first load measured when the figures were first
//                           taken (3.1 s on SQLite, 6.5 s on PostgreSQL)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/runs/rule_service.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/testing.h"
#include "seeding.h"

namespace salverin_rules_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace rules = salverin::api::rules;
namespace runs = salverin::api::runs;
namespace probe = salverin::media::probe;
using Clock = std::chrono::steady_clock;

const int kFiles = ::bench::Pick(100'000, 2'000);
constexpr int kBatch = 500;
constexpr int kCalls = 3;
constexpr int kSteadyCalls = 20;

std::string ProbeJSON(int i) {
  probe::MediaInfo m;
  m.container = "matroska";
  m.duration_s = 1200 + i % 3000;
  m.bit_rate = 4'000'000;
  probe::Stream v;
  v.kind = "video";
  v.codec = i % 3 == 0 ? "hevc" : "h264";
  v.width = i % 4 == 0 ? 3840 : 1920;
  v.height = i % 4 == 0 ? 2160 : 1080;
  v.bit_rate = 3'500'000;
  v.pix_fmt = "yuv420p";
  m.streams.push_back(v);
  for (const char* lang : {"eng", "fra"}) {
    probe::Stream a;
    a.index = static_cast<int>(m.streams.size());
    a.kind = "audio";
    a.codec = "ac3";
    a.channels = 6;
    a.channel_layout = "5.1(side)";
    a.language = lang;
    a.bit_rate = 448'000;
    m.streams.push_back(a);
  }
  probe::Stream s;
  s.index = 3;
  s.kind = "subtitle";
  s.codec = "subrip";
  s.language = "eng";
  m.streams.push_back(s);
  return nlohmann::json(m).dump();
}

// The process's resident memory in MB.
double ResidentMB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * 4096 / 1e6 : 0;
}

std::string Seed(const base::Context& ctx, kdb::Pool& pool) {
  const std::string now = store::FormatTime(base::Now());
  auto exec = [&](const std::string& sql, const kdb::Args& args = {}) -> std::string {
    auto r = pool.Exec(ctx, sql, args);
    return r ? "" : r.error().Message();
  };
  if (auto e = exec(
          "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
          "'/m', $1, $1)",
          {now});
      !e.empty()) {
    return e;
  }
  if (auto e = exec(
          "INSERT INTO scans (id, root, library_id, state, created_at, updated_at) VALUES ('S', "
          "'/m', 'L', 'completed', $1, $1)",
          {now});
      !e.empty()) {
    return e;
  }
  // Five rules: every file, HEVC output of the H.264 files, 4K files down to 1080 lines, one
  // folder, and an audio filter.
  std::vector<rules::TranscodeRule> list(5);
  list[1].match.video_codecs = {"h264"};
  list[2].match.min_height = 2000;
  list[2].transcode.max_height = 1080;
  list[3].match.glob = "d7/**";
  list[4].transcode.audio_languages = {"eng"};
  for (size_t i = 0; i < list.size(); ++i) {
    rules::ApplyRuleDefaults(list[i]);
    const std::string id = "W" + std::to_string(i);
    if (auto e = exec(
            "INSERT INTO workflows (id, name, config_json, schema_version, priority, created_at, "
            "updated_at) VALUES ($1, $1, $2, 3, $3, $4, $4)",
            {id, nlohmann::json(nlohmann::ordered_json(list[i])).dump(),
             static_cast<int64_t>(i % 2), now});
        !e.empty()) {
      return e;
    }
  }
  kdb::Args args;
  for (int start = 0; start < kFiles; start += kBatch) {
    std::string sql =
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
        "container, duration_s, media_info_json, video_codec, width, height, role) VALUES ";
    args.clear();
    for (int i = start; i < start + kBatch; ++i) {
      const int n = static_cast<int>(args.size());
      if (i > start) sql += ", ";
      sql += "($" + std::to_string(n + 1) + ", 'S', 'L', $" + std::to_string(n + 2) +
             ", 1000000000, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'matroska', 1200, $" +
             std::to_string(n + 3) + ", 'h264', 1920, 1080, 'original')";
      args.push_back("f" + std::to_string(i));
      args.push_back("d" + std::to_string(i % 10) + "/film " + std::to_string(i) + ".mkv");
      args.push_back(ProbeJSON(i));
    }
    if (auto e = exec(sql, args); !e.empty()) return e;
  }
  return "";
}

void BM_RuleStats(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    if (auto e = Seed(ctx, *db->pool); !e.empty()) return Fail(state, "seed: " + e);
    if (auto r = db->pool->Exec(ctx, "ANALYZE"); !r) {
      return Fail(state, "analyze: " + r.error().Message());
    }
    store::Store st = store::New(db->pool);
    auto workflows = store::NewWorkflowStore(db->pool);
    auto list = store::NewRunListStore(db->pool);
    auto tasks = std::make_shared<salverin::api::tasks::TaskService>(
        "/m", salverin::api::tasks::TestRepos(st));
    auto run_service = std::make_shared<runs::RunService>(runs::RunRepos{.tasks = st.tasks,
                                                                         .workers = st.workers,
                                                                         .runs = st.runs,
                                                                         .libraries = st.libraries,
                                                                         .scans = st.scans,
                                                                         .files = st.files,
                                                                         .jobs = st.jobs},
                                                          workflows, list, tasks);
    runs::RuleService service(runs::RuleRepos{.tasks = st.tasks,
                                              .runs = st.runs,
                                              .libraries = st.libraries,
                                              .scans = st.scans,
                                              .files = st.files,
                                              .run_stats = st.run_stats},
                              workflows, list, run_service);

    malloc_trim(0);
    const double rss_before = ResidentMB();
    auto start = Clock::now();
    for (int i = 0; i <= kCalls; ++i) {
      auto stats = service.Stats(ctx, base::Now());
      if (!stats) return Fail(state, "stats: " + stats.error().Message());
      if (stats->size() != 5 || stats->front().libraries.empty()) {
        return Fail(state, "stats: not every rule counted");
      }
      if (i == 0) {
        const double ms = std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
        state.counters["stats_first_ms"] = ms;
        state.counters["stats_first_vs_issue"] =
            ms / (engine == kdb::Engine::kSqlite ? 3100.0 : 6500.0);
        start = Clock::now();
      }
    }
    state.counters["stats_ms"] =
        std::chrono::duration<double>(Clock::now() - start).count() * 1e3 / kCalls;
    // Once every pooled connection has read the schema and prepared the statements.
    start = Clock::now();
    for (int i = 0; i < kSteadyCalls; ++i) {
      auto stats = service.Stats(ctx, base::Now());
      if (!stats) return Fail(state, "stats: " + stats.error().Message());
    }
    state.counters["stats_steady_ms"] =
        std::chrono::duration<double>(Clock::now() - start).count() * 1e3 / kSteadyCalls;
    malloc_trim(0);
    state.counters["kept_rss_mb"] = ResidentMB() - rss_before;
    // An edited rule is matched again over the files kept parsed from the first call; a
    // written file makes the next call read its scan again.
    auto timed_stats = [&](const char* counter) -> bool {
      auto t0 = Clock::now();
      auto stats = service.Stats(ctx, base::Now());
      if (!stats) {
        Fail(state, std::string("stats: ") + stats.error().Message());
        return false;
      }
      state.counters[counter] = std::chrono::duration<double>(Clock::now() - t0).count() * 1e3;
      return true;
    };
    if (auto r = db->pool->Exec(ctx, "UPDATE workflows SET updated_at = $1 WHERE id = 'W1'",
                                {store::FormatTime(base::Now() + std::chrono::seconds(1))});
        !r) {
      return Fail(state, "edit rule: " + r.error().Message());
    }
    if (!timed_stats("stats_rule_edited_ms")) return;
    if (auto r = db->pool->Exec(ctx, "UPDATE files SET size = size + 1 WHERE id = 'f7'", {}); !r) {
      return Fail(state, "write file: " + r.error().Message());
    }
    if (!timed_stats("stats_file_written_ms")) return;

    // A fresh service: the first page works the selection out, the later ones reuse it.
    runs::RuleService pages(runs::RuleRepos{.tasks = st.tasks,
                                            .runs = st.runs,
                                            .libraries = st.libraries,
                                            .scans = st.scans,
                                            .files = st.files,
                                            .run_stats = st.run_stats},
                            workflows, list, run_service);
    start = Clock::now();
    for (int i = 0; i <= kCalls; ++i) {
      auto page = pages.DryRunMatches(ctx, "W0", "L", 50, kFiles / 2 + i * 50);
      if (!page) return Fail(state, "page: " + page.error().Message());
      if (page->items.size() != 50) return Fail(state, "page: a short page");
      if (i == 0) {
        state.counters["page_first_ms"] =
            std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
        start = Clock::now();
      }
    }
    state.counters["page_ms"] =
        std::chrono::duration<double>(Clock::now() - start).count() * 1e3 / kCalls;
    db->pool->Close();
  }
}

BENCHMARK(BM_RuleStats)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_rules_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

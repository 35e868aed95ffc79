// The coordinator's cost of probing one file while the library already holds many: a library of
// 1,000, 10,000 or 100,000 files, each known, probed and with its finished probe step and its
// file events, gets a folder of 200 new files; their 200 probes are claimed by one worker eight
// at a time and completed with a probe result, as the worker's poll loop does (no HTTP between
// them). On SQLite and, when KAVRIN_TEST_PG_URL is set, PostgreSQL.
//
//   BM_Probing/<engine>/<files>  per_file_ms:      wall time of the claims and completions per
//                                                  probe (PostgreSQL's own work included).
//                                cpu_per_file_ms:  this process's processor time per probe
//                                                  (SQLite's work included, PostgreSQL's not).
// The cost per file should not grow with the files already known. A failed operation fails the
// run (exit status 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "media/probe/probe.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "seeding.h"

namespace salverin_probing_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace store = salverin::api::store;
namespace scans = salverin::api::scans;
namespace tasks = salverin::api::tasks;
namespace media = salverin::media;
using Clock = std::chrono::steady_clock;

constexpr int kNew = 200;
constexpr int64_t kBatch = 8;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The library's known files, as earlier scans left them: `n` probed files in the folder "Old",
// the succeeded probe step of each and its two file events ("added", "probed").
base::Status SeedKnown(const base::Context& ctx, kdb::Engine engine, kdb::Pool& pool, int64_t n) {
  const std::string series =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1::bigint) ";
  const std::vector<std::string> statements = {
      "INSERT INTO scans (id, root, library_id, state, created_at, updated_at, probe_total, "
      "probe_done) VALUES ('seed', 'lib', 'L', 'completed', '2024-05-01T10:00:00Z', "
      "'2024-05-01T10:00:00Z', $1::bigint, $1::bigint)",
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, container, duration_s, "
      "media_info_json, video_codec, audio_codec, width, height, created_at, first_seen_scan_id, "
      "changed_scan_id, role) " +
          series +
          "SELECT 'old' || i, 'seed', 'L', 'Old/' || i || '.mkv', 1000 + i, "
          "'2024-05-01T09:00:00Z', 'matroska,webm', 10, '{\"container\":\"matroska,webm\"}', "
          "'h264', 'aac', 320, 180, '2024-05-01T10:00:00Z', 'seed', 'seed', 'original' FROM n",
      "INSERT INTO tasks (id, file_id, src_path, dst_path, ffmpeg_args_json, state, step_type, "
      "source, external_id, group_id, created_at, updated_at, worker_id) " +
          series +
          "SELECT 'seedprobe' || i, 'old' || i, 'lib/Old/' || i || '.mkv', '', '[]', "
          "'succeeded', 'probe', 'rules', 'scan:seed:probe:old' || i, 'scan:seed', "
          "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 'w1' FROM n",
      "INSERT INTO file_events (library_id, file_id, kind, at) " + series +
          "SELECT 'L', 'old' || i, 'added', '2024-05-01T10:00:00Z' FROM n",
      "INSERT INTO file_events (library_id, file_id, kind, at) " + series +
          "SELECT 'L', 'old' || i, 'probed', '2024-05-01T10:00:00Z' FROM n",
  };
  for (const std::string& sql : statements) {
    if (auto r = pool.Exec(ctx, sql, {n}); !r) return base::Wrap(r.error(), "seed known files");
  }
  // A database that has held these rows a while has its statistics, as autovacuum keeps them.
  if (engine == kdb::Engine::kPostgres) {
    if (auto r = pool.Exec(ctx, ::bench::kAnalyzeSchema, {}); !r)
      return base::Wrap(r.error(), "analyze");
  }
  return base::Ok();
}

void BM_Probing(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const int64_t files = state.range(1);
  state.SetLabel(fmt::format("{}/{}", kdb::EngineName(engine), files));
  const auto& ctx = base::Context::Background();
  media::probe::MediaInfo info;
  info.container = "matroska,webm";
  info.duration_s = 10;
  media::probe::Stream video;
  video.kind = "video";
  video.codec = "h264";
  video.width = 320;
  video.height = 180;
  info.streams.push_back(video);
  const std::string result = nlohmann::json{{"media_info", info}}.dump();

  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    kdb::Pool& pool = *fresh->db.pool;
    store::Store s = store::New(fresh->db.pool);
    store::Library l{.id = "L", .name = "Films", .path = "lib"};
    if (!s.libraries->Insert(ctx, l)) return Fail(state, "library");
    if (!pool.Exec(ctx,
                   "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, "
                   "operations, software_slots, hardware_slots, concurrency) VALUES ('w1', "
                   "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, $1, "
                   "'[\"probe@1\", \"scan@1\"]', 1, 0, 8)",
                   {int64_t{100} << 30})) {
      return Fail(state, "worker");
    }
    if (auto st = SeedKnown(ctx, engine, pool, files - kNew); !st)
      return Fail(state, st.error().Message());
    auto task_svc = std::make_shared<tasks::TaskService>("/srv/media", tasks::TestRepos(s));
    auto svc = scans::ScanService::New(scans::TestRepos(s), task_svc, {.media_root = "/srv/media"});

    // The walk of the new folder: its files recorded, its probes queued.
    auto scan = svc->StartFolder(ctx, "L", "New");
    if (!scan) return Fail(state, "start scan: " + scan.error().Message());
    if (!pool.Exec(ctx, "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1",
                   {scan->task_id})) {
      return Fail(state, "hold walk");
    }
    std::vector<scans::ScanEntry> entries;
    for (int i = 0; i < kNew; ++i) {
      entries.push_back({.rel_path = fmt::format("New/{:03}.mkv", i), .size = 10, .mtime = 1000});
    }
    if (auto st = svc->RecordEntries(ctx, scan->task_id, "w1", entries); !st) {
      return Fail(state, "entries: " + st.error().Message());
    }
    if (!task_svc->Queue().Complete(ctx, "w1", scan->task_id, {.succeeded = true})) {
      return Fail(state, "walk");
    }

    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    int64_t probed = 0;
    for (int round = 0; round < 4 * kNew && probed < kNew; ++round) {
      auto claimed = task_svc->Claim(ctx, kBatch, "w1", "host",
                                     store::FreeSlots{.software = 1, .hardware = 0, .light = 8});
      if (!claimed) return Fail(state, "claim: " + claimed.error().Message());
      if (claimed->tasks.empty()) break;
      std::vector<std::pair<std::string, salverin::api::queue::Outcome>> done;
      for (const store::Task& t : claimed->tasks) {
        done.emplace_back(t.id, salverin::api::queue::Outcome{.succeeded = true, .result = result});
      }
      for (const base::Status& st : task_svc->Queue().CompleteMany(ctx, "w1", done)) {
        if (!st) return Fail(state, "complete: " + st.error().Message());
      }
      probed += static_cast<int64_t>(done.size());
    }
    svc->WaitSettled();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu_start;
    if (probed != kNew) return Fail(state, fmt::format("probed {} of {}", probed, kNew));
    svc.reset();
    pool.Close();
    state.counters["per_file_ms"] = wall * 1000 / kNew;
    state.counters["cpu_per_file_ms"] = cpu * 1000 / kNew;
  }
}

BENCHMARK(BM_Probing)
    ->ArgsProduct({{static_cast<int>(kdb::Engine::kSqlite),
                    static_cast<int>(kdb::Engine::kPostgres)},
                   ::bench::Sizes({1000, 10000, 100000})})
    ->Iterations(::bench::Rounds(1))
    ->Unit(benchmark::kSecond);

}  // namespace salverin_probing_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

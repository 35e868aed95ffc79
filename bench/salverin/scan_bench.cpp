// A library scan of a generated tree of 10,000 media files in 100 folders, walked by the worker's
// scan step and reconciled by the coordinator's scan service batch by batch (no HTTP between
// them), on SQLite and, when KAVRIN_TEST_PG_URL is set, PostgreSQL.
//
//   BM_Scan/<engine>  first_s:   the first scan: walk, 20 batches of new rows and events, the
//                                walk's completion and the submission of 10,000 probe steps.
//                     rescan_s:  the same tree scanned again once every file was probed: every
//                                entry unchanged, no probe steps (probes counts them; 0 expected).
// A failed operation fails the run (exit status 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/scan.h"
#include "seeding.h"

namespace salverin_scan_bench {

using salverin::bench::Fail;

namespace fs = std::filesystem;
namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace scans = salverin::api::scans;
namespace tasks = salverin::api::tasks;
namespace steps = salverin::worker::steps;
using Clock = std::chrono::steady_clock;

const int kFiles = ::bench::Pick(10000, 500);

// Posts each batch straight into the scan service, as the entries route does.
class Direct : public steps::ScanReporter {
 public:
  explicit Direct(scans::ScanService& svc) : svc_(svc) {}
  base::Status ReportProgress(const base::Context&, const std::string&,
                              const nlohmann::json&) override {
    return base::Ok();
  }
  base::Status ReportScanEntries(const base::Context& ctx, const std::string& id,
                                 const nlohmann::json& entries) override {
    return svc_.RecordEntries(ctx, id, "w1", entries.get<std::vector<scans::ScanEntry>>());
  }

 private:
  scans::ScanService& svc_;
};

void BM_Scan(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(std::string(kdb::EngineName(engine)));
  const auto& ctx = base::Context::Background();
  std::string tmpl = (fs::temp_directory_path() / "salverin-scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(state, "temp folder");
  const std::string media = tmpl;
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = fmt::format("{}/lib/Show {:02}", media, i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(fmt::format("{}/Episode {:04}.mkv", dir, i)) << "x";
  }
  for (auto _ : state) {
    std::string skip;
    auto fresh = salverin::bench::NewFresh(ctx, engine, &skip);
    if (!skip.empty()) {
      fs::remove_all(media);
      return state.SkipWithError(skip.c_str());
    }
    if (!fresh) return Fail(state, fresh.error().Message());
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);
    store::Library l{.id = "L", .name = "Shows", .path = "lib"};
    if (auto st = s.libraries->Insert(ctx, l); !st) return Fail(state, "library");
    auto task_svc = std::make_shared<tasks::TaskService>(media, tasks::TestRepos(s));
    auto svc = scans::ScanService::New(scans::TestRepos(s), task_svc, {.media_root = media});
    Direct reporter(*svc);

    auto scan_once = [&](int64_t& probes) -> double {
      const auto start = Clock::now();
      auto scan = svc->StartFolder(ctx, "L", "");
      if (!scan) return -1;
      if (!db->pool->Exec(ctx, "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1",
                          {scan->task_id})) {
        return -1;
      }
      salverin::worker::client::Job job;
      job.id = scan->task_id;
      job.src_path = media + "/lib";
      job.params = nlohmann::json{{"excludes", nlohmann::json::array()}};
      auto result = steps::ScanStep(ctx, reporter, {}, job);
      if (!result) return -1;
      if (!task_svc->Queue().Complete(ctx, "w1", scan->task_id,
                                      {.succeeded = true, .result = result->dump()})) {
        return -1;
      }
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      auto done = s.scans->GetByID(ctx, scan->id);
      if (!done || !*done || (*done)->state != "completed") return -1;
      probes = (*done)->probe_total;
      return took;
    };
    int64_t first_probes = 0, rescan_probes = 0;
    const double first = scan_once(first_probes);
    if (first < 0 || first_probes != kFiles) return Fail(state, "first scan failed");
    // Every file probed, every probe counted: the next scan finds nothing to do.
    if (!db->pool->Exec(ctx, "UPDATE files SET container = 'matroska'") ||
        !db->pool->Exec(ctx, "UPDATE scans SET probe_done = probe_total") ||
        !db->pool->Exec(ctx, "UPDATE tasks SET state = 'cancelled' WHERE step_type = 'probe'")) {
      return Fail(state, "mark probed");
    }
    const double rescan = scan_once(rescan_probes);
    if (rescan < 0) return Fail(state, "rescan failed");
    svc->WaitSettled();
    svc.reset();
    db->pool->Close();
    state.counters["first_s"] = first;
    state.counters["rescan_s"] = rescan;
    state.counters["probes"] = static_cast<double>(rescan_probes);
  }
  fs::remove_all(media);
}

BENCHMARK(BM_Scan)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Iterations(::bench::Rounds(1))
    ->Unit(benchmark::kSecond);

}  // namespace salverin_scan_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

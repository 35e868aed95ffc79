// One planning pass of the job service over a catalogue of 20,000 probed films in two libraries,
// one of them linked to the farm, with the subtitle service walking the other for tracks to
// extract; on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL. The "queries" counter is
// the number of statements the pass sent to the database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "seeding.h"

namespace jobs_planner_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;
namespace jobs = kavrin::jobs;
using db::Engine;

// The second value is the smaller catalogue of a quick run. Files alternate between the two
// libraries, so 20000 gives each 10000.
const int kFiles = ::bench::Pick(20000, 1000);

// Lets the job service drive the real subtitle service through its own interface. Calls pass
// straight through; only the progress struct is rebuilt, field by field. The pointer is borrowed,
// so the subtitle service must outlive this object.
class Subtitles : public jobs::Subtitles {
 public:
  explicit Subtitles(kavrin::subtitles::Service* s) : s_(s) {}
  base::Status Candidates(const base::Context& ctx, const std::set<std::string>& excluded,
                          int64_t limit, std::vector<store::JobCandidate>* out) override {
    return s_->Candidates(ctx, excluded, limit, out);
  }
  std::string Waiting() override { return s_->Waiting(); }
  base::Status Extract(const base::Context& ctx, std::string_view target,
                       const jobs::ProgressFunc& report) override {
    return s_->Extract(ctx, target, [&report](const kavrin::subtitles::JobProgress& p) {
      report({.stage = p.stage, .done = p.done, .total = p.total, .detail = p.detail});
    });
  }

 private:
  kavrin::subtitles::Service* s_;
};

void BM_PlanPass(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  std::string skip;
  auto t = jobs::bench::NewCatalogue(static_cast<Engine>(state.range(0)), &skip);
  if (!t) {
    state.SkipWithError(skip.c_str());
    return;
  }
  db::Querier* pool = &t->GetPool();
  store::Libraries libs(pool);
  auto local = libs.CreateLibrary(ctx, "Films", "movies", "/films", {}, {});
  auto linked = libs.CreateLibrary(ctx, "Farm films", "movies", "/farm", {}, {});
  // The order of the tests matters: linked->id is read only once both creations are known to have
  // succeeded.
  if (!local || !linked || !libs.SetLibraryLink(ctx, linked->id, "F1", "/srv/farm", false)) {
    state.SkipWithError("libraries");
    return;
  }
  // Every file gets this same probe, with one English subrip track at stream index 2, so each film
  // in the unlinked library has a track for the subtitle walk to find.
  const std::string probe =
      R"({"duration_s": 60, "streams": [{"index": 0, "kind": "video", "codec": "h264"},)"
      R"( {"index": 2, "kind": "subtitle", "codec": "subrip", "language": "eng"}]})";
  for (int i = 0; i < kFiles; ++i) {
    // Odd numbers go to the linked library, even ones to the local one: file 7 is linked, file 8
    // local.
    const std::string& lib = i % 2 ? linked->id : local->id;
    auto st =
        pool->Exec(ctx,
                   "insert into media_files (file_key, library_id, library_name, path, "
                   "size_bytes, kind, probe, probed_at) values ($1, $2, 'Lib', $3, $4, "
                   "'movie', $5, now())",
                   {lib + ":" + std::to_string(i), lib, "films/f" + std::to_string(i) + ".mkv",
                    int64_t{1000} + i, db::Json{probe}});
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  jobs::bench::Settings settings(pool);
  // The process id in the name keeps two runs at the same time out of each other's cache.
  std::string cache =
      (std::filesystem::temp_directory_path() / ("kavrin-plan-bench-" + std::to_string(::getpid())))
          .string();
  // Both services below query through this wrapper, while seeding, the settings and the clearing
  // of the queue use the pool directly and so stay out of the count.
  jobs::bench::Counting counted(pool);
  auto subs =
      kavrin::subtitles::Service::New(cache,
                                      kavrin::subtitles::Repos{.files = store::Files(&counted),
                                                               .derived = store::Derived(&counted)},
                                      nullptr, &settings.service);
  if (!subs) {
    state.SkipWithError(subs.error().Message().c_str());
    return;
  }
  // subs keeps ownership of the subtitle service; being declared before svc, it is destroyed after
  // it.
  jobs::Service svc(&counted, &settings.service, std::make_shared<Subtitles>(subs->get()));
  int64_t passes = 0;
  for (auto _ : state) {
    // Each pass starts from an empty queue, so the subtitle kind always tops up.
    state.PauseTiming();
    (void)pool->Exec(ctx, "delete from jobs");
    // Reset in every pass, so the counter reported after the loop is that of the last pass, not a
    // sum.
    counted.n = 0;
    state.ResumeTiming();
    svc.Plan(ctx);
    ++passes;
  }
  state.counters["queries"] = static_cast<double>(counted.n.load());
  store::Jobs queue(pool);
  // The queue is cleared before a pass and not after it, so this reads what the last pass queued;
  // -1 means the count itself failed.
  auto queued = queue.QueuedJobCount(ctx, "subtitles");
  state.counters["queued"] = queued ? static_cast<double>(*queued) : -1;
  std::filesystem::remove_all(cache);
}

// The argument is the engine's enum value, which BM_PlanPass casts back from state.range(0).
BENCHMARK(BM_PlanPass)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond);

}  // namespace jobs_planner_bench

BENCHMARK_MAIN();

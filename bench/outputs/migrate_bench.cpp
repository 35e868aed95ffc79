// The output migration over 1,000 generated trick-play sheets (40 KiB each) into a temporary
// store: every sheet copied, flushed to disk and swapped in, its manifest written and flushed,
// and the adoption entries built. Each iteration starts from an empty store. --quick: 100 sheets.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kavrin/services/outputs/migrate.h"
#include "kavrin/services/outputs/testing.h"

namespace outputs_migrate_bench {

namespace fs = std::filesystem;
namespace outputs = kavrin::outputs;
namespace store = kavrin::store;
namespace farmclient = kavrin::farmclient;

// Builds one input of fake catalogue rows, fake farm files and sheet files in a temporary folder,
// then times Migrator::Run over it. The three sides are joined by index: row i and farm file i
// name the same film, and sheet i carries the row's file id. The input is read again by every
// iteration, while what a run leaves behind is cleared with the timer stopped. A run that fails or
// writes fewer than kSheets sheets ends the benchmark with an error.
const int kSheets = ::bench::Pick(1000, 100);
constexpr int64_t kSheetBytes = 40 * 1024;

void BM_MigrateSheets(benchmark::State& state) {
  char tmpl[] = "/tmp/kavrin-migrate-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string tmp = tmpl;
  outputs::testing::FakeSheets sheets;
  outputs::testing::FakeFarm farm;
  store::Library lib;
  lib.id = "lib1";
  lib.name = "Films";
  lib.kind = "movie";
  lib.path = "films";
  // The same id keys farm.libraries and farm.files below, which is how a catalogue library leads
  // to its farm library.
  lib.salverin_id = "farm1";
  sheets.libraries.push_back(lib);
  farmclient::Library fl;
  fl.id = "farm1";
  fl.effective_output_root = tmp + "/out";
  farm.libraries["farm1"] = fl;
  std::string blob(static_cast<size_t>(kSheetBytes), 'x');
  for (int i = 0; i < kSheets; ++i) {
    store::SheetFile f;
    f.file_id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
    f.library_id = "lib1";
    f.library_name = "Films";
    f.library_kind = "movie";
    f.path = fmt::format("films/f{}.mkv", i);
    f.job_version = 4;
    f.job_status = "ready";
    f.analysis_status = "ready";
    f.trickplay = R"({"width":160,"height":90,"columns":10,"count":100,"interval_s":10})";
    sheets.files.push_back(f);
    farmclient::File ff;
    ff.id = fmt::format("abcdef00-0000-4000-8000-{:012d}", i);
    ff.rel_path = fmt::format("f{}.mkv", i);
    ff.size = 1 << 30;
    ff.content_version = 1;
    farm.files["farm1"].push_back(ff);
    // Sheets sit in a subfolder named by the first two characters of the file id. The generated
    // ids all begin with 00, so every sheet lands in preview/trickplay/00.
    std::string dir = tmp + "/preview/trickplay/" + f.file_id.substr(0, 2);
    fs::create_directories(dir);
    // The unnamed stream closes at the end of the statement, so the bytes are handed to the file
    // system before timing starts.
    std::ofstream(dir + "/" + f.file_id + ".jpg") << blob;
  }
  outputs::MigrateOptions opts;
  opts.kind = "trickplay";
  opts.media_root = tmp + "/media";
  opts.preview_dir = tmp + "/preview";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(tmp + "/out");
    fs::create_directories(tmp + "/out");
    farm.workflow.reset();
    farm.adoptions.clear();
    sheets.artifacts.clear();
    state.ResumeTiming();
    // A new Migrator for each iteration keeps no memory of the previous run; building it is part
    // of the measured time.
    outputs::Migrator m(&sheets, &farm);
    auto got = m.Run(base::Context::Background(), opts);
    if (!got.status || got.report->written != kSheets) {
      state.SkipWithError("the migration did not write every sheet");
      break;
    }
  }
  // The library multiplies this by the iterations and divides by the wall time: 3 runs of 1,000
  // sheets in 6 s show as 500.
  state.counters["sheets/s"] = benchmark::Counter(static_cast<double>(kSheets),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * kSheets * kSheetBytes);
  fs::remove_all(tmp);
}
BENCHMARK(BM_MigrateSheets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));

}  // namespace outputs_migrate_bench

BENCHMARK_MAIN();

// The worker's output sweep over a store of 100,000 identities, each with one content version
// and one operation folder: the whole listing, batched to a reporter that answers at once and
// names nothing to remove. Run under `strace -c -f` to count the file-system calls. --quick: a
// store of 5,000 identities. The store is removed at the end, and when a signal stops the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "children.h"
#include "quick.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/storage.h"

namespace {

namespace fs = std::filesystem;
using salverin::worker::steps::SweepReporter;

// KAVRIN_SWEEP_IDS makes a smaller store, for counting calls under strace.
const int kIdentities = [] {
  const char* n = std::getenv("KAVRIN_SWEEP_IDS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : bench::Pick(100000, 1000);
}();

class Silent : public SweepReporter {
 public:
  base::Status ReportProgress(const base::Context&, const std::string&,
                              const nlohmann::json&) override {
    return base::Ok();
  }
  base::Result<std::vector<std::string>> ReportSweepEntries(const base::Context&,
                                                            const std::string&,
                                                            const nlohmann::json& e) override {
    ++batches;
    listed += static_cast<int64_t>(e.size());
    return std::vector<std::string>{};
  }
  int64_t batches = 0;
  int64_t listed = 0;
};

// The store, made once: shards 00..ff/00..ff hold the identities.
const std::string& Store() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "salverin-sweep-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench::RemoveOnStop(tmpl);
    const std::string store = tmpl + "/store";
    for (int i = 0; i < kIdentities; ++i) {
      const std::string id = fmt::format("{:08x}", static_cast<unsigned>(i) * 2654435761u);
      fs::create_directories(
          fmt::format("{}/{}/{}/{}/v1/trickplay@1", store, id.substr(0, 2), id.substr(2, 2), id));
    }
    return tmpl;
  }();
  return root;
}

void BM_Sweep100k(benchmark::State& state) {
  const std::string out = Store();
  salverin::worker::client::Job job;
  job.id = "t1";
  job.src_path = out + "/store";
  for (auto _ : state) {
    Silent reporter;
    auto r = salverin::worker::steps::SweepStep(base::Context::Background(), reporter, {out}, job);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    state.counters["listed"] = static_cast<double>(reporter.listed);
    state.counters["batches"] = static_cast<double>(reporter.batches);
  }
  state.SetItemsProcessed(state.iterations() * kIdentities);
}
BENCHMARK(BM_Sweep100k)->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(3));

}  // namespace

int main(int argc, char** argv) {
  bench::EndChildrenWithBenchmark();
  bench::Start(&argc, argv,
               "3 to 10 minutes, by how busy the disk is (making and removing the store's "
               "400,000 folders)",
               "about 40 seconds (5,000 identities)");
  int status = bench::RunAll(argc, argv);
  std::error_code ec;
  fs::remove_all(Store(), ec);
  return status;
}

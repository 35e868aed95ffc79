// The local copy cache with 10,000 entries: the cost of a hit, and of a completed copy whose
// eviction pass sorts every key under the lock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kavrin/services/preview/cache.h"

namespace preview_cache_bench {

namespace fs = std::filesystem;
namespace preview = kavrin::preview;

const int kEntries = ::bench::Pick(10000, 500);

std::string Key(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
  return std::string(id) + "/v1/trickplay@1/sheet.jpg";
}

// A cache folder holding kEntries one-byte copies, indexed at construction.
class Folder {
 public:
  Folder()
      : dir_(fs::temp_directory_path() / ("kavrin-cache-bench-" + std::to_string(::getpid()))) {
    for (int i = 0; i < kEntries; ++i) {
      fs::path p = dir_ / Key(i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << 'x';
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Dir() const { return dir_.string(); }

 private:
  fs::path dir_;
};

preview::CacheOptions Options(int64_t budget) {
  return preview::CacheOptions{
      .budget = [budget] { return budget; },
      .free_space = [](const std::string&) -> base::Result<preview::VolumeSpace> {
        return preview::VolumeSpace{.available = 1, .total = 1};
      },
      .copy = [](const std::string&, const std::string& dst) -> base::Result<int64_t> {
        std::ofstream(dst) << 'x';
        return 1;
      },
  };
}

// One folder for the whole run: filling it takes far longer than what is measured.
Folder& Shared() {
  static Folder folder;
  return folder;
}

void BM_Hit(benchmark::State& state) {
  Folder& folder = Shared();
  preview::Cache cache(folder.Dir(), Options(int64_t{1} << 40));
  const auto ctx = base::Context::Background();
  int i = 0;
  for (auto _ : state) {
    auto p = cache.Get(ctx, Key(i), "/unused");
    benchmark::DoNotOptimize(p);
    i = (i + 1) % kEntries;
  }
}
BENCHMARK(BM_Hit);

// Every completed copy takes the cache one byte over budget, so its pass sorts 10,000 keys and
// evicts the oldest.
void BM_CopyWithEviction(benchmark::State& state) {
  Folder& folder = Shared();
  preview::Cache cache(folder.Dir(), Options(kEntries));
  static int i = kEntries;
  for (auto _ : state) {
    auto st = cache.Fetch(Key(i++), "/unused");
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_CopyWithEviction);

}  // namespace preview_cache_bench

BENCHMARK_MAIN();

// Moving a 1 GiB file into the trash across file systems: from /dev/shm (tmpfs) to the
// temporary folder on disk, through the ".part" copy with its two syncs. Reports bytes per
// second; skips itself when both folders lie on one file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavrin/localworker/worker/trash.h"

namespace trash_move_bench {

namespace fs = std::filesystem;

// 32 MiB with --quick, a smoke run.
const int64_t kSize = ::bench::Pick(int64_t{1} << 30, int64_t{32} << 20);

bool Fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(8 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 17);
  bool ok = true;
  for (int64_t done = 0; ok && done < kSize; done += static_cast<int64_t>(buf.size())) {
    ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
  }
  return ::close(fd) == 0 && ok;
}

void BM_MoveAcrossFileSystems(benchmark::State& state) {
  fs::path shm = fs::path("/dev/shm") / ("kavrin-move-bench-" + std::to_string(::getpid()));
  fs::path disk = fs::temp_directory_path() / ("kavrin-move-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(shm, ec);
  fs::create_directories(disk, ec);
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(disk.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    state.SkipWithError("/dev/shm and the temporary folder share a file system");
    fs::remove_all(shm, ec);
    fs::remove_all(disk, ec);
    return;
  }
  std::string src = (shm / "film.mkv").string();
  std::string dst = (disk / "trash" / "film.mkv").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dst, ec);
    if (!Fill(src)) {
      state.SkipWithError("cannot write the source file");
      break;
    }
    state.ResumeTiming();
    auto st = kavrin::worker::MoveFile(src, dst);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  fs::remove_all(shm, ec);
  fs::remove_all(disk, ec);
}
BENCHMARK(BM_MoveAcrossFileSystems)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));

}  // namespace trash_move_bench

BENCHMARK_MAIN();

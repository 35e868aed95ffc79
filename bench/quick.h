// How long a benchmark takes, said when it starts, and its --quick mode: a smoke run of every
// benchmark case, which runs each case's real path once and fails on an error, at the smallest
// size and for the fewest rounds, so that every program of the tree ends within seconds (`make
// test` runs them all so; bench/run_quick.sh). --quick changes only sizes and durations, never
// what a case measures: the figures of a full run are the ones to read.
//
// A program with a main of its own calls bench::Start(&argc, argv, full, quick) first, before
// Google Benchmark reads its flags: it takes --quick out of the arguments and prints one line
// saying how long this run takes (full and quick say it, e.g. "about 4 minutes (most of it making
// the 50,000-film library)"). A Google Benchmark program without a main of its own ends with
// KAVRIN_BENCHMARK_MAIN(full, quick) in place of BENCHMARK_MAIN(); one with a main of its own
// for other reasons may end it with bench::RunBenchmarks.
//
// A program of several benchmark sources (built with KAVRIN_BENCHMARK_GROUP: the sources of one
// area compiled as one unit, run with --benchmark_filter to pick) has one main,
// bench/group_main.cpp: there each KAVRIN_BENCHMARK_MAIN adds its source's notice to the program's,
// and KAVRIN_BENCHMARK_FAILS(flag) (KAVRIN_BENCHMARK_MAIN_FAILS(full, quick, flag) with a notice)
// names a flag that ends the run with status 1 when a measurement set it (alone, such a source's
// main returns it).
//
// A measurement that ends with state.SkipWithError fails its program (status 1), unless what it
// lacks is a prerequisite a machine may not have (PostgreSQL not configured, a program not
// installed: bench::Lacks), so that a run that measured nothing never passes for one that did.
//
// bench::Quick() says whether --quick was given. It reads the command line itself, so that the
// benchmarks registered before main (BENCHMARK(...)->Arg(...)) can choose their sizes by it:
// bench::Pick(full, quick) picks one of two, bench::Sizes({...}) keeps the smallest of a list of
// sizes (for Args and ArgsProduct), bench::Rounds(n) is n iterations or repetitions of a full run
// and one of a quick one, bench::MinTime(s) is s seconds of a full run and one round of a quick
// one. A case without a count of its own runs one iteration with --quick (its minimum time is
// made a microsecond unless --benchmark_min_time is given).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline bool Quick() {
  static const bool quick = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments, each ended by a NUL; the first is the program.
    size_t at = line.find('\0');
    while (at != std::string::npos && at + 1 < line.size()) {
      size_t end = line.find('\0', at + 1);
      if (std::string_view(line).substr(at + 1, end - at - 1) == "--quick") return true;
      at = end;
    }
    return false;
  }();
  return quick;
}

template <typename T>
T Pick(T full, T quick) {
  return Quick() ? quick : full;
}

// The sizes a case runs at: all of them, or with --quick the smallest alone.
inline std::vector<int64_t> Sizes(std::initializer_list<int64_t> full) {
  if (!Quick() || full.size() == 0) return full;
  return {*std::min_element(full.begin(), full.end())};
}

// A count of iterations or repetitions: the full run's, or one with --quick.
inline benchmark::IterationCount Rounds(benchmark::IterationCount full) {
  return Quick() ? 1 : full;
}

// A case's minimum time: the full run's seconds, or a microsecond (one round) with --quick.
inline double MinTime(double full) { return Quick() ? 1e-6 : full; }

// Whether an error a measurement ended with says only that the machine lacks a prerequisite.
inline bool Lacks(std::string_view error) {
  // Some sources mark their skips so.
  if (error.starts_with("skip:")) error.remove_prefix(5);
  for (std::string_view missing : {"KAVRIN_TEST_PG_URL is not set", "tesseract not found"}) {
    if (error.starts_with(missing)) return true;
  }
  return false;
}

// The measurements that ended with an error other than a missing prerequisite.
inline int& Errors() {
  static int errors = 0;
  return errors;
}

// Google Benchmark's reporter of the format asked, counting the errors as it reports them.
template <typename Reporter>
class Counting : public Reporter {
 public:
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred && !Lacks(run.error_message)) ++Errors();
    }
    Reporter::ReportRuns(runs);
  }
};

// Runs the benchmarks asked for; the number that failed. Reads --benchmark_format itself (called
// before benchmark::Initialize takes it out), as a reporter given to the library replaces the one
// the flag would choose.
inline int RunCounted(std::string_view format) {
  std::unique_ptr<benchmark::BenchmarkReporter> reporter;
  if (format == "json") {
    reporter = std::make_unique<Counting<benchmark::JSONReporter>>();
  } else {
    reporter = std::make_unique<Counting<benchmark::ConsoleReporter>>();
  }
  benchmark::RunSpecifiedBenchmarks(reporter.get());
  if (Errors() > 0) {
    std::fprintf(stderr, "%d measurement%s failed\n", Errors(), Errors() == 1 ? "" : "s");
  }
  return Errors();
}

// Whether the arguments ask only for the benchmarks' names (--benchmark_list_tests): a program
// that sets up a world of its own first (a server, films) can leave it then.
inline bool Listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true") return true;
  }
  return false;
}

// The value of --benchmark_format among the arguments, or empty.
inline std::string Format(int argc, char** argv) {
  std::string format;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--benchmark_format=")) format = a.substr(19);
  }
  return format;
}

// With --quick, gives the arguments Google Benchmark reads a minimum time of a microsecond unless
// they name one: a case without a count of its own then runs one iteration. Called before
// benchmark::Initialize.
inline void QuickMinTime(int* argc, char*** argv) {
  if (!Quick()) return;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("--benchmark_min_time=")) return;
  }
  static char min_time[] = "--benchmark_min_time=0.000001";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + std::min<size_t>(1, args.size()), min_time);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

// Google Benchmark's main after Start: runs the benchmarks asked for; status 1 for an argument it
// does not know or a measurement that failed.
inline int RunAll(int argc, char** argv) {
  std::string format = Format(argc, argv);
  QuickMinTime(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int failed = RunCounted(format);
  benchmark::Shutdown();
  return failed > 0 ? 1 : 0;
}

inline void Start(int* argc, char** argv, std::string_view full, std::string_view quick) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view(argv[i]) != "--quick") argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  *argc = kept;
  std::string_view name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (Quick()) {
    std::fprintf(
        stderr, "%.*s --quick: a smaller run, %.*s on three busy cores; the whole run takes %.*s\n",
        static_cast<int>(name.size()), name.data(), static_cast<int>(quick.size()), quick.data(),
        static_cast<int>(full.size()), full.data());
  } else {
    std::fprintf(stderr, "%.*s: takes %.*s on three busy cores; --quick: %.*s\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(full.size()),
                 full.data(), static_cast<int>(quick.size()), quick.data());
  }
  std::fflush(stderr);
}

// Google Benchmark's main with the notice of Start and --quick taken out of the arguments: runs
// the benchmarks asked for, and refuses (status 1) an argument it does not know; status 1 too when
// a measurement failed.
inline int RunBenchmarks(int argc, char** argv, std::string_view full, std::string_view quick) {
  Start(&argc, argv, full, quick);
  return RunAll(argc, argv);
}

// The sources of a program of several: each one's notice (empty when it has none) and the flags
// that say a measurement failed.
struct Member {
  std::string_view source, full, quick;
};
inline std::vector<Member>& Members() {
  static std::vector<Member> members;
  return members;
}
inline std::vector<const bool*>& FailFlags() {
  static std::vector<const bool*> flags;
  return flags;
}
inline bool AddMember(std::string_view source, std::string_view full, std::string_view quick) {
  // The source as the tree names it: from the folder above this file's "bench/" on.
  constexpr std::string_view here = __FILE__;
  constexpr std::string_view self = "bench/quick.h";
  if (here.ends_with(self) && source.starts_with(here.substr(0, here.size() - self.size()))) {
    source.remove_prefix(here.size() - self.size());
  }
  // A source adds itself once, with its notice when it has one.
  for (Member& m : Members()) {
    if (m.source == source) {
      if (m.full.empty()) m = {source, full, quick};
      return true;
    }
  }
  Members().push_back({source, full, quick});
  return true;
}
// What the program's main does first, once each (ending the children of bench/children.h).
inline std::vector<void (*)()>& Setups() {
  static std::vector<void (*)()> setups;
  return setups;
}
inline bool AddSetup(void (*setup)()) {
  for (auto* s : Setups()) {
    if (s == setup) return true;
  }
  Setups().push_back(setup);
  return true;
}
inline bool AddFailFlag(const bool* flag) {
  for (const bool* f : FailFlags()) {
    if (f == flag) return true;
  }
  FailFlags().push_back(flag);
  return true;
}

// The main of a program of several sources: one line naming them and what each takes, then
// Google Benchmark's main; status 1 for an unknown argument or a failed measurement.
inline int RunGroup(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--quick") argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;
  std::string_view name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::fprintf(stderr,
               "%.*s: the benchmarks of %zu sources (--benchmark_list_tests names them, "
               "--benchmark_filter=REGEX picks)\n",
               static_cast<int>(name.size()), name.data(), Members().size());
  bool said = false;
  for (const Member& m : Members()) {
    if (m.full.empty()) continue;
    if (!said) std::fprintf(stderr, "on three busy cores%s:\n", Quick() ? ", with --quick" : "");
    said = true;
    std::string_view takes = Quick() ? m.quick : m.full;
    std::fprintf(stderr, "  %.*s takes %.*s\n", static_cast<int>(m.source.size()), m.source.data(),
                 static_cast<int>(takes.size()), takes.data());
  }
  std::fflush(stderr);
  for (auto* setup : Setups()) setup();
  int status = RunAll(argc, argv);
  for (const bool* f : FailFlags()) {
    if (*f) return 1;
  }
  return status;
}

}  // namespace bench

#define KAVRIN_BENCH_JOIN2(a, b) a##b
#define KAVRIN_BENCH_JOIN(a, b) KAVRIN_BENCH_JOIN2(a, b)

#ifdef KAVRIN_BENCHMARK_GROUP
// In place of BENCHMARK_MAIN().
#define KAVRIN_BENCHMARK_MAIN(full, quick)                                                  \
  [[maybe_unused]] static const bool KAVRIN_BENCH_JOIN(kavrin_bench_member_, __COUNTER__) = \
      ::bench::AddMember(__FILE__, full, quick);
// A flag a measurement sets when it fails: the run ends with status 1.
#define KAVRIN_BENCHMARK_FAILS(flag)                                                       \
  [[maybe_unused]] static const bool KAVRIN_BENCH_JOIN(kavrin_bench_fails_, __COUNTER__) = \
      ::bench::AddMember(__FILE__, "", "") && ::bench::AddFailFlag(&(flag));
#define KAVRIN_BENCHMARK_MAIN_FAILS(full, quick, flag) \
  KAVRIN_BENCHMARK_MAIN(full, quick)                   \
  KAVRIN_BENCHMARK_FAILS(flag)
#else
#define KAVRIN_BENCHMARK_MAIN(full, quick) \
  int main(int argc, char** argv) { return ::bench::RunBenchmarks(argc, argv, full, quick); }
#define KAVRIN_BENCHMARK_FAILS(flag)              \
  int main(int argc, char** argv) {               \
    int status = ::bench::RunAll(argc, argv);     \
    return status != 0 ? status : (flag) ? 1 : 0; \
  }
#define KAVRIN_BENCHMARK_MAIN_FAILS(full, quick, flag)            \
  int main(int argc, char** argv) {                               \
    int status = ::bench::RunBenchmarks(argc, argv, full, quick); \
    return status != 0 ? status : (flag) ? 1 : 0;                 \
  }
#endif

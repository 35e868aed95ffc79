// Paths per second for name parsing plus classification over generated library paths.
//
//   build/bench/kavrin_services_benchmarks --benchmark_filter='^BM_(ParseAndClassify|OddName)'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavrin/services/index/classify.h"
#include "kavrin/services/match/names.h"

namespace names_bench {

// Measures the throughput of the name parsers and the classifier on ordinary library paths and on
// degenerate names. Paths builds one list of path and library kind pairs; BM_ParseAndClassify
// classifies each path and lets the resulting kind pick the parser. BM_OddName makes its own long
// repetitive strings and sends each through both parsers and the classifier, whatever kind it
// would be. Both prepare their input before the timed loop starts.
struct LibraryPath {
  std::string path;
  std::string kind;
};

// 100,000 paths shaped like real libraries: films with and without year folders, release junk,
// editions and extras; series with season folders, episode codes and air dates; web videos.
const std::vector<LibraryPath>& Paths() {
  // Built on the first call and kept for the whole process, so repeated benchmark runs share one
  // list.
  static const std::vector<LibraryPath> kPaths = [] {
    const std::vector<std::string> words = {"Heat",  "Alien", "The",   "Matrix", "Night",
                                            "Quiet", "Place", "Blade", "Runner", "Amélie",
                                            "Star",  "Ocean", "Lost",  "River",  "Winter"};
    const std::vector<std::string> junk = {"1080p.BluRay.x264", "2160p.UHD.Remux", "WEB-DL.h264",
                                           "Extended.Cut",      "Director's.Cut",  ""};
    std::vector<LibraryPath> out;
    out.reserve(100000);
    uint32_t seed = 12345;
    // A linear congruential generator that relies on uint32_t wrapping at 2^32. The shift drops
    // the low 8 bits, which repeat with short periods in such a generator. n must not be 0.
    auto next = [&seed](uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    auto title = [&] {
      std::string t = words[next(words.size())];
      for (uint32_t i = next(3); i > 0; --i) t += " " + words[next(words.size())];
      return t;
    };
    for (int i = 0; i < 100000; ++i) {
      const std::string t = title();
      const std::string year = std::to_string(1950 + next(75));
      // The five shapes take turns, giving 20,000 paths each.
      switch (i % 5) {
        case 0: {
          std::string dotted = t;
          for (char& c : dotted) c = c == ' ' ? '.' : c;
          // Gives for example "The Matrix (1999)/The.Matrix.1999.WEB-DL.h264.mkv"; the empty junk
          // entry leaves two dots before mkv.
          out.push_back({t + " (" + year + ")/" + dotted + "." + year + "." +
                             junk[next(junk.size())] + ".mkv",
                         "movies"});
          break;
        }
        case 1:
          out.push_back({"Collection/" + t + " (" + year + ")/Featurettes/Making of " +
                             std::to_string(i) + ".mkv",
                         "movies"});
          break;
        case 2:
          out.push_back({t + " {tvdb-" + std::to_string(i) + "}/Season " +
                             std::to_string(1 + next(9)) + "/" + t + " - S0" +
                             std::to_string(1 + next(9)) + "E" + std::to_string(10 + next(20)) +
                             " - Episode Title.720p.mkv",
                         "shows"});
          break;
        case 3:
          // Months run from 01 to 09 and days from 10 to 18, so each date exists in the calendar,
          // as in "Heat 1995-07-14 18 00 00.ts".
          out.push_back({"Recordings/" + t + "/" + t + " " + year + "-0" +
                             std::to_string(1 + next(9)) + "-1" + std::to_string(next(9)) +
                             " 18 00 00.ts",
                         "shows"});
          break;
        default:
          out.push_back({"Channel " + std::to_string(next(50)) + "/S2024 E0105 - " + t +
                             " [abcdefghijk].webm",
                         "youtube"});
          break;
      }
    }
    return out;
  }();
  return kPaths;
}

void BM_ParseAndClassify(benchmark::State& state) {
  const std::vector<LibraryPath>& paths = Paths();
  for (auto _ : state) {
    for (const LibraryPath& p : paths) {
      const kavrin::index::Classification c = kavrin::index::Classify(p.path, p.kind);
      if (c.kind == "episode") {
        benchmark::DoNotOptimize(kavrin::match::ParseEpisode(p.path));
      } else {
        benchmark::DoNotOptimize(kavrin::match::Parse(p.path));
      }
      benchmark::DoNotOptimize(kavrin::match::Edition(p.path));
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
  state.counters["paths_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * paths.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAndClassify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hostile names: time per name should grow in proportion to its length.
void BM_OddName(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  // Five names repeat a single byte, among them 0xff, which is never valid in UTF-8; the sixth
  // repeats episode, id and year markers.
  const std::vector<std::string> names = {
      std::string(length, '.'),
      std::string(length, '/'),
      std::string(length, '\xff'),
      std::string(length, 's'),
      std::string(length, '1'),
      [length] {
        // Appends a 23-character block until length is reached, so this name can run up to 22
        // characters over: 45 blocks, 1035 characters, for a length of 1024.
        std::string s;
        while (s.size() < length) s += "S01E02 {tmdb-1} 2020 x ";
        return s;
      }(),
  };
  for (auto _ : state) {
    for (const std::string& name : names) {
      benchmark::DoNotOptimize(kavrin::match::Parse(name));
      benchmark::DoNotOptimize(kavrin::match::ParseEpisode(name));
      benchmark::DoNotOptimize(kavrin::match::Edition(name));
      benchmark::DoNotOptimize(kavrin::match::SortTitle(name));
      benchmark::DoNotOptimize(kavrin::index::Classify(name + ".mkv", "movies"));
    }
  }
  // Six names at length 1024 count as 6144 bytes per iteration. While time grows in proportion to
  // length, bytes per second stays level across the sizes; quadratic work would cut it to about a
  // quarter at each fourfold step.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length * names.size()));
}
BENCHMARK(BM_OddName)
    ->ArgsProduct({::bench::Sizes({1024, 4096, 16384})})
    ->Unit(benchmark::kMicrosecond);

}  // namespace names_bench

BENCHMARK_MAIN();

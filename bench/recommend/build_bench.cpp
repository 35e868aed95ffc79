// Building one Home for a catalogue of 5,000 titles with features, a history of 200 viewings, a
// few ratings and rows of 60 cards. Reported per call, with p50 and p95 over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kavrin/services/recommend/recommend.h"

namespace recommend_build_bench {

namespace recommend = kavrin::recommend;
namespace store = kavrin::store;

// --quick shrinks the catalogue alone; the history and the ratings keep their length.
const int kTitles = ::bench::Pick(5000, 500);
constexpr int kHistory = 200;

// A fixed moment, so that the ages of titles and viewings are the same whatever day the benchmark
// runs.
const base::Time kNow = base::Time{} + std::chrono::hours(24 * 365 * 55);

struct Data {
  std::vector<recommend::Entry> catalog;
  std::vector<store::WatchProgress> history;
  std::vector<store::Rating> ratings;
};

Data Make() {
  static const char* kGenres[] = {"Action",  "Comedy",   "Drama",     "Horror", "Crime",
                                  "Romance", "Thriller", "Animation", "Family", "Fantasy"};
  // The fixed seed gives every run the same data. Adding, removing or reordering a pick call
  // changes all the values drawn after it.
  std::mt19937 rng(7);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Data d;
  for (int i = 0; i < kTitles; ++i) {
    // Every fifth title is a show, 1,000 of 5,000. Votes run from 4.0 to 9.9, and a title may draw
    // the same genre twice.
    recommend::Entry e{.id = "m" + std::to_string(i),
                       .kind = i % 5 == 0 ? "show" : "movie",
                       .title = "Title " + std::to_string(i),
                       .sort_title = "title " + std::to_string(i),
                       .year = 1950 + pick(75),
                       .poster_path = "/p.jpg",
                       .vote_average = 4 + pick(60) / 10.0,
                       .genres = {kGenres[pick(10)], kGenres[pick(10)]},
                       .added_at = kNow - std::chrono::hours(pick(20000)),
                       .tmdb_id = i + 1};
    store::MovieFeatures f;
    // The pool is small so that titles share keywords: 5,000 titles with 20 draws each from 800
    // words put a word on about 125 titles.
    for (int k = 0; k < 20; ++k) f.keywords.push_back("kw" + std::to_string(pick(800)));
    for (int k = 0; k < 5; ++k) f.cast.push_back("actor" + std::to_string(pick(3000)));
    f.directors = {"dir" + std::to_string(pick(1500))};
    if (pick(4) == 0) f.collection = "col" + std::to_string(pick(300));
    // Ids start at 1, as tmdb_id does above, so each one names a title of this catalogue, possibly
    // the title itself.
    for (int k = 0; k < 10; ++k) f.recommendations.push_back(1 + pick(kTitles));
    d.catalog.push_back(e.WithFeatures(f));
  }
  for (int i = 0; i < kHistory; ++i) {
    // Newest first, 12 hours apart, the last 2,388 hours back. A title can come up more than once,
    // and completed is drawn independently of the position.
    d.history.push_back({.movie_id = "m" + std::to_string(pick(kTitles)),
                         .position_s = static_cast<double>(pick(7200)),
                         .duration_s = 7200,
                         .completed = pick(2) == 0,
                         .updated_at = kNow - std::chrono::hours(i * 12)});
  }
  for (int i = 0; i < 20; ++i) {
    int t = pick(kTitles);
    // The values cycle -1, 2, 1, 2, which makes 5, 5 and 10 of -1, 1 and 2 in 20 ratings.
    d.ratings.push_back({.item_kind = d.catalog[t].kind,
                         .item_id = d.catalog[t].id,
                         .value = i % 4 == 0 ? -1 : 1 + i % 2});
  }
  return d;
}

void BM_Build(benchmark::State& state) {
  // Made on the first call and shared by the repetitions, outside the timed loop.
  static const Data kD = Make();
  recommend::Tuning t = recommend::DefaultTuning();
  t.row_limit = 60;
  recommend::BuildInputs in{.now = kNow, .tuning = t};
  for (auto _ : state) {
    recommend::Home h = recommend::Build(kD.catalog, kD.history, kD.ratings, in);
    benchmark::DoNotOptimize(h);
  }
}

// Takes a copy because sorting reorders it, and needs at least one value. The index is rounded
// down: of 20 values, 0.5 picks index 9 and 0.95 index 18, the second largest.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Each repetition gives the statistics one value, the mean of its 5 builds, so p95 describes slow
// repetitions and not single slow calls.
BENCHMARK(BM_Build)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(5))
    ->Repetitions(::bench::Rounds(20))
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return Percentile(v, 0.95); })
    ->ReportAggregatesOnly(true);

}  // namespace recommend_build_bench

BENCHMARK_MAIN();

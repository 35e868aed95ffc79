// One match pass over 10,000 pending films with an agent that answers at once, on SQLite and
// (when KAVRIN_TEST_PG_URL is set) on PostgreSQL: the files per second the matcher and the store
// reach when the film database costs nothing. The real service is paced at one request per 120 ms
// and a film takes two requests (search, details), so 10,000 new films take about 40 minutes
// there; the store must stay far below that. --quick: one pass over 3,000 films.
#include <benchmark/benchmark.h>

#include <string>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/registry.h"
#include "quick.h"

namespace match_bench {

using kavrin::db::Engine;
namespace match = kavrin::match;
namespace metadata = kavrin::metadata;
namespace store = kavrin::store;

// Measures how fast the match service works through a library of pending films when the metadata
// agent answers from memory. BM_MatchPass fills a migrated database with numbered films, registers
// InstantAgent as the selected agent and times MatchPending. The number in a film's title ties the
// parts together: the file name carries it, the search turns it into an id, and the details
// rebuild the title from that id. Rows are set back to pending before each pass, and a final count
// checks that none were left.
const int kFiles = bench::Pick(10000, 300);

// Film n is "Film n", found by searching its title.
class InstantAgent : public metadata::Agent {
 public:
  // The selected callback in BM_MatchPass returns this same id; change both together.
  std::string ID() const override { return "kavrin-own"; }
  std::string Name() const override { return "instant"; }
  bool Remote() const override { return true; }
  metadata::Availability Available() const override { return {true, ""}; }
  base::Result<std::string> Certification(const base::Context&, std::string_view, int64_t,
                                          std::string_view) override {
    return std::string();
  }
  base::Result<metadata::FoundIDs> FindByIMDB(const base::Context&, std::string_view) override {
    return metadata::FoundIDs{};
  }
  base::Result<int64_t> FindShowByTVDB(const base::Context&, int64_t) override { return 0; }
  // Builds the details from the id alone: id 7 gives "Film 7" released in 2000, which agrees with
  // the title and year in the generated file names.
  base::Result<metadata::Movie> Movie(const base::Context&, int64_t id) override {
    return metadata::Movie{.id = id,
                           .title = "Film " + std::to_string(id),
                           .release_date = "2000-01-01",
                           .overview = "A film.",
                           .genres = {"Drama"},
                           .keywords = {"a", "b", "c"},
                           .cast = {"x", "y"},
                           .directors = {"z"},
                           .recommendations = {1, 2, 3}};
  }
  base::Result<std::vector<metadata::Candidate>> SearchMovies(const base::Context&,
                                                              std::string_view query,
                                                              int year) override {
    int64_t id = 0;
    // Joins all digits of the query into one number: "Film 42" gives 4, then 42. A year left in
    // the query would be joined too, "Film 42 2000" giving 422000, so this relies on the year
    // arriving as its own argument.
    for (char c : query) {
      if (c >= '0' && c <= '9') id = id * 10 + (c - '0');
    }
    // No digits, or only zeros, means no candidate. The generated films are numbered from 1, so
    // none of them has id 0.
    if (id == 0) return std::vector<metadata::Candidate>{};
    return std::vector<metadata::Candidate>{{.id = id, .title = std::string(query), .year = year}};
  }
  base::Result<std::vector<metadata::Candidate>> SearchShows(const base::Context&, std::string_view,
                                                             int) override {
    return std::vector<metadata::Candidate>{};
  }
  base::Result<metadata::Season> Season(const base::Context&, int64_t, int64_t) override {
    return metadata::ErrNotFound.ToError();
  }
  base::Result<metadata::Show> Show(const base::Context&, int64_t) override {
    return metadata::ErrNotFound.ToError();
  }
};

void BM_MatchPass(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  std::string skip;
  auto ctx = base::Context::Background();
  auto t =
      ::bench::MigratedDatabase(engine, "catalogue", &skip, [&ctx](const std::string& address) {
        return kavrin::db::Migrate(ctx, address, store::Migrations());
      });
  if (!t) {
    state.SkipWithError(skip.c_str());
    return;
  }
  match::Repos st{.files = store::Files(&t->GetPool()),
                  .libraries = store::Libraries(&t->GetPool()),
                  .titles = store::Titles(&t->GetPool()),
                  .features = store::Features(&t->GetPool()),
                  .lookups = store::Lookups(&t->GetPool())};
  auto lib = st.libraries.CreateLibrary(ctx, "Films", "movies", "/media/Films", {}, {});
  if (!lib) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  // File 7 gets the path "Films/Film 7 (2000)/Film 7 (2000).mkv". The name doubles as file_key, so
  // no two files share a key.
  for (int i = 1; i <= kFiles; ++i) {
    std::string name = "Film " + std::to_string(i) + " (2000)";
    (void)st.files.UpsertFile(ctx, {.file_key = name,
                                    .library_id = lib->id,
                                    .library_name = "Films",
                                    .library_kind = "movies",
                                    .path = "Films/" + name + "/" + name + ".mkv",
                                    .kind = "movie"});
  }
  std::vector<std::unique_ptr<metadata::Agent>> agents;
  agents.push_back(std::make_unique<InstantAgent>());
  metadata::Registry registry({.selected = [] { return std::string("kavrin-own"); }},
                              std::move(agents));
  kavrin::progress::Tracker tracker;
  match::Service service(st, &registry, &tracker);
  for (auto _ : state) {
    // The reset is untimed. Without it a second pass would find nothing to do once the first had
    // settled the films.
    state.PauseTiming();
    (void)t->GetPool().Exec(ctx, "update media_files set match_status = 'pending'");
    state.ResumeTiming();
    service.MatchPending(ctx);
  }
  // A pass that leaves work behind would look fast, so a failed count or any file still pending
  // turns the result into an error.
  auto left = st.files.CountPending(ctx, {});
  if (!left || left->match != 0) state.SkipWithError("files were left pending");
  // Two iterations over 10,000 files count as 20,000 items, from which the library reports files
  // per second.
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_MatchPass)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Rounds(2));

}  // namespace match_bench

KAVRIN_BENCHMARK_MAIN(
    "about 1 minute on SQLite, as long again on PostgreSQL (2 passes over 10,000 films)",
    "about 15 seconds on SQLite (one pass over 3,000 films)");

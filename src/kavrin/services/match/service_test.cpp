/*
 * Checks the matcher's text rules on plain values, then runs whole matching, refresh and
 * enrichment passes over a test catalogue. In the pass tests FakeAgent answers from tables that
 * the test fills, while WatchedPool sits between the store and the database to count batch reads
 * and fail chosen statements. MatchTest wires both into one Service; a test adds rows, runs a pass
 * and reads back the rows, the progress tasks and the agent's call counters. Tables and failure
 * switches change while no pass runs, or from inside the agent's hooks. The end-to-end tests put
 * the TMDB agent and a fake server in FakeAgent's place.
 */
#include "kavrin/services/match/service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/tmdb/testing.h"
#include "kavrin/data/tmdb/tmdb.h"

namespace kavrin::match {
namespace {

using metadata::Candidate;

// ---- pure rules ----

TEST(NormalizeTest, KeepsOnlyLowerCaseLettersAndDigits) {
  struct Case {
    std::string in, want;
  };
  // Accented letters are dropped, not folded to their base letter: the "é" of "Amélie" leaves no
  // trace, so the key is "amlie" and differs from the key of "Amelie". Text without a usable
  // character gives an empty key.
  for (const Case& c :
       {Case{"Amélie", "amlie"}, Case{"Spider-Man: No Way Home", "spidermannowayhome"},
        Case{"  THE  Matrix 2 ", "thematrix2"}, Case{"", ""}}) {
    EXPECT_EQ(Normalize(c.in), c.want) << c.in;
  }
}

TEST(PickTest, TitleAndYear) {
  const Candidate matrix{.id = 603, .title = "The Matrix", .year = 1999};
  const Candidate matrix05{.id = 9, .title = "Matrix", .year = 2005};
  const Candidate undated{.id = 7, .title = "Matrix", .year = 0};
  const Candidate amelie{.id = 194,
                         .title = "Amelie",
                         .original_title = "Le Fabuleux Destin d'Amélie Poulain",
                         .year = 2001};
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    std::string title;
    int year;
    int64_t want;  // 0: none
  };
  // With "Matrix" and 1999, film 9 agrees on the title but is six years off, so no candidate
  // agrees on both and the year-only fit 603 wins, its key "thematrix" notwithstanding. With 2004,
  // film 9 is one year off and agrees on both, which beats the order of the list. "The Matrix"
  // with 2001 is two years off and gives nothing.
  const Case cases[] = {
      {"within a year beats a title on the wrong year", {matrix, matrix05}, "Matrix", 1999, 603},
      {"title and year beat an earlier year-only fit", {matrix, matrix05}, "Matrix", 2004, 9},
      {"no year: the first title agreement", {matrix, matrix05}, "Matrix", 0, 9},
      {"no year and no title agreement: the first", {matrix05, matrix}, "Heat", 0, 9},
      {"nothing within a year", {matrix}, "The Matrix", 2001, 0},
      {"a candidate without a year never fits a parsed year", {undated}, "Matrix", 1999, 0},
      {"original title agrees", {matrix, amelie}, "Le fabuleux destin d'Amélie Poulain", 2001, 194},
      {"empty list", {}, "Heat", 0, 0},
  };
  for (const Case& c : cases) {
    auto got = Pick(c.candidates, c.title, c.year);
    // Zero stands for no candidate here, which works because each candidate in the table has an id
    // above zero.
    EXPECT_EQ(got ? got->id : 0, c.want) << c.name;
  }
}

TEST(TransientTest, OnlyFailuresThatMayPass) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // The sentinel an error carries decides, not its text: the 503 message counts as passing because
  // it carries tmdb::ErrTemporary, while the 401 message carries no such cause. Wrapping must keep
  // the sentinel visible, as the time-out and worker cases show.
  const Case cases[] = {
      {"service failing", base::Error("tmdb /search/movie: status 503", tmdb::ErrTemporary), true},
      {"time-out", base::Wrap(base::ErrDeadlineExceeded, "tmdb /movie/1"), true},
      {"cancelled", base::ErrCanceled.ToError(), true},
      {"no worker", base::Wrap(ErrNoWorker, "list folder"), true},
      {"not found", metadata::ErrNotFound.ToError(), false},
      {"bad answer", base::Error("tmdb /movie/1: status 401"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Transient(c.err), c.want) << c.name;
}

TEST(ToStoreMovieTest, CopiesWhatIsThere) {
  // February has no 30th day, so this date separates two rules: the year 1995 is still taken from
  // the text, while the release date itself is left unset.
  metadata::Movie m{.id = 949,
                    .title = "Heat",
                    .original_title = "Heat",
                    .release_date = "1995-02-30",
                    .runtime = 170,
                    .poster_path = "/p.jpg",
                    .genres = {"Crime"}};
  store::Movie s = ToStoreMovie(m);
  EXPECT_EQ(s.tmdb_id, 949);
  EXPECT_EQ(s.sort_title, "heat");
  EXPECT_FALSE(s.original_title);  // same as the title
  EXPECT_EQ(s.year, 1995);
  EXPECT_FALSE(s.release_date);  // not a real day
  // Empty text and a zero vote from the agent become unset fields, so the catalogue can tell "not
  // given" from a real value.
  EXPECT_FALSE(s.overview);
  EXPECT_EQ(s.poster_path, "/p.jpg");
  EXPECT_EQ(s.runtime_min, 170);
  EXPECT_FALSE(s.vote_average);
  EXPECT_EQ(s.genres, m.genres);

  // A differing original title and a real day are both kept, which shows that the unset fields
  // above came from their values and not from a field that is never copied.
  m.original_title = "Chaleur";
  m.release_date = "1995-12-15";
  s = ToStoreMovie(m);
  EXPECT_EQ(s.original_title, "Chaleur");
  EXPECT_EQ(s.release_date, "1995-12-15");
}

// ---- passes over a real catalogue ----

// A pool that counts the pass's batch reads and can fail chosen statements.
class WatchedPool : public db::Pool {
 public:
  // Holds a reference, so the wrapped pool must outlive this one.
  explicit WatchedPool(db::Pool& inner) : inner_(inner) {}

  // Atomic because a matching pass may run on a thread of its own beside the test's thread.
  std::atomic<int> batch_reads{0};
  // An empty string turns the switch off. It is a plain string read without a lock, so changing it
  // while a pass runs would be a data race.
  std::string fail_containing;  // set before the pass
  std::string fail_arg;         // a statement given this text fails

  base::Result<db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    // The check comes before the forward, so a failing statement does not reach the database and
    // changes nothing there.
    if (auto err = Check(sql, args)) return std::unexpected(*err);
    return inner_.Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<db::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                const db::Args& args) override {
    // Recognises the pass's read of pending files by a piece of its ORDER BY clause. If the
    // wording of that query changes in the store, the counter stays at 0 and the tests that
    // compare it need the new text. The read is counted before the check, so a read made to fail
    // counts too.
    if (sql.find("order by (kind = 'extra')") != std::string_view::npos) ++batch_reads;
    if (auto err = Check(sql, args)) return std::unexpected(*err);
    return inner_.Query(ctx, sql, args);
  }
  std::unique_ptr<db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    if (auto err = Check(sql, args)) return db::ErrRow(*err);
    return inner_.QueryRow(ctx, sql, args);
  }
  std::unique_ptr<db::BatchResults> SendBatch(const base::Context& ctx,
                                              const db::Batch& batch) override {
    // Batches go straight through: neither failure switch applies to statements sent this way.
    return inner_.SendBatch(ctx, batch);
  }
  // Statements in a transaction fail as the pool's do.
  base::Result<std::unique_ptr<db::Tx>> Begin(const base::Context& ctx) override {
    // A failed Begin is passed on as it is. Otherwise the transaction is wrapped, because a store
    // method that writes inside a transaction would slip past the failure switches.
    auto tx = inner_.Begin(ctx);
    if (!tx) return tx;
    return std::unique_ptr<db::Tx>(new WatchedTx(*this, std::move(*tx)));
  }
  // The wrapped pool is only borrowed, so closing this one leaves it open for the statements that
  // tests send to it directly.
  void Close() override {}

 private:
  // Applies the owning pool's Check to each Exec, Query and QueryRow of a transaction, then
  // forwards to the real one, which it owns. Reads made here are not added to batch_reads.
  class WatchedTx : public db::Tx {
   public:
    WatchedTx(const WatchedPool& pool, std::unique_ptr<db::Tx> inner)
        : pool_(pool), inner_(std::move(inner)) {}
    base::Result<db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                      const db::Args& args) override {
      if (auto err = pool_.Check(sql, args)) return std::unexpected(*err);
      return inner_->Exec(ctx, sql, args);
    }
    base::Result<std::unique_ptr<db::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                  const db::Args& args) override {
      if (auto err = pool_.Check(sql, args)) return std::unexpected(*err);
      return inner_->Query(ctx, sql, args);
    }
    std::unique_ptr<db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                      const db::Args& args) override {
      if (auto err = pool_.Check(sql, args)) return db::ErrRow(*err);
      return inner_->QueryRow(ctx, sql, args);
    }
    std::unique_ptr<db::BatchResults> SendBatch(const base::Context& ctx,
                                                const db::Batch& batch) override {
      return inner_->SendBatch(ctx, batch);
    }
    base::Result<std::unique_ptr<db::Tx>> Begin(const base::Context& ctx) override {
      // A nested transaction comes back unwrapped, so its statements are not checked against the
      // failure switches.
      return inner_->Begin(ctx);
    }
    base::Status Commit(const base::Context& ctx) override { return inner_->Commit(ctx); }
    base::Status Rollback(const base::Context& ctx) override { return inner_->Rollback(ctx); }
    base::Result<int64_t> CopyFrom(const base::Context& ctx, std::string_view table,
                                   const std::vector<std::string>& columns,
                                   db::CopyFromSource& src) override {
      return inner_->CopyFrom(ctx, table, columns, src);
    }
    base::Status Prepare(const base::Context& ctx, std::string_view name,
                         std::string_view sql) override {
      return inner_->Prepare(ctx, name, sql);
    }

   private:
    // Read on each statement, so a switch changed after Begin still takes effect, and the pool
    // must outlive its transactions.
    const WatchedPool& pool_;
    std::unique_ptr<db::Tx> inner_;
  };

  // Gives the error for a statement that should fail, or nothing. The two switches work
  // independently, and either one is enough. It is const so that WatchedTx can call it through its
  // const reference.
  std::optional<base::Error> Check(std::string_view sql, const db::Args& args) const {
    if (!fail_containing.empty() && sql.find(fail_containing) != std::string_view::npos) {
      return base::Error("the database is gone");
    }
    // An argument must equal fail_arg as a whole value: "Broken season" hits a statement given
    // exactly that name, not one given "Broken season 2". This allows failing one row's write
    // while the same statement succeeds for other rows.
    if (!fail_arg.empty() &&
        std::find(args.begin(), args.end(), db::Value(fail_arg)) != args.end()) {
      return base::Error("the database is gone");
    }
    return std::nullopt;
  }
  db::Pool& inner_;
};

// An agent answering from tables; every call is counted.
class FakeAgent : public metadata::Agent {
 public:
  // Must equal the id that the registry's selected callback returns in MatchTest, or this agent
  // would not be the default one. It is also what the tests expect in the agent field of stored
  // titles.
  std::string ID() const override { return "kavrin-own"; }
  // Appears in the notes of waiting files as "name: reason", for example "TMDB (your key): add
  // your own key".
  std::string Name() const override { return "TMDB (your key)"; }
  bool Remote() const override { return true; }
  metadata::Availability Available() const override {
    std::lock_guard l(mu);
    if (available) return {true, ""};
    return {false, "add your own key"};
  }
  base::Result<std::string> Certification(const base::Context&, std::string_view kind, int64_t id,
                                          std::string_view country) override {
    std::lock_guard l(mu);
    // A set failure overrides the tables in each lookup that reads them, so a test can break the
    // agent without emptying what it knows.
    if (failure) return *failure;
    auto it =
        ratings.find(std::string(kind) + "/" + std::to_string(id) + "/" + std::string(country));
    // No table entry means that the agent knows no rating, reported as ErrNotFound. The passes
    // treat this as a final answer, not as a failure to try again.
    if (it == ratings.end()) return metadata::ErrNotFound.ToError();
    return it->second;
  }
  base::Result<metadata::FoundIDs> FindByIMDB(const base::Context&, std::string_view) override {
    // No ids: cross-database lookups find nothing here, so a match in these tests has to come from
    // an id hint, a pin or a title search.
    return metadata::FoundIDs{};
  }
  base::Result<int64_t> FindShowByTVDB(const base::Context&, int64_t) override { return 0; }
  base::Result<metadata::Movie> Movie(const base::Context& ctx, int64_t id) override {
    std::lock_guard l(mu);
    // Counted before any failure is considered, so movie_calls is the number of attempts, not of
    // films delivered.
    ++movie_calls;
    // The hook runs before the failure and context checks below, so one that cancels the context
    // makes this very call fail. One that clears the available flag affects later calls, while
    // this one still gives its film. It runs with mu held, and locking mu again from the hook
    // would deadlock.
    if (on_movie) on_movie();
    if (failure) return *failure;
    if (failing.contains(id)) return base::Error("tmdb /movie/" + std::to_string(id) + ": reset");
    if (ctx.Done()) return *ctx.Err();
    auto it = movies.find(id);
    if (it == movies.end()) return metadata::ErrNotFound.ToError();
    return it->second;
  }
  base::Result<std::vector<Candidate>> SearchMovies(const base::Context&, std::string_view query,
                                                    int year) override {
    std::lock_guard l(mu);
    // The "query/year" key records a search without a year as "/0", so a test can tell the year
    // search from the year-less one that follows it. Failed searches are recorded too.
    searches.push_back(std::string(query) + "/" + std::to_string(year));
    if (failure) return *failure;
    auto it = results.find(std::string(query) + "/" + std::to_string(year));
    // An unknown query is an empty list and not an error, which the matcher treats differently: no
    // result ends as "unmatched" or a fallback, while an error may leave the file waiting.
    if (it == results.end()) return std::vector<Candidate>{};
    return it->second;
  }
  base::Result<std::vector<Candidate>> SearchShows(const base::Context&, std::string_view query,
                                                   int year) override {
    std::lock_guard l(mu);
    show_searches.push_back(std::string(query) + "/" + std::to_string(year));
    if (failure) return *failure;
    auto it = show_results.find(std::string(query) + "/" + std::to_string(year));
    if (it == show_results.end()) return std::vector<Candidate>{};
    return it->second;
  }
  base::Result<metadata::Season> Season(const base::Context&, int64_t show,
                                        int64_t number) override {
    if (on_season) on_season(show, number);  // not under mu: it may wait for other calls
    std::lock_guard l(mu);
    std::string key = std::to_string(show) + "/" + std::to_string(number);
    // Unknown seasons count as well, which lets tests prove that a season missing at the agent is
    // asked for once and not once per file.
    ++season_calls[key];
    if (failure) return *failure;
    auto it = seasons.find(key);
    if (it == seasons.end()) return metadata::ErrNotFound.ToError();
    return it->second;
  }
  base::Result<metadata::Show> Show(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    ++show_calls;
    if (failure) return *failure;
    auto it = shows.find(id);
    if (it == shows.end()) return metadata::ErrNotFound.ToError();
    return it->second;
  }

  // Guards the tables, switches and counters during calls. Mutable because Available is const and
  // must lock it too.
  mutable std::mutex mu;
  bool available = true;
  std::optional<base::Error> failure;
  std::function<void()> on_movie;                               // called under mu
  std::function<void(int64_t show, int64_t number)> on_season;  // set before any call
  int movie_calls = 0;
  std::map<int64_t, metadata::Movie> movies;
  // These fail with an error that carries no temporary cause and leaves other films untouched,
  // unlike failure, which stops them all.
  std::set<int64_t> failing;                              // films whose fetch fails
  std::map<std::string, std::vector<Candidate>> results;  // "query/year"
  std::map<int64_t, metadata::Show> shows;
  std::map<std::string, std::string> ratings;  // "kind/id/country"
  std::vector<std::string> searches;
  std::map<std::string, std::vector<Candidate>> show_results;  // "query/year"
  std::map<std::string, metadata::Season> seasons;             // "show/number"
  std::vector<std::string> show_searches;
  std::map<std::string, int> season_calls;  // "show/number"
  int show_calls = 0;
};

Repos ReposOf(const store::testing::Repos& r) {
  return Repos{.files = r.files,
               .libraries = r.libraries,
               .titles = r.titles,
               .features = r.features,
               .lookups = r.lookups};
}

class MatchTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before GetPool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = std::make_unique<WatchedPool>(GetPool());
    store_ = std::make_unique<store::testing::Repos>(pool_.get());
    auto fake = std::make_unique<FakeAgent>();
    // The raw pointer is taken before the agent moves into the registry, which owns it from then
    // on. It stays valid as long as registry_ lives.
    agent_ = fake.get();
    std::vector<std::unique_ptr<metadata::Agent>> agents;
    agents.push_back(std::move(fake));
    // The local-files agent is registered as well, so a library can choose "local" through its
    // options.
    agents.push_back(metadata::NewLocalAgent());
    registry_ = std::make_unique<metadata::Registry>(
        metadata::RegistrySources{.selected = [] { return std::string("kavrin-own"); }},
        std::move(agents));
    service_ = std::make_unique<Service>(ReposOf(*store_), registry_.get(), &tracker_);
  }

  std::string Library(const std::string& name, const std::string& kind,
                      const std::string& agent = "") {
    store::LibraryOptions opts;
    // Without an agent name the metadata options stay unset and the library follows the registry's
    // default agent.
    if (!agent.empty()) opts.metadata = store::MetadataOptions{.agent = agent};
    auto lib = store_->libraries.CreateLibrary(Ctx(), name, kind, "/media/" + name, opts, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->id : "";
  }

  // Adds a pending file and gives its id.
  std::string File(const std::string& library_id, const std::string& path,
                   const std::string& kind = "movie", const std::string& library_kind = "movies",
                   std::optional<std::string> parent_folder = std::nullopt) {
    // The key joins library and path, so the same path may exist in two libraries as two rows. The
    // library name is "Films" on each row, whatever the library is called, so tests should
    // identify a library by its id.
    store::FileUpsert f{.file_key = library_id + ":" + path,
                        .library_id = library_id,
                        .library_name = "Films",
                        .library_kind = library_kind,
                        .path = path,
                        .size_bytes = 1000,
                        .kind = kind,
                        .parent_folder = std::move(parent_folder)};
    auto r = store_->files.UpsertFile(Ctx(), f);
    EXPECT_TRUE(r) << r.error().Message();
    std::string id;
    auto st =
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  store::MediaFile Get(const std::string& id) {
    auto f = store_->files.GetFile(Ctx(), id);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : store::MediaFile{};
  }

  // Gives 0 both for a file without a film and for a film without a TMDB id, so a 0 alone does not
  // prove that the file is unmatched.
  int64_t TMDBOf(const store::MediaFile& f) {
    if (!f.movie_id) return 0;
    auto m = store_->titles.GetMovie(Ctx(), *f.movie_id);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->tmdb_id : 0;
  }

  // None means that no task with this id was opened, which is how tests see that a pass returned
  // before reporting anything.
  std::optional<progress::Task> Task(const std::string& id) {
    for (const progress::Task& t : tracker_.Tasks()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }

  static metadata::Movie Film(int64_t id, std::string title, std::string date) {
    return metadata::Movie{.id = id, .title = std::move(title), .release_date = std::move(date)};
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // service goes before the tracker, registry, store and pool that it points to.
  std::unique_ptr<WatchedPool> pool_;
  std::unique_ptr<store::testing::Repos> store_;
  FakeAgent* agent_ = nullptr;
  std::unique_ptr<metadata::Registry> registry_;
  progress::Tracker tracker_;
  std::unique_ptr<Service> service_;
};

TEST_P(MatchTest, HintsSearchesAndPins) {
  // Carries more than the catalogue keeps: 25 keywords for a limit of 20 and seven cast members
  // for a limit of 5. Director and recommendations fit, and the empty collection name has to end
  // up as no collection.
  metadata::Movie heat = Film(101, "Heat", "1995-12-15");
  for (int i = 0; i < 25; ++i) heat.keywords.push_back("k" + std::to_string(i));
  heat.cast = {"a", "b", "c", "d", "e", "f", "g"};
  heat.directors = {"Michael Mann"};
  heat.recommendations = {603, 604};
  heat.collection = "";
  // Id 777 is missing on purpose. The folder that names it gets ErrNotFound for the hint and has
  // to fall back to the title search, which finds 949.
  agent_->movies = {{101, heat},
                    {949, Film(949, "Heat", "1995-12-15")},
                    {603, Film(603, "The Matrix", "1999-03-30")},
                    {9, Film(9, "Matrix", "2005-01-01")}};
  // "Nothing/0" does return a film, but from 1999 while the folder says 2001. The second search
  // therefore has a candidate that Pick refuses, and the file stays unmatched.
  agent_->results = {{"Heat/0", {{.id = 949, .title = "Heat", .year = 1995}}},
                     {"Matrix/1999",
                      {{.id = 603, .title = "The Matrix", .year = 1999},
                       {.id = 9, .title = "Matrix", .year = 2005}}},
                     {"Nothing/0", {{.id = 5, .title = "Nothing", .year = 1999}}}};
  std::string lib = Library("Films", "movies");
  struct Case {
    std::string path;
    std::optional<int64_t> pinned;
    std::string status, note;
    int64_t tmdb;
  };
  const Case cases[] = {
      {"Heat {tmdb-101}/Heat.mkv", {}, "matched", "tmdb id from folder", 101},
      {"Heat {tmdb-777}/Heat.mkv", {}, "matched", "searched \"Heat\"", 949},
      {"Whatever (2010)/Whatever (2010).mkv", 603, "matched", "matched by hand", 603},
      {"Matrix (1999)/Matrix (1999).mkv", {}, "matched", "searched \"Matrix\"", 603},
      {"Nothing (2001)/Nothing (2001).mkv",
       {},
       "unmatched",
       "no TMDB result for \"Nothing\" (2001)",
       0},
      // A name without a year says no year.
      {"xq final rip v2.mkv", {}, "unmatched", "no TMDB result for \"xq final rip v2\"", 0},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(File(lib, c.path));
    if (c.pinned) {
      // The pin is written straight to the row. Nothing in the tables answers to "Whatever", so a
      // match with 603 can only come from the pin.
      ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set pinned_tmdb_id = $2 where id = $1",
                                 {ids.back(), *c.pinned}));
    }
  }
  service_->MatchPending(Ctx());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    store::MediaFile f = Get(ids[i]);
    EXPECT_EQ(f.match_status, c.status) << c.path;
    EXPECT_EQ(f.match_note.value_or(""), c.note) << c.path;
    EXPECT_EQ(TMDBOf(f), c.tmdb) << c.path;
    if (c.pinned) {
      // Besides deciding the match, the pinned id is recorded as the file's parsed id.
      EXPECT_EQ(f.parsed_tmdb_id, c.pinned) << c.path;
    }
  }
  // The year-less search after a search with the year found nothing.
  EXPECT_NE(std::find(agent_->searches.begin(), agent_->searches.end(), "Nothing/2001"),
            agent_->searches.end());
  EXPECT_NE(std::find(agent_->searches.begin(), agent_->searches.end(), "Nothing/0"),
            agent_->searches.end());

  auto features = store_->features.GetMovieFeatures(Ctx(), *Get(ids[0]).movie_id);
  ASSERT_TRUE(features) << features.error().Message();
  ASSERT_TRUE(*features);
  EXPECT_EQ((*features)->keywords.size(), 20u);
  EXPECT_EQ((*features)->keywords.front(), "k0");
  EXPECT_EQ((*features)->cast, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ((*features)->directors, heat.directors);
  EXPECT_EQ((*features)->recommendations, heat.recommendations);
  EXPECT_FALSE((*features)->collection);
}

// Sixty files at 25 per batch need three reads that bring files. The pass ends on an empty read
// and not on a short batch, so a fourth read is expected.
TEST_P(MatchTest, ReadsEveryPendingFileInBatches) {
  agent_->results = {{"Film/0", {{.id = 1, .title = "Film", .year = 2000}}}};
  agent_->movies = {{1, Film(1, "Film", "2000-01-01")}};
  std::string lib = Library("Films", "movies");
  for (int i = 0; i < 60; ++i) File(lib, "Film/Film " + std::to_string(i) + ".mkv");
  service_->MatchPending(Ctx());
  auto counts = store_->files.CountPending(Ctx(), {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->match, 0);
  EXPECT_EQ(pool_->batch_reads.load(), 4);  // 25, 25, 10 and the empty read
  auto task = Task("match");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, "done");
  EXPECT_EQ(task->done, 60);
  EXPECT_EQ(task->total, 60);
  EXPECT_TRUE(task->items.empty());
  EXPECT_FALSE(service_->Running());
}

// Without a key the files are listed from the files beside them (see the local-files tests);
// without a worker to read those either, they wait with the agent's reason.
TEST_P(MatchTest, UnavailableAgentWithoutAWorkerLeavesFilesPendingWithItsReason) {
  // With the agent switched off, the pass falls back to listing from local files, which needs a
  // worker. The service here has no hub, so that fails too and the agent's reason is what the file
  // keeps.
  agent_->available = false;
  std::string films = Library("Films", "movies");
  std::string id = File(films, "Heat (1995)/Heat (1995).mkv");
  service_->MatchPending(Ctx());
  store::MediaFile f = Get(id);
  EXPECT_EQ(f.match_status, "pending");
  EXPECT_EQ(f.match_note, "TMDB (your key): add your own key");
  EXPECT_EQ(agent_->searches.size(), 0u);
  EXPECT_FALSE(service_->Running());
}

TEST_P(MatchTest, AgentLostDuringThePassSkipsItsLibrary) {
  agent_->results = {{"Heat/1995", {{.id = 949, .title = "Heat", .year = 1995}}}};
  agent_->movies = {{949, Film(949, "Heat", "1995-12-15")}};
  // Runs inside the first film fetch, which still succeeds, so exactly one file is matched. The
  // direct write to the flag is fine because Movie already holds mu.
  agent_->on_movie = [this] { agent_->available = false; };  // after the first film
  std::string films = Library("Films", "movies");
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(File(films, "Heat (1995)/Heat (1995) " + std::to_string(i) + ".mkv"));
  }
  service_->MatchPending(Ctx());
  // Thirty files would take three reads, 25, 5 and none, if the library stayed in the pass.
  // Leaving it alone after the second file removes its remaining files from the next read, which
  // is therefore already empty.
  EXPECT_EQ(pool_->batch_reads.load(), 2);  // each batch once, then the empty read
  int matched = 0, with_reason = 0, untouched = 0;
  for (const std::string& id : ids) {
    store::MediaFile f = Get(id);
    if (f.match_status == "matched") {
      ++matched;
    } else {
      EXPECT_EQ(f.match_status, "pending");
      if (f.match_note == "TMDB (your key): add your own key") ++with_reason;
      if (!f.match_note) ++untouched;
    }
  }
  // Without a worker the files cannot be listed from the files beside them either: the first
  // one waits with the agent's reason and the rest of the library is left for a later pass.
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(with_reason, 1);
  // One matched and one with the reason leave 28 of the 30 files, which must have no note:
  // skipping a library does not write to its rows.
  EXPECT_EQ(untouched, 28);
}

TEST_P(MatchTest, FailuresThatMayPassKeepFilesPending) {
  // Each file sits in a library of its own because a library is left alone after a failure that
  // may pass. With both in one library the second file would not show that the failure was handled
  // on its own.
  std::string films = Library("Films", "movies");
  std::string shows = Library("Shows", "movies");
  struct Case {
    std::string name;
    base::Error err;
    std::string status;
  };
  const Case cases[] = {
      {"busy", base::Error("tmdb /search/movie: status 429", tmdb::ErrTemporary), "pending"},
      {"time-out", base::Wrap(base::ErrDeadlineExceeded, "tmdb /search/movie"), "pending"},
      {"no worker", ErrNoWorker.ToError(), "pending"},
      {"refused", base::Error("tmdb /search/movie: status 401"), "unmatched"},
  };
  for (const Case& c : cases) {
    agent_->failure = c.err;
    std::string a = File(films, "A " + c.name + " (1995)/A (1995).mkv");
    std::string b = File(shows, "B " + c.name + " (1995)/B (1995).mkv");
    service_->MatchPending(Ctx());
    store::MediaFile fa = Get(a), fb = Get(b);
    EXPECT_EQ(fa.match_status, c.status) << c.name;
    EXPECT_EQ(fb.match_status, c.status) << c.name;
    EXPECT_EQ(fa.match_note, c.err.Message()) << c.name;
    // Reset what the case left for the next one.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set match_status = 'unmatched'"));
  }
}

TEST_P(MatchTest, AnAgentUnreachedIsAskedOncePerPass) {
  std::string films = Library("Films", "movies");
  std::vector<std::string> ids;
  for (const char* name : {"Heat (1995)", "Ronin (1998)", "Alien (1979)"}) {
    ids.push_back(File(films, std::string(name) + "/" + name + ".mkv"));
  }
  const base::Error down("tmdb /search/movie: can't reach the film database", tmdb::ErrTemporary);
  agent_->failure = down;

  // Each pass asks once; every file of the library carries the error. Without a worker the files
  // cannot be listed from the files beside them either, so they wait.
  for (size_t pass = 1; pass <= 2; ++pass) {
    service_->MatchPending(Ctx());
    // The counter grows by one per pass although three files wait: the first one's failure is
    // remembered for the library, and the other two get the same note without a call. The memory
    // ends with the pass, so the second pass asks again.
    EXPECT_EQ(agent_->searches.size(), pass);
    for (const std::string& id : ids) {
      store::MediaFile f = Get(id);
      EXPECT_EQ(f.match_status, "pending") << f.path;
      EXPECT_EQ(f.match_note, down.Message()) << f.path;
    }
  }
}

TEST_P(MatchTest, StoreFailureEndsThePass) {
  agent_->results = {{"Heat/1995", {{.id = 949, .title = "Heat", .year = 1995}}}};
  agent_->movies = {{949, Film(949, "Heat", "1995-12-15")}};
  std::string films = Library("Films", "movies");
  std::string a = File(films, "Heat (1995)/Heat (1995).mkv");
  std::string b = File(films, "Heat (1995)/Heat (1995) copy.mkv");
  // Hits the statement that stores a file's match result. The film is fetched before that point,
  // so the agent sees one call although neither file changes.
  pool_->fail_containing = "update media_files set movie_id";
  service_->MatchPending(Ctx());
  EXPECT_EQ(Get(a).match_status, "pending");
  EXPECT_EQ(Get(b).match_status, "pending");
  EXPECT_EQ(agent_->movie_calls, 1);  // the pass ended at the first store
  auto task = Task("match");
  ASSERT_TRUE(task);
  // A store failure ends the pass early, yet the task is reported as "done" and the running flag
  // is cleared, so a later pass can start.
  EXPECT_EQ(task->state, "done");
  EXPECT_FALSE(service_->Running());

  // A failed features write still leaves the file matched.
  pool_->fail_containing = "insert into movie_features";
  service_->MatchPending(Ctx());
  EXPECT_EQ(Get(a).match_status, "matched");
}

TEST_P(MatchTest, CancelledWhileMatchingLeavesTheFilePending) {
  agent_->results = {{"Heat/1995", {{.id = 949, .title = "Heat", .year = 1995}}}};
  agent_->movies = {{949, Film(949, "Heat", "1995-12-15")}};
  auto [run, cancel] = base::WithCancel(Ctx());
  // The cancel function is copied into the hook, which fires in the middle of the film fetch: the
  // search has succeeded, and the fetch then returns the context's error.
  agent_->on_movie = [c = cancel] { c(); };
  std::string id = File(Library("Films", "movies"), "Heat (1995)/Heat (1995).mkv");
  service_->MatchPending(run);
  EXPECT_EQ(Get(id).match_status, "pending");
  // A cancelled run says nothing about the file, so no note is written, unlike other failures that
  // keep a file pending. The error goes to the progress task instead.
  EXPECT_FALSE(Get(id).match_note);
  auto task = Task("match");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, "failed");
  EXPECT_EQ(task->error, "context canceled");

  agent_->on_movie = nullptr;
  service_->MatchPending(Ctx());
  EXPECT_EQ(Get(id).match_status, "matched");
}

TEST_P(MatchTest, LocalFilesWithoutAWorkerWaitWithTheReason) {
  std::string local = Library("Local", "movies", "local");
  std::string id = File(local, "Heat (1995)/Heat (1995).mkv");
  service_->MatchPending(Ctx());
  store::MediaFile f = Get(id);
  EXPECT_EQ(f.match_status, "pending");
  EXPECT_EQ(f.match_note, "no worker connected");
  EXPECT_FALSE(f.movie_id);
  // An upper bound, not an exact count. It guards against a pass that keeps reading the same
  // waiting file without end.
  EXPECT_LE(pool_->batch_reads.load(), 3);
  EXPECT_FALSE(service_->Running());
}

// Bodies written with TEST_P run only for suites that are instantiated. A fixture derived from
// this one is a suite of its own and needs its own line, or its tests do not run.
KAVRIN_STORE_ENGINES(MatchTest);

// ---- episodes and extras ----

TEST(PickTVTest, TitleAndYear) {
  const Candidate other05{.id = 1, .title = "Other", .year = 2005};
  const Candidate show04{.id = 2, .title = "The Show", .year = 2004};
  const Candidate show90{.id = 3, .title = "The Show", .year = 1990};
  const Candidate other90{.id = 4, .title = "Other", .year = 1990};
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    int year;
    int64_t want;  // 0: none
  };
  // Unlike Pick, a series title counts even on the wrong year: "The Show" from 1990 is taken for
  // 2005, fifteen years off. A result that agrees on both still comes first, so with 2005 the 2004
  // show beats the exact year of "Other" ahead of it in the list.
  const Case cases[] = {
      {"title and year beat an earlier year-only fit", {other05, show04}, 2005, 2},
      {"no title agrees: the first within a year", {other90, other05}, 2005, 1},
      {"a title on the wrong year still counts", {other90, show90}, 2005, 3},
      {"no year, no title agreement: the first", {other90, other05}, 0, 4},
      {"neither agrees", {other90}, 2005, 0},
  };
  for (const Case& c : cases) {
    auto got = PickTV(c.candidates, "The Show", c.year);
    EXPECT_EQ(got ? got->id : 0, c.want) << c.name;
  }
}

TEST(ExtraTitleTest, NameWithoutExtensionAndSuffix) {
  struct Case {
    std::string path, want;
  };
  // The dash inside "the-film" stays, since only the known ending is cut and only "_" and "."
  // become blanks. A leading dot starts no extension, so ".hidden" keeps its name. Runs of blanks
  // shrink to one, and a dot in a folder name is not taken for an extension.
  for (const Case& c :
       {Case{"Films/The Film/Making_of.the-film-featurette.mkv", "Making of the-film"},
        Case{"Films/The Film/.hidden", "hidden"}, Case{"Trailer-trailer.mp4", "Trailer"},
        Case{"a/ Deleted_ _scene -deleted.mkv", "Deleted scene"}, Case{"a/b.c/plain", "plain"}}) {
    EXPECT_EQ(ExtraTitle(c.path), c.want) << c.path;
  }
}

class EpisodeTest : public MatchTest {
 protected:
  void SetUp() override {
    MatchTest::SetUp();
    // The check is repeated at each level, because a return from the base SetUp does not stop this
    // one and Library would use a store that was not built.
    if (IsSkipped() || HasFatalFailure()) return;
    shows_ = Library("Shows", "shows");
  }
  std::string EpisodeFile(const std::string& path) {
    return File(shows_, path, "episode", "shows");
  }
  // A series the agent finds by searching its title, with numbered seasons listed.
  void Series(int64_t id, const std::string& title,
              const std::vector<std::pair<int, std::string>>& listed = {}) {
    metadata::Show s{.id = id, .title = title, .first_air_date = "2010-01-01"};
    for (const auto& [n, aired] : listed) s.seasons.push_back({.number = n, .air_date = aired});
    agent_->shows[id] = s;
    // Registered for a search without a year, so file names in these tests must not carry a year
    // after the series title, or the first search comes back empty.
    agent_->show_results[title + "/0"] = {{.id = id, .title = title, .year = 2010}};
  }
  // A season of the agent with episodes 1 to n, or with episodes on the given days.
  void AgentSeason(int64_t show, int number, int n, const std::vector<std::string>& days = {}) {
    metadata::Season s{.number = number, .name = "Season " + std::to_string(number)};
    for (int i = 1; i <= n; ++i) {
      // Ids are built from show, season and episode: show 77, season 2, episode 3 gives 77203.
      // Episodes beyond the list of days get an empty air date.
      s.episodes.push_back({.id = show * 1000 + number * 100 + i,
                            .season = number,
                            .number = i,
                            .title = "Ep " + std::to_string(i),
                            .air_date = i <= static_cast<int>(days.size()) ? days[i - 1] : ""});
    }
    agent_->seasons[std::to_string(show) + "/" + std::to_string(number)] = s;
  }
  store::Episode EpisodeOf(const store::MediaFile& f) {
    if (!f.episode_id) return {};
    auto e = store_->titles.GetEpisode(Ctx(), *f.episode_id);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : store::Episode{};
  }
  std::string shows_;
};

TEST_P(EpisodeTest, OneShowIsLookedUpOnceAndEachSeasonFetchedOnce) {
  Series(77, "Show", {{1, "2010-01-01"}, {2, "2011-01-01"}});
  AgentSeason(77, 1, 5);
  AgentSeason(77, 2, 5);
  std::vector<std::string> ids;
  for (int season : {1, 2}) {
    for (int e = 1; e <= 5; ++e) {
      ids.push_back(
          EpisodeFile(fmt::format("Show/Season {0}/Show S{0:02d}E{1:02d}.mkv", season, e)));
    }
  }
  service_->MatchPending(Ctx());
  // Ten files cost one search, one series fetch and one fetch per season. The per-pass tables of
  // series and seasons make the difference; without them each count would grow with the number of
  // files.
  EXPECT_EQ(agent_->show_searches, (std::vector<std::string>{"Show/0"}));
  EXPECT_EQ(agent_->show_calls, 1);
  EXPECT_EQ(agent_->season_calls, (std::map<std::string, int>{{"77/1", 1}, {"77/2", 1}}));
  std::map<std::string, int> notes;
  std::set<std::string> shows;
  for (size_t i = 0; i < ids.size(); ++i) {
    store::MediaFile f = Get(ids[i]);
    EXPECT_EQ(f.match_status, "matched") << f.path;
    ++notes[f.match_note.value_or("")];
    shows.insert(f.show_id.value_or(""));
    store::Episode e = EpisodeOf(f);
    // The files were added season by season, five each, so the index gives both numbers: index 7
    // is season 7 / 5 + 1 = 2 and episode 7 % 5 + 1 = 3.
    EXPECT_EQ(e.season_number, static_cast<int>(i / 5 + 1)) << f.path;
    EXPECT_EQ(e.episode_number, static_cast<int>(i % 5 + 1)) << f.path;
    EXPECT_EQ(e.title, "Ep " + std::to_string(i % 5 + 1)) << f.path;
    EXPECT_EQ(f.parsed_season, static_cast<int64_t>(i / 5 + 1)) << f.path;
  }
  // One file finds the series by search and the other nine take it from the pass's table. Counting
  // the notes avoids depending on which file the pass reads first.
  EXPECT_EQ(notes, (std::map<std::string, int>{{"searched \"Show\"", 1}, {"cached show", 9}}));
  EXPECT_EQ(shows.size(), 1u);
  auto show = store_->titles.GetShow(Ctx(), *shows.begin());
  ASSERT_TRUE(show) << show.error().Message();
  EXPECT_EQ(show->agent, "kavrin-own");
  EXPECT_EQ(show->source, "tmdb");
  // A series stored by matching already carries the details and art that came with it, so the
  // enrichment passes have nothing to fetch for it.
  EXPECT_EQ(*store_->lookups.CountNeedingTMDBDetails(Ctx()), 0);  // stored current
  EXPECT_EQ(*store_->lookups.CountNeedingTMDBArt(Ctx()), 0);
}

TEST_P(EpisodeTest, PlaceholdersDatesAndNamesWithoutNumbers) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string path, status, note;
    int season, episode;
    std::string title, season_name;
    std::map<std::string, int> season_calls;
  };
  // A dated episode that the agent does not know gets its numbers from the day: 2021-03-31 becomes
  // season 2021 and episode 3 * 100 + 31 = 331, with the date as title. A numbered one is called
  // "Episode 99" unless the file name holds a title, as "Making Of" does for the special, whose
  // season 0 is named "Specials".
  const Case cases[] = {
      {"episode unknown to the agent",
       [&] {
         Series(10, "Known", {{1, "2010-01-01"}});
         AgentSeason(10, 1, 2);
       },
       "Known/Season 1/Known S01E99.mkv",
       "matched",
       "episode not on TMDB (S01E99); listed from the file name",
       1,
       99,
       "Episode 99",
       "Season 1",
       // Fetched once, although the missing episode asks for a forced fetch.
       {{"10/1", 1}}},
      {"dated episode unknown to the agent",
       [&] { Series(11, "Daily"); },
       "Daily/Daily 2021-03-31.mkv",
       "matched",
       "episode not on TMDB (aired 2021-03-31); listed from the file name",
       2021,
       331,
       "2021-03-31",
       "Season 2021",
       {{"11/2021", 1}}},
      {"special unknown to the agent",
       [&] {
         Series(12, "Extra Show", {{1, "2010-01-01"}});
       },
       "Extra Show/Specials/Extra Show S00E03 - Making Of.mkv",
       "matched",
       "episode not on TMDB (S00E03); listed from the file name",
       0,
       3,
       "Making Of",
       "Specials",
       {{"12/0", 1}}},
      {"seasons numbered by year: the year's season first",
       [&] {
         // With seasons numbered by year, the date 2020-05-05 points straight at season 2020. A
         // single season call proves that 2019 and 2021 were not tried, and the day is then found
         // as that season's second episode.
         Series(13, "Yearly", {{2019, "2019-01-01"}, {2020, "2020-01-01"}, {2021, "2021-01-01"}});
         AgentSeason(13, 2020, 2, {"2020-01-01", "2020-05-05"});
       },
       "Yearly/Yearly 2020-05-05.mkv",
       "matched",
       "searched \"Yearly\"",
       2020,
       2,
       "Ep 2",
       "Season 2020",
       {{"13/2020", 1}}},
      {"no numbers and no date",
       [] {},
       "Nothing/Nothing Pilot.mkv",
       "unmatched",
       "no season/episode number or air date in the file name",
       0,
       0,
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    // The agent is shared by the cases, so its counters are emptied first. The series tables
    // simply grow, which does no harm because each case uses its own title.
    agent_->season_calls.clear();
    agent_->show_searches.clear();
    c.setup();
    std::string id = EpisodeFile(c.path);
    service_->MatchPending(Ctx());
    store::MediaFile f = Get(id);
    EXPECT_EQ(f.match_status, c.status) << c.name;
    EXPECT_EQ(f.match_note.value_or(""), c.note) << c.name;
    EXPECT_EQ(agent_->season_calls, c.season_calls) << c.name;
    // A name without numbers or a date is turned down before the agent is asked, so there is no
    // search, no parsed season and no episode row to compare.
    if (c.status != "matched") {
      EXPECT_TRUE(agent_->show_searches.empty()) << c.name;
      EXPECT_FALSE(f.parsed_season) << c.name;
      continue;
    }
    store::Episode e = EpisodeOf(f);
    EXPECT_EQ(e.season_number, c.season) << c.name;
    EXPECT_EQ(e.episode_number, c.episode) << c.name;
    EXPECT_EQ(e.title, c.title) << c.name;
    EXPECT_EQ(e.show_id, f.show_id.value_or("")) << c.name;
    auto season = store_->titles.GetSeason(Ctx(), e.show_id, c.season);
    ASSERT_TRUE(season && *season) << c.name;
    EXPECT_EQ((*season)->id, e.season_id) << c.name;
    EXPECT_EQ((*season)->name, c.season_name) << c.name;
  }
}

TEST_P(EpisodeTest, AFileOfSeveralEpisodesIsListedUnderEach) {
  Series(30, "Double", {{1, "2010-01-01"}});
  AgentSeason(30, 1, 2);
  // Episodes 1 and 2 are the agent's; episode 3 is listed from the file name.
  std::string id = EpisodeFile("Double/Season 1/Double S01E01-E03.mkv");
  service_->MatchPending(Ctx());
  store::MediaFile f = Get(id);
  ASSERT_EQ(f.match_status, "matched") << f.match_note.value_or("");
  // The file's note and episode id follow its first episode. That the third one had to be made up
  // from the file name does not show in the note.
  EXPECT_EQ(f.match_note.value_or(""), "searched \"Double\"");
  EXPECT_EQ(EpisodeOf(f).episode_number, 1);
  // Episode 3 is missing from the stored season, which would normally force a fresh fetch, but the
  // season was already fetched in this pass.
  EXPECT_EQ(agent_->season_calls, (std::map<std::string, int>{{"30/1", 1}}));
  auto episodes = store_->titles.SeasonEpisodes(Ctx(), *f.show_id, 1, "asc");
  ASSERT_TRUE(episodes) << episodes.error().Message();
  std::vector<std::string> titles;
  for (const auto& e : *episodes) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Ep 1", "Ep 2", "Episode 3"}));
  auto files = store_->titles.SeasonFiles(Ctx(), *f.show_id, 1);
  ASSERT_TRUE(files) << files.error().Message();
  // The one file comes back once per episode it covers, three rows with the same file id.
  ASSERT_EQ(files->size(), 3u);
  for (const auto& g : *files) EXPECT_EQ(g.id, id);
}

TEST_P(EpisodeTest, StoredSeasonsAreFreshForAWeekUnlessAnEpisodeIsMissing) {
  Series(20, "Fresh", {{1, "2010-01-01"}});
  AgentSeason(20, 1, 2);
  EpisodeFile("Fresh/Season 1/Fresh S01E01.mkv");
  service_->MatchPending(Ctx());
  ASSERT_EQ(agent_->season_calls["20/1"], 1);
  // Moves the season's fetch time back by three days, inside the week that the test's name speaks
  // of, so the age of the season alone gives no reason to fetch it again.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update seasons set fetched_at = $1",
                             {base::Now() - std::chrono::hours(72)}));

  // A stored episode of a season fetched 3 days ago: no fetch.
  std::string second = EpisodeFile("Fresh/Season 1/Fresh S01E02.mkv");
  service_->MatchPending(Ctx());
  EXPECT_EQ(agent_->season_calls["20/1"], 1);
  EXPECT_EQ(EpisodeOf(Get(second)).title, "Ep 2");

  // Missing episodes: one forced fetch for the pass, however many files miss.
  std::string fifth = EpisodeFile("Fresh/Season 1/Fresh S01E05.mkv");
  std::string sixth = EpisodeFile("Fresh/Season 1/Fresh S01E06.mkv");
  service_->MatchPending(Ctx());
  // The count goes from 1 to 2 although two files miss their episode: the first miss forces the
  // fetch, and the second finds the season already fetched in this pass. Both then get
  // placeholders.
  EXPECT_EQ(agent_->season_calls["20/1"], 2);
  EXPECT_EQ(EpisodeOf(Get(fifth)).title, "Episode 5");
  EXPECT_EQ(EpisodeOf(Get(sixth)).title, "Episode 6");
  // The table of series lasts for one pass, so three passes cost three series fetches even though
  // the series is stored.
  EXPECT_EQ(agent_->show_calls, 3);  // one lookup per pass
}

TEST_P(EpisodeTest, FailuresOfTheAgent) {
  Series(30, "Broken", {{1, "2010-01-01"}});
  struct Case {
    std::string name;
    base::Error err;
    std::string status;
  };
  const Case cases[] = {
      {"service failing", base::Error("tmdb /search/tv: status 503", tmdb::ErrTemporary),
       "pending"},
      {"refused", base::Error("tmdb /search/tv: status 401"), "unmatched"},
  };
  // Each case uses a new folder and a new file, and the update at its end keeps that file out of
  // the next pass.
  for (const Case& c : cases) {
    agent_->failure = c.err;
    std::string id = EpisodeFile("Broken " + c.name + "/Broken S01E01.mkv");
    service_->MatchPending(Ctx());
    store::MediaFile f = Get(id);
    EXPECT_EQ(f.match_status, c.status) << c.name;
    EXPECT_EQ(f.match_note, c.err.Message()) << c.name;
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set match_status = 'unmatched'"));
  }
  agent_->failure.reset();
  std::string id = EpisodeFile("Nobody Knows/Nobody Knows S01E01.mkv");
  service_->MatchPending(Ctx());
  // A series the agent does not know is listed from the file name.
  EXPECT_EQ(Get(id).match_status, "matched");
  // No guide is set on this service, so the recording path has just the file name to work with and
  // still lists the episode instead of leaving it unmatched.
  EXPECT_EQ(Get(id).match_note, "recording named from the file");
}

class ExtraTest : public MatchTest {
 protected:
  // A file matched by hand to a new film or series.
  void MatchedFile(const std::string& library_id, const std::string& path, bool episode) {
    // The library kind stays "movies" even for an episode file. The match is written directly
    // below, so no pass chooses a matcher by it.
    std::string id = File(library_id, path, episode ? "episode" : "movie");
    store::MatchResult r{.status = "matched"};
    if (episode) {
      store::Show s{.tmdb_id = ++next_tmdb_, .source = "tmdb", .title = path};
      auto show = store_->titles.UpsertShow(Ctx(), s);
      // A fatal assertion returns from this helper alone and needs a void return type. The calling
      // test goes on after it.
      ASSERT_TRUE(show) << show.error().Message();
      r.show_id = *show;
    } else {
      auto movie = store_->titles.UpsertMovie(Ctx(), {.tmdb_id = ++next_tmdb_, .title = path});
      ASSERT_TRUE(movie) << movie.error().Message();
      r.movie_id = *movie;
    }
    ASSERT_TRUE(store_->files.SetMatch(Ctx(), id, r));
  }
  int64_t next_tmdb_ = 500;
};

TEST_P(ExtraTest, AttachesToTheTitleOfItsFolder) {
  std::string films = Library("Films", "movies");
  MatchedFile(films, "/m/Films/The Film (2000)/The Film (2000).mkv", false);
  // Together with the folder "100%_Pure" below this tests literal comparison: read as an SQL LIKE
  // pattern, "100%_Pure" would also match "100X_Pure". In the same way "A\B" would match "AB",
  // because LIKE takes the backslash as an escape sign.
  MatchedFile(films, "/m/Films/100X_Pure/100X_Pure.mkv", false);
  MatchedFile(films, "/m/Films/AB/AB.mkv", false);
  MatchedFile(films, "/m/Shows/Show/Season 1/Show S01E01.mkv", true);
  struct Case {
    std::string folder, file, status, note, title;
    std::string kind;  // "movie", "show" or ""
  };
  // The folder must match exactly. A difference in case is not enough, and neither is "The Film"
  // as the beginning of "The Film (2000)". The series' folder does match although its episode lies
  // one level deeper, in "Season 1". The title is parsed from the name in each case, matched or
  // not.
  const Case cases[] = {
      {"/m/Films/The Film (2000)", "Making_of.the-film-featurette.mkv", "matched",
       "extra of a matched movie", "Making of the-film", "movie"},
      {"/m/Shows/Show", "Bloopers-other.mkv", "matched", "extra of a matched show", "Bloopers",
       "show"},
      {"/m/Films/100%_Pure", "a.mkv", "unmatched", "no matched movie or show in /m/Films/100%_Pure",
       "a", ""},
      {"/m/Films/A\\B", "b.mkv", "unmatched", "no matched movie or show in /m/Films/A\\B", "b", ""},
      {"/m/Films/the film (2000)", "c.mkv", "unmatched",
       "no matched movie or show in /m/Films/the film (2000)", "c", ""},
      {"/m/Films/The Film", "d.mkv", "unmatched", "no matched movie or show in /m/Films/The Film",
       "d", ""},
      {"", "e.mkv", "unmatched", "no parent folder for extra", "e", ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::optional<std::string> parent;
    if (!c.folder.empty()) parent = c.folder;
    ids.push_back(File(films, (c.folder.empty() ? "/m/Films" : c.folder) + "/Extras/" + c.file,
                       "extra", "movies", parent));
  }
  service_->MatchPending(Ctx());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    store::MediaFile f = Get(ids[i]);
    EXPECT_EQ(f.match_status, c.status) << c.file;
    EXPECT_EQ(f.match_note.value_or(""), c.note) << c.file;
    EXPECT_EQ(f.parsed_title.value_or(""), c.title) << c.file;
    EXPECT_EQ(f.movie_id.has_value(), c.kind == "movie") << c.file;
    EXPECT_EQ(f.show_id.has_value(), c.kind == "show") << c.file;
  }
  // Extras are placed by what the catalogue already holds, so the agent is not asked, not even for
  // extras that find no title.
  EXPECT_TRUE(agent_->searches.empty());
}

KAVRIN_STORE_ENGINES(EpisodeTest);
KAVRIN_STORE_ENGINES(ExtraTest);

// ---- manual matching and refresh ----

class ManualTest : public EpisodeTest {
 protected:
  store::Show StoredShow(int64_t tmdb_id, const std::string& title) {
    store::Show row{.tmdb_id = tmdb_id, .agent = "kavrin-own", .title = title, .sort_title = title};
    auto id = store_->titles.UpsertShow(Ctx(), row);
    EXPECT_TRUE(id) << id.error().Message();
    row.id = id.value_or("");
    return row;
  }
};

TEST_P(ManualTest, NoAgentFailsBeforeAnyCall) {
  const std::string kNoAgent = "no metadata agent is available for this item";
  // A title the film database does not know cannot be fetched afresh, whatever the agent.
  auto st = service_->RefreshMovie(Ctx(), store::Movie{.tmdb_id = 0, .title = "Home video"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoAgent);
  EXPECT_TRUE(base::Is(st.error(), ErrNoAgent));
  st = service_->RefreshShow(Ctx(), store::Show{.title = "Channel"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoAgent);

  agent_->available = false;
  const std::string with_reason = kNoAgent + ": add your own key";
  auto movies = service_->SearchMovies(Ctx(), "Heat", 0);
  ASSERT_FALSE(movies);
  EXPECT_EQ(movies.error().Message(), with_reason);
  auto shows = service_->SearchShows(Ctx(), "Show", 0);
  ASSERT_FALSE(shows);
  EXPECT_EQ(shows.error().Message(), with_reason);
  st = service_->RefreshMovie(Ctx(), store::Movie{.tmdb_id = 949, .title = "Heat"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), with_reason);
  st = service_->RefreshShow(Ctx(), StoredShow(77, "Show"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), with_reason);

  // The agent's mutex is taken for reading its counters. Zero on each of them proves that
  // availability was checked before any call went out.
  std::lock_guard l(agent_->mu);
  EXPECT_EQ(agent_->movie_calls, 0);
  EXPECT_EQ(agent_->show_calls, 0);
  EXPECT_TRUE(agent_->searches.empty());
  EXPECT_TRUE(agent_->show_searches.empty());
}

TEST_P(ManualTest, SearchesGiveTheAgentsCandidatesInItsOrder) {
  // "Heat 2" comes first although "Heat" fits the query better: a manual search does not rank or
  // filter as Pick does, because a person makes the choice.
  agent_->results["Heat/1995"] = {{.id = 2, .title = "Heat 2"}, {.id = 949, .title = "Heat"}};
  auto got = service_->SearchMovies(Ctx(), "Heat", 1995);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, 2);
  EXPECT_EQ((*got)[1].id, 949);
}

TEST_P(ManualTest, RefreshMovieStoresTheFilmItsLogoAndRating) {
  agent_->movies[949] = Film(949, "Heat", "1995-12-15");
  std::string lib = Library("Films", "movies");
  std::string file = File(lib, "Heat (1995) {tmdb-949}/Heat.mkv");
  service_->MatchPending(Ctx());
  ASSERT_EQ(Get(file).match_status, "matched");
  std::string id = *Get(file).movie_id;

  metadata::Movie fresh = Film(949, "Heat (Director's Cut)", "1995-12-15");
  fresh.logo_path = "/logo.png";
  agent_->movies[949] = fresh;
  agent_->ratings["movie/949/US"] = "R";
  // The film handed in holds just the ids and the old title. The row with this id takes the new
  // title, so files matched to it need no change.
  auto st = service_->RefreshMovie(Ctx(), store::Movie{.id = id, .tmdb_id = 949, .title = "Heat"});
  ASSERT_TRUE(st) << st.error().Message();
  auto m = store_->titles.GetMovie(Ctx(), id);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->title, "Heat (Director's Cut)");
  EXPECT_EQ(m->certification, "R");
  std::optional<std::string> logo;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select tmdb_logo_path from movies where id = $1", {id})
                  ->Scan({&logo}));
  EXPECT_EQ(logo, "/logo.png");
}

TEST_P(ManualTest, RefreshShowGoesOnPastAFailedSeason) {
  Series(77, "Show", {{0, ""}, {3, "2012-01-01"}, {1, "2010-01-01"}, {2, "2011-01-01"}});
  // Season 0 is unknown to the agent; season 2's name makes its write fail.
  AgentSeason(77, 1, 2);
  AgentSeason(77, 2, 2);
  AgentSeason(77, 3, 2);
  agent_->seasons["77/2"].name = "Broken season";
  // Failing by argument breaks the write of one season only. A piece of the statement's text would
  // break the writes of the others as well.
  pool_->fail_arg = "Broken season";
  store::Show show = StoredShow(77, "Show");
  // Season 1 was stored a moment ago: the refresh fetches it anyway.
  ASSERT_TRUE(store_->titles.UpsertSeason(
      Ctx(), store::Season{.show_id = show.id, .season_number = 1, .name = "Season 1"}));

  auto st = service_->RefreshShow(Ctx(), show);
  ASSERT_FALSE(st);
  // Season 0 is missing at the agent and was asked for once, yet the error does not mention it: an
  // unknown season does not count as a failure of the refresh.
  EXPECT_EQ(st.error().Message(), "season 2: the database is gone");
  EXPECT_EQ(agent_->season_calls,
            (std::map<std::string, int>{{"77/0", 1}, {"77/1", 1}, {"77/2", 1}, {"77/3", 1}}));
  for (int season : {1, 3}) {
    auto e = store_->titles.FindEpisode(Ctx(), show.id, season, 2);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(*e) << "season " << season;
  }
  // The season row is the write that fails, and none of the season's episodes are stored after it.
  auto missing = store_->titles.FindEpisode(Ctx(), show.id, 2, 1);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);

  // Two failed seasons come back as one error, a line each.
  agent_->seasons["77/3"].name = "Broken season";
  st = service_->RefreshShow(Ctx(), show);
  ASSERT_FALSE(st);
  // The agent lists season 3 before season 2, but the joined error names them in order of their
  // numbers.
  EXPECT_EQ(st.error().Message(), "season 2: the database is gone\nseason 3: the database is gone");
}

TEST_P(ManualTest, MatchFilesStoresEachResultInOrder) {
  auto none = service_->MatchFiles(Ctx(), {});
  EXPECT_TRUE(none.results.empty());
  EXPECT_FALSE(none.err);

  agent_->movies[949] = Film(949, "Heat", "1995-12-15");
  std::string lib = Library("Films", "movies");
  std::vector<store::MediaFile> files = {Get(File(lib, "Heat (1995) {tmdb-949}/Heat.mkv")),
                                         Get(File(lib, "Nothing (2001)/Nothing.mkv"))};
  // A file without a result at the agent is an ordinary "unmatched" outcome and is stored like a
  // match; the call reports an error for a failed write.
  auto got = service_->MatchFiles(Ctx(), files);
  ASSERT_FALSE(got.err) << got.err->Message();
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].status, "matched");
  EXPECT_EQ(got.results[1].status, "unmatched");
  EXPECT_EQ(Get(files[0].id).match_status, "matched");
  EXPECT_EQ(Get(files[1].id).match_status, "unmatched");

  // A result that cannot be stored ends the call with the results before it.
  pool_->fail_containing = "update media_files set movie_id";
  got = service_->MatchFiles(Ctx(), files);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "the database is gone");
  // The very first write fails here, so there is no earlier result to return, and the second file
  // is not matched at all.
  EXPECT_TRUE(got.results.empty());
}

TEST_P(ManualTest, MatchFilesBesideABackgroundPassKeepsItsOwnTables) {
  Series(77, "Show", {{1, "2010-01-01"}});
  AgentSeason(77, 1, 3);
  std::string first = EpisodeFile("Show/Season 1/Show S01E01.mkv");
  std::string second = EpisodeFile("Show/Season 1/Show S01E02.mkv");
  // The background pass stops in its first season fetch, after it has noted the series, until
  // the manual match is done.
  std::mutex m;
  std::condition_variable cv;
  bool background_waiting = false, manual_done = false;
  std::atomic<bool> first_call{true};
  agent_->on_season = [&](int64_t, int64_t) {
    // The exchange lets just the first season fetch block, and that is the background pass's,
    // because the manual match starts only after the wait below. The manual match's own season
    // fetch has to go through, or both sides would wait for each other.
    if (!first_call.exchange(false)) return;
    std::unique_lock l(m);
    background_waiting = true;
    cv.notify_all();
    // The condition guards against a wake-up that came too early or was missed, and the time limit
    // lets a broken test fail instead of hanging.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return manual_done; });
  };
  // Declared after the mutex, the condition and the flags, so if an assertion leaves the test
  // early, the thread is joined before the things it refers to are destroyed.
  std::jthread background([&] { service_->MatchPending(Ctx()); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return background_waiting; }));
  }
  // The manual match runs while the pass holds the series in its table.
  std::string third = File(shows_, "Show/Season 1/Show S01E03.mkv", "episode", "shows");
  auto got = service_->MatchFiles(Ctx(), {Get(third)});
  {
    std::lock_guard l(m);
    manual_done = true;
  }
  cv.notify_all();
  background.join();

  ASSERT_FALSE(got.err) << got.err->Message();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].status, "matched");
  // A result of "cached show" would mean that the manual match had read the table of the running
  // pass, which holds the series at this moment. "searched" shows that it started with an empty
  // table of its own.
  EXPECT_EQ(got.results[0].note, "searched \"Show\"");
  EXPECT_EQ(Get(first).match_note, "searched \"Show\"");
  EXPECT_EQ(Get(second).match_note, "cached show");
  EXPECT_EQ(Get(third).match_status, "matched");
  EXPECT_FALSE(service_->Running());
}

KAVRIN_STORE_ENGINES(ManualTest);

TEST(ManualSearchTest, OwnKeyAgentWithoutAKeyGivesItsReason) {
  auto registry = metadata::NewRegistry(
      metadata::RegistrySources{.selected = [] { return std::string("kavrin-own"); }},
      "http://127.0.0.1:9");
  progress::Tracker tracker;
  // The repositories stand on null pools and the registry is given no key source, so the call has
  // to fail on the agent's availability before it touches the store or the network.
  Service service(Repos{.files = store::Files(nullptr),
                        .libraries = store::Libraries(nullptr),
                        .titles = store::Titles(nullptr),
                        .features = store::Features(nullptr),
                        .lookups = store::Lookups(nullptr)},
                  registry.get(), &tracker);
  auto got = service.SearchMovies(base::Context::Background(), "Heat", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "no metadata agent is available for this item: Add your TMDB key under Settings › "
            "Metadata.");
  EXPECT_TRUE(base::Is(got.error(), ErrNoAgent));
}

// ---- enrichment passes ----

class EnrichTest : public MatchTest {
 protected:
  // A film stored before the art version existed: no features, no rating, art not fetched.
  std::string OldFilm(int64_t tmdb_id, const std::string& title) {
    store::Movie m{.tmdb_id = tmdb_id, .agent = "kavrin-own", .title = title};
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(
        GetPool().Exec(Ctx(), "update movies set tmdb_art_version = 0 where id = $1", {*id}));
    return *id;
  }
  std::string OldShow(int64_t tmdb_id, const std::string& title) {
    store::Show s{.tmdb_id = tmdb_id, .agent = "kavrin-own", .source = "tmdb", .title = title};
    auto id = store_->titles.UpsertShow(Ctx(), s);
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(GetPool().Exec(
        Ctx(), "update shows set tmdb_art_version = 0, tmdb_details_version = 0 where id = $1",
        {*id}));
    return *id;
  }
  void RunAll() {
    // The same order in which MatchAndEnrich runs the passes. Each writes what it fetched or found
    // missing, so a second call finds its lists empty.
    service_->EnrichMovies(Ctx());
    service_->EnrichCertifications(Ctx());
    service_->EnrichArt(Ctx());
    service_->EnrichShowDetails(Ctx());
  }
  std::vector<int64_t> Pending() {
    // The order is features, ratings, art, details, which the comparisons in the tests rely on.
    // The counts are taken without checking for a store error.
    return {*store_->features.CountMoviesNeedingFeatures(Ctx()),
            *store_->lookups.CountNeedingCertification(Ctx()),
            *store_->lookups.CountNeedingTMDBArt(Ctx()),
            *store_->lookups.CountNeedingTMDBDetails(Ctx())};
  }
};

TEST_P(EnrichTest, FillsWhatMatchingLeftOut) {
  metadata::Movie heat = Film(949, "Heat", "1995-12-15");
  heat.keywords = {"heist"};
  heat.directors = {"Michael Mann"};
  heat.logo_path = "/heat-logo.png";
  heat.textless_poster = "/heat-clean.jpg";
  agent_->movies = {{949, heat}};
  agent_->shows = {{303, metadata::Show{.id = 303,
                                        .title = "Dark",
                                        .logo_path = "/dark-logo.png",
                                        .trailer_key = "abc123",
                                        .vote_count = 12}}};
  agent_->ratings = {{"movie/949/US", "R"}, {"show/303/US", "TV-MA"}};
  std::string known = OldFilm(949, "Heat");
  std::string gone = OldFilm(777, "Vanished");  // the agent no longer knows it
  std::string show = OldShow(303, "Dark");
  // Features concern the two films and details the one series, while ratings and art concern all
  // three titles.
  ASSERT_EQ(Pending(), (std::vector<int64_t>{2, 3, 3, 1}));

  RunAll();

  EXPECT_EQ(Pending(), (std::vector<int64_t>{0, 0, 0, 0}));
  auto features = store_->features.GetMovieFeatures(Ctx(), known);
  ASSERT_TRUE(features && *features);
  EXPECT_EQ((*features)->keywords, heat.keywords);
  EXPECT_EQ((*features)->directors, heat.directors);
  auto empty = store_->features.GetMovieFeatures(Ctx(), gone);
  ASSERT_TRUE(empty && *empty);
  // A film the agent does not know still gets a features row, empty but for its id. That row is
  // what takes it off the list; without it each pass would ask for the film again.
  EXPECT_EQ(**empty, store::MovieFeatures{.movie_id = gone});

  auto m = store_->titles.GetMovie(Ctx(), known);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->certification, "R");
  EXPECT_EQ(m->logo_path, "/heat-logo.png");
  EXPECT_EQ(m->textless_poster_path, "/heat-clean.jpg");
  auto v = store_->titles.GetMovie(Ctx(), gone);
  ASSERT_TRUE(v);
  // The empty text differs from an unset rating: unset means not looked up yet and keeps the title
  // on the list.
  EXPECT_EQ(v->certification, "");  // looked up: none exists
  EXPECT_FALSE(v->logo_path);
  auto s = store_->titles.GetShow(Ctx(), show);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->certification, "TV-MA");
  EXPECT_EQ(s->logo_path, "/dark-logo.png");
  EXPECT_EQ(s->trailer_key, "abc123");
  EXPECT_EQ(s->vote_count, 12);
  for (const char* id : {"enrich", "certifications", "art", "show-details"}) {
    auto task = Task(id);
    ASSERT_TRUE(task) << id;
    EXPECT_EQ(task->state, "done") << id;
  }
  EXPECT_EQ(Task("enrich")->done, 2);
  // Passes work from the newest title to the oldest. "Vanished" was stored after "Heat", so "Heat"
  // is the last one done.
  EXPECT_EQ(Task("enrich")->note, "last Heat");
}

TEST_P(EnrichTest, FeaturesOfManyFilmsInBatches) {
  // One record is reused for each film with a new id and title. Its 30 keywords and 12 cast
  // members exceed the limits of 20 and 5, so each stored row proves that the cut was made.
  metadata::Movie full = Film(0, "", "2000-01-01");
  for (int i = 0; i < 30; ++i) full.keywords.push_back("k" + std::to_string(i));
  for (int i = 0; i < 12; ++i) full.cast.push_back("c" + std::to_string(i));
  std::vector<std::string> ids;
  for (int i = 1; i <= 30; ++i) {
    full.id = i;
    full.title = "Film " + std::to_string(i);
    agent_->movies[i] = full;
    ids.push_back(OldFilm(i, full.title));
  }
  service_->EnrichMovies(Ctx());
  auto all = store_->features.AllMovieFeatures(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 30u);
  for (const auto& [id, f] : *all) {
    EXPECT_EQ(f.keywords.size(), 20u) << id;
    EXPECT_EQ(f.cast, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"})) << id;
  }
  auto task = Task("enrich");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, "done");
  EXPECT_EQ(task->done, 30);
  EXPECT_TRUE(task->items.empty());
}

TEST_P(EnrichTest, AFailingTitleIsSkippedAndTriedAgainNextTime) {
  for (int64_t id = 1; id <= 5; ++id) {
    agent_->movies[id] = Film(id, "Film " + std::to_string(id), "2000-01-01");
    OldFilm(id, "Film " + std::to_string(id));
  }
  agent_->failing = {3};
  std::string lines;
  base::log::SetSink([&](std::string_view line) { lines += line; });
  service_->EnrichMovies(Ctx());
  // The sink refers to a local string, so it is taken out as soon as the pass is over.
  base::log::SetSink({});
  EXPECT_EQ(*store_->features.CountMoviesNeedingFeatures(Ctx()), 1);  // only the failed one
  EXPECT_EQ(agent_->movie_calls, 5);
  auto task = Task("enrich");
  ASSERT_TRUE(task);
  // One failed title is enough to mark the task as failed, although the pass went on and the other
  // four films were stored. The error names the film so that it can be found.
  EXPECT_EQ(task->state, "failed");
  EXPECT_EQ(task->error, "Film 3: tmdb /movie/3: reset");
  EXPECT_EQ(task->done, 4);
  EXPECT_NE(lines.find("fetch movie details"), std::string::npos) << lines;

  agent_->failing.clear();
  service_->EnrichMovies(Ctx());
  EXPECT_EQ(*store_->features.CountMoviesNeedingFeatures(Ctx()), 0);
  // Five calls in the first run and one in the second: the four stored films are not fetched
  // again.
  EXPECT_EQ(agent_->movie_calls, 6);
  EXPECT_EQ(Task("enrich")->state, "done");
}

TEST_P(EnrichTest, FailuresInARowEndThePass) {
  for (int64_t id = 1; id <= 6; ++id) OldFilm(id, "Film " + std::to_string(id));
  agent_->failure = base::Error("tmdb /movie: connection refused");
  base::log::SetSink([](std::string_view) {});
  service_->EnrichMovies(Ctx());
  base::log::SetSink({});
  // Six films wait, but three failures in a row end the pass, which spares an agent that does not
  // answer. The other three films are not tried.
  EXPECT_EQ(agent_->movie_calls, 3);
  EXPECT_EQ(*store_->features.CountMoviesNeedingFeatures(Ctx()), 6);
  auto task = Task("enrich");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, "failed");
  // Two line breaks separate three messages, one for each title that failed.
  EXPECT_EQ(std::count(task->error.begin(), task->error.end(), '\n'), 2) << task->error;
}

TEST_P(EnrichTest, ASeriesUnknownToTheFilmDatabaseIsDoneForGood) {
  std::string show = OldShow(404, "Gone");
  RunAll();
  std::optional<std::string> rating;
  int64_t art = 0, details = 0;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select certification, tmdb_art_version, tmdb_details_version from "
                            "shows where id = $1",
                            {show})
                  ->Scan({&rating, &art, &details}));
  EXPECT_EQ(rating, "");  // looked up, not NULL
  EXPECT_EQ(art, 1);
  EXPECT_EQ(details, 1);
  auto s = store_->titles.GetShow(Ctx(), show);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->logo_path);
  EXPECT_FALSE(s->trailer_key);
  // The art pass and the details pass each fetch the series. The rating comes through another call
  // that this counter leaves out.
  EXPECT_EQ(agent_->show_calls, 2);  // art and details

  std::map<std::string, base::Time> started;
  for (const progress::Task& t : tracker_.Tasks()) started[t.id] = t.started_at;
  RunAll();
  EXPECT_EQ(agent_->show_calls, 2);
  for (const progress::Task& t : tracker_.Tasks()) {
    // An unchanged start time shows that the second run returned before opening a task. A task
    // with a new id would fail here as well, since its entry in the map would be a default time.
    EXPECT_EQ(started[t.id], t.started_at) << t.id << " started again";
  }
}

TEST_P(EnrichTest, AUserLogoStaysShown) {
  metadata::Movie heat = Film(949, "Heat", "1995-12-15");
  heat.logo_path = "/tmdb-logo.png";
  agent_->movies = {{949, heat}};
  std::string id = OldFilm(949, "Heat");
  // The row is marked as carrying a logo chosen by the user. The pass may store the agent's logo
  // beside it but must leave the shown one alone.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update movies set art_logo = 'mine', logo_path = '/mine.png' where id = $1", {id}));
  service_->EnrichArt(Ctx());
  std::optional<std::string> logo, tmdb_logo;
  ASSERT_TRUE(
      GetPool()
          .QueryRow(Ctx(), "select logo_path, tmdb_logo_path from movies where id = $1", {id})
          ->Scan({&logo, &tmdb_logo}));
  EXPECT_EQ(logo, "/mine.png");
  EXPECT_EQ(tmdb_logo, "/tmdb-logo.png");
  // The film is done for the art pass even though its shown logo did not change, so it is not
  // fetched again.
  EXPECT_EQ(*store_->lookups.CountNeedingTMDBArt(Ctx()), 0);
}

TEST_P(EnrichTest, NoAgentOrNothingToDoLeavesNoTrace) {
  agent_->available = false;
  OldFilm(949, "Heat");
  RunAll();
  // The last count is 0 because details concern series and there is just one film. The other lists
  // keep the film for a run with an agent.
  EXPECT_EQ(Pending(), (std::vector<int64_t>{1, 1, 1, 0}));
  EXPECT_TRUE(tracker_.Tasks().empty());

  agent_->available = true;
  agent_->movies = {{949, Film(949, "Heat", "1995-12-15")}};
  RunAll();
  ASSERT_EQ(Pending(), (std::vector<int64_t>{0, 0, 0, 0}));
  size_t tasks = tracker_.Tasks().size();
  RunAll();
  EXPECT_EQ(tracker_.Tasks().size(), tasks);
  // The film was fetched once for its features and once for its art, and the repeated run added
  // nothing. The rating goes through a call of its own.
  EXPECT_EQ(agent_->movie_calls, 2);  // features and art, once each
}

KAVRIN_STORE_ENGINES(EnrichTest);

// ---- the film database end to end ----

constexpr std::string_view kSearch = R"({"results": [
  {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15"},
  {"id": 603, "title": "The Matrix", "original_title": "The Matrix", "release_date": "1999-03-30"}]})";
constexpr std::string_view kHeat = R"({"id": 949, "title": "Heat", "release_date": "1995-12-15",
  "runtime": 170, "genres": [{"id": 80, "name": "Crime"}]})";
constexpr std::string_view kMatrix = R"({"id": 603, "title": "The Matrix",
  "release_date": "1999-03-30", "runtime": 136})";

class FilmDatabaseTest : public store::testing::EngineTest {};

TEST_P(FilmDatabaseTest, MatchesOnceTheServiceRecovers) {
  tmdb::testing::FakeTMDB fake;
  // The 503 answer has to arrive as a temporary failure, which keeps both films pending instead of
  // unmatched.
  fake.Answer("/search/movie", 503, "{}");
  store::testing::Repos st(&GetPool());
  // Any key makes the own-key agent available. No agent is selected, and the stored films below
  // show that this one is then the default.
  auto registry = metadata::NewRegistry({.own_key = [] { return "k"; }}, fake.Url());
  progress::Tracker tracker;
  Service service(ReposOf(st), registry.get(), &tracker);
  auto lib = st.libraries.CreateLibrary(Ctx(), "Films", "movies", "/media/Films", {}, {});
  ASSERT_TRUE(lib) << lib.error().Message();
  for (std::string path :
       {"Heat (1995)/Heat (1995).mkv", "The Matrix (1999)/The Matrix (1999).mkv"}) {
    ASSERT_TRUE(st.files.UpsertFile(Ctx(), {.file_key = path,
                                            .library_id = lib->id,
                                            .library_name = "Films",
                                            .library_kind = "movies",
                                            .path = "Films/" + path,
                                            .kind = "movie"}));
  }
  std::string lines;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    // Log lines may come from more than one thread, so the string is appended under a lock.
    std::lock_guard l(mu);
    lines += line;
  });

  const std::string heat = "Films/Heat (1995)/Heat (1995).mkv";
  const std::string matrix = "Films/The Matrix (1999)/The Matrix (1999).mkv";
  auto by_path = [&](const std::string& path) {
    std::string id;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(), "select id::text from media_files where path = $1", {path})
                    ->Scan({&id}));
    auto f = st.files.GetFile(Ctx(), id);
    EXPECT_TRUE(f);
    return f ? *f : store::MediaFile{};
  };

  service.MatchPending(Ctx());
  EXPECT_EQ(by_path(heat).match_status, "pending");
  EXPECT_EQ(by_path(heat).match_note, "tmdb /search/movie: status 503");
  EXPECT_EQ(by_path(matrix).match_status, "pending");
  // The library is left alone after its first failure.
  int searches = 0;
  for (const auto& s : fake.Requests()) searches += s.path == "/search/movie";
  EXPECT_EQ(searches, 1);

  // The same body answers both searches, so choosing is left to Pick: the title and year of each
  // folder agree with a different entry.
  fake.Answer("/search/movie", 200, std::string(kSearch));
  fake.Answer("/movie/949", 200, std::string(kHeat));
  fake.Answer("/movie/603", 200, std::string(kMatrix));
  service.MatchPending(Ctx());
  // The sink refers to lines and mu. It is taken out before the first assertion that could leave
  // the test, or later log lines would write to destroyed objects.
  base::log::SetSink({});

  for (const auto& [path, tmdb_id] : {std::pair{heat, 949}, std::pair{matrix, 603}}) {
    store::MediaFile f = by_path(path);
    EXPECT_EQ(f.match_status, "matched") << path;
    EXPECT_EQ(f.match_note, "searched " + base::Quote(path == heat ? "Heat" : "The Matrix"));
    ASSERT_TRUE(f.movie_id) << path;
    auto m = st.titles.GetMovie(Ctx(), *f.movie_id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tmdb_id, tmdb_id) << path;
    EXPECT_EQ(m->agent, "kavrin-own");
  }
  std::optional<progress::Task> task;
  for (const progress::Task& t : tracker.Tasks()) {
    if (t.id == "match") task = t;
  }
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, "done");
  EXPECT_TRUE(task->note.starts_with("2 matched, 0 unmatched · last ")) << task->note;
  EXPECT_NE(lines.find(R"("msg":"match pass finished")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("matched":2)"), std::string::npos) << lines;
}

TEST_P(FilmDatabaseTest, OneKickMatchesThenRunsEachEnrichmentPassInTurn) {
  tmdb::testing::FakeTMDB fake;
  fake.Answer("/search/movie", 200, std::string(kSearch));
  fake.Answer("/movie/949", 200, std::string(kHeat));
  fake.Answer("/movie/777", 200, R"({"id": 777, "title": "Old", "release_date": "2001-01-01"})");
  store::testing::Repos st(&GetPool());
  auto registry = metadata::NewRegistry({.own_key = [] { return "k"; }}, fake.Url());
  progress::Tracker tracker;
  Service service(ReposOf(st), registry.get(), &tracker);
  auto lib = st.libraries.CreateLibrary(Ctx(), "Films", "movies", "/media/Films", {}, {});
  ASSERT_TRUE(lib) << lib.error().Message();
  ASSERT_TRUE(st.files.UpsertFile(Ctx(), {.file_key = "heat",
                                          .library_id = lib->id,
                                          .library_name = "Films",
                                          .library_kind = "movies",
                                          .path = "Films/Heat (1995)/Heat (1995).mkv",
                                          .kind = "movie"}));
  // A film and a series stored before features, ratings, art and details were fetched.
  ASSERT_TRUE(st.titles.UpsertMovie(Ctx(), {.tmdb_id = 777, .title = "Old"}));
  // The fake server gets no answer for this series or for any rating. The passes must still end as
  // "done", with such titles taken as unknown to the service.
  ASSERT_TRUE(st.titles.UpsertShow(Ctx(), {.tmdb_id = 303, .source = "tmdb", .title = "Dark"}));
  // Puts the old film back on the art list. Heat is matched in this run and stored with its
  // features and art, so it appears later in the rating requests alone.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update movies set tmdb_art_version = 0 where tmdb_id = 777"));
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update shows set tmdb_art_version = 0, tmdb_details_version = 0"));

  service.MatchAndEnrich(Ctx());

  std::vector<std::string> paths;
  for (const auto& r : fake.Requests()) paths.push_back(r.path);
  // Two requests for matching, one for features, three for ratings, two for art and one for
  // details make nine.
  ASSERT_EQ(paths.size(), 9u) << fmt::format("{}", fmt::join(paths, " "));
  auto part = [&](size_t from, size_t to) {
    // Gives the requests from one position up to, but not including, another as an unordered set.
    // The order of the passes is fixed by the positions, while the order inside a pass stays open.
    return std::multiset<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                      paths.begin() + static_cast<std::ptrdiff_t>(to));
  };
  using Set = std::multiset<std::string>;
  EXPECT_EQ(part(0, 2), (Set{"/search/movie", "/movie/949"}));  // the match pass
  EXPECT_EQ(paths[0], "/search/movie");
  EXPECT_EQ(part(2, 3), (Set{"/movie/777"}));  // features of the old film only
  EXPECT_EQ(part(3, 6), (Set{"/movie/949/release_dates", "/movie/777/release_dates",
                             "/tv/303/content_ratings"}));
  EXPECT_EQ(part(6, 8), (Set{"/movie/777", "/tv/303"}));  // art
  EXPECT_EQ(part(8, 9), (Set{"/tv/303"}));                // series details
  for (const char* id : {"match", "enrich", "certifications", "art", "show-details"}) {
    bool done = false;
    for (const progress::Task& t : tracker.Tasks())
      done = done || (t.id == id && t.state == "done");
    EXPECT_TRUE(done) << id;
  }
}

KAVRIN_STORE_ENGINES(FilmDatabaseTest);

}  // namespace
}  // namespace kavrin::match

/*
 * Tests the Libraries repository against a real database, once for each engine the fixture is
 * instantiated with. Libraries are created through the repository itself, while films, series,
 * episodes and files are inserted with plain SQL, so their times and states can be set exactly.
 * Results are then read back through the repository or counted directly in media_files. Fixed
 * times around t0 make the expected orders computable by hand, and one test compares the
 * repository's answer with a plain query over all films.
 */
#include "kavrin/data/store/libraries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

using namespace std::chrono_literals;

// The helpers report failures with EXPECT and carry on, because a function that returns a value
// cannot use ASSERT.
class LibrariesTest : public testing::EngineTest {
 protected:
  // The path follows from the name, so two libraries with different names clash in neither. On
  // failure the caller gets a default library with an empty id.
  Library Make(const std::string& name, const std::string& kind = "movies") {
    auto lib = s_.CreateLibrary(Ctx(), name, kind, "media/" + name, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib.value_or(Library{});
  }

  // Adds a media file row; gives its id.
  std::string AddFile(const Library& lib, const std::string& rel, const std::string& kind,
                      const db::Value& movie_id, const db::Value& show_id,
                      const db::Value& episode_id, base::Time created,
                      const std::string& match = "pending") {
    std::string id;
    // The key is made of the library id and the relative path, so the same file name can be used
    // in two libraries; tests that look a file up by key build it the same way. Passing nullptr
    // for a film, series or episode stores null.
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "kind, movie_id, show_id, episode_id, library_kind, match_status, "
                            "created_at) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                            "returning id",
                            {lib.id + ":" + rel, lib.id, lib.name, lib.path + "/" + rel, kind,
                             movie_id, show_id, episode_id, lib.kind, match, created})
                  ->Scan({&id});
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  // The statement must return one id. A failure prints the SQL, since many inserts share this
  // helper.
  std::string Insert(const std::string& sql, const db::Args& args) {
    std::string id;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&id});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return id;
  }

  // Counts in media_files by library id alone, so it also works for a library that has been
  // deleted.
  int64_t Live(const Library& lib) {
    int64_t n = 0;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "select count(*) from media_files where library_id = $1 and "
                              "retired_at is null",
                              {lib.id})
                    ->Scan({&n}));
    return n;
  }

  // Has no database until SetUp has run, so nothing may use it earlier, such as a member
  // initializer.
  Libraries s_{nullptr};
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, so it has to be checked
    // before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = Libraries(&GetPool());
  }
};

// Follows one library from creation through edits, with others beside it to provoke gaps,
// duplicates and a fixed list order.
TEST_P(LibrariesTest, CreateListAndUpdate) {
  LibraryOptions opts;
  opts.scan_interval_hours = 12;
  // Only the mode is set, so start and end must be missing from the JSON checked at the end.
  opts.jobs["previews"] = JobOverride{.mode = "off"};
  opts.metadata = MetadataOptions{.agent = "local", .local_assets = true};
  LibrarySort sort{.items = "title", .items_order = "asc"};
  auto a = s_.CreateLibrary(Ctx(), "Films", "movies", "media/films", opts, sort);
  ASSERT_TRUE(a) << a.error().Message();
  // The table is empty, so the highest position is null and the first library gets 0.
  EXPECT_EQ(a->position, 0);
  EXPECT_TRUE(a->enabled);
  // Compares the options read back from the inserted row, which takes them through to_json, the
  // database and from_json.
  EXPECT_EQ(a->options, opts);
  EXPECT_EQ(a->options.Agent(), "local");
  EXPECT_EQ(a->sort, sort);
  Library b = Make("Shows", "shows");
  Library c = Make("Clips", "videos");
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(c.position, 2);
  EXPECT_TRUE(c.options.jobs.empty());
  EXPECT_EQ(c.options.LocalAssets(), std::nullopt);

  // A deleted library leaves a gap that is not filled.
  ASSERT_TRUE(s_.DeleteLibrary(Ctx(), b.id));
  // Positions 0 and 2 are left after the deletion; one past the highest is 3, and the free 1 is
  // not used.
  EXPECT_EQ(Make("Next").position, 3);

  // Each pair repeats just one of the two values, which shows that name and path are each unique
  // on their own.
  for (auto [name, path] : {std::pair{"Films", "other"}, std::pair{"Other", "media/films"}}) {
    auto dup = s_.CreateLibrary(Ctx(), name, "movies", path, {}, {});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(base::Is(dup.error(), ErrAlreadyExists)) << dup.error().Message();
  }

  Library edit = *a;
  edit.name = "Movies";
  edit.enabled = false;
  // Empty options replace the stored ones as a whole; they are not merged into them.
  edit.options = {};
  auto updated = s_.UpdateLibrary(Ctx(), edit);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->name, "Movies");
  EXPECT_FALSE(updated->enabled);
  EXPECT_TRUE(updated->options.jobs.empty());
  // Not a strict comparison, because the two stamps may be equal.
  EXPECT_GE(updated->updated_at, a->updated_at);
  // "Clips" still belongs to the third library, so the rename has to fail.
  edit.name = "Clips";
  EXPECT_TRUE(base::Is(s_.UpdateLibrary(Ctx(), edit).error(), ErrAlreadyExists));
  // A well-formed id that no library has. The "nope" below is not an id at all, and both must end
  // in ErrNotFound.
  edit.id = "8d5e4a1c-0000-4000-8000-000000000000";
  edit.name = "Ghost";
  EXPECT_TRUE(base::Is(s_.UpdateLibrary(Ctx(), edit).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s_.GetLibrary(Ctx(), "nope").error(), ErrNotFound));

  auto list = s_.ListLibraries(Ctx());
  ASSERT_TRUE(list);
  // Films (now Movies), Clips and Next remain, at positions 0, 2 and 3. The failed updates left
  // their names alone.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Movies");
  EXPECT_EQ((*list)[2].name, "Next");

  // ordered_json keeps the order of writing, so the dumps can be compared as text. The value is
  // the library as it was created, so the later edit does not show.
  nlohmann::ordered_json j = *a;
  EXPECT_EQ(j["options"].dump(), R"({"scan_interval_hours":12,"jobs":{"previews":{"mode":"off"}},)"
                                 R"("metadata":{"agent":"local","local_assets":true}})");
  EXPECT_EQ(j["sort"].dump(), R"({"items":"title","items_order":"asc"})");
  EXPECT_FALSE(j.contains("scanned_at"));
  EXPECT_FALSE(j.contains("salverin_id"));
}

// Stores one valid order, then offers lists that are wrong in different ways.
TEST_P(LibrariesTest, Reorder) {
  Library a = Make("A"), b = Make("B"), c = Make("C");
  // Neither the creation order nor its reverse, so a list sorted by something other than the new
  // positions would not match.
  ASSERT_TRUE(s_.ReorderLibraries(Ctx(), {c.id, a.id, b.id}));
  auto list = s_.ListLibraries(Ctx());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c.id);
  EXPECT_EQ((*list)[0].position, 0);
  EXPECT_EQ((*list)[1].id, a.id);
  EXPECT_EQ((*list)[2].id, b.id);
  EXPECT_EQ((*list)[2].position, 2);

  const std::vector<std::vector<std::string>> bad = {
      {c.id, a.id},                                          // missing
      {c.id, a.id, b.id, b.id},                              // too long
      {c.id, a.id, a.id},                                    // duplicated
      {c.id, a.id, "8d5e4a1c-0000-4000-8000-000000000000"},  // unknown
      {c.id, a.id, "not-an-id"},                             // not an id at all
  };
  // The first two lists have the wrong length. The others have three entries and pass that check,
  // so they have to be caught at or after the update.
  for (const auto& ids : bad) {
    auto st = s_.ReorderLibraries(Ctx(), ids);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrLibraryOrder)) << st.error().Message();
    // What the valid call stored must still be there: c at 0, then a at 1.
    auto now = s_.ListLibraries(Ctx());
    ASSERT_EQ(now->size(), 3u);
    EXPECT_EQ((*now)[0].id, c.id);
    EXPECT_EQ((*now)[1].id, a.id);
    EXPECT_EQ((*now)[1].position, 1);
  }
}

// Library a has one live and one retired file, and b has a live one that must survive.
TEST_P(LibrariesTest, DeleteRetiresOnlyItsLiveFiles) {
  Library a = Make("A"), b = Make("B");
  base::Time t = base::FromUnix(1700000000);
  AddFile(a, "x.mkv", "movie", nullptr, nullptr, nullptr, t);
  AddFile(a, "y.mkv", "movie", nullptr, nullptr, nullptr, t);
  AddFile(b, "z.mkv", "movie", nullptr, nullptr, nullptr, t);
  // Retired at the fixed time t and not now, so a second retirement would be visible as a changed
  // time.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set retired_at = $2 where file_key = $1",
                             {a.id + ":y.mkv", t}));

  auto unknown = s_.DeleteLibrary(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000");
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  ASSERT_TRUE(s_.DeleteLibrary(Ctx(), a.id));
  // The rows of a are still in the table after the deletion; none of them is live.
  EXPECT_EQ(Live(a), 0);
  EXPECT_EQ(Live(b), 1);
  base::Time retired{};
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select retired_at from media_files where file_key = $1",
                            {a.id + ":y.mkv"})
                  ->Scan({&retired}));
  EXPECT_EQ(retired, t);  // an already retired file keeps its time
  EXPECT_TRUE(base::Is(s_.GetLibrary(Ctx(), a.id).error(), ErrNotFound));
}

// Goes through scan results, the farm link, the reset of matches and the retirement of files on
// the same libraries, so the later steps build on the earlier ones.
TEST_P(LibrariesTest, ScanLinkRetireAndReset) {
  Library a = Make("A"), b = Make("B");
  Library v = Make("V", "videos");
  ASSERT_TRUE(s_.SetLibraryScan(Ctx(), a.id, 7, std::nullopt));
  // A failed scan: its 99 must not replace the 7, but its message and time are recorded.
  ASSERT_TRUE(s_.SetLibraryScan(Ctx(), a.id, 99, "disk gone"));
  auto got = *s_.GetLibrary(Ctx(), a.id);
  EXPECT_EQ(got.file_count, 7);
  EXPECT_EQ(got.scan_error, "disk gone");
  EXPECT_TRUE(got.scanned_at);
  // A scan that succeeds again takes the new count and removes the old message.
  ASSERT_TRUE(s_.SetLibraryScan(Ctx(), a.id, 8, std::nullopt));
  got = *s_.GetLibrary(Ctx(), a.id);
  EXPECT_EQ(got.file_count, 8);
  EXPECT_FALSE(got.scan_error);
  // A scan that ends after its library was deleted is accepted without an error.
  EXPECT_TRUE(s_.SetLibraryScan(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000", 1, std::nullopt));

  auto linked = s_.SetLibraryLink(Ctx(), a.id, "farm-1", "/share/a", true);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_TRUE(linked->Linked());
  EXPECT_TRUE(linked->salverin_owned);
  // "farm-1" is still linked to a, so b cannot take it, even with another path.
  EXPECT_TRUE(
      base::Is(s_.SetLibraryLink(Ctx(), b.id, "farm-1", "/x", false).error(), ErrAlreadyExists));
  ASSERT_TRUE(s_.ClearLibraryLink(Ctx(), a.id));
  got = *s_.GetLibrary(Ctx(), a.id);
  EXPECT_FALSE(got.Linked());
  EXPECT_FALSE(got.salverin_owned);
  EXPECT_TRUE(base::Is(s_.ClearLibraryLink(Ctx(), "8d5e4a1c-0000-4000-8000-000000000000").error(),
                       ErrNotFound));

  // Library a gets one matched, one failed and one pending file; b and v get one matched file
  // each, to show where the reset stops.
  base::Time t = base::FromUnix(1700000000);
  AddFile(a, "1.mkv", "movie", nullptr, nullptr, nullptr, t, "matched");
  AddFile(a, "2.mkv", "movie", nullptr, nullptr, nullptr, t, "failed");
  AddFile(a, "3.mkv", "movie", nullptr, nullptr, nullptr, t);
  AddFile(b, "1.mkv", "movie", nullptr, nullptr, nullptr, t, "matched");
  AddFile(v, "1.mkv", "movie", nullptr, nullptr, nullptr, t, "matched");

  auto reset = s_.ResetLibraryMatches(Ctx(), a.id);
  ASSERT_TRUE(reset);
  // Two and not three: the pending file needs no change and is not counted.
  EXPECT_EQ(*reset, 2);
  // The file in v is matched, but its library kind is videos, which the reset leaves out.
  EXPECT_EQ(*s_.ResetLibraryMatches(Ctx(), v.id), 0);

  // Keeps 1.mkv and retires the other two. The file of the same name in b has a different key and
  // library.
  auto retired = s_.RetireMissingIn(Ctx(), a.id, {a.id + ":1.mkv"});
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_EQ(*retired, 2);
  EXPECT_EQ(Live(a), 1);
  // An empty list keeps nothing, so the last live file goes as well.
  retired = s_.RetireMissingIn(Ctx(), a.id, {});
  ASSERT_TRUE(retired) << retired.error().Message();
  EXPECT_EQ(*retired, 1);
  EXPECT_EQ(Live(a), 0);
  EXPECT_EQ(Live(b), 1);
}

// A library's newest films, read from its newest files, are those an order of every film of
// the library gives: films whose earliest file is old but whose newest files fill the first
// files read, films with their own added time between them, ties of time (one of a hundred
// films, across the files read first), a retired file, an extra and another library's file.
TEST_P(LibrariesTest, NewestFilmsAsEveryFileOrdersThem) {
  Library films = Make("Films"), other = Make("Other");
  base::Time t0 = base::FromUnix(1700000000);
  int tmdb = 0;
  // The title is stored as the sort title too, so ties of time are settled by the titles written
  // here. The counter gives each film its own tmdb_id.
  auto movie = [&](const std::string& title, const db::Value& added) {
    return Insert(
        "insert into movies (tmdb_id, title, sort_title, added_at) values ($1, $2, $2, $3) "
        "returning id",
        {++tmdb, title, added});
  };
  int files = 0;
  auto file = [&](const Library& lib, const std::string& id, base::Time at,
                  const std::string& kind = "movie") {
    // Numbered names keep the file keys distinct, even for two files of one film.
    return AddFile(lib, std::to_string(++files) + ".mkv", kind, id, nullptr, nullptr, at);
  };
  for (int i = 0; i < 40; ++i) {
    // A copy that came lately of a film that came long ago.
    std::string again = movie("Again " + std::to_string(i), nullptr);
    // These 40 files are the newest of films without their own time, yet the films count from the
    // older copy below. With a limit of 3 the first 32 files read are all of this sort, so a
    // second, larger read is needed.
    file(films, again, t0 + 2000h + std::chrono::hours(i));
    file(films, again, t0 - std::chrono::hours(i + 1));
    file(films, movie("Single " + std::to_string(i), nullptr), t0 + std::chrono::hours(i));
    file(films, movie("Older " + std::to_string(i), nullptr), t0 - 500h - std::chrono::hours(i));
  }
  // A hundred films that came at one moment, as from one transaction, in no order of title.
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 share no factor, so i * 37 % 100 meets each number from 0 to 99 once: 0, 37, 74,
    // 11 and so on.
    file(films, movie(fmt::format("Batch {:03}", i * 37 % 100), nullptr), t0 + 20h + 15min);
  }
  // Two films that came at the same moment, and films with their own time among them.
  file(films, movie("Tie B", nullptr), t0 + 38h + 30min);
  // Added after "Tie B" on purpose, so the order of insertion differs from the order by title.
  file(films, movie("Tie A", nullptr), t0 + 38h + 30min);
  // The film's own time places it between files that came at 37 and 38 hours; its file from long
  // before must not matter.
  file(films, movie("Own", t0 + 37h + 30min), t0 - 900h);
  file(films, movie("Own late", t0 + 3000h), t0 - 900h);
  std::string gone = movie("Gone", nullptr);
  std::string retired = file(films, gone, t0 + 5000h);
  // The film's only file is retired, so the film must not appear although that file's time is the
  // latest of all.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set retired_at = now() where id = $1", {retired}));
  // An extra is not a film file, so this film has no place in the list either.
  file(films, movie("Extra", nullptr), t0 + 5000h, "extra");
  file(other, movie("Elsewhere", nullptr), t0 + 5000h);

  // The limits reach different depths. At 70 the answer ends inside the batch of a hundred, where
  // 23 films come before it and 47 of the batch follow by title. At 400 there are fewer films than
  // asked for, and all files are read at once.
  for (int64_t limit : {1, 3, 5, 20, 70, 400}) {
    SCOPED_TRACE(limit);
    // The reference: it works out the time of each film in the library and sorts them all, with no
    // shortcut by newest files.
    auto rows = GetPool().Query(
        Ctx(),
        "select m.title, coalesce(m.added_at, (select min(f.created_at) from media_files f "
        "where f.movie_id = m.id and f.kind = 'movie' and f.retired_at is null and "
        "f.library_id = $1)) as added from movies m where exists (select 1 from media_files f "
        "where f.movie_id = m.id and f.kind = 'movie' and f.retired_at is null and "
        "f.library_id = $1) order by added desc, m.sort_title, m.id limit $2",
        {films.id, limit});
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::pair<std::string, base::Time>> want;
    while ((*rows)->Next()) {
      std::pair<std::string, base::Time> r;
      ASSERT_TRUE((*rows)->Scan({&r.first, &r.second}));
      want.push_back(r);
    }
    auto got = s_.LibraryMovies(Ctx(), films.id, limit);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::pair<std::string, base::Time>> have;
    for (const CatalogEntry& m : *got) have.emplace_back(m.title, m.added_at);
    // Titles are compared together with times, so the right order with a wrong added time fails
    // too.
    EXPECT_EQ(have, want);
  }
  // Counted from the top: Own late at 3000 hours, Single 39 at 39 hours, then the two ties at 38
  // and a half, with A before B.
  EXPECT_EQ((*s_.LibraryMovies(Ctx(), films.id, 4))[2].title, "Tie A");
}

// One fixture of films and series read the same way on both engines.
TEST_P(LibrariesTest, NewestTitlesAndShowLibrary) {
  Library films = Make("Films"), other = Make("Other"), series = Make("Series", "shows");
  base::Time t0 = base::FromUnix(1700000000);
  auto movie = [&](int tmdb, const std::string& title, const db::Value& added) {
    return Insert(
        "insert into movies (tmdb_id, title, sort_title, added_at) values ($1, $2, $2, $3) "
        "returning id",
        {tmdb, title, added});
  };
  std::string m1 = movie(1, "Alpha", nullptr);     // added from its first file
  std::string m2 = movie(2, "Beta", t0 + 50h);     // its own added time
  std::string m3 = movie(3, "Gamma", nullptr);     // only retired files here
  std::string m4 = movie(4, "Delta", nullptr);     // only in the other library
  std::string m5 = movie(5, "Epsilon", t0 + 50h);  // ties with Beta: sort title decides
  AddFile(films, "a1.mkv", "movie", m1, nullptr, nullptr, t0 + 10h);
  AddFile(films, "a2.mkv", "movie", m1, nullptr, nullptr, t0 + 5h);
  AddFile(films, "b.mkv", "movie", m2, nullptr, nullptr, t0 + 1h);
  AddFile(films, "e.mkv", "movie", m5, nullptr, nullptr, t0 + 1h);
  // Gamma has only this extra and a file that is retired below, so it must be missing from the
  // list in spite of the late times.
  AddFile(films, "g-extra.mkv", "extra", m3, nullptr, nullptr, t0 + 99h);
  std::string g = AddFile(films, "g.mkv", "movie", m3, nullptr, nullptr, t0 + 99h);
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set retired_at = now() where id = $1", {g}));
  AddFile(other, "d.mkv", "movie", m4, nullptr, nullptr, t0 + 200h);

  auto movies = s_.LibraryMovies(Ctx(), films.id, 10);
  ASSERT_TRUE(movies) << movies.error().Message();
  // Alpha, Beta and Epsilon. Gamma has no live film file here and Delta's file is in the other
  // library.
  ASSERT_EQ(movies->size(), 3u);
  EXPECT_EQ((*movies)[0].title, "Beta");
  // Beta's own time counts, not the 1 hour of its file.
  EXPECT_EQ((*movies)[0].added_at, t0 + 50h);
  EXPECT_EQ((*movies)[1].title, "Epsilon");
  EXPECT_EQ((*movies)[2].title, "Alpha");
  // Alpha has files at 10 and 5 hours; the earlier one says when the film came.
  EXPECT_EQ((*movies)[2].added_at, t0 + 5h);
  EXPECT_EQ(s_.LibraryMovies(Ctx(), films.id, 1)->size(), 1u);
  // Goes through the CatalogEntry overload, so the Movie keys and added_at have to be in one
  // object.
  nlohmann::ordered_json j = (*movies)[2];
  EXPECT_EQ(j["title"], "Alpha");
  EXPECT_EQ(j["added_at"], base::FormatRFC3339(t0 + 5h));

  auto show = [&](const std::string& title) {
    return Insert(
        "insert into shows (tmdb_id, title, sort_title) values (null, $1, $1) returning id",
        {title});
  };
  std::string s1 = show("One"), s2 = show("Two");
  std::string season1 =
      Insert("insert into seasons (show_id, season_number) values ($1, 1) returning id", {s1});
  std::string season2 =
      Insert("insert into seasons (show_id, season_number) values ($1, 1) returning id", {s2});
  auto episode = [&](const std::string& show_id, const std::string& season, int n,
                     const db::Value& added) {
    // Every episode is in season number 1. The added time may be null, and then the time of its
    // file has to serve.
    return Insert(
        "insert into episodes (show_id, season_id, season_number, episode_number, title, "
        "added_at) values ($1, $2, 1, $3, 'Ep', $4) returning id",
        {show_id, season, n, added});
  };
  std::string e11 = episode(s1, season1, 1, nullptr);
  std::string e12 = episode(s1, season1, 2, t0 + 300h);
  std::string e21 = episode(s2, season2, 1, nullptr);
  AddFile(series, "one/1.mkv", "episode", nullptr, s1, e11, t0 + 20h);
  AddFile(series, "one/2.mkv", "episode", nullptr, s1, e12, t0 + 30h);
  AddFile(series, "two/1.mkv", "episode", nullptr, s2, e21, t0 + 100h);
  // Belongs to the series but to no episode. It is newer than the file of the only episode, so it
  // decides the time of "Two".
  AddFile(series, "two/loose.mkv", "episode", nullptr, s2, nullptr, t0 + 110h);
  // The earliest file of "One", in another library. It decides ShowLibrary below but must not add
  // anything to the series library's list.
  AddFile(other, "one/9.mkv", "episode", nullptr, s1, nullptr, t0 + 1h);

  auto shows = s_.LibraryShows(Ctx(), series.id, 10);
  ASSERT_TRUE(shows) << shows.error().Message();
  ASSERT_EQ(shows->size(), 2u);
  EXPECT_EQ((*shows)[0].title, "One");
  // The second episode's own time of 300 hours counts, not the 30 hours of its file.
  EXPECT_EQ((*shows)[0].added_at, t0 + 300h);
  EXPECT_EQ((*shows)[1].title, "Two");
  EXPECT_EQ((*shows)[1].added_at, t0 + 110h);
  // A library without episode files gives an empty list, not an error.
  EXPECT_TRUE(s_.LibraryShows(Ctx(), films.id, 10)->empty());

  // The library of a show is that of its earliest live episode file.
  auto lib = s_.ShowLibrary(Ctx(), s1);
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(lib->id, other.id);
  EXPECT_EQ(s_.ShowLibrary(Ctx(), s2)->id, series.id);
  std::string s3 = show("Three");
  // The series exists but has no file, so no library can be named.
  EXPECT_TRUE(base::Is(s_.ShowLibrary(Ctx(), s3).error(), ErrNotFound));
}

// TEST_P only defines a pattern; the tests run once the fixture is instantiated with its engines
// here.
KAVRIN_STORE_ENGINES(LibrariesTest);

}  // namespace
}  // namespace kavrin::store

/*
 * Runs the store's lookup queries against seeded rows and checks what they return: enrichment
 * queues, folder and page listings of media files, import maps and the metadata cache. The
 * database tests fill tables with raw SQL through the fixture's insert helpers, call the
 * repository that S() hands out, then check its result or read the tables back with Text(). Many
 * seeded rows are decoys that differ from a match in one property, so a lost filter shows up as an
 * extra result. Exact counts are compared, so the tests rely on starting without rows of their own
 * kinds.
 */
#include "kavrin/data/store/lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/cache.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

TEST(CertificationRank, UnknownRatingsFollowInArrivalOrder) {
  std::vector<std::string> r = {"TV-MA", "X", "PG", "Unrated"};
  std::stable_sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) {
    return CertificationRank(a) < CertificationRank(b);
  });
  EXPECT_EQ(r, (std::vector<std::string>{"PG", "TV-MA", "Unrated", "X"}));
}

class LookupsTest : public testing::EngineTest {
 protected:
  Lookups S() { return Repo<Lookups>(); }
  // Reads one text column, so callers cast ids and counts with ::text. The optional lets a SQL
  // null come back as "<null>" instead of failing the scan. A failure is reported with EXPECT
  // because ASSERT macros need a function that returns void.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // A failing ASSERT here leaves only this helper; the calling test is marked failed but runs on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Film(int64_t tmdb, const std::string& title) {
    return Text(
        "insert into movies (tmdb_id, title, sort_title) values ($1, $2, $2) returning "
        "id::text",
        {tmdb, title});
  }
  // The source doubles as title and sort title, so a series can be told apart without a further
  // argument.
  std::string Series(int64_t tmdb, const std::string& source) {
    return Text(
        "insert into shows (tmdb_id, title, sort_title, source) values ($1, $2, $2, $2) "
        "returning id::text",
        {tmdb, source});
  }
  // An empty db::Value leaves the movie, show or episode link unset, and likewise retired_at for a
  // file still in use. The key joins library and path, so one path can exist in two libraries:
  // "L:a.mkv" and "M:a.mkv".
  std::string AddFile(const std::string& path, const std::string& kind, db::Value movie,
                      db::Value show, db::Value episode, int64_t size = 1, bool retired = false,
                      const std::string& library = "L") {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id, "
        "show_id, episode_id, size_bytes, retired_at) values ($1, $2, 'Lib', $3, $4, $5, $6, $7, "
        "$8, $9) returning id::text",
        {library + ":" + path, library, path, kind, movie, show, episode, size,
         retired ? db::Value(base::Now()) : db::Value()});
  }
};

TEST_P(LookupsTest, EnrichmentQueuesTakeOnlyFilmDatabaseSeries) {
  std::string film = Film(10, "F");
  // The three series differ in their source, and just the "tmdb" one may be queued, even though
  // the other two have a tmdb_id as well.
  Series(20, "tmdb");
  Series(30, "guide");
  Series(40, "youtube");
  auto art = S().NeedingTMDBArt(Ctx(), 10);
  ASSERT_TRUE(art) << art.error().Message();
  std::vector<std::string> kinds;
  for (const auto& a : *art) kinds.push_back(a.kind + ":" + std::to_string(a.tmdb_id));
  // Sorting keeps the check independent of the order in which the queue mixes films and series.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"movie:10", "show:20"}));
  EXPECT_EQ(S().CountNeedingTMDBArt(Ctx()).value_or(-1), 2);
  auto details = S().NeedingTMDBDetails(Ctx(), 10);
  ASSERT_TRUE(details) << details.error().Message();
  // The details queue holds series but not films: film 10 waits for art above, yet it is absent
  // here.
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].tmdb_id, 20);

  // A locally chosen logo stays; the film-database logo is still recorded.
  Exec("update movies set art_logo = 'Films/logo.png', logo_path = '/lml-x.png' where id = $1",
       {film});
  ASSERT_TRUE(S().SetTMDBArt(Ctx(), "movie", film, "/tmdb-logo.png", std::nullopt));
  EXPECT_EQ(Text("select logo_path || ' ' || tmdb_logo_path from movies where id = $1", {film}),
            "/lml-x.png /tmdb-logo.png");
  // The film has left the queue although the last argument carried no value, so the count drops
  // from 2 to 1 and series 20 remains.
  EXPECT_EQ(S().CountNeedingTMDBArt(Ctx()).value_or(-1), 1);
}

TEST_P(LookupsTest, Certifications) {
  std::string film = Film(10, "F");
  Series(20, "tmdb");
  Series(30, "guide");
  EXPECT_EQ(S().CountNeedingCertification(Ctx()).value_or(-1), 2);
  // An empty rating counts as an answer. It takes the film off the queue, so a title without a
  // known rating is not asked for again and again.
  ASSERT_TRUE(S().SetCertification(Ctx(), "movie", film, ""));
  auto left = S().NeedingCertification(Ctx(), 10);
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].kind, "show");
  EXPECT_EQ(S().CountNeedingCertification(Ctx()).value_or(-1), 1);
}

TEST_P(LookupsTest, LibraryVideoFilesMatchTheFolderLiterally) {
  std::string show = Series(20, "tmdb");
  std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  // Episodes are titled after their number, so the title "E1" in the result shows which episode
  // was joined.
  auto episode = [&](int n) {
    return Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) "
        "values ($1, $2, 1, $3, $4) returning id::text",
        {show, season, n, "E" + std::to_string(n)});
  };
  std::string e1 = episode(1), e2 = episode(2), e3 = episode(3);
  // One episode should survive. Episode 1 has two files in the folder, and the larger one (4000
  // against 1000 bytes) must stand for it, even from a subfolder. Episode 2 lies in "aXb", which a
  // LIKE pattern would match if the underscore in "a_b" were left as a wildcard. Episode 3 has a
  // retired file in library L and a live one in library M, and neither may count.
  AddFile("tv/a_b/e1-small.mkv", "episode", {}, show, e1, 1000);
  std::string big = AddFile("tv/a_b/sub/e1-big.mkv", "episode", {}, show, e1, 4000);
  AddFile("tv/aXb/e2.mkv", "episode", {}, show, e2);
  AddFile("tv/a_b/e3.mkv", "episode", {}, show, e3, 1, /*retired=*/true);
  AddFile("tv/a_b/e3-other.mkv", "episode", {}, show, e3, 1, false, "M");
  // Takes a user that the test setup already provides, since this test adds none.
  std::string user = Text("select id::text from users limit 1");
  Exec(
      "insert into watch_progress (user_id, episode_id, position_s, duration_s) values ($1, "
      "$2, 30, 60)",
      {user, e1});

  // The folder is passed with a leading and a trailing slash while stored paths have no leading
  // one, so the lookup has to cope with both forms.
  auto files = S().LibraryVideoFiles(Ctx(), "L", "/tv/a_b/", user);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].file_id, big);
  EXPECT_EQ((*files)[0].position_s, 30);
  EXPECT_EQ((*files)[0].title, "E1");
}

TEST_P(LookupsTest, SheetFilesPageInIdOrder) {
  std::vector<std::string> ids;
  // Alternating kinds show that films and episodes share one sequence; the "extra" and the retired
  // file added next must stay out of it.
  for (int i = 0; i < 5; ++i)
    ids.push_back(AddFile("f" + std::to_string(i), i % 2 ? "movie" : "episode", {}, {}, {}));
  AddFile("extra", "extra", {}, {}, {});
  AddFile("gone", "movie", {}, {}, {}, 1, /*retired=*/true);
  // Ids are generated by the database, so insertion order says nothing about page order. The
  // sorted list is what the pages must reproduce.
  std::sort(ids.begin(), ids.end());
  Exec("insert into file_artifacts (file_id, kind, bytes) values ($1, 'trickplay', 77)", {ids[0]});
  Exec("insert into job_state (kind, target, version, status) values ('sheets', $1, 3, 'done')",
       {ids[0]});

  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  std::string after;
  for (int page = 0; page < 4; ++page) {
    auto got = S().SheetFiles(Ctx(), "sheets", "trickplay", "", after, 2);
    ASSERT_TRUE(got) << got.error().Message();
    sizes.push_back(got->size());
    for (const auto& f : *got) seen.push_back(f.file_id);
    // The last id seen is the cursor for the next page. An empty page has no last element, so the
    // cursor then stays where it was.
    if (!got->empty()) after = got->back().file_id;
  }
  // Five files at two a page give 2, 2 and 1; the fourth call starts after the last id and finds
  // nothing.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1, 0}));
  EXPECT_EQ(seen, ids);
  // The earlier calls passed an empty library and a file of library L still came back; here the
  // library is named. The first id is the one with an artifact and a job row, so its size and job
  // state must be joined in.
  auto first = S().SheetFiles(Ctx(), "sheets", "trickplay", "L", "", 1);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].bytes, 77);
  EXPECT_EQ((*first)[0].job_version, 3);
  EXPECT_EQ((*first)[0].job_status, "done");
}

TEST_P(LookupsTest, ImportLookups) {
  // A table name outside the accepted ones is refused with an error that names it.
  auto bad = S().TitleRefs(Ctx(), "episodes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown title table episodes");
  Film(10, "F");
  auto refs = S().TitleRefs(Ctx(), "movies");
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].title, "F");

  std::string live = Film(11, "Live");
  std::string gone = Film(12, "Gone");
  AddFile("live.mkv", "movie", live, {}, {});
  AddFile("gone.mkv", "movie", gone, {}, {}, 1, /*retired=*/true);
  // Film 12 has nothing but a retired file and 99 is no film at all, so the map holds film 11
  // alone.
  auto maps = S().LibraryByTMDB(Ctx(), {11, 12, 99}, {});
  ASSERT_TRUE(maps) << maps.error().Message();
  EXPECT_EQ(maps->movies.size(), 1u);
  EXPECT_EQ(maps->movies[11], live);

  // No match is a success with an empty id; the fallback "x" would appear if the call had failed.
  EXPECT_EQ(S().EpisodeByTMDB(Ctx(), 5).value_or("x"), "");
}

TEST_P(LookupsTest, CachedServesFreshAndFallsBackToStale) {
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  // Declared after `lines`, so it is destroyed first: the sink is reset before the vector it
  // writes to goes away, also when an ASSERT returns early.
  struct RestoreSink {
    ~RestoreSink() { base::log::SetSink({}); }
  } restore;
  auto put = [&](const std::string& key, const std::string& body, int days) {
    Exec("insert into metadata_cache (key, body, fetched_at) values ($1, $2, $3)",
         {key, db::Json{body}, base::Now() - std::chrono::hours(24 * days)});
  };
  put("six", "[1]", 6);
  // Exactly seven days old when written, so by the time it is read its age has reached the limit
  // of one week.
  put("seven", "[1]", 7);
  put("eight", "[1]", 8);
  int fetches = 0;
  auto ok = [&](const base::Context&) -> base::Result<std::vector<int>> {
    ++fetches;
    return std::vector<int>{2};
  };
  auto fail = [&](const base::Context&) -> base::Result<std::vector<int>> {
    ++fetches;
    return std::unexpected(base::Errorf("film database down"));
  };
  const base::Duration week = std::chrono::hours(24 * 7);

  // Stored as [1] while a fetch yields [2], so the value tells where it came from. At six days the
  // stored one is served and nothing is fetched.
  auto six = Cached<std::vector<int>>(Ctx(), GetPool(), "six", week, ok);
  ASSERT_TRUE(six) << six.error().Message();
  EXPECT_EQ(*six, std::vector<int>{1});
  EXPECT_EQ(fetches, 0);

  auto seven = Cached<std::vector<int>>(Ctx(), GetPool(), "seven", week, ok);
  ASSERT_TRUE(seven) << seven.error().Message();
  EXPECT_EQ(*seven, std::vector<int>{2});
  EXPECT_EQ(fetches, 1);
  // The fetched value has replaced the stored body as well as being returned.
  EXPECT_EQ(Text("select body::text from metadata_cache where key = 'seven'"), "[2]");

  // An expired entry is still served when the fetch fails, and one log line records the key and
  // the cause.
  auto eight = Cached<std::vector<int>>(Ctx(), GetPool(), "eight", week, fail);
  ASSERT_TRUE(eight) << eight.error().Message();
  EXPECT_EQ(*eight, std::vector<int>{1});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("serve stale metadata"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"key\":\"eight\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("film database down"), std::string::npos) << lines[0];

  // With nothing stored to fall back on, the fetch error reaches the caller and no row is left
  // behind.
  auto missing = Cached<std::vector<int>>(Ctx(), GetPool(), "missing", week, fail);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "film database down");
  EXPECT_EQ(Text("select count(*)::text from metadata_cache where key = 'missing'"), "0");

  // Forgetting an unknown key is no error. Of the three seeded rows "six" goes, which leaves
  // "seven" and "eight".
  ASSERT_TRUE(S().Forget(Ctx(), {"six", "nothing"}));
  EXPECT_EQ(Text("select count(*)::text from metadata_cache"), "2");
}

KAVRIN_STORE_ENGINES(LookupsTest);

}  // namespace
}  // namespace kavrin::store

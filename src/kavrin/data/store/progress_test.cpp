/*
 * Checks the progress repository against a real database: each case builds its own files and
 * titles, writes through Progress and reads the rows back. Media files are inserted with plain
 * SQL, so that size, duration and retirement can be chosen freely, while films and series go
 * through the Titles repository. The completion rule is also tested alone, without a database.
 */
#include "kavrin/data/store/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {
namespace {

class ProgressTest : public testing::EngineTest {
 protected:
  Progress S() { return Repo<Progress>(); }

  // Scans into a string, so callers cast other column types to text. A failed query marks the test
  // failed and gives an empty string.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v;
  }

  // The query has no filter, so it names a definite profile only while users holds one row.
  std::string User() { return Scalar("select id::text from users"); }

  // A file row with a duration in its media description; gives it as a record.
  MediaFile AddFile(const std::string& path, const std::string& kind, int64_t size, double duration,
                    std::optional<std::string> movie_id, std::optional<std::string> episode_id,
                    bool retired = false) {
    // The record carries just the fields set below. Size, duration and retirement exist only in
    // the database, where the watched marks read them; a duration of 5400 is stored as
    // {"duration_s":5400.000000}.
    MediaFile f;
    db::Value retired_at = retired ? db::Value(base::Now()) : db::Value();
    auto st =
        GetPool()
            .QueryRow(Ctx(),
                      "insert into media_files (file_key, library_id, library_name, path, "
                      "size_bytes, kind, movie_id, episode_id, probe, retired_at) values "
                      "($1, 'L', 'Lib', $2, $3, $4, $5, $6, $7, $8) returning id",
                      {"L:" + path, path, size, kind, movie_id, episode_id,
                       db::Json{"{\"duration_s\":" + std::to_string(duration) + "}"}, retired_at})
            ->Scan({&f.id});
    EXPECT_TRUE(st) << st.error().Message();
    f.path = path;
    f.kind = kind;
    f.movie_id = movie_id;
    f.episode_id = episode_id;
    return f;
  }

  std::string NewMovie(int64_t tmdb) {
    Movie m;
    m.tmdb_id = tmdb;
    m.title = m.sort_title = "M" + std::to_string(tmdb);
    // A failed upsert gives an empty id, which Progress treats as no film, so the failure shows in
    // the assertions that follow.
    return Repo<Titles>().UpsertMovie(Ctx(), m).value_or("");
  }

  // A series with the episodes (season, episode) given; gives their ids in order.
  std::vector<std::string> NewShow(int64_t tmdb, const std::vector<std::pair<int, int>>& numbers,
                                   std::string* show_id) {
    Show sh;
    sh.tmdb_id = tmdb;
    sh.title = sh.sort_title = "S";
    *show_id = Repo<Titles>().UpsertShow(Ctx(), sh).value_or("");
    std::vector<std::string> ids;
    for (auto [sn, en] : numbers) {
      // Upserted once per pair, so two episodes of one season write the same season number twice.
      Season se;
      se.show_id = *show_id;
      se.season_number = sn;
      Episode e;
      e.show_id = *show_id;
      e.season_id = Repo<Titles>().UpsertSeason(Ctx(), se).value_or("");
      e.season_number = sn;
      e.episode_number = en;
      e.title = "E";
      ids.push_back(Repo<Titles>().UpsertEpisode(Ctx(), e).value_or(""));
    }
    return ids;
  }

  // The lookup goes by the file's title, not its id, so any movie file of a film finds the row,
  // even one that names another file.
  std::optional<WatchProgress> Row(const MediaFile& f) {
    auto p = S().FileProgress(Ctx(), User(), f);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : std::nullopt;
  }

  // Counts the rows of all profiles. Starting at -1 keeps a failed scan from passing as an empty
  // table.
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_TRUE(GetPool().QueryRow(Ctx(), "select count(*) from watch_progress")->Scan({&n}));
    return n;
  }
};

// 5130 is exactly 0.95 * 5400, so it and 5129.9 sit on either side of the threshold. The last
// three cases would all pass the bare comparison, such as 1 >= 0.95 * -5, and fail only because
// the duration isn't positive.
TEST(IsCompleted, NinetyFivePercentOfAPositiveDuration) {
  struct Case {
    double position, duration;
    bool want;
  } cases[] = {{95, 100, true},       {94.9, 100, false}, {100, 100, true}, {5130, 5400, true},
               {5129.9, 5400, false}, {10, 0, false},     {0, 0, false},    {1, -5, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsCompleted(c.position, c.duration), c.want) << c.position << "/" << c.duration;
  }
}

// The steps share one row and their order matters: 95 of 100 completes it, then 10 of 100 must
// undo that. The last step passes duration 0 although the file's probe says 100, since the rule
// uses the value passed in.
TEST_P(ProgressTest, SaveProgressAppliesTheCompletionRuleOnEverySave) {
  MediaFile f = AddFile("M/a.mkv", "movie", 1, 100, NewMovie(1), std::nullopt);
  struct Step {
    double position, duration;
    bool completed;
  } steps[] = {{94.9, 100, false}, {95, 100, true}, {10, 100, false}, {50, 0, false}};
  for (const Step& st : steps) {
    ASSERT_TRUE(S().SaveProgress(Ctx(), User(), st.position, st.duration, f));
    auto p = Row(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->completed, st.completed) << st.position << "/" << st.duration;
    EXPECT_EQ(p->position_s, st.position);
    EXPECT_EQ(p->file_id, f.id);
  }
  EXPECT_EQ(Rows(), 1);

  // Extras and unmatched files write nothing and are no error.
  MediaFile extra = AddFile("M/x.mkv", "extra", 1, 100, f.movie_id, std::nullopt);
  ASSERT_TRUE(S().SaveProgress(Ctx(), User(), 99, 100, extra));
  MediaFile loose = AddFile("M/y.mkv", "movie", 1, 100, std::nullopt, std::nullopt);
  ASSERT_TRUE(S().SaveProgress(Ctx(), User(), 99, 100, loose));
  EXPECT_EQ(Rows(), 1);
  // This extra names the film that has a row, yet finds none, because the kind decides before the
  // id.
  auto none = S().FileProgress(Ctx(), User(), extra);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A profile that does not exist is the database's foreign-key violation.
  auto bad = S().SaveProgress(Ctx(), "00000000-0000-4000-8000-000000000000", 1, 100, f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(db::HasCode(bad.error(), "23503")) << bad.error().Message();
}

// The first import is completed at 20 of 100, which the 95 % rule would refuse, so the flag can
// only have come from the caller.
TEST_P(ProgressTest, ImportRespectsOverwrite) {
  MediaFile f = AddFile("M/a.mkv", "movie", 1, 100, NewMovie(1), std::nullopt);
  base::Time at = base::FromUnix(1700000000);
  auto wrote = S().ImportProgress(Ctx(), User(), true, at, 20, 100, f, false);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  auto p = Row(f);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->completed);  // the importer's flag, not the 95 % rule
  EXPECT_EQ(p->updated_at, at);

  // Different values with overwrite off: the result is false and the old position of 20 stays.
  wrote = S().ImportProgress(Ctx(), User(), false, at, 30, 90, f, false);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(Row(f)->position_s, 20);
  wrote = S().ImportProgress(Ctx(), User(), false, at + std::chrono::hours(1), 30, 90, f, true);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  p = Row(f);
  EXPECT_EQ(p->position_s, 30);
  EXPECT_EQ(p->duration_s, 90);
  EXPECT_FALSE(p->completed);
  EXPECT_EQ(p->updated_at, at + std::chrono::hours(1));
}

TEST_P(ProgressTest, MovieWatchedUnwatchedAndCleared) {
  std::string movie = NewMovie(7);
  MediaFile small = AddFile("M/small.mkv", "movie", 10, 3000, movie, std::nullopt);
  // Twice the size of the other file, which makes this the main file, so its 5400 s and not 3000 s
  // must end up in the row.
  MediaFile main = AddFile("M/main.mkv", "movie", 20, 5400, movie, std::nullopt);
  ASSERT_TRUE(S().SetMovieWatched(Ctx(), User(), movie, true));
  auto p = Row(small);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->position_s, 5400);
  EXPECT_EQ(p->duration_s, 5400);
  EXPECT_TRUE(p->completed);
  EXPECT_EQ(p->file_id, main.id);

  // Another file becomes the largest: the row keeps its file and takes the new duration.
  AddFile("M/big.mkv", "movie", 30, 6000, movie, std::nullopt);
  ASSERT_TRUE(S().SetMovieWatched(Ctx(), User(), movie, true));
  p = Row(small);
  EXPECT_EQ(p->file_id, main.id);
  EXPECT_EQ(p->duration_s, 6000);

  // Clearing keeps a watched film; unmarking deletes it.
  ASSERT_TRUE(S().ClearMovieProgress(Ctx(), User(), movie));
  EXPECT_TRUE(Row(small));
  ASSERT_TRUE(S().SetMovieWatched(Ctx(), User(), movie, false));
  EXPECT_FALSE(Row(small));
  // 10 of 100 is unfinished, so this time clearing does remove the row.
  ASSERT_TRUE(S().SaveProgress(Ctx(), User(), 10, 100, small));
  ASSERT_TRUE(S().ClearMovieProgress(Ctx(), User(), movie));
  EXPECT_FALSE(Row(small));

  // A film without files still gets a row; an unknown film writes nothing.
  std::string bare = NewMovie(8);
  ASSERT_TRUE(S().SetMovieWatched(Ctx(), User(), bare, true));
  ASSERT_TRUE(S().SetMovieWatched(Ctx(), User(), "00000000-0000-4000-8000-000000000000", true));
  // The first film's row was deleted above, so the one left belongs to the film without files, and
  // the query below can read it without a filter.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Scalar("select coalesce(file_id::text, 'none') from watch_progress"), "none");
}

// The second episode of season 1 gets no file on purpose, to show that marking through it doesn't
// depend on one.
TEST_P(ProgressTest, ShowWatchedThroughCoversEarlierRegularEpisodes) {
  std::string show;
  // Specials, then two regular seasons.
  auto eps = NewShow(50, {{0, 1}, {1, 1}, {1, 2}, {2, 1}}, &show);
  std::string sp = eps[0], e11 = eps[1], e12 = eps[2], e21 = eps[3];
  MediaFile f11 = AddFile("S/e11.mkv", "episode", 1, 1500, std::nullopt, e11);
  AddFile("S/e21.mkv", "episode", 1, 1400, std::nullopt, e21);
  AddFile("S/sp.mkv", "episode", 1, 900, std::nullopt, sp);

  std::string other_show;
  auto other = NewShow(51, {{1, 1}}, &other_show);
  // The episode exists but belongs to the other series, so the join finds no target and nothing
  // may be written.
  auto wrong = S().SetShowWatchedThrough(Ctx(), User(), show, other[0]);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrNotFound));
  EXPECT_EQ(wrong.error().Message(), "not found");
  EXPECT_EQ(Rows(), 0);

  ASSERT_TRUE(S().SetShowWatchedThrough(Ctx(), User(), show, e12));
  auto progress = S().ShowProgress(Ctx(), User(), show);
  ASSERT_TRUE(progress) << progress.error().Message();
  ASSERT_EQ(progress->size(), 2u);
  EXPECT_EQ((*progress)[e11].duration_s, 1500);
  EXPECT_EQ((*progress)[e11].file_id, f11.id);
  // An episode without a live file is covered too, with nothing to measure.
  EXPECT_EQ((*progress)[e12].duration_s, 0);
  EXPECT_FALSE((*progress)[e12].file_id);
  EXPECT_TRUE((*progress)[e12].completed);

  // Through a special: every regular episode and the specials up to it.
  ASSERT_TRUE(S().SetShowWatchedThrough(Ctx(), User(), show, sp));
  // The special sorts after season 2, so marking through it adds that season's episode and the
  // special itself to the two rows from before.
  progress = S().ShowProgress(Ctx(), User(), show);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->size(), 4u);

  auto many = S().ShowsProgress(Ctx(), User(), {show, other_show});
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->size(), 4u);
  auto none = S().ShowsProgress(Ctx(), User(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Unmarking must also reach the row of the episode without a file, which marking the whole
  // series would have skipped.
  ASSERT_TRUE(S().SetShowWatched(Ctx(), User(), show, false));
  EXPECT_EQ(Rows(), 0);
}

// Three episodes: one with a live file, one whose only file is retired, and one already started.
// Marking the series must cover the first and third.
TEST_P(ProgressTest, ShowWatchedSkipsEpisodesWithoutLiveFiles) {
  std::string show;
  auto eps = NewShow(60, {{1, 1}, {1, 2}, {1, 3}}, &show);
  AddFile("S/1.mkv", "episode", 1, 100, std::nullopt, eps[0]);
  AddFile("S/2.mkv", "episode", 1, 100, std::nullopt, eps[1], /*retired=*/true);
  MediaFile f3 = AddFile("S/3.mkv", "episode", 1, 100, std::nullopt, eps[2]);
  // Leaves an unfinished row, so that the mark below has to take its conflict branch and raise 10
  // to 100.
  ASSERT_TRUE(S().SaveProgress(Ctx(), User(), 10, 100, f3));
  ASSERT_TRUE(S().SetShowWatched(Ctx(), User(), show, true));
  auto progress = S().ShowProgress(Ctx(), User(), show);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->size(), 2u);
  EXPECT_FALSE(progress->contains(eps[1]));
  EXPECT_TRUE((*progress)[eps[2]].completed);
  EXPECT_EQ((*progress)[eps[2]].position_s, 100);

  // Saving at 10 turns the third episode unfinished again, so clearing the series drops it and
  // keeps the first.
  ASSERT_TRUE(S().SaveProgress(Ctx(), User(), 10, 100, f3));
  ASSERT_TRUE(S().ClearShowProgress(Ctx(), User(), show));
  progress = S().ShowProgress(Ctx(), User(), show);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->size(), 1u);
  // Marked again, the episode survives clearing, which makes two rows; only unmarking deletes it.
  ASSERT_TRUE(S().SetEpisodeWatched(Ctx(), User(), eps[2], true));
  ASSERT_TRUE(S().ClearEpisodeProgress(Ctx(), User(), eps[2]));
  EXPECT_EQ(Rows(), 2);
  ASSERT_TRUE(S().SetEpisodeWatched(Ctx(), User(), eps[2], false));
  EXPECT_EQ(Rows(), 1);

  auto history = S().WatchHistory(Ctx(), User(), 1);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().episode_id, eps[0]);
}

// GoogleTest runs TEST_P cases only for a suite that is instantiated, so the fixture needs this
// line besides its tests.
KAVRIN_STORE_ENGINES(ProgressTest);

}  // namespace
}  // namespace kavrin::store

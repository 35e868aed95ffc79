/*
 * Runs the titles repository against a test database and checks what it stores, what it lists and
 * how it fails. The fixture's helpers put titles in through the repository's own upserts but
 * insert file rows with plain SQL, so a test can set up a retired file, an extra or an edition
 * directly. Titles have to exist before the files that point at them, which is why the tests build
 * show, season, episode and then file. Results are read back through the repository, or with raw
 * SQL where the stored column itself matters. File matching and watch progress come in through
 * their own repositories, working on the same rows.
 */
#include "kavrin/data/store/titles.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class TitlesTest : public testing::EngineTest {
 protected:
  // Asks the fixture for the repository at each use, so no test holds one across the raw SQL it
  // runs in between.
  Titles S() { return Repo<Titles>(); }

  // A file row; gives its id.
  std::string AddFile(const std::string& path, const std::string& kind, int64_t size,
                      std::optional<std::string> movie_id, std::optional<std::string> show_id,
                      std::optional<std::string> episode_id,
                      std::optional<std::string> edition = std::nullopt, bool retired = false,
                      std::optional<std::string> extra_category = std::nullopt) {
    std::string id;
    // A default db::Value binds SQL null, which leaves the row live. With a time in retired_at the
    // file counts as gone from its library, while its row stays.
    db::Value retired_at = retired ? db::Value(base::Now()) : db::Value();
    // The key is "L:" plus the path, so "S/e1.mkv" is stored under "L:S/e1.mkv". The rename test
    // spells such keys out by hand and depends on this form.
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "size_bytes, kind, movie_id, show_id, episode_id, edition, "
                            "retired_at, extra_category) values ($1, 'L', 'Lib', $2, $3, $4, $5, "
                            "$6, $7, $8, $9, $10) returning id",
                            {"L:" + path, path, size, kind, movie_id, show_id, episode_id, edition,
                             retired_at, extra_category})
                  ->Scan({&id});
    // EXPECT is needed here because googletest's ASSERT macros can only be used in functions that
    // return void. After a failure the helper goes on and returns an empty id.
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  std::string NewMovie(int64_t tmdb, const std::string& title) {
    Movie m;
    m.tmdb_id = tmdb;
    m.title = title;
    m.sort_title = title;
    m.agent = "tmdb";
    auto id = S().UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // With a number, a second call updates the show that already has it and gives the same id. With
  // nullopt there is nothing to match on, so each call inserts a new show, even under the same
  // title.
  std::string NewShow(std::optional<int64_t> tmdb, const std::string& title) {
    Show sh;
    sh.tmdb_id = tmdb;
    sh.title = title;
    sh.sort_title = title;
    sh.agent = "tmdb";
    auto id = S().UpsertShow(Ctx(), sh);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  std::string NewSeason(const std::string& show, int number) {
    Season se;
    se.show_id = show;
    se.season_number = number;
    auto id = S().UpsertSeason(Ctx(), se);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // The title is made from the episode number, so episode 2 is called "E2". The show, season and
  // numbers are passed separately and must agree, since nothing here checks them against each
  // other.
  std::string NewEpisode(const std::string& show, const std::string& season, int sn, int en,
                         std::optional<std::string> air_date = std::nullopt) {
    Episode e;
    e.show_id = show;
    e.season_id = season;
    e.season_number = sn;
    e.episode_number = en;
    e.title = "E" + std::to_string(en);
    e.air_date = air_date;
    auto id = S().UpsertEpisode(Ctx(), e);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  // Reads one column of the first row as text. SQL null comes back as "<null>", which keeps it
  // apart from a stored empty string. Columns of another type are cast with ::text in the query by
  // the callers.
  std::string Text(const std::string& sql, const db::Args& args) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v.value_or("<null>");
  }
};

// A later upsert must refresh whatever nobody has edited and leave edited fields alone. The logo
// has a rule of its own, which depends on whether art_logo is set.
TEST_P(TitlesTest, UpsertMovieKeepsLockedFieldsAndLocalLogo) {
  Movie m;
  m.tmdb_id = 603;
  m.title = "The Matrix";
  m.sort_title = "Matrix";
  m.agent = "tmdb";
  m.overview = "old";
  m.genres = {"Action"};
  m.poster_path = "/p1.jpg";
  m.vote_average = 7.5;
  m.logo_path = "/logo1.png";
  m.release_date = "1999-03-31";
  auto id = S().UpsertMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();

  // A person edits the title and the genres, which locks them.
  ASSERT_TRUE(S().EditMetadata(Ctx(), "movie", *id,
                               {{"title", db::Value("Matrix (mine)")},
                                {"genres", db::Value(std::vector<std::string>{"Mine"})}}));
  // The number stays 603, so this upsert has to find the same row. Title and genres are offered
  // new values as well, to show that the lock holds them back rather than that they were
  // unchanged.
  m.title = "The Matrix (new)";
  m.genres = {"Sci-Fi", "Action"};
  m.overview = "new";
  m.poster_path = "/p2.jpg";
  m.vote_average = 8.1;
  m.logo_path = "/logo2.png";
  auto again = S().UpsertMovie(Ctx(), m);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *id);

  auto got = S().GetMovie(Ctx(), *id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "Matrix (mine)");
  EXPECT_EQ(got->genres, std::vector<std::string>{"Mine"});
  EXPECT_EQ(got->overview, "new");
  EXPECT_EQ(got->poster_path, "/p2.jpg");
  EXPECT_EQ(got->vote_average, 8.1);
  EXPECT_EQ(got->logo_path, "/logo2.png");
  EXPECT_EQ(got->release_date, "1999-03-31");
  EXPECT_EQ(got->tmdb_id, 603);

  // With local logo art the chosen logo stays while the film database's logo is recorded.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update movies set art_logo = 'Films/logo.png', logo_path = "
                             "'/lml-local.png' where id = $1",
                             {*id}));
  m.logo_path = "/logo3.png";
  ASSERT_TRUE(S().UpsertMovie(Ctx(), m));
  // Both columns are read raw because they now differ: logo_path holds the logo on display, and
  // tmdb_logo_path remembers the one last offered, ready for when the local art goes.
  EXPECT_EQ(Text("select logo_path from movies where id = $1", {*id}), "/lml-local.png");
  EXPECT_EQ(Text("select tmdb_logo_path from movies where id = $1", {*id}), "/logo3.png");

  // Without local logo art the logo follows the film database, also to nothing.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update movies set art_logo = null where id = $1", {*id}));
  m.logo_path.reset();
  ASSERT_TRUE(S().UpsertMovie(Ctx(), m));
  EXPECT_EQ(Text("select logo_path from movies where id = $1", {*id}), "<null>");
}

// Two shows without a number stay two rows although their titles are equal. A show with a number
// is matched by it, and the update changes its title but not its source.
TEST_P(TitlesTest, UpsertShowInsertsWithoutIDAndKeepsSource) {
  std::string a = NewShow(std::nullopt, "Local");
  std::string b = NewShow(std::nullopt, "Local");
  EXPECT_NE(a, b);
  int64_t n = 0;
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select count(*) from shows")->Scan({&n}));
  EXPECT_EQ(n, 2);

  std::string c = NewShow(1399, "Thrones");
  // The source is planted with SQL so that it differs from the agent the helper sends. If the
  // upsert wrote the source again on update, "guide" would be lost.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update shows set source = 'guide' where id = $1", {c}));
  EXPECT_EQ(NewShow(1399, "Thrones 2"), c);
  auto got = S().GetShow(Ctx(), c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->source, "guide");
  EXPECT_EQ(got->title, "Thrones 2");
  EXPECT_EQ(got->tmdb_id, 1399);
  auto fresh = S().GetShow(Ctx(), a);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->source, "tmdb");
  EXPECT_FALSE(fresh->tmdb_id);
}

// The id is well formed but belongs to no row, so the lookup itself comes up empty, not the
// parsing of the id. Two conventions are pinned here: the getters of a movie, show or episode fail
// with ErrNotFound, while lookups by number succeed with an empty id and GetSeason succeeds with
// an empty optional. Callers must test for each accordingly.
TEST_P(TitlesTest, GettersReportNotFound) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  auto m = S().GetMovie(Ctx(), unknown);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrNotFound));
  auto sh = S().GetShow(Ctx(), unknown);
  ASSERT_FALSE(sh);
  EXPECT_TRUE(base::Is(sh.error(), ErrNotFound));
  auto e = S().GetEpisode(Ctx(), unknown);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrNotFound));
  auto by_tmdb = S().MovieByTMDB(Ctx(), 42);
  ASSERT_TRUE(by_tmdb);
  EXPECT_EQ(*by_tmdb, "");
  auto by_numbers = S().EpisodeByNumbers(Ctx(), 42, 1, 1);
  ASSERT_TRUE(by_numbers);
  EXPECT_EQ(*by_numbers, "");
  auto season = S().GetSeason(Ctx(), unknown, 1);
  ASSERT_TRUE(season);
  EXPECT_FALSE(*season);
}

// One show with specials, two regular seasons, a retired file and two extras serves for the whole
// set of listings. The lists differ in order and in whether an episode needs a live file, and
// those differences are what is checked.
TEST_P(TitlesTest, SeasonsEpisodesAndFileLists) {
  std::string show = NewShow(100, "Show");
  std::string s0 = NewSeason(show, 0);
  std::string s1 = NewSeason(show, 1);
  std::string s2 = NewSeason(show, 2);
  std::string sp = NewEpisode(show, s0, 0, 1, "2020-05-01");
  std::string e11 = NewEpisode(show, s1, 1, 1, "2020-05-01");
  std::string e12 = NewEpisode(show, s1, 1, 2);
  std::string e21 = NewEpisode(show, s2, 2, 1);
  AddFile("S/sp.mkv", "episode", 10, {}, show, sp);
  AddFile("S/e11.mkv", "episode", 30, {}, show, e11);
  AddFile("S/e11b.mkv", "episode", 50, {}, show, e11);
  AddFile("S/e12.mkv", "episode", 20, {}, show, e12);
  // This is the only file of season 2. Because it is retired, season 2 drops out of ShowSeasons
  // and its episode out of ShowEpisodes, though both rows remain and can still be found by number.
  AddFile("S/e21.mkv", "episode", 20, {}, show, e21, std::nullopt, /*retired=*/true);
  AddFile("S/trailer.mkv", "extra", 5, {}, show, {}, std::nullopt, false, "trailers");
  AddFile("S/behind.mkv", "extra", 5, {}, show, {}, std::nullopt, false, "featurettes");

  auto seasons = S().ShowSeasons(Ctx(), show, "desc");
  ASSERT_TRUE(seasons) << seasons.error().Message();
  std::vector<int> numbers;
  for (const auto& x : *seasons) numbers.push_back(x.season_number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 0}));
  // The direction is matched in lower case only: "desc" gave 1, 0, but "DESC" gives 0, 1, the
  // ascending order.
  seasons = S().ShowSeasons(Ctx(), show, "DESC");
  ASSERT_TRUE(seasons);
  numbers.clear();
  for (const auto& x : *seasons) numbers.push_back(x.season_number);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1}));

  auto eps = S().SeasonEpisodes(Ctx(), show, 1, "desc");
  ASSERT_TRUE(eps) << eps.error().Message();
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[0].id, e12);
  EXPECT_EQ((*eps)[1].id, e11);

  auto files = S().SeasonFiles(Ctx(), show, 1);
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // Episodes come in order, and within one episode the larger file comes first: 50 before 30 for
  // episode 1, then the 20 of episode 2. The special belongs to season 0 and the extras to no
  // episode, so none of them appears.
  EXPECT_EQ(paths, (std::vector<std::string>{"S/e11b.mkv", "S/e11.mkv", "S/e12.mkv"}));

  auto extras = S().Extras(Ctx(), "show_id", show);
  ASSERT_TRUE(extras) << extras.error().Message();
  paths.clear();
  for (const auto& f : *extras) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"S/behind.mkv", "S/trailer.mkv"}));
  // The second argument names a column, so it is checked before use. A column that exists on files
  // but does not hold extras is refused by name.
  auto bad = S().Extras(Ctx(), "episode_id", show);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid extras column \"episode_id\"");

  // A day shared by a special and a regular episode finds the special.
  auto aired = S().FindEpisodeByAirDate(Ctx(), show, "2020-05-01");
  ASSERT_TRUE(aired) << aired.error().Message();
  ASSERT_TRUE(*aired);
  EXPECT_EQ((*aired)->id, sp);
  EXPECT_EQ((*aired)->air_date, "2020-05-01");

  auto found = S().FindEpisode(Ctx(), show, 1, 2);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, e12);
  // This lookup takes the show's film database number, 100, and not its row id. It finds the
  // episode even though its only file is retired.
  auto by_numbers = S().EpisodeByNumbers(Ctx(), 100, 2, 1);
  ASSERT_TRUE(by_numbers);
  EXPECT_EQ(*by_numbers, e21);

  auto all = S().ShowEpisodes(Ctx(), show);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.id);
  // Specials go last here, after the regular seasons, unlike the ascending season list above,
  // which starts with season 0.
  EXPECT_EQ(ids, (std::vector<std::string>{e11, e12, sp}));
  auto show_files = S().ShowFiles(Ctx(), show);
  ASSERT_TRUE(show_files);
  // The four are the special, the two files of episode 1 and the file of episode 2. The retired
  // file and the two extras do not count.
  EXPECT_EQ(show_files->size(), 4u);

  auto regular = S().ItemSeasons(Ctx(), "show", show);
  ASSERT_TRUE(regular);
  // For a show the specials are left out, but season 2 is kept although it has no live file. For
  // an episode the answer is the one season it belongs to.
  EXPECT_EQ(*regular, (std::vector<std::string>{s1, s2}));
  auto of_episode = S().ItemSeasons(Ctx(), "episode", e12);
  ASSERT_TRUE(of_episode);
  EXPECT_EQ(*of_episode, std::vector<std::string>{s1});
}

// S01E01-E02: one file listed and played under both of its episodes.
TEST_P(TitlesTest, AFileOfTwoEpisodesIsListedUnderEachAndKeepsEachResumePoint) {
  std::string show = NewShow(100, "Show");
  std::string s1 = NewSeason(show, 1);
  std::string e1 = NewEpisode(show, s1, 1, 1);
  std::string e2 = NewEpisode(show, s1, 1, 2);
  std::string e3 = NewEpisode(show, s1, 1, 3);
  // The file starts with its show but no episode. SetMatch below gives it both, so the links under
  // test are made by the repository and not by the helper.
  std::string both = AddFile("S/Show - S01E01-E02.mkv", "episode", 40, {}, show, {});
  AddFile("S/Show - S01E03.mkv", "episode", 20, {}, show, e3);
  Files files = Repo<Files>();
  // The first episode goes on the match itself and further ones in more_episode_ids. A plain read
  // of the file then reports the first, e1.
  MatchResult m{.show_id = show, .episode_id = e1, .status = "matched"};
  m.more_episode_ids = {e2};
  ASSERT_TRUE(files.SetMatch(Ctx(), both, m));

  // Reads the season again at each call, so it can be compared after every change to the match. It
  // returns a value, hence EXPECT and the explicit check before the result is used.
  auto listed = [&] {
    std::vector<std::string> ids;
    auto eps = S().SeasonEpisodes(Ctx(), show, 1, "asc");
    EXPECT_TRUE(eps) << eps.error().Message();
    if (eps) {
      for (const auto& e : *eps) ids.push_back(e.id);
    }
    return ids;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{e1, e2, e3}));
  auto all = S().ShowEpisodes(Ctx(), show);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].id, e2);

  // Each episode finds the file, as its own episode.
  for (bool season : {true, false}) {
    SCOPED_TRACE(season ? "season files" : "series files");
    auto got = season ? S().SeasonFiles(Ctx(), show, 1) : S().ShowFiles(Ctx(), show);
    ASSERT_TRUE(got) << got.error().Message();
    // Two files give three rows, because the shared file is returned once for each episode it
    // holds, with episode_id set to that episode. Keyed by episode, the map shows the same file id
    // under e1 and e2.
    std::map<std::string, std::string> file_of;
    for (const auto& f : *got) file_of[f.episode_id.value_or("")] = f.id;
    EXPECT_EQ(got->size(), 3u);
    EXPECT_EQ(file_of[e1], both);
    EXPECT_EQ(file_of[e2], both);
  }

  // Played as episode 2 it keeps episode 2's resume point, not episode 1's.
  auto file = files.GetFile(Ctx(), both);
  ASSERT_TRUE(file);
  // AsEpisode changes the record it is given, so it works on a copy. The original keeps standing
  // for the file seen as episode 1.
  MediaFile as_two = *file;
  ASSERT_TRUE(files.AsEpisode(Ctx(), &as_two, e2));
  EXPECT_EQ(as_two.episode_id, e2);
  Progress progress = Repo<Progress>();
  // SaveProgress needs a user, and the test database already holds one.
  const std::string user = Text("select id::text from users limit 1", {});
  ASSERT_TRUE(progress.SaveProgress(Ctx(), user, 120, 1200, as_two));
  auto second = progress.FileProgress(Ctx(), user, as_two);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->position_s, 120);
  // The same user and the same file, but seen as episode 1: nothing is found, so a resume point
  // depends on the episode as well as on the file.
  auto first = progress.FileProgress(Ctx(), user, *file);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // The whole series marked watched: episode 2 too, at its file.
  ASSERT_TRUE(progress.SetShowWatched(Ctx(), user, show, true));
  auto marked = progress.FileProgress(Ctx(), user, as_two);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->completed);
  EXPECT_EQ((*marked)->file_id, both);

  // Asking for an episode the file does not hold finds nothing and leaves the file as it was.
  for (const std::string& other : {e3, std::string("not-an-id"), show}) {
    SCOPED_TRACE(other);
    MediaFile f = *file;
    auto st = files.AsEpisode(Ctx(), &f, other);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << st.error().Message();
    EXPECT_EQ(f.episode_id, e1);
  }
  // An episode's main file, as the importer of watch history finds it.
  for (const std::string& e : {e1, e2}) {
    auto primary = files.PrimaryFile(Ctx(), "episode_id", e);
    ASSERT_TRUE(primary && *primary) << e;
    EXPECT_EQ((*primary)->id, both);
    EXPECT_EQ((*primary)->episode_id, e);
  }
  // An empty id asks for no particular episode and is accepted, as is the episode the file already
  // stands for. Either way episode_id stays e1.
  MediaFile own = *file;
  EXPECT_TRUE(files.AsEpisode(Ctx(), &own, ""));
  EXPECT_TRUE(files.AsEpisode(Ctx(), &own, e1));
  EXPECT_EQ(own.episode_id, e1);

  // A rename keeps both; kept as listed it keeps both; matched again as one episode it has one.
  ASSERT_TRUE(files.MoveFile(Ctx(), "L:S/Show - S01E01-E02.mkv", "L:S/Renamed S01E01-E02.mkv",
                             "S/Renamed S01E01-E02.mkv", false));
  EXPECT_EQ(listed(), (std::vector<std::string>{e1, e2, e3}));
  MatchResult kept{.show_id = show, .episode_id = e1, .status = "matched"};
  // A match without more_episode_ids would drop the second episode. The flag tells SetMatch to
  // leave the further episodes as they are.
  kept.keep_more_episodes = true;
  ASSERT_TRUE(files.SetMatch(Ctx(), both, kept));
  EXPECT_EQ(listed(), (std::vector<std::string>{e1, e2, e3}));
  // The same match without the flag: the empty list now counts, e2 loses its file and so
  // disappears from the season's list.
  ASSERT_TRUE(files.SetMatch(Ctx(), both,
                             MatchResult{.show_id = show, .episode_id = e1, .status = "matched"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{e1, e3}));

  // A file gone from its library leaves both of its episodes without a file.
  ASSERT_TRUE(files.SetMatch(Ctx(), both, m));
  EXPECT_EQ(listed(), (std::vector<std::string>{e1, e2, e3}));
  auto gone =
      GetPool().Exec(Ctx(), "update media_files set retired_at = now() where id = $1", {both});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(listed(), std::vector<std::string>{e3});
  auto seasons = S().ShowSeasons(Ctx(), show, "asc");
  ASSERT_TRUE(seasons);
  // Season 1 is still listed because episode 3 has a live file of its own.
  EXPECT_EQ(seasons->size(), 1u);
}

// Editing a field adds its name to the title's locked list, and writers then skip it. Follows that
// list as it grows, takes repeated edits and is emptied again.
TEST_P(TitlesTest, EditsLockFieldsAndUnlockRemovesThem) {
  std::string movie = NewMovie(1, "A");
  // One lock is planted beforehand, so the edit has to merge with what is there instead of
  // replacing it. The list read back is sorted, and title appears once although it is edited
  // twice.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update movies set locked = '{genres}' where id = $1", {movie}));
  ASSERT_TRUE(S().EditMetadata(Ctx(), "movie", movie,
                               {{"year", db::Value(2001)},
                                {"title", db::Value("B")},
                                {"release_date", db::Value("2001-02-03")}}))
      << "edit";
  ASSERT_TRUE(S().EditMetadata(Ctx(), "movie", movie, {{"title", db::Value("C")}}));
  auto locked = S().Locked(Ctx(), "movie", movie);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_EQ(*locked, (std::vector<std::string>{"genres", "release_date", "title", "year"}));
  auto m = S().GetMovie(Ctx(), movie);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->title, "C");
  EXPECT_EQ(m->year, 2001);
  EXPECT_EQ(m->release_date, "2001-02-03");

  // Episodes have no update time; their edits still lock.
  std::string show = NewShow(5, "S");
  std::string ep = NewEpisode(show, NewSeason(show, 1), 1, 1);
  // Setting a field to null is an edit like any other and locks it. That is why the upsert below,
  // which offers "2010-01-01", must leave the air date empty.
  ASSERT_TRUE(S().EditMetadata(Ctx(), "episode", ep,
                               {{"title", db::Value("Pilot")}, {"air_date", db::Value()}}));
  auto ep_locked = S().Locked(Ctx(), "episode", ep);
  ASSERT_TRUE(ep_locked);
  EXPECT_EQ(*ep_locked, (std::vector<std::string>{"air_date", "title"}));
  // Writers leave edited fields alone.
  Episode again;
  again.show_id = show;
  // The season was created inline and its id not kept, so it is looked up from the episode. The
  // upsert needs the same show, season and numbers to reach the existing episode.
  again.season_id = *S().ItemSeasons(Ctx(), "episode", ep)->begin();
  again.season_number = 1;
  again.episode_number = 1;
  again.title = "Agent title";
  again.air_date = "2010-01-01";
  again.overview = "agent overview";
  ASSERT_TRUE(S().UpsertEpisode(Ctx(), again));
  auto e = S().GetEpisode(Ctx(), ep);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Pilot");
  EXPECT_FALSE(e->air_date);
  // The overview was never edited, so it does take the agent's text. This shows that the upsert
  // reached the row and that locks work per field.
  EXPECT_EQ(e->overview, "agent overview");

  ASSERT_TRUE(S().Unlock(Ctx(), "movie", movie, {"title", "genres"}));
  locked = S().Locked(Ctx(), "movie", movie);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, (std::vector<std::string>{"release_date", "year"}));
  // An empty list of names unlocks everything. It does not mean that nothing is to be unlocked.
  ASSERT_TRUE(S().Unlock(Ctx(), "movie", movie, {}));
  locked = S().Locked(Ctx(), "movie", movie);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->empty());
  // A title with nothing locked gets exactly the edited names, and removing from nothing is {}.
  ASSERT_TRUE(S().Unlock(Ctx(), "movie", movie, {"title"}));
  EXPECT_EQ(Text("select locked::text from movies where id = $1", {movie}), "{}");
  ASSERT_TRUE(S().EditMetadata(Ctx(), "movie", movie, {{"tagline", db::Value("t")}}));
  EXPECT_EQ(*S().Locked(Ctx(), "movie", movie), std::vector<std::string>{"tagline"});
}

// Checks which error each bad edit, unlock or lookup ends in. ErrUnknownField stands for a wrong
// kind or a field that kind lacks, ErrNotFound for an item that does not exist.
TEST_P(TitlesTest, EditAndLockFailures) {
  std::string show = NewShow(7, "S");
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  // A null message means that only the kind of error is checked and its text is left open.
  struct Case {
    const char* name;
    base::Status got;
    const base::Sentinel* want;
    const char* message;
  };
  // The calls run while this array is being built, in the order written. The loop afterwards only
  // looks at their results.
  Case cases[] = {
      {"field of another kind", S().EditMetadata(Ctx(), "show", show, {{"tagline", "x"}}),
       &ErrUnknownField, "unknown field: tagline cannot be edited on a show"},
      {"unknown kind", S().EditMetadata(Ctx(), "season", show, {{"title", "x"}}), &ErrUnknownField,
       "unknown field: item kind \"season\""},
      {"unlock unknown kind", S().Unlock(Ctx(), "person", show, {}), &ErrUnknownField, nullptr},
      {"edit unknown item", S().EditMetadata(Ctx(), "movie", unknown, {{"title", "x"}}),
       &ErrNotFound, "not found"},
      {"unlock unknown item", S().Unlock(Ctx(), "show", unknown, {"title"}), &ErrNotFound, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::Is(c.got.error(), *c.want)) << c.name << ": " << c.got.error().Message();
    if (c.message) {
      EXPECT_EQ(c.got.error().Message(), c.message) << c.name;
    }
  }
  // The failed edits must have left the show's title alone.
  EXPECT_EQ(Text("select title from shows where id = $1", {show}), "S");
  auto season = S().Locked(Ctx(), "season", show);
  ASSERT_FALSE(season);
  EXPECT_TRUE(base::Is(season.error(), ErrUnknownField));
  auto missing = S().Locked(Ctx(), "movie", unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  // An edit with no fields succeeds even for an id that does not exist, as there is nothing to
  // write.
  EXPECT_TRUE(S().EditMetadata(Ctx(), "movie", unknown, {}));
  auto files = S().ItemFiles(Ctx(), "season", show);
  ASSERT_FALSE(files);
  EXPECT_TRUE(base::Is(files.error(), ErrUnknownField));
}

// Covers the lookups that take a batch of ids or paths and name the title behind each. Entries
// that cannot be resolved are left out of the answer and do not fail the batch.
TEST_P(TitlesTest, ReferencesOfFilesSeasonsAndPaths) {
  std::string movie = NewMovie(9, "M");
  std::string show = NewShow(10, "S");
  std::string season = NewSeason(show, 3);
  std::string ep = NewEpisode(show, season, 3, 4);
  std::string fm = AddFile("M/m.mkv", "movie", 1, movie, {}, {});
  std::string fe = AddFile("S/e.mkv", "episode", 1, {}, show, ep);
  std::string fs = AddFile("S/x.mkv", "extra", 1, {}, show, {});
  std::string fu = AddFile("U/u.mkv", "movie", 1, {}, {}, {});
  std::string upper = fm;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Five go in and three come out: the file without a title and the malformed id are dropped. An
  // episode's reference also carries its show and season number, here 3, while an extra resolves
  // to the show it hangs on.
  auto items = S().FileItems(Ctx(), {fm, fe, fs, fu, "not-a-uuid"});
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[fm], (ItemRef{"movie", movie, "", std::nullopt}));
  EXPECT_EQ((*items)[fe], (ItemRef{"episode", ep, show, 3}));
  EXPECT_EQ((*items)[fs], (ItemRef{"show", show, "", std::nullopt}));
  // With nothing but malformed ids the answer is an empty map and still a success.
  auto none = S().FileItems(Ctx(), {"x"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto seasons = S().SeasonItems(Ctx(), {season, "nope"});
  ASSERT_TRUE(seasons) << seasons.error().Message();
  ASSERT_EQ(seasons->size(), 1u);
  EXPECT_EQ((*seasons)[season], (ItemRef{"season", season, show, 3}));

  auto paths = S().PathItems(Ctx(), {"M/m.mkv", "S/e.mkv", "U/u.mkv", "gone"});
  ASSERT_TRUE(paths) << paths.error().Message();
  // The unmatched file and the path no file has are both left out, which leaves two of four.
  EXPECT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)["S/e.mkv"].kind, "episode");

  // The ids are passed with the episode's file first, yet the movie's file comes back first.
  // Callers must not pair the results with their input by position.
  auto by_id = S().FilesByID(Ctx(), {fe, fm});
  ASSERT_TRUE(by_id) << by_id.error().Message();
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_EQ((*by_id)[0].id, fm);

  ASSERT_TRUE(S().PinFiles(Ctx(), {fu}, 603));
  EXPECT_EQ(Text("select pinned_tmdb_id::text from media_files where id = $1", {fu}), "603");
  // Passing nullopt takes the pin off again, so the column returns to null and not to 0.
  ASSERT_TRUE(S().PinFiles(Ctx(), {fu}, std::nullopt));
  EXPECT_EQ(Text("select pinned_tmdb_id::text from media_files where id = $1", {fu}), "<null>");
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set probe_error = 'x' where id = $1", {fu}));
  ASSERT_TRUE(S().ResetProbe(Ctx(), {fu}));
  EXPECT_EQ(Text("select probe_error from media_files where id = $1", {fu}), "<null>");

  // The file has not been analysed. AnalysisFor still gives one entry for it, with the status
  // unset, whereas GetAnalysis reports the absent row as an empty optional.
  auto analysis = S().AnalysisFor(Ctx(), {fe});
  ASSERT_TRUE(analysis) << analysis.error().Message();
  ASSERT_EQ(analysis->size(), 1u);
  EXPECT_EQ((*analysis)[0].file_id, fe);
  EXPECT_FALSE((*analysis)[0].preview_status);
  auto row = S().GetAnalysis(Ctx(), fe);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_FALSE(*row);
}

// A plain test, as EditionList works on a map of counts and needs no database. More files come
// first, so Extended with 2 precedes Standard with 1; on a tie Standard leads, and other labels
// follow alphabetically. A title with nothing but unlabelled files gives an empty list, because
// there is no choice to offer.
TEST(EditionList, SortsByFilesThenStandardThenLabel) {
  struct Case {
    std::map<std::string, int64_t> counts;
    std::vector<EditionOption> want;
  };
  Case cases[] = {
      {{{"", 2}}, {}},
      {{{"", 1}, {"Extended", 2}}, {{"Extended", "Extended", 2}, {"", "Standard", 1}}},
      {{{"Theatrical", 1}, {"", 1}}, {{"", "Standard", 1}, {"Theatrical", "Theatrical", 1}}},
      {{{"Unrated", 1}, {"Director's Cut", 1}},
       {{"Director's Cut", "Director's Cut", 1}, {"Unrated", "Unrated", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(EditionList(c.counts), c.want);
  // The empty key stands for Standard and is found like any other. Labels are compared with their
  // case, so "extended" does not match "Extended".
  EXPECT_TRUE(HasEdition(cases[1].want, ""));
  EXPECT_FALSE(HasEdition(cases[1].want, "extended"));
}

// Takes editions from the files of a movie and of a show, then to the labels shown with progress
// and the choice a user saves.
TEST_P(TitlesTest, EditionsOfMoviesAndShows) {
  std::string movie = NewMovie(20, "M");
  std::string m1 = AddFile("M/a.mkv", "movie", 1, movie, {}, {});
  AddFile("M/b.mkv", "movie", 1, movie, {}, {});
  auto list = S().MovieEditions(Ctx(), movie);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  std::string m3 = AddFile("M/c.mkv", "movie", 1, movie, {}, {}, "Extended");
  AddFile("M/d.mkv", "movie", 1, movie, {}, {}, "Extended");
  AddFile("M/e.mkv", "movie", 1, movie, {}, {}, "Gone", /*retired=*/true);
  // With the first file deleted, one unlabelled and two Extended files remain, which gives 2 and
  // 1. The "Gone" edition has only a retired file and is not offered.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from media_files where id = $1", {m1}));
  list = S().MovieEditions(Ctx(), movie);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<EditionOption>{{"Extended", "Extended", 2}, {"", "Standard", 1}}));

  std::string show = NewShow(21, "S");
  std::string season = NewSeason(show, 1);
  std::string e1 = NewEpisode(show, season, 1, 1);
  std::string e2 = NewEpisode(show, season, 1, 2);
  std::string f1 = AddFile("S/e1.mkv", "episode", 1, {}, show, e1);
  AddFile("S/e1x.mkv", "episode", 1, {}, show, e1, "Extended");
  std::string f2 = AddFile("S/e2.mkv", "episode", 1, {}, show, e2);
  list = S().ShowEditions(Ctx(), show);
  ASSERT_TRUE(list) << list.error().Message();
  // Two unlabelled files, one per episode, still count as 1, so a show's count is not the sum over
  // its episodes. The counts are then equal and Standard comes first.
  EXPECT_EQ(*list, (std::vector<EditionOption>{{"", "Standard", 1}, {"Extended", "Extended", 1}}));

  MediaFile file;
  file.kind = "episode";
  file.show_id = show;
  auto title = S().TitleEditions(Ctx(), file);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->kind, "show");
  EXPECT_EQ(title->id, show);
  EXPECT_EQ(title->editions.size(), 2u);
  // An extra has no editions of its own, so the result is a success with an empty kind, even
  // though show_id is still set.
  file.kind = "extra";
  title = S().TitleEditions(Ctx(), file);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->kind, "");

  std::string single = NewMovie(22, "Single");
  std::string fs = AddFile("X/x.mkv", "movie", 1, single, {}, {});
  // Labels are given only where the title has a choice. The second episode has just one file but
  // its show has two editions, so it is labelled Standard; the single movie and the malformed id
  // are missing from the map.
  auto labels = S().ProgressEditions(Ctx(), {m3, f1, f2, fs, "junk"});
  ASSERT_TRUE(labels) << labels.error().Message();
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{
                         {m3, "Extended"}, {f1, "Standard"}, {f2, "Standard"}}));
  auto empty = S().ProgressEditions(Ctx(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::string user = Text("select id::text from users", {});
  auto none = S().UserEdition(Ctx(), user, movie);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  // Both calls use the same title id, so the second replaces the first, its kind included. An
  // empty string is a real choice, Standard, and differs from the empty optional of a user who has
  // not chosen.
  ASSERT_TRUE(S().SetUserEdition(Ctx(), user, "movie", movie, "Extended"));
  ASSERT_TRUE(S().SetUserEdition(Ctx(), user, "show", movie, ""));
  auto chosen = S().UserEdition(Ctx(), user, movie);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "");
  EXPECT_EQ(Text("select kind from user_editions where title_id = $1", {movie}), "show");
}

// googletest runs TEST_P bodies only for a suite that is instantiated, so the fixture has to be
// named here. The plain EditionList test does not depend on it.
KAVRIN_STORE_ENGINES(TitlesTest);

}  // namespace
}  // namespace kavrin::store

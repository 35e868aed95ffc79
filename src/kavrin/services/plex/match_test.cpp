/*
 * Checks title keys, path matching and the matcher's id and title rules against small tables held
 * in memory. The path tests fill a PathIndex with literal stored paths and compare the id of the
 * file found. The matcher tests pass one Tables object as both catalogue and film database, so no
 * store or network is needed, and its counters show which answers came from the matcher's own
 * memory. In the id test one matcher lives through all the steps and the counters add up, so the
 * order of its calls matters.
 */
#include "kavrin/services/plex/match.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kavrin::plex {
namespace {

const base::Context kMatchCtx = base::Context::Background();

TEST(MatchTest, NormalTitles) {
  // The near misses mark the limits of the tag: "(U)" is too short, "(20190)" has five digits, and
  // "(UK)" before "Returns" is not at the end, so their text stays in the key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Night Train (UK)", "nighttrain"},
      {"night-train", "nighttrain"},
      {"Blue Hour: Part 2 (2019)", "bluehourpart2"},
      {"Night Train (UK) Returns", "nighttrainukreturns"},
      {"Night Train (U)", "nighttrainu"},
      {"Night Train (20190)", "nighttrain20190"},
      {"Ça Va (FR) ", "çava"},
      {"Ünïcode ½", "ünïcode"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(NormalTitle(title), want) << title;
}

TEST(MatchTest, PathsByTheirLongestCommonTail) {
  // Stored paths are relative to the media root, so they keep the local folders above the
  // libraries; Plex's paths have their own.
  PathIndex index({
      {"srv/media/Films/Night Train/Night Train.mkv", {.id = "a"}},
      {"Night Train.mkv", {.id = "b"}},
      {"srv/media/Series/Show/Season 1/S01E01.mkv", {.id = "c"}},
      {"srv/media/Films/Blue/Blue.mkv", {.id = "d"}},
      {"srv/old/Films/Blue/Blue.mkv", {.id = "e"}},
      {"srv/media/Films/Red.mkv", {.id = "f"}},
  });
  struct Case {
    std::vector<std::string> paths;
    std::string want;     // "" for none
    std::string failure;  // when none
  };
  // File "a" needs 2 parts and "b", stored without a folder, needs 1. The D: path shares 3 parts
  // with "a" and 1 with "b", so "a" wins; "/other/Night Train.mkv" shares 1 with each, which is
  // enough for "b" alone. The two Blue files tie at 3 parts under "/mnt", but "/old" gives "e" a
  // fourth.
  const std::vector<Case> cases = {
      {{"/volume1/media/Films/Night Train/Night Train.mkv"}, "a", ""},
      {{R"(D:\Films\Night Train\Night Train.mkv)"}, "a", ""},
      {{R"(\\nas\share\Night Train\Night Train.mkv)"}, "a", ""},
      {{"/other/Night Train.mkv"}, "b", ""},  // the whole stored path
      {{"/x//Show/./Season 1/extra/../S01E01.mkv"}, "c", ""},
      {{"/nothing/here.mkv", "/tv/Show/Season 1/S01E01.mkv"}, "c", ""},
      {{"/mnt/Films/Red.mkv"}, "f", ""},
      {{"/mnt/Movies/Red.mkv"}, "", R"(the files here named "Red.mkv" are in other folders)"},
      {{"/mnt/Films/Blue/Blue.mkv"}, "", R"(several files here end in "Films/Blue/Blue.mkv")"},
      {{"/old/Films/Blue/Blue.mkv"}, "e", ""},  // the longer tail decides
      {{"/nothing/here.mkv"}, "", R"(no file here is named "here.mkv")"},
      {{}, "", "Plex gave no file path"},
  };
  for (const Case& c : cases) {
    auto got = index.Find(c.paths);
    const std::string name = c.paths.empty() ? "" : c.paths.back();
    EXPECT_EQ(got.file ? got.file->id : "", c.want) << name;
    // Also compared when a file is found, where the text must be empty.
    EXPECT_EQ(got.failure, c.failure) << name;
  }
}

// A match reaches the title's own folder: two series with the same season and episode names, and
// two films with the same extras, never take each other's history, from a NAS or a Windows path.
TEST(MatchTest, PathsMatchOnlyWithTheTitlesOwnFolder) {
  PathIndex index({
      {"TV/Show B/Season 01/S01E01.mkv", {.id = "b1"}},
      {"TV/Show C/S01E02.mkv", {.id = "c2"}},
      {"Films/Film A (2001)/Extras/trailer.mkv", {.id = "fa"}},
      {"Films/Film B (2002)/Featurettes/trailer.mkv", {.id = "fb"}},
      {"Films/Film B (2002)/Disc 1/Film B.mkv", {.id = "fb1"}},
  });
  struct Case {
    std::string path;
    std::string want;  // "" for none
  };
  // Show A shares "Season 01/S01E01.mkv" with Show B, 2 parts where 3 are needed, so it finds
  // nothing. Parts above the title's folder may differ, which is why "tv" against "TV" and "films"
  // against "Films" do no harm although parts are compared with their letter case.
  const Case cases[] = {
      {"/volume1/tv/Show A/Season 01/S01E01.mkv", ""},
      {R"(E:\TV\Show A\Season 01\S01E01.mkv)", ""},
      {"/volume1/tv/Show B/Season 01/S01E01.mkv", "b1"},
      {R"(E:\TV\Show B\Season 01\S01E01.mkv)", "b1"},
      {"/share/Series/Show C/S01E02.mkv", "c2"},
      {"/share/Series/Show A/S01E02.mkv", ""},
      {"/volume1/films/Film C (2003)/Extras/trailer.mkv", ""},
      {"/volume1/films/Film A (2001)/Extras/trailer.mkv", "fa"},
      {R"(\\nas\films\Film B (2002)\Featurettes\trailer.mkv)", "fb"},
      {"/volume1/films/Film B (2002)/Disc 1/Film B.mkv", "fb1"},
      {"/volume1/films/Other Film/Disc 1/Film B.mkv", ""},
  };
  for (const Case& c : cases) {
    auto got = index.Find({c.path});
    EXPECT_EQ(got.file ? got.file->id : "", c.want) << c.path;
    if (c.want.empty()) EXPECT_FALSE(got.failure.empty()) << c.path;
  }
}

// Catalogue look-ups from tables, counting the film-database questions.
class Tables final : public Lookup, public Finder {
 public:
  std::map<int64_t, std::string> movies, episodes;
  // Keyed by the series' TMDB id, season and episode.
  std::map<std::tuple<int64_t, int, int>, std::string> numbers;
  std::vector<store::TitleRef> movie_titles, show_titles;
  std::map<std::string, Found> imdb;
  std::map<int64_t, int64_t> tvdb;
  int imdb_asked = 0, tvdb_asked = 0;

  base::Result<std::string> EpisodeByNumbers(const base::Context&, int64_t show, int season,
                                             int episode) override {
    auto it = numbers.find({show, season, episode});
    return it == numbers.end() ? "" : it->second;
  }
  base::Result<std::string> EpisodeByTMDB(const base::Context&, int64_t tmdb) override {
    // Checked with contains first, because operator[] would add an empty entry for an unknown id.
    return episodes.contains(tmdb) ? episodes[tmdb] : "";
  }
  base::Result<std::string> MovieByTMDB(const base::Context&, int64_t tmdb) override {
    return movies.contains(tmdb) ? movies[tmdb] : "";
  }
  base::Result<std::optional<store::MediaFile>> PrimaryFile(const base::Context&,
                                                            std::string_view column,
                                                            std::string_view id) override {
    // Gives a file for whatever is asked and builds its id from the arguments, so "movie_id:m603"
    // shows both the column and the catalogue id the matcher passed.
    return store::MediaFile{.id = std::string(column) + ":" + std::string(id)};
  }
  base::Result<std::vector<store::TitleRef>> TitleRefs(const base::Context&,
                                                       std::string_view table) override {
    return table == "movies" ? movie_titles : show_titles;
  }
  base::Result<Found> FindByIMDB(const base::Context&, std::string_view id) override {
    // Counted before the look-up, so failed questions count too.
    ++imdb_asked;
    auto it = imdb.find(std::string(id));
    // An id missing from the table acts as a failed request, whereas FindShowByTVDB answers 0
    // without an error; the two together cover both ways of not finding an id.
    if (it == imdb.end()) return base::Errorf("film database down");
    return it->second;
  }
  base::Result<int64_t> FindShowByTVDB(const base::Context&, int64_t id) override {
    ++tvdb_asked;
    return tvdb.contains(id) ? tvdb[id] : 0;
  }
};

std::string FileOf(const Matcher::Found& f) { return f.file ? f.file->id : ""; }

TEST(MatchTest, FilmsAndEpisodesByTheirIDs) {
  Tables t;
  t.movies = {{603, "m603"}, {604, "m604"}};
  t.imdb = {{"tt0133093", {.movie = 603}}, {"tt0944947", {.tv = 1399}}};
  t.tvdb = {};
  t.numbers = {{{1399, 0, 3}, "special"}, {{1399, 1, 1}, "pilot"}};
  t.episodes = {{63056, "ep-own"}};
  // The path index is empty, so a file can come from the id rules alone.
  Matcher m(&t, &t, {});
  Item by_imdb{.type = "movie", .guids = {"imdb://tt0133093"}};
  EXPECT_EQ(FileOf(m.File(kMatchCtx, by_imdb)), "movie_id:m603");
  EXPECT_EQ(FileOf(m.File(kMatchCtx, by_imdb)), "movie_id:m603");
  EXPECT_EQ(t.imdb_asked, 1);

  EXPECT_EQ(FileOf(m.File(kMatchCtx, {.type = "episode", .guids = {"tmdb://63056"}})),
            "episode_id:ep-own");
  // Through the series: its TVDB id is unknown to the film database, its IMDb id is known; the
  // TVDB id is asked once for both episodes.
  m.Shows()["s"] = IDs{.imdb = "tt0944947", .tvdb = 121361};
  Item special{.type = "episode", .grandparent_rating_key = "s", .parent_index = 0, .index = 3};
  Item pilot{.type = "episode", .grandparent_rating_key = "s", .parent_index = 1, .index = 1};
  Item zero{.type = "episode", .grandparent_rating_key = "s", .parent_index = 1, .index = 0};
  // The first episode asks for TVDB 121361, gets 0, then asks for the IMDb id and gets series
  // 1399; season 0, episode 3 is "special". The pilot reuses both stored answers.
  EXPECT_EQ(FileOf(m.File(kMatchCtx, special)), "episode_id:special");
  EXPECT_EQ(FileOf(m.File(kMatchCtx, pilot)), "episode_id:pilot");
  // The series is known here, but episode number 0 stops the look-up by numbers.
  EXPECT_EQ(FileOf(m.File(kMatchCtx, zero)), "");
  EXPECT_EQ(t.tvdb_asked, 1);
  // One question for the film and one for the series.
  EXPECT_EQ(t.imdb_asked, 2);
  // A failing film database counts as not found, asked once.
  Item unknown{.type = "movie", .guids = {"imdb://tt9"}};
  EXPECT_EQ(FileOf(m.File(kMatchCtx, unknown)), "");
  EXPECT_EQ(FileOf(m.File(kMatchCtx, unknown)), "");
  EXPECT_EQ(t.imdb_asked, 3);
}

TEST(MatchTest, OrphansByAUniqueTitle) {
  Tables t;
  t.movies = {{1, "train98"}, {2, "train19"}, {3, "hour"}};
  // The first two titles share the key "nighttrain", since the "(2019)" tag is dropped; their year
  // field is what can part them.
  t.movie_titles = {{.tmdb_id = 1, .title = "Night Train", .year = 1998},
                    {.tmdb_id = 2, .title = "Night Train (2019)", .year = 2019},
                    {.tmdb_id = 3, .title = "Blue Hour", .year = std::nullopt}};
  t.show_titles = {{.tmdb_id = 50, .title = "Harbour Days"}};
  t.numbers = {{{50, 2, 4}, "h24"}};
  // Matching by title asks the film database nothing, so a null finder will do.
  Matcher m(&t, nullptr, {});
  Item train{.type = "movie", .title = "night train"};
  EXPECT_EQ(FileOf(m.Orphan(kMatchCtx, 0, train)), "");  // ambiguous
  // The year rules out the 1998 entry and leaves one candidate, TMDB id 2.
  EXPECT_EQ(FileOf(m.Orphan(kMatchCtx, 2019, train)), "movie_id:train19");
  // The catalogue entry has no year, so 2000 does not rule it out.
  EXPECT_EQ(FileOf(m.Orphan(kMatchCtx, 2000, {.type = "movie", .title = "Blue Hour"})),
            "movie_id:hour");
  // Both spellings give the key "harbourdays", which leads to series 50 and its season 2, episode
  // 4.
  EXPECT_EQ(
      FileOf(m.Orphan(
          kMatchCtx, 0,
          {.type = "episode", .grandparent_title = "HARBOUR DAYS", .parent_index = 2, .index = 4})),
      "episode_id:h24");
}

}  // namespace
}  // namespace kavrin::plex

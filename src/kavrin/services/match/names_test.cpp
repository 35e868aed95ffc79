#include "kavrin/services/match/names.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::match {
namespace {

using std::chrono::system_clock;

}  // namespace

void PrintTo(const Parsed& p, std::ostream* os) {
  *os << "{" << testing::PrintToString(p.title) << ", " << p.year << ", " << p.tmdb_id << "}";
}

namespace {

std::optional<system_clock::time_point> Date(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

std::optional<system_clock::time_point> DateTime(int y, unsigned m, unsigned d, int hh, int mm,
                                                 int ss) {
  return *Date(y, m, d) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

struct FilmRow {
  std::string path;
  Parsed want;
  std::string edition;
};

TEST(ParseTest, Films) {
  const std::vector<FilmRow> rows = {
      {"Movies/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264.mkv",
       {"The Matrix", 1999, 0},
       ""},
      {"Movies/Heat.1995.2160p.UHD.Remux.mkv", {"Heat", 1995, 0}, ""},
      {"Movies/2001.A.Space.Odyssey.1968.mkv", {"2001 A Space Odyssey", 1968, 0}, ""},
      {"Movies/1917 (2019)/1917.mkv", {"1917", 2019, 0}, ""},
      {"Movies/Alien {tmdb-101}/alien.director's.cut.mkv", {"Alien", 0, 101}, "Director's Cut"},
      {"Movies/Blade Runner (1982)/Blade Runner {tmdb=202} Final Cut.mkv",
       {"Blade Runner Final Cut", 0, 202},
       "Final Cut"},
      // A folder with a year wins even when it is a collection folder.
      {"Movies/Collection 2020/Heat 1995.mkv", {"Collection", 2020, 0}, ""},
      {"Movies/Movie.Name.Extended.Cut.2010.mkv", {"Movie Name", 2010, 0}, "Extended"},
      // An underscore is part of a word, so a junk token between underscores stays.
      {"Movies/Film_Title_1080p_2010.mkv", {"Film Title 1080p", 2010, 0}, ""},
      {"Movies/Film.Title.(2010).mkv", {"Film Title", 2010, 0}, ""},
      {"Movies/[Group] Film (2010) [1080p].mkv", {"Group] Film", 2010, 0}, ""},
      {"Movies/Amélie (2001)/amelie.mkv", {"Amélie", 2001, 0}, ""},
      {"Movies/Some_Film_Name.mkv", {"Some Film Name", 0, 0}, ""},
      // A year needs at least one character before it.
      {"Movies/2012.mkv", {"2012", 0, 0}, ""},
      {"Movies/Jaws!.mkv", {"Jaws!", 0, 0}, ""},
      {"Movies/The Thing 1982 Remastered/The.Thing.mkv", {"The Thing", 1982, 0}, "Remastered"},
      {"Movies/Film (2010) {edition- Extended Edition }.mkv",
       {"Film", 2010, 0},
       "Extended Edition"},
  };
  for (const FilmRow& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(Parse(row.path), row.want);
    EXPECT_EQ(Edition(row.path), row.edition);
  }
}

TEST(ParseTest, PathShapes) {
  const std::vector<std::pair<std::string, Parsed>> rows = {
      {"", {"", 0, 0}},
      {"Heat (1995).mkv", {"Heat", 1995, 0}},
      {"/Heat (1995).mkv", {"Heat", 1995, 0}},
      // The folder is read after cleaning: "Heat (1995)/x/.." is "Heat (1995)".
      {"Heat (1995)/x/../heat.mkv", {"Heat", 1995, 0}},
      {"Heat (1995)//./heat.mkv", {"Heat", 1995, 0}},
      // A TMDB tag in the file name beats a folder with a year.
      {"Heat (1995)/Heat {tmdb-949}.mkv", {"Heat", 0, 949}},
      // A zero tag is no tag: the name says nothing and is only cleaned.
      {"Movies/Heat {tmdb-0}.mkv", {"Heat {tmdb-0", 0, 0}},
      {"Movies/Heat {tmdb-99999999999999999999999}.mkv",
       {"Heat", 0, std::numeric_limits<int64_t>::max()}},
      // The file name counts when the folder says nothing.
      {"Movies/Heat (1995) {tmdb-949}.mkv", {"Heat", 1995, 949}},
      {"Movies/Heat.1995.mkv", {"Heat", 1995, 0}},
      // A year of another century is no year.
      {"Movies/Metropolis 1827.mkv", {"Metropolis 1827", 0, 0}},
      // A year in parentheses or brackets wins over a bare number earlier in the title.
      {"Movies/Blade Runner 2049 (2017) {imdb-tt1856101}.mkv", {"Blade Runner 2049", 2017, 0}},
      {"Movies/Blade Runner 2049 [2017]/brr.mkv", {"Blade Runner 2049", 2017, 0}},
      {"Movies/Blade.Runner.2049.2017.1080p.mkv", {"Blade Runner", 2049, 0}},
      // An IMDb tag is only dropped from the title.
      {"Movies/Heat {imdb-tt0113277}.mkv", {"Heat", 0, 0}},
      {"Movies/Heat (1995) {IMDB-tt0113277}/heat.mkv", {"Heat", 1995, 0}},
      {"Movies/Heat {imdb-tt0113277} {tmdb-949}.mkv", {"Heat", 0, 949}},
      {"Movies/Future 2199.mkv", {"Future 2199", 0, 0}},
  };
  for (const auto& [path, want] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Parse(path), want);
  }
}

TEST(ParseNameTest, OkFlag) {
  struct Row {
    std::string name;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"Heat (1995)", true},   {"Heat [1995]", true},  {"Heat.1995.1080p", true},
      {"Heat {tmdb-1}", true}, {"{tmdb=7}", true},     {"Heat {tmdb-0}", false},
      {"Heat", false},         {"1995", false},        {"Heat 1995x", false},
      {"Season 1", false},     {"Featurettes", false}, {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseName(row.name).ok, row.ok);
  }
  // A tag alone: the title is the name without its tags.
  EXPECT_EQ(ParseName("{tmdb-5} Heat").parsed, (Parsed{"Heat", 0, 5}));
  EXPECT_EQ(ParseName("{tmdb-5}").parsed, (Parsed{"", 0, 5}));
}

TEST(EditionTest, Rules) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Movies/Film {edition-Director's Cut}/Film.mkv", "Director's Cut"},
      // The first tag anywhere in the path wins over a file's edition words.
      {"Movies/Film {edition-Custom}/Film.Extended.mkv", "Custom"},
      {"Movies/Film {edition-A}/Film {edition-B}.mkv", "A"},
      // The file's edition beats the folder's.
      {"Movies/Film Extended/Film.Theatrical.mkv", "Theatrical"},
      {"Movies/Film IMAX/Film.mkv", "IMAX"},
      // Table order decides inside one name.
      {"Movies/Film.IMAX.Superfan.mkv", "Superfan"},
      {"Movies/Film.Ultimate.Cut.mkv", "Ultimate Edition"},
      {"Movies/Film ULTIMATE_EDITION.mkv", "Ultimate Edition"},
      {"Movies/Film.Directors-Cut.mkv", "Director's Cut"},
      {"Movies/Film.Open.Matte.mkv", "Open Matte"},
      {"Movies/Film.Special.Edition.mkv", "Special Edition"},
      {"Movies/Film.Uncut.mkv", "Uncut"},
      {"Movies/Film.Criterion.mkv", "Criterion"},
      {"Movies/Film.Unrated.mkv", "Unrated"},
      // Only the file and its parent are read.
      {"Extended/Movies/Film.mkv", ""},
      {"Film.Extended.mkv", "Extended"},
      // Words inside other words do not count.
      {"Movies/Uncutting.mkv", ""},
      {"Movies/Film_Extended_x.mkv", ""},
  };
  for (const auto& [path, want] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Edition(path), want);
  }
}

TEST(SortTitleTest, Keys) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"The Matrix", "matrix"},
      {"A Quiet Place", "quiet place"},
      {"THE THING", "thing"},
      {"An American Tail", "american tail"},
      {"Theatre of Blood", "theatre of blood"},
      {"'71", "71"},
      {"The", "the"},
      {"The !!!", "the !!!"},
      {"  The Matrix  ", "matrix"},
      {"The A Team", "a team"},
      {"...And Justice for All", "and justice for all"},
      {"Élan", "élan"},
      {"  !!!  ", "  !!!  "},
      {"", ""},
  };
  for (const auto& [title, want] : rows) {
    SCOPED_TRACE(title);
    EXPECT_EQ(SortTitle(title), want);
  }
}

TEST(CleanTitleTest, Rules) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"...Hello_World!!..", "Hello World!!"},
      {"- Title -", "Title"},
      {"Who?", "Who?"},
      {"Film.1080p.BluRay", "Film"},
      {"Film WEB-DL x264", "Film"},
      {"Film Directors Cut more", "Film"},
      {"Film   with \t spaces", "Film with spaces"},
      {"Hdrama", "Hdrama"},
      {"«Amélie»", "Amélie"},
      {"Film ④", "Film ④"},
      // A Latin-1 byte in its escaped text form reads as a replacement character.
      {"Caf\xEF\x9F\xA9 Noir", "Caf\xEF\xBF\xBD Noir"},
      {"", ""},
      {"._-", ""},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CleanTitle(text), want);
  }
}

struct EpisodeRow {
  std::string path;
  Parsed show;
  int64_t tvdb_id;
  int season, episode, episode_end;
  std::string title;
  std::optional<system_clock::time_point> air_date;
  std::optional<system_clock::time_point> aired_at;
};

TEST(ParseEpisodeTest, Episodes) {
  const std::vector<EpisodeRow> rows = {
      {"TV/Breaking Bad (2008)/Season 01/Breaking.Bad.S01E02.Cats.in.the.Bag.720p.mkv",
       {"Breaking Bad", 2008, 0},
       0,
       1,
       2,
       0,
       "Cats in the Bag",
       {},
       {}},
      {"TV/The Office {tvdb-321}/Season 2/The Office - 2x05 - Halloween.mkv",
       {"The Office", 0, 0},
       321,
       2,
       5,
       0,
       "Halloween",
       {},
       {}},
      {"TV/Show/Season 1/S01E01E02 - Pilot.mkv", {"Show", 0, 0}, 0, 1, 1, 2, "Pilot", {}, {}},
      {"TV/Show/S02E10-E11 Finale.mkv", {"Show", 0, 0}, 0, 2, 10, 11, "Finale", {}, {}},
      {"TV/Show/Specials/S00E03 - Making Of.mkv", {"Show", 0, 0}, 0, 0, 3, 0, "Making Of", {}, {}},
      {"TV/Show/Season 3/S00E05.mkv", {"Show", 0, 0}, 0, 3, 5, 0, "", {}, {}},
      {"TV/Show/Season 1/Episode Folder S01E04/video.mkv", {"Show", 0, 0}, 0, 1, 4, 0, "", {}, {}},
      {"TV/Daily Show/Daily.Show.2024.01.05.Guest.Name.mkv",
       {"Daily Show", 0, 0},
       0,
       0,
       0,
       0,
       "Guest Name",
       Date(2024, 1, 5),
       {}},
      {"Recordings/News at Six/News at Six 2024-01-05 18 00 00.transcoded.ts",
       {"News at Six", 0, 0},
       0,
       0,
       0,
       0,
       "",
       Date(2024, 1, 5),
       DateTime(2024, 1, 5, 18, 0, 0)},
      {"Recordings/Jeopardy!/Jeopardy! - 2024-01-05 19 30 00 - Final Act.ts",
       {"Jeopardy!", 0, 0},
       0,
       0,
       0,
       0,
       "Final Act",
       Date(2024, 1, 5),
       DateTime(2024, 1, 5, 19, 30, 0)},
      {"S01E01 - Pilot.mkv", {"", 0, 0}, 0, 1, 1, 0, "Pilot", {}, {}},
      // A file directly in a folder takes that folder as its series, even the library folder.
      {"TV/Show.S01E02.mkv", {"TV", 0, 0}, 0, 1, 2, 0, "", {}, {}},
  };
  for (const EpisodeRow& row : rows) {
    SCOPED_TRACE(row.path);
    const ParsedEpisode got = ParseEpisode(row.path);
    EXPECT_EQ(got.show, row.show);
    EXPECT_EQ(got.tvdb_id, row.tvdb_id);
    EXPECT_EQ(got.season, row.season);
    EXPECT_EQ(got.episode, row.episode);
    EXPECT_EQ(got.episode_end, row.episode_end);
    EXPECT_EQ(got.title, row.title);
    EXPECT_EQ(got.air_date, row.air_date);
    EXPECT_EQ(got.aired_at, row.aired_at);
  }
}

TEST(ParseEpisodeTest, SeriesFolderAndIds) {
  struct Row {
    std::string path;
    Parsed show;
    int64_t tvdb_id;
    int season, episode;
  };
  const std::vector<Row> rows = {
      // Year and TMDB id of the series folder; the TVDB tag is removed before parsing.
      {"TV/Show (2010) {tmdb-5} {tvdb-6}/Season 1/S01E01.mkv", {"Show", 2010, 5}, 6, 1, 1},
      // The file's TVDB tag is used when the folder has none, and a zero tag is skipped.
      {"TV/Show {tvdb-0}/S01E01 {tvdb-0} {tvdb-77}.mkv", {"Show", 0, 0}, 77, 1, 1},
      // A folder of its own inside a season folder: the file's number wins when it has one.
      {"TV/Show/Season 2/Extra S02E09/S02E03.mkv", {"Show", 0, 0}, 0, 2, 3},
      {"TV/Show/Season 2/2024-03-01 Live/video.mkv", {"Show", 0, 0}, 0, 0, 0},
      // A season folder counts only with a folder above it; alone it is the series folder.
      {"Season 1/My Show - S01E03.mkv", {"Season 1", 0, 0}, 0, 1, 3},
      // Without any folder the series comes from the front of the file name.
      {"My Show 3x04.mkv", {"My Show", 0, 0}, 0, 3, 4},
      // S00 inside a season folder takes the folder's number, also for short and other names.
      {"TV/Show/S4/S00E02.mkv", {"Show", 0, 0}, 0, 4, 2},
      {"TV/Show/Staffel 7/S00E02.mkv", {"Show", 0, 0}, 0, 7, 2},
      {"TV/Show/Saison.8/S00E02.mkv", {"Show", 0, 0}, 0, 8, 2},
      {"TV/Show/Series-9/S00E02.mkv", {"Show", 0, 0}, 0, 9, 2},
      // Not a season folder: a folder name with more words.
      {"TV/Show/Season 2 Extras/S00E02.mkv", {"Season 2 Extras", 0, 0}, 0, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ParsedEpisode got = ParseEpisode(row.path);
    EXPECT_EQ(got.show, row.show);
    EXPECT_EQ(got.tvdb_id, row.tvdb_id);
    EXPECT_EQ(got.season, row.season);
    EXPECT_EQ(got.episode, row.episode);
  }
  // The episode folder's air date is taken when the file says nothing.
  const ParsedEpisode dated = ParseEpisode("TV/Show/Season 2/2024-03-01 Live/video.mkv");
  EXPECT_EQ(dated.air_date, Date(2024, 3, 1));
  EXPECT_EQ(dated.aired_at, std::nullopt);
}

TEST(ParseEpisodeNumbersTest, Rules) {
  struct Row {
    std::string name;
    EpisodeNumbers want;
  };
  const std::vector<Row> rows = {
      {"Show.s01e02", {1, 2, 0, {}}},
      {"Show - S1 E2", {1, 2, 0, {}}},
      {"Show_S01_E02", {1, 2, 0, {}}},
      {"Show S2024E123", {2024, 123, 0, {}}},
      {"Show S01E01-02", {1, 1, 2, {}}},
      {"Show S01E01 E02", {1, 1, 2, {}}},
      // "s" inside a word is no episode code.
      {"Mars01E02", {0, 0, 0, {}}},
      {"Show 1x02", {1, 2, 0, {}}},
      {"Show 1x02x", {0, 0, 0, {}}},
      {"Show 123x02", {0, 0, 0, {}}},
      // The episode code beats a date.
      {"Show 2024-01-05 S01E02", {1, 2, 0, {}}},
      {"Show 2024 01 05", {0, 0, 0, Date(2024, 1, 5)}},
      {"Show 2024-13-05", {0, 0, 0, {}}},
      {"Show 2023.02.29", {0, 0, 0, {}}},
      {"Show 2024.02.29", {0, 0, 0, Date(2024, 2, 29)}},
      {"Show", {0, 0, 0, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseEpisodeNumbers(row.name), row.want);
  }
}

TEST(AirTimeTest, Rules) {
  EXPECT_EQ(AirTime("News 2024-01-05T06:07:08"), DateTime(2024, 1, 5, 6, 7, 8));
  EXPECT_EQ(AirTime("News 2024-01-05 23.59.59"), DateTime(2024, 1, 5, 23, 59, 59));
  EXPECT_EQ(AirTime("News 2024-01-05 24 00 00"), std::nullopt);
  EXPECT_EQ(AirTime("News 2024-01-05 12 60 00"), std::nullopt);
  EXPECT_EQ(AirTime("News 2024-02-30 12 00 00"), std::nullopt);
  EXPECT_EQ(AirTime("News 2024.01.05 12 00 00"), std::nullopt);
}

TEST(EpisodeTitleTest, Rules) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Show S01E02", ""},
      {"Show S01E02 - _Title_", "Title"},
      {"Show S01E02.Title.1080p.WEB-DL", "Title"},
      {"Show 2024-01-05 - 07.30.00 - Morning", "Morning"},
      {"Show 2024-01-05 Title.transcoded", "Title"},
      // Only a time of day at the front is dropped.
      {"Show 2024-01-05 Title 18 00 00", "Title 18 00 00"},
      {"No code here", ""},
  };
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(EpisodeTitle(name), want);
  }
}

TEST(SeasonFolderTest, Names) {
  const std::vector<std::pair<std::string, std::optional<int>>> rows = {
      {"Season 2", 2},
      {"season.02", 2},
      {"Series-3", 3},
      {"Staffel 1", 1},
      {"Saison1", 1},
      {"SEASON 2024", 2024},
      {"Special", 0},
      {"Specials", 0},
      {"S01", 1},
      {"s4", 4},
      {"Season 2 Extras", std::nullopt},
      {"S123", std::nullopt},
      {"Seasons", std::nullopt},
      {"specialsx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SeasonFolder(name), want);
  }
}

TEST(ShowTitleFromFileTest, Rules) {
  EXPECT_EQ(ShowTitleFromFile("The.Show.S01E02.Title"), "The Show");
  EXPECT_EQ(ShowTitleFromFile("The Show - 1x02 - Title"), "The Show");
  EXPECT_EQ(ShowTitleFromFile("S01E02 - Title"), "");
  EXPECT_EQ(ShowTitleFromFile("Just.A.Name"), "Just A Name");
}

TEST(PatternsTest, SharedPatterns) {
  for (const RE2* re : {&SeasonFolderPattern(), &WebVideoNamePattern(), &BracketSuffixPattern()}) {
    EXPECT_TRUE(re->ok()) << re->pattern();
  }
  // Compiled once: every call hands out the same object.
  EXPECT_EQ(&SeasonFolderPattern(), &SeasonFolderPattern());
  int year = 0, month = 0, day = 0;
  std::string title, id;
  EXPECT_TRUE(RE2::FullMatch("S2024 E0105 - A Video [abcdefghij_]", WebVideoNamePattern(), &year,
                             &month, &day, &title, &id));
  EXPECT_EQ(title, "A Video");
  EXPECT_EQ(id, "abcdefghij_");
  std::string name = "Clip [1080p] ";
  RE2::Replace(&name, BracketSuffixPattern(), "");
  EXPECT_EQ(name, "Clip");
}

// The matching passes call these from many threads at once.
TEST(ConcurrencyTest, ManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        if (Parse("Movies/Heat (1995)/Heat.1995.1080p.mkv") != Parsed{"Heat", 1995, 0}) {
          ++failures[t];
        }
        if (ParseEpisode("TV/Show/Season 2/Show S02E03.mkv").episode != 3) ++failures[t];
        if (Edition("Movies/Film.Final.Cut.mkv") != "Final Cut") ++failures[t];
        if (SortTitle("The Élan") != "élan") ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Names from disk are not always valid UTF-8 nor short: they parse without a crash, and a
// name in a legacy encoding still gives its year, its title shown with a replacement character
// (also from the escaped text form names travel in).
TEST(RobustnessTest, OddNames) {
  EXPECT_EQ(Parse("Movies/Am\xe9lie (2001)/x.mkv"), (Parsed{"Am\xEF\xBF\xBDlie", 2001, 0}));
  EXPECT_EQ(Parse("Movies/Am\xEF\x9F\xA9lie (2001)/x.mkv"), (Parsed{"Am\xEF\xBF\xBDlie", 2001, 0}));
  EXPECT_EQ(Parse("Movies/\xff\xfe (2001).mkv"), (Parsed{"2001", 2001, 0}));
  EXPECT_EQ(CleanTitle("\xc3"), "");
  EXPECT_EQ(SortTitle("\xe9t\xe9"), "t\xe9");

  const std::vector<std::string> names = {
      std::string(4096, '.'), std::string(4096, '/'),    std::string(4096, '_'),
      std::string(4096, ' '), std::string(4096, '\xff'), std::string(4096, 's'),
      std::string(4096, '1'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 1));
    const Parsed film = Parse(name);
    EXPECT_EQ(film.year, 0);
    const ParsedEpisode episode = ParseEpisode(name + ".mkv");
    EXPECT_EQ(episode.episode, 0);
    (void)Edition(name);
    (void)SortTitle(name);
  }
  std::string repeated;
  for (int i = 0; i < 400; ++i) repeated += "S01E02 {tmdb-1}{tvdb-2} 2020 ";
  EXPECT_EQ(ParseEpisode("TV/" + repeated + "/" + repeated + ".mkv").episode, 2);
  EXPECT_EQ(Parse(repeated + "/" + repeated).tmdb_id, 1);
}

}  // namespace
}  // namespace kavrin::match

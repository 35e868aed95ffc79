/*
 * Feeds literal texts to ParseNFO and ParsePlexMatch and compares the records that come back, so
 * the tables pin down what the two readers accept, clean up, ignore or refuse. ParseNFO returns a
 * record and an optional error side by side, and several tests check both, since a record can be
 * filled while the error is set. ParsePlexMatch returns a record alone, so an unusable line shows
 * only as a missing field or episode. Table-driven tests name the current row with SCOPED_TRACE,
 * so a failure points to its case.
 */
#include "kavrin/services/metadata/local_files.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrin::metadata::local {
namespace {

// A row checks all three values, so one about the rating also proves that no date or year was made
// up, and the reverse. Zero and the empty text stand for nothing read.
TEST(ParseNFOTest, Fields) {
  struct Case {
    std::string name;
    std::string doc;
    double rating;
    std::string released;
    int year;
  };
  // Leaves both ratings and movie open; each row that starts with it has to close the two itself.
  const std::string ratings_open = "<movie><title>T</title><ratings>";
  // In the first row 6.8 is expected although 7.5 stands before it and 8.0 after it, so position
  // does not decide; in the second, default="true" keeps 7.5 against the later tmdb entry. For
  // dates, the text and the year are judged apart: 9999-01-01 is kept as released but gives year
  // 0, and a premiered value of just 2010 gives neither. The rows 1870 and 2200 hold the two ends
  // of the accepted range.
  const Case cases[] = {
      {"tmdb replaces the first rating",
       ratings_open + R"(<rating name="imdb"><value>7.5</value></rating>)"
                      R"(<rating name="tmdb"><value>6.8</value></rating>)"
                      R"(<rating name="trakt"><value>8.0</value></rating></ratings></movie>)",
       6.8, "", 0},
      {"a default rating wins at once",
       ratings_open + R"(<rating name="imdb" default="true"><value>7.5</value></rating>)"
                      R"(<rating name="tmdb"><value>6.8</value></rating></ratings></movie>)",
       7.5, "", 0},
      {"plain rating without ratings", "<movie><rating>7.1</rating></movie>", 7.1, "", 0},
      {"unreadable entries are skipped",
       ratings_open + R"(<rating name="x"><value>n/a</value></rating></ratings>)" +
           "<rating>5</rating></movie>",
       5, "", 0},
      {"date and time", "<movie><premiered>2010-05-12T20:00:00</premiered></movie>", 0,
       "2010-05-12", 2010},
      {"bare year", "<movie><premiered>2010</premiered></movie>", 0, "", 0},
      {"year from the date", "<movie><premiered> 2010-05-12 </premiered></movie>", 0, "2010-05-12",
       2010},
      {"aired stands in", "<episodedetails><aired>2001-02-03</aired></episodedetails>", 0,
       "2001-02-03", 2001},
      {"own year kept", "<movie><year>1999</year><releasedate>2001-01-01</releasedate></movie>", 0,
       "2001-01-01", 1999},
      {"a runaway year is none", "<movie><year>" + std::string(100000, '9') + "</year></movie>", 0,
       "", 0},
      {"a year before films is none", "<movie><year>0042</year></movie>", 0, "", 0},
      {"a far future year is none", "<movie><premiered>9999-01-01</premiered></movie>", 0,
       "9999-01-01", 0},
      {"the first year", "<movie><year>1870</year></movie>", 0, "", 1870},
      {"the last year", "<movie><year>2200</year></movie>", 0, "", 2200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFORead r = ParseNFO(c.doc);
    // The streamed message is evaluated only when the expectation fails, so err is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(r.err) << r.err->Message();
    EXPECT_DOUBLE_EQ(r.nfo.rating, c.rating);
    EXPECT_EQ(r.nfo.released, c.released);
    EXPECT_EQ(r.nfo.year, c.year);
  }
}

TEST(ParseNFOTest, Encodings) {
  struct Case {
    std::string name;
    std::string doc;
    std::string title;
  };
  const std::string latin = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";
  // Expected titles are UTF-8. Under the same Latin-1 declaration the single byte E9 becomes C3
  // A9, while C3 A9 stays as it is; converting it again would turn one letter into two. &#xD800;
  // names a surrogate, which is no character, so it stays as written, like the undefined &foo; and
  // the bare ampersand. When adding rows, keep a character that is no hex digit after a \x escape,
  // or the escape swallows it.
  const Case cases[] = {
      {"latin-1 byte", latin + "<movie><title>Caf\xE9</title></movie>", "Caf\xC3\xA9"},
      {"declared latin-1 but UTF-8", latin + "<movie><title>Caf\xC3\xA9</title></movie>",
       "Caf\xC3\xA9"},
      {"byte-order mark", "\xEF\xBB\xBF  <movie><title>A</title></movie>", "A"},
      {"references", "<movie><title>A &amp; B &#233; &#xE9; &foo; &#xD800; & C</title></movie>",
       "A & B \xC3\xA9 \xC3\xA9 &foo; &#xD800; & C"},
      {"CDATA and comments", "<movie><title><![CDATA[<x>]]><!-- c -->y</title></movie>", "<x>y"},
      {"white space cleaned", "<movie><title>\n  A\tB \r\n C </title></movie>", "A B C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFORead r = ParseNFO(c.doc);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.nfo.title, c.title);
  }
}

// Faulty markup must cost neither the title nor the kind: unquoted attribute values, an undefined
// entity, a wrong closing tag further down, and a misspelt closing tag on the title itself.
TEST(ParseNFOTest, Leniency) {
  const std::string docs[] = {
      R"(<movie><title>Heat</title><uniqueid type=tmdb default=true>949</uniqueid></movie>)",
      "<movie><title>Heat</title><plot>a &foo; b</plot></movie>",
      "<movie><title>Heat</title><set><name>X</plot></set></movie>",
      "<movie><title>Heat</titel></movie>",
  };
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    NFORead r = ParseNFO(d);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.nfo.title, "Heat");
    EXPECT_EQ(r.nfo.kind, "movie");
  }
}

// The title must come back as the five literal characters of the reference, so a declared entity
// is treated like the undefined &foo; in Encodings. The DOCTYPE ahead of the root is no error
// either.
TEST(ParseNFOTest, ExternalEntityIsNeitherReadNorExpanded) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE movie [ <!ENTITY xxe SYSTEM \"file:///etc/hostname\"> ]>\n"
      "<movie><title>&xxe;</title></movie>";
  NFORead r = ParseNFO(doc);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.nfo.title, "&xxe;");
}

TEST(ParseNFOTest, Links) {
  struct Case {
    std::string name;
    std::string doc;
    std::string kind;
    long long tmdb;
    std::string imdb;
    long long tvdb;
    bool err;
  };
  // Links serve as a fallback when no document can be read and as a supplement after one. In the
  // last row the document's tt9 wins over tt2, the tmdb id it lacks is filled with 5, and the kind
  // stays "movie" although that link is a /tv/ page. An IMDb address does not tell a film from a
  // series, so it leaves the kind empty.
  const Case cases[] = {
      {"tmdb series page", "https://www.themoviedb.org/tv/1399-game", "tvshow", 1399, "", 0, false},
      {"tmdb film page", "see https://www.themoviedb.org/movie/603", "movie", 603, "", 0, false},
      {"imdb only", "https://www.imdb.com/title/tt0133093/", "", 0, "tt0133093", 0, false},
      {"tvdb", "http://thetvdb.com/?tab=series&id=81189", "tvshow", 0, "", 81189, false},
      {"nothing", "just words", "", 0, "", 0, true},
      {"broken XML with a link", "<movie><title>x https://www.imdb.com/title/tt1/", "", 0, "tt1", 0,
       false},
      {"trailing link fills a missing id",
       "<movie><title>M</title></movie>\nhttps://www.imdb.com/title/tt2/", "movie", 0, "tt2", 0,
       false},
      {"trailing link keeps the document's id",
       "<movie><id>tt9</id></movie> https://www.imdb.com/title/tt2/ "
       "https://www.themoviedb.org/tv/5",
       "movie", 5, "tt9", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFORead r = ParseNFO(c.doc);
    EXPECT_EQ(r.err.has_value(), c.err);
    if (c.err) {
      EXPECT_TRUE(base::Is(*r.err, ErrNotNFO));
    }
    EXPECT_EQ(r.nfo.kind, c.kind);
    EXPECT_EQ(r.nfo.tmdb_id, c.tmdb);
    EXPECT_EQ(r.nfo.imdb_id, c.imdb);
    EXPECT_EQ(r.nfo.tvdb_id, c.tvdb);
  }
}

// A readable document with another root gives both results: ErrNotNFO for the caller to test and
// the title that was found, with the kind left empty.
TEST(ParseNFOTest, OtherRootKeepsRecordWithError) {
  NFORead r = ParseNFO("<musicvideo><title>Song</title></musicvideo>");
  // ASSERT ends the test here when there is no error, because the next line dereferences it.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(*r.err, ErrNotNFO));
  EXPECT_EQ(r.nfo.kind, "");
  EXPECT_EQ(r.nfo.title, "Song");
  EXPECT_FALSE(r.nfo.Empty());
}

// Broken XML is told apart from text that is no NFO at all, hence the check that the error is not
// ErrNotNFO. The title had begun when the input ended, yet the record must be empty, so half-read
// data does not get out.
TEST(ParseNFOTest, UndecodableWithoutLinkIsAnXMLError) {
  NFORead r = ParseNFO("<movie><title>x");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(base::Is(*r.err, ErrNotNFO));
  EXPECT_TRUE(r.nfo.Empty());
}

// The tree a document builds is bounded in depth, so that neither reading nor freeing it can run
// out of stack; a document nested deeper is refused, though a link in its text still counts.
TEST(ParseNFOTest, DeepNesting) {
  // Wraps inner in depth elements: nested(2, "x") gives
  // <movie><title>T</title><a><a>x</a></a></movie>. The title comes before the nesting, so the
  // deep case also shows that fields already passed are dropped on refusal.
  auto nested = [](int depth, std::string_view inner) {
    std::string doc = "<movie><title>T</title>";
    for (int i = 0; i < depth; ++i) doc += "<a>";
    doc += inner;
    for (int i = 0; i < depth; ++i) doc += "</a>";
    return doc + "</movie>";
  };
  NFORead shallow = ParseNFO(nested(20, ""));
  EXPECT_FALSE(shallow.err);
  EXPECT_EQ(shallow.nfo.title, "T");

  // The test fixes only that 20 levels pass and 60000 do not; the exact limit lies between and may
  // move without breaking it.
  NFORead deep = ParseNFO(nested(60000, ""));
  ASSERT_TRUE(deep.err);
  EXPECT_FALSE(base::Is(*deep.err, ErrNotNFO));
  EXPECT_NE(deep.err->Message().find("deep"), std::string::npos) << deep.err->Message();
  EXPECT_TRUE(deep.nfo.Empty());

  // Both the depth and the missing end tags could cause an error here, so only its presence is
  // checked.
  std::string unclosed = "<movie>";
  for (int i = 0; i < 60000; ++i) unclosed += "<a>";
  EXPECT_TRUE(ParseNFO(unclosed).err);

  NFORead linked = ParseNFO(nested(60000, "https://www.imdb.com/title/tt7/"));
  EXPECT_FALSE(linked.err);
  EXPECT_EQ(linked.nfo.imdb_id, "tt7");
}

// Long runs of digits where an id is expected are read, not a crash.
TEST(ParseNFOTest, LongDigitRuns) {
  // No built-in integer type holds a number this long, so the rows do not state which id it gives,
  // only that the kind is right and the record is not empty.
  const std::string digits(100000, '7');
  struct Case {
    std::string name;
    std::string doc;
    std::string kind;
  };
  const Case cases[] = {
      {"tmdb", "https://www.themoviedb.org/movie/" + digits, "movie"},
      {"imdb", "https://www.imdb.com/title/tt" + digits, ""},
      {"tvdb", "http://thetvdb.com/series/" + digits, "tvshow"},
      {"element", "<movie><tmdbid>" + digits + "</tmdbid><year>" + digits + "</year></movie>",
       "movie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFORead r = ParseNFO(c.doc);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.nfo.kind, c.kind);
    EXPECT_FALSE(r.nfo.Empty());
  }
  // An IMDb id is text, so all the digits must survive.
  EXPECT_EQ(ParseNFO("https://www.imdb.com/title/tt" + digits).nfo.imdb_id, "tt" + digits);
}

TEST(ParseNFOTest, FullDocument) {
  NFORead r = ParseNFO(R"(<tvshow>
    <title>Show</title><genre>Action / Comedy</genre><genre>Drama</genre>
    <plot>One.

    Two.</plot><outline>ignored</outline>
    <uniqueid type="tmdb">1</uniqueid><uniqueid type="TMDB">2</uniqueid>
    <uniqueid type="tvdb">7</uniqueid><uniqueid type="imdb">tt5</uniqueid>
    <id>99</id><runtime>45 min</runtime>
    <actor><name> A </name><role> Neo </role></actor><actor><role>x</role></actor><actor><name>B</name></actor>
    <director>D1/D2</director><set>Coll</set>
    <namedseason number="1">First</namedseason><namedseason>Specials</namedseason>
    <namedseason number="2"> </namedseason>
  </tvshow>)");
  ASSERT_FALSE(r.err);
  const NFO& n = r.nfo;
  EXPECT_EQ(n.kind, "tvshow");
  EXPECT_EQ(n.genres, (std::vector<std::string>{"Action", "Comedy", "Drama"}));
  EXPECT_EQ(n.plot, "One. Two.");
  // The first entry holds against a second one typed TMDB. In the short document below,
  // default="true" lets the second entry replace the first, giving 2.
  EXPECT_EQ(n.tmdb_id, 1);
  // The typed tvdb entry beats the plain id 99. Without a typed one, as in the short document
  // below, a series' plain id 42 is taken as its tvdb id.
  EXPECT_EQ(n.tvdb_id, 7);
  EXPECT_EQ(n.imdb_id, "tt5");
  EXPECT_EQ(n.runtime, 45);
  // Actors and roles are parallel lists: the actor without a name is dropped from both, and B gets
  // an empty role so that the positions still match.
  EXPECT_EQ(n.actors, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(n.roles, (std::vector<std::string>{"Neo", ""}));
  EXPECT_EQ(n.directors, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(n.collection, "Coll");
  // A season name without a number belongs to season 0, and the blank name for season 2 makes no
  // entry.
  EXPECT_EQ(n.named_seasons, (std::map<int, std::string>{{0, "Specials"}, {1, "First"}}));

  NFORead ep = ParseNFO(
      R"(<tvshow><uniqueid type="tmdb">1</uniqueid><uniqueid type="tmdb" default="true">2</uniqueid><id>42</id></tvshow>)");
  EXPECT_EQ(ep.nfo.tmdb_id, 2);
  EXPECT_EQ(ep.nfo.tvdb_id, 42);
}

TEST(ParsePlexMatchTest, Lines) {
  // Line order matters: "season: 2" applies to bare episode numbers after it, so pre.mkv falls in
  // season 1 and a.mkv in season 2. Special lines go to season 0 even when they say S04. A range
  // keeps its first number, 3x04 to 5 giving episode 4, while the lines for d.mkv, f.mkv and the
  // bare 6 yield no episode.
  PlexMatch pm = ParsePlexMatch(
      "\xEF\xBB\xBF# hint\r\n"
      "Title: The Show\r\n"
      "Title = X\n"
      "year: 2001\n"
      "ep: 1: pre.mkv\n"
      "season: 2\n"
      "ep: 5: a.mkv\n"
      "sp: 3: b.mkv\n"
      "special: S04E09: sp.mkv\n"
      "ep: S01E02-03: c.mkv\n"
      "ep: S01E02-E03: d.mkv\n"
      "episode: 3x04 \xE2\x80\x93 5: e.mkv\n"
      "ep: five: f.mkv\n"
      "ep: 6\n"
      "guid: tmdb://603?lang=en\n"
      "GUID: IMDB://tt01\n"
      "tvdbid: 12x\n");
  EXPECT_EQ(pm.title, "The Show");
  EXPECT_EQ(pm.year, 2001);
  // The id ends before the query text. The later GUID line adds an IMDb id without clearing this
  // one, while guid keeps the raw text of the last line.
  EXPECT_EQ(pm.tmdb_id, 603);
  EXPECT_EQ(pm.imdb_id, "tt01");
  EXPECT_EQ(pm.guid, "IMDB://tt01");
  EXPECT_EQ(pm.tvdb_id, 12);
  EXPECT_EQ(pm.season, 2);
  struct Want {
    int season, episode;
    std::string file;
  };
  const Want want[] = {{1, 1, "pre.mkv"}, {2, 5, "a.mkv"}, {0, 3, "b.mkv"},
                       {0, 9, "sp.mkv"},  {1, 2, "c.mkv"}, {3, 4, "e.mkv"}};
  // Must stop the test on a mismatch, since the loop indexes episodes by the length of want.
  ASSERT_EQ(pm.episodes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(pm.episodes[i].season, want[i].season);
    EXPECT_EQ(pm.episodes[i].episode, want[i].episode);
    EXPECT_EQ(pm.episodes[i].file, want[i].file);
  }
  // The lookup trims the name and ignores case but returns the file as it was written; a name with
  // a directory in front does not match.
  auto found = pm.EpisodeFor(" A.MKV ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, "a.mkv");
  EXPECT_FALSE(pm.EpisodeFor("dir/a.mkv"));
}

// Each line stays within the line limit.
TEST(ParsePlexMatchTest, LongDigitRuns) {
  // The episode lines hold two runs each, about 60000 characters; the 71680 in
  // OverlongLineEndsReading are too many.
  const std::string digits(30000, '4');
  PlexMatch pm = ParsePlexMatch("ep: S" + digits + "E" + digits + ": a.mkv\n" + "ep: " + digits +
                                " - " + digits + ": b.mkv\n" + "guid: tvdb://" + digits + "\n");
  ASSERT_EQ(pm.episodes.size(), 2u);
  EXPECT_EQ(pm.episodes[0].file, "a.mkv");
  EXPECT_EQ(pm.episodes[1].file, "b.mkv");
  EXPECT_NE(pm.tvdb_id, 0);
}

// An overlong line stops the reading instead of being skipped: the title before it is kept, the
// year after it stays 0.
TEST(ParsePlexMatchTest, OverlongLineEndsReading) {
  std::string content = "title: Kept\n";
  content += "plot: " + std::string(70 * 1024, 'x') + "\n";
  content += "year: 1999\n";
  PlexMatch pm = ParsePlexMatch(content);
  EXPECT_EQ(pm.title, "Kept");
  EXPECT_EQ(pm.year, 0);

  // A season given as 0 counts as content, so it must differ from no season at all.
  PlexMatch season0 = ParsePlexMatch("season: 0\n");
  EXPECT_FALSE(season0.Empty());
  EXPECT_TRUE(ParsePlexMatch("# nothing\n\n").Empty());
}

}  // namespace
}  // namespace kavrin::metadata::local

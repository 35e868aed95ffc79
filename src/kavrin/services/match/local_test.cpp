// The local-files agent and the overlays, over a real share read by a real media worker.
#include "kavrin/services/match/local.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "kavrin/data/store/people.h"
#include "kavrin/data/tmdb/tmdb.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/match/agentless_testing.h"

namespace kavrin::match {
namespace {

using agentless::Fixture;

// ---- value rules ----

TEST(LocalValuesTest, RuntimeFromTheFileRoundsToTheNearestMinute) {
  // An empty duration stands for a file that was never probed, which is not the same input as a
  // probe that found a length of 0.
  struct Case {
    int nfo;
    std::optional<double> duration;
    std::optional<int> want;
  };
  // The rows at 5430 and 5429 seconds lie on the two sides of the half minute, at 90.5 and about
  // 90.48 minutes. The row with 29 seconds stays just short of one minute even after the half is
  // added.
  const Case cases[] = {
      {0, 5430, 91},          // 90.5 minutes go up
      {0, 5429, 90},          //
      {0, 29, std::nullopt},  // under half a minute
      {0, std::nullopt, std::nullopt},
      {0, 0, std::nullopt},
      {120, 5430, 120},  // the NFO's wins
  };
  for (const Case& c : cases) {
    std::optional<media::Info> probe;
    if (c.duration) probe = media::Info{{.duration_s = *c.duration}};
    EXPECT_EQ(RuntimeFrom(c.nfo, probe), c.want) << c.nfo << " " << c.duration.value_or(-1);
  }
}

// The refused texts cover a day missing from the calendar (2023 was no leap year), a month without
// its zero, another order of the parts, a bare year and an empty text.
TEST(LocalValuesTest, DatesMustBeRealDays) {
  EXPECT_EQ(DatePtr("2024-03-15"), "2024-03-15");
  // The store casts the text to a date: a day that does not exist would fail the whole write.
  for (std::string_view bad : {"2023-02-29", "2024-3-15", "15/03/2024", "2024", ""}) {
    EXPECT_FALSE(DatePtr(bad)) << bad;
  }
}

TEST(LocalValuesTest, TheSeriesFolderIsAboveTheSeasonFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> parent;  // as indexing recorded it
    std::string path;
    std::string library;
    std::string want;
  };
  // Each row takes a different way through ShowDir. In "never above the library" the climb from
  // "Season 01" ends in an empty path, so the file's own folder is returned; in the row before it
  // the climb ends exactly at the library's folder, which is allowed.
  const Case cases[] = {
      {"the recorded folder wins", "Shows/Other", "Shows/Show/Season 1/e.mkv", "Shows",
       "Shows/Other"},
      {"a season folder", std::nullopt, "Shows/Show (1975)/Season 01/Show S01E01.mkv", "Shows",
       "Shows/Show (1975)"},
      {"an episode's folder in a season folder", std::nullopt,
       "Shows/Show/Season 2/Show S02E01/Show S02E01.mkv", "Shows", "Shows/Show"},
      {"specials", std::nullopt, "Shows/Show/Specials/Show S00E01.mkv", "Shows", "Shows/Show"},
      {"no season folder", std::nullopt, "Shows/Show/Show S01E01.mkv", "Shows", "Shows/Show"},
      {"the library is the series folder", std::nullopt, "Show (1975)/Season 01/e S01E01.mkv",
       "Show (1975)", "Show (1975)"},
      {"never above the library", std::nullopt, "Season 01/e S01E01.mkv", "Season 01", "Season 01"},
      {"library not known", std::nullopt, "Shows/Show/Season 01/e S01E01.mkv", "", "Shows/Show"},
  };
  for (const Case& c : cases) {
    store::MediaFile f{.path = c.path, .parent_folder = c.parent};
    EXPECT_EQ(ShowDir(f, c.library), c.want) << c.name;
  }
}

// ---- over a share ----

std::string MovieNFO(const std::string& inner) { return "<movie>" + inner + "</movie>"; }

// An agent that knows one film, "Heat" (1995).
class KnowsHeat : public agentless::Unknowing {
 public:
  // The cast and director are bare names without roles, which is why credits made from this film
  // have empty actor roles.
  base::Result<metadata::Movie> Movie(const base::Context&, int64_t id) override {
    if (id != 949) return metadata::ErrNotFound.ToError();
    return metadata::Movie{.id = 949,
                           .title = "Heat",
                           .release_date = "1995-12-15",
                           .cast = {"Al Pacino", "Robert De Niro"},
                           .directors = {"Michael Mann"}};
  }
  base::Result<std::vector<metadata::Candidate>> SearchMovies(const base::Context&,
                                                              std::string_view query,
                                                              int) override {
    // The query must be exactly "Heat" and the year is ignored, so a hit also shows that the year
    // was taken off the file name. Any other query succeeds with an empty list, which means "not
    // known" and not "failed".
    if (query != "Heat") return std::vector<metadata::Candidate>{};
    return std::vector<metadata::Candidate>{{.id = 949, .title = "Heat", .year = 1995}};
  }
  // And one series, "Dark", with one episode.
  base::Result<std::vector<metadata::Candidate>> SearchShows(const base::Context&,
                                                             std::string_view query, int) override {
    if (query != "Dark") return std::vector<metadata::Candidate>{};
    return std::vector<metadata::Candidate>{{.id = 77, .title = "Dark", .year = 2017}};
  }
  base::Result<metadata::Show> Show(const base::Context&, int64_t id) override {
    if (id != 77) return metadata::ErrNotFound.ToError();
    metadata::Show s{.id = 77, .title = "Dark", .first_air_date = "2017-12-01"};
    // The series lists only its season number; the episodes come from the separate Season call
    // below.
    s.seasons.push_back({.number = 1});
    return s;
  }
  base::Result<metadata::Season> Season(const base::Context&, int64_t show,
                                        int64_t number) override {
    if (show != 77 || number != 1) return metadata::ErrNotFound.ToError();
    metadata::Season s{.number = 1, .name = "Season 1"};
    // The id 7701 lets a test recognise an episode that came from this agent.
    s.episodes.push_back({.id = 7701, .season = 1, .number = 1, .title = "Secrets"});
    return s;
  }
};

// Registers a film database agent that knows very little beside the local agent, so each test
// picks between them with its library's options. The tests write real files to the share, record
// them in the store and then match them.
class LocalFilesTest : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // GoogleTest does not stop a derived SetUp when the base one skips or fails, so this has to
    // return by itself before it uses a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::unique_ptr<metadata::Agent>> agents;
    agents.push_back(std::make_unique<KnowsHeat>());
    agents.push_back(metadata::NewLocalAgent());
    registry_ = std::make_unique<metadata::Registry>(
        metadata::RegistrySources{.selected = [] { return std::string("kavrin-own"); }},
        std::move(agents));
    // The service is given plain pointers to the registry and the tracker, so the registry is
    // built first and both must outlive the service.
    service_ = std::make_unique<Service>(Repos{.files = store_->files,
                                               .libraries = store_->libraries,
                                               .titles = store_->titles,
                                               .features = store_->features,
                                               .lookups = store_->lookups},
                                         registry_.get(), &tracker_);
    StartWorker();
  }

  // Leaving assets out keeps the library's setting unset, which is a different case from true or
  // false.
  std::string Library(const std::string& name, const std::string& kind, const std::string& agent,
                      std::optional<bool> assets = std::nullopt) {
    store::LibraryOptions opts;
    opts.metadata = store::MetadataOptions{.agent = agent, .local_assets = assets};
    auto lib = store_->libraries.CreateLibrary(Ctx(), name, kind, name, opts, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    // After a failed creation the id is empty, so the expectation above reports the error without
    // this line reading a missing value.
    return lib ? lib->id : "";
  }

  // For a file that was not matched, the note is reported as the failure and an empty film is
  // returned, so the test goes on without reading a missing id.
  store::Movie MovieOf(const Service::Outcome& out) {
    if (!out.result.movie_id) {
      ADD_FAILURE() << "no film: " << out.result.note;
      return {};
    }
    auto m = store_->titles.GetMovie(Ctx(), *out.result.movie_id);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : store::Movie{};
  }

  // The query must give one text column, so counts are cast to text by the caller. SQL null comes
  // back as "<null>", which keeps it apart from an empty string.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
};

TEST_P(LocalFilesTest, FilmFromItsFolderOrItsName) {
  std::string lib = Library("Films", "movies", "local");
  std::string actors;
  // Eight actors are more than the five a film's features keep, so the cut shows.
  for (int i = 1; i <= 8; ++i) actors += fmt::format("<actor><name>Actor {}</name></actor>", i);
  Write("Film (2000)/Film (2000).mkv", "video");
  // The thirtieth of February has the right form but is no real day: the film must be stored
  // without a release date instead of the write failing.
  Write("Film (2000)/movie.nfo",
        MovieNFO("<title>The Film</title><director>Jo Director</director><premiered>2000-02-30"
                 "</premiered>" +
                 actors));
  Write("Film (2000)/poster.jpg", "jpeg");
  Write("Bare (2003)/Bare (2003).mkv", "video");
  std::string film = File(lib, "movies", "Film (2000)/Film (2000).mkv", "movie");
  std::string bare = File(lib, "movies", "Bare (2003)/Bare (2003).mkv", "movie");
  // Only this film is probed; the other one shows that the runtime stays empty without a duration.
  ASSERT_TRUE(store_->files.SetProbe(Ctx(), film, media::Info{{.duration_s = 5430}}));

  auto out = Match(film);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "local files");
  store::Movie m = MovieOf(out);
  EXPECT_EQ(m.agent, "local");
  EXPECT_EQ(m.source_key, "local:" + lib + ":Film (2000)/Film (2000)");
  EXPECT_EQ(m.title, "The Film");
  EXPECT_EQ(m.year, 2000);
  EXPECT_FALSE(m.release_date);  // no such day
  EXPECT_EQ(m.runtime_min, 91);
  // A film made from local files carries a negative number here, so it cannot be taken for a film
  // database id.
  EXPECT_LT(m.tmdb_id, 0);
  EXPECT_EQ(m.art_poster, "Film (2000)/poster.jpg");
  auto features = store_->features.GetMovieFeatures(Ctx(), m.id);
  ASSERT_TRUE(features && *features);
  EXPECT_EQ((*features)->cast,
            (std::vector<std::string>{"Actor 1", "Actor 2", "Actor 3", "Actor 4", "Actor 5"}));
  EXPECT_EQ((*features)->directors, (std::vector<std::string>{"Jo Director"}));

  // The next pass updates the same film.
  EXPECT_EQ(Match(film).result.movie_id, m.id);

  // This folder holds nothing but the video, so title and year can only come from the name "Bare
  // (2003)".
  out = Match(bare);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "file name only");
  store::Movie b = MovieOf(out);
  EXPECT_EQ(b.title, "Bare");
  EXPECT_EQ(b.year, 2003);
  EXPECT_FALSE(b.runtime_min);  // never probed
  EXPECT_NE(b.id, m.id);
}

TEST_P(LocalFilesTest, FilmDatabaseIdsOfLocalFiles) {
  std::string lib = Library("Films", "movies", "local");
  // Stored in advance under another agent, so there is a film with the id 949 for local files to
  // attach to.
  auto known = store_->titles.UpsertMovie(
      Ctx(),
      store::Movie{.tmdb_id = 949, .agent = "kavrin-own", .title = "Heat", .sort_title = "heat"});
  ASSERT_TRUE(known) << known.error().Message();
  auto tmdb = [](int64_t id) {
    return MovieNFO(
        fmt::format("<title>Local title</title><uniqueid type=\"tmdb\">{}</uniqueid>", id));
  };
  struct Case {
    std::string name, folder, nfo;
    std::optional<int64_t> pinned;
    bool attached;  // to the film already in the catalogue
  };
  // In the second row the NFO names 555 and the pin says 949. If the NFO won, no film would be
  // found under 555 and a new one would be made.
  const Case cases[] = {
      {"an NFO id of a film in the catalogue", "Known (1995)", tmdb(949), std::nullopt, true},
      {"a pinned id beats the NFO's", "Pinned (1995)", tmdb(555), 949, true},
      {"an NFO id of a film not in the catalogue", "Unknown (2002)", tmdb(777), std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    std::string path = c.folder + "/" + c.folder + ".mkv";
    Write(path, "video");
    Write(c.folder + "/movie.nfo", c.nfo);
    std::string id = File(lib, "movies", path, "movie");
    // The pin must be stored before the file is matched, because the matcher reads it from the
    // file's record.
    if (c.pinned) {
      ASSERT_TRUE(store_->titles.PinFiles(Ctx(), {id}, *c.pinned));
    }
    auto out = Match(id);
    ASSERT_EQ(out.result.status, "matched") << c.name << ": " << out.result.note;
    store::Movie m = MovieOf(out);
    if (c.attached) {
      EXPECT_EQ(out.result.note, "local files for a title already in the library") << c.name;
      EXPECT_EQ(m.id, *known) << c.name;
      EXPECT_EQ(out.result.parsed_tmdb_id, 949) << c.name;
      // The film was stored as "Heat", so this title shows that the overlay was written and not
      // just the link.
      EXPECT_EQ(m.title, "Local title") << c.name;  // the local files laid over it
    } else {
      EXPECT_EQ(out.result.note, "local files") << c.name;
      EXPECT_LT(m.tmdb_id, 0) << c.name;  // the id is the file's, not the film's
      EXPECT_EQ(out.result.parsed_tmdb_id, 777) << c.name;
    }
  }
  // One is the film stored in advance, the other the local film for "Unknown (2002)". The two
  // attached files add none.
  EXPECT_EQ(Text("select count(*)::text from movies"), "2");

  // A folder the worker cannot find decides nothing: the file waits with the worker's reason.
  std::string gone = File(lib, "movies", "Gone (1999)/Gone (1999).mkv", "movie");
  // This file is recorded in the store but was never written to the share, so its folder does not
  // exist there.
  auto out = Match(gone);
  EXPECT_EQ(out.result.status, "pending");
  EXPECT_EQ(out.result.note, "folder not found");
}

TEST_P(LocalFilesTest, EpisodesNumberedByEverySource) {
  std::string lib = Library("Shows", "shows", "local");
  // Entries in the series folder's file are paths relative to that folder, while the next one, in
  // the season folder, uses a bare file name.
  Write("the_expanse/.plexmatch", "ep: S01E01: Season 1/pilot.mkv\n");
  Write("the_expanse/Season 2/.plexmatch", "ep: S02E03: opening.mkv\n");
  // The NFO gives episode 4 and no season, against S01E05 in the file name. The expected result is
  // season 0, episode 4, which shows that the two sources are not mixed.
  Write("the_expanse/Season 1/The Expanse S01E05.nfo",
        "<episodedetails><title>From the NFO</title><episode>4</episode></episodedetails>");
  struct Case {
    std::string path;
    int season, episode;
    std::string title;
  };
  // In order, the numbers come from the series folder's .plexmatch, the season folder's
  // .plexmatch, the NFO, the file name and the air date.
  const Case cases[] = {
      {"the_expanse/Season 1/pilot.mkv", 1, 1, "Episode 1"},
      {"the_expanse/Season 2/opening.mkv", 2, 3, "Episode 3"},
      {"the_expanse/Season 1/The Expanse S01E05.mkv", 0, 4, "From the NFO"},
      {"the_expanse/Season 1/The Expanse S01E06 Leviathan.mkv", 1, 6, "Leviathan"},
      // A dated file without a title is named by its day.
      {"the_expanse/News 2024-03-15.mkv", 2024, 315, "2024-03-15"},
  };
  std::set<std::string> shows;
  for (const Case& c : cases) {
    Write(c.path, "video");
    // The last argument is the series folder as recorded by indexing, which ShowDir returns
    // unchanged. That also holds for the dated file, which lies directly in it.
    std::string id = File(lib, "shows", c.path, "episode", "the_expanse");
    auto out = Match(id);
    ASSERT_EQ(out.result.status, "matched") << c.path << ": " << out.result.note;
    // This holds even for S01E06, which has no metadata file of its own: the .plexmatch file in
    // the series folder is enough.
    EXPECT_EQ(out.result.note, "local files") << c.path;
    store::Episode e = EpisodeOf(out);
    EXPECT_EQ(e.season_number, c.season) << c.path;
    EXPECT_EQ(e.episode_number, c.episode) << c.path;
    EXPECT_EQ(e.title, c.title) << c.path;
    EXPECT_EQ(e.still_path, "/lf-" + id + ".jpg") << c.path;
    EXPECT_EQ(out.result.parsed_season, c.season) << c.path;
    shows.insert(e.show_id);
  }
  // All five files share one folder and so one source key, whatever gave them their numbers.
  ASSERT_EQ(shows.size(), 1u);
  store::Show show = ShowOf(Match(File(lib, "shows", cases[0].path, "episode", "the_expanse")));
  // Neither .plexmatch file gives a title, so it comes from the folder name "the_expanse", with
  // its capitals restored.
  EXPECT_EQ(show.title, "The Expanse");
  EXPECT_EQ(show.agent, "local");
  EXPECT_EQ(show.source_key, "local:" + lib + ":the_expanse");

  // The month 3 times 100 plus the day 15 gives episode 315 of season 2024.
  auto dated = store_->titles.FindEpisode(Ctx(), show.id, 2024, 315);
  ASSERT_TRUE(dated && *dated);
  EXPECT_EQ((*dated)->air_date, "2024-03-15");

  Write("the_expanse/Season 1/behind the scenes.mkv", "video");
  auto out = Match(
      File(lib, "shows", "the_expanse/Season 1/behind the scenes.mkv", "episode", "the_expanse"));
  EXPECT_EQ(out.result.status, "unmatched");
  EXPECT_EQ(out.result.note,
            "no season/episode number, air date or .plexmatch entry for this file");
  // The matcher gives up on the numbers before it looks up the series, so not even a series id is
  // set.
  EXPECT_FALSE(out.result.show_id);
}

// A pass that cannot read the files beside a file (the worker does not know its library's folder
// yet) decides nothing about it: the file stays pending, and the next pass lists it.
TEST_P(LocalFilesTest, AFileWhoseFolderCouldNotBeReadWaitsForTheNextPass) {
  std::string films = Library("Films", "movies", "local");
  std::string shows = Library("Shows", "shows", "local");
  struct Case {
    std::string library, kind, path;
  };
  // One film and one episode, because the two matchers each read the folders in their own way and
  // both must wait.
  const Case cases[] = {
      {films, "movie", "Films/Heat (1995)/Heat (1995).mkv"},
      {shows, "episode", "Shows/Daily News/Daily News - 2024-03-01.mkv"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Write(c.path, "video");
    ids.push_back(File(c.library, c.kind == "movie" ? "movies" : "shows", c.path, c.kind));
  }
  // MatchPending stores its results, so the status is read back from the database.
  auto status = [&](const std::string& id) {
    return Text("select match_status from media_files where id = $1", {id});
  };
  // The worker was told of another folder only.
  ASSERT_TRUE(workers::PushConfig(Ctx(), *worker_, workers::Config{.roots = {{"Other"}}}));
  // A worker is connected but cannot read these folders. That is neither a match nor a failed
  // match, so both files must still be pending.
  service_->MatchPending(Ctx());
  for (const std::string& id : ids) EXPECT_EQ(status(id), "pending") << id;

  ASSERT_TRUE(workers::PushConfig(Ctx(), *worker_, workers::Config{.roots = {{"Films", "Shows"}}}));
  // Nothing about the files has changed since the last pass; only the worker's folders have. Had
  // the first pass marked them unmatched, this one might not have taken them up again.
  service_->MatchPending(Ctx());
  for (const std::string& id : ids) EXPECT_EQ(status(id), "matched") << id;
}

TEST_P(LocalFilesTest, NamedSeasonsAndSeasonPostersReachAStoredSeason) {
  std::string lib = Library("Shows", "shows", "local");
  // The first match sees the video alone, so the season is stored under its built name and without
  // a poster.
  Write("Show/Season 2/Show S02E01.mkv", "video");
  std::string id = File(lib, "shows", "Show/Season 2/Show S02E01.mkv", "episode", "Show");
  auto first = Match(id);
  ASSERT_EQ(first.result.status, "matched") << first.result.note;
  EXPECT_EQ(first.result.note, "file name only");
  store::Episode e = EpisodeOf(first);
  EXPECT_EQ(SeasonName(e), "Season 2");

  // Added after the season was stored: the new name has to reach a row that already exists.
  Write("Show/tvshow.nfo",
        "<tvshow><title>The Show</title><namedseason number=\"2\">The Second</namedseason>"
        "</tvshow>");
  // The series folder holds no poster for season 2, so the one in the season folder is the choice
  // left to SeasonArt.
  Write("Show/Season 2/poster.jpg", "jpeg");
  // A manual match reads the folders afresh.
  auto again = service_->MatchFiles(Ctx(), {Get(id)});
  ASSERT_FALSE(again.err) << again.err->Message();
  ASSERT_EQ(again.results.size(), 1u);
  EXPECT_EQ(again.results[0].note, "local files");
  store::Episode renamed = EpisodeOf(Service::Outcome{.result = again.results[0]});
  // The same season id shows that the season was renamed in place and not stored a second time
  // beside the old one.
  EXPECT_EQ(renamed.season_id, e.season_id);
  EXPECT_EQ(SeasonName(renamed), "The Second");
  EXPECT_EQ(Text("select art_poster from seasons where id = $1", {e.season_id}),
            "Show/Season 2/poster.jpg");
  EXPECT_EQ(ShowOf(Service::Outcome{.result = again.results[0]}).title, "The Show");
}

TEST_P(LocalFilesTest, LocalFilesLaidOverAFilmDatabaseMatch) {
  struct Case {
    std::optional<bool> assets;
    std::string note;
  };
  // A library with the setting left out has local files laid over its titles; only an explicit
  // false turns that off, and the note then lacks its ending.
  const Case cases[] = {
      {std::nullopt, "searched \"Heat\" + local files"},
      {false, "searched \"Heat\""},
  };
  Write("Heat (1995)/Heat (1995).mkv", "video");
  Write("Heat (1995)/poster.jpg", "jpeg");
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a library with a name of its own, while both refer to the same
    // video on the share.
    std::string lib = Library(fmt::format("Films{}", n++), "movies", "kavrin-own", c.assets);
    auto out = Match(File(lib, "movies", "Heat (1995)/Heat (1995).mkv", "movie"));
    ASSERT_EQ(out.result.status, "matched") << out.result.note;
    EXPECT_EQ(out.result.note, c.note);
    store::Movie m = MovieOf(out);
    EXPECT_EQ(m.tmdb_id, 949);
    if (c.assets.value_or(true)) {
      EXPECT_EQ(m.art_poster, "Heat (1995)/poster.jpg");
      // The poster is served under a name made from the film's id and eight hexadecimal digits,
      // not under its path on the share.
      EXPECT_TRUE(RE2::FullMatch(m.poster_path.value_or(""), "/lm-" + m.id + "-[0-9a-f]{8}\\.jpg"))
          << m.poster_path.value_or("");
    }
  }
}

TEST_P(LocalFilesTest, LocalFilesLaidOverAFilmDatabaseEpisode) {
  std::string lib = Library("Series", "shows", "kavrin-own");
  const std::string path = "Dark/Season 1/Dark S01E01.mkv";
  Write(path, "video");
  // The title differs from the agent's "Secrets", so the test can tell which of the two was kept.
  Write("Dark/Season 1/Dark S01E01.nfo",
        "<episodedetails><title>Secrets (local)</title><aired>2017-12-01</aired>"
        "</episodedetails>");
  // No season poster in the series folder: the season folder's own poster is taken.
  Write("Dark/Season 1/poster.jpg", "jpeg");
  auto out = Match(File(lib, "shows", path, "episode", "Dark"));
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_TRUE(out.result.note.ends_with(" + local files")) << out.result.note;
  store::Episode e = EpisodeOf(out);
  // The agent's id stays on the episode: the overlay changes the texts but not the identity.
  EXPECT_EQ(e.tmdb_id, 7701);
  EXPECT_EQ(e.title, "Secrets (local)");
  EXPECT_EQ(e.air_date, "2017-12-01");
  // An overlay brings a still only with a thumbnail, whereas the local agent gives its episodes
  // one in any case.
  EXPECT_FALSE(e.still_path);  // the file has no thumbnail of its own
  EXPECT_EQ(Text("select art_poster from seasons where id = $1", {e.season_id}),
            "Dark/Season 1/poster.jpg");
}

// A series folder above its season folder, with no folder recorded by indexing: the series has
// the folder's NFO texts, poster and cast, and an episode's still is the thumbnail beside it.
TEST_P(LocalFilesTest, ASeriesFolderAboveItsSeasons) {
  std::string lib = Library("Shows", "shows", "local");
  // Has no year and no premiere date, so the year 1975 expected below must come from the folder's
  // name.
  Write("Shows/Show (1975)/tvshow.nfo",
        "<tvshow><title>The Show</title><plot>Waves.</plot><genre>Drama</genre>"
        "<actor><name>Ann Actor</name><role>Kay</role></actor><director>Dee</director></tvshow>");
  Write("Shows/Show (1975)/poster.jpg", "jpeg");
  const std::string first = "Shows/Show (1975)/Season 01/Show S01E01.mkv";
  const std::string second = "Shows/Show (1975)/Season 01/Show S01E02.mkv";
  Write(first, "video");
  Write(second, "video");
  // Only the first episode gets a thumbnail, so the two files show both outcomes.
  Write("Shows/Show (1975)/Season 01/Show S01E01-thumb.jpg", "jpeg");

  // No series folder is passed here, so ShowDir has to find it from the path: "Season 01" is a
  // season folder, and the one above it is the series.
  std::string a = File(lib, "shows", first);
  std::string b = File(lib, "shows", second);
  auto out = Match(a);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "local files");
  store::Show show = ShowOf(out);
  EXPECT_EQ(show.title, "The Show");
  EXPECT_EQ(show.year, 1975);
  EXPECT_EQ(show.overview, "Waves.");
  EXPECT_EQ(show.genres, (std::vector<std::string>{"Drama"}));
  EXPECT_EQ(show.art_poster, "Shows/Show (1975)/poster.jpg");
  EXPECT_EQ(show.source_key, "local:" + lib + ":Shows/Show (1975)");
  auto credits = store::TitleCredits(Ctx(), GetPool(), "show", show.id);
  ASSERT_TRUE(credits) << credits.error().Message();
  // The order is part of the check: actors with their roles first, then directors.
  EXPECT_EQ(*credits, (std::vector<store::TitleCredit>{{"Ann Actor", "Acting", "Kay"},
                                                       {"Dee", "Directing", "Director"}}));

  // The still of each episode names the file's own image: the thumbnail when one lies beside it.
  EXPECT_EQ(EpisodeOf(out).still_path, "/lf-" + a + ".jpg");
  // The path is read from the stored file again, since KeepThumb writes it to the store and not to
  // the outcome.
  EXPECT_EQ(Get(a).thumb_path, "Shows/Show (1975)/Season 01/Show S01E01-thumb.jpg");
  auto other = Match(b);
  ASSERT_EQ(other.result.status, "matched") << other.result.note;
  // Both episodes lead to the same series folder and therefore to the same series.
  EXPECT_EQ(ShowOf(other).id, show.id);
  EXPECT_FALSE(Get(b).thumb_path);  // a frame of the video
}

TEST_P(LocalFilesTest, AFilmsCastAndCrewFromItsNFO) {
  std::string lib = Library("Films", "movies", "local");
  Write("Films/Heat (1995)/Heat (1995).mkv", "video");
  // The two blanks inside "Al  Pacino" are meant: the name must come out with one. The second
  // actor has no role and must get an empty one, not the role of his neighbour.
  Write("Films/Heat (1995)/Heat (1995).nfo",
        MovieNFO("<title>Heat</title><actor><name>Al  Pacino</name><role>Vincent Hanna</role>"
                 "</actor><actor><name>Robert De Niro</name></actor>"
                 "<director>Michael Mann</director>"));
  std::string file = File(lib, "movies", "Films/Heat (1995)/Heat (1995).mkv", "movie");
  auto out = Match(file);
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  ASSERT_TRUE(store_->files.SetMatch(Ctx(), file, out.result));
  store::Movie m = MovieOf(out);
  auto credits = store::TitleCredits(Ctx(), GetPool(), "movie", m.id);
  ASSERT_TRUE(credits) << credits.error().Message();
  EXPECT_EQ(*credits, (std::vector<store::TitleCredit>{{"Al Pacino", "Acting", "Vincent Hanna"},
                                                       {"Robert De Niro", "Acting", ""},
                                                       {"Michael Mann", "Directing", "Director"}}));
  // People are known by their names, written with any blanks and letter case.
  auto titles = store::PersonTitles(Ctx(), GetPool(), store::PersonKey("al PACINO"));
  ASSERT_TRUE(titles) << titles.error().Message();
  ASSERT_EQ(titles->size(), 1u);
  EXPECT_EQ((*titles)[0].id, m.id);
  EXPECT_EQ((*titles)[0].role, "Vincent Hanna");
  // A part of the name is enough to find the person, and the key that comes back is in lower case.
  auto hits = store::SearchPeople(Ctx(), GetPool(), "pacino", 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].key, "al pacino");
  EXPECT_EQ((*hits)[0].titles, 1);

  // Matched again, the film has the NFO's list as it is now.
  Write("Films/Heat (1995)/Heat (1995).nfo", MovieNFO("<title>Heat</title>"));
  // The new NFO names nobody. The old credits must go, which shows that the list is replaced and
  // not merged.
  auto again = service_->MatchFiles(Ctx(), {Get(file)});
  ASSERT_FALSE(again.err) << again.err->Message();
  ASSERT_EQ(again.results.size(), 1u);
  // The film is found by its path, so a rewritten NFO does not make a new one.
  EXPECT_EQ(again.results[0].movie_id, m.id);
  credits = store::TitleCredits(Ctx(), GetPool(), "movie", m.id);
  ASSERT_TRUE(credits);
  EXPECT_TRUE(credits->empty());
}

KAVRIN_STORE_ENGINES(LocalFilesTest);

// An agent of the film database that can be switched off, or made unreachable.
class Switchable : public KnowsHeat {
 public:
  // The service has to ask for this before it searches. While it is false, the tests expect no
  // search at all.
  metadata::Availability Available() const override {
    if (!available) return {false, "add your own key"};
    return {true, ""};
  }
  base::Result<std::vector<metadata::Candidate>> SearchMovies(const base::Context& ctx,
                                                              std::string_view query,
                                                              int year) override {
    // Counted before the failure is returned, so an attempt that fails counts as well. Only film
    // searches are counted.
    ++searches;
    if (failure) return *failure;
    return KnowsHeat::SearchMovies(ctx, query, year);
  }
  // Starts switched off, as for a user who has not set a key, so a test that needs the agent has
  // to switch it on.
  bool available = false;
  std::optional<base::Error> failure;
  int searches = 0;
};

// A library of the film database whose agent cannot answer is listed at once from the files'
// names and NFO files, and upgraded once it can.
class FallbackTest : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto agent = std::make_unique<Switchable>();
    // The pointer is taken before the agent is moved into the registry, so the tests can still
    // change its switches. It stays valid as long as the registry holds the agent.
    agent_ = agent.get();
    std::vector<std::unique_ptr<metadata::Agent>> agents;
    agents.push_back(std::move(agent));
    agents.push_back(metadata::NewLocalAgent());
    registry_ = std::make_unique<metadata::Registry>(
        metadata::RegistrySources{.selected = [] { return std::string("kavrin-own"); }},
        std::move(agents));
    service_ = std::make_unique<Service>(Repos{.files = store_->files,
                                               .libraries = store_->libraries,
                                               .titles = store_->titles,
                                               .features = store_->features,
                                               .lookups = store_->lookups},
                                         registry_.get(), &tracker_);
    StartWorker();
    // This library names no agent of its own, so the registry's selected one, the film database,
    // is used.
    lib_ = Library("Films", "movies");
    // The agent knows the first film and not the second, so after an upgrade one should change its
    // agent and the other stay local.
    for (const char* folder : {"Heat (1995)", "Obscure (2001)"}) {
      std::string path = fmt::format("Films/{0}/{0}.mkv", folder);
      Write(path, "video");
      ids_.push_back(File(lib_, "movies", path, "movie"));
    }
    // The title differs from the folder's name, which shows that the local listing reads the NFO
    // and not just the file name.
    Write("Films/Obscure (2001)/movie.nfo", MovieNFO("<title>An Obscure Film</title>"));
  }

  // Works from the stored file, because these tests run MatchPending and get no outcome back. An
  // unmatched file is reported with its status and note.
  store::Movie FilmOf(const std::string& file) {
    store::MediaFile f = Get(file);
    if (!f.movie_id) {
      ADD_FAILURE() << f.path << ": " << f.match_status << " " << f.match_note.value_or("");
      return {};
    }
    auto m = store_->titles.GetMovie(Ctx(), *f.movie_id);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : store::Movie{};
  }

  // Not owned: the registry owns the agent.
  Switchable* agent_ = nullptr;
  std::string lib_;
  std::vector<std::string> ids_;
};

TEST_P(FallbackTest, WithoutAKeyTheFilesAreListedAndUpgradedOnceOneIsSet) {
  // The agent is still switched off here, so both films must come from the local files alone.
  service_->MatchPending(Ctx());
  for (const std::string& id : ids_) {
    store::MediaFile f = Get(id);
    EXPECT_EQ(f.match_status, "matched") << f.path;
    EXPECT_TRUE(f.match_note.value_or("").starts_with(kListedLocally)) << f.match_note.value_or("");
    EXPECT_EQ(FilmOf(id).agent, "local") << f.path;
  }
  EXPECT_EQ(FilmOf(ids_[0]).title, "Heat");
  EXPECT_EQ(FilmOf(ids_[0]).year, 1995);
  EXPECT_EQ(FilmOf(ids_[1]).title, "An Obscure Film");
  // An agent that is not available must not be asked at all, not asked and then ignored.
  EXPECT_EQ(agent_->searches, 0);

  // The key is set: the film database knows one film and not the other, which keeps its local
  // title and is not asked again.
  agent_->available = true;
  service_->MatchPending(Ctx());
  store::Movie heat = FilmOf(ids_[0]);
  EXPECT_EQ(heat.tmdb_id, 949);
  EXPECT_EQ(heat.agent, "kavrin-own");
  // The folder of this film has no metadata files, so the note has no mention of local files. The
  // exact text also shows that the note of the local listing is gone.
  EXPECT_EQ(Get(ids_[0]).match_note, "searched \"Heat\"");
  EXPECT_EQ(FilmOf(ids_[1]).title, "An Obscure Film");
  EXPECT_TRUE(Get(ids_[1]).match_note.value_or("").starts_with(kKeptLocally))
      << Get(ids_[1]).match_note.value_or("");
  // The film database's film has its cast and director by name: search finds them there.
  auto credits = store::TitleCredits(Ctx(), GetPool(), "movie", heat.id);
  ASSERT_TRUE(credits);
  // The agent gives names without roles, so the actors' roles are empty, while the director gets
  // the fixed role "Director".
  EXPECT_EQ(*credits, (std::vector<store::TitleCredit>{{"Al Pacino", "Acting", ""},
                                                       {"Robert De Niro", "Acting", ""},
                                                       {"Michael Mann", "Directing", "Director"}}));
  auto found = store::SearchPeople(Ctx(), GetPool(), "pacino", 5);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].titles, 1);
  // "Heat" is found with its year; "Obscure" is searched with its year and without.
  EXPECT_EQ(agent_->searches, 3);
  // By now one film has been upgraded and the other marked as kept, so a further pass has nothing
  // to ask and the count stays at 3.
  service_->MatchPending(Ctx());
  EXPECT_EQ(agent_->searches, 3);
}

TEST_P(FallbackTest, AnUnreachableFilmDatabaseIsAskedOnceAndTheFilesListedAtOnce) {
  agent_->available = true;
  // The error carries tmdb::ErrTemporary, which marks it as an outage and not as an answer that
  // the film is unknown.
  agent_->failure =
      base::Error("tmdb /search/movie: can't reach the film database", tmdb::ErrTemporary);
  service_->MatchPending(Ctx());
  // There are two files but only one search: after the first failure the agent is not asked about
  // the second file in the same pass.
  EXPECT_EQ(agent_->searches, 1);
  for (const std::string& id : ids_) {
    EXPECT_EQ(Get(id).match_status, "matched");
    EXPECT_EQ(FilmOf(id).agent, "local");
  }
  // Still unreachable: asked once more, nothing changes.
  service_->MatchPending(Ctx());
  // One more search for the whole pass, which brings the count from 1 to 2. The locally listed
  // films are still being retried, but not one by one.
  EXPECT_EQ(agent_->searches, 2);
  EXPECT_EQ(FilmOf(ids_[0]).agent, "local");

  // The agent answers again. The first film is upgraded; the second gets an empty list, which is a
  // real answer, and so it keeps its local title.
  agent_->failure.reset();
  service_->MatchPending(Ctx());
  EXPECT_EQ(FilmOf(ids_[0]).tmdb_id, 949);
  EXPECT_EQ(FilmOf(ids_[1]).agent, "local");
}

KAVRIN_STORE_ENGINES(FallbackTest);

}  // namespace
}  // namespace kavrin::match

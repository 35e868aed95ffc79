// The Home feed, layout, browse pages and saved filters over loopback HTTP on a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "base/process.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/home_prefs.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;

// Drives the Home routes over loopback HTTP and checks the JSON they answer together with what
// they leave in the database. SetUp builds the dependencies, passes them through Configure, serves
// the hub and notes the default profile; a test then adds media through Film or plain SQL and
// sends requests with Do. Film records each film's file, which History needs, so History takes
// films made by Film. Restart puts a new server and hub over the same store, so that only stored
// state carries over. The derived fixtures reuse all of this and replace single dependencies: the
// hook in the films' read, the framing and the frame renderer.
class HomeTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before the code below uses what the base prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    Trust("127.0.0.0/8");
    HomeDeps home = HomeScreen();
    // Has to come before the move below: HomeRoutes takes the dependencies by value, so a later
    // change to home would not reach the module.
    Configure(home);
    Serve({HomeRoutes(std::move(home))}, false);
    user_ = *store_->profiles.DefaultUserID(Ctx());
  }

  // Lets a derived fixture change the dependencies before the module is made. SetUp calls it once
  // and each Restart calls it again, so an override must bear running several times on one
  // fixture.
  virtual void Configure(HomeDeps&) {}

  // Takes paths relative to the API root: "/home" is requested as "/kavrin/v1/home".
  hubtest::Reply Do(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return HubTest::Do(method, "/kavrin/v1" + path, body);
  }

  // Starts from the current settings so that only the refresh interval changes. With 0 no ranked
  // rows are stored; with 7 they are stored and stay in force across the requests of a test.
  void Recommendations(int64_t refresh_days) {
    settings::Settings doc = settings_->Current();
    doc.recommendations.refresh_days = refresh_days;
    ASSERT_TRUE(settings_->Update(Ctx(), doc));
  }

  // The profile is part way through films[0], done with films[1], liked films[2] and disliked
  // films[3].
  void History(const std::vector<std::string>& films) {
    // 600 of 6000 seconds, not completed: a tenth of the film, which gives the profile a Continue
    // Watching entry. The file id comes from file_of_, so films[0] must have been made by Film,
    // and the list needs at least four films.
    Scalar(
        "insert into watch_progress (user_id, movie_id, file_id, position_s, duration_s, "
        "completed) values ($1, $2, $3, 600, 6000, false) returning id::text",
        {user_, films[0], file_of_[films[0]]});
    ASSERT_TRUE(store_->progress.SetMovieWatched(Ctx(), user_, films[1], true));
    ASSERT_TRUE(store_->profile_state.SetRating(Ctx(), user_, "movie", films[2], 2));
    ASSERT_TRUE(store_->profile_state.SetRating(Ctx(), user_, "movie", films[3], -1));
  }

  // A film with a live file in the library, its backdrop set.
  std::string Film(const std::string& title, const std::string& library,
                   std::vector<std::string> genres = {"Drama"}) {
    store::Movie m;
    // A new number for each film, so that the upsert does not meet the external id of an earlier
    // one.
    m.tmdb_id = ++tmdb_;
    m.title = m.sort_title = title;
    m.agent = "tmdb";
    m.year = 2000;
    m.genres = std::move(genres);
    // High enough for the film to show in the top-rated row, which the feed test counts on.
    m.vote_average = 8.5;
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a string.
    EXPECT_TRUE(id) << id.error().Message();
    // The title is put into the SQL text itself, so it must hold no quote. "Alpha" gets the
    // backdrop "/b/Alpha.jpg", whose last part is the name the framing test looks for.
    Scalar("update movies set backdrop_path = '/b/" + title +
               ".jpg' where id = $1 returning "
               "id::text",
           {*id});
    // The counter keeps file keys and paths apart: the first film gets "k1" at "/m/1", the second
    // "k2" at "/m/2". The file's id is kept under the film's id.
    int n = ++files_;
    file_of_[*id] = Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
        "values ($1, $2, 'Lib', $3, 'movie', $4) returning id::text",
        {"k" + std::to_string(n), library, "/m/" + std::to_string(n), *id});
    return *id;
  }

  // Serves the Home anew, as after a start: nothing of the catalogue is kept.
  void Restart() {
    // The order matters: closing the server lets its thread end, the join waits for that, and only
    // then are the server and the hub it serves destroyed.
    server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    hub_.reset();
    // The first dependencies were moved into the old module, so they are built afresh and
    // configured again. The store stays as it was, with its snapshots, layouts, ratings and
    // progress.
    HomeDeps home = HomeScreen();
    Configure(home);
    Listen(New(Deps(false), {HomeRoutes(std::move(home))}));
  }

  // Keeps the order of the answer, so comparing the list checks the rows' places as well as their
  // presence. The answer must have "rows", since operator[] on a const json does not add a missing
  // key.
  std::vector<std::string> RowIDs(const nlohmann::json& home) {
    std::vector<std::string> ids;
    for (const auto& r : home["rows"]) ids.push_back(r["id"].get<std::string>());
    return ids;
  }

  std::string Layout() { return "/users/" + user_ + "/home-layout"; }
  std::string Filters() { return "/users/" + user_ + "/saved-filters"; }
  // A profile without a layout has no such key, which SQL reads as null; coalesce turns it into
  // "", the value the refusal test compares with.
  std::string StoredLayout() {
    return Scalar("select coalesce(preferences->>'home_layout', '') from users where id = $1",
                  {user_});
  }

  std::string user_;
  std::map<std::string, std::string> file_of_;
  int files_ = 0;
  int64_t tmdb_ = 0;
};

TEST_P(HomeTest, EmptyServerAndKinds) {
  // The whole object is compared, so on an empty server the spotlight and the chips must be left
  // out, not sent as empty lists.
  auto r = Do("GET", "/home");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), nlohmann::json::parse(R"({"rows":[]})"));

  auto bad = Do("GET", "/home?kind=foo");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.Json()["error"]["message"].get<std::string>().find("unknown kind \"foo\""),
            std::string::npos)
      << bad.body;

  // With a film on the server, the empty answer for videos shows that the kind filters, not merely
  // that there was nothing to show.
  Film("Alpha", Library("Films"));
  auto videos = Do("GET", "/home?kind=videos");
  ASSERT_EQ(videos.status, 200);
  EXPECT_EQ(videos.Json(), nlohmann::json::parse(R"({"rows":[]})"));
}

TEST_P(HomeTest, FeedRowsSpotlightChipsAndLayout) {
  // Two libraries with one film each, in different genres, so that each library and each genre
  // gives a row of its own.
  std::string lib_a = Library("Films");
  std::string lib_b = Library("More films");
  std::string a = Film("Alpha", lib_a, {"Drama"});
  std::string b = Film("Beta", lib_b, {"Comedy"});
  auto made = Do("POST", Filters(),
                 R"({"name":"Dramas","page":"movies","browse":{"sort":"title","order":"asc",)"
                 R"("genres":["Drama"]}})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string filter = made.Json()["id"];

  auto r = Do("GET", "/home");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The checks below go by position in this list: 0 is the row of the first library, 3 is
  // genre-Comedy and 5 is top-rated.
  EXPECT_EQ(RowIDs(j),
            (std::vector<std::string>{"library-" + lib_a, "library-" + lib_b, "filter-" + filter,
                                      "genre-Comedy", "genre-Drama", "top-rated", "recent"}));
  EXPECT_EQ(j["rows"][0]["title"], "Recently added in Films");
  EXPECT_EQ(j["rows"][3]["browse"]["genres"], nlohmann::json::parse(R"(["Comedy"])"));
  EXPECT_EQ(j["rows"][5]["browse"],
            nlohmann::json::parse(
                R"({"page":"movies","sort":"rating","order":"desc","watched":"unwatched"})"));
  EXPECT_EQ(j["spotlight"].size(), 2u);
  EXPECT_EQ(j["browse"][0]["id"], "library-movies");
  EXPECT_EQ(j["browse"][0]["label"], "Films");

  // Hiding the spotlight and the top-rated row.
  auto put = Do("PUT", Layout(),
                R"({"sections":[{"id":"spotlight","visible":false},)"
                R"({"id":"top-rated","visible":false}]})");
  // The layout names only two sections. The sections it leaves out stay visible and in place, so
  // the list expected below is the earlier one without top-rated.
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(put.Json()["custom"].get<bool>());
  j = Do("GET", "/home").Json();
  EXPECT_FALSE(j.contains("spotlight"));
  EXPECT_EQ(RowIDs(j),
            (std::vector<std::string>{"library-" + lib_a, "library-" + lib_b, "filter-" + filter,
                                      "genre-Comedy", "genre-Drama", "recent"}));

  // A film the profile finished leaves the rows built from its taste.
  ASSERT_TRUE(store_->progress.SetMovieWatched(Ctx(), user_, a, true));
  // Both films were in the top-rated row, which holds unwatched titles; with Alpha finished, one
  // is left. The page's own Home also words the library chip differently: "All Films" here,
  // "Films" on the Home of all kinds.
  j = Do("GET", "/home?kind=movies").Json();
  for (const auto& row : j["rows"]) {
    if (row["id"] == "top-rated") {
      EXPECT_EQ(row["items"].size(), 1u) << row.dump();
    }
  }
  EXPECT_EQ(j["browse"][0]["label"], "All Films");
  (void)b;
}

// Checks how a series' card sums up its episodes: a fraction while some are watched, and a watched
// mark in its place once all are. The rows are written with SQL because Film makes only films.
TEST_P(HomeTest, ShowWatchMarks) {
  std::string lib = Library("Series", "shows");
  std::string show = Scalar(
      "insert into shows (title, sort_title, source, year) values ('Show', 'Show', 'tmdb', 2010) "
      "returning id::text");
  std::string season = Scalar(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  std::vector<std::string> episodes;
  for (int i = 1; i <= 10; ++i) {
    episodes.push_back(Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, $3, 'e') returning id::text",
        {show, season, i}));
    Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id) values ($1, $2, 'Series', $1, 'episode', $3, $4) returning id::text",
        {"/s/" + std::to_string(i), lib, show, episodes.back()});
  }
  // The return type is spelled out because one path returns an element and the other an empty
  // value. The element is copied, since j ends with the call. The library holds a single series,
  // so the first card is the one wanted.
  auto show_card = [&]() -> nlohmann::json {
    auto j = Do("GET", "/home").Json();
    for (const auto& row : j["rows"]) {
      if (row["id"] == "library-" + lib) return row["items"][0];
    }
    ADD_FAILURE() << j.dump();
    return {};
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store_->progress.SetEpisodeWatched(Ctx(), user_, episodes[i], true));
  }
  auto part = show_card();
  // 4 of the 10 episodes are watched, hence 0.4, and the watched mark must be absent rather than
  // false.
  EXPECT_EQ(part["progress"]["fraction"], 0.4) << part.dump();
  EXPECT_FALSE(part.contains("watched"));
  for (int i = 4; i < 10; ++i) {
    ASSERT_TRUE(store_->progress.SetEpisodeWatched(Ctx(), user_, episodes[i], true));
  }
  auto done = show_card();
  // At 10 of 10 the mark takes over and the fraction goes, so a card never shows both here.
  EXPECT_EQ(done["watched"], true) << done.dump();
  EXPECT_FALSE(done.contains("progress"));
}

TEST_P(HomeTest, Snapshots) {
  Film("Alpha", Library("Films"));
  auto count = [&] {
    return Scalar("select count(*)::text from recommendation_snapshots where user_id = $1",
                  {user_});
  };
  // With an interval of 0 the Home still answers but leaves no snapshot behind.
  Recommendations(0);
  ASSERT_EQ(Do("GET", "/home").status, 200);
  EXPECT_EQ(count(), "0");

  Recommendations(7);
  ASSERT_EQ(Do("GET", "/home").status, 200);
  ASSERT_EQ(Do("GET", "/home?kind=movies").status, 200);
  // Snapshots are kept per profile and kind: one under '' for the whole Home and one under
  // 'movies', which makes 2.
  EXPECT_EQ(count(), "2");
  std::string built =
      Scalar("select built_at::text from recommendation_snapshots where user_id = $1 and kind = ''",
             {user_});
  // A repeat within the seven days must reuse the snapshot. The count alone would stay at 2 even
  // if the row were replaced, so the build time is compared as well.
  ASSERT_EQ(Do("GET", "/home").status, 200);
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(Scalar("select built_at::text from recommendation_snapshots where user_id = $1 and "
                   "kind = ''",
                   {user_}),
            built);
}

// Home keeps what every profile sees of the catalogue between requests; each change of the
// catalogue or of a library shows on the next request, in the rows built afresh and in the
// stored ones.
// Continue Watching's next episode of a series is read again after each change of the profile's
// watch state and of the series' episodes, though Home keeps the episodes of the series it read.
TEST_P(HomeTest, NextEpisodeFollowsWatchStateAndEpisodes) {
  // With stored rows in force the ranked part stays still, so each change seen below has to come
  // from reading Continue Watching anew.
  Recommendations(7);
  std::string lib = Library("Series", "shows");
  std::string show = Scalar(
      "insert into shows (title, sort_title, source, year) values ('Show', 'Show', 'tmdb', 2010) "
      "returning id::text");
  std::string season = Scalar(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  std::vector<std::string> episodes;
  for (int i = 1; i <= 3; ++i) {
    episodes.push_back(Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, $3, 'e') returning id::text",
        {show, season, i}));
    Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id) values ($1, $2, 'Series', $1, 'episode', $3, $4) returning id::text",
        {"/s/" + std::to_string(i), lib, show, episodes.back()});
  }
  // The continue card of the series: "id subtitle", or "" when there is none.
  auto next = [&]() -> std::string {
    // Every call sends a new request, so each expectation below tests the answer after the change
    // just made. value() with a default lets cards without a show_id or subtitle pass through
    // without throwing.
    auto r = Do("GET", "/home");
    EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json j = r.Json();
    for (const auto& row : j["rows"]) {
      if (row["id"] != "continue") continue;
      for (const auto& c : row["items"]) {
        if (c.value("show_id", "") == show) {
          return c.value("id", "") + " " + c.value("subtitle", "");
        }
      }
    }
    return "";
  };
  // Takes an index from 0, so watched(0) marks S1 E1 and the next card is episodes[1], S1 E2.
  auto watched = [&](int i) {
    ASSERT_TRUE(store_->progress.SetEpisodeWatched(Ctx(), user_, episodes[i], true));
  };
  // A series that the profile has not begun has no continue card.
  EXPECT_EQ(next(), "");
  watched(0);
  EXPECT_EQ(next(), episodes[1] + " Next · S1 E2");
  watched(1);
  EXPECT_EQ(next(), episodes[2] + " Next · S1 E3");
  // Renumbered without another change of the catalogue.
  Scalar("update episodes set episode_number = 7 where id = $1 returning id::text", {episodes[2]});
  EXPECT_EQ(next(), episodes[2] + " Next · S1 E7");
  // A new episode between them.
  std::string fourth = Scalar(
      "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
      "($1, $2, 1, 5, 'e') returning id::text",
      {show, season});
  Scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
      "episode_id) values ('/s/5', $1, 'Series', '/s/5', 'episode', $2, $3) returning id::text",
      {lib, show, fourth});
  // E1 and E2 are watched and 5 and 7 are left, so the new episode goes before the one shown until
  // now.
  EXPECT_EQ(next(), fourth + " Next · S1 E5");
  // The new episode is not in the episodes list, so it is marked by its id and not through
  // watched().
  ASSERT_TRUE(store_->progress.SetEpisodeWatched(Ctx(), user_, fourth, true));
  EXPECT_EQ(next(), episodes[2] + " Next · S1 E7");
  watched(2);
  // With every episode watched there is no next one, and the card goes.
  EXPECT_EQ(next(), "");
}

// Walks one Home through a chain of changes with a request after each. The changes add up: each
// check expects the state that all the earlier ones left, so their order cannot be altered without
// changing the expected rows.
TEST_P(HomeTest, KeptCatalogueFollowsChanges) {
  Recommendations(7);
  std::string lib = Library("Films");
  std::string alpha = Film("Alpha", lib, {"Drama"});
  // Gives an empty object when the row is absent. titles() then reads an empty list from it, and
  // contains() answers false, so a missing row needs no case of its own.
  auto row = [&](const nlohmann::json& j, const std::string& id) -> nlohmann::json {
    for (const auto& r : j["rows"]) {
      if (r["id"] == id) return r;
    }
    return nlohmann::json::object();
  };
  auto titles = [&](const nlohmann::json& r) {
    std::vector<std::string> out;
    for (const auto& c : r.value("items", nlohmann::json::array())) out.push_back(c["title"]);
    return out;
  };
  auto chips = [&](const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& c : j["browse"]) out.push_back(c["id"]);
    return out;
  };
  // This first request fills what Home keeps and stores the ranked rows while Alpha is the only
  // film; the checks on the "recent" row below depend on that.
  auto j = Do("GET", "/home").Json();
  EXPECT_EQ(titles(row(j, "library-" + lib)), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(chips(j), (std::vector<std::string>{"library-movies", "genre-Drama"}));

  // The steps write to the database directly, beside the running hub, so Home can learn of them
  // only from what it reads there on the next request.
  struct Change {
    std::string what;
    std::function<void()> make;
    std::function<void(const nlohmann::json&)> check;
  } changes[] = {
      {"a new film", [&] { Film("Beta", lib, {"Western"}); },
       [&](const nlohmann::json& j) {
         // The library's row is live and puts the newest first, so Beta goes before Alpha, and its
         // genre adds a chip at once.
         EXPECT_EQ(titles(row(j, "library-" + lib)), (std::vector<std::string>{"Beta", "Alpha"}));
         EXPECT_EQ(chips(j),
                   (std::vector<std::string>{"library-movies", "genre-Drama", "genre-Western"}));
       }},
      {"a renamed film",
       [&] {
         Scalar("update movies set title = 'Aleph' where id = $1 returning id::text", {alpha});
       },
       [&](const nlohmann::json& j) {
         // The library's row has both films, while "recent" has only Aleph: it was stored before
         // Beta came, and within the seven days it keeps its choice of films but shows the new
         // title.
         EXPECT_EQ(titles(row(j, "library-" + lib)), (std::vector<std::string>{"Beta", "Aleph"}));
         // The stored rows keep their films, brought up to date.
         EXPECT_EQ(titles(row(j, "recent")), (std::vector<std::string>{"Aleph"}));
       }},
      {"a renamed library",
       [&] {
         Scalar("update libraries set name = 'Cinema' where id = $1 returning id::text", {lib});
       },
       [&](const nlohmann::json& j) {
         EXPECT_EQ(row(j, "library-" + lib)["title"], "Recently added in Cinema");
       }},
      {"a retired file",
       [&] {
         Scalar(
             "update media_files set retired_at = now() where movie_id = $1 returning "
             "id::text",
             {alpha});
       },
       [&](const nlohmann::json& j) {
         // Alpha loses its only file and leaves the live row. It was also the one film of the
         // stored "recent" row, so that row goes entirely instead of staying empty.
         EXPECT_EQ(titles(row(j, "library-" + lib)), (std::vector<std::string>{"Beta"}));
         EXPECT_FALSE(row(j, "recent").contains("items")) << j.dump();
       }},
  };
  for (const auto& c : changes) {
    // The checks run inside lambdas, so a failure would not otherwise tell which change it belongs
    // to.
    SCOPED_TRACE(c.what);
    c.make();
    auto r = Do("GET", "/home");
    ASSERT_EQ(r.status, 200) << r.body;
    c.check(r.Json());
  }
}

// The first Home after a start, whose stored rows are in force, reads only the films they and
// the profile's history and ratings name; it answers as a Home over every film read ahead, for
// each page, with the catalogue changed since the rows were stored.
TEST_P(HomeTest, FirstHomeAfterAStartAnswersAsReadAhead) {
  Recommendations(7);
  std::string lib = Library("Films");
  std::vector<std::string> films;
  for (const char* t : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}) {
    // Splits the genres by first letter: Alpha, Beta and Delta come before 'E' and are dramas;
    // Gamma, Epsilon and Zeta are comedies.
    films.push_back(Film(t, lib, {t[0] < 'E' ? "Drama" : "Comedy"}));
  }
  ASSERT_NO_FATAL_FAILURE(History(films));
  // Both pages are asked for before anything changes, so that each has its own stored rows from
  // the old catalogue.
  for (const char* kind : {"", "?kind=movies"}) {
    ASSERT_EQ(Do("GET", std::string("/home") + kind).status, 200);
  }
  // Since the rows were stored: a film renamed, one whose file left, one new.
  Scalar("update movies set title = 'Eta' where id = $1 returning id::text", {films[4]});
  Scalar("update media_files set retired_at = now() where movie_id = $1 returning id::text",
         {films[5]});
  Film("Theta", lib, {"Drama"});
  for (const char* kind : {"", "?kind=movies"}) {
    SCOPED_TRACE(kind);
    const std::string path = std::string("/home") + kind;
    // The cold and the warm answer each begin with a restart; otherwise the second would profit
    // from what the first had read.
    Restart();
    auto cold = Do("GET", path);
    ASSERT_EQ(cold.status, 200) << cold.body;
    auto again = Do("GET", path);
    Restart();
    // Called on this thread, so the films have been read by the time the request goes out.
    hub_->Warm(Ctx());
    auto warm = Do("GET", path);
    ASSERT_EQ(warm.status, 200) << warm.body;
    EXPECT_EQ(cold.Json(), warm.Json());
    EXPECT_EQ(again.Json(), warm.Json());
    // The rows hold what the test made.
    std::string text = warm.body;
    // Without these two checks a pair of equal but empty answers would pass. The quotes make each
    // match a whole JSON string.
    EXPECT_NE(text.find("\"continue\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Eta\""), std::string::npos) << text;
  }
}

TEST_P(HomeTest, LayoutRefusalsStoreNothing) {
  auto get = Do("GET", Layout());
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_FALSE(get.Json()["custom"].get<bool>());
  EXPECT_EQ(get.Json()["sections"][0],
            nlohmann::json::parse(R"({"id":"spotlight","title":"Spotlight","description":)"
                                  R"("Featured titles across the top of Home","visible":true})"));
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A body of the wrong shape gives 400, and so does an empty list of sections; a readable body
  // with content that is refused, such as a repeated or unknown section, gives 422. The layout is
  // read back after each case, since a refusal must not leave part of it stored.
  for (const Case& c : std::vector<Case>{
           {R"({"sections":[{"id":"picks","visible":true},{"id":"picks","visible":false}]})", 422,
            "home section picks is listed twice\n"},
           {R"({"sections":[]})", 400, "invalid body\n"},
           {R"({"sections":[{"id":"library:nope","visible":true}]})", 422,
            "unknown home section library:nope\n"},
           {R"({"sections":"picks"})", 400, "invalid body\n"},
       }) {
    auto r = Do("PUT", Layout(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(StoredLayout(), "") << c.body;
  }
  // Only one section is sent, yet the reply lists the others too: picks is at index 5, not first,
  // and has its title and description filled in.
  auto put = Do("PUT", Layout(), R"({"sections":[{"id":"picks","visible":false}]})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.Json()["sections"][5],
            nlohmann::json::parse(R"({"id":"picks","title":"Top Picks","description":)"
                                  R"("Picked for you from everything on the server",)"
                                  R"("visible":false})"));
  auto reset = Do("DELETE", Layout());
  ASSERT_EQ(reset.status, 200);
  EXPECT_FALSE(reset.Json()["custom"].get<bool>());

  EXPECT_EQ(
      Do("PUT", "/users/" + user_ + "/browse/books", R"({"sort":"title","order":"asc"})").body,
      "unknown library page\n");
  // Deleting a browse page that was never saved still answers 204, unlike a saved filter, whose
  // second deletion gives 404.
  EXPECT_EQ(Do("DELETE", "/users/" + user_ + "/browse/movies").status, 204);
  auto bad = Do("PUT", "/users/" + user_ + "/browse/movies", R"({"sort":"size","order":"asc"})");
  EXPECT_EQ(bad.status, 422);
  auto ok = Do("PUT", "/users/" + user_ + "/browse/movies",
               R"({"sort":"year","order":"desc","decade":1990})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["decade"], 1990);
}

TEST_P(HomeTest, SavedFilters) {
  std::string accented;
  // In UTF-8 each of these letters takes two bytes, so the name has 60 characters but 120 bytes
  // and is accepted only if the limit counts characters.
  for (int i = 0; i < 60; ++i) accented += "é";
  auto body = [](const std::string& name, const std::string& extra = "") {
    nlohmann::json j =
        nlohmann::json::parse(R"({"page":"movies","browse":{"sort":"title","order":"asc"}})");
    j["name"] = name;
    // Puts extra right behind the opening brace, so it must be a whole member with its trailing
    // comma, such as "home":false, and an empty extra changes nothing.
    return j.dump().insert(1, extra);
  };
  // With two spaces before and one after, the name is 63 characters long; it fits because the
  // spaces are trimmed before counting.
  auto ok = Do("POST", Filters(), body("  " + accented + " "));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.Json()["name"], accented);
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Both ends of the length rule are covered: 61 characters are too many, and three blanks trim
  // down to none. A name of the wrong JSON type is a matter of shape and gives 400.
  for (const Case& c : std::vector<Case>{
           {body(accented + "é"), 422, "name must be 1 to 60 characters\n"},
           {body("   "), 422, "name must be 1 to 60 characters\n"},
           {R"({"name":"x","page":"books","browse":{"sort":"title","order":"asc"}})", 422,
            "page must be movies, shows or youtube\n"},
           {R"({"name":"x","page":"movies","browse":{"sort":"title","order":"up"}})", 422,
            "order must be asc or desc\n"},
           {R"({"name":1})", 400, "invalid body\n"},
       }) {
    auto r = Do("POST", Filters(), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }

  // Hidden from Home on creation: stored with the layout that hides its row.
  auto hidden = Do("POST", Filters(), body("Hidden", R"("home":false,)"));
  ASSERT_EQ(hidden.status, 201) << hidden.body;
  std::string id = hidden.Json()["id"];
  auto layout = Do("GET", Layout()).Json();
  EXPECT_TRUE(layout["custom"].get<bool>());
  for (const auto& s : layout["sections"]) {
    // Just the new filter's section may be hidden. A layout names it "filter:" plus the id, while
    // the row in the feed is "filter-" plus the id.
    EXPECT_EQ(s["visible"].get<bool>(), s["id"] != "filter:" + id) << s.dump();
  }

  // Updates, listing and deletion.
  auto changed = Do("PUT", Filters() + "/" + id, R"({"name":" Renamed "})");
  // Sends the name alone, which is trimmed as on creation. A body with nothing to change is
  // refused with 400 below.
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Json()["name"], "Renamed");
  EXPECT_EQ(Do("PUT", Filters() + "/" + id, R"({})").status, 400);
  EXPECT_EQ(Do("PUT", Filters() + "/nope", R"({"name":"x"})").status, 404);
  // Both filters belong to the movies page, so asking for shows gives none and asking for no page
  // gives both.
  EXPECT_EQ(Do("GET", Filters() + "?page=shows").Json()["items"].size(), 0u);
  EXPECT_EQ(Do("GET", Filters()).Json()["items"].size(), 2u);
  EXPECT_EQ(Do("DELETE", Filters() + "/" + id).status, 204);
  EXPECT_EQ(Do("DELETE", Filters() + "/" + id).status, 404);
}

TEST_P(HomeTest, FilterLimitAndParallelCreation) {
  std::vector<std::future<hubtest::Reply>> posts;
  for (int i = 0; i < 20; ++i) {
    // The async policy forces a thread for each request; the default one may put the calls off
    // until get() and run them one by one. i is captured by value because the loop goes on
    // changing it.
    posts.push_back(std::async(std::launch::async, [this, i] {
      return Do("POST", Filters(),
                R"({"name":"F)" + std::to_string(i) +
                    R"(","page":"shows","browse":{"sort":"title","order":"asc"}})");
    }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get().status, 201);
  // Were one creation to overwrite another's, fewer than 20 would be listed although every reply
  // said 201.
  EXPECT_EQ(Do("GET", Filters()).Json()["items"].size(), 20u);

  store::HomePrefs prefs(&GetPool());
  // Adds 30 filters straight through the store, from f20 to f49, which with the 20 above reaches
  // the limit of 50. The next one over HTTP is the 51st.
  for (int i = 20; i < 50; ++i) {
    ASSERT_TRUE(prefs.AddSavedFilter(
        Ctx(), user_, {.id = "f" + std::to_string(i), .name = "F", .page = "movies"}));
  }
  auto over = Do("POST", Filters(),
                 R"({"name":"one more","page":"movies","browse":{"sort":"title","order":"asc"}})");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, "a profile can keep at most 50 saved filters\n");
  EXPECT_EQ(Do("GET", Filters()).Json()["items"].size(), 50u);
}

// A TEST_P suite runs only where it is instantiated, and tests are not inherited with the fixture,
// so each fixture class below has such a line of its own.
KAVRIN_STORE_ENGINES(HomeTest);

// A Home whose films the read-ahead is still reading when the request comes.
class HomeBeforeFilmsTest : public HomeTest {
 protected:
  void Configure(HomeDeps& o) override {
    o.reading_films = [this] {
      std::unique_lock lock(mu_);
      // hold_ is false unless HoldReadAhead set it, so in the other parts of a test the films are
      // read without a pause.
      if (!hold_) return;
      // Tells HoldReadAhead that the read has arrived here. The wait below gives up mu_, which
      // lets the test's thread see the flag and later clear hold_.
      held_ = true;
      cv_.notify_all();
      // Let go in the end, should a request wait for the films instead of answering.
      cv_.wait_for(lock, 10s, [this] { return !hold_; });
    };
  }
  // Starts the read-ahead and returns once it is held in the films' read.
  void HoldReadAhead() {
    {
      // The flags are set before the thread starts; otherwise the hook could find hold_ still
      // false and run through. A held_ left over from an earlier round would end the wait below
      // too soon.
      std::lock_guard lock(mu_);
      hold_ = true;
      held_ = false;
    }
    // Needs its own thread, because Warm does not return while the hook holds it.
    warm_ = std::thread([this] { hub_->Warm(Ctx()); });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [this] { return held_; }));
  }
  void Release() {
    {
      // The lock ends with this block, before the join: the waiting hook has to take mu_ again to
      // wake up, so joining with it held would block both threads.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    // joinable() makes a second call, as from TearDown after a test that already released, do
    // nothing here.
    if (warm_.joinable()) warm_.join();
  }
  void TearDown() override {
    // Goes first because the thread works on hub_. It also covers a test that stopped at a fatal
    // assertion, since destroying a thread that is still joinable ends the process.
    Release();
    HomeTest::TearDown();
  }
  std::string Snapshot(const std::string& kind) {
    // max() gives one row even when no snapshot matches, and coalesce turns its null into "", so
    // the query always has a value to return.
    return Scalar(
        "select coalesce(max(rows::text), '') from recommendation_snapshots where user_id = $1 "
        "and kind = $2",
        {user_, kind});
  }
  // The snapshot once the ranking behind a request stored it.
  std::string StoredSoon(const std::string& kind) {
    // Polls up to 1000 times, 10 ms apart, so for about ten seconds. After that it returns "",
    // which fails the caller's comparison.
    for (int i = 0; i < 1000; ++i) {
      std::string rows = Snapshot(kind);
      if (!rows.empty()) return rows;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  std::thread warm_;
};

// While every film is still being read, a profile without stored rows gets its live rows, the
// libraries' rows and the chips at once, as the whole Home has them; its ranked rows are stored
// behind the request, as the Home that waits for the films stores them, and its next Home shows
// them.
TEST_P(HomeBeforeFilmsTest, FirstHomeAnswersLiveRowsAndStoresTheRanking) {
  Recommendations(7);
  std::string lib = Library("Films");
  std::vector<std::string> films;
  for (const char* t : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Eta", "Theta"}) {
    films.push_back(Film(t, lib, {t[0] < 'E' ? "Drama" : "Comedy"}));
  }
  ASSERT_NO_FATAL_FAILURE(History(films));
  // These rows do not wait for the ranking: what the profile is in the middle of, the latest row
  // and the libraries' rows.
  auto shown_at_once = [](const std::string& id) {
    return id == "continue" || id == "latest" || id.starts_with("library-");
  };
  for (const std::string kind : {"", "movies"}) {
    SCOPED_TRACE(kind);
    const std::string path = kind.empty() ? "/home" : "/home?kind=" + kind;
    // The Home that waits for every film, and the one after it, over the rows it stored.
    ASSERT_TRUE(
        GetPool().Exec(Ctx(), "delete from recommendation_snapshots where user_id = $1", {user_}));
    // Nothing is held in this round, so the request reads the films itself and stores its ranking,
    // which gives the rows to compare with.
    Restart();
    auto whole = Do("GET", path);
    ASSERT_EQ(whole.status, 200) << whole.body;
    const std::string stored = Snapshot(kind);
    ASSERT_FALSE(stored.empty());
    auto after = Do("GET", path);
    ASSERT_EQ(after.status, 200) << after.body;

    ASSERT_TRUE(
        GetPool().Exec(Ctx(), "delete from recommendation_snapshots where user_id = $1", {user_}));
    // The snapshot was deleted again just above, so the profile meets the new hub without stored
    // rows, as in the first round.
    Restart();
    HoldReadAhead();
    auto first = Do("GET", path);
    ASSERT_EQ(first.status, 200) << first.body;
    // The expected rows are those of the complete Home with the ranked ones taken out, their order
    // unchanged.
    const nlohmann::json rows = after.Json()["rows"];
    nlohmann::json want = nlohmann::json::array();
    for (const auto& row : rows) {
      if (shown_at_once(row["id"].get<std::string>())) want.push_back(row);
    }
    EXPECT_EQ(first.Json()["rows"], want);
    EXPECT_EQ(first.Json()["browse"], after.Json()["browse"]);
    // Makes sure that the complete Home had ranked rows at all; without any, the comparison above
    // would not show that something was held back.
    ASSERT_TRUE(std::ranges::any_of(rows, [&](const nlohmann::json& row) {
      return !shown_at_once(row["id"].get<std::string>());
    })) << after.body;
    EXPECT_EQ(Snapshot(kind), "");  // nothing is stored before the films are read
    // The ranking needs the films, so it can finish only after this. Its stored text must equal
    // that of the first round exactly.
    Release();
    EXPECT_EQ(StoredSoon(kind), stored);
    auto next = Do("GET", path);
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.Json(), after.Json());
  }
}

KAVRIN_STORE_ENGINES(HomeBeforeFilmsTest);

// The spotlight reads the focus points of analysed backdrops and has the others analysed.
class SpotlightFramingTest : public HomeTest {
 protected:
  void Configure(HomeDeps& o) override {
    // Framing that knows a focus point for Alpha.jpg only and notes the names it is asked to
    // analyse. The names come without the folder of the backdrop path.
    o.framing = Framing{
        .focus =
            [](const std::vector<std::string>& names) {
              std::map<std::string, double> focus;
              for (const auto& n : names) {
                if (n == "Alpha.jpg") focus[n] = 0.25;
              }
              return focus;
            },
        .warm =
            [this](const std::vector<std::string>& names) {
              // The hub may call this on another thread than the test's, so the list is guarded
              // here and where the test reads it.
              std::lock_guard lock(mu_);
              warmed_.insert(warmed_.end(), names.begin(), names.end());
            },
    };
  }
  std::mutex mu_;
  std::vector<std::string> warmed_;
};

TEST_P(SpotlightFramingTest, FocusOfAnalysedArtworkAndWarmingOfTheRest) {
  std::string lib = Library("Films");
  std::string alpha = Film("Alpha", lib, {"Drama"});
  std::string beta = Film("Beta", lib, {"Comedy"});
  auto r = Do("GET", "/home");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, nlohmann::json> items;
  nlohmann::json home = r.Json();
  // Keyed by id, so the checks do not depend on the order of the spotlight.
  for (const auto& s : home["spotlight"]) items[s["id"].get<std::string>()] = s;
  ASSERT_EQ(items.size(), 2u) << r.body;
  EXPECT_EQ(items[alpha]["focus_x"], 0.25);
  EXPECT_FALSE(items[beta].contains("focus_x"));
  std::lock_guard lock(mu_);
  // Only the picture without a focus point is passed on, and only once; Alpha.jpg must not be
  // analysed again.
  EXPECT_EQ(warmed_, std::vector<std::string>{"Beta.jpg"});
}

KAVRIN_STORE_ENGINES(SpotlightFramingTest);

// Frames rendered by ffmpeg at the asked width, standing in for a media worker: a file whose
// path names "black" is a black picture, any other the test pattern.
class FrameRouteTest : public HomeTest {
 protected:
  void Configure(HomeDeps& o) override {
    o.frames = std::make_shared<recommend::Frames>(
        [this](const base::Context& ctx,
               const recommend::FrameRequest& req) -> base::Result<std::string> {
          // Counts every call of the renderer, failed ones too, so a test can tell an answer from
          // the cache from a new rendering.
          ++renders_;
          // A worker that answers with something else than a picture.
          if (req.path.find("page") != std::string::npos) {
            return std::string("<html><script>alert(document.cookie)</script></html>");
          }
          if (req.path.find("forged") != std::string::npos) {
            // Begins with the bytes of a JPEG but goes on as HTML, so a check of the first bytes
            // alone would let it through.
            return std::string("\xFF\xD8\xFF<html><script>alert(1)</script></html>");
          }
          std::string source = req.path.find("black") != std::string::npos
                                   ? "color=black:size=1280x720"
                                   : "testsrc=size=1280x720";
          // Writes one frame as JPEG to standard output. A scale height of -2 keeps the
          // proportions and rounds to an even number: from 1280x720, width 320 gives 180 and 640
          // gives 360.
          auto out =
              base::Run(ctx, base::Command{.program = "ffmpeg",
                                           .args = {"-hide_banner", "-loglevel", "error", "-f",
                                                    "lavfi", "-i", source, "-frames:v", "1", "-vf",
                                                    "scale=" + std::to_string(req.width) + ":-2",
                                                    "-f", "image2pipe", "-c:v", "mjpeg", "-"}});
          if (!out) return std::unexpected(out.error());
          // Run succeeding means only that the program ran; a failure of ffmpeg itself shows in
          // its exit status.
          if (auto st = base::CheckExit(out->status, out->err_tail); !st)
            return std::unexpected(st.error());
          return out->out;
        },
        nullptr);
  }
  // The path serves as the file key as well, so each path can be used once per test. What it
  // contains decides what the renderer draws.
  std::string File(const std::string& path) {
    return Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind) values ($1, "
        "'L', 'Lib', $1, 'movie') returning id::text",
        {path});
  }
  // Atomic because the renderer may run on the server's threads while the test reads the count.
  std::atomic<int> renders_ = 0;
};

TEST_P(FrameRouteTest, TimesWidthsAndBlankFrames) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  std::string pattern = File("/m/pattern.mkv");
  std::string black = File("/m/black.mkv");
  // Times that are not finite, are negative, are empty or have trailing letters are refused. The
  // count below shows that none of them reached the renderer.
  for (std::string t : {"NaN", "nan", "Inf", "-inf", "-1", "", "12s"}) {
    auto r = Do("GET", "/files/" + pattern + "/frame?t=" + t);
    EXPECT_EQ(r.status, 400) << t;
  }
  EXPECT_EQ(renders_.load(), 0);
  // A well-formed id without a file gives 404, not the 400 of a bad time.
  EXPECT_EQ(Do("GET", "/files/00000000-0000-0000-0000-000000000000/frame?t=1").status, 404);

  auto wide = Do("GET", "/files/" + pattern + "/frame?t=1.5&w=2000");
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(wide.header.Get("X-Content-Type-Options"), "nosniff");
  auto img = artwork::Decode(wide.body);
  ASSERT_TRUE(img) << img.error().Message();
  // A width of 2000 is not served as asked but falls back to 320, while 640 is taken as it is. The
  // width is read from the decoded picture, not from a header.
  EXPECT_EQ(img->width, 320);
  auto sized = artwork::Decode(Do("GET", "/files/" + pattern + "/frame?t=1.5&w=640").body);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->width, 640);

  // The rendering succeeds, but a picture that is black all over counts as no frame.
  EXPECT_EQ(Do("GET", "/files/" + black + "/frame?t=3").status, 404);
  int before = renders_.load();
  // 3.001 rounds to the same time as 3, so the answer comes from the cache and the count stays.
  EXPECT_EQ(Do("GET", "/files/" + black + "/frame?t=3.001").status, 404);
  EXPECT_EQ(renders_.load(), before);  // the blank frame is cached under the rounded time

  // What is not a JPEG picture never goes out as one.
  for (std::string path : {"/m/page.mkv", "/m/forged.mkv"}) {
    auto r = Do("GET", "/files/" + File(path) + "/frame?t=1");
    // The fault is in the worker's answer, hence 502. Neither the JPEG type nor any of the
    // worker's markup may reach the client.
    EXPECT_EQ(r.status, 502) << path << ": " << r.body;
    EXPECT_NE(r.header.Get("Content-Type"), "image/jpeg") << path;
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << path;
  }
}

KAVRIN_STORE_ENGINES(FrameRouteTest);

}  // namespace
}  // namespace kavrin::handler

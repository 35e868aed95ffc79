// Credits, person pages and related titles over loopback HTTP on a real store, with a film
// database stand-in behind the metadata agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/net/net.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/people.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/tmdb/testing.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture for all tests here: it serves the home routes with a fake film database behind the
// agents and creates one film and one series library. The helpers write rows straight into the
// store, so a test sets up its titles and canned answers first and then reads the result over
// HTTP.
class DiscoverTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the server and the store are used.
    if (IsSkipped() || HasFatalFailure()) return;
    Trust("127.0.0.0/8");
    agents_ = metadata::NewRegistry({.own_key = [] { return "k"; }}, tmdb_.Url());
    HomeDeps home = HomeScreen();
    // SetUp runs after construction, so the virtual call reaches the override in NoAgentsTest. The
    // handlers get a plain pointer, and agents_ keeps the registry alive for as long as the
    // fixture.
    if (WithAgents()) home.agents = agents_.get();
    Serve({HomeRoutes(std::move(home))}, false);
    films_ = Library("Films");
    series_ = Library("Series", "shows");
  }

  virtual bool WithAgents() const { return true; }

  // The path is sent as given, so a test has to percent-encode characters such as a space itself.
  hubtest::Reply Get(const std::string& path) { return Do("GET", "/kavrin/v1" + path); }

  // A film; with a live file unless file is false.
  std::string Film(const std::string& title, int64_t tmdb_id,
                   std::vector<std::string> genres = {"Drama"}, bool file = true,
                   const std::string& agent = "tmdb") {
    // Tests pass 0 or a negative tmdb_id for a film the film database does not know. The year is
    // fixed at 2000, and the genres are what sets films apart in the related tests.
    store::Movie m;
    m.tmdb_id = tmdb_id;
    m.title = m.sort_title = title;
    m.agent = agent;
    m.year = 2000;
    m.genres = std::move(genres);
    m.vote_average = 7;
    auto id = store_->titles.UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    // Without this row the film exists in the store but has nothing to play, which is how a test
    // gets a title that must not count as being in the library.
    if (file) {
      Scalar(
          "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
          "values ($1, $2, 'Films', $1, 'movie', $3) returning id::text",
          {"/m/" + title, films_, *id});
    }
    return *id;
  }

  // A series of the source with one episode on disk.
  std::string Series(const std::string& title, const std::string& source,
                     std::optional<int64_t> tmdb_id) {
    // A missing tmdb_id is passed as 0 and nullif stores it as null. The agent is "tmdb" whatever
    // the source, so the guide and folder cases depend on the handler's check of the source and
    // not on the agent.
    std::string show = Scalar(
        "insert into shows (title, sort_title, source, tmdb_id, agent, year) values ($1, $1, $2, "
        "nullif($3, 0), 'tmdb', 2010) returning id::text",
        {title, source, tmdb_id.value_or(0)});
    std::string season = Scalar(
        "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
    std::string episode = Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, 1, 'e') returning id::text",
        {show, season});
    // The file belongs to the episode and names the show as well. Each row needs the id returned
    // by the one before it, hence the order show, season, episode, file.
    Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id) values ($1, $2, 'Series', $1, 'episode', $3, $4) returning id::text",
        {"/s/" + title, series_, show, episode});
    return show;
  }

  // Requests that reached the film database under the path.
  size_t Asked(const std::string& path) {
    // Only an exact match of the recorded path counts, so "/person/8" does not include
    // "/person/80".
    size_t n = 0;
    for (const auto& s : tmdb_.Requests()) n += s.path == path ? 1 : 0;
    return n;
  }

  // Backdates fetched_at, so a test can have an expired entry without waiting. The body must be in
  // the form the cache stores, not the film database's own answer.
  void CacheAged(const std::string& key, const std::string& body, int days) {
    Scalar("insert into metadata_cache (key, body, fetched_at) values ($1, $2, $3) returning key",
           {key, db::Json{body}, base::Now() - std::chrono::hours(24 * days)});
  }

  tmdb::testing::FakeTMDB tmdb_;
  std::unique_ptr<metadata::Registry> agents_;
  std::string films_, series_;
};

// ---- credits and people ----

TEST_P(DiscoverTest, CreditsAreCachedAndNeedAFilmDatabaseTitle) {
  std::string heat = Film("Heat", 949);
  tmdb_.Answer("/movie/949/credits", 200,
               R"({"cast":[{"id":1,"name":"Al","character":"Vincent","order":0}],)"
               R"("crew":[{"id":2,"name":"Mike","department":"Directing","job":"Director"}]})");
  auto r = Get("/movies/" + heat + "/credits");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::parse(R"({"people":[
      {"id":1,"name":"Al","department":"Acting","role":"Vincent"},
      {"id":2,"name":"Mike","department":"Directing","role":"Director"}]})"));
  // The second read has to give the same body while the count below stays at 1, which shows that
  // it came from the cache.
  EXPECT_EQ(Get("/movies/" + heat + "/credits").Json(), r.Json());
  EXPECT_EQ(Asked("/movie/949/credits"), 1u);
  EXPECT_NE(Scalar("select key from metadata_cache where key = 'credits/movie/949'"), "");

  // Titles that the film database does not describe answer an empty list without a request.
  struct Case {
    std::string name, path;
  };
  // The two series have an id but the wrong source, and the last film has the id 0. The local film
  // has the valid id 79, so only its agent keeps it away from the film database.
  const std::vector<Case> empty = {
      {"guide series", "/shows/" + Series("Guide", "guide", 77) + "/credits"},
      {"folder series", "/shows/" + Series("Folder", "folder", 78) + "/credits"},
      {"local film", "/movies/" + Film("Home video", 79, {}, true, "local") + "/credits"},
      {"film without id", "/movies/" + Film("Unknown", 0) + "/credits"},
  };
  // Taken after the titles are made and after the reads of Heat, so the comparison below covers
  // just the four requests in the loop.
  const size_t before = tmdb_.Requests().size();
  for (const Case& c : empty) {
    auto e = Get(c.path);
    EXPECT_EQ(e.status, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.Json(), json::parse(R"({"people":[]})")) << c.name;
  }
  EXPECT_EQ(tmdb_.Requests().size(), before);

  // A film-database failure without a cached list is an empty list, not an error.
  std::string down = Film("Down", 950);
  // Film 950 has not been read before, so there is no cached list to fall back on, and no NFO
  // names are stored for it either.
  tmdb_.Answer("/movie/950/credits", 500, "{}");
  auto d = Get("/movies/" + down + "/credits");
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.Json(), json::parse(R"({"people":[]})"));

  // A well-formed id that belongs to no film. The lookup of the title fails before any credits are
  // loaded, so this is an error and not an empty list.
  EXPECT_EQ(Get("/movies/00000000-0000-0000-0000-000000000000/credits").status, 404);
}

TEST_P(DiscoverTest, PersonPageGroupsAndMarksLibraryTitles) {
  std::string heat = Film("Heat", 949);
  std::string guide = Series("Guide show", "guide", 500);
  std::string tmdb_show = Series("Crime Story", "tmdb", 501);
  // Known for directing though acting has more credits; directed and wrote Heat.
  tmdb_.Answer("/person/7", 200, R"({"id":7,"name":"Mike","known_for_department":"Directing",
    "biography":"Born.","combined_credits":{
     "cast":[
       {"id":1,"media_type":"movie","title":"Cameo","release_date":"1990-01-01","character":"Cop"},
       {"id":2,"media_type":"movie","title":"Extra","release_date":"1995-01-01","character":"Man"},
       {"id":500,"media_type":"tv","name":"Guide show","first_air_date":"2001-01-01",
        "character":"Host","episode_count":3}],
     "crew":[
       {"id":949,"media_type":"movie","title":"Heat","release_date":"1995-12-15",
        "department":"Directing","job":"Director"},
       {"id":949,"media_type":"movie","title":"Heat","release_date":"1995-12-15",
        "department":"Writing","job":"Screenplay"},
       {"id":501,"media_type":"tv","name":"Crime Story","first_air_date":"1986-09-18",
        "department":"Production","job":"Executive Producer","episode_count":44}]}})");
  auto r = Get("/people/7");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  // The whole object is compared, so the test also fails if the credits are left inside the
  // person.
  EXPECT_EQ(j["person"], json::parse(R"({"id":7,"name":"Mike","biography":"Born.",
                                         "known_for":"Directing"})"));
  std::vector<std::string> departments;
  for (const auto& d : j["departments"]) departments.push_back(d["name"]);
  // Acting has three credits and the other departments one each, yet Directing must lead because
  // the person is known for it. The order after the first two is not checked.
  ASSERT_GE(departments.size(), 2u);
  EXPECT_EQ(departments[0], "Directing");
  EXPECT_EQ(departments[1], "Acting");
  for (const auto& d : j["departments"]) {
    for (const auto& c : d["credits"]) {
      // Series 500 is in the store, but it comes from the guide, so its number must not be taken
      // as a match.
      if (c["tmdb_id"] == 500) {
        EXPECT_FALSE(c.contains("item_id")) << c.dump();
      }
    }
  }
  // Heat is credited under Directing and Writing but counts once, and Crime Story is the second.
  // The two acting films are not in the library. Heat keeps the Directing entry because that
  // department comes first.
  ASSERT_EQ(j["in_library"].size(), 2u) << j["in_library"].dump();
  EXPECT_EQ(j["in_library"][0]["item_id"], heat);
  EXPECT_EQ(j["in_library"][0]["department"], "Directing");
  EXPECT_EQ(j["in_library"][1]["item_id"], tmdb_show);
  EXPECT_EQ(j["in_library"][1]["kind"], "show");
  (void)guide;
}

TEST_P(DiscoverTest, PersonErrors) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc", "letters"}, {"0", "zero"}, {"-3", "negative"}, {"7x", "trailing text"}};
  // "abc" fails to parse, "0" and "-3" parse but are not positive, and "7x" leaves text behind the
  // number.
  for (const auto& [id, name] : bad) {
    auto r = Get("/people/" + id);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.Json(), json::parse(R"({"error":{"message":"invalid person id"}})")) << name;
  }
  // No answer is set up for person 12, and the reply must be the not-found message and not a
  // general error.
  auto missing = Get("/people/12");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json(), json::parse(R"({"error":{"message":"person not found"}})"));

  // A failure that is not "not found" has to stay an error here, unlike on the credits route,
  // since there is no cached person and nothing else to show.
  tmdb_.Answer("/person/13", 500, "{}");
  EXPECT_EQ(Get("/people/13").status, 500);
}

TEST_P(DiscoverTest, StalePersonIsServedWhileTheFilmDatabaseIsDown) {
  // 30 days is well past the 7 days a person is kept, so the handler has to ask again. The 503
  // then makes it serve the old body.
  CacheAged("person/8", R"({"id":8,"name":"Old","credits":[
      {"kind":"movie","tmdb_id":949,"title":"Heat","department":"Acting"}]})",
            30);
  tmdb_.Answer("/person/8", 503, "{}");
  std::string heat = Film("Heat", 949);
  auto r = Get("/people/8");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["person"]["name"], "Old");
  ASSERT_EQ(r.Json()["in_library"].size(), 1u);
  // The cached body has no item_id, so this one can only come from the library lookup made during
  // the request.
  EXPECT_EQ(r.Json()["in_library"][0]["item_id"], heat);
  // One request shows that the entry did count as expired and that the old body was served only
  // after the film database had failed.
  EXPECT_EQ(Asked("/person/8"), 1u);
}

// People the NFO files beside the media name: the cast of titles the film database did not
// describe, person pages by name, and the same names on a film-database person's page.
TEST_P(DiscoverTest, PeopleNamedByTheFilesBesideTheMedia) {
  // The negative ids and the local agent keep these films away from the film database. Gone has a
  // credit for Al Pacino but no file, so it must not show up on his page.
  std::string heat = Film("Heat", -5, {}, true, "local");
  std::string devil = Film("The Devil's Advocate", -6, {}, true, "local");
  std::string gone = Film("Gone", -7, {}, false, "local");
  // "al  pacino", in lower case and with two spaces, has to be taken as the same person as "Al
  // Pacino".
  for (const auto& [id, cast] :
       std::vector<std::pair<std::string, std::vector<store::TitleCredit>>>{
           {heat,
            {{"Al Pacino", "Acting", "Vincent Hanna"}, {"Michael Mann", "Directing", "Director"}}},
           {devil,
            {{"Keanu Reeves", "Acting", "Kevin Lomax"}, {"al  pacino", "Acting", "John Milton"}}},
           {gone, {{"Al Pacino", "Acting", ""}}},
       }) {
    ASSERT_TRUE(store::ReplaceTitleCredits(Ctx(), GetPool(), "movie", id, cast));
  }
  const size_t before = tmdb_.Requests().size();
  auto r = Get("/movies/" + heat + "/credits");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::parse(R"({"people":[
      {"id":"name:al pacino","name":"Al Pacino","department":"Acting","role":"Vincent Hanna"},
      {"id":"name:michael mann","name":"Michael Mann","department":"Directing","role":"Director"}]})"));
  // The names come from the store alone, so reading them must not add a request.
  EXPECT_EQ(tmdb_.Requests().size(), before);

  // The person's titles in the library, whatever the spelling; a title without a file is none.
  auto p = Get("/people/name%3AAl%20Pacino");
  ASSERT_EQ(p.status, 200) << p.body;
  json j = p.Json();
  EXPECT_EQ(j["person"],
            json::parse(R"({"id":"name:al pacino","name":"Al Pacino","known_for":"Acting"})"));
  std::set<std::string> titles;
  for (const auto& c : j["in_library"])
    titles.insert(c["title"].get<std::string>() + "/" + c["role"].get<std::string>());
  // Compared as a set because the order of the titles is not fixed here. The role is included to
  // show that each title keeps the credit of this person and not of another in the same cast.
  EXPECT_EQ(titles,
            (std::set<std::string>{"Heat/Vincent Hanna", "The Devil's Advocate/John Milton"}));
  ASSERT_EQ(j["departments"].size(), 1u);
  EXPECT_EQ(j["departments"][0]["name"], "Acting");

  // A name nobody has, the bare prefix and a name that is only a space all have to answer alike,
  // not with a page for an empty name.
  for (const char* path : {"/people/name:nobody", "/people/name:", "/people/name:%20"}) {
    auto none = Get(path);
    EXPECT_EQ(none.status, 404) << path;
    EXPECT_EQ(none.Json(), json::parse(R"({"error":{"message":"person not found"}})")) << path;
  }
  // Without the prefix the text is read as a number, so a name alone is an invalid id and not an
  // unknown person.
  EXPECT_EQ(Get("/people/abc").status, 400);
  EXPECT_EQ(Get("/people/name%3Akeanu%20reeves").status, 200);

  // A film-database person's page also lists the library's titles that name them.
  tmdb_.Answer("/person/1158", 200,
               R"({"id":1158,"name":"Al Pacino","known_for_department":"Acting",)"
               R"("combined_credits":{"cast":[],"crew":[]}})");
  auto t = Get("/people/1158");
  ASSERT_EQ(t.status, 200) << t.body;
  // The film database lists no credits for this person, so both titles were found through the
  // names in the NFO files. Gone stays out here too.
  EXPECT_EQ(t.Json()["in_library"].size(), 2u) << t.body;
}

// Repeats the fixture's setup with the registry left out of the handlers' dependencies.
class NoAgentsTest : public DiscoverTest {
  bool WithAgents() const override { return false; }
};

// A person looked up by number cannot be shown without an agent and is a 404. Credits and related
// titles still answer 200 with empty lists, even though the film has the valid id 949.
TEST_P(NoAgentsTest, PeopleAndRelatedWithoutAgents) {
  auto r = Get("/people/7");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), json::parse(R"({"error":{"message":"people need TMDB metadata"}})"));
  std::string heat = Film("Heat", 949);
  EXPECT_EQ(Get("/movies/" + heat + "/credits").Json(), json::parse(R"({"people":[]})"));
  auto rel = Get("/movies/" + heat + "/related");
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(rel.Json(), json::parse(R"({"items":[],"more":[]})"));
}

// ---- related titles ----

std::string Recommendations(const std::vector<int64_t>& ids) {
  json results = json::array();
  for (int64_t id : ids) {
    results.push_back({{"id", id}, {"title", "T" + std::to_string(id)}});
  }
  return json{{"results", results}}.dump();
}

TEST_P(DiscoverTest, RelatedWithoutAFilmDatabaseTitleIsEmpty) {
  struct Case {
    std::string name, path;
  };
  // Bare is the odd one out: its source is the film database, but its id is null, so there is
  // still nothing to ask for.
  const std::vector<Case> cases = {
      {"film without id", "/movies/" + Film("Unknown", 0) + "/related"},
      {"folder series", "/shows/" + Series("Folder", "folder", 78) + "/related"},
      {"guide series", "/shows/" + Series("Guide", "guide", 77) + "/related"},
      {"film database series without id",
       "/shows/" + Series("Bare", "tmdb", std::nullopt) + "/related"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Json(), json::parse(R"({"items":[],"more":[]})")) << c.name;
  }
  // Compares with nothing at all and not with an earlier count, so no step of this test may cause
  // a request.
  EXPECT_TRUE(tmdb_.Requests().empty());
  EXPECT_EQ(Get("/movies/00000000-0000-0000-0000-000000000000/related").status, 404);
}

TEST_P(DiscoverTest, RelatedFillsUpWithSuggestionsOutsideTheLibrary) {
  std::string target = Film("Target", 100, {"Crime"});
  std::vector<std::string> alike;
  // These get the ids 101 to 105 and share the genre Crime with the target. The film Other, a
  // comedy that is not suggested, has to stay out of the items.
  for (int i = 0; i < 5; ++i)
    alike.push_back(Film("Alike " + std::to_string(i), 101 + i, {"Crime"}));
  Film("Other", 200, {"Comedy"});
  // 18 suggestions, the first of them a library film.
  std::vector<int64_t> ids = {101};
  for (int64_t i = 0; i < 17; ++i) ids.push_back(1000 + i);
  tmdb_.Answer("/movie/100/recommendations", 200, Recommendations(ids));

  auto r = Get("/movies/" + target + "/related");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  // The five films alike and nothing else: neither Other nor the target itself.
  ASSERT_EQ(j["items"].size(), 5u) << j.dump();
  EXPECT_EQ(j["items"][0]["id"], alike[0]);  // also suggested: ranked first
  for (const auto& c : j["items"]) {
    EXPECT_NE(c["id"], target);
  }
  // Of the 18 suggestions, 101 is already in the library, which leaves 17, and the reply is cut to
  // 15. The first one left is therefore 1000.
  ASSERT_EQ(j["more"].size(), 15u);
  EXPECT_EQ(j["more"][0], json::parse(R"({"kind":"movie","tmdb_id":1000,"title":"T1000"})"));
  for (const auto& s : j["more"]) EXPECT_NE(s["tmdb_id"], 101) << s.dump();

  EXPECT_NE(Scalar("select key from metadata_cache where key = 'related/movie/100'"), "");
  ASSERT_EQ(Get("/movies/" + target + "/related").Json(), j);
  // Both replies together cost one request, so the second was built from the cached suggestions.
  EXPECT_EQ(Asked("/movie/100/recommendations"), 1u);
}

TEST_P(DiscoverTest, RelatedFallsBackToStoredRecommendationsWhenTheFilmDatabaseFails) {
  std::string target = Film("Target", 100, {"Crime"});
  // This film shares no genre with the target, so it can only appear through the stored
  // recommendations. The other one is not recommended and can only appear through its genre.
  std::string stored = Film("Stored pick", 300, {"Comedy"});
  std::string genre = Film("Same genre", 301, {"Crime"});
  ASSERT_TRUE(store::Features(&GetPool())
                  .UpsertMovieFeatures(Ctx(), {.movie_id = target, .recommendations = {300}}));
  tmdb_.Answer("/movie/100/recommendations", 500, "{}");
  auto r = Get("/movies/" + target + "/related");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  std::set<std::string> items;
  for (const auto& c : j["items"]) items.insert(c["id"]);
  EXPECT_EQ(items, (std::set<std::string>{stored, genre})) << j.dump();
  // Suggestions from outside the library need a live or cached answer, and here there is neither.
  EXPECT_EQ(j["more"], json::array());
  // Nothing was cached, so the next request asks again.
  Get("/movies/" + target + "/related");
  EXPECT_EQ(Asked("/movie/100/recommendations"), 2u);
}

TEST_P(DiscoverTest, ShowSuggestionsSkipLibrarySeries) {
  std::string target = Series("Target", "tmdb", 600);
  Series("Owned", "tmdb", 601);
  // A series has "name" and "first_air_date" where a film has "title" and "release_date". The
  // reply is expected to use "title" and "date" for both kinds.
  tmdb_.Answer("/tv/600/recommendations", 200,
               R"({"results":[{"id":601,"name":"Owned"},{"id":602,"name":"New",
                   "first_air_date":"2020-01-01"}]})");
  auto r = Get("/shows/" + target + "/related");
  ASSERT_EQ(r.status, 200) << r.body;
  // 601 is dropped because the library has it, which leaves 602 alone.
  EXPECT_EQ(r.Json()["more"],
            json::parse(R"([{"kind":"show","tmdb_id":602,"title":"New","date":"2020-01-01"}])"));
}

// The tests of a parameterised suite run only when that suite is instantiated. NoAgentsTest counts
// as a suite of its own although it derives from DiscoverTest, so it needs its own line.
KAVRIN_STORE_ENGINES(DiscoverTest);
KAVRIN_STORE_ENGINES(NoAgentsTest);

}  // namespace
}  // namespace kavrin::handler

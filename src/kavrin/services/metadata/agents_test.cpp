/*
 * Runs the film-database agent against a fake HTTP server that gives canned answers by path, so
 * conversion, key handling and errors are checked through real requests. A test registers its
 * answers first, builds the agent or a registry with the fake's address, makes its lookups, and
 * then compares the results. Where it matters what was sent, it also reads the requests the fake
 * recorded. A path with no registered answer is how the tests bring about a lookup that finds
 * nothing.
 */
#include "kavrin/services/metadata/agents.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kavrin/data/tmdb/testing.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::metadata {
namespace {

using tmdb::testing::FakeTMDB;

const base::Context kBg = base::Context::Background();

// Several entries are near misses for a conversion rule: one person holds two crew jobs, one job
// merely contains the word Director, and the logo and poster with the best votes are not the ones
// expected to be chosen.
constexpr const char* kMatrix = R"({
  "id": 603, "title": "The Matrix", "original_title": "The Matrix", "release_date": "1999-03-31",
  "overview": "o", "tagline": "t", "runtime": 136, "poster_path": "/p.jpg",
  "backdrop_path": "/b.jpg", "vote_average": 8.2, "popularity": 80.5,
  "genres": [{"id": 28, "name": "Action"}, {"id": 878, "name": "Science Fiction"}],
  "belongs_to_collection": {"id": 2344, "name": "The Matrix Collection"},
  "keywords": {"keywords": [{"id": 1, "name": "hacker"}]},
  "credits": {
    "cast": [{"id": 6384, "name": "Keanu Reeves"}, {"id": 2975, "name": "Laurence Fishburne"},
             {"id": 530, "name": "Carrie-Anne Moss"}],
    "crew": [{"id": 9339, "name": "Lilly Wachowski", "job": "Director"},
             {"id": 9340, "name": "Lana Wachowski", "job": "Screenplay"},
             {"id": 9340, "name": "Lana Wachowski", "job": "Director"},
             {"id": 1, "name": "Someone", "job": "Assistant Director"}]},
  "recommendations": {"results": [{"id": 604}, {"id": 605}]},
  "images": {
    "logos": [{"file_path": "/none.png", "iso_639_1": null, "vote_average": 9},
              {"file_path": "/en.PNG", "iso_639_1": "en", "vote_average": 10},
              {"file_path": "/en.png", "iso_639_1": "en", "vote_average": 1}],
    "posters": [{"file_path": "/en.jpg", "iso_639_1": "en", "vote_average": 9},
                {"file_path": "/plain.jpg", "iso_639_1": null, "vote_average": 5}]}
})";

TEST(TMDBAgentTest, MovieFromTheOwnKey) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, kMatrix);
  // The fake's address replaces the film database's own, so the lookups below reach the answer
  // registered above.
  auto reg = NewRegistry({.own_key = [] { return "k"; }}, fake.Url());
  auto m = reg->Get("kavrin-own")->Movie(kBg, 603);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->title, "The Matrix");
  EXPECT_EQ(m->Year(), 1999);
  EXPECT_EQ(m->runtime, 136);
  EXPECT_EQ(m->collection, "The Matrix Collection");
  EXPECT_EQ(m->genres, (std::vector<std::string>{"Action", "Science Fiction"}));
  EXPECT_EQ(m->keywords, (std::vector<std::string>{"hacker"}));
  EXPECT_EQ(m->cast,
            (std::vector<std::string>{"Keanu Reeves", "Laurence Fishburne", "Carrie-Anne Moss"}));
  // The job must equal "Director" exactly. Lana Wachowski's Screenplay row adds nothing and her
  // Director row adds her once, while "Assistant Director" does not count. The order is that of
  // the crew list.
  EXPECT_EQ(m->directors, (std::vector<std::string>{"Lilly Wachowski", "Lana Wachowski"}));
  EXPECT_EQ(m->recommendations, (std::vector<int64_t>{604, 605}));
  // The vote does not settle the logo: /en.png is chosen with a vote of 1, over /en.PNG with 10
  // and /none.png, which has no language, with 9.
  EXPECT_EQ(m->logo_path, "/en.png");
  // A poster without a language counts as textless, so /plain.jpg with a vote of 5 is taken
  // although /en.jpg has 9.
  EXPECT_EQ(m->textless_poster, "/plain.jpg");

  // Nothing is registered for /movie/1. The failure must keep its identity for base::Is as well as
  // its text, since callers can branch on ErrNotFound.
  auto missing = reg->Get("kavrin-own")->Movie(kBg, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "metadata: not found");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

// The registry gets an own key but no shared one, so "kavrin" is unavailable. The film is
// registered all the same: a request that slipped through would succeed and show up in the checks.
TEST(TMDBAgentTest, SharedKeyAgentSendsNothing) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, kMatrix);
  auto reg = NewRegistry({.own_key = [] { return "k"; }}, fake.Url());
  Agent* shared = reg->Get("kavrin");
  EXPECT_FALSE(shared->Available().available);
  auto m = shared->Movie(kBg, 603);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "metadata: the agent is not available");
  // The credits are reached through a second interface of the same object, and must be refused
  // with the same error as the film lookup.
  auto credits = dynamic_cast<People*>(shared)->Credits(kBg, "movie", 603);
  ASSERT_FALSE(credits);
  EXPECT_TRUE(base::Is(credits.error(), ErrAgentUnavailable));
  // The errors alone would not prove that the refusal came before any traffic; the fake's empty
  // request list does.
  EXPECT_TRUE(fake.Requests().empty());
}

// One agent makes four lookups while its key changes underneath it: plain, padded, replaced and
// blank. Only the first three may reach the server.
TEST(TMDBAgentTest, KeyIsReadAtEveryLookup) {
  FakeTMDB fake;
  fake.Answer("/movie/603", 200, kMatrix);
  std::mutex mu;
  std::string key = "first";
  // The key source captures key and mu by reference, so later changes are seen without building a
  // new agent. Both are declared before the agent and therefore outlive it.
  auto agent = NewTMDBAgent(
      "kavrin-own", "n", "r",
      [&] {
        std::lock_guard l(mu);
        return key;
      },
      fake.Url());
  // Takes the same lock as the key source, so a key is never read while it is being replaced.
  auto set = [&](std::string k) {
    std::lock_guard l(mu);
    key = std::move(k);
  };
  ASSERT_TRUE(agent->Movie(kBg, 603));
  set("  first \t");
  ASSERT_TRUE(agent->Movie(kBg, 603));
  set("second");
  ASSERT_TRUE(agent->Movie(kBg, 603));
  set(" ");
  // A key of white space alone is empty once trimmed and counts as no key: the lookup fails as
  // unavailable, and the count of three requests below shows that it sent nothing.
  auto none = agent->Movie(kBg, 603);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrAgentUnavailable));

  std::vector<tmdb::testing::Seen> seen = fake.Requests();
  // Stops the test on a wrong count, because the lines below index the first three entries.
  ASSERT_EQ(seen.size(), 3u);
  // The closing "&" marks the end of the value. Without it, a key sent with its trailing padding
  // would match as well.
  EXPECT_NE(seen[0].query.find("api_key=first&"), std::string::npos);
  EXPECT_NE(seen[1].query.find("api_key=first&"), std::string::npos);
  EXPECT_NE(seen[2].query.find("api_key=second&"), std::string::npos);
  // The trimmed key is the same key: the same client, on its same connection. A new key makes a
  // new client with connections of its own.
  EXPECT_EQ(seen[0].remote_addr, seen[1].remote_addr);
  EXPECT_NE(seen[1].remote_addr, seen[2].remote_addr);
}

// Film and series answers share the id 1396 here, so the certification checks can tell which path
// was asked by the rating that comes back.
TEST(TMDBAgentTest, ShowSeasonSearchesAndCertification) {
  FakeTMDB fake;
  fake.Answer("/tv/1396", 200, R"({
    "id": 1396, "name": "Breaking Bad", "original_name": "Breaking Bad",
    "first_air_date": "2008-01-20", "vote_count": 100, "status": "Ended",
    "seasons": [{"season_number": 0, "name": "Specials", "episode_count": 9},
                {"season_number": 1, "name": "Season 1", "air_date": "2008-01-20",
                 "episode_count": 7}],
    "videos": {"results": [
      {"key": "teaser", "site": "YouTube", "type": "Teaser", "iso_639_1": "en", "official": true},
      {"key": "untagged", "site": "YouTube", "type": "Trailer", "iso_639_1": null},
      {"key": "french", "site": "YouTube", "type": "Trailer", "iso_639_1": "fr", "official": true}
    ]}})");
  fake.Answer("/tv/1396/season/1", 200, R"({"season_number": 1, "name": "Season 1",
    "episodes": [{"id": 62085, "season_number": 1, "episode_number": 1, "name": "Pilot",
                  "runtime": 58}]})");
  fake.Answer("/search/movie", 200, R"({"results": [
    {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15",
     "popularity": 30.5},
    {"id": 1, "title": "Leon", "original_title": "Léon", "release_date": ""}]})");
  fake.Answer("/search/tv", 200, R"({"results": [
    {"id": 2, "name": "Dark", "original_name": "Dark", "first_air_date": "2017-12-01",
     "popularity": 50}]})");
  fake.Answer("/tv/1396/content_ratings", 200,
              R"({"results": [{"iso_3166_1": "US", "rating": "TV-MA"}]})");
  fake.Answer("/movie/1396/release_dates", 200,
              R"({"results": [{"iso_3166_1": "US", "release_dates": [{"certification": "R"}]}]})");
  fake.Answer("/find/81189", 200, R"({"tv_results": [{"id": 1396}]})");
  fake.Answer("/find/1", 200, R"({"tv_results": []})");
  auto agent = NewTMDBAgent(
      "kavrin-own", "n", "r", [] { return "k"; }, fake.Url());

  auto show = agent->Show(kBg, 1396);
  ASSERT_TRUE(show) << show.error().Message();
  EXPECT_EQ(show->title, "Breaking Bad");
  // The teaser is of the wrong type and the French trailer is in another language, although both
  // are marked official. The trailer without a language is accepted.
  EXPECT_EQ(show->trailer_key, "untagged");
  ASSERT_EQ(show->seasons.size(), 2u);
  // Season 0, the specials, stays in the list and comes first, as in the answer.
  EXPECT_EQ(show->seasons[0].number, 0);
  EXPECT_EQ(show->seasons[1].episode_count, 7);

  auto season = agent->Season(kBg, 1396, 1);
  ASSERT_TRUE(season) << season.error().Message();
  ASSERT_EQ(season->episodes.size(), 1u);
  EXPECT_EQ(season->episodes[0].title, "Pilot");
  EXPECT_EQ(season->episodes[0].runtime, 58);

  auto films = agent->SearchMovies(kBg, "Heat", 0);
  ASSERT_TRUE(films) << films.error().Message();
  // The ordered JSON type keeps members in insertion order, so the compact text can be compared as
  // a whole, member order included.
  nlohmann::ordered_json fj = *films;
  // Members with nothing to say are left out. Heat's original title equals its title, so it is
  // dropped, while "Léon" differs from "Leon" and stays. An empty release date gives no year, and
  // a missing popularity gives no popularity member.
  EXPECT_EQ(base::JsonCompact(fj),
            R"([{"tmdb_id":949,"title":"Heat","year":1995,"popularity":30.5},)"
            R"({"tmdb_id":1,"title":"Leon","original_title":"Léon"}])");
  auto shows = agent->SearchShows(kBg, "Dark", 0);
  ASSERT_TRUE(shows) << shows.error().Message();
  nlohmann::ordered_json sj = *shows;
  // Unlike a film, a series result carries no popularity, even though the answer gives 50.
  EXPECT_EQ(base::JsonCompact(sj), R"([{"tmdb_id":2,"title":"Dark","year":2017}])");

  struct Cert {
    std::string kind, want;
  };
  // "show" reads the content ratings, while "movie" and "film" both read the release dates of the
  // same id.
  for (const Cert& c : {Cert{"show", "TV-MA"}, Cert{"movie", "R"}, Cert{"film", "R"}}) {
    auto got = agent->Certification(kBg, c.kind, 1396, "US");
    ASSERT_TRUE(got) << c.kind << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.kind;
  }
  auto tvdb = agent->FindShowByTVDB(kBg, 81189);
  ASSERT_TRUE(tvdb);
  EXPECT_EQ(*tvdb, 1396);
  // An empty result list is a success with the value 0, not an error, so callers have to test for
  // 0 themselves.
  auto nothing = agent->FindShowByTVDB(kBg, 1);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
}

// Follows credits, a person's page and suggestions from the server's answer to the converted
// result, through the two interfaces the agent offers beside Agent.
TEST(TMDBAgentTest, PeopleAndSuggestions) {
  FakeTMDB fake;
  fake.Answer("/tv/1396", 200, R"({"id": 1396,
    "created_by": [{"id": 66633, "name": "Vince Gilligan"}],
    "aggregate_credits": {
      "cast": [{"id": 17419, "name": "Bryan Cranston", "order": 0, "total_episode_count": 62,
                "roles": [{"character": "Walter White", "episode_count": 62}]}],
      "crew": [{"id": 5, "name": "D", "department": "Directing",
                "jobs": [{"job": "Director", "episode_count": 3}]}]}})");
  fake.Answer("/person/17419", 200, R"({"id": 17419, "name": "Bryan Cranston",
    "known_for_department": "Acting", "place_of_birth": "Hollywood",
    "combined_credits": {"cast": [{"id": 1396, "media_type": "tv", "name": "Breaking Bad",
                                   "character": "Walter White", "episode_count": 62}],
                         "crew": []}})");
  fake.Answer("/movie/603/recommendations", 200,
              R"({"results": [{"id": 604, "title": "Reloaded"}, {"id": 9, "adult": true}]})");
  auto agent = NewTMDBAgent(
      "kavrin-own", "n", "r", [] { return "k"; }, fake.Url());
  // Both pointers refer to the object that agent still owns, so they are valid only while it
  // lives. The null checks come before any use.
  auto* people = dynamic_cast<People*>(agent.get());
  auto* related = dynamic_cast<Related*>(agent.get());
  ASSERT_NE(people, nullptr);
  ASSERT_NE(related, nullptr);

  auto credits = people->Credits(kBg, "show", 1396);
  ASSERT_TRUE(credits) << credits.error().Message();
  // The actor and the creator make two. The crew member "D" is left out although the job is
  // Director, because a series lists its creators and not its other crew.
  ASSERT_EQ(credits->size(), 2u);
  EXPECT_EQ((*credits)[0].role, "Walter White");
  EXPECT_EQ((*credits)[1].name, "Vince Gilligan");
  EXPECT_EQ((*credits)[1].role, "Creator");
  // Compares the whole query, so an extra or missing parameter fails here. The credits lookup must
  // be the latest request at this point.
  EXPECT_EQ(fake.Requests().back().query, "api_key=k&append_to_response=aggregate_credits");

  auto person = people->Person(kBg, 17419);
  ASSERT_TRUE(person) << person.error().Message();
  EXPECT_EQ(person->birthplace, "Hollywood");
  ASSERT_EQ(person->credits.size(), 1u);
  // The database's media type "tv" becomes the kind "show".
  EXPECT_EQ(person->credits[0].kind, "show");

  auto suggestions = related->Recommendations(kBg, "movie", 603);
  ASSERT_TRUE(suggestions) << suggestions.error().Message();
  // The second title is marked adult and also lacks a name, so one suggestion is left.
  ASSERT_EQ(suggestions->size(), 1u);
  EXPECT_EQ((*suggestions)[0].title, "Reloaded");

  // No answer exists for /person/1, so this interface must report ErrNotFound just as the film
  // lookup does.
  auto gone = people->Person(kBg, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

}  // namespace
}  // namespace kavrin::metadata

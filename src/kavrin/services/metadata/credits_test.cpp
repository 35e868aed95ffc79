/*
 * Pins how TMDB answers become the credit lists shown for a title or a person: which people are
 * kept, how one person's jobs merge into a single role text, and in what order everything comes
 * out. Inputs are listed deliberately out of order and with duplicates, so an expectation holds
 * only if sorting and merging both happen. Roles flattens results for whole-list comparison and
 * Entry builds the raw records for the person test; the tests share no state.
 */
#include "kavrin/services/metadata/credits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavrin::metadata {
namespace {

// Joins the three fields with "|" so that one vector comparison checks the order, the merging and
// the role text together, and a failure prints readable rows.
std::vector<std::string> Roles(const std::vector<Credit>& credits) {
  std::vector<std::string> out;
  for (const Credit& c : credits) out.push_back(c.name + "|" + c.department + "|" + c.role);
  return out;
}

TEST(CreditsTest, MovieShowsFifteenCastThenKeyCrew) {
  // Forty cast members listed in reverse billing order, two of them sharing an order value.
  std::vector<tmdb::CastCredit> cast;
  for (int i = 39; i >= 0; --i) {
    cast.push_back({.id = i, .name = "actor" + std::to_string(i), .character = "c", .order = i});
  }
  // Comes after actor3 in the input with the same order 3, so a stable sort must place it at index
  // 4. It pushes the later actors down by one, which makes actor13, not actor14, the last of the
  // fifteen kept.
  cast.push_back({.id = 100, .name = "tied", .order = 3});
  // The composer and the producer must vanish, leaving two people: 15 + 2 = 17 credits. Both keep
  // the order of their first appearance, while "Director" leads the role text even though their
  // writing jobs are listed first. The repeated directing entry must not appear twice in it.
  std::vector<tmdb::CrewCredit> crew = {
      {.id = 7, .name = "composer", .department = "Sound", .job = "Original Music Composer"},
      {.id = 1, .name = "wachowski", .department = "Writing", .job = "Screenplay"},
      {.id = 2, .name = "producer", .department = "Production", .job = "Producer"},
      {.id = 3, .name = "late", .department = "Writing", .job = "Writer"},
      {.id = 1, .name = "wachowski", .department = "Directing", .job = "Director"},
      {.id = 3, .name = "late", .department = "Directing", .job = "Director"},
      {.id = 1, .name = "wachowski", .department = "Directing", .job = "Director"},
  };
  std::vector<Credit> got = MovieCredits(cast, crew);
  ASSERT_EQ(got.size(), 17u);
  std::vector<std::string> names;
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(got[i].department, "Acting");
    names.push_back(got[i].name);
  }
  EXPECT_EQ(names[3], "actor3");
  EXPECT_EQ(names[4], "tied");  // equal order keeps the answer's order
  EXPECT_EQ(names[14], "actor13");
  EXPECT_EQ(Roles({got[15], got[16]}),
            (std::vector<std::string>{"wachowski|Directing|Director, Screenplay",
                                      "late|Directing|Director, Writer"}));
}

// Aaron is listed first but has order 1, so Bryan must overtake him. The empty role between his
// two named ones must leave no stray comma, and the crew director is expected to be absent from a
// show's credits.
TEST(CreditsTest, ShowPutsCreatorsLast) {
  std::vector<tmdb::Creator> creators = {{.id = 9, .name = "Vince"}};
  std::vector<tmdb::AggregateCast> cast = {
      {.id = 2,
       .name = "Aaron",
       .order = 1,
       .total_episode_count = 62,
       .roles = {{"Jesse"}, {""}, {"Jesse (voice)"}}},
      {.id = 1, .name = "Bryan", .order = 0, .total_episode_count = 62, .roles = {{"Walter"}}},
  };
  std::vector<tmdb::AggregateCrew> crew = {
      {.id = 5, .name = "Director D", .department = "Directing", .jobs = {{"Director"}}}};
  std::vector<Credit> got = ShowCredits(creators, cast, crew);
  EXPECT_EQ(Roles(got),
            (std::vector<std::string>{"Bryan|Acting|Walter", "Aaron|Acting|Jesse, Jesse (voice)",
                                      "Vince|Creator|Creator"}));
  EXPECT_EQ(got[0].episodes, 62);
  // The exact text fixes the key order as well as the content, and shows that a creator, who has
  // no episode count here, gets no key for it.
  nlohmann::ordered_json j = got[2];
  EXPECT_EQ(base::JsonCompact(j),
            R"({"id":9,"name":"Vince","department":"Creator","role":"Creator"})");
}

// Fills the movie field and the show field of each pair (title and name, release and first air
// date) with the same value, so one helper serves both media kinds.
tmdb::PersonCredit Entry(std::string media, int64_t id, std::string character = "",
                         std::string department = "", std::string job = "", int64_t episodes = 0,
                         std::string date = "") {
  tmdb::PersonCredit c{.id = id, .media_type = std::move(media)};
  c.title = c.name = "t" + std::to_string(id);
  c.release_date = c.first_air_date = std::move(date);
  c.character = std::move(character);
  c.department = std::move(department);
  c.job = std::move(job);
  c.episode_count = episodes;
  return c;
}

// Six raw entries become three credits. The three "tv" entries for id 10 merge: "Joey" is named
// once, and the episode count is the largest of 3, 7 and 1, not their sum of 11. Movie 20 stays
// twice because its departments differ, and the "person" entry is dropped.
TEST(CreditsTest, PersonMergesOneTitlePerDepartment) {
  tmdb::Person p{.id = 1, .name = "P", .known_for_department = "Acting"};
  p.cast = {Entry("tv", 10, "Joey", "", "", 3), Entry("tv", 10, "Drake", "", "", 7),
            Entry("tv", 10, "Joey", "", "", 1), Entry("movie", 20, "Hero"),
            Entry("person", 30, "x")};
  p.crew = {Entry("movie", 20, "", "Directing", "Director")};
  Person got = PersonFrom(p);
  ASSERT_EQ(got.credits.size(), 3u);
  EXPECT_EQ(got.credits[0].kind, "show");
  EXPECT_EQ(got.credits[0].role, "Joey, Drake");
  EXPECT_EQ(got.credits[0].episodes, 7);
  EXPECT_EQ(got.credits[1].department, "Acting");
  EXPECT_EQ(got.credits[2].department, "Directing");
  EXPECT_EQ(got.credits[2].role, "Director");
}

TEST(CreditsTest, DepartmentsOrder) {
  // Acting and Writing hold three titles each, so only known_for can put Acting first. The other
  // departments follow by size, and Directing and Camera, with one title each, are settled by name
  // although Directing comes first in the input. Inside a department an undated title leads, then
  // the newest.
  Person p{.known_for = "Acting"};
  auto credit = [](std::string dept, std::string title, std::string date) {
    return PersonCredit{.kind = "movie", .title = title, .date = date, .department = dept};
  };
  p.credits = {credit("Writing", "w1", "2001"),       credit("Acting", "old", "1990-01-01"),
               credit("Writing", "w2", "2002"),       credit("Directing", "d1", "2003"),
               credit("Acting", "new", "2020-05-01"), credit("Acting", "soon", ""),
               credit("Writing", "w3", "2003"),       credit("Camera", "c1", "2000")};
  std::vector<Department> got = Departments(p);
  std::vector<std::string> order;
  for (const Department& d : got) {
    std::string titles;
    for (const PersonCredit& c : d.credits) titles += " " + c.title;
    order.push_back(d.name + ":" + titles);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Acting: soon new old", "Writing: w3 w2 w1",
                                             "Camera: c1", "Directing: d1"}));
}

TEST(CreditsTest, Suggestions) {
  std::vector<tmdb::Recommended> titles = {
      {.id = 1, .title = "A", .name = "Show A", .release_date = "2000", .first_air_date = "2001"},
      {.id = 2, .title = "Adult", .adult = true},
      {.id = 1, .title = "A again"},
      {.id = 3, .title = "No show name"},
      {.id = 2, .title = "B", .name = "Show B"},
  };
  // Id 1 appears twice and its first entry wins. Id 3 has a title but no show name, so it counts
  // among the movies and is left out of the shows, which gives 3 and 2.
  auto movies = Suggestions("movie", titles);
  ASSERT_EQ(movies.size(), 3u);
  EXPECT_EQ(movies[0].title, "A");
  EXPECT_EQ(movies[0].date, "2000");
  EXPECT_EQ(movies[2].title, "B");  // an adult title does not hold its id back
  auto shows = Suggestions("show", titles);
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0].title, "Show A");
  EXPECT_EQ(shows[0].date, "2001");
  EXPECT_EQ(shows[1].title, "Show B");
  // A suggestion without a date is written without the key rather than with an empty text.
  nlohmann::ordered_json j = shows[1];
  EXPECT_EQ(base::JsonCompact(j), R"({"kind":"show","tmdb_id":2,"title":"Show B"})");
}

}  // namespace
}  // namespace kavrin::metadata

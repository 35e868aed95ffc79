// The search box of the running server on its defaults (SQLite): films found by what their
// titles (or original titles) contain, whatever the case, through the title index for texts of
// three characters and more and by reading every title for shorter ones; the people of the
// film database's cast by their names, the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using SearchTest = ServeFixture;

TEST_F(SearchTest, FindsFilmsByWhatTheirTitlesContain) {
  ASSERT_NO_FATAL_FAILURE(Make(films_ + "/Amélie (2001).mp4", {"-c:v", "libx264", "-c:a", "aac"}));
  ASSERT_NO_FATAL_FAILURE(
      Make(films_ + "/Ocean's Eleven (2001).mp4", {"-c:v", "libx264", "-c:a", "aac"}));
  // The film-database stand-in knows all four films.
  tmdb_.Answer("/search/movie", 200, R"({"results": [
    {"id": 949, "title": "Heat", "original_title": "Heat", "release_date": "1995-12-15"},
    {"id": 603, "title": "The Matrix", "original_title": "The Matrix", "release_date": "1999-03-30"},
    {"id": 194, "title": "Amélie", "original_title": "Le Fabuleux Destin d'Amélie Poulain",
     "release_date": "2001-04-25"},
    {"id": 161, "title": "Ocean's Eleven", "original_title": "Ocean's Eleven",
     "release_date": "2001-12-07"}]})");
  tmdb_.Answer("/movie/194", 200, R"({"id": 194, "title": "Amélie", "original_title":
    "Le Fabuleux Destin d'Amélie Poulain", "release_date": "2001-04-25", "runtime": 122,
    "credits": {"cast": [{"name": "Audrey Tautou"}, {"name": "Mathieu Kassovitz"}]}})");
  tmdb_.Answer("/movie/161", 200, R"({"id": 161, "title": "Ocean's Eleven", "original_title":
    "Ocean's Eleven", "release_date": "2001-12-07", "runtime": 116})");
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  Reply movies;
  ASSERT_TRUE(Eventually([&] {
    movies = Call("GET", "/kavrin/v1/movies");
    return movies.status == 200 && movies.json["total"] == 4;
  })) << movies.body
      << "\n"
      << Out();

  auto titles = [&](const std::string& q) {
    auto r = Call("GET", "/kavrin/v1/search?q=" + base::url::QueryEscape(q));
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    std::vector<std::string> out;
    for (const auto& s : r.json["sections"]) {
      for (const auto& i : s["items"]) out.push_back(i.value("title", ""));
    }
    return out;
  };
  struct Case {
    std::string q;
    std::vector<std::string> titles;
  } cases[] = {
      {"MATRIX", {"The Matrix"}},
      {"heat", {"Heat"}},
      {"AMÉL", {"Amélie"}},
      {"n's el", {"Ocean's Eleven"}},
      {"e", {"Ocean's Eleven", "Heat", "Amélie", "The Matrix"}},
      {"th", {"The Matrix"}},
      {"matrices", {}},
      {"fabuleux", {"Amélie"}},  // the original title
  };
  for (const Case& c : cases) EXPECT_EQ(titles(c.q), c.titles) << c.q;

  // The film database's cast, found by what their names contain (through the names' index from
  // three characters on).
  auto people = [&](const std::string& q) {
    auto r = Call("GET", "/kavrin/v1/search?q=" + base::url::QueryEscape(q));
    EXPECT_EQ(r.status, 200) << q << ": " << r.body;
    std::vector<std::string> out;
    for (const auto& p : r.json["people"]) out.push_back(p.value("name", ""));
    return out;
  };
  EXPECT_EQ(people("TAUTOU"), (std::vector<std::string>{"Audrey Tautou"}));
  EXPECT_EQ(people("ssov"), (std::vector<std::string>{"Mathieu Kassovitz"}));
  EXPECT_EQ(people("ka"), (std::vector<std::string>{"Mathieu Kassovitz"}));
  EXPECT_EQ(people("pacino"), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace kavrin::e2e

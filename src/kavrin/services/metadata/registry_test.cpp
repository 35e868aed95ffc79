/*
 * Checks which agents the registry lists, which one it picks for a library, and how the model
 * structs turn into JSON and years. Make builds a registry from one key and one selected id, and
 * the tests question it through List, For, Get, Selected and Remote. The sources are callbacks, so
 * a registry can also be checked while its source changes. The model test at the end works on
 * plain structs and needs no registry.
 */
#include "kavrin/services/metadata/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavrin::metadata {
namespace {

const base::Context kBackground = base::Context::Background();
// Compared word for word with the registry's output below, so a change to the reason text there
// must be repeated here.
const std::string kNoSharedKey =
    "This build of Kavrin has no shared TMDB key yet. Use your own key or wait for an update.";
const std::string kAddKey = "Add your TMDB key under Settings › Metadata.";

// Both strings are captured by copy because the registry calls the callbacks after Make has
// returned and its parameters are gone. The local_assets source stays unset, in which case
// LocalAssets() reports true.
std::unique_ptr<Registry> Make(std::string key, std::string selected) {
  // Points nowhere: these tests never send a request.
  return NewRegistry(
      {.own_key = [key] { return key; }, .selected = [selected] { return selected; }},
      "http://127.0.0.1:9/3");
}

TEST(RegistryTest, ListWithoutAnyKey) {
  auto r = Make("", "kavrin");
  nlohmann::ordered_json j = r->List();
  // The ordered JSON type keeps insertion order, so the order of agents and members is part of the
  // check. The j delimiter is needed because the closing bracket and quote after "(Local" would
  // end a plain raw string. An available agent carries no reason member.
  EXPECT_EQ(base::JsonCompact(j),
            R"([{"id":"kavrin","name":"Kavrin Agent","remote":true,"available":false,"reason":")" +
                kNoSharedKey +
                R"j("},{"id":"kavrin-own","name":"Kavrin Agent (Local)","remote":true,)j"
                R"("available":false,"reason":")" +
                kAddKey +
                R"("},{"id":"local","name":"Local Agent","remote":false,"available":true}])");
  EXPECT_EQ(r->Remote(), nullptr);
  EXPECT_FALSE(r->OwnKeySet());
  EXPECT_TRUE(r->LocalAssets());
}

TEST(RegistryTest, ChoosingTheAgent) {
  struct Case {
    std::string name, key, selected, library;
    std::string want_id;
    bool want_available;
  };
  // The library's id is tried first, then the selected id, then the first agent; an unknown id
  // falls through to the next step. With the key "k", "kavrin" resolves to "kavrin-own", while a
  // key of spaces counts as none and leaves "kavrin" in place, unavailable.
  Case cases[] = {
      {"default, no key", "", "kavrin", "", "kavrin", false},
      {"default with a key", "k", "kavrin", "", "kavrin-own", true},
      {"a key of spaces is no key", "   ", "kavrin", "", "kavrin", false},
      {"own selected without a key", "", "kavrin-own", "", "kavrin-own", false},
      {"own selected with a padded key", " k ", "kavrin-own", "", "kavrin-own", true},
      {"library names local", "k", "kavrin", "local", "local", true},
      {"local selected", "k", "local", "", "local", true},
      {"library names kavrin with a key", "k", "local", "kavrin", "kavrin-own", true},
      {"unknown library id falls back to selected", "", "local", "bogus", "local", true},
      {"unknown selected id falls back to the first", "", "bogus", "", "kavrin", false},
      {"ids are case-sensitive", "", "local", "Local", "local", true},
  };
  for (const Case& c : cases) {
    auto r = Make(c.key, c.selected);
    Agent* a = r->For(c.library);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->ID(), c.want_id) << c.name;
    EXPECT_EQ(a->Available().available, c.want_available) << c.name;
  }
  auto own_without_key = Make("", "kavrin-own");
  EXPECT_EQ(own_without_key->Default()->Available().reason, kAddKey);
  auto keyed = Make("k", "kavrin");
  ASSERT_NE(keyed->Remote(), nullptr);
  EXPECT_EQ(keyed->Remote()->ID(), "kavrin-own");
  EXPECT_TRUE(keyed->OwnKeySet());
  // Selected reports the choice as it was made, even though For hands out "kavrin-own" in its
  // place when only an own key exists.
  EXPECT_EQ(keyed->Selected()->ID(), "kavrin");
  EXPECT_EQ(keyed->Get("kavrin-own"), keyed->Remote());
  // Get has no fallback, unlike For, where an empty id means the selected agent.
  EXPECT_EQ(keyed->Get(""), nullptr);
}

TEST(RegistryTest, LocalAssetsFollowTheSource) {
  // Captured by reference and declared before the registry, so it outlives it. Flipping it shows
  // that the value is read at the call and not kept from construction.
  bool on = false;
  auto r = NewRegistry({.local_assets = [&on] { return on; }});
  EXPECT_FALSE(r->LocalAssets());
  on = true;
  EXPECT_TRUE(r->LocalAssets());
}

TEST(RegistryTest, LocalAgentLooksNothingUp) {
  auto r = Make("k", "local");
  Agent* a = r->Get("local");
  ASSERT_NE(a, nullptr);
  // People and Related are separate interfaces; the null casts show that this agent implements
  // neither.
  EXPECT_EQ(dynamic_cast<People*>(a), nullptr);
  EXPECT_EQ(dynamic_cast<Related*>(a), nullptr);
  // Reduces results with different value types to a plain status, so that one loop can check them
  // together.
  auto fail = [](const auto& r) { return r ? base::Ok() : base::Status(r.error()); };
  std::vector<base::Status> results = {fail(a->Movie(kBackground, 1)),
                                       fail(a->Show(kBackground, 1)),
                                       fail(a->Season(kBackground, 1, 1)),
                                       fail(a->SearchMovies(kBackground, "Heat", 0)),
                                       fail(a->SearchShows(kBackground, "Heat", 0)),
                                       fail(a->FindByIMDB(kBackground, "tt1")),
                                       fail(a->FindShowByTVDB(kBackground, 1)),
                                       fail(a->Certification(kBackground, "movie", 1, "US"))};
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "metadata: the agent does not look titles up");
    EXPECT_TRUE(base::Is(st.error(), ErrNoLookups));
  }
}

TEST(RegistryTest, KnownIDs) {
  for (std::string_view id : {"kavrin", "kavrin-own", "local"}) EXPECT_TRUE(Known(id)) << id;
  // Ids match exactly: neither another case nor a trailing space is forgiven.
  for (std::string_view id : {"", "Local", "tmdb", "kavrin "}) EXPECT_FALSE(Known(id)) << id;
}

TEST(ModelTest, JSONLeavesEmptyMembersOut) {
  nlohmann::ordered_json full = Candidate{.id = 603,
                                          .title = "The Matrix",
                                          .original_title = "Matrix",
                                          .year = 1999,
                                          .overview = "o",
                                          .poster_path = "/p.jpg",
                                          .popularity = 1.5};
  EXPECT_EQ(base::JsonCompact(full),
            R"({"tmdb_id":603,"title":"The Matrix","original_title":"Matrix","year":1999,)"
            R"("overview":"o","poster_path":"/p.jpg","popularity":1.5})");
  nlohmann::ordered_json bare = Candidate{.id = 1, .title = "X"};
  EXPECT_EQ(base::JsonCompact(bare), R"({"tmdb_id":1,"title":"X"})");
  EXPECT_EQ(Movie{.release_date = "1999-03-31"}.Year(), 1999);
  // A date too short to hold a four-digit year gives 0, not 19.
  EXPECT_EQ(Show{.first_air_date = "19"}.Year(), 0);
}

}  // namespace
}  // namespace kavrin::metadata

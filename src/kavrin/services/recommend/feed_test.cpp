/*
 * Checks the shaping of a built Home on small hand-made rows, catalogues and libraries: arranging
 * sections, merging stored rows with fresh ones, choosing the spotlight, ranking related titles
 * and linking to the browse pages. Small helpers build cards and entries with only the fields a
 * rule looks at, and others flatten results into lists of strings, so one comparison covers both
 * content and order. Each test builds its own input, so they can run in any order.
 */
#include "kavrin/services/recommend/feed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::recommend {
namespace {

// Hidden sections carry a suffix, so a single expected list pins both the order and the
// visibility.
std::vector<std::string> IDs(const std::vector<LayoutSection>& l) {
  std::vector<std::string> out;
  for (const LayoutSection& s : l) out.push_back(s.section.id + (s.visible ? "" : "(hidden)"));
  return out;
}

std::vector<std::string> FeedRowIDs(const Home& h) {
  std::vector<std::string> out;
  for (const Row& r : h.rows) out.push_back(r.id);
  return out;
}

std::vector<std::string> FeedCardIDs(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const Card& c : cards) out.push_back(c.id);
  return out;
}

// The backdrop makes the card eligible for the spotlight, and the title equals the id, so a
// refreshed title is easy to tell from a stored one. An empty genre gives an empty list, not a
// list holding one empty string.
Card Art(std::string id, std::string kind, std::string genre, bool watched = false) {
  return Card{.id = id,
              .kind = kind,
              .title = id,
              .backdrop_path = "/b/" + id + ".jpg",
              .watched = watched,
              .genres = genre.empty() ? std::vector<std::string>{} : std::vector{genre}};
}

// ---- sections and layout ----

TEST(SectionsTest, SectionOfRowIDs) {
  struct Case {
    std::string row, section;
  };
  // The prefix counts only with its hyphen: "genre-Drama" belongs to "genres", but a bare "genre"
  // comes back unchanged. Case matters too, so "Library-7" is not taken for a library row.
  for (const Case& c : std::vector<Case>{{"library-7", "library:7"},
                                         {"filter-ab", "filter:ab"},
                                         {"because-123", "because"},
                                         {"liked-9", "liked"},
                                         {"genre-Drama", "genres"},
                                         {"because", "because"},
                                         {"genre", "genre"},
                                         {"picks", "picks"},
                                         {"recent", "recent"},
                                         {"Library-7", "Library-7"}}) {
    EXPECT_EQ(SectionOf(c.row), c.section) << c.row;
  }
}

TEST(SectionsTest, CatalogueOrderAndTexts) {
  auto s = Sections({{"L1", "Films"}}, {{"F1", "Noir", "Your saved filter from Movies"}});
  std::vector<std::string> ids;
  for (const Section& x : s) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"spotlight", "continue", "latest", "library:L1",
                                           "filter:F1", "liked", "because", "picks", "genres",
                                           "top-rated", "recent"}));
  EXPECT_EQ(s[3].title, "Recently added in Films");
  EXPECT_EQ(s[4].description, "Your saved filter from Movies");
  nlohmann::ordered_json j = LayoutSection{s[0], false};
  // The ordered JSON type keeps insertion order, so this comparison also pins the order of the
  // keys, with the section's fields and the visible flag on one level.
  EXPECT_EQ(j.dump(),
            R"({"id":"spotlight","title":"Spotlight","description":"Featured titles across the )"
            R"(top of Home","visible":false})");
}

TEST(LayoutTest, Merge) {
  auto sec = [](std::string id) { return Section{id, id, ""}; };
  std::vector<Section> catalogue = {sec("spotlight"), sec("continue"), sec("latest"),
                                    sec("library:A"), sec("liked")};
  struct Case {
    std::string name;
    std::vector<SectionLayout> saved;
    std::vector<std::string> want;
  };
  // In the second case "continue" follows its catalogue neighbour "spotlight", although that was
  // saved last, and "library:A" follows "latest", with "liked" behind it. A hidden neighbour still
  // serves as an anchor, and the added section stays visible. In the third case the first mention
  // of "liked" wins, so it remains hidden.
  for (const Case& c : std::vector<Case>{
           {"none saved", {}, {"spotlight", "continue", "latest", "library:A", "liked"}},
           {"new sections after their neighbours",
            {{"latest", true}, {"spotlight", false}},
            {"latest", "library:A", "liked", "spotlight(hidden)", "continue"}},
           {"repeat and removed library skipped",
            {{"liked", false}, {"library:gone", true}, {"liked", true}},
            {"spotlight", "continue", "latest", "library:A", "liked(hidden)"}},
           {"first section unsaved goes to the front",
            {{"continue", true}},
            {"spotlight", "continue", "latest", "library:A", "liked"}},
       }) {
    EXPECT_EQ(IDs(MergeLayout(catalogue, c.saved)), c.want) << c.name;
  }
}

TEST(LayoutTest, OnlyPicksSaved) {
  // Spotlight has no earlier catalogue section: it goes to the front, and every other section
  // follows its catalogue predecessor, so the catalogue order holds around the hidden picks.
  auto merged = MergeLayout(Sections({}, {}), {{"picks", false}});
  EXPECT_EQ(IDs(merged),
            (std::vector<std::string>{"spotlight", "continue", "latest", "liked", "because",
                                      "picks(hidden)", "genres", "top-rated", "recent"}));
}

TEST(LayoutTest, Apply) {
  Home h;
  // The two "because" rows are split by "picks" on purpose: the layout has to bring them together
  // while keeping their relative order.
  for (std::string id : {"continue", "because-1", "picks", "because-2", "odd", "recent"}) {
    h.rows.push_back(Row{.id = id});
  }
  h.browse = {BrowseChip{.id = "all"}};
  auto layout = MergeLayout(Sections({}, {}), {{"because", true}, {"continue", false}});
  // "odd" has no section in the layout: it stays, at the end.
  Home out = ApplyLayout(h, layout);
  EXPECT_EQ(FeedRowIDs(out),
            (std::vector<std::string>{"because-1", "because-2", "picks", "recent", "odd"}));
  EXPECT_EQ(out.browse.size(), 1u);
  // With an empty layout every row belongs to an unknown section, so all are kept in their
  // original order.
  EXPECT_EQ(FeedRowIDs(ApplyLayout(h, {})), FeedRowIDs(h));
}

// ---- the stable Home ----

TEST(StableTest, MergeKeepsFreshLiveRowsAndAcceptedStoredCards) {
  Home fresh;
  fresh.rows = {Row{.id = "continue", .items = {Art("c", "movie", "")}},
                Row{.id = "latest", .items = {Art("l", "episode", "")}},
                Row{.id = "picks", .items = {Art("new", "movie", "")}}};
  std::vector<Row> stored = {Row{.id = "because-12", .items = {Art("a", "movie", "")}},
                             Row{.id = "library-3", .items = {Art("b", "movie", "")}},
                             Row{.id = "picks", .items = {Art("x", "movie", "")}}};
  // The fresh "picks" row must not replace the stored one, whose only card is refused here. The
  // row ends up empty and disappears, and "library-3" goes although its card is accepted.
  Home out = Merge(fresh, stored, [](const Card& c) { return c.id != "x"; });
  EXPECT_EQ(FeedRowIDs(out), (std::vector<std::string>{"continue", "latest", "because-12"}));
  EXPECT_TRUE(out.spotlight.empty());
}

TEST(StableTest, StableClearsPerVisitState) {
  Card c = Art("a", "movie", "Drama", true);
  c.watchlisted = true;
  c.progress = Progress{.fraction = 0.5};
  // The link is borrowed from "recent" because BrowseFor returns none for "picks", and there would
  // be nothing to clear.
  auto rows = Stable({Row{.id = "continue", .items = {c}},
                      Row{.id = "picks", .items = {c}, .browse = BrowseFor("recent", "movies")}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "picks");
  EXPECT_FALSE(rows[0].browse);
  EXPECT_FALSE(rows[0].items[0].watched || rows[0].items[0].watchlisted);
  EXPECT_FALSE(rows[0].items[0].progress);
}

TEST(StableTest, RefreshUpdatesCatalogueDataOnly) {
  Home h;
  Card stored = Art("m1", "movie", "Old");
  stored.progress = Progress{.fraction = 0.3};
  h.rows = {
      Row{.id = "continue", .items = {Art("m1", "movie", "Old")}},
      Row{.id = "picks", .items = {stored, Art("gone", "movie", "Old"), Art("s1", "movie", "")}}};
  // The first entry differs from its stored card in three ways: a new title, three genres of which
  // a card keeps two, and no backdrop, which must clear the old picture. The second shares an id
  // with a stored card but has another kind.
  std::vector<Entry> catalog = {
      Entry{.id = "m1", .kind = "movie", .title = "New", .genres = {"A", "B", "C"}},
      Entry{.id = "s1", .kind = "show", .title = "Show"}};
  Refresh(h, catalog);
  EXPECT_EQ(h.rows[0].items[0].title, "m1");  // live rows are never touched
  const Card& m = h.rows[1].items[0];
  EXPECT_EQ(m.title, "New");
  EXPECT_EQ(m.genres, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(m.backdrop_path);
  // Progress does not come from the catalogue, so a refresh has to leave it in place.
  ASSERT_TRUE(m.progress);
  EXPECT_EQ(h.rows[1].items[1].title, "gone");
  EXPECT_EQ(h.rows[1].items[2].title, "s1");  // another kind: unchanged
}

// ---- the spotlight ----

TEST(SpotlightTest, GenreSpread) {
  std::vector<Row> rows = {Row{.id = "continue", .items = {Art("c", "movie", "Drama")}}};
  Row picks{.id = "picks"};
  int n = 0;
  // The position goes into each id, so cards of the same genre stay distinguishable.
  for (std::string g :
       {"Drama", "Comedy", "Drama", "Action", "Comedy", "Horror", "Drama", "Thriller"}) {
    picks.items.push_back(Art("p" + std::to_string(n++) + g, "movie", g));
  }
  rows.push_back(picks);
  // The continue card already uses Drama, so "p0Drama" is passed over at first, and the second
  // Comedy as well. Once each new genre has a card, five of the six places are taken, and the
  // earliest card passed over fills the last.
  EXPECT_EQ(
      FeedCardIDs(SpotlightCards(rows, 6)),
      (std::vector<std::string>{"c", "p1Comedy", "p3Action", "p5Horror", "p7Thriller", "p0Drama"}));
}

TEST(SpotlightTest, Candidates) {
  // The episode belongs to "s1", so that series must not appear again from "picks" once the
  // episode leads.
  Card ep = Art("e1", "episode", "Drama");
  ep.show_id = "s1";
  Card no_art{.id = "bare", .kind = "movie"};
  std::vector<Row> rows = {
      Row{.id = "continue", .items = {no_art, ep}},
      Row{.id = "picks",
          .items = {Art("s1", "show", "A"), Art("m1", "movie", "B"), Art("w", "movie", "C", true),
                    Art("e2", "episode", "D")}},
      Row{.id = "because-1", .items = {Art("other", "movie", "E")}},
      Row{.id = "top-rated", .items = {Art("m1", "movie", "B"), Art("m2", "movie", "F")}}};
  // Left out are the card without art, the watched film, the episode in "picks", the "because"
  // row, which is no source, and the second "m1".
  EXPECT_EQ(FeedCardIDs(SpotlightCards(rows, 6)), (std::vector<std::string>{"e1", "m1", "m2"}));
  EXPECT_EQ(FeedCardIDs(SpotlightCards({rows[0]}, 6)), (std::vector<std::string>{"e1"}));
  // The continue card counts towards the limit.
  EXPECT_EQ(FeedCardIDs(SpotlightCards(rows, 1)), (std::vector<std::string>{"e1"}));
}

TEST(SpotlightTest, HiddenOnlyBySavedLayout) {
  auto hidden = MergeLayout(Sections({}, {}), {{"spotlight", false}});
  EXPECT_TRUE(SpotlightHidden(hidden, true));
  // The same layout hides nothing when the flag says that no saved one was found.
  EXPECT_FALSE(SpotlightHidden(hidden, false));
  EXPECT_FALSE(SpotlightHidden(MergeLayout(Sections({}, {}), {}), true));
}

// ---- related titles ----

Entry Title(std::string id, std::string sort, std::vector<std::string> genres, int64_t tmdb = 0) {
  // A zero film-database id means none: titles that both have zero are not treated as twins.
  return Entry{.id = id,
               .kind = "movie",
               .title = "T" + id,
               .sort_title = sort,
               .genres = std::move(genres),
               .tmdb_id = tmdb};
}

TEST(RelatedTest, TiesGoBySortTitleThenID) {
  // Equal features, no votes, no years: equal scores.
  std::vector<Entry> catalog = {Title("0", "subject", {"Drama"}), Title("z", "beta", {"Drama"}),
                                Title("b", "Alpha", {"Drama"}),   Title("a", "alpha", {"Drama"}),
                                Title("e", "", {"Drama"}),        Title("n", "x", {"Comedy"}),
                                Title("q", "y", {"Comedy"})};
  // With an empty sort title the title is used, so "Aardvark" puts "e" first. "Alpha" and "alpha"
  // compare equal without regard to case, which leaves the id to decide and places "a" before "b".
  catalog[4].title = "Aardvark";
  EXPECT_EQ(FeedCardIDs(Related(catalog, {}, 20, catalog[0])),
            (std::vector<std::string>{"e", "a", "b", "z"}));
  EXPECT_EQ(FeedCardIDs(Related(catalog, {}, 2, catalog[0])), (std::vector<std::string>{"e", "a"}));
}

TEST(RelatedTest, RecommendationsAndTwins) {
  std::vector<Entry> catalog = {
      Title("s", "s", {"Drama"}, 10),    Title("twin", "t", {"Drama"}, 10),
      Title("rec", "r", {"Comedy"}, 20), Title("sim", "m", {"Drama"}),
      Title("none", "n", {"Horror"}),    Title("bare", "b", {"Comedy"})};
  // The 0 must not match the entries without a film-database id, or "none" would be listed. The 99
  // matches no entry and is ignored.
  auto cards = Related(catalog, {20, 0, 99}, 20, catalog[0]);
  // The twin shares the film-database id: never listed. "rec" shares nothing but is
  // recommended; "none" shares nothing and is not.
  EXPECT_EQ(FeedCardIDs(cards), (std::vector<std::string>{"rec", "sim"}));
  // Seen from the twin, the subject "s" is the one left out, and without recommendations "rec" has
  // nothing to bring it in.
  EXPECT_EQ(FeedCardIDs(Related(catalog, {}, 20, catalog[1])), (std::vector<std::string>{"sim"}));
  EXPECT_TRUE(Related({}, {}, 20, catalog[0]).empty());
}

// ---- browse links and chips ----

TEST(BrowseTest, RowLinks) {
  Home h;
  for (std::string id : {"recent", "top-rated", "genre-Sci-Fi", "picks", "because-1", "continue"}) {
    h.rows.push_back(Row{.id = id});
  }
  // This row arrives with a link to another page, which LinkBrowse must leave alone.
  h.rows.push_back(Row{.id = "library-1", .browse = RowBrowse{.page = "shows"}});
  h.LinkBrowse("movies");
  nlohmann::ordered_json j = h;
  std::vector<std::string> links;
  for (const auto& r : j["rows"]) links.push_back(r.contains("browse") ? r["browse"].dump() : "-");
  // Empty watched and genres fields are left out of the JSON, while sort and order are written
  // even when empty, as the last link shows.
  EXPECT_EQ(links, (std::vector<std::string>{
                       R"({"page":"movies","sort":"added","order":"desc"})",
                       R"({"page":"movies","sort":"rating","order":"desc","watched":"unwatched"})",
                       R"({"page":"movies","sort":"rating","order":"desc","genres":["Sci-Fi"]})",
                       "-", "-", "-", R"({"page":"shows","sort":"","order":""})"}));
  EXPECT_FALSE(j.contains("spotlight"));
  EXPECT_FALSE(j.contains("browse"));
}

TEST(BrowseTest, Chips) {
  // The disabled library comes first to prove that it does not name the movies chip. "Home videos"
  // has a kind without a label, and "More films" repeats a kind already seen. Entries that leave
  // the flag unset count as enabled.
  std::vector<store::Library> libs = {
      {.name = "Old", .kind = "movies", .enabled = false},
      {.name = "Films", .kind = "movies"},
      {.name = "Home videos", .kind = "videos"},
      {.name = "Series", .kind = "shows"},
      {.name = "More films", .kind = "movies"},
  };
  auto labels = [](const std::vector<BrowseChip>& chips) {
    std::vector<std::string> out;
    for (const BrowseChip& c : chips)
      out.push_back(c.id + "=" + c.label + "@" + c.page + "#" + c.genre);
    return out;
  };
  // On the main Home a library chip leads to the page of its kind, while a genre chip has an empty
  // page, hence "@#Drama".
  EXPECT_EQ(labels(BrowseChips("", libs, {"Drama"})),
            (std::vector<std::string>{"library-movies=Films@movies#", "library-shows=Series@shows#",
                                      "genre-Drama=Drama@#Drama"}));
  EXPECT_EQ(labels(BrowseChips("movies", libs, {"Drama"})),
            (std::vector<std::string>{"all=All Films@movies#", "genre-Drama=Drama@movies#Drama"}));
  // The only movies library passed here is disabled, so the chip falls back to the fixed label.
  EXPECT_EQ(labels(BrowseChips("movies", {libs[0], libs[3]}, {})),
            (std::vector<std::string>{"all=All Movies@movies#"}));
  // Genre chips do not depend on the libraries: they appear even when no kind qualifies.
  EXPECT_EQ(labels(BrowseChips("", {libs[2]}, {"War"})),
            (std::vector<std::string>{"genre-War=War@#War"}));
}

}  // namespace
}  // namespace kavrin::recommend

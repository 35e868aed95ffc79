/*
 * Exercises the recommendation engine on two levels: the weights and scores of an Engine built
 * directly, and the finished rows that Build returns as a Home. Small builder functions make
 * catalogue entries, progress records and episodes, and others reduce a Home or Row to its ids, so
 * that most checks compare short id lists. Ages are measured from one fixed time, which is handed
 * to the engine as the present, so results don't depend on the clock. The catalogues are tiny,
 * which lets the expected scores be worked out by hand.
 */
#include "kavrin/services/recommend/recommend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kavrin/services/recommend/engine.h"

namespace kavrin::recommend {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Fifty years after the epoch, not the epoch itself: RecentlyAdded scores a title by its seconds
// since the epoch and Rank drops scores that are not above 0, so titles added an hour before a
// zero time would vanish from that row.
const base::Time kNow = base::Time{} + hours(24 * 365 * 50);
constexpr auto kDay = hours(24);

// The id also forms both titles, so it is copied instead of moved. A film made here has no year
// and, unless one is passed, no vote, which gives it the fallback values of YearCloseness and
// QualityRating. All films share one added_at; a test that needs a newest title must set its own.
Entry Film(std::string id, std::vector<std::string> genres, std::vector<std::string> features = {},
           std::optional<double> vote = std::nullopt) {
  return Entry{.id = id,
               .kind = "movie",
               .title = "Title " + id,
               .sort_title = "title " + id,
               .vote_average = vote,
               .genres = std::move(genres),
               .added_at = kNow - hours(1),
               .features = std::move(features)};
}

// Sets movie_id and leaves episode_id empty; the checks on cards tell films from episodes by which
// of the two is filled. The default time gives an age of zero, so no decay enters the weights.
store::WatchProgress Watch(std::string movie, double pos, double dur, bool done,
                           base::Time at = kNow) {
  return store::WatchProgress{
      .movie_id = movie, .position_s = pos, .duration_s = dur, .completed = done, .updated_at = at};
}

// The id must have the form that Ep builds, such as "s-s1e3", for the record to match an episode
// in the list.
store::WatchProgress WatchEpisode(std::string ep, double pos, double dur, bool done,
                                  base::Time at = kNow) {
  return store::WatchProgress{
      .episode_id = ep, .position_s = pos, .duration_s = dur, .completed = done, .updated_at = at};
}

// Tests spell out the ids made here as literals: show "s", season 2, number 1 gives "s-s2e1".
// Changing the format would cut the link between their histories and episodes.
store::ShowEpisodeCard Ep(std::string show, int season, int number, std::string source = "tmdb",
                          base::Time added = kNow - hours(24 * 300)) {
  store::ShowEpisodeCard c;
  c.id = fmt::format("{}-s{}e{}", show, season, number);
  c.show_id = show;
  c.season_number = season;
  c.episode_number = number;
  c.title = fmt::format("Episode {}", number);
  c.show_title = "Show " + show;
  c.show_source = std::move(source);
  c.added_at = added;
  return c;
}

std::vector<std::string> RowIDs(const Home& h) {
  std::vector<std::string> ids;
  for (const Row& r : h.rows) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> CardIDs(const Row& r) {
  std::vector<std::string> ids;
  for (const Card& c : r.items) ids.push_back(c.id);
  return ids;
}

// Null means that the Home has no such row, which several tests expect. The pointer leads into
// h.rows, so it is good only while that Home lives and its rows are not changed.
const Row* FindRow(const Home& h, std::string_view id) {
  for (const Row& r : h.rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// ---- taste ----

TEST(TasteTest, InverseDocumentFrequency) {
  // Drama is in two of four titles, which gives log(4/2), and the keyword in one of four, which
  // gives log(4/1): the rarer feature weighs more.
  std::vector<Entry> four = {Film("a", {"Drama"}, {"keyword:x"}), Film("b", {"Drama"}),
                             Film("c", {"Comedy"}), Film("d", {"Action"})};
  Engine e(four, {}, {}, {}, {}, kNow, DefaultTuning());
  EXPECT_NEAR(e.Idf("genre:Drama"), std::log(2.0), 1e-12);
  EXPECT_NEAR(e.Idf("keyword:x"), std::log(4.0), 1e-12);

  // With a single title each feature is in the whole catalogue, so its weight is log(1/1) = 0.
  // Even a title compared with itself then scores 0, and the result must be a plain 0, not the
  // outcome of a division by zero.
  std::vector<Entry> one = {Film("a", {"Drama"}, {"keyword:x"})};
  Engine single(one, {Watch("a", 100, 100, true)}, {}, {}, {}, kNow, DefaultTuning());
  EXPECT_EQ(single.Similarity(one[0], one[0]), 0);
  EXPECT_EQ(single.TasteScore(one[0]), 0);
}

// Completed viewings weigh 1 before ageing although their position here is just 10 of 100, so the
// flag counts and not the position. Age then halves the weight every 30 days: 60 days give 0.5 *
// 0.5 = 0.25. Unfinished viewings weigh by the fraction seen, with a floor of 0.2 once started and
// 0 when the position is 0.
TEST(TasteTest, ViewingWeights) {
  std::vector<Entry> cat = {Film("a", {"Drama"})};
  Engine e(cat, {}, {}, {}, {}, kNow, DefaultTuning());
  struct Case {
    std::string name;
    store::WatchProgress p;
    double want;
  };
  const Case cases[] = {
      {"completed, new", Watch("a", 10, 100, true), 1},
      {"completed, one half-life", Watch("a", 10, 100, true, kNow - kDay * 30), 0.5},
      {"completed, 60 days", Watch("a", 10, 100, true, kNow - kDay * 60), 0.25},
      {"1 % counts as a fifth", Watch("a", 1, 100, false), 0.2},
      {"half way", Watch("a", 50, 100, false), 0.5},
      {"never started", Watch("a", 0, 100, false), 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(e.Weight(c.p), c.want, 1e-12) << c.name;
}

TEST(TasteTest, RatingsShapeAffinityTasteAndLiked) {
  // The rating for "e" names a show while the entry is a movie, so it must not count. If it did,
  // Drama would reach 7 instead of 4, and "e" would become unwanted.
  std::vector<Entry> cat = {Film("a", {"Drama"}, {"keyword:x"}), Film("b", {"Comedy"}),
                            Film("c", {"Drama"}), Film("d", {"Horror"}, {"keyword:y"}),
                            Film("e", {"Drama"})};
  std::vector<store::Rating> ratings = {{"movie", "b", 1},
                                        {"movie", "a", 2},
                                        {"movie", "c", 1},
                                        {"movie", "d", -1},
                                        {"show", "e", 2}};  // wrong kind: ignored
  Engine e(cat, {}, ratings, {}, {}, kNow, DefaultTuning());
  // Drama: 3 (love) + 1 (like) = 4, the favourite; Comedy 1; Horror -1 is dropped.
  EXPECT_EQ(e.Affinity(), (std::map<std::string, double>{{"Comedy", 0.25}, {"Drama", 1}}));
  // Each keyword belongs to one rated title, so its taste shows that rating's weight alone: 9 for
  // a love and -3 for a dislike, times the rarity. Affinity uses a smaller step, 3 for a love
  // against 1 for a like.
  EXPECT_NEAR(e.Taste("keyword:x"), 9 * e.Idf("keyword:x"), 1e-12);
  EXPECT_NEAR(e.Taste("keyword:y"), -3 * e.Idf("keyword:y"), 1e-12);
  // The ratings are given with the like for "b" ahead of the love for "a", yet the loved title
  // must come first. The disliked "d" is not in the list.
  std::vector<std::string> liked;
  for (const Entry* l : e.Liked()) liked.push_back(l->id);
  EXPECT_EQ(liked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(e.Unwanted(cat[0]));  // rated, even loved
  EXPECT_TRUE(e.Unwanted(cat[3]));
  EXPECT_FALSE(e.Unwanted(cat[4]));
  EXPECT_TRUE(e.Disliked("d"));
  EXPECT_FALSE(e.Disliked("e"));
}

// Of three finished viewings, one is of an episode in the list, one of an unknown episode and one
// of an unknown film; the last two must be dropped. The first is filed under its show's id "s",
// not the episode's. That show has no catalogue entry, hence no genres, and so affinity stays
// empty.
TEST(TasteTest, HistoryOfMissingTitlesAndBareSeries) {
  std::vector<Entry> cat = {Film("a", {"Drama"})};
  store::ShowEpisodeCard ep = Ep("s", 1, 1);
  Engine e(cat,
           {WatchEpisode(ep.id, 100, 100, true), WatchEpisode("gone", 100, 100, true),
            Watch("missing", 100, 100, true)},
           {}, {ep}, {}, kNow, DefaultTuning());
  ASSERT_EQ(e.History().size(), 1u);
  EXPECT_TRUE(e.Watched().contains("s"));
  EXPECT_TRUE(e.Affinity().empty());
}

// Missing data gives middling values instead of zero: 0.4 for a title without a vote and 0.5 when
// the years are unknown. Closeness runs from 1 for the same year down to 0, which a gap of 45
// years has reached.
TEST(TasteTest, QualityAndYears) {
  Entry a = Film("a", {}), b = Film("b", {});
  EXPECT_EQ(QualityRating(a), 0.4);
  a.vote_average = 7.25;
  EXPECT_NEAR(QualityRating(a), 0.5, 1e-12);
  EXPECT_EQ(YearCloseness(a, b), 0.5);
  a.year = 1950;
  b.year = 1995;
  EXPECT_EQ(YearCloseness(a, b), 0);
  b.year = 1950;
  EXPECT_EQ(YearCloseness(a, b), 1);
}

// Both features and similar are replaced as a whole, never merged, so empty input clears them. An
// absent collection must not leave a bare "collection:" feature behind, or unrelated titles would
// appear to share it. The expected list also fixes the order: keywords, cast, directors,
// collection.
TEST(EntryTest, WithFeaturesReplaces) {
  Entry e = Film("a", {"Drama"}, {"keyword:old"});
  e.similar = {1};
  Entry f = e.WithFeatures({.keywords = {"k"},
                            .cast = {"c1", "c2"},
                            .directors = {"d"},
                            .collection = "Col",
                            .recommendations = {5, 6}});
  EXPECT_EQ(f.features, (std::vector<std::string>{"keyword:k", "cast:c1", "cast:c2", "director:d",
                                                  "collection:Col"}));
  EXPECT_EQ(f.similar, (std::vector<int64_t>{5, 6}));
  Entry none = e.WithFeatures({});
  EXPECT_TRUE(none.features.empty());
  EXPECT_TRUE(none.similar.empty());
  EXPECT_EQ(e.features, (std::vector<std::string>{"keyword:old"}));  // the input stays
}

// ---- rows ----

TEST(RowsTest, DiversifySpreadsGenres) {
  // After a1 is taken, a2 is worth 0.95 * 0.85 * 0.92 = 0.743, as it repeats both genre and kind,
  // while b repeats just the kind and is worth 0.9 * 0.92 = 0.828. So b overtakes a2 despite its
  // lower score. The pools passed in are already in falling order, as Diversify requires.
  std::vector<Entry> cat = {Film("a1", {"A"}), Film("a2", {"A"}), Film("b", {"B"})};
  Engine e(cat, {}, {}, {}, {}, kNow, DefaultTuning());
  auto ids = [](const std::vector<const Entry*>& list) {
    std::vector<std::string> out;
    for (const Entry* x : list) out.push_back(x->id);
    return out;
  };
  EXPECT_EQ(ids(e.Diversify({{&cat[0], 1.0}, {&cat[1], 0.95}, {&cat[2], 0.9}}, 10)),
            (std::vector<std::string>{"a1", "b", "a2"}));
  // Equal values: the earlier entry wins.
  EXPECT_EQ(ids(e.Diversify({{&cat[2], 0.5}, {&cat[0], 0.5}}, 10)),
            (std::vector<std::string>{"b", "a1"}));
  EXPECT_EQ(ids(e.Diversify({{&cat[0], 1.0}, {&cat[1], 0.95}, {&cat[2], 0.9}}, 1)),
            (std::vector<std::string>{"a1"}));
}

TEST(RowsTest, SeededRowsAndPicks) {
  // The titles form four pairs that share a genre and a keyword within the pair and nothing across
  // pairs. Each seed therefore has exactly one match, and a row's content shows which seed
  // produced it.
  std::vector<Entry> cat = {
      Film("loved", {"Drama"}, {"keyword:heist"}),   Film("liked", {"Comedy"}, {"keyword:dog"}),
      Film("heist2", {"Drama"}, {"keyword:heist"}),  Film("dog2", {"Comedy"}, {"keyword:dog"}),
      Film("seen5", {"Horror"}, {"keyword:ghost"}),  Film("seen10", {"War"}, {"keyword:tank"}),
      Film("ghost2", {"Horror"}, {"keyword:ghost"}), Film("tank2", {"War"}, {"keyword:tank"}),
  };
  struct Case {
    std::string name;
    std::vector<store::WatchProgress> history;
    std::vector<store::Rating> ratings;
    std::vector<std::string> want_prefix;  // row ids before the genre rows
  };
  const Case cases[] = {
      {"no history, no ratings", {}, {}, {}},
      {"loved and liked",
       {},
       {{"movie", "liked", 1}, {"movie", "loved", 2}},
       {"liked-loved", "liked-liked"}},  // nothing else fits their taste
      {"5 % seeds nothing, 10 % does",
       {Watch("seen5", 5, 100, false), Watch("seen10", 10, 100, false)},
       {},
       {"continue", "because-seen10", "picks"}},  // a tenth of a short film is begun too
  };
  for (const Case& c : cases) {
    Home h = Build(cat, c.history, c.ratings, {.now = kNow, .tuning = DefaultTuning()});
    std::vector<std::string> ids = RowIDs(h);
    std::vector<std::string> head;
    // Stops at the first general row, so that a case has to state only the rows that come from
    // ratings and history.
    for (const std::string& id : ids) {
      if (id.starts_with("genre-") || id == "top-rated" || id == "recent") break;
      head.push_back(id);
    }
    EXPECT_EQ(head, c.want_prefix) << c.name;
  }
  Home h = Build(cat, {}, {{"movie", "loved", 2}, {"movie", "liked", 1}},
                 {.now = kNow, .tuning = DefaultTuning()});
  const Row* loved = FindRow(h, "liked-loved");
  ASSERT_TRUE(loved);
  EXPECT_EQ(loved->title, "Because you love Title loved");
  EXPECT_EQ(CardIDs(*loved), (std::vector<std::string>{"heist2"}));
  EXPECT_EQ(FindRow(h, "liked-liked")->title, "Because you liked Title liked");
  // A title in a seeded row is not offered again by later personal rows.
  for (const Row& r : h.rows) {
    if (r.id == "picks" || r.id.starts_with("genre-")) {
      for (const Card& card : r.items) {
        EXPECT_NE(card.id, "heist2") << r.id;
        EXPECT_NE(card.id, "loved") << r.id;
      }
    }
  }
}

// Just an unbroken run of "continue" and "latest" at the front counts as leading. In the second
// list "continue" comes after "picks", so the new rows go to the very front; in the third the
// whole list is leading and they go to the end.
TEST(RowsTest, InsertAfterLeading) {
  auto rows = [](std::vector<std::string> ids) {
    Home h;
    for (auto& id : ids) h.rows.push_back({.id = id});
    return h;
  };
  std::vector<Row> add = {{.id = "new1"}, {.id = "new2"}};
  Home a = rows({"continue", "latest", "picks"});
  a.InsertAfterLeading(add);
  EXPECT_EQ(RowIDs(a), (std::vector<std::string>{"continue", "latest", "new1", "new2", "picks"}));
  Home b = rows({"picks", "continue"});
  b.InsertAfterLeading(add);
  EXPECT_EQ(RowIDs(b), (std::vector<std::string>{"new1", "new2", "picks", "continue"}));
  Home c = rows({"continue"});
  c.InsertAfterLeading(add);
  EXPECT_EQ(RowIDs(c), (std::vector<std::string>{"continue", "new1", "new2"}));
}

// ---- continue watching ----

TEST(ContinueTest, FilmsByPositionAgeAndHides) {
  std::vector<Entry> cat = {Film("f", {"Drama"})};
  struct Case {
    std::string name;
    store::WatchProgress p;
    std::vector<store::ContinueHide> hidden;
    bool want;
  };
  // The cases sit on both sides of each limit: 30 against 60 seconds, 6912 / 7200 = 0.96 as
  // finished, 180 against 181 days. A hide works by time: it holds while it is later than the last
  // progress, and progress made after it brings the title back.
  const Case cases[] = {
      {"30 s is not started", Watch("f", 30, 7200, false), {}, false},
      {"60 s is", Watch("f", 60, 7200, false), {}, true},
      {"96 % is finished", Watch("f", 6912, 7200, false), {}, false},
      {"180 days old is kept", Watch("f", 600, 7200, false, kNow - kDay * 180), {}, true},
      {"181 days old is dropped", Watch("f", 600, 7200, false, kNow - kDay * 181), {}, false},
      {"hidden after the update",
       Watch("f", 600, 7200, false, kNow - hours(2)),
       {{"movie", "f", kNow - hours(1)}},
       false},
      {"newer progress brings it back",
       Watch("f", 600, 7200, false, kNow),
       {{"movie", "f", kNow - hours(1)}},
       true},
  };
  for (const Case& c : cases) {
    Home h = Build(cat, {c.p}, {}, {.hidden = c.hidden, .now = kNow, .tuning = DefaultTuning()});
    const Row* row = FindRow(h, "continue");
    EXPECT_EQ(row != nullptr, c.want) << c.name;
    // An unfinished title must not carry the watched mark, even though there is a progress record
    // for it.
    if (row) {
      ASSERT_TRUE(row->items[0].progress);
      EXPECT_EQ(row->items[0].progress->position_s, c.p.position_s);
      EXPECT_FALSE(row->items[0].watched);
    }
  }
}

TEST(ContinueTest, TitlesLeftPartWay) {
  std::vector<Entry> cat = {Film("f", {"Drama"})};
  std::vector<store::EpisodeCard> episodes = {Ep("s", 1, 3)};
  struct Case {
    std::string name;
    store::WatchProgress p;
    bool want;
  };
  // A minute is enough whatever the length, and so is a tenth of a short title: 30 of 300 seconds
  // is exactly 0.1 and counts. The tenth alone does not suffice, since 4 of 30 seconds is 0.13 and
  // is still too little to resume. With a length of 0 there is no fraction to go by, and 30
  // seconds is short of a minute.
  const Case cases[] = {
      {"a third of a 30 s episode", WatchEpisode("s-s1e3", 10, 30, false), true},
      {"4 s of a 30 s episode, short of a resume point", WatchEpisode("s-s1e3", 4, 30, false),
       false},
      {"40 s of a 45 min episode", WatchEpisode("s-s1e3", 40, 2700, false), false},
      {"a minute of a 45 min episode", WatchEpisode("s-s1e3", 60, 2700, false), true},
      {"30 s of a five-minute film", Watch("f", 30, 300, false), true},
      {"30 s of a film of unknown length", Watch("f", 30, 0, false), false},
  };
  for (const Case& c : cases) {
    Home h = Build(cat, {c.p}, {}, {.episodes = episodes, .now = kNow, .tuning = DefaultTuning()});
    const Row* row = FindRow(h, "continue");
    ASSERT_EQ(row != nullptr, c.want) << c.name;
    if (!row) continue;
    ASSERT_EQ(row->items.size(), 1u) << c.name;
    const Card& card = row->items[0];
    // An episode is resumed as itself, so the card carries the episode's id and not the show's.
    EXPECT_EQ(card.id, c.p.episode_id ? *c.p.episode_id : *c.p.movie_id) << c.name;
    ASSERT_TRUE(card.progress) << c.name;
    EXPECT_EQ(card.progress->position_s, c.p.position_s) << c.name;
    // The case with length 0 expects no row and has left the loop by now, so the division has a
    // real duration.
    EXPECT_DOUBLE_EQ(card.progress->fraction, c.p.position_s / c.p.duration_s) << c.name;
  }
}

TEST(ContinueTest, NextEpisodes) {
  // The lineup is out of order on purpose: the next episode has to be found by season and number,
  // not by list position. Season 0 holds a special. Two finished episodes of one show must still
  // give one show id and one card, and the card follows S2 E1, the furthest and most recent.
  std::vector<store::ShowEpisodeCard> lineup = {Ep("s", 2, 2), Ep("s", 1, 10), Ep("s", 2, 1),
                                                Ep("s", 0, 1)};
  std::vector<store::EpisodeCard> episodes(lineup.begin(), lineup.end());
  std::vector<store::WatchProgress> history = {
      WatchEpisode("s-s2e1", 100, 100, true, kNow),
      WatchEpisode("s-s1e10", 100, 100, true, kNow - hours(1))};
  EXPECT_EQ(FinishedShows(history, episodes), (std::vector<std::string>{"s"}));
  // The source decides the subtitle: "tmdb" shows season and number, "folder" the show's title,
  // and the other two "Episode 2", which matches the title that Ep gives.
  for (std::string source : {"tmdb", "guide", "folder", "youtube"}) {
    // The source is changed in a copy of the lineup first, and the episode list is then made from
    // that copy, so both inputs to Build agree on it.
    std::vector<store::ShowEpisodeCard> l = lineup;
    for (auto& c : l) c.show_source = source;
    std::vector<store::EpisodeCard> eps(l.begin(), l.end());
    Home h = Build({}, history, {},
                   {.episodes = eps, .lineup = l, .now = kNow, .tuning = DefaultTuning()});
    const Row* row = FindRow(h, "continue");
    ASSERT_TRUE(row) << source;
    ASSERT_EQ(row->items.size(), 1u) << source;
    EXPECT_EQ(row->items[0].id, "s-s2e2") << source;
    std::string want = source == "tmdb"     ? "Next · S2 E2"
                       : source == "folder" ? "Next · Show s"
                                            : "Next · Episode 2";
    EXPECT_EQ(row->items[0].subtitle, want) << source;
  }
  // Nothing after the last regular episode; the special does not follow it.
  std::vector<store::WatchProgress> last = {WatchEpisode("s-s2e2", 100, 100, true)};
  Home h = Build({}, last, {},
                 {.episodes = episodes, .lineup = lineup, .now = kNow, .tuning = DefaultTuning()});
  EXPECT_FALSE(FindRow(h, "continue"));
}

TEST(ContinueTest, LatestLeavesOutCompleted) {
  // One list serves as the known episodes and as the latest ones. The finished first episode is
  // left out, the one begun at 10 of 100 seconds stays, and the order given is kept.
  std::vector<store::EpisodeCard> latest = {Ep("s", 1, 1), Ep("s", 1, 2), Ep("s", 1, 3)};
  Home h =
      Build({}, {WatchEpisode("s-s1e1", 100, 100, true), WatchEpisode("s-s1e2", 10, 100, false)},
            {}, {.episodes = latest, .latest = latest, .now = kNow, .tuning = DefaultTuning()});
  const Row* row = FindRow(h, "latest");
  ASSERT_TRUE(row);
  EXPECT_EQ(CardIDs(*row), (std::vector<std::string>{"s-s1e2", "s-s1e3"}));
  EXPECT_EQ(row->items[0].subtitle, "S1 · E2 · Episode 2");
}

// ---- the whole Home ----

TEST(BuildTest, OrderAndMarks) {
  // Rows without items are left out altogether, so an empty library gives an empty list and not a
  // set of empty rows.
  EXPECT_EQ(
      nlohmann::ordered_json(Build({}, {}, {}, {.now = kNow, .tuning = DefaultTuning()})).dump(),
      R"({"rows":[]})");

  // Each seed needs a match that earlier rows don't take, or its own row would be empty and
  // dropped: c2 goes with "liked" and d2 with "part" by keyword, which leaves z2 for "done".
  std::vector<Entry> cat = {
      Film("done", {"Drama"}, {"keyword:z"}, 8.0), Film("part", {"Drama"}, {"keyword:a"}, 6.0),
      Film("z2", {"Horror"}, {"keyword:z"}, 5.0),  Film("liked", {"Comedy"}, {"keyword:b"}, 6.0),
      Film("c2", {"Comedy"}, {"keyword:b"}, 9.0),  Film("d2", {"Drama"}, {"keyword:a"}, 7.0)};
  // Added at kNow, an hour after the films, which makes it the newest title. It has no vote, so it
  // can't be top rated.
  Entry show{.id = "sh",
             .kind = "show",
             .title = "Show",
             .sort_title = "show",
             .genres = {"Drama"},
             .added_at = kNow};
  cat.push_back(show);
  // "part" is the more recent viewing, so its row is expected ahead of the one for "done".
  std::vector<store::WatchProgress> history = {Watch("part", 1200, 7200, false),
                                               Watch("done", 7200, 7200, true, kNow - hours(2))};
  Home h = Build(cat, history, {{"movie", "liked", 1}}, {.now = kNow, .tuning = DefaultTuning()});
  std::vector<std::string> ids = RowIDs(h);
  std::vector<std::string> want = {"continue", "liked-liked", "because-part", "because-done"};
  // Must be an assertion that ends the test: the next check reads four ids from the start of the
  // list.
  ASSERT_GE(ids.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4), want);
  EXPECT_EQ(ids.back(), "recent");
  const Row* recent = FindRow(h, "recent");
  // The watched mark is for completed titles alone; "part" has progress but must not have it.
  for (const Card& c : recent->items) {
    EXPECT_EQ(c.watched, c.id == "done") << c.id;
  }
  EXPECT_EQ(recent->items.front().id, "sh");  // newest first
  const Row* top = FindRow(h, "top-rated");
  ASSERT_TRUE(top);
  // c2 appears here although the "liked" row has already used it, because TopRated looks at the
  // whole catalogue. d2 with 7.0 is under the threshold.
  EXPECT_EQ(CardIDs(*top), (std::vector<std::string>{"c2"}));  // done is finished
}

// The ordered JSON type keeps keys in the order they are written, so the text can be compared
// directly. The entry's rating is written as "certification", the third genre is cut by ToCard,
// and unset fields such as the vote and backdrop are left out instead of being null.
TEST(BuildTest, CardJSON) {
  Card c = ToCard(Entry{.id = "m",
                        .kind = "movie",
                        .title = "Heat",
                        .sort_title = "heat",
                        .year = 1995,
                        .poster_path = "/p.jpg",
                        .genres = {"Crime", "Drama", "Thriller"},
                        .rating = "R"});
  c.progress = Progress{.position_s = 60, .duration_s = 120, .fraction = 0.5};
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"id":"m","kind":"movie","title":"Heat","sort_title":"heat","year":1995,)"
            R"("poster_path":"/p.jpg","progress":{"position_s":60.0,"duration_s":120.0,)"
            R"("fraction":0.5},"certification":"R","genres":["Crime","Drama"]})");
}

}  // namespace
}  // namespace kavrin::recommend

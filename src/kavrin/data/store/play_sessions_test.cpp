/*
 * Checks the playback repository by writing sessions and samples through its own calls and reading
 * them back, on top of users, shows, movies and files put in with plain SQL. A session always goes
 * in before its samples, because a sample without its session is refused. Most tests take the
 * current time once and place starts, samples and cut-offs relative to it, so ages and windows
 * come out the same on whatever day they run. The two text helpers are tested apart, without a
 * database.
 */
#include "kavrin/data/store/play_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

using namespace std::chrono_literals;

TEST(PlaySessionHelpers, PathBaseAndAgeInterval) {
  struct {
    std::string path, want;
  } paths[] = {
      {"", "."}, {"///", "/"}, {"/a/b.mkv", "b.mkv"}, {"/a/b/", "b"}, {"b.mkv", "b.mkv"},
  };
  for (const auto& c : paths) EXPECT_EQ(PathBase(c.path), c.want) << c.path;

  // 90 days are 90 * 86400 = 7776000 seconds. 1500 ms loses its half second and becomes 1, and the
  // unit stays plural even then.
  struct {
    base::Duration age;
    std::string want;
  } ages[] = {
      {std::chrono::hours(24 * 90), "7776000 seconds"},
      {1500ms, "1 seconds"},
      {std::chrono::hours(24), "86400 seconds"},
  };
  for (const auto& c : ages) EXPECT_EQ(AgeInterval(c.age), c.want);
}

// Each call of S() asks for the repository anew, so whatever a test relies on between two calls
// has to be in the database, not in the repository object.
class PlaySessionsTest : public testing::EngineTest {
 protected:
  PlaySessions S() { return Repo<PlaySessions>(); }
  // Runs a query that yields one row with one text column. SQL null comes back as "<null>", and so
  // does a failed query: the check has to be EXPECT, since ASSERT cannot be used in a function
  // that returns a value, so the test goes on with that text as an id.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // The file key joins library and path, "L:/m/a.mkv" for example, so one path can be added to two
  // libraries under different keys. Callers pass {} for the references a file doesn't have.
  std::string AddFile(const std::string& path, db::Value movie, db::Value show, db::Value episode,
                      const std::string& library = "L") {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, movie_id, show_id, "
        "episode_id, size_bytes) values ($1, $2, 'Lib', $3, $4, $5, $6, 1) returning id::text",
        {library + ":" + path, library, path, movie, show, episode});
  }
  // The smallest session the tests need: user, player and the JSON documents stay unset, and it
  // was last seen at its start. Tests change the fields they are about before writing it.
  PlaySession Session(const std::string& id, std::optional<std::string> file, base::Time started) {
    PlaySession p;
    p.id = id;
    p.file_id = std::move(file);
    p.title = "First";
    p.kind = "movie";
    p.mode = "direct";
    p.started_at = started;
    p.last_seen_at = started;
    return p;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void Sample(const std::string& session, base::Time at, const nlohmann::json& metrics) {
    auto st = S().InsertStreamSample(Ctx(), session, at, metrics.dump());
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST_P(PlaySessionsTest, SecondUpsertKeepsIdentityAndTakesProgress) {
  const base::Time t0 = base::Now() - 10min;
  PlaySession first = Session("sess-a", std::nullopt, t0);
  first.user_agent = "TV/1";
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), first));

  // Starts as a copy, so the id matches and the write meets the stored row. Title, kind, user
  // agent and start are changed to show that they are ignored; last seen, position, player and
  // video are changed to show that they are taken.
  PlaySession second = first;
  second.title = "Changed";
  second.kind = "episode";
  second.user_agent = "Other/2";
  second.started_at = t0 + 5min;
  second.last_seen_at = t0 + 9min;
  second.position_s = 42.5;
  second.player = "web";
  second.video = R"({"mode":"copy"})";
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), second));

  auto got = S().GetPlaySession(Ctx(), "sess-a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->title, "First");
  EXPECT_EQ(got->kind, "movie");
  EXPECT_EQ(got->user_agent, "TV/1");
  // Times are compared in whole milliseconds, so finer digits that differ after storage don't fail
  // the test.
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(got->started_at),
            std::chrono::floor<std::chrono::milliseconds>(t0));
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(got->last_seen_at),
            std::chrono::floor<std::chrono::milliseconds>(t0 + 9min));
  EXPECT_DOUBLE_EQ(got->position_s, 42.5);
  EXPECT_EQ(got->player, "web");

  // In JSON the documents appear as objects, not as quoted text, and the audio and summary left
  // empty read as {}. Unset optionals drop their key altogether, while a sample count of 0 stays.
  nlohmann::json j = *got;
  EXPECT_EQ(j["video"], nlohmann::json::parse(R"({"mode":"copy"})"));
  EXPECT_EQ(j["audio"], nlohmann::json::object());
  EXPECT_EQ(j["summary"], nlohmann::json::object());
  EXPECT_EQ(j["samples"], 0);
  EXPECT_FALSE(j.contains("user_id"));
  EXPECT_FALSE(j.contains("avg_bandwidth_kbps"));
}

TEST_P(PlaySessionsTest, SampleNeedsItsSession) {
  auto st = S().InsertStreamSample(Ctx(), "no-such-session", base::Now(), "{}");
  EXPECT_FALSE(st);
}

TEST_P(PlaySessionsTest, PruneByAge) {
  const base::Time now = base::Now();
  // Started 91 days ago but still sending samples: the session goes with all its samples.
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), Session("old", std::nullopt, now - 91 * 24h)));
  // One hour old, so the age limit on samples doesn't reach it; it can only disappear together
  // with its session.
  Sample("old", now - 1h, {{"client", {{"bandwidth_kbps", 1}}}});
  // Started recently with one sample past the age: only that sample goes.
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), Session("new", std::nullopt, now - 24h)));
  // Dated long before the session's own start, which the insert accepts. The empty braces make a
  // null JSON value, stored as the text "null"; the outcome here depends on the times alone.
  Sample("new", now - 100 * 24h, {});
  Sample("new", now - 1h, {});

  ASSERT_TRUE(S().PruneStreamSamples(Ctx(), 90 * 24h));

  EXPECT_TRUE(base::Is(S().GetPlaySession(Ctx(), "old").error(), ErrNotFound));
  // Asking for the samples of a deleted session succeeds with an empty list, unlike
  // GetPlaySession, which reports ErrNotFound.
  auto old_samples = S().StreamSamples(Ctx(), "old");
  ASSERT_TRUE(old_samples);
  EXPECT_TRUE(old_samples->empty());
  auto new_samples = S().StreamSamples(Ctx(), "new");
  ASSERT_TRUE(new_samples);
  EXPECT_EQ(new_samples->size(), 1u);

  ASSERT_TRUE(S().InsertWorkerSample(Ctx(), "w1", now - 2 * 24h, R"({"cpu":1})"));
  ASSERT_TRUE(S().InsertWorkerSample(Ctx(), "w1", now - 1h, R"({"cpu":2})"));
  ASSERT_TRUE(S().PruneWorkerSamples(Ctx(), 24h));
  // The 30 day window would also show the two day old sample if it were still there, so a single
  // row proves that it was deleted and not just filtered out.
  auto workers = S().WorkerSamples(Ctx(), now - 30 * 24h);
  ASSERT_TRUE(workers);
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ(nlohmann::json::parse((*workers)[0].metrics)["cpu"], 2);
}

TEST_P(PlaySessionsTest, HistoryFiguresAndItem) {
  const base::Time now = base::Now();
  std::string user =
      Text("insert into users (name, role) values ('ann', 'member') returning id::text");
  std::string show = Text(
      "insert into shows (title, sort_title, poster_path) values ('Show', 'Show', '/p/show.jpg') "
      "returning id::text");
  std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  std::string ep = Text(
      "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
      "($1, $2, 1, 5, 'Pilot') returning id::text",
      {show, season});
  std::string file = AddFile("/tv/s01e05.mkv", {}, show, ep);

  PlaySession played = Session("played", file, now - 2h);
  played.user_id = user;
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), played));
  // Starts inside the window asked for below, so only its lack of samples can keep it out of the
  // recent list.
  ASSERT_TRUE(S().UpsertPlaySession(Ctx(), Session("silent", file, now - 1h)));

  // A zero speed or first-frame time means "not measured" and must not pull the figure down;
  // a worker-to-API rate of 0 in every sample gives no figure at all.
  Sample("played", now - 2h,
         {{"client",
           {{"bandwidth_kbps", 1000},
            {"stall_ms", 100},
            {"stalls", 1},
            {"first_frame_ms", 0},
            {"dropped_frames", 3}}},
          {"transcode", {{"speed", 0}}},
          {"link", {{"worker_to_api_kbps", 0}}}});
  Sample("played", now - 119min,
         {{"client",
           {{"bandwidth_kbps", 3000},
            {"stall_ms", 50},
            {"stalls", 2},
            {"first_frame_ms", 400},
            {"dropped_frames", 1}}},
          {"transcode", {{"speed", 2.0}}},
          {"link", {{"worker_to_api_kbps", 0}}}});

  auto recent = S().RecentPlaySessions(Ctx(), now - 24h, 10);
  ASSERT_TRUE(recent) << recent.error().Message();
  ASSERT_EQ(recent->size(), 1u);  // the session without samples is left out
  const PlaySessionHistory& h = (*recent)[0];
  EXPECT_EQ(h.id, "played");
  EXPECT_EQ(h.user_name, "ann");
  EXPECT_EQ(h.poster_path, "/p/show.jpg");
  EXPECT_EQ(h.samples, 2);
  // (1000 + 3000) / 2 = 2000. The speed comes from the second sample alone; counting the 0 would
  // give 1.0.
  EXPECT_EQ(h.avg_bandwidth_kbps, 2000.0);
  EXPECT_EQ(h.avg_speed, 2.0);
  EXPECT_EQ(h.avg_worker_to_api, std::nullopt);
  EXPECT_EQ(h.first_frame_ms, 400.0);
  // Stall time adds up, 100 + 50 = 150, but the stall counts 1 and 2 give 2, not 3. Dropped frames
  // take the highest value, here from the earlier sample.
  EXPECT_EQ(h.stall_ms, 150.0);
  EXPECT_EQ(h.stalls, 2);
  EXPECT_EQ(h.max_dropped, 3);
  ASSERT_TRUE(h.item);
  EXPECT_EQ(h.item->kind, "episode");
  EXPECT_EQ(h.item->id, ep);
  EXPECT_EQ(h.item->show_id, show);
  EXPECT_EQ(h.item->season_number, 1);
  nlohmann::json j = h;
  EXPECT_EQ(j["user"], "ann");
  EXPECT_EQ(j["item"]["kind"], "episode");

  // Looked up by id, the session is found without samples; its averages are then unset, not 0.
  auto silent = S().GetPlaySession(Ctx(), "silent");
  ASSERT_TRUE(silent) << silent.error().Message();
  EXPECT_EQ(silent->samples, 0);
  EXPECT_EQ(silent->avg_bandwidth_kbps, std::nullopt);

  EXPECT_TRUE(base::Is(S().GetPlaySession(Ctx(), "missing").error(), ErrNotFound));
}

TEST_P(PlaySessionsTest, TitleFor) {
  std::string movie = Text(
      "insert into movies (tmdb_id, title, sort_title, year, poster_path) values "
      "(1, 'Film', 'Film', 1999, '/p/film.jpg') returning id::text");
  std::string undated = Text(
      "insert into movies (tmdb_id, title, sort_title) values (2, 'Undated', 'Undated') "
      "returning id::text");
  std::string show =
      Text("insert into shows (title, sort_title) values ('Show', 'Show') returning id::text");
  std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  std::string ep = Text(
      "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
      "($1, $2, 1, 5, 'Pilot') returning id::text",
      {show, season});
  // Has the form of an id but no row is inserted under it, so the cases using it reach the
  // fallback to the file name.
  const std::string gone = "00000000-0000-4000-8000-000000000001";

  // An extra borrows its movie's title and poster and names itself in the subtitle; an episode
  // shows the series as title. The last case has a kind but no movie id, and its trailing slash is
  // dropped from the name. Designated initializers must keep the order in which MediaFile declares
  // its fields.
  struct {
    const char* name;
    MediaFile f;
    PlayableTitle want;
  } cases[] = {
      {"movie",
       {.path = "/m/film.mkv", .movie_id = movie, .kind = "movie"},
       {"Film", "1999", "/p/film.jpg"}},
      {"movie without year",
       {.path = "/m/u.mkv", .movie_id = undated, .kind = "movie"},
       {"Undated", "", ""}},
      {"extra",
       {.path = "/m/extras/making.mkv",
        .movie_id = movie,
        .kind = "extra",
        .extra_category = "featurette"},
       {"Film", "featurette \u00b7 making.mkv", "/p/film.jpg"}},
      {"episode",
       {.path = "/tv/e.mkv", .kind = "episode", .episode_id = ep},
       {"Show", "S01E05 \u00b7 Pilot", ""}},
      {"movie row gone",
       {.path = "/m/lost.mkv", .movie_id = gone, .kind = "movie"},
       {"lost.mkv", "", ""}},
      {"episode row gone",
       {.path = "/tv/lost.mkv", .kind = "episode", .episode_id = gone},
       {"lost.mkv", "", ""}},
      {"unmatched", {.path = "/in/x.mkv/", .kind = "movie"}, {"x.mkv", "", ""}},
  };
  for (const auto& c : cases) {
    PlayableTitle got = S().TitleFor(Ctx(), c.f);
    EXPECT_EQ(got.title, c.want.title) << c.name;
    EXPECT_EQ(got.subtitle, c.want.subtitle) << c.name;
    EXPECT_EQ(got.poster_path, c.want.poster_path) << c.name;
  }
}

TEST_P(PlaySessionsTest, PlaybackDeliveries) {
  const base::Time now = base::Now();
  std::string a = AddFile("/m/a.mkv", {}, {}, {});
  std::string b = AddFile("/m/b.mkv", {}, {}, {});
  PlaySession one = Session("d1", a, now - 1h);
  one.video = R"({"mode":"copy"})";
  PlaySession two = Session("d2", b, now - 1h);
  two.video = R"({"mode":"copy"})";
  PlaySession three = Session("d3", a, now - 1h);  // no video mode
  // Same file as d1 but 48 hours old, outside the 24 hour window: counted, it would raise the
  // plays without a video mode to 2.
  PlaySession old = Session("d4", a, now - 48h);
  for (const auto& p : {one, two, three, old}) ASSERT_TRUE(S().UpsertPlaySession(Ctx(), p));

  auto rows = S().PlaybackDeliveries(Ctx(), now - 24h);
  ASSERT_TRUE(rows) << rows.error().Message();
  // d1 and d2 play different files yet share one row, since plays are grouped by library and
  // delivery, not by file; d3 makes the second row.
  ASSERT_EQ(rows->size(), 2u);
  // The rows are told apart by video mode, so their order doesn't matter, and a missing row leaves
  // its count at 0 and fails below.
  int64_t copy = 0, none = 0;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.library_id, "L");
    EXPECT_EQ(r.library_name, "Lib");
    if (r.video_mode == "copy") copy = r.plays;
    if (r.video_mode.empty()) none = r.plays;
  }
  EXPECT_EQ(copy, 2);
  EXPECT_EQ(none, 1);
}

}  // namespace

// TEST_P bodies run only for an instantiated suite, so a new fixture needs its own line here.
KAVRIN_STORE_ENGINES(PlaySessionsTest);

}  // namespace kavrin::store

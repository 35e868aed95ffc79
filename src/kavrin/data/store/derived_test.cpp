/*
 * Runs the Derived and Settings repositories against a database and checks both what they return
 * and what their rows hold afterwards. The tests insert parent rows (films, shows, seasons,
 * episodes, files) with plain SQL, act through the repository, then read back through it or with
 * SQL where it has no getter. The pool and context come from the engine fixture, and the tests are
 * parameterized, so each group needs its instantiation line at the end. The settings tests add a
 * key file in a temporary folder, which they move or delete to see what becomes of sealed secrets.
 */
#include "kavrin/data/store/derived.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// Sizes are only stored and compared, so no such file exists on disk. The 64-bit type matters: 9 *
// kGB is 9,000,000,000, which a 32-bit int can't hold.
constexpr int64_t kGB = 1000 * 1000 * 1000;

// Meant for designated initializers, which must name the fields in this order. The defaults give a
// live, probed film file that belongs to no film.
struct NewFile {
  std::string name;
  std::string kind = "movie";
  // An id left out is stored as null. Nothing here ties the kind to the id, so a test that needs
  // an episode file of an episode sets both.
  std::optional<std::string> movie_id;
  std::optional<std::string> episode_id;
  int64_t size = 100;
  // False leaves the probe column null, which is how a file that hasn't been probed looks to the
  // queries.
  bool probed = true;
  bool retired = false;
};

// Each Add helper inserts one row and returns its id as text, the form the repository methods
// take. Parents go in first, because the children store their ids.
class DerivedTest : public testing::EngineTest {
 protected:
  // ASSERT_TRUE needs a void function and returns from this helper only, so a test goes on after a
  // failed statement and ends up marked as failed.
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // For a statement that yields one text value. It returns a value, so it can only use EXPECT; on
  // failure the caller gets an empty string.
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  // The file key and path are both built from the name, so files within one test take different
  // names. A case without an else yields null, which is how an unprobed file gets no probe and a
  // live one no retired_at.
  std::string AddFile(const NewFile& f) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
        "movie_id, episode_id, probe, retired_at) values ($1, 'L', 'Lib', $2, $3, $4, $5, $6, "
        "case when $7 then '{\"duration_s\": 60}'::jsonb end, case when $8 then now() end) "
        "returning id::text",
        {"L:" + f.name, "/media/" + f.name, f.size, f.kind, db::Value(f.movie_id),
         db::Value(f.episode_id), f.probed, f.retired});
  }
  std::string AddMovie(int tmdb_id) {
    return Text(
        "insert into movies (tmdb_id, title, sort_title) values ($1, 'M', 'm') returning "
        "id::text",
        {tmdb_id});
  }
  std::string AddShow() {
    return Text("insert into shows (title, sort_title) values ('S', 's') returning id::text");
  }
  std::string AddSeason(const std::string& show, int number) {
    return Text("insert into seasons (show_id, season_number) values ($1, $2) returning id::text",
                {show, number});
  }
  // The season number is stored on the episode as well as on its season, so pass the same number
  // that AddSeason was given; nothing here compares them.
  std::string AddEpisode(const std::string& show, const std::string& season, int season_number,
                         int number) {
    return Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, 'E') returning id::text",
        {show, season, season_number, number});
  }
};

TEST_P(DerivedTest, SubtitleStreams) {
  Derived s(&GetPool());
  std::string f = AddFile({.name = "a.mkv"});
  // A stream without a row is a success that holds an empty optional, not an error. That is why
  // the checks look at the result first and at the optional inside it second.
  auto none = s.GetSubtitle(Ctx(), f, 2);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(s.SetSubtitle(Ctx(), f, 2, "failed", "no decoder"));
  auto got = s.GetSubtitle(Ctx(), f, 2);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->file_id, f);
  EXPECT_EQ((*got)->stream_index, 2);
  EXPECT_EQ((*got)->status, "failed");
  EXPECT_EQ((*got)->error, "no decoder");
  // A new status without an error clears the stored one.
  ASSERT_TRUE(s.SetSubtitle(Ctx(), f, 2, "extracting", std::nullopt));
  got = s.GetSubtitle(Ctx(), f, 2);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, "extracting");
  EXPECT_FALSE((*got)->error);

  // Leaves streams 2 and 5 extracting with a ready stream 3 between them, so the call below has to
  // return {2, 5} and pass over 3.
  ASSERT_TRUE(s.SetSubtitle(Ctx(), f, 5, "extracting", std::nullopt));
  ASSERT_TRUE(s.SetSubtitle(Ctx(), f, 3, "ready", std::nullopt));
  auto failed = s.FailExtractingSubtitles(Ctx(), f, "worker gone");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(*failed, (std::vector<int64_t>{2, 5}));
  got = s.GetSubtitle(Ctx(), f, 5);
  EXPECT_EQ((*got)->status, "failed");
  EXPECT_EQ((*got)->error, "worker gone");
  EXPECT_EQ((*s.GetSubtitle(Ctx(), f, 3))->status, "ready");

  // Nothing is extracting any more, so the second call changes no row and the first error text
  // must survive.
  failed = s.FailExtractingSubtitles(Ctx(), f, "again");
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ((*s.GetSubtitle(Ctx(), f, 5))->error, "worker gone");
}

TEST_P(DerivedTest, PreviewPriorityAndStaleness) {
  Derived s(&GetPool());
  std::string f = AddFile({.name = "a.mkv"});
  ASSERT_TRUE(s.SetPreview(Ctx(), f, "building", 0, std::nullopt, std::nullopt));
  // SetPreview takes no priority, so the raised one is written with SQL.
  Exec("update previews set priority = 5 where file_id = $1", {f});

  // Starts at -1 so that a failed read can't pass for either of the expected values, 5 and 0.
  auto priority = [&] {
    int64_t p = -1;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(), "select priority from previews where file_id = $1", {f})
                    ->Scan({&p}));
    return p;
  };
  // Writing "building" again must keep the 5; the move to "ready" after it must drop it to 0.
  ASSERT_TRUE(s.SetPreview(Ctx(), f, "building", 0, std::nullopt, std::nullopt));
  EXPECT_EQ(priority(), 5);
  ASSERT_TRUE(s.SetPreview(Ctx(), f, "ready", 1234, std::nullopt, R"([{"kind":"hover"}])"));
  EXPECT_EQ(priority(), 0);
  std::optional<std::string> clips, error;
  int64_t size = 0;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select clips::text, size_bytes, error from previews where "
                            "file_id = $1",
                            {f})
                  ->Scan({&clips, &size, &error}));
  ASSERT_TRUE(clips);
  // Looks for a fragment rather than the whole text, so the check doesn't depend on how the
  // database spaces the JSON it prints.
  EXPECT_NE(clips->find("hover"), std::string::npos);
  EXPECT_EQ(size, 1234);
  EXPECT_FALSE(error);

  // A failed preview beside the ready one shows that only ready rows turn stale. The first call
  // changes 1 row; the second finds none ready and returns 0.
  std::string g = AddFile({.name = "b.mkv"});
  ASSERT_TRUE(s.SetPreview(Ctx(), g, "failed", 0, "boom", std::nullopt));
  auto n = s.MarkPreviewsStale(Ctx());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  n = s.MarkPreviewsStale(Ctx());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Text("select status from previews where file_id = $1", {f}), "stale");
  EXPECT_EQ(Text("select status from previews where file_id = $1", {g}), "failed");
}

TEST_P(DerivedTest, MoviePreviewFilePrefersReadyThenLargest) {
  Derived s(&GetPool());
  std::string movie = AddMovie(1);
  std::string stale_big = AddFile({.name = "big.mkv", .movie_id = movie, .size = 4 * kGB});
  std::string ready_small = AddFile({.name = "small.mkv", .movie_id = movie, .size = 2 * kGB});
  std::string ready_smaller = AddFile({.name = "smaller.mkv", .movie_id = movie, .size = kGB});
  std::string retired =
      AddFile({.name = "gone.mkv", .movie_id = movie, .size = 8 * kGB, .retired = true});
  // The two files that must never be picked are the largest: 9 GB still building and 8 GB ready
  // but retired. Ordering by size before filtering would choose one of them.
  std::string building = AddFile({.name = "new.mkv", .movie_id = movie, .size = 9 * kGB});
  ASSERT_TRUE(s.SetPreview(Ctx(), stale_big, "stale", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(s.SetPreview(Ctx(), ready_small, "ready", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(s.SetPreview(Ctx(), ready_smaller, "ready", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(s.SetPreview(Ctx(), retired, "ready", 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(s.SetPreview(Ctx(), building, "building", 1, std::nullopt, std::nullopt));

  struct Case {
    const char* name;
    std::string movie;
    std::string want;
  };
  // Of the usable files, the 2 GB ready one beats the 4 GB stale one by status and the 1 GB ready
  // one by size. A malformed id must give the same empty string as a film without previews, not a
  // database error.
  std::vector<Case> cases = {
      {"ready before stale, then largest", movie, ready_small},
      {"film without previews", AddMovie(2), ""},
      {"malformed id", "nope", ""},
  };
  for (const Case& c : cases) {
    auto got = s.MoviePreviewFile(Ctx(), c.movie);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With no ready preview left, size alone decides among the stale ones, so the 4 GB file wins.
  // The retired file turns stale here too and must still be left out.
  Exec("update previews set status = 'stale' where status = 'ready'");
  EXPECT_EQ(*s.MoviePreviewFile(Ctx(), movie), stale_big);
}

TEST_P(DerivedTest, PreviewCounts) {
  Derived s(&GetPool());
  std::string a = AddMovie(1), b = AddMovie(2), c = AddMovie(3), d = AddMovie(4);
  std::string a1 = AddFile({.name = "a1.mkv", .movie_id = a});
  std::string a2 = AddFile({.name = "a2.mkv", .movie_id = a});
  std::string b1 = AddFile({.name = "b1.mkv", .movie_id = b});
  std::string b2 = AddFile({.name = "b2.mkv", .movie_id = b});
  std::string c1 = AddFile({.name = "c1.mkv", .movie_id = c});
  std::string c2 = AddFile({.name = "c2.mkv", .movie_id = c});
  AddFile({.name = "unprobed.mkv", .movie_id = d, .probed = false});
  std::string gone = AddFile({.name = "gone.mkv", .movie_id = d, .retired = true});
  // Films a, b and c have two files each, to tell counting films from counting files and to put
  // one file on each side of a time window. The failed preview of the retired file must not count.
  for (const auto& [file, status] :
       std::vector<std::pair<std::string, std::string>>{{a1, "ready"},
                                                        {a2, "ready"},
                                                        {b1, "failed"},
                                                        {b2, "failed"},
                                                        {c1, "building"},
                                                        {c2, "building"},
                                                        {gone, "failed"}}) {
    ASSERT_TRUE(s.SetPreview(Ctx(), file, status, 0, std::nullopt, std::nullopt));
  }
  // Must run after SetPreview, which creates the rows being aged. Eight days falls outside the
  // 7-day window for failures, and three hours outside the 2-hour window for builds.
  Exec("update previews set updated_at = now() - interval '8 days' where file_id = $1", {b2});
  Exec("update previews set updated_at = now() - interval '3 hours' where file_id = $1", {c2});

  auto got = s.PreviewCounts(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->total, 3);  // a, b and c; d has no live probed file
  // Ready counts films, so a1 and a2 together give 1. Failed and building count previews: b1 and
  // c1 remain once b2 and c2 are too old.
  EXPECT_EQ(got->ready, 1);
  EXPECT_EQ(got->failed, 1);
  EXPECT_EQ(got->building, 1);
}

TEST_P(DerivedTest, SeasonEpisodeFilesTakesTheLargestProbedLiveFile) {
  Derived s(&GetPool());
  std::string show = AddShow();
  std::string season = AddSeason(show, 1);
  std::string other_season = AddSeason(show, 2);
  std::string e1 = AddEpisode(show, season, 1, 1);
  std::string e2 = AddEpisode(show, season, 1, 2);
  std::string e3 = AddEpisode(show, season, 1, 3);
  std::string other = AddEpisode(show, other_season, 2, 1);
  // Adds an episode file, live and probed unless told otherwise.
  auto ep = [&](std::string name, const std::string& episode, int64_t size, bool probed = true,
                bool retired = false) {
    return AddFile({.name = std::move(name),
                    .kind = "episode",
                    .episode_id = episode,
                    .size = size,
                    .probed = probed,
                    .retired = retired});
  };
  // For e1 the right answer is the 200-byte file. The unprobed (300) and retired (400) files are
  // larger, so dropping either filter would change the pick. e3 has only an unprobed file and must
  // be missing from the result.
  ep("e1-small.mkv", e1, 100);
  std::string e1_big = ep("e1-big.mkv", e1, 200);
  ep("e1-unprobed.mkv", e1, 300, false);
  ep("e1-retired.mkv", e1, 400, true, true);
  std::string e2_only = ep("e2.mkv", e2, 50);
  ep("e3-unprobed.mkv", e3, 50, false);
  ep("other.mkv", other, 999);

  auto got = s.SeasonEpisodeFiles(Ctx(), season);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::pair<std::string, std::string>> want = {{e1, e1_big}, {e2, e2_only}};
  // Only the expected list is sorted: the episode ids are made by the database, and the result
  // itself must already come back in episode id order.
  std::sort(want.begin(), want.end());
  std::vector<std::pair<std::string, std::string>> have;
  for (const MediaFile& f : *got) have.emplace_back(f.episode_id.value_or(""), f.id);
  EXPECT_EQ(have, want);
  ASSERT_FALSE(got->empty());
  // Checks that whole file rows are read, not just the ids.
  EXPECT_TRUE((*got)[0].probe);
  EXPECT_EQ((*got)[0].library_name, "Lib");

  // A well-formed id that no season here has gives an empty list, not an error.
  auto empty = s.SeasonEpisodeFiles(Ctx(), "00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_P(DerivedTest, DetectionNeverOverwritesManualMarkers) {
  Derived s(&GetPool());
  std::string show = AddShow();
  std::string season = AddSeason(show, 1);
  // The run starts with an error text and a raised priority, so the checks below can tell that
  // becoming ready clears both.
  Exec(
      "insert into intro_runs (season_id, status, error, priority) values ($1, 'building', "
      "'old', 3)",
      {season});
  std::string f = AddFile({.name = "a.mkv", .kind = "episode"});
  std::string g = AddFile({.name = "b.mkv", .kind = "episode"});
  ASSERT_TRUE(s.SetManualMarker(Ctx(), "intro", f, 10, 40));

  // The detected 12 to 42 for f must lose to the manual 10 to 40, while g has no marker yet and
  // takes 5 to 35. Protection is per kind: f's manual intro doesn't keep its detected credits from
  // being stored.
  auto st =
      s.SetMarkers(Ctx(), season, {{f, 12, 42, 0.8}, {g, 5, 35, 0.9}}, {{f, 1200, 1300, 0.7}});
  ASSERT_TRUE(st) << st.error().Message();
  auto intro = s.GetIntro(Ctx(), f);
  ASSERT_TRUE(intro && *intro);
  EXPECT_EQ((*intro)->start_s, 10);
  EXPECT_EQ((*intro)->end_s, 40);
  EXPECT_EQ((*intro)->confidence, 1);
  auto credits = s.GetMarker(Ctx(), "credits", f);
  ASSERT_TRUE(credits && *credits);
  EXPECT_EQ((*credits)->start_s, 1200);
  EXPECT_EQ((*credits)->confidence, 0.7);
  EXPECT_EQ((*s.GetMarker(Ctx(), "intro", g))->start_s, 5);

  std::string status;
  std::optional<std::string> error;
  int64_t priority = -1;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select status, error, priority from intro_runs where season_id = $1",
                            {season})
                  ->Scan({&status, &error, &priority}));
  EXPECT_EQ(status, "ready");
  EXPECT_FALSE(error);
  EXPECT_EQ(priority, 0);

  // Detection again updates the detected marker in place.
  ASSERT_TRUE(s.SetMarkers(Ctx(), "", {{g, 6, 36, 0.95}}, {}));
  // The empty season id stores markers without marking any intro run. g already had a detected
  // marker, so its start moves from 5 to 6.
  EXPECT_EQ((*s.GetIntro(Ctx(), g))->start_s, 6);
  EXPECT_EQ(Text("select source from intros where file_id = $1", {g}), "detected");
}

// A valid intro is sent along with credits that can't be stored. The failure has to take the intro
// back and leave the season's run as it was.
TEST_P(DerivedTest, SetMarkersIsAllOrNothing) {
  Derived s(&GetPool());
  std::string show = AddShow();
  std::string season = AddSeason(show, 1);
  Exec("insert into intro_runs (season_id, status) values ($1, 'building')", {season});
  std::string f = AddFile({.name = "a.mkv", .kind = "episode"});
  // The credits name a file that does not exist.
  auto st = s.SetMarkers(Ctx(), season, {{f, 1, 30, 0.9}},
                         {{"00000000-0000-4000-8000-000000000000", 1, 2, 0.5}});
  ASSERT_FALSE(st);
  // The read succeeds and finds nothing, which shows the intro was not kept.
  auto intro = s.GetIntro(Ctx(), f);
  ASSERT_TRUE(intro);
  EXPECT_FALSE(*intro);
  EXPECT_EQ(Text("select status from intro_runs where season_id = $1", {season}), "building");
}

TEST_P(DerivedTest, ManualMarkerLifecycle) {
  Derived s(&GetPool());
  std::string f = AddFile({.name = "a.mkv"});
  for (const char* kind : {"intro", "credits"}) {
    SCOPED_TRACE(kind);
    // Only the list for the current kind is filled. The kind becomes a std::string before the
    // comparison because == on two char pointers compares addresses, not text.
    ASSERT_TRUE(s.SetMarkers(
        Ctx(), "",
        std::string(kind) == "intro" ? std::vector<Intro>{{f, 5, 25, 0.6}} : std::vector<Intro>{},
        std::string(kind) == "credits" ? std::vector<Intro>{{f, 5, 25, 0.6}}
                                       : std::vector<Intro>{}));
    // A detected marker is cleared by detection.
    ASSERT_TRUE(s.ClearDetectedMarker(Ctx(), kind, f));
    EXPECT_FALSE(*s.GetMarker(Ctx(), kind, f));

    // Detects again so that the manual marker has a detected row to replace: 5 to 25 at 0.6
    // becomes 7 to 27 at 1.
    ASSERT_TRUE(s.SetMarkers(
        Ctx(), "",
        std::string(kind) == "intro" ? std::vector<Intro>{{f, 5, 25, 0.6}} : std::vector<Intro>{},
        std::string(kind) == "credits" ? std::vector<Intro>{{f, 5, 25, 0.6}}
                                       : std::vector<Intro>{}));
    ASSERT_TRUE(s.SetManualMarker(Ctx(), kind, f, 7, 27));
    auto m = s.GetMarker(Ctx(), kind, f);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->start_s, 7);
    EXPECT_EQ((*m)->end_s, 27);
    EXPECT_EQ((*m)->confidence, 1);
    // Succeeds without deleting anything, because the marker is now manual. Only ResetMarker
    // removes one of those.
    ASSERT_TRUE(s.ClearDetectedMarker(Ctx(), kind, f));
    EXPECT_TRUE(*s.GetMarker(Ctx(), kind, f));
    ASSERT_TRUE(s.ResetMarker(Ctx(), kind, f));
    EXPECT_FALSE(*s.GetMarker(Ctx(), kind, f));

    // An empty or inverted span reads as none.
    for (auto [start, end] : {std::pair{30.0, 30.0}, std::pair{40.0, 30.0}}) {
      // The write is accepted for 30 to 30 and for 40 to 30; it is the read that treats such a
      // span as no marker.
      ASSERT_TRUE(s.SetManualMarker(Ctx(), kind, f, start, end));
      auto none = s.GetMarker(Ctx(), kind, f);
      ASSERT_TRUE(none) << none.error().Message();
      EXPECT_FALSE(*none) << start << "-" << end;
    }
  }
  // An id that isn't a valid uuid reads as no marker, not as an error.
  auto none = s.GetIntro(Ctx(), "nope");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
}

TEST_P(DerivedTest, UnknownMarkerKindFailsBeforeAnyQuery) {
  Derived s(&GetPool());
  std::string f = AddFile({.name = "a.mkv"});
  // A real marker under the correct kind, so the last check can show that the rejected calls
  // didn't touch it.
  ASSERT_TRUE(s.SetManualMarker(Ctx(), "intro", f, 1, 2));
  // "Intro" with a capital is unknown too: kinds are matched exactly.
  std::vector<std::pair<const char*, base::Status>> results = {
      {"set", s.SetManualMarker(Ctx(), "Intro", f, 1, 2)},
      {"reset", s.ResetMarker(Ctx(), "Intro", f)},
      {"clear", s.ClearDetectedMarker(Ctx(), "chapters", f)},
  };
  // GetMarker returns a value type rather than a Status, so its error is wrapped again to join the
  // same list.
  auto get = s.GetMarker(Ctx(), "Intro", f);
  ASSERT_FALSE(get);
  results.emplace_back("get", std::unexpected(get.error()));
  for (const auto& [name, st] : results) {
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(base::Is(st.error(), ErrUnknownField)) << name;
  }
  EXPECT_EQ(results[0].second.error().Message(), "unknown field: marker \"Intro\"");
  EXPECT_TRUE(*s.GetIntro(Ctx(), f));
}

TEST_P(DerivedTest, IntroCounts) {
  Derived s(&GetPool());
  std::string show = AddShow();
  // Builds a season with one file per episode and returns the season id and the file ids. Both
  // numbers go into the name, as in s1e2.mkv, to keep names distinct across seasons.
  auto season_with = [&](int number, int episodes, bool probed = true) {
    std::string season = AddSeason(show, number);
    std::vector<std::string> out;
    for (int i = 1; i <= episodes; ++i) {
      std::string e = AddEpisode(show, season, number, i);
      out.push_back(AddFile({.name = fmt::format("s{}e{}.mkv", number, i),
                             .kind = "episode",
                             .episode_id = e,
                             .probed = probed}));
    }
    return std::pair{season, out};
  };
  auto [s1, s1_files] = season_with(1, 2);
  auto [s2, s2_files] = season_with(2, 1);  // one episode: not a candidate
  auto [s0, s0_files] = season_with(0, 3);  // specials never are
  auto [s3, s3_files] = season_with(3, 2, false);
  // Gets an intro marker below but is retired, so three markers are stored and two counted.
  std::string gone = AddFile({.name = "gone.mkv", .kind = "episode", .retired = true});
  ASSERT_TRUE(s.SetMarkers(
      Ctx(), "", {{s1_files[0], 1, 30, 1}, {s1_files[1], 1, 30, 1}, {gone, 1, 30, 1}}, {}));
  Exec("insert into intro_runs (season_id, status) values ($1, 'ready')", {s1});
  // The time windows apply to runs of any season: s2 is no candidate, yet its fresh failure
  // counts. The run of s0 is three hours old and drops out, which leaves s3 as the one building.
  Exec(
      "insert into intro_runs (season_id, status, updated_at) values ($1, 'failed', now()), ($2, "
      "'building', now() - interval '3 hours'), ($3, 'building', now())",
      {s2, s0, s3});

  auto got = s.IntroCounts(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  // Only s1 qualifies. s3 has two episodes as well, but its files are unprobed.
  EXPECT_EQ(got->seasons, 1);
  EXPECT_EQ(got->ready, 1);
  EXPECT_EQ(got->failed, 1);
  EXPECT_EQ(got->building, 1);
  EXPECT_EQ(got->episodes, 2);
}

// The second save replaces the whole document instead of merging into it, so "a" is gone. With no
// secret in the document, a store without a key is enough.
TEST_P(DerivedTest, SettingsRow) {
  Settings s(&GetPool());
  auto none = s.LoadSettings(Ctx());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(s.SaveSettings(Ctx(), R"({"a":1})"));
  ASSERT_TRUE(s.SaveSettings(Ctx(), R"({"b":2})"));
  auto got = s.LoadSettings(Ctx());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(nlohmann::json::parse(**got), nlohmann::json::parse(R"({"b":2})"));
}

KAVRIN_STORE_ENGINES(DerivedTest);

// A store whose secrets are sealed under a key file in its own temporary folder.
class SettingsSecretsTest : public testing::EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    // When the engine setup skips or fails, key_dir stays empty and no folder is made; TearDown
    // relies on that to know there is nothing to remove.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and the fixture's address keep test processes running side by side out of
    // each other's folders.
    key_dir = std::filesystem::temp_directory_path() /
              ("kavrin-settings-keys-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(key_dir);
  }
  void TearDown() override {
    if (!key_dir.empty()) std::filesystem::remove_all(key_dir);
  }
  std::string KeyFile() const { return (key_dir / kSecretKeyFileName).string(); }
  // Each call makes a new SecretKey object, so a store made after the key file was moved or
  // deleted doesn't share the key object of an earlier one.
  Settings Keyed() { return Settings(&GetPool(), std::make_shared<SecretKey>(KeyFile())); }
  // Reads the column directly, past Settings, so it shows secrets as they are stored and not as
  // LoadSettings opens them.
  std::string RawRow() {
    std::string out;
    auto st =
        GetPool().QueryRow(Ctx(), "select data::text from settings where id = true")->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // Returns JSON null when the load fails or there is no row, so the caller's comparison fails
  // instead of reading an empty optional.
  nlohmann::json Loaded(Settings s) {
    auto got = s.LoadSettings(Ctx());
    EXPECT_TRUE(got && *got) << (got ? "no row" : got.error().Message());
    if (!got || !*got) return nullptr;
    return nlohmann::json::parse(**got);
  }

  std::filesystem::path key_dir;
};

// Places secrets at different depths, one of them inside an array, next to plain members and a
// blank password. The adjacent literals join into one string.
constexpr char kDocWithSecrets[] =
    R"({"server":{"name":"Den"},"metadata":{"tmdb_key":"tmdb-key-8f3a","opensubtitles":)"
    R"({"username":"ann","password":"pass-c41d","api_key":"apikey-77e0"}},)"
    R"("extra":[{"password":"nested-9b2c"}],"blank":{"password":""}})";

TEST_P(SettingsSecretsTest, SecretsAreSealedInTheRowAndOpenOnLoad) {
  auto s = Keyed();
  ASSERT_TRUE(s.SaveSettings(Ctx(), kDocWithSecrets));
  const std::string raw = RawRow();
  for (const char* secret : {"tmdb-key-8f3a", "pass-c41d", "apikey-77e0", "nested-9b2c"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  }
  EXPECT_NE(raw.find("ann"), std::string::npos) << "only the secrets are sealed: " << raw;
  // Compares the whole document, so the plain members and the blank password must come back
  // unchanged as well.
  EXPECT_EQ(Loaded(s), nlohmann::json::parse(kDocWithSecrets));
  // Another store on the same key file (a restart) reads them too.
  EXPECT_EQ(Loaded(Keyed()), nlohmann::json::parse(kDocWithSecrets));
}

TEST_P(SettingsSecretsTest, ClearSecretsOfAnOlderRowReadAndAreSealedOnSave) {
  const std::string old = R"({"metadata":{"tmdb_key":"old-clear-key"}})";
  // Writes the row with SQL, because SaveSettings would seal the secret and there would be no
  // clear one to read.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "insert into settings (id, data) values (true, $1::jsonb)",
                             {db::Json{old}}));
  auto s = Keyed();
  auto doc = Loaded(s);
  EXPECT_EQ(doc, nlohmann::json::parse(old));
  ASSERT_TRUE(s.SaveSettings(Ctx(), doc.dump()));
  EXPECT_EQ(RawRow().find("old-clear-key"), std::string::npos) << RawRow();
  EXPECT_EQ(Loaded(s), nlohmann::json::parse(old));
}

TEST_P(SettingsSecretsTest, UnreadableSecretIsLoggedAndLeftEmpty) {
  struct Case {
    std::string name;
    bool keyed;  // false: the reader has no key file at all
  };
  const std::vector<Case> cases = {
      {"key file lost and made anew", true},
      {"no key file configured", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Keyed().SaveSettings(Ctx(), R"({"a":1,"metadata":{"tmdb_key":"gone-5e1f"}})"));
    // Deleted after the save, so the row holds a secret sealed under a key that no longer exists.
    std::filesystem::remove(KeyFile());
    Settings reader = c.keyed ? Keyed() : Settings(&GetPool());
    std::vector<std::string> lines;
    base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    // Declared after lines and so destroyed before it: the sink refers to that vector and must be
    // unset first. A destructor also does this when an ASSERT leaves the test early.
    struct RestoreSink {
      ~RestoreSink() { base::log::SetSink(nullptr); }
    } restore;
    // One secret that can't be opened doesn't fail the load: it reads as empty and the rest of the
    // document is intact.
    EXPECT_EQ(Loaded(reader), nlohmann::json::parse(R"({"a":1,"metadata":{"tmdb_key":""}})"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("settings secret can't be read"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("/metadata/tmdb_key"), std::string::npos) << lines[0];
    // The log line names the member's path but must not contain the secret.
    EXPECT_EQ(lines[0].find("gone-5e1f"), std::string::npos) << lines[0];
  }
}

// A secret that read as empty because the key file was lost is not written over by the next
// save: the key file brought back opens it again. One entered anew replaces it.
TEST_P(SettingsSecretsTest, ASaveKeepsASecretItCouldNotOpen) {
  ASSERT_TRUE(Keyed().SaveSettings(Ctx(), R"({"a":1,"metadata":{"tmdb_key":"kept-5e1f"}})"));
  // The key file is moved aside, not deleted, because the test puts it back later.
  const std::string saved_key = KeyFile() + ".saved";
  std::filesystem::rename(KeyFile(), saved_key);
  base::log::SetSink([](std::string_view) {});
  struct RestoreSink {
    ~RestoreSink() { base::log::SetSink(nullptr); }
  } restore;
  Settings without = Keyed();  // makes a key file of its own
  auto doc = Loaded(without);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"a":1,"metadata":{"tmdb_key":""}})"));
  // The document saved next carries the empty tmdb_key it was loaded with. The save has to store
  // the new "a" and still keep the sealed secret already in the row.
  doc["a"] = 2;
  ASSERT_TRUE(without.SaveSettings(Ctx(), doc.dump()));
  EXPECT_EQ(Loaded(Keyed())["a"], 2);

  // Replaces the key file made in the meantime. The "a" of 2 then comes from the second save and
  // the secret from the first, so both survived in one row.
  std::filesystem::rename(saved_key, KeyFile());
  EXPECT_EQ(Loaded(Keyed()),
            nlohmann::json::parse(R"({"a":2,"metadata":{"tmdb_key":"kept-5e1f"}})"));

  // Entered anew under the other key: the new one stands.
  std::filesystem::remove(KeyFile());
  Settings other = Keyed();
  // The value is no longer empty, so this save replaces the sealed secret instead of keeping it.
  doc["metadata"]["tmdb_key"] = "new-0c2d";
  ASSERT_TRUE(other.SaveSettings(Ctx(), doc.dump()));
  EXPECT_EQ(Loaded(other)["metadata"]["tmdb_key"], "new-0c2d");
}

TEST_P(SettingsSecretsTest, SealedSecretMovedToAnotherMemberDoesNotOpen) {
  auto s = Keyed();
  ASSERT_TRUE(s.SaveSettings(Ctx(), R"({"metadata":{"tmdb_key":"moved-0d4e"}})"));
  auto row = nlohmann::json::parse(RawRow());
  // Moves the sealed text unchanged to another member that also holds a secret; operator[] creates
  // the missing object on the way. The key is the same, so only the new place can make it
  // unreadable.
  row["metadata"]["opensubtitles"]["api_key"] = row["metadata"]["tmdb_key"];
  row["metadata"].erase("tmdb_key");
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update settings set data = $1::jsonb where id = true",
                             {db::Json{row.dump()}}));
  // Silences the log line expected from the load; the default sink is restored right after it.
  base::log::SetSink([](std::string_view) {});
  auto doc = Loaded(s);
  base::log::SetSink(nullptr);
  EXPECT_EQ(doc["metadata"]["opensubtitles"]["api_key"], "");
}

TEST_P(SettingsSecretsTest, SecretIsNotStoredInTheClearWithoutAKey) {
  Settings keyless(&GetPool());
  auto st = keyless.SaveSettings(Ctx(), R"({"metadata":{"tmdb_key":"never-3c9a"}})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoSecretKey)) << st.error().Message();
  // The refused save must not leave a partial row behind, so the store still reads as having no
  // settings.
  auto none = keyless.LoadSettings(Ctx());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A document with no secret (or only blank ones) needs no key.
  EXPECT_TRUE(keyless.SaveSettings(Ctx(), R"({"metadata":{"tmdb_key":""}})"));
}

KAVRIN_STORE_ENGINES(SettingsSecretsTest);

}  // namespace
}  // namespace kavrin::store

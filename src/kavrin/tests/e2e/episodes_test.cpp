// A series file that holds two episodes (`Show - S01E01-E02.mkv`), in the running server on its
// defaults: the series page lists both episodes with the one file, and the file plays as either,
// each episode keeping its own resume point.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

// The three canned answers hang together by their ids and numbers: the search gives id 88, which
// is in the paths `/tv/88` and `/tv/88/season/1` that the test answers, and the season number 1
// matches the folder and the `S01` of the file names. Change them together.
inline constexpr const char* kTideSearch =
    R"({"results": [{"id": 88, "name": "Tide Pool", "first_air_date": "2021-01-01"}]})";
inline constexpr const char* kTide = R"({"id": 88, "name": "Tide Pool",
  "first_air_date": "2021-01-01", "seasons": [{"season_number": 1, "episode_count": 3}]})";
// Three episodes for two files: the third is the one the double file does not hold, needed both as
// the next episode and as the one refused.
inline constexpr const char* kTideSeason = R"({"id": 880, "season_number": 1, "episodes": [
  {"id": 8801, "season_number": 1, "episode_number": 1, "name": "Low Water"},
  {"id": 8802, "season_number": 1, "episode_number": 2, "name": "Slack Tide"},
  {"id": 8803, "season_number": 1, "episode_number": 3, "name": "Spring Tide"}]})";

class EpisodesTest : public ServeFixture {
 protected:
  std::string shows_;
};

TEST_F(EpisodesTest, AFileOfTwoEpisodesIsListedUnderBothAndPlaysAsEither) {
  shows_ = media_ + "/shows";
  const std::string season = shows_ + "/Tide Pool/Season 01";
  fs::create_directories(season);
  ASSERT_NO_FATAL_FAILURE(
      Make(season + "/Tide Pool - S01E01-E02.mkv", {"-c:v", "libx264", "-g", "50", "-c:a", "aac"}));
  ASSERT_NO_FATAL_FAILURE(
      Make(season + "/Tide Pool - S01E03.mkv", {"-c:v", "libx264", "-g", "50", "-c:a", "aac"}));
  AgeMedia();
  // The answers are in place before the server starts, so its first lookup of the series can
  // already find them.
  tmdb_.Answer("/search/tv", 200, kTideSearch);
  tmdb_.Answer("/tv/88", 200, kTide);
  tmdb_.Answer("/tv/88/season/1", 200, kTideSeason);
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp("Shows", "shows", shows_));

  std::string both;
  // The lambda assigns and tests at once: an empty id means not probed yet and leads to another
  // try, and the id that ends the wait stays in `both`.
  ASSERT_TRUE(
      Eventually([&] { return !(both = ProbedFile("/Tide Pool - S01E01-E02.mkv")).empty(); }, 180s))
      << Out();
  const std::string catalogue = "sqlite:" + data_ + "/kavrin.db";
  std::string show_id;
  ASSERT_TRUE(Eventually(
      [&] {
        auto list = Call("GET", "/kavrin/v1/shows");
        // An answer without `items` counts as an empty list, so an early try finds nothing and is
        // repeated.
        for (const auto& s : list.json.value("items", nlohmann::json::array())) {
          if (s.value("title", "") == "Tide Pool") show_id = s.value("id", "");
        }
        return !show_id.empty();
      },
      120s))
      << Call("GET", "/kavrin/v1/shows").body << "\n"
      << Out();

  // The series page lists episodes 1, 2 and 3, the first two with the same file.
  nlohmann::json episodes;
  ASSERT_TRUE(Eventually(
      [&] {
        auto page = Call("GET", "/kavrin/v1/shows/" + show_id);
        // The status and the number of seasons are checked before `seasons[0]` is read; a page not
        // yet filled in only means another try.
        if (page.status != 200 || page.json["seasons"].size() != 1) return false;
        episodes = page.json["seasons"][0]["episodes"];
        return episodes.size() == 3;
      },
      120s))
      << Call("GET", "/kavrin/v1/shows/" + show_id).body;
  // Index n holds the id of episode n + 1, so `ids[0]` and `ids[1]` belong to the double file and
  // `ids[2]` to the other one.
  std::vector<std::string> ids;
  for (int n = 0; n < 3; ++n) {
    const nlohmann::json& e = episodes[n];
    EXPECT_EQ(e.value("episode_number", 0), n + 1) << e.dump();
    // Fatal, since `files[0]` is read below. One entry also shows that the double file is not
    // listed twice under an episode.
    ASSERT_EQ(e["files"].size(), 1u) << e.dump();
    ids.push_back(e.value("id", ""));
    if (n < 2) {
      EXPECT_EQ(e["files"][0].value("id", ""), both) << e.dump();
    }
  }
  EXPECT_EQ(episodes[1].value("title", ""), "Slack Tide");

  // The file plays as either episode: its play information names that episode, its stream is
  // the file's, and episode 3 comes next after either.
  for (int n = 0; n < 2; ++n) {
    // The same checks run for both episodes; the trace tells in a failure which one was asked for.
    SCOPED_TRACE(n + 1);
    auto info =
        Call("GET", "/kavrin/v1/files/" + both + "/playback?caps=h264,aac&episode=" + ids[n]);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json.value("episode_id", ""), ids[n]) << info.body;
    EXPECT_NE(info.json.value("subtitle", "").find(n == 0 ? "S01E01" : "S01E02"), std::string::npos)
        << info.body;
    // For episode 1 this is the telling case: the next one is 3, not 2, because episode 2 is in
    // the file just played.
    EXPECT_EQ(info.json["next"].value("episode_number", 0), 3) << info.body;
    // Either mode will do here. A direct play must answer a range of 100 bytes with 206, any other
    // must give an HLS playlist, which begins with `#EXTM3U`.
    if (info.json["mode"] == "direct") {
      auto head = Call("GET", info.json.value("direct_url", ""), "", {{"Range", "bytes=0-99"}});
      EXPECT_EQ(head.status, 206) << head.body;
    } else {
      auto master = Call("GET", info.json.value("master_url", ""));
      EXPECT_EQ(master.status, 200) << master.body;
      EXPECT_TRUE(master.body.starts_with("#EXTM3U")) << master.body;
    }
  }
  // An episode the file does not hold is refused.
  auto other =
      Call("GET", "/kavrin/v1/files/" + both + "/playback?caps=h264,aac&episode=" + ids[2]);
  EXPECT_EQ(other.status, 404) << other.body;

  // Stopped 6 s into episode 2, episode 2 resumes there and episode 1 from the start.
  auto progress = Call("PUT", "/kavrin/v1/files/" + both + "/progress",
                       nlohmann::json{{"position_s", 6}, {"episode_id", ids[1]}}.dump());
  ASSERT_EQ(progress.status, 204) << progress.body;
  auto second =
      Call("GET", "/kavrin/v1/files/" + both + "/playback?caps=h264,aac&episode=" + ids[1]);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json.value("resume_s", 0.0), 6) << second.body;
  auto first =
      Call("GET", "/kavrin/v1/files/" + both + "/playback?caps=h264,aac&episode=" + ids[0]);
  ASSERT_EQ(first.status, 200) << first.body;
  // The field must be absent, not zero: nothing was stored for episode 1.
  EXPECT_FALSE(first.json.contains("resume_s")) << first.body;
  auto page = Call("GET", "/kavrin/v1/shows/" + show_id);
  ASSERT_EQ(page.status, 200) << page.body;
  const nlohmann::json& listed = page.json["seasons"][0]["episodes"];
  EXPECT_TRUE(listed[1].contains("progress")) << listed.dump();
  EXPECT_FALSE(listed[0].contains("progress")) << listed.dump();
  // One row for the one report: the position went to episode 2 alone, not to each episode of the
  // file.
  EXPECT_EQ(CountIn(catalogue, "select count(*) from watch_progress"), 1);

  // Renamed on disk and scanned, the file is the same one under both episodes, and episode 2
  // keeps its resume point.
  fs::rename(season + "/Tide Pool - S01E01-E02.mkv", season + "/Tide.Pool.S01E01E02.mkv");
  auto libs = Call("GET", "/kavrin/v1/libraries");
  ASSERT_EQ(libs.status, 200) << libs.body;
  auto scan =
      Call("POST", "/kavrin/v1/libraries/" + libs.json["items"][0].value("id", "") + "/scan");
  ASSERT_EQ(scan.status / 100, 2) << scan.body;
  nlohmann::json renamed;
  ASSERT_TRUE(Eventually(
      [&] {
        auto again = Call("GET", "/kavrin/v1/shows/" + show_id);
        if (again.status != 200 || again.json["seasons"].size() != 1) return false;
        renamed = again.json["seasons"][0]["episodes"];
        if (renamed.size() != 3) return false;
        for (int n = 0; n < 2; ++n) {
          // The wait goes by the name, since the id is expected to stay the same and could not
          // tell whether the scan is done.
          if (renamed[n]["files"].size() != 1 ||
              renamed[n]["files"][0].value("name", "") != "Tide.Pool.S01E01E02.mkv") {
            return false;
          }
        }
        return true;
      },
      120s))
      << renamed.dump() << "\n"
      << Out();
  // `both` was read before the rename, so equality shows that the file kept its identity and was
  // not added anew.
  EXPECT_EQ(renamed[0]["files"][0].value("id", ""), both);
  EXPECT_EQ(renamed[1]["files"][0].value("id", ""), both);
  EXPECT_TRUE(renamed[1].contains("progress")) << renamed.dump();
}

}  // namespace
}  // namespace kavrin::e2e

/*
 * Tests which episode ResolveNextUp picks when a series is opened and which one ResolveNext picks
 * after the one playing, along with the JSON written for it. Small builders make episodes, files
 * and progress, and most cases run over one shared list of three regular episodes and a special.
 * The order of that list is the play order, as neither function sorts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {
namespace {

// The title repeats the id; the functions under test go by the id and the place in the list.
store::Episode Ep(std::string id, int season, int number) {
  store::Episode e;
  e.id = std::move(id);
  e.show_id = "sh";
  e.season_id = "s" + std::to_string(season);
  e.season_number = season;
  e.episode_number = number;
  e.title = e.id;
  return e;
}

store::MediaFile File(std::string id, std::string episode, bool probed = true,
                      std::optional<std::string> edition = std::nullopt) {
  store::MediaFile f;
  f.id = std::move(id);
  f.kind = "episode";
  f.show_id = "sh";
  f.episode_id = std::move(episode);
  // An empty description is enough, since only its presence decides whether a file is playable.
  if (probed) f.probe = media::Info{};
  f.edition = std::move(edition);
  return f;
}

store::WatchProgress At(double position, bool completed = false) {
  store::WatchProgress p;
  p.position_s = position;
  p.completed = completed;
  return p;
}

// Play order: the regular seasons, then the specials.
const std::vector<store::Episode> kEpisodes = {Ep("e1", 1, 1), Ep("e2", 1, 2), Ep("e3", 1, 3),
                                               Ep("sp", 0, 1)};
// One playable file for each episode, in the same order, so kFiles[i] belongs to kEpisodes[i].
const std::vector<store::MediaFile> kFiles = {File("f1", "e1"), File("f2", "e2"), File("f3", "e3"),
                                              File("fs", "sp")};

// Runs without editions, so the results depend on progress and playable files alone.
TEST(NextUp, Table) {
  struct Case {
    std::string name;
    std::map<std::string, store::WatchProgress> progress;
    std::vector<store::MediaFile> files;
    std::string episode;  // "" for none
    double resume_s = 0;
  };
  auto done = At(100, true);
  // The rows on 4 s and 5 s sit on either side of the resume limit: e1 at 4 s is found by the walk
  // and has no resume position, e2 at 5 s is chosen as started and resumes at 5. In the row with
  // e2 unplayable at 50 s nothing is finished, so the walk begins at e1.
  std::vector<Case> cases = {
      {"nothing watched", {}, kFiles, "e1"},
      {"all completed: the first again",
       {{"e1", done}, {"e2", done}, {"e3", done}, {"sp", done}},
       kFiles,
       "e1"},
      {"4 s is not started, but the walk finds it", {{"e1", At(4)}}, kFiles, "e1"},
      {"5 s is in progress", {{"e2", At(5)}}, kFiles, "e2", 5},
      {"in progress wins over a later completed one",
       {{"e2", At(30)}, {"e3", done}},
       kFiles,
       "e2",
       30},
      {"after the last completed", {{"e1", done}}, kFiles, "e2"},
      {"specials come last", {{"e1", done}, {"e2", done}, {"e3", done}}, kFiles, "sp"},
      {"wraps to the start", {{"sp", done}}, kFiles, "e1"},
      {"skips an episode without a probed file",
       {{"e1", done}},
       {File("f1", "e1"), File("f2", "e2", false), File("f3", "e3")},
       "e3"},
      {"in progress but unplayable is passed over",
       {{"e2", At(50)}},
       {File("f1", "e1"), File("f2", "e2", false), File("f3", "e3")},
       "e1"},
      {"nothing probed", {}, {File("f1", "e1", false), File("f2", "e2", false)}, ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveNextUp(kEpisodes, c.files, c.progress, "", {});
    if (c.episode.empty()) {
      EXPECT_FALSE(got) << c.name;
      // No result is expected here, so there is nothing to look into.
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->episode.id, c.episode) << c.name;
    EXPECT_EQ(got->resume_s, c.resume_s) << c.name;
    // The conversion goes through to_json, which leaves out a resume position of zero and an empty
    // edition.
    nlohmann::ordered_json j = *got;
    EXPECT_EQ(j.contains("resume_s"), c.resume_s != 0) << c.name;
    EXPECT_FALSE(j.contains("edition")) << c.name;
  }
}

TEST(NextUp, Editions) {
  // The first option has an empty id and so stands for files without an edition; two options are
  // what makes the edition appear in the JSON.
  std::vector<store::EditionOption> options = {{"", "Standard", 3}, {"Director's Cut", "DC", 1}};
  // The largest file comes first; the wanted edition is chosen over size.
  std::vector<store::MediaFile> both = {File("std", "e1"),
                                        File("dc", "e1", true, "Director's Cut")};
  // Both files belong to e1, and the wanted one is second, so taking the first candidate would
  // fail here.
  auto got = ResolveNextUp(kEpisodes, both, {}, "Director's Cut", options);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file_id, "dc");
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j["edition"], "Director's Cut");
  EXPECT_FALSE(j.contains("fallback"));

  // Only the plain file is left: it is chosen through the first option and marked as a fallback,
  // because its empty edition is not the wanted one.
  got = ResolveNextUp(kEpisodes, {File("std", "e1")}, {}, "Director's Cut", options);
  ASSERT_TRUE(got);
  j = *got;
  EXPECT_EQ(j["edition"], "Standard");
  EXPECT_EQ(j["fallback"], true);

  // Without options neither key is written.
  j = *ResolveNextUp(kEpisodes, {File("std", "e1")}, {}, "Director's Cut", {});
  // The same file and the same wish as before, so the missing keys come from the empty options
  // alone.
  EXPECT_FALSE(j.contains("edition"));
  EXPECT_FALSE(j.contains("fallback"));
}

TEST(Next, FollowsTheCurrentEpisode) {
  EXPECT_EQ(ResolveNext(kEpisodes, kFiles, {}, kFiles[0])->episode.id, "e2");
  // The special follows the last regular episode because the list says so, although its season
  // number is 0.
  EXPECT_EQ(ResolveNext(kEpisodes, kFiles, {}, kFiles[2])->episode.id, "sp");
  EXPECT_FALSE(ResolveNext(kEpisodes, kFiles, {}, kFiles[3]));  // the specials end the list
  // An unprobed next episode ends it too, even with a later probed one.
  std::vector<store::MediaFile> gap = {File("f1", "e1"), File("f2", "e2", false), File("f3", "e3")};
  // ResolveNextUp would go on to e3 with these files; ResolveNext gives nothing.
  EXPECT_FALSE(ResolveNext(kEpisodes, gap, {}, gap[0]));
  // One file holding episodes 1 and 2 (listed once for each): after either comes episode 3.
  std::vector<store::MediaFile> two = {File("f12", "e1"), File("f12", "e2"), File("f3", "e3")};
  // From e1 the next entry is e2, whose file has the id that is already playing, so it is passed
  // over. From e2 the walk meets e3 directly.
  for (const auto& current : {two[0], two[1]}) {
    auto next = ResolveNext(kEpisodes, two, {}, current);
    ASSERT_TRUE(next) << *current.episode_id;
    EXPECT_EQ(next->episode.id, "e3") << *current.episode_id;
    EXPECT_EQ(next->file_id, "f3");
  }
}

}  // namespace
}  // namespace kavrin::playback

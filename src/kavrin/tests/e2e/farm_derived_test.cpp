// Derived media made by the farm of a `kavrin serve` on its defaults, a second server on its
// computer: a new library's series of three episodes that share their opening gets its probes,
// trick-play sheets and an intro marker from the built-in coordinator's local farm worker, and the
// episodes' play information carries them, as the player's seek-bar thumbnails and "Skip intro"
// read them.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmDerivedTest = FarmFixture;

TEST_F(FarmDerivedTest, SeriesGetsTrickPlayAndAnIntroMarker) {
  ASSERT_NO_FATAL_FAILURE(MakeSeries());
  AgeMedia();
  // Another server on this computer holds the session hub's usual port; this one, on its
  // defaults, plays on its own workers, opens no hub and its farm works all the same.
  auto usual = base::net::Listen(":34201");
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Shows", "shows", "shows") + "]"));
  EXPECT_EQ(Out().find("session hub"), std::string::npos) << Out();

  // The episodes' probes come from the farm worker's scan.
  std::vector<std::string> ids(3);
  ASSERT_TRUE(Eventually(
      [&] {
        for (int n = 1; n <= 3; ++n) {
          ids[n - 1] = ProbedFile("S01E0" + std::to_string(n) + ".mkv");
          if (ids[n - 1].empty()) return false;
        }
        return true;
      },
      180s))
      << "the episodes were not probed\n"
      << Out();

  // Every episode's play information names its trick-play sheet, and the second one its intro,
  // which covers the shared opening. The farm makes them in tens of seconds and they stay: the
  // play information, which the server works out afresh at every request, is asked once a second.
  Reply info;
  auto play_info = [&](const std::string& id) {
    return Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=h264,aac");
  };
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& id : ids) {
          info = play_info(id);
          if (info.status != 200 || !info.json.contains("trickplay")) return false;
        }
        info = play_info(ids[1]);
        return info.json.contains("intro");
      },
      480s, 1s))
      << "no trick-play sheets or intro marker in the play information\n"
      << info.body << "\nmarker steps: "
      << FarmCount("select count(*) from tasks where step_type like '%intro%'")
      << "\nfailed steps: "
      << FarmText(
             "select coalesce(group_concat(step_type || ': ' || error_msg, '; '), '') from "
             "tasks where state = 'failed'")
      << "\n"
      << Out();
  const auto& intro = info.json["intro"];
  ASSERT_TRUE(intro.is_object()) << info.body;
  EXPECT_LT(intro.value("start_s", 99.0), 3.0) << info.body;
  EXPECT_GT(intro.value("end_s", 0.0), 12.0) << info.body;
  // The sheet the seek bar reads answers.
  const std::string sheet = info.json["trickplay"].value("url", "");
  auto got = Call("GET", sheet);
  EXPECT_EQ(got.status, 200) << sheet;
  EXPECT_EQ(got.header.Get("Content-Type"), "image/jpeg") << sheet;
  // No marker step was refused for its paths.
  EXPECT_EQ(FarmCount("select count(*) from tasks where state = 'failed' and error_msg like "
                      "'%is not below%'"),
            0);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

// A healthy film whose encode is killed half-way (as the out-of-memory killer does) on one real
// `kavrin serve` with its built-in coordinator and local farm worker: the kill is the worker's
// matter, so the transcode goes back to the queue and is run again, and the film is converted.
// Before the rule has converted anything, its preview gives no size for the new encode.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kavrin/tests/e2e/farm_rules.h"

namespace kavrin::e2e {
namespace {

class FarmKilledTest : public FarmRulesFixture {
 protected:
  // A count the query gives on the built-in coordinator's database.
  int64_t FarmCount(const std::string& sql) {
    return CountIn("sqlite:" + data_ + "/salverin/salverin.db", sql);
  }
};

constexpr const char* kShrinkRule = R"({"name":"Shrink to HEVC","enabled":true,"priority":0,"rule":{
  "match":{"include_globs":["Rule *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

TEST_F(FarmKilledTest, AKilledEncodeIsRunAgainAndTheFilmConverted) {
  const std::string film = films_ + "/Rule Kill (2005).mkv";
  // Far more bits than HEVC needs for this picture.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      film, 10, "640x360",
      {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-c:a", "aac", "-b:a", "64k"}));
  AgeMedia();

  // Every ffmpeg goes through a stand-in. The first HEVC encode reads its input at its own pace
  // and is killed a second in, with SIGKILL, as the kernel's out-of-memory killer kills; the
  // others run as they are.
  const std::string bin = root_ + "/bin", log = root_ + "/encodes.log", mark = root_ + "/killed";
  fs::create_directories(bin);
  ASSERT_TRUE(base::fs::WriteAtomic(bin + "/ffmpeg",
                                    "#!/bin/sh\n"
                                    "case \" $* \" in\n"
                                    "  *\" libx265 \"*\" pipe:1 \"*)\n"
                                    "    printf 'encode\\n' >> '" +
                                        log +
                                        "'\n"
                                        "    if mkdir '" +
                                        mark +
                                        "' 2>/dev/null; then\n"
                                        "      (sleep 1; kill -KILL $$) </dev/null >/dev/null "
                                        "2>&1 &\n"
                                        "      exec /usr/bin/ffmpeg -re \"$@\"\n"
                                        "    fi;;\n"
                                        "esac\n"
                                        "exec /usr/bin/ffmpeg \"$@\"\n",
                                    0755));
  extra_env_ = {"PATH=" + bin + ":/usr/bin:/bin"};

  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_TRUE(Eventually([&] { return !ProbedFile("/Rule Kill (2005).mkv").empty(); }, 180s))
      << "the film was not probed\n"
      << Out();

  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kShrinkRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  // A rule that has converted nothing has no size to give for a new encode, saved or not.
  for (const std::string& workflow : {std::string(), rule}) {
    nlohmann::json ask = {{"rule", nlohmann::json::parse(kShrinkRule)["rule"]}};
    if (!workflow.empty()) ask["workflow_id"] = workflow;
    Reply preview;
    ASSERT_TRUE(Eventually(
        [&] {
          preview = Call("POST", "/kavrin/v1/salverin/workflows/preview-file", ask.dump());
          return preview.status == 200;
        },
        60s))
        << preview.status << " " << preview.body;
    EXPECT_TRUE(preview.json.value("matches", false)) << preview.body;
    EXPECT_TRUE(preview.json["file"].value("rel_path", "").ends_with("Rule Kill (2005).mkv"))
        << preview.body;
    EXPECT_TRUE(preview.json["before"].contains("bytes")) << preview.body;
    EXPECT_FALSE(preview.json["after"].contains("bytes")) << preview.body;
    EXPECT_FALSE(preview.json["after"].contains("bytes_from_history")) << preview.body;
  }

  ASSERT_TRUE(Eventually(
      [&] {
        if (!AllRuns().empty()) return true;
        (void)Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
                   R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << Out();
  nlohmann::json run;
  ASSERT_TRUE(Eventually(
      [&] {
        run = RunOf(AllRuns(), "/Rule Kill (2005).mkv");
        const std::string state = run.is_object() ? run.value("state", "") : "";
        return state == "succeeded" || state == "failed" || state == "cancelled";
      },
      300s))
      << run.dump() << "\n"
      << FarmSteps() << Out();

  // The kill happened, the encode was run once more, and the film was converted.
  EXPECT_TRUE(fs::exists(mark));
  int encodes = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++encodes;
  }
  EXPECT_EQ(encodes, 2);
  EXPECT_EQ(run["state"], "succeeded") << run.dump() << "\n" << FarmSteps();
  EXPECT_TRUE(fs::exists(film + ".bak")) << run.dump();
  // The killed attempt went back to the queue as the worker's matter, and said why.
  EXPECT_EQ(FarmCount("select count(*) from step_attempts where node_id = 'transcode' and reason "
                      "= 'worker_stopped'"),
            1)
      << FarmSteps();
  EXPECT_EQ(FarmCount("select count(*) from task_logs where message like '%was killed%handing the "
                      "step back to the queue'"),
            1)
      << FarmSteps();
  EXPECT_EQ(FarmCount("select count(*) from workers where uncleared_error_count > 0"), 0);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

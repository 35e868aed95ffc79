// A viewer comes first on the household's computer: on the defaults the server's media worker and
// its local farm worker share one slot ledger in the data folder, so a viewer's transcode pauses a
// rule's background encode that holds the last software slot, which goes on once the viewer's
// transcode is done; a graceful restart of the server in the middle of the conversion loses no step
// and makes none twice.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmViewerTest = FarmFixture;

TEST_F(FarmViewerTest, AViewersEncodePausesABackgroundEncode) {
  // A film long enough for its conversion to be under way when the viewer comes: sixteen seconds
  // at this size take about fifteen to encode on two cores, and the encode is a tenth done when
  // the viewer's transcode has come and gone and the server restarts.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(films_ + "/Big (2001).mp4", 16, "640x360",
                                   {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
  AgeMedia();
  // One software slot, as the ledger of a computer of up to five cores starts with: the viewer's
  // encode needs the one the background encode holds.
  fs::create_directories(data_);
  std::ofstream(data_ + "/slots.json") << R"({"software": 1, "hardware": 0})"
                                       << "\n";
  ASSERT_NO_FATAL_FAILURE(StartServe({"SALVERIN_LINK_ADDR=127.0.0.1:0"}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  ASSERT_TRUE(Eventually([&] { return !ProbedFile("/Big (2001).mp4").empty(); }, 120s)) << Out();
  // Both workers use the ledger of the data folder.
  EXPECT_TRUE(fs::exists(data_ + "/slots.json"));

  // A rule converts the long film in the background.
  Reply libs;
  ASSERT_TRUE(Eventually(
      [&] {
        libs = Call("GET", "/kavrin/v1/salverin/libraries");
        return libs.status == 200 && libs.json.contains("items") && !libs.json["items"].empty();
      },
      60s))
      << libs.body;
  const std::string library = libs.json["items"][0]["id"];
  const std::string rule =
      R"({"name":"Shrink","enabled":true,"priority":0,"rule":{"match":{"library_id":")" + library +
      R"(","containers":[],"glob":"Big*","min_height":0,"skip_target_codec":true},)"
      R"("transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",)"
      R"("quality_mode":"crf","crf":28,"bitrate":"","preset":"","max_height":0,)"
      R"("hardware":"auto","audio_languages":[]},"original":{"policy":"keep_backup"},)"
      R"("review":{"hold":false},"placement":{"mode":"in_place","out_root":""}}})";
  auto made = Call("POST", "/kavrin/v1/salverin/workflows", rule);
  ASSERT_LT(made.status, 300) << made.body;
  const std::string workflow = made.json["id"];
  auto queued = Call("POST", "/kavrin/v1/salverin/workflows/" + workflow + "/queue",
                     R"({"library_id":")" + library + R"(","scope":"not_yet_run"})");
  ASSERT_LT(queued.status, 300) << queued.body;
  std::string encode;
  ASSERT_TRUE(Eventually(
      [&] {
        encode = FarmText(
            "select id from tasks where step_type = 'transcode' and state = 'running' limit 1");
        return !encode.empty() &&
               FarmCount("select count(*) from task_logs where task_id = $1", {encode}) > 0;
      },
      180s))
      << FarmText("select coalesce(group_concat(step_type || ':' || state, ' '), '') from tasks")
      << "\n"
      << Out();

  // A viewer plays a film that needs a transcode.
  auto info = Call("GET", "/kavrin/v1/files/" + hls + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string master_url = info.json["master_url"];
  auto decode = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master_url,
                                "-t", "6", "-f", "null", "-"});
  EXPECT_EQ(decode.status.code, 0) << decode.err_tail;
  auto logged = [&](const std::string& text) {
    return FarmCount("select count(*) from task_logs where task_id = $1 and message like $2",
                     {encode, "%" + text + "%"}) > 0;
  };
  EXPECT_TRUE(Eventually(
      [&] { return logged("a viewer on this host needed the slot; transcode paused"); }, 60s))
      << FarmText(
             "select coalesce(group_concat(message, ' | '), '') from task_logs where task_id "
             "= $1",
             {encode})
      << "\n"
      << Out();
  // Once the viewer's transcode is done the conversion goes on and ends.
  EXPECT_TRUE(Eventually([&] { return logged("slot free again; transcode resumed"); }, 120s))
      << FarmText(
             "select coalesce(group_concat(message, ' | '), '') from task_logs where task_id "
             "= $1",
             {encode});
  // The server restarts as its service manager restarts it, while the conversion runs: its farm
  // worker hands the step back to a coordinator that still answers, and after the start the run
  // goes on, with no step lost or made twice.
  if (FarmText("select state from tasks where id = $1", {encode}) == "running") {
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_NE(FarmText("select state from tasks where id = $1", {encode}), "running")
        << "the step was not handed back\n"
        << Out();
    ASSERT_NO_FATAL_FAILURE(StartServe({"SALVERIN_LINK_ADDR=127.0.0.1:0"}));
    ASSERT_NO_FATAL_FAILURE(WaitServing());
  } else {
    std::cerr << "the conversion ended before the restart; the restart was not tried\n";
  }
  EXPECT_TRUE(Eventually(
      [&] { return FarmText("select state from tasks where id = $1", {encode}) == "succeeded"; },
      300s))
      << FarmText("select state || ' ' || coalesce(error_msg, '') from tasks where id = $1",
                  {encode})
      << "\n"
      << Out();
  EXPECT_EQ(FarmCount("select count(*) from tasks where step_type = 'transcode'"), 1);
  EXPECT_EQ(FarmCount("select count(*) from runs"), 1);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// Two films of one rule on a computer whose ledger has one software slot: the worker claims one
// encode at a time, however many slots the farm gives it, and the encode a viewer froze goes on
// as soon as the viewer's transcode is done, before the other film's encode.
TEST_F(FarmViewerTest, AFrozenEncodeGoesOnBeforeTheRulesNextOne) {
  for (auto [name, seconds] :
       {std::pair{"Big (2001).mkv", 16}, std::pair{"Big Too (2002).mkv", 6}}) {
    ASSERT_NO_FATAL_FAILURE(MakeFilm(films_ + "/" + name, seconds, "640x360",
                                     {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
  }
  AgeMedia();
  fs::create_directories(data_);
  std::ofstream(data_ + "/slots.json") << R"({"software": 1, "hardware": 0})"
                                       << "\n";
  ASSERT_NO_FATAL_FAILURE(StartServe({"SALVERIN_LINK_ADDR=127.0.0.1:0"}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  ASSERT_TRUE(Eventually(
      [&] {
        return !ProbedFile("/Big (2001).mkv").empty() && !ProbedFile("/Big Too (2002).mkv").empty();
      },
      120s))
      << Out();

  // Every look at the farm also counts the encodes the worker holds at that moment.
  int64_t most = 0;
  auto look = [&] {
    most = std::max(most, FarmCount("select count(*) from tasks where step_type = 'transcode' and "
                                    "state in ('assigned', 'running')"));
  };
  auto tasks = [&] {
    return FarmText("select coalesce(group_concat(step_type || ':' || state, ' '), '') from tasks");
  };

  Reply libs;
  ASSERT_TRUE(Eventually(
      [&] {
        libs = Call("GET", "/kavrin/v1/salverin/libraries");
        return libs.status == 200 && libs.json.contains("items") && !libs.json["items"].empty();
      },
      60s))
      << libs.body;
  const std::string library = libs.json["items"][0]["id"];
  const std::string rule =
      R"({"name":"Shrink","enabled":true,"priority":0,"rule":{"match":{"library_id":")" + library +
      R"(","containers":[],"glob":"Big*","min_height":0,"skip_target_codec":true},)"
      R"("transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",)"
      R"("quality_mode":"crf","crf":28,"bitrate":"","preset":"","max_height":0,)"
      R"("hardware":"auto","audio_languages":[]},"original":{"policy":"keep_backup"},)"
      R"("review":{"hold":false},"placement":{"mode":"in_place","out_root":""}}})";
  auto made = Call("POST", "/kavrin/v1/salverin/workflows", rule);
  ASSERT_LT(made.status, 300) << made.body;
  const std::string workflow = made.json["id"];
  auto queued = Call("POST", "/kavrin/v1/salverin/workflows/" + workflow + "/queue",
                     R"({"library_id":")" + library + R"(","scope":"not_yet_run"})");
  ASSERT_LT(queued.status, 300) << queued.body;

  // The long film's encode is under way.
  std::string encode;
  ASSERT_TRUE(Eventually(
      [&] {
        look();
        encode = FarmText(
            "select t.id from tasks t where t.step_type = "
            "'transcode' and t.state = 'running' and (t.src_path like '%Big (2001)%' or t.dst_path "
            "like '%Big (2001)%') limit 1");
        return !encode.empty() &&
               FarmCount("select count(*) from task_logs where task_id = $1", {encode}) > 0;
      },
      180s))
      << tasks() << "\n"
      << Out();
  auto logged = [&](const std::string& text) {
    look();
    return FarmCount("select count(*) from task_logs where task_id = $1 and message like $2",
                     {encode, "%" + text + "%"}) > 0;
  };
  auto lines = [&] {
    return FarmText(
        "select coalesce(group_concat(message, ' | '), '') from task_logs where task_id = $1",
        {encode});
  };

  // A viewer plays a film that needs a transcode and freezes the encode.
  auto info = Call("GET", "/kavrin/v1/files/" + hls + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string master_url = info.json["master_url"];
  auto decode = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master_url,
                                "-t", "6", "-f", "null", "-"});
  EXPECT_EQ(decode.status.code, 0) << decode.err_tail;
  ASSERT_TRUE(Eventually(
      [&] { return logged("a viewer on this host needed the slot; transcode paused"); }, 60s))
      << lines() << "\n"
      << Out();
  const int64_t done_before =
      FarmCount("select count(*) from tasks where step_type = 'transcode' and state = 'succeeded'");

  // The viewer's transcode ends: the frozen encode goes on, before the short film's.
  ASSERT_TRUE(Eventually([&] { return logged("slot free again; transcode resumed"); }, 120s))
      << lines() << "\n"
      << tasks();
  EXPECT_EQ(
      FarmCount("select count(*) from tasks where step_type = 'transcode' and state = 'succeeded'"),
      done_before)
      << tasks();

  // Both films are converted, one encode at a time.
  EXPECT_TRUE(Eventually(
      [&] {
        look();
        return FarmCount(
                   "select count(*) from tasks where step_type = 'transcode' and state = "
                   "'succeeded'") == 2;
      },
      300s))
      << tasks() << "\n"
      << Out();
  EXPECT_LE(most, 1) << tasks();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

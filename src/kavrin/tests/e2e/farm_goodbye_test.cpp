// A second computer of the farm of a `kavrin serve` on its defaults, simulated by a `kavrin node`
// process with a data folder of its own on the same machine, stops cleanly (as its service
// manager stops it) in the middle of a rule's encode: it hands the run back, and the server's own
// farm worker takes it at once, without waiting for the node to be declared gone.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmGoodbyeTest = FarmFixture;

// The text after the first `open` up to one of the characters of `close`; empty when missing.
std::string TextBetween(const std::string& text, const std::string& open,
                        const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find_first_of(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

constexpr const char* kSlowRule = R"({"name":"Slow HEVC","enabled":true,"priority":0,"rule":{
  "match":{"include_globs":["Bye *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"slow","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false,"min_vmaf":20},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

TEST_F(FarmGoodbyeTest, ANodeThatStopsHandsItsRunBackAtOnce) {
  // Twenty seconds at the slow preset: an encode of seconds, which the node is still running
  // when it stops.
  const std::string film = films_ + "/Bye Long (2006).mp4";
  ASSERT_NO_FATAL_FAILURE(
      MakeFilm(film, 20, "320x180",
               {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-c:a", "aac"}));
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartServe({"SALVERIN_LINK_ADDR=127.0.0.1:0"}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  ASSERT_TRUE(Eventually([&] { return !ProbedFile("/Bye Long (2006).mp4").empty(); }, 180s))
      << Out();
  const std::string local =
      FarmText("select id from workers where enabled <> 0 order by created_at limit 1");
  ASSERT_FALSE(local.empty());

  // The second computer joins; the server's own farm worker is switched off, so the node takes
  // the run.
  auto key = Kavrin({"join-key"});
  ASSERT_EQ(key.status.code, 0) << key.out << key.err_tail;
  const std::string token = TextBetween(key.out, "KAVRIN_JOIN_TOKEN='", "'");
  const std::string server = TextBetween(key.out, "kavrin-join '", "'");
  const std::string ca_hash = TextBetween(key.out, "  --ca-hash ", " \n");
  ASSERT_FALSE(token.empty()) << key.out;
  const std::string node_data = root_ + "/node";
  fs::create_directories(node_data);
  std::vector<std::string> node_env = {"DATA_DIR=" + node_data, "HOME=" + root_ + "/nodehome",
                                       "PATH=/usr/bin:/bin", "KAVRIN_JOIN_TOKEN=" + token};
  auto joined =
      base::Run(kBg, {.program = kKavrinBin,
                      .args = {"join", "--server", server, "--ca-hash", ca_hash, "--no-service"},
                      .env = node_env});
  ASSERT_TRUE(joined) << joined.error().Message();
  ASSERT_EQ(joined->status.code, 0) << joined->out << joined->err_tail;
  node_env.pop_back();
  auto off = Call("POST", "/kavrin/v1/salverin/workers/" + local + "/disable", "{}");
  ASSERT_LT(off.status, 300) << off.body;
  auto node = std::make_unique<Program>(kKavrinBin, std::vector<std::string>{"node"}, node_env);
  ASSERT_TRUE(node->Running()) << node->Out();
  std::string node_id;
  ASSERT_TRUE(Eventually(
      [&] {
        node_id = FarmText("select id from workers where id <> $1 and enabled <> 0", {local});
        return !node_id.empty();
      },
      120s))
      << node->Out() << "\n"
      << Out();

  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kSlowRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  auto encoding = [&] {
    return FarmText(
        "select id from tasks where step_type = 'transcode' and state = 'running' and "
        "worker_id = $1",
        {node_id});
  };
  std::string step;
  ASSERT_TRUE(Eventually(
      [&] {
        step = encoding();
        if (!step.empty()) return true;
        if (FarmCount("select count(*) from runs") == 0) {
          Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
               R"({"scope":"not_yet_run"})");
        }
        std::this_thread::sleep_for(500ms);
        return false;
      },
      240s))
      << node->Out() << "\n"
      << Out();

  // The node stops as its service manager stops it; the server's worker is back.
  EXPECT_EQ(node->Stop(), 0);
  const auto stopped = std::chrono::steady_clock::now();
  auto on = Call("POST", "/kavrin/v1/salverin/workers/" + local + "/enable", "{}");
  ASSERT_LT(on.status, 300) << on.body;
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmCount(
                   "select count(*) from tasks where id = $1 and worker_id = $2 and state in "
                   "('assigned', 'running', 'succeeded')",
                   {step, local}) == 1;
      },
      300s))
      << FarmText("select state || ' ' || coalesce(worker_id, '') from tasks where id = $1", {step})
      << "\n"
      << Out();
  // Handed back as the node stopped and taken by the server's worker, not taken back once the
  // node was declared gone or its lease ran out (two minutes at the least).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 110s);
  EXPECT_EQ(FarmText("select reason from step_attempts where task_id = $1 and worker_id = $2",
                     {step, node_id}),
            "worker_stopped");
  ASSERT_TRUE(Eventually(
      [&] { return FarmCount("select count(*) from runs where state = 'succeeded'") == 1; }, 300s))
      << Out();
  EXPECT_TRUE(fs::exists(films_ + "/Bye Long (2006).mkv"));
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

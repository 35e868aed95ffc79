// Playback on the farm of a `kavrin serve` with its built-in coordinator and local farm worker:
// with the farm playback engine and the session hub's address set, a play that needs a transcode
// is placed on the farm worker, which links back to the hub and serves its segments.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmPlayTest = FarmFixture;

TEST_F(FarmPlayTest, APlayThatNeedsATranscodeIsServedByAFarmWorker) {
  AgeMedia();
  const int hub = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      StartServe({"PLAYBACK_ENGINE=salverin", "SALVERIN_LINK_ADDR=127.0.0.1:" + std::to_string(hub),
                  "SALVERIN_LINK_URL=https://127.0.0.1:" + std::to_string(hub)}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  // The farm worker links to the hub once it knows where it is.
  ASSERT_TRUE(Eventually(
      [&] {
        auto workers = Call("GET", "/kavrin/v1/salverin/workers");
        return workers.body.find("\"linked\":[\"") != std::string::npos ||
               workers.body.find("\"linked\": [\"") != std::string::npos;
      },
      120s))
      << Call("GET", "/kavrin/v1/salverin/workers").body << "\n"
      << Out();

  auto info = Call("GET", "/kavrin/v1/files/" + hls + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_EQ(info.json["mode"], "hls") << info.body;
  const std::string master_url = info.json["master_url"];
  auto master = Call("GET", master_url);
  ASSERT_EQ(master.status, 200) << master.body;
  std::string variant;
  {
    std::istringstream lines(master.body);
    for (std::string line; std::getline(lines, line) && variant.empty();) {
      if (!line.empty() && line[0] != '#') variant = line;
    }
  }
  ASSERT_FALSE(variant.empty()) << master.body;
  const std::string master_dir = master_url.substr(0, master_url.find("/master.m3u8"));
  const std::string variant_url = variant[0] == '/' ? variant : master_dir + "/" + variant;
  auto index = Call("GET", variant_url);
  ASSERT_EQ(index.status, 200) << index.body;
  const std::string variant_dir = variant_url.substr(0, variant_url.find("/index.m3u8"));
  const std::string query = variant_url.substr(variant_url.find('?'));
  auto init = Call("GET", variant_dir + "/init.mp4" + query);
  EXPECT_EQ(init.status, 200) << init.body;
  auto seg0 = Call("GET", variant_dir + "/seg0.m4s" + query);
  ASSERT_EQ(seg0.status, 200) << seg0.body << "\n" << Out();
  EXPECT_GT(seg0.body.size(), 1000u) << seg0.body;
  // The coordinator placed the session on its farm worker.
  EXPECT_EQ(FarmCount("select count(*) from session_placements where kind = 'vod'"), 1) << Out();
  const std::string rung_file = root_ + "/rung.mp4";
  ASSERT_TRUE(base::fs::WriteAtomic(rung_file, init.body + seg0.body));
  auto rung = Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name", "-of", "csv=p=0", rung_file});
  EXPECT_EQ(rung.out, "h264\n") << rung.err_tail;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

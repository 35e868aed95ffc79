/*
 * Checks the packet parsers on literal text and then the whole path through real ffprobe runs. The
 * table tests feed ParsePacketDuration and ParseHealth through LinesOf and need no installed
 * tools. The PacketRun fixture makes short clips with ffmpeg in a temporary directory, and its
 * tests are skipped when ffmpeg or ffprobe is missing.
 */
#include "media/probe/packets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"

namespace salverin::media::probe {
namespace {

namespace fs = std::filesystem;

// Two of the reset cases differ by the 10 s window. Going from 200 back to 0 lies far below the
// run's start at 100, so the runs add up to 100 + 50 = 150. Going back to 0 when the run itself
// began at 0 stays inside it, and the total remains 100.
TEST(PacketDuration, Parse) {
  struct Case {
    const char* name;
    std::string text;
    double want;  // 0: the no-packets error
  } cases[] = {
      {"three packets", "0.000000,0.040000\n0.040000,0.040000\n0.080000,0.040000\n", 0.12},
      {"reset makes a second run", "100.0,50.0\n150.0,50.0\n0.0,25.0\n25.0,25.0\n", 150},
      {"reset inside the first run's window", "0.0,50.0\n50.0,50.0\n0.0,50.0\n", 100},
      {"hole under 10 s is covered", "0.0,1.0\n6.0,1.0\n", 7},
      {"unreadable lines skipped, missing duration is 0", "N/A,0.04\n\n 1.0 \n2.0,N/A\n3.0,1.0\n",
       3},
      {"same time without duration", "5.0\n5.0\n5.0,N/A\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePacketDuration(LinesOf(c.text));
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no video packets with timestamps");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NEAR(*got, c.want, 1e-9);
  }
}

TEST(SourceHealth, Parse) {
  struct Case {
    const char* name;
    std::string text;
    Health want;
  } cases[] = {
      {"back jump then continues", "10.0,10.0,K_\n10.04,10.04,__\n9.0,9.0,__\n9.04,9.04,__\n",
       Health{.packets = 4, .back_jumps = 1, .first_s = 0.04, .last_s = 0.04}},
      {"exact limits are no problem", "0.0,0.0,K\n1.0,1.0,_\n0.5,0.5,_\n", Health{.packets = 3}},
      {"gap", "0.0,0.0,K\n0.5,0.5,_\n3.0,3.0,_\n3.5,3.5,_\n",
       Health{.packets = 4, .gaps = 1, .first_s = 0.5, .last_s = 0.5}},
      {"corrupt first packet", "0.0,0.0,KC\n0.04,0.04,K\n",
       Health{.packets = 2, .corrupt = 1, .first_s = 0, .last_s = 0}},
      {"corrupt after a reset counts from the closed-up timeline",
       "100.0,100.0,K\n101.0,101.0,_\n0.0,0.0,_\n2.0,,_\n2.5,2.5,C\n",
       Health{
           .packets = 5, .back_jumps = 1, .gaps = 1, .corrupt = 1, .first_s = 1.0, .last_s = 1.5}},
      {"decoding time missing uses presentation time, no time skipped",
       "N/A,0.0,K\nN/A,N/A,_\nshort\n0.04,0.04,_\n", Health{.packets = 2}},
      {"position clamps to 0, the timeline keeps the unclamped sum",
       "5.0,5.0,_\n4.7,4.7,_\n2.0,2.0,_\n2.5,2.5,C\n",
       Health{.packets = 4, .back_jumps = 1, .corrupt = 1, .first_s = 0, .last_s = 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseHealth(LinesOf(c.text));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->packets, c.want.packets);
    EXPECT_EQ(got->back_jumps, c.want.back_jumps);
    EXPECT_EQ(got->gaps, c.want.gaps);
    EXPECT_EQ(got->corrupt, c.want.corrupt);
    // Positions come from subtractions such as 10.04 - 10.0, which binary floating point doesn't
    // hold exactly, so they are compared with a tolerance.
    EXPECT_NEAR(got->first_s, c.want.first_s, 1e-9);
    EXPECT_NEAR(got->last_s, c.want.last_s, 1e-9);
  }
  auto empty = ParseHealth(LinesOf(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrNoVideoPackets));
}

// The good first line must not rescue the result: the 71680-character line after it exceeds the
// line limit, and both parsers have to pass the read error on instead of returning what they have
// so far.
TEST(SourceHealth, LineTooLongIsAReadError) {
  std::string text = "0.0,0.0,K\n" + std::string(70 * 1024, '1') + "\n";
  auto got = ParseHealth(LinesOf(text));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrLineTooLong));
  EXPECT_FALSE(ParsePacketDuration(LinesOf(text)));
}

TEST(PacketArgs, Lists) {
  EXPECT_EQ(HealthArgs("/m/a.ts"),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=dts_time,pts_time,flags", "-of", "csv=p=0",
                                      "file:/m/a.ts"}));
  // A relative name gets the working directory in front, so a leading dash can't be taken for an
  // option. Just the start is compared because the directory depends on where the test runs.
  EXPECT_EQ(DurationArgs("-x.ts").back().substr(0, 6), "file:/");
}

// ---- Real ffprobe runs ----------------------------------------------------------------------

class PacketRun : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. dir_ is then still empty, and TearDown
    // removes nothing.
    if (!base::LookPath("ffprobe") || !base::LookPath("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/packets_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // ASSERT macros need a function returning void, and they leave just this helper; the calling
  // test goes on after a failure here.
  void FFmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    auto out =
        base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = args});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err_tail;
  }
  std::string dir_;
};

TEST_F(PacketRun, TenSecondMP4) {
  FFmpeg({"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=10", "-c:v", "libx264",
          "-preset", "ultrafast", Path("ten.mp4")});
  auto got = PacketDuration(base::Context::Background(), "ffprobe", Path("ten.mp4"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NEAR(*got, 10, 0.1);

  auto health = SourceHealth(base::Context::Background(), "ffprobe", Path("ten.mp4"));
  ASSERT_TRUE(health) << health.error().Message();
  // 25 frames per second for 10 seconds, with one packet for each frame.
  EXPECT_EQ(health->packets, 250);
  EXPECT_EQ(health->back_jumps + health->gaps + health->corrupt, 0);
}

// Transport streams can be joined byte by byte. Both pieces start from the same timestamps, so the
// join shows as one jump back about 5 s in. B-frames are turned off to keep the packet times in
// rising order within a piece.
TEST_F(PacketRun, JoinedTransportStreamsJumpBack) {
  for (const char* name : {"a.ts", "b.ts"}) {
    FFmpeg({"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=5", "-c:v", "libx264",
            "-preset", "ultrafast", "-bf", "0", Path(name)});
  }
  {
    // The inner block closes the file, and so flushes it, before ffprobe opens it.
    std::ofstream out(Path("joined.ts"), std::ios::binary);
    for (const char* name : {"a.ts", "b.ts"}) {
      std::ifstream in(Path(name), std::ios::binary);
      out << in.rdbuf();
    }
  }
  auto health = SourceHealth(base::Context::Background(), "ffprobe", Path("joined.ts"));
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->back_jumps, 1);
  EXPECT_NEAR(health->first_s, 5, 0.1);
  // With a single problem, the first and the last position are the same.
  EXPECT_NEAR(health->last_s, 5, 0.1);

  auto dur = PacketDuration(base::Context::Background(), "ffprobe", Path("joined.ts"));
  ASSERT_TRUE(dur) << dur.error().Message();
  EXPECT_NEAR(*dur, 5, 0.1);  // the second piece lies inside the first one's window
}

// The expected text names the path once, which shows that RunError removed the input name ffprobe
// puts before its own message.
TEST_F(PacketRun, MissingFile) {
  auto got = SourceHealth(base::Context::Background(), "ffprobe", Path("none.ts"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "ffprobe " + Path("none.ts") + ": No such file or directory (exit status 1)");
}

}  // namespace
}  // namespace salverin::media::probe

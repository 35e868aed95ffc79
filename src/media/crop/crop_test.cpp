/*
 * Checks the crop detector from its pure steps up to whole runs. Parsing, classifying, voting,
 * window placement and ffmpeg arguments are tested on fixed values, mostly in a 1920x1080 frame.
 * DetectWithin is first driven with stub run functions that count calls or fail, which need no
 * ffmpeg, and then with videos that ffmpeg generates with bars of known size. Those last tests are
 * skipped where ffmpeg is not installed.
 */
#include "media/crop/crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/process.h"

namespace salverin::media::crop {
namespace {

TEST(Parse, Table) {
  struct Case {
    const char* text;
    std::optional<Rect> want;
  };
  // The three-field text fails at its last field, which lacks the colon expected there, and the
  // five-field one because a colon follows the fourth. A sign fails the digits test.
  const Case cases[] = {
      {"1920:800:0:140", Rect{1920, 800, 0, 140}},
      {"1920:800:0", std::nullopt},
      {"0:800:0:140", std::nullopt},
      {"1920:0:0:140", std::nullopt},
      {"1920:-8:0:140", std::nullopt},
      {"1920:800:0:x", std::nullopt},
      {"1920:800:0:140:5", std::nullopt},
      {"+1920:800:0:140", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
  Rect r{1920, 800, 0, 140};
  EXPECT_EQ(r.String(), "1920:800:0:140");
  EXPECT_EQ(r.Filter(), "crop=1920:800:0:140");
  // Compares the text, not the values, and so pins the key order w, h, x, y.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"w":1920,"h":800,"x":0,"y":140})");
}

TEST(Classify, Table) {
  struct Case {
    Rect r;
    Verdict want;
  };
  // The limits here are 0.45 * 1080 = 486 and 0.6 * 1920 = 1152, so 480 high and 1100 wide both
  // fall just short. A frame one pixel smaller still counts as full.
  const Case cases[] = {
      {{1920, 800, 0, 140}, {Rect{1920, 800, 0, 140}, true}},
      {{1920, 1079, 0, 0}, {std::nullopt, true}},
      {{1919, 1080, 0, 0}, {std::nullopt, true}},
      {{1920, 480, 0, 300}, {std::nullopt, false}},   // too short
      {{1100, 1080, 410, 0}, {std::nullopt, false}},  // too narrow
      {{1920, 800, 0, 300}, {std::nullopt, false}},   // past the bottom edge
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.r, 1920, 1080), c.want) << c.r.String();
}

// Builds a log with one line of noise, then the full-frame votes, then the crop votes. Settle
// takes the votes from the crop= part alone, so the filter number in the tag does not matter here.
std::string Lines(int full, int crops, const std::string& crop = "1920:800:0:140") {
  std::string out = "ffmpeg noise\n";
  for (int i = 0; i < full; ++i) out += "[Parsed_cropdetect_1 @ 0x1] x1:0 crop=1920:1080:0:0\n";
  for (int i = 0; i < crops; ++i) out += "[Parsed_cropdetect_1 @ 0x1] x1:0 crop=" + crop + "\n";
  return out;
}

TEST(Settle, Votes) {
  struct Case {
    const char* name;
    std::string output;
    Verdict want;
  };
  // With 6 and 2 votes a quarter of 8 is 2, which the crops just reach; with 7 and 1 they miss it.
  // The lopsided crop has 100 above and 180 below, and as there are no full frames either, nothing
  // usable is left.
  const Case cases[] = {
      {"a quarter of crops settles on the crop", Lines(6, 2), {Rect{1920, 800, 0, 140}, true}},
      {"fewer crops is no bars", Lines(7, 1), {std::nullopt, true}},
      {"lopsided crops are ignored", Lines(0, 3, "1920:800:0:100"), {std::nullopt, false}},
      {"nothing usable", "no lines at all", {std::nullopt, false}},
      {"implausible lines only", Lines(0, 4, "1920:480:0:300"), {std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Settle(c.output, 1920, 1080), c.want) << c.name;
}

TEST(Combine, NeighboursDecide) {
  Rect a{1920, 800, 0, 140}, b{1920, 804, 0, 138}, c{1920, 780, 0, 150};
  std::vector<Sample> full(4, Sample{std::nullopt, true});

  auto two_near = full;
  two_near.push_back({a, true});
  two_near.push_back({b, true});
  // The largest insets of the two: top 140, bottom 140.
  EXPECT_EQ(Combine(two_near, 1920, 1080), (Rect{1920, 800, 0, 140}));

  // The insets are 138 and 190, 52 pixels apart, so neither crop has a neighbour and the answer is
  // no bars.
  std::vector<Sample> lonely = full;
  lonely.push_back({b, true});
  lonely.push_back({Rect{1920, 700, 0, 190}, true});
  EXPECT_EQ(Combine(lonely, 1920, 1080), std::nullopt);
  // b and c are 12 pixels apart at the top; a is near both.
  EXPECT_EQ(Combine({{b, true}, {c, true}}, 1920, 1080), std::nullopt);
  EXPECT_EQ(Combine(full, 1920, 1080), std::nullopt);
}

TEST(WindowStarts, Table) {
  // A tolerance is needed because products such as 0.26 * 60 are not exact in a double. The ASSERT
  // leaves just this lambda, which is enough to keep the loop within both lists.
  auto near = [](std::vector<double> got, std::vector<double> want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
  };
  near(WindowStarts(60), {6, 15.6, 25.2, 34.8, 44.4, 54});
  // The sixth window would start at 9 and run past the end, so it is moved to 8.
  near(WindowStarts(10), {1, 2.6, 4.2, 5.8, 7.4, 8});
  near(WindowStarts(1), {0, 0, 0, 0, 0, 0});
  near(WindowStarts(0), {30, 90, 180, 300, 600, 900});
}

TEST(DetectWithin, UnknownFrameSizeRunsNothing) {
  int runs = 0;
  RunFunc run = [&](ffexec::Cmd&) -> base::Status {
    ++runs;
    return {};
  };
  // The path need not exist, since the size is refused before a command is built.
  auto got =
      DetectWithin(base::Context::Background(), "ffmpeg", "/x.mkv", 0, 0, run, 10, WithLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "crop: unknown frame size");
  EXPECT_EQ(runs, 0);
}

TEST(DetectWithin, FailedWindowsAreTooFew) {
  // A 10 s video is tried as one joined run first and then window by window, so this is called
  // seven times and leaves six unusable samples.
  RunFunc fail = [](ffexec::Cmd&) -> base::Status { return base::Error("boom"); };
  auto got = DetectWithin(base::Context::Background(), "ffmpeg", "/x.mkv", 1920, 1080, fail, 10,
                          WithLimit);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooFewFrames));
}

TEST(DetectWithin, EndedContextStops) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int runs = 0;
  RunFunc run = [&](ffexec::Cmd&) -> base::Status {
    ++runs;
    return {};
  };
  // The limit is derived from a context that has already ended, so the check ahead of the joined
  // run returns before run is called.
  auto got = DetectWithin(ctx, "ffmpeg", "/x.mkv", 1920, 1080, run, 10, WithLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(runs, 0);
}

// A short letterboxed video made by ffmpeg: a 960x400 picture with 70-pixel bars.
TEST(DetectWithin, FindsTheLetterboxOfARealVideo) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  // The process id keeps test runs side by side from writing to the same directory.
  auto dir = std::filesystem::temp_directory_path() / ("crop-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "letterbox.mkv").string();
  auto out = base::Run(
      base::Context::Background(),
      base::Command{.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=s=960x400:r=4:d=12", "-vf", "pad=960:540:0:70", "-c:v",
                             "libx264", "-preset", "ultrafast", file}});
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->err_tail : out.error().Message());
  // Its six windows lie close together: one run reads them all.
  int runs = 0;
  // Does the real work through RunToEnd and adds a count, so the test can tell a joined run from
  // separate ones.
  RunFunc counted = [&](ffexec::Cmd& cmd) {
    ++runs;
    return RunToEnd(cmd);
  };
  auto got =
      DetectWithin(base::Context::Background(), "ffmpeg", file, 960, 540, counted, 12, WithLimit);
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // files behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Rect{960, 400, 0, 70}));
  // A failed joined run would be followed by six single ones, so a count of 1 also shows that it
  // succeeded.
  EXPECT_EQ(runs, 1);
}

// With windows of 2 s, a start at 7 leaves a gap of exactly 5, which still joins, while 7.5 leaves
// 5.5. A single window has nothing to join, and starts out of order are refused.
TEST(Joined, Table) {
  const struct {
    std::vector<double> starts;
    bool joined;
  } cases[] = {
      {{1.2}, false},
      {{1.2, 3.1, 5.0, 7.0, 8.9, 10}, true},
      {{6, 15.6, 25.2, 34.8, 44.4, 54}, false},
      {{0, 7}, true},
      {{0, 7.5}, false},
      {{30, 90, 180, 300, 600, 900}, false},
      {{5, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(c.starts, 2), c.joined) << c.starts.size() << " " << c.starts.back();
  }
}

// A window's lines are told apart by its own cropdetect's place in the graph.
TEST(Joined, WindowLines) {
  // The numbers follow 3 + 3 * window: 3 is window 0, 6 is window 1 and 33 is window 10. Window 2
  // would be 9, which is not in the log.
  const std::string log =
      "[Parsed_cropdetect_3 @ 0x1] x1:0 x2:959 y1:70 y2:469 crop=960:400:0:70\n"
      "[Parsed_cropdetect_33 @ 0x2] x1:0 x2:959 y1:0 y2:539 crop=960:540:0:0\n"
      "[Parsed_cropdetect_6 @ 0x3] x1:0 x2:959 y1:70 y2:469 crop=960:400:0:70\n";
  EXPECT_EQ(WindowLines(log, 0).size(), 1U);
  EXPECT_EQ(WindowLines(log, 1).size(), 1U);
  EXPECT_EQ(WindowLines(log, 10).size(), 1U);
  EXPECT_TRUE(WindowLines(log, 2).empty());
  // Two windows share one input, so the file is opened once, but each has its own null output.
  auto args = JoinedArgs("/m/film.mkv", {1, 4}, 2);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "null"), 2);
  EXPECT_NE(std::find(args.begin(), args.end(), "file:/m/film.mkv"), args.end());
}

TEST(WindowArgs, LocalFileOnly) {
  // The whole list is compared because order matters to ffmpeg: the options before -i apply to the
  // input. The path is also expected back in its normal form, without the "..".
  auto a = WindowArgs("/m/../m/film.mkv", 6, 2);
  EXPECT_EQ(a, (std::vector<std::string>{
                   "-nostdin", "-hide_banner", "-loglevel", "info", "-ss", "6.000", "-t", "2.000",
                   "-protocol_whitelist", "file,pipe", "-i", "file:/m/film.mkv", "-map", "0:v:0",
                   "-vf", "fps=4,cropdetect=limit=0.1:round=2:reset=1", "-f", "null", "-"}));
}

// A minute of SMPTE bars, bright across the whole width, with and without 44-pixel bars.
TEST(DetectWithin, BarsOfAMinuteLongVideo) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  auto dir = std::filesystem::temp_directory_path() / ("crop-bars-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name, source;
    std::optional<Rect> want;
  };
  // The bars add up to the frame: 272 + 2 * 44 = 360. At 60 s the windows start 9.6 s apart, too
  // far to join, so this covers the path of one run per window.
  const Case cases[] = {
      {"letterboxed", "smptehdbars=s=640x272:r=4:d=60,pad=640:360:0:44", Rect{640, 272, 0, 44}},
      {"full frame", "smptehdbars=s=640x360:r=4:d=60", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both cases use the same file name; -y lets the second overwrite the first.
    std::string file = (dir / "src.mkv").string();
    auto out = base::Run(
        base::Context::Background(),
        base::Command{.program = "ffmpeg",
                      .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               c.source, "-c:v", "libx264", "-preset", "ultrafast", file}});
    ASSERT_TRUE(out && out->status.Success()) << c.name;
    auto got = DetectWithin(base::Context::Background(), "ffmpeg", file, 640, 360, RunToEnd, 60,
                            WithLimit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Must be an ASSERT: the checks below read through *got, which needs a value.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      // Lossy encoding can shift the edge between bar and picture slightly, and sizes are rounded
      // to even numbers, so 2 pixels either way are accepted.
      EXPECT_NEAR((*got)->width, c.want->width, 2) << c.name;
      EXPECT_NEAR((*got)->height, c.want->height, 2) << c.name;
      EXPECT_NEAR((*got)->x, c.want->x, 2) << c.name;
      EXPECT_NEAR((*got)->y, c.want->y, 2) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace salverin::media::crop

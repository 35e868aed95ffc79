/*
 * Runs the worker's steps end to end and checks what they publish and what they report. A Farm
 * holds a fake coordinator, a runner and folders; Step builds a job, Run carries it out and hands
 * back the completion as json. Wrappers around ffmpeg and ffprobe log their runs, so tests can
 * also check which tools ran, how often and at which times. One clip is made once and shared,
 * while a new Farm separates cases, except where jobs must share what the runner remembers from
 * earlier ones. A few tests call the parsing, sizing and environment functions directly.
 */
#include "salverin/worker/steps/steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "media/playback/playback.h"
#include "media/testfilms/kept.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/steps/testing.h"

namespace salverin::worker::steps {
namespace {

namespace fs = std::filesystem;
namespace sheet = ::salverin::media::sheet;
using client::testing::FakeCoordinator;
using client::testing::Recorded;
using client::testing::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Farm;
using testing::Make;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The test media, made once for the whole program and removed at its end.
class Media : public ::testing::Environment {
 public:
  // Valid only after SetUp has filled dir_, so tests call it from their bodies and not from static
  // initialisers.
  static std::string Path(std::string_view name) { return dir_ + "/" + std::string(name); }

  // 95 s of 16:9 test picture with a keyframe every 2 s, no chapters.
  static std::string Clip95() {
    // The first caller pays for the encoding and later callers get the path at once. The keyframe
    // distance follows from "-g 10" at 5 frames a second: 10 / 5 = 2 s.
    std::call_once(clip_once_, [] {
      auto made = ::salverin::media::testfilms::RunKept(
          base::Context::Background(),
          {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
           "testsrc2=s=320x180:r=5:d=95", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10"},
          Path("clip95.mkv"));
      // A failure is recorded against whichever test asked first. No exception leaves the lambda,
      // so the flag counts as done and the encoding is not tried again for later tests.
      EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    });
    return Path("clip95.mkv");
  }

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/steps-media-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Runs after the last test, so no test may remove the shared clip itself.
  void TearDown() override { fs::remove_all(dir_); }

 private:
  static inline std::string dir_;
  static inline std::once_flag clip_once_;
};

// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration happens during static initialisation, before the tests are run.
[[maybe_unused]] auto* const kMedia = ::testing::AddGlobalTestEnvironment(new Media);

// The "-ss" values of the frame grabs a wrapper recorded, in order of time.
std::vector<double> GrabTimes(const std::string& log) {
  // Reads one run per line and returns the times in seconds; a log without frame grabs gives an
  // empty vector.
  std::vector<double> out;
  std::istringstream in(ReadFile(log));
  std::string line;
  while (std::getline(in, line)) {
    // The same log also receives other ffmpeg runs, such as those with cropdetect, so just the
    // lines that write a JPEG picture count as grabs.
    if (line.find("mjpeg") == std::string::npos) continue;
    size_t at = line.find(" -ss ");
    // The option with its two spaces is 5 characters long, so the number starts at at + 5, and
    // stod stops at the blank after it. A grab without the option reads from the start of the film
    // and counts as 0.
    out.push_back(at == std::string::npos ? 0 : std::stod(line.substr(at + 5)));
  }
  // Sorting makes the result independent of the order in which the runs reached the log.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a tile is black away from its edges (the decoder blends colour across them).
bool Black(const sheet::Image& tile) {
  // The margin of 4 pixels is left out on each side. A tile of 8 pixels or less in either
  // direction has nothing left to look at and counts as black.
  for (int y = 4; y < tile.height - 4; ++y) {
    for (int x = 4; x < tile.width - 4; ++x) {
      const uint8_t* p = tile.At(x, y);
      // JPEG is lossy, so black pixels need not come back as exactly 0; up to 24 of 255 in each
      // channel still passes.
      if (p[0] > 24 || p[1] > 24 || p[2] > 24) return false;
    }
  }
  return true;
}

// A picture that can't be read is reported and comes back as an empty image, so the caller goes on
// and its own size checks fail too instead of the program crashing.
sheet::Image Decode(const std::string& path) {
  auto img = sheet::DecodeJPEG(ReadFile(path));
  EXPECT_TRUE(img) << path;
  return img ? *img : sheet::Image{};
}

TEST(TrickplayTest, PublishesTheSheetOfA95SecondClip) {
  Farm f;
  std::string log = f.FFmpegWrapper();
  std::string src = f.Source(Media::Clip95(), "film.mkv");
  json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), {{"detect_crop", false}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& res = done["result"];
  // The tile keeps the 16:9 shape: 160 * 180 / 320 = 90. At the default 10 s interval, 95 s give 9
  // full intervals and a half one, hence 10 frames.
  EXPECT_EQ(
      res["sprite"],
      (json{{"width", 160}, {"height", 90}, {"columns", 10}, {"count", 10}, {"interval_s", 10}}));
  EXPECT_EQ(res["crop"], nullptr);
  EXPECT_EQ(res["crop_detected"], false);
  ASSERT_EQ(res["files"].size(), 1u);
  EXPECT_EQ(res["files"][0]["role"], "trickplay");
  EXPECT_EQ(res["files"][0]["rel"], "trickplay.jpg");
  std::string sheet_path = f.Out("trickplay@1") + "/trickplay.jpg";
  EXPECT_GT(res["files"][0]["bytes"].get<int64_t>(), 0);
  auto img = Decode(sheet_path);
  // Ten tiles fill exactly one row of ten columns: 10 * 160 = 1600 wide and one tile high.
  EXPECT_EQ(img.width, 1600);
  EXPECT_EQ(img.height, 90);
  // Frames come from the middle of their intervals: 5, 15 and so on. The tenth would fall at 95 s,
  // the very end of the clip, and is taken at 94 s instead.
  EXPECT_EQ(GrabTimes(log), (std::vector<double>{5, 15, 25, 35, 45, 55, 65, 75, 85, 94}));
  // Progress went to the coordinator, ending with the last frame.
  auto progress = f.fc.With("/tasks/s1/progress");
  // Fatal on purpose: back() on an empty vector would be undefined behaviour.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(
      json::parse(progress.back().body),
      (json{{"stage", "grabbing"}, {"done", 10}, {"total", 10}, {"detail", "Frame 10 of 10"}}));
}

// The stored probe the coordinator hands with a claim stands for the file while it keeps its size
// and modification time; the video's end, once found, is not looked for again.
TEST(TrickplayTest, TakesTheStoredProbeWhileTheFileIsUnchanged) {
  Farm f;
  std::string src = f.Source(Media::Clip95(), "film.mkv");
  // The real probe is the base of the stored copy, so that the length changed below is the sole
  // difference from the truth.
  auto probed = ProbeMedia(base::Context::Background(), "ffprobe", src);
  ASSERT_TRUE(probed) << probed.error().Message();
  // The stored copy says 40 s: a sheet of 4 frames shows it was used.
  json info = *probed;
  info["duration_s"] = 40.0;
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // The modification time is handed over in whole seconds, so a change within the same second
  // would not show here.
  const json stored = {{"size", st.st_size}, {"mtime", st.st_mtim.tv_sec}, {"media_info", info}};
  // Returns the stored copy with one member replaced, which lets each case spoil exactly one
  // thing.
  auto with = [&](const char* key, json v) {
    json j = stored;
    j[key] = std::move(v);
    return j;
  };
  std::string runs = f.FFprobeCounter();
  struct Case {
    std::string name;
    json handed;
    int frames;
    int runs;
  };
  // The cases share one Farm and their order counts. The first runs ffprobe twice, for the streams
  // and for the video's end. The runner then knows the end, so the second case needs no run and
  // the last three need just the probe. Moving another case to the front would change its count.
  const Case cases[] = {
      {"none handed: the probe and the video's end", nullptr, 10, 2},
      {"unchanged file: nothing to run", stored, 4, 0},
      {"other modification time: the probe", with("mtime", st.st_mtim.tv_sec + 1), 10, 1},
      {"other size: the probe", with("size", st.st_size + 1), 10, 1},
      {"unreadable copy: the probe", with("media_info", "streams"), 10, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from zero runs; the counter's file comes back with the first run, so a
    // missing file is read as no runs below.
    fs::remove(runs);
    std::string id = "t" + std::to_string(++n);
    client::Job job = f.Step("trickplay", src, f.Out("trickplay@" + std::to_string(n)),
                             {{"detect_crop", false}}, id);
    job.probe = c.handed;
    json done = f.Run(job);
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["result"]["sprite"]["count"], c.frames);
    std::string lines = fs::exists(runs) ? ReadFile(runs) : "";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.runs);
  }
}

TEST(TrickplayTest, FailedGrabsLeaveBlackTilesUpToAQuarter) {
  struct Case {
    std::string name;
    // Times as they stand behind "-ss", with three decimals: the frame at 30 s is "30.000".
    std::vector<std::string> fail_at;
    bool success;
    // Indexes of the tiles expected to be black. Frame i sits at 12 * i + 6 s, so the failures at
    // 30 and 42 s are tiles 2 and 3.
    std::vector<int> black;
  };
  // interval 12 s over 95 s: frames at 6, 18, 30, 42, 54, 66, 78 and 90 s.
  const Case cases[] = {
      {"two of eight", {"30.000", "42.000"}, true, {2, 3}},
      {"three of eight", {"30.000", "42.000", "54.000"}, false, {}},
      // An early frame that fails at its time is taken from the very first frame.
      {"early frame falls back to the start", {"6.000"}, true, {}},
  };
  // Two failures of eight are exactly a quarter and still give a sheet; three of eight are 37.5 %
  // and fail the whole step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper(c.fail_at);
    std::string src = f.Source(Media::Clip95(), "film.mkv");
    json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"),
                             {{"detect_crop", false}, {"interval_s", 12}}));
    ASSERT_EQ(done["success"], c.success) << done.dump();
    // A failed step must name the count and one of the causes, and must leave no output folder
    // behind that could pass for a finished sheet.
    if (!c.success) {
      std::string err = done["error"];
      EXPECT_TRUE(err.starts_with("trickplay: 3 of 8 frames failed: frame at ")) << err;
      EXPECT_NE(err.find("forced failure"), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(f.Out("trickplay@1")));
      continue;
    }
    auto img = Decode(f.Out("trickplay@1") + "/trickplay.jpg");
    // The sheet is cut with the layout the step itself reported, so this also checks that the
    // reported sprite fits the picture.
    auto tiles = sheet::Tiles(img, done["result"]["sprite"].get<sheet::Sprite>());
    ASSERT_EQ(tiles.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      bool want = std::find(c.black.begin(), c.black.end(), i) != c.black.end();
      EXPECT_EQ(Black(tiles[static_cast<size_t>(i)]), want) << "tile " << i;
    }
    // The expected list of black tiles is empty in this case, so tile 0 must show a picture as
    // well: the fallback grab has to succeed, not just run.
    if (c.fail_at == std::vector<std::string>{"6.000"}) {
      EXPECT_EQ(GrabTimes(log).front(), 0);  // the grab without "-ss"
    }
  }
}

TEST(TrickplayTest, LetterboxIsFoundOrTaken) {
  TempDir d;
  std::string boxed = d / "boxed.mkv";
  // The 136 lines of picture are placed 22 lines down in a frame of 180, which leaves equal bars:
  // 22 + 136 + 22 = 180.
  Make(boxed, {"-f", "lavfi", "-i", "testsrc2=s=320x136:r=4:d=12", "-vf", "pad=320:180:0:22",
               "-c:v", "libx264", "-preset", "ultrafast"});
  struct Case {
    std::string name;
    json params;
    json crop;
    bool detected;
  };
  const Case cases[] = {
      {"detected", json::object(), {{"w", 320}, {"h", 136}, {"x", 0}, {"y", 22}}, true},
      {"given",
       {{"crop", {{"w", 300}, {"h", 120}, {"x", 10}, {"y", 30}}}},
       {{"w", 300}, {"h", 120}, {"x", 10}, {"y", 30}},
       false},
  };
  // The expected tile heights follow from the kept area at 160 wide: 160 * 136 / 320 = 68 for the
  // detected one and 160 * 120 / 300 = 64 for the given one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string src = f.Source(boxed, "boxed.mkv");
    json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), c.params));
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["result"]["crop"], c.crop);
    EXPECT_EQ(done["result"]["crop_detected"], c.detected);
    // The filter's name in the log is the sign of a detection run. A crop given in the params must
    // be taken as it is, without one.
    bool ran_cropdetect = ReadFile(log).find("cropdetect") != std::string::npos;
    EXPECT_EQ(ran_cropdetect, c.detected);
    // The tiles keep the picture's shape: 160 wide, the height of the kept area.
    EXPECT_EQ(done["result"]["sprite"]["height"], c.detected ? 68 : 64);
  }
}

// The letterbox answer the coordinator hands with a claim (carried over from a rule's source)
// stands for the file while it keeps its size, modification time and frame size: no cropdetect
// runs, and the result names the answer as found, so that it can be carried on again.
TEST(TrickplayTest, AHandedLetterboxIsTakenWithoutDetecting) {
  TempDir d;
  std::string boxed = d / "boxed.mkv";
  Make(boxed, {"-f", "lavfi", "-i", "testsrc2=s=320x136:r=4:d=12", "-vf", "pad=320:180:0:22",
               "-c:v", "libx264", "-preset", "ultrafast"});
  const json detected = {{"w", 320}, {"h", 136}, {"x", 0}, {"y", 22}};
  // Deliberately not what a detection finds (140 lines at 20 instead of 136 at 22), so the crop in
  // the result tells which of the two was used.
  const json handed_crop = {{"w", 320}, {"h", 140}, {"x", 0}, {"y", 20}};
  struct Case {
    std::string name;
    json letterbox;
    // Seconds added to the file's real modification time in what the coordinator hands over; 1
    // makes the answer belong to an older or newer file.
    int64_t mtime_shift = 0;
    json want_crop;
    bool detects;
  };
  // A handed answer with a null crop means "looked, and there are no bars" and is used, while a
  // missing answer leads to a detection. The area of 20 lines at y = 170 would end at 190, below
  // the frame's 180 lines, so it is turned down and the film is looked at.
  const Case cases[] = {
      {"handed bars",
       {{"crop", handed_crop}, {"width", 320}, {"height", 180}},
       0,
       handed_crop,
       false},
      {"handed no bars", {{"crop", nullptr}, {"width", 320}, {"height", 180}}, 0, nullptr, false},
      {"the file changed since",
       {{"crop", handed_crop}, {"width", 320}, {"height", 180}},
       1,
       detected,
       true},
      {"an answer of another frame size",
       {{"crop", handed_crop}, {"width", 640}, {"height", 360}},
       0,
       detected,
       true},
      {"not a picture area of the frame",
       {{"crop", {{"w", 320}, {"h", 20}, {"x", 0}, {"y", 170}}}, {"width", 320}, {"height", 180}},
       0,
       detected,
       true},
      {"none handed", nullptr, 0, detected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string src = f.Source(boxed, "boxed.mkv");
    struct stat st {};
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    client::Job job = f.Step("trickplay", src, f.Out("trickplay@1"), json::object());
    // No media_info is handed here, so the letterbox has to be accepted on size and modification
    // time without a stored probe beside it.
    job.probe = {{"size", st.st_size}, {"mtime", st.st_mtim.tv_sec + c.mtime_shift}};
    // With no answer the member is left out altogether, which is different from an answer whose
    // crop is null.
    if (!c.letterbox.is_null()) job.probe["letterbox"] = c.letterbox;
    json done = f.Run(job);
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["result"]["crop"], c.want_crop);
    // True in each case, also for a handed answer and for one without bars: it tells that the crop
    // comes from looking at the film and not from the params.
    EXPECT_EQ(done["result"]["crop_detected"], true);
    EXPECT_EQ(done["result"]["crop_frame"], (json{{"width", 320}, {"height", 180}}));
    EXPECT_EQ(done["result"]["crop_version"], ::salverin::media::crop::kVersion);
    EXPECT_EQ(ReadFile(log).find("cropdetect") != std::string::npos, c.detects);
  }
}

// The sheets and clips of one file look for its letterbox once: the steps after the first take
// its answer while the file is unchanged.
TEST(TrickplayTest, TheLetterboxIsLookedForOncePerFile) {
  TempDir d;
  std::string boxed = d / "boxed.mkv";
  Make(boxed, {"-f", "lavfi", "-i", "testsrc2=s=320x136:r=4:d=12", "-vf", "pad=320:180:0:22",
               "-c:v", "libx264", "-preset", "ultrafast"});
  // Both steps must run on the same Farm, because the answer is remembered by its runner and a new
  // one would detect again.
  Farm f;
  std::string log = f.FFmpegWrapper();
  std::string src = f.Source(boxed, "boxed.mkv");
  const json crop = {{"w", 320}, {"h", 136}, {"x", 0}, {"y", 22}};
  json sheet = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), json::object(), "t1"));
  ASSERT_EQ(sheet["success"], true) << sheet.dump();
  json cards = f.Run(f.Step("chapter.cards", src, f.Out("chapter.cards@1"), json::object(), "c1"));
  ASSERT_EQ(cards["success"], true) << cards.dump();
  EXPECT_EQ(sheet["result"]["crop"], crop);
  EXPECT_EQ(cards["result"]["crop"], crop);
  EXPECT_EQ(cards["result"]["crop_detected"], true);
  // The runs of cropdetect: the six windows of this short film are read in one.
  auto detections = [&] {
    std::istringstream in(ReadFile(log));
    int n = 0;
    // The comparison adds 0 or 1, so a line that names the filter several times still counts as
    // one run.
    for (std::string line; std::getline(in, line);) n += line.find("cropdetect") != line.npos;
    return n;
  };
  EXPECT_EQ(detections(), 1);
  // A changed file is looked at again.
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // Sets access and modification time alike. Moving them by whole seconds matters, as handed times
  // are compared in seconds and the fraction is set to 0.
  struct timeval later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimes(src.c_str(), later), 0);
  sheet = f.Run(f.Step("trickplay", src, f.Out("trickplay@2"), json::object(), "t2"));
  ASSERT_EQ(sheet["success"], true) << sheet.dump();
  EXPECT_EQ(detections(), 2);
}

// A film with one keyframe (as a long group of pictures makes a short film): its sheet spans
// the whole film, not the first second before its last keyframe.
TEST(TrickplayTest, AFilmWithOneKeyframeIsGrabbedToItsEnd) {
  TempDir d;
  std::string one = d / "one.mkv";
  // 30 s at 10 frames a second are 300 frames, fewer than the 1000 allowed between keyframes, so
  // no second keyframe falls due.
  Make(one, {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=30", "-c:v", "libx264", "-preset",
             "ultrafast", "-g", "1000"});
  Farm f;
  std::string log = f.FFmpegWrapper();
  std::string src = f.Source(one, "one.mkv");
  json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), {{"detect_crop", false}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  std::vector<double> grabs = GrabTimes(log);
  ASSERT_FALSE(grabs.empty());
  // At the default interval of 10 s the frames of a 30 s film belong near 5, 15 and 25 s. A bound
  // of 20 accepts small shifts of the last one but not a sheet that stops early.
  EXPECT_GT(grabs.back(), 20) << "the last grab";
}

TEST(TrickplayTest, RefusesBeforeGrabbing) {
  struct Case {
    std::string name;
    json params;
    std::string error;
  };
  // The first case passes the limit by its area: 38400 * 2160 is about 82.9 million pixels. The
  // other two are refused for the parameter alone, whatever the film is.
  const Case cases[] = {
      // 10 tiles of 3840 x 2160 fit in width but pass 64 million pixels.
      {"too many pixels",
       {{"width", 3840}, {"detect_crop", false}},
       "trickplay: params: a sheet of 10 tiles of 3840x2160 would be 38400x2160 pixels"},
      {"folder in the name", {{"name", "../x.jpg"}}, "name must be a plain file name"},
      {"interval below a second", {{"interval_s", 0.5}}, "interval_s must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string src = f.Source(Media::Clip95(), "film.mkv");
    json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), c.params));
    EXPECT_EQ(done["success"], false);
    EXPECT_NE(done["error"].get<std::string>().find(c.error), std::string::npos) << done["error"];
    // The wrapper creates its log with the first run, so a missing file proves that the refusal
    // came before any ffmpeg work.
    EXPECT_FALSE(fs::exists(log)) << "ffmpeg ran";
    EXPECT_FALSE(fs::exists(f.Out("trickplay@1")));
  }
}

TEST(CheckSheetSizeTest, Limits) {
  struct Case {
    int w, h, columns, count;
    bool ok;
  };
  // The width counts the columns really filled and the height counts the rows, rounded up. 720
  // tiles in 30 columns make 24 rows: 24 * 90 = 2160. With 29 tiles the 30 columns are not full,
  // so 29 * 2200 = 63800 still fits. JPEG stores each side in 16 bits, so 65520 passes and 65610
  // does not. 1002 high gives 8000 x 8016, about 64.1 million pixels.
  const Case cases[] = {
      {160, 90, 30, 720, true},     // two hours at 10 s: 4800 x 2160
      {100, 90, 1, 728, true},      // 65520 high
      {100, 90, 1, 729, false},     // 65610 high
      {2200, 10, 30, 29, true},     // 63800 wide
      {2200, 10, 30, 30, false},    // 66000 wide
      {1000, 1000, 8, 64, true},    // 8000 x 8000: 64 million pixels
      {1000, 1002, 8, 64, false},   // just over
      {640, 360, 30, 8400, false},  // 19200 x 100800
  };
  for (const Case& c : cases) {
    auto st = CheckSheetSize("trickplay", c.w, c.h, c.columns, c.count);
    EXPECT_EQ(st.has_value(), c.ok) << c.w << "x" << c.h << " x" << c.count;
    // A refusal has to carry the invalid-params error, so that callers can tell it from a failed
    // run.
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), catalogue::ErrInvalidParams));
    }
  }
}

TEST(HoldTest, AFreshPlaybackMarkerHoldsGrabsUntilItGoesStale) {
  Farm f;
  std::string marker = f.d / "playing";
  ASSERT_TRUE(::salverin::media::playback::Publish(marker, 1));
  // Has to be set before the thread starts, so that the step meets the marker at its first check.
  f.runner->playback_signal = marker;
  std::string src = f.Source(Media::Clip95(), "film.mkv");
  // Run blocks while the grabs are held, so it needs its own thread. A jthread joins when it is
  // destroyed, so a fatal check below can leave the test without ending the program; declared
  // after the Farm, it also finishes before the Farm goes away.
  std::jthread step([&] {
    f.Run(f.Step("trickplay", src, f.Out("trickplay@1"),
                 {{"detect_crop", false}, {"interval_s", 30}}));
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  // Waits until the runner reports a held step. The 30 s limit only ends the waiting; the check
  // after the loop is what fails when nothing was held.
  while (f.runner->Held().hardware < 1 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(
        ::salverin::media::playback::Publish(marker, 1));  // kept fresh until the step waits
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(f.runner->Held().hardware, 1);
  // Held means unfinished: the coordinator must not have been told of any completion yet.
  EXPECT_TRUE(f.fc.With("/complete").empty());
  // A marker last written a minute ago is stale.
  struct timeval old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimes(marker.c_str(), old), 0);
  // Returns once Run has ended, after which the completion can be read from the coordinator's
  // records without a race.
  step.join();
  json done = json::parse(f.fc.With("/complete").at(0).body);
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(f.runner->Held().hardware, 0);
  auto logs = f.Logs();
  auto held = std::find(logs.begin(), logs.end(),
                        "a viewer is watching on this host or the client is paused; frame grabs "
                        "held");
  auto resumed = std::find(logs.begin(), logs.end(), "frame grabs resumed");
  EXPECT_NE(held, logs.end());
  EXPECT_NE(resumed, logs.end());
  // Iterators into the same vector compare by position, so this checks that the hold was logged
  // before the resumption.
  EXPECT_LT(held, resumed);
}

TEST(HoldTest, PausedClientsAreMatchedExactly) {
  Farm f;
  f.runner->SetPausedClients({"Phone", "rules"});
  struct Case {
    std::string source;
    bool held;
  };
  // The match is on the whole name and case counts: "Phone" is held and "phone" is not. A job
  // without a source is not held either.
  const Case cases[] = {{"Phone", true}, {"phone", false}, {"", false}, {"tv", false}};
  for (const Case& c : cases) {
    // No paths are needed, since the job is never run; building its environment is enough to ask
    // whether it would be held.
    client::Job j = f.Step("trickplay", "", "", nullptr);
    j.source = c.source;
    EXPECT_EQ(EnvFor(*f.runner, j).held(), c.held) << c.source;
  }
}

TEST(TrickplayTest, HDRSourceIsToneMapped) {
  TempDir d;
  std::string hdr = d / "hdr.mkv";
  // Encodes in 10 bits with BT.2020 colours and the SMPTE 2084 curve, named both to x265 and to
  // ffmpeg, so that the probe reports the film as HDR.
  Make(hdr, {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=3", "-pix_fmt", "yuv420p10le", "-c:v",
             "libx265", "-preset", "ultrafast", "-x265-params",
             "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
             "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  Farm f;
  std::string log = f.FFmpegWrapper();
  std::string src = f.Source(hdr, "hdr.mkv");
  json done = f.Run(f.Step("trickplay", src, f.Out("trickplay@1"), {{"detect_crop", false}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  // A film of 3 s is shorter than one interval and still gets one frame.
  EXPECT_EQ(done["result"]["sprite"]["count"], 1);
  std::string grabs = ReadFile(log);
  // The order of the filters matters. The picture is first shrunk to 320, twice the tile's width,
  // so the costly float steps work on few pixels. Tone mapping needs linear light, so the curve is
  // undone before it and BT.709 applied after it; the last scale makes the 160 wide tile.
  EXPECT_NE(grabs.find(
                "scale=320:-2,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                "tonemap=tonemap=mobius:desat=0,zscale=t=bt709,format=gbrp16le,zscale=m=bt709:r=tv,"
                "scale=160:-2:flags=bilinear,format=yuvj420p"),
            std::string::npos)
      << grabs;
  EXPECT_EQ(Decode(f.Out("trickplay@1") + "/trickplay.jpg").width, 160);
}

// A 1600 s clip of keyframes, one a second, with the chapters given in ffmetadata form.
std::string ChapterClip(const TempDir& d, const std::vector<std::pair<int, int>>& chapters) {
  // ffmpeg knows a metadata file by this first line, so the chapters have to be appended after it.
  std::string meta = ";FFMETADATA1\n";
  for (auto [start, end] : chapters) {
    // With a time base of 1/1 the numbers are whole seconds. The blanks around the title are there
    // to be trimmed: " Part 600 " is expected as "Part 600".
    meta += "[CHAPTER]\nTIMEBASE=1/1\nSTART=" + std::to_string(start) +
            "\nEND=" + std::to_string(end) + "\ntitle= Part " + std::to_string(start) + " \n";
  }
  WriteFile(d / "meta.txt", meta);
  // Named after the number of chapters, so clips with different counts can share a folder; a
  // second clip with the same count would replace the first.
  std::string out = d / ("chapters" + std::to_string(chapters.size()) + ".mkv");
  // The metadata file is the second input, number 1, which is why both map options name 1. One
  // frame a second with "-g 1" makes each frame a keyframe, so any second can be reached directly.
  Make(out,
       {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=1:d=1600", "-i", d / "meta.txt", "-map_metadata",
        "1", "-map_chapters", "1", "-c:v", "libx264", "-preset", "ultrafast", "-g", "1"});
  return out;
}

TEST(ChapterCardsTest, OwnOrGeneratedChapters) {
  TempDir d;
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> chapters;
    json want;
  };
  // The expected fallback is five equal parts without titles: 1600 / 5 = 320 s each, the last one
  // from 1280 to 1600.
  json generated = json::array();
  for (int i = 0; i < 5; ++i) {
    generated.push_back({{"start_s", i * 320}, {"end_s", (i + 1) * 320}, {"generated", true}});
  }
  // Two chapters that cover 1400 of the 1600 s are kept as they are. A single chapter over the
  // whole film is not used and gives way to the generated ones.
  const Case cases[] = {
      {"two covering chapters",
       {{0, 600}, {600, 1400}},
       {{{"start_s", 0}, {"end_s", 600}, {"title", "Part 0"}},
        {{"start_s", 600}, {"end_s", 1400}, {"title", "Part 600"}}}},
      {"a single chapter", {{0, 1600}}, generated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string src = f.Source(ChapterClip(d, c.chapters), "film.mkv");
    json done =
        f.Run(f.Step("chapter.cards", src, f.Out("chapter.cards@1"), {{"detect_crop", false}}));
    ASSERT_EQ(done["success"], true) << done.dump();
    const json& res = done["result"];
    EXPECT_EQ(res["chapters"], c.want);
    // The cards lie in one row with as many columns as cards, so the two chapters make a sheet 640
    // wide and the five generated ones 1600.
    size_t n = c.want.size();
    EXPECT_EQ(res["cards"], (json{{"width", 320}, {"height", 180}, {"columns", n}, {"count", n}}));
    EXPECT_EQ(res["files"][0]["role"], "chapter-cards");
    auto img = Decode(f.Out("chapter.cards@1") + "/chapters.jpg");
    EXPECT_EQ(img.width, static_cast<int>(320 * n));
    // Cards sit 5 s into their chapters.
    std::vector<double> want_times;
    // For the generated chapters this gives 5, 325, 645, 965 and 1285 s.
    for (const auto& ch : c.want) want_times.push_back(ch["start_s"].get<double>() + 5);
    EXPECT_EQ(GrabTimes(log), want_times);
  }
}

// A file's probe, chapter cards and trick-play sheet in a row: ffprobe runs once for the streams
// and chapters and once for the video's end; a file changed since then is read afresh.
TEST(ChapterCardsTest, ReadsNothingTheStepsBeforeHadRead) {
  Farm f;
  std::string meta = f.d / "chapters.txt";
  WriteFile(meta,
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=40000\ntitle=Opening\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=40000\nEND=95000\ntitle=Finale\n");
  std::string src = f.media + "/chaptered.mkv";
  // Copies the streams of the shared clip without encoding and takes the chapters from the second
  // input. Writing straight into the media folder is enough, as the steps read the film from
  // there.
  Make(src, {"-i", Media::Clip95(), "-i", meta, "-map", "0", "-map_chapters", "1", "-c", "copy"});
  std::string runs = f.FFprobeCounter();
  // Reading also resets: each call returns the runs since the call before, so one call more or
  // less shifts the counts that follow.
  auto count = [&] {
    std::string lines = fs::exists(runs) ? ReadFile(runs) : "";
    fs::remove(runs);
    return std::count(lines.begin(), lines.end(), '\n');
  };
  json probe = f.Run(f.Step("probe", src, "", nullptr, "p"));
  ASSERT_EQ(probe["success"], true) << probe.dump();
  EXPECT_EQ(count(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // The probe's chapters are left out of the stored copy, yet the cards below must know them
  // without another run for them; the runner has to remember them from the probe step.
  const json stored = {{"size", st.st_size},
                       {"mtime", st.st_mtim.tv_sec},
                       {"media_info", probe["result"]["media_info"]}};
  const json want = {{{"start_s", 0}, {"end_s", 40}, {"title", "Opening"}},
                     {{"start_s", 40}, {"end_s", 95}, {"title", "Finale"}}};

  client::Job cards =
      f.Step("chapter.cards", src, f.Out("chapter.cards@1"), {{"detect_crop", false}}, "c1");
  cards.probe = stored;
  json done = f.Run(cards);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["result"]["chapters"], want);
  EXPECT_EQ(count(), 1);  // the video's end

  // Needs no run at all: the streams come from the stored copy and the video's end was found by
  // the cards step on the same runner.
  client::Job sheet =
      f.Step("trickplay", src, f.Out("trickplay@1"), {{"detect_crop", false}}, "t1");
  sheet.probe = stored;
  done = f.Run(sheet);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["result"]["sprite"]["count"], 10);
  EXPECT_EQ(count(), 0);

  // A later modification time: the chapters, the probe and the end are read again.
  struct timeval later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(::utimes(src.c_str(), later), 0);
  // The job still carries the old stored copy, which no longer matches the file's time. A new id
  // and folder keep this run apart from the first.
  cards.id = "c2";
  cards.dst_path = f.Out("chapter.cards@2");
  done = f.Run(cards);
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["result"]["chapters"], want);
  EXPECT_EQ(count(), 3);
}

TEST(ChapterCardsTest, NoLengthAndNoChaptersPublishesAnEmptyFolder) {
  Farm f;
  // The content is no film and need not be one, since the replaced functions below answer for it.
  std::string src = f.media + "/film.mkv";
  WriteFile(src, "x");
  SheetEnv env = EnvFor(*f.runner, f.Step("chapter.cards", src, "", nullptr));
  env.ffprobe = "false";  // the playable end cannot be found
  // Describes one video stream and sets no length; together with the failing ffprobe this leaves
  // the step with no end to divide into chapters.
  env.probe = [](const base::Context&, const std::string&, const std::string&) {
    ::salverin::media::probe::MediaInfo info;
    info.streams.push_back({.index = 0, .kind = "video", .width = 160, .height = 90});
    return base::Result<::salverin::media::probe::MediaInfo>(info);
  };
  // An empty list is a successful answer, so the step has to go on and not report an error.
  env.chapters = [](const base::Context&, const std::string&, const std::string&) {
    return base::Result<std::vector<catalogue::Chapter>>(std::vector<catalogue::Chapter>{});
  };
  auto res = ChapterCards(base::Context::Background(), src, f.Out("chapter.cards@1"),
                          {{"detect_crop", false}}, env);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, (json{{"cards", nullptr},
                        {"chapters", nullptr},
                        {"crop", nullptr},
                        {"crop_detected", false},
                        {"files", json::array()}}));
  // The folder is published even with nothing in it, so an outcome without cards still differs
  // from a step that failed.
  EXPECT_TRUE(fs::is_directory(f.Out("chapter.cards@1")));
  EXPECT_TRUE(fs::is_empty(f.Out("chapter.cards@1")));
}

// Derived media's ffmpeg runs leave the CPU to encodes: they run at a raised niceness, and so
// does what they start.
TEST(SheetEnvTest, RunsAtTheNicenessOfDerivedMedia) {
  SheetEnv env;
  // Field 19 of /proc/<pid>/stat is the niceness. The outer shell prints its own first, 0.3 s
  // after its start, then a second shell prints its own; its command is in single quotes, so $$
  // there is the inner shell's pid.
  auto cmd = ::salverin::media::ffexec::Command(
      base::Context::Background(), "/bin/sh",
      {"-c", "sleep 0.3; cut -d' ' -f19 /proc/$$/stat; sh -c 'cut -d\" \" -f19 /proc/$$/stat'"});
  std::string out;
  auto st = env.Run(base::Context::Background(), *cmd, &out);
  ASSERT_TRUE(st) << st.error().Message();
  std::istringstream lines(out);
  // Below the lowest niceness of -20, so a number missing from the output leaves -100 in place and
  // fails the checks.
  int own = -100, child = -100;
  lines >> own >> child;
  // At least and not exactly, since a test program that already runs at a raised niceness may end
  // up higher.
  EXPECT_GE(own, kDerivedNice) << out;
  EXPECT_GE(child, kDerivedNice) << out;
}

TEST(ParseChaptersTest, Listings) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<catalogue::Chapter> want;
  };
  // Times arrive as text. One that is no number counts as 0, a missing title becomes an empty one,
  // and an object without the chapters member is an empty list, not an error.
  const Case cases[] = {
      {"times and titles",
       R"({"chapters":[{"start_time":"0.000000","end_time":"600.5","tags":{"title":"One"}},)"
       R"({"start_time":"600.5","end_time":"1400.000000"}]})",
       {{0, 600.5, "One"}, {600.5, 1400, ""}}},
      {"unreadable start",
       R"({"chapters":[{"start_time":"N/A","end_time":"9.5"}]})",
       {{0, 9.5, ""}}},
      {"none", R"({"chapters":[]})", {}},
      {"no member", "{}", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseChapters(c.output);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto bad = ParseChapters("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse chapters: "));
}

TEST(OwnChaptersTest, DropsEmptyAndRounds) {
  // A chapter must end after it starts, so the first two go. Times are rounded to milliseconds,
  // 0.12345 to 0.123 and 9.9996 to 10, and blanks and line breaks around the title are cut.
  auto got = OwnChapters({{10, 5, "backwards"}, {7, 7, "empty"}, {0.12345, 9.9996, "  Intro \n"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (sheet::Chapter{.start_s = 0.123, .end_s = 10, .title = "Intro"}));
}

TEST(ProbeStepTest, MediaInfoAndAnEmptyChapterList) {
  Farm f;
  std::string src = f.Source(Media::Clip95(), "film.mkv");
  json done = f.Run(f.Step("probe", src, "", nullptr));
  ASSERT_EQ(done["success"], true) << done.dump();
  // An empty array and not null: the file was read and has no chapters.
  EXPECT_EQ(done["result"]["chapters"], json::array());
  const json& info = done["result"]["media_info"];
  EXPECT_EQ(info["container"], "matroska");
  EXPECT_NEAR(info["duration_s"].get<double>(), 95, 0.5);
  EXPECT_EQ(info["streams"][0]["width"], 320);

  json missing = f.Run(f.Step("probe", f.media + "/none.mkv", "", nullptr, "s2"));
  EXPECT_EQ(missing["success"], false);
  // A missing source is the file's matter, in the words the coordinator keeps off the worker.
  const std::string why = missing["error"];
  // Just the beginning is compared, up to the bracket that opens the probe's own message, whose
  // wording may differ.
  EXPECT_TRUE(
      why.starts_with("open source: " + f.media + "/none.mkv: No such file or directory (probe: "))
      << why;
}

TEST(ProbeStepTest, StreamsAndChaptersFromOneRun) {
  Farm f;
  std::string meta = f.d / "chapters.txt";
  WriteFile(meta,
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=40000\ntitle=Opening\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=40000\nEND=95000\ntitle=Finale\n");
  std::string src = f.media + "/chaptered.mkv";
  Make(src, {"-i", Media::Clip95(), "-i", meta, "-map", "0", "-map_chapters", "1", "-c", "copy"});
  // ffprobe behind a stand-in that counts its runs: each start costs more than the reading.
  std::string runs = f.d / "ffprobe.log";
  std::string script = f.d / "ffprobe.sh";
  // Adds a line per start, then exec replaces the shell with the real ffprobe, so output and exit
  // status reach the step unchanged. The quoted "$@" keeps arguments with blanks whole.
  WriteFile(script, "#!/bin/sh\necho run >> '" + runs + "'\nexec ffprobe \"$@\"\n");
  // A freshly written file can't be executed; this adds the owner's right to run it.
  fs::permissions(script, fs::perms::owner_all);
  f.runner->ffprobe_bin = script;

  json done = f.Run(f.Step("probe", src, "", nullptr));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& chapters = done["result"]["chapters"];
  ASSERT_EQ(chapters.size(), 2u) << chapters.dump();
  EXPECT_EQ(chapters[1]["title"], "Finale");
  EXPECT_NEAR(chapters[1]["start_s"].get<double>(), 40, 0.01);
  EXPECT_EQ(done["result"]["media_info"]["streams"][0]["width"], 320);
  EXPECT_EQ(ReadFile(runs), "run\n");
}

TEST(FrameStillTest, WritesTheStillOrNothing) {
  struct Case {
    std::string name;
    json params;
    std::string error;  // empty: succeeds
    int width = 0;
    std::string file = "still.jpg";
  };
  // A width of 0 means the source's own, 320 here. The ending is accepted in capitals too. A time
  // past the end can't be known from the params, so that case fails only after ffmpeg has run.
  const Case cases[] = {
      {"first frame at the source width", {{"at_s", 0}, {"width", 0}}, "", 320},
      {"scaled and named",
       {{"at_s", 12.5}, {"width", 96}, {"name", "at12.JPG"}},
       "",
       96,
       "at12.JPG"},
      {"no time", {{"width", 96}}, "invalid params: frame.still@1 needs \"at_s\""},
      {"bad name", {{"at_s", 1}, {"name", "x.png"}}, "name must end in .jpg"},
      {"past the end", {{"at_s", 500}}, "frame.still: ffmpeg wrote no picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string src = f.Source(Media::Clip95(), "film.mkv");
    std::string dst = f.media + "/stills";
    json done = f.Run(f.Step("frame.still", src, dst, c.params));
    if (!c.error.empty()) {
      EXPECT_EQ(done["success"], false);
      EXPECT_NE(done["error"].get<std::string>().find(c.error), std::string::npos) << done["error"];
      EXPECT_TRUE(!fs::exists(dst) || fs::is_empty(dst)) << "a file was left";
      // Wrong params must be refused before ffmpeg starts. The case past the end is left out,
      // since there the run itself shows that no picture exists.
      if (c.error.starts_with("invalid") || c.error.starts_with("name")) {
        EXPECT_FALSE(fs::exists(log)) << "ffmpeg ran";
      }
      continue;
    }
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["result"], (json{{"files", {{{"role", "still"}, {"rel", c.file}}}}}));
    EXPECT_EQ(Decode(dst + "/" + c.file).width, c.width);
    EXPECT_FALSE(fs::exists(dst + "/" + c.file + ".part"));
    // A still at 0 s is read from the start without seeking, and any later time has to pass "-ss".
    bool seeks = ReadFile(log).find(" -ss ") != std::string::npos;
    EXPECT_EQ(seeks, c.params["at_s"].get<double>() > 0);
  }
}

TEST(CropDetectTest, Answers) {
  TempDir d;
  std::string boxed = d / "boxed.mkv";
  Make(boxed, {"-f", "lavfi", "-i", "testsrc2=s=320x136:r=4:d=12", "-vf", "pad=320:180:0:22",
               "-c:v", "libx264", "-preset", "ultrafast"});
  Farm f;
  std::string src = f.Source(boxed, "boxed.mkv");
  json done = f.Run(f.Step("crop.detect", src, "", json::object()));
  ASSERT_EQ(done["success"], true) << done.dump();
  // The whole object is compared, so an added or dropped member fails the test as well. The frame
  // size goes with the crop because the crop means nothing for a frame of another size.
  EXPECT_EQ(done["result"], (json{{"crop", {{"w", 320}, {"h", 136}, {"x", 0}, {"y", 22}}},
                                  {"detected", true},
                                  {"width", 320},
                                  {"height", 180},
                                  {"crop_version", 3}}));

  // One of the two sizes alone can't describe a frame, so it is refused instead of being completed
  // from the film.
  json half = f.Run(f.Step("crop.detect", src, "", {{"width", 320}}, "s2"));
  EXPECT_EQ(half["success"], false);
  EXPECT_NE(half["error"].get<std::string>().find("width and height go together"),
            std::string::npos)
      << half["error"];
}

TEST(SourceHealthTest, GapsAndAudioOnly) {
  TempDir d;
  // 5 s at 10 frames a second give 50 video packets; "-bf 0" leaves out B-frames, so packets are
  // stored in the order they are shown.
  Make(d / "a.ts", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=5", "-c:v", "libx264", "-preset",
                    "ultrafast", "-bf", "0"});
  // The same picture with its timestamps moved 30 s later, so joined to the first part it leaves
  // about 25 s without video.
  Make(d / "b.ts", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=5", "-c:v", "libx264", "-preset",
                    "ultrafast", "-bf", "0", "-output_ts_offset", "30"});
  Make(d / "tone.ts", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "mp2"});
  Farm f;
  // MPEG transport streams can be joined by appending the bytes, which keeps both sets of
  // timestamps as they are.
  WriteFile(f.media + "/joined.ts", ReadFile(d / "a.ts") + ReadFile(d / "b.ts"));
  json done = f.Run(f.Step("source.health", f.media + "/joined.ts", "", nullptr));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& res = done["result"];
  // Both parts have to be counted, 50 + 50, so the jump in time must not end the reading.
  EXPECT_EQ(res["packets"], 100);
  EXPECT_GE(res["gaps"].get<int>(), 1);
  // The first gap opens where the first part ends, about 5 s in; the tolerance allows for the
  // length of a frame and small offsets.
  EXPECT_NEAR(res["first_s"].get<double>(), 5, 0.5);

  std::string tone = f.Source(d / "tone.ts", "tone.ts");
  // A file with sound alone is an error, not a healthy film with 0 packets and no gaps.
  json audio = f.Run(f.Step("source.health", tone, "", nullptr, "s2"));
  EXPECT_EQ(audio["success"], false);
  std::string err = audio["error"];
  EXPECT_TRUE(err.starts_with("source.health: ")) << err;
  EXPECT_NE(err.find("no video packets with timestamps"), std::string::npos) << err;
}

}  // namespace
}  // namespace salverin::worker::steps

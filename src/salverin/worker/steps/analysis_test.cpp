/*
 * Runs the analysis steps against media generated with ffmpeg and compares their JSON answers and
 * the files they leave behind. Most tests build a Farm, hand it a step with source, destination
 * and parameters, and read success, result or error from the answer; a few call the steps'
 * functions directly. Generated media lives in one folder shared by the whole program, so a film
 * is encoded once and reused under its name. Where a failure must happen on cue, a shell script
 * takes the place of ffmpeg or tesseract, and it has to be set on the runner before the step runs.
 */
#include "salverin/worker/steps/analysis.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "media/frames/frames.h"
#include "media/ocr/testing.h"
#include "media/sheet/sheet.h"
#include "media/testfilms/kept.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/testing.h"

namespace salverin::worker::steps {
namespace {

namespace sheet = ::salverin::media::sheet;
using testing::Farm;
using testing::Make;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Media made once for the whole program and removed at its end.
class Clips : public ::testing::Environment {
 public:
  // dir_ is empty until SetUp has run, so a call from a static initializer would name a file at
  // the root of the file system.
  static std::string Path(std::string_view name) { return dir_ + "/" + std::string(name); }

  // Made on first use with the ffmpeg arguments given.
  static std::string Get(const std::string& name, const std::vector<std::string>& args) {
    // Held through the encoding as well as the lookup, so a second caller waits for the finished
    // file instead of finding a half-written one.
    std::lock_guard lock(mu_);
    std::string path = Path(name);
    // The name alone decides whether the file is made: the arguments are ignored once it exists.
    // Two callers may share a name only if they pass the same arguments, and a helper with a
    // parameter that changes the media must work it into the name.
    if (!fs::exists(path)) {
      std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
      all.insert(all.end(), args.begin(), args.end());
      // The output path goes in apart from the arguments, which is why no caller's list ends with
      // a file name. A failure is recorded against the running test, but the path is still
      // returned, so the test goes on with a file that may not exist.
      auto made = ::salverin::media::testfilms::RunKept(base::Context::Background(), all, path);
      EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    }
    return path;
  }

  void SetUp() override {
    // mkdtemp writes the unique suffix into the template itself, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/analysis-media-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  // Static because Path and Get are called without the environment object, which GoogleTest holds.
  static inline std::string dir_;
  static inline std::mutex mu_;
};

// The initializer registers the environment before main runs the tests, and GoogleTest takes
// ownership of the object and deletes it. The variable exists just to make that call happen.
[[maybe_unused]] auto* const kClips = ::testing::AddGlobalTestEnvironment(new Clips);

// Noise audio of the given length as 8 kHz 8-bit PCM (cheap to make and to decode).
std::string NoiseAudio(const std::string& name, int seconds) {
  // The fixed seed gives the same noise on each run. Since the name is the cache key, callers put
  // the length into it, as in noise600.mkv for 600 seconds.
  return Clips::Get(
      name, {"-f", "lavfi", "-i", fmt::format("anoisesrc=d={}:r=8000:seed=7:colour=pink", seconds),
             "-c:a", "pcm_u8"});
}

// ---- fingerprints ----

TEST(AudioFingerprintTest, WindowsOfTheOpeningAndTheEnding) {
  struct Case {
    std::string name;
    std::string src;
    json head;  // from_s, length_s; null for none
    json tail;
    std::string skipped;
  };
  // With 2400 s the head takes 0 to 720 and the tail the last 360, from 2400 - 360 = 2040. With
  // 600 s the head is cut to the file's length and already covers it, so no tail is expected. A
  // file without audio is a success that names its reason.
  std::vector<Case> cases = {
      {"40 minutes", NoiseAudio("noise2400.mkv", 2400), json{0, 720}, json{2040, 360}, ""},
      {"10 minutes", NoiseAudio("noise600.mkv", 600), json{0, 600}, nullptr, ""},
      {"video only",
       Clips::Get("silent.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=2:d=20", "-c:v",
                                 "libx264", "-preset", "ultrafast"}),
       nullptr, nullptr, "no audio stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string dst = f.Out("audio.fingerprint@1");
    json done = f.Run(f.Step("audio.fingerprint", f.Source(c.src, "ep.mkv"), dst, json::object()));
    ASSERT_EQ(done["success"], true) << done.dump();
    const json& res = done["result"];
    if (!c.skipped.empty()) {
      EXPECT_EQ(res["skipped"], c.skipped);
      EXPECT_EQ(res["files"], json::array());
      EXPECT_FALSE(res.contains("audio_index"));
      continue;
    }
    std::vector<std::string> rels;
    for (const auto& file : res["files"]) rels.push_back(file["rel"]);
    // The order matters as well as the names: the head is listed before the tail.
    std::vector<std::string> want = {"head.fp"};
    if (!c.tail.is_null()) want.push_back("tail.fp");
    EXPECT_EQ(rels, want);
    for (const auto& [key, expect] : {std::pair{"head", c.head}, std::pair{"tail", c.tail}}) {
      if (expect.is_null()) {
        // res is const, so operator[] may not be used on a missing key. The step has to write an
        // explicit null for a window it did not make.
        EXPECT_EQ(res[key], nullptr) << key;
        continue;
      }
      EXPECT_EQ(res[key]["from_s"], expect[0]) << key;
      EXPECT_EQ(res[key]["length_s"], expect[1]) << key;
      std::string data = ReadFile(dst + "/" + key + ".fp");
      // Each value takes 4 raw bytes with no header, so the size alone gives the count. The 720 s
      // head should hold about 720 * 8.06 = 5803 values, give or take 72, in some 23 kB.
      EXPECT_EQ(data.size() % 4, 0u) << key;
      EXPECT_EQ(res[key]["count"].get<size_t>(), data.size() / 4) << key;
      // About 8 values a second of audio.
      EXPECT_NEAR(res[key]["count"].get<double>(), expect[1].get<double>() * 8.06,
                  expect[1].get<double>() * 0.1)
          << key;
    }
  }
}

TEST(AudioFingerprintTest, ShortOutputOfFFmpeg) {
  struct Case {
    int bytes;
    std::string error;  // empty: succeeds
    size_t file_bytes;
  };
  // 10 bytes hold two whole values and 2 stray bytes, which are cut off, leaving 8 bytes in the
  // file. 7 bytes hold one whole value and 3 stray bytes, and that already counts as empty.
  for (const auto& c :
       std::vector<Case>{{7, "audio.fingerprint: fingerprint is empty", 0}, {10, "", 8}}) {
    SCOPED_TRACE(c.bytes);
    Farm f;
    std::string script = f.d / "ffmpeg.sh";
    // The script ignores its arguments and writes zeros to standard output, so the length of what
    // the step reads is exact whatever command line it builds.
    WriteFile(script, fmt::format("#!/bin/sh\nhead -c {} /dev/zero\n", c.bytes));
    fs::permissions(script, fs::perms::owner_all);
    f.runner->ffmpeg_bin = script;
    std::string dst = f.Out("audio.fingerprint@1");
    // A tail_s of 0 turns the ending window off, so head.fp is the one print made from the
    // script's output. The source is still a real file with an audio stream, as the step needs one
    // to fingerprint.
    json done =
        f.Run(f.Step("audio.fingerprint", f.Source(NoiseAudio("noise600.mkv", 600), "a.mkv"), dst,
                     {{"tail_s", 0}}));
    if (!c.error.empty()) {
      EXPECT_EQ(done["success"], false);
      EXPECT_EQ(done["error"], c.error);
      continue;
    }
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["result"]["head"]["count"], 2);
    EXPECT_EQ(ReadFile(dst + "/head.fp").size(), c.file_bytes);
  }
}

// A tune of its own for each seed: three semitones out of three octaves every eighth of a second,
// drawn from a hash of the note's number and the seed.
std::string Melody(int seconds, int seed) {
  // floor(t*8) numbers the notes, and the scaled sine scatters them over 0 to 35 semitones above
  // 110 Hz: semitone 12 gives 220 Hz, semitone 35 about 831 Hz. With seed * 3 + voice, seed 1 uses
  // the numbers 3 to 5 and seed 2 uses 6 to 8, so no two seeds share a voice.
  auto note = [&](int voice) {
    return fmt::format(
        "sin(2*PI*t*110*pow(2,mod(floor(abs(sin(floor(t*8)*12.9898+{}*78.233))*43758.5453),36)/"
        "12))",
        seed * 3 + voice);
  };
  // Three voices at 0.25 peak at 0.75 together, which leaves headroom below clipping. The single
  // quotes keep ffmpeg's filter parser from taking the commas inside pow and mod as separators
  // between filters.
  return fmt::format("aevalsrc=exprs='0.25*{}+0.25*{}+0.25*{}':s=11025:d={}", note(0), note(1),
                     note(2), seconds);
}

// Three episodes whose 30 s intro (the same seeded noise under the same tune) starts at different
// offsets, between melodies of their own.
TEST(IntroMatchTest, FindsTheSharedIntro) {
  Farm f;
  // An episode is off seconds of its own tune, the 30 s intro, then 150 - off seconds of another
  // tune, so each lasts 180 s whatever its offset. The second one, for example, has its intro from
  // 40 to 70 s.
  const std::vector<int> offsets = {12, 40, 75};
  std::vector<std::string> prints;
  for (size_t k = 0; k < offsets.size(); ++k) {
    int off = offsets[k];
    // The seeds are 1 to 3 before the intro, 11 to 13 after it and 99 inside it, so the intro is
    // the one stretch the episodes have in common.
    int seed = static_cast<int>(k) + 1;
    std::string src =
        Clips::Get(fmt::format("episode{}.mkv", k),
                   {"-f",
                    "lavfi",
                    "-i",
                    Melody(off, seed),
                    "-f",
                    "lavfi",
                    "-i",
                    "anoisesrc=d=30:r=11025:seed=99:a=0.2",
                    "-f",
                    "lavfi",
                    "-i",
                    Melody(30, 99),
                    "-f",
                    "lavfi",
                    "-i",
                    Melody(150 - off, seed + 10),
                    "-filter_complex",
                    "[1][2]amix=inputs=2:normalize=0[intro];[0][intro][3]concat=n=3:v=0:a=1",
                    "-c:a",
                    "pcm_s16le"});
    // The prints go under the store, because intro.match accepts only paths inside its roots. The
    // digit k gives each episode a folder of its own; without it a later print would replace an
    // earlier one.
    std::string dst = f.store + fmt::format("/ab/cd/abcdef1{}/v1/audio.fingerprint@1", k);
    json done = f.Run(f.Step("audio.fingerprint", f.Source(src, fmt::format("e{}.mkv", k)), dst,
                             {{"tail_s", 0}}, fmt::format("fp{}", k)));
    ASSERT_EQ(done["success"], true) << done.dump();
    prints.push_back(dst + "/head.fp");
  }
  json episodes = json::array();
  for (size_t k = 0; k < prints.size(); ++k) {
    episodes.push_back(
        {{"id", fmt::format("e{}", k)}, {"path", prints[k]}, {"from_s", 0}, {"duration_s", 180}});
  }
  // The 30 s intro lies well inside the allowed 15 to 120 s, so neither bound decides the outcome.
  json params = {{"kind", "intro"}, {"min_s", 15}, {"max_s", 120}, {"episodes", episodes}};
  // Source and destination are empty because this step takes its input files from the parameters
  // and gives its answer in the result alone.
  json done = f.Run(f.Step("intro.match", "", "", params, "m1"));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& found = done["result"]["markers"];
  ASSERT_EQ(found.size(), 3u) << done.dump();
  for (size_t k = 0; k < offsets.size(); ++k) {
    EXPECT_EQ(found[k]["id"], fmt::format("e{}", k));
    // Markers come back in the order of the episodes. The start must be right to a second, while
    // the end is only held to the minimum length: for the offset 40, a start from 39 to 41 and an
    // end after 55.
    EXPECT_NEAR(found[k]["start_s"].get<double>(), offsets[k], 1.0) << k;
    EXPECT_GT(found[k]["end_s"].get<double>(), offsets[k] + 15) << k;
  }

  // Only one fingerprint can be read: nothing to compare.
  json lonely = params;
  // These folders lie inside the store but were never made. A print that cannot be read drops its
  // episode instead of failing the step, and with one left out of three there is nothing to
  // compare.
  lonely["episodes"][1]["path"] = f.store + "/ab/cd/abcdef18/v1/audio.fingerprint@1/head.fp";
  lonely["episodes"][2]["path"] = f.store + "/ab/cd/abcdef19/v1/audio.fingerprint@1/head.fp";
  done = f.Run(f.Step("intro.match", "", "", lonely, "m2"));
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["result"], (json{{"markers", json::array()},
                                  {"skipped", "fewer than two episodes have a fingerprint"}}));

  // A path outside the roots is refused before anything is read.
  json outside = params;
  // The stray file is a real, readable fingerprint under the same folder layout, so its place
  // outside the roots is the one thing the step can object to.
  std::string stray = f.d / "elsewhere/ab/cd/abcdef11/v1/audio.fingerprint@1/head.fp";
  WriteFile(stray, ReadFile(prints[0]));
  outside["episodes"][2]["path"] = stray;
  done = f.Run(f.Step("intro.match", "", "", outside, "m3"));
  EXPECT_EQ(done["success"], false) << done.dump();
  EXPECT_TRUE(done["error"].get<std::string>().starts_with("intro.match: episodes[2].path"))
      << done.dump();
}

TEST(IntroMatchTest, ScanLimitCapsTheRead) {
  // 60 s of scan keeps 483 values: a 30 s intro late in the file is out of reach.
  Farm f;
  // The shared seed 99 noise starts at 100 s, around value 806, far beyond the 483 values that 60
  // s of scan keeps.
  std::string late =
      Clips::Get("late.mkv", {"-f", "lavfi", "-i", "anoisesrc=d=100:r=11025:seed=5", "-f", "lavfi",
                              "-i", "anoisesrc=d=30:r=11025:seed=99", "-filter_complex",
                              "[0][1]concat=n=2:v=0:a=1", "-c:a", "pcm_s16le"});
  json episodes = json::array();
  for (int k = 0; k < 2; ++k) {
    std::string dst = f.store + fmt::format("/ab/cd/abcdef2{}/v1/audio.fingerprint@1", k);
    json done = f.Run(f.Step("audio.fingerprint", f.Source(late, fmt::format("l{}.mkv", k)), dst,
                             {{"tail_s", 0}}, fmt::format("fp{}", k)));
    ASSERT_EQ(done["success"], true) << done.dump();
    // from_s and duration_s are left out here, unlike in the test above, so the step has to manage
    // without them.
    episodes.push_back({{"id", fmt::format("l{}", k)}, {"path", dst + "/head.fp"}});
  }
  // The same file twice matches from the start; with the cap, only within the first minute.
  json done = f.Run(f.Step("intro.match", "", "",
                           {{"kind", "intro"},
                            {"min_s", 15},
                            {"max_s", 120},
                            {"max_scan_s", 60},
                            {"episodes", episodes}},
                           "m1"));
  ASSERT_EQ(done["success"], true) << done.dump();
  for (const auto& m : done["result"]["markers"]) {
    // One value spans about 0.124 s, so the extra half second lets a marker end some four values
    // past the cap.
    EXPECT_LE(m["end_s"].get<double>(), 60.5) << done.dump();
  }
}

// ---- credits in a trick-play sheet ----

// A sheet of 100 tiles of 32 x 18, ten a row; from tile 70 on, dark tiles with thin lines of text.
std::string CreditsSheet(const std::string& path) {
  constexpr int kW = 32, kH = 18, kCols = 10, kCount = 100;
  const int width = kW * kCols;
  const int height = kH * (kCount / kCols);
  // Filling with 255 sets the fourth byte of every pixel for good, as the loops below write only
  // the first three.
  auto pixels =
      std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 4, 255);
  for (int i = 0; i < kCount; ++i) {
    // Tiles run left to right, then down: tile 73 is column 3 of row 7, so its corner is at x 96,
    // y 126.
    int x0 = (i % kCols) * kW, y0 = (i / kCols) * kH;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = pixels->data() + (static_cast<size_t>(y0 + y) * width + x0 + x) * 4;
        if (i >= 70) {
          // Ink falls on two rows in runs of three pixels, 5 to 7, 10 to 12 and so on up to 25 to
          // 27. That is 30 of a tile's 576 pixels, about 5 percent, so the tile stays dark overall
          // while still showing lines.
          bool ink = (y == 5 || y == 11) && x > 3 && x < 28 && x % 5 < 3;
          p[0] = p[1] = p[2] = ink ? 235 : 4;
        } else {
          // The gradients stay within a byte: the first channel ends at 60 + 5 * 31 = 215 and the
          // second at 200 - 6 * 17 = 98. The third depends on the tile's number, so neighbouring
          // tiles differ.
          p[0] = static_cast<uint8_t>(60 + 5 * x);
          p[1] = static_cast<uint8_t>(200 - 6 * y);
          p[2] = static_cast<uint8_t>((i * 37) % 200);
        }
      }
    }
  }
  sheet::Image img{.width = width, .height = height, .channels = 4, .stride = width * 4};
  img.pixels = pixels;
  auto jpeg = sheet::EncodeJPEG(img);
  EXPECT_TRUE(jpeg);
  // If encoding failed, an empty file is written, so the step still finds its source and the
  // expectation above reports the cause.
  WriteFile(path, jpeg ? *jpeg : "");
  return path;
}

TEST(CreditsVisualTest, FindsTheDarkTextTilesAtTheEnd) {
  Farm f;
  std::string src = CreditsSheet(f.media + "/trickplay.jpg");
  json sprite = {
      {"width", 32}, {"height", 18}, {"columns", 10}, {"count", 100}, {"interval_s", 10}};
  // 100 tiles 10 s apart span exactly the 1000 s of the duration, so tile and time agree from end
  // to end.
  json done = f.Run(f.Step("credits.visual", src, "", {{"sprite", sprite}, {"duration_s", 1000}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& credits = done["result"]["credits"];
  ASSERT_TRUE(credits.is_object()) << done.dump();
  // Tile 70 stands for 70 * 10 = 700 s, and 15 s allows an error of one and a half tiles. The end
  // must reach at least 990 s, the time of the last tile.
  EXPECT_NEAR(credits["start_s"].get<double>(), 700, 15) << done.dump();
  EXPECT_GE(credits["end_s"].get<double>(), 990) << done.dump();

  // A sheet of fewer tiles than times scans the tiles there are: no credits in the first 70.
  sprite["count"] = 70;
  // The picture is unchanged and still shows the dark tiles. Only the count keeps the step from
  // looking at them, although 1000 s at 10 s would call for 100 tiles.
  done = f.Run(f.Step("credits.visual", src, "", {{"sprite", sprite}, {"duration_s", 1000}}, "s2"));
  ASSERT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["result"]["credits"], nullptr);
}

// ---- subtitles ----

std::string SubtitledFile() {
  static std::once_flag once;
  // Clips::Get makes just the final film, so its two subtitle inputs are written here first. The
  // once flag keeps a later call from rewriting them.
  std::call_once(once, [] {
    WriteFile(Clips::Path("a.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\n"
              "World\n\n");
    WriteFile(Clips::Path("b.ass"),
              "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, "
              "Fontsize\nStyle: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, "
              "Text\nDialogue: 0,0:00:01.00,0:00:02.00,Default,One\nDialogue: "
              "0,0:00:02.50,0:00:03.00,Default,Two\nDialogue: 0,0:00:04.00,0:00:05.00,Default,"
              "Three\n");
  });
  // 0 video, 1 audio, 2 SRT (eng), 3 ASS (en).
  return Clips::Get("subs.mkv", {"-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=s=64x36:r=5:d=8",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=d=8",
                                 "-i",
                                 Clips::Path("a.srt"),
                                 "-i",
                                 Clips::Path("b.ass"),
                                 "-map",
                                 "0",
                                 "-map",
                                 "1",
                                 "-map",
                                 "2",
                                 "-map",
                                 "3",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-c:a",
                                 "aac",
                                 "-c:s:0",
                                 "srt",
                                 "-c:s:1",
                                 "ass",
                                 "-metadata:s:s:0",
                                 "language=eng",
                                 "-metadata:s:s:1",
                                 "language=en"});
}

TEST(SubtitleExtractTest, TextStreamsInOneRead) {
  struct Case {
    std::string name;
    json params;
    std::vector<int> indexes;
  };
  // The numbers are stream indexes in the whole file, not among the subtitles. Languages are
  // compared with the tag as written, so "en" picks stream 3 and leaves the "eng" one. Track 1
  // exists but is audio, so nothing is left to extract, which is a success with a reason.
  std::vector<Case> cases = {
      {"all", json::object(), {2, 3}},
      {"en, not eng", {{"languages", {"en"}}}, {3}},
      {"a track that is audio", {{"tracks", {1}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string log = f.FFmpegWrapper();
    std::string dst = f.Out("subtitle.extract@1");
    json done =
        f.Run(f.Step("subtitle.extract", f.Source(SubtitledFile(), "film.mkv"), dst, c.params));
    ASSERT_EQ(done["success"], true) << done.dump();
    const json& res = done["result"];
    std::vector<int> got;
    for (const auto& t : res["tracks"]) got.push_back(t["index"]);
    EXPECT_EQ(got, c.indexes);
    if (c.indexes.empty()) {
      EXPECT_EQ(res["skipped"], "no text subtitle streams");
      EXPECT_EQ(res["files"], json::array());
      continue;
    }
    ASSERT_EQ(res["files"].size(), c.indexes.size());
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      const json& t = res["tracks"][i];
      std::string name = fmt::format("s{}.srt", c.indexes[i]);
      EXPECT_EQ(res["files"][i]["rel"], name);
      EXPECT_EQ(res["files"][i]["role"], "subtitle");
      std::string text = ReadFile(dst + "/" + name);
      EXPECT_EQ(t["bytes"].get<size_t>(), text.size());
      // Stream 2 comes from the SRT file with two cues, stream 3 from the ASS file with three
      // dialogue lines. Both are written as SRT, so cues are counted the same way.
      EXPECT_EQ(t["cues"], c.indexes[i] == 3 ? 3 : 2) << text;
    }
    // One ffmpeg process wrote every stream.
    std::string calls = ReadFile(log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  }
}

// Whether any process has the text in its command line.
bool Running(const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadFile((e.path() / "cmdline").string());
    // /proc separates a command line's arguments with null bytes. Turning them into spaces lets
    // the text match across arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos && cmdline.find("ffmpeg") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(SubtitleExtractTest, ASourceThatGoesSilentStops) {
  Farm f;
  std::string fifo = f.media + "/stuck.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // 2000 bytes fit in a pipe's buffer, so the writer's single write does not block even if ffmpeg
  // reads slowly.
  std::string head = ReadFile(SubtitledFile()).substr(0, 2000);
  // The writer sends the start of a file and then nothing, keeping the pipe open.
  std::atomic<bool> finished{false};
  // Opening a pipe for writing blocks until somebody opens it for reading, so this needs a thread
  // of its own. Closing it early would give ffmpeg an end of file, which is a normal end and not a
  // stall.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, head.data(), head.size());
    while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
  });
  ::salverin::media::probe::MediaInfo info;
  // The stream list is made up by hand because probing the pipe would use up the bytes meant for
  // the read. One text subtitle is enough to make the step start reading.
  info.duration_s = 8;
  info.streams.push_back({.index = 0, .kind = "video", .codec = "h264"});
  info.streams.push_back({.index = 2, .kind = "subtitle", .codec = "subrip"});
  // Built directly instead of through a runner, so the stall limit can be 1 s; left at 0 it would
  // mean 10 minutes.
  SubtitleEnv env{.ffmpeg = "ffmpeg",
                  .ffprobe = "ffprobe",
                  .probe = [&](const base::Context&, const std::string&,
                               const std::string&) -> base::Result<decltype(info)> { return info; },
                  .scratch = f.d / "scratch",
                  .worker_id = "w1",
                  .stall_limit = std::chrono::seconds(1)};
  auto res = SubtitleExtract(base::Context::Background(), fifo, f.Out("subtitle.extract@1"),
                             json::object(), env);
  // Must come before the join, since the writer holds the pipe open until it sees this flag.
  finished = true;
  // Unblocks a writer still waiting for ffmpeg to open the pipe.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // The read end stays open until the writer is done. If it were closed first, a writer only now
  // getting to its write would have no reader and receive SIGPIPE, which by default ends the whole
  // test program.
  writer.join();
  if (fd >= 0) ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "subtitle.extract: nothing moved for 1s");
  // The message carries the step's name and the limit, yet the sentinel is still found beneath
  // them, so callers can tell a stall from other errors without comparing text.
  EXPECT_TRUE(base::Is(res.error(), ErrNothingMoved));
  // The step must not return while its ffmpeg lives on. The pipe's path in the command line
  // identifies that process.
  EXPECT_FALSE(Running(fifo));
}

TEST(SRTStatsTest, CountsCueLines) {
  TempDir d;
  // The last line has no line feed and still counts.
  std::string text = "1\n00:00:01,000 --> 00:00:02,000\nx\n\n2\n00:00:03,000 --> 00:00:04,000";
  WriteFile(d / "a.srt", text);
  auto st = ReadSRTStats(d / "a.srt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->cues, 2);
  EXPECT_EQ(st->bytes, static_cast<int64_t>(text.size()));
  // A missing file is an error and not a count of zero cues.
  EXPECT_FALSE(ReadSRTStats(d / "none.srt"));
}

// A film with a DVD subtitle track of three cues, each a picture of its word.
std::string PictureSubtitled() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace t = ::salverin::media::ocr::testing;
    std::vector<t::Cue> cues;
    const std::vector<std::string> words = {"HELLO WORLD", "WHOLE HERO", "LOWER WHEEL"};
    for (size_t i = 0; i < words.size(); ++i) {
      std::string spu = t::EncodeSPU(t::DrawText(words[i], 4), 80, 380, 88);
      // The starts are 1000, 3000 and 5000. The cast is needed because i is unsigned, and braces
      // refuse a narrowing conversion to a signed field.
      cues.push_back({static_cast<int64_t>(1000 + 2000 * i), 1000, spu});
    }
    WriteFile(Clips::Path("vobsub.mks"), t::VobSubMatroska(cues));
  });
  // Copying the subtitle stream keeps it as pictures, which is what the OCR step takes. The maps
  // put it at index 2, after video and audio, and the "ger" tag is what the step falls back on
  // when no language is given.
  return Clips::Get("dvdsub.mkv", {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=s=64x36:r=5:d=8",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=d=8",
                                   "-i",
                                   Clips::Path("vobsub.mks"),
                                   "-map",
                                   "0",
                                   "-map",
                                   "1",
                                   "-map",
                                   "2",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-c:a",
                                   "aac",
                                   "-c:s",
                                   "copy",
                                   "-metadata:s:s:0",
                                   "language=ger"});
}

TEST(SubtitleOCRTest, ReadsThePictures) {
  Farm f;
  // The real program is used here, so the words below are truly recognised. Without a tesseract
  // the step refuses the job.
  f.runner->tesseract_bin = "tesseract";
  std::string dst = f.Out("subtitle.ocr@1");
  // The language given wins over the stream's own "ger" tag, and "en" is turned into "eng", the
  // name tesseract has for it.
  json done = f.Run(f.Step("subtitle.ocr", f.Source(PictureSubtitled(), "film.mkv"), dst,
                           {{"index", 2}, {"language", "en"}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  const json& res = done["result"];
  EXPECT_EQ(res["codec"], "dvd_subtitle");
  EXPECT_EQ(res["tesseract_language"], "eng");
  EXPECT_EQ(res["cues"], 3);
  ASSERT_EQ(res["files"].size(), 1u) << res.dump();
  EXPECT_EQ(res["files"][0]["role"], "subtitle");
  EXPECT_EQ(res["files"][0]["rel"], "s2.srt");
  // Case is levelled because recognition may mix up capitals and small letters. The line feeds
  // around the words below still demand that each cue is one complete line with nothing added.
  std::string text = base::text::ToUpperASCII(ReadFile(dst + "/s2.srt"));
  for (const char* word : {"\nHELLO WORLD\n", "\nWHOLE HERO\n", "\nLOWER WHEEL\n"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  }
  // The track copied out of the film stays in the destination, although files lists the SRT alone.
  EXPECT_TRUE(fs::exists(dst + "/track.mks"));
}

TEST(SubtitleOCRTest, Refusals) {
  struct Case {
    std::string name;
    std::string tesseract;  // the program's listing of languages; empty: no tesseract
    json params;
    std::string error;
  };
  // The film holds video at 0, audio at 1, pictures tagged "ger" at 2 and SRT text at 3. The first
  // case gives no language, so the tag is used and fails against a listing of just "eng". The text
  // case has "deu" installed too, so the refusal is about the stream's kind and not the language.
  std::vector<Case> cases = {
      {"the stream's own tag without its data",
       "eng",
       {{"index", 2}},
       "subtitle.ocr: no OCR language data for \"ger\" on this worker"},
      {"a text stream",
       "eng\ndeu",
       {{"index", 3}},
       "subtitle.ocr: stream 3 is subrip, not an image-based subtitle"},
      {"an audio stream", "eng", {{"index", 1}}, "subtitle.ocr: stream 1 is not a subtitle stream"},
      {"no tesseract", "", {{"index", 2}}, "subtitle.ocr: this worker has no tesseract"},
  };
  // Called for that effect alone: when this test runs by itself, nothing else has written the file
  // yet.
  SubtitledFile();  // writes a.srt
  std::string film =
      Clips::Get("dvdsub-srt.mkv", {"-i", PictureSubtitled(), "-i", Clips::Path("a.srt"), "-map",
                                    "0", "-map", "1", "-c", "copy", "-c:s:1", "srt"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    if (!c.tesseract.empty()) {
      std::string script = f.d / "tesseract.sh";
      std::string listing = c.tesseract;
      // The listing becomes the word list of a shell loop, so "eng\ndeu" turns into "for l in eng
      // deu" and is printed again with one language to a line.
      std::replace(listing.begin(), listing.end(), '\n', ' ');
      WriteFile(script, "#!/bin/sh\necho 'List of available languages (2):'\nfor l in " + listing +
                            "; do echo $l; done\n");
      fs::permissions(script, fs::perms::owner_all);
      f.runner->tesseract_bin = script;
    }
    json done = f.Run(
        f.Step("subtitle.ocr", f.Source(film, "film.mkv"), f.Out("subtitle.ocr@1"), c.params));
    EXPECT_EQ(done["success"], false);
    EXPECT_EQ(done["error"], c.error);
  }
}

// ---- preview clips ----

std::string Film(int seconds) {
  // A key frame every 10 frames at 5 a second means one every 2 s, so seeking to a moment decodes
  // little. The 300 s film serves several tests and is encoded once.
  return Clips::Get(
      fmt::format("film{}.mkv", seconds),
      {"-f", "lavfi", "-i", fmt::format("testsrc2=s=320x180:r=5:d={}", seconds), "-f", "lavfi",
       "-i", fmt::format("sine=f=440:r=8000:d={}", seconds), "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "10", "-c:a", "pcm_s16le", "-shortest"});
}

// The width, height and duration of a video file.
std::tuple<int, int, double> Shape(const std::string& path) {
  auto info = ProbeMedia(base::Context::Background(), "ffprobe", path);
  EXPECT_TRUE(info) << path;
  if (!info) return {0, 0, 0};
  // v points into info, so it must not be used after info is gone. It is null for a file without
  // video, which then gives a size of 0 x 0.
  const auto* v = ::salverin::media::probe::FirstVideo(&*info);
  return {v ? v->width : 0, v ? v->height : 0, info->duration_s};
}

TEST(PreviewClipTest, RendersTheBestMoment) {
  struct Case {
    std::string name;
    std::string src;
    json params;
    std::string skipped;
    std::vector<std::string> files;
    int width = 0, height = 0;
  };
  // Widths follow the source's 16:9 shape: 540 lines give 960 and 144 give 256. The clip itself
  // may be larger than the source, as 540 lines from a 180 line film show; the spotlight copy may
  // not.
  std::vector<Case> cases = {
      // 88 s: a container of 89.9 s at 5 frames a second lasts the whole 90 s.
      {"too short",
       Clips::Get("film88.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=88", "-c:v",
                                 "libx264", "-preset", "ultrafast"}),
       {{"detect_crop", false}},
       "the file is too short for a preview",
       {}},
      {"defaults with sound",
       Film(300),
       {{"audio", true}, {"detect_crop", false}},
       "",
       {"clip.mp4"},
       960,
       540},
      {"a spotlight copy",
       Film(300),
       {{"height", 144}, {"spotlight_height", 1080}, {"candidates", 3}, {"detect_crop", false}},
       "",
       {"clip.mp4", "clip.spot.mp4"},
       256,
       144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Farm f;
    std::string dst = f.Out("preview.clip@1");
    json done = f.Run(f.Step("preview.clip", f.Source(c.src, "film.mkv"), dst, c.params));
    ASSERT_EQ(done["success"], true) << done.dump();
    const json& res = done["result"];
    if (!c.skipped.empty()) {
      EXPECT_EQ(res["skipped"], c.skipped);
      EXPECT_EQ(res["clips"], json::array());
      continue;
    }
    EXPECT_FALSE(res.contains("skipped")) << res.dump();
    std::vector<std::string> names;
    for (const auto& file : res["files"]) names.push_back(file["rel"]);
    EXPECT_EQ(names, c.files);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dst)) left.push_back(e.path().filename());
    // A directory is read in no fixed order, so the names are sorted before comparing. The
    // expected lists must therefore be in sorted order too.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.files);  // no samples or temporary files
    ASSERT_EQ(res["clips"].size(), 1u);
    const json& moment = res["clips"][0];
    EXPECT_EQ(moment["duration_s"], 4);
    // The crop key has to be there even though these cases turn crop detection off.
    EXPECT_TRUE(moment.contains("crop") && moment.contains("score") && moment.contains("start_s"));
    auto [w, h, d] = Shape(dst + "/clip.mp4");
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_NEAR(d, 4, 0.5);
    if (c.files.size() > 1) {
      // The source's 180 lines bound the spotlight copy.
      EXPECT_EQ(res["spotlight_height"], 180);
      auto [sw, sh, sd] = Shape(dst + "/clip.spot.mp4");
      EXPECT_EQ(sh, 180);
      EXPECT_EQ(sw, 320);
    } else {
      // Without a spotlight copy the height is given as 0 and not left out.
      EXPECT_EQ(res["spotlight_height"], 0);
    }
  }
}

// ffmpeg behind a script: the first `fail` frame samples fail (a folder per failure is made
// atomically, so concurrent samples count right); everything else runs.
std::string FailingSamples(Farm& f, int fail) {
  // Calls with rawvideo in their arguments are the frame samples. With a fail of 2, the first call
  // makes fail.1 and fails, the second finds it, makes fail.2 and fails, and the third finds both
  // and runs ffmpeg. The folders belong to one Farm, so the count starts afresh with each.
  std::string script = f.d / "ffmpeg.sh";
  WriteFile(script, fmt::format("#!/bin/sh\n"
                                "case \"$*\" in *rawvideo*)\n"
                                "  i=0\n"
                                "  while [ $i -lt {} ]; do\n"
                                "    i=$((i+1))\n"
                                "    if mkdir '{}/fail.'$i 2>/dev/null; then\n"
                                "      echo 'forced failure' >&2; exit 1\n"
                                "    fi\n"
                                "  done;;\n"
                                "esac\n"
                                "exec ffmpeg \"$@\"\n",
                                fail, f.d / ""));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(PreviewClipTest, FailedSamplesUpToHalf) {
  // The film is sampled at 18 windows. 9 failures are exactly half and still pass; 10 are more
  // than half and fail the step.
  for (int fail : {9, 10}) {
    SCOPED_TRACE(fail);
    Farm f;
    f.runner->ffmpeg_bin = FailingSamples(f, fail);
    json done = f.Run(f.Step("preview.clip", f.Source(Film(300), "film.mkv"),
                             f.Out("preview.clip@1"), {{"detect_crop", false}, {"height", 144}}));
    if (fail == 9) {
      ASSERT_EQ(done["success"], true) << done.dump();
      EXPECT_EQ(done["result"]["files"].size(), 1u);
    } else {
      EXPECT_EQ(done["success"], false);
      EXPECT_TRUE(done["error"].get<std::string>().starts_with(
          "preview.clip: sampling failed for 10 of 18 windows: sample at"))
          << done.dump();
      // ffmpeg's own words must reach the job's error, so whoever reads it sees why a sample
      // failed and not just how many did.
      EXPECT_NE(done["error"].get<std::string>().find("forced failure"), std::string::npos);
    }
  }
}

TEST(PreviewClipTest, FiltersThatCannotTakeTheFramesSkip) {
  Farm f;
  std::string script = f.d / "ffmpeg.sh";
  // Only calls that mention an .mp4 file fail, which are the renders; the samples pass and the
  // step gets as far as the clip. The source is named film.mkv so that it does not match the
  // pattern.
  WriteFile(script,
            "#!/bin/sh\ncase \"$*\" in *.mp4*) echo 'Error reinitializing filters!' >&2; exit 1;; "
            "esac\nexec ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  f.runner->ffmpeg_bin = script;
  std::string dst = f.Out("preview.clip@1");
  json done =
      f.Run(f.Step("preview.clip", f.Source(Film(300), "film.mkv"), dst, {{"detect_crop", false}}));
  ASSERT_EQ(done["success"], true) << done.dump();
  // Frames that no filter takes are a property of the recording, so the job succeeds with a reason
  // and empty lists.
  EXPECT_EQ(done["result"]["skipped"], "the recording is too damaged for a preview");
  EXPECT_EQ(done["result"]["files"], json::array());
  EXPECT_EQ(done["result"]["clips"], json::array());
}

TEST(LimitedBufferTest, OverflowDropsAndMarks) {
  LimitedBuffer b{.limit = 10};
  EXPECT_EQ(b.Write("123456"), 6u);
  // 6 + 5 = 11 bytes would pass the limit of 10, so the whole chunk is dropped, not just its last
  // byte. The return value is still 5, the length offered, so a writer sees no short write.
  EXPECT_EQ(b.Write("7890x"), 5u);
  EXPECT_TRUE(b.over);
  EXPECT_EQ(b.data, "123456");
}

TEST(DecodeDeviceTest, Choices) {
  using Device = ::salverin::media::hwaccel::Device;
  struct Case {
    std::string name;
    std::optional<Device> gpu;
    std::string codec;
    std::string want;
  };
  Device node{.path = "/dev/dri/renderD128", .usable = true, .decoders = {"h264", "hevc"}};
  Device any{.path = "/dev/dri/renderD128", .usable = true};
  Device broken{.path = "/dev/dri/renderD128", .usable = false};
  // Missing knowledge counts in the node's favour: an empty decoder list or an empty codec name
  // still gives its path. A codec absent from a list that has entries rules the node out, and so
  // does being unusable.
  std::vector<Case> cases = {
      {"no node", std::nullopt, "h264", ""},  {"listed codec", node, "h264", node.path},
      {"unlisted codec", node, "av1", ""},    {"no decoder list", any, "av1", any.path},
      {"unknown codec", node, "", node.path}, {"unusable node", broken, "h264", ""},
  };
  for (const auto& c : cases) {
    ClipEnv env{.gpu = c.gpu};
    EXPECT_EQ(DecodeDevice(env, c.codec), c.want) << c.name;
  }
}

}  // namespace
}  // namespace salverin::worker::steps

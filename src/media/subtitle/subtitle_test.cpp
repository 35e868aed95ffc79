/*
 * Checks the sidecar rules, the codec sets and the extraction command, first as plain values and
 * then with a real ffmpeg. The name, codec and argument tests need nothing but the functions
 * themselves. The last test builds a small film whose subtitle text tells which stream it came
 * from, extracts two of its streams in three formats and looks for that text in the outputs. It is
 * skipped where ffmpeg is not installed.
 */
#include "media/subtitle/subtitle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"

namespace salverin::media::subtitle {
namespace {

namespace fs = std::filesystem;

TEST(Sidecar, NamesAndOwners) {
  struct Case {
    std::string video, name;
    // The two answers are expected separately: "Film2.srt" has a subtitle extension and yet does
    // not belong to "Film.mkv".
    bool sidecar_name, owned;
  };
  // Stems decide ownership: "Film.2020.mkv" has the stem "film.2020", which "film.2020.en" extends
  // at a dot, while "film" is shorter than it and fails.
  const Case cases[] = {
      {"/m/Film.mkv", "Film.srt", true, true},
      {"/m/Film.mkv", "Film.SRT", true, true},
      {"/m/Film.mkv", "film.en.srt", true, true},
      {"/m/Film.mkv", "Film.en.forced.ass", true, true},
      {"/m/Film.mkv", "Film.vtt", true, true},
      {"/m/Film.mkv", "Film.ssa", true, true},
      {"/m/Film.mkv", "Film2.srt", true, false},
      {"/m/Film.mkv", "Film-en.srt", true, false},
      {"/m/Film.mkv", "._Film.srt", false, false},
      {"/m/Film.mkv", "Film.sub", false, false},
      {"/m/Film.mkv", "Film.idx", false, false},
      {"/m/Film.mkv", "Film", false, false},
      {"/m/Film.mkv", "Fil.srt", true, false},
      // A video path with a trailing slash is taken by its last element.
      {"/m/Film.mkv/", "Film.en.srt", true, true},
      {"Film.2020.mkv", "Film.2020.en.srt", true, true},
      {"Film.2020.mkv", "Film.srt", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSidecarName(c.name), c.sidecar_name) << c.name;
    EXPECT_EQ(SidecarOf(c.video, c.name), c.owned) << c.video << " " << c.name;
  }
}

TEST(Sidecar, SidecarsOfKeepsOrderAndIsNeverAbsent) {
  std::vector<Sidecar> entries = {{"Film.en.srt", 10, 1}, {"Other.srt", 3, 2}, {"Film.ass", 4, 3}};
  EXPECT_EQ(SidecarsOf("/m/Film.mkv", entries),
            (std::vector<Sidecar>{{"Film.en.srt", 10, 1}, {"Film.ass", 4, 3}}));
  auto none = SidecarsOf("/m/Nothing.mkv", entries);
  EXPECT_TRUE(none.empty());
  // No match must serialise as an empty array, not as null.
  EXPECT_EQ(nlohmann::json(none).dump(), "[]");
  // nlohmann::json sorts object keys, so "mtime" comes first although to_json lists "name" first.
  EXPECT_EQ(nlohmann::json(entries[0]).dump(), R"({"mtime":1,"name":"Film.en.srt","size":10})");
}

TEST(Codecs, Sets) {
  EXPECT_TRUE(IsTextCodec("subrip"));
  EXPECT_TRUE(IsTextCodec("mov_text"));
  EXPECT_FALSE(IsTextCodec("dvd_subtitle"));
  EXPECT_TRUE(IsImageCodec("hdmv_pgs_subtitle"));
  // Fails twice over: the name is a text codec's, and the sets hold lower-case names only.
  EXPECT_FALSE(IsImageCodec("SUBRIP"));
  // A codec in neither set is refused by both functions; not being text does not make it a picture
  // codec.
  EXPECT_FALSE(IsTextCodec("eia_608"));
  EXPECT_FALSE(IsImageCodec("eia_608"));
}

TEST(Extract, BatchArgs) {
  // Two streams of one input: a single "-i", then a complete group of map, codec, format and path
  // for each output. The "file:" before the path comes from ffexec::InputPath.
  auto args = ExtractBatchArgs("/m/-Film.mkv", {2, 5}, {"/t/s2.srt", "/t/s5.srt"}, "srt", "srt");
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-nostdin",
                                            "-protocol_whitelist",
                                            "file",
                                            "-i",
                                            "file:/m/-Film.mkv",
                                            "-map",
                                            "0:2",
                                            "-c:s",
                                            "srt",
                                            "-f",
                                            "srt",
                                            "/t/s2.srt",
                                            "-map",
                                            "0:5",
                                            "-c:s",
                                            "srt",
                                            "-f",
                                            "srt",
                                            "/t/s5.srt"}));
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("subtitle-test") {}
};

void WriteText(const std::string& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before ffmpeg
  // opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

// One read of a file with a video, an audio and four subtitle streams (indexes 2 to 5) writes
// the chosen streams, each to its own output.
TEST(Extract, RealFFmpegWritesEachStreamInOneRead) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-nostdin",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=64x48:rate=5:duration=3",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=duration=3"};
  // Inputs 0 and 1 are the generated picture and tone; the subtitle files become inputs 2 to 5.
  for (int i = 2; i <= 5; ++i) {
    std::string srt = dir.Path() + "/in" + std::to_string(i) + ".srt";
    // Each cue names its own number and lies within the three seconds of the film.
    WriteText(srt,
              "1\n00:00:00,500 --> 00:00:01,500\nline of stream " + std::to_string(i) + "\n\n");
    args.insert(args.end(), {"-i", srt});
  }
  // Mapping the six inputs in order gives every output stream the number of its input, so stream 5
  // of the film holds "line of stream 5".
  for (int i = 0; i < 6; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  std::string input = dir.Path() + "/film.mkv";
  args.insert(args.end(), {"-c:v", "mjpeg", "-c:a", "flac", "-c:s", "srt", input});
  auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
  // When ffmpeg could not be run there is no result to take err_tail from, so the message comes
  // from the error instead.
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());

  struct Case {
    std::string codec, format, ext;
  };
  // Two conversions and one plain copy. The extension differs in each case, which gives every run
  // new output paths, as the command does not overwrite.
  for (const Case& c : {Case{"srt", "srt", ".srt"}, Case{"webvtt", "webvtt", ".vtt"},
                        Case{"copy", "matroska", ".mks"}}) {
    std::string s2 = dir.Path() + "/s2" + c.ext, s5 = dir.Path() + "/s5" + c.ext;
    auto run = base::Run(
        base::Context::Background(),
        {.program = *ffmpeg, .args = ExtractBatchArgs(input, {2, 5}, {s2, s5}, c.codec, c.format)});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.Success()) << run->err_tail;
    auto a = base::fs::ReadFile(s2), b = base::fs::ReadFile(s5);
    ASSERT_TRUE(a && b) << c.format;
    // The search also works on the Matroska copy, a binary file, because the cue's text is stored
    // in it unchanged.
    EXPECT_NE(a->find("line of stream 2"), std::string::npos) << c.format;
    EXPECT_NE(b->find("line of stream 5"), std::string::npos) << c.format;
    // Stream 2's text in the second file would mean that the outputs were mixed up or that more
    // than one stream was mapped to it.
    EXPECT_EQ(b->find("line of stream 2"), std::string::npos) << c.format;
    if (c.format == "webvtt") {
      EXPECT_TRUE(b->starts_with("WEBVTT")) << *b;
    }
  }
}

}  // namespace
}  // namespace salverin::media::subtitle

// The shared folder of test films: a recipe names its film by every field, a kept film is copied,
// and one process takes a kept film once only.
#include "media/testfilms/kept.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"

namespace salverin::media::testfilms {
namespace {

namespace fs = std::filesystem;

TEST(KeptFilmTest, EveryFieldOfTheRecipeNamesAFilmOfItsOwn) {
  Film base = HouseholdMkv();
  base.video_args = {"-preset", "ultrafast"};
  base.codec_args = {"-c:v", "libx264"};
  const std::string plain = RecipeText(base, ".mkv");
  struct Case {
    const char* field;
    std::function<void(Film&)> change;
  };
  const Case cases[] = {
      {"container", [](auto& f) { f.container = "mp4"; }},
      {"video", [](auto& f) { f.video = "hevc"; }},
      {"picture", [](auto& f) { f.picture = "smptebars"; }},
      {"size", [](auto& f) { f.size = "160x120"; }},
      {"rate", [](auto& f) { f.rate = "25"; }},
      {"seconds", [](auto& f) { f.seconds = 7; }},
      {"video_args", [](auto& f) { f.video_args.back() = "veryfast"; }},
      {"video_args joined", [](auto& f) { f.video_args = {"-presetultrafast"}; }},
      {"audio tone", [](auto& f) { f.audio[0].tone = "sin(t)"; }},
      {"audio codec", [](auto& f) { f.audio[1].codec = "eac3"; }},
      {"audio channels", [](auto& f) { f.audio[0].channels = 1; }},
      {"audio language", [](auto& f) { f.audio[0].language = "fre"; }},
      {"audio title", [](auto& f) { f.audio[1].title = "5.1"; }},
      {"audio default", [](auto& f) { f.audio[1].is_default = true; }},
      {"audio forced", [](auto& f) { f.audio[0].forced = true; }},
      {"audio tracks", [](auto& f) { f.audio.pop_back(); }},
      {"audio offset", [](auto& f) { f.audio_offset_s = 0.5; }},
      {"subtitle language", [](auto& f) { f.subtitles[2].language = "ger"; }},
      {"subtitle title", [](auto& f) { f.subtitles[0].title = "Full"; }},
      {"subtitle default", [](auto& f) { f.subtitles[0].is_default = false; }},
      {"subtitle forced", [](auto& f) { f.subtitles[2].forced = true; }},
      {"subtitle text", [](auto& f) { f.subtitles[1].text = "Board"; }},
      {"subtitle tracks", [](auto& f) { f.subtitles.clear(); }},
      {"chapters", [](auto& f) { f.chapters.back() = "End"; }},
      {"rotate", [](auto& f) { f.rotate = 90; }},
      {"faststart", [](auto& f) { f.faststart = true; }},
      {"codec_args", [](auto& f) { f.codec_args.push_back("-g"); }},
  };
  for (const auto& c : cases) {
    Film changed = base;
    c.change(changed);
    EXPECT_NE(RecipeText(changed, ".mkv"), plain) << c.field;
  }
  EXPECT_NE(RecipeText(base, ".mp4"), plain) << "extension";
}

TEST(KeptFilmTest, AKeptFilmIsCopiedOnceAProcessThenMadeAfresh) {
  if (FFmpegVersion().empty()) GTEST_SKIP() << "needs ffmpeg";
  std::string tmpl = (fs::temp_directory_path() / "film-cache-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  const std::string folder = root + "/kept";
  fs::create_directories(folder);
  Film film;
  film.size = "64x48";
  film.seconds = 1;
  film.picture = "rgbtestsrc";  // a recipe of this test's own
  // What the folder holds for the recipe is what the test gets, without ffmpeg making it.
  const std::string kept = folder + "/" + KeptName(film, ".mkv");
  ASSERT_TRUE(base::fs::WriteAtomic(kept, "kept film"));
  ASSERT_TRUE(MakeKept(base::Context::Background(), folder, film, root + "/first.mkv"));
  EXPECT_EQ(base::fs::ReadFile(root + "/first.mkv").value_or(""), "kept film");
  // Asked for again in the same process, the film is made.
  ASSERT_TRUE(MakeKept(base::Context::Background(), folder, film, root + "/second.mkv"));
  auto second = base::fs::ReadFile(root + "/second.mkv");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, "kept film");
  EXPECT_EQ(second->substr(0, 4), std::string("\x1a\x45\xdf\xa3", 4));  // Matroska
  // A recipe made for the first time is kept: a film of its own, copied.
  Film other = film;
  other.seconds = 2;
  ASSERT_TRUE(MakeKept(base::Context::Background(), folder, other, root + "/other.mkv"));
  auto made = base::fs::ReadFile(folder + "/" + KeptName(other, ".mkv"));
  ASSERT_TRUE(made);
  EXPECT_EQ(base::fs::ReadFile(root + "/other.mkv").value_or(""), *made);
  // A folder that cannot be made (a file holds its place): the film is made where it goes.
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/file", "not a folder"));
  other.seconds = 3;
  ASSERT_TRUE(
      MakeKept(base::Context::Background(), root + "/file/kept", other, root + "/made.mkv"));
  EXPECT_EQ(base::fs::ReadFile(root + "/made.mkv").value_or("").substr(0, 4),
            std::string("\x1a\x45\xdf\xa3", 4));
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(KeptFilmTest, ACommandLineIsARecipeByEveryArgumentAndItsExtension) {
  const std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=d=1", "-c:v", "libx264"};
  const std::string plain = RecipeText(args, ".mkv");
  const std::vector<std::string> joined = {"-f lavfi", "-i", "testsrc2=d=1", "-c:v", "libx264"};
  const std::vector<std::string> other = {"-f", "lavfi", "-i", "testsrc2=d=2", "-c:v", "libx264"};
  EXPECT_NE(RecipeText(joined, ".mkv"), plain);
  EXPECT_NE(RecipeText(other, ".mkv"), plain);
  EXPECT_NE(RecipeText(args, ".mp4"), plain);
  // A command line never names the film of a recipe.
  Film film;
  film.codec_args = args;
  EXPECT_NE(KeptName(film, ".mkv"), KeptName(args, ".mkv"));
}

TEST(KeptFilmTest, AKeptCommandLinesFilmIsCopiedOnceAProcessThenMadeAfresh) {
  if (FFmpegVersion().empty()) GTEST_SKIP() << "needs ffmpeg";
  std::string tmpl = (fs::temp_directory_path() / "film-cache-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  const std::string folder = root + "/kept";
  const auto ctx = base::Context::Background();
  const std::vector<std::string> args = {
      "-hide_banner",           "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "rgbtestsrc=s=64x48:d=1", "-c:v",      "mpeg4"};
  // Made the first time, by the command line as given, and kept under its recipe's name.
  ASSERT_TRUE(RunKept(ctx, folder, args, root + "/first.avi"));
  auto made = base::fs::ReadFile(folder + "/" + KeptName(args, ".avi"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->substr(0, 4), "RIFF");  // the container the extension names
  EXPECT_EQ(base::fs::ReadFile(root + "/first.avi").value_or(""), *made);
  // Asked for again in the same process, the film is made: what the folder holds is not taken.
  ASSERT_TRUE(base::fs::WriteAtomic(folder + "/" + KeptName(args, ".avi"), "kept film"));
  ASSERT_TRUE(RunKept(ctx, folder, args, root + "/second.avi"));
  EXPECT_EQ(base::fs::ReadFile(root + "/second.avi").value_or("").substr(0, 4), "RIFF");
  // A command that fails says so, and leaves nothing in the folder.
  std::vector<std::string> bad = args;
  bad[7] = "nosuchsource";
  EXPECT_FALSE(RunKept(ctx, folder, bad, root + "/bad.avi"));
  EXPECT_FALSE(fs::exists(folder + "/" + KeptName(bad, ".avi")));
  // A command that reads a file is run each time, never kept: the recipe does not hold the file.
  std::vector<std::string> copy = {"-hide_banner", "-loglevel",         "error", "-y",
                                   "-i",           root + "/first.avi", "-c",    "copy"};
  ASSERT_TRUE(RunKept(ctx, folder, copy, root + "/copy.avi"));
  EXPECT_FALSE(fs::exists(folder + "/" + KeptName(copy, ".avi")));
  copy.insert(copy.begin() + 4, {"-f", "lavfi", "-i", "sine=d=1", "-f", "avi"});
  ASSERT_TRUE(RunKept(ctx, folder, copy, root + "/copy2.avi"));
  EXPECT_FALSE(fs::exists(folder + "/" + KeptName(copy, ".avi")));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace salverin::media::testfilms

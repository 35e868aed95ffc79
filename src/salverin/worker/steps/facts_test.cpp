/*
 * Checks that facts outlive the object that learned them, by writing through one FileFacts,
 * letting it go out of scope, and loading the same kept file into a second one. The detection
 * counter shows whether a crop answer came from memory or had to be found again. Other cases cover
 * changed keys, damaged lines, the size bound and a file that cannot be written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "salverin/worker/steps/steps.h"
#include "salverin/worker/steps/testing.h"

namespace salverin::worker::steps {
namespace {

namespace crop = ::salverin::media::crop;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Counts a last line without a newline too, since getline still yields it; an empty file gives 0.
size_t Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A letterbox lookup that counts the detections it had to run.
FileFacts::CropFound CropOf(FileFacts& facts, const std::string& key,
                            const FileFacts::CropFound& answer, int* detections) {
  return facts.Crop(base::Context::Background(), key, [&] {
    ++*detections;
    return answer;
  });
}

TEST(FileFactsTest, ARestartedWorkerKnowsWhatItReadBefore) {
  TempDir d;
  const std::string kept = d / "file-facts.jsonl";
  // The quotes and the newline in the title have to be escaped in the kept file, or the entry
  // would break into two unreadable lines.
  const std::vector<catalogue::Chapter> chapters = {{0, 61.5, "Opening"},
                                                    {61.5, 3600.125, "Ein \"Kapitel\"\n"}};
  struct Case {
    std::string name;
    FileFacts::CropFound answer;
    bool kept;  // the answer survives the restart
  };
  // The first three are answers that Crop stores; a plain error is not, so that a passing failure
  // is tried again.
  const std::vector<Case> cases = {
      {"bars", crop::Rect{1920, 800, 0, 140}, true},
      {"no bars", std::nullopt, true},
      {"too few frames", std::unexpected(crop::ErrTooFewFrames.ToError()), true},
      {"ffmpeg failed", std::unexpected(base::Error("ffmpeg: exit status 1")), false},
  };
  {
    // The inner scope closes the first object's descriptor before the second one loads the file
    // and writes it anew.
    FileFacts before;
    before.KeepIn(kept);
    before.SetChapters("film", chapters);
    before.SetVideoEnd("film", 5400.042);
    for (const Case& c : cases) {
      int detections = 0;
      CropOf(before, "crop " + c.name, c.answer, &detections);
      EXPECT_EQ(detections, 1) << c.name;
    }
  }

  FileFacts after;
  after.KeepIn(kept);
  EXPECT_EQ(after.Chapters("film"), chapters);
  EXPECT_EQ(after.VideoEnd("film"), 5400.042);
  EXPECT_FALSE(after.VideoEnd("another film"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int detections = 0;
    // This detection would return an error that matches none of the stored answers, so an answer
    // found again cannot pass for a kept one.
    auto got = CropOf(after, "crop " + c.name, std::unexpected(base::Error("detected again")),
                      &detections);
    if (!c.kept) {
      EXPECT_EQ(detections, 1);
      continue;
    }
    EXPECT_EQ(detections, 0);
    // Two levels are compared: the outer value tells an answer from an error, the inner one an
    // area from a frame without bars.
    ASSERT_EQ(got.has_value(), c.answer.has_value());
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), crop::ErrTooFewFrames)) << got.error().Message();
    } else if (*c.answer) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->String(), (*c.answer)->String());
    } else {
      EXPECT_FALSE(*got);
    }
  }
}

TEST(FileFactsTest, AChangedFileIsNotAnsweredFromTheKeptFile) {
  TempDir d;
  const std::string kept = d / "file-facts.jsonl";
  const std::string film = d / "film.mkv";
  // Both texts have nine bytes, so the size part of the key stays equal and the time has to make
  // the difference.
  WriteFile(film, "first cut");
  auto key = FileFacts::KeyOf(film);
  ASSERT_TRUE(key);
  {
    FileFacts before;
    before.KeepIn(kept);
    before.SetVideoEnd(*key, 12.5);
  }
  // The same size, written again a second later.
  WriteFile(film, "final cut");
  struct timespec times[2] = {{0, UTIME_NOW}, {0, 0}};
  struct stat st {};
  ASSERT_EQ(::stat(film.c_str(), &st), 0);
  times[1] = st.st_mtim;
  // Moving the time by a whole second keeps the test independent of how finely the file system
  // stores times.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, film.c_str(), times, 0), 0);
  auto changed = FileFacts::KeyOf(film);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *key);

  FileFacts after;
  after.KeepIn(kept);
  // The old key still answers; a changed file gets a new key and the old entry is not removed.
  EXPECT_EQ(after.VideoEnd(*key), 12.5);
  EXPECT_FALSE(after.VideoEnd(*changed));
}

TEST(FileFactsTest, UnreadableLinesAreSkippedAndTheFileWrittenAnew) {
  TempDir d;
  const std::string kept = d / "file-facts.jsonl";
  // In order: no JSON, no object, no key, a key that is no string, and a key whose facts all have
  // wrong types. Then "a" comes twice, so 11.5 replaces 10.5 and the null crop is added, and the
  // last line breaks off in the middle.
  WriteFile(kept,
            "not json\n"
            "[1, 2]\n"
            "{\"end_s\": 3}\n"
            "{\"k\": 7, \"end_s\": 3}\n"
            "{\"k\": \"wrong types\", \"end_s\": \"3\", \"crop\": {\"w\": 1}, \"chapters\": 4}\n"
            "{\"k\": \"a\", \"end_s\": 10.5}\n"
            "{\"k\": \"a\", \"end_s\": 11.5, \"crop\": null}\n"
            "{\"k\": \"b\", \"chapters\": [{\"start_s\": 0, \"end_s\": 1, \"title\": \"x\"}]}\n"
            "{\"k\": \"torn\", \"end_");
  FileFacts facts;
  facts.KeepIn(kept);
  EXPECT_EQ(facts.VideoEnd("a"), 11.5);
  int detections = 0;
  auto found = CropOf(facts, "a", crop::Rect{1, 1, 0, 0}, &detections);
  // The null crop counts as a kept answer, so the offered 1 by 1 area is not asked for.
  EXPECT_EQ(detections, 0);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(facts.Chapters("b"), (std::vector<catalogue::Chapter>{{0, 1, "x"}}));
  EXPECT_FALSE(facts.VideoEnd("wrong types"));
  EXPECT_FALSE(facts.VideoEnd("torn"));
  // One line per file known, the unreadable ones gone.
  EXPECT_EQ(Lines(kept), 2u) << ReadFile(kept);
}

TEST(FileFactsTest, TheKeptFileStaysBoundedAndKeepsTheNewest) {
  TempDir d;
  const std::string kept = d / "file-facts.jsonl";
  {
    FileFacts facts(4);
    facts.KeepIn(kept);
    for (int i = 0; i < 100; ++i) {
      // With 4 entries kept, appending goes on up to 4 * 4 = 16 lines. "film 16" finds 16 lines
      // and causes a rewrite that leaves films 13 to 16.
      facts.SetVideoEnd("film " + std::to_string(i), i);
      EXPECT_LE(Lines(kept), 16u) << i;
    }
  }
  FileFacts after(4);
  after.KeepIn(kept);
  // Loading runs the lines through the same limit, so only the last four keys remain, and the
  // rewrite at the end of KeepIn drops the rest.
  EXPECT_EQ(Lines(kept), 4u);
  for (int i = 96; i < 100; ++i) EXPECT_EQ(after.VideoEnd("film " + std::to_string(i)), i);
  EXPECT_FALSE(after.VideoEnd("film 95"));
}

TEST(FileFactsTest, AFileThatCannotBeWrittenKeepsTheFactsInMemory) {
  TempDir d;
  FileFacts facts;
  // The atomic write fails without its folder, which leaves no open descriptor, and later appends
  // return at once.
  facts.KeepIn(d / "missing/folder/file-facts.jsonl");
  facts.SetVideoEnd("film", 3);
  EXPECT_EQ(facts.VideoEnd("film"), 3);
  EXPECT_FALSE(std::filesystem::exists(d / "missing"));
}

}  // namespace
}  // namespace salverin::worker::steps

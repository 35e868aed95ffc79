/*
 * Checks picture subtitle recognition at two levels. The first tests call single steps with
 * hand-made input, and shell scripts written into a per-test folder stand in for tesseract, so
 * they need neither ffmpeg nor tesseract. The Convert tests pass a small Matroska film of block
 * letters through the real programs and skip themselves when one is not found. Scripts leave their
 * traces in files of the test folder, which is how a test counts program runs after the fact.
 */
#include "media/ocr/ocr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "media/ocr/testing.h"

namespace salverin::media::ocr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("ocr-test") {}
  // The "ocr-*" folders left in a work folder.
  int Leftovers(const std::string& sub) const {
    int n = 0;
    // The iterator throws when the folder does not exist, so a test creates the work folder first.
    for (const auto& e : fs::directory_iterator(*this / sub)) {
      if (e.path().filename().string().starts_with("ocr-")) ++n;
    }
    return n;
  }
};

void WriteScript(const std::string& path, const std::string& text) {
  // The unnamed stream closes at the end of this statement. The text is then on file and no longer
  // open for writing, which matters because Linux refuses to execute a file that is still open for
  // writing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

TEST(Language, Tags) {
  // Padding and capitals must not hide a known tag, so "  EN " still gives "eng". A tag without
  // another name, such as "xyz" or "pt-br", comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"  EN ", "eng"},   {"und", "eng"}, {"", "eng"},    {"pt-br", "pt-br"},
      {"zho", "chi_sim"}, {"fre", "fra"}, {"NB", "nor"},  {"deu", "deu"},
      {"kor", "kor"},     {"xyz", "xyz"}, {"ger", "deu"}, {"dut", "nld"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(TesseractLanguage(tag), want) << tag;
}

TEST(Language, ListingSkipsHeaderAndOrientation) {
  TempDir dir;
  std::string bin = dir.Path() + "/tess";
  // The script prints the same listing whatever its arguments. The spaces around osd check that a
  // line is trimmed before it is compared.
  WriteScript(bin,
              "#!/bin/sh\necho 'List of available languages in \"/x/\" (3):'\necho eng\necho "
              "' osd '\necho deu\n");
  Runner r("ffmpeg", bin, dir.Path());
  EXPECT_EQ(r.Languages(base::Context::Background()), (std::set<std::string>{"eng", "deu"}));
  // "zho" stands for chi_sim, which this listing lacks. The message must name the tag the caller
  // gave, not the tesseract name.
  auto zho = r.Language(base::Context::Background(), "zho");
  ASSERT_FALSE(zho);
  EXPECT_EQ(zho.error().Message(), R"(no OCR language data for "zho" on this worker)");
  EXPECT_TRUE(base::Is(zho.error(), ErrNoLanguageData));
  EXPECT_EQ(r.Language(base::Context::Background(), "ger").value_or(""), "deu");
}

// A failed listing is not kept, and a caller's cancelled context does not make it fail.
TEST(Language, OnlyASuccessfulListingIsKept) {
  TempDir dir;
  std::string bin = dir.Path() + "/tess", flag = dir.Path() + "/works";
  // Each start adds a line to count before anything can fail, so failed listings are counted too.
  // The script exits with 1 until the flag file exists.
  WriteScript(bin, "#!/bin/sh\necho run >> " + dir.Path() + "/count\n[ -f " + flag +
                       " ] || exit 1\necho eng\n");
  Runner r("ffmpeg", bin, dir.Path());
  EXPECT_TRUE(r.Languages(base::Context::Background()).empty());
  std::ofstream(flag) << "";
  // The context is cancelled before the second listing starts, yet that listing must succeed and
  // be kept.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(r.Languages(ctx), (std::set<std::string>{"eng"}));
  EXPECT_EQ(r.Languages(base::Context::Background()), (std::set<std::string>{"eng"}));
  // Three calls leave two lines: the failed run and the successful one. The third call is answered
  // from the kept set.
  EXPECT_EQ(base::fs::ReadFile(dir.Path() + "/count").value_or(""), "run\nrun\n");
}

TEST(Find, TesseractFromTheEnvironment) {
  TempDir dir;
  std::string bin = dir.Path() + "/my-tesseract";
  WriteScript(bin, "#!/bin/sh\nexit 0\n");
  auto r = Find("ffmpeg", "", base::MapEnv{{"TESSERACT_BIN", bin}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tesseract(), bin);
  // A TESSERACT_BIN that leads nowhere gives null, even on a computer where plain "tesseract"
  // could be found.
  EXPECT_FALSE(Find("ffmpeg", "", base::MapEnv{{"TESSERACT_BIN", dir.Path() + "/none"}}));
}

TEST(Text, Cleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"| think |'m right", "I think I'm right"},
      {"|| stays", "|| stays"},
      {"a | b", "a I b"},
      {"(|'m", "(I'm"},
      {"(|t's", "(|t's"},
      {"\"|\u2019m here\"", "\"I'm here\""},
      {"x|y", "x|y"},
      {"  \u201CHi\u201D  there\t\tyou \n\n\f\n  second  ", "\"Hi\" there you\nsecond"},
      {"\u2018quoted\u2019", "'quoted'"},
      {"\f", ""},
      {"|", "I"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanText(in), want) << in;
}

TEST(SRT, CueTimesAreCutNotRounded) {
  std::string out;
  // Appending makes the check independent of how many pieces WriteSRT hands to the writer.
  Writer w = [&](std::string_view s) {
    out += s;
    return base::Ok();
  };
  // The start has 3.0456 seconds, which cut gives 03,045 and rounded would give 03,046.
  base::Duration start = 1h + 2min + 3045600us, end = 1h + 2min + 5500ms;
  ASSERT_TRUE(WriteSRT(w, 7, start, end, "one\ntwo"));
  EXPECT_EQ(out, "7\n01:02:03,045 --> 01:02:05,500\none\ntwo\n\n");
  out.clear();
  // Hours run on past 24 instead of wrapping to a new day. The end is 999.999 ms past the hour,
  // where rounding would carry into the next second.
  ASSERT_TRUE(WriteSRT(w, 1, 25h, 25h + 999999us, "x"));
  EXPECT_EQ(out, "1\n25:00:00,000 --> 25:00:00,999\nx\n\n");
  Writer failing = [](std::string_view) { return base::Status(base::Error("disk full")); };
  EXPECT_FALSE(WriteSRT(failing, 1, 0s, 1s, "x"));
}

TEST(Picture, CutToTheTextEnlargedWithAMargin) {
  // Pixels lie row by row, so (x, y) is at y * 6 + x; 255 is paper and 0 is ink.
  Gray bw{6, 4, std::vector<uint8_t>(24, 255)};
  bw.pix[1 * 6 + 2] = 0;  // (2,1)
  bw.pix[2 * 6 + 4] = 0;  // (4,2)
  auto p = PreparePicture(bw, 2);
  ASSERT_TRUE(p);
  // The ink spans columns 2 to 4 and rows 1 to 2, a box of 3 by 2. Doubled it is 6 by 4, and 12
  // pixels on each side make 30 by 28.
  EXPECT_EQ(p->width, 3 * 2 + 24);
  EXPECT_EQ(p->height, 2 * 2 + 24);
  int ink = 0;
  for (uint8_t v : p->pix) ink += v == 0;
  // Two ink pixels, each enlarged to a 2 by 2 square, give 8.
  EXPECT_EQ(ink, 8);
  // Source (2,1) is the box's corner and fills (12,12) to (13,13). Source (4,2) lies 2 right and 1
  // down in the box, so its square starts at 12 + 4, 12 + 2.
  EXPECT_EQ(p->At(12, 12), 0);
  EXPECT_EQ(p->At(13, 13), 0);
  EXPECT_EQ(p->At(14, 12), 255);
  EXPECT_EQ(p->At(16, 14), 0);
  EXPECT_EQ(p->At(17, 15), 0);
  EXPECT_FALSE(PreparePicture(Gray{3, 3, std::vector<uint8_t>(9, 255)}, 1));
}

TEST(Picture, Timing) {
  auto at = [](base::Duration start, base::Duration duration) {
    return Packet{start, duration, {}};
  };
  Subpicture stop0;  // a stop given at offset 0: not after the start
  stop0.has_stop = true;
  Subpicture none;
  Subpicture offsets;
  offsets.start = 500ms;
  offsets.stop = 3s;
  offsets.has_stop = true;
  Subpicture long_stop;
  long_stop.stop = 30s;
  long_stop.has_stop = true;

  struct Case {
    Packet p;
    Subpicture s;
    std::optional<Packet> next;
    base::Duration start, end;
  };
  // The stop offset counts from the packet's start, not from the picture's: with offsets the cue
  // runs from 60.5 s to 60 + 3 = 63 s, and the 9 s duration is not used. In the last case the 30 s
  // stop is held to 10 s.
  const Case cases[] = {
      {at(60s, 2s), stop0, std::nullopt, 60s, 62s},
      {at(60s, 0s), none, std::nullopt, 60s, 70s},
      {at(60s, 0s), none, at(64s, 0s), 60s, 64s},
      {at(60s, 0s), none, at(60s, 0s), 60s, 70s},  // a next packet at the same start is ignored
      {at(60s, 9s), offsets, at(80s, 0s), 60500ms, 63s},
      {at(60s, 0s), long_stop, std::nullopt, 60s, 70s},
  };
  for (const Case& c : cases) {
    CueTimes t = Timing(c.p, c.s, c.next ? &*c.next : nullptr);
    EXPECT_EQ(t.start, c.start);
    EXPECT_EQ(t.end, c.end);
  }
}

// ---- with the real programs ----

struct Programs {
  std::string ffmpeg, tesseract;
};

std::optional<Programs> FindPrograms() {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto tesseract = base::LookPath("tesseract");
  // Both programs are needed, so one missing is enough to skip the Convert tests.
  if (!ffmpeg || !tesseract) return std::nullopt;
  return Programs{*ffmpeg, *tesseract};
}

// A VobSub Matroska file with one "HELLO WORLD" cue per start (1 s shown each).
std::string MakeFile(const std::string& dir, const std::vector<int64_t>& starts_ms) {
  // At scale 4 the eleven characters take 11 × 6 × 4 = 264 by 28 pixels, which placed at (80, 380)
  // fits the 720x480 frame of the track.
  testing::Values text = testing::DrawText("HELLO WORLD", 4);
  std::string spu = testing::EncodeSPU(text, 80, 380, 88);  // 88 × 1024 / 90000 ≈ 1.001 s
  std::vector<testing::Cue> cues;
  for (int64_t s : starts_ms) cues.push_back({s, 1000, spu});
  std::string path = dir + "/film.mks";
  std::ofstream(path, std::ios::binary) << testing::VobSubMatroska(cues);
  return path;
}

struct Got {
  base::Duration start, end;
  std::string text;
};

TEST(Convert, RecognisesAPictureSubtitle) {
  auto p = FindPrograms();
  if (!p) GTEST_SKIP() << "ffmpeg or tesseract not found";
  TempDir dir;
  // Convert makes its temporary folder in here, apart from the test's own film.
  fs::create_directory(dir.Path() + "/work");
  Runner r(p->ffmpeg, p->tesseract, dir.Path() + "/work");
  auto lang = r.Language(base::Context::Background(), "en");
  if (!lang) GTEST_SKIP() << "tesseract has no English data";
  std::string file = MakeFile(dir.Path(), {2000});
  std::vector<Got> got;
  auto st = r.Convert(base::Context::Background(), file, *lang,
                      [&](base::Duration s, base::Duration e, std::string_view text) {
                        // The text arrives as a view, so it is copied to outlast the callback.
                        got.push_back({s, e, std::string(text)});
                        return base::Ok();
                      });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(got.size(), 1u);
  // Letter case is ignored, since the test is about the words and the times.
  EXPECT_EQ(base::text::ToUpperASCII(got[0].text), "HELLO WORLD");
  // The 50 ms of tolerance cover the stop delay of about 1.001 s and rounding on the way through
  // the conversion.
  EXPECT_NEAR(std::chrono::duration<double>(got[0].start).count(), 2.0, 0.05);
  EXPECT_NEAR(std::chrono::duration<double>(got[0].end).count(), 3.0, 0.05);
  EXPECT_EQ(dir.Leftovers("work"), 0);
}

TEST(Convert, FortyOnePicturesTakeTwoRuns) {
  auto p = FindPrograms();
  if (!p) GTEST_SKIP() << "ffmpeg or tesseract not found";
  TempDir dir;
  fs::create_directory(dir.Path() + "/work");
  std::string wrapper = dir.Path() + "/tesseract", count = dir.Path() + "/runs";
  // The wrapper leaves language listings out of the count, then becomes the real tesseract with
  // the same arguments.
  WriteScript(wrapper, "#!/bin/sh\n[ \"$1\" = --list-langs ] || echo run >> " + count + "\nexec " +
                           p->tesseract + " \"$@\"\n");
  auto r = ocr::Find(p->ffmpeg, dir.Path() + "/work", base::MapEnv{{"TESSERACT_BIN", wrapper}});
  ASSERT_TRUE(r);
  std::vector<int64_t> starts;
  // Cues start at 1 s, 3 s and so on up to 81 s and last about 1 s, so none overlaps the next.
  for (int i = 0; i < 41; ++i) starts.push_back(1000 + i * 2000);
  std::string file = MakeFile(dir.Path(), starts);
  int cues = 0;
  base::Duration last{};
  auto st = r->Convert(base::Context::Background(), file, "eng",
                       [&](base::Duration s, base::Duration, std::string_view) {
                         EXPECT_GT(s, last);
                         last = s;
                         ++cues;
                         return base::Ok();
                       });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(cues, 41);
  // 41 pictures make a batch of 40 and a batch of 1. A batch whose output did not split would be
  // read again picture by picture and add more lines, so this also checks the page separation.
  EXPECT_EQ(base::fs::ReadFile(count).value_or(""), "run\nrun\n");
  EXPECT_EQ(dir.Leftovers("work"), 0);
}

TEST(Convert, TemporaryFolderGoesOnEveryWayOut) {
  auto p = FindPrograms();
  if (!p) GTEST_SKIP() << "ffmpeg or tesseract not found";
  TempDir dir;
  fs::create_directory(dir.Path() + "/work");
  Runner r(p->ffmpeg, p->tesseract, dir.Path() + "/work");
  auto ignore = [](base::Duration, base::Duration, std::string_view) { return base::Ok(); };

  // Not a media file: ffmpeg fails.
  std::string junk = dir.Path() + "/junk.mkv";
  std::ofstream(junk) << "not a film";
  auto st = r.Convert(base::Context::Background(), junk, "eng", ignore);
  ASSERT_FALSE(st);
  // Only the beginning is compared, because the exit code that follows is ffmpeg's own.
  EXPECT_TRUE(st.error().Message().starts_with("convert subtitles: exit status"))
      << st.error().Message();
  EXPECT_EQ(dir.Leftovers("work"), 0);

  // The callback's error ends the conversion and comes back as it is.
  std::string file = MakeFile(dir.Path(), {1000});
  st = r.Convert(base::Context::Background(), file, "eng",
                 [](base::Duration, base::Duration, std::string_view) {
                   return base::Status(base::Error("client went away"));
                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "client went away");
  EXPECT_EQ(dir.Leftovers("work"), 0);

  // Cancelled while ffmpeg runs.
  std::string slow = dir.Path() + "/slow";
  // With exec the shell is replaced by sleep, so ending the started process ends the sleep as
  // well.
  WriteScript(slow, "#!/bin/sh\nexec sleep 30\n");
  Runner stuck(slow, p->tesseract, dir.Path() + "/work");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The 200 ms give Convert time to start the slow program before the context is cancelled.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto began = std::chrono::steady_clock::now();
  st = stuck.Convert(ctx, file, "eng", ignore);
  // Joining comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(st);
  // Ten seconds is far below the script's 30, so a pass means that Convert did not wait for it to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(dir.Leftovers("work"), 0);
}

}  // namespace
}  // namespace salverin::media::ocr

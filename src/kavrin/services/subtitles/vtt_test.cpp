/*
 * Compares the whole output of SRTToVTT with exact expected text over a table of inputs, then
 * checks that two spellings of one text give the same result. The last test writes converted text
 * to files and has ffmpeg turn them back into SRT, to count the cues an independent reader finds.
 * It needs the ffmpeg program and a writable temporary folder; the other two work in memory.
 */
#include "kavrin/services/subtitles/vtt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"

namespace kavrin::subtitles {
namespace {

// SRTToVTT cuts trailing newlines down to one, so when no other line is left the blank line ending
// this header goes too. The cases for empty input and a lone byte-order mark therefore expect one
// newline less.
const std::string kHead = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

// The s suffix matters for the input with a NUL byte: a plain literal converted to std::string
// would stop at that byte, and the rest of the case would never be tested.
TEST(SRTToVTT, Lines) {
  using namespace std::string_literals;
  struct Case {
    std::string srt, vtt;
    int cues = -1;  // checked when set
  };
  // Worked from the table: "0:0:02.25" becomes "00:00:02.250", since short fields are padded on
  // the left and the fraction on the right. "\a6" has column 6 & 3 = 2 and the top bit 4, so it
  // counts as alignment 8 and gives " line:0". In "\t(\i1)" the piece "i1)" is not all digits
  // after its letter, so no italic tag comes out.
  const Case cases[] = {
      {"", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n", 0},
      {"1\r\n00:00:01,000 --> 00:00:02,500\r\n<font color=\"red\">Hi</font>\r\n\r\n",
       kHead + "1\n00:00:01.000 --> 00:00:02.500\nHi\n"},
      {"\xEF\xBB\xBF"
       "1\r\n00:00:01,000 --> 00:00:02,500\r\nA\r\n",
       kHead + "1\n00:00:01.000 --> 00:00:02.500\nA\n"},
      {"Well, yes\n", kHead + "Well, yes\n"},
      {"00:00:01,000 --> 00:00:02,000 align:start,x\n",
       kHead + "00:00:01.000 --> 00:00:02.000 align:start,x\n"},
      {"100:00:01,000-->100:00:02,000\n", kHead + "100:00:01.000-->100:00:02.000\n"},
      {"00:00:01.000 --> 00:00:02.000 <FONT x>, a\n",
       kHead + "00:00:01.000 --> 00:00:02.000 , a\n"},
      {"<b>bold</b> <Font face=x>f</FONT>\n", kHead + "<b>bold</b> f\n"},
      {"a\rb\n", kHead + "a\rb\n"},
      {"\xEF\xBB\xBF", kHead.substr(0, kHead.size() - 1)},
      {"\xEF\xBB", kHead + "\xEF\xBB\n"},
      {"x\n\n\n\n", kHead + "x\n", 0},
      // A careless file: timings in a looser form are written in full, no SRT comma stays in a
      // timing, NUL and other control bytes go, a line that only looks like a timing goes.
      {"1\n0:00:01,5 --> 0:0:02.25\nA\0B\x01\n\n2\n00:03,000-->00:04,000 line:0\nC\n"s,
       kHead +
           "1\n00:00:01.500 --> 00:00:02.250\nAB\n\n2\n00:00:03.000 --> 00:00:04.000 line:0\nC\n",
       2},
      // Override codes of a converted ASS/SSA track: none reaches the player; italic, bold and
      // underline become tags, the first alignment places the cue (top, middle, sides).
      {"1\n00:00:01,000 --> 00:00:02,000\n<b>{\\an8}<i>Chihiro</i></b>\n",
       kHead + "1\n00:00:01.000 --> 00:00:02.000 line:0\n<b><i>Chihiro</i></b>\n", 1},
      {"1\n00:00:01,000 --> 00:00:02,000\n{\\an7\\fs20\\c&H00FF00&}Top {\\i1}left{\\i0}\n"
       "{\\an2}second\n\n"
       "2\n00:00:03,000 --> 00:00:04,000\n{\\b1\\bord2}Loud{\\b0} {\\u1}u{\\u0}\n\n"
       "3\n0:00:05,0 --> 0:00:06,0\n{\\a6}Legacy top{\\pos(10,20)\\t(\\i1)}\n\n"
       "4\n00:00:07,000 --> 00:00:08,000\n{\\an5}{braces} stay {\\unclosed\n",
       kHead + "1\n00:00:01.000 --> 00:00:02.000 line:0 align:start\nTop <i>left</i>\nsecond\n\n"
               "2\n00:00:03.000 --> 00:00:04.000\n<b>Loud</b> <u>u</u>\n\n"
               "3\n00:00:05.000 --> 00:00:06.000 line:0\nLegacy top\n\n"
               "4\n00:00:07.000 --> 00:00:08.000 line:50%\n{braces} stay {\\unclosed\n",
       4},
      // No cue at all: the caller refuses such a file.
      {"1\n00:00:01,000 -> 00:00:02,000\nHi --> there\n",
       kHead + "1\n00:00:01,000 -> 00:00:02,000\n", 0},
  };
  for (const Case& c : cases) {
    int cues = 0;
    EXPECT_EQ(SRTToVTT(c.srt, &cues), c.vtt) << c.srt;
    if (c.cues >= 0) EXPECT_EQ(cues, c.cues) << c.srt;
  }
}

// The blank line between the two cues matters: it must still count as empty once its carriage
// return is taken off.
TEST(SRTToVTT, MarkAndCarriageReturnsChangeNothing) {
  std::string plain =
      "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n";
  std::string dos;
  for (char c : plain) dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(SRTToVTT("\xEF\xBB\xBF" + dos), SRTToVTT(plain));
}

// ffmpeg reads every produced file back with the same number of cues.
TEST(SRTToVTT, FFmpegReadsTheResultBack) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
  // folder name only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vtt-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // Removes the folder on every way out of the test, including the early return of a failed
  // ASSERT. The error_code overload keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  const std::pair<std::string, int> inputs[] = {
      {"1\r\n00:00:01,000 --> 00:00:02,500\r\n<font color=\"red\">Hi</font>\r\n\r\n", 1},
      {"\xEF\xBB\xBF"
       "1\n00:00:00,500 --> 00:00:01,000\nWell, yes\n\n2\n00:00:01,500 --> "
       "00:00:03,000\nTwo\nlines\n\n\n",
       2},
      {"1\n01:00:00,000 --> 01:00:01,000\n<FONT size=2>late</FONT>\n", 1},
  };
  int i = 0;
  for (const auto& [srt, cues] : inputs) {
    std::string path = tmpl + "/out" + std::to_string(i++) + ".vtt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ffmpeg opens it.
    std::ofstream(path, std::ios::binary) << SRTToVTT(srt);
    auto out = base::Run(
        base::Context::Background(),
        {.program = *ffmpeg, .args = {"-v", "error", "-nostdin", "-i", path, "-f", "srt", "-"}});
    ASSERT_TRUE(out && out->status.Success()) << (out ? out->err_tail : out.error().Message());
    int got = 0;
    // SRT output has one arrow per cue and none of the input texts holds one, so counting arrows
    // counts cues; a cue of two text lines still counts once.
    for (size_t at = out->out.find(" --> "); at != std::string::npos;
         at = out->out.find(" --> ", at + 1)) {
      ++got;
    }
    EXPECT_EQ(got, cues) << out->out;
  }
}

}  // namespace
}  // namespace kavrin::subtitles

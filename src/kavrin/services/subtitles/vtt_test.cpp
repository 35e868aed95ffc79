#include "kavrin/services/subtitles/vtt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"

namespace kavrin::subtitles {
namespace {

const std::string kHead = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

TEST(SRTToVTT, Lines) {
  struct Case {
    std::string srt, vtt;
  };
  const Case cases[] = {
      {"", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n"},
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
      {"x\n\n\n\n", kHead + "x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SRTToVTT(c.srt), c.vtt) << c.srt;
}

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
  std::string tmpl = (std::filesystem::temp_directory_path() / "vtt-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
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
    std::ofstream(path, std::ios::binary) << SRTToVTT(srt);
    auto out = base::Run(
        base::Context::Background(),
        {.program = *ffmpeg, .args = {"-v", "error", "-nostdin", "-i", path, "-f", "srt", "-"}});
    ASSERT_TRUE(out && out->status.Success()) << (out ? out->err_tail : out.error().Message());
    int got = 0;
    for (size_t at = out->out.find(" --> "); at != std::string::npos;
         at = out->out.find(" --> ", at + 1)) {
      ++got;
    }
    EXPECT_EQ(got, cues) << out->out;
  }
}

}  // namespace
}  // namespace kavrin::subtitles

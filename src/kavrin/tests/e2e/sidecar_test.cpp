// A film with a subtitle file beside it, in the running server with its local media worker: the
// film is indexed, its subtitle file recorded, and the film probed like any other. A subtitle
// file too large to serve is not offered; a careless one is served as proper WebVTT.
#include <gtest/gtest.h>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using SidecarTest = ServeFixture;

TEST_F(SidecarTest, FilmWithASubtitleBesideItIsProbed) {
  ASSERT_NO_FATAL_FAILURE(Make(films_ + "/Alpha (2001).mp4", {"-c:v", "libx264", "-c:a", "aac"}));
  ASSERT_TRUE(base::fs::WriteAtomic(films_ + "/Alpha (2001).en.srt",
                                    "1\n00:00:01,000 --> 00:00:02,000\nHello.\n\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(films_ + "/The Matrix (1999).en.srt",
                                    "1\n00:00:01,000 --> 00:00:02,000\nWake up.\n\n"));
  // A careless one: loose timings and a NUL byte.
  ASSERT_TRUE(base::fs::WriteAtomic(films_ + "/Alpha (2001).fr.srt",
                                    std::string("1\n0:00:01,5 --> 0:00:02,0\nBon\0jour.\n\n", 37)));
  // One too large for the server to read.
  {
    std::string big = "1\n00:00:01,000 --> 00:00:02,000\nHallo.\n\n";
    big.resize((33 << 20), '\n');
    ASSERT_TRUE(base::fs::WriteAtomic(films_ + "/Alpha (2001).de.srt", big));
  }
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());

  std::string direct_id, hls_id, alpha_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
  ASSERT_TRUE(Eventually([&] { return !(alpha_id = ProbedFile("/Alpha (2001).mp4")).empty(); }))
      << Call("GET", "/kavrin/v1/status").body << "\n"
      << Out();

  // The subtitle files were recorded with the films they belong to.
  auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
  ASSERT_TRUE(pool) << pool.error().Message();
  for (const auto& [id, want] :
       {std::pair{alpha_id, std::string("en,fr")}, std::pair{direct_id, std::string("en")}}) {
    std::string languages;
    EXPECT_TRUE((*pool)
                    ->QueryRow(kBg,
                               "select coalesce(group_concat(language, ','), '') from (select "
                               "language from external_subtitles where file_id = $1 and "
                               "provider = 'local' order by language)",
                               {id})
                    ->Scan({&languages}))
        << id;
    EXPECT_EQ(languages, want) << id;
  }
  (*pool)->Close();

  // The player is offered the two it can be served, and the careless one comes as WebVTT.
  auto info = Call("GET", "/kavrin/v1/files/" + alpha_id + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  std::string fr_url;
  std::vector<std::string> offered;
  for (const auto& t : info.json["subtitles"]) {
    offered.push_back(t.value("language", ""));
    if (t.value("language", "") == "fr") fr_url = t.value("url", "");
  }
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"en", "fr"})) << info.json["subtitles"];
  ASSERT_FALSE(fr_url.empty()) << info.body;
  auto fr = Call("GET", fr_url);
  ASSERT_EQ(fr.status, 200) << fr.body;
  EXPECT_EQ(fr.header.Get("Content-Type").substr(0, 8), "text/vtt");
  EXPECT_TRUE(fr.body.starts_with("WEBVTT")) << fr.body;
  EXPECT_NE(fr.body.find("\n00:00:01.500 --> 00:00:02.000\nBonjour.\n"), std::string::npos)
      << fr.body;
  EXPECT_EQ(fr.body.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace kavrin::e2e

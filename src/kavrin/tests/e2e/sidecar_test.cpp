// A film with a subtitle file beside it, in the running server with its local media worker: the
// film is indexed, its subtitle file recorded, and the film probed like any other.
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
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());

  std::string direct_id, hls_id, alpha_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));
  ASSERT_TRUE(Eventually([&] { return !(alpha_id = ProbedFile("/Alpha (2001).mp4")).empty(); }))
      << Call("GET", "/kavrin/v1/status").body << "\n"
      << Out();

  // The subtitle files were recorded with the films they belong to.
  auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
  ASSERT_TRUE(pool) << pool.error().Message();
  for (const std::string& id : {alpha_id, direct_id}) {
    std::string language;
    EXPECT_TRUE((*pool)
                    ->QueryRow(kBg,
                               "select language from external_subtitles where file_id = $1 and "
                               "provider = 'local'",
                               {id})
                    ->Scan({&language}))
        << id;
    EXPECT_EQ(language, "en") << id;
  }
  (*pool)->Close();
}

}  // namespace
}  // namespace kavrin::e2e

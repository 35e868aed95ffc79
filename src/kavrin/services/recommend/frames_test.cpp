/*
 * Tests the frame cache, the key format, the black-frame check and the request path of Frames with
 * a fake renderer in place of a worker. The tests that need real JPEG data make it with ffmpeg
 * through Still, and skip themselves when it returns nothing. The cache tests count or fail
 * computations to show which answers came from the store.
 */
#include "kavrin/services/recommend/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "base/process.h"

namespace kavrin::recommend {
namespace {

// One still of a lavfi source as JPEG, or empty when ffmpeg is missing.
std::string Still(const std::string& source) {
  // Empty stands for a failed ffmpeg run as well as a missing program, so the callers skip in both
  // cases.
  if (!base::LookPath("ffmpeg")) return {};
  auto out = base::Run(
      base::Context::Background(),
      base::Command{.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                             "-frames:v", "1", "-f", "image2pipe", "-c:v", "mjpeg", "-"}});
  if (!out || !out->status.Success()) return {};
  return out->out;
}

TEST(FramesTest, BlankJudgesRealFrames) {
  std::string black = Still("color=black:size=320x180");
  std::string test = Still("testsrc=size=320x180");
  if (black.empty() || test.empty()) GTEST_SKIP() << "ffmpeg not found";
  EXPECT_TRUE(Blank(black));
  EXPECT_FALSE(Blank(test));
  EXPECT_FALSE(Blank("not a picture"));
}

TEST(FramesTest, KeysRoundToHundredths) {
  struct Case {
    double t;
    std::string want;
  };
  // 12.345 becomes 1234.5 hundredths, which rounds up to 1235, while 12.344 becomes 1234.4 and
  // falls to 1234; 0 still prints both decimals.
  for (const Case& c : std::vector<Case>{{12.345, "f|12.35|640"},
                                         {12.35, "f|12.35|640"},
                                         {12.344, "f|12.34|640"},
                                         {0, "f|0.00|640"}}) {
    EXPECT_EQ(FrameKey("f", c.t, 640, std::nullopt), c.want) << c.t;
  }
  EXPECT_EQ(FrameKey("f", 1, 320, wire::Rect{.w = 1920, .h = 800, .x = 0, .y = 140}),
            "f|1.00|320|1920:800:0:140");
}

TEST(FramesTest, ConcurrentGetsComputeOnce) {
  FrameCache cache;
  std::atomic<int> calls = 0;
  std::promise<void> release;
  // Once released, the gate stays open: a wrongly started second computation would finish and show
  // up as a count of 2 instead of hanging the test.
  std::shared_future<void> gate = release.get_future().share();
  auto compute = [&]() -> base::Result<std::string> {
    ++calls;
    gate.wait();
    return std::string("jpeg");
  };
  auto a = std::async(std::launch::async, [&] { return cache.Get("k", compute); });
  // The second caller arrives while the first computes.
  while (calls.load() == 0) std::this_thread::yield();
  // Whether this call reaches the cache before or after the release, it either waits for the first
  // computation or finds its stored image, so the count is 1 both ways.
  auto b = std::async(std::launch::async, [&] { return cache.Get("k", compute); });
  release.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, "jpeg");
  EXPECT_EQ(*rb, "jpeg");
  EXPECT_EQ(calls.load(), 1);
}

TEST(FramesTest, FailuresAreNotStoredAndOldestIsEvicted) {
  FrameCache cache;
  auto fail = [] { return base::Result<std::string>(std::unexpected(base::Error("no worker"))); };
  EXPECT_FALSE(cache.Get("k", fail));
  EXPECT_FALSE(cache.Has("k"));
  // The default limit is 256, so storing the 257th key, k256, pushes out k0 and nothing else.
  for (int i = 0; i < 257; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(cache.Get(key, [&] { return base::Result<std::string>(key); }));
    // The failing computation shows that the value comes from the store, since running it would
    // give an error.
    if (i == 0) {
      EXPECT_EQ(*cache.Get(key, fail), key);  // reading does not refresh
    }
  }
  EXPECT_FALSE(cache.Has("k0"));
  EXPECT_TRUE(cache.Has("k1"));
  EXPECT_TRUE(cache.Has("k256"));
}

TEST(FramesTest, FrameRefusesBadTimesClampsAndCachesBlanks) {
  std::string black = Still("color=black:size=160x90");
  if (black.empty()) GTEST_SKIP() << "ffmpeg not found";
  std::vector<FrameRequest> asked;
  // The renderer records each request and answers with the black still; the null crop function
  // leaves the crop out of the request and the key.
  Frames frames(
      [&](const base::Context&, const FrameRequest& r) -> base::Result<std::string> {
        asked.push_back(r);
        return black;
      },
      nullptr);
  store::MediaFile f;
  f.id = "f1";
  f.path = "/media/a.mkv";
  auto ctx = base::Context::Background();
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0}) {
    auto r = frames.Frame(ctx, 320, t, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrFrameTime)) << t;
  }
  // The bad times were refused before the renderer was reached.
  EXPECT_TRUE(asked.empty());

  media::Info info;
  info.duration_s = 30;
  media::Stream v;
  v.kind = "video";
  v.color_transfer = "smpte2084";
  info.streams.push_back(v);
  f.probe = info;
  // 99.5 is clamped to the duration of 30, so both rounds share one key: the first renders and
  // stores the blank, the second reads it back.
  for (int i = 0; i < 2; ++i) {
    auto r = frames.Frame(ctx, 320, 99.5, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrFrameBlank));
  }
  ASSERT_EQ(asked.size(), 1u);  // the blank answer is cached
  EXPECT_EQ(asked[0].t, 30);
  EXPECT_TRUE(asked[0].hdr);
  EXPECT_TRUE(frames.Cache().Has("f1|30.00|320"));
}

}  // namespace
}  // namespace kavrin::recommend

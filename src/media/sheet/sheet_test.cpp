/*
 * Checks the sheet code from frame times through tiling to a JPEG round trip. The time functions
 * are driven by tables whose rows print their name or input on failure. The pixel tests tile
 * frames of one flat colour, so a single pixel shows which frame landed in a cell. Pixels are
 * compared exactly before encoding and loosely after it, because JPEG is lossy. Each test builds
 * its own pictures, so their order does not matter.
 */
#include "media/sheet/sheet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

namespace salverin::media::sheet {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A w x h RGB frame of one colour.
Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  // The array may live on the stack because Filled copies it into every pixel before returning.
  const uint8_t fill[3] = {r, g, b};
  return Image::Filled(w, h, 3, fill);
}

TEST(Times, Table) {
  struct Case {
    const char* name;
    // Each row holds a call rather than a result, so the functions run inside the checking loop.
    std::function<std::vector<double>()> got;
    std::vector<double> want;
  };
  auto chapter_starts = [](double d) {
    std::vector<double> out;
    for (const auto& c : GeneratedChapters(d)) out.push_back(c.start_s);
    return out;
  };
  const Case cases[] = {
      {"trickplay 100 s every 10 s",
       [] { return TrickplayTimes(100, 10); },
       {5, 15, 25, 35, 45, 55, 65, 75, 85, 95}},
      {"trickplay 101 s ends a second before the end",
       [] { return TrickplayTimes(101, 10); },
       {5, 15, 25, 35, 45, 55, 65, 75, 85, 95, 100}},
      {"trickplay shorter than a second", [] { return TrickplayTimes(0.5, 10); }, {0}},
      {"trickplay thirds", [] { return TrickplayTimes(1, 1.0 / 3); }, {0.167, 0.5, 0.833}},
      {"trickplay no interval", [] { return TrickplayTimes(100, 0); }, {}},
      {"trickplay no duration", [] { return TrickplayTimes(-1, 10); }, {}},
      {"chapters of 299 s", [&] { return chapter_starts(299); }, {0}},
      {"chapters of 3600 s",
       [&] { return chapter_starts(3600); },
       {0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2700, 3000, 3300}},
      {"chapters of 7200 s",
       [&] { return chapter_starts(7200); },
       {0, 600, 1200, 1800, 2400, 3000, 3600, 4200, 4800, 5400, 6000, 6600}},
      {"chapters of 1000 s in thirds", [&] { return chapter_starts(1000); }, {0, 333.333, 666.667}},
      {"no chapters without a length", [&] { return chapter_starts(0); }, {}},
      {"cards of 9 s and 60 s chapters",
       [] {
         // A third of 9 s is 3 s; a third of 60 s is 20 s, cut to 5 s, so the second card is at 9
         // + 5 = 14. The zero duration turns the end limit off.
         return CardTimes({{0, 9}, {9, 69}}, 0);
       },
       {3, 14}},
      {"card near the end of the file",
       [] {
         // 99.5 + 0.5 / 3 is about 99.67, pulled back to 100 - 1 = 99, which is before the chapter
         // itself starts.
         return CardTimes({{99.5, 100}}, 100);
       },
       {99}},
      {"card of a file shorter than a second",
       [] {
         // 0.6 - 1 is negative, so the limit becomes 0.
         return CardTimes({{0, 0.6}}, 0.6);
       },
       {0}},
  };
  for (const auto& c : cases) {
    // The doubles can be compared exactly because the functions round to milliseconds, giving the
    // same value as literals such as 0.167.
    EXPECT_THAT(c.got(), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(GeneratedChapters, EndsAndMarks) {
  auto ch = GeneratedChapters(299);
  ASSERT_EQ(ch.size(), 1u);
  // Comparing whole chapters also checks that the title stays empty and the generated mark is set.
  EXPECT_EQ(ch[0], (Chapter{.start_s = 0, .end_s = 299, .generated = true}));
  ch = GeneratedChapters(1000);
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_DOUBLE_EQ(ch[0].end_s, 333.333);
  // The last chapter ends at the full length, not at a sum of rounded thirds.
  EXPECT_DOUBLE_EQ(ch[2].end_s, 1000);
}

TEST(ParsePlayableEnd, Table) {
  struct Case {
    const char* text;
    double want;
  };
  // The first time is taken off the latest, as in 3600.25 - 12.5 = 3587.75. In the "-1" row the
  // negative line is dropped, which leaves 7 alone and unsubtracted. In the last row the latest
  // time, 9.958, is not on the last line: 9.958 - 0.042 = 9.916.
  const Case cases[] = {
      {"12.5\n3600.25\n", 3587.75},
      {"3600\n", 3600},
      {"not a number\n", 0},
      {"", 0},
      {" 2.000000,K__\n 10.5,K_ \n\n", 8.5},
      {"-1\n7\n", 7},
      {"9\n4\n", 4},
      {"nan\ninf\n5x\n", 0},
      // From the last keyframe to the end, in decoding order.
      {"0.042\n8.042\n8.208\n8.125\n9.958\n9.875\n", 9.916},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParsePlayableEnd(c.text), c.want) << c.text;
}

TEST(SpriteJSON, IntervalLeftOutWhenZero) {
  // The keys come out in alphabetical order because nlohmann's default object is a sorted map.
  EXPECT_EQ(nlohmann::json(Sprite{.width = 320, .height = 180, .columns = 10, .count = 25}).dump(),
            R"({"columns":10,"count":25,"height":180,"width":320})");
  Sprite s{.width = 1, .height = 2, .columns = 3, .count = 4, .interval_s = 10};
  EXPECT_EQ(nlohmann::json(s).get<Sprite>(), s);
  // An empty title and a false generated mark are left out as well.
  EXPECT_EQ(nlohmann::json(Chapter{.start_s = 1, .end_s = 2}).dump(),
            R"({"end_s":2.0,"start_s":1.0})");
}

TEST(FitInterval, KeepsSheetsWithinJPEGLimits) {
  // 65500 / 180 is 363.9, rounded down since a partial row would pass the limit.
  EXPECT_EQ(MaxRows(180), 363);
  EXPECT_DOUBLE_EQ(FitInterval(3600, 10, 180, 10), 10);
  // A 24-hour recording at 10 s needs 8640 tiles; 363 rows of 10 hold 3630.
  double i = FitInterval(86400, 10, 180, 10);
  EXPECT_DOUBLE_EQ(i, 24);
  // 86400 / 24 gives 3600 times, so 360 rows of 180 pixels: 64800, under 65500.
  auto rows = (TrickplayTimes(86400, i).size() + 9) / 10;
  EXPECT_LE(rows * 180, static_cast<size_t>(kMaxJPEGSide));
}

TEST(Tile, GridWithBlackCellsThenJPEGRoundTrip) {
  std::vector<std::optional<Image>> frames;
  // Green is the frame's number times 8, at most 192, so it fits a byte and tells the 25 frames
  // apart.
  for (int j = 0; j < 25; ++j) frames.push_back(Solid(16, 8, 200, static_cast<uint8_t>(j * 8), 40));
  auto s = Tile(frames, 10);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->sprite, (Sprite{.width = 16, .height = 8, .columns = 10, .count = 25}));
  EXPECT_EQ(s->image.width, 160);
  EXPECT_EQ(s->image.height, 24);
  EXPECT_EQ(s->image.channels, 4);
  // 25 frames in rows of 10 make three rows, hence 30 cells; the last five have no frame and must
  // be opaque black.
  for (int cell = 0; cell < 30; ++cell) {
    const uint8_t* p = s->image.At((cell % 10) * 16 + 7, (cell / 10) * 8 + 4);
    if (cell < 25) {
      EXPECT_THAT(std::vector<uint8_t>(p, p + 4), ElementsAre(200, cell * 8, 40, 255)) << cell;
    } else {
      EXPECT_THAT(std::vector<uint8_t>(p, p + 4), ElementsAre(0, 0, 0, 255)) << cell;
    }
  }
  auto jpeg = EncodeJPEG(s->image);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  ASSERT_GE(jpeg->size(), 2u);
  // A JPEG stream starts with the marker bytes FF D8.
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  auto back = DecodeJPEG(*jpeg);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->width, 160);
  EXPECT_EQ(back->height, 24);
  // (155, 20) is inside cell 29, one of the empty ones, and away from the coloured cells whose
  // edges compression can smear.
  const uint8_t* black = back->At(155, 20);
  EXPECT_LT(black[0] + black[1] + black[2], 30);
  const uint8_t* first = back->At(8, 4);
  EXPECT_NEAR(first[0], 200, 12);

  // The sheet cuts back into the same frames, as views of its pixels.
  auto tiles = Tiles(s->image, s->sprite);
  ASSERT_EQ(tiles.size(), 25u);
  // This compares pointers, not contents: the tile must share the sheet's buffer.
  EXPECT_EQ(tiles[24].pixels, s->image.pixels);
  EXPECT_EQ(tiles[24].At(0, 0)[1], 24 * 8);
}

TEST(Tile, Layouts) {
  struct Case {
    const char* name;
    std::vector<std::optional<Image>> frames;
    int columns;
    int width, height, cols, count;
  };
  auto f = Solid(4, 2, 255, 255, 255);
  // The numbers after the frames are the columns asked for, then the expected width, height,
  // columns and count. Three 4 x 2 frames in 2 columns need two rows, so 8 x 4.
  const Case cases[] = {
      {"fewer frames than columns", {f, f, f}, 10, 12, 2, 3, 3},
      {"columns below 1", {f, f}, 0, 4, 4, 1, 2},
      {"absent first frame keeps its place", {std::nullopt, f, f}, 2, 8, 4, 2, 3},
  };
  for (const auto& c : cases) {
    auto s = Tile(c.frames, c.columns);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->image.width, c.width) << c.name;
    EXPECT_EQ(s->image.height, c.height) << c.name;
    EXPECT_EQ(s->sprite.columns, c.cols) << c.name;
    EXPECT_EQ(s->sprite.count, c.count) << c.name;
  }
  // The missing first frame takes its cell size from the second, whose own cell starts at x = 4.
  auto s = Tile({std::nullopt, f}, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->image.At(0, 0)[0], 0);
  EXPECT_EQ(s->image.At(4, 0)[0], 255);
}

TEST(Tile, FramesOfOtherSizesAreCutOrFramed) {
  auto big = Solid(6, 4, 255, 0, 0);
  auto small = Solid(2, 1, 0, 255, 0);
  // The first frame sets cells of 4 x 2, so the 6 x 4 frame must be cropped and the 2 x 1 frame
  // leaves part of its cell uncovered.
  auto s = Tile({Solid(4, 2, 0, 0, 255), big, small}, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->image.width, 12);
  EXPECT_EQ(s->image.height, 2);
  EXPECT_EQ(s->image.At(7, 1)[0], 255);  // the big frame fills its cell
  EXPECT_EQ(s->image.At(8, 0)[2], 0);    // and does not spill into the next
  EXPECT_EQ(s->image.At(8, 0)[1], 255);  // the small frame at its cell's corner
  EXPECT_EQ(s->image.At(11, 1)[1], 0);   // black around it
}

TEST(Tile, NoFrames) {
  // An Image{} is present but has no size, so it must fail just as an empty list or absent frames
  // do.
  const std::vector<std::vector<std::optional<Image>>> cases = {
      {}, {std::nullopt, std::nullopt}, {Image{}}};
  for (const auto& frames : cases) {
    auto s = Tile(frames, 10);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "no frames to tile");
  }
}

TEST(Tiles, ShortSheetGivesTheCellsItHolds) {
  std::vector<std::optional<Image>> frames(25, Solid(4, 2, 9, 9, 9));
  auto s = Tile(frames, 10);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    Sprite sprite;
    int sheet_height;
    size_t want;
  };
  // The sheet is 40 x 6 with 30 cells, five of them black. A count of 40 therefore stops at 30,
  // black cells included. At height 5 the third row would need 4 + 2 = 6 pixels, so two rows of 10
  // remain.
  const Case cases[] = {
      {"whole", s->sprite, 6, 25},
      {"count promises more", {4, 2, 10, 40}, 6, 30},
      {"last row cut off", s->sprite, 5, 20},
      {"no columns", {4, 2, 0, 25}, 6, 0},
      {"no width", {0, 2, 10, 25}, 6, 0},
  };
  for (const auto& c : cases) {
    Image img = s->image;
    // Only this copy's height changes; the shared buffer keeps its size, so the shortened picture
    // is still valid.
    img.height = c.sheet_height;
    EXPECT_EQ(Tiles(img, c.sprite).size(), c.want) << c.name;
  }
  EXPECT_TRUE(Tiles(Image{}, s->sprite).empty());
}

TEST(JPEG, Errors) {
  EXPECT_FALSE(EncodeJPEG(Image{}));
  // Wider than JPEG allows: the encoder's own error comes back.
  const uint8_t px[3] = {1, 2, 3};
  // The picture has all its pixels and passes Valid, so the refusal comes from the encoder and
  // gets the prefix.
  auto wide = EncodeJPEG(Image::Filled(kMaxJPEGSide + 1, 1, 3, px));
  ASSERT_FALSE(wide);
  EXPECT_THAT(wide.error().Message(), ::testing::StartsWith("encode jpeg: "));
  for (std::string_view bad : {std::string_view(""), std::string_view("not a jpeg")}) {
    auto d = DecodeJPEG(bad);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Message(), ::testing::StartsWith("decode jpeg: "));
  }
  // A cut-off JPEG decodes what it holds or fails, never crashes.
  auto good = EncodeJPEG(Solid(64, 64, 10, 20, 30));
  // The next line dereferences good, so a failed encode has to stop the test here.
  ASSERT_TRUE(good);
  (void)DecodeJPEG(std::string_view(*good).substr(0, good->size() / 2));
}

}  // namespace
}  // namespace salverin::media::sheet

#include "media/ocr/dvdsub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/ocr/testing.h"

namespace salverin::media::ocr {
namespace {

using namespace std::chrono_literals;
using testing::BE;
using testing::BlockBody;
using testing::El;
using testing::UintEl;
using testing::UnknownEl;

constexpr uint32_t kSegment = 0x18538067, kCluster = 0x1F43B675, kInfo = 0x1549A966;

TEST(Matroska, UnknownSizeSegmentReadsToTheEnd) {
  std::string file =
      El(0x1A45DFA3, UintEl(0x4286, 1)) +
      UnknownEl(kSegment, El(0x1654AE6B, El(0xAE, El(0x63A2, "first"))) +
                              El(0x1654AE6B, El(0xAE, El(0x63A2, "second"))) +
                              El(kCluster, UintEl(0xE7, 10) + El(0xA3, BlockBody(0, "a"))) +
                              El(kCluster, UintEl(0xE7, 20) + El(0xA3, BlockBody(5, "b"))));
  auto m = ReadMatroska(file);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->codec_private, "first");
  ASSERT_EQ(m->packets.size(), 2u);
  EXPECT_EQ(m->packets[0].start, 10ms);
  EXPECT_EQ(m->packets[0].data, "a");
  EXPECT_EQ(m->packets[1].start, 25ms);
  EXPECT_EQ(m->packets[1].duration, 0ms);
}

TEST(Matroska, BlockTimes) {
  // Timecode -1 in a cluster at 5000 with the default scale; a scale of 1 µs for the second file.
  std::string file =
      El(kSegment, El(kCluster, UintEl(0xE7, 5000) +
                                    El(0xA0, El(0xA1, BlockBody(-1, "x")) + UintEl(0x9B, 1500))));
  auto m = ReadMatroska(file);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->packets.size(), 1u);
  EXPECT_EQ(m->packets[0].start, 4999ms);
  EXPECT_EQ(m->packets[0].duration, 1500ms);

  file = El(kSegment, El(kInfo, UintEl(0x2AD7B1, 1000)) +
                          El(kCluster, UintEl(0xE7, 7) + El(0xA3, BlockBody(3, "y"))));
  m = ReadMatroska(file);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->packets.size(), 1u);
  EXPECT_EQ(m->packets[0].start, 10us);
}

TEST(Matroska, DamagedBlocksAndGroupsAreDropped) {
  std::string cluster =
      UintEl(0xE7, 0) + El(0xA3, std::string("\x81\x00", 2)) +  // too short after the track
      El(0xA3, std::string("\x00\x00\x00\x00", 4)) +            // bad track number
      El(0xA0, El(0xA1, BlockBody(0, "lost")) + "\x9B\x85") +   // child past the group's end
      El(0xA0, UnknownEl(0xA1, BlockBody(0, "lost"))) +         // unknown size in a group
      El(0xA0, UintEl(0x9B, 4)) +                               // no block
      El(0xA0, El(0xEC, "void") + El(0xA1, BlockBody(1, "kept")));
  auto m = ReadMatroska(El(kSegment, El(kCluster, cluster)));
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->packets.size(), 1u);
  EXPECT_EQ(m->packets[0].data, "kept");
  EXPECT_EQ(m->packets[0].start, 1ms);
}

TEST(Matroska, Truncation) {
  std::string good = El(kSegment, El(kCluster, UintEl(0xE7, 1) + El(0xA3, BlockBody(0, "p"))));
  const std::string cases[] = {
      good.substr(0, good.size() - 1),               // the segment runs past the data
      good.substr(0, 3),                             // an ID cut short
      good.substr(0, 5),                             // a size cut short
      std::string("\x0F\x81\x00", 3),                // an ID whose first byte is below 0x10
      std::string("\xEC\x00", 2),                    // a size whose first byte is 0
      El(kSegment, El(kCluster, "") + "\xE7"),       // a child without its size
      El(kSegment, std::string("\xE7\x88\x01", 3)),  // a child past its parent
  };
  for (const std::string& c : cases) {
    auto m = ReadMatroska(c);
    ASSERT_FALSE(m) << c.size();
    EXPECT_EQ(m.error().Message(), "matroska data is truncated");
    EXPECT_TRUE(base::Is(m.error(), ErrMatroskaTruncated));
  }
  EXPECT_TRUE(ReadMatroska(""));
}

TEST(Matroska, DeepNestingIsBounded) {
  std::string body = El(0xA3, BlockBody(0, "deep"));
  for (int i = 0; i < 1000; ++i) body = UnknownEl(kCluster, body);
  auto m = ReadMatroska(body);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->packets.empty());
}

TEST(Idx, SizeAndPalette) {
  struct Case {
    std::string text;
    int width, height;
    Colour first, second;
  };
  const Case cases[] = {
      {"", 720, 480, {}, {}},
      {"size: 640x360\nSIZE : 1920 x 1080\r\n", 1920, 1080, {}, {}},
      {"size: 0x576\n", 720, 576, {}, {}},
      {"size: abcx-5\nsize 100x100\n", 720, 480, {}, {}},
      {"palette: zz, 102030\n", 720, 480, {0, 0, 0, 0}, {0x10, 0x20, 0x30, 255}},
      {"palette: ffffff,000001\npalette: , 0a0b0c\n",
       720,
       480,
       {255, 255, 255, 255},
       {10, 11, 12, 255}},
      // A line past 64 KiB ends the reading; what came before stays.
      {"size: 10x20\n" + std::string(70000, 'a') + "\nsize: 30x40\n", 10, 20, {}, {}},
  };
  for (const Case& c : cases) {
    IdxInfo info = ParseIdx(c.text);
    EXPECT_EQ(info.width, c.width) << c.text.substr(0, 40);
    EXPECT_EQ(info.height, c.height) << c.text.substr(0, 40);
    EXPECT_EQ(info.palette[0], c.first) << c.text.substr(0, 40);
    EXPECT_EQ(info.palette[1], c.second) << c.text.substr(0, 40);
  }
  std::string seventeen = "palette:";
  for (int i = 1; i <= 17; ++i) seventeen += fmt::format(" {:06x},", i);
  IdxInfo info = ParseIdx(seventeen);
  EXPECT_EQ(info.palette[15], (Colour{0, 0, 16, 255}));
}

// A unit with one sequence holding cmds, pointing to itself.
std::string Unit(const std::string& cmds, uint16_t delay = 0) {
  return BE(4 + 4 + cmds.size(), 2) + BE(4, 2) + BE(delay, 2) + BE(4, 2) + cmds;
}

std::string Area(int x1, int y1, int x2, int y2) {
  std::string a = "\x05";
  a += static_cast<char>(x1 >> 4);
  a += static_cast<char>(((x1 & 15) << 4) | (x2 >> 8));
  a += static_cast<char>(x2 & 255);
  a += static_cast<char>(y1 >> 4);
  a += static_cast<char>(((y1 & 15) << 4) | (y2 >> 8));
  a += static_cast<char>(y2 & 255);
  return a;
}

TEST(SPU, Malformed) {
  const std::string cases[] = {
      "abc",                             // 3 bytes
      BE(8, 2) + BE(100, 2) + "xxxx",    // the first sequence lies past the data
      Unit(std::string("\x03\x10", 2)),  // colour operands cut short
      Unit(std::string("\x05\x00\x00", 3)),
      Unit(std::string("\x06\x00", 2)),
  };
  for (const std::string& c : cases) {
    auto s = DecodeSPU(c, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "malformed subpicture");
  }
}

TEST(SPU, StartAndStop) {
  // Sequence 1 at offset 4 starts the display; sequence 2 at offset 10 stops it and points
  // to itself.
  std::string unit =
      BE(0, 2) + BE(4, 2) + BE(0, 2) + BE(10, 2) + "\x01\xFF" + BE(250, 2) + BE(10, 2) + "\x02\xFF";
  auto s = DecodeSPU(unit, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->start, 0ns);
  EXPECT_TRUE(s->has_stop);
  EXPECT_EQ(s->stop, base::Duration(int64_t{250} * 1'024'000'000 / 90));
  EXPECT_FALSE(s->picture);

  // A unit whose only sequence points to itself is read once.
  s = DecodeSPU(Unit("\x01\x02\xFF", 90), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start, base::Duration(int64_t{90} * 1'024'000'000 / 90));
  EXPECT_EQ(s->stop, s->start);
}

TEST(SPU, AreaLimits) {
  auto big = DecodeSPU(Unit(Area(0, 0, 4095, 4095) + "\xFF"), {});
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->picture);
  EXPECT_EQ(big->picture->width, 4096);
  EXPECT_EQ(big->picture->height, 4096);
  for (std::string area : {Area(0, 0, 4096, 10), Area(0, 0, 10, 4096), Area(10, 0, 9, 5)}) {
    auto s = DecodeSPU(Unit(area + "\xFF"), {});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->picture);
  }
}

// Decodes rle as the top field of a w by 1 area whose value 2 is visible (and so ink) and
// returns the row as ink marks.
std::string Row(const std::string& rle, int w) {
  std::string cmds =
      std::string("\x03\x00\x00", 3) + std::string("\x04\x0F\x00", 3) + Area(0, 0, w - 1, 0);
  // Field data after the sequence: offset = 4 + 4 + cmds + 0x06 cmd (5) + 0xFF (1).
  size_t off = 8 + cmds.size() + 6;
  cmds += "\x06" + BE(off, 2) + BE(off, 2) + "\xFF";
  std::string unit = Unit(cmds) + rle;
  auto s = DecodeSPU(unit, {});
  if (!s || !s->picture) return "?";
  std::string row;
  for (int x = 0; x < w; ++x) row += s->picture->At(x, 0) == 0 ? '#' : '.';
  return row;
}

TEST(SPU, RunLengthCodes) {
  // Units 0,0,0,2: the run length is 0, so value 2 fills the rest of the row.
  EXPECT_EQ(Row(std::string("\x00\x02", 2), 6), "######");
  // Units 6, 6: two 4-bit runs of one pixel of value 2, then the data ends (value 0 stays).
  EXPECT_EQ(Row(std::string("\x66", 1), 6), "##....");
  // Units 1, 6: an 8-bit code, run 5 of value 2.
  EXPECT_EQ(Row(std::string("\x16", 1), 6), "#####.");
  // Units 0, 4, 2: a 12-bit code, run 16 of value 2, cut at the end of the row.
  EXPECT_EQ(Row(std::string("\x04\x20", 2), 6), "######");
  // A run of value 1 (invisible here) then the rest of the row in value 2.
  EXPECT_EQ(Row(std::string("\x90\x00\x20", 3), 6), "..####");
}

TEST(SPU, InkIsTheBrighterColours) {
  struct Case {
    std::vector<int> grey;  // brightness of values 1, 2, 3 (all visible)
    std::string ink;        // which of values 1, 2, 3 are ink
  };
  const Case cases[] = {
      {{30, 200, 210}, ".##"},   // threshold 120
      {{100, 120, 120}, "###"},  // spread under 48: all ink
      {{0, 120, 121}, ".##"},
      {{0, 0, 200}, "..#"},
  };
  for (const Case& c : cases) {
    Palette pal{};
    for (int i = 0; i < 3; ++i) {
      auto g = static_cast<uint8_t>(c.grey[i]);
      pal[i + 1] = {g, g, g, 255};
    }
    // Values 1..3 use colours 1..3, visible; value 0 transparent. Row: 1, 2, 3 then rest 0.
    std::string cmds =
        std::string("\x03\x32\x10", 3) + std::string("\x04\xFF\xF0", 3) + Area(0, 0, 3, 0);
    size_t off = 8 + cmds.size() + 6;
    cmds += "\x06" + BE(off, 2) + BE(off, 2) + "\xFF";
    // Runs of one pixel of values 1, 2 and 3, then value 0 to the end of the row.
    auto s = DecodeSPU(Unit(cmds) + std::string("\x56\x70\x00\x00", 4), pal);
    ASSERT_TRUE(s && s->picture);
    std::string ink;
    for (int x = 0; x < 3; ++x) ink += s->picture->At(x, 0) == 0 ? '#' : '.';
    EXPECT_EQ(ink, c.ink) << c.grey[0] << " " << c.grey[1] << " " << c.grey[2];
    EXPECT_EQ(s->picture->At(3, 0), 255);  // transparent value 0 is paper
  }
}

TEST(SPU, EncodedPictureRoundTrips) {
  testing::Values text = testing::DrawText("HELLO WORLD", 2);
  Palette pal{};
  pal[1] = {255, 255, 255, 255};
  auto s = DecodeSPU(testing::EncodeSPU(text, 50, 400, 176), pal);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->picture);
  ASSERT_EQ(s->picture->width, text.width);
  ASSERT_EQ(s->picture->height, text.height);
  for (int y = 0; y < text.height; ++y) {
    for (int x = 0; x < text.width; ++x) {
      ASSERT_EQ(s->picture->At(x, y) == 0, text.v[y * text.width + x] == 1) << x << "," << y;
    }
  }
  EXPECT_TRUE(s->has_stop);
}

}  // namespace
}  // namespace salverin::media::ocr

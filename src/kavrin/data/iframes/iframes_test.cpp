/*
 * Checks the track writer by reading its bytes back. The small helpers read big-endian numbers and
 * walk the MP4 box tree, so that a test can compare single fields at known distances from a box's
 * start. The first two tests use pictures made in memory and need no outside program. The fixture
 * tests share one sheet made by ffmpeg and are skipped where that is not installed; one pins the
 * exact layout, the other has ffprobe and ffmpeg decode the result.
 */
#include "kavrin/data/iframes/iframes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kavrin/data/iframes/testing.h"

namespace kavrin::iframes {
namespace {

// Big-endian, as MP4 stores its integers. The cast to uint8_t matters where char is signed: a byte
// such as 0x82 would otherwise extend its sign and overwrite the higher bytes. The caller makes
// sure that four bytes follow at.
uint32_t U32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t U64At(const std::string& b, size_t at) {
  return (uint64_t{U32At(b, at)} << 32) | U32At(b, at + 4);
}

// The offset of the first box of that type inside [from, to), walking nested boxes.
size_t FindBox(const std::string& b, std::string_view type, size_t from, size_t to) {
  // Boxes whose payload is nothing but child boxes. A box with fields of its own ahead of its
  // children, such as stsd, cannot be walked from offset 8, so avcC has to be found in another
  // way.
  static const std::string kContainers[] = {"moov", "trak", "mdia", "minf", "stbl",
                                            "dinf", "mvex", "moof", "traf"};
  for (size_t at = from; at + 8 <= to;) {
    const uint32_t size = U32At(b, at);
    // A size below the 8-byte header cannot be stepped over; a size of 0 would keep the loop at
    // the same place for ever.
    if (size < 8) return std::string::npos;
    std::string_view t(b.data() + at + 4, 4);
    if (t == type) return at;
    for (const auto& c : kContainers) {
      if (t == c) {
        // Children start after the 8-byte header and end with their parent. A miss inside falls
        // through to the parent's next sibling.
        size_t in = FindBox(b, type, at + 8, at + size);
        if (in != std::string::npos) return in;
      }
    }
    at += size;
  }
  return std::string::npos;
}

// A grey YCbCr picture of that size.
Image Grey(int w, int h) {
  return testing::YCbCr420(
      w, h, [](int, int) { return uint8_t{100}; },
      [](int, int) {
        return std::pair{uint8_t{128}, uint8_t{128}};
      });
}

TEST(Encode, RefusesInvalidSheetsAndSmallImages) {
  const Image img = Grey(64, 64);
  // The sheet's values are in declaration order: width, height, columns, count, interval. An
  // interval of 0.0005 is half a millisecond, and 1e7 s is 10,000,000,000 ms, beyond 32 bits. Five
  // tiles in 2 columns take 3 rows, so 96 pixels of height against 64.
  struct Case {
    Sheet sheet;
    std::string error;
  } cases[] = {
      {{16, 16, 10, 0, 10},
       "iframes: invalid sheet {Width:16 Height:16 Columns:10 Count:0 IntervalS:10}"},
      {{16, 16, 0, 3, 10},
       "iframes: invalid sheet {Width:16 Height:16 Columns:0 Count:3 IntervalS:10}"},
      {{16, 16, 2, 3, 0},
       "iframes: invalid sheet {Width:16 Height:16 Columns:2 Count:3 IntervalS:0}"},
      {{16, 16, 2, 3, 0.0005},
       "iframes: invalid sheet {Width:16 Height:16 Columns:2 Count:3 IntervalS:0.0005}"},
      {{1, 16, 2, 3, 10},
       "iframes: invalid sheet {Width:1 Height:16 Columns:2 Count:3 IntervalS:10}"},
      {{16, 1, 2, 3, 10},
       "iframes: invalid sheet {Width:16 Height:1 Columns:2 Count:3 IntervalS:10}"},
      {{16, 16, 2, 3, -2.5},
       "iframes: invalid sheet {Width:16 Height:16 Columns:2 Count:3 IntervalS:-2.5}"},
      {{16, 16, 2, 3, 1e7},
       "iframes: invalid sheet {Width:16 Height:16 Columns:2 Count:3 IntervalS:1e+07}"},
      // 3 tiles in 10 columns need 3 × 1 tiles; one pixel less either way fails.
      {{22, 64, 10, 3, 10}, "iframes: image (64,64) is smaller than 3 tiles of 22x64"},
      {{16, 65, 10, 3, 10}, "iframes: image (64,64) is smaller than 3 tiles of 16x65"},
      {{32, 32, 2, 5, 10}, "iframes: image (64,64) is smaller than 5 tiles of 32x32"},
  };
  for (const auto& c : cases) {
    auto t = Encode(img, c.sheet);
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error().Message(), c.error);
  }
  // The accepted side of the same limits: 3 × 21 = 63 of 64 pixels in width, and 4 tiles of 32 ×
  // 32 in 2 columns fill the image exactly.
  for (Sheet fits : {Sheet{21, 64, 10, 3, 10}, Sheet{16, 64, 10, 3, 10}, Sheet{32, 32, 2, 4, 1}}) {
    auto t = Encode(img, fits);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->fragments.size(), static_cast<size_t>(fits.count));
  }
}

TEST(Encode, OddTileSizesKeepTheCellStride) {
  // Tiles 21 × 19 pixels; each tile's cells are filled with a luma of its own. The pictures are
  // 20 × 18, each the top-left of its cell.
  const Sheet s{21, 19, 3, 3, 2.5};
  Image img = testing::YCbCr420(
      63, 19, [](int x, int) { return static_cast<uint8_t>(50 + 40 * (x / 21)); },
      [](int, int) {
        return std::pair{uint8_t{128}, uint8_t{128}};
      });
  auto t = Encode(img, s);
  ASSERT_TRUE(t) << t.error().Message();
  // Only the picture is rounded down; the step from cell to cell stays 21. With a step of 20, tile
  // 1 would begin at x = 20, which still has tile 0's luma 50 instead of 90.
  EXPECT_EQ(t->width, 20);
  EXPECT_EQ(t->height, 18);
  ASSERT_EQ(t->fragments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& f = t->fragments[i];
    // moof (100), mdat header (8), length prefix (4), slice header with the first mb_type (4),
    // then the first macroblock's luma.
    const size_t luma = static_cast<size_t>(f.offset) + 100 + 8 + 4 + 5;
    EXPECT_EQ(static_cast<uint8_t>(t->data[luma]), 50 + 40 * i) << i;
    // D = 2500 ms, so tile i starts at 2500 i.
    const size_t tfdt = FindBox(t->data, "tfdt", static_cast<size_t>(f.offset),
                                static_cast<size_t>(f.offset + f.length));
    // Skips the 8-byte box header and 4 bytes of version and flags to reach the 64-bit decode
    // time.
    EXPECT_EQ(U64At(t->data, tfdt + 12), 2500 * i);
  }
  const std::string pl = t->Playlist("a b.mp4");
  // The target duration is a whole number, so 2.5 s becomes 3, while EXTINF keeps the
  // milliseconds.
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXT-X-MAP:URI=\"a b.mp4\",BYTERANGE="), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXTINF:2.500,\n"), std::string::npos) << pl;
}

// The farm's sheet: 100 tiles of 320 × 180 in 10 columns, one every 10 s.
class SheetTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(testing::MakeSheet(sheet_path_, 320, 180, 10, 10));
    auto img = DecodeJPEG(testing::ReadFile(sheet_path_));
    ASSERT_TRUE(img) << img.error().Message();
    image_ = std::move(*img);
    ASSERT_EQ(image_.model, Image::Model::kYCbCr);
    ASSERT_EQ(image_.width, 3200);
    ASSERT_EQ(image_.height, 1800);
  }

  // Must stay ahead of sheet_path_, whose initialiser uses it: members are initialised in
  // declaration order.
  testing::TempDir dir_;
  std::string sheet_path_ = dir_ / "sheet.jpg";
  Image image_;
  const Sheet sheet_{320, 180, 10, 100, 10};
};

TEST_F(SheetTrack, LayoutPlaylistAndStreamLine) {
  auto t = Encode(image_, sheet_);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->width, 320);
  EXPECT_EQ(t->height, 180);
  EXPECT_EQ(t->init_size, 640);
  // 640 + 100 × 92756. The fragments are equally long whatever the tile shows, so offsets can be
  // computed from the index.
  EXPECT_EQ(t->data.size(), 9276240u);
  ASSERT_EQ(t->fragments.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(t->fragments[i].offset, 640 + 92756 * static_cast<int64_t>(i));
    EXPECT_EQ(t->fragments[i].length, 92756);
  }
  const std::string& d = t->data;
  EXPECT_EQ(d.substr(4, 8), "ftypiso6");
  // The avcC box carries both parameter sets.
  const size_t avcc = d.find("avcC") - 4;
  ASSERT_LT(avcc, 640u);
  EXPECT_EQ(U32At(d, avcc), 23u + 9u);
  // After the version byte 1 come 42 C0 1E, the same three bytes that the stream line prints as
  // avc1.42c01e.
  EXPECT_EQ(d.substr(avcc + 8, 6), std::string("\x01\x42\xC0\x1E\xFF\xE1", 6));
  // Tile 3: mfhd 4, tfdt 30 000, trun data offset 108 and a sync sample.
  const auto& f3 = t->fragments[3];
  const size_t from = static_cast<size_t>(f3.offset), to = from + static_cast<size_t>(f3.length);
  EXPECT_EQ(d.substr(from + 4, 4), "moof");
  // Sequence numbers count from 1, so tile 3 has 4.
  EXPECT_EQ(U32At(d, FindBox(d, "mfhd", from, to) + 12), 4u);
  EXPECT_EQ(U64At(d, FindBox(d, "tfdt", from, to) + 12), 30000u);
  const size_t trun = FindBox(d, "trun", from, to);
  // The flags announce a data offset and, per sample, a duration, a size and flags; the fields
  // below follow in that order after the sample count at 12. The offset 108 runs from the start of
  // moof: 100 bytes of moof and 8 of mdat header. The sample size includes the 4-byte length
  // prefix.
  EXPECT_EQ(U32At(d, trun + 8), 0x000701u);
  EXPECT_EQ(U32At(d, trun + 16), 108u);
  EXPECT_EQ(U32At(d, trun + 20), 10000u);
  EXPECT_EQ(U32At(d, trun + 24), 92644u + 4u);
  EXPECT_EQ(U32At(d, trun + 28), 0x02000000u);
  EXPECT_EQ(d.substr(from + 104, 4), "mdat");
  // Tiles alternate idr_pic_id 0 and 1.
  EXPECT_EQ(static_cast<uint8_t>(d[from + 108 + 4 + 2]), 0x82);
  // H.264 requires neighbouring IDR pictures to differ in idr_pic_id, hence the check on two
  // successive tiles.
  EXPECT_EQ(static_cast<uint8_t>(d[static_cast<size_t>(t->fragments[4].offset) + 114]), 0x84);

  const std::string pl = t->Playlist("iframes.mp4");
  EXPECT_TRUE(pl.starts_with(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-I-FRAMES-ONLY\n#EXT-X-MAP:URI=\"iframes.mp4\",BYTERANGE=\"640@0\"\n"
      "#EXTINF:10.000,\n#EXT-X-BYTERANGE:92756@640\niframes.mp4\n"
      "#EXTINF:10.000,\n#EXT-X-BYTERANGE:92756@93396\niframes.mp4\n"))
      << pl.substr(0, 400);
  // The last range starts at 640 + 99 × 92756 = 9183484 and ends exactly at the end of the data.
  EXPECT_TRUE(pl.ends_with("#EXT-X-BYTERANGE:92756@9183484\niframes.mp4\n#EXT-X-ENDLIST\n"));
  // The bandwidth is 92756 × 8 bits over 10 s, 74204.8, cut to a whole number. The uri "%s" must
  // come out unchanged, which shows that it is not taken as a format.
  EXPECT_EQ(StreamInf(*t, "%s"),
            "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=74204,RESOLUTION=320x180,"
            "CODECS=\"avc1.42c01e\",VIDEO-RANGE=SDR,URI=\"%s\"\n");

  // The same sheet one row of pixels short.
  Image short_image = image_;
  // Only the stated height shrinks; the planes keep their bytes, so the refusal has to come from
  // the size check.
  short_image.height = 1799;
  auto refused = Encode(short_image, sheet_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "iframes: image (3200,1799) is smaller than 100 tiles of 320x180");
}

TEST_F(SheetTrack, PlayersDecodeTheTrack) {
  auto t = Encode(image_, sheet_);
  ASSERT_TRUE(t) << t.error().Message();
  {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the tools open them. They share a folder because the playlist names the MP4 by a relative
    // path.
    std::ofstream(dir_ / "iframes.mp4", std::ios::binary) << t->data;
    std::ofstream(dir_ / "playlist.m3u8", std::ios::binary) << t->Playlist("iframes.mp4");
  }
  auto probe = testing::Tool(
      "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,width,height,nb_read_frames", "-of",
                  "default=noprint_wrappers=1", dir_ / "iframes.mp4"});
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_NE(probe->find("codec_name=h264"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("profile=Constrained Baseline"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("width=320\nheight=180"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("nb_read_frames=100"), std::string::npos) << *probe;

  // Through the playlist, every frame decodes; frame 7 carries tile 7's luma, limited to 1..254.
  auto frames = testing::Tool(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-allowed_extensions", "ALL", "-i",
                 dir_ / "playlist.m3u8", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"});
  ASSERT_TRUE(frames) << frames.error().Message();
  // Planar 4:2:0 frames as decoded, the luma plane first.
  const size_t frame = 320 * 180 * 3 / 2;
  ASSERT_EQ(frames->size(), 100u * frame);
  // Mismatches are counted and reported once, rather than as up to 57,600 separate failures.
  int differ = 0;
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      const int sx = 7 * 320 + x, sy = y;  // tile 7: column 7 of row 0
      int want = image_.luma[static_cast<size_t>(sy * image_.luma_stride + sx)];
      // A source luma of 0 is expected back as 1 and 255 as 254; other values must return exactly.
      want = std::clamp(want, 1, 254);
      int got = static_cast<uint8_t>((*frames)[7 * frame + static_cast<size_t>(y * 320 + x)]);
      if (got != want) ++differ;
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace kavrin::iframes

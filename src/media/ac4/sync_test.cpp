/*
 * Compares the frame splitters with stored dumps and with hand-built streams. The dumps give the
 * expected frame count, lengths and times; the hand-built cases cover garbage, both size forms,
 * the CRC word and truncated input. The last test also checks that the transport stream and the
 * raw stream yield identical frames.
 */
#include "media/ac4/sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/ac4/demux.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<testing::DumpSample> ReadDump(const std::string& path) {
  return testing::ReadDump(ReadFile(path));
}

// Builds a sync frame around a predictable payload whose first byte is 1, which the cases test.
// With wide set, the size takes the 24-bit form.
std::vector<uint8_t> RawFrame(uint8_t second, size_t size, bool wide = false) {
  std::vector<uint8_t> out = {0xAC, second};
  if (wide) {
    out.insert(out.end(), {0xFF, 0xFF, static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  } else {
    out.insert(out.end(), {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  }
  for (size_t i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(i * 7 + 1));
  // Any two bytes will do, as the reader steps over the word.
  if (second == 0x41) out.insert(out.end(), {0xC0, 0xC1});
  return out;
}

TEST(SyncReader, SplitsTheSampleLikeTheDump) {
  // The macro must expand to a string literal, since the file name is joined to it at compile
  // time.
  const std::string data = ReadFile(AC4_TESTDATA "/sample.ac4");
  const auto dump = ReadDump(AC4_TESTDATA "/sample.ac4.0.dump");
  ASSERT_EQ(dump.size(), 19u);
  BytesSource src(data);
  SyncReader r(src);
  for (size_t i = 0; i < dump.size(); i++) {
    auto f = r.Next();
    ASSERT_TRUE(f) << i << ": " << f.error().what();
    // Sync word and 16-bit size before the frame, the CRC word after it.
    EXPECT_EQ(f->size() + 6, dump[i].length) << i;
  }
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrEndOfFile));
}

// In the garbage case one 0xAC is followed by another, so the reader must drop single bytes to
// find the real header. The 70000-byte frame is larger than the 64 KiB buffer and makes ReadFull
// refill it.
TEST(SyncReader, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<size_t> sizes;  // the frames read, then the end
    bool unexpected_end;
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"garbage before the first frame", cat({{0x01, 0xAC}, RawFrame(0x40, 10)}), {10}, false},
      {"crc word skipped", cat({RawFrame(0x41, 5), RawFrame(0x40, 3)}), {5, 3}, false},
      {"24-bit size", cat({RawFrame(0x41, 70000, true), RawFrame(0x40, 1)}), {70000, 1}, false},
      {"empty frame", RawFrame(0x40, 0), {0}, false},
      {"truncated frame", {0xAC, 0x40, 0x00, 0x09, 1, 2, 3}, {}, true},
      {"truncated crc", cat({RawFrame(0x40, 2), {0xAC, 0x41, 0, 1, 9, 0xC0}}), {2}, true},
      {"truncated wide header", {0xAC, 0x40, 0xFF, 0xFF, 0}, {}, true},
      {"three bytes left", cat({RawFrame(0x40, 2), {0x00, 0xAC, 0x40}}), {2}, true},
      {"nothing", {}, {}, false},
  };
  for (const Case& c : cases) {
    BytesSource src{std::span<const uint8_t>(c.input)};
    SyncReader r(src);
    for (size_t want : c.sizes) {
      auto f = r.Next();
      ASSERT_TRUE(f) << c.name << ": " << f.error().what();
      EXPECT_EQ(f->size(), want) << c.name;
      // An empty frame has no first byte to look at.
      if (want > 0) {
        EXPECT_EQ((*f)[0], 1) << c.name;
      }
    }
    // One call past the last frame tells a clean end from a truncated one.
    auto end = r.Next();
    ASSERT_FALSE(end) << c.name;
    EXPECT_TRUE(base::Is(end.error(), c.unexpected_end ? ErrUnexpectedEndOfFile : ErrEndOfFile))
        << c.name << ": " << end.error().what();
  }
}

TEST(TSDemuxer, SplitsTheSampleLikeTheDump) {
  const std::string data = ReadFile(AC4_TESTDATA "/sample_ac4.ts");
  const auto dump = ReadDump(AC4_TESTDATA "/sample_ac4.ts.0.dump");
  ASSERT_EQ(dump.size(), 19u);
  BytesSource src(data);
  TSDemuxer d(src);
  int packets = 0;
  // Transport stream packets are 188 bytes long and begin with 0x47; their count is checked after
  // the loop.
  d.tee = [&](std::span<const uint8_t> p) {
    EXPECT_EQ(p.size(), 188u);
    EXPECT_EQ(p[0], 0x47);
    packets++;
    return base::Ok();
  };
  int64_t first = -1;
  for (size_t i = 0; i < dump.size(); i++) {
    auto f = d.Next();
    ASSERT_TRUE(f) << i << ": " << f.error().what();
    EXPECT_EQ(f->data.size() + 6, dump[i].length) << i;
    // A frame with a negative pts is left out of the time comparison.
    if (f->pts >= 0) {
      if (first < 0) first = f->pts;
      // Times count from the first pts. Ticks of 90 kHz times 100/9 are microseconds, so 3600
      // ticks give 40000; multiplying first keeps the integer division from losing more than a
      // fraction of a microsecond.
      EXPECT_EQ((f->pts - first) * 100 / 9, dump[i].time_us) << i;
    }
  }
  // Fails if no frame had a time, in which case the loop would have compared none.
  EXPECT_GE(first, 0);
  auto end = d.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrEndOfFile));
  EXPECT_EQ(packets, 152);
  EXPECT_EQ(d.PID(), 1900);
  ASSERT_EQ(d.Streams().size(), 1u);
  EXPECT_TRUE(d.Streams()[0].ac4);
  EXPECT_EQ(d.Streams()[0].stream_type, 0x06);

  // The same bytes as the raw sample's frames.
  const std::string raw = ReadFile(AC4_TESTDATA "/sample.ac4");
  // Fresh sources are needed, because src has been read to its end.
  BytesSource a(raw), b(data);
  SyncReader sr(a);
  TSDemuxer td(b);
  for (int i = 0; i < 19; i++) {
    auto x = sr.Next();
    auto y = td.Next();
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, y->data) << i;
  }
}

}  // namespace
}  // namespace salverin::media::ac4

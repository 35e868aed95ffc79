// The clock of a recording's pieces: small transport streams built here with known stamps, and
// two pieces that ffmpeg makes (each starting its clock where the other did), joined and read
// back by ffprobe.
#include "media/capture/timeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/process.h"

namespace salverin::media::capture {
namespace {

namespace stdfs = std::filesystem;
constexpr uint64_t kWrap = uint64_t{1} << 33;

// One packet: a PCR in its adaptation field, and a PES header with a PTS (and a DTS) when given.
std::string Packet(std::optional<uint64_t> pcr, std::optional<uint64_t> pts = std::nullopt,
                   std::optional<uint64_t> dts = std::nullopt) {
  std::string p(188, '\xFF');
  p[0] = 0x47;
  p[1] = static_cast<char>(pts ? 0x41 : 0x01);
  p[2] = 0x00;
  size_t at = 4;
  if (pcr) {
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x10;
    uint64_t b = *pcr;
    p[6] = static_cast<char>(b >> 25);
    p[7] = static_cast<char>(b >> 17);
    p[8] = static_cast<char>(b >> 9);
    p[9] = static_cast<char>(b >> 1);
    p[10] = static_cast<char>(((b & 1) << 7) | 0x7E);
    p[11] = 0;
    at = 12;
  } else {
    p[3] = 0x10;
  }
  if (pts) {
    auto put = [&](size_t i, uint64_t v, int prefix) {
      p[i] = static_cast<char>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
      p[i + 1] = static_cast<char>(v >> 22);
      p[i + 2] = static_cast<char>(((v >> 14) & 0xFE) | 1);
      p[i + 3] = static_cast<char>(v >> 7);
      p[i + 4] = static_cast<char>(((v << 1) & 0xFE) | 1);
    };
    std::string h = {0,
                     0,
                     1,
                     '\xE0',
                     0,
                     0,
                     '\x80',
                     static_cast<char>(dts ? 0xC0 : 0x80),
                     static_cast<char>(dts ? 10 : 5)};
    p.replace(at, h.size(), h);
    put(at + 9, *pts, dts ? 3 : 2);
    if (dts) put(at + 14, *dts, 1);
  }
  return p;
}

// The stamps of a stream, in order: PCR bases, PTS and DTS as they come.
std::vector<uint64_t> Stamps(const std::string& s) {
  std::vector<uint64_t> out;
  for (size_t at = 0; at + 188 <= s.size(); at += 188) {
    auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    size_t pes = 4;
    if (p[3] & 0x20) {
      if (p[5] & 0x10) {
        out.push_back((uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                      (uint64_t{p[9]} << 1) | (p[10] >> 7));
      }
      pes = 5 + p[4];
    }
    if (!(p[1] & 0x40)) continue;
    auto read = [&](size_t i) {
      return (uint64_t{static_cast<uint8_t>(p[i] >> 1) & 7u} << 30) | (uint64_t{p[i + 1]} << 22) |
             (uint64_t{static_cast<uint8_t>(p[i + 2] >> 1)} << 15) | (uint64_t{p[i + 3]} << 7) |
             (p[i + 4] >> 1);
    };
    int flags = p[pes + 7] >> 6;
    if (flags & 2) out.push_back(read(pes + 9));
    if (flags == 3) out.push_back(read(pes + 14));
  }
  return out;
}

// A piece of n packets every 0.1 s from start: a PCR, then a PTS and DTS 0.5 s ahead of it.
std::string Piece(uint64_t start, int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    uint64_t t = (start + static_cast<uint64_t>(i) * 9000) % kWrap;
    s += Packet(t);
    s += Packet(std::nullopt, (t + 48000) % kWrap, (t + 45000) % kWrap);
  }
  return s;
}

// Runs pieces through one timeline, each fed in chunks of the given size.
std::string Join(Timeline& tl, const std::vector<std::string>& pieces, size_t chunk) {
  std::string out;
  auto sink = [&](std::string_view d) -> base::Status {
    out.append(d);
    return base::Ok();
  };
  for (const auto& piece : pieces) {
    tl.Begin();
    for (size_t at = 0; at < piece.size(); at += chunk) {
      EXPECT_TRUE(tl.Feed(std::string_view(piece).substr(at, chunk), sink));
    }
    EXPECT_TRUE(tl.End(sink));
  }
  return out;
}

TEST(Timeline, LaterPiecesFollowTheClockOfTheOnesBefore) {
  const uint64_t near_wrap = kWrap - 20000;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t chunk;
    // The first stamp of each later piece, and the distance from it to the same piece's last.
    std::vector<uint64_t> firsts;
  };
  // Piece(0, 10) ends with a PTS of 9 * 9000 + 48000 = 129000.
  std::vector<Case> cases = {
      {"same clock again", {Piece(0, 10), Piece(0, 10)}, 188 * 2, {129000 + 90000}},
      {"odd chunks", {Piece(0, 10), Piece(0, 10)}, 101, {129000 + 90000}},
      {"one byte at a time", {Piece(0, 10), Piece(0, 10)}, 1, {129000 + 90000}},
      {"a clock far ahead", {Piece(0, 10), Piece(kWrap / 3, 10)}, 4096, {129000 + 90000}},
      {"three pieces",
       {Piece(0, 10), Piece(500, 10), Piece(0, 10)},
       4096,
       {219000, 219000 + 129000 + 90000}},
      // The first piece's clock wraps round; the next follows past the wrap.
      {"across the wrap",
       {Piece(near_wrap, 10), Piece(0, 10)},
       4096,
       {(near_wrap + 129000 + 90000) % kWrap}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline tl;
    std::string out = Join(tl, c.pieces, c.chunk);
    std::string in;
    for (const auto& p : c.pieces) in += p;
    ASSERT_EQ(out.size(), in.size());
    // The first piece is as delivered.
    EXPECT_EQ(out.substr(0, c.pieces[0].size()), c.pieces[0]);
    size_t at = c.pieces[0].size();
    for (size_t i = 1; i < c.pieces.size(); i++) {
      std::string piece = out.substr(at, c.pieces[i].size());
      auto got = Stamps(piece), was = Stamps(c.pieces[i]);
      ASSERT_EQ(got.size(), was.size());
      EXPECT_EQ(got[0], c.firsts[i - 1]);
      // The piece keeps its own spacing.
      for (size_t k = 1; k < got.size(); k++) {
        EXPECT_EQ((got[k] + kWrap - got[0]) % kWrap, (was[k] + kWrap - was[0]) % kWrap) << k;
      }
      at += c.pieces[i].size();
    }
  }
}

// Bytes that are no transport stream go out as they came, in any piece; a recording carried on
// from its file's end follows that file's stamps.
TEST(Timeline, PassesOtherBytesAndFollowsAnObservedFile) {
  Timeline tl;
  std::string noise(5000, '\0');
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>(i * 7 % 251);
  std::string cut = Piece(0, 3).substr(0, 188 * 5 + 50);
  std::string out = Join(tl, {Piece(0, 10), noise, cut}, 333);
  ASSERT_EQ(out.size(), Piece(0, 10).size() + noise.size() + cut.size());
  EXPECT_TRUE(out.substr(Piece(0, 10).size(), noise.size()) == noise);
  // A piece cut off inside a packet: its whole packets are stamped, the cut one is as it came.
  std::string last = out.substr(out.size() - cut.size());
  EXPECT_EQ(Stamps(last)[0], 129000 + 90000);
  EXPECT_TRUE(last.substr(188 * 5) == cut.substr(188 * 5));

  Timeline resumed;
  resumed.ObserveFile("/nonexistent/recording.ts.partial");
  EXPECT_FALSE(resumed.Seen());
  resumed.Observe(Piece(1000, 10));
  ASSERT_TRUE(resumed.Seen());
  EXPECT_EQ(resumed.Latest(), 1000 + 129000);
  auto got = Stamps(Join(resumed, {Piece(0, 2)}, 4096));
  EXPECT_EQ(got[0], 1000 + 129000 + 90000);
}

// Two pieces as a tuner that is asked again sends them, each with its clock starting afresh:
// appended as delivered a prober reads the length of one; joined, of both.
TEST(Timeline, TwoPiecesOfRealMPEGTSReadAsTheirWholeLength) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ffmpeg";
  stdfs::path dir = stdfs::temp_directory_path() / ("timeline-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  std::string piece_path = (dir / "piece.ts").string();
  auto made =
      base::Run(base::Context::Background(), {.program = "ffmpeg",
                                              .args = {"-hide_banner",
                                                       "-loglevel",
                                                       "error",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc2=size=160x90:rate=25",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "sine=frequency=440:sample_rate=48000",
                                                       "-t",
                                                       "3",
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "ultrafast",
                                                       "-g",
                                                       "25",
                                                       "-c:a",
                                                       "aac",
                                                       "-f",
                                                       "mpegts",
                                                       "-y",
                                                       piece_path}});
  ASSERT_TRUE(made && made->status.code == 0) << (made ? made->err_tail : made.error().Message());
  std::ifstream in(piece_path, std::ios::binary);
  std::string piece((std::istreambuf_iterator<char>(in)), {});
  auto duration = [&](const std::string& bytes) {
    std::string path = (dir / "joined.ts").string();
    std::ofstream(path, std::ios::binary) << bytes;
    auto probe = base::Run(
        base::Context::Background(),
        {.program = "ffprobe",
         .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}});
    EXPECT_TRUE(probe && probe->status.code == 0);
    return probe ? std::atof(probe->out.c_str()) : 0.0;
  };
  EXPECT_LT(duration(piece + piece), 4.0);
  Timeline tl;
  double joined = duration(Join(tl, {piece, piece}, 65536));
  EXPECT_GT(joined, 6.0);
  EXPECT_LT(joined, 8.0);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace salverin::media::capture

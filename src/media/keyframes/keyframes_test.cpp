/*
 * Checks the container index readers, the JSON form, the packet-line parser and the fallback to
 * ffprobe. Small builder functions nest byte strings into Matroska elements and MP4 boxes, and
 * Container runs the result through ReadContainer from memory, so a malformed input can be
 * composed byte by byte. A robustness test feeds the same readers cut, altered and random bytes.
 * The RealMedia tests share one temporary directory, where ffmpeg encodes clips that Read must
 * then index with known times; they are skipped when ffmpeg or ffprobe is absent.
 */
#include "media/keyframes/keyframes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/process.h"

namespace salverin::media::keyframes {
namespace {

namespace fs = std::filesystem;

// ---- byte builders for hand-made containers ----

std::string BE(uint64_t v, int n) {
  // Filled from the last byte backwards, so the most significant byte comes first; bits of v
  // beyond n bytes are dropped. BE(1000, 4) gives 00 00 03 E8.
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// A Matroska ID carries its length marker in its own leading bits, so it is written unchanged in
// as few bytes as hold it: 0xBB takes one, 0x4286 two, 0x2AD7B1 three and 0x1A45DFA3 four.
std::string EbmlID(uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  return BE(id, n);
}

// An element with an 8-byte size.
std::string El(uint32_t id, const std::string& data) {
  // The byte 01 announces an 8-byte size whose value is in the seven bytes after it. With this
  // fixed width a header's length does not depend on its data, which the SeekHead tests rely on
  // for their offsets.
  return EbmlID(id) + "\x01" + BE(data.size(), 7) + data;
}
// Value bits that are all ones mean "unknown size" in EBML, so the header does not tell a reader
// where the element ends.
std::string UnknownEl(uint32_t id, const std::string& data) {
  return EbmlID(id) + "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + data;
}
std::string Uint(uint32_t id, uint64_t v) { return El(id, BE(v, 8)); }

std::string Header() { return El(0x1A45DFA3, Uint(0x4286, 1)); }
std::string Segment(const std::string& body) { return El(0x18538067, body); }
// The time is in ticks of the segment's timestamp scale, which is 1 ms when the segment states
// none: 2000 stands for 2 s.
std::string CuePoint(uint64_t time, uint64_t track) {
  return El(0xBB, Uint(0xB3, time) + El(0xB7, Uint(0xF7, track)));
}
// Each pair is the type, then the number. Type 1 is video and 2 is audio, so {2, 1} is an audio
// track numbered 1.
std::string Tracks(std::vector<std::pair<uint64_t, uint64_t>> type_number) {
  std::string body;
  for (auto [type, number] : type_number) body += El(0xAE, Uint(0x83, type) + Uint(0xD7, number));
  return El(0x1654AE6B, body);
}
std::string Cluster(size_t n) { return El(0x1F43B675, std::string(n, 'c')); }

base::Result<Result> Container(const std::string& data) {
  BytesReader r(data);
  return ReadContainer(r);
}

TEST(MKV, CuesAfterClustersFiltersVideoAndDedups) {
  // The cues are out of order on purpose. Those of audio track 2 (2000 and 5) must go, and track 1
  // leaves 0, 90000, 2000, 2000, which must come back sorted and without the repeat as 0, 2 and 90
  // s.
  std::string cues = El(0x1C53BB6B, CuePoint(2000, 2) + CuePoint(0, 1) + CuePoint(90000, 1) +
                                        CuePoint(2000, 1) + CuePoint(2000, 1) + CuePoint(5, 2));
  std::string file =
      Header() + Segment(Tracks({{2, 2}, {1, 1}, {1, 3}}) + Cluster(100) + Cluster(50) + cues);
  auto r = Container(file);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "mkv-cues");
  EXPECT_EQ(r->times, (std::vector<double>{0, 2.0, 90.0}));
}

TEST(MKV, WithoutVideoTrackEveryCueCounts) {
  // The scale is in nanoseconds, so cue 3 becomes 3 x 1000 ns = 3e-6 s. The only track is audio,
  // so nothing is filtered: even the cue of track 7, which Tracks does not list, is kept.
  std::string info = El(0x1549A966, Uint(0x2AD7B1, 1000));  // microsecond ticks
  std::string file =
      Header() + Segment(info + Tracks({{2, 1}}) + El(0x1C53BB6B, CuePoint(3, 1) + CuePoint(1, 7)));
  auto r = Container(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times, (std::vector<double>{1e-6, 3e-6}));
}

TEST(MKV, SeekHeadJumpsOverClusterData) {
  // The cluster claims an unknown size: only the jump from the SeekHead gets past it.
  std::string cues = El(0x1C53BB6B, CuePoint(1000, 1));
  auto body_with = [&](uint64_t cues_pos) {
    std::string seek = El(0x4DBB, El(0x53AB, EbmlID(0x1C53BB6B)) + Uint(0x53AC, cues_pos));
    return El(0x114D9B74, seek) + Tracks({{1, 1}});
  };
  // Built once with position 0 just to measure it, which works because the position has a fixed
  // width. The SeekHead takes 54 bytes and Tracks 55, so the cluster starts at 109; its 12-byte
  // header and 64 bytes of data put the Cues at 185, counted from the start of the segment's data.
  std::string prefix = body_with(0);
  std::string cluster = UnknownEl(0x1F43B675, std::string(64, 'x'));
  uint64_t cues_pos = prefix.size() + cluster.size();
  std::string body = body_with(cues_pos) + cluster + cues;
  auto r = Container(Header() + Segment(body));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->times, (std::vector<double>{1.0}));

  // Without the SeekHead the unknown-size cluster cannot be passed.
  EXPECT_FALSE(Container(Header() + Segment(Tracks({{1, 1}}) + cluster + cues)));
}

TEST(MKV, SeekHeadPointingBackToClusterEnds) {
  // The Cues position leads to the cluster itself: the reader must not jump forever.
  std::string head_probe =
      El(0x114D9B74, El(0x4DBB, El(0x53AB, EbmlID(0x1C53BB6B)) + Uint(0x53AC, 0)));
  // The SeekHead is 54 bytes long whatever position it holds, so position 54 is exactly where the
  // unknown-size cluster begins. Following it from that cluster leads back to the same place.
  std::string body =
      El(0x114D9B74, El(0x4DBB, El(0x53AB, EbmlID(0x1C53BB6B)) + Uint(0x53AC, head_probe.size()))) +
      UnknownEl(0x1F43B675, "");
  auto r = Container(Header() + Segment(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkv: no cues found");
}

TEST(MKV, Refusals) {
  // In "no segment" the byte 80 is an empty EBML header and 1F starts a four-byte ID that the data
  // cuts off. In "bad size" the ID EC is at offset 42, after the 30-byte header and the 12 bytes
  // that open the segment, so its size byte is at 43; a size starting with 00 has no length
  // marker.
  struct Case {
    std::string name, data, message;
  } cases[] = {
      {"no segment", std::string("\x1A\x45\xDF\xA3") + "\x80" + "\x1F" + "x",
       "mkv: missing segment"},
      {"no cues", Header() + Segment(Tracks({{1, 1}}) + Cluster(10)), "mkv: no cues found"},
      {"zero id", Header() + Segment(std::string("\x00\x81", 2)), "mkv: no cues found"},
      {"bad size", Header() + Segment(std::string("\xEC\x00", 2)), "mkv: invalid size at 43"},
      {"only audio cues", Header() + Segment(Tracks({{1, 1}}) + El(0x1C53BB6B, CuePoint(1, 2))),
       "mkv: no cues found"},
  };
  for (const Case& c : cases) {
    auto r = Container(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

// ---- MP4 ----

std::string Box(std::string_view type, const std::string& data) {
  // The size field counts its own 4 bytes and the 4 of the type, hence the 8: an empty box states
  // 8, the smallest valid 32-bit size that covers its header.
  return BE(data.size() + 8, 4) + std::string(type) + data;
}
// A full box starts its data with one version byte and three flag bytes, all zero here.
std::string FullBox(std::string_view type, const std::string& data) {
  return Box(type, std::string(4, '\0') + data);
}
std::string Hdlr(std::string_view handler) {
  return FullBox("hdlr", std::string(4, '\0') + std::string(handler) + std::string(12, '\0'));
}
// Version 1 widens the creation and modification times from 4 to 8 bytes each, which moves the
// timescale from byte 12 of the box's data to byte 20. A reader that ignored the version would
// take its timescale from the wrong field.
std::string Mdhd(uint32_t timescale, bool v1 = false) {
  if (v1)
    return Box("mdhd", "\x01" + std::string(3, '\0') + std::string(16, '\0') + BE(timescale, 4) +
                           BE(0, 8) + BE(0, 4));
  return FullBox("mdhd", std::string(8, '\0') + BE(timescale, 4) + BE(0, 4) + BE(0, 4));
}
// Each entry is a count of consecutive samples and the ticks that each of them lasts.
std::string Stts(std::vector<std::pair<uint32_t, uint32_t>> entries) {
  std::string d = BE(entries.size(), 4);
  for (auto [c, dl] : entries) d += BE(c, 4) + BE(dl, 4);
  return FullBox("stts", d);
}
// Sample numbers start at 1. A nonzero claimed replaces the true entry count, to make a table that
// promises more than it holds.
std::string Stss(std::vector<uint32_t> samples, uint32_t claimed = 0) {
  std::string d = BE(claimed ? claimed : samples.size(), 4);
  for (uint32_t s : samples) d += BE(s, 4);
  return FullBox("stss", d);
}
std::string Trak(std::string_view handler, uint32_t timescale, const std::string& stbl_body,
                 bool v1 = false) {
  return Box("trak", Box("mdia", Hdlr(handler) + Mdhd(timescale, v1) +
                                     Box("minf", Box("stbl", stbl_body))));
}
std::string Mp4(const std::string& moov_body) {
  return Box("ftyp", "isom" + BE(0, 4)) + Box("moov", moov_body) + Box("mdat", "xxxxxxxx");
}

TEST(MP4, SyncTimesFromTables) {
  // Sample 11 follows ten samples of 1001 ticks, so it starts at 10010; sample 15 comes four
  // samples of 2002 later, at 18018, or 0.75075 s at 24000 ticks a second. The audio track stands
  // first to show that the reader passes over it, and the loop covers both mdhd versions.
  std::string stbl = Stts({{10, 1001}, {5, 2002}}) + Stss({1, 11, 15});
  for (bool v1 : {false, true}) {
    auto r = Container(
        Mp4(Trak("soun", 48000, Stts({{1, 1024}}) + Stss({1})) + Trak("vide", 24000, stbl, v1)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->source, "mp4-stss");
    EXPECT_EQ(r->times, (std::vector<double>{0, 10010.0 / 24000, (10010.0 + 4 * 2002) / 24000}));
  }
}

TEST(MP4, SyncSampleEdges) {
  // A number at or below the walk's position gets the current time; one beyond the last sample
  // gets the track's whole duration; zero-count entries cover nothing.
  auto r = Container(Mp4(Trak("vide", 10, Stts({{0, 99}, {3, 10}}) + Stss({2, 2, 1, 100}))));
  ASSERT_TRUE(r);
  // Samples last 10 ticks at 10 ticks a second, so sample 2 starts at 1 s. The second 2 and the 1
  // keep that time, and sample 100 gets 30 ticks, or 3 s. The order and the repeats of the table
  // are kept, unlike with Matroska cues.
  EXPECT_EQ(r->times, (std::vector<double>{1, 1, 1, 3}));
}

TEST(MP4, WithoutStssEverySampleIsSync) {
  auto r = Container(Mp4(Trak("vide", 25, Stts({{4, 1}}))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->times, (std::vector<double>{0, 0.04, 0.08, 0.12}));
  // A count the file cannot hold is refused rather than allocated.
  auto big = Container(Mp4(Trak("vide", 25, Stts({{0xFFFFFFFF, 1}, {0xFFFFFFFF, 1}}))));
  EXPECT_FALSE(big);
}

TEST(MP4, Refusals) {
  // "no stts" has sync samples but no durations to time them with. In "tiny box" the size 4 is
  // less than the 8 bytes of a box header, so it cannot count as a moov box.
  struct Case {
    std::string name, data, message;
  } cases[] = {
      {"no moov", Box("ftyp", "isom") + Box("mdat", "x"), "mp4: moov not found"},
      {"audio only", Mp4(Trak("soun", 100, Stts({{1, 1}}))), "mp4: no video sync sample table"},
      {"zero timescale", Mp4(Trak("vide", 0, Stts({{1, 1}}))), "mp4: zero timescale"},
      {"no stts", Mp4(Trak("vide", 10, Stss({1}))), "mp4: no video sync sample table"},
      {"stss overclaims", Mp4(Trak("vide", 10, Stts({{1, 1}}) + Stss({1}, 1000))),
       "stss box lists 1000 entries but only has room for 1"},
      {"tiny box", Box("ftyp", "") + BE(4, 4) + "moov", "mp4: moov not found"},
  };
  for (const Case& c : cases) {
    auto r = Container(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(JSON, EmptyIsNull) {
  // An ordered_json keeps the keys in the order they were added, so the whole text can be
  // compared.
  nlohmann::ordered_json j = Result{{}, "mp4-stss"};
  EXPECT_EQ(j.dump(), R"({"keyframes":null,"source":"mp4-stss"})");
  j = Result{{0, 2.5}, "mkv-cues"};
  EXPECT_EQ(j.dump(), R"({"keyframes":[0.0,2.5],"source":"mkv-cues"})");
}

TEST(PacketLines, KeyFlagsAndDecodeTimeFallback) {
  // The K flag decides, and an N/A first field is replaced by the second: the third line gives
  // 2.0. The "bad" line gives nothing although its second field is a number, a line without flags
  // is dropped, and a field after the flags does no harm.
  auto times = ParsePacketLines(
      "0.000000,0.000000,K__\n0.040000,0.040000,__\nN/A,2.000000,K_\n"
      "bad,1.0,K\n1.5,1.5\n3.0,N/A,K__,extra\n");
  EXPECT_EQ(times, (std::vector<double>{0, 2.0, 3.0}));
}

// Random and truncated inputs: every one must end in a result or an error, quickly.
TEST(Robustness, RandomAndTruncatedInputs) {
  std::string seeds[] = {
      Header() + Segment(Tracks({{1, 1}}) + Cluster(20) + El(0x1C53BB6B, CuePoint(5, 1))),
      Mp4(Trak("vide", 24000, Stts({{10, 1001}, {5, 2002}}) + Stss({1, 11, 15}))),
  };
  std::mt19937 rng(12345);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  for (const std::string& seed : seeds) {
    // Cuts each seed at every length from empty to whole, so that input also ends in the middle of
    // a header or a number.
    for (size_t n = 0; n <= seed.size(); ++n) (void)Container(seed.substr(0, n));
  }
  // The fixed generator seed repeats the same sequence of inputs in each run; only how far it gets
  // within three seconds depends on the machine.
  while (std::chrono::steady_clock::now() < deadline && runs < 200000) {
    std::string data = seeds[runs % 2];
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) data[rng() % data.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) data.resize(rng() % data.size());
    (void)Container(data);
    std::string noise(rng() % 256, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // About half of the noise gets the EBML magic, which sends it to the Matroska reader; nearly
    // all the rest goes to the MP4 reader. Noise shorter than four bytes becomes the bare magic.
    if (rng() % 2) noise.replace(0, std::min<size_t>(4, noise.size()), "\x1A\x45\xDF\xA3");
    (void)Container(noise);
    ++runs;
  }
  SUCCEED() << runs << " inputs";
}

// ---- real files made by ffmpeg ----

class RealMedia : public testing::Test {
 protected:
  // Leaves dir null when a program is missing, which SetUp takes as the sign to skip. The process
  // ID in the name keeps concurrent test runs apart.
  static void SetUpTestSuite() {
    if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) return;
    dir = new fs::path(fs::temp_directory_path() / ("keyframes-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
  }
  static void TearDownTestSuite() {
    if (dir) fs::remove_all(*dir);
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!dir) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  // The clip has 5 x 25 = 125 frames. The codec arguments follow the input, so they apply to the
  // output, and ffmpeg picks the container from the extension of name. A failed encode is
  // recorded, but the path is returned all the same.
  static std::string Make(const std::string& name, std::vector<std::string> codec) {
    std::string out = (*dir / name).string();
    std::vector<std::string> args = {
        "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=5:size=160x120:rate=25"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    auto r = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = args});
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err_tail : r.error().Message());
    return out;
  }
  static std::vector<double> ProbeKeys(const std::string& path) {
    auto r = ScanPackets(base::Context::Background(), "ffprobe", path);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<double>{};
  }
  static inline fs::path* dir = nullptr;
};

std::vector<double> Sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The size check returns from this helper before the loop could index past the shorter list. The 2
// ms tolerance allows for times that the container rounds to its own ticks, such as Matroska's
// milliseconds.
void ExpectNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.002) << i;
}

TEST_F(RealMedia, MatroskaCuesMatchFFprobe) {
  // A keyframe exactly every 50 frames, with scene-cut keyframes and B-frames turned off, falls on
  // frames 0, 50 and 100: 0, 2 and 4 s at 25 frames a second.
  std::string mkv = Make("gop.mkv", {"-c:v", "libx264", "-g", "50", "-keyint_min", "50",
                                     "-sc_threshold", "0", "-bf", "0"});
  auto r = Read(base::Context::Background(), "ffprobe", mkv);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "mkv-cues");
  ExpectNear(r->times, {0, 2, 4});
  ExpectNear(r->times, Sorted(ProbeKeys(mkv)));
}

TEST_F(RealMedia, Mp4SyncSamples) {
  std::string mp4 = Make("gop.mp4", {"-c:v", "libx264", "-g", "50", "-keyint_min", "50",
                                     "-sc_threshold", "0", "-bf", "0"});
  auto r = Read(base::Context::Background(), "ffprobe", mp4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "mp4-stss");
  ExpectNear(r->times, {0, 2, 4});
}

TEST_F(RealMedia, AllIntraMp4GivesEverySample) {
  // Every MJPEG frame is a keyframe, so one second at 25 frames a second must give 25 times.
  std::string mp4 = Make("intra.mp4", {"-c:v", "mjpeg", "-t", "1"});
  auto r = Read(base::Context::Background(), "ffprobe", mp4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "mp4-stss");
  EXPECT_EQ(r->times.size(), 25u);
  ExpectNear(r->times, Sorted(ProbeKeys(mp4)));
}

TEST_F(RealMedia, TransportStreamScansWithFFprobe) {
  std::string ts = Make("gop.ts", {"-c:v", "libx264", "-g", "50", "-keyint_min", "50",
                                   "-sc_threshold", "0", "-bf", "0"});
  auto r = Read(base::Context::Background(), "ffprobe", ts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "ffprobe");
  ASSERT_EQ(r->times.size(), 3u);
  // Timestamps in a transport stream need not start at zero, so only the distance between
  // keyframes is checked.
  EXPECT_NEAR(r->times[1] - r->times[0], 2, 0.01);
}

TEST_F(RealMedia, ShortFileFailsWithoutFFprobe) {
  std::string tiny = (*dir / "tiny").string();
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // Read opens the file.
  std::ofstream(tiny) << "abc";
  // A program that cannot exist: reaching it would fail differently.
  auto r = Read(base::Context::Background(), "/nonexistent/ffprobe", tiny);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnexpectedEOF)) << r.error().Message();
  std::ofstream(tiny, std::ios::trunc).flush();
  r = Read(base::Context::Background(), "/nonexistent/ffprobe", tiny);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEOF)) << r.error().Message();
}

TEST_F(RealMedia, ScanFailureCarriesStderr) {
  std::string junk = (*dir / "junk.bin").string();
  // Read as an MP4 box, the bytes claim a size of 0x6A6A6A6A, far beyond the 4096 there are, so no
  // index is found and ffprobe gets its turn.
  std::ofstream(junk) << std::string(4096, 'j');
  auto r = Read(base::Context::Background(), "ffprobe", junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ffprobe packet scan: exit status 1: "))
      << r.error().Message();
}

}  // namespace
}  // namespace salverin::media::keyframes

/*
 * Makes films with the real ffmpeg and reads them back, so the tests cover the files themselves
 * and not the command lines. The first test runs a table of recipes through Make and Probe, each
 * with a check on ffprobe's JSON. The second makes one film, spoils copies of it and compares how
 * they decode with the whole one. Both are skipped where ffmpeg or ffprobe does not run.
 */
#include "media/testfilms/testfilms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/process.h"

namespace salverin::media::testfilms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const base::Context kBg = base::Context::Background();

// False both when the program cannot be run and when it exits with an error.
bool Have(const std::string& program) {
  auto out = base::Run(kBg, {.program = program, .args = {"-version"}});
  return out && out->status.Success();
}

// What ffprobe says of the file's streams, chapters and container.
json Probe(const std::string& path) {
  auto out = base::Run(kBg, {.program = "ffprobe",
                             .args = {"-v", "error", "-show_streams", "-show_chapters",
                                      "-show_format", "-of", "json", path},
                             .capture_stdout = true});
  if (!out || !out->status.Success()) return json::object();
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets no
  // path.
  json j = json::parse(out->out, nullptr, false);
  // Lets a check that is handed only the JSON run ffprobe on the file again, as the HDR10 one
  // does.
  if (j.is_object()) j["path"] = path;
  return j;
}

// The side data of the first video frame, as ffprobe's "key=value" lines.
std::string FirstFrameSideData(const std::string& path) {
  // The read interval "%+#1" stops after one packet, so the film is not decoded to its end.
  auto out =
      base::Run(kBg, {.program = "ffprobe",
                      .args = {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                               "-show_entries", "frame_side_data", "-of", "default=nw=1", path},
                      .capture_stdout = true});
  return out && out->status.Success() ? out->out : std::string();
}

// Keeps the file's order, so index i is the i-th track of that kind, whatever its number among all
// streams.
json Streams(const json& probe, const std::string& kind) {
  json out = json::array();
  for (const auto& s : probe.value("streams", json::array())) {
    if (s.value("codec_type", "") == kind) out.push_back(s);
  }
  return out;
}

// A missing tag reads as an empty string.
std::string Tag(const json& stream, const std::string& name) {
  return stream.value("tags", json::object()).value(name, "");
}

// Gives -1 where the flag is not reported at all, so expecting 0 proves that it is there and
// cleared.
int Flag(const json& stream, const std::string& name) {
  return stream.value("disposition", json::object()).value(name, -1);
}

class TestFilmsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Have("ffmpeg") || !Have("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    std::string tmpl = (fs::temp_directory_path() / "testfilms-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip in SetUp, when dir_ is still empty.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Each recipe gives the file it promises, as ffprobe reads it.
TEST_F(TestFilmsTest, RecipesMakeTheFilmsTheyDescribe) {
  struct Case {
    std::string name;
    Film film;
    std::function<void(const json&)> check;
  };
  // What the three Matroska recipes share. Codecs and audio flags stay with each case, because the
  // track order differs between them.
  auto household = [](const json& p) {
    EXPECT_NE(p["format"].value("format_name", "").find("matroska"), std::string::npos);
    auto v = Streams(p, "video");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].value("r_frame_rate", ""), "24000/1001");
    auto a = Streams(p, "audio");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].value("sample_rate", ""), "48000");
    EXPECT_EQ(a[1].value("sample_rate", ""), "48000");
    auto s = Streams(p, "subtitle");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].value("codec_name", ""), "subrip");
    EXPECT_EQ(Tag(s[0], "language"), "eng");
    EXPECT_EQ(Flag(s[0], "default"), 1);
    EXPECT_EQ(Flag(s[1], "forced"), 1);
    // Forced must not bring default with it: Disposition names just the flags that are set.
    EXPECT_EQ(Flag(s[1], "default"), 0);
    EXPECT_EQ(Tag(s[1], "title"), "Signs");
    EXPECT_EQ(Tag(s[2], "language"), "fre");
    EXPECT_EQ(Tag(s[2], "title"), "Français");
    EXPECT_EQ(Flag(s[2], "default"), 0);
    auto ch = p.value("chapters", json::array());
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(Tag(ch[1], "title"), "The Heist");
  };
  // The checks hold household by reference, so it has to be declared before the table and live as
  // long.
  std::vector<Case> cases = {
      {"household MKV", HouseholdMkv(),
       [&](const json& p) {
         household(p);
         auto v = Streams(p, "video");
         EXPECT_EQ(v[0].value("codec_name", ""), "h264");
         // x264's own GOP: B-frames between the pictures.
         EXPECT_GT(v[0].value("has_b_frames", 0), 0);
         auto a = Streams(p, "audio");
         EXPECT_EQ(a[0].value("codec_name", ""), "aac");
         EXPECT_EQ(a[0].value("channels", 0), 2);
         EXPECT_EQ(Flag(a[0], "default"), 1);
         EXPECT_EQ(a[1].value("codec_name", ""), "ac3");
         EXPECT_EQ(a[1].value("channels", 0), 6);
         // Tone asks for "5.1", but AC-3's surround pair reads back as side channels.
         EXPECT_EQ(a[1].value("channel_layout", ""), "5.1(side)");
         EXPECT_EQ(Flag(a[1], "default"), 0);
         EXPECT_EQ(Tag(a[1], "title"), "Surround 5.1");
       }},
      {"HEVC Main 10 MKV", HevcMain10Mkv(),
       [&](const json& p) {
         household(p);
         auto v = Streams(p, "video");
         EXPECT_EQ(v[0].value("codec_name", ""), "hevc");
         EXPECT_EQ(v[0].value("profile", ""), "Main 10");
         EXPECT_EQ(v[0].value("pix_fmt", ""), "yuv420p10le");
         auto a = Streams(p, "audio");
         EXPECT_EQ(a[0].value("codec_name", ""), "ac3");
         EXPECT_EQ(Flag(a[0], "default"), 1);
         EXPECT_EQ(Flag(a[1], "default"), 0);
       }},
      {"4K HDR10 MKV (made smaller)",
       [] {
         // Checks the recipe's real size, then shrinks both sides by twelve, to 320x180, so that
         // the encode stays quick and the shape stays 16:9.
         Film f = Hdr10Mkv();
         EXPECT_EQ(f.size, "3840x2160");
         f.size = "320x180";
         return f;
       }(),
       [&](const json& p) {
         household(p);
         auto v = Streams(p, "video");
         EXPECT_EQ(v[0].value("profile", ""), "Main 10");
         EXPECT_EQ(v[0].value("color_transfer", ""), "smpte2084");
         EXPECT_EQ(v[0].value("color_primaries", ""), "bt2020");
         EXPECT_EQ(v[0].value("color_space", ""), "bt2020nc");
         // In the stream's SEI, as x265 writes them: the frames carry them.
         auto frames = FirstFrameSideData(p.value("path", ""));
         // The fraction comes to 1,000 cd/m², the peak that VideoArgs gives x265 in
         // ten-thousandths.
         EXPECT_NE(frames.find("max_luminance=10000000/10000"), std::string::npos) << frames;
         // The newline ends the number, so that 10000 would not pass for 1000.
         EXPECT_NE(frames.find("max_content=1000\n"), std::string::npos) << frames;
       }},
      {"phone MP4", PhoneMp4(),
       [](const json& p) {
         EXPECT_NE(p["format"].value("format_name", "").find("mp4"), std::string::npos);
         auto v = Streams(p, "video");
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].value("r_frame_rate", ""), "30000/1001");
         int rotation = 0;
         for (const auto& d : v[0].value("side_data_list", json::array())) {
           // Side data without a rotation leaves the value as it was.
           rotation = d.value("rotation", rotation);
         }
         // Tools differ on which way a positive angle turns, so 90 and -90 both pass.
         EXPECT_EQ(std::abs(rotation), 90) << v[0].dump();
         auto a = Streams(p, "audio");
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0].value("sample_rate", ""), "48000");
         auto s = Streams(p, "subtitle");
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].value("codec_name", ""), "mov_text");
         EXPECT_EQ(Tag(s[0], "language"), "eng");
       }},
      {"sound late, mono",
       [] {
         Film f;
         f.seconds = 3;
         // Replaces the film's default track, leaving a single mono one.
         f.audio = {{.codec = "aac", .channels = 1}};
         f.audio_offset_s = 0.25;
         return f;
       }(),
       [](const json& p) {
         auto a = Streams(p, "audio");
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0].value("channels", 0), 1);
         // The limit sits below the 0.25 s asked for, because AAC may start a frame early: 1024
         // samples at 48 kHz are about 0.021 s, which leaves 0.229. ffprobe gives the time as
         // text, hence stod.
         EXPECT_GT(std::stod(a[0].value("start_time", "0")), 0.2) << a[0].dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write over the same file, and its name has no extension, so the container can come
    // only from the film.
    const std::string path = dir_ + "/film";
    auto made = Make(kBg, c.film, path);
    // Ends the whole test, as there would be no new file to probe.
    ASSERT_TRUE(made) << made.error().Message();
    c.check(Probe(path));
  }
}

// How many pictures ffmpeg decodes from the file, and whether reading or decoding them reports
// an error on the way (the null output's own notes on timestamps say nothing of the file).
struct Decoded {
  bool failed = false;
  int frames = 0;
};
// True at the first line that is neither empty, nor from the null output, nor a note that a
// message was repeated; such a note only counts a line already judged.
bool ReportsDamage(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("[null @") ||
        line.find("Last message repeated") != std::string::npos)
      continue;
    return true;
  }
  return false;
}
// Two passes, because they want opposite things: ffprobe carries on past errors to count the
// pictures, while ffmpeg with -xerror stops at the first one.
Decoded Decode(const std::string& path) {
  auto out =
      base::Run(kBg, {.program = "ffprobe",
                      .args = {"-v", "quiet", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                      .capture_stdout = true});
  Decoded d;
  // Empty or unreadable output counts as 0 pictures.
  if (out) d.frames = std::atoi(out->out.c_str());
  // The capital V leaves out cover pictures and thumbnails. Sound is not mapped, so damage to it
  // alone need not show here.
  auto strict = base::Run(kBg, {.program = "ffmpeg",
                                .args = {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i",
                                         path, "-map", "0:V", "-f", "null", "-"}});
  // The messages count as well as the exit status, since a decoder can report an error and still
  // let ffmpeg end well.
  d.failed = !strict || !strict->status.Success() || ReportsDamage(strict->err_tail);
  return d;
}

// A damaged film cannot be decoded whole, where the same film undamaged can.
TEST_F(TestFilmsTest, DamageIsWhatADecodeFinds) {
  Film film = HouseholdMkv();
  film.seconds = 6;
  const std::string whole = dir_ + "/whole.mkv";
  ASSERT_TRUE(Make(kBg, film, whole));
  const Decoded clean = Decode(whole);
  EXPECT_FALSE(clean.failed);
  // Six seconds at 24000/1001 are about 143.9 pictures, so 140 leaves a little room at the ends.
  EXPECT_GE(clean.frames, 140);
  for (auto [name, how] :
       {std::pair{"garbage", Damage::kGarbage}, std::pair{"cut short", Damage::kCutShort}}) {
    SCOPED_TRACE(name);
    const std::string spoilt = dir_ + "/spoilt.mkv";
    // Spoil works in place, so each kind of damage starts from a fresh copy of the whole film.
    fs::copy_file(whole, spoilt, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(Spoil(spoilt, how));
    // Garbage must leave the size alone and a cut must change it; comparing the two truths checks
    // both cases in one line.
    EXPECT_EQ(fs::file_size(spoilt) == fs::file_size(whole), how == Damage::kGarbage);
    const Decoded d = Decode(spoilt);
    // Either sign is enough: a file that ends early may decode without complaint and merely give
    // fewer pictures.
    EXPECT_TRUE(d.failed || d.frames < clean.frames) << d.frames;
  }
}

}  // namespace
}  // namespace salverin::media::testfilms

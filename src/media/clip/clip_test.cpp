#include "media/clip/clip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "media/stream/tonetable.h"

namespace salverin::media::clip {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

int IndexOf(const std::vector<std::string>& a, std::string_view v, int from = 0) {
  auto it = std::find(a.begin() + from, a.end(), v);
  return it == a.end() ? -1 : static_cast<int>(it - a.begin());
}

int Count(const std::vector<std::string>& a, std::string_view v) {
  return static_cast<int>(std::count(a.begin(), a.end(), v));
}

std::string Graph(const std::vector<std::string>& a) {
  return a[IndexOf(a, "-filter_complex") + 1];
}

RenderInput Input(std::vector<Excerpt> excerpts, std::optional<int> audio = std::nullopt) {
  return {.path = "/media/film.mkv",
          .excerpts = std::move(excerpts),
          .width = 960,
          .height = 540,
          .audio = audio};
}

const char* kChain =
    "fps=24,scale=960:540:force_original_aspect_ratio=increase:flags=bicubic,crop=960:540,format="
    "yuv420p,setsar=1";

TEST(RenderArgs, OneExcerptWithSoundInSoftware) {
  auto a = RenderArgs("", "", true, false, {"/out/clip.mp4"}, Input({{12, 4}}, 1));
  EXPECT_THAT(
      a, ElementsAre(
             "-progress", "pipe:1", "-nostats", "-nostdin", "-hide_banner", "-loglevel", "error",
             "-y", "-max_error_rate", "1", "-max_pixels", "35389440", "-reinit_filter:v", "0",
             "-ss", "12.000", "-t", "4.500", "-protocol_whitelist", "file,pipe", "-i",
             "file:/media/film.mkv", "-filter_complex",
             std::string("[0:v:0]") + kChain +
                 ",trim=duration=4.000,setpts=PTS-STARTPTS,fps=24[v0];[v0]fade=t=in:st=0:d=0.4,"
                 "fade=t=out:st=3.500:d=0.5[out];[0:1]aformat=channel_layouts=stereo,atrim="
                 "duration=4.000,asetpts=PTS-STARTPTS,loudnorm=I=-27:TP=-2:LRA=11,aresample=48000,"
                 "afade=t=in:st=0:d=0.5,afade=t=out:st=3.000:d=1.000[aout]",
             "-map", "[out]", "-map", "[aout]", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar",
             "48000", "-sn", "-dn", "-map_metadata", "-1", "-movflags", "+faststart", "-c:v",
             "libx264", "-preset", "veryfast", "-crf", "23", "-profile:v", "main", "-level", "4.0",
             "-pix_fmt", "yuv420p", "/out/clip.mp4"));
}

TEST(RenderArgs, Crossfades) {
  struct Case {
    const char* name;
    std::vector<Excerpt> excerpts;
    std::vector<std::string> parts;  // in the graph, in order
  };
  const Case cases[] = {
      {"three of 4 s",
       {{10, 4}, {100, 4}, {200, 4}},
       {"[v0][v1]xfade=transition=fade:duration=0.600:offset=3.400[x1];",
        "[x1][v2]xfade=transition=fade:duration=0.600:offset=6.800[x2];",
        "[x2]fade=t=in:st=0:d=0.4,fade=t=out:st=10.300:d=0.5[out]"}},
      {"a short first excerpt makes short fades",
       {{10, 2}, {100, 4}},
       {"[v0][v1]xfade=transition=fade:duration=0.300:offset=1.700[x1];",
        "[x1]fade=t=in:st=0:d=0.4,fade=t=out:st=5.200:d=0.5[out]"}},
  };
  for (const auto& c : cases) {
    // Several excerpts are silent even with an audio stream.
    auto a = RenderArgs("", "", false, false, {"/out/clip.mp4"}, Input(c.excerpts, 1));
    std::string g = Graph(a);
    size_t at = 0;
    for (const auto& p : c.parts) {
      size_t found = g.find(p, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << p << "\n" << g;
      if (found != std::string::npos) at = found + p.size();
    }
    EXPECT_EQ(Count(a, "-an"), 1) << c.name;
    EXPECT_EQ(IndexOf(a, "[aout]"), -1) << c.name;
    EXPECT_THAT(g, Not(HasSubstr("aformat"))) << c.name;
    EXPECT_EQ(Count(a, "-i"), static_cast<int>(c.excerpts.size())) << c.name;
    EXPECT_THAT(g, HasSubstr("[1:v:0]fps=24,")) << c.name;
  }
}

TEST(RenderArgs, ExcerptChain) {
  struct Case {
    const char* name;
    RenderInput in;
    bool simd;
    std::string want_prefix;
  };
  auto in = [](std::string matrix, bool hdr, std::optional<crop::Rect> crop) {
    RenderInput r = Input({{0, 4, crop}});
    r.matrix = std::move(matrix);
    r.hdr = hdr;
    return r;
  };
  const Case cases[] = {
      {"known matrix", in("bt709", false, std::nullopt), false,
       std::string("[0:v:0]setparams=colorspace=bt709,") + kChain},
      {"unknown matrix", in("gbr", false, std::nullopt), false, std::string("[0:v:0]") + kChain},
      {"a matrix that would change the graph", in("bt709,split", false, std::nullopt), false,
       std::string("[0:v:0]") + kChain},
      {"crop before scaling", in("", false, crop::Rect{1920, 800, 0, 140}), false,
       "[0:v:0]fps=24,crop=1920:800:0:140,scale=960:540:"},
      {"tone mapping", in("bt2020nc", true, std::nullopt), false,
       "[0:v:0]setparams=colorspace=bt2020nc,fps=24,scale=960:540:force_original_aspect_ratio="
       "increase:flags=bicubic,crop=960:540,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p="
       "bt709,tonemap=tonemap=mobius:desat=0,zscale=t=bt709,format=gbrp16le,zscale=m=bt709:r=tv,"
       "format=yuv420p,setsar=1,"
       "trim=duration=4.000,"},
      {"tone mapping read from the film's table, its path escaped",
       [&] {
         RenderInput r = in("bt2020nc", true, std::nullopt);
         r.tone_table = "/scratch/a,b:c/tonemap-mobius-10.000.cube";
         return r;
       }(),
       false,
       "[0:v:0]setparams=colorspace=bt2020nc,fps=24,scale=960:540:force_original_aspect_ratio="
       "increase:flags=bicubic,crop=960:540,zscale=m=gbr:r=full,format=gbrp16le,lut3d=file=/"
       "scratch/a\\,b\\\\:c/tonemap-mobius-10.000.cube:interp=tetrahedral,zscale=tin=bt709:pin="
       "bt709:t=bt709:p=bt709:m=bt709:r=tv,format=yuv420p,setsar=1,"},
      {"the SIMD filter before a table",
       [&] {
         RenderInput r = in("", true, std::nullopt);
         r.tone_table = "/scratch/t.cube";
         return r;
       }(),
       true,
       "[0:v:0]fps=24,scale=960:540:force_original_aspect_ratio=increase:flags=bicubic,crop=960:"
       "540,tonemapx=tonemap=bt2390:"},
      {"tone mapping with the SIMD filter", in("", true, std::nullopt), true,
       "[0:v:0]fps=24,scale=960:540:force_original_aspect_ratio=increase:flags=bicubic,crop=960:"
       "540,tonemapx=tonemap=bt2390:peak=100:t=bt709:m=bt709:p=bt709:r=tv:format=yuv420p,format="
       "yuv420p,"},
  };
  for (const auto& c : cases) {
    auto g = Graph(RenderArgs("", "", false, c.simd, {"/o.mp4"}, c.in));
    EXPECT_EQ(g.substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
  }
}

TEST(RenderArgs, VAAPI) {
  const std::string dev = "/dev/dri/renderD128";
  // A render device without a decode device: software decoding, hardware upload and encoding.
  auto a = RenderArgs(dev, "", false, false, {"/o/h264.mp4", "/o/hevc.mp4"}, Input({{0, 4}}, 1));
  EXPECT_EQ(a[IndexOf(a, "-vaapi_device") + 1], dev);
  EXPECT_LT(IndexOf(a, "-vaapi_device"), IndexOf(a, "-i"));
  EXPECT_EQ(IndexOf(a, "-hwaccel"), -1);
  EXPECT_THAT(Graph(a), HasSubstr("[out];[out]format=nv12,hwupload[hw2];[0:1]aformat="));
  int map = IndexOf(a, "-map");
  EXPECT_THAT(std::vector<std::string>(a.begin() + map, a.end()),
              ElementsAre("-map", "[hw2]", "-map", "[aout]", "-c:a", "aac", "-b:a", "128k", "-ac",
                          "2", "-ar", "48000", "-sn", "-dn", "-map_metadata", "-1", "-movflags",
                          "+faststart", "-c:v", "h264_vaapi", "-profile:v", "high", "-rc_mode",
                          "CQP", "-qp", "24", "-g", "48", "/o/h264.mp4"));

  // Both renditions, decoding on the device: the HEVC one comes first, to the second path.
  a = RenderArgs(dev, "/dev/dri/renderD129", true, false, {"/o/h264.mp4", "/o/hevc.mp4"},
                 Input({{0, 4}, {50, 4}}, 1));
  EXPECT_EQ(Count(a, "-hwaccel"), 2);
  EXPECT_EQ(a[IndexOf(a, "-hwaccel_device") + 1], "/dev/dri/renderD129");
  EXPECT_LT(IndexOf(a, "-hwaccel"), IndexOf(a, "-max_pixels"));
  EXPECT_THAT(Graph(a), ::testing::EndsWith("[out];[out]split=2[o1][o2];[o1]format=nv12,hwupload"
                                            "[hw1];[o2]format=nv12,hwupload[hw2]"));
  map = IndexOf(a, "-map");
  EXPECT_THAT(std::vector<std::string>(a.begin() + map, a.end()),
              ElementsAre("-map", "[hw1]", "-an", "-sn", "-dn", "-map_metadata", "-1", "-movflags",
                          "+faststart", "-c:v", "hevc_vaapi", "-profile:v", "main", "-rc_mode",
                          "CQP", "-qp", "26", "-g", "48", "-tag:v", "hvc1", "/o/hevc.mp4", "-map",
                          "[hw2]", "-an", "-sn", "-dn", "-map_metadata", "-1", "-movflags",
                          "+faststart", "-c:v", "h264_vaapi", "-profile:v", "high", "-rc_mode",
                          "CQP", "-qp", "24", "-g", "48", "/o/h264.mp4"));

  // One excerpt with sound: the sound is split between the renditions.
  a = RenderArgs(dev, "", true, false, {"/o/h264.mp4", "/o/hevc.mp4"}, Input({{0, 4}}, 2));
  EXPECT_THAT(Graph(a), ::testing::EndsWith("[aout];[aout]asplit=2[a1][a2]"));
  EXPECT_EQ(a[IndexOf(a, "[hw1]") + 2], "[a1]");
  EXPECT_EQ(a[IndexOf(a, "[hw2]") + 2], "[a2]");

  // Asked for HEVC with only the H.264 path: the H.264 rendition alone goes to it.
  a = RenderArgs(dev, "", true, false, {"/o/h264.mp4"}, Input({{0, 4}}));
  EXPECT_EQ(IndexOf(a, "hevc_vaapi"), -1);
  EXPECT_EQ(a.back(), "/o/h264.mp4");

  // Software ignores hevc.
  a = RenderArgs("", "/dev/dri/renderD129", true, false, {"/o/h264.mp4", "/o/hevc.mp4"},
                 Input({{0, 4}}));
  EXPECT_EQ(IndexOf(a, "-hwaccel"), -1);
  EXPECT_EQ(Count(a, "-c:v"), 1);
  EXPECT_EQ(a.back(), "/o/h264.mp4");
}

TEST(RenderArgs, SourceIsALocalFileOnly) {
  for (const std::string path : {"/m/../m/a b.mkv", "file:/m/a b.mkv"}) {
    RenderInput in = Input({{0, 4}, {8, 4}});
    in.path = path;
    auto a = RenderArgs("", "", false, false, {"/o.mp4"}, in);
    for (int i = IndexOf(a, "-i"); i >= 0; i = IndexOf(a, "-i", i + 1)) {
      EXPECT_EQ(a[i - 2], "-protocol_whitelist");
      EXPECT_EQ(a[i - 1], "file,pipe");
      EXPECT_EQ(a[i + 1], "file:/m/a b.mkv");
    }
  }
}

// ---- real ffmpeg ----

// The types of the top-level boxes of an MP4 file, in order.
std::vector<std::string> TopBoxes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(data[i])); };
    uint64_t size = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    out.push_back(data.substr(at + 4, 4));
    if (size == 1 && at + 16 <= data.size()) {
      size = 0;
      for (size_t i = 0; i < 8; ++i) size = size << 8 | b(at + 8 + i);
    }
    if (size < 8) break;
    at += size;
  }
  return out;
}

class RealRender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = base::LookPath("ffmpeg");
    auto ffprobe = base::LookPath("ffprobe");
    if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    ffmpeg_ = *ffmpeg;
    ffprobe_ = *ffprobe;
    dir_ = std::filesystem::temp_directory_path() /
           ("clip-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    src_ = (dir_ / "src.mkv").string();
    // 20 s of a moving pattern with letterbox bars and mono sound (stream 1).
    auto made = base::Run(base::Context::Background(),
                          {.program = ffmpeg_,
                           .args = {"-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=s=320x136:r=25:d=20,pad=320:180:0:22",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=f=440:r=44100:d=20",
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-colorspace",
                                    "bt709",
                                    "-c:a",
                                    "flac",
                                    src_}});
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : "");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Render(const std::vector<std::string>& args) {
    auto out = base::Run(base::Context::Background(), {.program = ffmpeg_, .args = args});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->status.Success()) << out->err_tail;
  }

  nlohmann::json Probe(const std::string& path) {
    auto out = base::Run(
        base::Context::Background(),
        {.program = ffprobe_,
         .args = {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path}});
    EXPECT_TRUE(out && out->status.Success());
    return out ? nlohmann::json::parse(out->out, nullptr, false) : nlohmann::json();
  }

  std::string ffmpeg_, ffprobe_, src_;
  std::filesystem::path dir_;
};

TEST_F(RealRender, ThreeExcerptsMakeASilentFastStartH264) {
  std::string out = (dir_ / "clip.mp4").string();
  RenderInput in{.path = src_,
                 .excerpts = {{1, 4, crop::Rect{320, 136, 0, 22}}, {8, 4}, {14, 4}},
                 .width = 960,
                 .height = 540,
                 .matrix = "bt709",
                 .audio = 1};
  Render(RenderArgs("", "", false, false, {out}, in));
  auto p = Probe(out);
  ASSERT_EQ(p["streams"].size(), 1u) << p.dump();
  const auto& v = p["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 960);
  EXPECT_EQ(v["height"], 540);
  EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 10.8, 0.15);
  auto boxes = TopBoxes(out);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
}

TEST_F(RealRender, OneExcerptHasStereoAACAt48kHz) {
  std::string out = (dir_ / "clip.mp4").string();
  RenderInput in{.path = src_, .excerpts = {{5, 4}}, .width = 640, .height = 360, .audio = 1};
  Render(RenderArgs("", "", false, false, {out}, in));
  auto p = Probe(out);
  ASSERT_EQ(p["streams"].size(), 2u) << p.dump();
  for (const auto& s : p["streams"]) {
    if (s["codec_type"] == "audio") {
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "48000");
      EXPECT_EQ(s["channels"], 2);
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 4, 0.05);
    } else {
      EXPECT_EQ(s["width"], 640);
      EXPECT_EQ(s["height"], 360);
    }
  }
  // ffmpeg 5.1's frame-rate filter after the cut repeats frames up to the opened length (the
  // excerpt plus half a second) when the graph also carries sound; the picture has faded to black
  // by then.
  double d = std::stod(p["format"]["duration"].get<std::string>());
  EXPECT_GE(d, 3.9);
  EXPECT_LE(d, 4.5);
}

// The average of each plane (Y, U, V) of the clip's frame at at_s, as 8-bit 4:2:0.
std::array<double, 3> PlaneAverages(const std::string& ffmpeg, const std::string& path, double at_s,
                                    int width, int height) {
  auto out =
      base::Run(base::Context::Background(),
                {.program = ffmpeg,
                 .args = {"-v", "error", "-ss", std::to_string(at_s), "-i", path, "-frames:v", "1",
                          "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"}});
  EXPECT_TRUE(out && out->status.Success());
  std::array<double, 3> avg{};
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = luma / 4;
  if (!out || out->out.size() != luma + 2 * chroma) {
    ADD_FAILURE() << "frame of " << (out ? out->out.size() : 0) << " bytes";
    return avg;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(out->out.data());
  const size_t from[3] = {0, luma, luma + chroma}, size[3] = {luma, chroma, chroma};
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (size_t i = 0; i < size[c]; ++i) sum += p[from[c] + i];
    avg[c] = sum / static_cast<double>(size[c]);
  }
  return avg;
}

// An HDR10 film's clip read through its table (in a folder whose name the filter graph must
// escape) in one pass. A grey of PQ code 512 (104 cd/m²) in a film whose peak is 1,000 cd/m²:
// the curve brings it to 0.675 of the display's white, 0.849 after gamma 2.4, luma code 202 and
// no colour. A table read wrong (the PQ codes as gamma codes, limited range taken for full, a
// table of another peak) gives another grey.
TEST_F(RealRender, HDR10ReadThroughTheTableInOnePass) {
  std::string hdr = (dir_ / "hdr.mkv").string();
  Render({"-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "color=c=black:s=320x180:r=24:d=3,format=yuv420p10le,geq=lum=512:cb=512:cr=512",
          "-pix_fmt",
          "yuv420p10le",
          "-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-x265-params",
          "log-level=error:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
          "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
          "max-cll=1000,400",
          "-color_primaries",
          "bt2020",
          "-color_trc",
          "smpte2084",
          "-colorspace",
          "bt2020nc",
          hdr});
  auto folder = dir_ / "tables, one: per peak";
  std::filesystem::create_directories(folder);
  std::string table = (folder / "tonemap-mobius-10.000.cube").string();
  {
    std::ofstream f(table);
    f << stream::ToneTable(10);
  }
  RenderInput in{.path = hdr,
                 .excerpts = {{0, 2.5}},
                 .width = 320,
                 .height = 180,
                 .hdr = true,
                 .matrix = "bt2020nc",
                 .tone_table = table};
  std::string out = (dir_ / "clip.mp4").string();
  auto args = RenderArgs("", "", false, false, {out}, in);
  EXPECT_THAT(Graph(args), Not(HasSubstr("tonemap=")));
  Render(args);
  auto got = PlaneAverages(ffmpeg_, out, 1.2, 320, 180);
  EXPECT_NEAR(got[0], 202, 3) << "Y";
  EXPECT_NEAR(got[1], 128, 2) << "U";
  EXPECT_NEAR(got[2], 128, 2) << "V";
}

}  // namespace
}  // namespace salverin::media::clip

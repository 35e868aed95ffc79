#include "media/stream/tonetable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "media/probe/probe.h"
#include "media/testfilms/testfilms.h"

namespace salverin::media::stream {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const base::Context kBg = base::Context::Background();

// A 4K HDR10 film's 1080p rung, made in software.
VOD HDR10Rung(double peak) {
  return VOD{.path = "/media/film.mkv",
             .container = "matroska",
             .boundaries = {0},
             .video = Video{.index = 0,
                            .codec = "hevc",
                            .is_hdr = true,
                            .tone_map_peak = peak,
                            .encode = {.codec = "h264", .height = 1080, .bitrate_kbps = 8000}}};
}

TEST(ToneTableTest, OnlyTheDefaultCurveOfAKnownPeakIsTabulated) {
  struct Case {
    std::string name;
    VOD vod;
    std::string want;
  };
  auto with = [](double peak, auto change) {
    VOD v = HDR10Rung(peak);
    change(v);
    return v;
  };
  auto same = [](VOD&) {};
  const std::vector<Case> cases = {
      {"the default curve", HDR10Rung(10), "tonemap-mobius-10.000.cube"},
      {"the curve asked by name", with(40, [](VOD& v) { v.tone_map = "mobius"; }),
       "tonemap-mobius-40.000.cube"},
      {"BT.2390 asked: the filters' Möbius", with(10, [](VOD& v) { v.tone_map = "bt2390"; }),
       "tonemap-mobius-10.000.cube"},
      {"another curve", with(10, [](VOD& v) { v.tone_map = "hable"; }), ""},
      {"no peak known", HDR10Rung(0), ""},
      {"a peak beyond PQ's", with(101, same), ""},
      {"tone mapping skipped", with(10, [](VOD& v) { v.skip_tone_map = true; }), ""},
      {"SDR", with(10, [](VOD& v) { v.video->is_hdr = false; }), ""},
      {"Dolby Vision reshaped", with(10, [](VOD& v) { v.video->reshape_dolby_vision = true; }), ""},
      {"copied", with(10, [](VOD& v) { v.video->encode.copy = true; }), ""},
      {"audio only", with(10, [](VOD& v) { v.video.reset(); }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToneTableName(c.vod), c.want) << c.name;
}

TEST(ToneTableTest, TableHasEveryPointAndBlackStaysBlack) {
  std::string t = ToneTable(10, 5);
  EXPECT_TRUE(t.starts_with("LUT_3D_SIZE 5\n0.000000 0.000000 0.000000\n")) << t.substr(0, 80);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1 + 5 * 5 * 5);
}

class ToneTableFilmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto have = base::Run(kBg, {.program = "ffmpeg", .args = {"-version"}});
    if (!have || !have->status.Success()) GTEST_SKIP() << "needs ffmpeg";
    std::string tmpl = (fs::temp_directory_path() / "tonetable-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The PSNR (dB, all planes) between the rung's picture made by the table of `peak` and made
  // by the filters that compute every pixel, both as the run's own "-vf" gives them.
  double TableAgainstFilters(const std::string& film, double peak) {
    VOD vod = HDR10Rung(peak);
    vod.video->encode.height = 180;
    // A folder name that must be escaped in a filter graph.
    std::string folder = (dir_ / "it's: [a], b;c").string();
    fs::create_directories(folder);
    VOD tabled = WithToneTable(vod, folder);
    EXPECT_TRUE(fs::exists(tabled.tone_table)) << tabled.tone_table;
    auto vf = [](const VOD& v) {
      auto args = VideoArgs(0, false, false, v, {});
      auto at = std::find(args.begin(), args.end(), "-vf");
      return at == args.end() ? std::string() : *(at + 1);
    };
    std::string table = vf(tabled), filters = vf(vod);
    EXPECT_THAT(table, HasSubstr("lut3d="));
    EXPECT_THAT(filters, HasSubstr("tonemap="));
    auto out = base::Run(
        kBg, {.program = "ffmpeg",
              .args = {"-hide_banner", "-nostdin", "-i", film, "-filter_complex",
                       "[0:v]split[a][b];[a]" + table + "[t];[b]" + filters + "[f];[t][f]psnr",
                       "-f", "null", "-"}});
    EXPECT_TRUE(out && out->status.Success()) << (out ? out->err_tail : out.error().Message());
    if (!out) return 0;
    // "PSNR y:... u:... v:... average:43.9 min:... max:..."
    auto at = out->err_tail.find(" average:");
    if (at == std::string::npos) {
      ADD_FAILURE() << out->err_tail;
      return 0;
    }
    std::string value = out->err_tail.substr(at + 9, out->err_tail.find(' ', at + 9) - at - 9);
    return value == "inf" ? 100 : std::stod(value);
  }

  fs::path dir_;
};

// The table holds the conversions the filters compute, for the peak the probe finds: the film's
// picture is the same, within the table's interpolation and the processor's own paths through the
// filters (44 to 49 dB on the machines measured). A table of another transfer (gamma 2.2) gives
// 37 dB, one without the primaries' matrix 23 dB, and filters that keep the negative components
// of the colours beyond BT.709's gamut (the vectorised transfer of AVX-512 processors in one zscale
// with the matrix) 23 dB. The film's colours lie far outside BT.709's gamut, where those differ.
TEST_F(ToneTableFilmTest, TableGivesThePictureTheFiltersCompute) {
  testfilms::Film f = testfilms::Hdr10Mkv();
  // Smooth colours: the two differ by the table's interpolation, not by the chroma of sharp edges.
  // The colours and their points are given: the source's own are drawn at random on every run,
  // and the difference with them (39 to 58 dB).
  f.picture =
      "gradients=c0=0x402010:c1=0xe0c080:c2=0x2060a0:c3=0xa0e040:nb_colors=4:x0=0:y0=0:x1=319:"
      "y1=179";
  f.size = "320x180";
  f.seconds = 2;
  f.audio.clear();
  f.subtitles.clear();
  f.chapters.clear();
  std::string film = (dir_ / "hdr10.mkv").string();
  auto made = testfilms::Make(kBg, f, film);
  ASSERT_TRUE(made) << made.error().Message();
  // The film states MaxCLL 1000 cd/m² in its frames only, where the filters read it: the probe
  // finds it there.
  auto probed = probe::ProbeWithChapters(kBg, "ffprobe", film);
  ASSERT_TRUE(probed) << probed.error().Message();
  ASSERT_FALSE(probed->info.streams.empty());
  double peak = probed->info.streams[0].HDR10Peak();
  EXPECT_EQ(peak, 10);
  EXPECT_GE(TableAgainstFilters(film, peak), 40);
}

}  // namespace
}  // namespace salverin::media::stream

// HEVC films, as a rule's conversion leaves them, played through the running server by a browser
// that has no HEVC decoder: every height gets an H.264 encode at the film's own height, and a
// browser that decodes HEVC gets the copied picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "kavrin/tests/e2e/fixture.h"
#include "media/testfilms/testfilms.h"

namespace kavrin::e2e {
namespace {

using HEVCPlayTest = ServeFixture;

// Chromium's capability string without and with its HEVC decoder, as the web app sends it.
constexpr const char* kChromium = "v2,h264,av1,vp9,aac,mp3,opus,flac,fmp4,webm,mp4,sub.webvtt";
constexpr const char* kChromiumHEVC =
    "v2,h264,hevc,hevc.main,hevc.main10,hevc.10bit,av1,vp9,aac,mp3,opus,flac,fmp4,webm,mp4,"
    "sub.webvtt";

// The first variant line of a master playlist and the CODECS of its stream line.
std::pair<std::string, std::string> FirstVariant(const std::string& master) {
  std::istringstream lines(master);
  std::string codecs;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXT-X-STREAM-INF:")) {
      size_t at = line.find("CODECS=\"");
      if (at != std::string::npos) {
        at += 8;
        codecs = line.substr(at, line.find('"', at) - at);
      }
    } else if (!line.empty() && line[0] != '#') {
      return {line, codecs};
    }
  }
  return {};
}

TEST_F(HEVCPlayTest, ABrowserWithoutHEVCGetsAnH264EncodeAtTheFilmsHeight) {
  struct Film {
    std::string name, size;
    int height;
  };
  const Film films[] = {{"Tiny (2001).mkv", "320x240", 240}, {"Small (2002).mkv", "640x360", 360}};
  for (const Film& f : films) {
    ASSERT_NO_FATAL_FAILURE(
        MakeFilm(films_ + "/" + f.name, 4, f.size,
                 {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-tag:v",
                  "hvc1", "-x265-params", "log-level=error", "-c:a", "aac", "-ar", "48000"}));
  }
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());

  for (const Film& f : films) {
    SCOPED_TRACE(f.name);
    std::string id;
    ASSERT_TRUE(Eventually([&] { return !(id = ProbedFile("/" + f.name)).empty(); }, 120s))
        << Out();

    auto info = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=" + kChromium);
    ASSERT_EQ(info.status, 200) << info.body;
    ASSERT_EQ(info.json["mode"], "hls") << info.body;
    const auto& qualities = info.json["qualities"];
    ASSERT_FALSE(qualities.empty()) << info.body;
    EXPECT_EQ(qualities[0]["id"], "original-avc") << info.body;
    EXPECT_EQ(qualities[0]["height"], f.height) << info.body;
    for (const auto& q : qualities) EXPECT_EQ(q["copy"], false) << info.body;

    // The master playlist offers H.264 only, and its first variant decodes as H.264 at the
    // film's height.
    const std::string master_url = info.json["master_url"];
    auto master = Call("GET", master_url);
    ASSERT_EQ(master.status, 200) << master.body;
    EXPECT_EQ(master.body.find("hvc1"), std::string::npos) << master.body;
    auto [variant, codecs] = FirstVariant(master.body);
    ASSERT_FALSE(variant.empty()) << master.body;
    EXPECT_TRUE(codecs.starts_with("avc1.")) << master.body;
    std::string dir = master_url.substr(0, master_url.find("/master.m3u8"));
    std::string url = variant[0] == '/' ? variant : dir + "/" + variant;
    auto probe = Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,height", "-of", "csv=p=0", Base() + url});
    EXPECT_EQ(probe.status.code, 0) << probe.err_tail;
    EXPECT_TRUE(probe.out.starts_with("h264," + std::to_string(f.height) + "\n"))
        << probe.out << probe.err_tail;
    EXPECT_EQ(probe.out.find("hevc"), std::string::npos) << probe.out;

    // A browser that decodes HEVC gets the picture as it is.
    auto hevc = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=" + kChromiumHEVC);
    ASSERT_EQ(hevc.status, 200) << hevc.body;
    ASSERT_FALSE(hevc.json["qualities"].empty()) << hevc.body;
    EXPECT_EQ(hevc.json["qualities"][0]["id"], "original") << hevc.body;
    EXPECT_EQ(hevc.json["qualities"][0]["copy"], true) << hevc.body;
  }
}

// A household's 4K HDR10 film (here smaller) plays in a browser as H.264 in BT.709: its tone
// mapping is read from the table of the light levels its frames state. So does a film that an
// older server described without its light levels: its first play describes it again.
TEST_F(HEVCPlayTest, AnHDR10FilmPlaysToneMappedByItsTable) {
  testfilms::Film film = testfilms::Hdr10Mkv();
  film.size = "640x360";
  film.seconds = 4;
  const std::string names[] = {"/Bright (2003).mkv", "/Older (2004).mkv"};
  for (const auto& name : names) ASSERT_NO_FATAL_FAILURE(MakeRecipe(films_ + name, film));
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return !(ids[i] = ProbedFile(names[i])).empty(); }, 120s))
        << Out();
  }
  // The second film's description as a server stored it before the light levels were kept.
  auto stored = [&](const std::string& id, std::optional<std::string> put = std::nullopt) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    EXPECT_TRUE(pool) << pool.error().Message();
    if (!pool) return std::string();
    std::string probe;
    if (put) {
      auto r = (*pool)->Exec(kBg, "update media_files set probe = $1 where id = $2", {*put, id});
      EXPECT_TRUE(r) << r.error().Message();
    }
    auto row = (*pool)->QueryRow(kBg, "select probe from media_files where id = $1", {id});
    if (!row->Scan({&probe})) probe.clear();
    (*pool)->Close();
    return probe;
  };
  nlohmann::json older = nlohmann::json::parse(stored(ids[1]));
  for (auto& st : older["streams"]) st.erase("hdr10");
  ASSERT_EQ(stored(ids[1], older.dump()).find("hdr10"), std::string::npos);

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto info = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=" + kChromium);
    ASSERT_EQ(info.status, 200) << info.body;
    ASSERT_EQ(info.json["mode"], "hls") << info.body;
    const std::string master_url = info.json["master_url"];
    auto master = Call("GET", master_url);
    ASSERT_EQ(master.status, 200) << master.body;
    auto [variant, codecs] = FirstVariant(master.body);
    ASSERT_FALSE(variant.empty()) << master.body;
    EXPECT_TRUE(codecs.starts_with("avc1.")) << master.body;
    std::string dir = master_url.substr(0, master_url.find("/master.m3u8"));
    std::string url = variant[0] == '/' ? variant : dir + "/" + variant;
    auto probe = Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,color_transfer,color_primaries", "-of",
                                  "csv=p=0", Base() + url});
    EXPECT_EQ(probe.status.code, 0) << probe.err_tail;
    EXPECT_TRUE(probe.out.starts_with("h264,bt709,bt709\n")) << probe.out << probe.err_tail;

    // MaxCLL 1000 cd/m²: the table of peak 10, in the film's session folder.
    bool tabled = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_)) {
      tabled = tabled || (e.path().filename() == "tonemap-mobius-10.000.cube" &&
                          e.path().string().find(id) != std::string::npos);
    }
    EXPECT_TRUE(tabled) << Out();
  }
  EXPECT_NE(stored(ids[1]).find("\"max_cll\":1000"), std::string::npos) << stored(ids[1]);
}

}  // namespace
}  // namespace kavrin::e2e

// Films a household adds while a rule runs, through one real `kavrin serve` on its defaults with
// its built-in coordinator and local farm worker: four household films (AAC stereo and AC-3 5.1
// at 48 kHz, languages, titles, flags, subtitles, chapters) move into the library, a scan is asked
// for and Convert now is pressed over and over from the same moment on, while the farm walks the
// folder and probes them. No transcode is built for a film the farm has not probed; every film
// is replaced by its HEVC conversion with every track it had, each with its language, title and
// flags (the stereo companion made beside a 5.1 first track has none of its own), and its
// chapters.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kavrin/tests/e2e/farm_rules.h"
#include "media/testfilms/testfilms.h"

namespace kavrin::e2e {
namespace {

using FarmProbeFirstTest = FarmRulesFixture;

constexpr const char* kFreshFilmsRule = R"({"name":"New films to HEVC","enabled":true,"priority":0,
  "rule":{"match":{"include_globs":["Fresh *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

// Every track but the picture as a viewer chooses from them (kind, codec, channels, language,
// title, default and forced flags), then the chapters with their titles and starts.
std::vector<std::string> TracksAndChapters(const std::string& path) {
  std::vector<std::string> out;
  auto run = base::Run(
      kBg, {.program = "ffprobe",
            .args = {"-v", "error", "-show_streams", "-show_chapters", "-of", "json", path}});
  if (!run || !run->status.Success()) return out;
  const auto probe = nlohmann::json::parse(run->out, nullptr, false);
  if (!probe.is_object()) return out;
  auto tag = [](const nlohmann::json& j, const char* name) {
    return j.value("tags", nlohmann::json::object()).value(name, std::string());
  };
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    const std::string kind = s.value("codec_type", "");
    if (kind == "video") continue;
    const auto flags = s.value("disposition", nlohmann::json::object());
    std::string line = kind;
    if (kind == "audio") {
      line += " " + s.value("codec_name", "") + " " + std::to_string(s.value("channels", 0)) + "ch";
    }
    out.push_back(line + " language=" + tag(s, "language") + " title=" + tag(s, "title") +
                  " default=" + std::to_string(flags.value("default", 0)) +
                  " forced=" + std::to_string(flags.value("forced", 0)));
  }
  for (const auto& c : probe.value("chapters", nlohmann::json::array())) {
    out.push_back("chapter " + tag(c, "title") + " at " + c.value("start_time", ""));
  }
  return out;
}

TEST_F(FarmProbeFirstTest, FilmsConvertedTheMomentTheyAreAddedKeepEveryTrack) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  // The library's first scan is in: the household has used it a while.
  ASSERT_TRUE(Eventually([&] { return !ProbedFile("/Heat (1995).mkv").empty(); }, 180s)) << Out();
  std::string films_id;
  auto libs = Call("GET", "/kavrin/v1/libraries");
  ASSERT_EQ(libs.status, 200) << libs.body;
  for (const auto& l : libs.json.is_array() ? libs.json : libs.json["items"]) {
    if (l.value("name", "") == "Films") films_id = l.value("id", "");
  }
  ASSERT_FALSE(films_id.empty()) << libs.body;
  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kFreshFilmsRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];

  // Four films from the shelf, far richer in bits than HEVC needs: the household's usual one
  // (AAC stereo first and default), one whose 5.1 track comes first and is the default, one
  // whose 5.1 track comes first and no track is the default, and one with no subtitle default.
  struct Made {
    std::string name;
    std::vector<std::string> before;
    bool companion;  // a 5.1 first track gets a stereo companion
  };
  std::vector<Made> made;
  const std::string shelf = root_ + "/shelf";
  fs::create_directories(shelf);
  for (int i = 0; i < 4; ++i) {
    testfilms::Film film = testfilms::HouseholdMkv();
    // The tracks, flags and chapters are what the test reads: a small picture keeps the four
    // conversions and their checks short.
    film.seconds = 8;
    film.size = "320x180";
    film.video_args = {"-preset", "ultrafast", "-b:v", "4M"};
    if (i == 1 || i == 2) std::swap(film.audio[0], film.audio[1]);
    if (i == 1) {
      film.audio[0].is_default = true;
      film.audio[1].is_default = false;
    }
    if (i == 2) film.audio[0].is_default = film.audio[1].is_default = false;
    if (i == 3) film.subtitles[0].is_default = false;
    const std::string name =
        "Fresh Film " + std::to_string(i + 1) + " (201" + std::to_string(i) + ").mkv";
    ASSERT_NO_FATAL_FAILURE(MakeRecipe(shelf + "/" + name, film));
    fs::last_write_time(shelf + "/" + name, fs::file_time_type::clock::now() - 24h);
    made.push_back({name, TracksAndChapters(shelf + "/" + name), i == 1 || i == 2});
    ASSERT_EQ(made.back().before.size(), 8u) << name;
  }

  // They arrive together, and in the same moment the library is scanned and Convert now is
  // pressed, again and again while the farm walks the folder and probes them.
  for (const Made& m : made) fs::rename(shelf + "/" + m.name, films_ + "/" + m.name);
  auto scan = Call("POST", "/kavrin/v1/libraries/" + films_id + "/scan");
  EXPECT_EQ(scan.status / 100, 2) << scan.status << " " << scan.body;
  int64_t left_out = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto queued = Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
                           R"({"scope":"not_yet_run"})");
        if (queued.status == 200) left_out += queued.json.value("not_probed", 0);
        return AllRuns().size() >= made.size();
      },
      180s, 20ms))
      << AllRuns().dump() << "\n"
      << Out();
  std::cerr << "Convert now left out films not probed yet " << left_out << " times\n";

  std::vector<nlohmann::json> ended(made.size());
  ASSERT_TRUE(Eventually(
      [&] {
        const nlohmann::json done = Runs("done"), failed = Runs("failed");
        bool all = true;
        for (size_t i = 0; i < made.size(); ++i) {
          ended[i] = RunOf(done, "/" + made[i].name);
          if (!ended[i].is_object()) ended[i] = RunOf(failed, "/" + made[i].name);
          all = all && ended[i].is_object();
        }
        return all;
      },
      400s))
      << AllRuns().dump() << "\n"
      << Out();
  EXPECT_EQ(AllRuns().size(), made.size()) << AllRuns().dump();
  // No transcode of a film was built without its probe: each maps the film's sound.
  EXPECT_EQ(CountIn("sqlite:" + data_ + "/salverin/salverin.db",
                    "select count(*) from tasks where step_type = 'transcode' and "
                    "ffmpeg_args_json not like '%0:a%'",
                    {}),
            0);

  // Every film is its HEVC conversion now, with every track, flag, language, title and chapter
  // it had; a 5.1 first track has its stereo companion beside it, flagged as nothing.
  for (size_t i = 0; i < made.size(); ++i) {
    const Made& m = made[i];
    SCOPED_TRACE(m.name);
    ASSERT_EQ(ended[i].value("state", ""), "succeeded") << ended[i].dump();
    EXPECT_FALSE(ended[i].contains("outcome")) << ended[i].dump();
    const std::string path = films_ + "/" + m.name;
    EXPECT_TRUE(fs::exists(path + ".bak"));
    std::vector<std::string> want = m.before;
    if (m.companion) {
      want.insert(want.begin() + 2,
                  "audio aac 2ch language=eng title=Stereo AAC default=0 "
                  "forced=0");
    }
    EXPECT_EQ(TracksAndChapters(path), want);
    auto codec = Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name", "-of", "csv=p=0", path});
    EXPECT_EQ(codec.out, "hevc\n");
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

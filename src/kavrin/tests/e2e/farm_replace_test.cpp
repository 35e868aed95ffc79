// A film a rule converts from MP4 to Matroska in place, through one real `kavrin serve` on its
// defaults with its built-in coordinator and local farm worker, the worker seeing the media folder
// under a path of its own as a second computer would: the moment the run is done the
// catalogue holds one live row of the film, with the new container, codecs and size; its play
// information names a source to play; its HLS master names the new codecs; its trick-play sheet
// is made again for the new file version. A scan of the library afterwards changes none of it.
// Films as households have them (a Matroska film with 48 kHz AAC and AC-3 5.1, subtitles and
// chapters; an MP4 from a phone) are replaced keeping every track, flag, chapter, owner and mode;
// a copy with garbage over its pictures is refused at its transcode, before it is scored, and
// kept as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "kavrin/tests/e2e/farm_rules.h"
#include "media/testfilms/testfilms.h"

namespace kavrin::e2e {
namespace {

using FarmReplaceTest = FarmRulesFixture;

constexpr const char* kToMatroska = R"({"name":"To HEVC in Matroska","enabled":true,
  "priority":0,"rule":{
  "match":{"include_globs":["Swap *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false,"min_vmaf":20},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

constexpr const char* kShelfRule = R"({"name":"The shelf to HEVC","enabled":true,
  "priority":0,"rule":{
  "match":{"include_globs":["Shelf *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false,"min_vmaf":20},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

// What a viewer chooses from and sees in a film, as ffprobe reads it: each track but the picture
// with its codec (audio), channels, language, title and flags, when each audio track starts after
// the picture, the chapters with their titles and starts, and the size the picture is shown at
// once it is turned as its tag says.
struct Shape {
  std::vector<std::string> tracks;
  std::vector<double> audio_after_picture_s;
  std::vector<std::string> chapters;
  std::string shown;
  std::string video_codec;
};

Shape ShapeOf(const std::string& path) {
  Shape out;
  auto run = base::Run(
      kBg, {.program = "ffprobe",
            .args = {"-v", "error", "-show_streams", "-show_chapters", "-of", "json", path}});
  if (!run || !run->status.Success()) return out;
  const auto probe = nlohmann::json::parse(run->out, nullptr, false);
  if (!probe.is_object()) return out;
  auto tag = [](const nlohmann::json& j, const char* name) {
    return j.value("tags", nlohmann::json::object()).value(name, std::string());
  };
  auto start = [](const nlohmann::json& s) { return std::stod(s.value("start_time", "0")); };
  double picture_start = 0;
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "video") {
      picture_start = start(s);
      break;
    }
  }
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    const std::string kind = s.value("codec_type", "");
    const auto flags = s.value("disposition", nlohmann::json::object());
    if (kind == "video") {
      int w = s.value("width", 0), h = s.value("height", 0), rotation = 0;
      for (const auto& d : s.value("side_data_list", nlohmann::json::array())) {
        rotation = d.value("rotation", rotation);
      }
      if (std::abs(rotation) == 90) std::swap(w, h);
      out.shown = std::to_string(w) + "x" + std::to_string(h);
      out.video_codec = s.value("codec_name", "");
      continue;
    }
    std::string line = kind;
    if (kind == "audio") {
      out.audio_after_picture_s.push_back(start(s) - picture_start);
      line += " " + s.value("codec_name", "") + " " + std::to_string(s.value("channels", 0)) +
              "ch " + s.value("sample_rate", "");
    }
    line += " language=" + tag(s, "language") + " title=" + tag(s, "title") +
            " default=" + std::to_string(flags.value("default", 0)) +
            " forced=" + std::to_string(flags.value("forced", 0));
    out.tracks.push_back(line);
  }
  for (const auto& c : probe.value("chapters", nlohmann::json::array())) {
    const double start = std::stod(c.value("start_time", "0"));
    out.chapters.push_back(tag(c, "title") + " at " + std::to_string(std::lround(start * 10)));
  }
  return out;
}

// The #EXT-X-STREAM-INF line of the variant of a master playlist that plays the file as it is.
std::string OriginalVariant(const std::string& master) {
  std::istringstream lines(master);
  std::string inf;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXT-X-STREAM-INF:")) {
      inf = line;
    } else if (line.starts_with("original/")) {
      return inf;
    }
  }
  return "";
}

TEST_F(FarmReplaceTest, AConvertedFilmIsOneRowThatPlaysAsItNowIs) {
  const std::string old_path = films_ + "/Swap Film (2001).mp4";
  const std::string new_path = films_ + "/Swap Film (2001).mkv";
  // A clip from a phone, with far more bits than HEVC needs for this picture, and long enough
  // for two segments.
  testfilms::Film phone = testfilms::PhoneMp4();
  phone.seconds = 14;
  phone.size = "640x360";
  phone.video_args = {"-preset", "ultrafast", "-b:v", "6M"};
  ASSERT_NO_FATAL_FAILURE(MakeRecipe(old_path, phone));
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        id = ProbedFile("/Swap Film (2001).mp4");
        return !id.empty();
      },
      180s))
      << Out();
  // The film has its trick-play sheet before the rule runs.
  auto sheets = [&](const std::string& extra) {
    return CatalogueCount(data_,
                          "select count(*) from file_artifacts a join media_files m on m.id = "
                          "a.file_id where a.file_id = '" +
                              id + "' and a.kind = 'trickplay' " + extra);
  };
  ASSERT_TRUE(Eventually([&] { return sheets("") >= 1; }, 240s)) << Out();
  // A viewer played it as an H.264 film.
  auto before = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=hevc,h264,aac");
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_TRUE(before.json.contains("master_url")) << before.body;
  auto old_master = Call("GET", before.json["master_url"].get<std::string>());
  ASSERT_EQ(old_master.status, 200) << old_master.body;
  ASSERT_NE(OriginalVariant(old_master.body).find("avc1"), std::string::npos) << old_master.body;

  // The farm's worker sees the media folder under another path, as a second computer that
  // mounts the share elsewhere does; it names the files it makes by that path.
  const std::string seen = root_ + "/seen";
  fs::create_directory_symlink(media_, seen);
  auto workers = Call("GET", "/kavrin/v1/salverin/workers");
  ASSERT_EQ(workers.status, 200) << workers.body;
  ASSERT_EQ(workers.json["items"].size(), 1u) << workers.body;
  const std::string worker = workers.json["items"][0].value("id", "");
  // The server relays no worker settings; the mapping goes into the coordinator's own tables,
  // which the coordinator reads at every claim.
  {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/salverin/salverin.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    auto put = (*pool)->Exec(
        kBg, "insert into worker_path_mappings (worker_id, from_path, to_path) values ($1, $2, $3)",
        {worker, media_, seen});
    (*pool)->Close();
    ASSERT_TRUE(put) << put.error().Message();
  }

  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kToMatroska);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  ASSERT_TRUE(Eventually(
      [&] {
        if (!AllRuns().empty()) return true;
        Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
             R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << Out();
  nlohmann::json run;
  ASSERT_TRUE(Eventually(
      [&] {
        run = RunOf(Runs("done"), "/Swap Film (2001).mp4");
        return run.is_object() || RunOf(Runs("failed"), "/Swap Film (2001).mp4").is_object();
      },
      300s))
      << AllRuns().dump() << "\n"
      << Out();
  ASSERT_TRUE(run.is_object()) << AllRuns().dump();
  ASSERT_EQ(run["state"], "succeeded") << run.dump();
  ASSERT_TRUE(fs::exists(new_path));
  ASSERT_FALSE(fs::exists(old_path));
  const int64_t new_size = static_cast<int64_t>(fs::file_size(new_path));

  // What the catalogue, the play information and the master say of the film.
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // One live row: the film's own, at the new path, with the new size, container and codecs.
    std::vector<CatalogueRow> rows;
    EXPECT_TRUE(Eventually(
        [&] {
          rows = LiveRows(data_, "/Swap Film (2001).");
          return rows.size() == 1 && rows[0].path == new_path.substr(1) &&
                 rows[0].size == new_size && rows[0].probe.find("hevc") != std::string::npos &&
                 rows[0].probe.find("\"container\":\"mkv\"") != std::string::npos;
        },
        10s))
        << (rows.empty() ? std::string("no row") : rows[0].path + " " + rows[0].probe) << " rows "
        << rows.size();
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].id, id) << "the replaced film keeps its catalogue row";
    }
    // Its play information names a source, in the new container.
    auto info = Call("GET", "/kavrin/v1/files/" + id + "/playback?caps=hevc,h264,aac");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json.value("container", ""), "mkv") << info.body;
    const std::string master_url = info.json.value("master_url", "");
    const std::string direct_url = info.json.value(
        "direct_url",
        info.json.value("direct", nlohmann::json::object()).value("url", std::string()));
    ASSERT_FALSE(master_url.empty() && direct_url.empty()) << info.body;
    auto bytes = Call("GET", direct_url, "", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(bytes.status, 206) << direct_url << " " << bytes.body;
    // Its master names HEVC for the file as it is now, and plays.
    ASSERT_FALSE(master_url.empty()) << info.body;
    auto master = Call("GET", master_url);
    ASSERT_EQ(master.status, 200) << master.body;
    const std::string original = OriginalVariant(master.body);
    EXPECT_EQ(original.find("avc1"), std::string::npos) << master.body;
    EXPECT_NE(original.find("CODECS=\"hvc1"), std::string::npos) << master.body;
    auto decode = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master_url,
                                  "-t", "3", "-f", "null", "-"});
    EXPECT_EQ(decode.status.code, 0) << decode.err_tail;
  };
  ASSERT_NO_FATAL_FAILURE(check("right after the run"));

  // The trick-play sheet is made again, of the new file version.
  EXPECT_TRUE(Eventually(
      [&] {
        return sheets("and m.content_version > 1 and a.content_version = m.content_version") == 1;
      },
      240s))
      << Out();

  // A scan of the library, as the Libraries page asks for it, finds the film as it is.
  std::string films_id;
  {
    auto libs = Call("GET", "/kavrin/v1/libraries");
    ASSERT_EQ(libs.status, 200) << libs.body;
    const nlohmann::json& list = libs.json.is_array() ? libs.json : libs.json["items"];
    for (const auto& l : list) {
      if (l.value("name", "") == "Films") films_id = l.value("id", "");
    }
  }
  ASSERT_FALSE(films_id.empty());
  const std::string walks_sql =
      "select count(*) from tasks where step_type = 'scan' and state = 'succeeded'";
  const std::string farm = "sqlite:" + data_ + "/salverin/salverin.db";
  const int64_t walks = CountIn(farm, walks_sql, {});
  Reply scan;
  ASSERT_TRUE(Eventually(
      [&] {
        scan = Call("POST", "/kavrin/v1/libraries/" + films_id + "/scan");
        return scan.status / 100 == 2;
      },
      30s))
      << scan.status << " " << scan.body;
  ASSERT_TRUE(Eventually([&] { return CountIn(farm, walks_sql, {}) > walks; }, 60s)) << Out();
  // What the walk changed reaches the catalogue through the file events: wait until the
  // catalogue has taken every event the farm has sent.
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t sent = CountIn(farm, "select coalesce(max(seq), 0) from file_events", {});
        const int64_t taken =
            CatalogueCount(data_,
                           "select coalesce(max(seq), 0) from salverin_cursors where stream = "
                           "'salverin-files'");
        return sent > 0 && taken >= sent;
      },
      60s))
      << Out();
  ASSERT_NO_FATAL_FAILURE(check("after a scan"));
  EXPECT_EQ(sheets("and a.content_version = m.content_version"), 1);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

TEST_F(FarmReplaceTest, HouseholdFilmsAreReplacedWholeAndADamagedOneIsRefusedAtItsTranscode) {
  const std::string heist = films_ + "/Shelf Heist (2003).mkv";
  const std::string phone_old = films_ + "/Shelf Phone (2021).mp4";
  const std::string phone_new = films_ + "/Shelf Phone (2021).mkv";
  const std::string broken = films_ + "/Shelf Broken (2004).mkv";
  // A film from the shelf (H.264, AAC stereo and AC-3 5.1 at 48 kHz, three subtitle tracks, one
  // forced, titled chapters) and a clip from a phone whose sound starts a little after its
  // picture, both with far more bits than HEVC needs.
  testfilms::Film film = testfilms::HouseholdMkv();
  film.seconds = 10;
  film.size = "640x360";
  film.video_args = {"-preset", "ultrafast", "-b:v", "4M"};
  ASSERT_NO_FATAL_FAILURE(MakeRecipe(heist, film));
  testfilms::Film phone = testfilms::PhoneMp4();
  phone.seconds = 10;
  phone.size = "640x360";
  phone.video_args = film.video_args;
  phone.audio_offset_s = 0.08;
  ASSERT_NO_FATAL_FAILURE(MakeRecipe(phone_old, phone));
  // The same film, longer, with garbage a failing disk wrote over its pictures half-way: its
  // container is whole, and an encode of it decodes through the damage into a clean-looking
  // file; the damage is found long before that encode is done.
  film.seconds = 40;
  ASSERT_NO_FATAL_FAILURE(MakeRecipe(broken, film));
  ASSERT_TRUE(testfilms::Spoil(broken, testfilms::Damage::kGarbage));
  const std::string broken_bytes = *base::fs::ReadFile(broken);
  const Shape heist_shape = ShapeOf(heist), phone_shape = ShapeOf(phone_old);
  ASSERT_EQ(heist_shape.tracks.size(), 5u);
  ASSERT_EQ(heist_shape.chapters.size(), 3u);
  ASSERT_GT(phone_shape.audio_after_picture_s.at(0), 0.05);
  ASSERT_EQ(phone_shape.shown, "360x640");
  // The household's films belong to the household, not to the server's account, each with its
  // own mode.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 1000 : ::geteuid();
  const gid_t group = root ? 1000 : ::getegid();
  for (const auto& [path, mode] : {std::pair{heist, 0640}, std::pair{phone_old, 0664}}) {
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string heist_id, phone_id;
  ASSERT_TRUE(Eventually(
      [&] {
        heist_id = ProbedFile("/Shelf Heist (2003).mkv");
        phone_id = ProbedFile("/Shelf Phone (2021).mp4");
        return !heist_id.empty() && !phone_id.empty() &&
               !ProbedFile("/Shelf Broken (2004).mkv").empty();
      },
      180s))
      << Out();

  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kShelfRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  ASSERT_TRUE(Eventually(
      [&] {
        if (AllRuns().size() >= 3) return true;
        Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
             R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << Out();
  const char* names[] = {"/Shelf Heist (2003).mkv", "/Shelf Phone (2021).mp4",
                         "/Shelf Broken (2004).mkv"};
  nlohmann::json ended[3];
  ASSERT_TRUE(Eventually(
      [&] {
        const nlohmann::json done = Runs("done"), failed = Runs("failed");
        bool all = true;
        for (int i = 0; i < 3; ++i) {
          ended[i] = RunOf(done, names[i]);
          if (!ended[i].is_object()) ended[i] = RunOf(failed, names[i]);
          all = all && ended[i].is_object();
        }
        return all;
      },
      400s))
      << AllRuns().dump() << "\n"
      << Out();

  // The damaged film is refused by its transcode step, which says why; no verify, score or
  // replacement ran, and the film is as it was, its original all there is.
  const nlohmann::json& refused = ended[2];
  EXPECT_EQ(refused["state"], "failed") << refused.dump();
  EXPECT_EQ(refused["current_step"]["step_type"], "transcode") << refused.dump();
  const std::string reason = refused["current_step"].value("error", "");
  EXPECT_NE(reason.find("the source has "), std::string::npos) << refused.dump();
  EXPECT_NE(reason.find("decode error(s)"), std::string::npos) << refused.dump();
  EXPECT_NE(reason.find("damaged"), std::string::npos) << refused.dump();
  EXPECT_EQ(CountIn("sqlite:" + data_ + "/salverin/salverin.db",
                    "select count(*) from tasks where run_id = $1 and step_type in "
                    "('verify', 'score', 'finalize') and started_at is not null",
                    {refused.value("id", "")}),
            0)
      << refused.dump();
  EXPECT_EQ(*base::fs::ReadFile(broken), broken_bytes);
  for (const auto& e : fs::directory_iterator(films_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("Shelf Broken")) EXPECT_EQ(name, "Shelf Broken (2004).mkv");
  }
  EXPECT_EQ(LiveRows(data_, "/Shelf Broken (2004).").size(), 1u);

  // Each healthy film is replaced by its HEVC conversion with every track, language, title,
  // flag and chapter it had, shown the same way round, owned by whom it was with its mode, and
  // is one live catalogue row at its new path.
  struct Replaced {
    int run;
    std::string path, gone, id;
    Shape before;
    mode_t mode;
  };
  for (const Replaced& r : {Replaced{0, heist, "", heist_id, heist_shape, 0640},
                            Replaced{1, phone_new, phone_old, phone_id, phone_shape, 0664}}) {
    SCOPED_TRACE(r.path);
    ASSERT_EQ(ended[r.run]["state"], "succeeded") << ended[r.run].dump();
    ASSERT_TRUE(fs::exists(r.path));
    if (!r.gone.empty()) EXPECT_FALSE(fs::exists(r.gone));
    const Shape now = ShapeOf(r.path);
    EXPECT_EQ(now.video_codec, "hevc");
    EXPECT_EQ(now.tracks, r.before.tracks);
    EXPECT_EQ(now.chapters, r.before.chapters);
    // The sound stays in step with the picture, to within a frame.
    ASSERT_EQ(now.audio_after_picture_s.size(), r.before.audio_after_picture_s.size());
    for (size_t i = 0; i < now.audio_after_picture_s.size(); ++i) {
      EXPECT_NEAR(now.audio_after_picture_s[i], r.before.audio_after_picture_s[i], 0.03) << i;
    }
    EXPECT_EQ(now.shown, r.before.shown);
    struct stat st {};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    const std::string stem = r.path.substr(films_.size(), r.path.rfind('.') - films_.size() + 1);
    std::vector<CatalogueRow> rows;
    EXPECT_TRUE(Eventually(
        [&] {
          rows = LiveRows(data_, stem);
          return rows.size() == 1 && rows[0].path == r.path.substr(1) &&
                 rows[0].probe.find("hevc") != std::string::npos;
        },
        30s))
        << (rows.empty() ? std::string("no row") : rows[0].path + " " + rows[0].probe) << " rows "
        << rows.size();
    if (rows.size() == 1) EXPECT_EQ(rows[0].id, r.id) << "the film keeps its catalogue row";
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

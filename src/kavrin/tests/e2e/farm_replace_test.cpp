// A film a rule converts from MP4 to Matroska in place, through one real `kavrin serve` on its
// defaults with its built-in coordinator and local farm worker, the worker seeing the media folder
// under a path of its own as a second computer would: the moment the run is done the
// catalogue holds one live row of the film, with the new container, codecs and size; its play
// information names a source to play; its HLS master names the new codecs; its trick-play sheet
// is made again for the new file version. A scan of the library afterwards changes none of it. A
// copy with garbage over its pictures is refused and kept as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kavrin/tests/e2e/farm_rules.h"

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

// The #EXT-X-STREAM-INF lines of a master playlist.
std::string StreamLines(const std::string& master) {
  std::string out;
  std::istringstream lines(master);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXT-X-STREAM-INF:")) out += line + "\n";
  }
  return out;
}

TEST_F(FarmReplaceTest, AConvertedFilmIsOneRowThatPlaysAsItNowIs) {
  const std::string old_path = films_ + "/Swap Film (2001).mp4";
  const std::string new_path = films_ + "/Swap Film (2001).mkv";
  // Far more bits than HEVC needs for this picture, and long enough for two segments.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      old_path, 14, "640x360",
      {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-c:a", "aac", "-b:a", "64k"}));
  // Another copy whose pictures a failing disk wrote garbage over half-way: its container is
  // whole, and a transcode of it decodes through the damage into a clean-looking file.
  const std::string damaged = films_ + "/Swap Damaged (2002).mp4";
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      damaged, 14, "640x360",
      {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-c:a", "aac", "-b:a", "64k"}));
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(damaged) / 2));
    std::string garbage(64 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : garbage) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string damaged_bytes = *base::fs::ReadFile(damaged);
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        id = ProbedFile("/Swap Film (2001).mp4");
        return !id.empty() && !ProbedFile("/Swap Damaged (2002).mp4").empty();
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
  ASSERT_NE(StreamLines(old_master.body).find("avc1"), std::string::npos) << old_master.body;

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
        if (AllRuns().size() >= 2) return true;
        Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
             R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << Out();
  nlohmann::json run, refused;
  ASSERT_TRUE(Eventually(
      [&] {
        const nlohmann::json ended = Runs("done"), failed = Runs("failed");
        run = RunOf(ended, "/Swap Film (2001).mp4");
        refused = RunOf(failed, "/Swap Damaged (2002).mp4");
        return (run.is_object() || RunOf(failed, "/Swap Film (2001).mp4").is_object()) &&
               (refused.is_object() || RunOf(ended, "/Swap Damaged (2002).mp4").is_object());
      },
      300s))
      << AllRuns().dump() << "\n"
      << Out();
  // The damaged film is refused while its source is read for the encode, and stays as it was:
  // its original is all there is.
  ASSERT_TRUE(refused.is_object()) << AllRuns().dump();
  EXPECT_EQ(refused["state"], "failed") << refused.dump();
  EXPECT_EQ(refused["current_step"]["step_type"], "transcode") << refused.dump();
  EXPECT_NE(refused["current_step"].value("error", "").find("is damaged"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(*base::fs::ReadFile(damaged), damaged_bytes);
  EXPECT_FALSE(fs::exists(damaged + ".bak"));
  EXPECT_FALSE(fs::exists(films_ + "/Swap Damaged (2002).mkv"));
  EXPECT_EQ(LiveRows(data_, "/Swap Damaged (2002).").size(), 1u);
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
    // Its master names HEVC, and plays.
    ASSERT_FALSE(master_url.empty()) << info.body;
    auto master = Call("GET", master_url);
    ASSERT_EQ(master.status, 200) << master.body;
    const std::string variants = StreamLines(master.body);
    EXPECT_EQ(variants.find("avc1"), std::string::npos) << master.body;
    EXPECT_NE(variants.find("CODECS=\"hvc1"), std::string::npos) << master.body;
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

}  // namespace
}  // namespace kavrin::e2e

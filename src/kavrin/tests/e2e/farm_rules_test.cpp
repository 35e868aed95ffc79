// A household's transcode rule on the defaults: one real `kavrin serve` with its built-in
// coordinator and local farm worker converts three short films to HEVC. The high-bitrate film
// shrinks and is replaced, and the catalogue follows it to its new container; the already tiny
// film would grow, so its run keeps the original and says so with the sizes; the film cut off
// half-way is refused by verify and left as it was. The runs are scored by the estimate that
// stands in for VMAF on this ffmpeg.
#include "kavrin/tests/e2e/farm_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/cpus.h"

namespace kavrin::e2e {
namespace {

using FarmRulesTest = FarmRulesFixture;

constexpr const char* kRule = R"({"name":"Shrink to HEVC","enabled":true,"priority":0,"rule":{
  "match":{"include_globs":["Rule *"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":28,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":false,"min_vmaf":20},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

// The addresses a playlist names (its lines that are not tags), made absolute against the
// playlist's own address.
std::vector<std::string> PlaylistEntries(const std::string& playlist, const std::string& url) {
  const std::string base =
      url.substr(0, url.find('?')).substr(0, url.rfind('/', url.find('?')) + 1);
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with("#")) continue;
    out.push_back(line.starts_with("/") ? line : base + line);
  }
  return out;
}

TEST_F(FarmRulesTest, ARuleShrinksKeepsAndRefusesAndTheCatalogueFollows) {
  const std::string big = films_ + "/Rule Big (2001).mp4";
  const std::string tiny = films_ + "/Rule Tiny (2002).mp4";
  const std::string cut = films_ + "/Rule Cut (2003).mkv";
  const std::string wee = films_ + "/Rule Wee (2004).mkv";
  // Far more bits than HEVC needs for this picture, and long enough for two segments.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      big, 14, "640x360",
      {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-c:a", "aac", "-b:a", "64k"}));
  // Already squeezed hard: HEVC at the rule's quality only makes it larger. Long enough for
  // verify's windows to be read apart.
  ASSERT_NO_FATAL_FAILURE(
      MakeFilm(tiny, 26, "640x360",
               {"-c:v", "libx264", "-crf", "51", "-preset", "fast", "-c:a", "aac", "-b:a", "16k"}));
  // A copy that stops half-way, while its container still promises the whole film.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(
      cut, 8, "640x360", {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-c:a", "aac"}));
  fs::resize_file(cut, fs::file_size(cut) / 2);
  // A whole film so small that its result stays under what a film's transcode takes.
  ASSERT_NO_FATAL_FAILURE(MakeFilm(wee, 3, "96x64", {"-c:v", "libx264", "-preset", "ultrafast"}));
  const uintmax_t tiny_size = fs::file_size(tiny), cut_size = fs::file_size(cut);
  const uintmax_t wee_size = fs::file_size(wee);
  // The household's films belong to the household, not to the server's account, where the test
  // may give them away; the big film is theirs to read and write, the group's too.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 1000 : ::geteuid();
  const gid_t group = root ? 1000 : ::getegid();
  ASSERT_EQ(::chown(big.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(big.c_str(), 0664), 0);
  for (const auto& e : fs::directory_iterator(films_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
  }

  // Every ffmpeg the server and its workers start goes through a stand-in that notes its
  // command line.
  const std::string bin = root_ + "/bin", ffmpeg_log = root_ + "/ffmpeg.log";
  fs::create_directories(bin);
  ASSERT_TRUE(base::fs::WriteAtomic(
      bin + "/ffmpeg",
      "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + ffmpeg_log + "'\nexec /usr/bin/ffmpeg \"$@\"\n",
      0755));
  extra_env_ = {"PATH=" + bin + ":/usr/bin:/bin"};
  // The letterbox detections of a file, by the noted command lines.
  auto detection_lines = [&](const std::string& path) {
    std::ifstream in(ffmpeg_log);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.find("cropdetect") != std::string::npos && line.find(path) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  };
  auto detections = [&](const std::string& path) {
    return static_cast<int>(detection_lines(path).size());
  };

  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_TRUE(Eventually(
      [&] { return Out().find("local salverin worker enabled") != std::string::npos; }, 120s))
      << Out();
  // The server's own worker runs a software encode for every four of this computer's cores.
  auto workers = Call("GET", "/kavrin/v1/salverin/workers");
  ASSERT_EQ(workers.status, 200) << workers.body;
  ASSERT_EQ(workers.json["items"].size(), 1u) << workers.body;
  const auto cores = static_cast<unsigned>(base::UsableCPUs());
  EXPECT_EQ(workers.json["items"][0].value("software_slots", 0),
            static_cast<int>(std::clamp((cores + 2) / 4, 1u, 8u)))
      << workers.body;
  ASSERT_TRUE(Eventually(
      [&] {
        return !ProbedFile("/Rule Big (2001).mp4").empty() &&
               !ProbedFile("/Rule Tiny (2002).mp4").empty() &&
               !ProbedFile("/Rule Cut (2003).mkv").empty() &&
               !ProbedFile("/Rule Wee (2004).mkv").empty();
      },
      180s))
      << "the films were not probed\n"
      << Out();
  const std::string big_id = ProbedFile("/Rule Big (2001).mp4");
  const std::string tiny_id = ProbedFile("/Rule Tiny (2002).mp4");
  // The big film has been in the library a while: its trick-play sheet, and the letterbox found
  // making it, are in before anyone watches it or a rule runs.
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(data_, "select count(*) from file_artifacts where file_id = '" +
                                         big_id + "' and kind = 'trickplay'") >= 1;
      },
      240s))
      << Out();

  // A viewer has the big film open before the rule runs, as a stream of segments (from the
  // server's media worker) and played directly.
  auto opened = Call("GET", "/kavrin/v1/files/" + big_id + "/playback?caps=h264,aac");
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(opened.json.contains("master_url")) << opened.body;
  const std::string old_master_url = opened.json["master_url"];
  auto old_master = Call("GET", old_master_url);
  ASSERT_EQ(old_master.status, 200) << old_master.body;
  const std::vector<std::string> old_variants = PlaylistEntries(old_master.body, old_master_url);
  ASSERT_FALSE(old_variants.empty()) << old_master.body;
  auto old_playlist = Call("GET", old_variants[0]);
  ASSERT_EQ(old_playlist.status, 200) << old_playlist.body;
  const std::vector<std::string> old_segments = PlaylistEntries(old_playlist.body, old_variants[0]);
  ASSERT_GE(old_segments.size(), 2u) << old_playlist.body;
  auto first_segment = Call("GET", old_segments[0]);
  ASSERT_EQ(first_segment.status, 200) << first_segment.body;
  ASSERT_TRUE(opened.json.contains("direct_url")) << opened.body;
  const std::string old_direct_url = opened.json["direct_url"];
  auto old_bytes = Call("GET", old_direct_url, "", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(old_bytes.status, 206) << old_bytes.body;

  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  // Queued once the farm holds the four probed files.
  ASSERT_TRUE(Eventually(
      [&] {
        if (AllRuns().size() >= 4) return true;
        auto queued = Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
                           R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << AllRuns().dump() << "\n"
      << Out();

  nlohmann::json done, failed;
  ASSERT_TRUE(Eventually(
      [&] {
        done = Runs("done");
        failed = Runs("failed");
        return done.size() + failed.size() >= 4;
      },
      300s))
      << AllRuns().dump() << "\n"
      << Out();

  // The big film shrank: replaced by its HEVC version in Matroska, the original kept aside.
  nlohmann::json big_run = RunOf(done, "/Rule Big (2001).mp4");
  ASSERT_TRUE(big_run.is_object()) << done.dump() << "\n" << failed.dump();
  EXPECT_EQ(big_run["state"], "succeeded") << big_run.dump();
  EXPECT_FALSE(big_run.contains("outcome")) << big_run.dump();
  const std::string new_big = films_ + "/Rule Big (2001).mkv";
  ASSERT_TRUE(fs::exists(new_big));
  EXPECT_TRUE(fs::exists(big + ".bak"));
  EXPECT_FALSE(fs::exists(big));
  const int64_t new_size = static_cast<int64_t>(fs::file_size(new_big));
  // The new file is the household's as the original was.
  struct stat placed {};
  ASSERT_EQ(::stat(new_big.c_str(), &placed), 0);
  EXPECT_EQ(placed.st_uid, owner);
  EXPECT_EQ(placed.st_gid, group);
  EXPECT_EQ(placed.st_mode & 07777, 0664u);
  EXPECT_LT(new_size, static_cast<int64_t>(fs::file_size(big + ".bak")));
  // Scored by the estimate, and the run's details name it.
  ASSERT_TRUE(big_run.contains("vmaf_score")) << big_run.dump();
  EXPECT_GT(big_run["vmaf_score"].get<double>(), 50) << big_run.dump();
  auto detail = Call("GET", "/kavrin/v1/salverin/runs/" + big_run["id"].get<std::string>());
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_NE(detail.body.find("estimated from SSIM"), std::string::npos) << detail.body;
  // Its finalize held the score against the rule's floor.
  bool floored = false;
  for (const auto& task : detail.json.value("tasks", nlohmann::json::array())) {
    if (task.value("step_type", "") != "finalize") continue;
    const nlohmann::json& p = task["params"];
    const std::string params = p.is_string() ? p.get<std::string>() : p.dump();
    floored = params.find("\"min_vmaf\":20") != std::string::npos &&
              params.find("\"vmaf_score\":") != std::string::npos;
  }
  EXPECT_TRUE(floored) << detail.body;
  // Its verify and score both followed the transcode and, on a worker with room for both,
  // neither waited for the other: each began before the other ended.
  std::map<std::string, nlohmann::json> stage;
  for (const auto& task : detail.json.value("tasks", nlohmann::json::array())) {
    stage[task.value("step_type", "")] = task;
  }
  ASSERT_TRUE(stage.contains("verify") && stage.contains("score")) << detail.body;
  // The first and last of a step's log lines, in nanoseconds, from the coordinator's database.
  auto span = [&](const std::string& step) {
    const std::string farm = "sqlite:" + data_ + "/salverin/salverin.db";
    return std::pair{CountIn(farm, "SELECT min(ts) FROM task_logs WHERE task_id = $1", {step}),
                     CountIn(farm, "SELECT max(ts) FROM task_logs WHERE task_id = $1", {step})};
  };
  const auto [verify_from, verify_to] = span(stage["verify"].value("id", ""));
  const auto [score_from, score_to] = span(stage["score"].value("id", ""));
  ASSERT_GT(verify_from, 0);
  ASSERT_GT(score_from, 0);
  // A worker whose light slots beyond the reserve hold only one of them runs them in turn.
  const nlohmann::json& worker = workers.json["items"][0];
  if (worker.value("concurrency", 0) - worker.value("kavrin_reserve", 0) >= 2) {
    EXPECT_LT(score_from, verify_to) << "the score waited for the verify";
    EXPECT_LT(verify_from, score_to) << "the verify waited for the score";
  }

  // The tiny film would have grown: kept, with both sizes in the reason, and untouched.
  nlohmann::json tiny_run = RunOf(done, "/Rule Tiny (2002).mp4");
  ASSERT_TRUE(tiny_run.is_object()) << done.dump() << "\n" << failed.dump();
  EXPECT_EQ(tiny_run["outcome"], "kept_original") << tiny_run.dump();
  // Said once, with the sizes as the pages write them (exact when both would read alike).
  const std::string reason = tiny_run.value("outcome_reason", "");
  EXPECT_TRUE(reason.starts_with("the result (")) << reason;
  auto page_size = [](uintmax_t n) {
    const char* units[] = {"bytes", "KB", "MB", "GB"};
    double v = static_cast<double>(n);
    size_t i = 0;
    for (; v >= 1000 && i < 3; ++i) v /= 1000;
    if (i == 0) return std::to_string(n) + " bytes";
    return (v < 10 ? fmt::format("{:.1f}", v) : std::to_string(std::lround(v))) + " " + units[i];
  };
  const std::string original = "is not smaller than the original (";
  EXPECT_TRUE(reason.find(original + page_size(tiny_size) + ")") != std::string::npos ||
              reason.find(original + std::to_string(tiny_size) + " bytes)") != std::string::npos)
      << reason;
  EXPECT_EQ(fs::file_size(tiny), tiny_size);
  EXPECT_FALSE(fs::exists(tiny + ".bak"));
  EXPECT_FALSE(fs::exists(films_ + "/Rule Tiny (2002).mkv"));
  // Its result was verified with its three windows read in runs of their own, side by side, where
  // the worker had an encode slot idle when the verify began: with a slot for each film's encode,
  // its own encode's slot at the least.
  auto tiny_detail = Call("GET", "/kavrin/v1/salverin/runs/" + tiny_run["id"].get<std::string>());
  ASSERT_EQ(tiny_detail.status, 200) << tiny_detail.body;
  std::string tiny_result;
  for (const auto& task : tiny_detail.json.value("tasks", nlohmann::json::array())) {
    if (task.value("step_type", "") != "verify") continue;
    nlohmann::json p = task["params"];
    if (p.is_string()) p = nlohmann::json::parse(p.get<std::string>(), nullptr, false);
    if (p.is_object()) tiny_result = p.value("transcoded_path", "");
  }
  ASSERT_FALSE(tiny_result.empty()) << tiny_detail.body;
  int verify_runs = 0;
  {
    std::ifstream in(ffmpeg_log);
    for (std::string line; std::getline(in, line);) {
      verify_runs += line.find("repeat+level+verbose") != std::string::npos &&
                     line.find(tiny_result) != std::string::npos;
    }
  }
  if (workers.json["items"][0].value("software_slots", 0) >= 3) {
    EXPECT_EQ(verify_runs, 3) << tiny_result;
  } else {
    EXPECT_TRUE(verify_runs == 1 || verify_runs == 3) << verify_runs << " " << tiny_result;
  }

  // The wee film's result is whole but tiny: the run keeps the original rather than failing.
  nlohmann::json wee_run = RunOf(done, "/Rule Wee (2004).mkv");
  ASSERT_TRUE(wee_run.is_object()) << done.dump() << "\n" << failed.dump();
  EXPECT_EQ(wee_run["outcome"], "kept_original") << wee_run.dump();
  EXPECT_NE(wee_run.value("outcome_reason", "").find("tiny film"), std::string::npos)
      << wee_run.dump();
  EXPECT_EQ(fs::file_size(wee), wee_size);
  EXPECT_FALSE(fs::exists(wee + ".bak"));

  // The rule saved what the files on disk lost: the big film's original less the file that took
  // its place. The kept films saved nothing and the refused one is not counted.
  const int64_t lost = static_cast<int64_t>(fs::file_size(big + ".bak")) - new_size;
  auto stats = Call("GET", "/kavrin/v1/salverin/workflows/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  nlohmann::json rule_stat;
  for (const auto& item : stats.json.value("items", nlohmann::json::array())) {
    if (item.value("workflow_id", "") == rule) rule_stat = item;
  }
  ASSERT_TRUE(rule_stat.is_object()) << stats.body;
  EXPECT_EQ(rule_stat["savings"]["saved_bytes"], lost) << stats.body;
  EXPECT_EQ(rule_stat["savings"]["runs"], 3) << stats.body;
  auto rule_record = Call("GET", "/kavrin/v1/salverin/workflows/" + rule);
  ASSERT_EQ(rule_record.status, 200) << rule_record.body;
  EXPECT_EQ(rule_record.json["savings"]["saved_bytes"], lost) << rule_record.body;
  // The storage report says the same, and what the one original kept beside its new file takes.
  auto storage = Call("GET", "/kavrin/v1/server/storage");
  ASSERT_EQ(storage.status, 200) << storage.body;
  ASSERT_TRUE(storage.json.contains("salverin")) << storage.body;
  const nlohmann::json& farm = storage.json["salverin"];
  EXPECT_EQ(farm["saved"]["saved_bytes"], lost) << farm.dump();
  EXPECT_EQ(farm["kept_originals"]["files"], 1) << farm.dump();
  EXPECT_EQ(farm["kept_originals"]["bytes"], fs::file_size(big + ".bak")) << farm.dump();
  // The rule's preview learnt from the run that finished: the tiny film's estimate follows what
  // the big film's conversion made of it (the kept films teach nothing), and says so.
  auto preview = Call("POST", "/kavrin/v1/salverin/workflows/preview-file",
                      nlohmann::json{{"rule", nlohmann::json::parse(kRule)["rule"]},
                                     {"workflow_id", rule},
                                     {"file_id", tiny_run["file_id"]}}
                          .dump());
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["after"].value("bytes_from_history", false), true) << preview.body;
  EXPECT_EQ(preview.json["after"].value("bytes", int64_t{0}),
            static_cast<int64_t>(static_cast<double>(tiny_size) * static_cast<double>(new_size) /
                                 static_cast<double>(fs::file_size(big + ".bak"))))
      << preview.body;

  // The cut film is refused while it is read for its encode, and stays as it was.
  nlohmann::json cut_run = RunOf(failed, "/Rule Cut (2003).mkv");
  ASSERT_TRUE(cut_run.is_object()) << done.dump() << "\n" << failed.dump();
  EXPECT_EQ(cut_run["state"], "failed") << cut_run.dump();
  EXPECT_EQ(cut_run["current_step"]["step_type"], "transcode") << cut_run.dump();
  // Its own container says it ends before its clusters do.
  const std::string why = cut_run["current_step"].value("error", "");
  EXPECT_TRUE(why.starts_with("source check: ")) << cut_run.dump();
  EXPECT_NE(why.find("so it is damaged and is not replaced"), std::string::npos) << why;
  EXPECT_NE(why.find("File ended prematurely"), std::string::npos) << why;
  EXPECT_EQ(fs::file_size(cut), cut_size);
  EXPECT_FALSE(fs::exists(cut + ".bak"));

  // The catalogue follows the replacement: one live row, at the new path, with the new size and
  // probe; none left at the old path.
  std::vector<CatalogueRow> rows;
  ASSERT_TRUE(Eventually(
      [&] {
        rows = LiveRows(data_, "/Rule Big (2001).");
        // The catalogue keeps paths below the media root, the root's "/" left out.
        return rows.size() == 1 && rows[0].path == new_big.substr(1) && rows[0].size == new_size &&
               rows[0].probe.find("hevc") != std::string::npos;
      },
      30s))
      << (rows.empty() ? std::string("no row")
                       : rows[0].path + " " + std::to_string(rows[0].size) + " " + rows[0].probe)
      << " rows " << rows.size() << "\n"
      << Out();
  EXPECT_EQ(rows[0].id, big_id) << "the replaced file keeps its catalogue row";

  // The viewer's open session follows the file: its next segment comes from the new file. Its
  // direct address reads the file the session opened until it ends, and a new play the new one.
  auto next_segment = Call("GET", old_segments[1]);
  EXPECT_EQ(next_segment.status, 200) << old_segments[1] << " " << next_segment.body;
  EXPECT_GT(next_segment.body.size(), 100u);
  auto replayed = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i",
                                  Base() + old_variants[0], "-f", "null", "-"});
  EXPECT_EQ(replayed.status.code, 0) << replayed.err_tail;
  auto kept_bytes = Call("GET", old_direct_url, "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(kept_bytes.status, 206) << kept_bytes.body;
  EXPECT_EQ(kept_bytes.body, old_bytes.body) << "the open play reads the file it opened";
  {
    auto reopened = Call("GET", "/kavrin/v1/files/" + big_id + "/playback?caps=hevc,h264,aac");
    ASSERT_EQ(reopened.status, 200) << reopened.body;
    // The new file is an MKV: this device is offered HLS, and the file's own address beside it.
    ASSERT_TRUE(reopened.json.contains("direct") && reopened.json["direct"].contains("url"))
        << reopened.body;
    auto new_bytes = Call("GET", reopened.json["direct"]["url"].get<std::string>(), "",
                          {{"Range", "bytes=0-99"}});
    EXPECT_EQ(new_bytes.status, 206) << new_bytes.body;
    std::ifstream f(new_big, std::ios::binary);
    std::string head(100, '\0');
    f.read(head.data(), 100);
    EXPECT_EQ(new_bytes.body, head) << "a new play gets the new file's bytes";
  }

  // It plays as it now is: the playlist announces HEVC and its segments are HEVC.
  auto info = Call("GET", "/kavrin/v1/files/" + big_id + "/playback?caps=hevc,h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_TRUE(info.json.contains("master_url")) << info.body;
  std::string master_url = info.json["master_url"];
  auto master = Call("GET", master_url);
  ASSERT_EQ(master.status, 200) << master.body;
  // (The trick-play sheet's I-frame playlist, when it is in, is H.264 of its own.)
  std::string variants;
  {
    std::istringstream lines(master.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("#EXT-X-STREAM-INF:")) variants += line + "\n";
    }
  }
  EXPECT_EQ(variants.find("avc1"), std::string::npos) << master.body;
  EXPECT_NE(variants.find("CODECS=\"hvc1"), std::string::npos) << master.body;
  auto decode = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master_url,
                                "-t", "3", "-f", "null", "-"});
  EXPECT_EQ(decode.status.code, 0) << decode.err_tail;

  // What the farm made of the old content is made again for the new: a trick-play sheet of the
  // file's new content version.
  EXPECT_TRUE(Eventually(
      [&] {
        return CatalogueCount(data_,
                              "select count(*) from file_artifacts a join media_files m on m.id = "
                              "a.file_id where a.file_id = '" +
                                  big_id +
                                  "' and a.kind = 'trickplay' and m.content_version > 1 and "
                                  "a.content_version = m.content_version") == 1;
      },
      240s))
      << Out();
  // The rule kept the picture: the result takes the letterbox answer found on the source, and
  // no detection runs on it; the catalogue keeps the answer.
  EXPECT_GE(detections(big), 1);
  EXPECT_EQ(detections(new_big), 0) << fmt::format("{}", fmt::join(detection_lines(new_big), "\n"));
  EXPECT_TRUE(Eventually(
      [&] {
        return CatalogueCount(data_, "select count(*) from media_files where id = '" + big_id +
                                         "' and crop is not null and crop_version = 3") == 1;
      },
      30s))
      << Out();
  const std::string farm_db = "sqlite:" + data_ + "/salverin/salverin.db";
  EXPECT_EQ(CountIn(farm_db,
                    "SELECT count(*) FROM tasks WHERE step_type = 'trickplay' AND state = "
                    "'succeeded' AND content_version > 1 AND params_json LIKE "
                    "'%\"crop_detected\":true%'",
                    {}),
            1);

  // A clip that was never made is not found, and the web application does not answer for it.
  for (const std::string& clip :
       {"/kavrin/v1/clips/" + big_id + ".mp4", "/kavrin/v1/clips/" + big_id + ".spot.mp4",
        "/kavrin/v1/previews/" + big_id + ".mp4", std::string("/kavrin/v1/clips/nothing.mp4")}) {
    auto missing = Call("GET", clip);
    EXPECT_EQ(missing.status, 404) << clip << " " << missing.body;
    EXPECT_EQ(missing.header.Get("Content-Type").find("text/html"), std::string::npos)
        << clip << " " << missing.header.Get("Content-Type") << " " << missing.body;
  }

  // A file that went missing behind the farm's back: playing it finds it gone on the worker,
  // and the farm rescans its folder, so the catalogue lets it go.
  auto tiny_info = Call("GET", "/kavrin/v1/files/" + tiny_id + "/playback?caps=h264,aac");
  ASSERT_EQ(tiny_info.status, 200) << tiny_info.body;
  ASSERT_TRUE(tiny_info.json.contains("direct_url")) << tiny_info.body;
  fs::remove(tiny);
  auto gone =
      Call("GET", tiny_info.json["direct_url"].get<std::string>(), "", {{"Range", "bytes=0-99"}});
  EXPECT_GE(gone.status, 400) << gone.body;
  EXPECT_TRUE(Eventually([&] { return LiveRows(data_, "/Rule Tiny (2002).").empty(); }, 60s))
      << Out();
  EXPECT_NE(Out().find("asked salverin to rescan"), std::string::npos) << Out();

  ASSERT_NO_FATAL_FAILURE(Stop());
}

// The server's farm worker killed in the middle of an encode is started again under the same
// identity; what it held goes back at once rather than when its lease would have run out (five
// minutes), and the run is done again from its start.
TEST_F(FarmRulesTest, AKilledWorkersStepGoesBackAtOnce) {
  // Twenty seconds at the slow preset: an encode of seconds, still running when the worker is
  // killed.
  const std::string film = films_ + "/Rule Long (2005).mp4";
  ASSERT_NO_FATAL_FAILURE(
      MakeFilm(film, 20, "320x180",
               {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-c:a", "aac"}));
  for (const auto& e : fs::directory_iterator(films_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_TRUE(Eventually([&] { return !ProbedFile("/Rule Long (2005).mp4").empty(); }, 180s))
      << Out();
  // A slow encode, so that the kill finds it running.
  std::string rule_text = kRule;
  const std::string fast = R"("preset":"ultrafast")";
  rule_text.replace(rule_text.find(fast), fast.size(), R"("preset":"slow")");
  auto created = Call("POST", "/kavrin/v1/salverin/workflows", rule_text);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  const std::string farm_db = "sqlite:" + data_ + "/salverin/salverin.db";
  auto encoding = [&] {
    return CountIn(farm_db,
                   "select count(*) from tasks where step_type = 'transcode' and state = 'running'",
                   {});
  };
  ASSERT_TRUE(Eventually(
      [&] {
        if (encoding() == 1) return true;
        if (AllRuns().empty()) {
          Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
               R"({"scope":"not_yet_run"})");
        }
        std::this_thread::sleep_for(500ms);
        return false;
      },
      180s))
      << AllRuns().dump() << "\n"
      << Out();

  // The farm worker child: the process of the server's that runs with WORKER_HOSTED set, and
  // the scratch folders of its work folder.
  pid_t worker = 0;
  std::string work_dir;
  for (pid_t child : base::ChildrenOf(proc_->Pid())) {
    auto environ = base::fs::ReadFile("/proc/" + std::to_string(child) + "/environ");
    if (!environ || environ->find(std::string("WORKER_HOSTED=true\0", 19)) == std::string::npos) {
      continue;
    }
    worker = child;
    const std::string key = std::string("\0WORK_DIR=", 10);
    if (size_t at = environ->find(key); at != std::string::npos) {
      work_dir = environ->substr(at + key.size(), environ->find('\0', at + 1) - at - key.size());
    }
  }
  ASSERT_GT(worker, 0) << Out();
  std::vector<std::string> left;
  for (const std::string& dir : {work_dir, work_dir + "/salverin"}) {
    std::error_code ec;
    if (work_dir.empty()) break;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory(ec) && (dir != work_dir || name.starts_with("transcode-"))) {
        left.push_back(e.path().string());
      }
    }
  }
  // Its encoder goes with it.
  for (pid_t grandchild : base::ChildrenOf(worker)) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();

  nlohmann::json done;
  ASSERT_TRUE(Eventually(
      [&] {
        done = Runs("done");
        return RunOf(done, "/Rule Long (2005).mp4").is_object();
      },
      200s))
      << AllRuns().dump() << "\n"
      << Out();
  // Well inside the lease the killed step held.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 240s);
  EXPECT_EQ(RunOf(done, "/Rule Long (2005).mp4")["state"], "succeeded") << done.dump();
  EXPECT_TRUE(fs::exists(films_ + "/Rule Long (2005).mkv"));
  // The restarted worker removed what the killed one had in its scratch folder.
  for (const std::string& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

// One real `kavrin serve` with its local media worker, set up as a household sets it up: a
// library folder of short generated films is added, indexed, matched against the film-database
// stand-in, probed, browsed and played, directly and through HLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using PlayTest = ServeFixture;

TEST_F(PlayTest, FilmIsIndexedMatchedProbedAndPlays) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  const std::string share = media_.substr(1);
  // On its defaults the server names at start what it does not have yet, in one line.
  EXPECT_NE(Out().find("\"msg\":\"not available in this server\""), std::string::npos) << Out();

  // The folder picker lists the share through the local worker, without its hidden folders.
  Reply browse;
  ASSERT_TRUE(Eventually([&] {
    browse = Call("GET", "/kavrin/v1/libraries/browse?path=/" + share + "/");
    return browse.status == 200;
  })) << browse.status
      << " " << browse.body << "\n"
      << Out();
  EXPECT_EQ(browse.json["path"], share);
  EXPECT_EQ(browse.json["dirs"], (nlohmann::json{"films", "Other"}));
  auto escape = Call("GET", "/kavrin/v1/libraries/browse?path=../");
  EXPECT_EQ(escape.status, 403) << escape.body;
  EXPECT_EQ(escape.json["error"]["message"], "that folder is not in the media root") << escape.body;

  // The local worker offers live TV and recordings, whose routes it serves.
  auto connected = Call("GET", "/kavrin/v1/workers");
  ASSERT_EQ(connected.status, 200) << connected.body;
  ASSERT_EQ(connected.json["items"].size(), 1u) << connected.body;
  EXPECT_THAT(connected.json["items"][0]["capabilities"].get<std::vector<std::string>>(),
              ::testing::AllOf(::testing::Contains("livetv"), ::testing::Contains("dvr")))
      << connected.body;

  std::string direct_id, hls_id;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct_id, &hls_id));

  // Both films are indexed and identified.
  Reply movies;
  ASSERT_TRUE(Eventually([&] {
    movies = Call("GET", "/kavrin/v1/movies");
    return movies.status == 200 && movies.json["total"] == 2;
  })) << movies.status
      << " " << movies.body << "\n"
      << Out();
  std::vector<std::string> titles;
  for (const auto& m : movies.json["items"]) titles.push_back(m["title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Heat", "The Matrix"}));
  // Home's row of the library's newest films holds both, read from the files as they came.
  auto home = Call("GET", "/kavrin/v1/home");
  ASSERT_EQ(home.status, 200) << home.body;
  size_t newest = 0;
  for (const auto& r : home.json["rows"]) {
    if (r["id"].get<std::string>().starts_with("library-")) newest = r["items"].size();
  }
  EXPECT_EQ(newest, 2u) << home.body;

  // Direct play: the file as it is, relayed from the worker with ranges.
  auto info = Call("GET", "/kavrin/v1/files/" + direct_id + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["mode"], "direct") << info.body;
  EXPECT_TRUE(info.json.contains("master_url")) << info.body;
  EXPECT_EQ(info.json["qualities"], nlohmann::json::array());
  std::string direct_url = info.json["direct_url"];
  auto head = Call("GET", direct_url, "", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(head.status, 206) << head.body;
  EXPECT_EQ(head.body.size(), 100u);
  uintmax_t size = fs::file_size(films_ + "/The Matrix (1999).mp4");
  EXPECT_EQ(head.header.Get("Content-Range"), "bytes 0-99/" + std::to_string(size));
  auto probe = Tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                "csv=p=0", Base() + direct_url});
  EXPECT_EQ(probe.status.code, 0) << probe.err_tail;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;

  // HLS: the master playlist, a variant with its init segment and first segment, and ffmpeg
  // decoding the stream from the master playlist. The owner stopped watching 6 s in, so the play
  // resumes there: the playback answer offers it and its warm-up makes that segment.
  auto progress = Call("PUT", "/kavrin/v1/files/" + hls_id + "/progress", R"({"position_s":6})",
                       {{"Content-Type", "application/json"}});
  ASSERT_EQ(progress.status / 100, 2) << progress.body;
  auto hinfo = Call("GET", "/kavrin/v1/files/" + hls_id + "/playback?caps=h264,aac");
  ASSERT_EQ(hinfo.status, 200) << hinfo.body;
  EXPECT_EQ(hinfo.json["mode"], "hls") << hinfo.body;
  EXPECT_EQ(hinfo.json["resume_s"], 6) << hinfo.body;
  std::string master_url = hinfo.json["master_url"];
  auto master = Call("GET", master_url);
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(master.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  std::string variant;
  {
    std::istringstream lines(master.body);
    for (std::string line; std::getline(lines, line) && variant.empty();) {
      if (!line.empty() && line[0] != '#') variant = line;
    }
  }
  ASSERT_FALSE(variant.empty()) << master.body;
  std::string master_dir = master_url.substr(0, master_url.find("/master.m3u8"));
  std::string variant_url = variant[0] == '/' ? variant : master_dir + "/" + variant;
  auto index = Call("GET", variant_url);
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_NE(index.body.find("init.mp4?s="), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("seg0.m4s?s="), std::string::npos) << index.body;
  std::string variant_dir = variant_url.substr(0, variant_url.find("/index.m3u8"));
  std::string query = variant_url.substr(variant_url.find('?'));
  // The segments in order, with where each starts; the last, and the one that holds 6 s.
  std::string last, resumed;
  {
    std::istringstream lines(index.body);
    double at = 0, length = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("#EXTINF:")) length = std::stod(line.substr(8));
      if (!line.starts_with("seg")) continue;
      last = line.substr(0, line.find('?'));
      if (resumed.empty() && 6 < at + length) resumed = last;
      at += length;
    }
  }
  ASSERT_FALSE(last.empty()) << index.body;
  ASSERT_FALSE(resumed.empty()) << index.body;
  ASSERT_NE(resumed, "seg0.m4s") << index.body;
  // The rung's session folders on the worker: the file's id and the rung's name (and the fresh
  // value of a session asked afresh), then a digest. The runs in them, each with the segments it
  // wrote.
  const std::string rung_name = variant_dir.substr(variant_dir.rfind('/') + 1);
  auto runs_of = [&](const std::string& prefix) {
    std::map<std::string, std::set<std::string>> runs;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      fs::path run = e.path().parent_path();
      std::string session = run.parent_path().filename().string();
      if (!session.starts_with(prefix) || session.size() != prefix.size() + 8) continue;
      runs[run.string()].insert(e.path().filename().string());
    }
    return runs;
  };
  const std::string played = hls_id + "-" + rung_name + "-";
  // The warm-up makes the segment the play resumes in, before the player asks for anything.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [run, files] : runs_of(played)) {
      if (files.contains(resumed)) return true;
    }
    return false;
  })) << "the warm-up did not make "
      << resumed << "\n"
      << Out();
  // As the player resumes: the initialisation segment, then the segment there. The warm-up's run
  // began at that segment and made the initialisation segment with it, without a header run,
  // and the two decode together.
  auto init = Call("GET", variant_dir + "/init.mp4" + query);
  EXPECT_EQ(init.status, 200) << init.body;
  auto resume = Call("GET", variant_dir + "/" + resumed + query);
  ASSERT_EQ(resume.status, 200) << resume.body;
  {
    auto runs = runs_of(played);
    ASSERT_FALSE(runs.empty()) << Out();
    std::string resume_run;
    for (const auto& [run, files] : runs) {
      EXPECT_FALSE(fs::path(run).filename().string().starts_with("head-"))
          << "a header run made the resumed play's init\n"
          << Out();
      EXPECT_FALSE(files.contains("seg0.m4s")) << run << " made the film's first segment\n"
                                               << Out();
      if (files.contains(resumed)) resume_run = run;
    }
    ASSERT_FALSE(resume_run.empty()) << Out();
    auto run_init = base::fs::ReadFile(resume_run + "/init.mp4");
    ASSERT_TRUE(run_init);
    EXPECT_TRUE(*run_init == init.body) << "the initialisation segment is not the resumed run's";
  }
  const std::string resume_file = root_ + "/resume.mp4";
  ASSERT_TRUE(base::fs::WriteAtomic(resume_file, init.body + resume.body));
  auto resume_frames =
      Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                       "stream=nb_read_frames", "-of", "csv=p=0", resume_file});
  EXPECT_EQ(resume_frames.status.code, 0) << resume_frames.err_tail;
  EXPECT_GT(std::atoi(resume_frames.out.c_str()), 0) << resume_frames.out;

  // A player that starts elsewhere than anyone expected (a session of the rung asked afresh,
  // which nobody warmed): the initialisation segment first, then the last segment. The
  // initialisation segment is the same bytes as the run that makes the segment writes, and the
  // two decode together.
  {
    const std::string fresh = query + "&fresh=elsewhere";
    auto init = Call("GET", variant_dir + "/init.mp4" + fresh);
    EXPECT_EQ(init.status, 200) << init.body;
    auto far = Call("GET", variant_dir + "/" + last + fresh);
    ASSERT_EQ(far.status, 200) << far.body;
    std::string far_run;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      fs::path run = e.path().parent_path();
      if (!run.parent_path().filename().string().starts_with(played + "elsewhere-")) continue;
      std::string name = e.path().filename().string();
      if (name == last && run.filename().string().starts_with("run-")) far_run = run.string();
    }
    ASSERT_FALSE(far_run.empty()) << Out();
    auto far_init = base::fs::ReadFile(far_run + "/init.mp4");
    ASSERT_TRUE(far_init);
    EXPECT_TRUE(*far_init == init.body) << "the segment's run wrote another initialisation segment";
    const std::string far_file = root_ + "/far.mp4";
    ASSERT_TRUE(base::fs::WriteAtomic(far_file, init.body + far.body));
    auto far_frames =
        Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", far_file});
    EXPECT_EQ(far_frames.status.code, 0) << far_frames.err_tail;
    EXPECT_GT(std::atoi(far_frames.out.c_str()), 0) << far_frames.out;
  }
  auto seg0 = Call("GET", variant_dir + "/seg0.m4s" + query);
  EXPECT_EQ(seg0.status, 200) << seg0.body;
  EXPECT_GT(seg0.body.size(), 1000u);
  // Together they are the encoded rung: H.264 that ffprobe reads.
  const std::string rung_file = root_ + "/rung.mp4";
  ASSERT_TRUE(base::fs::WriteAtomic(rung_file, init.body + seg0.body));
  auto rung = Tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name", "-of", "csv=p=0", rung_file});
  EXPECT_EQ(rung.status.code, 0) << rung.err_tail;
  EXPECT_EQ(rung.out, "h264\n") << rung.out;
  auto decode = Tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", Base() + master_url,
                                "-t", "6", "-f", "null", "-"});
  EXPECT_EQ(decode.status.code, 0) << decode.err_tail;
  // A viewer is watching: the media worker says so in the playback marker of the data folder,
  // which holds the farm worker's frame grabs (on the defaults, where the system's run folder for
  // it does not exist).
  EXPECT_TRUE(Eventually([&] { return fs::exists(data_ + "/playback"); }, 20s)) << Out();
  EXPECT_EQ(Out().find("publish playback signal"), std::string::npos) << Out();

  // The worker goes with the server.
  std::vector<pid_t> workers = base::ChildrenOf(proc_->Pid());
  EXPECT_FALSE(workers.empty());
  Stop();
  for (pid_t w : workers) EXPECT_NE(::kill(w, 0), 0) << "worker " << w << " outlived the server";

  // Started again: the film list's first page as the web application asks for it at readiness,
  // while the server reads its lists ahead, answers as the whole list does.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
  auto first = Call("GET", "/kavrin/v1/movies?offset=0&limit=240");
  ASSERT_EQ(first.status, 200) << first.body;
  auto every = Call("GET", "/kavrin/v1/movies");
  ASSERT_EQ(every.status, 200) << every.body;
  EXPECT_EQ(first.json, every.json);
  EXPECT_EQ(first.json["total"], 2) << first.body;
  Stop();
}

}  // namespace
}  // namespace kavrin::e2e

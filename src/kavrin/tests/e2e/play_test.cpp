// One real `kavrin serve` with its local media worker, set up as a household sets it up: a
// library folder of short generated films is added, indexed, matched against the film-database
// stand-in, probed, browsed and played, directly and through HLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  // decoding the stream from the master playlist.
  auto hinfo = Call("GET", "/kavrin/v1/files/" + hls_id + "/playback?caps=h264,aac");
  ASSERT_EQ(hinfo.status, 200) << hinfo.body;
  EXPECT_EQ(hinfo.json["mode"], "hls") << hinfo.body;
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
  // As a player that resumes: the initialisation segment first, then the last segment. The
  // initialisation segment comes from a short header run of the worker, the same bytes as the
  // run that makes the segment writes, and the two decode together.
  std::string last;
  {
    std::istringstream lines(index.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("seg")) last = line.substr(0, line.find('?'));
    }
  }
  ASSERT_FALSE(last.empty()) << index.body;
  auto init = Call("GET", variant_dir + "/init.mp4" + query);
  EXPECT_EQ(init.status, 200) << init.body;
  auto far = Call("GET", variant_dir + "/" + last + query);
  ASSERT_EQ(far.status, 200) << far.body;
  // The rung's session folder on the worker: the file's id and the rung's name, then a digest.
  const std::string rung_name = variant_dir.substr(variant_dir.rfind('/') + 1);
  bool header_run = false;
  std::string far_run;
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    fs::path run = e.path().parent_path();
    if (!run.parent_path().filename().string().starts_with(hls_id + "-" + rung_name + "-"))
      continue;
    std::string name = e.path().filename().string();
    if (name == "init.mp4" && run.filename().string().starts_with("head-")) header_run = true;
    if (name == last && run.filename().string().starts_with("run-")) far_run = run.string();
  }
  EXPECT_TRUE(header_run) << "no header run made the initialisation segment\n" << Out();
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
}

}  // namespace
}  // namespace kavrin::e2e

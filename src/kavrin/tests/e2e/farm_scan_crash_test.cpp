// A `kavrin serve` on its defaults whose coordinator dies, as a kill would end it, right after it
// committed the end of a scan's probe and before it stored what the probe found: started again,
// it probes every file and finishes the scan by itself, and the library's Scan button then finds
// a film added since. A file that is gone by the time its probe runs leaves the farm's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

class FarmScanCrashTest : public FarmFixture {
 protected:
  // Starts the test build of the program, which ends itself after the commit that completes its
  // nth scan probe, before anything follows that commit.
  void StartCrashing(int n) {
    auto p = base::Process::Start(
        kBg, {.program = KAVRIN_TESTBUILD_BIN,
              .args = {"serve", "--headless", "--port", std::to_string(port_)},
              .env = ServeEnv({"KAVRIN_TEST_EXIT_AFTER_PROBES=" + std::to_string(n)})});
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    output_.Follow(*proc_);
  }

  std::string FilmsID() {
    auto libs = Call("GET", "/kavrin/v1/libraries");
    for (const auto& l : libs.json["items"]) {
      if (l["name"] == "Films") return l["id"].get<std::string>();
    }
    return "";
  }

  // Whether the process lives (a zombie waiting for its reaper does not).
  static bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
};

TEST_F(FarmScanCrashTest, AScanWhoseProbesWereLostInACrashFinishesAfterTheRestart) {
  const std::string clip = root_ + "/clip.mkv";
  ASSERT_NO_FATAL_FAILURE(MakeFilm(clip, 2, "160x120", {"-c:v", "libx264", "-c:a", "aac"}));
  for (int i = 1; i <= 6; ++i) {
    // Each copy a little longer than the last: no two are taken for one file moved.
    const std::string film = films_ + "/Film " + std::to_string(i) + " (2001).mkv";
    fs::copy_file(clip, film);
    std::ofstream(film, std::ios::app) << std::string(static_cast<size_t>(i), '\0');
  }
  AgeMedia();

  // Set up with no library yet; then the test build runs, ending itself after the third
  // probe's end is committed, and the films library is added: its scan begins at once.
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[]"));
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(StartCrashing(3));
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  auto bg0 = Call("PUT", "/kavrin/v1/settings",
                  R"({"background":{"reserve_transcodes":0,"max_pressure":1}})");
  ASSERT_EQ(bg0.status, 200) << bg0.body;
  auto lib = Call("POST", "/kavrin/v1/libraries",
                  R"({"name":"Films","kind":"movies","path":")" + media_.substr(1) + R"(/films"})");
  ASSERT_LT(lib.status, 300) << lib.body;
  // The processes it starts (its farm worker) are noted while it runs, to be sure they end.
  std::set<pid_t> below;
  const pid_t server = proc_->Pid();
  ASSERT_TRUE(Eventually(
      [&] {
        for (pid_t c : base::ChildrenOf(server)) below.insert(c);
        return !Alive(server);
      },
      120s))
      << Out();
  auto ended = proc_->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 137) << Out();
  output_.Join();
  proc_.reset();
  for (pid_t pid : below) {
    if (!Eventually([&] { return !Alive(pid); }, 20s)) ::kill(pid, SIGKILL);
  }

  // The crash came between a probe's committed end and its result: steps succeeded that the
  // scan has not counted, and files wait for their probe.
  const int64_t films = 8;
  ASSERT_EQ(FarmCount("select count(*) from files where deleted_at is null"), films);
  ASSERT_EQ(FarmCount("select count(*) from scans"), 1);
  EXPECT_EQ(FarmText("select state from scans"), "completed");
  EXPECT_EQ(FarmCount("select probe_total from scans"), films);
  const int64_t counted = FarmCount("select probe_done from scans");
  EXPECT_GT(FarmCount("select count(*) from tasks where step_type = 'probe' and state = "
                      "'succeeded'"),
            counted);
  EXPECT_LT(FarmCount("select count(*) from files where coalesce(container, '') <> ''"), films);

  // Started again (the program that ships), nobody pressing Scan: every file is probed, each
  // with its one "probed" event, and the scan finishes.
  const std::string probe = root_ + "/ffprobe";
  ASSERT_TRUE(base::fs::WriteAtomic(probe,
                                    "#!/bin/sh\ncase \"$*\" in *Gone*) rm -f '" + films_ +
                                        "/Gone (2002).mkv';; esac\nexec /usr/bin/ffprobe \"$@\"\n",
                                    0755));
  ASSERT_NO_FATAL_FAILURE(StartServe({"FFPROBE_BIN=" + probe}));
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  auto bg = Call("PUT", "/kavrin/v1/settings",
                 R"({"background":{"reserve_transcodes":0,"max_pressure":1}})");
  ASSERT_EQ(bg.status, 200) << bg.body;
  const std::string unfinished =
      "select count(*) from scans where state in ('pending', 'running') or probe_done < "
      "probe_total";
  const std::string unprobed =
      "select count(*) from files where deleted_at is null and coalesce(container, '') = ''";
  EXPECT_TRUE(
      Eventually([&] { return FarmCount(unfinished) == 0 && FarmCount(unprobed) == 0; }, 120s))
      << FarmCount(unprobed) << " files unprobed; scan "
      << FarmText("select state || ' ' || probe_done || '/' || probe_total from scans") << "\n"
      << Out();
  EXPECT_EQ(FarmCount("select count(distinct file_id) from file_events where kind = 'probed'"),
            films);
  EXPECT_EQ(FarmCount("select count(*) from file_events where kind = 'probed'"), films);
  EXPECT_TRUE(Eventually(
      [&] {
        return CatalogueCount(
                   "select count(*) from media_files where probe is not null and retired_at is "
                   "null") == films;
      },
      60s))
      << Out();

  // A film added now is found by the library's Scan; one that is gone by the time its probe
  // runs leaves the farm's files.
  const std::string added = films_ + "/Added (2003).mkv";
  fs::copy_file(clip, added);
  std::ofstream(added, std::ios::app) << std::string(40, '\0');
  fs::copy_file(clip, films_ + "/Gone (2002).mkv");
  std::ofstream(films_ + "/Gone (2002).mkv", std::ios::app) << std::string(50, '\0');
  AgeMedia();
  const std::string films_id = FilmsID();
  ASSERT_FALSE(films_id.empty());
  auto scan = Call("POST", "/kavrin/v1/libraries/" + films_id + "/scan");
  ASSERT_EQ(scan.status / 100, 2) << scan.status << " " << scan.body;
  EXPECT_TRUE(Eventually(
      [&] {
        return FarmCount("select count(*) from scans") == 2 && FarmCount(unfinished) == 0 &&
               FarmCount(unprobed) == 0 &&
               FarmCount(
                   "select count(*) from files where rel_path like 'Added%' and "
                   "coalesce(container, '') <> ''") == 1;
      },
      120s))
      << FarmText(
             "select group_concat(state || ' ' || probe_done || '/' || probe_total, '; ') "
             "from scans")
      << "\n"
      << Out();
  EXPECT_EQ(FarmCount("select count(*) from files where deleted_at is null"), films + 1);
  // (The walk may have listed it before it went, or not.)
  EXPECT_EQ(FarmCount("select count(*) from files where rel_path like 'Gone%' and deleted_at is "
                      "null"),
            0);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

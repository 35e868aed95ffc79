// A `kavrin serve` on its defaults restarted after its farm made the derived media of a small
// library: the restarted server runs no ffmpeg or ffprobe on the library's files, and the previews
// asked for again after the restart start no second letterbox detection or length read of the
// unchanged files, which the worker read before the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

class FarmRestartTest : public FarmFixture {
 protected:
  // The server's environment with ffmpeg and ffprobe behind a recorder first on the path: each
  // run's arguments become a line of runs_.
  std::vector<std::string> RecordedEnv() {
    const std::string bin = root_ + "/bin";
    fs::create_directories(bin);
    runs_ = root_ + "/runs.log";
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      const std::string path = bin + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\necho \"" << tool << " $*\" >> '" << runs_
                          << "'\nexec /usr/bin/" << tool << " \"$@\"\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    std::vector<std::string> env = ServeEnv();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    return env;
  }

  // The recorded runs from byte offset `from` on that read a file of the library.
  std::vector<std::string> MediaRuns(size_t from) {
    std::string all = ReadText(runs_);
    std::vector<std::string> out;
    std::istringstream in(all.substr(std::min(from, all.size())));
    for (std::string line; std::getline(in, line);) {
      if (line.find(media_) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Finished steps of the type on the farm.
  int64_t Finished(const std::string& type) {
    return FarmCount(
        "select count(*) from tasks where step_type = $1 and state in ('succeeded', 'failed', "
        "'cancelled')",
        {type});
  }
  int64_t Unfinished() {
    return FarmCount(
        "select count(*) from tasks where state not in ('succeeded', 'failed', 'cancelled')");
  }

  std::string runs_;
};

TEST_F(FarmRestartTest, ARestartMakesNoDerivedMediaAgain) {
  const std::vector<std::string> env = RecordedEnv();
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartWith(env));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));

  // Both films' derived media: sheets, chapter cards, previews and hover clips (the films are
  // too short for clips; the steps find so after reading the files' length and letterbox), and
  // the credits looked for on each sheet (the planner asks for those one pass after another, so
  // a quiet moment between them is no sign that it is done).
  ASSERT_TRUE(Eventually(
      [&] {
        return Finished("trickplay") == 2 && Finished("chapter.cards") == 2 &&
               Finished("preview.clip") == 4 && Finished("credits.visual") == 2 &&
               Unfinished() == 0;
      },
      240s))
      << "trick-play " << Finished("trickplay") << ", chapter cards " << Finished("chapter.cards")
      << ", clips " << Finished("preview.clip") << ", credits " << Finished("credits.visual")
      << ", unfinished " << Unfinished() << "\n"
      << Out();
  // The planner has nothing more to ask: no run for ten seconds with nothing unfinished.
  auto quiet = [&] {
    const size_t seen = ReadText(runs_).size();
    std::this_thread::sleep_for(10s);
    return ReadText(runs_).size() == seen && Unfinished() == 0;
  };
  ASSERT_TRUE(Eventually(quiet, 120s)) << Out();
  ASSERT_FALSE(MediaRuns(0).empty());
  // A walk of the library's folders may follow the restart (the catalogue asks for one when it
  // sees a folder changed, derived media written beside the films among them); it reads no film.
  const char* const kSteps = "select count(*) from tasks where step_type <> 'scan'";
  const int64_t tasks = FarmCount(kSteps);

  // The restart: its worker's capability checks run, then nothing touches the films.
  ASSERT_NO_FATAL_FAILURE(Stop());
  const size_t restarted = ReadText(runs_).size();
  ASSERT_NO_FATAL_FAILURE(StartWith(env));
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  ASSERT_TRUE(Eventually(
      [&] { return ReadText(runs_).find("ffmpeg -hwaccels", restarted) != std::string::npos; },
      120s))
      << Out();
  ASSERT_TRUE(Eventually(quiet, 120s)) << Out();
  EXPECT_EQ(MediaRuns(restarted), std::vector<std::string>{});
  EXPECT_EQ(FarmCount(kSteps), tasks)
      << FarmText(
             "select group_concat(step_type || ' ' || state || ' ' || created_at, '; ') from "
             "(select * from tasks order by created_at)")
      << "\n"
      << Out();

  // The film's previews asked for again: the steps run, and read nothing of the unchanged file
  // that the worker had read before the restart.
  std::string movie;
  {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    ASSERT_TRUE(pool);
    auto row = (*pool)->QueryRow(
        kBg, "select movie_id from media_files where path like $1 and retired_at is null",
        {"%/Heat (1995).mkv"});
    ASSERT_TRUE(row->Scan({&movie}));
    (*pool)->Close();
  }
  auto again = Call("POST", "/kavrin/v1/items/movie/" + movie + "/analyze", R"({"previews":true})");
  ASSERT_EQ(again.status / 100, 2) << again.body;
  ASSERT_TRUE(Eventually([&] { return Finished("preview.clip") == 6 && Unfinished() == 0; }, 120s))
      << Finished("preview.clip") << " clip steps finished\n"
      << Out();
  EXPECT_EQ(MediaRuns(restarted), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

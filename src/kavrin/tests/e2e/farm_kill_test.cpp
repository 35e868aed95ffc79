// A `kavrin serve` on its defaults killed as an out-of-memory kill would (SIGKILL to the server
// alone) while its farm worker reports a step: the worker ends with it rather than trying to
// reach the dead server's coordinator for minutes, and the next start's farm worker runs alone
// and takes work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace farm_kill {
namespace {

using FarmKillTest = FarmFixture;

std::string ReadProc(pid_t pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the process lives (a zombie waiting for its reaper does not).
bool Alive(pid_t pid) {
  std::string stat = ReadProc(pid, "stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The server's farm worker child, or 0.
pid_t FarmWorkerOf(pid_t server) {
  for (pid_t child : base::ChildrenOf(server)) {
    if (ReadProc(child, "cmdline").find("salverin-worker") != std::string::npos) return child;
  }
  return 0;
}

// The process ids the file lists, one a line.
std::vector<pid_t> Listed(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Kills, when it goes, every process the file lists and the one it was given.
class StopWhenDone {
 public:
  explicit StopWhenDone(std::string pids) : pids_(std::move(pids)) {}
  StopWhenDone(const StopWhenDone&) = delete;
  StopWhenDone& operator=(const StopWhenDone&) = delete;
  ~StopWhenDone() {
    for (pid_t pid : Listed(pids_)) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
    if (also > 1 && Alive(also)) ::kill(-also, SIGKILL);
  }
  pid_t also = 0;

 private:
  std::string pids_;
};

// One text the query gives on the catalogue of the server whose data folder is data; empty when
// none.
std::string CatalogueText(const std::string& data, const std::string& sql) {
  auto pool = db::Open(kBg, "sqlite:" + data + "/kavrin.db");
  if (!pool) return "";
  std::string out;
  if (!(*pool)->QueryRow(kBg, sql)->Scan({&out})) out.clear();
  (*pool)->Close();
  return out;
}

TEST_F(FarmKillTest, AKilledServersFarmWorkerEndsWithItAndTheNextStartRunsAlone) {
  // The probe of one film waits for the test's word, so the farm worker's step ends when the
  // test chooses: after the server stopped answering, its report has nobody to go to.
  const std::string stuck_pids = root_ + "/stuck.pids";
  const std::string go = root_ + "/go";
  const std::string probe = root_ + "/ffprobe";
  ASSERT_TRUE(base::fs::WriteAtomic(probe,
                                    "#!/bin/sh\ncase \"$*\" in *Stuck*) echo $$ >> '" + stuck_pids +
                                        "'; while [ ! -e '" + go +
                                        "' ]; do sleep 0.1; done;; esac\nexec /usr/bin/ffprobe "
                                        "\"$@\"\n",
                                    0755));
  StopWhenDone stop(stuck_pids);
  Make(films_ + "/Stuck (2001).mkv", {"-c:v", "mpeg4", "-c:a", "aac"});
  AgeMedia();
  const std::vector<std::string> env = {"FFPROBE_BIN=" + probe};
  ASSERT_NO_FATAL_FAILURE(StartServe(env));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmCount(
                   "select count(*) from tasks where state in ('assigned', 'running') and "
                   "src_path like '%Stuck (2001)%'") == 1 &&
               !Listed(stuck_pids).empty();
      },
      180s))
      << Out();
  const pid_t worker = FarmWorkerOf(proc_->Pid());
  ASSERT_GT(worker, 0) << Out();
  stop.also = worker;
  const std::vector<pid_t> step = Listed(stuck_pids);

  // The server stops answering (as one that is going down does), the step ends and its report
  // finds nobody; then the server alone is killed: its children are in process groups of their
  // own.
  ASSERT_EQ(::kill(proc_->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(go, "", 0644));
  for (pid_t pid : step) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 30s)) << "the step's program " << pid;
  }
  std::this_thread::sleep_for(1s);  // the report is on its way
  proc_->Kill();
  (void)proc_->Wait();
  EXPECT_TRUE(Eventually([&] { return !Alive(worker); }, 60s))
      << "the farm worker " << worker << " outlived its server\n"
      << ReadProc(worker, "status");
  // A worker that lives on holds the server's output open.
  if (Alive(worker)) ::kill(-worker, SIGKILL);
  output_.Join();
  proc_.reset();

  // The next start's farm worker is the only one of the folder, and it takes work: the films
  // that were not probed yet are probed now.
  ASSERT_NO_FATAL_FAILURE(StartServe(env));
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  pid_t next = 0;
  ASSERT_TRUE(Eventually([&] { return (next = FarmWorkerOf(proc_->Pid())) > 0; }, 60s)) << Out();
  EXPECT_NE(next, worker);
  EXPECT_FALSE(Alive(worker));
  // Where the films' probes went, said when the catalogue does not show them: what the farm
  // stored and journalled of its files, how far the catalogue followed the journal, and its rows.
  auto sides = [&] {
    return "farm files: " +
           FarmText(
               "select group_concat(id || ' ' || rel_path || case when coalesce(media_info_json, "
               "'') = '' then ' unprobed' else ' probed' end, '; ') from files") +
           "\nfarm probe steps: " +
           FarmText(
               "select group_concat(state || ' ' || src_path, '; ') from tasks where step_type = "
               "'probe'") +
           "\nfarm journal: " +
           FarmText(
               "select group_concat(seq || ' ' || kind || ' ' || file_id, '; ') from "
               "file_events") +
           "\ncatalogue cursor: " + CatalogueText(data_, "select seq::text from salverin_cursors") +
           "\ncatalogue rows: " +
           CatalogueText(data_,
                         "select group_concat(coalesce(salverin_file_id, '-') || ' ' || path || "
                         "case when probe is null then ' unprobed' else ' probed' end || case "
                         "when retired_at is null then '' else ' retired' end, '; ') from "
                         "media_files") +
           "\n";
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(
                   "select count(*) from media_files where probe is not null and path "
                   "not like '%Stuck%'") == 2;
      },
      180s))
      << sides() << Out();
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace farm_kill
}  // namespace kavrin::e2e

/*
 * Checks the supervision of the server's child processes from the inherited environment up to a
 * real process group being killed. The environment and child-list tests compare returned values
 * only, while the RunOnce and Supervise tests start real shells. Those tests run the blocking call
 * on a second thread, wait for a sign of progress (a log line or a pid file), cancel the context
 * and join before judging the result. The enabling tests talk over loopback HTTP to a small
 * coordinator served from this process. Log lines are observed through the process-wide log sink,
 * so a test that installs one detaches it before the captured variables go away.
 */
#include "kavrin/app/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/cpus.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/testing.h"
#include "media/slots/slots.h"

namespace kavrin::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

// Collects log lines while it lives. The sink is one per process and holds a pointer to this
// object, so use one at a time and join the threads that log before it is destroyed.
class LogCapture {
 public:
  LogCapture() {
    // The tests look for text such as in=10ms and err="", which depends on the text format. The
    // destructor detaches the sink but leaves this format set.
    base::log::SetFormat(base::log::Format::kText);
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetSink({}); }
  std::vector<std::string> Matching(std::string_view part) {
    // The supervising thread may be logging while the test thread polls, hence the lock. The
    // result holds copies, so it stays valid after the lock is released.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("builtin-test") {}
};

// The processes of a group that are not zombies.
int LiveInGroup(pid_t pgid) {
  // Goes through /proc and reads the state and the process group from each stat file it finds
  // there.
  int live = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = base::fs::ReadFile((e.path() / "stat").string());
    // A process may exit between the listing and this read, and some entries are not processes, so
    // an unreadable stat file is passed over and not treated as an error.
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...
    size_t close = stat->rfind(')');
    // The command name may itself contain spaces and parentheses, so the fields are counted from
    // the last ")": in "12 (a) b) S 1 12" the part parsed is " S 1 12", giving state S, parent 1
    // and group 12.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A killed process still shows up with its group until its parent reaps it. Counting zombies
    // would make the result depend on how soon that happens.
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// Eleven entries go in and five are inherited. The exact match also proves that the server's
// API_URL and WORKER_TOKEN are replaced and not kept beside the child's, since a duplicate would
// be an extra element.
TEST(ChildEnviron, KeepsTheSystemAndWorkerSettingsOnly) {
  base::MapEnv env{{"PATH", "/bin"},
                   {"LC_ALL", "C"},
                   {"LOG_LEVEL", "debug"},
                   {"FFMPEG_BIN", "/opt/ffmpeg"},
                   {"TUNER_HOSTS", "tuner.example.com"},
                   {"API_URL", "http://elsewhere"},
                   {"DATABASE_URL", "postgres://u:secret@db/k"},
                   {"TMDB_API_KEY", "k1"},
                   {"OPENSUBTITLES_API_KEY", "k2"},
                   {"KAVRIN_OWNER_PASSWORD", "pw"},
                   {"WORKER_TOKEN", "old"}};
  auto got = ChildEnviron(env, {"API_URL=http://127.0.0.1:1", "WORKER_TOKEN=T"});
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("PATH=/bin", "LC_ALL=C", "LOG_LEVEL=debug",
                                                   "FFMPEG_BIN=/opt/ffmpeg",
                                                   "TUNER_HOSTS=tuner.example.com",
                                                   "API_URL=http://127.0.0.1:1", "WORKER_TOKEN=T"));
  // The child's own entries come last.
  EXPECT_EQ(got.back(), "WORKER_TOKEN=T");
}

TEST(Children, MediaWorkerOnlyWhenSwitchedOn) {
  Local l{.data_dir = "/data",
          .api_url = "http://127.0.0.1:9",
          .worker_token = "T",
          .media_worker = true};
  // The work folder comes from the third argument here; l.work_dir is left empty. Nothing is
  // started or created, so the paths need not exist.
  auto got = Children(l, "box", "/data/work");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "media worker");
  EXPECT_EQ(got[0].args, std::vector<std::string>{"worker"});
  EXPECT_THAT(got[0].env, Contains("MEDIA_ROOT=/"));
  EXPECT_THAT(got[0].env, Contains("WORK_DIR=/data/work/hls"));
  EXPECT_THAT(got[0].env, Contains("WORKER_NAME=box"));
  EXPECT_THAT(got[0].env, Contains("API_URL=http://127.0.0.1:9"));
  l.media_root = "/srv/media";
  EXPECT_THAT(Children(l, "box", "/w")[0].env, Contains("MEDIA_ROOT=/srv/media"));
  l.media_worker = false;
  EXPECT_TRUE(Children(l, "box", "/w").empty());
}

// A non-empty salverin_base is what adds this child; media_worker is still off in the first part
// of the test.
TEST(Children, FarmWorkerBesideTheBuiltInCoordinator) {
  Local l{.data_dir = "/data", .salverin_base = "http://127.0.0.1:7"};
  auto got = Children(l, "box", "/data/work");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "salverin worker");
  EXPECT_EQ(got[0].args, std::vector<std::string>{"salverin-worker"});
  EXPECT_THAT(got[0].env, Contains("API_URL=http://127.0.0.1:7"));
  EXPECT_THAT(got[0].env, Contains("WORK_DIR=/data/work/salverin"));
  EXPECT_THAT(got[0].env, Contains("SELFUPDATE_DISABLED=true"));
  EXPECT_THAT(got[0].env, Contains("WORKER_HOSTED=true"));
  // The worker signs with the certificate the coordinator issues into its work folder.
  EXPECT_THAT(got[0].env, Contains("PKI_DIR=/data/work/salverin/pki"));
  l.media_worker = true;
  EXPECT_EQ(Children(l, "box", "/w").size(), 2u);
}

// The media worker's viewers and the farm worker's encodes meet in one ledger and one playback
// marker: the data folder's by default, the ones the household's environment names otherwise.
TEST(Children, ShareOneSlotLedgerAndPlaybackMarker) {
  struct Case {
    std::string name;
    std::vector<std::string> inherited;
    std::string dir, config, signal;
  };
  const std::vector<Case> cases = {
      {"default", {"PATH=/bin"}, "/data/slots", "/data/slots.json", "/data/playback"},
      {"the household's own",
       {"SLOTS_DIR=/run/slots", "SLOTS_CONFIG=/etc/slots.json", "PLAYBACK_SIGNAL=/run/p"},
       "/run/slots",
       "/etc/slots.json",
       "/run/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Local l{.data_dir = "/data",
            .api_url = "http://127.0.0.1:9",
            .media_worker = true,
            .inherited = c.inherited,
            .salverin_base = "http://127.0.0.1:7"};
    auto got = Children(l, "box", "/data/work");
    ASSERT_EQ(got.size(), 2u);
    for (const Child& child : got) {
      // The lookup is made in the merged environment, as the child would see it, so the test holds
      // whether a setting is inherited or set by the child's own entries.
      auto env = ChildEnviron(l.inherited, child.env);
      EXPECT_THAT(env, Contains("SLOTS_DIR=" + c.dir)) << child.name;
      EXPECT_THAT(env, Contains("SLOTS_CONFIG=" + c.config)) << child.name;
      EXPECT_THAT(env, Contains("PLAYBACK_SIGNAL=" + c.signal)) << child.name;
      // Contains would also accept two SLOTS_DIR entries, so the count makes sure that just one
      // remains.
      EXPECT_EQ(std::count_if(env.begin(), env.end(),
                              [](const std::string& e) { return e.starts_with("SLOTS_DIR="); }),
                1)
          << child.name;
    }
  }
}

// A coordinator stand-in that knows the worker after `known_after` lookups and counts the
// enable requests.
struct FakeCoordinator {
  int known_after = 2;
  int enable_status = 204;
  std::string record = "{}";  // the worker's record once known
  // The handlers run on the server's side while the test reads from its own thread, so the
  // counters are atomic and patches is guarded by mu.
  std::atomic<int> lookups{0};
  std::atomic<int> enables{0};
  std::mutex mu;
  std::vector<std::string> patches;  // the bodies of the settings changes
  base::http::Router router;
  std::unique_ptr<base::http::Server> server;
  std::string base;
  std::jthread serving;

  FakeCoordinator(int after, int status) : known_after(after), enable_status(status) {
    router.Get(
        "/salverin/v1/workers/{id}", [this](base::http::ResponseWriter& w, base::http::Request& r) {
          EXPECT_EQ(r.PathValue("id"), "box-1");
          // The count includes the current lookup: with known_after 2, lookups 1 and 2 get 404 and
          // the third gets 200 with the record. With 0 the first lookup already succeeds.
          int n = ++lookups;
          base::http::WriteText(w, n > known_after ? 200 : 404, n > known_after ? record : "{}");
        });
    router.Patch("/salverin/v1/workers/{id}",
                 [this](base::http::ResponseWriter& w, base::http::Request& r) {
                   auto body = base::http::ReadAll(*r.body, 1 << 16);
                   std::lock_guard lock(mu);
                   patches.push_back(body ? *body : "");
                   base::http::WriteText(w, 200, "{}");
                 });
    router.Post("/salverin/v1/workers/{id}/enable",
                [this](base::http::ResponseWriter& w, base::http::Request&) {
                  ++enables;
                  w.WriteHeader(enable_status);
                });
    // Port 0 lets the system choose a free port, and Addr supplies the address for base. The
    // routes are registered before this, so they are in place when serving starts.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    base = "http://" + (*l)->Addr();
    server = std::make_unique<base::http::Server>(router.AsHandler());
    serving = std::jthread([this, l = std::shared_ptr<base::net::Listener>(std::move(*l))] {
      (void)server->Serve(*l);
    });
  }
  ~FakeCoordinator() {
    // Close has to come first: it makes Serve return, and without that the join would block.
    // Joining here also ends the thread before the members its handlers use are destroyed.
    server->Close();
    serving.join();
  }
};

TEST(EnableLocalWorker, WaitsUntilKnownThenEnablesOnce) {
  struct Case {
    int status;
    std::string want_log;
  } cases[] = {{204, "local salverin worker enabled"}, {500, "enable local salverin worker"}};
  // Both answers lead to a single enable request: a refusal with 500 is logged and not tried
  // again.
  for (const Case& tc : cases) {
    FakeCoordinator coord(2, tc.status);
    std::string logged;
    base::log::SetSink([&](std::string_view line) { logged += line; });
    salverin::media::credential::ClientTransport client(std::make_shared<base::http::Client>());
    EnableLocalWorker(base::Context::Background(), client, coord.base + "/salverin/v1", "box-1",
                      std::chrono::milliseconds(10));
    // The sink refers to logged, which ends with this iteration, so it is detached before that.
    base::log::SetSink(nullptr);
    // Two lookups answered 404 plus the one answered 200.
    EXPECT_EQ(coord.lookups.load(), 3);
    EXPECT_EQ(coord.enables.load(), 1);
    EXPECT_NE(logged.find(tc.want_log), std::string::npos) << logged;
  }
  // A coordinator that never learns of the worker: the task ends with the run.
  FakeCoordinator never(1 << 30, 204);
  // At one try every 10 ms, 100 ms allows a handful of lookups, nowhere near 1 << 30, so the call
  // can return only because the context ended.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  salverin::media::credential::ClientTransport client(std::make_shared<base::http::Client>());
  EnableLocalWorker(ctx, client, never.base + "/salverin/v1", "box-1",
                    std::chrono::milliseconds(10));
  EXPECT_EQ(never.enables.load(), 0);
}

// The server's own worker gets light and software encode slots from the computer's cores when it
// is first switched on; once on, what the administrator set stays.
TEST(EnableLocalWorker, FirstEnablingSetsTheSlotsFromTheCores) {
  struct Case {
    std::string name, record;
    std::vector<std::string> patches;
  };
  // Each case is run with 6 light and 3 software slots. On the first start 2 < 6 and 1 < 3, so one
  // request raises both; with 8 light slots already there, only the software count is sent. The
  // enabled worker keeps its 3 and 1 although both are lower.
  const std::vector<Case> cases = {
      {"first start",
       R"({"enabled": false, "concurrency": 2, "software_slots": 1})",
       {R"({"concurrency":6,"software_slots":3})"}},
      {"already on", R"({"enabled": true, "concurrency": 3, "software_slots": 1})", {}},
      {"more already", R"({"enabled": false, "concurrency": 8, "software_slots": 4})", {}},
      {"more light slots already",
       R"({"enabled": false, "concurrency": 8, "software_slots": 1})",
       {R"({"software_slots":3})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCoordinator coord(0, 204);
    coord.record = c.record;
    salverin::media::credential::ClientTransport client(std::make_shared<base::http::Client>());
    EnableLocalWorker(base::Context::Background(), client, coord.base + "/salverin/v1", "box-1",
                      std::chrono::milliseconds(10), 6, 3);
    std::lock_guard lock(coord.mu);
    // The bodies are compared as text, so the order of the keys and the absence of spaces matter
    // too.
    EXPECT_EQ(coord.patches, c.patches);
    // The enable request is sent in every case, even for a worker that is already on.
    EXPECT_EQ(coord.enables.load(), 1);
  }
  struct Cores {
    unsigned cores;
    int slots;
  };
  // One core is lifted to the minimum of 2, 15 passes unchanged and 64 is cut to 16.
  for (const Cores& c : {Cores{1, 2}, Cores{2, 2}, Cores{4, 4}, Cores{15, 15}, Cores{64, 16}}) {
    EXPECT_EQ(LocalLightSlots(c.cores), c.slots) << c.cores;
  }
  // Two cores give 0.5 and are held at the minimum of 1; 6 give 1.5, rounded to 2; 15 give 3.75,
  // rounded to 4; 64 would give 16 and are cut to 8.
  for (const Cores& c : {Cores{1, 1}, Cores{2, 1}, Cores{6, 2}, Cores{8, 2}, Cores{15, 4},
                         Cores{16, 4}, Cores{64, 8}}) {
    EXPECT_EQ(LocalSoftwareSlots(c.cores), c.slots) << c.cores;
  }
}

TEST(Start, WithoutChildrenMakesTheFoldersAndWaitsForNothing) {
  TempDir dir;
  base::MapEnv env;
  // With media_worker off and salverin_base empty there is no child to supervise, so Wait returns
  // although this context never ends. The data folder does not exist yet either, so Start has to
  // create the parents as well.
  auto wait = Start(
      base::Context::Background(),
      Local{.data_dir = dir / "data", .work_dir = dir / "data/work", .inherited = env.Environ()});
  ASSERT_TRUE(wait) << wait.error().Message();
  (*wait)->Wait();
  for (const char* sub : {"hls", "salverin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / (std::string("data/work/") + sub)).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

// The ledger the children share is made at the first start with a software slot for every four
// cores; a configuration the household wrote later is kept.
TEST(Start, MakesTheSlotLedgerOnceAndKeepsItsConfiguration) {
  TempDir dir;
  base::MapEnv env;
  Local l{.data_dir = dir / "data",
          .media_worker = true,
          .work_dir = dir / "data/work",
          .inherited = env.Environ()};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // nothing needs to run: the folders are made before the children start
  // An empty program would mean this process's own executable, which here is the test binary, so a
  // harmless one is named.
  auto first = Start(ctx, l, {.program = "/bin/true"});
  ASSERT_TRUE(first) << first.error().Message();
  (*first)->Wait();
  auto ledger = salverin::media::slots::Load(dir / "data/slots", dir / "data/slots.json");
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_TRUE(ledger->Enabled());
  EXPECT_EQ(ledger->software, LocalSoftwareSlots(static_cast<unsigned>(base::UsableCPUs())));
  EXPECT_EQ(ledger->hardware, 0);
  ASSERT_TRUE(base::fs::WriteAtomic(dir / "data/slots.json", R"({"software": 3})"));
  // The second start finds the folders and the file already there; it must succeed and leave the 3
  // written above untouched.
  auto again = Start(ctx, l, {.program = "/bin/true"});
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Wait();
  EXPECT_EQ(salverin::media::slots::Load(dir / "data/slots", dir / "data/slots.json")->software, 3);
}

TEST(Supervise, RestartsWithADoublingDelay) {
  LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The waits are 10, 20, 40 and again 40 ms, the next doubling being capped by max_delay.
  // long_run keeps its default of 60 s, so these short runs do not reset the delay.
  SuperviseOptions opts{.first_delay = 10ms, .max_delay = 40ms};
  std::thread t([&, ctx = ctx] {
    Supervise(ctx, "/bin/sh", Child{.name = "quick", .args = {"-c", "exit 0"}}, {}, opts);
  });
  // The fifth exit comes after about 110 ms of waiting (10 + 20 + 40 + 40) plus the runs
  // themselves; the loop gives up after some 20 s so that a stuck supervisor fails the test
  // instead of hanging here.
  for (int i = 0; i < 2000 && log.Matching("restarting").size() < 5; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  // After the join no more lines arrive, and the thread no longer uses opts, which it holds by
  // reference.
  t.join();
  auto exits = log.Matching("local process exited; restarting");
  ASSERT_GE(exits.size(), 5u);
  const char* want[] = {"in=10ms", "in=20ms", "in=40ms", "in=40ms"};
  for (size_t i = 0; i < 4; ++i) EXPECT_THAT(exits[i], ::testing::HasSubstr(want[i])) << i;
  // Exit status 0 still restarts, with an empty error.
  EXPECT_THAT(exits[0], ::testing::HasSubstr("process=quick"));
  EXPECT_THAT(exits[0], ::testing::HasSubstr("err=\"\""));
  EXPECT_GE(log.Matching("starting local process").size(), 5u);
}

TEST(Supervise, CancellationDuringTheWaitStartsNothing) {
  LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SuperviseOptions opts{.first_delay = 30s};
  std::thread t([&, ctx = ctx] {
    Supervise(ctx, "/bin/sh", Child{.name = "once", .args = {"-c", "exit 3"}}, {}, opts);
  });
  // The "restarting" line marks the beginning of the 30 s delay, so the cancellation below falls
  // into the wait and not into the child's run.
  for (int i = 0; i < 3000 && log.Matching("restarting").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto begin = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // Far less than the 30 s delay, so returning within this limit shows that the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(log.Matching("starting local process").size(), 1u);
  EXPECT_THAT(log.Matching("restarting"), Contains(::testing::HasSubstr("exit status 3")));
}

TEST(RunOnce, AChildIgnoringSIGTERMIsKilledWithItsGroup) {
  TempDir dir;
  std::string pidfile = dir / "pid";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  std::thread t([&, ctx = ctx] {
    // The shell ignores SIGTERM, and the sleeps it starts inherit that, so only the SIGKILL after
    // 300 ms can end the group early. The pid is written after the trap is set: once the file has
    // content, the signal is already ignored. As the shell leads its own group, its pid is also
    // the group's id.
    result = RunOnce(ctx, "/bin/sh",
                     {"-c", "trap '' TERM; echo $$ > " + pidfile + "; sleep 60 & wait; sleep 60"},
                     {"PATH=/bin:/usr/bin"}, 300ms);
  });
  std::string pid;
  for (int i = 0; i < 2000 && pid.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = base::fs::ReadFile(pidfile).value_or("");
  }
  cancel();
  t.join();
  // Stops the test here, because std::stoi below would throw on an empty string.
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(result);
  // No live process of the group is left (a killed grandchild may take a moment to die and
  // linger as a zombie until its new parent reaps it).
  int live = LiveInGroup(std::stoi(pid));
  for (int i = 0; i < 1000 && live > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    live = LiveInGroup(std::stoi(pid));
  }
  EXPECT_EQ(live, 0);
}

TEST(RunOnce, TheChildSeesExactlyItsEnvironment) {
  TempDir dir;
  std::string out = dir / "env";
  // The last argument is the stop delay and not a limit on the run; it plays no part here, as the
  // background context does not end.
  auto st = RunOnce(base::Context::Background(), "/bin/sh", {"-c", "env > " + out},
                    {"PATH=/bin:/usr/bin", "API_URL=http://127.0.0.1:1"}, 1s);
  ASSERT_TRUE(st) << st.error().Message();
  std::string env = base::fs::ReadFile(out).value_or("");
  EXPECT_THAT(env, ::testing::HasSubstr("API_URL=http://127.0.0.1:1"));
  EXPECT_THAT(env, Not(::testing::HasSubstr("TMDB")));
  // It learns who supervises it, whatever the environment said.
  st = RunOnce(base::Context::Background(), "/bin/sh", {"-c", "env > " + out},
               {"PATH=/bin:/usr/bin", "KAVRIN_SUPERVISOR_PID=1"}, 1s);
  ASSERT_TRUE(st) << st.error().Message();
  env = base::fs::ReadFile(out).value_or("");
  EXPECT_THAT(env, ::testing::HasSubstr("KAVRIN_SUPERVISOR_PID=" + std::to_string(::getpid())));
  // The newline matters: without it, a real supervisor id that begins with 1, such as 1234, would
  // match as well.
  EXPECT_THAT(env, Not(::testing::HasSubstr("KAVRIN_SUPERVISOR_PID=1\n")));
  // A program that cannot be started is reported as an error in the returned status, just like a
  // failed run.
  EXPECT_FALSE(RunOnce(base::Context::Background(), dir / "missing", {}, {}, 1s));
}

}  // namespace
}  // namespace kavrin::builtin

/*
 * Tests the worker mode both by calls inside the test process and by running its entry as a
 * separate process. The in-process tests fill in a Worker by hand or go through MainWith, which
 * collects standard error in a temporary file and passes a context that has already ended.
 * Detection tests put a lambda in place of the hardware probe, so they need no accelerator. Where
 * a process test must know how far the run has come, it polls a marker file before it sends a
 * signal, then compares exit status, log and folders.
 */
#include "salverin/worker/agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "base/testing.h"
#include "media/frames/frames.h"
#include "salverin/worker/scratch/scratch.h"
#include "salverin/worker/version/version.h"

namespace salverin::worker::agent {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("worker-agent") {}
};

// A loopback server answering /healthz with a fixed status.
class HealthServer {
 public:
  explicit HealthServer(int status)
      : server_([status](base::http::ResponseWriter& w, base::http::Request& r) {
          // Any other path gets 404, so a health check that builds the wrong path cannot pass by
          // accident.
          w.WriteHeader(r.url.path == "/healthz" ? status : 404);
        }) {
    // Port 0 lets the system pick a free port, which is why URL() asks the listener for its
    // address.
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    // The thread uses this object's members, so listener_ has to be set before it starts and the
    // object must stay where it is until the destructor has joined it.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  // Close comes before join: Serve runs until the server is closed, and joining first would wait
  // for ever.
  ~HealthServer() {
    server_.Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr(); }

 private:
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
};

// Without a farm credential only a worker node's child calls out: it presents the node's
// certificate over https to the server that signs for it.
TEST(AgentTest, UnsignedCallsOnlyFromANodesChild) {
  auto tls = base::net::TLSConfig::NewClient({});
  ASSERT_TRUE(tls) << tls.error().Message();
  struct Case {
    std::string name;
    bool tls;
    std::string cert, key, api;
    bool calls;
  };
  // The first row meets every condition of ThroughNode; each later row takes away one thing, such
  // as the TLS settings or the https scheme, and must turn the answer to false.
  const std::vector<Case> cases = {
      {"node child", true, "/n/cert.pem", "/n/key.pem", "https://server:8443", true},
      {"no authority", false, "/n/cert.pem", "/n/key.pem", "https://server:8443", false},
      {"no client certificate", true, "", "", "https://server:8443", false},
      {"no key", true, "/n/cert.pem", "", "https://server:8443", false},
      {"plain http", true, "/n/cert.pem", "/n/key.pem", "http://server:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.tls_cert_file = c.cert;
    cfg.tls_key_file = c.key;
    cfg.api_url = c.api;
    // ThroughNode only compares the TLS pointer with null, so a client configuration with default
    // settings is enough here.
    EXPECT_EQ(ThroughNode(cfg, c.tls ? tls->get() : nullptr), c.calls);
  }
  Worker w;
  // With no credential set, MayCall returns through_node as it stands, and that starts out false.
  EXPECT_FALSE(w.MayCall());
  w.through_node = true;
  EXPECT_TRUE(w.MayCall());
}

TEST(AgentTest, Healthcheck) {
  struct Case {
    int status;
    int want;
  };
  // Only status 200 counts as healthy: 204 is a success in HTTP terms and still gives exit status
  // 1.
  for (const Case c : {Case{200, 0}, Case{204, 1}, Case{503, 1}}) {
    HealthServer s(c.status);
    EXPECT_EQ(Healthcheck(base::MapEnv({{"API_URL", s.URL()}})), c.want) << c.status;
    // Healthcheck strips trailing slashes before it appends "/healthz". Without that the path
    // would be "//healthz", the server would answer 404, and the row with status 200 would return
    // 1 instead of 0.
    EXPECT_EQ(Healthcheck(base::MapEnv({{"API_URL", s.URL() + "/"}})), c.want) << c.status;
  }
  // Nothing listens there any more.
  std::string gone;
  {
    // The address is copied out before the server closes at the end of this block, which leaves a
    // URL that was valid a moment ago and now fails to connect.
    HealthServer s(200);
    gone = s.URL();
  }
  EXPECT_EQ(Healthcheck(base::MapEnv({{"API_URL", gone}})), 1);
}

// Runs Main in this process with the given environment; returns the exit status and what it
// wrote to standard error.
std::pair<int, std::string> MainWith(const std::vector<std::string>& args, base::MapEnv env) {
  // mkstemp writes the name it chose back into this array, so it must be a writable buffer and not
  // a pointer to a literal. The same name serves to read the file back and to remove it.
  char tmpl[] = "/tmp/worker-agent-stderr-XXXXXX";
  int fd = ::mkstemp(tmpl);
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // a run that gets through its start stops at once
  // No tasks are set, so a run that passes its start-up has nothing to wait for. env is held by
  // pointer, which is fine because the parameter outlives the call to Main.
  Options opts{.env = &env, .stop = stop, .stderr_fd = fd};
  int code = Main(args, opts);
  ::close(fd);
  auto text = base::fs::ReadFile(tmpl);
  ::unlink(tmpl);
  return {code, text ? *text : ""};
}

// Each row makes a different stage of the start-up fail: configuration, logger, then TLS. Main
// puts "fatal: " before the error and returns 1.
TEST(AgentTest, StartErrors) {
  TempDir d;
  ASSERT_TRUE(base::fs::WriteAtomic(d / "ca.pem", "no pem here\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(d / "file", "x"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"empty api-url",
       {"salverin-worker", "--api-url="},
       {},
       "fatal: config: API_URL is required\n"},
      {"unknown option",
       {"salverin-worker", "--nope"},
       {},
       "fatal: config: flag provided but not defined: -nope\n"},
      {"log folder under a file",
       {"salverin-worker"},
       {{"LOG_FILE", d / "file/sub/worker.log"}},
       "fatal: logger: create log directory: "},
      {"CA file without a certificate",
       {"salverin-worker"},
       {{"TLS_CA_FILE", d / "ca.pem"}, {"FFMPEG_BIN", d / "no-ffmpeg"}, {"TESSERACT_BIN", ""}},
       "fatal: tls: no certificate in " + (d / "ca.pem") + "\n"},
  };
  for (const auto& c : cases) {
    auto [code, err] = MainWith(c.args, base::MapEnv(c.env));
    EXPECT_EQ(code, 1) << c.name;
    // Log lines may come before the fatal message on the same descriptor, so the comparison starts
    // at "fatal: ". It checks a prefix only, because the log folder row leaves out the system's
    // reason at the end.
    size_t at = err.find("fatal: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(err.substr(at).starts_with(c.want)) << c.name << ": " << err;
  }
}

// Main handles these words before it installs the crash handlers or calls Run. Nothing is logged
// on the way, so standard error is compared as a whole and not just searched.
TEST(AgentTest, SubcommandsThatFailBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"salverin-worker", "bootstrap"}, "bootstrap: not built yet\n"},
      {{"salverin-worker", "join"}, "join: join needs --server, --token and --ca-hash\n"},
      // The server is never asked: nothing listens on port 1.
      {{"salverin-worker", "join", "--server", "http://127.0.0.1:1", "-token=k", "--dir", "/x"},
       "join: join needs --server, --token and --ca-hash\n"},
      {{"salverin-worker", "join", "--bogus", "1"},
       "join: flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : cases) {
    auto [code, err] = MainWith(c.args, base::MapEnv());
    EXPECT_EQ(code, 1) << c.want;
    EXPECT_EQ(err, c.want);
  }
}

// At its start the worker asks ffmpeg for its filter list once: the scoring and the tone mapping
// read the same list.
// The programs of the capability checks: the folder's "ffmpeg" (a script the test writes), no
// separate scoring build and no tesseract.
config::Config StandInTools(const TempDir& dir) {
  // The tesseract path lies in a fresh folder and names a file that is not created, so the OCR
  // check finds no program there whatever the machine has installed.
  config::Config cfg;
  cfg.ffmpeg_bin = dir / "ffmpeg";
  cfg.vmaf_ffmpeg_bin = "";
  cfg.tesseract_bin = dir / "no-tesseract";
  return cfg;
}

// Each row's filter text decides both answers: a list with ssim and tonemapx must give scoring and
// SIMD tone mapping, and a list with scale alone must give neither.
TEST(AgentTest, DetectionAtStartListsFFmpegsFiltersOnce) {
  struct Case {
    const char* name;
    const char* filters;  // as `ffmpeg -hide_banner -filters` prints them
    bool simd;
    bool scoring;
  };
  const Case cases[] = {
      {"both",
       " ... ssim              VV->V      Calculate the SSIM.\\n"
       " ... tonemapx          V->V       SIMD tone mapping.\\n",
       true, true},
      {"neither", " ... scale             V->V       Scale the input video size.\\n", false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string calls = d / "calls";
    // The script appends its arguments to the calls file on every run, one line per call, and
    // prints the row's list only when asked for filters. The doubled backslashes reach the shell
    // as \n, which its printf turns into line ends.
    ASSERT_TRUE(base::fs::WriteAtomic(d / "ffmpeg",
                                      "#!/bin/sh\necho \"$*\" >> '" + calls +
                                          "'\ncase \"$*\" in *-filters*) printf '" + c.filters +
                                          "';; esac\n",
                                      0755));
    config::Config cfg = StandInTools(d);
    // The probe returns an empty result, so whatever ends up in the capabilities came from the
    // checks that run beside it.
    capability::Detector detector(
        cfg.ffmpeg_bin, "", "", logger::Logger{},
        [](const base::Context&, const media::hwaccel::DetectOptions&)
            -> base::Result<media::hwaccel::Result> { return media::hwaccel::Result{}; });
    // There is no runner, so DetectCapabilities skips handing over programs and devices and leaves
    // its answers in the Worker alone, where the test reads them.
    Worker w;
    w.config = &cfg;
    w.detector = &detector;
    DetectCapabilities(base::Context::Background(), w);
    // A missing calls file reads as empty text and counts as 0 listings, which fails the check
    // below just as 2 would.
    const std::string log = base::fs::ReadFile(calls).value_or("");
    int listed = 0;
    for (size_t at = log.find("-filters"); at != std::string::npos;
         at = log.find("-filters", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, 1) << c.name;
    EXPECT_EQ(w.tone_map_simd, c.simd) << c.name;
    EXPECT_EQ(w.caps.accelerators.contains("vmaf"), c.scoring) << c.name;
  }
}

// The first beat waits for the scoring, fingerprint and OCR checks only: what they found is
// advertised while the hardware detection still runs (light steps only meanwhile), and the
// accelerators join it once that ends.
TEST(AgentTest, TheChecksBesideTheHardwareDetectionAreAdvertisedFirst) {
  TempDir d;
  ASSERT_TRUE(base::fs::WriteAtomic(
      d / "ffmpeg",
      "#!/bin/sh\ncase \"$*\" in *-filters*) printf ' ... ssim VV->V Calculate the SSIM.\\n';; "
      "esac\n",
      0755));
  config::Config cfg = StandInTools(d);
  std::promise<void> release;
  // A shared future can be copied into the probe's lambda, and waiting on it does not use it up.
  std::shared_future<void> released = release.get_future().share();
  capability::Detector detector(
      cfg.ffmpeg_bin, "", "", logger::Logger{},
      [released](const base::Context&,
                 const media::hwaccel::DetectOptions&) -> base::Result<media::hwaccel::Result> {
        // The probe stays here until the test sets the promise, which holds the hardware detection
        // open for as long as the test needs to look at the state in between.
        released.wait();
        media::hwaccel::Result r;
        r.accelerators["vaapi"] = media::hwaccel::Capabilities{.encoders = {"hevc"}};
        return r;
      });
  Worker w;
  w.config = &cfg;
  w.detector = &detector;
  // Both flags start out true in a new Worker. They must be cleared first, or BeatReady would
  // answer at once and the wait below would prove nothing.
  w.caps_known = false;
  w.beat_ready = false;
  std::jthread detecting([&] { DetectCapabilities(base::Context::Background(), w); });
  // The steady clock keeps the 20 second limit independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!w.BeatReady() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(w.BeatReady());
  {
    // caps_known cannot turn true yet, because it is set when DetectCapabilities ends and the
    // probe is still held. The lock is confined to this block: detection takes caps_mu to publish
    // its result, so holding it across the join below would block both threads.
    std::lock_guard l(w.caps_mu);
    EXPECT_FALSE(w.caps_known);
    EXPECT_TRUE(w.caps.accelerators.contains("vmaf"));
    EXPECT_FALSE(w.caps.accelerators.contains("vaapi"));
  }
  release.set_value();
  detecting.join();
  std::lock_guard l(w.caps_mu);
  EXPECT_TRUE(w.caps_known);
  // The final result replaces the early one as a whole, so vmaf is still there only because
  // DetectCapabilities merges the findings of the side checks into it.
  EXPECT_TRUE(w.caps.accelerators.contains("vmaf"));
  EXPECT_TRUE(w.caps.accelerators.contains("vaapi"));
}

// Sets a file's modification time to the given age.
void Age(const std::string& path, std::chrono::hours age) {
  // The age is taken back from the present: 25 hours gives a time one hour beyond a sweep limit of
  // 24. Both access and modification time are set, in whole seconds.
  auto t = base::Clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // AT_SYMLINK_NOFOLLOW changes the link itself. Without it, ageing a link would age the folder it
  // points to and leave the link looking new.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A new detection reports the accelerators it finds and keeps the programs advertised at start
// (here the fingerprint muxer of the real ffmpeg).
TEST(AgentTest, RedetectKeepsTheAdvertisedPrograms) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  auto ctx = base::Context::Background();
  // The last check of this test needs a fingerprint muxer, so an ffmpeg without one skips the test
  // instead of failing it.
  if (!media::frames::HasChromaprint(ctx, *ffmpeg)) GTEST_SKIP() << "ffmpeg has no chromaprint";
  config::Config cfg;
  cfg.ffmpeg_bin = *ffmpeg;
  int detections = 0;
  capability::Detector detector(
      *ffmpeg, "", "", logger::Logger{},
      [&](const base::Context&,
          const media::hwaccel::DetectOptions&) -> base::Result<media::hwaccel::Result> {
        ++detections;
        media::hwaccel::Result r;
        // The probe names vaapi only. Chromaprint can therefore reach the result only through the
        // step in which Redetect advertises the programs again.
        r.accelerators["vaapi"] = media::hwaccel::Capabilities{};
        return r;
      });
  Worker w;
  w.config = &cfg;
  w.detector = &detector;
  ASSERT_TRUE(Redetect(ctx, w));
  EXPECT_EQ(detections, 1);
  EXPECT_TRUE(w.caps.accelerators.contains("vaapi"));
  EXPECT_TRUE(w.caps.accelerators.contains("chromaprint"));
}

TEST(AgentTest, SweepScratch) {
  TempDir d;
  for (const char* dir : {"transcode-old", "transcode-new", "other-old", "salverin/job-old",
                          "quorvel/job-new", "keep"}) {
    ASSERT_TRUE(base::fs::MkdirAll(d / dir));
  }
  ASSERT_TRUE(base::fs::WriteAtomic(d / "keep/precious", "x"));
  // Both links point to the folder that holds "precious", so a sweep that followed a link would be
  // caught by the loss of that file.
  fs::create_symlink(d / "keep", d / "transcode-link");
  fs::create_symlink(d / "keep", d / "salverin/link-old");
  // Ageing comes after all files and links are made, since creating an entry in a folder renews
  // that folder's modification time. The two "new" folders are left out and stay within the limit.
  for (const char* dir : {"transcode-old", "other-old", "salverin/job-old", "transcode-link",
                          "salverin/link-old", "keep"}) {
    Age(d / dir, std::chrono::hours(25));
  }
  logger::Logger log;
  int n = SweepScratch(log, d.Path(), base::MapEnv(), std::chrono::hours(24), base::Clock::now());
  EXPECT_EQ(n, 2 + 1);  // transcode-old, salverin/job-old, salverin/link-old
  EXPECT_FALSE(fs::exists(d / "transcode-old"));
  EXPECT_FALSE(fs::exists(d / "salverin/job-old"));
  EXPECT_FALSE(fs::is_symlink(d / "salverin/link-old"));
  EXPECT_TRUE(fs::exists(d / "transcode-new"));
  // Old enough to go, but its name lacks the "transcode-" prefix and it lies directly in the root,
  // so the sweep leaves it.
  EXPECT_TRUE(fs::exists(d / "other-old"));
  EXPECT_TRUE(fs::exists(d / "quorvel/job-new"));
  EXPECT_TRUE(fs::is_symlink(d / "transcode-link"));  // not a folder of its own
  EXPECT_TRUE(fs::exists(d / "keep/precious"));

  // Without a work folder the root is TMPDIR.
  ASSERT_TRUE(base::fs::MkdirAll(d / "transcode-again"));
  // The first sweep has already taken the other old entries, and the aged link in the root is
  // passed over again, so this folder alone makes the count 1.
  Age(d / "transcode-again", std::chrono::hours(30));
  EXPECT_EQ(SweepScratch(log, "", base::MapEnv({{"TMPDIR", d.Path()}}), std::chrono::hours(24),
                         base::Clock::now()),
            1);
}

TEST(AgentTest, LoggerToAFileTwoFoldersDeep) {
  TempDir d;
  config::Config c;
  c.log_file = d / "logs/worker/worker.log";
  c.log_level = "error";
  // debug has to win over the log level: with "error" in force the debug line below would not be
  // written.
  c.debug = true;
  {
    auto log = BuildLogger(c, 2);
    ASSERT_TRUE(log) << log.error().Message();
    log->Debug("claim loop idle", {{"free", 2}});
  }
  auto text = base::fs::ReadFile(c.log_file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\tdebug\t"), std::string::npos) << *text;
  // The message and its fields are the last two columns, with the fields as one JSON object, and
  // the line ends right after it.
  EXPECT_NE(text->find("\tclaim loop idle\t{\"free\":2}\n"), std::string::npos) << *text;
  auto st = base::fs::Stat(d / "logs/worker");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, 0755u);
}

// The worker as its own process (a test build of the mode's entry).
class WorkerProcess : public testing::Test {
 protected:
  base::Result<std::unique_ptr<base::Process>> Start(std::vector<std::string> args,
                                                     std::vector<std::string> env) {
    std::vector<std::string> all = {"salverin-worker"};
    // The mode word takes the place of args[0], which Main skips before it looks for a subcommand
    // or options.
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("AGENT_TEST_MARKER=" + (dir_ / "marker"));
    // An ffmpeg without accelerators keeps the start quick; detection has tests of its own.
    EXPECT_TRUE(base::fs::WriteAtomic(dir_ / "ffmpeg",
                                      "#!/bin/sh\necho 'Hardware acceleration methods:'\n", 0755));
    env.insert(env.begin(), "FFMPEG_BIN=" + (dir_ / "ffmpeg"));
    return base::Process::Start(
        ctx_, base::Command{.program = AGENT_TESTBIN, .args = all, .env_add = env});
  }
  // Waits until the marker file holds text, or the process ends.
  bool WaitForMarker(const std::string& text) {
    // Polls 1200 times with 50 ms between, so it gives up after about 60 seconds and returns
    // false. The text is searched for anywhere in the file, so earlier markers do not get in the
    // way.
    for (int i = 0; i < 1200; i++) {
      auto m = base::fs::ReadFile(dir_ / "marker");
      if (m && m->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  // Kills whatever the test started when the test ends, also when it fails.
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  // Refers into scope_, so it is declared after it: members are initialised in the order of their
  // declaration.
  base::Context& ctx_ = scope_.first;
  void TearDown() override { scope_.second(); }
};

// Main answers "version" before it looks at the environment or the remaining arguments, so an
// empty API_URL, a log path that cannot be created and an unknown option must all go unnoticed.
TEST_F(WorkerProcess, VersionReadsNothingElse) {
  auto p = base::Run(ctx_, base::Command{.program = AGENT_TESTBIN,
                                         .args = {"salverin-worker", "version", "--bogus"},
                                         .env_add = {"API_URL=", "LOG_FILE=/nonexistent/x/y"}});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->status.Success());
  EXPECT_EQ(p->out, version::String() + "\n");
  EXPECT_EQ(p->err_tail, "");
}

TEST_F(WorkerProcess, SecondSigtermDuringTheDrainDoesNotKill) {
  ASSERT_TRUE(base::fs::MkdirAll(dir_ / "work/transcode-abandoned"));
  ASSERT_TRUE(base::fs::MkdirAll(dir_ / "work/transcode-current"));
  Age(dir_ / "work/transcode-abandoned", std::chrono::hours(25));
  // Another live worker shares the work folder (this test's process holds it): only the old
  // folder goes.
  logger::Logger held;
  // With the root held by this process, the worker is not alone there and has to go by age: the
  // folder aged 25 hours goes and the fresh one stays.
  ASSERT_TRUE(scratch::ClaimRoot(held, dir_ / "work"));
  std::string log_file = dir_ / "logs/salverin/worker.log";
  auto p = Start({"--work-dir", dir_ / "work"},
                 {"LOG_FILE=" + log_file, "CONCURRENCY=4", "SLOTS_DIR=", "TESSERACT_BIN=",
                  "VAAPI_DEVICE=" + (dir_ / "none"), "API_URL=http://127.0.0.1:9"});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(WaitForMarker("started ")) << (*p)->StderrTail();

  ASSERT_TRUE((*p)->Signal(SIGTERM));
  // Ordinary signals of one kind do not queue up: a second SIGTERM sent while the first is still
  // pending would merge with it. The pause gives the worker time to take the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  // Exit code 0 shows that the second signal was absorbed and the run came to its normal end.
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << (*p)->StderrTail();
  EXPECT_TRUE(WaitForMarker("drained"));
  EXPECT_NE((*p)->StderrTail().find(
                "WARN: env var CONCURRENCY is no longer used; configure via the UI instead\n"),
            std::string::npos);

  EXPECT_FALSE(fs::exists(dir_ / "work/transcode-abandoned"));
  EXPECT_TRUE(fs::exists(dir_ / "work/transcode-current"));

  auto log = base::fs::ReadFile(log_file);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("\tinfo\tagent/run.cpp:"), std::string::npos) << *log;
  EXPECT_NE(log->find("\tworker identity resolved\t{\"worker_id\":"), std::string::npos) << *log;
  EXPECT_NE(log->find("\tswept abandoned scratch directories\t{\"removed\":1}"), std::string::npos)
      << *log;
  EXPECT_NE(log->find("worker stopped"), std::string::npos) << *log;
}

// Alone in its work folder, a worker that starts removes every scratch folder a killed run of
// it left, however new.
TEST_F(WorkerProcess, AloneItRemovesWhatAKilledRunLeft) {
  // Unlike the test before, nothing here claims the work folder and the leftovers are not aged, so
  // their removal cannot come from the age limit.
  ASSERT_TRUE(base::fs::MkdirAll(dir_ / "work/transcode-killed"));
  ASSERT_TRUE(base::fs::MkdirAll(dir_ / "work/salverin/job-killed"));
  std::string log_file = dir_ / "logs/salverin/worker.log";
  auto p = Start({"--work-dir", dir_ / "work"},
                 {"LOG_FILE=" + log_file, "SLOTS_DIR=", "TESSERACT_BIN=",
                  "VAAPI_DEVICE=" + (dir_ / "none"), "API_URL=http://127.0.0.1:9"});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(WaitForMarker("started ")) << (*p)->StderrTail();
  // The sweep is part of the start-up, so it has finished by the time the marker says the worker
  // has started.
  EXPECT_FALSE(fs::exists(dir_ / "work/transcode-killed"));
  EXPECT_FALSE(fs::exists(dir_ / "work/salverin/job-killed"));
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << (*p)->StderrTail();
}

TEST_F(WorkerProcess, DefaultLogIsJsonLines) {
  auto p =
      Start({}, {"SLOTS_DIR=", "TESSERACT_BIN=", "LOG_FILE=", "VAAPI_DEVICE=" + (dir_ / "none")});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForMarker("started ")) << (*p)->StderrTail();
  ASSERT_TRUE((*p)->Signal(SIGINT));
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::string err = (*p)->StderrTail();
  // Standard error may hold other text as well, so the test looks for the start of a JSON record
  // and cuts it off at the next line end.
  size_t at = err.find("{\"ts\":");
  ASSERT_NE(at, std::string::npos) << err;
  // ordered_json keeps the keys as they were written. The plain json type sorts them by name,
  // which would put "caller" first and hide the order under test.
  auto j = nlohmann::ordered_json::parse(err.substr(at, err.find('\n', at) - at));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"ts", "level", "caller", "msg"}));
}

TEST_F(WorkerProcess, CrashReportGoesToStderrAndTheLog) {
  std::string log_file = dir_ / "crash/worker.log";
  auto p = Start({}, {"AGENT_TEST_CRASH=1", "LOG_FILE=" + log_file,
                      "SLOTS_DIR=", "TESSERACT_BIN=", "VAAPI_DEVICE=" + (dir_ / "none")});
  ASSERT_TRUE(p);
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  // The process must still end by the signal itself after the report is written, so that whoever
  // started it sees a crash and not an ordinary exit.
  EXPECT_EQ(status->signal, SIGSEGV) << status->String();
  std::string err = (*p)->StderrTail();
  EXPECT_NE(err.find("fatal error: signal SIGSEGV: segmentation violation\n\nstack:\n"),
            std::string::npos)
      << err;
  auto log = base::fs::ReadFile(log_file);
  ASSERT_TRUE(log);
  size_t at = log->find("fatal error: signal SIGSEGV");
  ASSERT_NE(at, std::string::npos) << *log;
  // The heading up to and including "stack:" and its line end, as checked on standard error, takes
  // 60 characters. A log that passes 100 from there has more than 40 characters of backtrace after
  // it.
  EXPECT_GT(log->size(), at + 100) << "no backtrace after the message";
}

}  // namespace
}  // namespace salverin::worker::agent

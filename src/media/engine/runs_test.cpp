#include "media/engine/runs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"

namespace salverin::media::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

template <typename Pred>
bool Soon(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using base::testing::ProcState;

bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// A run's processes that only record the signals they are sent.
class SignalLog final : public RunProcess {
 public:
  explicit SignalLog(std::vector<int>* sent) : sent_(sent) {}
  base::Status Start() override { return base::Ok(); }
  int Pid() const override { return 0; }
  bool Signal(int sig) override {
    sent_->push_back(sig);
    return true;
  }
  void Progress(const std::function<void(const ffexec::Progress&)>&) override {}
  std::optional<base::Error> Wait() override { return std::nullopt; }

 private:
  std::vector<int>* sent_;
};

// The pacer over a run that has made segments 0 to `made` - 1 of 2-second segments, with the
// reader at `wanted`: whether the run is paused after each of three pacing steps.
TEST(RunPaceTest, HoldsARunWithinWhatItsReaderAsked) {
  struct Case {
    std::string name;
    bool warm;
    int made;
    int64_t wanted;
    bool paused_before;
    bool paused_after;
  };
  const std::vector<Case> cases = {
      // Held at what was asked: one segment beyond it stays paused, pacing step after step.
      {"warm run one segment ahead", true, 2, 0, false, true},
      {"warm run paused one segment ahead", true, 2, 0, true, true},
      {"warm run making the asked segment", true, 1, 1, false, false},
      {"paused warm run asked for what it makes", true, 1, 1, true, false},
      // A throttle of 10 s: paused beyond 10 s ahead, going on again at 5 s or less.
      {"run within its throttle", false, 4, 0, false, false},
      {"run beyond its throttle", false, 7, 0, false, true},
      {"paused run between half and the whole throttle", false, 4, 0, true, true},
      {"paused run within half its throttle", false, 2, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder dir("run-pace");
    std::vector<int> sent;
    engine::Run run;
    run.dir = dir.Path();
    run.bounds = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18};
    run.duration = 20;
    run.throttle = 10;
    run.warm = c.warm;
    run.started = true;
    run.pipeline = std::make_unique<SignalLog>(&sent);
    run.paused = c.paused_before;
    run.wanted = c.wanted;
    for (int i = 0; i < c.made; ++i) {
      std::ofstream(run.SegmentPath(i)) << "segment";
    }
    for (int step = 0; step < 3; ++step) {
      run.Pace();
      EXPECT_EQ(run.paused.load(), c.paused_after) << "after pacing step " << step;
    }
  }
}

// The stand-in ffmpeg's own short-lived children (mv) may be killed with it: those are reaped by
// the system's init, not by us, so the group is left for good a moment later.
bool GroupEnds(pid_t pgid) {
  return Soon([&] { return GroupGone(pgid); }, 5000ms);
}

std::vector<double> Every(double step, int n) {
  std::vector<double> b;
  for (int i = 0; i < n; ++i) b.push_back(step * i);
  return b;
}

std::string Slurp(const std::string& path) {
  auto t = base::fs::ReadFile(path);
  return t ? *t : "";
}

// ---- the pieces that need no process ----

TEST(Runs, CoversUpToTwelveSecondsPastTheFrontier) {
  std::string dir =
      (stdfs::temp_directory_path() / ("covers-" + std::to_string(::getpid()))).string();
  stdfs::create_directories(dir);
  engine::Run r;
  r.dir = dir;
  r.start_index = 10;
  r.bounds = Every(6, 25);
  r.duration = 150;
  for (int i = 10; i <= 14; ++i) std::ofstream(r.SegmentPath(i)) << "s";
  std::ofstream(r.SegmentPath(15));  // empty: still being written
  EXPECT_EQ(r.Produced(), 15);
  struct Case {
    int64_t index;
    bool want;
  };
  for (Case c : {Case{9, false}, Case{10, true}, Case{15, true}, Case{16, true}, Case{17, true},
                 Case{18, false}}) {
    EXPECT_EQ(r.Covers(c.index), c.want) << c.index;
  }
  r.done = true;
  EXPECT_FALSE(r.Covers(12));
  stdfs::remove_all(dir);
}

// Removing a session whose runs have all ended (ffmpeg reached the film's end, or failed), so
// that the track holds the last reference to each: every run is stopped and waited for, none is
// used once the track let it go (under the address sanitizer, a use after free).
TEST(Runs, DroppingEveryRunOfASessionWhoseRunsEnded) {
  FFmpegRuns runs;
  VODSession s;
  auto track = std::make_unique<Track>();
  for (int n = 1; n <= 2; ++n) {
    std::string reader = "reader" + std::to_string(n);
    auto run = EndedRun(n, "/nonexistent/run-00" + std::to_string(n), 0,
                        base::Error("ffmpeg: exit status 1"));
    track->by_reader[reader] = run;
    track->procs[run].insert(reader);
  }
  track->header = EndedRun(1, "/nonexistent/head-001", 0, base::Error("stopped"));
  Track& t = *track;
  s.tracks["v"] = std::move(track);

  Waiter wait;
  {
    std::lock_guard lock(s.mu);
    wait = runs.DropAll(s);
  }
  EXPECT_TRUE(t.procs.empty());
  EXPECT_TRUE(t.by_reader.empty());
  EXPECT_EQ(t.header, nullptr);
  ASSERT_TRUE(wait);
  wait();
}

TEST(Runs, InitCopyStripsDolbyVisionInPlace) {
  std::string dir =
      (stdfs::temp_directory_path() / ("initcopy-" + std::to_string(::getpid()))).string();
  stdfs::create_directories(dir);
  std::string src = dir + "/run-init.mp4";
  // An initialisation segment with one video track whose sample entry holds the boxes.
  auto box = [](const std::string& type, const std::string& body) {
    uint32_t n = static_cast<uint32_t>(8 + body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           type + body;
  };
  std::string entry = box("dvh1", std::string(78, '\0') + box("dvcC", "\x01\x02") +
                                      box("dvvC", "xx") + box("dvwC", "") + box("dvcC", ""));
  std::string handler = box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0'));
  std::string stsd = box("stsd", std::string(8, '\0') + entry);
  std::string data =
      box("ftyp", "iso6") +
      box("moov", box("trak", box("mdia", handler + box("minf", box("stbl", stsd)))));
  std::ofstream(src, std::ios::binary) << data;
  struct Case {
    bool strip;
    std::string want;
  };
  std::string stripped = data;
  for (size_t at : {data.find("dvcC"), data.find("dvvC"), data.find("dvwC"), data.rfind("dvcC")}) {
    stripped.replace(at, 4, "free");
  }
  for (const Case& c : {Case{true, stripped}, Case{false, data}}) {
    std::string dst = dir + "/init.mp4";
    ASSERT_TRUE(CopyInit(src, dst, c.strip));
    EXPECT_EQ(Slurp(dst), c.want) << c.strip;
    EXPECT_EQ(Slurp(dst).size(), data.size());
  }
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // no temporary file left
  EXPECT_FALSE(CopyInit(dir + "/missing.mp4", dir + "/init.mp4", false));
  stdfs::remove_all(dir);
}

// The store in memory shares a made initialisation segment with a later track of the same
// description and encoder, and forgets the least recently used beyond its size.
TEST(Runs, InitsInMemoryAreSharedByDescriptionAndEncoder) {
  std::string dir =
      (stdfs::temp_directory_path() / ("meminits-" + std::to_string(::getpid()))).string();
  stdfs::remove_all(dir);
  auto track = [&](const std::string& name, const std::string& key, const std::string& enc) {
    Track t;
    t.dir = dir + "/" + name;
    t.init_key = key;
    t.init_encoder = enc;
    stdfs::create_directories(t.dir);
    return t;
  };
  auto made = [&](const Track& t, const std::string& enc, const std::string& bytes) {
    auto run = std::make_shared<engine::Run>();
    run->dir = t.dir + "/run-001";
    run->encoder = enc;
    stdfs::create_directories(run->dir);
    std::ofstream(run->dir + "/init.mp4", std::ios::binary) << bytes;
    return run;
  };
  auto store = MemoryInits(2);
  Track a = track("a", "film", "libx264");
  auto kept = store->Keep(a, *made(a, "libx264", "A"));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, a.dir + "/init.mp4");
  EXPECT_EQ(Slurp(*kept), "A");
  Track nokey = track("n", "", "libx264");
  ASSERT_TRUE(store->Keep(nokey, *made(nokey, "libx264", "N")));
  Track other = track("o", "other", "libx264");
  ASSERT_TRUE(store->Keep(other, *made(other, "libx264", "O")));

  struct Case {
    const char* name;
    Track t;
    std::string want;  // empty: none to reuse
  };
  const Case cases[] = {
      {"same description and encoder", track("b", "film", "libx264"), "A"},
      {"another encoder", track("c", "film", "h264_vaapi"), ""},
      {"another description", track("d", "film2", "libx264"), ""},
      {"not shared", track("e", "", "libx264"), ""},
      {"the other one", track("f", "other", "libx264"), "O"},
  };
  for (const Case& c : cases) {
    auto got = store->Reuse(c.t);
    ASSERT_TRUE(got) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(*got, "") << c.name;
      EXPECT_FALSE(stdfs::exists(c.t.dir + "/init.mp4")) << c.name;
    } else {
      EXPECT_EQ(*got, c.t.dir + "/init.mp4") << c.name;
      EXPECT_EQ(Slurp(*got), c.want) << c.name;
    }
  }
  // A third description pushes out the one used longest ago ("film" was used after "other"
  // was kept, and "other" was used last).
  Track third = track("g", "third", "libx264");
  ASSERT_TRUE(store->Keep(third, *made(third, "libx264", "T")));
  EXPECT_EQ(*store->Reuse(track("h", "film", "libx264")), "");
  EXPECT_NE(*store->Reuse(track("i", "other", "libx264")), "");
  // The folder store reuses nothing and only copies.
  auto folder = FolderInits();
  EXPECT_EQ(*folder->Reuse(track("j", "film", "libx264")), "");
  stdfs::remove_all(dir);
}

// ---- real runs ----

class RunsTest : public testing::Test {
 protected:
  // The source is made once per machine and kept in the temporary folder: every test runs in a
  // process of its own, and making it takes seconds.
  static void SetUpTestSuite() {
    if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) return;
    media_ = (stdfs::temp_directory_path() / "engine-runs-media-640x360-60s").string();
    stdfs::create_directories(media_);
    source_ = media_ + "/film.mp4";
    if (stdfs::exists(source_)) return;
    std::string tmp = media_ + "/film." + std::to_string(::getpid()) + ".tmp.mp4";
    auto p = base::Process::Start(
        base::Context::Background(),
        base::Command{.program = "ffmpeg",
                      .args = {"-hide_banner", "-loglevel",
                               "error",        "-y",
                               "-f",           "lavfi",
                               "-i",           "testsrc=size=640x360:rate=24:duration=60",
                               "-f",           "lavfi",
                               "-i",           "sine=frequency=440:duration=60",
                               "-c:v",         "libx264",
                               "-preset",      "ultrafast",
                               "-g",           "48",
                               "-pix_fmt",     "yuv420p",
                               "-c:a",         "aac",
                               "-shortest",    tmp}});
    auto st = p ? (*p)->Wait() : base::Result<base::ExitStatus>(p.error());
    if (!st || !st->Success() || ::rename(tmp.c_str(), source_.c_str()) != 0) {
      stdfs::remove(tmp);
      source_.clear();
    }
  }

  void SetUp() override {
    if (source_.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    dir_ = (stdfs::temp_directory_path() /
            ("runs-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    if (m_) m_->Close();
    m_.reset();
    if (!dir_.empty()) stdfs::remove_all(dir_);
  }

  void Start(std::string ffmpeg = "ffmpeg") {
    Config c;
    c.ffmpeg_bin = std::move(ffmpeg);
    c.dir = dir_ + "/sessions";
    c.worker_id = "w1";
    c.verify = [](const session::Grant&) { return base::Ok(); };
    c.media_roots = [] { return std::vector<std::string>{media_}; };
    auto m = Manager::New(c);
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
  }
  static session::Track Track(std::string path, int throttle = 0) {
    session::Track t;
    t.id = "v";
    t.path = std::move(path);
    t.boundaries = Every(6, 10);
    t.duration_s = 60;
    t.container = "mp4";
    t.video = session::Video{.codec = "h264",
                             .height = 360,
                             .encode = {.codec = "h264", .height = 360, .bitrate_kbps = 800}};
    t.transcode.throttle_seconds = throttle;
    return t;
  }
  void Prepare(const session::Track& t) {
    session::Open o;
    o.kind = "vod";
    o.key = "k1";
    o.vod = session::VOD{{t}};
    session::Prepare p{o, {}};
    p.grant = {.key = "k1", .worker = "w1", .client = "srv", .expires = base::Now() + 1h};
    session::BindOpen(p.grant, o);
    auto st = m_->Prepare("srv", p);
    ASSERT_TRUE(st) << st.error().Message();
  }
  base::Result<std::string> Segment(int64_t index, std::string reader = "tv",
                                    base::Duration limit = 90s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = m_->Segment(ctx, "srv", "k1", "v", index, reader);
    cancel();
    return r;
  }
  // The process of the reader's run.
  pid_t RunPid(const std::string& reader = "tv") {
    auto s = m_->Session("srv", "k1");
    std::lock_guard lock(s->mu);
    auto& t = *s->tracks.at("v");
    auto it = t.by_reader.find(reader);
    if (it == t.by_reader.end() || !it->second->cmd) return -1;
    return it->second->cmd->Pid();
  }
  std::string TrackDir() { return dir_ + "/sessions/cache/srv/k1/v"; }

  static inline std::string media_;
  static inline std::string source_;
  std::string dir_;
  std::unique_ptr<Manager> m_;
};

TEST_F(RunsTest, FirstSegmentAndInitDecode) {
  Start();
  Prepare(Track(source_));
  auto seg = Segment(0);
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, TrackDir() + "/run-001/seg0.m4s");
  auto init = m_->Init(base::Context::Background(), "srv", "k1", "v", "tv");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(*init, TrackDir() + "/init.mp4");

  std::string joined = dir_ + "/joined.mp4";
  std::ofstream(joined, std::ios::binary) << Slurp(*init) << Slurp(*seg);
  auto probe = base::Process::Start(
      base::Context::Background(),
      base::Command{.program = "ffprobe",
                    .args = {"-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,nb_read_frames", "-of", "csv=p=0", joined}});
  ASSERT_TRUE(probe);
  auto out = (*probe)->ReadAll();
  auto st = (*probe)->Wait();
  ASSERT_TRUE(st && st->Success()) << (*probe)->StderrTail();
  EXPECT_TRUE(out && out->starts_with("h264,")) << (out ? *out : "");
  EXPECT_NE(*out, "h264,0\n");
}

TEST_F(RunsTest, PacingSuspendsAndARequestContinues) {
  Start();
  Prepare(Track(source_, 10));
  ASSERT_TRUE(Segment(0));
  pid_t pid = RunPid();
  ASSERT_GT(pid, 0);
  // Nobody asks: the run stops once it is more than 10 s ahead of segment 0.
  ASSERT_TRUE(Soon([&] { return ProcState(pid) == 'T'; })) << ProcState(pid);
  // Segment 3 is within reach of the paused run, so asking for it continues the run.
  auto seg = Segment(3);
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, TrackDir() + "/run-001/seg3.m4s");
  EXPECT_NE(ProcState(pid), 'T');
}

TEST_F(RunsTest, AFarRequestSeeksAndStopsTheReadersOldRun) {
  Start();
  Prepare(Track(source_, 10));
  ASSERT_TRUE(Segment(1));
  pid_t old = RunPid();
  ASSERT_GT(old, 0);
  auto seg = Segment(8);
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, TrackDir() + "/run-002/seg8.m4s");
  EXPECT_TRUE(GroupEnds(old));
  // The first run's segment stays in the cache and is served from it.
  auto cached = Segment(1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, TrackDir() + "/run-001/seg1.m4s");
}

TEST_F(RunsTest, AFailedRunIsReportedAndTheNextRequestTriesAgain) {
  Start();
  Prepare(Track(media_ + "/missing.mp4"));
  for (std::string run : {"run-001", "run-002"}) {
    auto seg = Segment(0);
    ASSERT_FALSE(seg);
    EXPECT_TRUE(seg.error().Message().starts_with("ffmpeg: exit status 1: "))
        << seg.error().Message();
    EXPECT_EQ(session::StatusCode(seg.error()), 502);
    EXPECT_TRUE(stdfs::is_directory(TrackDir() + "/" + run)) << run;
  }
}

// A stand-in ffmpeg that records its arguments and never writes a segment.
class StuckRunsTest : public RunsTest {
 protected:
  void SetUp() override {
    RunsTest::SetUp();
    if (IsSkipped()) return;
    script_ = dir_ + "/ffmpeg";
    // The arguments file appears whole (renamed into place), so a run that is stopped at once
    // never leaves an empty one behind.
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/.args-$$\nmv "
                           << dir_ << "/.args-$$ " << dir_ << "/args-$$.txt\nexec sleep 600\n";
    stdfs::permissions(script_, stdfs::perms::owner_all);
    Start(script_);
  }
  // The pids of the stand-in runs started so far.
  std::vector<pid_t> Pids() {
    std::vector<pid_t> out;
    for (auto& e : stdfs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with("args-")) out.push_back(std::stoi(n.substr(5)));
    }
    return out;
  }
  std::string script_;
};

TEST_F(StuckRunsTest, ANewerRequestElsewhereSupersedesAWaitingOne) {
  session::Track t = Track(source_);
  t.boundaries = Every(6, 250);
  t.duration_s = 1500;
  Prepare(t);
  auto a = std::async(std::launch::async, [&] { return Segment(5, "tv", 60s); });
  ASSERT_TRUE(Soon([&] { return Pids().size() == 1; }));
  pid_t first = Pids()[0];

  auto b = Segment(200, "tv", 3s);
  ASSERT_FALSE(b);
  EXPECT_EQ(session::StatusCode(b.error()), 504);
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "a newer request restarted this transcode elsewhere in the file");
  EXPECT_EQ(session::StatusCode(got.error()), 409);
  EXPECT_TRUE(GroupEnds(first));
  EXPECT_TRUE(stdfs::is_directory(TrackDir() + "/run-002"));

  // The source reaches ffmpeg as a local file only.
  std::string args = Slurp(dir_ + "/args-" + std::to_string(first) + ".txt");
  std::string resolved = stdfs::canonical(source_).string();
  EXPECT_NE(args.find("-protocol_whitelist\nfile\n-i\nfile:" + resolved + "\n"), std::string::npos)
      << args;
}

TEST_F(StuckRunsTest, ReadersShareARunUntilTheLastLeaves) {
  Prepare(Track(source_));
  auto a = std::async(std::launch::async, [&] { return Segment(0, "a", 3s); });
  auto b = std::async(std::launch::async, [&] { return Segment(0, "b", 3s); });
  EXPECT_EQ(session::StatusCode(a.get().error()), 504);
  EXPECT_EQ(session::StatusCode(b.get().error()), 504);
  ASSERT_EQ(Pids().size(), 1u);
  pid_t pid = Pids()[0];
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 1}));
  ASSERT_TRUE(m_->CloseReader("srv", "k1", "a"));
  EXPECT_FALSE(GroupGone(pid));
  ASSERT_TRUE(m_->CloseReader("srv", "k1", "b"));
  EXPECT_TRUE(GroupEnds(pid));
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0}));
}

TEST_F(StuckRunsTest, RemovingTheSessionEndsAWaitingRequest) {
  Prepare(Track(source_));
  auto a = std::async(std::launch::async, [&] { return Segment(0, "tv", 60s); });
  ASSERT_TRUE(Soon([&] { return Pids().size() == 1; }));
  pid_t pid = Pids()[0];
  session::Track other = Track(source_);
  other.boundaries = Every(5, 10);
  Prepare(other);  // another spec under the same key replaces the session
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(session::StatusCode(got.error()), 421);
  EXPECT_TRUE(GroupEnds(pid));
  EXPECT_EQ(Pids().size(), 1u);
  EXPECT_FALSE(stdfs::exists(TrackDir() + "/run-001"));
}

// A session removed while its first initialisation request waits copies nothing into the
// folder, which a newer session under the same key uses.
TEST_F(RunsTest, AnInitWaitOfARemovedSessionCopiesNothing) {
  std::string script = dir_ + "/ffmpeg";
  // The stand-in writes into the folder its segment pattern names when it is the header run (the
  // one with a frame limit); the reader's run beside it only waits.
  std::ofstream(script) << "#!/bin/sh\nh=\nwhile [ \"$#\" -gt 1 ]; do\n"
                        << "  [ \"$1\" = -hls_segment_filename ] && d=$(dirname \"$2\")\n"
                        << "  [ \"$1\" = -frames:v ] && h=1\n  shift\ndone\n"
                        << "[ -n \"$h\" ] || exec sleep 600\nprintf %s \"$d\" > " << dir_
                        << "/.run && mv " << dir_ << "/.run " << dir_ << "/run\nwhile [ ! -e "
                        << dir_ << "/go ]; do sleep 0.02; done\nprintf init > \"$d/init.mp4\"\n"
                        << "printf seg > \"$d/seg0.m4s\"\nexec sleep 600\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
  Start(script);
  Prepare(Track(source_));
  auto a = std::async(std::launch::async, [&] {
    return m_->Init(base::Context::Background(), "srv", "k1", "v", "tv");
  });
  ASSERT_TRUE(Soon([&] { return stdfs::exists(dir_ + "/run"); }));
  std::string run = Slurp(dir_ + "/run");
  auto s = m_->Session("srv", "k1");
  {
    // Removed while the request waits; the run makes its first segment meanwhile.
    std::lock_guard lock(s->mu);
    s->gone = true;
    std::ofstream(dir_ + "/go") << "";
    ASSERT_TRUE(Soon([&] { return FileReady(run + "/seg0.m4s"); }));
  }
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(session::StatusCode(got.error()), 421);
  EXPECT_FALSE(stdfs::exists(TrackDir() + "/init.mp4"));
}

// A player that starts elsewhere asks for the initialisation segment first: a short header run
// makes it, the same bytes as the full runs write, and the segment it asks next starts the only
// reader run there is (none waits for a run from the start).
TEST_F(RunsTest, AnInitBeforeAnySegmentComesFromAHeaderRunLikeTheFullRuns) {
  Start();
  Prepare(Track(source_, 10));
  auto init = m_->Init(base::Context::Background(), "srv", "k1", "v", "tv");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(*init, TrackDir() + "/init.mp4");
  ASSERT_TRUE(FileReady(TrackDir() + "/head-001/seg0.m4s"));
  auto seg = Segment(9);
  ASSERT_TRUE(seg) << seg.error().Message();
  // The reader's run from the start (run-001, begun beside the header run) gave way to the seek.
  EXPECT_EQ(*seg, TrackDir() + "/run-002/seg9.m4s");
  EXPECT_TRUE(Slurp(TrackDir() + "/run-002/init.mp4") == Slurp(*init))
      << "the seek's run wrote another";
  // The header run's short segment is never served as the film's first.
  auto first = Segment(0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->starts_with(TrackDir() + "/run-")) << *first;
  EXPECT_TRUE(Slurp(stdfs::path(*first).parent_path().string() + "/init.mp4") == Slurp(*init))
      << "the first segment's run wrote another";
}

// A reader known to ask the segment where the film plays next (a player that moves to this rung
// there) gets the initialisation segment from its run there, whose first segment it waits for
// anyway: no header run takes the cores that segment needs.
TEST_F(RunsTest, AnInitWhereTheReaderGoesOnComesFromItsRunThere) {
  Start();
  Prepare(Track(source_, 10));
  auto s = m_->Session("srv", "k1");
  ASSERT_TRUE(s);
  engine::Track* t = nullptr;
  {
    std::lock_guard lock(s->mu);
    t = s->tracks.at("v").get();
  }
  auto& runs = dynamic_cast<FFmpegRuns&>(m_->Runs());
  auto init = runs.InitWhere(base::Context::Background(), *s, *t, "tv", 5);
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(*init, TrackDir() + "/init.mp4");
  EXPECT_FALSE(stdfs::exists(TrackDir() + "/head-001")) << "a header run was started";
  auto seg = Segment(5);
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, TrackDir() + "/run-001/seg5.m4s");
  EXPECT_TRUE(Slurp(TrackDir() + "/run-001/init.mp4") == Slurp(*init));
}

// A player whose start was warmed asks for the initialisation segment while the warm-up's run
// there is under way: that run's first segment brings it, and no header run competes for the
// cores the segment needs.
TEST_F(RunsTest, AnInitWhileARunIsUnderWayComesFromThatRun) {
  Start();
  Prepare(Track(source_, 10));
  auto seg = std::async(std::launch::async, [&] { return Segment(7); });
  ASSERT_TRUE(Soon([&] { return RunPid() > 0; }));
  auto init = m_->Init(base::Context::Background(), "srv", "k1", "v", "tv");
  ASSERT_TRUE(init) << init.error().Message();
  auto got = seg.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, TrackDir() + "/run-001/seg7.m4s");
  EXPECT_FALSE(stdfs::exists(TrackDir() + "/head-001")) << "a header run was started";
  EXPECT_TRUE(Slurp(TrackDir() + "/run-001/init.mp4") == Slurp(*init));

  std::string joined = dir_ + "/joined.mp4";
  std::ofstream(joined, std::ios::binary) << Slurp(*init) << Slurp(*got);
  auto probe = base::Process::Start(
      base::Context::Background(),
      base::Command{.program = "ffprobe",
                    .args = {"-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", joined}});
  ASSERT_TRUE(probe);
  auto out = (*probe)->ReadAll();
  auto st = (*probe)->Wait();
  ASSERT_TRUE(st && st->Success()) << (*probe)->StderrTail();
  EXPECT_GT(std::atoi(out ? out->c_str() : "0"), 0) << (out ? *out : "");
}

TEST_F(StuckRunsTest, ASourceThatLeavesTheMediaRootsIsNotRun) {
  std::string link = media_ + "/escape-" + std::to_string(::getpid()) + ".mp4";
  stdfs::remove(link);
  Prepare(Track(link));  // nothing there yet: the path lies inside the roots
  stdfs::create_symlink("/etc/hostname", link);
  auto seg = Segment(0);
  stdfs::remove(link);
  ASSERT_FALSE(seg);
  EXPECT_NE(seg.error().Message().find("is not inside the worker's media roots"), std::string::npos)
      << seg.error().Message();
  EXPECT_TRUE(Pids().empty());
}

}  // namespace
}  // namespace salverin::media::engine

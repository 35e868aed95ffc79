/*
 * Runs the engine's Manager through its public calls with a fake in place of the ffmpeg runs, so
 * what is checked is admission, caching, adoption and housekeeping, not media. Most tests share a
 * fixture that gives each its own temporary folder, fake and captured log. They start a manager,
 * prepare a session with a matching grant, then ask for segments, or set a session's times under
 * its lock and sweep. Warm-ups work on other threads, so their effects are polled for and never
 * assumed to be there when Prepare returns. The remaining tests cover the choice of session folder
 * and the mapping from position to segment.
 */
#include "media/engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/path.h"

namespace salverin::media::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 10 ms and returns as soon as the condition holds, so the long limit costs time only
// when a test fails. The last call after the deadline counts a condition that came true during the
// final sleep. The predicate runs while other threads work, so it should read atomics, the file
// system or calls that lock for themselves.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Stand-in runs: Segment makes the next run folder and a one-byte segment in it, Init the
// track's init.mp4; with `block`
// set, Segment and Init wait for their cancellation, then take a while longer to end.
class FakeRuns final : public SegmentRuns {
 public:
  // Set this before the Prepare whose warm-ups should hang; a call that has already passed the
  // check is not held back. It is atomic because warm-up threads read it while the test writes it.
  std::atomic<bool> block{false};
  // Counts entries into Segment and Init, blocked ones included. A value of 0 is how tests show
  // that an answer came from the cache, or that a request was refused before it reached the runs.
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  base::Result<std::string> Segment(const base::Context& ctx, VODSession& s, Track& t,
                                    int64_t index, const std::string&) override {
    ++calls;
    // Returns before the lock is taken, so a blocked call never holds the session's lock while it
    // waits.
    if (block) return Block(ctx);
    // The engine calls Segment without the session's lock, and t.runs is guarded by it, so the
    // fake has to take it here.
    std::lock_guard lock(s.mu);
    char name[16];
    // Counting up first makes a new track start at run-001, and a track adopted with 10 as its
    // highest run go on at run-011. The buffer just fits any int: four characters of prefix, at
    // most eleven of number and the terminator.
    std::snprintf(name, sizeof name, "run-%03d", ++t.runs);
    std::string dir = base::path::Join({t.dir, name});
    stdfs::create_directories(dir);
    std::string path = base::path::Join({dir, "seg" + std::to_string(index) + ".m4s"});
    // The byte matters, because an empty file does not count as a ready segment. The temporary
    // stream closes at the end of the statement, so the file is complete before its path is
    // returned.
    std::ofstream(path) << "s";
    return path;
  }
  base::Result<std::string> Init(const base::Context& ctx, VODSession&, Track& t,
                                 const std::string&, int64_t) override {
    ++calls;
    if (block) return Block(ctx);
    std::string path = base::path::Join({t.dir, "init.mp4"});
    std::ofstream(path) << "i";
    return path;
  }
  Waiter CloseReader(VODSession&, const std::string& reader) override {
    // CloseReader is called with the session's lock already held. Locking s.mu here would
    // deadlock, so the list of closed readers has its own mutex.
    std::lock_guard lock(closed_mu);
    closed.push_back(reader);
    return {};
  }
  Waiter DropAll(VODSession&) override {
    ++dropped;
    return {};
  }
  // Reports `idle` runs stopped at the next call, and notes the cut-off.
  Waiter StopIdle(VODSession&, base::Time cutoff, int& stopped) override {
    // The exchange hands the count over once: with idle at 2, the first call reports 2 stopped
    // runs and the next reports 0, which lets a test tell a sweep that stopped something from one
    // that did not.
    stopped = idle.exchange(0);
    idle_cutoff = cutoff;
    return {};
  }

  std::atomic<int> dropped{0};
  std::atomic<int> idle{0};
  base::Time idle_cutoff{};
  std::mutex closed_mu;
  std::vector<std::string> closed;  // readers closed, in order

 private:
  // Counts itself in before waiting, so a test can hold off its Close until the calls are really
  // inside. The pause after cancellation, with the count of ended calls raised only behind it,
  // exposes a Close that cancels without waiting: it would return while the count is still short.
  // The context's error is read only after Wait, when there is one.
  base::Result<std::string> Block(const base::Context& ctx) {
    ++started;
    ctx.Wait();
    std::this_thread::sleep_for(300ms);
    ++ended;
    return *ctx.Err();
  }
};

// Keeps one field per log line, as text: the value of "sessions" or "dir", whichever comes last
// among the attributes, or an empty string when the line has neither. The sink holds a pointer to
// this object, so it must outlive every manager that logs to it.
struct Logged {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;  // message, "sessions" or "dir"

  Logger Sink() {
    return [this](base::log::Level, std::string_view msg, base::log::Attrs attrs) {
      std::string field;
      for (const auto& a : attrs) {
        // Expects the count as int64_t; std::get throws if "sessions" is ever logged with another
        // type.
        if (a.key == "sessions") field = std::to_string(std::get<int64_t>(a.value.Get()));
        if (a.key == "dir") field = std::get<std::string>(a.value.Get());
      }
      std::lock_guard lock(mu);
      lines.emplace_back(std::string(msg), field);
    };
  }
  // Gives the kept field of each line whose message matches exactly, in logging order. The size of
  // the result therefore tells how often the message was logged, even when the fields are empty.
  std::vector<std::string> With(std::string_view msg) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [m, f] : lines) {
      if (m == msg) out.push_back(f);
    }
    return out;
  }
};

// Boundaries are segment starts, so the default four give indices 0 to 3, the last running from 18
// to the end at 20. They are a parameter because changing one makes a different session under the
// same key.
session::Track VideoTrack(std::vector<double> boundaries = {0, 6, 12, 18}) {
  session::Track t;
  t.id = "v";
  t.path = "/media/film.mkv";
  t.boundaries = std::move(boundaries);
  t.duration_s = 20;
  t.container = "matroska";
  t.video = session::Video{.codec = "h264", .encode = {.codec = "h264", .bitrate_kbps = 4000}};
  return t;
}

session::Track AudioTrack() {
  session::Track t;
  t.id = "a";
  t.path = "/media/film.mkv";
  t.boundaries = {0, 6, 12, 18};
  t.duration_s = 20;
  t.audio = session::Audio{.index = 1, .encode = {.codec = "aac", .channels = 2}};
  return t;
}

// Leaves the reader empty, and with no reader Prepare starts no warm-up. Tests that expect
// runs_->calls to stay 0 depend on that; those that want a warm-up set the reader themselves.
session::Open VodOpen(std::string key = "k1", std::vector<session::Track> tracks = {VideoTrack()}) {
  session::Open o;
  o.kind = "vod";
  o.key = std::move(key);
  o.vod = session::VOD{std::move(tracks)};
  return o;
}

// Holds what a test shares with its manager. The log is declared before the manager and so is
// destroyed after it, which keeps the sink's pointer valid while the manager shuts down.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (stdfs::temp_directory_path() /
            ("engine-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    stdfs::remove_all(dir_);
    runs_ = std::make_shared<FakeRuns>();
  }
  void TearDown() override {
    // Closing comes first because it waits for the warm-ups, which could otherwise write into the
    // folder while it is being removed. Some tests have closed the engine by now, so Close has to
    // bear a second call.
    if (m_) m_->Close();
    m_.reset();
    stdfs::remove_all(dir_);
  }

  Config Cfg() {
    Config c;
    c.dir = dir_;
    c.worker_id = "w1";
    // Stands for the signature check alone. Worker, key, client, expiry and the bound open are
    // compared by the engine itself, which is why a grant that passes here can still be refused.
    c.verify = [](const session::Grant& g) -> base::Status {
      if (g.signature != "signed") return base::Error("grant is not signed");
      return base::Ok();
    };
    c.runs = runs_;
    c.logger = log_.Sink();
    // The film lies under the second root, so a source is accepted only if the engine looks past
    // the first.
    c.media_roots = [] { return std::vector<std::string>{"/srv/none", "/media"}; };
    return c;
  }
  void Start() {
    auto m = Manager::New(Cfg());
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
  }
  // Builds a request that is accepted when the same client name is passed to Prepare. The grant is
  // bound to the open as it is at this moment, so finish changing the open before calling; a test
  // that wants a refusal alters the grant afterwards.
  static session::Prepare Placed(const session::Open& o, std::string client = "srv") {
    session::Prepare p{o, {}};
    p.grant.key = o.key;
    p.grant.worker = "w1";
    p.grant.client = std::move(client);
    p.grant.expires = base::Now() + 1h;
    p.grant.signature = "signed";
    session::BindOpen(p.grant, o);
    return p;
  }
  std::string SessionDir(std::string_view client, std::string_view key) {
    return base::path::Join({dir_, kCacheFolder, client, key});
  }
  // Gives 0 when the path does not exist. Equal non-zero numbers before and after a Prepare show
  // that the folder was kept and not made anew.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string dir_;
  std::shared_ptr<FakeRuns> runs_;
  Logged log_;
  std::unique_ptr<Manager> m_;
};

TEST_F(EngineTest, PrepareMakesTheCacheFolder) {
  Start();
  session::Open o = VodOpen("k1", {VideoTrack(), AudioTrack()});
  o.reader = "tv";
  o.start_s = 7;
  o.tuners = {"http://10.0.0.9"};
  ASSERT_TRUE(m_->Prepare("srv", Placed(o)));

  std::string dir = SessionDir("srv", "k1");
  auto text = base::fs::ReadFile(dir + "/open.json");
  ASSERT_TRUE(text) << text.error().Message();
  auto stored = session::Decode<session::Open>(*text, "open");
  ASSERT_TRUE(stored);
  // Reader and start position belong to one viewer, not to the cached session, so open.json must
  // come back without them: the start of 7 is stored as 0.
  session::Open want = o;
  want.reader.clear();
  want.start_s = 0;
  EXPECT_EQ(*stored, want);  // tuners stay
  EXPECT_EQ(base::fs::Stat(dir + "/open.json")->mode, 0644u);
  EXPECT_EQ(base::fs::Stat(dir)->mode, 0755u);
  EXPECT_TRUE(stdfs::is_directory(dir + "/v"));
  EXPECT_TRUE(stdfs::is_directory(dir + "/a"));
  EXPECT_TRUE(stdfs::exists(base::path::Join({dir_, kCacheFolder, kCacheMarker})));
}

// A session names its file in the text form names travel in; the engine opens the bytes.
TEST_F(EngineTest, SourcePathsAreTheNamesBytesOnDisk) {
  Start();
  // The test creates no such file, so SourcePath must resolve a path whose last part is missing.
  // The name's three-byte sequence comes back as one byte, while the same name outside the roots
  // is still refused.
  auto latin = m_->SourcePath("/media/films/Caf\xEF\x9F\xA9.mkv");
  ASSERT_TRUE(latin) << latin.error().Message();
  EXPECT_EQ(*latin, "/media/films/Caf\xE9.mkv");
  EXPECT_FALSE(m_->SourcePath("/srv/other/Caf\xEF\x9F\xA9.mkv"));
}

TEST_F(EngineTest, SameSpecKeepsTheFolderAnotherReplacesIt) {
  Start();
  session::Open o = VodOpen();
  ASSERT_TRUE(m_->Prepare("srv", Placed(o)));
  std::string dir = SessionDir("srv", "k1");
  ino_t first = Inode(dir);
  ASSERT_NE(first, 0u);
  std::ofstream(dir + "/v/init.mp4") << "cached";

  // Reader, start position and tuners are not part of the session.
  session::Open again = o;
  again.reader = "tv";
  again.start_s = 13;
  again.tuners = {"http://10.0.0.9"};
  ASSERT_TRUE(m_->Prepare("srv", Placed(again)));
  EXPECT_EQ(Inode(dir), first);
  EXPECT_TRUE(stdfs::exists(dir + "/v/init.mp4"));

  // Only the last boundary differs, 19 for 18, yet that changes where segments are cut, so cached
  // files no longer fit and the folder must be replaced.
  session::Open moved = VodOpen("k1", {VideoTrack({0, 6, 12, 19})});
  ASSERT_TRUE(m_->Prepare("srv", Placed(moved)));
  // Asks only that the folder exists. A file system may give the freed inode number to the new
  // folder, so the proof of replacement is that the cached init.mp4 is gone.
  EXPECT_NE(Inode(dir), 0u);
  EXPECT_FALSE(stdfs::exists(dir + "/v/init.mp4"));
  // Nothing is left beside the cache's clients once the old folder is deleted.
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(base::path::Join({dir_, kCacheFolder}))) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison; the
  // marker's leading dot puts it first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kCacheMarker), "srv"}));
}

TEST_F(EngineTest, GrantsThatDoNotPlaceTheSession) {
  Start();
  session::Open o = VodOpen();
  // Starts from a valid request and changes one thing, so that a refusal can be traced to that one
  // change.
  auto with = [&](auto change) {
    session::Prepare p = Placed(o);
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    std::string client;
    session::Prepare p;
    std::string message;
  };
  std::vector<Case> cases = {
      {"another worker", "srv", with([](auto& p) { p.grant.worker = "w2"; }), ""},
      {"another key", "srv", with([](auto& p) { p.grant.key = "k2"; }), ""},
      {"another client", "other", Placed(o), ""},
      {"expired", "srv", with([](auto& p) { p.grant.expires = base::Now() - 1s; }), ""},
      {"another open", "srv",
       with([](auto& p) { session::BindOpen(p.grant, VodOpen("k1", {AudioTrack()})); }), ""},
      {"not signed", "srv", with([](auto& p) { p.grant.signature = "forged"; }),
       "this session is not placed on this worker: grant is not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = m_->Prepare(c.client, c.p);
    ASSERT_FALSE(st);
    EXPECT_EQ(session::StatusCode(st.error()), 421);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
    // No case is accepted, so even the client's folder must be absent: a refused grant may leave
    // nothing on disk.
    EXPECT_FALSE(stdfs::exists(base::path::Join({dir_, kCacheFolder, c.client})));
  }

  // Without a verifier no grant is accepted.
  m_->Close();
  m_.reset();
  Config c = Cfg();
  c.verify = nullptr;
  auto m = Manager::New(c);
  ASSERT_TRUE(m);
  auto st = (*m)->Prepare("srv", Placed(o));
  ASSERT_FALSE(st);
  EXPECT_EQ(session::StatusCode(st.error()), 421);
  EXPECT_FALSE(stdfs::exists(SessionDir("srv", "k1")));
}

TEST_F(EngineTest, BadRequestsAreInvalid) {
  Start();
  session::Open bad = VodOpen();
  bad.vod->tracks[0].boundaries = {0, 4, 4};
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {"open fails validation", [&] { return m_->Prepare("srv", Placed(bad)); },
       "invalid session request: track v boundaries must increase"},
      {"source outside the media roots",
       [&] {
         session::Open o = VodOpen();
         // Begins with a media root as text but resolves to a path outside it, so comparing
         // prefixes without resolving would let it through.
         o.vod->tracks[0].path = "/media/../etc/passwd";
         return m_->Prepare("srv", Placed(o));
       },
       "invalid session request: track v: \"/media/../etc/passwd\" is not inside the worker's "
       "media roots"},
      {"relative source",
       [&] {
         session::Open o = VodOpen();
         o.vod->tracks[0].path = "media/film.mkv";
         return m_->Prepare("srv", Placed(o));
       },
       "invalid session request: track v: \"media/film.mkv\" is not an absolute path"},
      {"client name", [&] { return m_->Prepare(".srv", Placed(VodOpen(), ".srv")); },
       "invalid session request: client \".srv\""},
      {"reader with a slash", [&] { return m_->MoveReader("srv", "k1", "a/b", 0); },
       "invalid session request: reader \"a/b\""},
      {"reader too long", [&] { return m_->MoveReader("srv", "k1", std::string(129, 'r'), 0); },
       "invalid session request: reader \"" + std::string(129, 'r') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalid));
  }
  EXPECT_FALSE(stdfs::exists(base::path::Join({dir_, kCacheFolder, ".srv"})));
}

TEST_F(EngineTest, UnplacedAndUnknown) {
  Start();
  auto seg = m_->Segment(base::Context::Background(), "srv", "k1", "v", 0, "tv");
  ASSERT_FALSE(seg);
  EXPECT_EQ(session::StatusCode(seg.error()), 421);
  EXPECT_EQ(session::StatusCode(m_->CloseReader("srv", "k1", "tv").error()), 421);

  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen())));
  auto init = m_->Init(base::Context::Background(), "srv", "k1", "x", "tv");
  ASSERT_FALSE(init);
  EXPECT_EQ(session::StatusCode(init.error()), 404);
  // Index 4 is one past the last boundary.
  auto past = m_->Segment(base::Context::Background(), "srv", "k1", "v", 4, "tv");
  ASSERT_FALSE(past);
  EXPECT_EQ(session::StatusCode(past.error()), 404);
  // Both the unknown track and the index past the end were turned down by the engine itself,
  // without asking the runs.
  EXPECT_EQ(runs_->calls, 0);
  EXPECT_TRUE(m_->CloseReader("srv", "k1", "tv"));
}

TEST_F(EngineTest, RestartAdoptsWhatItCanUse) {
  Start();
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen())));
  m_->Close();
  m_.reset();

  std::string cache = base::path::Join({dir_, kCacheFolder});
  std::string k1 = SessionDir("srv", "k1");
  // Folder numbers are zero-padded, so sorting by name puts run-010 after run-003. Both hold
  // segment 2, which shows which folder wins, and 10 is the number the next run must count on
  // from.
  stdfs::create_directories(k1 + "/v/run-003");
  stdfs::create_directories(k1 + "/v/run-010");
  std::ofstream(k1 + "/v/run-003/seg2.m4s") << "old";
  std::ofstream(k1 + "/v/run-010/seg2.m4s") << "new";
  std::ofstream(k1 + "/v/run-010/seg3.m4s");  // empty: still being written
  std::ofstream(k1 + "/v/init.mp4") << "init";

  auto unusable = [&](std::string key, std::string open_json) {
    std::string d = SessionDir("srv", key);
    stdfs::create_directories(d);
    if (!open_json.empty()) std::ofstream(d + "/open.json") << open_json;
    return d;
  };
  session::Open live;
  live.kind = "live";
  live.key = "k5";
  live.live = session::Live{"5.1", {{720, "3M", "4M", "6M"}}};
  live.tuners = {"http://10.0.0.9"};
  // Four folders that cannot be adopted: no open.json, one that does not parse, one whose key
  // differs from the folder's name, and one of another kind. The two stray entries are listed here
  // as paths and created just below.
  std::vector<std::string> gone = {
      unusable("k2", ""),
      unusable("k3", "{not json"),
      unusable("k4", session::EncodeJSON(VodOpen("other"))),
      unusable("k5", session::EncodeJSON(live)),
      cache + "/.hidden",
      cache + "/stray.txt",
  };
  stdfs::create_directories(cache + "/.hidden");
  std::ofstream(cache + "/stray.txt") << "x";
  std::ofstream(dir_ + "/beside-the-cache.txt") << "kept";

  Start();
  EXPECT_EQ(log_.With("adopted cached sessions"), std::vector<std::string>{"1"});
  // One line for each of the four session folders; the hidden folder and the stray file are
  // removed without this message.
  EXPECT_EQ(log_.With("removing unusable session directory").size(), 4u);
  for (const std::string& d : gone) EXPECT_FALSE(stdfs::exists(d)) << d;
  EXPECT_TRUE(stdfs::exists(k1 + "/open.json"));
  EXPECT_TRUE(stdfs::exists(base::path::Join({cache, kCacheMarker})));
  EXPECT_TRUE(stdfs::exists(dir_ + "/beside-the-cache.txt"));

  // Adopted, but not placed until its client prepares it again.
  auto seg = m_->Segment(base::Context::Background(), "srv", "k1", "v", 2, "tv");
  ASSERT_FALSE(seg);
  EXPECT_EQ(session::StatusCode(seg.error()), 421);

  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen())));
  auto init = m_->Init(base::Context::Background(), "srv", "k1", "v", "tv");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(*init, k1 + "/v/init.mp4");
  seg = m_->Segment(base::Context::Background(), "srv", "k1", "v", 2, "tv");
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, k1 + "/v/run-010/seg2.m4s");  // from the cache, the newest folder
  EXPECT_EQ(runs_->calls, 0);
  // Segment 3 exists only as an empty file, so the cache cannot answer and the runs are asked. The
  // new folder is run-011, which shows that adoption read the highest run number from disk.
  seg = m_->Segment(base::Context::Background(), "srv", "k1", "v", 3, "tv");
  ASSERT_TRUE(seg) << seg.error().Message();
  EXPECT_EQ(*seg, k1 + "/v/run-011/seg3.m4s");
}

TEST_F(EngineTest, CloseWaitsForWarmUpsAndKeepsTheCache) {
  Start();
  runs_->block = true;
  session::Open o = VodOpen("k1", {VideoTrack(), AudioTrack()});
  o.reader = "tv";
  o.start_s = 13;
  ASSERT_TRUE(m_->Prepare("srv", Placed(o)));
  // One warm-up for each of the two tracks. Closing before both are inside could cancel one that
  // had not started, and the count below would fall short.
  ASSERT_TRUE(Eventually([&] { return runs_->started == 2; }));
  m_->Close();
  // Read at once, without polling: both calls take 300 ms more after cancellation, so the count is
  // 2 only if Close waited for them.
  EXPECT_EQ(runs_->ended, 2);
  EXPECT_TRUE(stdfs::exists(SessionDir("srv", "k1") + "/open.json"));
  EXPECT_TRUE(stdfs::is_directory(SessionDir("srv", "k1") + "/v"));
}

TEST_F(EngineTest, WarmUpAsksForTheReadersSegment) {
  Start();
  session::Open o = VodOpen();
  o.reader = "tv";
  o.start_s = 13;  // segment 2
  ASSERT_TRUE(m_->Prepare("srv", Placed(o)));
  // Position 13 lies between the boundaries 12 and 18, hence index 2. Waiting for this file before
  // moving the reader also settles the run numbers, so the next run is sure to be run-002.
  std::string want = SessionDir("srv", "k1") + "/v/run-001/seg2.m4s";
  EXPECT_TRUE(Eventually([&] { return stdfs::exists(want); }));
  ASSERT_TRUE(m_->MoveReader("srv", "k1", "tv", 100));  // past the last boundary: segment 3
  EXPECT_TRUE(
      Eventually([&] { return stdfs::exists(SessionDir("srv", "k1") + "/v/run-002/seg3.m4s"); }));
}

TEST_F(EngineTest, TheCacheFolderMustBeOurs) {
  std::string cache = base::path::Join({dir_, kCacheFolder});
  stdfs::create_directories(cache);
  // A file in a cache folder without the marker means that the folder may be someone else's. The
  // manager must refuse to start and leave the file alone, not clear it as a stray.
  std::ofstream(cache + "/family-photo.jpg") << "x";
  auto m = Manager::New(Cfg());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("session directory: ")) << m.error().Message();
  EXPECT_TRUE(stdfs::exists(cache + "/family-photo.jpg"));

  for (std::string sys : {"/", "/etc", "/usr/", "/tmp"}) {
    Config c = Cfg();
    c.dir = sys;
    auto refused = Manager::New(c);
    ASSERT_FALSE(refused) << sys;
    EXPECT_EQ(refused.error().Message(),
              "session directory: refusing the system folder " + base::path::Clean(sys));
  }
}

TEST(SegmentAt, Table) {
  const std::vector<double> b = {0, 6, 12, 18};
  struct Case {
    double pos;
    int64_t want;
  };
  // A boundary belongs to the segment it starts: 5.99 gives 0 and 6 gives 1. Positions outside the
  // range are clamped, so -3 gives 0 and 1000 gives the last index, 3.
  for (Case c : {Case{0, 0}, Case{-3, 0}, Case{5.99, 0}, Case{6, 1}, Case{13, 2}, Case{18, 3},
                 Case{1000, 3}}) {
    EXPECT_EQ(SegmentAt(b, c.pos), c.want) << c.pos;
  }
}

// The test changes environment variables, which the whole process shares, so the old values are
// saved and put back. An optional keeps unset apart from empty.
class SessionDirTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = (stdfs::temp_directory_path() / ("sessiondir-" + std::to_string(::getpid()))).string();
    stdfs::create_directories(root_);
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    const char* t = std::getenv("TMPDIR");
    // Copied into strings because a later setenv may invalidate the pointer that getenv returned.
    xdg_ = x ? std::optional<std::string>(x) : std::nullopt;
    tmp_ = t ? std::optional<std::string>(t) : std::nullopt;
  }
  void TearDown() override {
    auto restore = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    restore("XDG_RUNTIME_DIR", xdg_);
    restore("TMPDIR", tmp_);
    stdfs::remove_all(root_);
  }
  std::string root_;
  std::optional<std::string> xdg_, tmp_;
};

TEST_F(SessionDirTest, Choice) {
  EXPECT_EQ(*engine::SessionDir("/srv/sessions", "/work"), "/srv/sessions");
  EXPECT_EQ(*engine::SessionDir("", "/work"), "/work/sessions");

  std::string runtime = root_ + "/runtime";
  stdfs::create_directories(runtime);
  // A newly made folder usually lets others in through the umask, so it is narrowed to the owner
  // explicitly; the runtime folder is used only while it is private.
  stdfs::permissions(runtime, stdfs::perms::owner_all);
  std::string tmp = root_ + "/tmp";
  stdfs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);

  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto dir = engine::SessionDir("", "");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, runtime + "/salverin-sessions");
  EXPECT_EQ(base::fs::Stat(*dir)->mode, 0700u);

  // A runtime folder others may enter is not used; the fallback is fresh and private.
  stdfs::permissions(runtime, stdfs::perms::owner_all | stdfs::perms::group_read |
                                  stdfs::perms::group_exec | stdfs::perms::others_read |
                                  stdfs::perms::others_exec);
  dir = engine::SessionDir("", "");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->starts_with(tmp + "/salverin-sessions-")) << *dir;
  EXPECT_EQ(base::fs::Stat(*dir)->mode, 0700u);
  // A second call makes another folder, so a caller must ask once and keep the answer: a cache in
  // this fallback would not be found by asking again.
  auto second = engine::SessionDir("", "");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *dir);
}

// ---- tuners, status, report and housekeeping ----

TEST_F(EngineTest, SetTunersKeepsEachNormalisedAddressOnceInOrder) {
  Start();
  // Five entries leave two tuners. The first and fourth are the same address once normalised, the
  // empty one and the sentence do not normalise, and the bare form counts as a full address.
  m_->SetTuners({"10.0.0.9", "", "http://10.0.0.10", "http://10.0.0.9/", "not a tuner at all"});
  EXPECT_EQ(m_->Tuners(), (std::vector<std::string>{*session::TunerURL("10.0.0.9"),
                                                    *session::TunerURL("10.0.0.10")}));
  m_->SetTuners({});
  EXPECT_TRUE(m_->Tuners().empty());
}

TEST_F(EngineTest, AnIdleWorkerReportsTheKindsAndNothingElse) {
  Start();
  session::Report r;
  m_->Report(r);
  EXPECT_EQ(r.kinds, (std::vector<std::string>{"vod", "file", "live", "record"}));
  EXPECT_TRUE(r.cached.empty());
  EXPECT_EQ(r.running + r.readers + r.recordings + r.hardware_transcodes + r.software_transcodes,
            0);
  EXPECT_EQ(r.cache_bytes, 0);
  EXPECT_TRUE(m_->Status().sessions.empty());
  EXPECT_EQ(m_->Viewers(), 0);
}

TEST_F(EngineTest, StatusViewersAndReportCoverEverySession) {
  Start();
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen("k1"))));
  ASSERT_TRUE(m_->Prepare("other", Placed(VodOpen("k1"), "other")));
  session::Open file;
  file.kind = "file";
  file.key = "k2";
  file.file = session::File{"/media/film.mkv"};
  ASSERT_TRUE(m_->Prepare("srv", Placed(file)));

  // One instant is used for every time set below, so the expected last accesses can be compared
  // exactly.
  const base::Time now = base::Now();
  auto mine = m_->Session("srv", "k1");
  auto theirs = m_->Session("other", "k1");
  auto f = m_->FileSessionOf("srv", "k2");
  ASSERT_TRUE(mine && theirs && f);
  {
    std::lock_guard lock(mine->mu);
    // Ages of 3, 1 and 2 minutes match neither the order of opening nor the grouping by kind, so
    // only a sort across all sessions gives the expected list.
    mine->last_access = now - 3min;
    mine->readers = {{"tv", now - 5s}, {"phone", now - 16s}};  // the phone no longer watches
  }
  {
    std::lock_guard lock(theirs->mu);
    theirs->last_access = now - 1min;
  }
  {
    std::lock_guard lock(f->mu);
    f->last_access = now - 2min;
    f->readers = {{"pc", now - 5s}};
  }

  session::Status st = m_->Status();
  ASSERT_EQ(st.sessions.size(), 3u);
  EXPECT_EQ(st.sessions[0],
            (session::SessionStatus{
                .key = "k1", .kind = "vod", .readers = 0, .last_access = now - 1min}));
  EXPECT_EQ(st.sessions[1],
            (session::SessionStatus{
                .key = "k2", .kind = "file", .readers = 1, .last_access = now - 2min}));
  EXPECT_EQ(st.sessions[2],
            (session::SessionStatus{
                .key = "k1", .kind = "vod", .readers = 2, .last_access = now - 3min}));
  EXPECT_TRUE(st.recordings.empty());
  // The phone, last served 16 s ago, is just outside the 15 s window, so tv and pc make 2 viewers.
  // The report below counts listed readers whatever their age, which gives 3.
  EXPECT_EQ(m_->Viewers(), 2);

  // Keys, not sessions: the two clients' "k1" is listed once.
  session::Report r;
  m_->Report(r);
  EXPECT_EQ(r.cached, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(r.readers, 3);
  EXPECT_EQ(r.running, 0);
}

TEST_F(EngineTest, SweepClosesIdleReadersAndStopsIdleRuns) {
  Start();
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen("k1"))));
  auto s = m_->Session("srv", "k1");
  const base::Time now = base::Now();
  {
    // The lock is confined to this block because the sweep takes it too; holding it across the
    // call would deadlock.
    std::lock_guard lock(s->mu);
    // The two ages lie on either side of the 10 minute limit for idle readers.
    s->readers = {{"tv", now - 9min}, {"old", now - 11min}};
    s->starts = {{"tv", 10}, {"old", 20}};
  }
  runs_->idle = 2;
  m_->Sweep(now);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->readers.size(), 1u);
    EXPECT_TRUE(s->readers.contains("tv"));
    EXPECT_FALSE(s->starts.contains("old"));
  }
  {
    std::lock_guard lock(runs_->closed_mu);
    EXPECT_EQ(runs_->closed, std::vector<std::string>{"old"});
  }
  // The configuration leaves process_idle unset, so this is the default of 2 minutes counted back
  // from the time given to Sweep.
  EXPECT_EQ(runs_->idle_cutoff, now - 2min);
  EXPECT_EQ(log_.With("session runs stopped while idle").size(), 1u);
  EXPECT_EQ(m_->Session("srv", "k1"), s);  // the session itself stays

  m_->Sweep(now);  // nothing idle: nothing logged
  EXPECT_EQ(log_.With("session runs stopped while idle").size(), 1u);
}

TEST_F(EngineTest, SweepExpiresUnusedSessionsAndEvictsOldestOverBudget) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    int64_t keep_bytes;
    std::vector<int> idle_min;  // sessions k0, k1, ...
    std::vector<std::string> survivors;
  };
  // Each session holds about 1 MiB. With a budget of 2.5 MiB, three sessions are over it, and
  // dropping k1, idle for 20 minutes, brings them within, so k0 stays. With 0.5 MiB, k0 goes too,
  // but k2, idle for 14 minutes, is under the 15 minute limit and stays although the budget is
  // still exceeded. In the first case 0 selects the default budget, and 61 minutes is past the
  // default hour.
  const std::vector<Case> cases = {
      {"unused past keep goes however small the caches", 0, {61, 59}, {"k1"}},
      {"over budget evicts oldest first until within", 5 * kMiB / 2, {16, 20, 14}, {"k0", "k2"}},
      {"over budget evicts every idle one if need be", kMiB / 2, {16, 20, 14}, {"k2"}},
      {"used within evict_after stays over budget", 1, {14, 10}, {"k0", "k1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is fixed when a manager is made, so each case needs a new one, on an empty folder
    // so that it adopts nothing from the case before.
    stdfs::remove_all(dir_);
    Config cfg = Cfg();
    cfg.keep_bytes = c.keep_bytes;
    auto made = Manager::New(std::move(cfg));
    ASSERT_TRUE(made) << made.error().Message();
    m_ = std::move(*made);

    const base::Time now = base::Now();
    for (size_t i = 0; i < c.idle_min.size(); i++) {
      std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen(key))));
      std::ofstream(SessionDir("srv", key) + "/v/pad") << std::string(kMiB, 'x');
      auto s = m_->Session("srv", key);
      std::lock_guard lock(s->mu);
      // Set after Prepare, which would otherwise count as a recent use. The guard ends with each
      // pass of the loop, so no session is locked when the sweep starts.
      s->last_access = now - std::chrono::minutes(c.idle_min[i]);
    }
    m_->Sweep(now);

    std::vector<std::string> left;
    for (size_t i = 0; i < c.idle_min.size(); i++) {
      std::string key = "k" + std::to_string(i);
      if (m_->Session("srv", key)) {
        left.push_back(key);
      } else {
        EXPECT_TRUE(Eventually([&] { return !stdfs::exists(SessionDir("srv", key)); })) << key;
      }
    }
    EXPECT_EQ(left, c.survivors);
    // What the sweep left is measured: each survivor's pad and a little more.
    const int64_t n = static_cast<int64_t>(c.survivors.size());
    EXPECT_GE(m_->CacheBytes(), n * kMiB);
    // Allows 64 KiB a session beyond the pad for open.json and the like, far less than another
    // pad, so a removed session still being counted would show.
    EXPECT_LT(m_->CacheBytes(), n * (kMiB + 64 * 1024));
    for (const std::string& key : c.survivors) {
      auto s = m_->Session("srv", key);
      std::lock_guard lock(s->mu);
      EXPECT_GE(s->bytes, kMiB) << key;
    }
    m_->Close();
    m_.reset();
  }
}

TEST_F(EngineTest, JanitorSweepsAtOnceAndClosesTheEngineWhenCancelled) {
  Start();
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen("old"))));
  ASSERT_TRUE(m_->Prepare("srv", Placed(VodOpen("new"))));
  {
    auto s = m_->Session("srv", "old");
    std::lock_guard lock(s->mu);
    s->last_access = base::Now() - 2h;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread janitor([this, ctx = ctx] { m_->Janitor(ctx); });
  // Sweeps are 30 s apart and this gives up after 20 s, so it passes only if the janitor sweeps at
  // once.
  EXPECT_TRUE(Eventually([&] { return m_->Session("srv", "old") == nullptr; }));
  EXPECT_EQ(runs_->dropped, 1);  // the removed session's runs
  cancel();
  // After the join the janitor has returned, and with it the closing of the engine, so the count
  // can be compared without polling.
  janitor.join();
  EXPECT_EQ(runs_->dropped, 2);  // closing stopped the other's
}

}  // namespace
}  // namespace salverin::media::engine

/*
 * Runs the letterbox resolver against a test store, with a fake worker route, a fake farm and a
 * clock that the tests move by hand. Each test adds file rows, builds a Resolver on the fixture's
 * hub and mostly compares request counts, which tell a stored answer from a new detection. The
 * hold switches of the two fakes stop a detection halfway, so that a caller or the whole run can
 * be cancelled meanwhile. The last test has a real worker look for the bars in a video that ffmpeg
 * makes.
 */
#include "kavrin/services/letterbox/letterbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/env.h"
#include "base/process.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"

namespace kavrin::letterbox {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// A clock the test moves.
struct FakeClock {
  std::mutex mu;
  base::Time t = base::Time{} + std::chrono::hours(1000);
  base::NowFunc Func() {
    // The function keeps a pointer to the clock, so the clock must outlive the resolver that uses
    // it.
    return [this] {
      std::lock_guard lock(mu);
      return t;
    };
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

// The farm stand-in: answers from its fields and counts the calls.
class FakeRemote : public Remote {
 public:
  base::Result<RemoteCrop> DetectCrop(const base::Context& ctx, const store::MediaFile&) override {
    // Counted before the branches below, so held and failed checks count as attempts too.
    ++calls;
    if (hold) {
      // A farm check that takes its time: it ends only with its context.
      entered.TrySend(true);
      (void)ctx.Sleep(std::chrono::hours(1));
      // Written on the asking thread. The test reads it only after joining that thread, so it
      // needs no lock.
      ended = ctx.Err() ? ctx.Err()->Message() : "";
      return std::unexpected(*ctx.Err());
    }
    if (fail) return std::unexpected(base::Errorf("farm unreachable"));
    return answer;
  }
  bool LinkedFile(const base::Context&, const store::MediaFile&) override { return linked; }

  std::atomic<int> calls{0};
  bool fail = false;
  bool linked = true;
  bool hold = false;
  base::Chan<bool> entered{1};
  std::string ended;  // how a held check's context ended
  RemoteCrop answer;
};

// A worker stand-in's /crop: counts the requests, optionally holds them until released, and
// answers with the given body and status.
struct CropRoute {
  std::atomic<int> calls{0};
  // Describes a 1280x720 frame with equal bars: 93 rows above, 534 of picture and 93 below make
  // 720.
  std::string body = R"({"crop":{"w":1280,"h":534,"x":0,"y":93}})";
  int status = 200;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::string last_query;

  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path != "/crop") return http::NotFound(w, r);
      {
        std::unique_lock lock(mu);
        // Counted and announced before the hold, so WaitCalls returns while the request is still
        // being held, and a test then knows that the detection is under way.
        ++calls;
        last_query = r.url.raw_query;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
      // The status and body are read without the lock, so tests change them only between calls to
      // the resolver.
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock lock(mu);
    // Gives up after 15 s, so a request that never comes can't block here for good; the count
    // check of the test then shows it.
    cv.wait_for(lock, 15s, [&] { return calls >= n; });
  }
};

media::Stream Video(int w, int h) {
  media::Stream s;
  s.index = 0;
  s.kind = "video";
  s.codec = "h264";
  s.width = w;
  s.height = h;
  return s;
}

class ResolverTest : public store::testing::EngineTest, protected worker::testing::FleetWorker {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the fixture would go on to use a pool that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    OpenFleet();
  }
  void TearDown() override {
    // Lets go of a request that is still held, for example after a failed assertion, before the
    // fleet is closed.
    route_.Release();
    CloseFleetWorker();
  }

  Repos MakeRepos() { return Repos{store_->files, store_->media_records}; }

  // A file row; with a media description of the streams unless probe is false.
  std::string AddFile(const std::string& rel, std::vector<media::Stream> streams,
                      bool probe = true) {
    store::FileUpsert f;
    // The key is also how the row's id is found below, so files within one test need different
    // names.
    f.file_key = "L:" + rel;
    f.library_id = "L";
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "/media/Films/" + rel;
    f.size_bytes = 100;
    f.kind = "movie";
    EXPECT_TRUE(store_->files.UpsertFile(Ctx(), f));
    std::string id;
    EXPECT_TRUE(
        GetPool()
            .QueryRow(Ctx(), "select id::text from media_files where file_key = $1", {f.file_key})
            ->Scan({&id}));
    if (probe) {
      media::Info info;
      // This duration shows up again in the worker's query as d=60.000.
      info.duration_s = 60;
      info.streams = std::move(streams);
      EXPECT_TRUE(store_->files.SetProbe(Ctx(), id, info));
    }
    return id;
  }

  // Called by the tests themselves and not by SetUp, since some of them need a fleet without a
  // worker.
  void AddWorker() { ASSERT_NE(fleet_->Add("w1", route_.Handler()), nullptr); }

  // Reads the store directly, past the resolver, to show what was written and not just what was
  // returned.
  store::FileCropState Stored(const std::string& id) {
    auto s = store_->media_records.FileCrop(Ctx(), id);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : store::FileCropState{};
  }

  std::unique_ptr<store::testing::Repos> store_;
  CropRoute route_;
};

TEST_P(ResolverTest, WorkerDetectsOnceAndStores) {
  AddWorker();
  std::string id = AddFile("a.mkv", {Video(1280, 720)});
  Resolver r(MakeRepos(), fleet_->SharedHub());
  auto got = r.For(Ctx(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Rect{1280, 534, 0, 93}));
  // The whole query is compared: duration with three decimals, frame height and width from the
  // video stream, and the escaped server path.
  EXPECT_EQ(route_.last_query, "d=60.000&h=720&path=%2Fmedia%2FFilms%2Fa.mkv&w=1280");
  auto stored = Stored(id);
  EXPECT_TRUE(stored.decided);
  EXPECT_EQ(stored.crop, (store::Crop{1280, 534, 0, 93}));
  int64_t version = 0;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select crop_version from media_files where id = $1", {id})
                  ->Scan({&version}));
  // Version 3 is what the store writes with a crop here. KnownAnswers relies on a row with version
  // 2 counting as undecided.
  EXPECT_EQ(version, 3);
  EXPECT_EQ(r.For(Ctx(), id), got);
  EXPECT_EQ(route_.calls, 1);
}

TEST_P(ResolverTest, KnownAnswers) {
  AddWorker();
  Resolver r(MakeRepos(), fleet_->SharedHub());
  // The whole-frame answer is known: no crop and no request.
  std::string whole = AddFile("whole.mkv", {Video(1920, 1080)});
  // Storing no crop marks the file as decided, unlike a new row, which has no answer yet.
  ASSERT_TRUE(store_->media_records.SetFileCrop(Ctx(), whole, std::nullopt));
  EXPECT_EQ(r.For(Ctx(), whole), std::nullopt);
  EXPECT_EQ(route_.calls, 0);
  // A crop of an older detection is detected again.
  std::string old = AddFile("old.mkv", {Video(1280, 720)});
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update media_files set crop = $2, crop_version = 2 where id = $1",
                             {old, db::Json{R"({"w":10,"h":10,"x":0,"y":0})"}}));
  EXPECT_EQ(r.For(Ctx(), old), (Rect{1280, 534, 0, 93}));
  EXPECT_EQ(route_.calls, 1);
  // A worker that finds no bars: the whole-frame answer is stored and never asked again.
  route_.body = R"({"crop":null})";
  std::string clean = AddFile("clean.mkv", {Video(1280, 720)});
  EXPECT_EQ(r.For(Ctx(), clean), std::nullopt);
  EXPECT_TRUE(Stored(clean).decided);
  EXPECT_EQ(r.For(Ctx(), clean), std::nullopt);
  // One request for old.mkv and one for clean.mkv; the repeated call for clean.mkv added none.
  EXPECT_EQ(route_.calls, 2);
}

TEST_P(ResolverTest, NothingToDetect) {
  AddWorker();
  Resolver r(MakeRepos(), fleet_->SharedHub());
  struct Case {
    std::string name;
    std::string id;
  } cases[] = {
      {"empty id", ""},
      {"unknown file", "00000000-0000-0000-0000-000000000000"},
      {"not a file id", "nope"},
      {"no probe", AddFile("noprobe.mkv", {}, false)},
      {"no video stream", AddFile("audio.mka", {media::Stream{.kind = "audio"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.For(Ctx(), c.id), std::nullopt) << c.name;
    // Only the rows made by AddFile are read back, since Stored expects its lookup to succeed.
    if (!c.id.empty() && c.id != "nope" && !c.id.starts_with("0000")) {
      EXPECT_FALSE(Stored(c.id).decided) << c.name;
    }
  }
  EXPECT_EQ(route_.calls, 0);
}

TEST_P(ResolverTest, LocalFailuresSetNoMark) {
  std::string id = AddFile("a.mkv", {Video(1280, 720)});
  Resolver r(MakeRepos(), fleet_->SharedHub());
  // No worker connected.
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  AddWorker();
  route_.status = 500;
  route_.body = R"({"error":"ffmpeg failed"})";
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  EXPECT_FALSE(Stored(id).decided);
  // The next call asks again at once.
  route_.status = 200;
  route_.body = R"({"crop":{"w":1280,"h":534,"x":0,"y":93}})";
  EXPECT_EQ(r.For(Ctx(), id), (Rect{1280, 534, 0, 93}));
  // The failed and the answered request make two; the first call found no worker to send one to.
  EXPECT_EQ(route_.calls, 2);
}

TEST_P(ResolverTest, ConcurrentCallersShareOneDetection) {
  AddWorker();
  std::string id = AddFile("a.mkv", {Video(1280, 720)});
  Resolver r(MakeRepos(), fleet_->SharedHub());
  route_.hold = true;
  auto [first_ctx, cancel_first] = base::WithCancel(Ctx());
  std::optional<Rect> a, b;
  std::thread t1([&, ctx = first_ctx] { a = r.For(ctx, id); });
  // The first caller's request must be at the worker before the second thread starts. That makes
  // the first one the leader and lets the cancellation hit a running detection.
  route_.WaitCalls(1);
  std::thread t2([&] { b = r.For(Ctx(), id); });
  // The first caller gives up; its detection goes on.
  cancel_first();
  // Gives the second caller time to join the flight. If it came later it would read the stored
  // crop, and the checks below would hold all the same.
  std::this_thread::sleep_for(50ms);
  route_.Release();
  t1.join();
  t2.join();
  EXPECT_EQ(route_.calls, 1);
  // The first caller's context ended long before the answer came, yet it still gets the rectangle,
  // because the detection doesn't hang on that context.
  EXPECT_EQ(a, (Rect{1280, 534, 0, 93}));
  EXPECT_EQ(b, a);
  EXPECT_EQ(Stored(id).crop, (store::Crop{1280, 534, 0, 93}));
}

TEST_P(ResolverTest, FarmRetryMarks) {
  AddWorker();
  FakeClock clock;
  auto remote = std::make_shared<FakeRemote>();
  std::string id = AddFile("a.mkv", {Video(1280, 720)});
  Resolver r(MakeRepos(), fleet_->SharedHub(), remote, clock.Func());

  // A farm error: nothing for 300 s, then a new attempt.
  remote->fail = true;
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  EXPECT_EQ(remote->calls, 1);
  // One second short of the 300 s wait, so the mark must still hold back the farm.
  clock.Advance(299s);
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  EXPECT_EQ(remote->calls, 1);
  clock.Advance(1s);
  // The farm could not tell: nothing stored, nothing for 6 hours.
  remote->fail = false;
  remote->answer = RemoteCrop{.crop = std::nullopt, .detected = false};
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  EXPECT_EQ(remote->calls, 2);
  EXPECT_FALSE(Stored(id).decided);
  // Again one second short, this time of the 6 hours that follow an undecided check. The next
  // second reaches the bound, and the bound itself already allows a new attempt.
  clock.Advance(6h - 1s);
  EXPECT_EQ(r.For(Ctx(), id), std::nullopt);
  EXPECT_EQ(remote->calls, 2);
  clock.Advance(1s);
  // Then the farm's crop is stored and served from the store.
  remote->answer = RemoteCrop{.crop = store::Crop{1920, 800, 0, 140}, .detected = true};
  EXPECT_EQ(r.For(Ctx(), id), (Rect{1920, 800, 0, 140}));
  EXPECT_EQ(r.For(Ctx(), id), (Rect{1920, 800, 0, 140}));
  // Failed, undecided and found make three calls; the repeated request was answered from the
  // store.
  EXPECT_EQ(remote->calls, 3);
  EXPECT_EQ(Stored(id).crop, (store::Crop{1920, 800, 0, 140}));
  // The farm is never the one asked about files it does not know.
  remote->linked = false;
  std::string local = AddFile("b.mkv", {Video(1280, 720)});
  EXPECT_EQ(r.For(Ctx(), local), (Rect{1280, 534, 0, 93}));
  EXPECT_EQ(remote->calls, 3);
  // The single worker request is for b.mkv. The worker was connected all along, yet the farm's
  // failures for a.mkv never sent that file to it.
  EXPECT_EQ(route_.calls, 1);
}

// A detection outlives the request that asked for it but not the server's run: a stop never
// waits for one.
TEST_P(ResolverTest, ADetectionEndsWithTheRun) {
  auto remote = std::make_shared<FakeRemote>();
  remote->hold = true;
  std::string id = AddFile("a.mkv", {Video(1920, 1080)});
  auto [life, stop] = base::WithCancel(base::Context::Background());
  Resolver r(MakeRepos(), fleet_->SharedHub(), remote, nullptr, life);
  auto [request, hang_up] = base::WithCancel(Ctx());
  // Starts as a rectangle, so the empty result below shows that For returned and assigned one.
  std::optional<Rect> got = Rect{1, 1, 0, 0};
  std::thread asker([&, request = request] { got = r.For(request, id); });
  // The signal comes from inside the farm check, so the two cancellations that follow meet a
  // detection already under way.
  ASSERT_TRUE(remote->entered.Recv(Ctx()));
  hang_up();
  stop();
  asker.join();
  EXPECT_EQ(got, std::nullopt);
  // Cancellation and not a passed deadline: the end came from life and not from the 180 s limit on
  // a detection.
  EXPECT_EQ(remote->ended, "context canceled");
  EXPECT_FALSE(Stored(id).decided);
}

TEST_P(ResolverTest, RealWorker) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
  ASSERT_NO_FATAL_FAILURE(OpenWorkerFolder("letterbox-test"));
  std::string root = root_.string();
  fs::create_directories(root + "/media/Films");
  // The picture is 1280x534 and is padded to 720 rows from row 93 on, so the worker should find
  // about {1280, 534, 0, 93}.
  auto made = base::Run(
      Ctx(), base::Command{.program = "ffmpeg",
                           .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x534:rate=10:duration=8", "-vf",
                                    "pad=1280:720:0:93", "-c:v", "libx264", "-preset", "ultrafast",
                                    root + "/media/Films/wide.mkv"}});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : made.error().Message());
  config::Worker c = WorkerConfig();
  c.name = "local";
  base::MapEnv env{{"TESSERACT_BIN", "/nonexistent"}};
  ASSERT_NO_FATAL_FAILURE(StartWorker(c, {.env = &env}));

  std::string id = AddFile("wide.mkv", {Video(1280, 720)});
  // AddFile described the file as 60 s long, but it runs for 8 s. The duration goes to the worker
  // with the request, so the description is replaced by one that fits.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update media_files set probe = $2 where id = $1",
                     {id, db::Json{R"({"duration_s":8,"streams":[{"index":0,"kind":"video",)"
                                   R"("codec":"h264","width":1280,"height":720}]})"}}));
  Resolver r(MakeRepos(), fleet_->SharedHub());
  auto got = r.For(Ctx(), id);
  ASSERT_TRUE(got);
  // Detection on encoded video may land a few pixels off, hence the tolerances; the stored crop
  // below must still equal the returned one exactly.
  EXPECT_NEAR(got->w, 1280, 16);
  EXPECT_NEAR(got->h, 534, 8);
  EXPECT_NEAR(got->y, 93, 4);
  EXPECT_EQ(Stored(id).crop, (store::Crop{static_cast<int>(got->w), static_cast<int>(got->h),
                                          static_cast<int>(got->x), static_cast<int>(got->y)}));
}

KAVRIN_STORE_ENGINES(ResolverTest);

}  // namespace
}  // namespace kavrin::letterbox

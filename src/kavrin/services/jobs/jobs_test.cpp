/*
 * Exercises the job service over a real store, with fakes standing in for the subtitle service,
 * the guide and the farm. JobsTest supplies the pool, the settings and FakeSubtitles, and its
 * tests either call single steps such as Plan, Dispatch and CheckStalls directly or let Loop run
 * the service on a thread of its own. Results are then read back from three places: job rows in
 * the store, captured log lines and what the fakes recorded. OCRTest extends the fixture with an
 * output folder on disk and OCRFarm, for picture subtitles that go out as farm tasks and are
 * collected later. Tests that run the loop must stop it before the objects its runners use go out
 * of scope.
 */
#include "kavrin/services/jobs/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "kavrin/services/jobs/testing.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "media/catalogue/store.h"

namespace kavrin::jobs {
namespace {

using namespace std::chrono_literals;
namespace ft = farmclient::testing;
using testing::FakeFarm;

// Every log line written while it lives.
class LogLines {
 public:
  // The sink holds this object's address and may be called from the service's threads while the
  // test counts, hence the lock on both sides.
  LogLines() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      // Copies the text, because a string_view does not own what it points to.
      lines_.emplace_back(line);
    });
  }
  // Takes the sink out again before the members go, so that a later log line does not reach a
  // destroyed object.
  ~LogLines() { base::log::SetSink({}); }
  // Both texts must occur in the same line. The default empty b is found in any line, so a call
  // with one argument counts on a alone.
  int Count(std::string_view a, std::string_view b = "") {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& line : lines_) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A subtitle service offering `offered` tracks in every library it is not told to skip.
class FakeSubtitles : public Subtitles {
 public:
  // Walks the libraries in order and stops adding once out holds limit entries, counted over all
  // libraries. With 30 offered, a limit of 100 and four libraries it would add 30, 30, 30 and 10.
  base::Status Candidates(const base::Context&, const std::set<std::string>& excluded,
                          int64_t limit, std::vector<store::JobCandidate>* out) override {
    std::lock_guard l(mu_);
    // Recorded before anything is offered, so a test can tell how often the service asked and for
    // how much even when no library is set.
    limits.push_back(limit);
    for (const std::string& lib : libraries) {
      if (excluded.contains(lib)) continue;
      for (int i = 0; i < offered && (overshoot || static_cast<int64_t>(out->size()) < limit);
           ++i) {
        out->push_back({lib + "-f" + std::to_string(i) + ":2", lib, "track"});
      }
    }
    return base::Ok();
  }
  std::string Waiting() override { return ""; }
  // Runs on the service's runner threads without taking the lock, so a test must set extract
  // before it starts the loop.
  base::Status Extract(const base::Context& ctx, std::string_view target,
                       const ProgressFunc& report) override {
    return extract ? extract(ctx, target, report) : base::Ok();
  }

  // The job step; null: every extraction succeeds at once.
  std::function<base::Status(const base::Context&, std::string_view, const ProgressFunc&)> extract;
  // Empty by default, so a test that does not fill it gets no candidates from planning.
  std::vector<std::string> libraries;
  int offered = 30;
  bool overshoot = false;  // offers every track, whatever the limit
  // One entry per call of Candidates, in call order.
  std::vector<int64_t> limits;

 private:
  std::mutex mu_;
};

// Fixture of the tests that need a store. It runs once per store engine through the instantiation
// at the end, and its helpers write through the store directly so that a test can build a state
// the service did not make itself.
class JobsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a failed assertion in the base SetUp only leaves that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The settings service keeps a raw pointer to this store, so the store is created first and,
    // as the member declared earlier, destroyed last.
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    subs_ = std::make_shared<FakeSubtitles>();
  }

  // Each call gives a service with fresh in-memory state (pending kicks, cached pairs, reserved
  // weights) over the same pool, settings and subtitle fake. Two services in one test therefore
  // share only what is stored or held by those objects.
  std::unique_ptr<Service> NewService(Options opts = {}) {
    return std::make_unique<Service>(&GetPool(), settings_.get(), subs_, std::move(opts));
  }

  // Creates the library and, when linked, ties it to the farm library "farm-<name>". The row
  // returned is then the one from after the link, so the caller sees the linked state. OCRTest
  // relies on this naming when it registers "farm-films".
  store::Library Library(const std::string& name, bool linked = false) {
    store::Libraries libs(&GetPool());
    auto lib = libs.CreateLibrary(Ctx(), name, "movies", "/media/" + name, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    if (linked) {
      auto l = libs.SetLibraryLink(Ctx(), lib->id, "farm-" + name, "/mnt/" + name, false);
      EXPECT_TRUE(l) << l.error().Message();
      return *l;
    }
    return *lib;
  }

  // Queues n subtitle jobs of the library.
  void Queue(const std::string& kind, const std::string& resource, const std::string& lib, int n,
             const std::string& prefix = "q") {
    // Targets are the prefix and a running number: q0, q1 and so on. Tests that queue several
    // kinds or rounds pass their own prefix to keep the targets apart.
    std::vector<store::JobCandidate> c;
    for (int i = 0; i < n; ++i) c.push_back({prefix + std::to_string(i), lib, "t"});
    store::Jobs jobs(&GetPool());
    // A failed ASSERT in a helper ends the helper, not the test that called it.
    ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), kind, resource, false, c));
  }

  std::vector<store::Job> Jobs(const std::vector<std::string>& statuses) {
    store::Jobs jobs(&GetPool());
    auto got = jobs.ListJobs(Ctx(), statuses, "", 1000, 0);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<store::Job>{});
  }

  // Starts from the current settings, so a test changes one field and leaves the others as they
  // were.
  void Set(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = settings_->Current();
    change(s);
    auto st = settings_->Update(Ctx(), s);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Order matters here: members are destroyed from the last to the first, so the settings service
  // goes before the store it points to.
  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  std::shared_ptr<FakeSubtitles> subs_;
};

// Both libraries offer 30 tracks. Together they would make 60, which still fits the queue, so
// finding exactly 30 shows that the linked library was excluded and not cut off by the limit.
TEST_P(JobsTest, OnlySubtitlesOfUnlinkedLibrariesAreQueuedLocally) {
  store::Library l1 = Library("l1");
  store::Library l2 = Library("l2", true);
  subs_->libraries = {l1.id, l2.id};
  auto svc = NewService();
  svc->Plan(Ctx());

  auto queued = Jobs({"queued"});
  ASSERT_EQ(queued.size(), 30u);
  for (const store::Job& j : queued) {
    EXPECT_EQ(j.kind, "subtitles");
    EXPECT_EQ(j.resource, "io");
    EXPECT_EQ(j.library_id, l1.id);
  }
  // A default time stands for a service that has not planned yet.
  EXPECT_NE(svc->LastPlanned(), base::Time{});
}

// Three jobs are queued and one of them is forced before the switch goes off. Planning must then
// drop the two ordinary ones and keep the forced one.
TEST_P(JobsTest, ASwitchTurnedOffDropsQueuedButNotForcedWork) {
  store::Library l1 = Library("l1");
  Queue("subtitles", "io", l1.id, 3);
  store::Jobs jobs(&GetPool());
  auto all = Jobs({"queued"});
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(jobs.StartJob(Ctx(), all[0].id));  // forced now
  Set([](settings::Settings& s) { s.subtitles.pre_extract = false; });

  LogLines logs;
  NewService()->Plan(Ctx());
  auto left = Jobs({"queued"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].forced);
  // The drop is logged once for the kind, not once for each of the two jobs.
  EXPECT_EQ(logs.Count("dropped queued jobs", "turned off"), 1);
  // No recorded limit means that the subtitle service was not even asked for candidates while the
  // switch is off.
  EXPECT_TRUE(subs_->limits.empty());
}

// With 75 jobs queued the room is 25 and nothing is asked for; with 74 the room is 26 and exactly
// that is requested. The two cases sit on either side of the threshold, so a change from "more
// than" to "at least" a quarter makes the first one fail.
TEST_P(JobsTest, TheQueueIsToppedUpOnlyWithRoomForAQuarter) {
  struct Case {
    int queued;
    std::vector<int64_t> limits;
  };
  for (const Case& c : {Case{75, {}}, Case{74, {26}}}) {
    SCOPED_TRACE(c.queued);
    // Both cases run in the same database, so each takes its own library name and target prefix.
    store::Library lib = Library("lib" + std::to_string(c.queued));
    Queue("subtitles", "io", lib.id, c.queued, "c" + std::to_string(c.queued) + "-");
    subs_->limits.clear();
    // Nothing is on offer, since the test looks only at the limit that was asked for.
    subs_->libraries.clear();
    NewService()->Plan(Ctx());
    EXPECT_EQ(subs_->limits, c.limits);
    store::Jobs jobs(&GetPool());
    // Empties the queue for the next case, which would otherwise start with 75 jobs in addition to
    // its own 74.
    ASSERT_TRUE(jobs.DropQueuedKind(Ctx(), "subtitles"));
  }
}

// The fake ignores the limit and hands over 250 tracks, so the service itself has to cut the list
// before it enqueues.
TEST_P(JobsTest, TheQueueNeverTakesMoreThanItsCap) {
  store::Library lib = Library("l1");
  subs_->libraries = {lib.id};
  subs_->offered = 250;
  subs_->overshoot = true;
  NewService()->Plan(Ctx());
  EXPECT_EQ(Jobs({"queued"}).size(), static_cast<size_t>(kQueueCap));
}

TEST_P(JobsTest, KicksBeforeTheLoopWakesMergeIntoOne) {
  auto svc = NewService();
  svc->Kick();
  svc->Kick();
  // A deadline already in the past makes WaitWake return at once, so the result tells whether a
  // kick was pending and the test does not sleep.
  base::Time past = base::Now() - 1s;
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kKick);
  // The second call finds no kick left: both were taken by the first one, and what remains is the
  // passed deadline.
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kTick);
  auto [ended, cancel] = base::WithCancel(Ctx());
  cancel();
  // The ended context returns at once although the deadline is an hour away.
  EXPECT_EQ(svc->WaitWake(ended, base::Now() + 1h), Service::Wake::kDone);
}

// A nudge wakes the loop as a kick does; the rest after a nudge's wake ends at its time, at a kick
// or with the loop.
TEST_P(JobsTest, ANudgeWakesTheLoopAndAKickEndsItsRest) {
  auto svc = NewService();
  base::Time past = base::Now() - 1s;
  svc->Nudge();
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kKick);
  // The nudge was used up by the wake above, so this rest has nothing but its time to end it.
  svc->Rest(Ctx(), std::chrono::steady_clock::now() + 10ms);
  auto [ended, cancel] = base::WithCancel(Ctx());
  cancel();
  // Returns immediately because the context has ended; the hour would otherwise hang the test.
  svc->Rest(ended, std::chrono::steady_clock::now() + 1h);
  // The kick may land before or after the rest begins, and the rest must end in both orders.
  std::thread kicker([&] { svc->Kick(); });
  svc->Rest(Ctx(), std::chrono::steady_clock::now() + 1h);
  kicker.join();
  // Rest ends at the kick but does not consume it, so the loop's next wait still reports it and
  // plans.
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kKick);
}

// The sum for w1 comes from two kinds: chapters weigh 0.2, which leaves 0.6 for preview in the
// expected 0.8. The third job runs on w2 with a kind the service does not know.
TEST_P(JobsTest, RunningJobsReserveTheirWeightOnTheirWorker) {
  store::Library lib = Library("l1");
  Queue("preview", "gpu", lib.id, 1, "p");
  Queue("chapters", "gpu", lib.id, 1, "c");
  Queue("mystery", "gpu", lib.id, 1, "m");
  store::Jobs jobs(&GetPool());
  // The claims are made in the store, behind the service's back. Five slots keep the slot limit
  // from deciding who gets a job.
  for (const char* worker : {"w1", "w1", "w2"}) {
    auto got = jobs.ClaimJob(Ctx(), {.worker = worker, .resource = "gpu", .slots = 5});
    ASSERT_TRUE(got && *got);
  }
  auto svc = NewService();
  // Reserved answers from memory. The jobs are already running in the store, but they do not count
  // until Reload has read them.
  EXPECT_EQ(svc->Reserved("w1"), 0);
  svc->Reload(Ctx());
  double w1 = svc->Reserved("w1");
  double w2 = svc->Reserved("w2");
  // Claims go by rank: preview and chapters on w1, the unknown kind (weight 0) on w2.
  EXPECT_NEAR(w1, 0.8, 1e-9);
  // A job does run on w2, but its unknown kind weighs nothing; w3 has no job and reads as zero as
  // well.
  EXPECT_EQ(w2, 0);
  EXPECT_EQ(svc->Reserved("w3"), 0);
}

// Sets up three rows for one pass of the loop: a job still running under the local worker "api", a
// finished one and a skipped one, the last two made equally old. The first must go back to the
// queue, the second must vanish and the third must stay.
TEST_P(JobsTest, TheLoopRequeuesLocalJobsAndPurgesOldFinishedOnes) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1, "api");
  Queue("intros", "cpu", lib.id, 2, "fin");
  store::Jobs jobs(&GetPool());
  auto api = jobs.ClaimJob(Ctx(), {.worker = "api", .resource = "io", .slots = 1});
  ASSERT_TRUE(api && *api);
  auto done = jobs.ClaimJob(Ctx(), {.worker = "w1", .resource = "cpu", .slots = 2});
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(jobs.FinishJob(Ctx(), (*done)->id, "w1", (*done)->attempts, "done", std::nullopt));
  auto queued = Jobs({"queued"});
  std::string skipped_id;
  for (const auto& j : queued) {
    // One of the two intros jobs was claimed and finished above, so a single queued row of that
    // kind is left to skip.
    if (j.kind == "intros") skipped_id = j.id;
  }
  ASSERT_TRUE(jobs.SkipJob(Ctx(), skipped_id));
  // Both rows get the same age, so the difference in what happens to them comes from their status
  // alone.
  base::Time old = base::Now() - 25h;
  for (const std::string& id : {(*done)->id, skipped_id}) {
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update jobs set finished_at = $1 where id = $2", {old, id}));
  }

  // Paused, so that no runner claims the requeued job before it is looked at.
  ASSERT_TRUE(jobs.SetJobKindPaused(Ctx(), "subtitles", true));
  auto svc = NewService();
  auto [run, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&] { svc->Run(run); });
  // The first pass purges; wait for it with a generous limit.
  for (int i = 0; i < 6000 && jobs.GetJob(Ctx(), (*done)->id); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  // Joined before the checks, so that the loop is not changing rows while they are read.
  loop.join();

  auto back = jobs.GetJob(Ctx(), (*api)->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "queued");
  // The service requeues what "api" had left running when Run starts, and the error text keeps the
  // reason on the row.
  EXPECT_EQ(back->error, "the api restarted");
  EXPECT_FALSE(jobs.GetJob(Ctx(), (*done)->id));
  auto kept = jobs.GetJob(Ctx(), skipped_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "skipped");
}

// Asks for the blocked pairs three times while the library's schedule changes from a shut window
// to always open. The second answer must still be the old one, and the third, after a kick, the
// new one.
TEST_P(JobsTest, BlockedPairsAreCachedUntilAKick) {
  store::Library lib = Library("l1");
  // The clock below stands at 12:00, outside 01:00 to 05:00, so the kind is blocked for this
  // library.
  lib.options.jobs["subtitles"] = {"window", "01:00", "05:00"};
  store::Libraries libs(&GetPool());
  ASSERT_TRUE(libs.UpdateLibrary(Ctx(), lib));
  // Noon UTC: the library's subtitle window is shut.
  base::Time noon = base::Time{} + std::chrono::hours(24 * 20000 + 12);
  // A fixed clock makes the outcome independent of the hour at which the test runs.
  auto svc = NewService({.now = [noon] { return noon; }});
  // A pair is written as "<kind>:<library id>".
  std::string pair = "subtitles:" + lib.id;

  auto first = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(first);
  EXPECT_NE(std::find(first->begin(), first->end(), pair), first->end());

  lib.options.jobs["subtitles"] = {"always", "", ""};
  ASSERT_TRUE(libs.UpdateLibrary(Ctx(), lib));
  auto cached = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(cached);
  // The stored schedule no longer blocks the pair, so equality with the first answer proves that
  // it came from the cache.
  EXPECT_EQ(*cached, *first);

  // No loop is running; the kick itself has to drop the cached pairs.
  svc->Kick();
  auto fresh = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::find(fresh->begin(), fresh->end(), pair), fresh->end());
}

// The share maps /media/tv to /mnt/share/tv. Both cases are converted there and back, including
// the share's root itself, where no path remains after the prefix.
TEST_P(JobsTest, PathsCrossTheShareOnlyInsideIt) {
  auto svc = NewService();
  svc->SetSalverin(nullptr, "", [](const base::Context&) {
    return sharepath::Map{"/media/tv", "/mnt/share/tv"};
  });
  struct Case {
    std::string server;
    std::string farm;
  };
  for (const Case& c : {Case{"/media/tv", "/mnt/share/tv"},
                        Case{"/media/tv/Show/e1.mkv", "/mnt/share/tv/Show/e1.mkv"}}) {
    auto to = svc->SalverinPath(Ctx(), c.server);
    ASSERT_TRUE(to) << to.error().Message();
    EXPECT_EQ(*to, c.farm);
    auto back = svc->LocalPath(Ctx(), c.farm);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.server);
  }
  LogLines logs;
  // "/media/tv2" begins with the text "/media/tv" but is a different folder. A plain prefix
  // comparison would accept it and produce "/mnt/share/tv2/x.mkv".
  auto outside = svc->SalverinPath(Ctx(), "/media/tv2/x.mkv");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(base::Is(outside.error(), sharepath::ErrOutside)) << outside.error().Message();
  EXPECT_EQ(logs.Count("media is outside the share Salverin can see"), 1);
  EXPECT_FALSE(svc->LocalPath(Ctx(), "/mnt/elsewhere/x.mkv"));
  EXPECT_EQ(logs.Count("salverin named a file outside the share"), 1);
}

// The stored path is resolved as if the media root were the top of the file system. For
// "a/../../etc/x" the surplus ".." is dropped and "/srv/etc/x" results, while joining first and
// cleaning afterwards would give "/etc/x".
TEST_P(JobsTest, SourcePathsStayUnderTheMediaRoot) {
  auto svc = NewService();
  svc->SetMediaRoot("/srv");
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c :
       {Case{"movies/a.mkv", "/srv/movies/a.mkv"}, Case{"a/../../etc/x", "/srv/etc/x"}}) {
    store::MediaFile f;
    f.path = c.path;
    auto got = svc->SourcePath(Ctx(), f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The farm client as the job service's canceller.
class ClientCanceller : public Salverin {
 public:
  // Shares ownership of the client, which therefore lives as long as the service holds this
  // canceller.
  explicit ClientCanceller(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Status Cancel(const base::Context& ctx, std::string_view id) override {
    return c_->Cancel(ctx, id);
  }
  bool Connected() override { return c_->Connected(); }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// Two dispatch rows are stored and the farm answers their cancel requests differently: 404 for
// "gone" and 500 for "stuck". A 404 means that the farm has no such task, so the row can go; after
// a 500 that is not known, so the row must stay.
TEST_P(JobsTest, DispatchesAreDroppedOnceTheFarmLetsGoOfTheirTask) {
  int n = 0;
  for (const char* id : {"gone", "stuck"}) {
    // Eleven zeros and one digit fill the last group of the id, so this works for single-digit
    // counters. No job rows are made for these ids.
    std::string job = "00000000-0000-0000-0000-00000000000" + std::to_string(++n);
    auto st = GetPool().Exec(Ctx(),
                             "insert into job_dispatches (external_id, job_id, resource, "
                             "attempt) values ($1, $2, 'gpu', 1)",
                             {std::string(id), job});
    ASSERT_TRUE(st) << st.error().Message();
  }
  ft::Coordinator farm;
  farm.SetAnswer([](base::http::ResponseWriter& w, const ft::Seen& s) {
    ft::Reply(w, s.path.ends_with("/gone") ? 404 : 500, R"({"error":"x"})");
  });
  auto client = farmclient::Client::New(farm.API());
  ASSERT_TRUE(client) << client.error().Message();
  auto svc = NewService();
  svc->Dispatch(Ctx());  // without a farm client nothing is touched
  EXPECT_TRUE(farm.Requests().empty());
  svc->SetSalverin(std::make_shared<ClientCanceller>(*client), "", nullptr);

  svc->Dispatch(Ctx());
  auto left = store::FarmTasks(&GetPool()).Dispatches(Ctx());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].external_id, "stuck");
  int deletes = 0;
  // The comparison adds 1 for each DELETE and 0 for other requests.
  for (const auto& s : farm.Requests()) deletes += s.method == "DELETE";
  // One request per row: the task that could not be cancelled was tried too, although its row
  // remains.
  EXPECT_EQ(deletes, 2);
}

// An unknown name yields false together with a kind of weight 0, so code that uses the kind
// without looking at the flag reserves nothing for it.
TEST(KindsTest, UnknownKindsWeighNothing) {
  auto [k, ok] = KindOf("nope");
  EXPECT_FALSE(ok);
  EXPECT_EQ(k.weight, 0);
  EXPECT_EQ(KindOf("chapters").first.weight, 0.2);
}

// The switches are nested. Previews off blocks everything here, hover clips off blocks both kinds,
// and episode clips off blocks just "episode-clip". When several are off, the outermost gives the
// reason: the second case has episode clips on and still names hover clips.
TEST(MasterSwitchTest, ClipKindsFollowTheirOwnSwitches) {
  struct Case {
    bool enabled, hover, episode;
    std::string kind;
    bool on;
    std::string why;
  };
  for (const Case& c : {
           Case{true, false, true, "clip", false, "hover clips are turned off in settings"},
           Case{true, false, true, "episode-clip", false, "hover clips are turned off in settings"},
           Case{true, true, false, "clip", true, ""},
           Case{true, true, false, "episode-clip", false,
                "episode clips are turned off in settings"},
           Case{false, true, true, "episode-clip", false, "previews are turned off in settings"},
       }) {
    settings::Settings s;
    s.previews.enabled = c.enabled;
    s.previews.hover_clips = c.hover;
    s.previews.episode_clips = c.episode;
    auto [on, why] = Service::MasterSwitch(s, KindOf(c.kind).first);
    EXPECT_EQ(on, c.on) << c.kind;
    // The reason is compared for blocked kinds alone, so its content is left open for a kind that
    // may run.
    if (!c.on) {
      EXPECT_EQ(why, c.why) << c.kind;
    }
  }
}

// Waits up to a minute for the condition; true once it holds.
bool Eventually(const std::function<bool()>& cond) {
  // 6000 rounds of 10 ms make the minute. The condition is called again and again, so it must be
  // cheap and free of side effects that add up.
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// An extraction that holds until it is released or its job ends.
class Gate {
 public:
  // Counts the caller in, waits until Open or the end of ctx, and counts it out. An ended context
  // counts as stopped even if the gate is open, so a cancelled extraction reports an error.
  base::Status Hold(const base::Context& ctx) {
    int now = ++inside;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so if one thread has
    // stored 2 meanwhile, a thread with now = 1 sees 2 and leaves the loop instead of overwriting
    // it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock l(mu_);
    auto wake = ctx.OnCancel([this] {
      // Taking the lock before notifying closes the gap between the waiter's check of ctx and its
      // going to sleep; a notification in that gap would be lost.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    // The condition is checked before the first sleep and after each wake, which covers a gate
    // that is already open as well as spurious wakeups.
    cv_.wait(l, [&] { return open_ || ctx.Done(); });
    --inside;
    if (ctx.Done()) return base::Error("extraction stopped");
    return base::Ok();
  }
  // The gate stays open for good: waiting extractions are released and later ones pass straight
  // through.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Atomic and public, because tests poll them while runner threads are inside Hold.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A guide that is set up and has nothing due.
class FakeGuide : public Guide {
 public:
  // Being configured is enough to keep the service's runners active, even though Due returns
  // nothing.
  bool Configured() override { return true; }
  base::Result<std::vector<store::JobCandidate>> Due(const base::Context&) override {
    return std::vector<store::JobCandidate>{};
  }
  base::Status Sync(const base::Context&, std::string_view, const ProgressFunc&) override {
    return base::Ok();
  }
};

// Runs the service loop until the test ends it.
class Loop {
 public:
  // The thread gets its own copy of the context, while the cancel function stays here for Stop.
  // Declare a Loop after the service, gate and other objects its jobs use: it is then destroyed,
  // and its thread joined, before they are.
  explicit Loop(Service* svc, const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::jthread([svc, ctx = ctx] { svc->Run(ctx); });
  }
  ~Loop() { Stop(); }
  // Tests call it to read settled rows, and the destructor calls it again. The second time cancels
  // once more and finds nothing to join.
  void Stop() {
    // Must come before the join, since Run returns only when its context ends.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Five jobs compete for two places. The gate holds the first two inside, so the running rows can
// be counted at leisure before the rest is let through.
TEST_P(JobsTest, TheRunnerKeepsToTheConfiguredConcurrency) {
  store::Library lib = Library("l1");
  Set([](settings::Settings& s) { s.subtitles.concurrency = 2; });
  Queue("subtitles", "io", lib.id, 5);
  Gate gate;
  subs_->extract = [&](const base::Context& ctx, std::string_view, const ProgressFunc&) {
    return gate.Hold(ctx);
  };
  auto svc = NewService();
  Loop loop(svc.get(), Ctx());
  ASSERT_TRUE(Eventually([&] { return gate.inside.load() == 2; }));
  ASSERT_EQ(Jobs({"running"}).size(), 2u);
  for (const store::Job& j : Jobs({"running"})) EXPECT_EQ(j.worker, "api");
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Jobs({"done"}).size() == 5; }));
  // The highest number inside at once over all five jobs. It would also catch a third that slipped
  // in briefly after the gate was opened.
  EXPECT_EQ(gate.most.load(), 2);
  loop.Stop();
}

// The gate is never opened here, so the extraction can end in one way: by the end of the context
// that the runner passed to it.
TEST_P(JobsTest, ProgressReachesTheRowAndCancelEndsTheJob) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  Gate gate;
  std::atomic<bool> ended{false};
  subs_->extract = [&](const base::Context& ctx, std::string_view, const ProgressFunc& report) {
    report({.stage = "extracting", .done = 3, .total = 10});
    base::Status st = gate.Hold(ctx);
    ended = true;
    return st;
  };
  // A resend interval of one second lets the test see a repeated heartbeat soon.
  auto svc = NewService(Options{.resend = 1s});
  Loop loop(svc.get(), Ctx());
  store::Jobs jobs(&GetPool());
  std::string id;
  ASSERT_TRUE(Eventually([&] {
    auto running = Jobs({"running"});
    // The row turns to running before the first progress is written, so a missing document means
    // wait, not failure.
    if (running.empty() || !running[0].progress) return false;
    id = running[0].id;
    auto doc = nlohmann::json::parse(*running[0].progress);
    return doc.value("done", 0) == 3 && doc.value("total", 0) == 10;
  }));
  // Unchanged progress is sent again.
  auto first = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(first && first->heartbeat_at);
  ASSERT_TRUE(Eventually([&] {
    auto again = jobs.GetJob(Ctx(), id);
    // The step reported once and is now blocked, so a newer heartbeat can only come from the
    // service repeating the last report.
    return again && again->heartbeat_at && *again->heartbeat_at > *first->heartbeat_at;
  }));

  // The cancel is written to the store and not to the service, so the runner has to learn of it
  // from there and end the step's context.
  ASSERT_TRUE(jobs.CancelJob(Ctx(), id));
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  loop.Stop();
  auto job = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(job);
  // The step returned the error "extraction stopped", yet the row keeps "canceled" and does not
  // become failed.
  EXPECT_EQ(job->status, "canceled");
}

// Of the targets q0 and q1 the first fails. The step's error text has to arrive on the row word
// for word, and the other job must end without one.
TEST_P(JobsTest, AJobEndsWithItsStepsOutcome) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 2);
  subs_->extract = [](const base::Context&, std::string_view target, const ProgressFunc&) {
    // The explicit Status gives both return statements the same type, which a lambda without a
    // declared return type requires.
    if (target == "q0") return base::Status(base::Error("ffmpeg exited with status 1"));
    return base::Ok();
  };
  LogLines logs;
  auto svc = NewService();
  Loop loop(svc.get(), Ctx());
  ASSERT_TRUE(Eventually([&] { return Jobs({"done", "failed"}).size() == 2; }));
  loop.Stop();
  for (const store::Job& j : Jobs({"done", "failed"})) {
    if (j.target == "q0") {
      EXPECT_EQ(j.status, "failed");
      EXPECT_EQ(j.error, "ffmpeg exited with status 1");
    } else {
      EXPECT_EQ(j.status, "done");
      EXPECT_FALSE(j.error);
    }
  }
  EXPECT_EQ(logs.Count("job failed", "ffmpeg exited"), 1);
}

// Claims a subtitle job although no subtitle service was given. The job must end as failed with a
// reason instead of staying in the running state.
TEST_P(JobsTest, AJobWithoutItsRunnerFails) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  // A guide keeps the runners active; the subtitle service is missing.
  auto svc = std::make_unique<Service>(&GetPool(), settings_.get(), nullptr);
  svc->SetGuide(std::make_shared<FakeGuide>());
  Loop loop(svc.get(), Ctx());
  ASSERT_TRUE(Eventually([&] { return Jobs({"failed"}).size() == 1; }));
  loop.Stop();
  EXPECT_EQ(Jobs({"failed"})[0].error, "no local runner for subtitles");
}

// Without a subtitle service and a guide the runners must leave the queue alone. Compare the test
// above, where a configured guide alone is enough for them to claim the job and fail it.
TEST_P(JobsTest, WithoutSubtitlesOrGuideNothingIsClaimed) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  auto svc =
      std::make_unique<Service>(&GetPool(), settings_.get(), nullptr, Options{.runner_idle = 10ms});
  Loop loop(svc.get(), Ctx());
  // Let the loop plan and the runners look around a few times.
  std::this_thread::sleep_for(300ms);
  loop.Stop();
  EXPECT_EQ(Jobs({"queued"}).size(), 1u);
}

// Stopping ends the job's context just as a cancel does, and the step returns an error. That error
// must not reach the row: it stays running under "api" without an error, which is the state that
// the next Run puts back in the queue.
TEST_P(JobsTest, StoppingTheServerLeavesTheJobForTheNextStart) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  Gate gate;
  subs_->extract = [&](const base::Context& ctx, std::string_view, const ProgressFunc&) {
    return gate.Hold(ctx);
  };
  auto svc = NewService();
  Loop loop(svc.get(), Ctx());
  ASSERT_TRUE(Eventually([&] { return gate.inside.load() == 1; }));
  loop.Stop();
  auto left = Jobs({"running"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].worker, "api");
  EXPECT_FALSE(left[0].error);
  EXPECT_TRUE(Jobs({"failed", "done"}).empty());
}

// Ages are turned into times before one fixed now. The checks come in the order heartbeat,
// progress, run time, and an empty text means that the job is healthy.
TEST(StallReason, ComesFromHeartbeatProgressAndRunTime) {
  const base::Time now = base::Now();
  struct Case {
    std::string name;
    std::string kind;
    std::optional<base::Duration> heartbeat;  // age
    std::optional<base::Duration> progress;   // age
    std::optional<base::Duration> started;    // age
    int64_t paused_ms;
    std::optional<base::Duration> paused;  // age of an open pause
    std::string want;
  };
  // The chapters cases show how pauses count. 40 minutes less a finished pause of 15 (900000 ms)
  // leaves 25, below the limit of 30. With a pause still open, neither progress 50 minutes old nor
  // 3h less 1h of run time is a stall. A job of an unknown kind is not judged at all, even without
  // a heartbeat.
  for (const Case& c : {
           Case{"healthy", "subtitles", 5s, 5s, 10min, 0, {}, ""},
           Case{"unknown kind", "nope", {}, {}, {}, 0, {}, ""},
           Case{"no heartbeat yet",
                "subtitles",
                {},
                {},
                {},
                0,
                {},
                "no heartbeat from api for 2m0s"},
           Case{
               "old heartbeat", "preview", 3min, 5s, 1min, 0, {}, "no heartbeat from api for 2m0s"},
           Case{"no progress", "intros", 5s, 16min, 20min, 0, {}, "no progress for 15m0s"},
           Case{"too long", "chapters", 5s, 5s, 31min, 0, {}, "ran longer than 30m0s"},
           Case{"paused time does not count", "chapters", 5s, 5s, 40min, 15 * 60 * 1000, {}, ""},
           Case{"paused now", "chapters", 5s, 50min, 3h, 0, 1h, ""},
       }) {
    SCOPED_TRACE(c.name);
    store::Job j;
    j.kind = c.kind;
    j.worker = "api";
    // An absent age leaves the field empty, as in a row that has not had that event yet.
    if (c.heartbeat) j.heartbeat_at = now - *c.heartbeat;
    if (c.progress) j.progress_at = now - *c.progress;
    if (c.started) j.started_at = now - *c.started;
    j.paused_ms = c.paused_ms;
    if (c.paused) j.paused_since = now - *c.paused;
    EXPECT_EQ(Service::StallReason(now, j), c.want);
  }
}

// Run time is the time since the start less the finished pauses and the open one: 10 - 2 - 3 = 5
// minutes. With 20 minutes of finished pauses the sum would be -13, and the result is held at
// zero. A job that has not started has run for zero.
TEST(RuntimeOf, LeavesOutPausesAndNeverGoesNegative) {
  const base::Time now = base::Now();
  store::Job j;
  EXPECT_EQ(Service::RuntimeOf(now, j), base::Duration{0});
  j.started_at = now - 10min;
  j.paused_ms = 2 * 60 * 1000;
  j.paused_since = now - 3min;
  EXPECT_EQ(Service::RuntimeOf(now, j), base::Duration{5min});
  j.paused_ms = 20 * 60 * 1000;
  EXPECT_EQ(Service::RuntimeOf(now, j), base::Duration{0});
}

// Claims the same job three times and makes its heartbeat look three minutes old each time, past
// the limit of two. Attempts 1 and 2 send it back to the queue with its worker cleared, so it can
// be claimed again; the third ends it.
TEST_P(JobsTest, StalledJobsGoBackUntilTheirThirdAttempt) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  store::Jobs jobs(&GetPool());
  LogLines logs;
  auto svc = NewService();
  std::string id;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto claimed = jobs.ClaimJob(Ctx(), {.worker = "api", .resource = "io", .slots = 1});
    ASSERT_TRUE(claimed && *claimed);
    id = (*claimed)->id;
    ASSERT_EQ((*claimed)->attempts, attempt);
    // Ages the row instead of waiting. No loop runs in this test, so nothing refreshes the
    // heartbeat before CheckStalls reads it.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update jobs set heartbeat_at = $1 where id = $2",
                               {base::Now() - 3min, id}));
    svc->CheckStalls(Ctx());
    auto job = jobs.GetJob(Ctx(), id);
    ASSERT_TRUE(job);
    if (attempt < 3) {
      EXPECT_EQ(job->status, "queued");
      EXPECT_EQ(job->error, "no heartbeat from api for 2m0s");
      EXPECT_FALSE(job->worker);
    } else {
      EXPECT_EQ(job->status, "failed");
      // The final text adds the number of attempts to the same reason.
      EXPECT_EQ(job->error, "no heartbeat from api for 2m0s after 3 attempts");
    }
  }
  EXPECT_EQ(logs.Count("job requeued"), 2);
  EXPECT_EQ(logs.Count("job failed after its last attempt"), 1);
}

// The job runs under "w1" and "api" tries to complete, fail and heartbeat it. Completing and
// failing return errors and the row stays as it was.
TEST_P(JobsTest, FinishingAJobThatIsNotTheWorkersChangesNothing) {
  store::Library lib = Library("l1");
  Queue("subtitles", "io", lib.id, 1);
  store::Jobs jobs(&GetPool());
  auto claimed = jobs.ClaimJob(Ctx(), {.worker = "w1", .resource = "io", .slots = 1});
  ASSERT_TRUE(claimed && *claimed);
  auto svc = NewService();
  const std::string& id = (*claimed)->id;
  auto done = svc->Complete(Ctx(), id, "api");
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), ErrNotRunning));
  EXPECT_FALSE(svc->Fail(Ctx(), id, "api", "x"));
  auto lost = svc->Heartbeat(Ctx(), id, "api", {});
  ASSERT_TRUE(lost);
  // A heartbeat for someone else's job is not an error: it succeeds with true, which tells the
  // sender that it has lost the job.
  EXPECT_TRUE(*lost);
  auto job = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "running");
  EXPECT_EQ(job->worker, "w1");
  // The worker's own failure with no text names the kind.
  ASSERT_TRUE(svc->Fail(Ctx(), id, "w1", ""));
  job = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->error, "subtitles failed");
}

// A farm whose single tasks end in a scripted state after a number of polls.
class TaskFarm : public Operations, public Salverin {
 public:
  // Keeps what was sent and answers with a queued task under the caller's id, so the service goes
  // on to poll for the end.
  base::Result<farmclient::Task> EnqueueOperation(const base::Context&,
                                                  const farmclient::Operation& op) override {
    std::lock_guard l(mu);
    sent.push_back(op);
    return farmclient::Task{.external_id = op.external_id, .state = "queued"};
  }
  base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context&, const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    ++polls;
    std::map<std::string, farmclient::Task> out;
    for (const std::string& id : ids) {
      // The counter rises first, so polls_before_end = 1 means running on the first poll and the
      // scripted end on the second; 0 ends on the first. The count is shared by all tasks, which
      // is why the tests use one at a time.
      farmclient::Task t = polls > polls_before_end ? end : farmclient::Task{.state = "running"};
      // The scripted end is one object for whichever id was asked, so the id is filled in per
      // answer.
      t.external_id = id;
      out[id] = t;
    }
    return out;
  }
  base::Status Cancel(const base::Context&, std::string_view id) override {
    std::lock_guard l(mu);
    cancelled.emplace_back(id);
    return base::Ok();
  }
  bool Connected() override { return true; }

  // Public, because a test whose call runs on another thread must hold it while reading the fields
  // below.
  std::mutex mu;
  int polls = 0;
  int polls_before_end = 1;
  farmclient::Task end;
  std::vector<farmclient::Operation> sent;
  std::vector<std::string> cancelled;
};

// The subtitle service's track states as the farm side sets them.
class TrackStates : public LinkedSubtitles {
 public:
  // Records the cursor name and the limit but does not apply the limit. A candidate without a
  // library cannot be excluded and is handed out in any case.
  base::Status CandidatesIn(const base::Context&, std::string_view cursor,
                            const std::set<std::string>& excluded, int64_t limit,
                            std::vector<store::JobCandidate>* out) override {
    cursors.emplace_back(cursor);
    limits.push_back(limit);
    for (const auto& c : offered) {
      if (!c.library_id || !excluded.contains(*c.library_id)) out->push_back(c);
    }
    return base::Ok();
  }
  std::vector<store::JobCandidate> offered;
  std::vector<std::string> cursors;
  std::vector<int64_t> limits;
  base::Status FailTrack(const base::Context&, std::string_view file_id, int64_t index,
                         std::string_view sentence) override {
    states[std::string(file_id) + ":" + std::to_string(index)] = "failed: " + std::string(sentence);
    return base::Ok();
  }
  base::Status MarkRequested(const base::Context&, std::string_view file_id,
                             int64_t index) override {
    states[std::string(file_id) + ":" + std::to_string(index)] = "extracting";
    return base::Ok();
  }
  base::Status Adopt(const base::Context&, std::string_view file_id, int64_t index,
                     std::string_view path) override {
    // Leaves the state untouched when refusing, so what the test finds afterwards was written by
    // the service's own handling of the error.
    if (refuse) return base::Error("disk full");
    states[std::string(file_id) + ":" + std::to_string(index)] = "ready: " + std::string(path);
    return base::Ok();
  }
  bool refuse = false;
  std::map<std::string, std::string> states;
};

// A file as the farm reports it, with the farm id "farm-<id>". The stream numbers 0, 2 and 3 have
// a gap, so code that mistakes a stream's index for its place in the list picks the wrong one: 2
// is the text track, 3 the picture track.
store::MediaFile FarmFile(const std::string& id, const std::string& library) {
  store::MediaFile f;
  f.id = id;
  f.library_id = library;
  f.salverin_file_id = "farm-" + id;
  media::Info info;
  info.streams.push_back({.index = 0, .kind = "video", .codec = "h264"});
  info.streams.push_back({.index = 2, .kind = "subtitle", .codec = "subrip"});
  info.streams.push_back({.index = 3, .kind = "subtitle", .codec = "hdmv_pgs_subtitle"});
  f.probe = info;
  return f;
}

// Replies are used up one per run. "running" counts as accepted; "current" or "failed" leads to
// one more run, this time forced, and if that is skipped as "current" again the track fails.
// "no_match" leaves the track without a state, so it can be asked for later.
TEST_P(JobsTest, ATrackIsAskedOfTheFarmByTheFarmsAnswer) {
  using Skips = std::vector<farmclient::RunSkip>;
  auto skipped = [](const std::string& reason) {
    // The skip names the farm's id of the file, which is "farm-f1" for the file "f1".
    return farmclient::RunOutcome{.skipped = Skips{{"farm-f1", reason}}};
  };
  struct Case {
    std::string name;
    int64_t index;
    bool off;
    std::vector<farmclient::RunOutcome> replies;
    std::vector<bool> forces;  // of the runs made
    std::string state;         // of the track afterwards
  };
  for (const Case& c : {
           // The inner braces are one default reply with nothing skipped, meaning that the farm
           // took the file.
           Case{"queued", 2, false, {{}}, {false}, "extracting"},
           Case{"running", 2, false, {skipped("running")}, {false}, "extracting"},
           Case{"current, then queued",
                2,
                false,
                {skipped("current"), {}},
                {false, true},
                "extracting"},
           Case{"current twice",
                2,
                false,
                {skipped("current"), skipped("current")},
                {false, true},
                "failed: salverin skipped the file: current"},
           Case{"failed, then running",
                2,
                false,
                {skipped("failed"), skipped("running")},
                {false, true},
                "extracting"},
           Case{"refused",
                2,
                false,
                {skipped("no-source")},
                {false},
                "failed: salverin skipped the file: no-source"},
           // Not probed by the farm yet: left for a later pass and the media worker.
           Case{"not matched yet", 2, false, {skipped("no_match")}, {false}, ""},
           Case{"workflow off",
                2,
                true,
                {},
                {false},
                "failed: the subtitle workflow is switched off in salverin"},
           Case{"not a subtitle stream",
                7,
                false,
                {},
                {},
                "failed: the file has no subtitle track 7"},
       }) {
    SCOPED_TRACE(c.name);
    auto farm = std::make_shared<FakeFarm>();
    farm->off = c.off;
    farm->replies = c.replies;
    auto tracks = std::make_shared<TrackStates>();
    auto svc = NewService();
    svc->SetWorkflows(farm);
    svc->SetLinkedSubtitles(tracks);
    ASSERT_TRUE(svc->RequestTrack(Ctx(), FarmFile("f1", "l1"), c.index));
    std::vector<bool> forces;
    for (const auto& call : farm->runs) {
      forces.push_back(call.force);
      EXPECT_EQ(call.name, "kavrin-subtitles");
      // Priority 20 marks a track that someone is waiting for; planned work in the later tests
      // goes out at 0 or -10.
      EXPECT_EQ(call.priority, 20);
      EXPECT_EQ(call.ids, std::vector<std::string>{"farm-f1"});
    }
    EXPECT_EQ(forces, c.forces);
    // Looking up an absent key creates an empty text, so "" in the table stands for a track that
    // nobody touched.
    EXPECT_EQ(tracks->states["f1:" + std::to_string(c.index)], c.state);
  }
}

// Operations are set but the farm's worker information is not, so no reader is known. The track
// has no language tag and the failure names "en".
TEST_P(JobsTest, PictureTracksNeverRunTheSubtitleWorkflow) {
  auto farm = std::make_shared<FakeFarm>();
  auto tracks = std::make_shared<TrackStates>();
  auto svc = NewService();
  svc->SetWorkflows(farm);
  svc->SetLinkedSubtitles(tracks);
  svc->SetOperations(std::make_shared<TaskFarm>());
  // No worker reads pictures here: the track fails instead.
  ASSERT_TRUE(svc->RequestTrack(Ctx(), FarmFile("f1", "l1"), 3));
  EXPECT_TRUE(farm->runs.empty());
  EXPECT_EQ(tracks->states["f1:3"], "failed: " + subtitles::NoOCRFor("en"));
}

// A file counts as linked when three things hold: the farm's workflows are set up, its library is
// linked, and the farm has given the file an id. Each is removed in turn.
TEST_P(JobsTest, OnlyFilesTheFarmServesAreLinked) {
  store::Library linked = Library("l1", true);
  store::Library local = Library("l2");
  auto svc = NewService();
  // Without the farm no file is linked.
  EXPECT_FALSE(svc->Linked(Ctx(), FarmFile("f1", linked.id)));
  auto bare = svc->RequestTrack(Ctx(), FarmFile("f1", linked.id), 2);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "salverin is not set up");

  svc->SetWorkflows(std::make_shared<FakeFarm>());
  svc->SetLinkedSubtitles(std::make_shared<TrackStates>());
  EXPECT_TRUE(svc->Linked(Ctx(), FarmFile("f1", linked.id)));
  EXPECT_FALSE(svc->Linked(Ctx(), FarmFile("f2", local.id)));
  store::MediaFile unreported = FarmFile("f3", linked.id);
  // Same file and library as a linked one except for the missing farm id.
  unreported.salverin_file_id.reset();
  EXPECT_FALSE(svc->Linked(Ctx(), unreported));
}

// A probed film file of the library, hours old, that the farm knows as farm_id.
std::string AddFilm(db::Pool& pool, const base::Context& ctx, const std::string& library,
                    const std::string& name, int hours_old, int tmdb) {
  // The film goes in first, since the file row refers to its id. Pass a different tmdb number for
  // each film of a test; the name also gives the path and the farm id "farm-<name>".
  std::string movie, file;
  EXPECT_TRUE(pool.QueryRow(ctx,
                            "insert into movies (tmdb_id, title, sort_title, year) values ($1, $2, "
                            "$2, 2001) returning id::text",
                            {tmdb, name})
                  ->Scan({&movie}));
  EXPECT_TRUE(
      pool.QueryRow(
              ctx,
              "insert into media_files (file_key, library_id, library_name, path, size_bytes, "
              "kind, movie_id, probe, salverin_file_id, created_at) values ($1, $2, 'Lib', $3, 10, "
              "'movie', $4, '{\"duration_s\": 60}'::jsonb, $5, now() - make_interval(hours => "
              "$6)) returning id::text",
              {library + ":" + name, library, "/media/" + name + ".mkv", movie, "farm-" + name,
               hours_old})
          ->Scan({&file}));
  return file;
}

// One file is an hour old and two are 120 hours old, so planning makes two runs: one file at
// priority 0, then two at -10. Each case checks what was sent, how many files were marked as
// requested and what was logged.
TEST_P(JobsTest, PlanningSendsClipsOfLinkedLibrariesNewFilesFirst) {
  store::Library lib = Library("films", true);
  AddFilm(GetPool(), Ctx(), lib.id, "new", 1, 1);
  AddFilm(GetPool(), Ctx(), lib.id, "old1", 120, 2);
  AddFilm(GetPool(), Ctx(), lib.id, "old2", 120, 3);
  struct Case {
    std::string name;
    bool off;
    bool broken;
    std::vector<farmclient::RunSkip> skipped;
    std::vector<std::pair<int64_t, size_t>> runs;  // priority and file count of each run
    std::string marked;                            // how many files are marked requested
    std::string log;
  };
  for (const Case& c : {
           Case{"accepted", false, false, {}, {{0, 1}, {-10, 2}}, "3", "asked salverin for clips"},
           Case{"switched off",
                true,
                false,
                {},
                {{0, 1}, {-10, 2}},
                "0",
                "workflow is switched off in salverin"},
           Case{"farm fails", false, true, {}, {{0, 1}}, "0", "submit clips to salverin"},
           // A file the farm passed over (here: not probed yet on the farm, as while a run holds
           // it) is not marked, so the next pass sends it again; one it makes or made is.
           Case{"skipped",
                false,
                false,
                {{"farm-new", "no_match"}, {"farm-old1", "running"}, {"farm-old2", "current"}},
                {{0, 1}, {-10, 2}},
                "2",
                "asked salverin for clips"},
       }) {
    SCOPED_TRACE(c.name);
    // The same three files serve all cases. Marks from an earlier case would keep them from being
    // sent again.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from previews"));
    auto farm = std::make_shared<FakeFarm>();
    farm->off = c.off;
    farm->broken = c.broken;
    farm->outcome.skipped = c.skipped;
    auto svc = NewService();
    svc->SetWorkflows(farm);
    LogLines logs;
    svc->Plan(Ctx());
    std::vector<std::pair<int64_t, size_t>> runs;
    for (const auto& call : farm->runs) {
      if (call.name != "kavrin-previews") continue;
      EXPECT_FALSE(call.force);
      runs.emplace_back(call.priority, call.ids.size());
    }
    EXPECT_EQ(runs, c.runs);
    std::string count;
    ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select count(*)::text from previews")->Scan({&count}));
    EXPECT_EQ(count, c.marked);
    // Both runs may log the same message, hence at least one.
    EXPECT_GE(logs.Count(c.log), 1);
    // Nothing of a linked library enters the local queue.
    EXPECT_TRUE(Jobs({"queued"}).empty());
    if (c.name == "skipped") {
      farm->runs.clear();
      svc->Plan(Ctx());
      std::vector<std::string> again;
      for (const auto& call : farm->runs) {
        if (call.name == "kavrin-previews")
          again.insert(again.end(), call.ids.begin(), call.ids.end());
      }
      // The two files that were running or current are marked by now, so the second pass sends the
      // unmatched one alone.
      EXPECT_EQ(again, std::vector<std::string>{"farm-new"});
    }
  }
}

// Of two files, one has no farm id. It comes back to the caller in rest, and the other goes out
// forced at priority 10.
TEST_P(JobsTest, ARequestSendsFarmFilesForcedAndReturnsTheRest) {
  store::Library lib = Library("films", true);
  std::string sent = AddFilm(GetPool(), Ctx(), lib.id, "a", 1, 1);
  std::string unseen = AddFilm(GetPool(), Ctx(), lib.id, "b", 1, 2);
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set salverin_file_id = null where id = $1",
                             {unseen}));
  auto farm = std::make_shared<FakeFarm>();
  // Even when the farm skips the file as current, it is neither sent a second time nor returned in
  // rest.
  farm->replies = {{.skipped = {{"farm-a", "current"}}}};
  auto svc = NewService();
  svc->SetWorkflows(farm);
  auto [rest, st] = svc->RequestLinkedClips(Ctx(), "clip", "kavrin-hover-clips", {sent, unseen});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rest, std::vector<std::string>{unseen});
  ASSERT_EQ(farm->runs.size(), 1u);
  EXPECT_EQ(farm->runs[0].priority, 10);
  EXPECT_TRUE(farm->runs[0].force);
  EXPECT_EQ(farm->runs[0].ids, std::vector<std::string>{"farm-a"});
}

// The files are 47 and 49 hours old and get the priorities 0 and -10, so the age at which a file
// counts as old lies between the two. The five offers cover a picture track, a text track on each
// file, a stream that does not exist and a track of an unlinked library.
TEST_P(JobsTest, PlanningSendsTextTracksOfLinkedLibrariesByAge) {
  store::Library lib = Library("films", true);
  store::Library local = Library("local");
  std::string fresh = AddFilm(GetPool(), Ctx(), lib.id, "fresh", 47, 1);
  std::string old = AddFilm(GetPool(), Ctx(), lib.id, "old", 49, 2);
  const std::string probe =
      R"({"duration_s": 60, "streams": [{"index": 0, "kind": "video", "codec": "h264"},)"
      R"( {"index": 2, "kind": "subtitle", "codec": "subrip"},)"
      R"( {"index": 3, "kind": "subtitle", "codec": "hdmv_pgs_subtitle"}]})";
  // Without a where clause this gives both films the same streams, replacing the probe from
  // AddFilm that had none.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set probe = $1", {db::Json{probe}}));
  auto tracks = std::make_shared<TrackStates>();
  tracks->offered = {{fresh + ":3", lib.id, "t"},
                     {fresh + ":2", lib.id, "t"},
                     {old + ":2", lib.id, "t"},
                     {old + ":9", lib.id, "t"},
                     {"local-file:2", local.id, "t"}};
  auto farm = std::make_shared<FakeFarm>();
  auto svc = NewService();
  svc->SetWorkflows(farm);
  svc->SetLinkedSubtitles(tracks);
  svc->Plan(Ctx());

  EXPECT_EQ(tracks->cursors, std::vector<std::string>{"salverin"});
  // A single call with a limit of 200, separate from the limit for the local queue.
  EXPECT_EQ(tracks->limits, std::vector<int64_t>{200});
  std::vector<std::pair<int64_t, std::vector<std::string>>> runs;
  for (const auto& call : farm->runs) {
    if (call.name == "kavrin-subtitles") runs.emplace_back(call.priority, call.ids);
  }
  using Run = std::pair<int64_t, std::vector<std::string>>;
  EXPECT_EQ(runs, (std::vector<Run>{{0, {"farm-fresh"}}, {-10, {"farm-old"}}}));
  // Only text tracks are sent; the picture track and the unknown stream are left alone.
  EXPECT_EQ(tracks->states, (std::map<std::string, std::string>{{fresh + ":2", "extracting"},
                                                                {old + ":2", "extracting"}}));
}

// Adds what letterbox detection sends along: the size of the picture, the duration and a path
// relative to the media root. The first stream is the video one.
store::MediaFile VideoFile() {
  store::MediaFile f = FarmFile("f1", "l1");
  f.path = "films/Example.mkv";
  f.probe->streams[0].width = 1920;
  f.probe->streams[0].height = 1080;
  f.probe->duration_s = 5400;
  return f;
}

// Follows one task from sending to result. The fake reports it running on the first poll and
// succeeded on the second, so at least two polls are needed. The picture of 800 lines starts at
// 140, which leaves bars of 140 above and below in 1080.
TEST_P(JobsTest, ALetterboxIsDetectedInAFarmTask) {
  auto farm = std::make_shared<TaskFarm>();
  farm->end.state = "succeeded";
  farm->end.params = nlohmann::json::parse(
      R"({"crop": {"w": 1920, "h": 800, "x": 0, "y": 140}, "detected": true})");
  auto svc = NewService();
  svc->SetMediaRoot("/srv");
  svc->SetOperations(farm, 10ms);
  auto got = svc->DetectCrop(Ctx(), VideoFile());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->crop);
  EXPECT_EQ(*got->crop, (store::Crop{1920, 800, 0, 140}));
  EXPECT_TRUE(got->detected);
  ASSERT_EQ(farm->sent.size(), 1u);
  const farmclient::Operation& op = farm->sent[0];
  EXPECT_EQ(op.op, "crop.detect");
  EXPECT_EQ(op.priority, 20);
  EXPECT_EQ(op.title, "Letterbox · Example.mkv");
  EXPECT_EQ(op.src_path, "/srv/films/Example.mkv");
  EXPECT_TRUE(op.external_id.starts_with("crop/f1/")) << op.external_id;
  // The JSON comparison treats 5400 and 5400.0 as equal, so the number type of the duration does
  // not matter.
  EXPECT_EQ(op.params,
            nlohmann::json::parse(R"({"width": 1920, "height": 1080, "duration_s": 5400})"));
  EXPECT_GE(farm->polls, 2);
  // A task that ended by itself must not be cancelled afterwards.
  EXPECT_TRUE(farm->cancelled.empty());
}

// The farm's own message is used when there is one, and otherwise the state is named. A crop of
// zero size means that no letterbox was found and is a success without a crop. A result that
// cannot be read is an error.
TEST_P(JobsTest, ALetterboxTaskEndsByItsState) {
  struct Case {
    std::string state;
    std::string error_msg;
    std::string params;
    std::string want;  // the error, empty for no crop
  };
  for (const Case& c : {
           Case{"failed", "ffmpeg crashed", "{}", "ffmpeg crashed"},
           Case{"cancelled", "", "{}", "the salverin task cancelled"},
           Case{"succeeded", "", R"({"crop": {"w": 0, "h": 0, "x": 0, "y": 0}, "detected": false})",
                ""},
           Case{"succeeded", "", R"({"crop": {"w": "wide"}})", "read letterbox result: "},
       }) {
    SCOPED_TRACE(c.state + " " + c.params);
    auto farm = std::make_shared<TaskFarm>();
    // The first poll already returns the scripted end.
    farm->polls_before_end = 0;
    farm->end = {
        .params = nlohmann::json::parse(c.params), .state = c.state, .error_msg = c.error_msg};
    auto svc = NewService();
    svc->SetOperations(farm, 10ms);
    auto got = svc->DetectCrop(Ctx(), VideoFile());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->crop);
    } else {
      ASSERT_FALSE(got);
      // Compares the beginning only, because the text after "read letterbox result: " comes from
      // the JSON library.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

// The farm is passed twice: as the canceller through SetSalverin and as the place to send and poll
// tasks through SetOperations. Both are needed for the withdrawal to reach it.
TEST_P(JobsTest, ACallerThatGivesUpWithdrawsTheLetterboxTask) {
  auto farm = std::make_shared<TaskFarm>();
  // So many polls that the task does not end during the test; the caller's cancel is what ends the
  // wait.
  farm->polls_before_end = 1 << 30;
  auto svc = NewService();
  svc->SetSalverin(farm, "", nullptr);
  svc->SetOperations(farm, 10ms);
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::jthread caller([&, ctx = ctx] { EXPECT_FALSE(svc->DetectCrop(ctx, VideoFile())); });
  ASSERT_TRUE(Eventually([&] {
    // The caller's thread is changing the counter at this time, so it is read under the farm's
    // lock.
    std::lock_guard l(farm->mu);
    // More than one poll shows that the task was sent and that the caller is waiting for it when
    // the cancel comes.
    return farm->polls > 1;
  }));
  cancel();
  caller.join();
  std::lock_guard l(farm->mu);
  ASSERT_EQ(farm->cancelled.size(), 1u);
  EXPECT_EQ(farm->cancelled[0], farm->sent[0].external_id);
}

// The farm as picture-subtitle recognition sees it: its workers, its libraries and single tasks
// that end as the test says.
class OCRFarm : public Operations, public SalverinInfo {
 public:
  // Has no lock, unlike TaskFarm: the OCR tests start no loop and call the service from the test's
  // thread. The pool is there to look at the stored task rows at the moment of sending.
  explicit OCRFarm(db::Pool* pool) : pool_(pool) {}
  base::Result<farmclient::Task> EnqueueOperation(const base::Context& ctx,
                                                  const farmclient::Operation& op) override {
    auto rows = store::FarmTasks(pool_).MarkerTasks(ctx, "subtitles");
    // Notes, before anything else happens, whether the store already has a row with this task's
    // id.
    recorded_first.push_back(rows && std::any_of(rows->begin(), rows->end(), [&](const auto& r) {
                               return r.external_id == op.external_id;
                             }));
    sent.push_back(op);
    // Comes after the recording, so a refused task still appears in sent and recorded_first.
    if (refuse) return base::Error("salverin: 500 {\"error\":\"boom\"}");
    return farmclient::Task{.external_id = op.external_id, .state = "pending"};
  }
  base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context&, const std::vector<std::string>& ids) override {
    std::map<std::string, farmclient::Task> out;
    for (const std::string& id : ids) {
      // Ids the test has not scripted are left out of the answer, which is how the farm shows that
      // it does not list a task.
      if (auto it = tasks.find(id); it != tasks.end()) out[id] = it->second;
    }
    return out;
  }
  base::Result<farmclient::Library> GetLibrary(const base::Context&, std::string_view id) override {
    auto it = libraries.find(std::string(id));
    if (it == libraries.end()) return farmclient::ErrNotFound;
    return it->second;
  }
  base::Result<std::vector<farmclient::Worker>> Workers(const base::Context&) override {
    return workers;
  }
  // A worker seen age ago with the capabilities.
  void Worker(std::vector<std::string> caps, base::Duration age = 10s, bool enabled = true) {
    // Workers are numbered in the order they are added: w0, w1 and so on. The default age of ten
    // seconds makes one count as present.
    farmclient::Worker w{.id = "w" + std::to_string(workers.size()), .enabled = enabled};
    for (const std::string& c : caps) w.capabilities[c] = true;
    w.last_seen_at = base::Now() - age;
    workers.push_back(w);
  }

  bool refuse = false;
  std::vector<farmclient::Worker> workers;
  std::map<std::string, farmclient::Library> libraries;
  std::map<std::string, farmclient::Task> tasks;  // by external id
  std::vector<farmclient::Operation> sent;
  std::vector<bool> recorded_first;  // whether the task's row existed when it was sent

 private:
  db::Pool* pool_;
};

// Adds a linked library, a film with picture tracks, the farm fake and a real temporary folder,
// because collecting a result checks files on disk.
class OCRTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = ::testing::TempDir() + "/ocr-out-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable string and the name is known
    // only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only once the folder exists; TearDown takes an empty root as nothing to remove.
    root_ = tmpl;
    lib_ = Library("films", true);
    farm_ = std::make_shared<OCRFarm>(&GetPool());
    // "farm-films" is the farm id that Library gives a linked library named "films"; a different
    // key would look like an unknown library.
    farm_->libraries["farm-films"] = {.id = "farm-films", .effective_output_root = root_};
    tracks_ = std::make_shared<TrackStates>();
    file_ = AddFilm(GetPool(), Ctx(), lib_.id, "Example", 1, 1);
    Probe("fr");
  }
  // Track 2 is text, 3 and 4 are pictures; track 3 carries the language tag.
  void Probe(const std::string& language) {
    // Rewrites the stored probe, so a test must read the file again through File to see the new
    // language. The content version is set to 2, the same number that Dst uses for the folder.
    const std::string probe =
        R"({"duration_s": 60, "streams": [{"index": 0, "kind": "video", "codec": "h264"},)"
        R"( {"index": 2, "kind": "subtitle", "codec": "subrip", "language": "fr"},)"
        R"( {"index": 3, "kind": "subtitle", "codec": "dvd_subtitle", "language": ")" +
        language +
        R"("}, {"index": 4, "kind": "subtitle", "codec": "hdmv_pgs_subtitle", "language": "fr"}]})";
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update media_files set probe = $1, content_version = 2",
                               {db::Json{probe}}));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    JobsTest::TearDown();
  }

  // One farm object serves as task queue and as source of worker and library information, while
  // workflows get a FakeFarm of their own that a test may replace with SetWorkflows.
  std::unique_ptr<Service> OCRService(Options opts = {}) {
    auto svc = NewService(std::move(opts));
    svc->SetWorkflows(std::make_shared<FakeFarm>());
    svc->SetLinkedSubtitles(tracks_);
    svc->SetOperations(farm_);
    svc->SetSalverinInfo(farm_);
    return svc;
  }
  store::MediaFile File() {
    auto f = store::Files(&GetPool()).GetFile(Ctx(), file_);
    EXPECT_TRUE(f) << f.error().Message();
    return *f;
  }
  std::vector<store::MarkerTask> Rows() {
    auto rows = store::FarmTasks(&GetPool()).MarkerTasks(Ctx(), "subtitles");
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<store::MarkerTask>{});
  }
  // The folder the farm is given for this file's recognition results.
  std::string Dst() {
    // Built from the output root, the farm's file id, content version 2, the operation and its
    // version 1. It must match the service's own choice, since results outside this folder are
    // refused.
    auto d = ::salverin::catalogue::OutputDir(root_, "farm-Example", 2, "subtitle.ocr", 1);
    EXPECT_TRUE(d);
    return *d;
  }
  static void Write(const std::string& path) {
    // Creates the folders on the way and writes a subtitle file with a single cue.
    std::filesystem::create_directories(base::path::Dir(path));
    std::ofstream(path) << "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
  }

  std::string root_;
  store::Library lib_;
  std::shared_ptr<OCRFarm> farm_;
  std::shared_ptr<TrackStates> tracks_;
  std::string file_;
};

// A worker can read when it has the plain "ocr" key. If it also lists languages, one of them must
// match, with "fr" compared as "fra"; if it lists none, it reads any language. The task requires
// the language key when some worker has it and no key otherwise, and a language key without "ocr"
// does not count.
TEST_P(OCRTest, TheFarmsWorkersDecideWhoReadsATrack) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> workers;  // capabilities of fresh enabled workers
    std::string language;                           // of track 3
    std::vector<std::string> wanted;                // settings' subtitle languages
    std::string capability;                         // required of the task
    std::string read_as;                            // the task's language; empty: no task
    std::string failed;                             // the track's failure when no task
  };
  for (const Case& c : {
           Case{"a French reader", {{"ocr", "ocr:fra"}}, "fr", {"en"}, "ocr:fra", "fr", ""},
           Case{"no German reader",
                {{"ocr", "ocr:fra"}},
                "de",
                {"en"},
                "",
                "",
                subtitles::NoOCRFor("de")},
           Case{"a reader of any language", {{"ocr"}}, "de", {"en"}, "", "de", ""},
           Case{"pinned where a language reader exists",
                {{"ocr"}, {"ocr", "ocr:fra"}},
                "fr",
                {"en"},
                "ocr:fra",
                "fr",
                ""},
           Case{"an untagged track reads as the first wanted language",
                {{"ocr", "ocr:deu"}},
                "und",
                {"deu", "eng"},
                "ocr:deu",
                "deu",
                ""},
           Case{"an untagged track without wanted languages reads as English",
                {{"ocr", "ocr:eng"}},
                "",
                {},
                "ocr:eng",
                "",
                ""},
           Case{"a language capability without the ocr key",
                {{"ocr:fra"}},
                "fr",
                {"en"},
                "",
                "",
                subtitles::NoOCRFor("fr")},
       }) {
    SCOPED_TRACE(c.name);
    // A row left over from the case before would count as the file's open task, and nothing would
    // be sent.
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from marker_tasks"));
    tracks_->states.clear();
    farm_->sent.clear();
    farm_->workers.clear();
    for (const auto& caps : c.workers) farm_->Worker(caps);
    Set([&](settings::Settings& s) {
      s.subtitles.languages = c.wanted;
      // Extraction ahead of time is off in the case without languages. The request must work all
      // the same, because it comes from a user and not from planning.
      s.subtitles.pre_extract = !c.wanted.empty();
    });
    Probe(c.language);
    auto svc = OCRService();
    ASSERT_TRUE(svc->RequestTrack(Ctx(), File(), 3));
    // The failure text decides whether a task is expected, not read_as: the untagged track without
    // wanted languages is sent with an empty language and requires "ocr:eng".
    const bool sent = c.failed.empty();
    ASSERT_EQ(farm_->sent.size(), sent ? 1u : 0u);
    if (!sent) {
      EXPECT_EQ(tracks_->states[file_ + ":3"], "failed: " + c.failed);
      EXPECT_TRUE(Rows().empty());
      continue;
    }
    EXPECT_EQ(tracks_->states[file_ + ":3"], "extracting");
    const farmclient::Operation& op = farm_->sent[0];
    EXPECT_EQ(op.required_capability, c.capability);
    EXPECT_EQ(op.params["language"], c.read_as);
    EXPECT_EQ(op.params["index"], 3);
  }
}

// The fake looks into the store while it receives the task, which proves the order: row first,
// then the request. The collector works from these rows, so a task sent without one would not be
// picked up.
TEST_P(OCRTest, ATaskIsRecordedBeforeItIsSentAndDroppedWhenRefused) {
  farm_->Worker({"ocr", "ocr:fra"});
  auto svc = OCRService();
  ASSERT_TRUE(svc->RequestTrack(Ctx(), File(), 3));
  ASSERT_EQ(farm_->sent.size(), 1u);
  const farmclient::Operation& op = farm_->sent[0];
  // "subtitles/ocr/<file>-3/" and the submission time in nanoseconds.
  const std::string prefix = "subtitles/ocr/" + file_ + "-3/";
  ASSERT_TRUE(op.external_id.starts_with(prefix)) << op.external_id;
  const std::string stamp = op.external_id.substr(prefix.size());
  // all_of is true for an empty range, so the emptiness is checked separately.
  EXPECT_TRUE(!stamp.empty() && std::all_of(stamp.begin(), stamp.end(), ::isdigit))
      << op.external_id;
  EXPECT_EQ(op.op, "subtitle.ocr");
  EXPECT_EQ(op.op_version, 1);
  EXPECT_EQ(op.dst_path, Dst());
  EXPECT_EQ(op.src_path, "/media/Example.mkv");
  EXPECT_EQ(op.priority, 20);
  EXPECT_EQ(op.title, "Subtitle text · Example.mkv track 3");
  EXPECT_EQ(farm_->recorded_first, std::vector<bool>{true});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].external_id, op.external_id);
  EXPECT_EQ(rows[0].target, file_ + ":3");

  // A refused submission leaves neither a record nor a mark.
  ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from marker_tasks"));
  tracks_->states.clear();
  farm_->refuse = true;
  EXPECT_FALSE(svc->RequestTrack(Ctx(), File(), 3));
  // The second true shows that the refused task had its row too, so the empty table below means
  // that the row was removed after the refusal.
  EXPECT_EQ(farm_->recorded_first, (std::vector<bool>{true, true}));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(tracks_->states.empty());
}

// An empty output root and a library the farm does not know both leave no place for the result.
// Nothing is sent, and the request itself succeeds while the reason is put on the track.
TEST_P(OCRTest, ALibraryWithoutAFarmOutputFolderFailsTheTrack) {
  farm_->Worker({"ocr"});
  struct Case {
    std::string name;
    std::optional<std::string> root;  // none: the farm does not know the library
    std::string failed;
  };
  for (const Case& c :
       {Case{"no output folder", "", "salverin has no output folder for this library"},
        Case{"unknown library", std::nullopt, "not found"}}) {
    SCOPED_TRACE(c.name);
    farm_->libraries.clear();
    if (c.root)
      farm_->libraries["farm-films"] = {.id = "farm-films", .effective_output_root = *c.root};
    auto svc = OCRService();
    ASSERT_TRUE(svc->RequestTrack(Ctx(), File(), 3));
    EXPECT_TRUE(farm_->sent.empty());
    EXPECT_TRUE(tracks_->states[file_ + ":3"].starts_with("failed: "));
    EXPECT_NE(tracks_->states[file_ + ":3"].find(c.failed), std::string::npos)
        << tracks_->states[file_ + ":3"];
  }
}

// Two picture tracks of one file compete. While track 3 is being read, a planned request for track
// 4 is ignored without a mark, but a user's request marks it as extracting and holds it back until
// the first task is collected.
TEST_P(OCRTest, AFileHasOneRecognitionTaskAndRemembersOneForcedTrack) {
  farm_->Worker({"ocr"});
  auto svc = OCRService();
  // The arguments after the track are the priority and whether a user forced it: 0 and false is
  // what planning passes.
  ASSERT_TRUE(svc->RequestOCR(Ctx(), File(), 3, 0, false));
  ASSERT_EQ(farm_->sent.size(), 1u);
  // From the planner the second picture track waits; a user's request is remembered.
  ASSERT_TRUE(svc->RequestOCR(Ctx(), File(), 4, 0, false));
  EXPECT_EQ(farm_->sent.size(), 1u);
  EXPECT_FALSE(tracks_->states.contains(file_ + ":4"));
  ASSERT_TRUE(svc->RequestTrack(Ctx(), File(), 4));
  EXPECT_EQ(farm_->sent.size(), 1u);
  EXPECT_EQ(tracks_->states[file_ + ":4"], "extracting");
  // The same track again sends nothing either.
  ASSERT_TRUE(svc->RequestTrack(Ctx(), File(), 3));
  EXPECT_EQ(farm_->sent.size(), 1u);

  // Collecting the first task sends the remembered one, forced at priority 20.
  Write(Dst() + "/s3.srt");
  farm_->tasks[farm_->sent[0].external_id] = {
      .params = {{"files", {{{"role", "subtitle"}, {"path", Dst() + "/s3.srt"}}}}},
      .state = "succeeded"};
  ASSERT_TRUE(svc->CollectSubtitlesOnce(Ctx()));
  EXPECT_TRUE(tracks_->states[file_ + ":3"].starts_with("ready: "))
      << tracks_->states[file_ + ":3"];
  ASSERT_EQ(farm_->sent.size(), 2u);
  EXPECT_EQ(farm_->sent[1].params["index"], 4);
  EXPECT_EQ(farm_->sent[1].priority, 20);
  auto rows = Rows();
  // The row of track 3 is gone and the one row left belongs to track 4, so the file again has
  // exactly one open task.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, file_ + ":4");
}

// Sends one task per case, lets the farm report the scripted end and collects once. A path is
// accepted only if it lies within the task's own folder after dots and links are resolved; the
// folder itself and a neighbour's folder are refused. In each case with an outcome the row goes,
// whether the track became ready or failed.
TEST_P(OCRTest, TheCollectorTakesOnlySubtitlesInsideTheTasksOwnFolder) {
  farm_->Worker({"ocr"});
  const std::string dst = Dst();
  const std::string other =
      *::salverin::catalogue::OutputDir(root_, "farm-Other", 2, "subtitle.ocr", 1);
  Write(dst + "/s3.srt");
  Write(other + "/s3.srt");
  Write(root_ + "/loose.srt");
  // By its text the link's path is inside the folder, but it leads to another file's result, so
  // comparing texts is not enough.
  std::filesystem::create_symlink(other + "/s3.srt", dst + "/link.srt");
  auto done = [](std::string path) {
    return farmclient::Task{.params = {{"files",
                                        {{{"role", "preview"}, {"path", "/x"}},
                                         {{"role", "subtitle"}, {"path", std::move(path)}}}}},
                            .state = "succeeded"};
  };
  const std::string outside = "failed: salverin returned a subtitle outside its output folder";
  struct Case {
    std::string name;
    std::optional<farmclient::Task> task;  // none: the farm no longer lists it
    base::Duration later;                  // how long after the submission the pass runs
    bool refuse_adopt;
    std::string state;  // of the track afterwards; empty: untouched
    bool row_stays;
  };
  for (const Case& c : {
           Case{"its own subtitle", done(dst + "/s3.srt"), 0s, false, "ready: " + dst + "/s3.srt",
                false},
           Case{"another file's folder", done(other + "/s3.srt"), 0s, false, outside, false},
           Case{"climbing out", done(dst + "/../../../../../loose.srt"), 0s, false, outside, false},
           Case{"the folder itself", done(dst), 0s, false, outside, false},
           Case{"a link leading out", done(dst + "/link.srt"), 0s, false, outside, false},
           Case{"missing", done(dst + "/s9.srt"), 0s, false,
                "failed: save the subtitle: " + dst + "/s9.srt is missing", false},
           Case{"not saved", done(dst + "/s3.srt"), 0s, true,
                "failed: save the subtitle: disk full", false},
           Case{"no subtitle",
                farmclient::Task{.params = {{"files", {{{"role", "preview"}, {"path", "/x"}}}}},
                .state = "succeeded"},
                0s, false, "failed: salverin returned no subtitle", false},
           Case{"failed", farmclient::Task{.state = "failed", .error_msg = "tesseract crashed"}, 0s,
                false, "failed: tesseract crashed", false},
           Case{"cancelled", farmclient::Task{.state = "cancelled"}, 0s, false,
                "failed: the salverin task cancelled", false},
           Case{"still running after two hours", farmclient::Task{.state = "running"}, 2h, false,
                "", true},
           Case{"not listed yet", std::nullopt, 59min, false, "", true},
           Case{"lost", std::nullopt, 61min, false, "failed: salverin lost the task", false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from marker_tasks"));
    farm_->sent.clear();
    farm_->tasks.clear();
    tracks_->refuse = c.refuse_adopt;
    // Sent by a service with the real clock and collected by another whose clock runs ahead by the
    // case's offset. The second one knows the task only through the stored row.
    ASSERT_TRUE(OCRService()->RequestOCR(Ctx(), File(), 3, 0, false));
    auto svc = OCRService({.now = [later = c.later] { return base::Now() + later; }});
    ASSERT_EQ(farm_->sent.size(), 1u);
    // Removes the "extracting" mark from sending, so that an absent state below means that the
    // collector did not touch the track.
    tracks_->states.clear();
    if (c.task) farm_->tasks[farm_->sent[0].external_id] = *c.task;
    ASSERT_TRUE(svc->CollectSubtitlesOnce(Ctx()));
    if (c.state.empty()) {
      EXPECT_FALSE(tracks_->states.contains(file_ + ":3"));
    } else {
      EXPECT_EQ(tracks_->states[file_ + ":3"], c.state);
    }
    EXPECT_EQ(Rows().size(), c.row_stays ? 1u : 0u);
  }
}

// The offers come in the order 4, 2, 3. Track 4 is the first picture track and gets the file's one
// recognition task; track 3 waits and stays unmarked, so a later pass can offer it again. The text
// track 2 goes through the workflow independently of that.
TEST_P(OCRTest, PlanningAsksForOnePictureTrackPerFileAndRunsTheTextTracks) {
  farm_->Worker({"ocr"});
  auto flows = std::make_shared<FakeFarm>();
  auto svc = OCRService();
  // Replaces the workflow fake that OCRService put in, because the test needs to read the runs.
  svc->SetWorkflows(flows);
  tracks_->offered = {
      {file_ + ":4", lib_.id, "t"}, {file_ + ":2", lib_.id, "t"}, {file_ + ":3", lib_.id, "t"}};
  svc->Plan(Ctx());
  ASSERT_EQ(farm_->sent.size(), 1u);
  EXPECT_EQ(farm_->sent[0].params["index"], 4);
  // The film is an hour old and therefore goes out as a new file.
  EXPECT_EQ(farm_->sent[0].priority, 0);
  std::vector<std::vector<std::string>> runs;
  for (const auto& call : flows->runs) {
    if (call.name == "kavrin-subtitles") runs.push_back(call.ids);
  }
  EXPECT_EQ(runs, std::vector<std::vector<std::string>>{{"farm-Example"}});
  EXPECT_EQ(tracks_->states, (std::map<std::string, std::string>{{file_ + ":2", "extracting"},
                                                                 {file_ + ":4", "extracting"}}));
}

// Tests written with TEST_P run only once their suite is instantiated. OCRTest needs a line of its
// own, because deriving from JobsTest does not carry the instantiation over.
KAVRIN_STORE_ENGINES(JobsTest);
KAVRIN_STORE_ENGINES(OCRTest);

}  // namespace
}  // namespace kavrin::jobs

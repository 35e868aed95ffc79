#include "kavrin/services/jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::jobs {
namespace {

using namespace std::chrono_literals;
namespace ft = farmclient::testing;

// Every log line written while it lives.
class LogLines {
 public:
  LogLines() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::log::SetSink({}); }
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
  base::Status Candidates(const base::Context&, const std::set<std::string>& excluded,
                          int64_t limit, std::vector<store::JobCandidate>* out) override {
    std::lock_guard l(mu_);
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

  std::vector<std::string> libraries;
  int offered = 30;
  bool overshoot = false;  // offers every track, whatever the limit
  std::vector<int64_t> limits;

 private:
  std::mutex mu_;
};

class JobsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    subs_ = std::make_shared<FakeSubtitles>();
  }

  std::unique_ptr<Service> NewService(Options opts = {}) {
    return std::make_unique<Service>(&GetPool(), settings_.get(), subs_, std::move(opts));
  }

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
    std::vector<store::JobCandidate> c;
    for (int i = 0; i < n; ++i) c.push_back({prefix + std::to_string(i), lib, "t"});
    store::Jobs jobs(&GetPool());
    ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), kind, resource, false, c));
  }

  std::vector<store::Job> Jobs(const std::vector<std::string>& statuses) {
    store::Jobs jobs(&GetPool());
    auto got = jobs.ListJobs(Ctx(), statuses, "", 1000, 0);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<store::Job>{});
  }

  void Set(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = settings_->Current();
    change(s);
    auto st = settings_->Update(Ctx(), s);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  std::shared_ptr<FakeSubtitles> subs_;
};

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
  EXPECT_NE(svc->LastPlanned(), base::Time{});
}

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
  EXPECT_EQ(logs.Count("dropped queued jobs", "turned off"), 1);
  EXPECT_TRUE(subs_->limits.empty());
}

TEST_P(JobsTest, TheQueueIsToppedUpOnlyWithRoomForAQuarter) {
  struct Case {
    int queued;
    std::vector<int64_t> limits;
  };
  for (const Case& c : {Case{75, {}}, Case{74, {26}}}) {
    SCOPED_TRACE(c.queued);
    store::Library lib = Library("lib" + std::to_string(c.queued));
    Queue("subtitles", "io", lib.id, c.queued, "c" + std::to_string(c.queued) + "-");
    subs_->limits.clear();
    subs_->libraries.clear();
    NewService()->Plan(Ctx());
    EXPECT_EQ(subs_->limits, c.limits);
    store::Jobs jobs(&GetPool());
    ASSERT_TRUE(jobs.DropQueuedKind(Ctx(), "subtitles"));
  }
}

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
  base::Time past = base::Now() - 1s;
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kKick);
  EXPECT_EQ(svc->WaitWake(Ctx(), past), Service::Wake::kTick);
  auto [ended, cancel] = base::WithCancel(Ctx());
  cancel();
  EXPECT_EQ(svc->WaitWake(ended, base::Now() + 1h), Service::Wake::kDone);
}

TEST_P(JobsTest, RunningJobsReserveTheirWeightOnTheirWorker) {
  store::Library lib = Library("l1");
  Queue("preview", "gpu", lib.id, 1, "p");
  Queue("chapters", "gpu", lib.id, 1, "c");
  Queue("mystery", "gpu", lib.id, 1, "m");
  store::Jobs jobs(&GetPool());
  for (const char* worker : {"w1", "w1", "w2"}) {
    auto got = jobs.ClaimJob(Ctx(), {.worker = worker, .resource = "gpu", .slots = 5});
    ASSERT_TRUE(got && *got);
  }
  auto svc = NewService();
  EXPECT_EQ(svc->Reserved("w1"), 0);
  svc->Reload(Ctx());
  double w1 = svc->Reserved("w1");
  double w2 = svc->Reserved("w2");
  // Claims go by rank: preview and chapters on w1, the unknown kind (weight 0) on w2.
  EXPECT_NEAR(w1, 0.8, 1e-9);
  EXPECT_EQ(w2, 0);
  EXPECT_EQ(svc->Reserved("w3"), 0);
}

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
    if (j.kind == "intros") skipped_id = j.id;
  }
  ASSERT_TRUE(jobs.SkipJob(Ctx(), skipped_id));
  base::Time old = base::Now() - 25h;
  for (const std::string& id : {(*done)->id, skipped_id}) {
    ASSERT_TRUE(GetPool().Exec(Ctx(), "update jobs set finished_at = $1 where id = $2", {old, id}));
  }

  auto svc = NewService();
  auto [run, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&] { svc->Run(run); });
  // The first pass purges; wait for it with a generous limit.
  for (int i = 0; i < 6000 && jobs.GetJob(Ctx(), (*done)->id); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  loop.join();

  auto back = jobs.GetJob(Ctx(), (*api)->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "queued");
  EXPECT_EQ(back->error, "the api restarted");
  EXPECT_FALSE(jobs.GetJob(Ctx(), (*done)->id));
  auto kept = jobs.GetJob(Ctx(), skipped_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "skipped");
}

TEST_P(JobsTest, BlockedPairsAreCachedUntilAKick) {
  store::Library lib = Library("l1");
  lib.options.jobs["subtitles"] = {"window", "01:00", "05:00"};
  store::Libraries libs(&GetPool());
  ASSERT_TRUE(libs.UpdateLibrary(Ctx(), lib));
  // Noon UTC: the library's subtitle window is shut.
  base::Time noon = base::Time{} + std::chrono::hours(24 * 20000 + 12);
  auto svc = NewService({.now = [noon] { return noon; }});
  std::string pair = "subtitles:" + lib.id;

  auto first = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(first);
  EXPECT_NE(std::find(first->begin(), first->end(), pair), first->end());

  lib.options.jobs["subtitles"] = {"always", "", ""};
  ASSERT_TRUE(libs.UpdateLibrary(Ctx(), lib));
  auto cached = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);

  svc->Kick();
  auto fresh = svc->BlockedPairs(Ctx());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::find(fresh->begin(), fresh->end(), pair), fresh->end());
}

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
  auto outside = svc->SalverinPath(Ctx(), "/media/tv2/x.mkv");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(base::Is(outside.error(), sharepath::ErrOutside)) << outside.error().Message();
  EXPECT_EQ(logs.Count("media is outside the share Salverin can see"), 1);
  EXPECT_FALSE(svc->LocalPath(Ctx(), "/mnt/elsewhere/x.mkv"));
  EXPECT_EQ(logs.Count("salverin named a file outside the share"), 1);
}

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
  explicit ClientCanceller(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Status Cancel(const base::Context& ctx, std::string_view id) override {
    return c_->Cancel(ctx, id);
  }
  bool Connected() override { return c_->Connected(); }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

TEST_P(JobsTest, DispatchesAreDroppedOnceTheFarmLetsGoOfTheirTask) {
  int n = 0;
  for (const char* id : {"gone", "stuck"}) {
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
  for (const auto& s : farm.Requests()) deletes += s.method == "DELETE";
  EXPECT_EQ(deletes, 2);
}

TEST(KindsTest, UnknownKindsWeighNothing) {
  auto [k, ok] = KindOf("nope");
  EXPECT_FALSE(ok);
  EXPECT_EQ(k.weight, 0);
  EXPECT_EQ(KindOf("chapters").first.weight, 0.2);
}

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
    if (!c.on) EXPECT_EQ(why, c.why) << c.kind;
  }
}

KAVRIN_STORE_ENGINES(JobsTest);

}  // namespace
}  // namespace kavrin::jobs

// On-demand requests, queue actions and the overview of the job service, on both engines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/jobs/testing.h"

namespace kavrin::jobs {
namespace {

using namespace std::chrono_literals;

using testing::FakeFarm;

// Gives each test an engine-backed database with settings on top and a fake farm that records the
// runs it is asked for. Rows are made through the helpers below, and each test builds its own
// service, so it decides which collaborators are attached.
class RequestTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base SetUp may skip the test or fail fatally. Returning here keeps GetPool from being
    // used without a working engine.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    // The farm is created but not attached. A test that wants farm work has to call SetWorkflows
    // itself.
    farm_ = std::make_shared<FakeFarm>();
  }

  // Builds a service without workflows, subtitle or guide collaborators. An empty now function is
  // the default, while a test about schedules passes a fixed clock.
  std::unique_ptr<Service> NewService(base::NowFunc now = {}) {
    auto svc = std::make_unique<Service>(&GetPool(), settings_.get(), nullptr,
                                         Options{.now = std::move(now)});
    return svc;
  }

  // Returns the id, or an empty string after a recorded failure. A linked library gets the farm id
  // "farm-<name>" and a farm-side path under "/mnt", which makes its files eligible for farm runs.
  std::string NewLibrary(const std::string& name, bool linked) {
    store::Libraries libs(&GetPool());
    auto lib = libs.CreateLibrary(Ctx(), name, "movies", "/media/" + name, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    if (lib && linked) {
      EXPECT_TRUE(libs.SetLibraryLink(Ctx(), lib->id, "farm-" + name, "/mnt/" + name, false));
    }
    return lib ? lib->id : "";
  }

  // A film file of the library, known to the farm as "farm-<name>"; its id.
  std::string Film(const std::string& library, const std::string& name, int tmdb) {
    // The farm file id is set even in an unlinked library. Tests can thus show that it is the
    // library's link, and not the file's id alone, that sends work to the farm.
    std::string movie, file;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into movies (tmdb_id, title, sort_title, year) values ($1, "
                              "$2, $2, 1995) returning id::text",
                              {tmdb, name})
                    ->Scan({&movie}));
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into media_files (file_key, library_id, library_name, path, "
                              "size_bytes, kind, movie_id, salverin_file_id) values ($1, $2, "
                              "'Lib', $3, 10, 'movie', $4, $5) returning id::text",
                              {library + ":" + name, library, "/media/" + name + ".mkv", movie,
                               "farm-" + name})
                    ->Scan({&file}));
    return file;
  }

  // A season 2 of a new series; its id and the series id.
  std::pair<std::string, std::string> Season(int tmdb) {
    // The series row must exist first because the season refers to it. The season number is fixed
    // at 2, which the item test expects back.
    std::string show, season;
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into shows (tmdb_id, title, sort_title) values ($1, 'Show', "
                              "'Show') returning id::text",
                              {tmdb})
                    ->Scan({&show}));
    EXPECT_TRUE(GetPool()
                    .QueryRow(Ctx(),
                              "insert into seasons (show_id, season_number) values ($1, 2) "
                              "returning id::text",
                              {show})
                    ->Scan({&season}));
    return {season, show};
  }

  // Lists jobs of any kind in the given statuses, in the order the store returns them. Tests rely
  // on that order to see which queued job is at the front.
  std::vector<store::Job> List(const std::vector<std::string>& statuses) {
    store::Jobs jobs(&GetPool());
    auto got = jobs.ListJobs(Ctx(), statuses, "", 1000, 0);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(std::vector<store::Job>{});
  }

  // One queued job of the kind on the target; its id.
  std::string Queue(const std::string& kind, const std::string& resource,
                    const std::string& target) {
    store::Jobs jobs(&GetPool());
    // Writes straight to the store and so bypasses the service's routing. This is how tests get
    // rows, such as queued gpu jobs, that Request would not put in the local queue.
    EXPECT_TRUE(jobs.EnqueueJobs(Ctx(), kind, resource, false, {{target, std::nullopt, "t"}}));
    auto j = jobs.ActiveJob(Ctx(), kind, target);
    EXPECT_TRUE(j && *j);
    return j && *j ? (*j)->id : "";
  }

  // Returns the error text in place of a status if the job cannot be read, so a failed comparison
  // shows the reason.
  std::string Status(const std::string& id) {
    store::Jobs jobs(&GetPool());
    auto j = jobs.GetJob(Ctx(), id);
    return j ? j->status : j.error().Message();
  }

  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  std::shared_ptr<FakeFarm> farm_;
};

// Each case sends one request to a fresh farm and checks three things: the error text, the single
// run expected or none, and an untouched local queue.
TEST_P(RequestTest, SheetRequestsGoToTheFarmForLinkedFilesOnly) {
  std::string linked = NewLibrary("linked", true);
  std::string local = NewLibrary("local", false);
  std::string a = Film(linked, "a", 1), b = Film(linked, "b", 2), c = Film(local, "c", 3);
  struct Case {
    std::string name;
    std::string kind;
    std::vector<std::string> targets;
    bool off = false, broken = false;
    std::string workflow;  // of the one run expected; empty: none
    std::vector<std::string> sent;
    std::string err;
  };
  // In the first case the targets a, c, b become farm-a, farm-b: the unlinked file is dropped
  // without an error and the order of the others is kept. Only when no target is linked does the
  // request fail. With a broken farm the farm's own error is reported, even though an unlinked
  // file was also in the request.
  for (const Case& tc : std::vector<Case>{
           {"two linked, one not",
            "thumbnails",
            {a, c, b},
            false,
            false,
            "kavrin-trickplay",
            {"farm-a", "farm-b"},
            ""},
           {"chapters", "chapters", {b}, false, false, "kavrin-chapters", {"farm-b"}, ""},
           {"only unlinked",
            "thumbnails",
            {c},
            false,
            false,
            "",
            {},
            "link the library to Salverin to run this"},
           {"switched off on the farm",
            "thumbnails",
            {a},
            true,
            false,
            "kavrin-trickplay",
            {"farm-a"},
            ""},
           {"farm fails",
            "chapters",
            {a, c},
            false,
            true,
            "kavrin-chapters",
            {"farm-a"},
            "salverin: 500 boom"},
           {"unknown kind", "frob", {a}, false, false, "", {}, "unknown job kind"},
       }) {
    SCOPED_TRACE(tc.name);
    // A new farm per case keeps the recorded runs and the off and broken flags of one case out of
    // the next.
    farm_ = std::make_shared<FakeFarm>();
    farm_->off = tc.off;
    farm_->broken = tc.broken;
    auto svc = NewService();
    svc->SetWorkflows(farm_);
    auto st = svc->Request(Ctx(), tc.kind, tc.targets);
    EXPECT_EQ(st ? "" : st.error().Message(), tc.err);
    if (tc.workflow.empty()) {
      EXPECT_TRUE(farm_->runs.empty());
    } else {
      // ASSERT stops here on a wrong count, since the lines below index the first run.
      ASSERT_EQ(farm_->runs.size(), 1u);
      EXPECT_EQ(farm_->runs[0].name, tc.workflow);
      EXPECT_EQ(farm_->runs[0].ids, tc.sent);
      // A request made by a person carries priority 10 and force. Prioritize, tested further down,
      // uses the same priority without force.
      EXPECT_EQ(farm_->runs[0].priority, 10);
      EXPECT_TRUE(farm_->runs[0].force);
    }
    // Farm kinds never enter the local queue.
    EXPECT_TRUE(List({"queued"}).empty());
  }
  // Without a farm client linked files still count as taken; nothing is run.
  auto bare = NewService();
  EXPECT_TRUE(bare->Request(Ctx(), "thumbnails", {a}));
}

// Marker kinds go through a callback instead of a workflow run. The test covers both the service
// without that callback and the targets the callback receives.
TEST_P(RequestTest, MarkerRequestsHandTheFarmItsTargetsFirst) {
  auto svc = NewService();
  // Without the farm's marker side, nothing is taken.
  auto none = svc->Request(Ctx(), "intros", {"s1"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotLinked));
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  svc->SetLinkedMarkers(
      [&](const base::Context&, std::string_view kind, const std::vector<std::string>& targets) {
        asked.emplace_back(std::string(kind), targets);
        // Only the last target is returned, yet the request below succeeds and queues nothing
        // locally, so a partial answer from the callback is not an error.
        return base::Result<std::vector<std::string>>(std::vector<std::string>{targets.back()});
      });
  EXPECT_TRUE(svc->Request(Ctx(), "credits", {"season:s1", "season:s2"}));
  // Both season targets arrive in one call, with their "season:" prefix intact and in request
  // order.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "credits");
  EXPECT_EQ(asked[0].second, (std::vector<std::string>{"season:s1", "season:s2"}));
  EXPECT_TRUE(List({"queued"}).empty());
}

// Covers the path for kinds that the built-in runner handles: where a requested job lands in the
// queue, how its title and library are filled in, and what a repeated request does.
TEST_P(RequestTest, DiskRequestsGoToTheFrontOfTheLocalQueue) {
  std::string local = NewLibrary("local", false);
  std::string heat = Film(local, "Heat", 949);
  // An older job is already waiting, so finding the requested one at index 0 proves that it passed
  // another job.
  Queue("subtitles", "io", "other:2");
  auto svc = NewService();
  // A subtitle target is the file id and a track number joined by a colon, so ":3" here becomes
  // "subtitle track 3" in the title. The year 1995 comes from the Film helper.
  ASSERT_TRUE(svc->Request(Ctx(), "subtitles", {heat + ":3"}));
  auto queued = List({"queued"});
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].target, heat + ":3");
  EXPECT_EQ(queued[0].title, "Heat (1995) · subtitle track 3");
  EXPECT_EQ(queued[0].library_id, local);
  // Being requested moves the job forward but does not mark it forced. Starting a finished job
  // again does, as the queue action test shows.
  EXPECT_FALSE(queued[0].forced);
  const std::string id = queued[0].id;

  // A later request for other work passes it; asking again moves the same row to the front.
  ASSERT_TRUE(svc->Request(Ctx(), "epg", {"guide"}));
  EXPECT_EQ(List({"queued"})[0].title, "Guide data");
  ASSERT_TRUE(svc->Request(Ctx(), "subtitles", {heat + ":3"}));
  queued = List({"queued"});
  // Three rows remain after four enqueues: the older job, the guide and this one. A repeat that
  // inserted a second row would make it four, and the id check confirms that the original row was
  // moved.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].id, id);

  // A target without a track number cannot be parsed. The error has to name the target so the
  // caller can see which one was refused.
  auto bad = svc->Request(Ctx(), "subtitles", {"nonsense"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("nonsense"), std::string::npos) << bad.error().Message();
}

// Prioritize looks at the stored state of both sheet kinds and asks the farm only for what is
// missing or failed, leaving out unlinked files.
TEST_P(RequestTest, PrioritizeAsksOnlyForSheetsThatAreNotReady) {
  std::string linked = NewLibrary("linked", true);
  std::string local = NewLibrary("local", false);
  std::string a = Film(linked, "a", 1), b = Film(linked, "b", 2), c = Film(local, "c", 3);
  store::Jobs jobs(&GetPool());
  // Thumbnails are ready for both linked files. Chapters failed for b and have no state at all for
  // a, so both files need chapters and neither needs thumbnails.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", a, 1, "ready", 1, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", b, 1, "ready", 1, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "chapters", b, 1, "failed", 0, std::nullopt));
  auto svc = NewService();
  svc->SetWorkflows(farm_);
  ASSERT_TRUE(svc->Prioritize(Ctx(), {c, b, a}));
  ASSERT_EQ(farm_->runs.size(), 1u);
  EXPECT_EQ(farm_->runs[0].name, "kavrin-chapters");
  // The input c, b, a gives farm-b, farm-a: the unlinked c is left out and the caller's order is
  // kept.
  EXPECT_EQ(farm_->runs[0].ids, (std::vector<std::string>{"farm-b", "farm-a"}));
  EXPECT_FALSE(farm_->runs[0].force);
  EXPECT_EQ(farm_->runs[0].priority, 10);

  // A thumbnails failure stops before the chapters.
  farm_->runs.clear();
  farm_->broken = true;
  // File a now needs thumbnails again, which gives the broken farm a first run to fail on.
  // Chapters are still due, so a second recorded run would mean that the failure had not stopped
  // the call.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", a, 1, "failed", 0, std::nullopt));
  EXPECT_FALSE(svc->Prioritize(Ctx(), {a, b}));
  ASSERT_EQ(farm_->runs.size(), 1u);
  EXPECT_EQ(farm_->runs[0].name, "kavrin-trickplay");
  EXPECT_TRUE(List({"queued"}).empty());
}

// Uses one running and one queued job to check which states each action accepts, and that a
// refused action leaves both rows as they were.
TEST_P(RequestTest, QueueActionsApplyOnlyToJobsInTheirStates) {
  auto svc = NewService();
  std::string first = Queue("subtitles", "io", "f1:2");
  std::string second = Queue("subtitles", "io", "f2:2");
  store::Jobs jobs(&GetPool());
  // With one slot a single job is claimed, and the check below confirms that it is the one queued
  // first. The tests after it depend on knowing which id is running.
  auto running = jobs.ClaimJob(Ctx(), {.worker = "api", .resource = "io", .slots = 1});
  ASSERT_TRUE(running && *running);
  const std::string run_id = (*running)->id;
  ASSERT_EQ(run_id, first);

  struct Case {
    std::string name;
    std::function<base::Status()> act;
    std::string err;
  };
  // Skip and Move only find queued jobs, so a running one gives "job not found", as does an id
  // that is not a UUID. Moving the only queued job up and starting a job that is already running
  // both succeed without changing a status.
  for (const Case& c : std::vector<Case>{
           {"skip a running job", [&] { return svc->Skip(Ctx(), run_id); }, "job not found"},
           {"move the only queued job up", [&] { return svc->Move(Ctx(), second, true); }, ""},
           {"move a running job", [&] { return svc->Move(Ctx(), run_id, false); }, "job not found"},
           {"cancel an unknown id", [&] { return svc->Cancel(Ctx(), "not-a-uuid"); },
            "job not found"},
           {"start an unknown id", [&] { return svc->Start(Ctx(), "not-a-uuid"); },
            "job not found"},
           {"start a running job", [&] { return svc->Start(Ctx(), run_id); }, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto st = c.act();
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
  EXPECT_EQ(Status(run_id), "running");
  EXPECT_EQ(Status(second), "queued");
  // Every start woke the planner.
  EXPECT_EQ(svc->WaitWake(Ctx(), base::Now()), Service::Wake::kKick);

  ASSERT_TRUE(svc->Cancel(Ctx(), run_id));
  EXPECT_EQ(Status(run_id), "canceled");
  // The job is already canceled, so a second cancel finds nothing to act on and must report it.
  EXPECT_FALSE(svc->Cancel(Ctx(), run_id));
  ASSERT_TRUE(svc->Skip(Ctx(), second));
  EXPECT_EQ(Status(second), "skipped");

  // A finished disk job starts again as a new forced job at the front.
  ASSERT_TRUE(svc->Start(Ctx(), run_id));
  auto queued = List({"queued"});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].target, "f1:2");
  EXPECT_TRUE(queued[0].forced);
  // The canceled row keeps its id and outcome, and the restart is recorded as a separate row for
  // the same target.
  EXPECT_NE(queued[0].id, run_id);
}

// Restarting finished work follows the same routing as a new request: a linked file goes to the
// farm and an unlinked one is refused.
TEST_P(RequestTest, StartingFinishedFarmWorkAsksTheFarm) {
  std::string linked = NewLibrary("linked", true);
  std::string local = NewLibrary("local", false);
  std::string a = Film(linked, "a", 1), c = Film(local, "c", 3);
  // Both rows are placed in the gpu queue directly and then canceled, which gives two finished
  // jobs that differ only in whether their library is linked.
  std::string farm_job = Queue("thumbnails", "gpu", a);
  std::string local_job = Queue("thumbnails", "gpu", c);
  auto svc = NewService();
  svc->SetWorkflows(farm_);
  ASSERT_TRUE(svc->Cancel(Ctx(), farm_job));
  ASSERT_TRUE(svc->Cancel(Ctx(), local_job));
  ASSERT_TRUE(svc->Start(Ctx(), farm_job));
  ASSERT_EQ(farm_->runs.size(), 1u);
  EXPECT_EQ(farm_->runs[0].ids, std::vector<std::string>{"farm-a"});
  auto refused = svc->Start(Ctx(), local_job);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotLinked));
  // No copy waits in the local queue for a runner that never comes.
  EXPECT_TRUE(List({"queued"}).empty());
}

// StopKind does two things at once, pausing the kind and canceling its jobs, and returns how many
// jobs it canceled. SetPaused changes only the pause.
TEST_P(RequestTest, StoppingAKindPausesItAndCancelsItsJobs) {
  auto svc = NewService();
  auto none = svc->StopKind(Ctx(), "chapters");
  ASSERT_TRUE(none);
  // No job existed, so the count is 0, but the pause still takes effect: "chapters" shows up in
  // the paused list below.
  EXPECT_EQ(*none, 0);
  Queue("subtitles", "io", "f1:2");
  Queue("subtitles", "io", "f2:2");
  Queue("epg", "io", "guide");
  auto n = svc->StopKind(Ctx(), "subtitles");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  store::Jobs jobs(&GetPool());
  EXPECT_EQ(*jobs.PausedJobKinds(Ctx()), (std::vector<std::string>{"chapters", "subtitles"}));
  // The guide job is the one left, which shows that stopping one kind does not touch the jobs of
  // another.
  EXPECT_EQ(List({"queued"}).size(), 1u);
  ASSERT_TRUE(svc->SetPaused(Ctx(), "subtitles", false));
  ASSERT_TRUE(svc->SetPaused(Ctx(), "epg", true));
  EXPECT_EQ(*jobs.PausedJobKinds(Ctx()), (std::vector<std::string>{"chapters", "epg"}));
  // An unknown kind is refused by both calls instead of being stored as a pause that no job would
  // ever match.
  auto paused = svc->SetPaused(Ctx(), "frob", true);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(base::Is(paused.error(), ErrUnknownKind));
  auto stopped = svc->StopKind(Ctx(), "frob");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), ErrUnknownKind));
}

// Fixes the JSON form of the overview on an empty database, including that kinds and queues
// without jobs are still listed with zeros.
TEST_P(RequestTest, AnEmptyOverviewListsEveryKindAndQueue) {
  auto svc = NewService();
  auto o = svc->Overview(Ctx());
  ASSERT_TRUE(o) << o.error().Message();
  // The ordered JSON type keeps fields in the order they were written, so the dump comparisons
  // below check the field order as well as the values.
  nlohmann::ordered_json j = *o;
  ASSERT_EQ(j["kinds"].size(), 9u);
  for (const auto& k : j["kinds"]) {
    for (const char* n : {"queued", "running", "done", "failed", "canceled", "skipped"}) {
      EXPECT_EQ(k[n], 0) << k.dump();
    }
  }
  EXPECT_EQ(j["kinds"][0].dump(),
            R"({"name":"preview","label":"Preview clips","resource":"gpu","enabled":true,)"
            R"("paused":false,"queued":0,"running":0,"done":0,"failed":0,"canceled":0,)"
            R"("skipped":0})");
  // The guide is the last of the nine kinds. It explains itself with a note because this service
  // was built without a guide.
  EXPECT_EQ(j["kinds"][8]["note"], "Live TV guide data is not set up");
  EXPECT_EQ(j["resources"].dump(),
            R"([{"name":"gpu","label":"GPU queue","runner":"salverin","queued":0,"running":[],)"
            R"("next":[]},{"name":"cpu","label":"CPU queue","runner":"salverin","queued":0,)"
            R"("running":[],"next":[]},{"name":"io","label":"Disk queue","runner":"api",)"
            R"("slots":1,"queued":0,"running":[],"next":[]}])");
  EXPECT_EQ(j["recent"].dump(), "[]");
  EXPECT_EQ(j["notes"].dump(), "{}");
  // The field is present although no planning pass has run, while the farm's address is left out
  // entirely when there is none.
  EXPECT_TRUE(j.contains("planned_at"));
  EXPECT_FALSE(j.contains("salverin_url"));
}

// Each waiting kind must show the reason that applies to it: outside its schedule window, switched
// off in settings, or paused.
TEST_P(RequestTest, TheOverviewSaysWhyAKindWaits) {
  // Noon UTC.
  const base::Time noon = base::ParseRFC3339("2026-03-02T12:00:00Z").value();
  settings::Settings s = settings_->Current();
  s.previews.enabled = true;
  s.previews.hover_clips = true;
  s.previews.episode_clips = true;
  // Noon lies outside 01:00 to 06:00, so all three preview kinds have to wait. They share this one
  // schedule entry, which is why the loop below expects the same note for each.
  s.schedule.previews = {"window", "01:00", "06:00"};
  s.schedule.credits = {"off", "", ""};
  s.analysis.chapters = false;
  ASSERT_TRUE(settings_->Update(Ctx(), s));
  // The fixed clock makes the result independent of the hour at which the test runs.
  auto svc = NewService([noon] { return noon; });
  Queue("subtitles", "io", "f1:2");
  Queue("thumbnails", "gpu", "f2");
  ASSERT_TRUE(svc->SetPaused(Ctx(), "intros", true));
  auto o = svc->Overview(Ctx());
  ASSERT_TRUE(o) << o.error().Message();
  std::map<std::string, KindView> kinds;
  for (const KindView& k : o->kinds) kinds[k.name] = k;
  for (const char* k : {"preview", "clip", "episode-clip"}) {
    EXPECT_TRUE(kinds[k].enabled) << k;
    EXPECT_EQ(kinds[k].note, "Waiting: scheduled for 01:00\u201306:00") << k;
  }
  // A kind turned off in settings is reported as not enabled and names the setting, unlike a
  // scheduled kind, which stays enabled and waits.
  EXPECT_FALSE(kinds["chapters"].enabled);
  EXPECT_EQ(kinds["chapters"].note, "chapter generation is turned off in settings");
  if (kinds["credits"].enabled) {
    EXPECT_EQ(kinds["credits"].note, "Waiting: turned off");
  }
  EXPECT_TRUE(kinds["intros"].paused);
  EXPECT_EQ(kinds["subtitles"].queued, 1);
  // The queues come in the order gpu, cpu, disk, so index 0 holds the thumbnails job and index 2
  // the subtitles job.
  EXPECT_EQ(o->resources[0].queued, 1);
  ASSERT_EQ(o->resources[0].next.size(), 1u);
  EXPECT_EQ(o->resources[2].next[0].target, "f1:2");
}

// Targets have a different form for each kind, and this checks that every form leads to the right
// film or season, or to no item.
TEST_P(RequestTest, JobsCarryTheItemTheirTargetLeadsTo) {
  std::string local = NewLibrary("local", false);
  std::string film = Film(local, "Heat", 949);
  auto [season, show] = Season(77);
  std::string movie_id;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select movie_id::text from media_files where id = $1", {film})
                  ->Scan({&movie_id}));
  auto job = [](std::string kind, std::string target) {
    store::Job j;
    j.kind = std::move(kind);
    j.target = std::move(target);
    return j;
  };
  // Credits targets are either "season:" plus a season id or a plain file id, subtitles add a
  // track number to the file id, and intros use the bare season id. The last three cannot lead to
  // an item: the guide has none, one id is malformed and one is empty.
  std::vector<store::Job> list{
      job("credits", "season:" + season),
      job("credits", film),
      job("subtitles", film + ":3"),
      job("intros", season),
      job("epg", "guide"),
      job("thumbnails", "not-a-uuid"),
      job("credits", "season:"),
  };
  auto svc = NewService();
  // The call takes pointers to job lists and fills in the items in place. Targets it cannot
  // resolve do not make it fail.
  ASSERT_TRUE(svc->AttachItems(Ctx(), {&list}));
  // A season item carries its series id and number 2 from the helper. A film item names the movie
  // and not the file, which is why the movie id was read back above.
  const store::ItemRef season_item{"season", season, show, 2};
  const store::ItemRef film_item{"movie", movie_id, "", std::nullopt};
  EXPECT_EQ(list[0].item, season_item);
  EXPECT_EQ(list[1].item, film_item);
  EXPECT_EQ(list[2].item, film_item);
  EXPECT_EQ(list[3].item, season_item);
  EXPECT_EQ(list[4].item, std::nullopt);
  EXPECT_EQ(list[5].item, std::nullopt);
  EXPECT_EQ(list[6].item, std::nullopt);
}

KAVRIN_STORE_ENGINES(RequestTest);

}  // namespace
}  // namespace kavrin::jobs

/*
 * Tests the task service against a real store: what a worker's claim hands out, which events a
 * subscriber hears, how runs and groups are cancelled, and how steps of outside clients are taken
 * in. The fixture sets up one client, "ext", and one worker, "w1", and builds the service over the
 * store's repositories. Tests mostly put rows in through Put or raw SQL, call the service, then
 * read rows back or drain a subscription. Tests on the fixture take the database engine as their
 * parameter, while the run state test is a plain function test that needs no store.
 */
#include "salverin/api/tasks/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::tasks {
namespace {

namespace kdb = kavrin::db;

// "probe" 1: an outside client may submit it; its "extra" parameter is a path.
catalogue::Registry TestCatalogue() {
  catalogue::Registry r;
  catalogue::Operation probe;
  probe.name = "probe";
  probe.version = 1;
  probe.slot = "light";
  probe.client_submittable = true;
  probe.params = {{"extra", "string", false, ""}};
  probe.paths = [](nlohmann::json& p, const catalogue::PathTranslation& translate) {
    // Indexing a mutable JSON object by a key it lacks would insert a null there, so the parameter
    // is looked up first; a value that is not a string stays as it came.
    if (p.contains("extra") && p["extra"].is_string()) p["extra"] = translate(p["extra"]);
  };
  r.Register(probe);
  return r;
}

// The service under test with its surroundings. Steps default to source "ext" and type "ext.work",
// and the helpers report a failed database call through gtest, so a test need not check them.
class TaskServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    store::testing::EngineTest::SetUp();
    // A skip or a fatal failure in the base class only returns from the base's SetUp. Without this
    // check the lines below would go on to use a store that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store::Client ext;
    ext.name = "ext";
    ext.display_name = "Ext";
    // The step type "ext.work" that Put and Ext use begins with this prefix.
    ext.step_prefix = "ext.";
    ASSERT_TRUE(S().clients->Create(Ctx(), ext));
    svc_ = std::make_unique<TaskService>("/media", tasks::TestRepos(S()), &catalogue_);
    // A healthy worker with 100 GiB free that runs probe@1, at the address it reported.
    Exec(
        "INSERT INTO workers (id, hostname, api_url, last_seen_at, created_at, enabled, "
        "disk_free_bytes, software_slots, hardware_slots, concurrency, operations) VALUES ('w1', "
        "'old', 'http://w1:8', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, $1, 1, 2, 4, "
        "'[\"probe@1\"]')",
        {int64_t{100} << 30});
  }
  // The assertion leaves only this helper, so the calling test goes on after a failed statement,
  // with the error and its SQL already reported.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // A pending step of the source, changed by `edit`.
  store::Task Put(const std::string& id, const std::function<void(store::Task&)>& edit = {}) {
    store::Task t;
    t.id = id;
    t.source = "ext";
    t.external_id = id;
    t.step_type = "ext.work";
    t.state = store::kStatePending;
    t.pause_mode = "none";
    // The edit runs after the defaults are set, so it can override any of them, including state
    // and source. Id and external id start out equal, which lets tests pass the same string
    // wherever either one is asked for.
    if (edit) edit(t);
    auto st = S().tasks->Insert(Ctx(), t);
    EXPECT_TRUE(st) << st.error().Message();
    // This is the step as it was handed to Insert, not as it was stored; Get reads the row itself.
    return t;
  }
  // Reads the stored row. A failed query and a missing row both record a failure and give an empty
  // task, so the comparisons that follow fail in the ordinary way instead of dereferencing
  // nothing.
  store::Task Get(const std::string& id) {
    auto t = S().tasks->GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : store::Task{};
  }
  // Only builds the step and submits nothing, so a test can collect several into one batch or send
  // the same one twice.
  static queue::Step Ext(const std::string& id,
                         const std::function<void(queue::Step&)>& edit = {}) {
    queue::Step s;
    s.source = "ext";
    s.external_id = id;
    s.step_type = "ext.work";
    if (edit) edit(s);
    return s;
  }
  // The events of a subscription that are queued now, and whether it is closed.
  static std::pair<std::vector<std::string>, bool> Drain(
      const events::TaskBroker::Subscription& q) {
    // Each entry is the type, a space and the state, so an event without a state keeps its
    // trailing space, as in "JOB_LOG ". The queue is emptied before the closed flag is read.
    // TryRecv does not wait, so what counts is what was published before the call.
    std::vector<std::string> types;
    while (auto e = q->TryRecv()) types.push_back(e->type + " " + e->state);
    return {types, q->Closed()};
  }

  // The service gets a pointer to this registry. Members are destroyed in reverse order, so
  // declaring it before svc_ keeps it alive for as long as the service.
  catalogue::Registry catalogue_ = TestCatalogue();
  std::unique_ptr<TaskService> svc_;
};

TEST_P(TaskServiceTest, AClaimSpeaksTheWorkersPaths) {
  // On this worker the coordinator's /media is mounted as /Volumes/media. The three steps below
  // carry a path in three different ways, and each must arrive in the worker's form.
  ASSERT_TRUE(S().workers->SetPathMappings(Ctx(), "w1", {{"w1", "/media", "/Volumes/media"}}));
  store::Library lib;
  lib.id = "L";
  lib.name = "Films";
  lib.path = "movies";
  ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
  // A relative path marked as a media path is joined to the root first and mapped second:
  // movies/a.mkv becomes /media/movies/a.mkv, then /Volumes/media/movies/a.mkv.
  Put("rel", [](store::Task& t) {
    t.media_paths = true;
    t.src_path = "movies/a.mkv";
    t.dst_path = "out/a";
  });
  // An absolute path needs no join, only the change of prefix, so media_paths stays unset.
  Put("abs", [](store::Task& t) { t.src_path = "/media/tv/b.mkv"; });
  // The path sits inside the parameters, where only the operation's own paths hook knows which
  // value to translate. The number n has to come through untouched.
  Put("param", [](store::Task& t) {
    t.step_type = "probe";
    t.op_version = 1;
    t.params = R"({"extra":"/media/x","n":1})";
  });
  auto claimed = svc_->Claim(Ctx(), 10, "w1", "newhost", std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // Fatal, because the lookups below would otherwise create empty tasks in the map and bury the
  // real cause under path mismatches.
  ASSERT_EQ(claimed->tasks.size(), 3u);
  std::map<std::string, store::Task> by_id;
  for (const store::Task& t : claimed->tasks) by_id[t.id] = t;
  EXPECT_EQ(by_id["rel"].src_path, "/Volumes/media/movies/a.mkv");
  EXPECT_EQ(by_id["rel"].dst_path, "/Volumes/media/out/a");
  EXPECT_EQ(by_id["abs"].src_path, "/Volumes/media/tv/b.mkv");
  EXPECT_EQ(nlohmann::json::parse(by_id["param"].params),
            nlohmann::json({{"extra", "/Volumes/media/x"}, {"n", 1}}));
  // The library's relative path goes through the same join and mapping: movies, /media/movies,
  // /Volumes/media/movies.
  EXPECT_EQ(claimed->roots, std::vector<std::string>{"/Volumes/media/movies"});
  // The stored steps keep the coordinator's paths.
  EXPECT_EQ(Get("rel").src_path, "movies/a.mkv");
  EXPECT_EQ(Get("abs").src_path, "/media/tv/b.mkv");
  EXPECT_EQ(nlohmann::json::parse(Get("param").params)["extra"], "/media/x");
  // The claim records the host name and keeps the address the worker reported.
  auto w = S().workers->GetByID(Ctx(), "w1");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->hostname, "newhost");
  EXPECT_EQ((*w)->api_url, "http://w1:8");
}

TEST_P(TaskServiceTest, ClaimsInQuickSuccessionKeepTheWorkersRowCurrent) {
  // Reads the row anew on each call. The placeholder text turns a missing row into a plain
  // mismatch with the wanted host name.
  auto host = [&] {
    auto w = S().workers->GetByID(Ctx(), "w7");
    EXPECT_TRUE(w);
    return w && *w ? (*w)->hostname : std::string("(no row)");
  };
  // Each claim follows the one before within a second.
  struct Step {
    const char* what;
    const char* hostname;
    bool remove_first;  // the row is deleted before the claim
    const char* want;
  };
  // The steps build on each other and their order matters. The last one claims with the same host
  // name as the one before, so a service that skips the write because nothing seems to have
  // changed would leave the deleted row missing.
  for (const Step& c : {Step{"first contact", "a", false, "a"}, Step{"again", "a", false, "a"},
                        Step{"a new host name", "b", false, "b"},
                        Step{"its row removed meanwhile", "b", true, "b"}}) {
    SCOPED_TRACE(c.what);
    if (c.remove_first) {
      ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM workers WHERE id = 'w7'"));
    }
    auto claimed = svc_->Claim(Ctx(), 1, "w7", c.hostname, std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    EXPECT_EQ(host(), c.want);
  }
}

TEST_P(TaskServiceTest, AClaimHandsTheStoredProbeOfTheStepsSourceFile) {
  // The library's path and a file's relative path together make the path a step reads: movies and
  // a.mkv give movies/a.mkv. The cases below turn on whether the two agree.
  store::Library lib;
  lib.id = "L";
  lib.name = "Films";
  lib.path = "movies";
  ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
  store::Scan scan;
  scan.id = "S1";
  scan.root = "/media/movies";
  scan.library_id = "L";
  scan.state = store::kScanCompleted;
  ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
  const base::Time mtime = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  // Inserts a file of the scan. Size and modification time matter here because the claim hands
  // them out along with the media info.
  auto file = [&](const std::string& id, const std::string& rel, const std::string& info) {
    store::File f;
    f.id = id;
    f.scan_id = f.first_seen_scan_id = "S1";
    f.library_id = "L";
    f.rel_path = rel;
    f.size = 1234;
    f.mtime = f.created_at = mtime;
    f.media_info_json = info;
    ASSERT_TRUE(S().files->Upsert(Ctx(), f));
  };
  const std::string info = R"({"container":"matroska","duration_s":95.0,"streams":[]})";
  file("F", "a.mkv", info);
  file("G", "b.mkv", "");  // walked, not probed yet
  struct Case {
    // Serves as the step's id, as the key in the claim's probes and as the trace text, so each has
    // to be unique.
    std::string step;
    std::string type;
    std::string file_id;
    std::string src;  // relative to the media root
    bool handed;
  };
  // Only the first two are handed a probe: the step names a file, that file has media info, and
  // the step's source is that file's own path. Each later case breaks one condition. The probe
  // step matches on file and path and still gets nothing, and "another path" names F while reading
  // other.mkv, which F's info does not describe.
  const Case cases[] = {
      {"sheet", "trickplay", "F", "movies/a.mkv", true},
      {"cards", "chapter.cards", "F", "movies/a.mkv", true},
      {"the probe itself", "probe", "F", "movies/a.mkv", false},
      {"another path", "trickplay", "F", "movies/other.mkv", false},
      {"not probed", "trickplay", "G", "movies/b.mkv", false},
      {"no file", "trickplay", "", "movies/a.mkv", false},
  };
  for (const Case& c : cases) {
    Put(c.step, [&](store::Task& t) {
      t.step_type = c.type;
      t.file_id = c.file_id;
      t.media_paths = true;
      t.src_path = c.src;
    });
  }
  // The limit of 10 is above the number of cases, so a single claim takes them all and the size
  // check below can be exact.
  auto claimed = svc_->Claim(Ctx(), 10, "w1", "host", std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->tasks.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    auto it = claimed->probes.find(c.step);
    // Has to be fatal: where a probe is wanted but absent, the iterator is the end of the map and
    // must not be dereferenced below.
    ASSERT_EQ(it != claimed->probes.end(), c.handed);
    if (!c.handed) continue;
    // The modification time is handed over as Unix seconds and the media info as parsed JSON, not
    // as the stored string.
    EXPECT_EQ(it->second, nlohmann::json({{"size", 1234},
                                          {"mtime", base::UnixSeconds(mtime)},
                                          {"media_info", nlohmann::json::parse(info)}}));
  }
}

TEST_P(TaskServiceTest, APausedWorkerOrOneOutsideItsHoursGetsPinnedStepsOnly) {
  // Thursday 2024-05-02 12:00 UTC.
  svc_->SetClock([] { return *base::ParseRFC3339("2024-05-02T12:00:00Z"); });
  struct Case {
    std::string name;
    // A fragment for the SET clause of an UPDATE, applied on top of the neutral values that every
    // case starts from.
    std::string worker_update;
    size_t want;  // of one pinned and one unpinned step
  };
  // The clock stands at 12:00, inside 08:00 to 18:00 and outside 20:00 to 23:00. The last case
  // sets hours that exclude noon but leaves schedule_enabled at 0, so the hours must be ignored
  // and both steps handed out.
  const Case cases[] = {
      {"paused", "paused = 1", 1},
      {"outside its hours",
       "schedule_enabled = 1, schedule_start = '20:00', schedule_end = '23:00'", 1},
      {"within its hours", "schedule_enabled = 1, schedule_start = '08:00', schedule_end = '18:00'",
       2},
      {"schedule off", "schedule_start = '20:00', schedule_end = '23:00'", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids "pinned" and "free" are inserted again in each case, so the rows of the case before
    // have to go first.
    Exec("DELETE FROM tasks");
    // Puts back an unpaused worker without a schedule, so that no setting leaks from one case into
    // the next.
    Exec(
        "UPDATE workers SET paused = 0, schedule_enabled = 0, schedule_start = '00:00', "
        "schedule_end = '24:00'");
    Exec("UPDATE workers SET " + c.worker_update);
    Put("pinned", [](store::Task& t) { t.pinned_worker_id = "w1"; });
    Put("free");
    auto claimed = svc_->Claim(Ctx(), 10, "w1", "host", std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error().Message();
    EXPECT_EQ(claimed->tasks.size(), c.want);
    // The count alone cannot tell which step came. With a count of one, this shows that it was the
    // pinned step and not the free one.
    if (!claimed->tasks.empty()) {
      EXPECT_TRUE(std::any_of(claimed->tasks.begin(), claimed->tasks.end(),
                              [](const store::Task& t) { return t.id == "pinned"; }));
    }
  }
}

TEST_P(TaskServiceTest, AClaimWithoutWorkerChangesNoWorkerAndOnlyJoinsTheMediaRoot) {
  Put("rel", [](store::Task& t) {
    t.media_paths = true;
    t.src_path = "movies/a.mkv";
  });
  // Both the worker id and the host name are empty. Without a worker there is no mapping to apply,
  // so the path is joined to /media and goes no further.
  auto claimed = svc_->Claim(Ctx(), 1, "", "", std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  for (const store::Task& t : claimed->tasks) EXPECT_EQ(t.src_path, "/media/movies/a.mkv");
  auto workers = S().workers->List(Ctx());
  ASSERT_TRUE(workers);
  // The one row is w1 from SetUp; a claim that registered an empty id would make it two.
  EXPECT_EQ(workers->size(), 1u);
}

TEST_P(TaskServiceTest, TaskEvents) {
  Put("t");
  // The step both depends on "t" and is listed to run after it, so the failure of "t" cancels it.
  Put("after", [](store::Task& t) {
    t.after = std::vector<std::string>{"t"};
    t.depends_on = {"t"};
  });
  // Gives the step to w1 directly, without a claim, so the test decides who holds it when the
  // progress reports come in.
  Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = 't'");
  // Topics are subscribed before anything happens.
  auto t = svc_->SubscribeTask("t");
  auto after = svc_->SubscribeTask("after");
  // A progress report of a worker that does not hold the step publishes nothing.
  EXPECT_FALSE(svc_->UpdateProgress(Ctx(), "t", "w2", R"({"pct":1})"));
  std::string hooked;
  // Set after the refused report, so the text compared below can only come from the accepted one.
  svc_->OnProgress([&](std::string_view id, std::string_view p) {
    hooked = std::string(id) + " " + std::string(p);
  });
  ASSERT_TRUE(svc_->UpdateProgress(Ctx(), "t", "w1", R"({"pct":5})"));
  EXPECT_EQ(hooked, R"(t {"pct":5})");
  svc_->PublishLog("t", {store::LogLine{1, "t", {}, "info", "ffmpeg", "x"}});
  // The failure ends the step, which also closes its subscription: Drain expects the three events
  // in the order they were caused and then a closed queue.
  ASSERT_TRUE(svc_->Complete(Ctx(), "t", "w1", false, "", "boom", false));
  EXPECT_EQ(Drain(t), (std::pair<std::vector<std::string>, bool>(
                          {"JOB_PROGRESS running", "JOB_LOG ", "JOB_FAILED failed"}, true)));
  // The step cancelled with it hears nothing.
  EXPECT_EQ(Get("after").state, store::kStateCancelled);
  // The second value is the point: this subscription is still open although its step is cancelled.
  // The group test below shows the other behaviour, where a cancelled step gets an event and its
  // subscription is closed.
  EXPECT_EQ(Drain(after), (std::pair<std::vector<std::string>, bool>({}, false)));
}

TEST_P(TaskServiceTest, AFailedGroupAnnouncesItsCancelledSteps) {
  Put("f", [](store::Task& t) { t.group_id = "g"; });
  Put("w", [](store::Task& t) { t.group_id = "g"; });
  // In the same group but waiting for approval. It is rejected before the group fails, so that its
  // silence can be checked on its own.
  Put("held", [](store::Task& t) {
    t.group_id = "g";
    t.state = store::kStateAwaitingApproval;
  });
  auto f = svc_->SubscribeTask("f");
  auto w = svc_->SubscribeTask("w");
  auto held = svc_->SubscribeTask("held");
  // A rejected step publishes nothing.
  ASSERT_TRUE(svc_->Reject(Ctx(), "held"));
  EXPECT_EQ(Drain(held), (std::pair<std::vector<std::string>, bool>({}, false)));
  // Names f as the step that failed. It ends failed with the message, while w, still pending in
  // the same group, ends cancelled; each is announced with its own event type.
  ASSERT_TRUE(svc_->Queue().FailGroup(Ctx(), "ext", "g", "f", "boom"));
  EXPECT_EQ(Drain(f), (std::pair<std::vector<std::string>, bool>({"JOB_FAILED failed"}, true)));
  EXPECT_EQ(Drain(w),
            (std::pair<std::vector<std::string>, bool>({"JOB_CANCELLED cancelled"}, true)));
}

TEST_P(TaskServiceTest, DeleteAndTheAdministrationsErrors) {
  Put("run", [](store::Task& t) { t.state = store::kStateRunning; });
  Put("done", [](store::Task& t) { t.state = store::kStateSucceeded; });
  auto st = svc_->Delete(Ctx(), "run");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "task is in state \"running\"; only terminal tasks (succeeded/failed/cancelled) may "
            "be deleted");
  EXPECT_TRUE(base::Is(st.error(), ErrTaskNotTerminal));
  EXPECT_TRUE(svc_->Delete(Ctx(), "done"));
  // The four methods share one signature, so a loop over member pointers can call each on "done",
  // which was deleted just above. Each has to say that the step is not found, Delete on its second
  // call included.
  for (auto op :
       {&TaskService::Delete, &TaskService::Approve, &TaskService::Reject, &TaskService::Cancel}) {
    auto missing = ((*svc_).*op)(Ctx(), "done");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrTaskNotFound)) << missing.error().Message();
  }
  // The step exists but is running, so the error differs from the one for a missing step.
  auto not_held = svc_->Approve(Ctx(), "run");
  ASSERT_FALSE(not_held);
  EXPECT_TRUE(base::Is(not_held.error(), ErrNotAwaitingApproval));
}

TEST(RunStateTest, FromItsSteps) {
  // Builds bare steps with only the node and the state set, which is all these cases vary.
  auto steps = [](std::vector<std::pair<std::string, std::string>> list) {
    std::vector<store::Task> out;
    for (auto& [node, state] : list) {
      store::Task t;
      t.node_id = node;
      t.state = state;
      out.push_back(t);
    }
    return out;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> steps;
    std::optional<std::string> want;
  };
  // A pending localize gives no state, even beside a cancelled transcode, and neither does a lone
  // pending purge. Once localize has succeeded, a pending transcode still counts as running, and a
  // failed or cancelled transcode decides the result. A failed purge does not: with localize
  // succeeded the run is still succeeded.
  const Case cases[] = {
      {{{"localize", "succeeded"}, {"transcode", "running"}, {"purge", "pending"}}, "running"},
      {{{"localize", "succeeded"}, {"transcode", "cancelled"}}, "cancelled"},
      {{{"localize", "succeeded"}, {"transcode", "pending"}}, "running"},
      {{{"localize", "succeeded"}, {"transcode", "failed"}}, "failed"},
      {{{"localize", "succeeded"}, {"purge", "failed"}}, "succeeded"},
      {{{"localize", "pending"}}, std::nullopt},
      {{{"localize", "pending"}, {"transcode", "cancelled"}}, std::nullopt},
      {{{"purge", "pending"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RunStateOf(steps(c.steps)), c.want);
}

TEST_P(TaskServiceTest, CancellingRuns) {
  MakeRun("r1");
  MakeRun("r2");
  auto rules = [](const std::string& run, const std::string& node, const std::string& state) {
    // Captures by value, because the arguments are often temporaries that are gone by the time Put
    // calls the returned function.
    return [=](store::Task& t) {
      t.run_id = run;
      t.node_id = node;
      t.state = state;
      t.OwnByRules();
    };
  };
  // In r1 the place step has succeeded but finalize has not, so cancelling it needs a restore. In
  // r2 finalize is through and only the purge is waiting, so there is nothing to restore.
  Put("r1-place", rules("r1", "place", store::kStateSucceeded));
  Put("r1-transcode", rules("r1", "transcode", store::kStatePending));
  Put("r1-finalize", rules("r1", "finalize", store::kStatePending));
  Put("r2-place", rules("r2", "place", store::kStateSucceeded));
  Put("r2-finalize", rules("r2", "finalize", store::kStateSucceeded));
  Put("r2-purge", rules("r2", "purge", store::kStatePending));
  Put("lone");
  std::vector<std::string> restored;
  // Replaces the restore with a record of which run asked for it and which place step it was
  // given.
  svc_->OnRestore([&](const base::Context&, std::string_view run, const store::Task& place,
                      const std::vector<std::string>&) -> base::Status {
    restored.push_back(std::string(run) + " " + place.id);
    return base::Ok();
  });
  auto n = svc_->CancelAll(Ctx());
  ASSERT_TRUE(n) << n.error().Message();
  // Each run once: r1's two waiting steps, r2's purge, and the lone step.
  EXPECT_EQ(*n, 4);
  // Exactly one entry: r1 is restored once although two of its steps were cancelled, and r2 not at
  // all.
  EXPECT_EQ(restored, std::vector<std::string>{"r1 r1-place"});
  auto run = S().runs->GetByID(Ctx(), "r1");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, store::kStateCancelled);
}

TEST_P(TaskServiceTest, OutsideClientsSteps) {
  struct Refusal {
    std::string name;
    std::vector<queue::Step> steps;
    std::string want;
    // Points at the error constant itself, so each row can name the kind of error to match besides
    // the exact message.
    const base::Sentinel* sentinel;
  };
  // Where a batch has two steps, the first is valid and the second is at fault, so a refusal also
  // shows that checking does not end with the first step.
  const Refusal refusals[] = {
      {"no steps", {}, "invalid step: no steps", &ErrInvalidStep},
      {"second id empty",
       {Ext("a"), Ext("")},
       "invalid step: source and external_id are required",
       &ErrInvalidStep},
      {"reserved id",
       {Ext("a"), Ext("rule:x")},
       "invalid step: external ids starting with \"rule:\" are Salverin's, for the client "
       "workflows it runs",
       &ErrInvalidStep},
      {"a builtin client",
       {Ext("a", [](queue::Step& s) { s.source = "rules"; })},
       "client not registered: \"rules\" is a builtin client for Salverin's own work and cannot "
       "enqueue external steps",
       &ErrClientNotRegistered},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = svc_->EnqueueExternalBatch(Ctx(), r.steps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.want);
    EXPECT_TRUE(base::Is(got.error(), *r.sentinel));
  }
  // A batch is taken whole or not at all: the valid step "a" that led two of the refused batches
  // must not have been stored either.
  auto page = svc_->ListActiveExternal(Ctx(), 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0);  // nothing was submitted

  // Ids that only look like the reserved prefix pass; fields reserved to the coordinator are
  // dropped.
  auto first = svc_->EnqueueExternal(Ctx(), Ext("rules:x", [](queue::Step& s) {
                                       s.media_paths = true;
                                       // This flag does take effect: the step waits for approval
                                       // and can be rejected further down, whereas myrule:x,
                                       // submitted without it, is refused there as not awaiting
                                       // approval.
                                       s.hold = true;
                                     }));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(first->task.media_paths);
  // The same source and external id again: the call succeeds and returns the step already there,
  // with created false, so a client can repeat a submission.
  auto again = svc_->EnqueueExternal(Ctx(), Ext("rules:x"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->task.id, first->task.id);
  // Contains the reserved prefix but does not start with it, so it is accepted.
  ASSERT_TRUE(svc_->EnqueueExternal(Ctx(), Ext("myrule:x")));

  // The empty reason is replaced by a default that names the client.
  ASSERT_TRUE(svc_->RejectExternal(Ctx(), "ext", "rules:x", ""));
  EXPECT_EQ(Get(first->task.id).error_msg, "rejected by ext");
  EXPECT_TRUE(
      base::Is(svc_->RejectExternal(Ctx(), "ext", "myrule:x", "").error(), ErrNotAwaitingApproval));
  EXPECT_TRUE(base::Is(svc_->CancelExternal(Ctx(), "ext", "nothing").error(), ErrTaskNotFound));
  // A builtin client's steps cannot be reached through the external calls; asking for one looks
  // just like asking for an id that does not exist.
  EXPECT_TRUE(base::Is(svc_->ApproveExternal(Ctx(), "rules", "x").error(), ErrTaskNotFound));
  // An unknown id is left out of the answer and is no error. The rejected step is still listed,
  // which makes two.
  auto listed = svc_->ListExternal(Ctx(), "ext", {"rules:x", "myrule:x", "none"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto builtin = svc_->ListExternal(Ctx(), "rules", {"x"});
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->empty());
}

TEST_P(TaskServiceTest, TheActiveListsLimit) {
  std::vector<queue::Step> steps;
  // More than the 50 that the list returns by default, so the default and an accepted larger limit
  // give different counts.
  for (int i = 0; i < 60; ++i) steps.push_back(Ext("s" + std::to_string(i)));
  ASSERT_TRUE(svc_->EnqueueExternalBatch(Ctx(), steps));
  // Limits out of range fall back to 50 and are not clamped to the nearest bound: 500 gives 50
  // steps, while 200 is accepted and gives all 60. The total stays 60 whatever the limit.
  for (const auto& [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 50}, {-5, 50}, {500, 50}, {200, 60}, {7, 7}}) {
    auto page = svc_->ListActiveExternal(Ctx(), limit);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->tasks.size(), want) << limit;
    EXPECT_EQ(page->total, 60);
  }
}

TEST_P(TaskServiceTest, ConcurrentInsertsOfOneExternalStep) {
  if (GetParam() != kdb::Engine::kPostgres) GTEST_SKIP() << "concurrent writers need PostgreSQL";
  std::vector<std::thread> threads;
  std::atomic<int> inserted = 0, failed = 0;
  for (int i = 0; i < 10; ++i) {
    // The index is copied, since the loop changes it while the threads run; the counters are
    // shared by reference and are therefore atomic.
    threads.emplace_back([&, i] {
      store::Task t;
      // Each thread brings its own id but the same source and external id, so the inserts can only
      // collide on that pair.
      t.id = "id-" + std::to_string(i);
      t.source = "ext";
      t.external_id = "same";
      t.state = store::kStatePending;
      // Losing the race is not an error: the call still succeeds, with inserted false. Only a call
      // that returns an error counts as failed.
      auto r = S().tasks->InsertExternal(Ctx(), t);
      if (!r) {
        ++failed;
      } else if (r->inserted) {
        ++inserted;
      }
    });
  }
  // The threads refer to the counters above, so they have to end before these are read or go out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(inserted.load(), 1);
  // Counts the rows directly, so the result does not rest on what the calls reported.
  int64_t rows = 0;
  ASSERT_TRUE(Pool()
                  .QueryRow(Ctx(), "SELECT count(*) FROM tasks WHERE external_id = 'same'")
                  ->Scan({&rows}));
  EXPECT_EQ(rows, 1);
}

SALVERIN_STORE_ENGINES(TaskServiceTest);

}  // namespace
}  // namespace salverin::api::tasks

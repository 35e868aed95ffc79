/*
 * Checks two things: how a rule is compiled into a chain of queue steps, and how a run's stored
 * state follows those steps. The chain tests call CompileChain on input built by hand and touch no
 * database. The flow tests store a run and its chain through a fixture, finish steps as a scripted
 * worker, and read back what that did to the run, its file and its other steps. The enqueue tests
 * add a scan of files, so that the service itself builds the job, the runs and the chains. Steps
 * are worked in chain order, since each result feeds the parameters of later steps and the fixture
 * does not check the order.
 */
#include "salverin/api/runs/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/runs/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::runs {
namespace {

using nlohmann::json;

// ---- chain compilation ----

ChainInput Input() {
  // The base case for the chain tests, which change single fields of a fresh copy. It has no
  // stored probe, no share and no sample window, so those parts of a chain appear only where a
  // test asks for them.
  ChainInput in;
  in.workflow_id = "W";
  in.run_id = "R";
  in.file.id = "F";
  in.file.height = 1080;
  in.file.duration_s = 60;
  in.source_path = "lib/a.mkv";
  in.destination_path = "lib/a.staged.mkv";
  in.rule.transcode.container = "mkv";
  in.rule.transcode.video_codec = "hevc";
  in.rule.transcode.hardware = "auto";
  in.rule.original.policy = "keep_backup";
  in.rule.original.keep_days = 7;
  in.rule.placement.collision_policy = "skip";
  in.priority = 4;
  return in;
}

// Keeps the chain's order, so comparing the result checks the sequence of the steps as well as
// which ones are there.
std::vector<std::string> IDs(const std::vector<queue::Step>& chain) {
  std::vector<std::string> out;
  for (const auto& s : chain) out.push_back(s.external_id);
  return out;
}

// The score and the preview are switched on independently, one by the sampling flag of the run and
// the other by the rule's sample window, so the four cases cover each combination.
TEST(CompileChainTest, ChainsOfFiveSixAndSevenSteps) {
  struct Case {
    std::string name;
    bool sampled;
    bool sample_window;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, {"localize", "transcode", "verify", "place", "finalize"}},
      {"scored", true, false, {"localize", "transcode", "verify", "score", "place", "finalize"}},
      {"reviewed",
       false,
       true,
       {"localize", "transcode", "verify", "place", "preview", "finalize"}},
      {"both",
       true,
       true,
       {"localize", "transcode", "verify", "score", "place", "preview", "finalize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainInput in = Input();
    in.vmaf_sampled = c.sampled;
    if (c.sample_window) in.rule.review.sample = rules::RuleSample{120, 30};
    auto chain = CompileChain(in);
    std::vector<std::string> want;
    for (const auto& s : c.stages) want.push_back("run/R/" + s);
    // Fatal on purpose: the loop below uses a position in the chain as an index into the expected
    // stages, so the two must be of equal length.
    ASSERT_EQ(IDs(chain), want);
    for (size_t i = 0; i < chain.size(); ++i) {
      const queue::Step& s = chain[i];
      EXPECT_EQ(s.source, "rules");
      EXPECT_EQ(s.group, "R");
      EXPECT_EQ(s.annotations.node_id, c.stages[i]);
      // The place stage is the one whose step type differs from its node id. Lookups by stage
      // therefore go by node_id throughout these tests.
      EXPECT_EQ(s.step_type, c.stages[i] == "place" ? "output_location" : c.stages[i]);
      // The score runs beside the verify: it follows the transcode, and the step after it
      // waits for both.
      std::vector<std::string> after;
      // Traced for the seven steps of "both": localize at 0 waits for nothing, transcode for
      // localize, verify for transcode, score at 3 for transcode again, place at 4 for verify and
      // score, preview for place and finalize for preview.
      if (c.stages[i] == "score") {
        after = {"run/R/transcode"};
      } else if (i > 0 && c.stages[i - 1] == "score") {
        after = {"run/R/verify", "run/R/score"};
      } else if (i > 0) {
        after = {chain[i - 1].external_id};
      }
      EXPECT_EQ(s.after, after) << s.external_id;
      // The localize asks for the capability too, although it measures nothing: the worker that
      // finishes it gets the run's next steps pinned to it, so it has to be one that can also run
      // the score.
      const bool vmaf = c.sampled && (c.stages[i] == "localize" || c.stages[i] == "score");
      EXPECT_EQ(s.required_capability, vmaf ? "vmaf" : "") << s.external_id;
      EXPECT_EQ(s.max_lease_retries, 0);
      EXPECT_TRUE(s.media_paths);
      EXPECT_EQ(s.priority, 4);
    }
  }
}

TEST(CompileChainTest, InputsAreWiredFromTheRightStages) {
  ChainInput in = Input();
  in.vmaf_sampled = true;
  in.rule.review.sample = rules::RuleSample{120, 30};
  std::map<std::string, std::vector<queue::StepInput>> inputs;
  // Keyed by stage name, so each expectation below stands on its own and does not depend on where
  // an optional stage shifts its neighbours.
  for (const auto& s : CompileChain(in)) inputs[s.annotations.node_id] = s.inputs;
  using In = queue::StepInput;
  EXPECT_EQ(inputs["localize"], std::vector<In>{});
  // An input names the step it reads, the key in that step's result, and the parameter that
  // receives the value. Here the local_path reported by the localize reaches the transcode as
  // local_src.
  EXPECT_EQ(inputs["transcode"], (std::vector<In>{{"run/R/localize", "local_path", "local_src"}}));
  EXPECT_EQ(
      inputs["verify"],
      (std::vector<In>{{"run/R/transcode", "transcoded_path", "transcoded_path"},
                       {"run/R/transcode", "source_duration_s", "measured_source_duration_s"}}));
  EXPECT_EQ(inputs["score"],
            (std::vector<In>{{"run/R/transcode", "transcoded_path", "transcoded_path"}}));
  // The place step takes the encode from the transcode step, not from the score step before it.
  EXPECT_EQ(inputs["place"],
            (std::vector<In>{{"run/R/transcode", "transcoded_path", "transcoded_path"}}));
  EXPECT_EQ(inputs["preview"], std::vector<In>{});
  // A sampled run's finalize holds the score against the rule's floor.
  EXPECT_EQ(inputs["finalize"],
            (std::vector<In>{{"run/R/verify", "size_bytes", "verified_size_bytes"},
                             {"run/R/verify", "duration_s", "verified_duration_s"},
                             {"run/R/verify", "keep_original", "keep_original"},
                             {"run/R/score", "vmaf_score", "vmaf_score"},
                             {"run/R/score", "vmaf_method", "vmaf_method"}}));
  // Without a score step there is nothing to read a score from, so the two vmaf inputs drop out
  // and three of the five remain, all from the verify.
  in.vmaf_sampled = false;
  for (const auto& s : CompileChain(in)) {
    if (s.annotations.node_id == "finalize") {
      EXPECT_EQ(s.inputs.size(), 3u);
    }
  }
}

TEST(CompileChainTest, FinalizeTakesTheRulesMarginAndFloor) {
  ChainInput in = Input();
  // A rule that sets no margin still sends min_saving_percent as 0, while one without a floor
  // sends no min_vmaf at all; the comparison of finalize's whole parameters in
  // ShareLimitHoldAndStageParameters depends on both.
  in.rule.original.min_saving_percent = 10;
  in.rule.review.min_vmaf = 85;
  for (const auto& s : CompileChain(in)) {
    if (s.annotations.node_id != "finalize") continue;
    json p = json::parse(s.params);
    EXPECT_EQ(p["min_saving_percent"], 10) << s.params;
    EXPECT_EQ(p["min_vmaf"], 85) << s.params;
  }
}

// The limit is exclusive: a software encode of 1080 lines gets no floor and one of 1081 gets the
// full 12,000,000,000 bytes. With hardware "auto" even 2160 lines get none.
TEST(CompileChainTest, MemoryFloorOnlyForSoftwareEncodesTallerThan1080) {
  struct Case {
    std::string hardware;
    int64_t height;
    int64_t floor;
  };
  const std::vector<Case> cases = {
      {"software", 2160, 12'000'000'000},
      {"software", 1080, 0},
      {"software", 1081, 12'000'000'000},
      {"auto", 2160, 0},
  };
  for (const Case& c : cases) {
    ChainInput in = Input();
    in.rule.transcode.hardware = c.hardware;
    in.file.height = c.height;
    // The floor is expected on each step of the chain, not on the transcode alone. The localize
    // has to carry it as well, because its worker is the one the encode is then pinned to.
    for (const auto& s : CompileChain(in)) {
      EXPECT_EQ(s.min_memory_bytes, c.floor)
          << c.hardware << " " << c.height << " " << s.external_id;
    }
  }
}

TEST(CompileChainTest, ShareLimitHoldAndStageParameters) {
  ChainInput in = Input();
  in.share = "share:films";
  in.rule.review.hold = true;
  in.rule.review.sample = rules::RuleSample{120, 30};
  in.vmaf_sampled = true;
  std::map<std::string, queue::Step> by;
  // Steps are copied out under their stage names, so the checks below can address them without
  // knowing their position.
  for (auto& s : CompileChain(in)) by[s.annotations.node_id] = s;
  for (const auto& [stage, s] : by) {
    // The share becomes a limit on these two steps only. The transcode and the verify read local
    // results, and a long encode would otherwise occupy the share's limit for its whole duration.
    const bool shared = stage == "localize" || stage == "place";
    EXPECT_EQ(s.limits,
              shared ? std::vector<std::string>{"share:films"} : std::vector<std::string>{})
        << stage;
    // Holding for review stops the chain at its last step: the result is encoded, checked, placed
    // and previewed, and just the finalize waits.
    EXPECT_EQ(s.hold, stage == "finalize") << stage;
  }
  // Only the localize opens the group, but both steps pin it. The second pin is what moves the
  // later steps when another worker ends up doing the transcode.
  EXPECT_TRUE(by["localize"].opens_group && by["localize"].pins_group);
  EXPECT_TRUE(!by["transcode"].opens_group && by["transcode"].pins_group);
  EXPECT_EQ(by["localize"].pause, "hold");
  EXPECT_EQ(by["transcode"].slot, "encode");
  EXPECT_EQ(by["transcode"].pause, "freeze");
  EXPECT_EQ(by["transcode"].video_codec, "hevc");
  // The defaults here and on the next line are the opposite of what is expected, so a step that
  // leaves the setting out fails the check. Place must say no to being requeued after a lost
  // lease, and finalize must say yes.
  EXPECT_FALSE(by["place"].requeue_on_lease_loss.value_or(true));
  EXPECT_TRUE(by["finalize"].requeue_on_lease_loss.value_or(false));
  // These comparisons take the whole object, so an added parameter fails them just as a missing
  // one does.
  EXPECT_EQ(json::parse(by["score"].params), (json{{"vmaf_windows", 3}, {"vmaf_window_s", 4.0}}));
  // The rule's sample of 120 and 30 arrives as the start and the length of the preview. JSON
  // numbers compare by value here, so 120 would also match 120.0.
  EXPECT_EQ(json::parse(by["preview"].params), (json{{"start_sec", 120}, {"dur_sec", 30}}));
  // Without a stored probe verify expects the file's duration only, so nothing would notice a
  // result without its sound: the finalize keeps the original whatever the verify says.
  EXPECT_EQ(json::parse(by["finalize"].params),
            (json{{"original_policy", "keep_backup"},
                  {"keep_days", 7},
                  {"collision_policy", "skip"},
                  {"min_saving_percent", 0},
                  {"keep_original",
                   "kept original: the result could not be checked for the source's tracks, as "
                   "the source had not been probed"}}));
  // The 60 seconds are the duration stored on the file. No stream counts are expected, since there
  // is no probe to take them from.
  EXPECT_EQ(json::parse(by["verify"].params), (json{{"expected_duration_s", 60.0}}));
  // With one, the verify counts the tracks and the finalize may replace.
  in.media_info = probe::MediaInfo{.container = "matroska", .streams = {{.kind = "video"}}};
  // The same stages are compiled again, so each entry of the map is overwritten and nothing of the
  // first chain is left in it.
  for (auto& s : CompileChain(in)) by[s.annotations.node_id] = s;
  EXPECT_FALSE(json::parse(by["finalize"].params).contains("keep_original"));
  // The fallback of -1 tells a missing key from a real zero: a source probed with one video stream
  // and no audio must state that it expects 0 audio streams.
  EXPECT_EQ(json::parse(by["verify"].params).value("expected_audio_streams", -1), 0);
  EXPECT_TRUE(json::parse(by["transcode"].params).contains("transcode_spec"));
  EXPECT_TRUE(by["transcode"].ffmpeg_args.has_value());
}

TEST(RestoreIDTest, OneRestorePerAttempt) {
  // The first restore has no suffix, which makes its id the same form as that of an ordinary
  // stage. Later attempts append their number, so a retried run that fails again does not collide
  // with the restore it already has.
  EXPECT_EQ(RestoreID("R", 0), "run/R/restore");
  EXPECT_EQ(RestoreID("R", 1), "run/R/restore/1");
  EXPECT_EQ(RestoreID("R", 2), "run/R/restore/2");
}

// ---- following a run, on both engines, with a scripted worker ----

// Collects log records while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the capture must stay where it is for as long as
    // it is installed.
    base::log::SetSink([this](std::string_view line) {
      // Locked because records may be logged from another thread while a test reads them. The line
      // is copied into a string, as the view need not outlive the call.
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // The body of a destructor runs before the members are destroyed, so the sink is taken out while
  // the lines and the mutex still exist. A sink set before this one is not put back.
  ~LogCapture() { base::log::SetSink(nullptr); }
  // Returns copies in the order of logging, which lets a test check the sequence of records and
  // not just their number.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (s.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fixture for one run's life on a store engine. It seeds a library, a scan, a rule "W" and a job,
// and NewRun hangs files, runs and chains on them. Work then plays the worker, and GetRun and
// Restores read the outcome back from the store, so the tests judge stored rows and not return
// values.
class RunFlowTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base class returns from its own SetUp only. Without this
    // check the lines below would go on to use a store that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = std::make_shared<tasks::TaskService>("/media", tasks::TestRepos(S()));
    // Both services work on the same store, and the run service is given the very task service
    // that NewRun and Work use, so it acts on the steps they submit and finish.
    runs_ = std::make_shared<RunService>(runs::testing::TestRunRepos(S()),
                                         store::NewWorkflowStore(Database().pool),
                                         store::NewRunListStore(Database().pool), tasks_);
    Attach(runs_);
    // One fixed time for the seeded rows. They are inserted in the order they refer to each other:
    // the job names the rule, and the files of NewRun name the scan and the library.
    const base::Time t = *base::ParseRFC3339("2024-05-01T10:00:00Z");
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'lib', $1, $1)",
        {t});
    Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', 'lib', $1, $1)", {t});
    rules::TranscodeRule rule;
    // Set before the defaults are applied. The window gives the runs of this fixture a preview
    // step, which is the stage the tests let fail after the place.
    rule.review.sample = rules::RuleSample{10, 5};
    rules::ApplyRuleDefaults(rule);
    // Must stay equal to the JSON stored for "W": NewRun compiles chains from this copy, while the
    // service reads the stored one.
    rule_ = rule;
    Exec(
        "INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ('W', "
        "'w', $1, $2, $2)",
        {json(nlohmann::ordered_json(rule)).dump(), t});
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')", {});
  }

  void Exec(const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    // A fatal assertion in a helper leaves the helper, not the test. The failure is recorded, but
    // the calling test carries on with its next line.
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // A pending run of its own file with its compiled chain in the queue.
  void NewRun(const std::string& id, bool with_chain = true) {
    // The id of the file doubles as its relative path, so the files of different runs do not share
    // a path. The group key is there for a test that checks it survives a replacement.
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
        "group_key, keeper_id, media_info_json) VALUES ($1, 'S', 'L', $1, 1, "
        "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'g', NULL, '{}')",
        {"f-" + id});
    // Runs share the same source and destination unless a test changes them, and the staged
    // destination is different from the final path.
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, dst_path) VALUES "
        "($1, 'J', $2, 'lib/a.mkv', 'W', 'pending', 'lib/a.staged.mkv')",
        {id, "f-" + id});
    // A run without steps serves the tests that set its state by hand or cancel it directly.
    if (!with_chain) return;
    ChainInput in;
    in.workflow_id = "W";
    in.run_id = id;
    in.file.id = "f-" + id;
    in.source_path = "lib/a.mkv";
    in.destination_path = "lib/a.staged.mkv";
    in.rule = rule_;
    // Together with the rule's sample window this gives the full seven steps. Verify and score
    // must both be finished before the place is due.
    in.vmaf_sampled = true;
    auto chain = CompileChain(in);
    auto done = tasks_->Queue().Submit(Ctx(), chain);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // The worker "w1" takes the stage's step and finishes it.
  void Work(const std::string& run, const std::string& stage, bool ok, const json& result = {},
            const std::string& error = "") {
    // Finds the step by its external id, "run/<run>/<stage>". A run's first restore has an id of
    // that form too, so "restore" can be passed as the stage.
    auto step = S().tasks->GetExternal(Ctx(), "rules", StepID(run, stage));
    ASSERT_TRUE(step && *step) << stage;
    // Puts the step in the hands of w1 directly, past the claim. Dependencies, pins and
    // capabilities are not looked at, so the caller must keep a sensible order. Completion is then
    // reported under the same worker name.
    Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {(*step)->id});
    queue::Outcome o;
    o.succeeded = ok;
    o.error = error;
    // Leaving out the result gives a null value, which would be dumped as the word null; that case
    // is therefore kept apart from a real result.
    o.result = result.is_null() ? "" : result.dump();
    // Nothing in this helper writes to the runs table. Changes to the run that tests see
    // afterwards come from what completing the step sets off.
    auto st = tasks_->Queue().Complete(Ctx(), "w1", (*step)->id, o);
    ASSERT_TRUE(st) << st.error().Message();
  }

  store::Run GetRun(const std::string& id) {
    auto r = S().runs->GetByID(Ctx(), id);
    EXPECT_TRUE(r && *r);
    // Two things can go wrong, the query and the lookup, hence the double test. A blank run is
    // returned in either case, so the test fails on its expectations and not on an empty pointer.
    return r && *r ? **r : store::Run{};
  }

  std::vector<store::Task> Restores(const std::string& run) {
    auto steps = S().tasks->GetTasksByRunID(Ctx(), run);
    EXPECT_TRUE(steps);
    std::vector<store::Task> out;
    for (const auto& t : *steps) {
      // The node id is the same for each restore of a run, while the external id gets a number
      // from the second attempt on. Filtering by node id therefore finds them all.
      if (t.node_id == "restore") out.push_back(t);
    }
    return out;
  }

  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<RunService> runs_;
  rules::TranscodeRule rule_;
};

// A run whose backup retention has passed gets one purge of its final path, queued after its
// finalize; one without a succeeded finalize gets none, pass after pass.
TEST_P(RunFlowTest, RetentionPassedQueuesOnePurgePerRun) {
  const base::Time now = *base::ParseRFC3339("2024-07-01T00:00:00Z");
  // With the date at 1 July, the three runs differ in one point each: "done" expired on 1 June,
  // "later" expires on 1 August, and "unfinished" expired on 1 June but has no finished finalize.
  runs_->SetClock([now] { return now; });
  NewRun("done");
  for (const char* stage : {"localize", "transcode", "verify", "score", "place", "preview"}) {
    Work("done", stage, true);
  }
  // The expiry is not set by hand here: it comes from the finalize's result, the way a real run
  // gets it.
  Work("done", "finalize", true,
       {{"retention_expires_at", "2024-06-01T00:00:00Z"}, {"outcome", "replaced"}});
  NewRun("later");
  Exec("UPDATE runs SET retention_expires_at = '2024-08-01T00:00:00Z' WHERE id = 'later'", {});
  NewRun("unfinished");
  Exec("UPDATE runs SET retention_expires_at = '2024-06-01T00:00:00Z' WHERE id = 'unfinished'", {});

  // Looks through the run's own steps, so a purge queued for one run cannot be counted for
  // another.
  auto purges = [&](const std::string& run) {
    auto steps = S().tasks->GetTasksByRunID(Ctx(), run);
    EXPECT_TRUE(steps);
    std::vector<store::Task> out;
    for (const auto& t : *steps) {
      if (t.node_id == "purge") out.push_back(t);
    }
    return out;
  };
  // The second pass finds the run as expired as the first did, yet the count must stay at one: the
  // purge already queued has to stop a second.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(runs_->EnqueueRetentionPurges(Ctx(), now));
    auto done = purges("done");
    ASSERT_EQ(done.size(), 1u) << "pass " << pass;
    EXPECT_EQ(done[0].step_type, "purge_backup");
    // This is the final path. The run's own destination is lib/a.staged.mkv, so the purge cannot
    // simply copy that.
    EXPECT_EQ(done[0].dst_path, "lib/a.mkv");
    EXPECT_EQ(done[0].external_id, StepID("done", "purge"));
    EXPECT_TRUE(purges("later").empty());
    EXPECT_TRUE(purges("unfinished").empty());
  }
}

TEST_P(RunFlowTest, FinishedStepsReportOnTheRun) {
  NewRun("R");
  // The source size is known as soon as the localize ends, and the first finished step also turns
  // the run from pending to running. The output size stays 0 until the verify.
  Work("R", "localize", true, {{"local_path", "/tmp/a"}, {"source_bytes", 1000}});
  store::Run r = GetRun("R");
  EXPECT_EQ(r.source_bytes, 1000);
  EXPECT_EQ(r.output_bytes, 0);
  EXPECT_EQ(r.state, "running");
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}, {"source_duration_s", 60.0}});
  // The run takes output_bytes and not size_bytes. It keeps whole bytes and drops the fraction, so
  // 400.7 is stored as 400.
  Work("R", "verify", true, {{"size_bytes", 10}, {"duration_s", 60.0}, {"output_bytes", 400.7}});
  Work("R", "score", true, {{"vmaf_score", 93.5}});
  r = GetRun("R");
  EXPECT_EQ(r.source_bytes, 1000);
  EXPECT_EQ(r.output_bytes, 400);
  EXPECT_EQ(r.vmaf_score, 93.5);
  // The worker reported a score and no minimum, so the score stands in for the minimum as well.
  EXPECT_EQ(r.vmaf_min, 93.5);
  EXPECT_EQ(r.vmaf_error, "");
  Work("R", "place", true);
  Work("R", "preview", true);
  // This result says that the file was replaced but not what it now is. The file's row can't be
  // updated from it and is held as in progress with the replaced reason.
  Work("R", "finalize", true,
       {{"retention_expires_at", "2024-06-01T00:00:00Z"}, {"outcome", "replaced"}});
  EXPECT_EQ(GetRun("R").state, "succeeded");
  auto file = S().files->GetByID(Ctx(), "f-R");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->role, "in_progress");
  EXPECT_EQ((*file)->role_reason, kReplacedReason);
  // Marking the file must leave its grouping alone.
  EXPECT_EQ((*file)->group_key, "g");
  std::string retention;
  ASSERT_TRUE(Pool()
                  .QueryRow(Ctx(), "SELECT retention_expires_at FROM runs WHERE id = 'R'")
                  ->Scan({&retention}));
  EXPECT_EQ(retention, "2024-06-01T00:00:00Z");
}

// A finalize that says what the file now is moves the file's row to it at once (a new container
// gives it a new name) and hands the probe on, without holding the file for a scan; a finalize
// that kept the original says so on the run and saves nothing.
TEST_P(RunFlowTest, ReplacementsAndKeptOriginals) {
  std::vector<std::pair<std::string, json>> probed;
  // Collects what the service passes on after a replacement, so each case can check both that the
  // probe came through and that it named the right file.
  runs_->OnReplacedProbe([&](const base::Context&, std::string_view id, const json& result) {
    probed.emplace_back(std::string(id), result);
  });
  const json info = {{"container", "matroska"}, {"duration_s", 6.0}};
  struct Case {
    std::string name;
    json finalize;
    std::string rel_path;  // of the file afterwards
    int64_t size;
    std::string role;
    std::string outcome;
    int64_t output_bytes;  // of the run; the original had 1000 bytes
  };
  // An empty outcome stands for a plain replacement, since the run records one only when something
  // else happened. The output size is that of what remains: 500 bytes for a result kept on disk,
  // 1000 where the original stayed and the result was dropped.
  const std::vector<Case> cases = {
      {"replaced in a new container",
       {{"outcome", "replaced"},
        {"final_path", "lib/a.mkv"},
        {"size_bytes", 500},
        {"mtime", 1700000000},
        {"media_info", info}},
       "a.mkv",
       500,
       "original",
       "",
       500},
      {"replaced by a worker that sees the library elsewhere",
       {{"outcome", "replaced"},
        {"final_path", "/mnt/lib/a.mkv"},
        {"size_bytes", 500},
        {"mtime", 1700000000},
        {"media_info", info}},
       "a.mkv",
       500,
       "original",
       "",
       500},
      {"replaced outside the library folder",
       {{"outcome", "replaced"},
        {"final_path", "/elsewhere/a.mkv"},
        {"size_bytes", 500},
        {"media_info", info}},
       "a.mp4",
       1,
       "in_progress",
       "",
       500},
      {"kept",
       {{"outcome", "kept_original"},
        {"final_path", "lib/a.mp4"},
        {"reason",
         "kept original: the result (2000 bytes) is not smaller than the original "
         "(1000 bytes)"}},
       "a.mp4",
       1,
       "",
       "kept_original",
       1000},
      {"left beside its result",
       {{"outcome", "placed"}, {"final_path", "lib/a.transcoded.mp4"}, {"size_bytes", 500}},
       "a.mp4",
       1,
       "in_progress",
       "placed",
       500},
      {"dropped for a file of its name",
       {{"outcome", "skipped_collision"}, {"final_path", "lib/a.mkv"}},
       "a.mp4",
       1,
       "",
       "skipped_collision",
       1000},
  };
  // The worker finishing the steps sees the library's folder under /mnt.
  Exec(
      "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, hw_accel, "
      "capabilities, operations, software_slots, hardware_slots, concurrency, kavrin_reserve) "
      "VALUES ('w1', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, 0, '', '{}', '[]', 1, 0, "
      "2, 0)",
      {});
  // With this mapping /mnt/lib/a.mkv, as w1 reports it, can be traced back to lib/a.mkv and so to
  // a file of the library. A path under /elsewhere matches neither form, and the file's row stays
  // as it was apart from its role.
  Exec(
      "INSERT INTO worker_path_mappings (worker_id, from_path, to_path) VALUES ('w1', 'lib', "
      "'/mnt/lib')",
      {});
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "R" + std::to_string(++n);
    NewRun(id);
    // Each case's film in a folder of its own.
    const std::string dir = "d" + std::to_string(n) + "/";
    // NewRun names the file after its id and gives all runs one source. Both are changed to fit:
    // for the first case the file becomes d1/a.mp4 and the run's source lib/d1/a.mp4. The separate
    // folders keep the cases from moving their rows to the same a.mkv.
    Exec("UPDATE files SET rel_path = $2 WHERE id = $1", {"f-" + id, dir + "a.mp4"});
    Exec("UPDATE runs SET src_path = $2 WHERE id = $1", {id, "lib/" + dir + "a.mp4"});
    json finalize = c.finalize;
    // Slips the case's folder into the reported path: lib/a.mkv becomes lib/d1/a.mkv and
    // /mnt/lib/a.mkv becomes /mnt/lib/d2/a.mkv. A path changed for the first prefix does not start
    // with the second, so it is changed once. The path under /elsewhere is left alone.
    for (const std::string folder : {std::string("lib/"), std::string("/mnt/lib/")}) {
      if (std::string p = finalize["final_path"]; p.starts_with(folder)) {
        finalize["final_path"] = folder + dir + p.substr(folder.size());
      }
    }
    // Emptied for each case, so the count below covers this case alone.
    probed.clear();
    Work(id, "localize", true, {{"local_path", "/tmp/a"}, {"source_bytes", 1000}});
    Work(id, "transcode", true, {{"transcoded_path", "/tmp/b"}});
    Work(id, "verify", true, {{"size_bytes", 2000}, {"duration_s", 6.0}, {"output_bytes", 2000}});
    Work(id, "score", true, {{"vmaf_score", 93.5}});
    Work(id, "place", true);
    Work(id, "preview", true);
    Work(id, "finalize", true, finalize);
    store::Run r = GetRun(id);
    EXPECT_EQ(r.state, "succeeded") << c.name;
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    auto file = S().files->GetByID(Ctx(), "f-" + id);
    ASSERT_TRUE(file && *file) << c.name;
    EXPECT_EQ((*file)->rel_path, dir + c.rel_path) << c.name;
    EXPECT_EQ((*file)->size, c.size) << c.name;
    // Cases that leave the role empty expect the file to count as an original still.
    EXPECT_EQ((*file)->role, c.role.empty() ? "original" : c.role) << c.name;
    // The expected name tells whether the row was moved. Only then is the probe handed on: the
    // result outside the library carries one as well, but there it must go nowhere.
    if (c.rel_path == "a.mkv") {
      EXPECT_EQ(base::UnixSeconds((*file)->mtime), 1700000000) << c.name;
      ASSERT_EQ(probed.size(), 1u) << c.name;
      EXPECT_EQ(probed[0].first, "f-" + id);
      EXPECT_EQ(probed[0].second, (json{{"media_info", info}}));
    } else {
      EXPECT_TRUE(probed.empty()) << c.name;
    }
    // A kept original shows the worker's own reason. The other recorded outcomes come without one
    // in the result, yet the run must still explain itself.
    if (c.outcome == "kept_original") {
      EXPECT_EQ(r.outcome_reason, c.finalize["reason"]) << c.name;
    } else if (!c.outcome.empty()) {
      EXPECT_FALSE(r.outcome_reason.empty()) << c.name;
    }
    // The verify measured 2000 bytes; the run keeps the size of what it left on disk.
    EXPECT_EQ(r.source_bytes, 1000) << c.name;
    EXPECT_EQ(r.output_bytes, c.output_bytes) << c.name;
  }
  // The rule saved the three replacements' 500 bytes each, and nothing else: the copy beside its
  // original saved nothing.
  auto saved = S().runs->WorkflowSavings(Ctx(), "W");
  ASSERT_TRUE(saved) << saved.error().Message();
  // Runs that saved nothing are counted too, so all six cases appear here, while the bytes come
  // from three of them: 3 times 1000 - 500.
  EXPECT_EQ(saved->runs, static_cast<int64_t>(cases.size()));
  EXPECT_EQ(saved->saved_bytes, 1500);
}

// A worker that hands back a run's localize or transcode (it stops, say) does not hold the run:
// any worker may take the step at once, and the run's later steps follow the worker whose
// transcode they read. A later step handed back stays with the worker that holds the transcode.
TEST_P(RunFlowTest, AHandedBackRunIsFreeForEveryWorkerAtOnce) {
  for (const char* w : {"w1", "w2"}) {
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, hw_accel, "
        "capabilities, operations, software_slots, hardware_slots, concurrency, kavrin_reserve) "
        "VALUES ($1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, 0, '', '{}', '[]', 1, "
        "0, 2, 0)",
        {std::string(w)});
  }
  auto pinned = [&](const std::string& run, const std::string& stage) {
    auto step = S().tasks->GetExternal(Ctx(), "rules", StepID(run, stage));
    EXPECT_TRUE(step && *step) << stage;
    // The question mark keeps a missing step from looking like an unpinned one, whose worker id is
    // empty.
    return step && *step ? (*step)->pinned_worker_id : std::string("?");
  };
  // The worker "w" holds the stage's step of the run, then hands it back.
  auto hand_back = [&](const std::string& run, const std::string& stage, const std::string& w) {
    auto step = S().tasks->GetExternal(Ctx(), "rules", StepID(run, stage));
    ASSERT_TRUE(step && *step) << stage;
    Exec("UPDATE tasks SET state = 'running', worker_id = $2 WHERE id = $1", {(*step)->id, w});
    // Goes through the service, unlike the update above it, as the release is what decides whether
    // the pins stay.
    auto st = tasks_->Release(Ctx(), (*step)->id, w, false);
    ASSERT_TRUE(st) << st.error().Message();
  };
  struct Case {
    std::string stage;   // handed back by w1, whose localize pinned the run
    std::string pinned;  // the run's verify afterwards
  };
  // The two cases fall on either side of the finished transcode. Before it the run can start over
  // anywhere, so the pin is cleared; after it the encode lies with w1, so the pin stays.
  const std::vector<Case> cases = {{"transcode", ""}, {"verify", "w1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string id = "H" + std::to_string(++n);
    NewRun(id);
    Work(id, "localize", true, {{"local_path", "/tmp/a"}, {"source_bytes", 1000}});
    ASSERT_EQ(pinned(id, "transcode"), "w1");
    // The verify can only be handed back in earnest once the transcode is done and w1 holds the
    // file that it reads.
    if (c.stage == "verify") Work(id, "transcode", true, {{"transcoded_path", "/tmp/b"}});
    hand_back(id, c.stage, "w1");
    EXPECT_EQ(pinned(id, c.stage), c.pinned);
    // The verify is checked in both cases, because clearing just the handed-back step would still
    // leave the rest of the run tied to w1.
    EXPECT_EQ(pinned(id, "verify"), c.pinned);
  }
  // Another worker takes the handed-back transcode; the run's later steps follow it.
  auto step = S().tasks->GetExternal(Ctx(), "rules", StepID("H1", "transcode"));
  ASSERT_TRUE(step && *step);
  // Done by hand because Work finishes steps as w1, and here the point is that w2 does it. H1 is
  // the run of the first case, whose transcode was given back.
  Exec("UPDATE tasks SET state = 'running', worker_id = 'w2' WHERE id = $1", {(*step)->id});
  queue::Outcome o;
  o.succeeded = true;
  o.result = json{{"transcoded_path", "/tmp/c"}}.dump();
  ASSERT_TRUE(tasks_->Queue().Complete(Ctx(), "w2", (*step)->id, o));
  // The pin now comes from the worker that did the transcode, not from w1, which did the localize.
  EXPECT_EQ(pinned("H1", "verify"), "w2");
  EXPECT_EQ(pinned("H1", "place"), "w2");
}

TEST_P(RunFlowTest, VMAFResultsAreRecordedAsReported) {
  struct Case {
    json result;
    std::optional<double> score, worst;
    std::string error;
  };
  // A score wins over an error reported with it, so the first case stores no error and a minimum
  // of its own. An error alone clears both numbers.
  const std::vector<Case> cases = {
      {{{"vmaf_score", 91.0}, {"vmaf_min", 80.5}, {"vmaf_error", "x"}}, 91.0, 80.5, ""},
      {{{"vmaf_error", "no model"}}, std::nullopt, std::nullopt, "no model"},
      {json::object(), 50.0, 50.0, "before"},  // nothing reported: the stored values stay
  };
  NewRun("R");
  for (const Case& c : cases) {
    // Puts known values in place before each case; otherwise the last case could not show that
    // they were left alone.
    ASSERT_TRUE(S().runs->SetVMAF(Ctx(), "R", 50.0, 50.0, "before"));
    // The step is built by hand with just the run and the type, and the recording is called
    // directly, so no queue is involved.
    store::Task step;
    step.run_id = "R";
    step.step_type = "score";
    runs_->RecordVMAF(Ctx(), step, c.result);
    store::Run r = GetRun("R");
    EXPECT_EQ(r.vmaf_score, c.score) << c.result.dump();
    EXPECT_EQ(r.vmaf_min, c.worst) << c.result.dump();
    EXPECT_EQ(r.vmaf_error, c.error) << c.result.dump();
  }
}

TEST_P(RunFlowTest, AFailureAfterPlaceQueuesExactlyOneRestore) {
  NewRun("R");
  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}});
  Work("R", "verify", true);
  Work("R", "score", true, {{"vmaf_score", 90.0}});
  Work("R", "place", true);
  // The place has already succeeded at this point, which is what calls for a restore; the
  // preview's failure comes from the command it ran and not from the result.
  Work("R", "preview", false, {}, "ffmpeg: exit status 1");
  auto restores = Restores("R");
  ASSERT_EQ(restores.size(), 1u);
  auto preview = S().tasks->GetExternal(Ctx(), "rules", "run/R/preview");
  ASSERT_TRUE(preview && *preview);
  EXPECT_EQ(restores[0].external_id, "run/R/restore");
  // The restore is tied to the step whose failure caused it.
  EXPECT_EQ(restores[0].parent_task_id, (*preview)->id);
  EXPECT_EQ(restores[0].state, "pending");
  EXPECT_EQ(restores[0].step_type, "restore");
  EXPECT_EQ(GetRun("R").state, "failed");

  // The same failure heard again finds the restore.
  queue::Event e;
  // The event is made from the stored step and given to the follower by hand, as if the queue had
  // reported the failure twice. The attempt has not changed, so the restore's id is the same and
  // no second one may appear.
  e.step = **preview;
  e.state = "failed";
  e.reason = queue::kReasonFinished;
  RulesFollower(runs_).StepFinished(Ctx(), e);
  EXPECT_EQ(Restores("R").size(), 1u);
}

// Verify and score of one run wait only for its transcode, and its place waits for both; a
// failed verify stops the score beside it, as a score after it never started; a failed score
// lets the verify finish.
TEST_P(RunFlowTest, VerifyAndScoreRunSideBySide) {
  // Returns a blank task when the step is missing, so the expectations that follow fail with a
  // message and do not read an empty pointer.
  auto step = [&](const std::string& run, const std::string& stage) {
    auto t = S().tasks->GetExternal(Ctx(), "rules", StepID(run, stage));
    EXPECT_TRUE(t && *t) << stage;
    return t && *t ? **t : store::Task{};
  };
  NewRun("R");
  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}});
  for (const char* stage : {"verify", "score"}) {
    const store::Task t = step("R", stage);
    EXPECT_EQ(t.state, "pending") << stage;
    // A finished dependency is taken off the list, so an empty list means ready. The input wiring
    // has also run by now: the path in the transcode's result stands in the parameters of both
    // steps.
    EXPECT_TRUE(t.depends_on.empty()) << stage;
    EXPECT_EQ(json::parse(t.params).value("transcoded_path", ""), "/tmp/b") << stage;
  }
  // A worker with two free light slots, none of them held back for the media server's own
  // work, takes both in one claim.
  Exec(
      "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, hw_accel, "
      "capabilities, operations, software_slots, hardware_slots, concurrency, kavrin_reserve) "
      "VALUES ('w1', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, $1, '', "
      "'{\"vmaf\":true}', '[]', 1, 0, 2, 0)",
      {int64_t{100} << 30});
  // The worker row above declares the vmaf capability, which the score requires. The two free
  // slots given here match its concurrency of 2 with nothing reserved.
  auto claimed = S().tasks->Claim(Ctx(), 2, "w1", false, store::FreeSlots{0, 0, 2});
  ASSERT_TRUE(claimed) << claimed.error().Message();
  std::vector<std::string> stages;
  for (const store::Task& t : *claimed) stages.push_back(t.node_id);
  // The order in which the two are claimed doesn't matter here, so it is removed before comparing.
  std::sort(stages.begin(), stages.end());
  EXPECT_EQ(stages, (std::vector<std::string>{"score", "verify"}));
  Work("R", "score", true, {{"vmaf_score", 93.5}});
  // The score finishes first here, against the order of the chain, and takes only itself off the
  // place's list.
  EXPECT_EQ(step("R", "place").depends_on, std::vector<std::string>{step("R", "verify").id});
  Work("R", "verify", true, {{"size_bytes", 10}, {"duration_s", 60.0}});
  EXPECT_TRUE(step("R", "place").depends_on.empty());
  EXPECT_EQ(GetRun("R").state, "running");

  struct Case {
    std::string name;
    std::string score_state;  // the score's state when the other step ends: pending or running
    std::string failing;      // the step that fails
    std::string verify, score, place, finalize;  // the states after it
    std::string score_error;
  };
  // A failure reaches sideways as well as down: a failed verify cancels the score whether it waits
  // or runs, and the cancelled step names the one at fault. A failed score keeps its own message
  // and leaves a running verify alone.
  const std::vector<Case> cases = {
      {"verify fails, score waiting", "pending", "verify", "failed", "cancelled", "cancelled",
       "cancelled", "upstream step verify failed"},
      {"verify fails, score running", "running", "verify", "failed", "cancelled", "cancelled",
       "cancelled", "upstream step verify failed"},
      {"score fails, verify running", "", "score", "running", "failed", "cancelled", "cancelled",
       "vmaf exploded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts from 0, so F0 is the run whose verify failed while its score was waiting. The retry
    // at the end of the test relies on that.
    const std::string run = "F" + std::to_string(n++);
    NewRun(run);
    Work(run, "localize", true, {{"local_path", "/tmp/a"}});
    Work(run, "transcode", true, {{"transcoded_path", "/tmp/b"}});
    if (c.failing == "verify") {
      if (c.score_state == "running") {
        // Puts the score in a worker's hands before the verify fails, to show that running does
        // not spare it.
        Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1",
             {step(run, "score").id});
      }
      Work(run, "verify", false, {}, "decode errors in the result");
    } else {
      Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1",
           {step(run, "verify").id});
      Work(run, "score", false, {}, "vmaf exploded");
    }
    EXPECT_EQ(step(run, "verify").state, c.verify);
    EXPECT_EQ(step(run, "score").state, c.score);
    EXPECT_EQ(step(run, "score").error_msg, c.score_error);
    EXPECT_EQ(step(run, "place").state, c.place);
    EXPECT_EQ(step(run, "finalize").state, c.finalize);
    EXPECT_EQ(GetRun(run).state, "failed");
    // Verify and score both come before the place, so there is nothing to undo.
    EXPECT_TRUE(Restores(run).empty());
  }

  // A retry of a run whose verify failed runs verify and score side by side again.
  ASSERT_TRUE(runs_->RetryRun(Ctx(), "F0"));
  // The retry begins again at the localize, although that step had succeeded the first time.
  Work("F0", "localize", true, {{"local_path", "/tmp/a"}});
  // The dependency that was taken off during the first attempt is back, so the score again waits
  // for the new transcode.
  EXPECT_EQ(step("F0", "score").depends_on, std::vector<std::string>{step("F0", "transcode").id});
  Work("F0", "transcode", true, {{"transcoded_path", "/tmp/c"}});
  EXPECT_TRUE(step("F0", "verify").depends_on.empty());
  EXPECT_TRUE(step("F0", "score").depends_on.empty());
  EXPECT_EQ(step("F0", "place").depends_on.size(), 2u);
}

TEST_P(RunFlowTest, AFailureBeforePlaceQueuesNoRestore) {
  NewRun("R");
  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  // The original hasn't been touched yet when an encode fails, as the place is still to come.
  Work("R", "transcode", false, {}, "ffmpeg: exit status 1");
  EXPECT_TRUE(Restores("R").empty());
  EXPECT_EQ(GetRun("R").state, "failed");
}

TEST_P(RunFlowTest, ASecondFailureAfterARetryGetsARestoreOfItsOwn) {
  NewRun("R");
  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}});
  Work("R", "verify", true);
  Work("R", "score", true);
  Work("R", "place", true);
  Work("R", "preview", false, {}, "decode error");
  // Needed as the starting point of both refusal and retry: without a pending restore the first
  // retry below would have no reason to be turned down.
  ASSERT_EQ(Restores("R").size(), 1u);

  // The retry waits for the restore.
  auto st = runs_->RetryRun(Ctx(), "R");
  // Starting over while the restore is pending would have two steps of one run working on the same
  // files.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRunRestoreInProgress));
  // Once the restore has ended, the same call succeeds. It can be worked like a stage because the
  // first restore's id has no number.
  Work("R", "restore", true);
  st = runs_->RetryRun(Ctx(), "R");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(GetRun("R").state, "pending");
  auto events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].reason, "manual retry");
  // The recorded attempt is what sets the next restore apart: after one retry, its id becomes
  // run/R/restore/1.
  EXPECT_EQ((*events)[0].attempt, 1);

  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}});
  Work("R", "verify", true);
  Work("R", "score", true);
  Work("R", "place", true);
  Work("R", "preview", false, {}, "decode error");
  // The first restore stays among the run's steps as a finished one, so the total is two while
  // only the second is pending.
  ASSERT_EQ(Restores("R").size(), 2u);
  auto second = S().tasks->GetExternal(Ctx(), "rules", "run/R/restore/1");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->state, "pending");
  EXPECT_EQ((*second)->node_id, "restore");
}

TEST_P(RunFlowTest, RecoveryFailingARunRestoresThroughWaitsFor) {
  NewRun("R");
  Work("R", "localize", true, {{"local_path", "/tmp/a"}});
  Work("R", "transcode", true, {{"transcoded_path", "/tmp/b"}});
  Work("R", "verify", true);
  Work("R", "score", true);
  // The place step is running on a worker that is gone.
  auto place = S().tasks->GetExternal(Ctx(), "rules", "run/R/place");
  ASSERT_TRUE(place && *place);
  // The place is left unfinished, so it can't be known from the queue whether it has already
  // changed something.
  Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {(*place)->id});
  auto steps = S().tasks->GetTasksByRunID(Ctx(), "R");
  ASSERT_TRUE(steps);
  std::vector<store::Task> stages;  // in chain order, as the recovery gives them
  for (std::string_view stage : kStages) {
    // Goes stage by stage and not step by step, so the result has the order of kStages whatever
    // order the store returns.
    for (const auto& t : *steps) {
      if (t.node_id == stage) stages.push_back(t);
    }
  }
  // Recovery is put together from the parts it is given here: the groups act on the queue, and the
  // hooks let the run service do its share, which is how the restore comes about.
  upkeep::QueueGroups groups(tasks_->Queue());
  RecoveryHooks hooks(runs_);
  upkeep::RunRecovery recovery(*S().tasks, *S().runs, groups, hooks);
  auto st = recovery.FailRun(Ctx(), "R", stages, "worker w1 disappeared");
  ASSERT_TRUE(st) << st.error().Message();
  auto restores = Restores("R");
  ASSERT_EQ(restores.size(), 1u);
  // The place was running when the run was failed, so the restore must not start beside it. The
  // wait is kept in waits_for, by external id, and depends_on stays empty.
  EXPECT_EQ(restores[0].waits_for, std::vector<std::string>{"run/R/place"});
  EXPECT_EQ(restores[0].state, "pending");
  EXPECT_TRUE(restores[0].depends_on.empty());
  EXPECT_EQ(GetRun("R").state, "failed");
}

TEST_P(RunFlowTest, RetryAndCancelRefusals) {
  NewRun("running");
  Work("running", "localize", true);
  // Has no chain, so its state is the one set by hand on the next line and no step can change it.
  NewRun("done", false);
  Exec("UPDATE runs SET state = 'succeeded' WHERE id = 'done'", {});
  struct Case {
    std::string op, run;
    const base::Sentinel* want;
  };
  // A retry needs a run that has stopped short of success, and a cancel needs one that hasn't
  // succeeded. Unknown runs are reported as such by both, so a wrong id can't be mistaken for a
  // wrong state.
  const std::vector<Case> cases = {
      {"retry", "running", &ErrRunNotFailed}, {"retry", "done", &ErrRunNotFailed},
      {"retry", "nope", &ErrRunNotFound},     {"cancel", "done", &ErrRunFinished},
      {"cancel", "nope", &ErrRunNotFound},
  };
  for (const Case& c : cases) {
    auto st = c.op == "retry" ? runs_->RetryRun(Ctx(), c.run) : runs_->CancelRun(Ctx(), c.run);
    ASSERT_FALSE(st) << c.op << " " << c.run;
    EXPECT_TRUE(base::Is(st.error(), *c.want))
        << c.op << " " << c.run << ": " << st.error().Message();
  }
}

// The run list offers Cancel on a queued run and Retry on the cancelled one: the retried run is
// queued again with its whole chain, and a worker takes it from the start.
TEST_P(RunFlowTest, AQueuedRunCancelledIsRetried) {
  NewRun("Q");
  // Nothing has been claimed yet, so cancelling takes effect on the run and its steps at once.
  ASSERT_TRUE(runs_->CancelRun(Ctx(), "Q"));
  EXPECT_EQ(GetRun("Q").state, "cancelled");
  auto steps = S().tasks->GetTasksByRunID(Ctx(), "Q");
  ASSERT_TRUE(steps);
  for (const store::Task& t : *steps) EXPECT_EQ(t.state, "cancelled") << t.node_id;

  auto st = runs_->RetryRun(Ctx(), "Q");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(GetRun("Q").state, "pending");
  steps = S().tasks->GetTasksByRunID(Ctx(), "Q");
  ASSERT_TRUE(steps);
  for (const store::Task& t : *steps) {
    // Either state counts as queued again: one step may wait for its turn and another for
    // somebody's approval. What must not remain is a cancelled step, which would block the chain.
    EXPECT_TRUE(t.state == "pending" || t.state == "awaiting_approval") << t.node_id << t.state;
  }
  Work("Q", "localize", true, {{"local_path", "/tmp/a"}});
  EXPECT_EQ(GetRun("Q").state, "running");

  // Cancelled again while it runs, then retried again.
  ASSERT_TRUE(runs_->CancelRun(Ctx(), "Q"));
  // Only the localize had finished, so there is no restore to wait for and the retry is accepted
  // straight away.
  ASSERT_TRUE(runs_->RetryRun(Ctx(), "Q"));
  EXPECT_EQ(GetRun("Q").state, "pending");
}

TEST_P(RunFlowTest, CancellingRuns) {
  // A failed run can be cancelled, and stays cancelled.
  NewRun("failed");
  Work("failed", "localize", true);
  Work("failed", "transcode", false, {}, "ffmpeg: exit status 1");
  ASSERT_EQ(GetRun("failed").state, "failed");
  auto st = runs_->CancelRun(Ctx(), "failed");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(GetRun("failed").state, "cancelled");
  // Bringing the state in line with the steps afterwards must not turn the cancelled run back into
  // a failed one.
  ASSERT_TRUE(runs_->SyncRunState(Ctx(), "failed"));
  EXPECT_EQ(GetRun("failed").state, "cancelled");

  // A run without steps is cancelled directly.
  NewRun("bare", false);
  // There is no step whose end could update this run, so the cancel has to write the state itself.
  ASSERT_TRUE(runs_->CancelRun(Ctx(), "bare"));
  EXPECT_EQ(GetRun("bare").state, "cancelled");

  // A placed run being previewed gets a restore that waits for the preview to stop.
  NewRun("placed");
  for (const char* stage : {"localize", "transcode", "verify", "score", "place"}) {
    Work("placed", stage, true);
  }
  auto preview = S().tasks->GetExternal(Ctx(), "rules", "run/placed/preview");
  ASSERT_TRUE(preview && *preview);
  // The cancel has to find the preview in a worker's hands; a waiting one could simply be dropped
  // and would leave nothing to wait for.
  Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {(*preview)->id});
  ASSERT_TRUE(runs_->CancelRun(Ctx(), "placed"));
  auto restores = Restores("placed");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].waits_for, std::vector<std::string>{"run/placed/preview"});
  // Here the restore has a dependency as well as the wait, unlike the one that follows from
  // FailRun.
  EXPECT_FALSE(restores[0].depends_on.empty());
}

TEST_P(RunFlowTest, BulkCancelGoesInChunksOf500) {
  LogCapture logs;
  // The 2400 inserts share one transaction, which must be committed before the cancel so that the
  // service can see the runs.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx) << tx.error().Message();
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "b" + std::to_string(i);
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                            "created_at) VALUES ($1, 'S', 'L', $1, 1, '2024-01-01T00:00:00Z', "
                            "'2024-01-01T00:00:00Z')",
                            {"f-" + id}));
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) "
                            "VALUES ($1, 'J', $2, 'lib/a.mkv', 'W', 'pending')",
                            {id, "f-" + id}));
  }
  ASSERT_TRUE((*tx)->Commit(Ctx()));
  // A filter with nothing set selects the runs of the whole store, which are just the 1200 made
  // above.
  auto n = runs_->CancelRuns(Ctx(), store::RunListFilter{});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->done, 1200);
  EXPECT_EQ(n->skipped, 0);
  auto chunks = logs.Matching("runs cancelled");
  // One record is logged per chunk, so the three records give the split: 500, 500 and the
  // remaining 200.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_NE(chunks[0].find("\"of\":500"), std::string::npos) << chunks[0];
  EXPECT_NE(chunks[1].find("\"of\":500"), std::string::npos) << chunks[1];
  EXPECT_NE(chunks[2].find("\"of\":200"), std::string::npos) << chunks[2];
}

TEST_P(RunFlowTest, QueuedRunsFollowAnEditedRule) {
  NewRun("fresh");
  NewRun("claimed");
  // As soon as a worker has been given the localize, the run no longer counts as untouched, even
  // though its own state is still pending.
  Exec(
      "UPDATE tasks SET state = 'assigned', worker_id = 'w1' WHERE external_id = "
      "'run/claimed/localize'",
      {});
  NewRun("replaced");
  // Marks the file as one that a run has replaced and that waits for its row to catch up.
  Exec("UPDATE files SET role = 'in_progress', role_reason = $1 WHERE id = 'f-replaced'",
       {std::string(kReplacedReason)});
  // The rule now encodes with another codec.
  rules::TranscodeRule edited = rule_;
  edited.transcode.video_codec = "av1";
  // Changes the stored rule only. The chains already queued keep the old codec until they are
  // revised, and rule_ keeps it for the comparison below.
  Exec("UPDATE workflows SET config_json = $1 WHERE id = 'W'",
       {json(nlohmann::ordered_json(edited)).dump()});

  auto ids = runs_->QueuedRunIDs(Ctx(), "W");
  ASSERT_TRUE(ids) << ids.error().Message();
  // The list goes by the state of the runs, so the claimed and the replaced one are in it too.
  // Sorting those out is left to the revision, which changes one of the three.
  EXPECT_EQ(ids->size(), 3u);
  auto revised = runs_->ReviseQueuedRuns(Ctx(), "W", *ids);
  ASSERT_TRUE(revised) << revised.error().Message();
  EXPECT_EQ(*revised, 1);
  auto codec = [&](const std::string& run) {
    auto t = S().tasks->GetExternal(Ctx(), "rules", StepID(run, "transcode"));
    return t && *t ? (*t)->video_codec : "";
  };
  // Read from the queued transcode steps, since these are what a worker will act on.
  EXPECT_EQ(codec("fresh"), "av1");
  EXPECT_EQ(codec("claimed"), rule_.transcode.video_codec);
  EXPECT_EQ(codec("replaced"), rule_.transcode.video_codec);
}

TEST_P(RunFlowTest, SampledRuns) {
  runs_->SetVMAFSampleRuns(3);
  EXPECT_TRUE(runs_->SampleRunIndices(Ctx(), 10).empty());  // no capable worker
  Exec(
      "INSERT INTO workers (id, hostname, enabled, capabilities, last_seen_at, created_at) "
      "VALUES ('w1', 'h', 1, '{\"vmaf\": true}', $1, $1)",
      {store::NowRFC3339()});
  // Three of ten are spread over the batch: the middles of three equal parts lie at 1.67, 5 and
  // 8.33, which cut down to 1, 5 and 8.
  EXPECT_EQ(runs_->SampleRunIndices(Ctx(), 10), (std::set<int64_t>{1, 5, 8}));
  // With fewer runs than samples wanted, each run is taken once. A setting of 0 turns sampling off
  // even though a capable worker is there.
  EXPECT_EQ(runs_->SampleRunIndices(Ctx(), 2), (std::set<int64_t>{0, 1}));
  runs_->SetVMAFSampleRuns(0);
  EXPECT_TRUE(runs_->SampleRunIndices(Ctx(), 10).empty());
}

// ---- enqueueing a rule over a scan ----

class EnqueueTest : public RunFlowTest {
 protected:
  // Adds a second, completed scan with files of its own and a rule "R" that differs from "W" in
  // its collision policy alone, so that the two can be compared on the same files.
  void SetUp() override {
    RunFlowTest::SetUp();
    // Repeated from the parent for the same reason: its early return does not end this method.
    if (IsSkipped() || HasFatalFailure()) return;
    const base::Time t = *base::ParseRFC3339("2024-05-01T10:00:00Z");
    Exec(
        "INSERT INTO scans (id, root, library_id, state, created_at, updated_at) VALUES ('S2', "
        "'lib', 'L', 'completed', $1, $1)",
        {t});
    rules::TranscodeRule rule = rule_;
    rule.placement.collision_policy = "rename";
    Exec(
        "INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ('R', "
        "'r', $1, $2, $2)",
        {json(nlohmann::ordered_json(rule)).dump(), t});
    // Three containers with one base name. Encoded to mkv they all aim at lib/a.mkv, which is the
    // collision that the tests need. The name also serves as the file's id.
    for (const std::string name : {"a.avi", "a.mov", "a.mp4"}) {
      Exec(
          "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
          "media_info_json) VALUES ($1, 'S2', 'L', $1, 10, '2024-01-01T00:00:00Z', "
          "'2024-01-01T00:00:00Z', '{}')",
          {name});
    }
  }

  std::vector<std::string> Destinations(const std::string& job) {
    auto runs = S().runs->ListByJob(Ctx(), job);
    EXPECT_TRUE(runs) << runs.error().Message();
    std::vector<std::string> out;
    if (runs) {
      for (const store::Run& r : *runs) out.push_back(r.dst_path);
    }
    // Sorted because the tests care about which destinations were given out, not about the order
    // of the runs.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(EnqueueTest, OneJobAndOneRunPerFileWithCollisionsHandled) {
  auto renamed = runs_->EnqueueFromWorkflow(Ctx(), "R", "S2");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  ASSERT_TRUE(renamed->job);
  EXPECT_EQ(renamed->job->file_count, 3);
  EXPECT_EQ(renamed->job->scan_id, "S2");
  // The first file gets the plain name and the others count up from 2, so no two runs of the batch
  // share a destination.
  EXPECT_EQ(Destinations(renamed->job->id),
            (std::vector<std::string>{"lib/a.mkv", "lib/a_2.mkv", "lib/a_3.mkv"}));
  EXPECT_FALSE(renamed->steps.empty());
  auto pending = S().runs->ListByWorkflowAndState(Ctx(), "R", store::kRunPending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 3u);
  for (const store::Run& r : *pending) {
    // A run without steps would stay pending for good, as nothing would ever move it on.
    auto steps = S().tasks->GetTasksByRunID(Ctx(), r.id);
    ASSERT_TRUE(steps);
    EXPECT_FALSE(steps->empty()) << r.id;
  }
  auto stored = S().jobs->GetByID(Ctx(), renamed->job->id);
  ASSERT_TRUE(stored && *stored);
  // The count in the stored job must agree with the one returned.
  EXPECT_EQ((*stored)->file_count, 3);

  // Under "skip" only the first file aiming at the destination is taken.
  auto skipped = runs_->EnqueueFromWorkflow(Ctx(), "W", "S2");
  ASSERT_TRUE(skipped) << skipped.error().Message();
  ASSERT_TRUE(skipped->job);
  EXPECT_EQ(skipped->job->file_count, 1);
  // The runs of "R" that are still pending aim at the same path but don't stand in the way of this
  // rule's batch.
  EXPECT_EQ(Destinations(skipped->job->id), (std::vector<std::string>{"lib/a.mkv"}));

  // Pending runs block a second batch: nothing is counted or queued again.
  auto again = runs_->EnqueueFromWorkflow(Ctx(), "R", "S2", {"a.mov"});
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->job);
  // The answer still holds a job, but one without files or steps, so callers must look at the
  // count and not just at whether a job is there.
  EXPECT_EQ(again->job->file_count, 0);
  EXPECT_TRUE(again->steps.empty());
}

TEST_P(EnqueueTest, RefusalsAndEmptyBatches) {
  auto unknown = runs_->EnqueueFromWorkflow(Ctx(), "nope", "S2");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrWorkflowNotFound));

  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // A file of the fixture's first scan: it exists, but asking for it under S2 must be refused.
  Exec(
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
      "('other', 'S', 'L', 'b.mp4', 10, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
      {});
  // In the first case one of the two ids is valid, yet the request is refused as a whole.
  for (const Case& c : std::vector<Case>{{{"a.avi", "ghost"}, "file ghost not found"},
                                         {{"other"}, "file other does not belong to scan S2"}}) {
    auto r = runs_->EnqueueFromWorkflow(Ctx(), "R", "S2", c.ids);
    ASSERT_FALSE(r);
    const rules::ValidationError* v = rules::AsValidationError(r.error());
    // The message is meant for whoever made the request, so the error has to be a validation error
    // and not a general one.
    ASSERT_NE(v, nullptr) << r.error().Message();
    EXPECT_EQ(v->message, c.message);
  }
  auto jobs = S().jobs->List(Ctx(), {}, 10, 0, base::Now());
  ASSERT_TRUE(jobs);
  // The second part of the answer is the total, so this shows that the refused requests left no
  // job behind.
  EXPECT_EQ(jobs->second, 1);  // only the fixture's own job

  auto none = runs_->EnqueueFromWorkflow(Ctx(), "R", "empty-scan");
  ASSERT_TRUE(none) << none.error().Message();
  // A scan without files is not an error and creates no job, in contrast to a batch whose files
  // are all blocked.
  EXPECT_FALSE(none->job);
}

TEST_P(EnqueueTest, AutoTriggerQueuesNewOriginalsOnce) {
  // The trigger goes by files first seen in the given scan that count as originals, and the
  // fixture's rows say neither.
  Exec("UPDATE files SET first_seen_scan_id = 'S2', role = 'original' WHERE scan_id = 'S2'", {});
  // Enabled for "R" and not for "W", so the runs of one rule and the lack of runs for the other
  // come from the same call.
  Exec("UPDATE workflows SET enabled = true WHERE id = 'R'", {});
  ASSERT_TRUE(runs_->AutoTrigger(Ctx(), "S2"));
  auto pending = S().runs->ListByWorkflowAndState(Ctx(), "R", store::kRunPending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 3u);
  // A second settle finds their steps and queues nothing more.
  ASSERT_TRUE(runs_->AutoTrigger(Ctx(), "S2"));
  pending = S().runs->ListByWorkflowAndState(Ctx(), "R", store::kRunPending);
  ASSERT_TRUE(pending);
  // Still three, not six: settling the same scan twice must not queue a file again.
  EXPECT_EQ(pending->size(), 3u);
  auto w = S().runs->ListByWorkflowAndState(Ctx(), "W", store::kRunPending);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->empty());  // not enabled
}

// The tests are parameterised and need this line to run on the store engines. Each fixture needs
// its own, as instantiating the parent doesn't cover the tests of a derived one.
SALVERIN_STORE_ENGINES(EnqueueTest);

SALVERIN_STORE_ENGINES(RunFlowTest);

}  // namespace
}  // namespace salverin::api::runs

/*
 * Checks the job, rule and summary figures against rows written into a real store, with every time
 * set relative to one fixed instant so that ages and durations come out exact. The fixture seeds a
 * library, a scan, two workflows and one job; the tests then add runs and steps from small specs
 * and read them back through the job, run and statistics stores. Runs go in before the reads, and
 * a spec's fields decide which figures the run may enter. Several tests ask different stores for
 * the same savings, which keeps their separate statements in agreement. The suite is parameterized
 * and repeats for each engine it is instantiated with.
 */
#include "salverin/api/store/run_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/jobs.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

using namespace std::chrono_literals;

// Passed to the reads as their clock in place of the real time, so a step that started 40 s before
// it is 40 s old on every run of the suite.
const base::Time kStatsNow = *base::ParseRFC3339("2024-05-02T12:00:00Z");

// One run and its file, with defaults for a pending run of workflow W in job J. Tests name just
// the fields that matter, and designated initializers must follow the declaration order, so
// reordering fields here breaks the callers.
struct RunSpec {
  std::string id;
  std::string state = kRunPending;
  std::string workflow = "W";
  std::string job = "J";
  int64_t source = 0;
  // An output of 0 stands for a size not reported, which keeps the run out of the savings.
  int64_t output = 0;
  // Both scores are written as null when unset, which differs from a score of 0: medians and
  // counts of scored runs skip a null.
  std::optional<double> score;
  std::optional<double> worst;
  bool sampled = false;
  base::Duration updated_ago = 1h;
  int64_t file_size = 1;
  std::string outcome = "";
};

// One step of a run already added. Its duration is started_ago less updated_ago, so 100 s and 70 s
// make a step of 30 s.
struct StepSpec {
  std::string run;
  std::string node;
  std::string state;
  // A negative value puts the start after the fixed instant, which the run work test uses to reach
  // the clamp at 0.
  std::optional<base::Duration> started_ago;  // none: never started
  base::Duration updated_ago = 0s;
  bool opens_group = false;
  std::string hardware = "";
  std::string codec = "";
  std::string no_capable = "";
  std::string pinned = "";
};

// The seeded rows are the parents that AddRun and AddStep name by fixed ids, so a test needs no
// setup of its own before its first run.
class RunStatsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only. Without this
    // check the inserts below would go on against an engine that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'/m', $1, $1)",
        {kStatsNow});
    Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', $1, $1)",
         {kStatsNow});
    Exec(
        "INSERT INTO workflows (id, name, config_json, priority, created_at, updated_at) VALUES "
        "('W', 'w', '{}', 0, $1, $1), ('V', 'v', '{}', 5, $1, $1)",
        {kStatsNow});
    Job j{.id = "J",
          .workflow_id = "W",
          .scan_id = "S",
          .triggered_at = kStatsNow - 2h,
          .file_count = 0,
          .created_at = kStatsNow - 2h};
    ASSERT_TRUE(S().jobs->Insert(Ctx(), j));
  }

  // The assertion ends this helper, not the test that called it. The statement is printed with the
  // error because many tests share this path.
  void Exec(const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // Each run gets a file of its own, named after it, so figures that count a file once see every
  // run added here separately. A test of repeated conversions has to insert its rows itself. All
  // runs are created 3 h before the fixed instant, whatever their update time.
  void AddRun(const RunSpec& r) {
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
        "($1, 'S', 'L', $1, $2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
        {"f-" + r.id, r.file_size});
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, created_at, "
        "updated_at, source_bytes, output_bytes, vmaf_score, vmaf_min, vmaf_sampled, outcome) "
        "VALUES ($1, $2, $3, '/m/a', $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
        {r.id, r.job, "f-" + r.id, r.workflow, r.state, kStatsNow - 3h, kStatsNow - r.updated_ago,
         r.source, r.output, r.score ? kavrin::db::Value(*r.score) : kavrin::db::Value(),
         r.worst ? kavrin::db::Value(*r.worst) : kavrin::db::Value(), r.sampled, r.outcome});
  }

  // The node also serves as the step type, so naming a node "preview" or "localize" is what makes
  // the statements treat it as such. The id joins run and node, so a run can hold a node once.
  void AddStep(const StepSpec& s) {
    Task t;
    t.id = "t-" + s.run + "-" + s.node;
    t.source = kRulesSource;
    t.external_id = "run/" + s.run + "/" + s.node;
    t.run_id = s.run;
    t.node_id = s.node;
    t.group_id = s.run;
    t.step_type = s.node;
    t.state = s.state;
    t.opens_group = s.opens_group;
    t.hardware_policy = s.hardware;
    t.video_codec = s.codec;
    t.no_capable_worker = s.no_capable;
    t.created_at = kStatsNow - 2h;
    t.updated_at = kStatsNow - s.updated_ago;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
    // The start and the pin are not set on the task above, so they are written straight to the
    // row, the times in the FormatTime text that the duration arithmetic reads. NULLIF turns an
    // empty pin into null, which is how the demand query recognizes an unpinned step.
    Exec(
        "UPDATE tasks SET started_at = $2, updated_at = $3, pinned_worker_id = NULLIF($4, '') "
        "WHERE id = $1",
        {t.id,
         s.started_ago ? kavrin::db::Value(FormatTime(kStatsNow - *s.started_ago))
                       : kavrin::db::Value(),
         FormatTime(kStatsNow - s.updated_ago), s.pinned});
  }
};

// ---- aggregate jobs ----

TEST_P(RunStatsTest, JobWithoutRunsHasZerosAndNoEstimate) {
  // The seeded job has no runs, so every aggregate works on an empty set: counts and percentages
  // must come out as 0, while figures without a meaningful zero must be missing from the JSON.
  auto d = S().jobs->GetByIDWithRunCounts(Ctx(), "J", kStatsNow);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->has_value());
  nlohmann::ordered_json j = **d;
  EXPECT_EQ(j["runs"], nlohmann::ordered_json::parse(R"({"total":0,"pending":0,"running":0,
      "succeeded":0,"failed":0,"cancelled":0,"review":0})"));
  EXPECT_EQ(j["savings"]["percent_reduction"], 0.0);
  EXPECT_FALSE(j["vmaf"].contains("mean"));
  EXPECT_FALSE(j["vmaf"].contains("min"));
  EXPECT_FALSE(j.contains("started_at"));
  EXPECT_FALSE(j.contains("eta_seconds"));
  EXPECT_EQ(j["scan_id"], "S");
  EXPECT_EQ(j["triggered_at"], "2024-05-02T10:00:00Z");

  // An unknown id is a successful read with an empty value, not an error, in both lookups.
  auto none = S().jobs->GetByID(Ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto none_detail = S().jobs->GetByIDWithRunCounts(Ctx(), "nope", kStatsNow);
  ASSERT_TRUE(none_detail);
  EXPECT_FALSE(none_detail->has_value());
}

TEST_P(RunStatsTest, JobDetailCountsSavingsScoresAndEstimate) {
  // Sizes and scores are chosen so each figure has one source: run a alone gives the savings, 1000
  // - 400 = 600 or 60 %, and the scores come from runs a and c, so a failed run's score counts
  // too.
  AddRun({.id = "a",
          .state = kRunSucceeded,
          .source = 1000,
          .output = 400,
          .score = 93.456,
          .worst = 80,
          .sampled = true});
  AddRun({.id = "b", .state = kRunSucceeded, .source = 500, .output = 0});  // not sized
  AddRun({.id = "c", .state = kRunFailed, .score = 93.456, .worst = 70, .sampled = true});
  AddRun({.id = "d", .state = kRunRunning});
  AddStep({.run = "a", .node = "localize", .state = kStateSucceeded, .started_ago = 300s});
  // A step awaiting approval puts run d under review while its own state is still running. It is
  // therefore counted in both `running` and `review`, and the total of 4 is 2 succeeded, 1 failed
  // and 1 running.
  AddStep({.run = "d", .node = "finalize", .state = kStateAwaitingApproval, .started_ago = 100s});

  auto d = S().jobs->GetByIDWithRunCounts(Ctx(), "J", kStatsNow);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->has_value());
  const JobDetail& jd = **d;
  EXPECT_EQ(jd.runs.total, 4);
  EXPECT_EQ(jd.runs.succeeded, 2);
  EXPECT_EQ(jd.runs.failed, 1);
  EXPECT_EQ(jd.runs.running, 1);
  EXPECT_EQ(jd.runs.review, 1);
  EXPECT_EQ(jd.savings.runs, 1);
  EXPECT_EQ(jd.savings.saved_bytes, 600);
  EXPECT_DOUBLE_EQ(jd.savings.percent, 60);
  EXPECT_EQ(jd.vmaf.sampled, 2);
  EXPECT_EQ(jd.vmaf.scored, 2);
  ASSERT_TRUE(jd.vmaf.mean);
  // The mean of two scores of 93.456 is reported as 93.46, so the store rounds to two decimals.
  // The minimum is the lower of the two worst values, 80 and 70.
  EXPECT_DOUBLE_EQ(*jd.vmaf.mean, 93.46);
  EXPECT_EQ(jd.vmaf.min, 70);
  ASSERT_TRUE(jd.started_at);
  // The job's start is the earliest start among its steps: 300 s ago for run a against 100 s for
  // run d.
  EXPECT_EQ(*jd.started_at, kStatsNow - 300s);
  // 300 s for 3 finished runs, one left.
  EXPECT_EQ(jd.eta_seconds, 100);
}

TEST_P(RunStatsTest, JobListFiltersPagesAndCounts) {
  // The trigger times step back a minute per job and the seeded job lies 2 h back, which gives the
  // order K0, K1, K2, J. K2 alone belongs to workflow V, and none of the three has a scan.
  for (int i = 0; i < 3; ++i) {
    Job j{.id = "K" + std::to_string(i),
          .workflow_id = i == 2 ? "V" : "W",
          .triggered_at = kStatsNow - std::chrono::minutes(i),
          .created_at = kStatsNow};
    ASSERT_TRUE(S().jobs->Insert(Ctx(), j));
  }
  // This pending run makes K1 the one active job; the others have no runs at all.
  AddRun({.id = "r", .job = "K1"});
  ASSERT_TRUE(S().jobs->UpdateFileCount(Ctx(), "K1", 7));
  // Updating an id that does not exist succeeds and changes nothing the later checks see.
  ASSERT_TRUE(S().jobs->UpdateFileCount(Ctx(), "unknown", 7));

  // `total` is the number of jobs that match the filter before limit and offset, so the page of
  // two that starts at the second job still expects 4.
  struct Case {
    std::string name;
    JobListFilter filter;
    int64_t limit, offset;
    std::vector<std::string> ids;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"all, newest first", {}, 10, 0, {"K0", "K1", "K2", "J"}, 4},
      {"limit and offset leave the count", {}, 2, 1, {"K1", "K2"}, 4},
      {"by workflow", {.workflow_id = "V"}, 10, 0, {"K2"}, 1},
      {"by ids", {.ids = {"J", "K2"}}, 10, 0, {"K2", "J"}, 2},
      {"unknown ids", {.ids = {"nope"}}, 10, 0, {}, 0},
      {"active", {.active = true}, 10, 0, {"K1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = S().jobs->List(Ctx(), c.filter, c.limit, c.offset, kStatsNow);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> ids;
    for (const JobDetail& d : page->first) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->second, c.total);
  }
  auto k1 = S().jobs->GetByID(Ctx(), "K1");
  ASSERT_TRUE(k1 && k1->has_value());
  EXPECT_EQ((*k1)->file_count, 7);
  EXPECT_TRUE((*k1)->scan_id.empty());
}

// ---- rule statistics ----

TEST_P(RunStatsTest, RuleStatsCountUnfinishedRunsAndSuccesses) {
  // Workflow W gets a run for each unfinished status except stalled, plus four successes; V gets
  // successes and one cancelled run.
  AddRun({.id = "q", .state = kRunPending});
  AddRun({.id = "run", .state = kRunRunning});
  AddStep({.run = "run",
           .node = "transcode",
           .state = kStateRunning,
           .started_ago = 10s,
           .updated_ago = 5s});
  // The run's state is running, but its held step moves it to `to_review`, which is why `running`
  // is expected to be 1 and not 2.
  AddRun({.id = "held", .state = kRunRunning});
  AddStep({.run = "held", .node = "finalize", .state = kStateAwaitingApproval, .started_ago = 10s});
  // A failure three days old still counts, so the rule figures are not limited to recent failures;
  // the success updated 800 h ago shows the same for successes.
  AddRun({.id = "old-fail", .state = kRunFailed, .updated_ago = 72h});
  AddRun({.id = "s1", .state = kRunSucceeded, .source = 1000, .output = 300, .score = 80});
  AddRun({.id = "s2", .state = kRunSucceeded, .source = 1000, .output = 100, .score = 99});
  AddRun({.id = "s3", .state = kRunSucceeded, .source = 500, .output = 0, .score = 95});
  AddRun({.id = "s4", .state = kRunSucceeded, .score = 90, .updated_ago = 800h});
  AddRun({.id = "v1", .state = kRunSucceeded, .workflow = "V", .score = 91});
  AddRun({.id = "v2", .state = kRunSucceeded, .workflow = "V", .source = 10, .output = 5});
  AddRun({.id = "x", .state = kRunCancelled, .workflow = "V"});

  auto stats = S().run_stats->RuleRunStatsByWorkflow(Ctx(), kStatsNow);
  ASSERT_TRUE(stats) << stats.error().Message();
  ASSERT_EQ(stats->size(), 2u);
  const RuleRunStats& w = stats->at("W");
  EXPECT_EQ(w.waiting, 1);
  EXPECT_EQ(w.running, 1);
  EXPECT_EQ(w.to_review, 1);
  EXPECT_EQ(w.failed, 1);
  EXPECT_EQ(w.succeeded, 4);
  // Only s1 and s2 have both sizes: 700 and 900 saved make 1600. s3 has no output and s4 no sizes,
  // yet both still count as succeeded.
  EXPECT_EQ(w.savings.runs, 2);
  EXPECT_EQ(w.savings.saved_bytes, 1600);
  // The scores 80, 90, 95 and 99 are even in number, so the median is the mean of 90 and 95.
  EXPECT_EQ(w.vmaf_median, 92.5);
  const RuleRunStats& v = stats->at("V");
  // The cancelled run of V appears in none of the counts. V's median below is 91 because its
  // second success has no score and is skipped rather than taken as 0.
  EXPECT_EQ(v.waiting + v.running + v.stalled + v.to_review + v.failed, 0);
  EXPECT_EQ(v.succeeded, 2);
  EXPECT_EQ(v.vmaf_median, 91);

  auto files = S().run_stats->RunFilesByWorkflow(Ctx());
  ASSERT_TRUE(files) << files.error().Message();
  // The file of a failed run is listed, whereas the file of V's cancelled run is missing from the
  // next set.
  EXPECT_TRUE(files->at("W").contains("f-old-fail"));
  EXPECT_EQ(files->at("V"), (std::set<std::string>{"f-v1", "f-v2"}));
}

// The success must still give V's counterpart figures, a count of 1 and 5 bytes saved, while the
// median's key is absent altogether and not null.
TEST_P(RunStatsTest, RuleWithoutScoresHasNoMedianKey) {
  AddRun({.id = "s", .state = kRunSucceeded, .source = 10, .output = 5});
  auto stats = S().run_stats->RuleRunStatsByWorkflow(Ctx(), kStatsNow);
  ASSERT_TRUE(stats) << stats.error().Message();
  nlohmann::ordered_json j = stats->at("W");
  EXPECT_FALSE(j.contains("vmaf_median"));
  EXPECT_EQ(j["succeeded"], 1);
  EXPECT_EQ(j["savings"]["saved_bytes"], 5);
}

// The recorded 700 wins over its file's 5, and the other run falls back to its file's 40, for 740
// together. An unknown id and an empty list both give 0 without an error.
TEST_P(RunStatsTest, RunSourceBytesFallsBackToTheFileSize) {
  AddRun({.id = "recorded", .source = 700, .file_size = 5});
  AddRun({.id = "unrecorded", .file_size = 40});
  struct Case {
    std::vector<std::string> ids;
    int64_t bytes;
  };
  for (const Case& c : std::vector<Case>{
           {{"recorded", "unrecorded"}, 740}, {{"unrecorded"}, 40}, {{"nope"}, 0}, {{}, 0}}) {
    auto b = S().run_stats->RunSourceBytes(Ctx(), c.ids);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(*b, c.bytes);
  }
}

// ---- the Now summary's reads ----

TEST_P(RunStatsTest, RunWorkOfRunsInFlight) {
  // The first step took 100 - 70 = 30 s and supplies the encode settings. The preview's 9 s must
  // not be added, and the running step gives the 40 s of current work.
  AddRun({.id = "busy", .state = kRunRunning});
  AddStep({.run = "busy",
           .node = "localize",
           .state = kStateSucceeded,
           .started_ago = 100s,
           .updated_ago = 70s,
           .opens_group = true,
           .hardware = "prefer",
           .codec = "hevc",
           .no_capable = "fallback"});
  AddStep({.run = "busy",
           .node = "preview",
           .state = kStateSucceeded,
           .started_ago = 69s,
           .updated_ago = 60s});
  AddStep({.run = "busy",
           .node = "transcode",
           .state = kStateRunning,
           .started_ago = 40s,
           .updated_ago = 1s});
  // A run whose first step is done but whose next is still pending counts as queued. It keeps the
  // 5 s already spent, while its current step time is 0.
  AddRun({.id = "queued", .state = kRunPending});
  AddStep({.run = "queued",
           .node = "localize",
           .state = kStateSucceeded,
           .started_ago = 50s,
           .updated_ago = 45s});
  AddStep({.run = "queued", .node = "transcode", .state = kStatePending});
  // The start lies 30 s after the fixed instant, so the elapsed time would be negative and must be
  // clamped to 0. None of its steps opens a group, so it also covers the empty encode settings.
  AddRun({.id = "future", .state = kRunRunning});
  AddStep({.run = "future",
           .node = "transcode",
           .state = kStateRunning,
           .started_ago = -30s,
           .updated_ago = 1s});
  // Held for approval, this run is in none of the four statuses listed, which leaves three entries
  // of the four runs.
  AddRun({.id = "held", .state = kRunRunning});
  AddStep({.run = "held", .node = "finalize", .state = kStateAwaitingApproval, .started_ago = 10s});

  auto work = S().run_stats->ListRunWork(Ctx(), kStatsNow);
  ASSERT_TRUE(work) << work.error().Message();
  ASSERT_EQ(work->size(), 3u);
  EXPECT_EQ((*work)[0].id, "busy");
  EXPECT_EQ((*work)[0].status, "running");
  EXPECT_DOUBLE_EQ((*work)[0].done_seconds, 30);  // the preview left out
  EXPECT_DOUBLE_EQ((*work)[0].step_seconds, 40);
  EXPECT_EQ((*work)[0].hardware_policy, "prefer");
  EXPECT_EQ((*work)[0].video_codec, "hevc");
  EXPECT_TRUE((*work)[0].fallback);
  // Both running runs come before the queued one, as the order places queued runs last whatever
  // their position.
  EXPECT_EQ((*work)[1].id, "future");
  EXPECT_EQ((*work)[1].step_seconds, 0);
  EXPECT_TRUE((*work)[1].hardware_policy.empty());
  EXPECT_FALSE((*work)[1].fallback);
  EXPECT_EQ((*work)[2].id, "queued");
  EXPECT_EQ((*work)[2].position, 1);
  EXPECT_EQ((*work)[2].step_seconds, 0);
  EXPECT_DOUBLE_EQ((*work)[2].done_seconds, 5);
}

TEST_P(RunStatsTest, DurationsAreMediansOfFinishedRuns) {
  // With no finished runs the overall median is 0 rather than an error, and that is also what For
  // would return for any workflow.
  auto empty = S().run_stats->Durations(Ctx(), kStatsNow - 24h);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->all, 0);
  EXPECT_TRUE(empty->by_workflow.empty());

  // W: 100 s and 300 s; V: 40 s; a run without start times and an old run are left out.
  const std::vector<std::tuple<std::string, std::string, int>> runs = {
      {"w1", "W", 100}, {"w2", "W", 300}, {"v1", "V", 40}};
  // Each transcode starts `secs` plus one hour ago and ends one hour ago, so it lasts exactly
  // `secs`. The preview beside it lasts a full hour; if it were counted, the 100 s run would come
  // out at 3700 s.
  for (const auto& [id, wf, secs] : runs) {
    AddRun({.id = id, .state = kRunSucceeded, .workflow = wf, .updated_ago = 1h});
    AddStep({.run = id,
             .node = "transcode",
             .state = kStateSucceeded,
             .started_ago = std::chrono::seconds(secs + 3600),
             .updated_ago = 1h});
    AddStep({.run = id,
             .node = "preview",
             .state = kStateSucceeded,
             .started_ago = 2h,
             .updated_ago = 1h});
  }
  // Its only step has no start, so the run has no duration to sum and drops out instead of
  // entering the median as 0.
  AddRun({.id = "nostart", .state = kRunSucceeded, .updated_ago = 1h});
  AddStep({.run = "nostart", .node = "transcode", .state = kStateSucceeded});
  // Last updated 48 h ago, this run falls outside the 24 h window; its 2 h step would otherwise
  // shift the medians of W and of all runs.
  AddRun({.id = "old", .state = kRunSucceeded, .updated_ago = 48h});
  AddStep({.run = "old",
           .node = "transcode",
           .state = kStateSucceeded,
           .started_ago = 50h,
           .updated_ago = 48h});

  auto d = S().run_stats->Durations(Ctx(), kStatsNow - 24h);
  ASSERT_TRUE(d) << d.error().Message();
  // W is the mean of 100 and 300. The overall figure ranks 40, 100 and 300 together and takes 100,
  // which is also what an unknown workflow falls back to.
  EXPECT_DOUBLE_EQ(d->For("W"), 200);
  EXPECT_DOUBLE_EQ(d->For("V"), 40);
  EXPECT_DOUBLE_EQ(d->all, 100);
  EXPECT_DOUBLE_EQ(d->For("unknown"), 100);
}

// A copy placed beside an original that stays keeps its own size on the run and saves nothing in
// every figure of the savings.
TEST_P(RunStatsTest, ACopyBesideItsOriginalSavesNothing) {
  AddRun({.id = "replaced", .state = kRunSucceeded, .source = 1000, .output = 400});
  AddRun({.id = "placed",
          .state = kRunSucceeded,
          .source = 1000,
          .output = 300,
          .updated_ago = 30min,
          .outcome = "placed"});
  // Each savings figure comes from its own call and is held to the same numbers, so a change to
  // one statement alone shows up here under its name.
  std::vector<std::pair<std::string, base::Result<SpaceSavings>>> figures;
  auto job = S().jobs->GetByIDWithRunCounts(Ctx(), "J", kStatsNow);
  ASSERT_TRUE(job && *job);
  figures.emplace_back("job detail", (*job)->savings);
  auto rules = S().run_stats->RuleRunStatsByWorkflow(Ctx(), kStatsNow);
  ASSERT_TRUE(rules) << rules.error().Message();
  figures.emplace_back("rule statistics", rules->at("W").savings);
  auto since = S().run_stats->FinishedSince(Ctx(), {kStatsNow - 6h});
  ASSERT_TRUE(since && since->size() == 1u);
  figures.emplace_back("finished since", (*since)[0].savings);
  figures.emplace_back("rule savings", S().runs->WorkflowSavings(Ctx(), "W"));
  figures.emplace_back("job savings", S().runs->JobSavings(Ctx(), "J"));
  figures.emplace_back("every rule", S().run_stats->TotalSavings(Ctx()));
  for (const auto& [name, s] : figures) {
    ASSERT_TRUE(s) << name << ": " << s.error().Message();
    // The copy counts as a run and adds 1000 source bytes but no saving, so 2000 source bytes
    // stand beside the 600 saved by the replaced file.
    EXPECT_EQ(s->runs, 2) << name;
    EXPECT_EQ(s->source_bytes, 2000) << name;
    EXPECT_EQ(s->saved_bytes, 600) << name;
  }
  // What the rule's conversions made of their sources counts the copy.
  auto made = S().runs->WorkflowReplacements(Ctx(), "W");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->output_bytes, 700);
}

// A file its rule converted twice counts once, its first original less its last result: a second
// run over an original that was put back saves nothing more, and a second conversion of the
// result saves what it took off.
TEST_P(RunStatsTest, AFileConvertedTwiceCountsOnce) {
  struct Twice {
    std::string file;
    int64_t first_source, first_output, second_source, second_output;
  };
  // The first file goes from 10000 to 4200 in the end, saving 5800, although each of its runs
  // started from the full original. The second goes from 1000 through 500 to 400, saving 600.
  const std::vector<Twice> files = {
      {"put-back", 10000, 4000, 10000, 4200},
      {"again", 1000, 500, 500, 400},
  };
  for (const Twice& f : files) {
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
        "($1, 'S', 'L', $1, 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
        {f.file});
    // The runs are created 4 h and 3 h before the fixed instant but share one update time, so the
    // update time cannot tell the first conversion from the last.
    for (const auto& [n, source, output] :
         {std::tuple{1, f.first_source, f.first_output}, {2, f.second_source, f.second_output}}) {
      Exec(
          "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, created_at, "
          "updated_at, source_bytes, output_bytes) VALUES ($1, 'J', $2, '/m/a', 'W', "
          "'succeeded', $3, $4, $5, $6)",
          {f.file + std::to_string(n), f.file, kStatsNow - (5h - n * 1h), kStatsNow - 30min, source,
           output});
    }
  }
  std::vector<std::pair<std::string, base::Result<SpaceSavings>>> figures;
  auto rules = S().run_stats->RuleRunStatsByWorkflow(Ctx(), kStatsNow);
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->at("W").succeeded, 4);
  figures.emplace_back("rule statistics", rules->at("W").savings);
  auto since = S().run_stats->FinishedSince(Ctx(), {kStatsNow - 6h});
  ASSERT_TRUE(since && since->size() == 1u);
  EXPECT_EQ((*since)[0].runs, 4);
  figures.emplace_back("finished since", (*since)[0].savings);
  figures.emplace_back("rule savings", S().runs->WorkflowSavings(Ctx(), "W"));
  figures.emplace_back("job savings", S().runs->JobSavings(Ctx(), "J"));
  figures.emplace_back("every rule", S().run_stats->TotalSavings(Ctx()));
  for (const auto& [name, s] : figures) {
    ASSERT_TRUE(s) << name << ": " << s.error().Message();
    // `runs` still counts all four conversions; it is the bytes that are taken once per file,
    // 10000 + 1000 as the sources.
    EXPECT_EQ(s->runs, 4) << name;
    EXPECT_EQ(s->source_bytes, 11000) << name;
    EXPECT_EQ(s->saved_bytes, 5800 + 600) << name;
  }
  // The estimate learns from every conversion.
  auto made = S().runs->WorkflowReplacements(Ctx(), "W");
  ASSERT_TRUE(made) << made.error().Message();
  // Here every run is summed: 10000 + 10000 + 1000 + 500 as sources and 4000 + 4200 + 500 + 400 as
  // outputs.
  EXPECT_EQ(made->source_bytes, 21500);
  EXPECT_EQ(made->output_bytes, 9100);
}

TEST_P(RunStatsTest, FinishedSinceGivesOneEntryPerWindow) {
  AddRun({.id = "a",
          .state = kRunSucceeded,
          .source = 100,
          .output = 50,
          .score = 90,
          .updated_ago = 30min});
  AddRun({.id = "b", .state = kRunSucceeded, .score = 96, .updated_ago = 3h});
  AddRun({.id = "c", .state = kRunSucceeded, .updated_ago = 12h});
  AddRun({.id = "d", .state = kRunFailed, .updated_ago = 10min});
  // The windows nest: the first holds run a, the second adds b and the third adds c. The failed
  // run is the most recent of all and must appear in none. In the second window the scores 90 and
  // 96 give 93.
  auto f = S().run_stats->FinishedSince(Ctx(), {kStatsNow - 1h, kStatsNow - 6h, kStatsNow - 24h});
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].runs, 1);
  EXPECT_EQ((*f)[0].savings.saved_bytes, 50);
  EXPECT_EQ((*f)[0].vmaf_median, 90);
  EXPECT_EQ((*f)[1].runs, 2);
  EXPECT_EQ((*f)[1].vmaf_median, 93);
  EXPECT_EQ((*f)[2].runs, 3);
  // No times means no entries, and still a successful result.
  auto none = S().run_stats->FinishedSince(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(RunStatsTest, RecentRunWaitAndEncodeDemand) {
  auto nothing = S().run_stats->RecentRunWait(Ctx(), kStatsNow - 24h);
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_FALSE(nothing->has_value());

  // Runs are created 3 h before now; their localize steps start 1 h and 2 h later.
  AddRun({.id = "a"});
  AddStep({.run = "a", .node = "localize", .state = kStateSucceeded, .started_ago = 2h});
  AddRun({.id = "b"});
  AddStep({.run = "b", .node = "localize", .state = kStateRunning, .started_ago = 1h});
  auto wait = S().run_stats->RecentRunWait(Ctx(), kStatsNow - 24h);
  ASSERT_TRUE(wait) << wait.error().Message();
  ASSERT_TRUE(wait->has_value());
  // The waits are 3600 s and 7200 s, so the median is their mean. The small tolerance allows for
  // rounding in the engine's time arithmetic.
  EXPECT_NEAR(**wait, 5400, 0.01);
  // Both steps started before this later bound, so there is no wait to report, and the result is
  // empty rather than 0.
  auto later = S().run_stats->RecentRunWait(Ctx(), kStatsNow - 30min);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value());

  AddRun({.id = "c"});
  AddStep({.run = "c",
           .node = "localize",
           .state = kStatePending,
           .opens_group = true,
           .hardware = "require",
           .codec = "av1"});
  AddRun({.id = "d"});
  AddStep({.run = "d",
           .node = "localize",
           .state = kStatePending,
           .opens_group = true,
           .hardware = "require",
           .codec = "av1"});
  // Pending with the same settings, but it does not open a group, so run d is still counted once.
  AddStep({.run = "d",
           .node = "transcode",
           .state = kStatePending,
           .hardware = "require",
           .codec = "av1"});
  // Matches the other two in everything but its pin, which alone must keep it out of the demand of
  // 2.
  AddRun({.id = "e"});
  AddStep({.run = "e",
           .node = "localize",
           .state = kStatePending,
           .opens_group = true,
           .hardware = "require",
           .codec = "av1",
           .pinned = "w1"});
  auto demand = S().run_stats->QueuedEncodeDemand(Ctx());
  ASSERT_TRUE(demand) << demand.error().Message();
  ASSERT_EQ(demand->size(), 1u);
  EXPECT_EQ((*demand)[0].hardware_policy, "require");
  EXPECT_EQ((*demand)[0].video_codec, "av1");
  EXPECT_FALSE((*demand)[0].fallback);
  EXPECT_EQ((*demand)[0].runs, 2);
}

// The parameterized tests above run only through an instantiation, which this line supplies, so it
// has to stay for any of them to execute.
SALVERIN_STORE_ENGINES(RunStatsTest);

}  // namespace
}  // namespace salverin::api::store

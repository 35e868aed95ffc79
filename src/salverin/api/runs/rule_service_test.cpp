/*
 * Checks RuleService against a seeded store: statistics per rule, previews of draft rules, paged
 * matches, and planning and queueing of runs, plus RunService's automatic trigger. The fixture
 * builds a TaskService, a RunService on top of it and a RuleService on top of that, then writes
 * libraries, scans, files and rules with plain SQL. Tests change rows behind the services' backs,
 * so a selection kept between calls has to notice database writes it was not told about. Expected
 * numbers follow from the seeded sizes, roles and priorities, so a change to the seed shifts
 * totals in several tests at once.
 */
#include "salverin/api/runs/rule_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "salverin/api/runs/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::runs::rule_service_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Libraries "Alpha" (A: a1.avi 1000 bytes, a2.avi 3000, a3.mkv an output), "Beta" (B: b1.avi
// 1000) and "Gamma" (C: its only scan still walking); rules "shrink" (priority 5, every
// library), "another" (priority 5, Beta only), "cheap" (priority 3) and "legacy" (priority 9,
// stored in an older format).
class RuleServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it is
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = std::make_shared<tasks::TaskService>("/media", tasks::TestRepos(S()));
    // The workflow store and the run list are shared by both services, so a rule row that a test
    // writes is read by RunService and RuleService alike.
    auto workflows = store::NewWorkflowStore(Database().pool);
    auto list = store::NewRunListStore(Database().pool);
    runs_ = std::make_shared<RunService>(runs::testing::TestRunRepos(S()), workflows, list, tasks_);
    // Attach hooks the run service into the task service as the follower of the rules steps, so it
    // comes once both exist.
    Attach(runs_);
    rules_ =
        std::make_shared<RuleService>(runs::testing::TestRuleRepos(S()), workflows, list, runs_);

    const base::Time t = *base::ParseRFC3339("2024-05-01T10:00:00Z");
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"A", "Alpha"}, {"B", "Beta"}, {"C", "Gamma"}}) {
      // The library path is "/m/" plus the id; the destination "/m/A/a2.mkv" expected later is
      // built on it. Parameter $4 fills both timestamps.
      Exec(
          "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $2, $3, "
          "$4, $4)",
          {id, name, "/m/" + id, t});
      // Scan ids are "S" plus the library id, a rule AddFile relies on when it derives a file's
      // scan. Only C is left without a completed scan, which feeds the cases about a missing scan.
      Exec(
          "INSERT INTO scans (id, root, library_id, state, created_at, updated_at) VALUES ($1, "
          "$2, $3, $4, $5, $5)",
          {"S" + id, "/m/" + id, id, id == "C" ? "walking" : "completed", t});
    }
    // A rule for every library takes a1, a2 and b1, three files of 5000 bytes together; a3 stays
    // out because its role is "output".
    AddFile("a1", "A", "a1.avi", 1000);
    AddFile("a2", "A", "a2.avi", 3000);
    AddFile("a3", "A", "a3.mkv", 500, "output");
    AddFile("b1", "B", "b1.avi", 1000);

    // AddRule takes the rule by value and fills in defaults on its own copy, so the same object
    // can seed R1, R3 and R4.
    rules::TranscodeRule every;
    AddRule("R1", "shrink", 5, every);
    rules::TranscodeRule beta;
    beta.match.library_id = "B";
    AddRule("R2", "another", 5, beta);
    AddRule("R3", "cheap", 3, every);
    AddRule("R4", "legacy", 9, every, 2);
  }

  // ASSERT_TRUE needs a void function and leaves only this one: after a failed statement the
  // calling test carries on, with the failure recorded.
  void Exec(const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // The file lands in scan "S" plus lib, so that scan must exist. The codec and the first-seen
  // scan stay unset; tests that depend on either set it with an UPDATE.
  void AddFile(const std::string& id, const std::string& lib, const std::string& rel, int64_t size,
               const std::string& role = "original") {
    // Probed: a rule takes only a file whose tracks are known.
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, role, "
        "media_info_json) VALUES ($1, $2, $3, $4, $5, '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z', $6, '{}')",
        {id, "S" + lib, lib, rel, size, role});
  }

  // Defaults are applied before the rule is stored, so the row holds a complete config. The schema
  // argument defaults to the current format, 3; R4 passes 2 to become the older one.
  void AddRule(const std::string& id, const std::string& name, int64_t priority,
               rules::TranscodeRule rule, int64_t schema = 3) {
    rules::ApplyRuleDefaults(rule);
    Exec(
        "INSERT INTO workflows (id, name, config_json, schema_version, priority, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, '2024-05-01T10:00:00Z', "
        "'2024-05-01T10:00:00Z')",
        {id, name, json(ordered_json(rule)).dump(), schema, priority});
  }

  // A finished run of the rule on the file.
  void AddRun(const std::string& id, const std::string& rule, const std::string& file,
              const std::string& state, int64_t source, int64_t output) {
    // One job per rule, "J" plus the rule id. The conflict clause lets a second run of the same
    // rule share the job, as "done" and "done2" do in the statistics test.
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
         {"J" + rule, rule});
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, source_bytes, "
        "output_bytes) VALUES ($1, $2, $3, '/m/x', $4, $5, $6, $7)",
        {id, "J" + rule, file, rule, state, source, output});
  }

  // Built in this order in SetUp, each service taking the one before it. Tests use runs_ to queue
  // work directly and rules_ for most of what they check.
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<RunService> runs_;
  std::shared_ptr<RuleService> rules_;
};

TEST_P(RuleServiceTest, StatsInClaimOrderWithPerLibraryCounts) {
  // The run shrinks a1 from 1000 to 250 bytes, which gives R1 its saving of 750 and takes a1 out
  // of its files not yet run.
  AddRun("done", "R1", "a1", "succeeded", 1000, 250);
  auto stats = rules_->Stats(Ctx(), base::Now());
  ASSERT_TRUE(stats) << stats.error().Message();
  ordered_json j = ordered_json::array();
  // The statistics are turned into JSON because the test pins the serialized form, key order
  // included, which ordered_json preserves.
  for (const RuleStat& s : *stats) j.push_back(s);
  ASSERT_EQ(j.size(), 4u);
  // Priority first, then name; the legacy rule is listed with no library counts.
  EXPECT_EQ(j[0]["workflow_id"], "R4");
  EXPECT_EQ(j[0]["libraries"], ordered_json::array());
  EXPECT_EQ(j[0]["not_yet_run"], 0);
  EXPECT_EQ(j[1]["workflow_id"], "R2");
  // R2 shares priority 5 with R1 and was inserted after it, yet comes first because "another"
  // sorts before "shrink".
  EXPECT_EQ(j[1]["libraries"].dump(), R"([{"library_id":"B","matches":1,"not_yet_run":1}])");
  EXPECT_EQ(j[2]["workflow_id"], "R1");
  EXPECT_EQ(j[2]["libraries"].dump(), R"([{"library_id":"A","matches":2,"not_yet_run":1},)"
                                      R"({"library_id":"B","matches":1,"not_yet_run":1}])");
  // Summed over the libraries: a2 in Alpha and b1 in Beta, one each.
  EXPECT_EQ(j[2]["not_yet_run"], 2);
  EXPECT_EQ(j[2]["succeeded"], 1);
  EXPECT_EQ(j[2]["savings"]["saved_bytes"], 750);
  EXPECT_EQ(j[3]["workflow_id"], "R3");
  // R1's success on a1 counts for R1 alone, so R3 still has a1, a2 and b1 to run.
  EXPECT_EQ(j[3]["not_yet_run"], 3);
  EXPECT_EQ(j[3]["succeeded"], 0);
  // The run figures sit beside the counts, in their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j[3].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "not_yet_run", "libraries", "waiting",
                                            "running", "stalled", "to_review", "failed",
                                            "succeeded", "savings"}));

  // A second call sees new runs at once, and an edited rule's new selection.
  AddRun("done2", "R1", "b1", "succeeded", 1000, 250);
  // R2 moves from Beta to Alpha while its name and priority stay, so it keeps index 1 and its
  // count must turn from b1 alone to a1 and a2.
  rules::TranscodeRule alpha;
  alpha.match.library_id = "A";
  rules::ApplyRuleDefaults(alpha);
  Exec(
      "UPDATE workflows SET config_json = $1, updated_at = '2024-05-02T10:00:00Z' WHERE id = "
      "'R2'",
      {json(ordered_json(alpha)).dump()});
  auto again = rules_->Stats(Ctx(), base::Now());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[2].workflow_id, "R1");
  // With a1 and now b1 done, only a2 is left for R1.
  EXPECT_EQ((*again)[2].not_yet_run, 1);
  ASSERT_EQ((*again)[1].libraries.size(), 1u);
  EXPECT_EQ((*again)[1].libraries[0].library_id, "A");
  EXPECT_EQ((*again)[1].libraries[0].matches, 2);
}

// What the statistics and the pending-files page keep between calls is dropped as soon as a file
// of the scan is written: every call after a change shows the files as they are.
TEST_P(RuleServiceTest, KeptSelectionsFollowEveryFileWrite) {
  rules::TranscodeRule h264;
  h264.match.video_codecs = {"h264"};
  AddRule("R5", "h264 only", 1, h264);
  // Every file starts as H.264, so R1 and R5 select the same two originals of Alpha at first; a3
  // gets the codec too but is still an output.
  Exec("UPDATE files SET video_codec = 'h264'", {});
  // R1 takes every original of Alpha, R5 those in H.264.
  auto counts = [&]() -> std::pair<int64_t, int64_t> {
    auto stats = rules_->Stats(Ctx(), base::Now());
    EXPECT_TRUE(stats) << stats.error().Message();
    // The -1 tells a library that is not listed from one listed with no matches. A wanted 0
    // therefore also requires the statistics to keep the entry of a library in which nothing
    // matches.
    std::pair<int64_t, int64_t> out{-1, -1};
    if (!stats) return out;
    for (const RuleStat& s : *stats) {
      for (const RuleLibraryCount& c : s.libraries) {
        if (c.library_id != "A") continue;
        if (s.workflow_id == "R1") out.first = c.matches;
        if (s.workflow_id == "R5") out.second = c.matches;
      }
    }
    // The pending-files page agrees, from the selection the statistics kept.
    auto page = rules_->DryRunMatches(Ctx(), "R1", "A", 50, 0);
    // EXPECT is used throughout because ASSERT cannot appear in a lambda that returns a value;
    // each result is tested again before it is read.
    EXPECT_TRUE(page) << page.error().Message();
    if (page) {
      EXPECT_EQ(page->total, out.first);
    }
    return out;
  };
  EXPECT_EQ(counts(), std::make_pair(int64_t{2}, int64_t{2}));
  // Nothing was written since the first call, so the repeat must give the same answer from
  // whatever was kept.
  EXPECT_EQ(counts(), std::make_pair(int64_t{2}, int64_t{2}));
  struct Case {
    std::string name;
    std::string sql;
    std::pair<int64_t, int64_t> want;
  };
  // The cases build on each other and their order matters. From {2, 2}: a1 turns to hevc, {2, 1};
  // a2 becomes a duplicate, {1, 0}; a4 and a5 arrive, {3, 2}; a4 goes, {2, 1}; a5 leaves for SB,
  // {1, 0}, with a1 alone left. In the last case only scan_id changes while library_id stays A, so
  // the selection follows the scan.
  const std::vector<Case> cases = {
      {"a file is probed again with another codec",
       "UPDATE files SET video_codec = 'hevc' WHERE id = 'a1'",
       {2, 1}},
      {"a file becomes a duplicate", "UPDATE files SET role = 'duplicate' WHERE id = 'a2'", {1, 0}},
      {"two files come in one statement",
       "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, role, "
       "video_codec, media_info_json) VALUES ('a4', 'SA', 'A', 'a4.avi', 10, "
       "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'original', 'h264', '{}'), ('a5', 'SA', "
       "'A', 'a5.avi', 10, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'original', 'h264', "
       "'{}')",
       {3, 2}},
      {"a file is removed", "DELETE FROM files WHERE id = 'a4'", {2, 1}},
      {"a file moves to another library's scan",
       "UPDATE files SET scan_id = 'SB' WHERE id = 'a5'",
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.sql, {});
    EXPECT_EQ(counts(), c.want);
  }
}

// A rescan takes each file it walks into its own scan as it goes, and a failed one leaves them
// there: they are still the completed scan's files, and what the rescan found first is not yet.
TEST_P(RuleServiceTest, TheCompletedScansFilesStayTakenWhileARescanWalks) {
  // Asks the same question four ways, in this order: statistics, page total, draft preview,
  // dry-run plan. A call that fails adds no number, so the vector comes out shorter and cannot
  // equal the wanted one.
  auto alpha = [&]() -> std::vector<int64_t> {
    std::vector<int64_t> out;
    auto stats = rules_->Stats(Ctx(), base::Now());
    EXPECT_TRUE(stats) << stats.error().Message();
    if (stats) {
      for (const RuleStat& s : *stats) {
        for (const RuleLibraryCount& c : s.libraries) {
          if (s.workflow_id == "R1" && c.library_id == "A") out.push_back(c.matches);
        }
      }
    }
    auto page = rules_->DryRunMatches(Ctx(), "R1", "A", 50, 0);
    EXPECT_TRUE(page) << page.error().Message();
    if (page) out.push_back(page->total);
    rules::TranscodeRule draft;
    auto draft_count = rules_->PreviewMatches(Ctx(), "A", draft);
    EXPECT_TRUE(draft_count) << draft_count.error().Message();
    if (draft_count) out.push_back(draft_count->first);
    // The plan counts files not yet run, which equals the matches only while R1 has no run on
    // them; the last check of this test shows the two apart.
    auto plan = rules_->Queue(Ctx(), "R1", base::Now(),
                              {.library_id = "A", .scope = "not_yet_run", .dry_run = true});
    EXPECT_TRUE(plan) << plan.error().Message();
    if (plan) out.push_back(plan->runs);
    return out;
  };
  // Parentheses make this four elements of value 2; braces would make it the two elements 4 and 2.
  const std::vector<int64_t> two(4, 2);
  ASSERT_EQ(alpha(), two);
  Exec(
      "INSERT INTO scans (id, root, library_id, state, folder, created_at, updated_at) VALUES "
      "('SA2', '/m/A', 'A', 'running', 'new', '2024-05-02T10:00:00Z', '2024-05-02T10:00:00Z')",
      {});
  // The rescan has taken over a1, a match, and a3, an output, while a2 is still in SA. Counting by
  // the current scan_id alone would give Alpha one file instead of two.
  Exec("UPDATE files SET scan_id = 'SA2' WHERE id IN ('a1', 'a3')", {});
  Exec(
      "INSERT INTO files (id, scan_id, first_seen_scan_id, library_id, rel_path, size, mtime, "
      "created_at, role, media_info_json) VALUES ('a6', 'SA2', 'SA2', 'A', 'new/a6.avi', 10, "
      "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'original', '{}')",
      {});
  EXPECT_EQ(alpha(), two) << "while the rescan walks";
  // A write of a walked file is seen though it is in the rescan's scan now.
  Exec("UPDATE files SET role = 'duplicate' WHERE id = 'a1'", {});
  EXPECT_EQ(alpha(), std::vector<int64_t>(4, 1)) << "a walked file becomes a duplicate";
  Exec("UPDATE files SET role = 'original' WHERE id = 'a1'", {});
  Exec("UPDATE scans SET state = 'failed' WHERE id = 'SA2'", {});
  EXPECT_EQ(alpha(), two) << "after the rescan failed";
  // A file of the rescan's is queued by id and still belongs to the completed scan.
  auto picked = rules_->Queue(Ctx(), "R1", base::Now(),
                              {.library_id = "A", .scope = "files", .file_ids = {"a1", "a6"}});
  ASSERT_TRUE(picked) << picked.error().Message();
  // Only a1 is queued; a6 was first seen by the failed rescan, so it is skipped rather than
  // refused with an error.
  EXPECT_EQ(picked->runs, 1);
  EXPECT_EQ(picked->skipped, 1);
  // The next completed scan takes every file in, the new one too.
  Exec(
      "INSERT INTO scans (id, root, library_id, state, created_at, updated_at) VALUES ('SA3', "
      "'/m/A', 'A', 'completed', '2024-05-03T10:00:00Z', '2024-05-03T10:00:00Z')",
      {});
  Exec("UPDATE files SET scan_id = 'SA3' WHERE library_id = 'A'", {});
  // a1, a2 and a6 now match, hence 3 from the first three calls. The plan says 2 because a1
  // already has the run queued above.
  EXPECT_EQ(alpha(), (std::vector<int64_t>{3, 3, 3, 2})) << "after the next scan completed";
}

// The workflow id passed with a draft decides whose history counts: without one no file counts as
// run, with "R1" the success on a2 is subtracted, turning 3 into 2.
TEST_P(RuleServiceTest, PreviewOfADraftRule) {
  AddRun("done", "R1", "a2", "succeeded", 3000, 1000);
  rules::TranscodeRule draft;
  struct Case {
    std::string name;
    std::string workflow_id;
    std::string library_id;
    std::string libraries;
    int64_t matches;
    int64_t not_yet_run;
  };
  // An empty libraries string means the breakdown is not compared. Library C gives an empty result
  // and no error here, whereas PreviewMatches refuses it with ErrNoCompletedScan.
  const std::vector<Case> cases = {
      {"unsaved", "", "",
       R"([{"library_id":"A","matches":2,"not_yet_run":2},)"
       R"({"library_id":"B","matches":1,"not_yet_run":1}])",
       3, 3},
      {"saved", "R1", "", "", 3, 2},
      {"one library", "R1", "A", R"([{"library_id":"A","matches":2,"not_yet_run":1}])", 2, 1},
      {"a library without a completed scan", "", "C", "[]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One draft serves all cases, so the library is set on every pass, back to empty included.
    draft.match.library_id = c.library_id;
    auto p = rules_->Preview(Ctx(), c.workflow_id, draft);
    ASSERT_TRUE(p) << p.error().Message();
    ordered_json j = *p;
    EXPECT_EQ(j["matches"], c.matches);
    EXPECT_EQ(j["not_yet_run"], c.not_yet_run);
    if (!c.libraries.empty()) {
      EXPECT_EQ(j["libraries"].dump(), c.libraries);
    }
  }
  // The out-of-range quality value must come back as a validation error instead of a count.
  draft.transcode.crf = 99;
  auto bad = rules_->Preview(Ctx(), "", draft);
  ASSERT_FALSE(bad);
  EXPECT_NE(rules::AsValidationError(bad.error()), nullptr);
}

TEST_P(RuleServiceTest, QueuePlansThenQueues) {
  // History: a quarter of the source is left after R1's one success on a1.
  AddRun("done", "R1", "a1", "succeeded", 1000, 250);
  // Queued work of a rule of the same priority (ahead) and of a lower one (behind).
  ASSERT_TRUE(runs_->EnqueueFromWorkflow(Ctx(), "R2", "SB"));
  // R2 has queued one run, on b1, and this adds two for R3, on a1 and a2. Runs of other rules do
  // not make a file count as run for R1.
  ASSERT_TRUE(runs_->EnqueueFromWorkflow(Ctx(), "R3", "SA"));

  auto plan = rules_->Queue(Ctx(), "R1", base::Now(), {.scope = "not_yet_run", .dry_run = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  // R1 has a2 and b1 left, 3000 + 1000 = 4000 bytes. Its history kept 250 of 1000, so three
  // quarters, 3000, is the estimated saving. Ahead is R2's one run, behind are R3's two.
  EXPECT_EQ(ordered_json(*plan).dump(),
            R"({"scope":"not_yet_run","runs":2,"skipped":0,"source_bytes":4000,)"
            R"("estimated_saved_bytes":3000,"priority":5,"ahead":1,"behind":2,"job_ids":[]})");
  auto pending = S().runs->ListByWorkflowAndState(Ctx(), "R1", store::kRunPending);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());  // a dry run queues nothing

  // Only Alpha's files, picked by id: a repeat counts once, unknown ids and outputs are skipped.
  auto picked = rules_->Queue(
      Ctx(), "R1", base::Now(),
      {.library_id = "A", .scope = "files", .file_ids = {"a2", "a2", "ghost", "a3", "b1"}});
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->runs, 1);
  // The three skipped are "ghost", a3 and b1; the repeated a2 is dropped without being counted as
  // skipped.
  EXPECT_EQ(picked->skipped, 3);
  EXPECT_EQ(picked->source_bytes, 3000);
  ASSERT_EQ(picked->job_ids.size(), 1u);

  // What is left: b1 in Beta.
  auto rest = rules_->Queue(Ctx(), "R1", base::Now(), {.scope = "not_yet_run"});
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->runs, 1);
  EXPECT_EQ(rest->job_ids.size(), 1u);
  pending = S().runs->ListByWorkflowAndState(Ctx(), "R1", store::kRunPending);
  ASSERT_TRUE(pending);
  // The two pending runs are a2, picked by id, and b1, taken by the wider scope.
  EXPECT_EQ(pending->size(), 2u);
  // A pending run already takes a file out of the scope, so asking again queues no second run.
  // Having nothing to do is a success with zero runs, not an error.
  auto none = rules_->Queue(Ctx(), "R1", base::Now(), {.scope = "not_yet_run"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->runs, 0);
  EXPECT_TRUE(none->job_ids.empty());

  // The failed scope plans the rule's failed runs with their recorded sizes.
  Exec(
      "UPDATE runs SET state = 'failed', source_bytes = 700 WHERE workflow_id = 'R1' AND "
      "file_id = 'b1'",
      {});
  auto failed = rules_->Queue(Ctx(), "R1", base::Now(), {.scope = "failed", .dry_run = true});
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->runs, 1);
  // The 700 is what the failed run recorded; the file b1 itself still has 1000 bytes in the store.
  EXPECT_EQ(failed->source_bytes, 700);
}

TEST_P(RuleServiceTest, QueueRefusals) {
  struct Case {
    std::string name;
    std::string workflow_id;
    QueueRuleRequest req;
    // Null marks a refusal that must be a rule validation error, whose text is not compared.
    const base::Sentinel* sentinel;
    std::string message;
  };
  // Each request is wrong in one respect. The scan case names a1, a real file of another library,
  // and must fail on C's missing scan before any id is weighed.
  const std::vector<Case> cases = {
      {"unknown scope",
       "R1",
       {.scope = "everything"},
       &ErrInvalidScope,
       R"(invalid scope: unknown scope "everything")"},
      {"files without a library",
       "R1",
       {.scope = "files", .file_ids = {"a1"}},
       &ErrInvalidScope,
       "invalid scope: files needs library_id and file_ids"},
      {"files without ids",
       "R1",
       {.library_id = "A", .scope = "files"},
       &ErrInvalidScope,
       "invalid scope: files needs library_id and file_ids"},
      {"unknown rule", "nope", {.scope = "failed"}, &ErrWorkflowNotFound, "workflow not found"},
      {"unknown library",
       "R1",
       {.library_id = "Z", .scope = "not_yet_run"},
       &ErrLibraryNotFound,
       "library not found"},
      {"no completed scan",
       "R1",
       {.library_id = "C", .scope = "files", .file_ids = {"a1"}},
       &ErrNoCompletedScan,
       "no completed scan found for library"},
      {"older rule format", "R4", {.scope = "not_yet_run"}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rules_->Queue(Ctx(), c.workflow_id, base::Now(), c.req);
    // Fatal, because error() is read on the next lines and exists only when the call was refused.
    ASSERT_FALSE(r);
    if (c.sentinel == nullptr) {
      EXPECT_NE(rules::AsValidationError(r.error()), nullptr) << r.error().Message();
      continue;
    }
    // The sentinel is checked by identity and the message in full, so text added around a sentinel
    // must match as well.
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_P(RuleServiceTest, PendingFilesPageAndDraftMatches) {
  ASSERT_TRUE(runs_->EnqueueFromWorkflow(Ctx(), "R1", "SA", {"a2"}));
  // The last two arguments are page size and offset: one item after skipping one, which is a2. The
  // total still counts both matches, and a2 stays listed although it has a run queued.
  auto page = rules_->DryRunMatches(Ctx(), "R1", "A", 1, 1);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->scan_id, "SA");
  ASSERT_EQ(page->items.size(), 1u);
  ordered_json item = page->items[0];
  EXPECT_EQ(item["file_id"], "a2");
  EXPECT_EQ(item["dst_path"], "/m/A/a2.mkv");
  EXPECT_EQ(item["existing_job_state"], "pending");
  // The plain chain has five steps; the score and preview stages are not part of it for this file.
  EXPECT_EQ(item["step_chain"], (json{"localize", "transcode", "verify", "place", "finalize"}));
  EXPECT_FALSE(item["ffmpeg_args"].empty());

  auto first = rules_->DryRunMatches(Ctx(), "R1", "A", 1, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 1u);
  // The second call reuses the selection the first worked out and reads only its page.
  EXPECT_EQ(first->total, 2);
  EXPECT_EQ(first->items[0].dst_path, "/m/A/a1.mkv");
  EXPECT_FALSE(first->items[0].ffmpeg_args.empty());
  // The key is present with null for a file without a run, so readers need not handle a missing
  // key.
  EXPECT_TRUE(ordered_json(first->items[0])["existing_job_state"].is_null());
  // An offset equal to the total is past the end: no items, no error, and the total unchanged.
  auto past = rules_->DryRunMatches(Ctx(), "R1", "A", 50, 2);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_EQ(past->total, 2);

  auto count = rules_->PreviewMatches(Ctx(), "B", rules::TranscodeRule{});
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->first, 1);
  // The second value is the id of the scan the count was taken from.
  EXPECT_EQ(count->second, "SB");

  struct Case {
    std::string workflow_id;
    std::string library_id;
    const base::Sentinel* sentinel;
  };
  for (const Case& c : std::vector<Case>{{"nope", "A", &ErrWorkflowNotFound},
                                         {"R1", "Z", &ErrLibraryNotFound},
                                         {"R1", "C", &ErrNoCompletedScan}}) {
    auto r = rules_->DryRunMatches(Ctx(), c.workflow_id, c.library_id, 50, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
  }
  // The older format is refused here, while the statistics still list the same rule with no
  // counts.
  auto legacy = rules_->DryRunMatches(Ctx(), "R4", "A", 50, 0);
  ASSERT_FALSE(legacy);
  EXPECT_NE(rules::AsValidationError(legacy.error()), nullptr);
  auto nolib = rules_->PreviewMatches(Ctx(), "C", rules::TranscodeRule{});
  ASSERT_FALSE(nolib);
  EXPECT_TRUE(base::Is(nolib.error(), ErrNoCompletedScan));
}

TEST_P(RuleServiceTest, AutoTriggerLeavesTheRulesOwnOutputAlone) {
  // The trigger takes only originals new to the scan, so without a first-seen scan no file would
  // be offered and the test would prove nothing.
  Exec("UPDATE files SET first_seen_scan_id = scan_id", {});
  // Only R1 stays enabled, because every enabled rule is applied when a scan settles.
  Exec("UPDATE workflows SET enabled = (id = 'R1')", {});
  Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'R1')", {});
  // This deleted file carries runs o1 and o3, so that a1 and b1 have no run of their own and are
  // judged by destination path alone. It is added after the first-seen update and so is not new to
  // its scan.
  AddFile("gone", "B", "gone.avi", 1);
  Exec("UPDATE files SET deleted_at = created_at WHERE id = 'gone'", {});
  struct Output {
    std::string run;
    std::string file;
    std::string dst;
    std::string state;
    int64_t bytes;
  };
  // a2.avi is what an earlier run wrote in place, unchanged since; a1.avi was written by a run
  // too, but its content has changed since (another size); b1.avi's run in that place failed.
  for (const Output& o : std::vector<Output>{{"o1", "gone", "/m/A/a1.avi", "succeeded", 999},
                                             {"o2", "a2", "/m/A/a2.avi", "succeeded", 3000},
                                             {"o3", "gone", "/m/B/b1.avi", "failed", 1000}}) {
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, dst_path, workflow_id, state, "
        "output_bytes) VALUES ($1, 'J', $2, '/m/old', $3, 'R1', $4, $5)",
        {o.run, o.file, o.dst, o.state, o.bytes});
  }
  for (const std::string scan : {"SA", "SB"}) ASSERT_TRUE(runs_->AutoTrigger(Ctx(), scan));
  auto pending = S().runs->ListByWorkflowAndState(Ctx(), "R1", store::kRunPending);
  ASSERT_TRUE(pending);
  std::vector<std::string> files;
  for (const store::Run& r : *pending) files.push_back(r.file_id);
  // Sorted so that the check does not depend on the order in which pending runs are listed.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a1", "b1"}));
}

// A TEST_P body runs only for the parameters its suite is instantiated with, so the fixture has to
// be named here.
SALVERIN_STORE_ENGINES(RuleServiceTest);

}  // namespace
}  // namespace salverin::api::runs::rule_service_test

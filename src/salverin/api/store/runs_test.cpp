/*
 * Runs the run repository against a real database: a test seeds rows, acts through RunStore or
 * plain SQL, and reads the outcome back through the store. Runs come from the fixture's MakeRun,
 * steps from AddStep, and rows that need a special age or state are adjusted with Exec. The bodies
 * are parameterized, so the same expectations bind each engine the suite is instantiated for. The
 * assertions rest on seeded runs sharing workflow W and job J while each has its own file, named
 * "file-" plus the run's id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using std::chrono::hours;
using std::chrono::seconds;

// Fixture with the seeding helpers. They write tasks by SQL rather than through a store, so a test
// can give a step whatever state and age it needs, including ones that would take minutes to
// reach.
class RunsTest : public testing::EngineTest {
 protected:
  RunStore& Runs() { return *S().runs; }

  // A failed ASSERT leaves only this helper, not the calling test, so the test runs on after a
  // failed statement and may report follow-on failures; the first message, which carries the SQL,
  // is the one to read.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // A step of a run; created in the order of the calls (one second apart).
  void AddStep(const std::string& run, const std::string& node, const std::string& type,
               const std::string& state, base::Time updated = base::Now(),
               const std::string& worker = "") {
    // The counter is static, so it keeps rising across tests and two steps cannot share a creation
    // time. That time lies about fifty years after the clock's epoch and is independent of
    // `updated`, so ageing a step does not change its place in the creation order.
    static int n = 0;
    ++n;
    // The id is built from run and node, so a run can hold a node only once. Tests address steps
    // by it in plain SQL, as in 'kept-f'.
    const std::string id = run + "-" + node;
    // An empty worker is stored as NULL. Any state but "pending" gets a start time equal to the
    // update time, so "assigned" and "failed" steps count as started too.
    Exec(
        "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, step_type, node_id, "
        "run_id, created_at, updated_at, worker_id, source, external_id, started_at) VALUES ($1, "
        "'/m/a', '', 'null', $2, $3, $4, $5, $6, $7, $8, 'rules', $1, $9)",
        {id, state, type, node, run, FormatTime(base::Time() + hours(24 * 365 * 50) + seconds(n)),
         FormatTime(updated), worker.empty() ? kdb::Value(nullptr) : kdb::Value(worker),
         state == "pending" ? kdb::Value(nullptr) : kdb::Value(FormatTime(updated))});
  }

  // Records a failure and hands back an empty Run when the read fails or finds nothing, so callers
  // can look at fields without first testing for a missing run.
  store::Run Get(const std::string& id) {
    auto r = Runs().GetByID(Ctx(), id);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : store::Run{};
  }

  // A run of workflow W on the file of `seed` (made by MakeRun), not yet stored.
  store::Run NewRun(const std::string& id, const std::string& file) {
    store::Run r;
    r.id = id;
    r.job_id = "J";
    r.workflow_id = "W";
    r.file_id = file;
    r.src_path = "/m/a";
    r.state = kRunPending;
    // The time keeps its fraction of a second on purpose of no rounding here: the store cuts it on
    // insert, which a test below checks.
    r.created_at = r.updated_at = base::Now();
    return r;
  }
};

// The seed run has succeeded, so its file exists but the pair of workflow and file has no active
// run, and the eight threads compete for a free place.
TEST_P(RunsTest, InsertIfNewLetsOneOfEightRacersIn) {
  MakeRun("seed", kRunSucceeded);
  std::atomic<int> inserted{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each racer has its own run id, so a clash can come only from the shared workflow and file,
      // not from the primary key.
      auto r = Runs().InsertIfNew(Ctx(), NewRun("racer-" + std::to_string(i), "file-seed"));
      if (!r) {
        ADD_FAILURE() << r.error().Message();
        ++failed;
      } else if (*r) {
        ++inserted;
      }
    });
  }
  // Joining comes before the counters are read; otherwise a late thread could still change them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(inserted.load(), 1);
  // Losing the race is an ordinary answer: the seven others get false, not a unique violation
  // passed up as an error.
  EXPECT_EQ(failed.load(), 0);
}

TEST_P(RunsTest, OneActiveRunPerWorkflowAndFile) {
  MakeRun("first", kRunFailed);
  // A failed run is still active: no new run, and a plain insert fails on the index.
  auto again = Runs().InsertIfNew(Ctx(), NewRun("second", "file-first"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  auto plain = Runs().Insert(Ctx(), NewRun("second", "file-first"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("insert run: ")) << plain.error().Message();
  // The error must stay recognizable as a unique violation under its "insert run: " prefix, since
  // callers can tell a duplicate from other failures only by that.
  EXPECT_TRUE(IsUniqueViolation(plain.error()));

  auto active = Runs().GetActiveByWorkflowAndFile(Ctx(), "W", "file-first");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "first");
  // "Active" has two meanings here. For the workflow and file a failed run still holds the place;
  // the lookup by job leaves failed runs out.
  auto by_job = Runs().GetActiveByJobAndFile(Ctx(), "J", "file-first");
  ASSERT_TRUE(by_job);
  EXPECT_FALSE(*by_job) << "a failed run is not active for its job";

  // Cancelling is what frees the pair: the same insert that was refused above now succeeds.
  ASSERT_TRUE(Runs().UpdateState(Ctx(), "first", kRunCancelled));
  auto now_free = Runs().InsertIfNew(Ctx(), NewRun("second", "file-first"));
  ASSERT_TRUE(now_free) << now_free.error().Message();
  EXPECT_TRUE(*now_free);
  store::Run got = Get("second");
  EXPECT_EQ(got.state, kRunPending);
  // A pending run without any step reads as queued; the status comes from the read, as NewRun left
  // it empty.
  EXPECT_EQ(got.status, kStatusQueued);
  EXPECT_FALSE(got.current_step);
  // Flooring changes nothing, which shows that the stored time has no fraction left.
  EXPECT_EQ(got.created_at, std::chrono::floor<seconds>(got.created_at));

  // An unknown id gives an empty optional inside a successful result, so callers must test both
  // layers.
  auto none = Runs().GetByID(Ctx(), "nothing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
}

TEST_P(RunsTest, CurrentStepIsTheSameOnBothEngines) {
  struct StepSpec {
    std::string node, type, state;
  };
  // Steps are created in the order listed, and several cases list them against the chain's order.
  // In "all succeeded" verify is created last, yet finalize wins, because place in the chain
  // counts before creation. In "earlier pending stage" localize wins though it was created second.
  struct Case {
    std::string name;
    std::vector<StepSpec> steps;
    std::string want_type;  // empty: no current step
    std::string want_state;
  } cases[] = {
      {"transcode running",
       {{"l", "localize", "succeeded"}, {"t", "transcode", "running"}, {"v", "verify", "pending"}},
       "transcode",
       "running"},
      {"verify waits next",
       {{"l", "localize", "succeeded"},
        {"t", "transcode", "succeeded"},
        {"v", "verify", "pending"}},
       "verify",
       "pending"},
      {"all succeeded",
       {{"t", "transcode", "succeeded"},
        {"f", "finalize", "succeeded"},
        {"v", "verify", "succeeded"}},
       "finalize",
       "succeeded"},
      {"failed before pending",
       {{"v", "verify", "pending"}, {"t", "transcode", "failed"}},
       "transcode",
       "failed"},
      {"earlier pending stage",
       {{"v", "verify", "pending"}, {"l", "localize", "pending"}},
       "localize",
       "pending"},
      {"only purge", {{"purge", "purge", "running"}}, "", ""},
      {"no steps", {}, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh run per case keeps the steps apart, and with its own file it does not collide with
    // the earlier cases' runs, which are still active.
    const std::string run = "run" + std::to_string(i++);
    MakeRun(run);
    for (const auto& s : c.steps) AddStep(run, s.node, s.type, s.state);
    store::Run got = Get(run);
    if (c.want_type.empty()) {
      EXPECT_FALSE(got.current_step) << c.name;
      // A run with no step, or only a purge step, ends here; the checks below would dereference an
      // empty optional.
      continue;
    }
    ASSERT_TRUE(got.current_step) << c.name;
    EXPECT_EQ(got.current_step->step_type, c.want_type) << c.name;
    EXPECT_EQ(got.current_step->state, c.want_state) << c.name;
  }
}

TEST_P(RunsTest, ReadsDeriveTheStatusFromTheCurrentStep) {
  MakeRun("r1");
  // Silent for 120 seconds against a limit of 60, so the step's own state stays "running" while
  // the run reads as stalled.
  AddStep("r1", "t", "transcode", "running", base::Now() - seconds(120), "w1");
  store::Run r = Get("r1");
  EXPECT_EQ(r.status, kStatusStalled);
  ASSERT_TRUE(r.current_step);
  EXPECT_EQ(r.current_step->worker_id, "w1");
  EXPECT_EQ(r.current_step->task_id, "r1-t");
  EXPECT_TRUE(r.current_step->started_at);
  // The conversion goes through to_json, so this also checks the JSON form: the derived status is
  // written, and a score that was not measured is left out rather than sent as null.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j["status"], "stalled");
  EXPECT_EQ(j["current_step"]["step_type"], "transcode");
  EXPECT_FALSE(j.contains("dst_path"));
  EXPECT_FALSE(j.contains("vmaf_score"));

  // Stalled is only a derived status. The stored step is still running, so the run remains in the
  // live list.
  auto live = Runs().ListLive(Ctx());
  ASSERT_TRUE(live) << live.error().Message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().id, "r1");
}

TEST_P(RunsTest, UpdatesOfSizesAndQuality) {
  MakeRun("r1");
  // The two sizes arrive in separate calls, and a 0 means "not known now": (1000, 0) followed by
  // (0, 400) must leave 1000 and 400, not erase the first.
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "r1", 1000, 0));
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "r1", 0, 400));
  ASSERT_TRUE(Runs().SetVMAF(Ctx(), "r1", 93.5, 80.25, ""));
  store::Run r = Get("r1");
  EXPECT_EQ(r.source_bytes, 1000);
  EXPECT_EQ(r.output_bytes, 400);
  EXPECT_EQ(r.vmaf_score, 93.5);
  EXPECT_EQ(r.vmaf_min, 80.25);
  EXPECT_LE(base::Now() - r.updated_at, std::chrono::minutes(1));
  // Unlike the sizes, missing scores overwrite: a failed measurement clears the earlier 93.5 and
  // 80.25 and leaves only its error.
  ASSERT_TRUE(Runs().SetVMAF(Ctx(), "r1", std::nullopt, std::nullopt, "no frames"));
  r = Get("r1");
  EXPECT_FALSE(r.vmaf_score);
  EXPECT_FALSE(r.vmaf_min);
  EXPECT_EQ(r.vmaf_error, "no frames");
  EXPECT_TRUE(Runs().UpdateState(Ctx(), "nothing", kRunFailed)) << "an unknown id is no error";
}

// Two of the four runs count. "unknown" has no output size and "running" has not succeeded, so the
// totals are 1000 + 1000 before and 250 + 1750 after, a saving of 0.
TEST_P(RunsTest, Savings) {
  MakeRun("small", kRunSucceeded);
  MakeRun("grew", kRunSucceeded);
  MakeRun("unknown", kRunSucceeded);
  MakeRun("running", kRunRunning);
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "small", 1000, 250));
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "grew", 1000, 1750));
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "unknown", 1000, 0));
  ASSERT_TRUE(Runs().RecordSizes(Ctx(), "running", 5000, 1));
  auto s = Runs().WorkflowSavings(Ctx(), "W");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->runs, 2);
  EXPECT_EQ(s->source_bytes, 2000);
  EXPECT_EQ(s->output_bytes, 2000);
  EXPECT_EQ(s->saved_bytes, 0);
  // With "small" no longer succeeded only "grew" is left: 1000 - 1750 = -750 bytes, and -750 of
  // 1000 is -75 percent. A loss is reported as negative, not cut to zero.
  ASSERT_TRUE(Runs().UpdateState(Ctx(), "small", kRunFailed));
  s = Runs().JobSavings(Ctx(), "J");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->saved_bytes, -750);
  EXPECT_DOUBLE_EQ(s->percent, -75);
  // A job without runs gives zeros and no error, so the percentage must not be divided by a source
  // size of 0.
  s = Runs().JobSavings(Ctx(), "no job");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->runs, 0);
  EXPECT_EQ(s->percent, 0);
}

TEST_P(RunsTest, RetentionExpiryAndTheFinalizeTrigger) {
  // Whole seconds keep the boundary exact: "due" expires at precisely the time asked about, even
  // if the written form drops fractions.
  const base::Time now = std::chrono::floor<seconds>(base::Now());
  MakeRun("due");
  MakeRun("later");
  MakeRun("purging");
  MakeRun("purge-failed");
  ASSERT_TRUE(Runs().SetRetention(Ctx(), "due", now));
  ASSERT_TRUE(Runs().SetRetention(Ctx(), "later", now + hours(1)));
  ASSERT_TRUE(Runs().SetRetention(Ctx(), "purging", now - hours(1)));
  ASSERT_TRUE(Runs().SetRetention(Ctx(), "purge-failed", now - hours(1)));
  // Any purge step keeps a run out of the list, whatever its state. Even a failed one does, so an
  // expired run is not offered for purging again.
  AddStep("purging", "purge", "purge", "pending");
  AddStep("purge-failed", "purge", "purge", "failed");
  auto ids = Runs().ListRetentionExpired(Ctx(), now);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"due"});

  // A finalize step that succeeds with a retention time hands it to its run once.
  MakeRun("kept");
  AddStep("kept", "f", "finalize", "running");
  Exec("UPDATE tasks SET params_json = $1 WHERE id = 'kept-f'",
       {R"({"retention_expires_at":"2030-01-02T03:04:05Z"})"});
  // Reads the column directly, because Run has no field for it; NULL comes back as an empty
  // optional.
  auto retention = [&](const std::string& run) {
    std::optional<std::string> v;
    auto st = Pool()
                  .QueryRow(Ctx(), "SELECT retention_expires_at FROM runs WHERE id = $1", {run})
                  ->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v;
  };
  EXPECT_FALSE(retention("kept"));
  // Only the task row is updated and no store method is called, so the database itself has to copy
  // the time to the run.
  Exec("UPDATE tasks SET state = 'succeeded' WHERE id = 'kept-f'");
  EXPECT_EQ(retention("kept"), "2030-01-02T03:04:05Z");
  // Sends the step through success a second time with a later date; the run must keep 2030, not
  // move to 2040.
  Exec("UPDATE tasks SET state = 'running' WHERE id = 'kept-f'");
  Exec("UPDATE tasks SET params_json = $1 WHERE id = 'kept-f'",
       {R"({"retention_expires_at":"2040-01-01T00:00:00Z"})"});
  Exec("UPDATE tasks SET state = 'succeeded' WHERE id = 'kept-f'");
  EXPECT_EQ(retention("kept"), "2030-01-02T03:04:05Z") << "a run keeps the time it has";

  // Other steps, and a retention that is not text, hand nothing over.
  MakeRun("other");
  AddStep("other", "t", "transcode", "running");
  AddStep("other", "f", "finalize", "running");
  // Gives both steps a number where a text is expected, then lets both succeed in one statement;
  // the run's column must stay NULL.
  Exec("UPDATE tasks SET params_json = $1 WHERE run_id = 'other'",
       {R"({"retention_expires_at":12345})"});
  Exec("UPDATE tasks SET state = 'succeeded' WHERE run_id = 'other'");
  EXPECT_FALSE(retention("other"));
}

TEST_P(RunsTest, Counts) {
  const base::Time now = std::chrono::floor<seconds>(base::Now());
  MakeRun("held", kRunRunning);
  AddStep("held", "t", "transcode", "running", now - seconds(300));
  // This run also has a transcode step silent for 300 seconds, but the step awaiting approval is
  // the current one, so it counts under review and not as stalled.
  AddStep("held", "s", "score", "awaiting_approval", now);
  MakeRun("busy", kRunRunning);
  AddStep("busy", "t", "transcode", "running", now - seconds(60));  // exactly 60 s: not silent
  MakeRun("silent", kRunRunning);
  // One second past the limit, against exactly 60 for "busy": the comparison is strict, and
  // "assigned" can stall just as "running" can.
  AddStep("silent", "t", "transcode", "assigned", now - seconds(61));
  MakeRun("waiting", kRunPending);
  AddStep("waiting", "l", "localize", "pending");
  MakeRun("purge-only", kRunRunning);
  // The purge step is left out of the current step, so this running run has none and is counted as
  // waiting.
  AddStep("purge-only", "purge", "purge", "running");
  MakeRun("failed-old", kRunFailed);
  MakeRun("failed-new", kRunFailed);
  // The two failed runs are put on either side of the one-hour cutoff, two hours ago and now, so
  // only the newer one counts.
  Exec("UPDATE runs SET updated_at = $1 WHERE id = 'failed-old'", {now - hours(2)});
  Exec("UPDATE runs SET updated_at = $1 WHERE id = 'failed-new'", {now});

  auto c = Runs().Counts(Ctx(), now, now - hours(1));
  ASSERT_TRUE(c) << c.error().Message();
  // By run: "busy" is running, "silent" stalled, "held" awaiting review, "waiting" and
  // "purge-only" waiting, and "failed-new" failed.
  EXPECT_EQ(*c, (QueueCounts{
                    .running = 1, .stalled = 1, .awaiting_review = 1, .waiting = 2, .failed = 1}));
}

TEST_P(RunsTest, ListsAndSideRecords) {
  MakeRun("a");
  MakeRun("b");
  // Fixed ages, three hours for "a" and two for "b", make the orders below certain: the job list
  // starts with the oldest, the workflow list with the newest.
  Exec("UPDATE runs SET created_at = $1, updated_at = $1 WHERE id = 'a'", {base::Now() - hours(3)});
  Exec("UPDATE runs SET created_at = $1, updated_at = $1 WHERE id = 'b'", {base::Now() - hours(2)});
  auto by_job = Runs().ListByJob(Ctx(), "J");
  ASSERT_TRUE(by_job) << by_job.error().Message();
  ASSERT_EQ(by_job->size(), 2u);
  EXPECT_EQ((*by_job)[0].id, "a");
  auto by_state = Runs().ListByWorkflowAndState(Ctx(), "W", kRunRunning);
  ASSERT_TRUE(by_state) << by_state.error().Message();
  ASSERT_EQ(by_state->size(), 2u);
  EXPECT_EQ((*by_state)[0].id, "b");

  // Changed since an hour ago: b through its step only.
  AddStep("b", "t", "transcode", "pending");
  // Both runs were last changed before the cutoff. The new step, updated just now, is what brings
  // "b" in.
  auto changed = Runs().ListChangedSince(Ctx(), base::Now() - hours(1));
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().id, "b");

  const base::Time at = std::chrono::floor<seconds>(base::Now());
  ASSERT_TRUE(Runs().InsertRecoveryEvent(Ctx(), {.id = "e2",
                                                 .run_id = "a",
                                                 .worker_id = "w",
                                                 .reason = "lost",
                                                 .attempt = 2,
                                                 .created_at = at}));
  // Inserted second but dated an hour earlier, so the list shows order by event time and not by
  // insertion. It also leaves the worker empty.
  ASSERT_TRUE(Runs().InsertRecoveryEvent(
      Ctx(),
      {.id = "e1", .run_id = "a", .reason = "retry", .attempt = 1, .created_at = at - hours(1)}));
  auto events = Runs().ListRecoveryEvents(Ctx(), "a");
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].id, "e1");
  EXPECT_EQ((*events)[1].created_at, at);

  // The second row's start time is text that cannot be read as a time. It must come back as unset,
  // without failing the whole list or losing the row's other fields.
  Exec(
      "INSERT INTO step_attempts (task_id, run_id, step_type, node_id, attempt, state, reason, "
      "started_at) VALUES ('a-t', 'a', 'transcode', 't', 1, 'failed', 'retry', $1), ('a-l', 'a', "
      "'localize', 'l', 1, 'failed', 'retry', 'garbage')",
      {FormatTime(at)});
  auto attempts = Runs().ListStepAttempts(Ctx(), "a");
  ASSERT_TRUE(attempts) << attempts.error().Message();
  ASSERT_EQ(attempts->size(), 2u);
  EXPECT_EQ((*attempts)[0].started_at, at);
  EXPECT_FALSE((*attempts)[1].started_at);
  EXPECT_EQ((*attempts)[1].run_id, "a");
}

// TEST_P only registers patterns; the suite has to be instantiated with its engines before a test
// runs.
SALVERIN_STORE_ENGINES(RunsTest);

}  // namespace
}  // namespace salverin::api::store

/*
 * Exercises the task store against a real database and then, without one, the helpers that shape a
 * task record. A typical store test builds steps with Step, inserts them, forces worker, lease or
 * start columns with raw SQL, calls one store operation, and reads the outcome back through Get,
 * Column or Count. Store calls report an error separately from "nothing matched", so many checks
 * look at the result twice: first for success, then for the value inside. Time-dependent cases
 * mostly pass a fixed "now", which makes each boundary exact. The plain TEST cases at the end need
 * no fixture and call their functions directly.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using testing::At;

// A pending step of the client "kavrin" with everything else at its zero value.
Task Step(std::string id, std::string source = "kavrin") {
  Task t;
  // The id is copied here because external_id is built from it two lines later; only source can be
  // moved.
  t.id = id;
  t.source = std::move(source);
  // Tests that look steps up by their external id rely on this prefix, so step "k-done" is asked
  // for as "ext/k-done".
  t.external_id = "ext/" + id;
  t.state = kStatePending;
  // One fixed time for both columns, so steps tie on creation time unless a test sets its own.
  t.created_at = t.updated_at = At("2024-05-01T10:00:00Z");
  return t;
}

// Gives tests two ways to the same rows: the store under test, and raw SQL that sets up or
// inspects columns without going through the store.
class TasksTest : public testing::EngineTest {
 protected:
  TaskStore& Tasks() { return *S().tasks; }
  // Takes the step by value because the store's Insert fills defaults into the record it is given;
  // the caller's copy stays as it was. A failed ASSERT here leaves only this helper, and the test
  // goes on.
  void Insert(Task t) {
    auto st = Tasks().Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Task Get(const std::string& id) {
    // The result has two layers: the outer one is empty on an error, the inner one when no row has
    // this id. Either case marks the test failed and returns a blank Task, so callers can read
    // fields without a null check.
    auto t = Tasks().GetByID(Ctx(), id);
    EXPECT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Task{};
  }
  // A column of one step as the database holds it (NULL as nullopt).
  std::optional<std::string> Column(const std::string& id, const std::string& column) {
    std::optional<std::string> v;
    // The column name is joined into the SQL because placeholders can stand only for values; pass
    // literal names only. The optional target is what lets a NULL be told apart from an empty
    // string.
    auto st =
        Pool().QueryRow(Ctx(), "SELECT " + column + " FROM tasks WHERE id = $1", {id})->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v;
  }
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  int64_t Count(const std::string& sql, const kdb::Args& args = {}) {
    // No count can be -1, so a query that fails cannot pass for an empty table.
    int64_t n = -1;
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
};

TEST_P(TasksTest, AStepWithoutSourceIsRefusedAndNothingIsWritten) {
  Task t = Step("t1", "");
  auto st = Tasks().Insert(Ctx(), t);
  ASSERT_FALSE(st);
  // Checked by sentinel as well as by text: callers can branch on the error even though the
  // message carries the "insert task" prefix.
  EXPECT_TRUE(base::Is(st.error(), ErrTaskNoSource));
  EXPECT_EQ(st.error().Message(), "insert task: task has no source");
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 0);
}

TEST_P(TasksTest, EveryFieldReadsBackAsWritten) {
  // The run is made before the step that names it in run_id.
  MakeRun("R1");
  Task t = Step("full");
  t.workflow_id = "W";
  t.file_id = "file-R1";
  t.src_path = "/m/a.mkv";
  t.dst_path = "/m/a.mp4";
  // The embedded quotes, and the space and braces in depends_on below, are characters that a
  // careless list encoding would split or corrupt.
  t.ffmpeg_args = std::vector<std::string>{"-c:v", "libx265", "-crf", "\"22\""};
  t.state = kStateAwaitingApproval;
  t.attempts = 2;
  t.step_type = "transcode";
  t.node_id = "transcode";
  t.depends_on = {"a", "b c", "{d}"};
  // The keys are in alphabetical order with no spaces. JSON columns can come back with their keys
  // sorted, as the defaults test shows for submitted_params, and the comparison at the end is on
  // text.
  t.params = R"({"crf":22,"preset":"slow"})";
  t.pinned_worker_id = "w1";
  t.run_id = "R1";
  t.hardware_policy = "prefer";
  t.video_codec = "hevc";
  t.no_capable_worker = "fallback";
  t.required_capability = "gpu";
  t.op_version = 2;
  t.client_workflow_id = "cw";
  t.client_workflow_version = 4;
  t.content_version = 3;
  t.slot = "hardware";
  t.title = "Film (2020)";
  t.priority = -5;
  t.group_id = "R1";
  t.slot_policy = "encode";
  t.pause_mode = "hold";
  t.limits = {"nas", "disk"};
  // 8 << 30 is 8589934592, which does not fit in 32 bits; the int64_t start keeps the shift from
  // overflowing and checks that the column keeps the full width.
  t.min_memory_bytes = int64_t{8} << 30;
  t.opens_group = true;
  t.pins_group = true;
  t.requeue_on_lease_loss = true;
  t.max_lease_retries = 2;
  t.media_paths = true;
  t.inputs = {{"probe", "duration", "duration_s"}};
  t.after = std::vector<std::string>{"x"};
  t.waits_for = std::vector<std::string>{"y", "z"};
  t.submitted_params = R"({"crf":22})";
  t.created_at = At("2024-05-01T10:00:00Z");
  // An hour after created_at, so a swap of the two time columns would show.
  t.updated_at = At("2024-05-01T11:00:00Z");
  Insert(t);
  Task got = Get("full");
  // Compares the whole record with the copy that the store never touched, so a field the store
  // filled in by itself would count as a difference. That is why slot_policy, pause_mode and
  // submitted_params, which have defaults, are set above.
  EXPECT_EQ(got, t);
  // The operation column has no field of its own in the record: it joins step_type and op_version
  // with "@", here "transcode" and 2.
  EXPECT_EQ(Column("full", "operation"), "transcode@2");
}

// Fixes how unset values are stored. Some become SQL NULL, while others become a text such as
// "null", "{}" or the empty string, and reading must turn them all back into the unset form.
TEST_P(TasksTest, EncodingsOfOptionalColumns) {
  Task none = Step("none");
  Insert(none);
  EXPECT_EQ(Column("none", "after_json"), std::nullopt);
  EXPECT_EQ(Column("none", "waits_for_json"), std::nullopt);
  EXPECT_EQ(Column("none", "workflow_id"), std::nullopt);
  EXPECT_EQ(Column("none", "run_id"), std::nullopt);
  EXPECT_EQ(Column("none", "client_workflow_version"), std::nullopt);
  // This is the JSON text null in a non-NULL column, unlike after_json above, which is a SQL NULL.
  EXPECT_EQ(Column("none", "ffmpeg_args_json"), "null");
  EXPECT_EQ(Column("none", "params_json"), "{}");
  EXPECT_EQ(Column("none", "operation"), "");
  Task back = Get("none");
  EXPECT_FALSE(back.after);
  EXPECT_FALSE(back.waits_for);
  EXPECT_FALSE(back.ffmpeg_args);
  EXPECT_EQ(back.run_id, "");
  EXPECT_EQ(back.client_workflow_version, 0);
  // The stored "{}" reads back as an empty string, so a step without params compares equal to the
  // one inserted.
  EXPECT_EQ(back.params, "");

  Task after = Step("after");
  after.after = std::vector<std::string>{"a", "b"};
  after.op_version = 3;
  after.step_type = "verify";
  Insert(after);
  EXPECT_EQ(Column("after", "after_json"), R"(["a","b"])");
  // Setting only after makes the unset waits_for be stored as an empty list, not NULL. NULL in
  // both columns marks a step that gave neither list; once one is given, the other reads back as
  // present and empty.
  EXPECT_EQ(Column("after", "waits_for_json"), "[]");
  EXPECT_EQ(Column("after", "operation"), "verify@3");
  back = Get("after");
  EXPECT_EQ(back.after, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(back.waits_for);
  EXPECT_TRUE(back.waits_for->empty());
}

TEST_P(TasksTest, DefaultsAreFilledInOnTheCallersRecord) {
  Task t = Step("d");
  // The keys are out of order on purpose, to show below what storing does to the text.
  t.params = R"({"b":1,"a":2})";
  t.created_at = t.updated_at = base::Time{};
  // Calls the store directly because the fixture's Insert would fill the defaults into its own
  // copy, and t would show nothing.
  ASSERT_TRUE(Tasks().Insert(Ctx(), t));
  // The caller's record itself, as the step was stored.
  EXPECT_EQ(t.slot_policy, "light");
  EXPECT_EQ(t.pause_mode, "freeze");
  EXPECT_EQ(t.submitted_params, t.params);
  // The zero times were replaced by the current time; a minute leaves room for a slow run.
  EXPECT_LT(std::chrono::abs(t.created_at - base::Now()), minutes(1));
  Task back = Get("d");
  EXPECT_EQ(back.slot_policy, "light");
  EXPECT_EQ(back.pause_mode, "freeze");
  // The caller's record keeps the text it was given, with "b" first, but the row reads back with
  // sorted keys. Compare stored JSON by meaning or in sorted form.
  EXPECT_EQ(back.submitted_params, R"({"a":2,"b":1})");
  // The column keeps whole seconds, so this equality needs the time put on the caller's record to
  // carry no fraction either.
  EXPECT_EQ(back.created_at, t.created_at);
}

TEST_P(TasksTest, TimesAreWrittenInUTCWholeSecondsWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  Task t = Step("tz");
  t.created_at = base::Now();
  t.updated_at = t.created_at;
  // Both results are kept and asserted only after the zone is restored. An ASSERT returns from the
  // test at once, and failing here would leave the whole process in the Tokyo zone for later
  // tests.
  auto st = Tasks().Insert(Ctx(), t);
  // A second write under the shifted zone, so the format is checked after an update as well as
  // after an insert.
  auto hb = Tasks().Cancel(Ctx(), "tz", "stop");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(hb);
  for (const char* column : {"created_at", "updated_at"}) {
    std::string v = Column("tz", column).value_or("");
    // FullMatch covers the whole string, so a fraction of a second or an offset such as +09:00
    // fails.
    EXPECT_TRUE(RE2::FullMatch(v, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << column << ": " << v;
  }
  // 19:00:00.75 at +09:00 is 10:00:00.75 in UTC, and the fraction is dropped, not rounded up.
  EXPECT_EQ(FormatTime(At("2024-05-01T19:00:00.75+09:00")), "2024-05-01T10:00:00Z");
}

TEST_P(TasksTest, MissingStepsAreAbsentNotErrors) {
  auto t = Tasks().GetByID(Ctx(), "nope");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(*t);
  auto e = Tasks().GetExternal(Ctx(), "kavrin", "nope");
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  // An empty list of runs is a valid question with an empty answer, so callers need not guard
  // against it.
  auto runs = Tasks().GetTasksByRunIDs(Ctx(), {});
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
}

// The four writes a worker makes succeed only for the worker that holds the step. Each refusal
// case fails for a different reason, yet the heartbeat gives the same error, so a worker cannot
// tell a lost step from a missing one.
TEST_P(TasksTest, WorkerWritesNeedTheHoldingWorker) {
  Task held = Step("held");
  held.state = kStateAssigned;
  held.worker_id = "w1";
  Insert(held);
  // Worker and lease are put in by SQL, so the setup does not depend on an insert storing them.
  Exec("UPDATE tasks SET worker_id = 'w1', lease_until = '2024-05-01T10:05:00Z' WHERE id = 'held'");
  Insert(Step("waiting"));

  struct Case {
    const char* name;
    const char* id;
    const char* worker;
  } refused[] = {{"another worker", "held", "w2"},
                 {"a pending step", "waiting", "w1"},
                 {"no such step", "gone", "w1"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto hb = Tasks().Heartbeat(Ctx(), c.id, c.worker);
    ASSERT_FALSE(hb);
    // Compares addresses: the error must be the sentinel object itself, not one with the same
    // text.
    EXPECT_EQ(hb.error().AsSentinel(), &ErrJobNotOwned);
    EXPECT_EQ(hb.error().Message(), "job no longer owned by this worker");
    EXPECT_FALSE(Tasks().UpdateProgress(Ctx(), c.id, c.worker, "{}"));
    EXPECT_FALSE(Tasks().UpdateStateByOwner(Ctx(), c.id, c.worker, kStateSucceeded, ""));
    EXPECT_FALSE(Tasks().ReleaseTask(Ctx(), c.id, c.worker, false));
  }
  // The refused heartbeat from w2 must not have extended the lease that w1 holds.
  EXPECT_EQ(Column("held", "lease_until"), "2024-05-01T10:05:00Z");

  // Leases are stored in whole seconds. Without the floor, a start at 10.9 s would be compared
  // with a lease counted from 10 s, and the lower bound would fail.
  base::Time before = std::chrono::floor<seconds>(base::Now());
  ASSERT_TRUE(Tasks().Heartbeat(Ctx(), "held", "w1"));
  base::Time lease = *Get("held").lease_until;
  EXPECT_GE(lease, before + kLeaseDuration);
  EXPECT_LE(lease, base::Now() + kLeaseDuration);

  ASSERT_TRUE(Tasks().UpdateProgress(Ctx(), "held", "w1", R"({"pct":5})"));
  Task running = Get("held");
  // The step was inserted as assigned; after the heartbeat and the progress report it is running,
  // with no separate call to start it.
  EXPECT_EQ(running.state, kStateRunning);
  EXPECT_EQ(running.progress_json, R"({"pct":5})");
  ASSERT_TRUE(Tasks().UpdateStateByOwner(Ctx(), "held", "w1", kStateSucceeded, ""));
  EXPECT_EQ(Get("held").state, kStateSucceeded);
}

// Follows a held step through its end: cancel keeps the worker on it, the worker's acknowledgement
// frees it, and only then can it be deleted. A call that does not apply succeeds with false
// instead of an error.
TEST_P(TasksTest, CancelAcknowledgeAndDelete) {
  Task approval = Step("approval");
  approval.state = kStateAwaitingApproval;
  Insert(approval);
  auto c = Tasks().Cancel(Ctx(), "approval", "no");
  ASSERT_TRUE(c);
  // Cancel leaves a step awaiting approval as it is, and false tells the caller so.
  EXPECT_FALSE(*c);
  EXPECT_EQ(Get("approval").state, kStateAwaitingApproval);

  Task running = Step("running");
  running.state = kStateRunning;
  Insert(running);
  Exec("UPDATE tasks SET worker_id = 'w1' WHERE id = 'running'");
  auto del = Tasks().Delete(Ctx(), "running");
  ASSERT_TRUE(del);
  // A running step cannot be deleted; it has to be cancelled first.
  EXPECT_FALSE(*del);

  c = Tasks().Cancel(Ctx(), "running", "stopped by an operator");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
  Task cancelled = Get("running");
  EXPECT_EQ(cancelled.state, kStateCancelled);
  EXPECT_EQ(cancelled.worker_id, "w1");  // until the worker acknowledges
  EXPECT_EQ(cancelled.error_msg, "stopped by an operator");
  // Still held: deleting it would lose what the worker must still be told.
  del = Tasks().Delete(Ctx(), "running");
  ASSERT_TRUE(del);
  EXPECT_FALSE(*del);
  auto ack = Tasks().AckCancelled(Ctx(), "running", "w2");
  ASSERT_TRUE(ack);
  // Only the worker that held the step can acknowledge; w2 changes nothing.
  EXPECT_FALSE(*ack);
  ack = Tasks().AckCancelled(Ctx(), "running", "w1");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(*ack);
  EXPECT_EQ(Get("running").worker_id, "");
  del = Tasks().Delete(Ctx(), "running");
  ASSERT_TRUE(del);
  EXPECT_TRUE(*del);
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE id = 'running'"), 0);
}

TEST_P(TasksTest, ExpiredLeasesFailTheExhaustedAndRequeueTheRest) {
  const base::Time now = At("2024-05-01T12:00:00Z");
  // A step is released when its lease ended strictly before now: 11:59:59 counts, exactly 12:00:00
  // does not. Of those, attempts 2 of 2 fails and 0 of 2 goes back to pending. "live" allows no
  // retries but still has its lease, so the limit alone fails nothing. "owner-recovers" has
  // expired yet is left alone because its requeue flag is off.
  struct Seed {
    const char* id;
    int64_t attempts;
    int64_t max_retries;
    bool requeue;
    const char* lease;
  } seeds[] = {
      {"exhausted", 2, 2, true, "2024-05-01T11:59:59Z"},
      {"requeued", 0, 2, true, "2024-05-01T11:00:00Z"},
      {"at-cutoff", 0, 2, true, "2024-05-01T12:00:00Z"},
      {"live", 0, 0, true, "2024-05-01T12:04:00Z"},
      {"owner-recovers", 0, 0, false, "2024-05-01T11:00:00Z"},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.state = kStateRunning;
    t.attempts = s.attempts;
    t.max_lease_retries = s.max_retries;
    t.requeue_on_lease_loss = s.requeue;
    t.progress_json = "{}";
    Insert(t);
    // Gives each step a start time and progress, so that the checks below can see which release
    // clears them.
    Exec(
        "UPDATE tasks SET worker_id = 'w1', lease_until = $2, started_at = "
        "'2024-05-01T10:00:00Z', progress_json = '{\"pct\":50}' WHERE id = $1",
        {std::string(s.id), std::string(s.lease)});
  }
  // The last argument is the cutoff for when a worker was last seen. This test adds no worker
  // rows, so only the leases decide here.
  auto r = Tasks().ReleaseExpiredLeases(Ctx(), now, now - std::chrono::minutes(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->requeued, 1);
  EXPECT_EQ(r->failed, std::vector<std::string>{"exhausted"});

  Task failed = Get("exhausted");
  EXPECT_EQ(failed.state, kStateFailed);
  EXPECT_EQ(failed.error_msg, kLeaseExhausted);
  EXPECT_EQ(failed.worker_id, "");
  EXPECT_FALSE(failed.lease_until);
  // Failing adds no attempt and keeps started_at, whereas a requeue counts one and clears the
  // start time and progress.
  EXPECT_EQ(failed.attempts, 2);
  EXPECT_TRUE(failed.started_at);

  Task requeued = Get("requeued");
  EXPECT_EQ(requeued.state, kStatePending);
  EXPECT_EQ(requeued.error_msg, kLeaseRequeued);
  EXPECT_EQ(requeued.attempts, 1);
  EXPECT_EQ(requeued.worker_id, "");
  EXPECT_FALSE(requeued.lease_until);
  EXPECT_FALSE(requeued.started_at);
  EXPECT_EQ(requeued.progress_json, "");

  for (const char* id : {"at-cutoff", "live", "owner-recovers"}) {
    EXPECT_EQ(Get(id).state, kStateRunning) << id;
  }
  // Only the requeued step leaves a row here; the one that failed for good keeps its last attempt
  // on itself.
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts"), 1);
  std::string task, reason, state, worker;
  int64_t attempt = -1;
  ASSERT_TRUE(Pool()
                  .QueryRow(Ctx(),
                            "SELECT task_id, reason, state, worker_id, attempt FROM "
                            "step_attempts")
                  ->Scan({&task, &reason, &state, &worker, &attempt}));
  EXPECT_EQ(task, "requeued");
  EXPECT_EQ(reason, "lease_expired");
  EXPECT_EQ(state, kStateRunning);
  EXPECT_EQ(worker, "w1");
  // The archive holds the step as it was before the release: still running, with w1, attempt 0,
  // although the step itself now shows attempt 1.
  EXPECT_EQ(attempt, 0);
}

// A worker declared gone (not seen since the cutoff) gives its steps back at once, whatever
// their leases say; a worker seen since keeps them, and so does a step that its run recovers.
TEST_P(TasksTest, StepsOfAGoneWorkerGoBackBeforeTheirLeases) {
  const base::Time now = At("2024-05-01T12:00:00Z");
  // The cutoff used below is 11:58, so the worker last seen at 11:57 is gone and the one seen at
  // 11:59:30 is not.
  Exec(
      "INSERT INTO workers (id, last_seen_at, created_at, enabled) VALUES "
      "('gone', '2024-05-01T11:57:00Z', $1, 1), ('seen', '2024-05-01T11:59:30Z', $1, 1)",
      {std::string("2024-05-01T10:00:00Z")});
  // A worker without a row in the table is not treated as gone; its step waits for the lease to
  // run out.
  struct Seed {
    const char* id;
    const char* worker;
    bool requeue;
    const char* want;
  } seeds[] = {
      {"of-the-gone", "gone", true, kStatePending},
      {"of-the-seen", "seen", true, kStateRunning},
      {"of-an-unknown-worker", "unknown", true, kStateRunning},
      {"its-run-recovers", "gone", false, kStateRunning},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.state = kStateRunning;
    t.max_lease_retries = 2;
    t.requeue_on_lease_loss = s.requeue;
    t.progress_json = "{}";
    Insert(t);
    // Every lease runs until 12:04, past now, so a step that goes back can do so only because of
    // its worker.
    Exec(
        "UPDATE tasks SET worker_id = $2, lease_until = '2024-05-01T12:04:00Z', started_at = "
        "'2024-05-01T11:50:00Z' WHERE id = $1",
        {std::string(s.id), std::string(s.worker)});
  }
  auto r = Tasks().ReleaseExpiredLeases(Ctx(), now, now - std::chrono::minutes(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->requeued, 1);
  EXPECT_TRUE(r->failed.empty());
  for (const Seed& s : seeds) EXPECT_EQ(Get(s.id).state, s.want) << s.id;
  EXPECT_EQ(Get("of-the-gone").worker_id, "");
  // Losing the worker costs an attempt just as an expired lease does.
  EXPECT_EQ(Get("of-the-gone").attempts, 1);
}

TEST_P(TasksTest, RetryAllBringsBackOnlyTheCoordinatorsOwnFailedSteps) {
  MakeRun("R1");
  // Only a failed step with source "rules" and no run comes back. Each other row differs from
  // "own-failed" in one field, so a dropped condition in the query shows up as one named step.
  struct Seed {
    const char* id;
    const char* source;
    const char* state;
    const char* run;
    bool comes_back;
  } seeds[] = {
      {"own-failed", "rules", kStateFailed, "", true},
      {"own-cancelled", "rules", kStateCancelled, "", false},
      {"run-failed", "rules", kStateFailed, "R1", false},
      {"client-failed", "kavrin", kStateFailed, "", false},
      {"own-succeeded", "rules", kStateSucceeded, "", false},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id, s.source);
    t.state = s.state;
    t.run_id = s.run;
    t.attempts = 1;
    Insert(t);
  }
  // Sets the error on every row, so that the retried step can be seen to lose it and the archive
  // to keep it.
  Exec("UPDATE tasks SET error_msg = 'boom'");
  auto n = Tasks().RetryAll(Ctx());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  for (const Seed& s : seeds) {
    Task t = Get(s.id);
    EXPECT_EQ(t.state, s.comes_back ? kStatePending : s.state) << s.id;
  }
  Task back = Get("own-failed");
  // The step started at 1, and the retry counts one more.
  EXPECT_EQ(back.attempts, 2);
  EXPECT_EQ(back.error_msg, "");
  // A failed step is archived even though it never started.
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts WHERE task_id = 'own-failed' AND reason = "
                  "'retry_all' AND state = 'failed' AND error = 'boom'"),
            1);
}

// Covers two ways of giving steps back: a worker releasing one step, and releasing everything a
// worker holds. Both return the step to pending and archive the attempt, each under its own
// reason.
TEST_P(TasksTest, ReleasingStepsArchivesTheirAttempts) {
  for (const char* id : {"a", "b", "c"}) {
    Task t = Step(id);
    t.state = kStateRunning;
    t.hardware_policy = "require";
    Insert(t);
    // Steps a and b go to w1, and c goes to w2 to show that another worker's step stays put.
    Exec(
        "UPDATE tasks SET worker_id = $2, lease_until = '2024-05-01T10:05:00Z', started_at = "
        "'2024-05-01T10:00:00Z' WHERE id = $1",
        {std::string(id), std::string(id) == "c" ? "w2" : "w1"});
  }
  ASSERT_TRUE(Tasks().ReleaseTask(Ctx(), "a", "w1", /*hw_fallback=*/true));
  Task a = Get("a");
  EXPECT_EQ(a.state, kStatePending);
  // The fallback flag turns "require" into "software", so a worker without the hardware can take
  // the step next time; hw_fallback keeps a trace of the change.
  EXPECT_EQ(a.hardware_policy, "software");
  EXPECT_TRUE(a.hw_fallback);
  // Unlike an expired lease, giving a step back does not use up an attempt.
  EXPECT_EQ(a.attempts, 0);
  EXPECT_FALSE(a.started_at);
  auto n = Tasks().ReleaseWorkerTasks(Ctx(), "w1");
  ASSERT_TRUE(n) << n.error().Message();
  // Only b is counted, because a was already released above and is no longer held by w1.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Get("b").state, kStatePending);
  EXPECT_EQ(Get("b").hardware_policy, "require");
  EXPECT_EQ(Get("c").state, kStateRunning);
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts WHERE task_id = 'a' AND reason = "
                  "'worker_stopped'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts WHERE task_id = 'b' AND reason = "
                  "'worker_released'"),
            1);
}

// A worker that started again holds nothing: the leases of its steps end now, and the next pass
// over expired leases puts back what requeues; another worker's step and finished steps keep
// theirs.
TEST_P(TasksTest, ARestartedWorkersLeasesEndAtOnce) {
  const base::Time now = At("2024-05-01T12:00:00Z");
  struct Seed {
    const char* id;
    const char* worker;
    const char* state;
  } seeds[] = {
      {"held", "w1", kStateRunning},
      {"assigned", "w1", kStateAssigned},
      {"other", "w2", kStateRunning},
      {"done", "w1", kStateSucceeded},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.state = s.state;
    // With retries left and the requeue flag on, an ended lease leads back to pending; without
    // them the second call would not requeue these steps.
    t.max_lease_retries = 2;
    t.requeue_on_lease_loss = true;
    Insert(t);
    Exec("UPDATE tasks SET worker_id = $2, lease_until = '2024-05-01T12:04:00Z' WHERE id = $1",
         {std::string(s.id), std::string(s.worker)});
  }
  auto n = Tasks().EndWorkerLeases(Ctx(), "w1", now);
  ASSERT_TRUE(n) << n.error().Message();
  // Counts the running and the assigned step of w1, not its finished one.
  EXPECT_EQ(*n, 2);
  // Uses the same now as the call before. A lease equal to now is not yet expired, so ending these
  // leases at exactly now would leave both steps running in this pass.
  auto r = Tasks().ReleaseExpiredLeases(Ctx(), now, now - std::chrono::minutes(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->requeued, 2);
  EXPECT_EQ(Get("held").state, kStatePending);
  EXPECT_EQ(Get("assigned").state, kStatePending);
  EXPECT_EQ(Get("other").state, kStateRunning);
  EXPECT_EQ(Get("done").state, kStateSucceeded);
}

TEST_P(TasksTest, ListsAndLookups) {
  MakeRun("R1");
  MakeRun("R2", "succeeded");
  // The creation and update times give different orders: newest first is s3, s2, s1 by creation
  // but s2, s1, s3 by update. That shows which column a list sorts by.
  struct Seed {
    const char* id;
    const char* state;
    const char* created;
    const char* updated;
    const char* run;
    const char* src;
  } seeds[] = {
      {"s1", kStateSucceeded, "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", "R1", "/m/a"},
      {"s2", kStateSucceeded, "2024-05-01T10:01:00Z", "2024-05-01T12:00:00Z", "R2", "/m/a"},
      {"s3", kStateSucceeded, "2024-05-01T10:02:00Z", "2024-05-01T10:30:00Z", "", "/m/b"},
      {"p1", kStatePending, "2024-05-01T10:03:00Z", "2024-05-01T10:03:00Z", "R1", "/m/c"},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.state = s.state;
    t.created_at = At(s.created);
    t.updated_at = At(s.updated);
    t.run_id = s.run;
    t.src_path = s.src;
    t.step_type = "preview";
    t.workflow_id = "W";
    Insert(t);
  }
  auto latest = Tasks().LatestSucceededByStepType(Ctx(), "preview");
  ASSERT_TRUE(latest) << latest.error().Message();
  // Of the two steps on /m/a, the later update (s2 at 12:00) is returned and s1 is not; s3 stands
  // for /m/b, and the pending p1 is left out.
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].id, "s2");
  EXPECT_EQ((*latest)[1].id, "s3");

  auto page = Tasks().List(Ctx(), kStateSucceeded, 2, 0);
  ASSERT_TRUE(page) << page.error().Message();
  // The total counts every match, not just the two steps on this page, so a caller can work out
  // the number of pages.
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->tasks.size(), 2u);
  EXPECT_EQ(page->tasks[0].id, "s3");
  EXPECT_EQ(page->tasks[1].id, "s2");
  // An empty state means no filter. Newest first the order is p1, s3, s2, s1, and skipping three
  // leaves s1.
  auto all = Tasks().List(Ctx(), "", 10, 3);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 4);
  ASSERT_EQ(all->tasks.size(), 1u);
  EXPECT_EQ(all->tasks[0].id, "s1");

  auto by_run = Tasks().GetTasksByRunID(Ctx(), "R1");
  ASSERT_TRUE(by_run);
  ASSERT_EQ(by_run->size(), 2u);
  // Steps of one run come oldest first, the reverse of List.
  EXPECT_EQ((*by_run)[0].id, "s1");
  auto by_runs = Tasks().GetTasksByRunIDs(Ctx(), {"R1", "R2"});
  ASSERT_TRUE(by_runs);
  EXPECT_EQ(by_runs->size(), 3u);
  auto count = Tasks().CountByWorkflow(Ctx(), "W");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  auto active = Tasks().GetLatestActiveByWorkflowAndFile(Ctx(), "W", "");
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);  // no file given on these steps
  ASSERT_TRUE(Tasks().Reprioritize(Ctx(), "W", 7));
  // All four steps of the workflow change, the finished ones included.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE priority = 7"), 4);
}

TEST_P(TasksTest, StrandedSteps) {
  const std::string now = "2024-05-01T12:00:00Z";
  // The call below uses 11:56 as its cutoff. "live" is seen and enabled, "off" is seen but
  // disabled, and "stale" was last seen too early.
  Exec(
      "INSERT INTO workers (id, last_seen_at, created_at, enabled) VALUES ('live', $1, $1, 1), "
      "('off', $1, $1, 0), ('stale', '2024-05-01T11:00:00Z', $1, 1)",
      {now});
  // A step in a group is stranded if the worker it runs on or is pinned to is disabled, stale or
  // unknown. With a live worker, an expired lease strands it only when nothing else will requeue
  // it, or when it is cancelled and still held. Steps without a group and finished steps are never
  // listed here.
  struct Seed {
    const char* id;
    const char* state;
    const char* worker;
    const char* pinned;
    bool requeue;
    const char* lease;
    const char* group;
    bool stranded;
  } seeds[] = {
      {"on-live", kStateRunning, "live", "", true, "2024-05-01T12:03:00Z", "g1", false},
      {"on-off", kStateRunning, "off", "", true, "2024-05-01T12:03:00Z", "g1", true},
      {"pinned-stale", kStatePending, "", "stale", true, "", "g2", true},
      {"on-unknown", kStateAssigned, "gone", "", true, "2024-05-01T12:03:00Z", "g2", true},
      {"no-group", kStateRunning, "off", "", true, "2024-05-01T12:03:00Z", "", false},
      {"lease-out", kStateRunning, "live", "", false, "2024-05-01T11:59:00Z", "g3", true},
      {"lease-out-requeues", kStateRunning, "live", "", true, "2024-05-01T11:59:00Z", "g3", false},
      {"cancelled-held", kStateCancelled, "live", "", true, "2024-05-01T11:59:00Z", "g3", true},
      {"done", kStateSucceeded, "off", "", true, "", "g1", false},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.state = s.state;
    t.group_id = s.group;
    t.pinned_worker_id = s.pinned;
    t.requeue_on_lease_loss = s.requeue;
    Insert(t);
    // NULLIF turns the blank worker and lease of a seed into NULL, so that "none" is stored as a
    // missing value and not as an empty string.
    Exec("UPDATE tasks SET worker_id = NULLIF($2, ''), lease_until = NULLIF($3, '') WHERE id = $1",
         {std::string(s.id), std::string(s.worker), std::string(s.lease)});
  }
  auto got = Tasks().ListStranded(Ctx(), At("2024-05-01T12:00:00Z"),
                                  At("2024-05-01T12:00:00Z") - minutes(4));
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const Task& t : *got) ids.push_back(t.id);
  std::vector<std::string> want;
  for (const Seed& s : seeds) {
    if (s.stranded) want.push_back(s.id);
  }
  // Both sides are sorted because only membership is tested here, not the order of the list.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_P(TasksTest, StepsOfOutsideClients) {
  Task first = Step("e1");
  first.external_id = "job/1";
  auto in = Tasks().InsertExternal(Ctx(), first);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(in->inserted);
  EXPECT_EQ(in->task.id, "e1");
  Task again = Step("e1-again");
  // Same source and external id as the first step, under a new id. The insert succeeds without
  // adding a row and hands back the stored step, which lets a client repeat a request.
  again.external_id = "job/1";
  in = Tasks().InsertExternal(Ctx(), again);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_FALSE(in->inserted);
  EXPECT_EQ(in->task.id, "e1");

  struct Seed {
    const char* id;
    const char* source;
    const char* state;
    int64_t priority;
    const char* created;
  } seeds[] = {
      {"k-pending-low", "kavrin", kStatePending, 1, "2024-05-01T10:01:00Z"},
      {"k-pending-high", "kavrin", kStatePending, 5, "2024-05-01T10:02:00Z"},
      {"k-running", "kavrin", kStateRunning, 0, "2024-05-01T10:03:00Z"},
      {"k-done", "kavrin", kStateSucceeded, 9, "2024-05-01T10:04:00Z"},
      {"rules-pending", "rules", kStatePending, 9, "2024-05-01T10:05:00Z"},
      {"o-pending", "other", kStatePending, 7, "2024-05-01T10:06:00Z"},
      {"o-done", "other", kStateSucceeded, 7, "2024-05-01T10:07:00Z"},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id, s.source);
    t.state = s.state;
    t.priority = s.priority;
    t.created_at = At(s.created);
    Insert(t);
  }
  // One client's page and count hold only its own steps, however many another has.
  struct ActiveCase {
    const char* source;
    int64_t limit;
    int64_t total;
    std::vector<std::string> ids;
  } active_cases[] = {
      {"", 3, 5, {"k-running", "o-pending", "k-pending-high"}},  // e1 too
      {"kavrin", 3, 4, {"k-running", "k-pending-high", "k-pending-low"}},
      {"other", 3, 1, {"o-pending"}},
      {"nobody", 3, 0, {}},
  };
  std::vector<std::string> ids;
  for (const ActiveCase& c : active_cases) {
    auto active = Tasks().ListActiveExternal(Ctx(), c.limit, c.source);
    ASSERT_TRUE(active) << active.error().Message();
    EXPECT_EQ(active->total, c.total) << c.source;
    ids.clear();
    for (const Task& t : active->tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.source;
  }

  auto listed =
      Tasks().ListExternal(Ctx(), "kavrin", {"ext/k-pending-high", "ext/k-done", "job/1"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ids.clear();
  for (const Task& t : *listed) ids.push_back(t.id);
  // The order follows creation time (10:00, 10:02, 10:04), not the order of the request, and
  // finished steps are included.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "k-pending-high", "k-done"}));

  auto raised = Tasks().RaisePendingPriority(
      Ctx(), "kavrin", {"ext/k-pending-low", "ext/k-pending-high", "ext/k-running"}, 3);
  ASSERT_TRUE(raised) << raised.error().Message();
  // Only k-pending-low moves, from 1 to 3. The high one already has 5 and is never lowered, and
  // the running one is no longer pending.
  EXPECT_EQ(*raised, 1);
  EXPECT_EQ(Get("k-pending-low").priority, 3);
  EXPECT_EQ(Get("k-pending-high").priority, 5);
  auto none = Tasks().RaisePendingPriority(Ctx(), "kavrin", {}, 3);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Lists steps of earlier versions that have not started, so the version bound is exclusive: with
// 2, the step of version 2 is left out. A running step is not listed even if its version is old.
TEST_P(TasksTest, SupersededClientWorkflowSteps) {
  struct Seed {
    const char* id;
    int64_t version;
    const char* state;
  } seeds[] = {{"old-pending", 1, kStatePending},
               {"old-held", 1, kStateAwaitingApproval},
               {"old-running", 1, kStateRunning},
               {"current", 2, kStatePending}};
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.client_workflow_id = "cw";
    t.client_workflow_version = s.version;
    t.state = s.state;
    Insert(t);
  }
  auto got = Tasks().ListSupersededClientWorkflowSteps(Ctx(), "cw", 2, 10);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids;
  for (const Task& t : *got) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old-held", "old-pending"}));
  // Every version is below the largest bound, which a workflow switched off lists with.
  auto all = Tasks().ListSupersededClientWorkflowSteps(Ctx(), "cw",
                                                       std::numeric_limits<int64_t>::max(), 10);
  ASSERT_TRUE(all) << all.error().Message();
  // Both old waiting steps and the current one; the running step stays out even with the widest
  // bound.
  EXPECT_EQ(all->size(), 3u);
}

TEST_P(TasksTest, Metrics) {
  // Metrics takes no time argument, so ages must be counted back from the real clock. Whole
  // seconds keep the stored times equal to the computed ones.
  const base::Time now = std::chrono::floor<seconds>(base::Now());
  struct Seed {
    const char* id;
    const char* type;
    const char* state;
    const char* policy;
    bool fallback;
    base::Duration age;
  } seeds[] = {
      {"hw-recent", "transcode", kStateSucceeded, "prefer", false, minutes(10)},
      {"fallback-recent", "transcode", kStateSucceeded, "require", true, minutes(20)},
      {"hw-old", "transcode", kStateSucceeded, "prefer", true, hours(5)},
      {"soft-recent", "transcode", kStateSucceeded, "", false, minutes(5)},
      {"preview-recent", "preview", kStateSucceeded, "prefer", false, minutes(5)},
      {"failed-recent", "transcode", kStateFailed, "prefer", false, minutes(5)},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.step_type = s.type;
    t.state = s.state;
    t.hardware_policy = s.policy;
    t.created_at = now - s.age - minutes(1);
    t.updated_at = now - s.age;
    Insert(t);
    // Each waited one minute in the queue before it started.
    Exec("UPDATE tasks SET hw_fallback = $2, started_at = $3 WHERE id = $1",
         {std::string(s.id), s.fallback, FormatTime(now - s.age)});
  }
  auto m = Tasks().Metrics(Ctx());
  ASSERT_TRUE(m) << m.error().Message();
  // Two transcodes with a hardware policy, one without, and the preview. The five-hour-old step
  // and the failed one do not count.
  EXPECT_EQ(m->completed_last_hour, 4);
  EXPECT_DOUBLE_EQ(m->avg_queue_wait_ms, 60000);
  // Only succeeded transcodes with a hardware policy count: hw-recent and fallback-recent. The
  // preview also asks for hardware but is another step type.
  EXPECT_EQ(m->hardware_requested_last_hour, 2);
  EXPECT_EQ(m->hardware_fallback_last_hour, 1);
  // The longer window adds hw-old, which also fell back, so both 24-hour figures are one higher
  // than the hourly ones.
  EXPECT_EQ(m->hardware_requested_24h, 3);
  EXPECT_EQ(m->hardware_fallback_24h, 2);
}

TEST_P(TasksTest, CountByStepType) {
  // The substitute value has one element, so an error fails the check for emptiness instead of
  // passing as an empty table.
  EXPECT_TRUE(Tasks().CountByStepType(Ctx()).value_or(std::vector<StepTypeCounts>{1}).empty());
  struct Seed {
    const char* id;
    const char* type;
    const char* state;
  } seeds[] = {
      {"t1", "trickplay", kStateSucceeded},   {"t2", "trickplay", kStateSucceeded},
      {"t3", "trickplay", kStateRunning},     {"i1", "intro.match", kStateFailed},
      {"c1", "chapter.cards", kStatePending},
  };
  for (const Seed& s : seeds) {
    Task t = Step(s.id);
    t.step_type = s.type;
    t.state = s.state;
    Insert(t);
  }
  auto got = Tasks().CountByStepType(Ctx());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::pair<std::string, std::map<std::string, int64_t>>> flat;
  for (const StepTypeCounts& c : *got) flat.emplace_back(c.step_type, c.states);
  // Types come sorted by name, and a state without steps has no entry, not a zero.
  EXPECT_EQ(flat, (decltype(flat){{"chapter.cards", {{kStatePending, 1}}},
                                  {"intro.match", {{kStateFailed, 1}}},
                                  {"trickplay", {{kStateRunning, 1}, {kStateSucceeded, 2}}}}));
}

// TEST_P bodies run only for the parameters that an instantiation of their suite supplies; the
// plain tests below need none.
SALVERIN_STORE_ENGINES(TasksTest);

// OwnByRules derives ownership, grouping and release behaviour from the step type and the run. In
// these rows only "localize" opens and pins a group, and an empty type gets the same slot policy
// as "transcode".
TEST(OwnByRulesTest, AttributesByStepType) {
  struct Case {
    const char* type;
    const char* run;
    const char* slot_policy;
    const char* pause_mode;
    bool opens;
    bool requeue;
  } cases[] = {
      {"", "R", "encode", "freeze", false, false},
      {"transcode", "", "encode", "freeze", false, true},
      {"score", "R", "light", "freeze", false, false},
      {"localize", "R", "light", "hold", true, false},
      {"verify", "R", "light", "none", false, false},
      {"output_location", "R", "light", "none", false, false},
      {"place", "R", "light", "none", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Task t;
    t.id = "t1";
    t.step_type = c.type;
    t.run_id = c.run;
    t.node_id = "n";
    // Starts at a non-zero value so that the reset to 0 can be seen.
    t.max_lease_retries = 4;
    t.OwnByRules();
    EXPECT_EQ(t.source, "rules");
    // With a run the external id is built from run and node, "run/R/n"; without one it falls back
    // to the step's own id, "task/t1".
    EXPECT_EQ(t.external_id, std::string(c.run).empty() ? "task/t1" : "run/R/n");
    EXPECT_EQ(t.group_id, c.run);
    EXPECT_TRUE(t.media_paths);
    EXPECT_EQ(t.max_lease_retries, 0);
    EXPECT_EQ(t.slot_policy, c.slot_policy);
    EXPECT_EQ(t.pause_mode, c.pause_mode);
    EXPECT_EQ(t.opens_group, c.opens);
    EXPECT_EQ(t.pins_group, c.opens);
    EXPECT_EQ(t.requeue_on_lease_loss, c.requeue);
  }
}

TEST(TaskJsonTest, KeysAndOmissions) {
  Task t = Step("j1");
  t.parent_task_id = "p";
  t.params = R"({"a":1})";
  nlohmann::json j = t;
  // The JSON key differs from the field name parent_task_id; clients see "parent_job_id".
  EXPECT_EQ(j["parent_job_id"], "p");
  // The params text is embedded as a JSON object, not as a quoted string, so its members can be
  // read directly.
  EXPECT_EQ(j["params"]["a"], 1);
  EXPECT_TRUE(j["ffmpeg_args"].is_null());
  EXPECT_EQ(j["created_at"], "2024-05-01T10:00:00Z");
  for (const char* omitted : {"lease_until", "depends_on", "pinned_worker_id", "priority",
                              "hw_fallback", "started_at", "group_id", "slot_policy", "limits"}) {
    // Uses contains because operator[] on a mutable json object would add the missing key as null.
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  }
  // Unlike the keys above, these two are written even when they are empty.
  EXPECT_TRUE(j.contains("run_id"));
  EXPECT_TRUE(j.contains("worker_id"));
}

// Keeps "no list" and "an empty list" apart in both directions: absent is written as null, empty
// as [].
TEST(StringSliceTest, AbsentAndEmptyDiffer) {
  EXPECT_EQ(MarshalStringSlice(std::nullopt), "null");
  EXPECT_EQ(MarshalStringSlice(std::vector<std::string>{}), "[]");
  EXPECT_EQ(MarshalStringSlice(std::vector<std::string>{"a\"b"}), R"(["a\"b"])");
  // Empty text reads as absent, just like "null". Broken JSON and a list with a non-string element
  // such as [1] are errors, not absent lists.
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;
    bool ok;
  } cases[] = {
      {"", std::nullopt, true},
      {"null", std::nullopt, true},
      {"[]", std::vector<std::string>{}, true},
      {R"(["x","y"])", std::vector<std::string>{"x", "y"}, true},
      {"{", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalStringSlice(c.text);
    // Must stop the test on a mismatch, since the lines below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("unmarshal string slice: "));
    }
  }
}

}  // namespace
}  // namespace salverin::api::store

/*
 * Seeds steps through the task store, runs queue operations inside InQueueTx and reads the rows
 * back after the commit. Values a worker would leave behind, such as worker_id, are set with
 * direct SQL between those stages. Inside the transaction functions the checks are EXPECT only,
 * because gtest's ASSERT needs a function returning void and these return a status. The last suite
 * runs on PostgreSQL alone and uses two threads to show that a locked group makes another
 * transaction wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

namespace kdb = kavrin::db;

using testing::At;

// Derives the external id from the id, s1 giving ext/s1, so steps with different ids collide only
// where a test overrides a key. The fixed past time sets the creation order and makes a later
// updated_at stamp visible.
Task QueueStep(std::string id, const char* created = "2024-05-01T10:00:00Z") {
  Task t;
  t.id = id;
  t.source = "kavrin";
  t.external_id = "ext/" + id;
  t.state = kStatePending;
  t.created_at = t.updated_at = At(created);
  return t;
}

// Keeps the order of the steps, so comparing the result checks sorting as well as membership.
std::vector<std::string> Ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const Task& t : tasks) out.push_back(t.id);
  return out;
}

class QueueTxTest : public testing::EngineTest {
 protected:
  TaskStore& Tasks() { return *S().tasks; }
  // Takes a copy, so the test's own task keeps the values it was built with and can be compared
  // with the stored row later.
  void Insert(Task t) {
    auto st = Tasks().Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Task Get(const std::string& id) {
    auto t = Tasks().GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t) << id;
    // A missing step yields an empty Task, so the test goes on to report mismatches and does not
    // dereference an empty value.
    return t && *t ? **t : Task{};
  }
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t Count(const std::string& sql) {
    // No count can be -1, so a failed scan is not mistaken for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(Pool().QueryRow(Ctx(), sql)->Scan({&n}));
    return n;
  }
  // Runs fn in a queue transaction and expects it to commit.
  void InTx(const std::function<base::Status(QueueTx&)>& fn) {
    auto st = Tasks().InQueueTx(Ctx(), fn);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST_P(QueueTxTest, AFailingFunctionLeavesNothingAndItsErrorIsReturned) {
  static const base::Sentinel kStop{"stop here"};
  base::Error mine = base::Wrap(kStop.ToError(), "submit");
  auto st = Tasks().InQueueTx(Ctx(), [&](QueueTx& q) -> base::Status {
    // The inserts and the state change all succeed before the function fails, so the final count
    // of 0 can only come from a rollback.
    for (const char* id : {"a", "b"}) {
      Task t = QueueStep(id);
      auto in = q.InsertStep(Ctx(), t);
      if (!in) return std::unexpected(in.error());
      if (!*in) return base::Error("not inserted");
    }
    if (auto r = q.SetState(Ctx(), "a", {kStatePending}, kStateCancelled, "x"); !r || !*r) {
      return base::Error("not set");
    }
    return std::unexpected(mine);
  });
  ASSERT_FALSE(st);
  // The function's error comes back as it was, with no text added by InQueueTx and its sentinel
  // still found.
  EXPECT_EQ(st.error().Message(), "submit: stop here");
  EXPECT_TRUE(base::Is(st.error(), kStop));
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 0);
}

TEST_P(QueueTxTest, InsertStepIsIdempotentByEveryUniqueKey) {
  MakeRun("R1");
  InTx([&](QueueTx& q) -> base::Status {
    Task stage = QueueStep("r1");
    stage.run_id = "R1";
    stage.node_id = "transcode";
    auto staged = q.InsertStep(Ctx(), stage);
    EXPECT_TRUE(staged && *staged);
    // Its id and external id are new; only the pair of run and node repeats that of r1.
    Task same_stage = QueueStep("r2");
    same_stage.run_id = "R1";
    same_stage.node_id = "transcode";
    staged = q.InsertStep(Ctx(), same_stage);
    EXPECT_TRUE(staged);
    EXPECT_FALSE(*staged);
    Task first = QueueStep("s1");
    auto in = q.InsertStep(Ctx(), first);
    EXPECT_TRUE(in && *in);
    // Here the id is new, and source plus external id repeat those of s1.
    Task same_external = QueueStep("s2");
    same_external.external_id = "ext/s1";
    in = q.InsertStep(Ctx(), same_external);
    EXPECT_TRUE(in);
    EXPECT_FALSE(*in);
    // The third key: the id repeats while the external id is new.
    Task same_id = QueueStep("s1");
    same_id.external_id = "other";
    in = q.InsertStep(Ctx(), same_id);
    EXPECT_TRUE(in);
    EXPECT_FALSE(*in);
    Task no_source = QueueStep("s3");
    no_source.source = "";
    in = q.InsertStep(Ctx(), no_source);
    EXPECT_FALSE(in);
    if (!in) {
      // A step without a source is an error, not a duplicate. It is turned down before a statement
      // runs, so the transaction can still commit.
      EXPECT_TRUE(base::Is(in.error(), ErrTaskNoSource));
      EXPECT_EQ(in.error().Message(), "insert step: task has no source");
    }
    return base::Ok();
  });
  // Only r1 and s1 were stored; the three duplicates and the step without a source left no row.
  EXPECT_EQ(Count("SELECT count(*) FROM tasks"), 2);
}

TEST_P(QueueTxTest, StateChangesAreCompareAndSet) {
  Task assigned = QueueStep("assigned", "2024-05-01T10:00:00Z");
  assigned.state = kStateAssigned;
  Insert(assigned);
  Task p1 = QueueStep("p1", "2024-05-01T10:01:00Z");
  Insert(p1);
  Task w1 = QueueStep("w1", "2024-05-01T10:02:00Z");
  w1.state = kStateAwaitingApproval;
  Insert(w1);
  Task running = QueueStep("running", "2024-05-01T10:03:00Z");
  running.state = kStateRunning;
  Insert(running);
  // FinishByOwner compares worker_id, so the running step needs an owner for the checks below.
  Exec("UPDATE tasks SET worker_id = 'wk' WHERE id IN ('assigned', 'running')");
  InTx([&](QueueTx& q) -> base::Status {
    // The step is assigned while only pending is allowed: the answer is false, with no error and
    // no change.
    auto one = q.SetState(Ctx(), "assigned", {kStatePending}, kStateCancelled, "x");
    EXPECT_TRUE(one);
    EXPECT_FALSE(*one);
    auto none = q.SetState(Ctx(), "p1", {}, kStateCancelled, "x");
    EXPECT_TRUE(none);
    EXPECT_FALSE(*none);
    // The running step is named but its state is not allowed, so it is skipped without failing the
    // other two.
    auto many = q.SetStates(Ctx(), {"p1", "w1", "running"}, {kStatePending, kStateAwaitingApproval},
                            kStateCancelled, "dropped");
    EXPECT_TRUE(many) << many.error().Message();
    std::vector<std::string> ids = *many;
    // The ids come from RETURNING, which promises no order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "w1"}));
    auto empty = q.SetStates(Ctx(), {}, {kStatePending}, kStateCancelled, "");
    EXPECT_TRUE(empty && empty->empty());
    // The refusal by the wrong worker leaves the transaction usable: the owner's call after it
    // succeeds and is committed.
    auto not_owned = q.FinishByOwner(Ctx(), "running", "other", kStateSucceeded, "");
    EXPECT_FALSE(not_owned);
    if (!not_owned) {
      EXPECT_EQ(not_owned.error().AsSentinel(), &ErrJobNotOwned);
    }
    EXPECT_TRUE(q.FinishByOwner(Ctx(), "running", "wk", kStateFailed, "exit 1"));
    return base::Ok();
  });
  EXPECT_EQ(Get("assigned").state, kStateAssigned);
  EXPECT_EQ(Get("p1").state, kStateCancelled);
  EXPECT_EQ(Get("p1").error_msg, "dropped");
  EXPECT_EQ(Get("running").state, kStateFailed);
  EXPECT_EQ(Get("running").error_msg, "exit 1");
}

TEST_P(QueueTxTest, GroupPins) {
  struct Seed {
    const char* id;
    const char* state;
    const char* created;
  } seeds[] = {{"g-running", kStateRunning, "2024-05-01T10:00:00Z"},
               {"g-pending1", kStatePending, "2024-05-01T10:01:00Z"},
               {"g-pending2", kStatePending, "2024-05-01T10:02:00Z"},
               {"g-done", kStateSucceeded, "2024-05-01T10:03:00Z"}};
  for (const Seed& s : seeds) {
    Task t = QueueStep(s.id, s.created);
    t.state = s.state;
    t.group_id = "G";
    Insert(t);
  }
  // A finished step with a pin of its own, which neither pinning nor unpinning the group may
  // touch.
  Exec("UPDATE tasks SET pinned_worker_id = 'old' WHERE id = 'g-done'");
  InTx([&](QueueTx& q) { return q.PinGroup(Ctx(), "kavrin", "G", "w9"); });
  // A step that is already running is not pinned.
  EXPECT_EQ(Get("g-running").pinned_worker_id, "");
  EXPECT_EQ(Get("g-pending1").pinned_worker_id, "w9");
  EXPECT_EQ(Get("g-pending2").pinned_worker_id, "w9");
  // Pinned by hand because PinGroup skips running steps, while UnpinGroup has to clear them.
  Exec("UPDATE tasks SET pinned_worker_id = 'w9' WHERE id = 'g-running'");
  InTx([&](QueueTx& q) { return q.UnpinGroup(Ctx(), "kavrin", "G"); });
  for (const char* id : {"g-running", "g-pending1", "g-pending2"}) {
    EXPECT_EQ(Get(id).pinned_worker_id, "") << id;
  }
  EXPECT_EQ(Get("g-done").pinned_worker_id, "old");
  InTx([&](QueueTx& q) -> base::Status {
    auto in_group = q.StepsInGroup(Ctx(), "kavrin", "G");
    EXPECT_TRUE(in_group);
    // Creation order, not id order: sorted by id, g-done would come first.
    EXPECT_EQ(Ids(*in_group),
              (std::vector<std::string>{"g-running", "g-pending1", "g-pending2", "g-done"}));
    auto in_groups = q.StepsInGroups(Ctx(), "kavrin", {"G", "other"});
    EXPECT_TRUE(in_groups);
    // The group without steps adds nothing to the four of G.
    EXPECT_EQ(in_groups->size(), 4u);
    auto no_groups = q.StepsInGroups(Ctx(), "kavrin", {});
    EXPECT_TRUE(no_groups && no_groups->empty());
    auto by_external = q.StepsByExternalID(Ctx(), "kavrin", {"ext/g-done", "ext/g-running"});
    EXPECT_TRUE(by_external);
    // The ids were asked for in the opposite order; the result follows creation time.
    EXPECT_EQ(Ids(*by_external), (std::vector<std::string>{"g-running", "g-done"}));
    auto missing = q.Step(Ctx(), "none");
    EXPECT_TRUE(missing && !*missing);
    return base::Ok();
  });
}

TEST_P(QueueTxTest, DependentsByTheIdsInTheirLists) {
  // The ids are picked to trip a match on text: ab contains a, and "x,a" is a single id with a
  // comma in it. Only a whole list element equal to a counts, at any position, as in needs-both.
  struct Seed {
    const char* id;
    std::vector<std::string> depends_on;
    const char* state;
    const char* created;
  } seeds[] = {
      {"a", {}, kStateRunning, "2024-05-01T10:00:00Z"},
      {"ab", {}, kStatePending, "2024-05-01T10:00:01Z"},
      {"needs-a", {"a"}, kStatePending, "2024-05-01T10:01:00Z"},
      {"needs-ab", {"ab"}, kStatePending, "2024-05-01T10:02:00Z"},
      {"needs-both", {"ab", "a"}, kStateAwaitingApproval, "2024-05-01T10:03:00Z"},
      {"needs-a-running", {"a", "x"}, kStateRunning, "2024-05-01T10:04:00Z"},
      {"needs-x", {"x,a"}, kStatePending, "2024-05-01T10:05:00Z"},
  };
  for (const Seed& s : seeds) {
    Task t = QueueStep(s.id, s.created);
    t.depends_on = s.depends_on;
    t.state = s.state;
    Insert(t);
  }
  InTx([&](QueueTx& q) -> base::Status {
    auto of_a = q.Dependents(Ctx(), "a");
    EXPECT_TRUE(of_a) << of_a.error().Message();
    // The running dependent is included, since Dependents does not look at the state.
    EXPECT_EQ(Ids(*of_a), (std::vector<std::string>{"needs-a", "needs-both", "needs-a-running"}));
    // One shared id is enough to match, so the unknown zz does no harm. Of the three dependents of
    // a, the running one is dropped.
    auto unstarted = q.UnstartedDependents(Ctx(), {"a", "zz"});
    EXPECT_TRUE(unstarted) << unstarted.error().Message();
    EXPECT_EQ(Ids(*unstarted), (std::vector<std::string>{"needs-a", "needs-both"}));
    auto none = q.UnstartedDependents(Ctx(), {});
    EXPECT_TRUE(none && none->empty());
    return base::Ok();
  });
}

TEST_P(QueueTxTest, RemovingADependencyThatIsNotThereStillStampsTheStep) {
  Task t = QueueStep("s");
  // The repeated a shows below that a removal takes out every occurrence, not just the first.
  t.depends_on = {"a", "b", "a"};
  Insert(t);
  InTx([&](QueueTx& q) { return q.RemoveDependency(Ctx(), "s", "zz"); });
  Task after = Get("s");
  EXPECT_EQ(after.depends_on, (std::vector<std::string>{"a", "b", "a"}));
  // The seed's time lies in 2024 and the stamp is the current time, so any stamp is later.
  EXPECT_GT(after.updated_at, t.updated_at);
  InTx([&](QueueTx& q) { return q.RemoveDependency(Ctx(), "s", "a"); });
  EXPECT_EQ(Get("s").depends_on, std::vector<std::string>{"b"});
}

TEST_P(QueueTxTest, RevisingAStartedStepIsRefused) {
  Task started = QueueStep("started");
  // The step is pending and has no worker, so the count of attempts is the only condition that
  // refuses it.
  started.attempts = 1;
  started.params = R"({"v":1})";
  Insert(started);
  Task fresh = QueueStep("fresh");
  Insert(fresh);
  StepContent content;
  content.submitted_params = R"({"v":2})";
  content.ffmpeg_args = std::vector<std::string>{"-crf", "20"};
  content.video_codec = "av1";
  content.min_memory_bytes = 42;
  // Calls InQueueTx directly because InTx would fail the test on the expected error.
  auto st = Tasks().InQueueTx(
      Ctx(), [&](QueueTx& q) { return q.ReviseStep(Ctx(), "started", R"({"v":2})", content); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "revise step started: step has started");
  EXPECT_TRUE(base::Is(st.error(), ErrStepStarted));
  // The refused revision left the stored params alone.
  EXPECT_EQ(Get("started").params, R"({"v":1})");
  InTx([&](QueueTx& q) { return q.ReviseStep(Ctx(), "fresh", R"({"v":2})", content); });
  Task revised = Get("fresh");
  EXPECT_EQ(revised.params, R"({"v":2})");
  // This comes from the content and params from the argument; they are separate columns that are
  // given equal JSON here.
  EXPECT_EQ(revised.submitted_params, R"({"v":2})");
  EXPECT_EQ(revised.ffmpeg_args, content.ffmpeg_args);
  EXPECT_EQ(revised.video_codec, "av1");
  EXPECT_EQ(revised.min_memory_bytes, 42);
}

TEST_P(QueueTxTest, ResettingAStepArchivesItsAttempt) {
  Task failed = QueueStep("f");
  failed.state = kStateFailed;
  failed.attempts = 1;
  failed.pinned_worker_id = "w1";
  failed.depends_on = {"x"};
  Insert(failed);
  Exec(
      "UPDATE tasks SET worker_id = 'w1', progress_json = '{}', error_msg = 'exit 1' WHERE id = "
      "'f'");
  // depends_on stays empty in the spec and replaces the stored {x}. With no content set, the
  // content columns are not rewritten.
  ResetStepSpec spec;
  spec.state = kStatePending;
  spec.params = R"({"retry":true})";
  InTx([&](QueueTx& q) { return q.ResetStep(Ctx(), "f", spec); });
  Task reset = Get("f");
  EXPECT_EQ(reset.state, kStatePending);
  // The attempt that failed was number 1, so the step goes on as number 2.
  EXPECT_EQ(reset.attempts, 2);
  EXPECT_EQ(reset.worker_id, "");
  EXPECT_EQ(reset.pinned_worker_id, "");
  EXPECT_EQ(reset.error_msg, "");
  EXPECT_TRUE(reset.depends_on.empty());
  EXPECT_EQ(reset.params, R"({"retry":true})");
  // The archived row holds the values from before the reset: state, error and worker are cleared
  // or changed in tasks but kept here.
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts WHERE task_id = 'f' AND reason = "
                  "'run_reset' AND attempt = 1 AND state = 'failed' AND error = 'exit 1' AND "
                  "worker_id = 'w1'"),
            1);

  auto gone =
      Tasks().InQueueTx(Ctx(), [&](QueueTx& q) { return q.ResetStep(Ctx(), "gone", spec); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "reset step gone: step is gone");
  // Still the one row of step f: resetting an unknown step archives nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM step_attempts"), 1);
}

SALVERIN_STORE_ENGINES(QueueTxTest);

// On PostgreSQL a transaction that locked a group holds it: another one reading the group for
// change waits for the first to commit and then sees what it wrote.
class QueueTxPgTest : public QueueTxTest {};

// A locks the group and lingers before writing; B then reads the same group and must not get it
// until A has committed.
TEST_P(QueueTxPgTest, LockedGroupsMakeOthersWait) {
  for (const char* id : {"g1", "g2"}) {
    Task t = QueueStep(id);
    t.group_id = "G";
    Insert(t);
  }
  // Lets B begin only once A holds its locks. Without it B might read first and find the group
  // unlocked.
  std::barrier sync(2);
  std::atomic<bool> a_done{false};
  base::Status a_result, b_result;
  std::string b_saw;
  std::thread a([&] {
    a_result = Tasks().InQueueTx(Ctx(), [&](QueueTx& q) -> base::Status {
      auto group = q.StepsInGroup(Ctx(), "kavrin", "G");
      if (!group) return std::unexpected(group.error());
      sync.arrive_and_wait();
      // Give B time to reach the locked rows and wait there.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto set = q.SetState(Ctx(), "g1", {kStatePending}, kStateCancelled, "by a");
      if (!set) return std::unexpected(set.error());
      // Set after A's write but before its commit. If B has the group and finds the flag set, it
      // did not get past the locks while A was still sleeping.
      a_done = true;
      return base::Ok();
    });
  });
  std::thread b([&] {
    sync.arrive_and_wait();
    b_result = Tasks().InQueueTx(Ctx(), [&](QueueTx& q) -> base::Status {
      auto group = q.StepsInGroup(Ctx(), "kavrin", "G");
      if (!group) return std::unexpected(group.error());
      EXPECT_TRUE(a_done.load());
      // Both steps have the same creation time, so the id decides and the front one is g1, the
      // step A cancelled.
      b_saw = group->empty() ? "" : group->front().state;
      return base::Ok();
    });
  });
  // The results and b_saw are plain variables written by the threads, so they may be read only
  // after both joins.
  a.join();
  b.join();
  ASSERT_TRUE(a_result) << a_result.error().Message();
  ASSERT_TRUE(b_result) << b_result.error().Message();
  EXPECT_EQ(b_saw, kStateCancelled);
}

// Instantiated for PostgreSQL alone, since the test depends on its row locks holding up a second
// transaction.
INSTANTIATE_TEST_SUITE_P(Engines, QueueTxPgTest, ::testing::Values(kdb::Engine::kPostgres),
                         [](const auto& info) { return kdb::EngineName(info.param); });

}  // namespace
}  // namespace salverin::api::store

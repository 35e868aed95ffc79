// The upkeep over the coordinator's real queue and task service: lease-exhausted steps go
// through the queue's stop handling, and stranded runs are reset or failed by the queue's group
// operations.
#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::upkeep {
namespace real_queue {

using store::Task;

// Dereferences the parse result unchecked, so it is only for literals known to be well formed.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

// The fixed time of each pass. Worker W was last seen five minutes before it and "live" ten
// seconds before it, so the upkeep takes W for gone and "live" for present.
const base::Time kNow = At("2024-05-01T12:00:00Z");

// Records each restore that is asked for as "run after node" and enqueues nothing, so a test can
// see at which step a run was given up. The run state is still synced by the real service.
class NoRestore : public RunHooks {
 public:
  explicit NoRestore(tasks::TaskService& svc) : svc_(svc) {}
  base::Status EnqueueRestore(const base::Context&, std::string_view run_id,
                              const Task& after) override {
    restores.push_back(std::string(run_id) + " after " + after.node_id);
    return base::Ok();
  }
  base::Status SyncRunState(const base::Context& ctx, std::string_view run_id) override {
    return svc_.SyncRunState(ctx, run_id);
  }
  std::vector<std::string> restores;

 private:
  tasks::TaskService& svc_;
};

// Wires the upkeep as a chain: the task service owns the queue, the group operations wrap that
// queue, and both the upkeep and the run recovery work through them. Each object refers to ones
// built before it, so the order in SetUp matters.
class QueueGroupsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc_ = std::make_unique<tasks::TaskService>("/media", tasks::TestRepos(S()));
    groups_ = std::make_unique<QueueGroups>(svc_->Queue());
    hooks_ = std::make_unique<NoRestore>(*svc_);
    upkeep_ = std::make_unique<Queue>(*S().tasks, *groups_);
    recovery_ = std::make_unique<RunRecovery>(*S().tasks, *S().runs, *groups_, *hooks_);
    // Sends stranded groups of the rules source to the run recovery. Without a follower the upkeep
    // would only unpin them, and no run would be restarted.
    upkeep_->FollowGroups(store::kRulesSource, recovery_.get());
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled) VALUES "
        "('W', '2024-05-01T11:55:00Z', '2024-05-01T10:00:00Z', 1), "
        "('live', '2024-05-01T11:59:50Z', '2024-05-01T10:00:00Z', 1)");
  }

  void Exec(const std::string& sql, kavrin::db::Args args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  void Insert(Task t, int order) {
    // Gives each step its own creation time, one second apart in the order of insertion.
    t.created_at = t.updated_at = At("2024-05-01T10:00:00Z") + std::chrono::seconds(order);
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  Task Get(const std::string& id) {
    auto t = S().tasks->GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Task{};
  }

  // Builds a run caught in the middle: localize succeeded, transcode running on W, verify waiting
  // for transcode. All three start with the same number of attempts.
  void SeedRun(const std::string& run, int64_t attempts) {
    MakeRun(run);
    int n = 0;
    std::string prev;
    for (const char* node : {"localize", "transcode", "verify"}) {
      Task t;
      t.id = run + "-" + node;
      t.run_id = run;
      t.node_id = node;
      t.OwnByRules();
      t.state = std::string(node) == "localize"    ? store::kStateSucceeded
                : std::string(node) == "transcode" ? store::kStateRunning
                                                   : store::kStatePending;
      t.attempts = attempts;
      if (!prev.empty() && t.state == store::kStatePending) t.depends_on = {prev};
      prev = t.id;
      ASSERT_NO_FATAL_FAILURE(Insert(t, n++));
    }
    // The lease still has three minutes left at kNow. What strands the run is therefore the
    // silence of W and not an expired lease, and the recorded reason has to say so.
    Exec("UPDATE tasks SET worker_id = 'W', lease_until = '2024-05-01T12:03:00Z' WHERE id = $1",
         {run + "-transcode"});
  }

  std::unique_ptr<tasks::TaskService> svc_;
  std::unique_ptr<QueueGroups> groups_;
  std::unique_ptr<NoRestore> hooks_;
  std::unique_ptr<Queue> upkeep_;
  std::unique_ptr<RunRecovery> recovery_;
};

TEST_P(QueueGroupsTest, ALeaseExhaustedStepStopsItsDependents) {
  // s held by a live worker has used its last lease; a runs after it, b only waits for it.
  Task s;
  s.id = "s";
  s.source = "kavrin";
  s.external_id = "s";
  s.state = store::kStateRunning;
  s.attempts = 2;
  s.max_lease_retries = 2;
  s.requeue_on_lease_loss = true;
  Task after;
  after.id = "a";
  after.source = "kavrin";
  after.external_id = "a";
  after.state = store::kStatePending;
  // Listed in both fields, the failed step takes this one down with it. The step b below uses
  // waits_for in place of after and must survive.
  after.depends_on = {"s"};
  after.after = std::vector<std::string>{"s"};
  Task waits;
  waits.id = "b";
  waits.source = "kavrin";
  waits.external_id = "b";
  waits.state = store::kStatePending;
  waits.depends_on = {"s"};
  waits.waits_for = std::vector<std::string>{"s"};
  ASSERT_NO_FATAL_FAILURE(Insert(s, 0));
  ASSERT_NO_FATAL_FAILURE(Insert(after, 1));
  ASSERT_NO_FATAL_FAILURE(Insert(waits, 2));
  // The reverse of the seeded run: the lease ended two minutes before kNow while its holder is
  // still reporting.
  Exec("UPDATE tasks SET worker_id = 'live', lease_until = '2024-05-01T11:58:00Z' WHERE id = 's'");
  auto watch = svc_->SubscribeTask("s");

  ASSERT_TRUE(upkeep_->Maintain(Ctx(), kNow));

  EXPECT_EQ(Get("s").state, "failed");
  Task a = Get("a");
  EXPECT_EQ(a.state, "cancelled");
  EXPECT_EQ(a.error_msg, "upstream step s failed");
  Task b = Get("b");
  EXPECT_EQ(b.state, "pending");
  // The failed step is taken out of the dependencies, so b is free to run and does not wait for
  // something that will never succeed.
  EXPECT_TRUE(b.depends_on.empty());
  auto ev = watch->TryRecv();
  // Fatal, since the event is read through the optional below.
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, events::kJobFailed);
  EXPECT_EQ(ev->state, "failed");
  EXPECT_EQ(ev->error, store::kLeaseExhausted);

  // A second pass finds nothing more to stop.
  ASSERT_TRUE(upkeep_->Maintain(Ctx(), kNow));
  EXPECT_EQ(Get("b").state, "pending");
}

TEST_P(QueueGroupsTest, AStrandedRunRestartsThenFails) {
  SeedRun("R", 1);
  ASSERT_TRUE(upkeep_->Maintain(Ctx(), kNow));
  auto events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().reason, "worker W disappeared");
  // The restart covers the whole chain: localize had succeeded and still goes back to pending.
  // Attempts rise from 1 to 2, and no step is left with a worker.
  for (const char* node : {"localize", "transcode", "verify"}) {
    Task t = Get(std::string("R-") + node);
    EXPECT_EQ(t.state, "pending") << node;
    EXPECT_EQ(t.attempts, 2) << node;
    EXPECT_EQ(t.worker_id, "") << node;
  }

  // Held again by the gone worker after its third attempt: the run fails.
  Exec("UPDATE tasks SET attempts = 3 WHERE run_id = 'R'");
  // Localize is the step whose attempts are compared with the restart limit. At 3 the limit is
  // reached, so this pass has to fail the run.
  Exec(
      "UPDATE tasks SET state = 'running', worker_id = 'W', lease_until = "
      "'2024-05-01T12:03:00Z' WHERE id = 'R-localize'");
  ASSERT_TRUE(upkeep_->Maintain(Ctx(), kNow));
  Task loc = Get("R-localize");
  EXPECT_EQ(loc.state, "failed");
  EXPECT_EQ(loc.error_msg, "worker W disappeared; run restarted 3 times");
  EXPECT_EQ(Get("R-verify").state, "cancelled");
  // Localize is the first unfinished stage, so it is the one that fails and the one the restore is
  // asked for.
  EXPECT_EQ(hooks_->restores, (std::vector<std::string>{"R after localize"}));
  auto run = S().runs->GetByID(Ctx(), "R");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, "failed");
  events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events);
  // Still the one event of the restart: failing a run records no recovery event.
  EXPECT_EQ(events->size(), 1u);
}

SALVERIN_STORE_ENGINES(QueueGroupsTest);

}  // namespace real_queue
}  // namespace salverin::api::upkeep

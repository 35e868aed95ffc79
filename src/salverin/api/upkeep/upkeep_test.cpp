#include "salverin/api/upkeep/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::upkeep {
namespace {

using store::Task;

base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

const base::Time kNow = At("2024-05-01T12:00:00Z");

// The queue's group operations, done with plain statements on the real tables until the queue's
// own land; the calls are recorded.
class FakeGroups : public GroupQueue {
 public:
  explicit FakeGroups(kavrin::db::Pool& pool) : pool_(pool) {}

  base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                  std::string_view) override {
    auto r = pool_.Exec(ctx, "UPDATE tasks SET worker_id = NULL, lease_until = NULL WHERE id = $1",
                        {std::string(id)});
    if (!r) return std::unexpected(r.error());
    acked.emplace_back(id);
    return true;
  }
  base::Status UnpinGroup(const base::Context&, std::string_view source,
                          std::string_view group) override {
    unpinned.push_back(std::string(source) + "/" + std::string(group));
    return base::Ok();
  }
  base::Status ResetGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                          const std::vector<std::string>& ids, bool) override {
    for (const auto& id : ids) {
      auto r = pool_.Exec(ctx,
                          "UPDATE tasks SET state = 'pending', attempts = attempts + 1, worker_id "
                          "= NULL, lease_until = NULL WHERE source = $1 AND group_id = $2 AND "
                          "external_id = $3",
                          {std::string(source), std::string(group), id});
      if (!r) return std::unexpected(r.error());
    }
    return base::Ok();
  }
  base::Status FailGroup(const base::Context& ctx, std::string_view source, std::string_view,
                         std::string_view external_id, std::string_view message) override {
    failed.emplace_back(message);
    auto r = pool_.Exec(
        ctx,
        "UPDATE tasks SET state = 'failed', error_msg = $3 WHERE source = $1 AND external_id = $2",
        {std::string(source), std::string(external_id), std::string(message)});
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }
  base::Status StopFailed(const base::Context&, const std::vector<std::string>& ids) override {
    stopped.insert(stopped.end(), ids.begin(), ids.end());
    return base::Ok();
  }

  std::vector<std::string> acked, unpinned, failed, stopped;

 private:
  kavrin::db::Pool& pool_;
};

class FakeHooks : public RunHooks {
 public:
  base::Status EnqueueRestore(const base::Context&, std::string_view run_id,
                              const Task& after) override {
    restores.push_back(std::string(run_id) + " after " + after.node_id);
    return base::Ok();
  }
  base::Status SyncRunState(const base::Context&, std::string_view run_id) override {
    synced.emplace_back(run_id);
    return base::Ok();
  }
  std::vector<std::string> restores, synced;
};

class UpkeepTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    groups_ = std::make_unique<FakeGroups>(Pool());
    queue_ = std::make_unique<Queue>(*S().tasks, *groups_);
    recovery_ = std::make_unique<RunRecovery>(*S().tasks, *S().runs, *groups_, hooks_);
    queue_->FollowGroups(store::kRulesSource, recovery_.get());
    // W was last seen five minutes ago; live a moment ago.
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled) VALUES "
        "('W', '2024-05-01T11:55:00Z', '2024-05-01T10:00:00Z', 1), "
        "('live', '2024-05-01T11:59:50Z', '2024-05-01T10:00:00Z', 1)");
  }

  void Exec(const std::string& sql, kavrin::db::Args args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // A transcode run whose stages are at the given states; the held ones are held by W.
  void SeedRun(const std::string& run, std::vector<std::pair<std::string, std::string>> stages,
               int64_t attempts) {
    MakeRun(run);
    int n = 0;
    for (const auto& [node, state] : stages) {
      Task t;
      t.id = run + "-" + node;
      t.run_id = run;
      t.node_id = node;
      t.state = state;
      t.attempts = attempts;
      t.OwnByRules();
      t.created_at = t.updated_at = At("2024-05-01T10:00:00Z") + std::chrono::seconds(n++);
      auto st = S().tasks->Insert(Ctx(), t);
      ASSERT_TRUE(st) << st.error().Message();
      if (state == store::kStateRunning) {
        Exec("UPDATE tasks SET worker_id = 'W', lease_until = '2024-05-01T12:03:00Z' WHERE id = $1",
             {t.id});
      }
    }
  }

  Task Get(const std::string& id) {
    auto t = S().tasks->GetByID(Ctx(), id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Task{};
  }

  std::unique_ptr<FakeGroups> groups_;
  std::unique_ptr<Queue> queue_;
  FakeHooks hooks_;
  std::unique_ptr<RunRecovery> recovery_;
};

TEST_P(UpkeepTest, ARunOnAGoneWorkerRestarts) {
  SeedRun("R", {{"localize", "succeeded"}, {"transcode", "running"}, {"verify", "pending"}}, 1);
  ASSERT_TRUE(queue_->Maintain(Ctx(), kNow));

  auto events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().reason, "worker W disappeared");
  EXPECT_EQ(events->front().worker_id, "W");
  EXPECT_EQ(events->front().attempt, 2);
  for (const char* node : {"localize", "transcode", "verify"}) {
    Task t = Get(std::string("R-") + node);
    EXPECT_EQ(t.state, "pending") << node;
    EXPECT_EQ(t.attempts, 2) << node;
  }
  auto run = S().runs->GetByID(Ctx(), "R");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->state, "pending");
}

TEST_P(UpkeepTest, TheThirdRecoveryFailsTheRun) {
  SeedRun("R", {{"localize", "succeeded"}, {"transcode", "running"}, {"verify", "pending"}}, 3);
  ASSERT_TRUE(queue_->Maintain(Ctx(), kNow));
  EXPECT_EQ(groups_->failed,
            (std::vector<std::string>{"worker W disappeared; run restarted 3 times"}));
  EXPECT_EQ(Get("R-transcode").state, "failed");
  EXPECT_EQ(hooks_.restores, (std::vector<std::string>{"R after transcode"}));
  EXPECT_EQ(hooks_.synced, (std::vector<std::string>{"R"}));
  auto events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

TEST_P(UpkeepTest, APlacedRunIsOnlyUnpinned) {
  SeedRun("R", {{"localize", "succeeded"}, {"place", "succeeded"}, {"finalize", "running"}}, 1);
  ASSERT_TRUE(queue_->Maintain(Ctx(), kNow));
  EXPECT_EQ(groups_->unpinned, (std::vector<std::string>{"rules/R"}));
  EXPECT_EQ(Get("R-finalize").state, "running");
  EXPECT_EQ(hooks_.synced, (std::vector<std::string>{"R"}));
}

TEST_P(UpkeepTest, ClientGroupsAreUnpinnedAndExhaustedLeasesStopped) {
  // A pinned client step on the gone worker, and a client step whose every lease expired.
  Task pinned;
  pinned.id = "pinned";
  pinned.source = "kavrin";
  pinned.external_id = "p";
  pinned.group_id = "g";
  pinned.state = store::kStatePending;
  pinned.pinned_worker_id = "W";
  Task spent;
  spent.id = "spent";
  spent.source = "kavrin";
  spent.external_id = "s";
  spent.state = store::kStateRunning;
  spent.attempts = 2;
  spent.max_lease_retries = 2;
  spent.requeue_on_lease_loss = true;
  for (Task* t : {&pinned, &spent}) {
    t->created_at = t->updated_at = At("2024-05-01T10:00:00Z");
    auto st = S().tasks->Insert(Ctx(), *t);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Exec(
      "UPDATE tasks SET worker_id = 'live', lease_until = '2024-05-01T11:58:00Z' WHERE id = "
      "'spent'");
  ASSERT_TRUE(queue_->Maintain(Ctx(), kNow));
  EXPECT_EQ(groups_->unpinned, (std::vector<std::string>{"kavrin/g"}));
  EXPECT_EQ(groups_->stopped, (std::vector<std::string>{"spent"}));
  EXPECT_EQ(Get("spent").state, "failed");
}

TEST_P(UpkeepTest, ACancelledStepIsReleasedNotHandedOn) {
  Task t;
  t.id = "gone";
  t.source = "kavrin";
  t.external_id = "c";
  t.group_id = "g";
  t.state = store::kStateCancelled;
  t.created_at = t.updated_at = At("2024-05-01T10:00:00Z");
  auto st = S().tasks->Insert(Ctx(), t);
  ASSERT_TRUE(st) << st.error().Message();
  Exec(
      "UPDATE tasks SET worker_id = 'live', lease_until = '2024-05-01T11:58:00Z' WHERE id = "
      "'gone'");
  ASSERT_TRUE(queue_->Maintain(Ctx(), kNow));
  EXPECT_EQ(groups_->acked, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(groups_->unpinned.empty());
  EXPECT_EQ(Get("gone").worker_id, "");
}

TEST_P(UpkeepTest, APassRunsEveryStepInOrder) {
  std::string lines;
  base::log::SetSink([&](std::string_view line) { lines += line; });
  Pause pause;
  Maintenance m(*queue_, pause);
  std::vector<std::string> order;
  m.OnMaintain([&](const base::Context&, base::Time) { order.push_back("maintainer"); });
  m.AddStep("maintenance: enqueue retention purges", [&](const base::Context&, base::Time) {
    order.push_back("purges");
    return base::Status(base::Errorf("purges went wrong"));
  });
  m.AddStep("maintenance: enqueue trash purges", [&](const base::Context&, base::Time) {
    order.push_back("trash");
    return base::Ok();
  });
  m.Maintain(Ctx(), kNow);
  base::log::SetSink({});
  EXPECT_EQ(order, (std::vector<std::string>{"maintainer", "purges", "trash"}));
  EXPECT_NE(lines.find("maintenance: enqueue retention purges"), std::string::npos) << lines;
  EXPECT_NE(lines.find("purges went wrong"), std::string::npos) << lines;
}

TEST_P(UpkeepTest, APausedTickChangesNothing) {
  SeedRun("R", {{"localize", "succeeded"}, {"transcode", "running"}}, 1);
  Pause pause;
  pause.Set(true);
  Maintenance m(*queue_, pause);
  int passes = 0;
  m.OnMaintain([&](const base::Context&, base::Time) { ++passes; });
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&m, ctx = ctx] { m.RunMaintenance(ctx, std::chrono::milliseconds(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  loop.join();
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(Get("R-transcode").state, "running");
  auto events = S().runs->ListRecoveryEvents(Ctx(), "R");
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

// A pass asked for runs at once, on the loop's own thread, long before the next tick.
TEST_P(UpkeepTest, AWakeRunsAPassBeforeTheTick) {
  Pause pause;
  Maintenance m(*queue_, pause);
  std::atomic<int> passes{0};
  m.OnMaintain([&](const base::Context&, base::Time) { ++passes; });
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&m, ctx = ctx] { m.RunMaintenance(ctx, std::chrono::hours(1)); });
  m.Wake();
  for (int i = 0; i < 400 && passes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 1);
}

TEST(LapsedLeaseTest, OnlyWhenEveryStepWasHeld) {
  Task a, b;
  a.state = store::kStateRunning;
  a.lease_until = kNow + std::chrono::minutes(1);
  b.state = store::kStateAssigned;
  b.node_id = "transcode";
  b.lease_until = kNow - std::chrono::minutes(1);
  EXPECT_EQ(LapsedLease({a, b}, kNow)->node_id, "transcode");
  Task waiting;
  waiting.state = store::kStatePending;
  EXPECT_EQ(LapsedLease({a, b, waiting}, kNow), nullptr);
  EXPECT_EQ(LapsedLease({a}, kNow), nullptr);
}

SALVERIN_STORE_ENGINES(UpkeepTest);

}  // namespace
}  // namespace salverin::api::upkeep

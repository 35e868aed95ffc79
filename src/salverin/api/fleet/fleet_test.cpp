/*
 * Drives the feed over a real store, with its sources wrapped so that a test can count reads, see
 * which start time each changed-runs read was given and make that read fail. The polling tests
 * call Poll by hand and pass each answer into the next call, so no loop runs and the clock moves
 * only when a test moves now_. The relay test builds a second feed with its own brokers and runs
 * the real loop on a thread.
 */
#include "salverin/api/fleet/fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "salverin/api/fleet/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/workers/testing.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::fleet {
namespace {

using namespace std::chrono_literals;

// The feed over a real store, with every read counted and the changed-runs read able to fail.
class FleetFeedTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ =
        std::make_shared<workers::WorkerService>(workers::TestRepos(S()), workers::Options{});
    // Only the worker list, the run reads and the counts are carried over to `counted`. The client
    // list, the scan operations and both brokers stay empty there, which is why a snapshot from
    // feed_ holds three events.
    Sources real = StoreSources(fleet::TestRepos(S()), registry_);
    Sources counted;
    counted.workers = [this, real](const base::Context& c) {
      ++reads_;
      return real.workers(c);
    };
    counted.changed_runs = [this, real](const base::Context& c, base::Time since) {
      ++reads_;
      // Recorded before the failure is decided, so a failed read leaves its start time here too.
      // The window test relies on finding two entries after one failed and one good poll.
      asked_since_.push_back(since);
      if (fail_changed_) return base::Result<std::vector<store::Run>>(base::Errorf("db down"));
      return real.changed_runs(c, since);
    };
    counted.live_runs = real.live_runs;
    counted.counts = [this, real](const base::Context& c, base::Time now, base::Time since) {
      ++reads_;
      return real.counts(c, now, since);
    };
    // The clock reads now_ at every call, so a test can advance time after the feed is built.
    feed_ = std::make_unique<FleetFeed>(counted, nullptr, [this] { return now_; });
  }

  // Every event queued for the subscriber, by type.
  std::vector<std::string> Drain(const Subscription& q) {
    std::vector<std::string> out;
    while (auto e = q->TryRecv()) out.push_back(e->type);
    return out;
  }

  // The host is pasted into the JSON unescaped, so it must hold no quote or backslash. A second
  // heartbeat with the same id and another host changes the worker list without adding a worker.
  void Heartbeat(const std::string& id, const std::string& host) {
    auto hb = workers::DecodeHeartbeat(R"({"hostname":")" + host + R"("})");
    ASSERT_TRUE(hb);
    ASSERT_TRUE(registry_->ProcessHeartbeat(Ctx(), id, *hb));
  }

  std::shared_ptr<workers::WorkerService> registry_;
  std::unique_ptr<FleetFeed> feed_;
  std::atomic<int> reads_{0};
  std::vector<base::Time> asked_since_;
  bool fail_changed_ = false;
  // The fraction makes rounding visible: a poll at 12:00:00.700 answers 12:00:00, which differs
  // from the clock.
  base::Time now_ = *base::ParseRFC3339("2026-03-10T12:00:00.700Z");
};

TEST_P(FleetFeedTest, ReadsNothingWithoutSubscribers) {
  base::Time since = now_ - 2s;
  // The window moves on even though nothing is read: it starts at 11:59:58.700 and ends at
  // 12:00:00.
  for (int i = 0; i < 10; ++i) since = feed_->Poll(Ctx(), since);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(since, *base::ParseRFC3339("2026-03-10T12:00:00Z")) << "whole seconds";
}

TEST_P(FleetFeedTest, PublishesWorkersAndCountsOnlyWhenTheyChange) {
  Heartbeat("w1", "a");
  auto q = feed_->Subscribe();
  base::Time since = feed_->Poll(Ctx(), now_ - 2s);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{kWorkersUpdated, kCountsUpdated}));
  since = feed_->Poll(Ctx(), since);
  EXPECT_EQ(Drain(q), std::vector<std::string>{}) << "identical polls publish once";
  // Same worker, new host: the worker list differs but the counts do not, so one event is
  // expected.
  Heartbeat("w1", "b");
  since = feed_->Poll(Ctx(), since);
  EXPECT_EQ(Drain(q), std::vector<std::string>{kWorkersUpdated});

  // A poll without subscribers forgets what was sent: the next subscriber hears it all again.
  feed_->Unsubscribe(q);
  since = feed_->Poll(Ctx(), since);
  auto again = feed_->Subscribe();
  feed_->Poll(Ctx(), since);
  EXPECT_EQ(Drain(again), (std::vector<std::string>{kWorkersUpdated, kCountsUpdated}));
  feed_->Unsubscribe(again);
}

TEST_P(FleetFeedTest, AFailedRunQueryKeepsItsWindow) {
  auto q = feed_->Subscribe();
  const base::Time start = now_ - 10s;
  fail_changed_ = true;
  base::Time since = feed_->Poll(Ctx(), start);
  // The failed poll hands back its own start, 11:59:50.700, untouched and not cut to whole
  // seconds.
  EXPECT_EQ(since, start);
  fail_changed_ = false;
  now_ += 2s;
  since = feed_->Poll(Ctx(), since);
  ASSERT_EQ(asked_since_.size(), 2u);
  EXPECT_EQ(asked_since_[1], start) << "the next poll covers the gap";
  EXPECT_EQ(since, *base::ParseRFC3339("2026-03-10T12:00:02Z"));
  feed_->Unsubscribe(q);
}

TEST_P(FleetFeedTest, SnapshotOfAnEmptyFarm) {
  auto events = feed_->Snapshot(Ctx());
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 3u) << "no client source, no scan operations";
  EXPECT_EQ(nlohmann::ordered_json((*events)[0]).dump(), R"({"type":"WORKERS_UPDATED"})");
  EXPECT_EQ(nlohmann::ordered_json((*events)[1]).dump(), R"({"type":"RUNS_UPDATED"})");
  EXPECT_EQ(nlohmann::ordered_json((*events)[2]).dump(),
            R"({"type":"COUNTS_UPDATED","counts":{"running":0,"stalled":0,"awaiting_review":0,)"
            R"("waiting":0,"failed":0}})");
}

// Scan-operation and client changes go out at once, also while the pause switch is on.
TEST_P(FleetFeedTest, RelaysChangesAsTheyHappen) {
  auto ops = std::make_shared<ScanOpBroker>();
  auto client_changes = std::make_shared<clients::FleetBroker>();
  // Takes the store's sources directly, because the fixture's wrapped ones have no brokers to
  // relay from.
  Sources src = StoreSources(fleet::TestRepos(S()), registry_);
  src.scan_op_events = ops;
  src.client_events = client_changes;
  auto pause = std::make_shared<upkeep::Pause>();
  // With the switch on the loop does not poll, so what arrives on the queue comes from the relays.
  pause->Set(true);
  FleetFeed feed(src, pause);
  auto q = feed.Subscribe();
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&feed, ctx = ctx] { feed.Run(ctx, 10ms); });
  // The relays subscribe when the loop starts; publish until the first arrives.
  std::optional<FleetEvent> got;
  base::Time give_up = base::Now() + 30s;
  while (!got && base::Now() < give_up) {
    ops->Publish(
        events::kAllTopic,
        {"TASK_CREATED", std::make_shared<const nlohmann::json>(nlohmann::json{{"id", "op1"}})});
    // A change published before the relay has subscribed reaches nobody, so each turn waits at
    // most 50 ms and then publishes again, for up to 30 seconds in all.
    got = q->RecvUntil(Ctx(), base::Now() + 50ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(nlohmann::ordered_json(*got).dump(),
            R"({"type":"SCAN_OP_UPDATED","scan_op":{"id":"op1"},"change":"TASK_CREATED"})");
  client_changes->Publish(events::kAllTopic, {"CLIENTS_UPDATED", {store::Client{.name = "c"}}});
  for (auto e = q->RecvUntil(Ctx(), base::Now() + 30s); e;
       e = q->RecvUntil(Ctx(), base::Now() + 30s)) {
    // The loop above may have published several scan-operation changes before the first was
    // received. Those still queued are skipped here.
    if (e->type != kClientsUpdated) continue;
    ASSERT_EQ(e->clients.size(), 1u);
    EXPECT_EQ(e->clients[0].name, "c");
    break;
  }
  // Must come before the join, since Run returns only once its context ends.
  cancel();
  loop.join();
  feed.Unsubscribe(q);
}

SALVERIN_STORE_ENGINES(FleetFeedTest);

}  // namespace
}  // namespace salverin::api::fleet

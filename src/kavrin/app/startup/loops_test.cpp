/*
 * Runs each loop on its own thread and steers it through channels, atomics and a cancellable
 * context. Every test cancels the context before joining, because the loops return only when it
 * ends.
 */
#include "kavrin/app/startup/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavrin::startup {
namespace {

TEST(Kicks, BurstDuringAPassGivesOneMorePass) {
  std::atomic<int> jobs{0};
  Kicks k([&] { jobs++; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> passes{0};
  // entered reports that the first pass has begun; release holds it there, so the burst surely
  // falls within a pass.
  base::Chan<bool> entered(1), release(1);
  std::thread loop([&, ctx = ctx] {
    WakeLoop(ctx, k.Match(), [&](const base::Context& c) {
      if (passes++ == 0) {
        entered.TrySend(true);
        release.Recv(c);
      }
    });
  });
  k.Kick();
  ASSERT_TRUE(entered.Recv(base::Context::Background()));
  for (int i = 0; i < 10; ++i) k.Kick();  // never blocks
  // Nothing reads the probe channel here, so eleven kicks still leave one wake in its single slot.
  EXPECT_EQ(k.Probe().Size(), 1u);
  release.TrySend(true);
  while (passes < 2) std::this_thread::yield();
  // Leaves time for a wrong third pass to show before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes, 2);
  // Job kicks aren't merged: one before the pass and ten during it make 11.
  EXPECT_EQ(jobs, 11);
  cancel();
  loop.join();
}

TEST(WorkerKickLoop, KicksOnlyWhileAWorkerIsThere) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> connected{false};
  std::atomic<int> kicks{0};
  std::thread loop([&, ctx = ctx] {
    WorkerKickLoop(
        ctx,
        [&](const base::Context& c) {
          while (!connected && !c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return !c.Done();
        },
        [&] { kicks++; }, std::chrono::milliseconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Three times the 20 ms interval has gone by with no worker, so the wait, not the sleep, holds
  // the kicks back.
  EXPECT_EQ(kicks, 0);
  connected = true;
  while (kicks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  loop.join();
}

TEST(WorkerKickLoop, EndsDuringItsSleepWhenTheRunEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Chan<bool> kicked(1);
  std::thread loop([&, ctx = ctx] {
    WorkerKickLoop(
        ctx, [](const base::Context& c) { return !c.Done(); }, [&] { kicked.TrySend(true); },
        std::chrono::hours(1));
  });
  // The first kick has happened, so the loop is at or about to enter its one-hour sleep when the
  // context is cancelled.
  ASSERT_TRUE(kicked.Recv(base::Context::Background()));
  cancel();
  loop.join();  // returns at once, not an hour later
}

}  // namespace
}  // namespace kavrin::startup

#include "salverin/worker/runtime/runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace salverin::worker::runtime {
namespace {

TEST(RuntimeTest, StartsDisabled) {
  Config c;
  EXPECT_FALSE(c.Enabled());
  EXPECT_EQ(c.Concurrency(), 2);
  EXPECT_EQ(c.Slots(), (SlotCounts{0, 0}));
  EXPECT_TRUE(c.MediaRoots().empty());
  EXPECT_TRUE(c.OutputRoots().empty());
  EXPECT_EQ(c.Target(), Target{});
  EXPECT_FALSE(c.AbortCh()->Closed());
  EXPECT_EQ(c.ServerClaimed().load(), 0);
  EXPECT_FALSE(c.TargetChanged().TryRecv().has_value());
}

TEST(RuntimeTest, AbortClosesTheSignalOfStepsStartedBefore) {
  Config c;
  SignalPtr first = c.AbortCh();
  c.Apply(true, 3, true, "", "", "");
  EXPECT_TRUE(first->Closed());
  SignalPtr second = c.AbortCh();  // a step started between the two replies
  EXPECT_FALSE(second->Closed());
  c.Apply(true, 3, false, "", "", "");
  EXPECT_FALSE(second->Closed());
  c.Apply(true, 3, true, "", "", "");
  EXPECT_TRUE(second->Closed());
  EXPECT_FALSE(c.AbortCh()->Closed());
  EXPECT_TRUE(c.Enabled());
  EXPECT_EQ(c.Concurrency(), 3);
}

TEST(RuntimeTest, TargetChanges) {
  Config c;
  c.Apply(true, 2, false, "1.2.0", "https://r/1.2.0", "aa");
  EXPECT_TRUE(c.TargetChanged().TryRecv().has_value());
  // The same version again posts nothing, so a failed update is not restarted.
  c.SetLocalUpdateState("failed", "digest mismatch");
  c.Apply(true, 2, false, "1.2.0", "https://r/1.2.0", "aa");
  EXPECT_FALSE(c.TargetChanged().TryRecv().has_value());
  EXPECT_EQ(c.LocalUpdateState(), (UpdateState{"failed", "digest mismatch"}));

  // Two changes before the updater wakes leave one post; the updater reads the latest target.
  c.Apply(true, 2, false, "1.3.0", "https://r/1.3.0", "bb");
  c.Apply(true, 2, false, "1.4.0", "https://r/1.4.0", "cc");
  EXPECT_TRUE(c.TargetChanged().TryRecv().has_value());
  EXPECT_FALSE(c.TargetChanged().TryRecv().has_value());
  EXPECT_EQ(c.Target(), (Target{"1.4.0", "https://r/1.4.0", "cc"}));

  // A withdrawn target clears the local update state and posts nothing.
  c.Apply(true, 2, false, "", "", "");
  EXPECT_EQ(c.LocalUpdateState(), UpdateState{});
  EXPECT_FALSE(c.TargetChanged().TryRecv().has_value());
}

// Only an enabling wakes the claim loop: a reply that keeps the worker as it was posts
// nothing, and a disabling neither.
TEST(RuntimeTest, EnablingPostsOnce) {
  Config c;
  struct {
    bool enabled;
    bool posts;
  } replies[] = {{false, false}, {true, true}, {true, false}, {false, false}, {true, true}};
  for (const auto& r : replies) {
    c.Apply(r.enabled, 2, false, "", "", "");
    EXPECT_EQ(c.EnabledChanged().TryRecv().has_value(), r.posts) << r.enabled;
    EXPECT_EQ(c.Enabled(), r.enabled);
  }
}

TEST(RuntimeTest, SignalWaitEndsWithItsContext) {
  Signal s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&] { EXPECT_FALSE(s.Wait(ctx)); });
  cancel();
  t.join();
  s.Close();
  EXPECT_TRUE(s.Wait(base::Context::Background()));
}

// Run under ThreadSanitizer in CI's sanitizer build: writers, readers and abort waiters at once.
TEST(RuntimeTest, ConcurrentApplyReadsAndAbortWaits) {
  Config c;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::jthread> threads;
  std::atomic<int> aborted{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      while (!ctx.Done()) {
        if (c.AbortCh()->Wait(ctx)) aborted++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000 && !ctx.Done(); i++) {
      (void)c.Enabled();
      (void)c.Slots();
      (void)c.MediaRoots();
      (void)c.Target();
      (void)c.LocalUpdateState();
      c.ActiveJobs().fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      c.SetMediaRoots({"/media/" + std::to_string(i)});
      c.SetSlots(i, i);
    }
  });
  for (int i = 0; i < 200; i++) {
    c.Apply(i % 2 == 0, i, true, "v" + std::to_string(i % 3), "", "");
    (void)c.TargetChanged().TryRecv();
  }
  // On a busy machine the waiters may start only after those aborts: abort until one saw it.
  for (int i = 0; i < 20000 && aborted.load() == 0; i++) {
    c.Apply(true, 1, true, "v0", "", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  threads.clear();
  EXPECT_GT(aborted.load(), 0);
  EXPECT_TRUE(c.AbortCh() != nullptr);
}

}  // namespace
}  // namespace salverin::worker::runtime

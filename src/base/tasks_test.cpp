#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

namespace base {
namespace {

TEST(Tasks, WaitJoinsTasksStartedWhileItWaits) {
  Tasks tasks;
  std::atomic<int> ran{0};
  Chan<bool> release(1);
  tasks.Go([&] {
    release.Recv(Context::Background());
    tasks.Go([&] { ++ran; });
    ++ran;
  });
  release.TrySend(true);
  tasks.Wait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(tasks.Size(), 0u);
}

TEST(Tasks, FinishedTasksGoAsNewOnesStart) {
  Tasks tasks;
  auto run_one = [&tasks] {
    auto finished = std::make_shared<Chan<bool>>(1);
    tasks.Go([finished] { finished->TrySend(true); });
    finished->Recv(Context::Background());
  };
  for (int i = 0; i < 50; ++i) run_one();
  // A task counts as done a moment after it signals, so under load a few may still count; once
  // they have ended, the next start joins all of them: only the task just ended and the new one
  // remain.
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run_one();
    reaped = tasks.Size() <= 2;
  }
  EXPECT_TRUE(reaped) << tasks.Size() << " tasks still counted";
}

TEST(Tasks, TheOwnerGoingAwayStopsAndJoinsItsTasks) {
  std::atomic<bool> ended{false};
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    Tasks tasks;
    tasks.Go([&, ctx = ctx] {
      ctx.Wait();
      ended = true;
    });
    cancel();
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace base

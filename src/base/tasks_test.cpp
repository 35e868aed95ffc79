#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
  for (int i = 0; i < 50; ++i) {
    auto finished = std::make_shared<Chan<bool>>(1);
    tasks.Go([finished] { finished->TrySend(true); });
    finished->Recv(Context::Background());
    // At most the task just ended (not yet seen as done) and the new one.
    EXPECT_LE(tasks.Size(), 2u);
  }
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

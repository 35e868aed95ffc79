/*
 * Runs contexts, channels and wait groups on real threads, giving several waits a far longer limit
 * than they need, so that a lost wake-up shows as a wrong result. The check that a program ends
 * cleanly takes two tests: one starts this same binary again with an environment variable and a
 * filter, and the other does its work only when it finds that variable.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "base/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesSleepersAndChildren) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(ctx);
  std::atomic<bool> called = false;
  auto reg = child.OnCancel([&] { called = true; });
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(child.Sleep(10s));
  // Cancel wakes sleepers before it runs callbacks, so Sleep can return while called is still
  // false; the callbacks run inside c(), so joining settles it.
  t.join();
  EXPECT_TRUE(called);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  // Registering on an ended context runs the callback at once.
  bool now = false;
  auto reg2 = ctx.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child's deadline never extends its parent's.
  auto [child, c2] = WithTimeout(ctx, 1h);
  // The parent has already ended, so the child is cancelled while it registers there, and it keeps
  // the earlier inherited deadline.
  EXPECT_TRUE(child.Done());
}

// Run in a child program by the next test: a signal ends SignalContext, a deadline is left
// pending, and the program ends normally.
TEST(Context, SignalEndsProgramContextChild) {
  if (std::getenv("KAVRIN_CONTEXT_CHILD") == nullptr) GTEST_SKIP() << "run by the next test";
  auto ctx = SignalContext();
  auto [pending, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
  std::raise(SIGTERM);
  ASSERT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
  EXPECT_FALSE(pending.Done());
}

// The threads behind SignalContext and deadlines are joined when a program ends, without
// waiting for a pending deadline or a signal that never comes.
TEST(Context, SignalEndsProgramContextAndTheProgramEnds) {
  Command cmd;
  cmd.program = "/proc/self/exe";
  cmd.args = {"--gtest_filter=Context.SignalEndsProgramContextChild"};
  cmd.env_add = {"KAVRIN_CONTEXT_CHILD=1"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto p = Process::Start(ctx, cmd);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto out = (*p)->ReadAll();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->Success()) << st->String() << (out ? *out : "");
  EXPECT_FALSE(ctx.Done()) << "the child program did not end";
  // A skipped test also exits with success, so the count of one passed test shows that the child
  // really ran it.
  EXPECT_NE(out.value_or("").find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool called = false;
  {
    // Leaving the scope destroys reg, whose Release erases the callback before cancel() collects
    // it.
    auto reg = ctx.OnCancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(Context, Values) {
  struct DeviceID {
    std::string id;
  };
  Context ctx = WithValue(Context::Background(), DeviceID{"d1"});
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value<DeviceID>(), nullptr);
  EXPECT_EQ(child.Value<DeviceID>()->id, "d1");
  EXPECT_EQ(Context::Background().Value<DeviceID>(), nullptr);
}

TEST(Chan, BoundedClosableAndKick) {
  Chan<int> kick(1);
  EXPECT_TRUE(kick.TrySend(1));
  EXPECT_FALSE(kick.TrySend(2));
  EXPECT_EQ(*kick.TryRecv(), 1);
  EXPECT_FALSE(kick.TryRecv());

  // The producer waits whenever two values are queued. Close leaves queued values readable, so the
  // sum is 0 + 1 + ... + 99 = 4950.
  Chan<int> ch(2);
  auto ctx = Context::Background();
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(ctx, i));
    ch.Close();
  });
  int sum = 0;
  while (auto v = ch.Recv(ctx)) sum += *v;
  producer.join();
  EXPECT_EQ(sum, 4950);
  EXPECT_FALSE(ch.Send(ctx, 1));

  auto [c, cancel] = WithTimeout(ctx, 20ms);
  Chan<int> empty(1);
  EXPECT_FALSE(empty.Recv(c));
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, else Wait could see zero too early.
    wg.Add();
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 8);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace base

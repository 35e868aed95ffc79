#include "salverin/api/db/gate.h"

#include <gtest/gtest.h>

#include <future>

namespace salverin::api::db {
namespace {

TEST(GateTest, ClosingCancelsReadersAndWaitsForWriters) {
  Gate gate;
  auto reader = gate.EnterReader(base::Context::Background());
  ASSERT_TRUE(reader);
  auto writer = gate.Enter();
  ASSERT_TRUE(writer);

  // The writer leaves while the move waits for it; the reader is cut off at once.
  auto closed =
      std::async(std::launch::async, [&] { return gate.Close(std::chrono::seconds(30)); });
  ASSERT_TRUE(reader->ctx.Sleep(std::chrono::seconds(30)) == false);
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.EnterReader(base::Context::Background()));
  (*writer)();
  (*writer)();  // a second release changes nothing
  EXPECT_TRUE(closed.get());
  reader->release();

  gate.Open();
  auto again = gate.Enter();
  ASSERT_TRUE(again);
  auto fresh = gate.EnterReader(base::Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->ctx.Done());
  // A writer that stays keeps the move from going on, and the gate serves again.
  auto busy = gate.Close(std::chrono::milliseconds(50));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "requests are still running");
  EXPECT_TRUE(fresh->ctx.Done());
  EXPECT_TRUE(gate.IsOpen());
  auto after = gate.Enter();
  ASSERT_TRUE(after);
  (*after)();
  (*again)();
  EXPECT_TRUE(gate.Close(std::chrono::seconds(30)));
  // Closing a closed gate fails and leaves it closed.
  auto twice = gate.Close(std::chrono::seconds(30));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "requests are still running");
  EXPECT_TRUE(gate.Closed());
  EXPECT_FALSE(gate.Enter());
}

}  // namespace
}  // namespace salverin::api::db

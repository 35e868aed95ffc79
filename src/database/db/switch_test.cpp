/*
 * Checks the live pool switch against real SQLite files while calls and pool swaps overlap. Each
 * test wraps the first file's pool in a switch, pauses it with a swap callback, then reads the
 * one-row marker table to learn which file answered. Between them the tests cover a call arriving
 * mid-pause, a pause that cannot drain, and many threads calling through repeated swaps.
 */
#include "database/db/switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/db/open.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

base::Context SwitchCtx() { return base::Context::Background(); }

// Two SQLite files whose one row names the file.
class SwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    a_ = TestDatabase::New(Engine::kSqlite, &skip);
    b_ = TestDatabase::New(Engine::kSqlite, &skip);
    ASSERT_TRUE(a_ && b_) << skip;
    for (auto* t : {a_.get(), b_.get()}) {
      ASSERT_TRUE(t->GetPool().Exec(SwitchCtx(), "create table marker (name text)"));
      ASSERT_TRUE(t->GetPool().Exec(SwitchCtx(), "insert into marker (name) values ($1)",
                                    {t == a_.get() ? "a" : "b"}));
    }
  }
  // Reads through the Pool interface, so a switch and a plain pool both work. It uses EXPECT
  // because gtest's ASSERT macros need a function returning void.
  static std::string Marker(Pool& p) {
    std::string name;
    auto st = p.QueryRow(SwitchCtx(), "select name from marker")->Scan({&name});
    EXPECT_TRUE(st) << st.error().Message();
    return name;
  }
  std::unique_ptr<TestDatabase> a_, b_;
};

TEST_F(SwitchTest, CallDuringPauseLandsOnTheWinner) {
  // The failing round must come first: it leaves the first file's pool open for the second round,
  // whose successful swap closes it.
  for (bool succeed : {false, true}) {
    auto sw = Switch::New(a_->SharedPool());
    std::atomic<bool> swapping{false};
    std::string seen;
    std::thread caller;
    auto st = sw->Paused(1s, [&](std::shared_ptr<Pool> cur) -> base::Result<std::shared_ptr<Pool>> {
      EXPECT_EQ(cur, a_->SharedPool());
      caller = std::thread([&] { seen = Marker(*sw); });
      std::this_thread::sleep_for(50ms);  // the caller is now waiting in the switch
      if (!succeed) return base::Errorf("copy failed");
      // Keep b's pool open for the test by handing over a second pool on the same file.
      auto other = Open(SwitchCtx(), b_->Address());
      if (!other) return std::unexpected(other.error());
      return *other;
    });
    // Joined only after Paused returns, since the caller stays blocked until the pause ends and a
    // join inside the callback would wait forever. The join also makes reading seen race-free.
    caller.join();
    if (succeed) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(seen, "b");
      EXPECT_EQ(Marker(*sw), "b");
      sw->Close();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "copy failed");
      EXPECT_EQ(seen, "a");
    }
  }
  // After the successful swap the old pool was closed.
  EXPECT_FALSE(a_->GetPool().Exec(SwitchCtx(), "select 1"));
}

// An unread cursor counts as a call in progress, so the first pause runs out its 100ms and the
// callback is skipped.
TEST_F(SwitchTest, OpenCursorMakesAPauseBusy) {
  auto sw = Switch::New(a_->SharedPool());
  auto rows = sw->Query(SwitchCtx(), "select name from marker");
  ASSERT_TRUE(rows);
  bool ran = false;
  auto st = sw->Paused(100ms, [&](std::shared_ptr<Pool>) -> base::Result<std::shared_ptr<Pool>> {
    ran = true;
    return nullptr;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrBusy));
  EXPECT_EQ(st.error().Message(), "database is busy");
  EXPECT_FALSE(ran);
  // Exhausting the cursor ends the use (a later Close does not count twice).
  while ((*rows)->Next()) {
  }
  (*rows)->Close();
  auto same =
      sw->Paused(100ms, [&](std::shared_ptr<Pool> cur) -> base::Result<std::shared_ptr<Pool>> {
        ran = true;
        return cur;  // the same pool: not closed
      });
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(ran);
  EXPECT_EQ(Marker(*sw), "a");
}

TEST_F(SwitchTest, ManyCallersThroughManySwaps) {
  auto sw = Switch::New(a_->SharedPool());
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string name;
        auto st = sw->QueryRow(SwitchCtx(), "select name from marker")->Scan({&name});
        if (!st || (name != "a" && name != "b")) ++failures;
        // Begin and Commit are separate calls, so a pause may start between them; the commit must
        // still succeed.
        auto tx = sw->Begin(SwitchCtx());
        if (!tx || !(*tx)->Commit(SwitchCtx())) ++failures;
        ++calls;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds install b and odd rounds a, so the last one, i = 19, leaves a in force, as the
    // final marker check expects.
    const std::string& next = i % 2 == 0 ? b_->Address() : a_->Address();
    auto st = sw->Paused(5s, [&](std::shared_ptr<Pool>) -> base::Result<std::shared_ptr<Pool>> {
      // Every round opens a new pool, because the one used before for that file was closed by a
      // later swap.
      auto p = Open(SwitchCtx(), next);
      if (!p) return std::unexpected(p.error());
      return *p;
    });
    ASSERT_TRUE(st) << st.error().Message();
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(calls, 16);
  EXPECT_EQ(Marker(*sw), "a");
  // With the threads joined and the last row scanned, no connection may still be checked out.
  auto counts = Connections(*sw);
  EXPECT_EQ(counts.in_use, 0);
  sw->Close();
}

}  // namespace
}  // namespace kavrin::db

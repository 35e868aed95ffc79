/*
 * Drives Wait, Worker and Pick with scripted gates and hubs, so refusals and retries are counted
 * rather than timed. A gate plays back its answers in order, Notes records the remarks, and the
 * hubs stand for a worker at hand or none at all. Retry delays are a few milliseconds, or an hour
 * where only cancellation may end the wait.
 */
#include "kavrin/data/headroom/headroom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavrin::tunnel {
// The tests only need worker identities.
class Worker {
 public:
  explicit Worker(std::string n) : name(std::move(n)) {}
  std::string name;
};
}  // namespace kavrin::tunnel

namespace kavrin::headroom {
namespace {

using namespace std::chrono_literals;
constexpr auto kFast = 5ms;

// The call counter is the index into the script, held at the last entry, so a list that a test
// reaches must not be empty.
class ScriptedGate : public Gate {
 public:
  std::vector<Answer> answers;  // the last one repeats
  std::vector<Pick> picks;
  std::atomic<int> allowed_calls{0}, pick_calls{0};

  Answer BackgroundAllowed(std::string_view) override {
    int i = allowed_calls++;
    return answers[std::min<size_t>(i, answers.size() - 1)];
  }
  Pick QuietestWorker() override {
    int i = pick_calls++;
    return picks[std::min<size_t>(i, picks.size() - 1)];
  }
};

class FixedHub : public Hub {
 public:
  WorkerPtr worker = std::make_shared<tunnel::Worker>("hub");
  base::Result<WorkerPtr> Wait(const base::Context&) override { return worker; }
};

// A hub with no worker: waits for the context.
class EmptyHub : public Hub {
 public:
  base::Result<WorkerPtr> Wait(const base::Context& ctx) override {
    // Err is dereferenced next and is set only once the context has ended, so this sleep has to
    // come first.
    ctx.Sleep(std::chrono::hours(1));
    return std::unexpected(*ctx.Err());
  }
};

// The returned function points back at this object, which must outlive each call to it.
struct Notes {
  std::mutex mu;
  std::vector<std::string> seen;
  NoteFunc Fn() {
    return [this](std::string_view t) {
      std::lock_guard l(mu);
      seen.emplace_back(t);
    };
  }
};

TEST(Wait, NoGateReturnsAtOnce) {
  EXPECT_TRUE(Wait(base::Context::Background(), nullptr, nullptr));
  FixedHub hub;
  auto w = Worker(base::Context::Background(), nullptr, hub, nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->name, "hub");
}

TEST(Wait, RefusedTwiceThenAllowed) {
  ScriptedGate gate;
  gate.answers = {{false, "2 people are watching"}, {false, "2 people are watching"}, {true, ""}};
  Notes notes;
  EXPECT_TRUE(Wait(base::Context::Background(), &gate, notes.Fn(), kFast));
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"Paused: 2 people are watching",
                                                  "Paused: 2 people are watching", ""}));
}

TEST(Wait, AllowedAtOnceNeverNotes) {
  ScriptedGate gate;
  gate.answers = {{true, ""}};
  Notes notes;
  EXPECT_TRUE(Wait(base::Context::Background(), &gate, notes.Fn(), kFast));
  EXPECT_TRUE(notes.seen.empty());
}

TEST(Worker, RetriesUntilTheGateOffersOne) {
  ScriptedGate gate;
  gate.answers = {{true, ""}};
  auto quiet = std::make_shared<tunnel::Worker>("quiet");
  gate.picks = {{nullptr, "no worker connected"}, {nullptr, "no worker connected"}, {quiet, ""}};
  Notes notes;
  FixedHub hub;
  auto w = Worker(base::Context::Background(), &gate, hub, notes.Fn(), kFast);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, quiet);
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"Paused: no worker connected",
                                                  "Paused: no worker connected"}));
  // Each of the three rounds asks the gate for permission again before it asks for a worker.
  EXPECT_EQ(gate.allowed_calls, 3);
}

TEST(Cancel, EndsEveryWaitWithoutAskingAgain) {
  ScriptedGate gate;
  gate.answers = {{false, "busy"}};
  gate.picks = {{nullptr, "busy"}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // With an hour between tries, a prompt return proves that cancelling ends the sleep, and the
  // count of 1 that the gate is not asked afterwards.
  auto st = Wait(ctx, &gate, nullptr, 1h);
  EXPECT_FALSE(st);
  EXPECT_EQ(gate.allowed_calls, 1);
  t.join();
  EmptyHub hub;
  // The context has already ended, yet Worker asks the gate once before its sleep fails, which
  // brings the count to 2.
  EXPECT_FALSE(Worker(ctx, &gate, hub, nullptr, 1h));
  EXPECT_EQ(gate.allowed_calls, 2);
  // The gate has no worker to offer, so Pick falls through to the hub, which returns the context's
  // error.
  EXPECT_FALSE(Pick(ctx, &gate, hub));
}

TEST(Pick, FallsBackToTheHub) {
  ScriptedGate gate;
  gate.picks = {{nullptr, "all busy"}};
  FixedHub hub;
  auto w = Pick(base::Context::Background(), &gate, hub);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, hub.worker);
  auto quiet = std::make_shared<tunnel::Worker>("quiet");
  gate.picks = {{quiet, ""}};
  gate.pick_calls = 0;
  EXPECT_EQ(*Pick(base::Context::Background(), &gate, hub), quiet);
  EXPECT_EQ(*Pick(base::Context::Background(), nullptr, hub), hub.worker);
}

}  // namespace
}  // namespace kavrin::headroom

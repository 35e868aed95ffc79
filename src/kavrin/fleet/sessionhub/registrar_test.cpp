#include "kavrin/fleet/sessionhub/registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kavrin::sessionhub {
namespace {

using namespace std::chrono_literals;

class Logged {
 public:
  Logged() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~Logged() { base::log::SetSink(nullptr); }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Records every registration; fails while fail is set.
class FakeAPI : public RegisterAPI {
 public:
  struct Sent {
    std::string endpoint;
    std::vector<std::string> tuners;
  };
  base::Status RegisterSessions(const base::Context&, std::string_view endpoint,
                                std::span<const std::string> tuners) override {
    std::lock_guard lock(mu);
    if (fail) return base::Error("coordinator unreachable");
    sent.push_back({std::string(endpoint), {tuners.begin(), tuners.end()}});
    return {};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  bool fail = false;
  std::vector<Sent> sent;
};

TEST(Registrar, SendsChangesAtOnceAndUnchangedOnesEveryFewSteps) {
  Logged log;
  FakeAPI api;
  std::vector<std::string> tuners;
  Registrar r({.api = &api,
               .endpoint = "https://kavrin.lan:34201",
               .tuners = [&](const base::Context&) { return tuners; },
               .resend_after = 3});
  auto ctx = base::Context::Background();

  ASSERT_TRUE(r.Once(ctx));
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0].endpoint, "https://kavrin.lan:34201");
  EXPECT_TRUE(api.sent[0].tuners.empty());
  EXPECT_NE(log.Take().find("registered Kavrin's session endpoint with Salverin"),
            std::string::npos);

  struct Step {
    std::string what;
    std::vector<std::string> tuners;
    bool fail;
    size_t sent_after;  // registrations sent so far
    bool logs;
  };
  std::vector<Step> steps = {
      {"a tuner added is sent at once", {"http://t2", "http://t1"}, false, 2, true},
      {"the same tuners reordered", {"http://t1", "http://t2"}, false, 2, false},
      {"unchanged again", {"http://t2", "http://t1"}, false, 2, false},
      {"unchanged for three steps: sent again, quietly",
       {"http://t1", "http://t2"},
       false,
       3,
       false},
      {"a tuner removed", {"http://t1"}, false, 4, true},
      {"a failure is logged and changes nothing", {"http://t3"}, true, 4, true},
      {"the failed change goes at the next step", {"http://t3"}, false, 5, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    tuners = s.tuners;
    api.fail = s.fail;
    EXPECT_EQ(r.Once(ctx).has_value(), !s.fail);
    EXPECT_EQ(api.sent.size(), s.sent_after);
    EXPECT_EQ(!log.Take().empty(), s.logs);
  }
  EXPECT_EQ(api.sent[1].tuners, (std::vector<std::string>{"http://t1", "http://t2"}));
  EXPECT_EQ(api.sent.back().tuners, (std::vector<std::string>{"http://t3"}));
}

TEST(Registrar, WithoutTunersRegistersAnEmptyListAndRunStopsWithTheContext) {
  FakeAPI api;
  Registrar r({.api = &api, .endpoint = "https://k:1", .every = 10ms, .resend_after = 1});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { r.Run(c); });
  // Every step re-sends when resend_after is 1.
  for (int i = 0; i < 2000 && api.Count() < 3; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  run.join();
  std::lock_guard lock(api.mu);
  ASSERT_GE(api.sent.size(), 3u);
  EXPECT_TRUE(api.sent[0].tuners.empty());
}

// A nudge (a settings change) registers a changed tuner list at once, not at the interval's end.
TEST(Registrar, ANudgeSendsAChangedTunerListAtOnce) {
  FakeAPI api;
  std::mutex mu;
  std::vector<std::string> tuners = {"http://t1"};
  Registrar r({.api = &api,
               .endpoint = "https://k:1",
               .tuners =
                   [&](const base::Context&) {
                     std::lock_guard lock(mu);
                     return tuners;
                   },
               .every = 24h});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { r.Run(c); });
  for (int i = 0; i < 2000 && api.Count() < 1; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(mu);
    tuners = {"http://t2"};
  }
  r.Nudge();
  for (int i = 0; i < 2000 && api.Count() < 2; ++i) std::this_thread::sleep_for(5ms);
  cancel();
  run.join();
  std::lock_guard lock(api.mu);
  ASSERT_EQ(api.sent.size(), 2u);
  EXPECT_EQ(api.sent[1].tuners, std::vector<std::string>{"http://t2"});
}

}  // namespace
}  // namespace kavrin::sessionhub

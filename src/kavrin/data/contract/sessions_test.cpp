#include "kavrin/data/contract/sessions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::contract {
namespace {

// A tracker that implements only what every tracker must.
class CountingTracker final : public SessionTracker {
 public:
  bool Streaming(std::string_view, std::string_view) override { return false; }
  int64_t Watching() override { return 0; }
};

// A tracker that knows no sessions lets nobody act on one, an administrator neither: the session
// routes answer as for a session that does not exist, and the activity view is empty.
TEST(SessionTracker, TheDefaultsKnowNoSessionAndAllowNothing) {
  CountingTracker t;
  const base::Context bg = base::Context::Background();
  for (bool admin : {false, true}) {
    EXPECT_EQ(t.SessionAccess("s1", "u1", "d1", admin), SessionTracker::Access::kUnknown) << admin;
  }
  EXPECT_EQ(t.Heartbeat(bg, "s1", R"({"position_s":10})"), std::optional<bool>(false));
  t.End(bg, "s1");
  auto activity = nlohmann::json::parse(t.Activity(), nullptr, false);
  ASSERT_TRUE(activity.is_object());
  EXPECT_TRUE(activity.empty());
}

}  // namespace
}  // namespace kavrin::contract

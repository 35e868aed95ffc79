/*
 * Tests the tuner channel store through its public methods, with each case syncing its own
 * channels first and then reading the rows back. The cases cover renaming without loss of flags,
 * partial flag updates, and signals on known and unknown numbers. The last one also checks the
 * flat JSON form of a channel.
 */
#include "kavrin/data/store/tv_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class TVChannelsTest : public testing::EngineTest {
 protected:
  // Finds a channel by scanning the full list, since the store has no lookup by number. A missing
  // number is recorded as a failure and gives a default channel, so the calling test runs on.
  TVChannel Get(TVChannels& tv, const std::string& number) {
    auto all = tv.ListTVChannels(Ctx());
    EXPECT_TRUE(all) << all.error().Message();
    for (auto& c : *all) {
      if (c.number == number) return c;
    }
    ADD_FAILURE() << "no channel " << number;
    return {};
  }
};

TEST_P(TVChannelsTest, SyncAddsRenamesAndKeepsMissingChannelsWithTheirFlags) {
  auto tv = Repo<TVChannels>();
  ASSERT_TRUE(tv.SyncTVChannels(Ctx(), {{"2.1", "KAVR"}, {"5.1", "News"}}));
  // Both flags are moved away from their defaults (enabled, not favourite), so a second sync that
  // reset them would be noticed.
  ASSERT_TRUE(tv.SetTVChannel(Ctx(), "2.1", false, true));
  ASSERT_TRUE(tv.SyncTVChannels(Ctx(), {{"2.1", "KAVR-HD"}, {"7.1", "Seven"}}));

  auto all = tv.ListTVChannels(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  // Three rows are left: 2.1 renamed, 5.1 kept though the second list lacks it, and 7.1 added.
  ASSERT_EQ(all->size(), 3u);
  auto two = Get(tv, "2.1");
  EXPECT_EQ(two.name, "KAVR-HD");
  EXPECT_FALSE(two.enabled);
  EXPECT_TRUE(two.favorite);
  auto five = Get(tv, "5.1");
  EXPECT_EQ(five.name, "News");
  auto seven = Get(tv, "7.1");
  EXPECT_TRUE(seven.enabled);
  EXPECT_FALSE(seven.favorite);
  EXPECT_EQ(seven.signal, TVSignal{});
}

TEST_P(TVChannelsTest, FlagsKeepWhatIsNotGivenAndUnknownNumbersAreNotFound) {
  auto tv = Repo<TVChannels>();
  ASSERT_TRUE(tv.SyncTVChannels(Ctx(), {{"2.1", "A"}, {"3.1", "B"}, {"4.1", "C"}}));

  struct Step {
    std::optional<bool> enabled, favorite;
    bool want_enabled, want_favorite;
  };
  // The steps build on each other. From enabled and not favourite, the flags go to true/true,
  // false/true, false/true again as nothing is given, and then true/false.
  for (const Step& s :
       {Step{std::nullopt, true, true, true}, Step{false, std::nullopt, false, true},
        Step{std::nullopt, std::nullopt, false, true}, Step{true, false, true, false}}) {
    ASSERT_TRUE(tv.SetTVChannel(Ctx(), "2.1", s.enabled, s.favorite));
    auto c = Get(tv, "2.1");
    EXPECT_EQ(c.enabled, s.want_enabled);
    EXPECT_EQ(c.favorite, s.want_favorite);
  }
  auto missing = tv.SetTVChannel(Ctx(), "9.9", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  ASSERT_TRUE(tv.SetTVChannelsEnabled(Ctx(), {"3.1", "4.1", "9.9"}, false));
  EXPECT_FALSE(Get(tv, "3.1").enabled);
  EXPECT_FALSE(Get(tv, "4.1").enabled);
  // 2.1 was left enabled by the last step above and is not in the list, so it must stay enabled.
  EXPECT_TRUE(Get(tv, "2.1").enabled);
  // An empty list means no channels, not all of them: 3.1 stays hidden although true is passed.
  ASSERT_TRUE(tv.SetTVChannelsEnabled(Ctx(), {}, true));
  EXPECT_FALSE(Get(tv, "3.1").enabled);
}

TEST_P(TVChannelsTest, SignalIsStoredOnKnownChannelsOnlyAndWrittenAtTheTopLevel) {
  auto tv = Repo<TVChannels>();
  ASSERT_TRUE(tv.SyncTVChannels(Ctx(), {{"2.1", "A"}}));
  // The time has a part below one second (123 ms), which must survive storage for the equality
  // check on the signal to hold.
  base::Time at = base::FromUnixMillis(1'760'000'000'123);
  ASSERT_TRUE(tv.SetTVSignal(Ctx(), "2.1", 80, 70, 60, "good", at));
  ASSERT_TRUE(tv.SetTVSignal(Ctx(), "9.9", 1, 1, 1, "poor", at));

  auto all = tv.ListTVChannels(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  // The signal for 9.9 succeeded but must not have created a row.
  ASSERT_EQ(all->size(), 1u);
  const auto& c = all->front();
  EXPECT_EQ(c.signal, (TVSignal{80, 70, 60, "good", at}));

  nlohmann::json j = c;
  EXPECT_EQ(j["strength"], 80);
  EXPECT_EQ(j["rating"], "good");
  EXPECT_EQ(j["checked_at"], base::FormatRFC3339(at));
  EXPECT_FALSE(j.contains("station_id"));
  EXPECT_FALSE(j.contains("signal"));
}

KAVRIN_STORE_ENGINES(TVChannelsTest);

}  // namespace
}  // namespace kavrin::store

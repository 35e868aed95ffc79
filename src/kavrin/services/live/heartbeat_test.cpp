/*
 * Checks how a player's heartbeat body becomes a Client, and which error text comes back when it
 * cannot. The first test covers the loose forms that are accepted, the second the shapes that are
 * refused. The messages are compared whole, so rewording one in the decoder means changing it here
 * as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavrin/services/live/records.h"

namespace kavrin::live {
namespace {

TEST(DecodeHeartbeatTest, TakesWhatPlayersSend) {
  // Mixes the tolerated forms: 3.0 for an integer, true for a count of 1, and null for a member
  // that is not there.
  auto c = DecodeHeartbeat(R"({"player":"hls.js","state":"playing","position_s":12,
      "dropped_frames":3.0,"stalls":true,"errors":{"network":2},"level":null,
      "fragments":{"count":2,"bytes":1000,"ms":8},"spatial":{"input_db":-20.5,"route":"x"}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->player, "hls.js");
  EXPECT_EQ(c->state, "playing");
  EXPECT_EQ(c->position_s, 12);
  EXPECT_EQ(c->dropped_frames, 3);
  EXPECT_EQ(c->stalls, 1);
  EXPECT_EQ(c->errors, (std::map<std::string, int64_t>{{"network", 2}}));
  EXPECT_EQ(c->level, "");
  ASSERT_TRUE(c->fragments);
  EXPECT_EQ(c->fragments->bytes, 1000);
  EXPECT_EQ(c->fragments->ms, 8);
  ASSERT_TRUE(c->spatial);
  EXPECT_EQ(c->spatial->input_db, -20.5);
  EXPECT_EQ(c->spatial->route, "x");
  // A reading that was not sent stays without a value, which is different from a reading of 0.
  EXPECT_FALSE(c->spatial->encoded_db);

  auto empty = DecodeHeartbeat("{}");
  ASSERT_TRUE(empty);
  // No member is required, and absent objects are not created with defaults.
  EXPECT_FALSE(empty->fragments || empty->spatial);
}

TEST(DecodeHeartbeatTest, RefusesWrongShapes) {
  // Both large "stalls" values are valid JSON but do not fit int64_t: one is a float far out of
  // range, the other is the largest uint64_t. A bad value inside "fragments" or "spatial" is
  // reported under its inner name, while one inside "errors" is reported as "errors".
  struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "invalid heartbeat: malformed JSON"},
      {R"({"state":"playing")", "invalid heartbeat: malformed JSON"},
      {"[]", "invalid heartbeat: not a JSON object"},
      {R"({"state":7})", "invalid heartbeat: member \"state\" has the wrong type"},
      {R"({"position_s":"12"})", "invalid heartbeat: member \"position_s\" has the wrong type"},
      {R"({"stalls":1e300})", "invalid heartbeat: member \"stalls\" has the wrong type"},
      {R"({"stalls":18446744073709551615})",
       "invalid heartbeat: member \"stalls\" has the wrong type"},
      {R"({"errors":[1]})", "invalid heartbeat: member \"errors\" has the wrong type"},
      {R"({"errors":{"a":"b"}})", "invalid heartbeat: member \"errors\" has the wrong type"},
      {R"({"fragments":[]})", "invalid heartbeat: member \"fragments\" has the wrong type"},
      {R"({"fragments":{"count":"2"}})", "invalid heartbeat: member \"count\" has the wrong type"},
      {R"({"spatial":{"input_db":{}}})",
       "invalid heartbeat: member \"input_db\" has the wrong type"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHeartbeat(c.body);
    // Stops the test on an unexpected success, because error() may only be read when there is one.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace kavrin::live

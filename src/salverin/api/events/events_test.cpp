#include "salverin/api/events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace salverin::api::events {
namespace {

using IntBroker = Broker<int>;

TEST(BrokerTest, AFullQueueLosesEventsForItsSubscriberOnly) {
  IntBroker b;
  auto idle = b.Subscribe("t");
  auto reader = b.Subscribe("t");
  std::vector<int> got;
  for (int i = 1; i <= 33; ++i) {
    b.Publish("t", i);
    while (auto v = reader->TryRecv()) got.push_back(*v);
  }
  std::vector<int> want;
  for (int i = 1; i <= 33; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
  std::vector<int> idle_got;
  while (auto v = idle->TryRecv()) idle_got.push_back(*v);
  want.pop_back();
  EXPECT_EQ(idle_got, want);
}

TEST(BrokerTest, TopicsComeAndGo) {
  IntBroker b;
  b.Publish("none", 1);  // no subscribers: nothing happens
  auto a = b.Subscribe("t");
  auto c = b.Subscribe("t");
  b.Publish("t", 7);
  b.CloseAll("t");
  EXPECT_EQ(b.Subscribers("t"), 0u);
  // Readers of a closed queue get what was queued, then the end.
  EXPECT_EQ(a->Recv(base::Context::Background()), 7);
  EXPECT_EQ(a->Recv(base::Context::Background()), std::nullopt);
  EXPECT_EQ(c->TryRecv(), 7);
  EXPECT_TRUE(c->Closed());
  // A new subscriber starts a fresh topic.
  auto fresh = b.Subscribe("t");
  EXPECT_FALSE(fresh->Closed());
  EXPECT_EQ(fresh->TryRecv(), std::nullopt);

  // Unsubscribing a queue that is not on the topic leaves the list alone; the last one removes
  // the topic. Unsubscribing after a close finds nothing.
  b.Unsubscribe("t", a);
  EXPECT_EQ(b.Subscribers("t"), 1u);
  b.Unsubscribe("t", fresh);
  EXPECT_EQ(b.Subscribers("t"), 0u);
  b.Unsubscribe("t", fresh);
}

// Run under ThreadSanitizer too: a publish that overlaps a close neither fails nor reopens the
// topic.
TEST(BrokerTest, CloseAllRacingPublish) {
  IntBroker b;
  std::atomic<bool> stop = false;
  std::thread pub([&] {
    for (int i = 0; !stop; ++i) b.Publish("t", i);
  });
  for (int i = 0; i < 10000; ++i) {
    auto q = b.Subscribe("t");
    b.CloseAll("t");
    EXPECT_TRUE(q->Closed());
    while (q->TryRecv()) {
    }
  }
  stop = true;
  pub.join();
  EXPECT_EQ(b.Subscribers("t"), 0u);
}

TEST(TaskEventTest, Encoding) {
  TaskEvent log{kJobLog, "t1", "", "", "", {}};
  store::LogLine line;
  line.id = 3;
  line.job_id = "t1";
  line.ts = base::FromUnix(1714557600);
  line.level = "info";
  line.source = "ffmpeg";
  line.message = "frame=1";
  log.log_lines.push_back(line);
  EXPECT_EQ(
      Encode(log),
      R"({"type":"JOB_LOG","job_id":"t1","state":"","log_lines":[{"id":3,"job_id":"t1",)"
      R"("ts":"2024-05-01T10:00:00Z","level":"info","source":"ffmpeg","message":"frame=1"}]})");
  TaskEvent progress{kJobProgress, "t1", "running", R"({"pct":5})", "", {}};
  EXPECT_EQ(Encode(progress),
            R"({"type":"JOB_PROGRESS","job_id":"t1","state":"running","progress":{"pct":5}})");
  TaskEvent failed{kJobFailed, "t1", "failed", "", "boom", {}};
  EXPECT_EQ(Encode(failed),
            R"({"type":"JOB_FAILED","job_id":"t1","state":"failed","error":"boom"})");
}

}  // namespace
}  // namespace salverin::api::events

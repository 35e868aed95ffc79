/*
 * Exercises the tracker with a clock that the fixture moves by hand, so times and expiry are
 * exact. Each test reports through handles and reads the result back through Tasks(), which means
 * the computed fraction is checked and not the stored one.
 */
#include "kavrin/data/progress/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::progress {
namespace {

using namespace std::chrono_literals;

class TrackerTest : public testing::Test {
 protected:
  base::Time now_ = base::FromUnix(1'700'000'000);
  // The lambda reads now_ at each call, so adding to now_ in a test moves the tracker's clock at
  // once.
  Tracker tracker_{[this] { return now_; }};

  // Goes through Tasks(), so a call also removes expired tasks. A missing id fails the test and
  // returns an empty Task, letting the remaining checks run.
  Task Get(const std::string& id) {
    for (const Task& t : tracker_.Tasks()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
};

TEST_F(TrackerTest, Counts) {
  Handle h = tracker_.Start("index", "Scanning libraries", "files");
  h.Set(10, 5);
  EXPECT_EQ(Get("index").done, 10);
  EXPECT_EQ(Get("index").total, 10);
  h.Add(3);
  EXPECT_EQ(Get("index").done, 13);
  EXPECT_EQ(Get("index").total, 13);
  // 13 of 13 would be 1.0, but a running task is held at 0.99.
  EXPECT_DOUBLE_EQ(Get("index").fraction, 0.99);
  h.Set(1, 4);
  EXPECT_DOUBLE_EQ(Get("index").fraction, 0.25);
  // A bare count has no total, and a total of 0 gives fraction 0 instead of a division.
  h.Count(7);
  EXPECT_EQ(Get("index").total, 0);
  EXPECT_DOUBLE_EQ(Get("index").fraction, 0);
  h.Set(100, 100);
  EXPECT_DOUBLE_EQ(Get("index").fraction, 0.99);
  h.End();
  EXPECT_DOUBLE_EQ(Get("index").fraction, 1);
  EXPECT_EQ(Get("index").state, "done");
}

TEST_F(TrackerTest, WeightedProgress) {
  Handle h = tracker_.Start("art", "Fetching title logos", "titles");
  h.Set(1, 2);
  // Out of range on purpose: 1.7 is clamped to 1 and then capped at 0.99, and -1 below becomes 0.
  h.Progress(1.7);
  h.Phase("logos");
  EXPECT_DOUBLE_EQ(Get("art").fraction, 0.99);
  h.Progress(-1);
  EXPECT_DOUBLE_EQ(Get("art").fraction, 0);
  h.End();
  Task t = Get("art");
  // Ending drops the weighted value, so the earlier Set(1, 2) decides: 1/2.
  EXPECT_DOUBLE_EQ(t.fraction, 0.5);
  EXPECT_EQ(t.phase, "");
}

TEST_F(TrackerTest, EndWithErrorFailsRunningItems) {
  Handle h = tracker_.Start("probe", "Analysing files", "files");
  ItemHandle a = h.Item("a", "A");
  ItemHandle b = h.Item("b", "B");
  a.Set(3, 4);
  a.Detail("reading");
  a.Done();
  b.Detail("reading");
  h.End(base::Error("worker gone"));
  Task t = Get("probe");
  EXPECT_EQ(t.state, "failed");
  EXPECT_EQ(t.error, "worker gone");
  ASSERT_EQ(t.items.size(), 2u);
  // Item a finished before the task failed, so it stays done with its detail cleared; b was still
  // running and takes the task's state.
  EXPECT_EQ(t.items[0], (Item{"a", "A", "", 3, 4, "done"}));
  EXPECT_EQ(t.items[1].state, "failed");
  EXPECT_EQ(t.items[1].detail, "reading");
}

TEST_F(TrackerTest, Items) {
  Handle h = tracker_.Start("match", "Matching files", "files");
  ItemHandle a = h.Item("a", "A");
  a.Set(2, 1);
  a.Detail("x");
  a.Fail(base::Error("bad"));
  h.Item("b", "B");
  h.Item("c", "C");
  ItemHandle again = h.Item("a", "A2");
  Task t = Get("match");
  // Reopening a changes title and state only. The 2 of 2 comes from Set(2, 1), and the detail is
  // still the text left by Fail.
  EXPECT_EQ(t.items[0], (Item{"a", "A2", "bad", 2, 2, "running"}));
  again.Count(5);
  // A handle built directly is as good as one from Item(), since it finds its item by id.
  ItemHandle(h, "b").Drop();
  t = Get("match");
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].total, 0);
  EXPECT_EQ(t.items[0].done, 5);
  EXPECT_EQ(t.items[1].id, "c");
  ItemHandle(h, "missing").Done();  // nothing to change
  EXPECT_EQ(Get("match").items.size(), 2u);
}

TEST_F(TrackerTest, ListingOrderAndExpiry) {
  Handle early = tracker_.Start("early", "E", "files");
  now_ += 1s;
  Handle ended_old = tracker_.Start("old", "O", "files");
  ended_old.End();
  now_ += 1s;
  Handle ended_new = tracker_.Start("new", "N", "files");
  ended_new.End();
  now_ += 1s;
  tracker_.Start("late", "L", "files");
  std::vector<std::string> ids;
  for (const Task& t : tracker_.Tasks()) ids.push_back(t.id);
  // Running tasks come first, newest start first, then the ended ones in the same order.
  EXPECT_EQ(ids, (std::vector<std::string>{"late", "early", "new", "old"}));

  // The ended tasks are now 14 min 2 s and 14 min 1 s old, inside the limit; two more minutes put
  // both past it.
  now_ += 14min;
  EXPECT_EQ(tracker_.Tasks().size(), 4u);
  now_ += 2min;
  EXPECT_EQ(tracker_.Tasks().size(), 2u);
  ended_old.Note("ignored");  // the task is gone
  EXPECT_EQ(tracker_.Tasks().size(), 2u);

  // A handle follows a newer task under the same id.
  tracker_.Start("old", "O again", "files");
  ended_old.Set(2, 3);
  EXPECT_EQ(Get("old").done, 2);
  early.End();
}

TEST_F(TrackerTest, NoteFunctionAndJSON) {
  Handle h = tracker_.Start("index", "Scanning Films", "files");
  auto note = h.NoteFunc();
  note("Paused: somebody is watching");
  EXPECT_EQ(Get("index").note, "Paused: somebody is watching");
  nlohmann::ordered_json j = Get("index");
  // ordered_json keeps the order of writing, so the text can be compared whole. Empty phase and
  // error are left out, as is ended_at while the task runs.
  EXPECT_EQ(
      j.dump(),
      R"({"id":"index","title":"Scanning Films","unit":"files","state":"running","done":0,)"
      R"("total":0,"fraction":0.0,"note":"Paused: somebody is watching",)"
      R"("started_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","items":[]})");
  note("");
  h.End();
  j = Get("index");
  EXPECT_FALSE(j.contains("note"));
  EXPECT_EQ(j["ended_at"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace kavrin::progress

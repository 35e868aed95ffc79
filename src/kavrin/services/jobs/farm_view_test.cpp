/*
 * Feeds hand-built farm events to a View and checks its step list, its job lookup and the frames
 * its subscribers receive. Small builders supply steps, clients and events at fixed times, so that
 * order and whole frame texts can be compared exactly. Everything runs on one thread and Apply
 * publishes before it returns, so a test subscribes, applies an event and then reads the queue
 * without waiting. A subscriber's first snapshot comes with the Subscription and not through the
 * queue, so a queue holds just what was published after subscribing.
 */
#include "kavrin/services/jobs/farm_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrin::jobs {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Step times are offsets from this fixed instant, which makes their text predictable: 2500 ms
// later prints as "2026-03-01T10:00:02.5Z".
const base::Time kT0 = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// created_s decides the step's place in the view's order; steps given the same value fall back to
// the order of their external ids.
farmclient::ClientStep Step(std::string id, std::string external_id, std::string state,
                            int created_s = 0) {
  farmclient::ClientStep s;
  s.id = std::move(id);
  s.external_id = std::move(external_id);
  s.state = std::move(state);
  s.created_at = kT0 + seconds(created_s);
  s.updated_at = s.created_at;
  return s;
}

// Only paused varies, so that a client update can be told from the unpaused client that Snapshot
// puts in the view.
farmclient::ClientInfo Client(bool paused = false) {
  farmclient::ClientInfo c;
  c.name = "kavrin";
  c.display_name = "Kavrin";
  c.step_prefix = "kavrin.";
  c.capability = "kavrin-media";
  c.builtin = true;
  c.paused = paused;
  c.created_at = kT0;
  return c;
}

farmclient::Event Snapshot(std::vector<farmclient::ClientStep> steps, std::string cursor) {
  return {.type = "CLIENT_SNAPSHOT",
          .client = Client(),
          .steps = std::move(steps),
          .cursor = std::move(cursor)};
}

// An empty cursor makes the kind of push that changes a step without moving the view's cursor.
farmclient::Event Update(farmclient::ClientStep step, std::string cursor) {
  return {.type = "STEP_UPDATED", .step = std::move(step), .cursor = std::move(cursor)};
}

// Reads through Steps, so the result shows the view's sorted order and not the order of its map.
std::vector<std::string> Keys(View& v) {
  std::vector<std::string> out;
  for (const JobStep& s : v.Steps()) out.push_back(s.external_id);
  return out;
}

// Every frame waiting in the queue.
std::vector<Frame> Drain(View::Queue& q) {
  // TryRecv gives nothing once the queue is empty, which ends the loop, so this also works on a
  // queue that is still open.
  std::vector<Frame> out;
  while (auto f = q.TryRecv()) out.push_back(std::move(*f));
  return out;
}

TEST(FarmViewTest, ASubscriberBeforeAnyEventGetsAnEmptySnapshot) {
  View v;
  auto sub = v.Subscribe();
  EXPECT_EQ(sub.snapshot.id, "");
  // Comparing the text pins the key order, a null client and an empty array for the steps.
  EXPECT_EQ(sub.snapshot.data,
            R"({"type":"CLIENT_SNAPSHOT","client":null,"steps":[],"cursor":""})");
  sub.cancel();
}

// Eight steps go in and the three that ended are filtered out, also when they are the oldest. The
// list is given out of order so that the sorting shows.
TEST(FarmViewTest, TheSnapshotKeepsEveryUnfinishedStepOfTheClient) {
  View v;
  // Workflow, marker, subtitle-recognition and letterbox steps all belong to the server; so
  // does the step of a job an earlier server dispatched, which names its job.
  v.Apply(Snapshot({Step("t1", "rule:wf1:v4:f1:c1:trickplay", "running", 5),
                    Step("t2", "markers/intros/season-s1/1700000000000000000", "pending", 3),
                    Step("t3", "subtitles/ocr/f2-3/1700000000000000000", "running", 3),
                    Step("t4", "crop/f3/1700000000000000000", "assigned", 1),
                    Step("t5", "4b1c:gpu:1700000000000000000", "running", 2),
                    Step("t6", "rule:wf1:v4:f9:c1:trickplay", "succeeded", 0),
                    Step("t7", "markers/credits/season-s2/17", "failed", 0),
                    Step("t8", "crop/f4/18", "cancelled", 0)},
                   "c1"));
  // Oldest first; the two created at the same instant by external id.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{
                         "crop/f3/1700000000000000000", "4b1c:gpu:1700000000000000000",
                         "markers/intros/season-s1/1700000000000000000",
                         "subtitles/ocr/f2-3/1700000000000000000", "rule:wf1:v4:f1:c1:trickplay"}));
  // Only t5 has an external id from which a job id is read. "crop" merely begins the id of t4, so
  // looking it up must find nothing.
  auto [step, found] = v.Job("4b1c");
  ASSERT_TRUE(found);
  EXPECT_EQ(step.id, "t5");
  EXPECT_FALSE(v.Job("crop").second);
  EXPECT_FALSE(v.Job("").second);  // steps without a job are not found under the empty id

  auto sub = v.Subscribe();
  EXPECT_EQ(sub.snapshot.id, "c1");
  json snap = json::parse(sub.snapshot.data);
  EXPECT_EQ(snap["cursor"], "c1");
  EXPECT_EQ(snap["client"]["name"], "kavrin");
  // Index 1 is t5, created at 2 s, and index 0 is t4, created at 1 s, so the array follows the
  // sorted order too.
  ASSERT_EQ(snap["steps"].size(), 5u);
  EXPECT_EQ(snap["steps"][1]["job_id"], "4b1c");
  EXPECT_EQ(snap["steps"][0]["job_id"], "");

  // A later snapshot rebuilds the view: a step it no longer holds is gone.
  v.Apply(Snapshot({Step("t4", "crop/f3/1700000000000000000", "running", 1)}, "c2"));
  EXPECT_EQ(Keys(v), std::vector<std::string>{"crop/f3/1700000000000000000"});
  // The subscription was made between the two snapshots, so its queue holds the second one alone:
  // a rebuild reaches existing subscribers as a full snapshot frame.
  auto frames = Drain(*sub.frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, "c2");
  EXPECT_EQ(json::parse(frames[0].data)["steps"].size(), 1u);
  sub.cancel();
}

// Each case applies one event to a view that holds a single running step at cursor "c1", then
// checks the steps, the published frame and the cursor that remains.
TEST(FarmViewTest, EventsChangeTheViewAndPublishFrames) {
  const auto running = Step("t1", "rule:wf:v1:f1:c1:clip", "running", 1);
  // want_frame_id counts only when want_frame is true. It can differ from want_cursor: a push
  // without a cursor sends a frame with no id while the view stays at "c1".
  struct Case {
    std::string name;
    farmclient::Event event;
    std::vector<std::string> want_keys;
    bool want_frame;
    std::string want_frame_id;
    std::string want_cursor;  // the snapshot's cursor afterwards
  };
  // A copy of the running step keeps its external id and so its key, which is why the update
  // replaces the entry and the list stays at one.
  auto progress = running;
  progress.progress = farmclient::StepProgress{.stage = "encode", .done = 3, .total = 9};
  const std::vector<Case> cases = {
      {"a new step is put",
       Update(Step("t2", "crop/f2/9", "pending", 2), "c2"),
       {"rule:wf:v1:f1:c1:clip", "crop/f2/9"},
       true,
       "c2",
       "c2"},
      {"a progress push without a cursor replaces the step; the frame has no id",
       Update(progress, ""),
       {"rule:wf:v1:f1:c1:clip"},
       true,
       "",
       "c1"},
      {"an end state removes the step",
       Update(Step("t1", "rule:wf:v1:f1:c1:clip", "succeeded", 1), "c3"),
       {},
       true,
       "c3",
       "c3"},
      {"an end state of a step the view does not hold still sends a frame",
       Update(Step("t9", "markers/intros/s/1", "failed", 1), "c4"),
       {"rule:wf:v1:f1:c1:clip"},
       true,
       "c4",
       "c4"},
      {"an update without a step sends nothing but moves the cursor",
       farmclient::Event{.type = "STEP_UPDATED", .cursor = "c5"},
       {"rule:wf:v1:f1:c1:clip"},
       false,
       "",
       "c5"},
      {"an unknown type only moves the cursor",
       farmclient::Event{.type = "WORKER_GONE", .cursor = "c6"},
       {"rule:wf:v1:f1:c1:clip"},
       false,
       "",
       "c6"},
      {"a client update carries the client and no id",
       farmclient::Event{.type = "CLIENT_UPDATED", .client = Client(true)},
       {"rule:wf:v1:f1:c1:clip"},
       true,
       "",
       "c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view per case keeps the cases independent. The snapshot is applied before
    // subscribing, so its frame does not land in the queue and at most one frame is expected.
    View v;
    v.Apply(Snapshot({running}, "c1"));
    auto sub = v.Subscribe();
    v.Apply(c.event);
    std::vector<std::string> keys = Keys(v);
    EXPECT_EQ(keys, c.want_keys);
    auto frames = Drain(*sub.frames);
    ASSERT_EQ(frames.size(), c.want_frame ? 1u : 0u);
    if (c.want_frame) {
      EXPECT_EQ(frames[0].id, c.want_frame_id);
      json f = json::parse(frames[0].data);
      EXPECT_EQ(f["type"], c.event.type);
      if (c.event.type == "STEP_UPDATED") {
        EXPECT_EQ(f["step"]["id"], c.event.step->id);
        EXPECT_EQ(f["cursor"], c.event.cursor);
      } else {
        // Of the cases that expect a frame, only the client update comes here. Its client is
        // paused, unlike the one in the starting snapshot, so the value must come from the event.
        EXPECT_TRUE(f["client"]["paused"].get<bool>());
        EXPECT_FALSE(f.contains("cursor"));
      }
    }
    sub.cancel();
    // The view has no getter for its cursor, but a new subscriber's snapshot carries it as its id.
    EXPECT_EQ(v.Subscribe().snapshot.id, c.want_cursor);
  }
}

TEST(FarmViewTest, AStepFrameCarriesTheFarmRecordAndItsJob) {
  View v;
  farmclient::ClientStep s = Step("t5", "4b1c:gpu:17", "running", 0);
  s.step_type = "kavrin.job";
  s.title = "Heat · thumbnails";
  // fps, speed and detail are left unset, so the expected text below has no keys for them.
  s.progress = farmclient::StepProgress{
      .stage = "encode", .done = 3, .total = 9, .pct = 33.5, .paused = true};
  s.worker = farmclient::StepWorker{.id = "w1", .hostname = "box"};
  s.slot = "gpu";
  s.priority = 10;
  s.started_at = kT0 + seconds(1);
  s.updated_at = kT0 + std::chrono::milliseconds(2500);
  // No snapshot has been applied, so this also shows that a step update is taken and published
  // while the view has no client yet.
  auto sub = v.Subscribe();
  v.Apply(Update(s, "c9"));
  auto frames = Drain(*sub.frames);
  ASSERT_EQ(frames.size(), 1u);
  // The exact text fixes what the web application receives: the key order, the times, the job id
  // read from "4b1c:gpu:17", and the cursor after the step.
  EXPECT_EQ(frames[0].data,
            R"({"type":"STEP_UPDATED","step":{"id":"t5","external_id":"4b1c:gpu:17",)"
            R"("step_type":"kavrin.job","title":"Heat · thumbnails","state":"running","error":"",)"
            R"("progress":{"stage":"encode","done":3,"total":9,"pct":33.5,"paused":true},)"
            R"("held":false,"worker":{"id":"w1","hostname":"box"},"slot":"gpu","priority":10,)"
            R"("created_at":"2026-03-01T10:00:00Z","started_at":"2026-03-01T10:00:01Z",)"
            R"("updated_at":"2026-03-01T10:00:02.5Z","job_id":"4b1c"},"cursor":"c9"})");
  sub.cancel();
}

TEST(FarmViewTest, ASubscriberThatFallsBehindIsDroppedAndTheOthersStillReceive) {
  View v;
  auto slow = v.Subscribe();
  auto fast = v.Subscribe();
  // The same step is updated each time, so the view stays at one step while the frames pile up in
  // the slow queue. The fast queue is emptied every round and never holds more than one.
  for (int i = 0; i < 64; ++i) {
    v.Apply(Update(Step("t", "crop/f/1", "running"), "c" + std::to_string(i)));
    ASSERT_TRUE(fast.frames->TryRecv().has_value());
  }
  // Frames 0 to 63 fill the room of 64 exactly, and a full queue alone does not cost the
  // subscription; only a send that finds no room does.
  EXPECT_FALSE(slow.frames->Closed());
  EXPECT_EQ(v.Subscribers(), 2u);
  v.Apply(Update(Step("t", "crop/f/1", "running"), "c64"));  // the 65th frame
  EXPECT_TRUE(slow.frames->Closed());
  EXPECT_EQ(slow.frames->Size(), 64u);  // what was queued stays readable
  EXPECT_EQ(v.Subscribers(), 1u);
  // The drop happens in the middle of publishing, so this checks that the remaining subscriber
  // still gets the very frame that closed the other queue.
  auto got = fast.frames->TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, "c64");

  slow.cancel();  // after the drop: nothing happens
  // The count stays at 1 because the cancel finds its own queue already gone and must not touch
  // the other subscriber.
  EXPECT_EQ(v.Subscribers(), 1u);
  fast.cancel();
  fast.cancel();  // twice: nothing more
  EXPECT_TRUE(fast.frames->Closed());
  EXPECT_EQ(v.Subscribers(), 0u);
}

}  // namespace
}  // namespace kavrin::jobs

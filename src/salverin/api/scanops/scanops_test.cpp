/*
 * Runs the scan operations with real scan and task services on the store of the engine fixture.
 * The fixture ties them in a ring: the view is created first, handed to the scan service as its
 * listener, then attached to that service. Tests play the worker themselves, marking a walk's task
 * as running and completing it through the queue, then check both the listed operations and the
 * published events.
 */
#include "salverin/api/scanops/scanops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "salverin/api/scanops/testing.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::scanops {
namespace {

namespace fs = std::filesystem;

// Origin of the fixture's stepped clock and of the interval sums in the automatic scan test.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// The members are declared so that scans_ is destroyed before the counter its clock reads.
class ScanOpsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-scanops-XXXXXX").string();
    // mkdtemp replaces the X's in place and so needs a writable buffer. tmp_ is set only after it
    // succeeds, which keeps TearDown from removing a directory that was never made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    fs::create_directories(tmp_ + "/lib");
    // Interval 0 leaves automatic scanning off, so "L" does not turn up among the due libraries.
    AddLibrary("L", "Films", 0);
    tasks_ = std::make_shared<tasks::TaskService>(tmp_, tasks::TestRepos(S()));
    ops_ = std::make_shared<ScanOpService>(scanops::TestRepos(S()));
    scans_ = scans::ScanService::New(scans::TestRepos(S()), tasks_,
                                     {.media_root = tmp_, .ops = ops_, .now = [this] {
                                        // Each reading is one second later than the last, starting
                                        // at kT0 + 1 s, so no two readings are equal.
                                        return kT0 + std::chrono::seconds(++ticks_);
                                      }});
    ops_->Attach(scans_);
  }
  void TearDown() override {
    // Drops the fixture's hold on the scan service before its media root is deleted and the store
    // is torn down.
    scans_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
    EngineTest::TearDown();
  }
  void AddLibrary(const std::string& id, const std::string& name, int64_t interval) {
    store::Library l;
    l.id = id;
    l.name = name;
    // Relative: names the directory SetUp creates under the media root.
    l.path = "lib";
    l.auto_scan_enabled = interval > 0;
    l.scan_interval_s = interval;
    l.created_at = l.updated_at = kT0;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
  }
  // Assigns the task by SQL instead of claiming it from the queue. The worker "w1" must match the
  // one used for recording entries and in Finish.
  void Hold(const std::string& task_id) {
    ASSERT_TRUE(Pool().Exec(
        Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {task_id}));
  }
  void Finish(const std::string& task_id) {
    queue::Outcome o;
    o.succeeded = true;
    auto st = tasks_->Queue().Complete(Ctx(), "w1", task_id, o);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Everything queued on the subscription so far, as "change op-id state".
  static std::vector<std::string> Drain(const fleet::ScanOpBroker::Subscription& q) {
    std::vector<std::string> out;
    // TryRecv takes events off without waiting, so a second Drain returns only what came later.
    while (auto e = q->TryRecv()) {
      out.push_back(e->type + " " + e->op->value("id", "") + " " + e->op->value("state", ""));
    }
    return out;
  }

  std::string tmp_;
  std::atomic<int64_t> ticks_{0};
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<ScanOpService> ops_;
  std::shared_ptr<scans::ScanService> scans_;
};

TEST_P(ScanOpsTest, AScanIsShownAsItsWalkAndThenItsProbing) {
  // Subscribed before Create, or the TASK_CREATED event would be missed.
  auto all = ops_->SubscribeAll();
  auto op = ops_->Create(Ctx(), "file_scan", "", nlohmann::json{{"library_id", "L"}});
  ASSERT_TRUE(op) << op.error().Message();
  const std::string id = op->id;
  EXPECT_EQ(op->type, "file_scan");
  EXPECT_EQ(op->state, "pending");
  EXPECT_EQ(op->title, "Scan: Films");
  // The id is known only after Create, so this topic misses the creation event; the check below
  // therefore looks at the last event alone.
  auto own = ops_->SubscribeTask(id);

  EXPECT_FALSE(ops_->Get(Ctx(), id + ":probe"));
  auto list = ops_->List(Ctx());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);

  auto scan = S().scans->GetByID(Ctx(), id);
  ASSERT_TRUE(scan && *scan);
  // The task must be held by "w1" before entries are recorded in that worker's name.
  Hold((*scan)->task_id);
  ASSERT_TRUE(scans_->RecordEntries(Ctx(), (*scan)->task_id, "w1",
                                    {{.rel_path = "a.mkv", .size = 10, .mtime = 1000},
                                     {.rel_path = "b.mkv", .size = 10, .mtime = 1000}}));
  Finish((*scan)->task_id);

  list = ops_->List(Ctx());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].state, "completed");
  EXPECT_EQ(list[0].progress.current, 2);
  EXPECT_EQ(list[1].id, id + ":probe");
  // Two files found and none probed: 0 of 2 is still running.
  EXPECT_EQ(list[1].state, "running");
  EXPECT_EQ(list[1].parent_task_id, id);
  EXPECT_EQ(list[1].progress.total, 2);
  EXPECT_EQ(list[1].title, "Probe: Films");
  auto probe = ops_->Get(Ctx(), id + ":probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->state, "running");

  // The order matters: the walk's completion is announced before its probe operation appears.
  std::vector<std::string> want = {
      "TASK_CREATED " + id + " pending",
      "TASK_PROGRESS " + id + " running",
      "TASK_COMPLETED " + id + " completed",
      "TASK_CREATED " + id + ":probe running",
  };
  EXPECT_EQ(Drain(all), want);
  // The walk's own topic hears its changes and is closed once the walk is over.
  auto mine = Drain(own);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back(), "TASK_COMPLETED " + id + " completed");
  EXPECT_TRUE(own->Closed());
  ops_->UnsubscribeAll(all);

  // The scan still counts as active while it probes, although the operation returned is its
  // completed walk.
  auto active = ops_->ActiveForLibrary(Ctx(), "L");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, id);
  // A whole-library start while the scan probes gives that scan's walk back.
  auto again = ops_->Create(Ctx(), "file_scan", "L", nlohmann::json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(again->state, "completed");
  // Cancelling the probe operation cancels the scan's outstanding probes.
  EXPECT_TRUE(ops_->Cancel(Ctx(), id + ":probe"));
}

TEST_P(ScanOpsTest, StartRefusals) {
  auto probe = ops_->Create(Ctx(), "probe", "L", nlohmann::json::object());
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Message(),
            "a probe op cannot be started on its own; probes follow a scan");
  auto unknown = ops_->Create(Ctx(), "file_scan", "X", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), scans::ErrLibraryNotFound));
  EXPECT_FALSE(ops_->Get(Ctx(), "nope"));
  // The suffix alone leaves an empty scan id, which is unknown.
  EXPECT_FALSE(ops_->Get(Ctx(), ":probe"));
  EXPECT_FALSE(ops_->Cancel(Ctx(), "nope"));
}

TEST_P(ScanOpsTest, AutoScanStartsDueLibrariesAtTheirIntervalAndNeverWhilePaused) {
  AddLibrary("H", "Hourly", 3600);
  ASSERT_TRUE(S().libraries->SetLastScannedAt(Ctx(), "H", kT0));
  auto pause = std::make_shared<upkeep::Pause>();
  // 3570 s after the last scan, 30 s short of the hourly interval. The clock below captures this
  // variable by reference, so assigning to it moves the time.
  base::Time now = kT0 + std::chrono::seconds(3600 - 30);
  AutoScan auto_scan(S().libraries, scans_, pause, [&] { return now; });

  auto_scan.Tick(Ctx());
  EXPECT_TRUE(ops_->List(Ctx()).empty());

  // Exactly 3600 s counts as due, so the pause alone holds this tick back.
  now = kT0 + std::chrono::seconds(3600);
  pause->Set(true);
  auto_scan.Tick(Ctx());
  EXPECT_TRUE(ops_->List(Ctx()).empty());

  pause->Set(false);
  auto_scan.Tick(Ctx());
  auto list = ops_->List(Ctx());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].library_id, "H");
  // Still due while the walk runs: the next tick gets the same scan back.
  EXPECT_EQ(auto_scan.CheckDue(Ctx(), now), std::vector<std::string>{"H"});
  // "H" was reported as asked for again, yet no second scan was made.
  EXPECT_EQ(ops_->List(Ctx()).size(), 1u);
}

// Instantiates the parameterised tests above for the store engines.
SALVERIN_STORE_ENGINES(ScanOpsTest);

}  // namespace
}  // namespace salverin::api::scanops

/*
 * Checks the reading of results on its own, then the queueing and recording against a real store.
 * The fixture seeds library L and scan S, while each test adds its own files and, where needed, a
 * worker. Steps submitted by Maintain go through the task service's queue and are read back from
 * the task store. No worker runs here, so the tests play its part by calling StepFinished with an
 * event they build themselves.
 */
#include "salverin/api/health/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/health/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::health {
namespace {

using nlohmann::json;

TEST(HealthFromResultTest, CountsAreWholeAndNeverNegative) {
  store::Task t;
  t.id = "t1";
  t.file_id = "f1";
  // Both versions are 0 so that each case also shows them being raised to 1.
  t.content_version = 0;
  t.op_version = 0;
  const base::Time at = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  // The cases sit on the edges of the rules: 6 + 4 faults are just damaged, 5 + 4 with 9 corrupt
  // packets are not. Two counts of 9.3e18 are each held at INT64_MAX, and so is their sum, which
  // would otherwise wrap.
  struct Case {
    std::string name;
    json result;
    int64_t packets, back_jumps, gaps, corrupt;
    double first_s, last_s;
    bool damaged;
  } cases[] = {
      {"fractions and a negative", json::parse(R"({"packets":1234.9,"corrupt":-1,
        "back_jumps":6,"gaps":4,"first_s":1,"last_s":2.5})"),
       1234, 6, 4, 0, 1, 2.5, true},
      {"below both thresholds",
       json::parse(R"({"packets":10,"back_jumps":5,"gaps":4,"corrupt":9})"), 10, 5, 4, 9, 0, 0,
       false},
      {"corrupt alone", json::parse(R"({"corrupt":10})"), 0, 0, 0, 10, 0, 0, true},
      {"wrong types", json::parse(R"({"packets":"12","gaps":true,"first_s":"x"})"), 0, 0, 0, 0, 0,
       0, false},
      {"huge counts do not overflow", json::parse(R"({"back_jumps":9.3e18,"gaps":9.3e18})"), 0,
       INT64_MAX, INT64_MAX, 0, 0, 0, true},
      {"not an object", json::parse("[1,2]"), 0, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    store::FileHealth h = HealthFromResult(t, c.result, at);
    EXPECT_EQ(h.packets, c.packets) << c.name;
    EXPECT_EQ(h.back_jumps, c.back_jumps) << c.name;
    EXPECT_EQ(h.gaps, c.gaps) << c.name;
    EXPECT_EQ(h.corrupt, c.corrupt) << c.name;
    EXPECT_EQ(h.first_s, c.first_s) << c.name;
    EXPECT_EQ(h.last_s, c.last_s) << c.name;
    EXPECT_EQ(h.damaged, c.damaged) << c.name;
    EXPECT_EQ(h.content_version, 1) << c.name;
    EXPECT_EQ(h.op_version, 1) << c.name;
    EXPECT_EQ(h.task_id, "t1") << c.name;
    EXPECT_EQ(h.checked_at, at) << c.name;
  }
}

class SourceHealthTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The same media root is passed in Health(); with the library's path it gives the /media/films
    // seen in src_path.
    tasks_ = std::make_shared<tasks::TaskService>("/media", tasks::TestRepos(S()));
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
        "'films', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
    Exec(
        "INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/media/films', "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  }
  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  void File(const std::string& id, const std::string& container) {
    // The path ends in .ts whatever the container, so a file left out of the checks is left out by
    // its container and not by its name. The Rec folder lets the title test show that folders are
    // dropped.
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
        "container, role, content_version) VALUES ($1, 'S', 'L', $2, 1, "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', $3, 'original', 1)",
        {id, "Rec/" + id + ".ts", container});
  }
  void Worker(int64_t version) {
    ASSERT_TRUE(S().workers->Upsert(Ctx(), "w1", "host", ""));
    ASSERT_TRUE(S().workers->SetOperations(Ctx(), "w1", {{kStepType, {version}}}));
  }
  // The result borrows the queue owned by tasks_, which must outlive it.
  SourceHealth Health() { return SourceHealth(health::TestRepos(S()), "/media", &tasks_->Queue()); }
  // Reads at most 200 tasks, well above the 50 checks that may be open. A failed list is recorded
  // and gives an empty vector, as ASSERT cannot be used here.
  std::vector<store::Task> Checks() {
    auto page = S().tasks->List(Ctx(), "", 200, 0);
    EXPECT_TRUE(page);
    std::vector<store::Task> out;
    if (!page) return out;
    for (const store::Task& t : page->tasks) {
      if (t.step_type == kStepType && t.external_id.starts_with("health:")) out.push_back(t);
    }
    return out;
  }

  std::shared_ptr<tasks::TaskService> tasks_;
};

TEST_P(SourceHealthTest, QueuesOneCheckPerTransportStreamWhenAWorkerOffersIt) {
  File("a", "mpegts");
  File("b", "mpegts");
  File("c", "mpegts");
  File("m", "matroska,webm");
  SourceHealth h = Health();
  const base::Time now = base::Now();
  // No worker offers the check yet, then one offers another version, then one is gone too long.
  EXPECT_EQ(h.Maintain(Ctx(), now), 0);
  Worker(2);
  EXPECT_EQ(h.Maintain(Ctx(), now), 0);
  Worker(1);
  // The clock is moved through the argument instead of waiting: 130 seconds is past the 120 a
  // worker may be silent.
  EXPECT_EQ(h.Maintain(Ctx(), now + std::chrono::seconds(130)), 0);
  EXPECT_TRUE(Checks().empty());

  // Three of the four files are queued; the matroska one is not.
  EXPECT_EQ(h.Maintain(Ctx(), now), 3);
  std::vector<store::Task> checks = Checks();
  ASSERT_EQ(checks.size(), 3u);
  std::set<std::string> ids;
  for (const store::Task& t : checks) {
    ids.insert(t.external_id);
    // The values are written out instead of using the constants, so a changed constant shows up
    // here.
    EXPECT_EQ(t.priority, -30);
    EXPECT_EQ(t.source, "rules");
    EXPECT_EQ(t.op_version, 1);
    EXPECT_EQ(t.content_version, 1);
    EXPECT_EQ(t.slot_policy, "light");
    EXPECT_EQ(t.group_id, t.external_id);
    EXPECT_EQ(t.src_path, "/media/films/Rec/" + t.file_id + ".ts");
    EXPECT_EQ(t.title, "Check source: " + t.file_id + ".ts");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"health:v1:a:c1", "health:v1:b:c1", "health:v1:c:c1"}));

  // A check that failed is not queued again for the same content version.
  Exec("UPDATE tasks SET state = 'failed' WHERE step_type = 'source.health'");
  for (const store::Task& t : checks) {
    h.StepFinished(Ctx(), {.step = t,
                           .state = store::kStateFailed,
                           .error = "unreadable",
                           .reason = queue::kReasonFinished});
  }
  EXPECT_EQ(h.Maintain(Ctx(), now), 0);
  // The lookup itself succeeds but finds no record, as a failed check stores none.
  auto rec = S().file_health->Get(Ctx(), "a");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
}

TEST_P(SourceHealthTest, KeepsAtMostFiftyChecksOpen) {
  for (int i = 0; i < 48; ++i) {
    store::Task t;
    t.id = "open-" + std::to_string(i);
    t.source = "rules";
    t.step_type = kStepType;
    // These ids belong to no file in the store; the tasks still take up room because unfinished
    // checks are counted by step type.
    t.external_id = "health:v1:old" + std::to_string(i) + ":c1";
    t.state = store::kStatePending;
    ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  }
  for (const char* id : {"a", "b", "c", "d"}) File(id, "mpegts");
  Worker(1);
  SourceHealth h = Health();
  // Four files wait, but 48 open checks leave room for 50 - 48 = 2. The second pass finds the
  // limit reached and adds none, although two files are still unchecked.
  EXPECT_EQ(h.Maintain(Ctx(), base::Now()), 2);
  EXPECT_EQ(h.Maintain(Ctx(), base::Now()), 0);
}

TEST_P(SourceHealthTest, RecordsASucceededCheck) {
  File("a", "mpegts");
  Worker(1);
  SourceHealth h = Health();
  ASSERT_EQ(h.Maintain(Ctx(), base::Now()), 1);
  store::Task t = Checks().at(0);
  // 6 back jumps and 4 gaps make 10, which is enough for damaged without any corrupt packets.
  h.StepFinished(Ctx(), {.step = t,
                         .state = store::kStateSucceeded,
                         .result = R"({"packets":1234.9,"corrupt":-1,"back_jumps":6,"gaps":4})",
                         .reason = queue::kReasonFinished});
  auto rec = S().file_health->Get(Ctx(), "a");
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(*rec);
  EXPECT_EQ((*rec)->packets, 1234);
  EXPECT_EQ((*rec)->corrupt, 0);
  EXPECT_TRUE((*rec)->damaged);
  EXPECT_EQ((*rec)->task_id, t.id);
  // Other steps and other reasons are not this follower's.
  t.step_type = "probe";
  // File b is really added, so the missing record below comes from the step type being ignored and
  // not from an unknown file. The event is otherwise one that would be recorded.
  t.file_id = "b";
  File("b", "mpegts");
  h.StepFinished(Ctx(), {.step = t,
                         .state = store::kStateSucceeded,
                         .result = "{}",
                         .reason = queue::kReasonFinished});
  rec = S().file_health->Get(Ctx(), "b");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
}

SALVERIN_STORE_ENGINES(SourceHealthTest);

}  // namespace
}  // namespace salverin::api::health

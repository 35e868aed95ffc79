/*
 * Checks the farm records: parsing of dispatch ids, marker tasks, intro run state and the listing
 * of dispatches with their jobs. The database tests write through FarmTasks and read back either
 * through it or with plain SQL where it offers no reader, as for intro_runs. Raw SQL also sets up
 * states the class cannot produce, such as older timestamps, a raised priority or a dispatch
 * without a job.
 */
#include "kavrin/data/store/marker_tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

TEST(DispatchJob, ReadsOnlyThreePartsEndingInANumber) {
  struct Case {
    const char* id;
    bool ok;
    const char* job;
    int64_t nanos;
  };
  // The accepted rows cover a plain number, a negative one and a plus sign after an empty middle
  // part. The refused ones cover too few and too many parts, a missing, non-numeric or
  // half-numeric last part, a double sign, and twenty digits, which overflow int64_t.
  const Case cases[] = {
      {"j:x:1000000000", true, "j", 1000000000},
      {"3f2c:gpu/2:-5", true, "3f2c", -5},
      {"j::+7", true, "j", 7},
      {"j:x", false, "", 0},
      {"j:x:1:2", false, "", 0},
      {"j:x:soon", false, "", 0},
      {"j:x:", false, "", 0},
      {"j:x:12abc", false, "", 0},
      {"j:x:+-1", false, "", 0},
      {"j:x:99999999999999999999", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    auto [job, at, ok] = DispatchJob(c.id);
    EXPECT_EQ(ok, c.ok) << c.id;
    EXPECT_EQ(job, c.job) << c.id;
    // The time is compared just for accepted ids; for refused ones the flag and the empty job id
    // are checked.
    if (c.ok) {
      EXPECT_EQ(base::UnixNanos(at), c.nanos) << c.id;
    }
  }
  // One thousand million nanoseconds are one second, which pins the unit of the last part.
  auto [job, at, ok] = DispatchJob("j:x:1000000000");
  EXPECT_EQ(at, base::FromUnix(1));
}

class FarmTasksTest : public testing::EngineTest {
 protected:
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&out});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return out;
  }
  // The counts start at -1, a value these tests never store, so a column that was not filled in
  // cannot pass for a real 0.
  struct Run {
    std::string status;
    int64_t files = -1;
    std::optional<std::string> error;
    int64_t priority = -1;
  };
  Run RunOf(const std::string& season) {
    Run r;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "select status, files, error, priority from intro_runs where "
                            "season_id = $1",
                            {season})
                  ->Scan({&r.status, &r.files, &r.error, &r.priority});
    EXPECT_TRUE(st) << st.error().Message();
    return r;
  }
  // A season needs a show, so each call creates a fresh one; season number 1 can therefore repeat.
  std::string AddSeason() {
    std::string show =
        Text("insert into shows (title, sort_title) values ('S', 's') returning id::text");
    return Text("insert into seasons (show_id, season_number) values ($1, 1) returning id::text",
                {show});
  }
};

TEST_P(FarmTasksTest, MarkerTasks) {
  FarmTasks farm(&GetPool());
  auto none = farm.MarkerTasks(Ctx(), "intros");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/credits/season-s1/2", "credits", "season:s1"));
  // Moves the one task present so far a minute back. By external id it would sort after the "f1"
  // tasks, so its first place below proves that age comes before id.
  Exec("update marker_tasks set created_at = created_at - interval '1 minute'");
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/credits/f1/3", "credits", "f1"));
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "markers/credits/f1/4", "credits", "f1"));
  ASSERT_TRUE(farm.AddMarkerTask(Ctx(), "subtitles/ocr/f1-2/5", "subtitles", "f1:2"));
  // Same external id as above. 23505 is the SQLSTATE for a unique violation, so the caller can
  // tell a repeat from other failures.
  auto dup = farm.AddMarkerTask(Ctx(), "markers/credits/f1/3", "credits", "f1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::HasCode(dup.error(), "23505")) << dup.error().Message();

  auto credits = farm.MarkerTasks(Ctx(), "credits");
  ASSERT_TRUE(credits) << credits.error().Message();
  ASSERT_EQ(credits->size(), 3u);
  EXPECT_EQ((*credits)[0].external_id, "markers/credits/season-s1/2");
  EXPECT_EQ((*credits)[0].target, "season:s1");
  EXPECT_EQ((*credits)[0].kind, "credits");

  // Removes both "f1" credits tasks at once. The season's task has another target and is deleted
  // by id, and the subtitles task of another kind must remain.
  ASSERT_TRUE(farm.DeleteMarkerTasks(Ctx(), "credits", "f1"));
  ASSERT_TRUE(farm.DeleteMarkerTask(Ctx(), "markers/credits/season-s1/2"));
  // Deleting an unknown id succeeds, so cleaning up twice does no harm.
  ASSERT_TRUE(farm.DeleteMarkerTask(Ctx(), "no such task"));
  EXPECT_TRUE(farm.MarkerTasks(Ctx(), "credits")->empty());
  EXPECT_EQ(farm.MarkerTasks(Ctx(), "subtitles")->size(), 1u);
}

TEST_P(FarmTasksTest, IntroRuns) {
  FarmTasks farm(&GetPool());
  const std::string a = AddSeason(), b = AddSeason(), c = AddSeason();

  // A failure without a row starts from no files; after a ready run it keeps them.
  ASSERT_TRUE(farm.FailIntroSeason(Ctx(), a, "no audio"));
  Run r = RunOf(a);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.error, "no audio");

  ASSERT_TRUE(farm.FinishIntroRun(Ctx(), b, 4));
  ASSERT_TRUE(farm.FailIntroSeason(Ctx(), b, "worker lost"));
  r = RunOf(b);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.error, "worker lost");

  // A request keeps the count and clears the error; the ready run takes the new count and
  // resets the priority.
  Exec("update intro_runs set priority = 3 where season_id = $1", {b});
  ASSERT_TRUE(farm.RequestIntroSeason(Ctx(), b));
  r = RunOf(b);
  EXPECT_EQ(r.status, "requested");
  EXPECT_EQ(r.files, 4);
  EXPECT_FALSE(r.error);
  // The request must leave the priority alone; it drops to 0 when the run finishes.
  EXPECT_EQ(r.priority, 3);
  ASSERT_TRUE(farm.FinishIntroRun(Ctx(), b, 6));
  r = RunOf(b);
  EXPECT_EQ(r.status, "ready");
  EXPECT_EQ(r.files, 6);
  EXPECT_EQ(r.priority, 0);

  ASSERT_TRUE(farm.RequestIntroSeason(Ctx(), c));
  r = RunOf(c);
  EXPECT_EQ(r.status, "requested");
  EXPECT_EQ(r.files, 0);
}

TEST_P(FarmTasksTest, DispatchesWithTheirJobs) {
  FarmTasks farm(&GetPool());
  Jobs jobs(&GetPool());
  ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, {{"f1", "L", "F1"}}));
  auto job = jobs.ActiveJob(Ctx(), "preview", "f1");
  ASSERT_TRUE(job && *job);
  // An id that belongs to no job, to stand for a job deleted while its dispatch record lives on.
  const std::string gone = "0b7c2d51-8f1e-4c8a-9a55-2f6a3e1d9c00";
  Exec(
      "insert into job_dispatches (external_id, job_id, resource, attempt) values ($1, $2, "
      "'gpu', 1)",
      {(*job)->id + ":gpu:1", (*job)->id});
  // Run while the live dispatch is the sole row, so it becomes the older one and is listed first
  // whatever id its job received.
  Exec("update job_dispatches set created_at = created_at - interval '1 minute'");
  Exec(
      "insert into job_dispatches (external_id, job_id, resource, attempt) values ($1, $2, "
      "'cpu', 2)",
      {gone + ":cpu:2", gone});

  auto all = farm.Dispatches(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const Dispatch& live = (*all)[0];
  EXPECT_EQ(live.job_id, (*job)->id);
  EXPECT_EQ(live.resource, "gpu");
  EXPECT_EQ(live.attempt, 1);
  EXPECT_EQ(live.job_status, "queued");
  EXPECT_EQ(live.job_kind, "preview");
  // Comparing the optional with false also demands that a value is present; an absent one would
  // not be equal.
  EXPECT_EQ(live.forced, false);
  EXPECT_EQ(live.library_id, "L");
  EXPECT_EQ(live.attempts, 0);
  const Dispatch& orphan = (*all)[1];
  EXPECT_EQ(orphan.job_id, gone);
  EXPECT_EQ(orphan.attempt, 2);
  // With no job row to join, these fields are absent rather than "queued", false or 0, so a
  // missing job cannot be mistaken for a new one.
  EXPECT_FALSE(orphan.job_status);
  EXPECT_FALSE(orphan.forced);
  EXPECT_FALSE(orphan.attempts);

  ASSERT_TRUE(farm.DropDispatch(Ctx(), gone + ":cpu:2"));
  // The second call finds nothing to delete and still succeeds.
  ASSERT_TRUE(farm.DropDispatch(Ctx(), gone + ":cpu:2"));
  EXPECT_EQ(farm.Dispatches(Ctx())->size(), 1u);
}

KAVRIN_STORE_ENGINES(FarmTasksTest);

}  // namespace
}  // namespace kavrin::store

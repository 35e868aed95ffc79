/*
 * Exercises the job queue against a real database: enqueue, claim, heartbeat, finish, requeue,
 * reorder, pause and purge. Tests drive a Jobs object over the fixture's pool and check its return
 * values as well as rows read back, with raw SQL where a clock or a constraint has to be reached
 * directly. A job typically goes from queued through a claim to running, then to a finished status
 * or back to queued. The id, the worker name and the attempt number together decide who may finish
 * it. Ranks are compared exactly, so the tests rely on starting with an empty jobs table.
 */
#include "kavrin/data/store/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

using std::chrono_literals::operator""h;

// Fixture with SQL helpers and a short way to queue jobs. The helpers that return a value use
// EXPECT, because a gtest ASSERT may stand only in a function returning void; a failure in one is
// reported while the test carries on with whatever was returned.
class JobsTest : public testing::EngineTest {
 protected:
  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    // The fatal assertion leaves only this helper, not the calling test, so statements after a
    // failed Exec still run. The SQL is printed to show which one failed.
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    // Starts at -1, which no count(*) can yield, so a failed scan cannot pass for a real result
    // such as 0.
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return n;
  }
  // Target to rank of the queued jobs of the kind.
  std::map<std::string, double> Ranks(std::string_view kind) {
    std::map<std::string, double> out;
    auto rows = GetPool().Query(
        Ctx(), "select target, rank from jobs where kind = $1 and status = 'queued'", {kind});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while ((*rows)->Next()) {
      std::string t;
      double r = 0;
      EXPECT_TRUE((*rows)->Scan({&t, &r}));
      out[t] = r;
    }
    return out;
  }
  // Gives each target the library "L" and a title derived from it: "a" becomes {"a", "L", "title
  // a"}. Tests on blocking and on titles depend on these values.
  static std::vector<JobCandidate> Candidates(std::initializer_list<const char*> targets) {
    std::vector<JobCandidate> out;
    for (const char* t : targets) out.push_back({t, "L", std::string("title ") + t});
    return out;
  }
  // Enqueues the targets appended as kind "preview" on "gpu" and returns the job ids in order.
  std::vector<std::string> Queue(Jobs& jobs, std::initializer_list<const char*> targets,
                                 std::string_view kind = "preview",
                                 std::string_view resource = "gpu") {
    // Appends rather than queueing at the front, so on an empty table the targets get ranks 1, 2,
    // 3 in list order.
    auto n = jobs.EnqueueJobs(Ctx(), kind, resource, false, Candidates(targets));
    EXPECT_TRUE(n) << n.error().Message();
    std::vector<std::string> ids;
    for (const char* t : targets) {
      // EnqueueJobs returns only a count, so each id is looked up by kind and target. A target
      // without an active job is left out, which would shift the later ids; callers index the
      // result by position in their target list.
      auto j = jobs.ActiveJob(Ctx(), kind, t);
      EXPECT_TRUE(j && *j) << t;
      if (j && *j) ids.push_back((*j)->id);
    }
    return ids;
  }
};

// Appending continues from the largest queued rank and skips pairs of kind and target that are
// already active. The returned count covers the jobs that were really queued.
TEST_P(JobsTest, EnqueueRanksAndDeduplication) {
  Jobs jobs(&GetPool());
  // An empty candidate list is a success with count 0, not an error.
  auto none = jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  auto n = jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, Candidates({"a", "b", "c"}));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Ranks("preview"), (std::map<std::string, double>{{"a", 1}, {"b", 2}, {"c", 3}}));
  // The same candidates again are all active already.
  n = jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, Candidates({"a", "b", "c"}));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0);
  // A library that is absent stays absent, and a title is kept as given.
  n = jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, {{"d", std::nullopt, "Ünïcode · 'x'"}});
  ASSERT_TRUE(n);
  auto d = jobs.ActiveJob(Ctx(), "preview", "d");
  ASSERT_TRUE(d && *d);
  EXPECT_FALSE((*d)->library_id);
  EXPECT_EQ((*d)->title, "Ünïcode · 'x'");
  // The repeated call above used up no ranks: the largest is still 3, so the next job gets 4.
  EXPECT_EQ((*d)->rank, 4);
  EXPECT_EQ((*d)->status, "queued");
  EXPECT_FALSE((*d)->forced);
  EXPECT_EQ((*d)->attempts, 0);

  // The unique index refuses a second active job of one pair, whatever wrote it.
  auto dup = GetPool().Exec(
      Ctx(),
      "insert into jobs (kind, resource, target, rank, status) values ('preview', 'gpu', "
      "'a', 9, 'running')");
  ASSERT_FALSE(dup);
  // 23505 is the SQLSTATE for a unique violation; checking it rules out that the insert failed for
  // some other reason.
  EXPECT_TRUE(db::HasCode(dup.error(), "23505")) << dup.error().Message();
}

// Front ranks are the smallest queued rank minus 1000000 plus the one-based position in the list.
// With nothing queued the base is 0, so x gets 0 - 1000000 + 1 = -999999. The wide step leaves a
// batch in its given order while placing it ahead of what was queued.
TEST_P(JobsTest, EnqueueAtTheFront) {
  Jobs jobs(&GetPool());
  auto n = jobs.EnqueueJobs(Ctx(), "chapters", "cpu", true, Candidates({"x", "y", "z"}));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Ranks("chapters"),
            (std::map<std::string, double>{{"x", -999999}, {"y", -999998}, {"z", -999997}}));

  // Ranks form one sequence over all kinds and resources: the preview jobs continue after the
  // chapters job z at -999997, although they wait for another resource.
  Queue(jobs, {"a", "b"}, "preview", "gpu");  // after the largest queued rank: -999996, -999995
  auto running = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(running && *running) << (running ? "none" : running.error().Message());
  EXPECT_EQ((*running)->target, "a");

  // b is queued: it moves ahead of everything under its new title; a is running: untouched and
  // not counted.
  n = jobs.EnqueueJobs(Ctx(), "preview", "gpu", true,
                       {{"a", "L", "renamed a"}, {"b", "L", "renamed b"}});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto b = jobs.ActiveJob(Ctx(), "preview", "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->title, "renamed b");
  // The smallest queued rank is x's -999999. The 2 is b's position in the candidate list, so the
  // running a still takes up position 1 even though it is not counted.
  EXPECT_EQ((*b)->rank, -999999 - 1000000 + 2);
  auto a = jobs.GetJob(Ctx(), (*running)->id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "title a");
  EXPECT_EQ(a->status, "running");
}

// Only active jobs block a new one of the same pair. Once "a" is done a second row is added and
// the finished one stays as history, hence two rows.
TEST_P(JobsTest, FinishedPairMayBeQueuedAgain) {
  Jobs jobs(&GetPool());
  Queue(jobs, {"a"});
  auto j = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(j && *j);
  auto done = jobs.FinishJob(Ctx(), (*j)->id, "w", (*j)->attempts, "done", std::nullopt);
  ASSERT_TRUE(done && *done);
  auto n = jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, Candidates({"a"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("select count(*) from jobs where target = 'a'"), 2);
}

// Blocked entries have the form "kind:library" and paused entries are plain kinds. Forcing a job
// overrides a block but not a pause, and the table covers both combinations.
TEST_P(JobsTest, ClaimHonoursPausesBlocksAndSlots) {
  struct Case {
    const char* name;
    bool forced;
    std::vector<std::string> blocked;
    std::vector<std::string> paused;
    bool claimed;
  };
  const Case cases[] = {
      {"free", false, {}, {}, true},
      {"other library blocked", false, {"preview:M"}, {}, true},
      {"blocked", false, {"preview:L"}, {}, false},
      {"blocked but forced", true, {"preview:L"}, {}, true},
      {"paused", false, {}, {"preview"}, false},
      {"paused and forced", true, {}, {"preview"}, false},
      {"other kind paused", false, {}, {"clip"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh table: a job claimed in the previous case would still be running,
    // filling the only slot and keeping "a" from being queued again.
    Exec("delete from jobs");
    Jobs jobs(&GetPool());
    auto ids = Queue(jobs, {"a"});
    ASSERT_EQ(ids.size(), 1u);
    if (c.forced) {
      // StartJob on a queued job marks it forced in place, so the id from Queue stays valid.
      ASSERT_TRUE(jobs.StartJob(Ctx(), ids[0]));
    }
    auto got = jobs.ClaimJob(
        Ctx(),
        {.worker = "w", .resource = "gpu", .slots = 1, .blocked = c.blocked, .paused = c.paused});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.claimed);
  }

  // A job without a library is blocked by the kind and an empty library.
  Exec("delete from jobs");
  Jobs jobs(&GetPool());
  ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), "epg", "io", false, {{"guide", std::nullopt, "Guide"}}));
  // The missing library counts as empty text, so the job's key is "epg:" with nothing after the
  // colon.
  auto got =
      jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "io", .slots = 1, .blocked = {"epg:"}});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Another resource's queue is not this one's.
  got = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// Claims take forced jobs first and then go by rank, passing over skipped ones. From a, b, c, d
// with a skipped and c forced, the order is c, b, d.
TEST_P(JobsTest, ClaimOrderAndSlots) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"a", "b", "c", "d"});
  ASSERT_TRUE(jobs.StartJob(Ctx(), ids[2]));  // c forced: first
  ASSERT_TRUE(jobs.SkipJob(Ctx(), ids[0]));
  // The filter is reused unchanged for three claims; what changes the outcome is the number of
  // jobs already running for "w".
  ClaimFilter f{.worker = "w", .resource = "gpu", .slots = 2};
  auto first = jobs.ClaimJob(Ctx(), f);
  auto second = jobs.ClaimJob(Ctx(), f);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->target, "c");
  EXPECT_EQ((*second)->target, "b");
  EXPECT_EQ((*first)->status, "running");
  EXPECT_EQ((*first)->worker, "w");
  EXPECT_EQ((*first)->attempts, 1);
  EXPECT_TRUE((*first)->started_at && (*first)->heartbeat_at && (*first)->progress_at);
  // Two running on two slots: d waits although it is queued; another worker takes it.
  auto third = jobs.ClaimJob(Ctx(), f);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  // Slots are counted per worker: "w" has 2 of 2 in use while "v" has 0 of 2, so the same limit
  // lets "v" through.
  auto other = jobs.ClaimJob(Ctx(), {.worker = "v", .resource = "gpu", .slots = 2});
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->target, "d");
}

// Runs 32 threads, 8 under each of 4 worker names, over 200 jobs. With 3 slots for 8 threads the
// limit is under constant pressure. Two properties must hold: no job is claimed twice, and no
// worker ever holds more than 3.
TEST_P(JobsTest, ConcurrentClaimersTakeEveryJobOnceWithinSlots) {
  constexpr int kJobs = 200;
  constexpr int kWorkers = 4;
  constexpr int kThreads = 8;
  constexpr int64_t kSlots = 3;
  Jobs jobs(&GetPool());
  std::vector<JobCandidate> all;
  for (int i = 0; i < kJobs; ++i) all.push_back({"t" + std::to_string(i), "L", "T"});
  auto n = jobs.EnqueueJobs(Ctx(), "thumbnails", "cpu", false, all);
  ASSERT_TRUE(n && *n == kJobs);

  // Guards claimed and errors while the threads run; after the joins they are read without it. The
  // running and most counters are atomics and need no lock.
  std::mutex mu;
  // A multiset keeps duplicates, so an id claimed twice shows up in the size instead of vanishing.
  std::multiset<std::string> claimed;
  std::vector<std::string> errors;
  std::atomic<int> running[kWorkers] = {};
  std::atomic<int> most[kWorkers] = {};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    for (int t = 0; t < kThreads; ++t) {
      // w is captured by value because the loop variable changes while the threads run. Everything
      // else is captured by reference, which holds because all threads are joined before those
      // locals go out of scope.
      threads.emplace_back([&, w] {
        const std::string worker = "worker-" + std::to_string(w);
        Jobs mine(&GetPool());
        int empty = 0;
        // An empty claim does not tell a drained queue from full slots, so a thread gives up only
        // after 20 empty claims in a row, about 40 ms of sleeping at the least. Any success resets
        // the count.
        while (empty < 20) {
          auto j = mine.ClaimJob(Ctx(), {.worker = worker, .resource = "cpu", .slots = kSlots});
          if (!j) {
            std::lock_guard lock(mu);
            errors.push_back(j.error().Message());
            return;
          }
          if (!*j) {
            // Either everything is claimed or this worker's slots are full for now.
            ++empty;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          empty = 0;
          int now = ++running[w];
          int seen = most[w].load();
          // Atomic maximum: a failed exchange reloads seen with the current value, so the loop
          // ends either when now is stored or when another thread has stored something as large.
          // With now 3 and seen 2 it tries to replace 2 by 3.
          while (now > seen && !most[w].compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mu);
            claimed.insert((*j)->id);
          }
          // Must come before FinishJob. Finishing frees the slot in the database, and another
          // thread could claim and count itself before this one was subtracted, showing 4 where
          // only 3 were running. In this order the counter can only be too low, never too high.
          --running[w];
          auto done = mine.FinishJob(Ctx(), (*j)->id, worker, (*j)->attempts, "done", std::nullopt);
          if (!done || !*done) {
            std::lock_guard lock(mu);
            errors.push_back(done ? "finish changed nothing" : done.error().Message());
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  // 200 claims in total and, below, 200 distinct ids: together they mean each job was claimed
  // exactly once. Either check alone would miss a duplicate or a job left over.
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(),
            static_cast<size_t>(kJobs));
  for (int w = 0; w < kWorkers; ++w) EXPECT_LE(most[w].load(), kSlots) << "worker " << w;
  // The same result seen from the table: attempts of 1 on every done row shows that no claim was
  // repeated.
  EXPECT_EQ(Count("select count(*) from jobs where status = 'done' and attempts = 1"), kJobs);
}

// Follows one running job through heartbeats with and without progress, a pause and its end, and
// finally a cancel. The result tells the runner whether the job is still its own: false is a
// normal answer, not an error.
TEST_P(JobsTest, HeartbeatsCountPauses) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"a"});
  auto j = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(j && *j);
  const std::string id = (*j)->id;

  // Progress is stored; without progress the last report stays.
  auto ok = jobs.HeartbeatJob(Ctx(), id, "w", true, false, R"({"stage":"encode","done":3})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  ok = jobs.HeartbeatJob(Ctx(), id, "w", false, false, std::nullopt);
  ASSERT_TRUE(ok && *ok);
  auto got = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(got && got->progress);
  // Compares parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(*got->progress),
            nlohmann::json::parse(R"({"stage":"encode","done":3})"));
  // Another worker's heartbeat is not this job's.
  ok = jobs.HeartbeatJob(Ctx(), id, "v", true, false, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);

  // Kept from before the pause, to show that a paused heartbeat never moves progress_at backwards.
  const base::Time before_pause = *got->progress_at;
  ASSERT_TRUE(jobs.HeartbeatJob(Ctx(), id, "w", false, true, std::nullopt));
  got = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(got && got->paused_since);
  const base::Time since = *got->paused_since;
  EXPECT_GE(*got->progress_at, before_pause);
  // A second paused heartbeat keeps the pause's start and still counts as progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(jobs.HeartbeatJob(Ctx(), id, "w", false, true, std::nullopt));
  got = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(got && got->paused_since);
  EXPECT_EQ(*got->paused_since, since);
  EXPECT_GT(*got->progress_at, since);
  // Paused time is added up only when a pause ends, so it is still 0 while the pause lasts.
  EXPECT_EQ(got->paused_ms, 0);

  // The pause began 1.5 s ago when it ends.
  Exec("update jobs set paused_since = now() - interval '1500 milliseconds' where id = $1", {id});
  ASSERT_TRUE(jobs.HeartbeatJob(Ctx(), id, "w", false, false, std::nullopt));
  got = jobs.GetJob(Ctx(), id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->paused_since);
  // At least the 1.5 s, and not the whole life of the job: the slack allows a busy machine.
  EXPECT_GE(got->paused_ms, 1500);
  EXPECT_LT(got->paused_ms, 30000);
  // The JSON view nests progress as an object rather than as quoted text, and leaves out
  // paused_since when it is not set instead of writing null.
  nlohmann::json view = *got;
  EXPECT_EQ(view["paused_ms"], got->paused_ms);
  EXPECT_EQ(view["progress"]["stage"], "encode");
  EXPECT_FALSE(view.contains("paused_since"));

  // A canceled job's runner learns it from its next heartbeat.
  auto canceled = jobs.CancelJob(Ctx(), id);
  ASSERT_TRUE(canceled && *canceled);
  ok = jobs.HeartbeatJob(Ctx(), id, "w", true, false, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  // Canceling is effective once: the second call succeeds but reports that nothing changed.
  canceled = jobs.CancelJob(Ctx(), id);
  ASSERT_TRUE(canceled);
  EXPECT_FALSE(*canceled);
  // Ids that name no job are simply not found.
  ok = jobs.HeartbeatJob(Ctx(), "not-an-id", "w", true, false, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(*ok);
  auto missing = jobs.GetJob(Ctx(), "not-an-id");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrJobNotFound));
}

// The attempt number tells two runs by the same worker apart. The first claim has attempts 1 and
// the second 2, so a late finish carrying 1 matches no running job even though id and worker are
// right.
TEST_P(JobsTest, StaleRunnerCannotFinishTheNextAttempt) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"a"});
  auto first = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(first && *first);
  // The first runner stalls; its job goes back and the same worker claims it again.
  ASSERT_TRUE(jobs.RequeueJob(Ctx(), ids[0], "stalled"));
  auto requeued = jobs.GetJob(Ctx(), ids[0]);
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->status, "queued");
  EXPECT_EQ(requeued->error, "stalled");
  EXPECT_FALSE(requeued->worker);
  // Requeueing clears the worker but keeps attempts. Resetting it would give the next claim number
  // 1 again, and the stale runner's finish would match. The reason is stored as the error until
  // the next claim clears it.
  EXPECT_EQ(requeued->attempts, 1);
  auto second = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->attempts, 2);
  EXPECT_FALSE((*second)->error);

  auto late = jobs.FinishJob(Ctx(), ids[0], "w", (*first)->attempts, "failed", "too late");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE(*late);
  auto now = jobs.GetJob(Ctx(), ids[0]);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, "running");
  EXPECT_FALSE(now->error);
  // Nor may another worker finish it.
  late = jobs.FinishJob(Ctx(), ids[0], "v", (*second)->attempts, "done", std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);

  auto done = jobs.FinishJob(Ctx(), ids[0], "w", (*second)->attempts, "failed", "bad input");
  ASSERT_TRUE(done && *done);
  now = jobs.GetJob(Ctx(), ids[0]);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, "failed");
  EXPECT_EQ(now->error, "bad input");
  EXPECT_TRUE(now->finished_at);
  // A finished job is no longer running: requeueing it does nothing.
  ASSERT_TRUE(jobs.RequeueJob(Ctx(), ids[0], "again"));
  // The requeue above still reported success, so only reading the row shows that nothing changed.
  EXPECT_EQ(jobs.GetJob(Ctx(), ids[0])->status, "failed");
}

// The limit of 5 slots keeps slots from deciding the outcome: "w" takes two of the three jobs and
// "v" the last.
TEST_P(JobsTest, RequeueWorkerJobsPutsBackOnlyThatWorkers) {
  Jobs jobs(&GetPool());
  Queue(jobs, {"a", "b", "c"});
  ASSERT_TRUE(jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 5}));
  ASSERT_TRUE(jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 5}));
  ASSERT_TRUE(jobs.ClaimJob(Ctx(), {.worker = "v", .resource = "gpu", .slots = 5}));
  auto n = jobs.RequeueWorkerJobs(Ctx(), "w", "restart");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto running = jobs.RunningJobs(Ctx());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(running->front().worker, "v");
}

// Purging needs both a finished status and an age above the limit. "old" is canceled and 25 hours
// old, so it goes at 24 hours; "recent" is canceled just now and stays; "skipped" is as old as
// "old" but exempt.
TEST_P(JobsTest, PurgeKeepsSkippedAndRecentJobs) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"old", "recent", "skipped", "queued"});
  ASSERT_TRUE(jobs.CancelJob(Ctx(), ids[0]));
  ASSERT_TRUE(jobs.CancelJob(Ctx(), ids[1]));
  ASSERT_TRUE(jobs.SkipJob(Ctx(), ids[2]));
  Exec(
      "update jobs set finished_at = now() - interval '25 hours' where target in ('old', "
      "'skipped')");
  ASSERT_TRUE(jobs.PurgeFinishedJobs(Ctx(), 24h));
  std::set<std::string> left;
  // Canceled is listed too, otherwise "old" would be absent whether or not it was purged. The
  // empty resource means all of them, and the last two arguments are limit and offset.
  auto all = jobs.ListJobs(Ctx(), {"queued", "canceled", "skipped"}, "", 10, 0);
  ASSERT_TRUE(all) << all.error().Message();
  for (const Job& j : *all) left.insert(j.target);
  EXPECT_EQ(left, (std::set<std::string>{"recent", "skipped", "queued"}));
}

// The flag is true for up and false for down. A move trades places with the nearest queued
// neighbour that has the same forced state; without one it succeeds and changes nothing.
TEST_P(JobsTest, MoveSwapsWithinTheSameForcedGroup) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"a", "b", "c"});
  // Reads the queue afresh on every call, in the order ListJobs gives.
  auto order = [&] {
    std::vector<std::string> out;
    auto l = jobs.ListJobs(Ctx(), {"queued"}, "gpu", 10, 0);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return out;
    for (const Job& j : *l) out.push_back(j.target);
    return out;
  };
  ASSERT_TRUE(jobs.MoveJob(Ctx(), ids[1], true));
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_TRUE(jobs.MoveJob(Ctx(), ids[1], true));   // already first
  ASSERT_TRUE(jobs.MoveJob(Ctx(), ids[2], false));  // already last
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "c"}));
  // c forced goes first; a forced job never swaps with an unforced one.
  ASSERT_TRUE(jobs.StartJob(Ctx(), ids[2]));
  // c is the only forced job and b the first unforced one, so neither has a neighbour to trade
  // with.
  ASSERT_TRUE(jobs.MoveJob(Ctx(), ids[2], false));
  ASSERT_TRUE(jobs.MoveJob(Ctx(), ids[1], true));
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "b", "a"}));

  ASSERT_TRUE(jobs.CancelJob(Ctx(), ids[0]));
  // Three ways to have no queued job: a canceled one, a well-formed id that names nothing, and
  // text that is no id at all. All give the same error.
  for (const std::string& id :
       {ids[0], std::string("a1b2c3d4-0000-4000-8000-000000000000"), std::string("nonsense")}) {
    auto st = jobs.MoveJob(Ctx(), id, true);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), ErrJobNotFound)) << st.error().Message();
  }
}

// Starting acts on the pair rather than strictly on the row: a queued job is forced, a running one
// is left alone, and for a skipped or finished one the pair's active job is forced, or created if
// there is none.
TEST_P(JobsTest, StartJob) {
  Jobs jobs(&GetPool());
  auto ids = Queue(jobs, {"a", "b"});
  // Skipped: the row stays skipped and a forced copy is queued at the front.
  ASSERT_TRUE(jobs.SkipJob(Ctx(), ids[1]));
  auto before = jobs.StartJob(Ctx(), ids[1]);
  ASSERT_TRUE(before) << before.error().Message();
  // The result is the row that was asked for, not the copy, so the copy has to be fetched through
  // ActiveJob.
  EXPECT_EQ(before->status, "skipped");
  EXPECT_EQ(jobs.GetJob(Ctx(), ids[1])->status, "skipped");
  auto copy = jobs.ActiveJob(Ctx(), "preview", "b");
  ASSERT_TRUE(copy && *copy);
  EXPECT_NE((*copy)->id, ids[1]);
  EXPECT_TRUE((*copy)->forced);
  EXPECT_EQ((*copy)->rank, 0);  // a is the smallest queued rank (1), minus 1
  EXPECT_EQ((*copy)->title, "title b");
  EXPECT_EQ((*copy)->library_id, "L");

  // Running: nothing changes.
  auto running = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->target, "b");
  auto again = jobs.StartJob(Ctx(), (*running)->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "running");
  // Two rows: the skipped original and its running copy. Starting a running job added none.
  EXPECT_EQ(Count("select count(*) from jobs where target = 'b'"), 2);

  // Done while a new job of the pair is queued: that one is forced to the front.
  auto done = jobs.FinishJob(Ctx(), (*running)->id, "w", 1, "done", std::nullopt);
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), "preview", "gpu", false, Candidates({"b"})));
  ASSERT_TRUE(jobs.StartJob(Ctx(), (*running)->id));
  auto fresh = jobs.ActiveJob(Ctx(), "preview", "b");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE((*fresh)->forced);
  // The smallest queued rank is again a's 1, giving 1 - 1 = 0.
  EXPECT_EQ((*fresh)->rank, 0);
  // The skipped row, the finished copy and the newly queued job.
  EXPECT_EQ(Count("select count(*) from jobs where target = 'b'"), 3);

  auto missing = jobs.StartJob(Ctx(), "a1b2c3d4-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrJobNotFound));
}

// Checks the read side over a mixed table, then the bulk removals. The steps build on each other,
// so each count depends on what the earlier calls left behind.
TEST_P(JobsTest, ListingCountsAndCleanup) {
  Jobs jobs(&GetPool());
  auto gpu = Queue(jobs, {"a", "b", "c"});
  auto cpu = Queue(jobs, {"x"}, "chapters", "cpu");
  ASSERT_TRUE(jobs.EnqueueJobs(Ctx(), "chapters", "cpu", false, {{"y", "M", "Y"}}));
  ASSERT_TRUE(jobs.StartJob(Ctx(), gpu[2]));
  auto r = jobs.ClaimJob(Ctx(), {.worker = "w", .resource = "gpu", .slots = 1});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->target, "c");
  ASSERT_TRUE(jobs.SkipJob(Ctx(), gpu[1]));

  auto list = jobs.ListJobs(Ctx(), {"queued", "running", "skipped"}, "", 10, 0);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> order;
  for (const Job& j : *list) order.push_back(j.target);
  // Running comes first, then queued by rank across resources (a 1, x 4, y 5), then skipped. b
  // would precede x by its rank of 2 but is listed last.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "x", "y", "b"}));
  // A limit of 2 after skipping 1 leaves a and x.
  list = jobs.ListJobs(Ctx(), {"queued", "running", "skipped"}, "", 2, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].target, "a");

  auto counts = jobs.JobCounts(Ctx());
  ASSERT_TRUE(counts) << counts.error().Message();
  std::map<std::string, int64_t> by;
  for (const JobCount& c : *counts) by[c.kind + "/" + c.resource + "/" + c.status] = c.count;
  EXPECT_EQ(by, (std::map<std::string, int64_t>{{"chapters/cpu/queued", 2},
                                                {"preview/gpu/queued", 1},
                                                {"preview/gpu/running", 1},
                                                {"preview/gpu/skipped", 1}}));
  EXPECT_EQ(*jobs.QueuedJobCount(Ctx(), "chapters"), 2);

  // The list names the libraries whose queued jobs are to go, so an empty one removes nothing. "M"
  // then removes y alone, as x belongs to "L".
  auto pruned = jobs.PruneQueuedJobs(Ctx(), "chapters", {});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0);
  pruned = jobs.PruneQueuedJobs(Ctx(), "chapters", {"M"});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  ASSERT_TRUE(jobs.StartJob(Ctx(), cpu[0]));  // forced jobs outlive a drop
  auto dropped = jobs.DropQueuedKind(Ctx(), "chapters");
  ASSERT_TRUE(dropped);
  // y is already pruned and x is forced, so nothing is left to drop.
  EXPECT_EQ(*dropped, 0);
  auto canceled = jobs.CancelKind(Ctx(), "preview");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(*canceled, 2);  // a queued, c running

  // Only active jobs are returned: a was just canceled, and an unknown target is left out without
  // an error.
  auto active = jobs.ActiveJobsFor(Ctx(), {"x", "a", "nothing"});
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().target, "x");
}

// Covers two small stores beside the queue: the set of paused kinds, and the last outcome per kind
// and target.
TEST_P(JobsTest, PausesAndOutcomeRecords) {
  Jobs jobs(&GetPool());
  ASSERT_TRUE(jobs.SetJobKindPaused(Ctx(), "preview", true));
  ASSERT_TRUE(jobs.SetJobKindPaused(Ctx(), "clip", true));
  // Pausing a paused kind succeeds and adds no second entry. The list comes back sorted by name,
  // not in the order of pausing.
  ASSERT_TRUE(jobs.SetJobKindPaused(Ctx(), "clip", true));
  EXPECT_EQ(*jobs.PausedJobKinds(Ctx()), (std::vector<std::string>{"clip", "preview"}));
  ASSERT_TRUE(jobs.SetJobKindPaused(Ctx(), "preview", false));
  EXPECT_EQ(*jobs.PausedJobKinds(Ctx()), (std::vector<std::string>{"clip"}));

  auto none = jobs.JobStateOf(Ctx(), "thumbnails", "f1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", "f1", 2, "failed", 0, "no video"));
  // Replaces the whole record for the pair: version 2 becomes 4, and passing no error clears "no
  // video" instead of keeping it.
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "thumbnails", "f1", 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "chapters", "f1", 4, "ready", 0, std::nullopt));
  ASSERT_TRUE(jobs.SetJobState(Ctx(), "credits", "season:s", 1, "ready", 3, std::nullopt));
  auto one = jobs.JobStateOf(Ctx(), "thumbnails", "f1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->version, 4);
  EXPECT_EQ((*one)->status, "ready");
  EXPECT_FALSE((*one)->error);

  // Filters by kind, so f1 is missing from the map although it has records under other kinds.
  auto of = jobs.JobStatesOf(Ctx(), "credits", {"season:s", "f1"});
  ASSERT_TRUE(of) << of.error().Message();
  ASSERT_EQ(of->size(), 1u);
  EXPECT_EQ(of->at("season:s").items, 3);
  EXPECT_TRUE(jobs.JobStatesOf(Ctx(), "credits", {})->empty());

  auto states = jobs.JobStates(Ctx(), {"f1", "season:s", "f2"});
  ASSERT_TRUE(states) << states.error().Message();
  // Maps target to kind to status. f2 has no record and gets no entry, not even an empty one.
  EXPECT_EQ(*states, (std::map<std::string, std::map<std::string, std::string>>{
                         {"f1", {{"chapters", "ready"}, {"thumbnails", "ready"}}},
                         {"season:s", {{"credits", "ready"}}}}));
}

// A TEST_P body runs only for the parameters its suite is instantiated with, so the tests above
// depend on this line.
KAVRIN_STORE_ENGINES(JobsTest);

}  // namespace
}  // namespace kavrin::store

/*
 * Fills a test database with runs and steps at fixed offsets from one clock and holds the run list
 * to a slower reading of the same rows. That reading is the unscoped head of RunListCTE, which
 * classifies every run and is then counted, ordered and cut in plain SQL; the pages, counts and
 * scoped heads must give the same answer. Other tests pin exact results: time windows, queue
 * order, failure categories, the page's JSON, and the current step and failure text a run keeps on
 * its row. Two tests open a database of their own, because they need the handle before or during
 * its migration.
 */
#include "salverin/api/store/run_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {
namespace {

using namespace std::chrono_literals;

// A fixed clock: every time in these tests is an offset from it.
const base::Time kNow = *base::ParseRFC3339("2024-05-02T12:00:00Z");

class RunListTest : public testing::EngineTest {
 protected:
  // The base sets up the engine first. A skip or a fatal failure in there only returns from the
  // base's own SetUp, so it has to be asked about here before the first statement is sent.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // What the rows below refer to. Rule V has priority 5 against W's 0, so its queued runs go
    // ahead. Job J belongs to W, but AddRun puts runs of either rule in it, so a filter on J keeps
    // all runs.
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L1', 'Films', "
        "'/m/f', $1, $1), ('L2', 'Shows', '/m/s', $1, $1)",
        {kNow});
    Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', $1, $1)", {kNow});
    Exec(
        "INSERT INTO workflows (id, name, config_json, priority, created_at, updated_at) VALUES "
        "('W', 'w', '{}', 0, $1, $1), ('V', 'v', '{}', 5, $1, $1)",
        {kNow});
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')", {});
  }

  // The assertion only returns from Exec: after a failed statement the test is marked failed but
  // goes on with its next line.
  void Exec(const std::string& sql, const kavrin::db::Args& args) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }

  // A run of its own file in the library, created and updated at the given offsets from kNow.
  void AddRun(const std::string& id, const std::string& state, base::Duration created_ago,
              base::Duration updated_ago, const std::string& library = "L1",
              const std::string& workflow = "W") {
    // The library is set on the file and not on the run, so a run needs a file of its own to be in
    // a library of its own. The run's id also serves as the path.
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
        "($1, 'S', $2, $1, 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
        {"f-" + id, library});
    // Both offsets count back from kNow, so a larger one is older: created 3h and updated 2h ago
    // gives 09:00 and 10:00.
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, created_at, "
        "updated_at) VALUES ($1, 'J', $2, '/m/a', $3, $4, $5, $6)",
        {id, "f-" + id, workflow, state, kNow - created_ago, kNow - updated_ago});
  }

  // Adds a step with the id "t-<run>-<node>", such as "t-held-finalize"; tests that change a step
  // later with plain SQL build on that form.
  void AddStep(const std::string& run, const std::string& node, const std::string& state,
               base::Duration updated_ago, const std::string& error = "",
               const std::string& worker = "") {
    Task t;
    t.id = "t-" + run + "-" + node;
    t.source = kRulesSource;
    t.external_id = "run/" + run + "/" + node;
    t.run_id = run;
    t.node_id = node;
    t.group_id = run;
    t.step_type = node == "place" ? "output_location" : node;
    t.state = state;
    t.error_msg = error;
    t.worker_id = worker;
    // All steps share one creation time, so between two steps added here creation decides nothing.
    // Only the time of the last update is the caller's to choose, and that is what makes a step
    // fresh or silent.
    t.created_at = kNow - 1h;
    t.updated_at = kNow - updated_ago;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
    // A new step has neither worker nor error: the run's history gives them.
    Exec("UPDATE tasks SET error_msg = $2, worker_id = NULLIF($3, '') WHERE id = $1",
         {t.id, error, worker});
  }

  // Runs whose state and current step disagree: an unfinished run whose step failed, one held
  // for review beside a running step, one whose only held step is a purge, one between steps,
  // stalled and fresh steps, old and new failures, a failure on a damaged file.
  void AddEveryKind() {
    // With Filter's windows the fixture gives running 3 (held-and-busy, starting, busy), queued 3
    // (queued-bare, between, purging), needs_you 4 (step-failed, silent, new-fail, damaged), done
    // 2 (ok, gone) and failed 5. A run added or changed here shifts the numbers that the first
    // test expects.
    AddRun("queued-bare", kRunPending, 3h, 3h);
    // The run has begun, but its next step is still pending, so it stands in the queue although
    // its own state is running.
    AddRun("between", kRunRunning, 2h, 2h);
    AddStep("between", "localize", kStateSucceeded, 1h);
    AddStep("between", "transcode", kStatePending, 1h);
    // The run's own state is still running; the failed step alone makes its status failed. Updated
    // 1 h ago, it counts in needs_you and in failed, while its twin below, 26 h old, counts in
    // failed only.
    AddRun("step-failed", kRunRunning, 2h, 1h);
    AddStep("step-failed", "transcode", kStateFailed, 1h, "no video stream");
    AddRun("old-step-failed", kRunRunning, 30h, 26h);
    AddStep("old-step-failed", "transcode", kStateFailed, 26h, "decode error");
    // The running preview is the current step and not the held finalize, so the run is running and
    // not waiting for review.
    AddRun("held-and-busy", kRunRunning, 2h, 1h);
    AddStep("held-and-busy", "finalize", kStateAwaitingApproval, 5min);
    AddStep("held-and-busy", "preview", kStateRunning, 5s, "", "w1");
    // A purge is never the current step. The run is left without one and counts as queued,
    // although a worker is busy with the purge.
    AddRun("purging", kRunRunning, 2h, 1h);
    AddStep("purging", "purge", kStateRunning, 5s, "", "w1");
    AddRun("starting", kRunRunning, 1h, 1h);
    AddStep("starting", "transcode", kStateAssigned, 5s, "", "w2");
    // Silent for 90 s, past the limit of 60 s: the run is stalled and moves from running to
    // needs_you.
    AddRun("silent", kRunRunning, 1h, 1h);
    AddStep("silent", "transcode", kStateRunning, 90s, "", "w1");
    AddRun("busy", kRunRunning, 1h, 1h, "L2", "V");
    AddStep("busy", "transcode", kStateRunning, 5s, "", "w1");
    AddRun("new-fail", kRunFailed, 3h, 2h, "L2");
    AddStep("new-fail", "transcode", kStateFailed, 2h, "ffmpeg: exit status 1");
    AddRun("old-fail", kRunFailed, 30h, 25h);
    AddStep("old-fail", "transcode", kStateFailed, 25h, "no space left on device");
    // The window goes by the last update: created 30 h ago but updated 2 h ago, this run is done,
    // while old-ok, updated 25 h ago, is in no section's count.
    AddRun("ok", kRunSucceeded, 30h, 2h);
    AddRun("old-ok", kRunSucceeded, 30h, 25h);
    AddRun("gone", kRunCancelled, 2h, 1h, "L2", "V");
    // The text of new-fail again, on a damaged file.
    AddRun("damaged", kRunFailed, 3h, 2h);
    AddStep("damaged", "transcode", kStateFailed, 2h, "ffmpeg: exit status 1");
    // This row alone sets the run apart from new-fail. Without it both would be ffmpeg_exit, and
    // that category would count 2.
    Exec(
        "INSERT INTO file_health (file_id, content_version, op_version, damaged, checked_at) "
        "VALUES ('f-damaged', 1, 1, true, '2024-05-02T11:00:00Z')",
        {});
  }

  // The filter most tests start from: both windows reach back 24 h, and the limit stays 0, which
  // means a page of 50.
  RunListFilter Filter(const std::string& section) {
    RunListFilter f;
    f.section = section;
    f.now = kNow;
    f.failed_since = kNow - 24h;
    f.done_since = kNow - 24h;
    return f;
  }

  // The counts of every section, every run classified as the head without a scope does it.
  RunSectionCounts Classified(const RunListFilter& f) {
    // One read of all classified runs feeds the five counters. The last one goes by status and not
    // by section, so it overlaps needs_you: a failure 2 h old counts in both, one 25 h old only in
    // failed.
    RunListHead head = RunListCTE(f);
    RunSectionCounts c;
    auto st = Pool()
                  .QueryRow(Ctx(),
                            head.sql +
                                " SELECT count(*) FILTER (WHERE section = 'running'), count(*) "
                                "FILTER (WHERE section = 'needs_you'), count(*) FILTER (WHERE "
                                "section = 'queued'), count(*) FILTER (WHERE section = 'done'), "
                                "count(*) FILTER (WHERE status = 'failed') FROM filtered",
                            head.args)
                  ->Scan({&c.running, &c.needs_you, &c.queued, &c.done, &c.failed});
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }

  // The ids of one page in page order. A listing that fails is recorded as a failure and gives an
  // empty list, so the caller's comparison still runs.
  std::vector<std::string> PageIDs(const RunListFilter& f) {
    auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), f);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> ids;
    if (page) {
      for (const store::Run& r : page->items) ids.push_back(r.id);
    }
    return ids;
  }
};

// The counts are tallied apart and each page classifies only the runs its section may hold;
// both must agree with classifying every run, over runs whose state and current step disagree:
// an unfinished run whose step failed, one held for review beside a running step, one whose only
// held step is a purge, one between steps, stalled and fresh steps, old and new failures.
TEST_P(RunListTest, SectionsAgreeWithClassifyingEveryRun) {
  AddEveryKind();

  auto everything = [&](const RunListFilter& f) { return Classified(f); };
  // The runs of one section with their positions, by id, from a head.
  auto members = [&](const RunListHead& head, const std::string& section) {
    // Failures are picked by status, since a recent one is classified into the section needs_you.
    // The section's name goes into the SQL text as it is, which the five fixed names of the loop
    // allow.
    const std::string cond =
        section == "failed" ? "status = 'failed'" : "section = '" + section + "'";
    auto rows = Pool().Query(
        Ctx(), head.sql + " SELECT id, position FROM filtered WHERE " + cond + " ORDER BY id",
        head.args);
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    while ((*rows)->Next()) {
      std::string id;
      int64_t position = 0;
      EXPECT_TRUE((*rows)->Scan({&id, &position}));
      // With the position in the text, a scoped head that finds the right runs but numbers the
      // queue differently fails too.
      out.push_back(id + "@" + std::to_string(position));
    }
    return out;
  };
  auto store = NewRunListStore(Database().pool);
  for (const std::string section : {"running", "needs_you", "queued", "done", "failed"}) {
    // The library L2 holds busy, new-fail and gone, so its counts are 1 running, 1 needing a
    // person, 1 done, 1 failed and an empty queue.
    for (const auto& [name, library] :
         {std::pair<std::string, std::vector<std::string>>{"all", {}}, {"L2", {"L2"}}}) {
      RunListFilter f = Filter(section);
      f.library_ids = library;
      auto page = store->ListSection(Ctx(), f);
      ASSERT_TRUE(page) << page.error().Message();
      // The counts cover all sections whichever one is asked for, so the same numbers are expected
      // on each turn of the outer loop.
      EXPECT_EQ(page->counts, everything(f)) << section << " " << name;
      // The left head classifies only what the section may hold, the right one every run. A scope
      // that leaves out a run of its section shows up here as a missing id.
      EXPECT_EQ(members(RunListCTE(f, {.section = section}), section),
                members(RunListCTE(f), section))
          << section << " " << name;
    }
  }
  // The fixture holds every kind: a preview running beside a held step is the run's current
  // step, a running purge is none, a failed step of an unfinished run is a failure.
  EXPECT_EQ(everything(Filter("queued")),
            (RunSectionCounts{.running = 3, .needs_you = 4, .queued = 3, .done = 2, .failed = 5}));
  auto failed = store->ListSection(Ctx(), Filter("failed"));
  ASSERT_TRUE(failed) << failed.error().Message();
  // The runs not failed themselves (their step failed) have no failure text yet.
  EXPECT_EQ(failed->failures,
            (std::vector<FailureCount>{
                {"other", 2}, {"disk_full", 1}, {"ffmpeg_exit", 1}, {"source_damaged", 1}}));
  // Both runs have the error text "ffmpeg: exit status 1", so the text alone cannot tell them
  // apart; the damage recorded for the file comes first.
  for (const store::Run& r : failed->items) {
    if (r.id == "damaged") {
      EXPECT_EQ(r.failure_category, "source_damaged");
    }
    if (r.id == "new-fail") {
      EXPECT_EQ(r.failure_category, "ffmpeg_exit");
    }
  }
}

// A page as classifying every run gives it: "id@position", with "/category" for a failed run.
struct ClassifiedPage {
  std::vector<std::string> items;
  int64_t total = 0;
  RunSectionCounts counts;
  std::vector<FailureCount> failures;
  std::vector<RuleCount> rules;
  // Lets one EXPECT_EQ compare items, total, counts and both breakdowns at once.
  bool operator==(const ClassifiedPage&) const = default;
};

// Found by GoogleTest through the type's namespace and used to print the two pages when they
// differ.
std::ostream& operator<<(std::ostream& os, const ClassifiedPage& p) {
  os << "total " << p.total << " items";
  for (const std::string& i : p.items) os << " " << i;
  os << " failures";
  for (const FailureCount& f : p.failures) os << " " << f.category << "=" << f.count;
  os << " rules";
  for (const RuleCount& r : p.rules) os << " " << r.workflow_id << "=" << r.count;
  return os;
}

// Each page is read from its section's first runs in page order; its runs, their positions and
// categories, its total and the counts of its rules and failures are those of classifying every
// run, on every page of every section, under each filter and in either order, also after runs
// move on and a rule's priority changes.
TEST_P(RunListTest, PagesAreThoseOfClassifyingEveryRun) {
  AddEveryKind();
  // The queue: begun runs first, then by rule priority, a localize step last, the step's
  // creation (none first), the run's creation and id.
  AddRun("queued-urgent", kRunPending, 10min, 10min, "L2", "V");
  AddRun("queued-localize", kRunRunning, 4h, 4h);
  AddStep("queued-localize", "localize", kStatePending, 1h);
  // Created at the same moment as queued-bare, under the same rule and also without a step, so
  // only the id can order the two.
  AddRun("queued-twin", kRunPending, 3h, 3h);
  AddRun("held", kRunRunning, 50min, 20min, "L2");
  AddStep("held", "finalize", kStateAwaitingApproval, 20min);
  AddRun("busy-early", kRunRunning, 40min, 40min);
  AddStep("busy-early", "transcode", kStateRunning, 2s, "", "w3");
  for (const auto& [step, ago] :
       {std::pair<std::string, base::Duration>{"busy-early-transcode", 30min},
        {"busy-transcode", 10min},
        {"held-and-busy-preview", 10min}}) {
    // busy and held-and-busy start at the same moment, which leaves their order to the run's
    // creation: held-and-busy, 2 h old, comes before busy, 1 h old. The run starting gets no start
    // time here.
    Exec("UPDATE tasks SET started_at = $2 WHERE id = $1", {"t-" + step, kNow - ago});
  }

  // The page order of each section, written out a second time for the comparison, so a change of
  // the order in the store has to be made here too. Each one ends in the id: without a last key
  // that is unique, rows that tie could swap between two pages.
  auto order = [](const RunListFilter& f) -> std::string {
    if (f.newest) return "run_created DESC, id";
    // NULLS LAST is spelled out because database engines differ in where they sort nulls by
    // default.
    if (f.section == "running") return "step_started ASC NULLS LAST, run_created, id";
    // Stalled runs first, then those to review, then failures; within each group the latest update
    // leads.
    if (f.section == "needs_you") {
      return "CASE status WHEN 'stalled' THEN 0 WHEN 'awaiting_review' THEN 1 ELSE 2 END, "
             "run_updated DESC, id";
    }
    if (f.section == "queued") return "position, id";
    return "run_updated DESC, id";
  };
  auto expected = [&](const RunListFilter& f) {
    ClassifiedPage out;
    RunListHead head = RunListCTE(f);
    const std::string cond =
        f.section == "failed" ? "status = 'failed'" : "section = '" + f.section + "'";
    // A copy, because the breakdowns below send the head's own arguments without limit and offset.
    // The two go in last and are numbered by the new size: after a head with 3 arguments they
    // would be $4 and $5.
    kavrin::db::Args args = head.args;
    args.push_back(f.limit);
    args.push_back(f.offset);
    // The category is blanked unless the run's own state is failed. step-failed therefore shows
    // none as an item, although the failure counts below have it under "other".
    auto rows = Pool().Query(
        Ctx(),
        head.sql +
            " SELECT id, position, CASE WHEN EXISTS (SELECT 1 FROM runs x WHERE x.id = "
            "filtered.id AND x.state = 'failed') THEN failure_category ELSE '' END FROM "
            "filtered WHERE " +
            cond + " ORDER BY " + order(f) + " LIMIT $" + std::to_string(args.size() - 1) +
            " OFFSET $" + std::to_string(args.size()),
        args);
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && (*rows)->Next()) {
      std::string id, category;
      int64_t position = 0;
      EXPECT_TRUE((*rows)->Scan({&id, &position, &category}));
      out.items.push_back(id + "@" + std::to_string(position) +
                          (category.empty() ? "" : "/" + category));
    }
    // Counts over the whole section, without limit and offset, since a page reports these numbers
    // for its section and not for the rows it shows. Taking the target as auto serves both count
    // types, which are built from a key and a number.
    auto counted = [&](const std::string& sql, auto& into) {
      auto rows = Pool().Query(Ctx(), head.sql + sql, head.args);
      EXPECT_TRUE(rows) << rows.error().Message();
      while (rows && (*rows)->Next()) {
        std::string key;
        int64_t n = 0;
        EXPECT_TRUE((*rows)->Scan({&key, &n}));
        into.push_back({key, n});
      }
    };
    counted(" SELECT COALESCE(workflow_id, ''), count(*) FROM filtered WHERE " + cond +
                " GROUP BY 1 ORDER BY 2 DESC, 1",
            out.rules);
    counted(" SELECT failure_category, count(*) FROM filtered WHERE " + cond +
                " AND status = 'failed' GROUP BY 1 ORDER BY 2 DESC, 1",
            out.failures);
    // Each run falls into exactly one group, a missing rule into the empty one, so the groups add
    // up to the section's total.
    for (const RuleCount& r : out.rules) out.total += r.count;
    out.counts = Classified(f);
    return out;
  };
  auto listed = [&](const RunListFilter& f) {
    ClassifiedPage out;
    auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), f);
    EXPECT_TRUE(page) << page.error().Message();
    if (!page) return out;
    for (const store::Run& r : page->items) {
      // The slash is written for any run whose state is failed, even with an empty category. A
      // category lost by the store would read "id@0/" against the expected "id@0/ffmpeg_exit".
      out.items.push_back(r.id + "@" + std::to_string(r.position) +
                          (r.state == kRunFailed ? "/" + r.failure_category : ""));
    }
    out.total = page->total;
    out.counts = page->counts;
    out.failures = page->failures;
    out.rules = page->rules;
    return out;
  };

  struct View {
    std::string name;
    // Changes a filter that Filter has just made; the loop builds a new one for each case, so no
    // view leaks into the next.
    std::function<void(RunListFilter&)> set;
  };
  // All runs are in job J, so that view must list the same as the first while going through the
  // job filter. A worker filter is one that TallyFits does not accept, so that view covers counts
  // the tally cannot give.
  const std::vector<View> views = {
      {"all", [](RunListFilter&) {}},
      {"library L2", [](RunListFilter& f) { f.library_ids = {"L2"}; }},
      {"rule V", [](RunListFilter& f) { f.workflow_ids = {"V"}; }},
      {"job J", [](RunListFilter& f) { f.job_ids = {"J"}; }},
      {"newest", [](RunListFilter& f) { f.newest = true; }},
      {"worker w1", [](RunListFilter& f) { f.worker_ids = {"w1"}; }},
  };
  // Limit and offset: the whole section, two pages that adjoin, and a single row further on. An
  // offset may lie past the end: L2 has one running run, so {2, 2} gives no items while the total
  // stays 1.
  const std::vector<std::pair<int64_t, int64_t>> pages = {{50, 0}, {2, 0}, {2, 2}, {1, 3}};
  auto check = [&](const std::string& when) {
    // Five sections, six views and four pages make 120 comparisons for each call.
    for (const std::string section : {"running", "needs_you", "queued", "done", "failed"}) {
      for (const View& v : views) {
        for (const auto& [limit, offset] : pages) {
          RunListFilter f = Filter(section);
          v.set(f);
          f.limit = limit;
          f.offset = offset;
          EXPECT_EQ(listed(f), expected(f))
              << when << ": " << section << ", " << v.name << ", " << limit << " from " << offset;
        }
      }
    }
  };
  check("at first");

  // The queue's first run starts, a held run is cancelled, a queued one deleted, a failed run
  // retried, and the urgent rule loses its priority.
  Exec(
      "UPDATE tasks SET state = 'running', worker_id = 'w1', started_at = $2, updated_at = $2 "
      "WHERE id = $1",
      {"t-queued-localize-localize", kNow - 1s});
  // Plain SQL moves nothing but the row it names, so step and run are cancelled one after the
  // other. The run leaves needs_you for done.
  Exec("UPDATE tasks SET state = 'cancelled' WHERE id = 't-held-finalize'", {});
  Exec("UPDATE runs SET state = 'cancelled', updated_at = $1 WHERE id = 'held'", {kNow - 1min});
  Exec("DELETE FROM runs WHERE id = 'queued-twin'", {});
  // With its step pending and its run running again, new-fail leaves the failures and joins the
  // queue.
  Exec("UPDATE tasks SET state = 'pending', error_msg = '' WHERE id = 't-new-fail-transcode'", {});
  Exec("UPDATE runs SET state = 'running', updated_at = $1 WHERE id = 'new-fail'", {kNow - 1min});
  // From 5 to -1, below W's 0: queued-urgent, the one queued run of V, now goes behind the runs of
  // W that have not begun either.
  Exec("UPDATE workflows SET priority = -1 WHERE id = 'V'", {});
  check("after changes");
}

// Puts runs close to each limit: 61 s of silence against 60 s, and updates 23 h and 25 h ago
// against windows of 24 h.
TEST_P(RunListTest, SectionsFollowTheTimeWindows) {
  AddRun("old-fail", kRunFailed, 30h, 25h);
  AddStep("old-fail", "transcode", kStateFailed, 25h, "ffmpeg: exit status 1");
  AddRun("new-fail", kRunFailed, 3h, 2h);
  AddStep("new-fail", "transcode", kStateFailed, 2h, "no space left on device");
  AddRun("silent", kRunRunning, 1h, 1h);
  AddStep("silent", "transcode", kStateRunning, 61s, "", "w1");
  AddRun("busy", kRunRunning, 1h, 1h);
  AddStep("busy", "transcode", kStateRunning, 5s, "", "w1");
  AddRun("held", kRunRunning, 1h, 1h);
  AddStep("held", "finalize", kStateAwaitingApproval, 10min);
  AddRun("ok", kRunSucceeded, 30h, 23h);
  AddRun("old-ok", kRunSucceeded, 30h, 25h);
  // Cancelled runs stay in view as long as successes do, so that they can be retried.
  AddRun("gone", kRunCancelled, 2h, 1h);
  AddRun("long-gone", kRunCancelled, 30h, 25h);

  struct Case {
    std::string section;
    std::vector<std::string> ids;
  };
  // The lists check order as well as membership: needs_you has the stalled run, the held one and
  // then the failure, and done has gone (1 h) before ok (23 h).
  const std::vector<Case> cases = {
      {"running", {"busy"}},
      {"needs_you", {"silent", "held", "new-fail"}},
      {"failed", {"new-fail", "old-fail"}},
      {"done", {"gone", "ok"}},
      {"queued", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageIDs(Filter(c.section)), c.ids) << c.section;
  }

  auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), Filter("failed"));
  ASSERT_TRUE(page) << page.error().Message();
  // In the order running, needs_you, queued, done, failed. new-fail is in both needs_you and
  // failed, and the two runs past the done window are in none.
  EXPECT_EQ(page->counts, (RunSectionCounts{1, 3, 0, 2, 2}));
  EXPECT_EQ(page->total, 2);
  // Equal counts fall back to the name, which puts disk_full first. The items go by last update,
  // where new-fail, also disk_full, leads.
  EXPECT_EQ(page->failures, (std::vector<FailureCount>{{"disk_full", 1}, {"ffmpeg_exit", 1}}));
  EXPECT_EQ(page->items[0].failure_category, "disk_full");
  EXPECT_EQ(page->items[0].status, kStatusFailed);

  // A done window the caller set further back takes older successes in.
  RunListFilter week = Filter("done");
  // long-gone and old-ok were both updated 25 h ago, so the id decides between them.
  week.done_since = kNow - 7 * 24h;
  EXPECT_EQ(PageIDs(week), (std::vector<std::string>{"gone", "ok", "long-gone", "old-ok"}));

  // The stalled and the held run are in this section too, but they have not failed and must stay
  // out of the ids.
  auto ids = NewRunListStore(Database().pool)->FailedRunIDs(Ctx(), Filter("needs_you"));
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"new-fail"});
}

TEST_P(RunListTest, QueuePositionsAreGlobalUnderAFilter) {
  // Eight queued runs, created a minute apart; the third and seventh are in the other library.
  for (int i = 1; i <= 8; ++i) {
    const std::string id = "q" + std::to_string(i);
    // q1 is created 99 minutes ago and q8 92, so the number in the name is the place in the queue.
    // Under the L2 filter q3 and q7 must keep 3 and 7; numbering after the filter would give 1 and
    // 2.
    AddRun(id, kRunPending, std::chrono::minutes(100 - i), 1min, i == 3 || i == 7 ? "L2" : "L1");
  }
  RunListFilter f = Filter("queued");
  f.library_ids = {"L2"};
  auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), f);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].position, 3);
  EXPECT_EQ(page->items[1].position, 7);
  EXPECT_EQ(page->items[0].library_id, "L2");
  EXPECT_EQ(page->total, 2);

  // A higher rule priority and a begun run go ahead of older runs.
  AddRun("urgent", kRunPending, 1min, 1min, "L1", "V");
  // Created 1 minute ago, like urgent, and so younger than q1 to q8: by age alone both would come
  // last.
  AddRun("begun", kRunRunning, 1min, 1min);
  AddStep("begun", "localize", kStateSucceeded, 1min);
  AddStep("begun", "transcode", kStatePending, 1min);
  auto all = PageIDs(Filter("queued"));
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], "begun");
  EXPECT_EQ(all[1], "urgent");
  EXPECT_EQ(all[2], "q1");

  auto active = NewRunListStore(Database().pool)->ActiveRunIDs(Ctx(), Filter("queued"));
  ASSERT_TRUE(active) << active.error().Message();
  // Eight numbered runs plus urgent and begun; nothing is running, so all ten come from the queue.
  EXPECT_EQ(active->size(), 10u);
}

// A failure category picks failed runs only, whatever the section: runs that have not failed
// (queued, running, held, done) are of no category, "other" included.
TEST_P(RunListTest, CategoryFilterPicksFailedRunsOnly) {
  AddRun("queued", kRunPending, 3h, 3h);
  AddRun("busy", kRunRunning, 1h, 1h);
  AddStep("busy", "transcode", kStateRunning, 5s, "", "w1");
  AddRun("held", kRunRunning, 1h, 1h);
  AddStep("held", "finalize", kStateAwaitingApproval, 10min);
  AddRun("ok", kRunSucceeded, 3h, 2h);
  AddRun("exit", kRunFailed, 3h, 2h);
  AddStep("exit", "transcode", kStateFailed, 2h, "ffmpeg: exit status 1");
  AddRun("odd", kRunFailed, 3h, 90min);
  AddStep("odd", "transcode", kStateFailed, 90min, "something unheard of");
  // No step means no failure text, and a failure without a text is "other". step-failed below
  // lands there too: its step has a text, but the run has not failed itself and keeps none.
  AddRun("no-step", kRunFailed, 3h, 80min);
  AddRun("step-failed", kRunRunning, 2h, 1h);
  AddStep("step-failed", "transcode", kStateFailed, 1h, "no video stream");

  struct Case {
    std::string category;
    std::string section;
    std::vector<std::string> ids;
    RunSectionCounts counts;
  };
  // The category narrows the counts as well: busy, held and ok vanish from them, and fields not
  // named are 0. The counts stay the same whichever section is asked for, even where its page is
  // empty.
  const std::vector<Case> cases = {
      {"other", "failed", {"step-failed", "no-step", "odd"}, {.needs_you = 3, .failed = 3}},
      {"other", "needs_you", {"step-failed", "no-step", "odd"}, {.needs_you = 3, .failed = 3}},
      {"other", "running", {}, {.needs_you = 3, .failed = 3}},
      {"other", "queued", {}, {.needs_you = 3, .failed = 3}},
      {"other", "done", {}, {.needs_you = 3, .failed = 3}},
      {"ffmpeg_exit", "failed", {"exit"}, {.needs_you = 1, .failed = 1}},
      {"ffmpeg_exit", "running", {}, {.needs_you = 1, .failed = 1}},
      {"disk_full", "failed", {}, {}},
  };
  auto store = NewRunListStore(Database().pool);
  for (const Case& c : cases) {
    RunListFilter f = Filter(c.section);
    f.category = c.category;
    auto page = store->ListSection(Ctx(), f);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> ids;
    for (const store::Run& r : page->items) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.category << " " << c.section;
    EXPECT_EQ(page->counts, c.counts) << c.category << " " << c.section;
    // Total and items agree because three runs at most fit easily on a page of 50.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.ids.size())) << c.category << " " << c.section;
  }
  RunListFilter f = Filter("failed");
  f.category = "other";
  auto ids = store->FailedRunIDs(Ctx(), f);
  ASSERT_TRUE(ids) << ids.error().Message();
  // The reverse of the page's order: 90, 80 and 60 minutes since the last update.
  EXPECT_EQ(*ids, (std::vector<std::string>{"odd", "no-step", "step-failed"}));
  f.section = "queued";
  auto active = store->ActiveRunIDs(Ctx(), f);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_TRUE(active->empty());
}

// A run keeps its current step and its failure text on its row through every move of its steps,
// and what it keeps is what choosing them among its steps gives.
TEST_P(RunListTest, RunsKeepTheirCurrentStepAndFailureText) {
  AddRun("r", kRunRunning, 2h, 1h);
  AddStep("r", "localize", kStatePending, 1h);
  AddStep("r", "transcode", kStatePending, 1h);
  AddStep("r", "verify", kStatePending, 1h);
  AddStep("r", "purge", kStatePending, 1h);
  // The moves below go mostly through the task store, so what is tested is the row its own
  // operations leave behind.
  TaskStore& tasks = *S().tasks;
  using Kept = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // What the run's row holds. A null failure text means that no step has failed; an empty one
  // means that a step failed without saying why.
  auto kept = [&] {
    Kept k;
    auto st = Pool()
                  .QueryRow(Ctx(), "SELECT current_step_id, failure_text FROM runs WHERE id = 'r'")
                  ->Scan({&k.first, &k.second});
    EXPECT_TRUE(st) << st.error().Message();
    return k;
  };
  // The same pair worked out from the steps. COALESCE sits inside the subquery, so it turns a
  // failed step's missing text into an empty one, while no failed step at all still gives null. A
  // failed restore gives its text only when no other step has failed.
  auto chosen = [&] {
    Kept k;
    auto st = Pool()
                  .QueryRow(Ctx(),
                            "SELECT cs.id, (SELECT COALESCE(ft.error_msg, '') FROM tasks ft WHERE "
                            "ft.run_id = r.id AND ft.state = 'failed' ORDER BY CASE WHEN "
                            "ft.step_type = 'restore' THEN 1 ELSE 0 END, ft.updated_at DESC, ft.id "
                            "LIMIT 1) FROM runs r" +
                                std::string(kRunCurrentStep) + " WHERE r.id = 'r'")
                  ->Scan({&k.first, &k.second});
    EXPECT_TRUE(st) << st.error().Message();
    return k;
  };
  // The state the run keeps of its current step, and that step's own.
  auto kept_state = [&] {
    std::optional<std::string> k;
    auto st =
        Pool().QueryRow(Ctx(), "SELECT current_step_state FROM runs WHERE id = 'r'")->Scan({&k});
    EXPECT_TRUE(st) << st.error().Message();
    return k;
  };
  auto step_state = [&] {
    std::optional<std::string> k;
    auto st = Pool()
                  .QueryRow(Ctx(), "SELECT cs.state FROM runs r" + std::string(kRunCurrentStep) +
                                       " WHERE r.id = 'r'")
                  ->Scan({&k});
    EXPECT_TRUE(st) << st.error().Message();
    return k;
  };
  auto state = [&](const char* node, const char* to, const char* error = "") {
    auto st = tasks.UpdateState(Ctx(), std::string("t-r-") + node, to, error);
    return st ? base::Ok() : st;
  };
  // Puts a step back to pending through the queue transaction, as a retry does; the run must drop
  // its failure text with it.
  auto reset = [&](const char* node) {
    return tasks.InQueueTx(Ctx(), [&](QueueTx& q) {
      return q.ResetStep(Ctx(), std::string("t-r-") + node, {.state = kStatePending});
    });
  };
  struct Move {
    std::string name;
    std::function<base::Status()> apply;
    Kept want;
  };
  const std::optional<std::string> none;
  // Each move starts from where the one before left the steps, so their order matters. The current
  // step goes from localize to transcode to verify; purge, left running from the second move on,
  // never takes over. Once the cancelled verify is deleted, the choice falls back to transcode,
  // which has succeeded.
  const std::vector<Move> moves = {
      {"claimed", [&] { return state("localize", kStateAssigned); }, {"t-r-localize", none}},
      {"purging beside it", [&] { return state("purge", kStateRunning); }, {"t-r-localize", none}},
      {"running", [&] { return state("localize", kStateRunning); }, {"t-r-localize", none}},
      {"progress",
       [&] {
         // The progress is reported in the name of w1, so the step is given to that worker first.
         auto held =
             Pool().Exec(Ctx(), "UPDATE tasks SET worker_id = 'w1' WHERE id = 't-r-localize'");
         if (!held) return base::Status(std::unexpected(held.error()));
         return tasks.UpdateProgress(Ctx(), "t-r-localize", "w1", R"({"percent":50})");
       },
       {"t-r-localize", none}},
      {"succeeded", [&] { return state("localize", kStateSucceeded); }, {"t-r-transcode", none}},
      {"next running", [&] { return state("transcode", kStateRunning); }, {"t-r-transcode", none}},
      {"failed",
       [&] { return state("transcode", kStateFailed, "ffmpeg: exit status 1"); },
       {"t-r-transcode", "ffmpeg: exit status 1"}},
      {"retried", [&] { return reset("transcode"); }, {"t-r-transcode", none}},
      {"retry succeeded",
       [&] {
         // Two moves in one: only the row after the second is compared.
         if (auto st = state("transcode", kStateRunning); !st) return st;
         return state("transcode", kStateSucceeded);
       },
       {"t-r-verify", none}},
      {"last failed without a text",
       [&] { return state("verify", kStateFailed); },
       {"t-r-verify", ""}},
      {"last retried and cancelled",
       [&] {
         if (auto st = reset("verify"); !st) return st;
         auto c = tasks.Cancel(Ctx(), "t-r-verify", "cancelled by a person");
         if (!c) return base::Status(std::unexpected(c.error()));
         // The store reports a cancel that changed nothing as false and not as an error. It is
         // made an error here, so that a move without effect cannot pass; the delete below does
         // the same.
         return *c ? base::Ok() : base::Status(base::Errorf("not cancelled"));
       },
       {"t-r-verify", none}},
      {"cancelled step deleted",
       [&] {
         auto d = tasks.Delete(Ctx(), "t-r-verify");
         if (!d) return base::Status(std::unexpected(d.error()));
         return *d ? base::Ok() : base::Status(base::Errorf("not deleted"));
       },
       {"t-r-transcode", none}},
  };
  EXPECT_EQ(kept(), (Kept{"t-r-localize", none}));
  for (const Move& m : moves) {
    auto st = m.apply();
    // Stops the test, because the later moves build on this one.
    ASSERT_TRUE(st) << m.name << ": " << st.error().Message();
    EXPECT_EQ(kept(), m.want) << m.name;
    // Compared twice: with the fixed value, and with the choice made afresh from the steps. The
    // second catches a row that was not updated along with its steps.
    EXPECT_EQ(kept(), chosen()) << m.name;
    EXPECT_EQ(kept_state(), step_state()) << m.name;
    // The counts read the kept state: they agree with classifying every run.
    for (const std::string section : {"running", "needs_you"}) {
      auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), Filter(section));
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(page->counts, Classified(Filter(section))) << m.name;
      // There is one run, so the page limit cannot cut the list, and items and total must be
      // equal.
      EXPECT_EQ(page->items.size(), static_cast<size_t>(page->total)) << m.name << " " << section;
    }
  }
}

TEST_P(RunListTest, RefusesUnknownSectionsBeforeAnyStatement) {
  auto list = NewRunListStore(Database().pool);
  // The store shares this pool, so with it closed the exact messages below can only come from
  // checks made before a statement is sent.
  Pool().Close();  // a statement would fail with a closed-handle error
  auto page = list->ListSection(Ctx(), Filter("x"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "list runs: unknown section \"x\"");
  // "queued" is a known section, but it cannot hold failures, so it is refused with a message of
  // its own and not answered with an empty list.
  auto ids = list->FailedRunIDs(Ctx(), Filter("queued"));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "failed run ids: section \"queued\" holds no failures");
}

// The page's JSON is the same text on either engine.
TEST_P(RunListTest, PageJSONIsTheSameOnBothEngines) {
  AddRun("a", kRunFailed, 3h, 2h);
  AddStep("a", "localize", kStateSucceeded, 3h);
  AddStep("a", "transcode", kStateFailed, 2h, "ffmpeg: exit status 1", "w1");
  // Outside the section, under another rule and in another library: it shows in the counts as
  // queued 1, but neither in the items nor in the rules.
  AddRun("b", kRunPending, 2h, 2h, "L2", "V");
  auto page = NewRunListStore(Database().pool)->ListSection(Ctx(), Filter("failed"));
  ASSERT_TRUE(page) << page.error().Message();
  // The ordered JSON type keeps keys in the order they were written, which makes comparing the
  // dumped text meaningful.
  nlohmann::ordered_json j = *page;
  EXPECT_EQ(
      j.dump(),
      R"({"items":[{"id":"a","job_id":"J","workflow_id":"W","file_id":"f-a","src_path":"/m/a",)"
      R"("source_bytes":0,"output_bytes":0,"state":"failed","created_at":"2024-05-02T09:00:00Z",)"
      R"("updated_at":"2024-05-02T10:00:00Z","vmaf_sampled":false,"status":"failed",)"
      R"("current_step":{"task_id":")" +
          page->items[0].current_step->task_id +
          R"(","step_type":"transcode","state":"failed","worker_id":"w1",)"
          R"("error":"ffmpeg: exit status 1","last_activity_at":"2024-05-02T10:00:00Z"},)"
          R"("library_id":"L1","failure_category":"ffmpeg_exit"}],"total":1,)"
          R"("counts":{"running":0,"needs_you":1,"queued":1,"done":0,"failed":1},)"
          R"("failures":[{"category":"ffmpeg_exit","count":1}],)"
          R"("rules":[{"workflow_id":"W","count":1}]})");
}

// The coordinator opens its database, migrates it and goes on with the same handle: the list
// must read on a handle that learnt the tables while they changed.
// A database whose runs and steps were written before the runs kept their current step's state:
// the upgrade fills it, and the counts read from it agree with classifying every run.
TEST_P(RunListTest, TheUpgradeKeepsTheStateOfExistingRunsSteps) {
  std::string skip;
  // The pool is left unopened, because the test opens the address itself and decides when the
  // migrations run.
  auto fresh = kavrin::db::TestDatabase::New(GetParam(), &skip, /*open_pool=*/false);
  ASSERT_TRUE(fresh) << skip;
  auto opened = db::Open(Ctx(), fresh->Address());
  ASSERT_TRUE(opened) << opened.error().Message();
  kavrin::db::Pool& pool = *opened->pool;
  // The callback writes its rows part way through the migrations, so they pass through the rest of
  // the upgrade like data that was there before.
  auto st = db::MigrateAround(Ctx(), *opened, 101, [&]() -> base::Status {
    for (const std::string& sql : {
             std::string("INSERT INTO workflows (id, name, config_json, created_at, updated_at) "
                         "VALUES ('W', 'w', '{}', $1, $1)"),
             std::string("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')"),
             std::string("INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES "
                         "('L1', 'Films', '/m', $1, $1)"),
             std::string("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', "
                         "'/m', $1, $1)"),
             std::string("INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                         "created_at) VALUES ('fa', 'S', 'L1', 'a', 1, $1, $1), ('fb', 'S', "
                         "'L1', 'b', 1, $1, $1), ('fc', 'S', 'L1', 'c', 1, $1, $1)"),
             std::string("INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state, "
                         "created_at, updated_at) VALUES ('busy', 'J', 'fa', '/m/a', 'W', "
                         "'running', $1, $1), ('held', 'J', 'fb', '/m/b', 'W', 'running', $1, "
                         "$1), ('bare', 'J', 'fc', '/m/c', 'W', 'pending', $1, $1)"),
             std::string("INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, "
                         "step_type, created_at, updated_at, run_id, node_id, source, "
                         "external_id, group_id) VALUES ('t-busy', '/m/a', '', 'null', "
                         "'running', 'transcode', $1, $1, 'busy', 'transcode', 'rules', "
                         "'run/busy/transcode', 'busy'), ('t-held', '/m/b', '', 'null', "
                         "'awaiting_approval', 'finalize', $1, $1, 'held', 'finalize', 'rules', "
                         "'run/held/finalize', 'held')"),
         }) {
      // Steps' times are the text the task store writes, the others timestamps.
      kavrin::db::Args args;
      // The statement for the steps contains $1 as well, so it has to be recognised first. The one
      // for the job has no placeholder and gets no argument. 5 s before kNow keeps the running
      // step well inside the 60 s.
      if (sql.find("INTO tasks") != std::string::npos) {
        args.push_back(FormatTime(kNow - 5s));
      } else if (sql.find("$1") != std::string::npos) {
        args.push_back(kNow - 5s);
      }
      auto r = pool.Exec(Ctx(), sql, args);
      if (!r) return base::Wrap(r.error(), sql);
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  auto rows = pool.Query(Ctx(), "SELECT id, current_step_state FROM runs ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> kept;
  while ((*rows)->Next()) {
    std::string id;
    std::optional<std::string> state;
    ASSERT_TRUE((*rows)->Scan({&id, &state}));
    // A null is written as "none", so the run without a step shows that the upgrade left its state
    // unset and not empty.
    kept.push_back(id + ":" + state.value_or("none"));
  }
  EXPECT_EQ(kept,
            (std::vector<std::string>{"bare:none", "busy:running", "held:awaiting_approval"}));
  auto page = NewRunListStore(opened->pool)->ListSection(Ctx(), Filter("running"));
  ASSERT_TRUE(page) << page.error().Message();
  // One run each: busy is running, held waits for review and bare, which has no step, is queued.
  EXPECT_EQ(page->counts, (RunSectionCounts{.running = 1, .needs_you = 1, .queued = 1}));
  pool.Close();
}

TEST_P(RunListTest, ListsOnAHandleOpenedBeforeTheMigrations) {
  std::string skip;
  auto fresh = kavrin::db::TestDatabase::New(GetParam(), &skip, /*open_pool=*/false);
  ASSERT_TRUE(fresh) << skip;
  auto opened = db::Open(Ctx(), fresh->Address());
  ASSERT_TRUE(opened) << opened.error().Message();
  // Runs on the handle opened above, before the tables were there. The database stays empty: the
  // point is that the statements of each section run at all on that handle.
  ASSERT_TRUE(db::Migrate(Ctx(), *opened));
  auto list = NewRunListStore(opened->pool);
  for (const char* section : {"running", "needs_you", "queued", "done", "failed"}) {
    auto page = list->ListSection(Ctx(), Filter(section));
    EXPECT_TRUE(page) << section << ": " << page.error().Message();
  }
  opened->pool->Close();
}

// Parameterized tests run only once they are instantiated; this gives the tests above the engines
// that GetParam returns.
SALVERIN_STORE_ENGINES(RunListTest);

}  // namespace
}  // namespace salverin::api::store

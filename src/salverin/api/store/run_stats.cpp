// The run statistics statements.
#include "salverin/api/store/run_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/run_list.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// A continuous median per group in plain SQL: the mean of the middle value, or of the two middle
// values, of each group of the rows `source` gives as (grp, v).
std::string MedianBy(const std::string& source) {
  // The division is on integers: with n = 4 the two tests pick rows 2 and 3 and avg takes their
  // mean; with n = 3 both pick row 2, which WHERE keeps once. A group without rows gives no output
  // row, so callers must handle an absent median. A null v would still be numbered and counted, so
  // `source` has to filter nulls out itself.
  return "SELECT grp, avg(v) AS median FROM (SELECT grp, v, row_number() OVER (PARTITION BY grp "
         "ORDER BY v) AS rn, count(*) OVER (PARTITION BY grp) AS n FROM (" +
         source + ") src) ranked WHERE rn = (n + 1) / 2 OR rn = (n + 2) / 2 GROUP BY grp";
}

// The summed step durations of each succeeded run updated at or after $1, previews aside, kept
// when above 0.
std::string RunDurationSums() {
  // Grouping by r.id as well as the workflow gives one row per run, not one per workflow, and it
  // is these per-run sums that MedianBy ranks. The tasks table must keep the alias dt, as in the
  // other use of kStepSeconds. HAVING also drops a null sum, since a null is not above 0.
  return "SELECT r.workflow_id AS grp, sum(" + std::string(kStepSeconds) +
         ") AS v FROM runs r JOIN tasks dt ON dt.run_id = r.id WHERE r.state = 'succeeded' AND "
         "r.updated_at >= $1 AND dt.state = 'succeeded' AND dt.step_type <> 'preview' AND "
         "dt.started_at IS NOT NULL AND dt.started_at <> '' GROUP BY r.id, r.workflow_id HAVING "
         "sum(" +
         std::string(kStepSeconds) + ") > 0";
}

// The one instant passed in is both the clock and the two cutoffs, so the tally and the run list
// built from this filter derive their statuses against the same moment.
RunListFilter AllAt(base::Time now) {
  RunListFilter f;
  f.now = now;
  f.failed_since = now;
  f.done_since = now;
  return f;
}

// Runs a statement and hands each row to `f`, which scans it and returns a status; the first
// failure ends the loop. Errors of the statement are wrapped with `action` and errors of a row
// with `row_action`, so callers pass them on without wrapping again.
template <typename F>
base::Status EachRow(const base::Context& ctx, kdb::Pool& pool, const std::string& sql,
                     const kdb::Args& args, std::string_view action, std::string_view row_action,
                     F&& f) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), action);
  while ((*rows)->Next()) {
    // On a failed row the loop leaves before Next has reported the end, so the cursor is closed by
    // hand before the error goes back.
    if (auto st = f(**rows); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), row_action);
    }
  }
  // Next returns false at the end of the rows and also when reading breaks off. Without this check
  // a result cut short would pass for a complete one.
  if (auto err = (*rows)->Err()) return base::Wrap(*err, action);
  return {};
}

class RunStatsStoreImpl final : public RunStatsStore {
 public:
  explicit RunStatsStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Fills one map in three passes: the tally of derived statuses, the success counts with their
  // medians, and the savings. Each pass reaches its entry through out[id], so a workflow seen by
  // just one of them still gets an entry, with the other figures left at their defaults. A failure
  // in any pass fails the whole call.
  base::Result<std::map<std::string, store::RuleRunStats>> RuleRunStatsByWorkflow(
      const base::Context& ctx, base::Time now) override {
    std::map<std::string, store::RuleRunStats> out;
    // Tallied apart: only the runs holding a started, held or failed step are classified.
    auto tally = TallyRuns(ctx, *pool_, AllAt(now), "COALESCE(r.workflow_id, '')");
    if (!tally) return base::Wrap(tally.error(), "rule queue counts");
    for (const auto& [id, t] : *tally) {
      store::RuleRunStats& s = out[id];
      s.waiting = t.queued;
      s.running = t.running;
      s.stalled = t.stalled;
      s.to_review = t.to_review;
      s.failed = t.failed;
    }
    base::Status st;
    // The count takes every succeeded run but the median just those with a score, hence the
    // separate CTE. Four runs scored 80, 90, 95 and 99 give 92.5. For a workflow without scores
    // the scalar subquery yields null, which leaves `median` empty while the count still arrives.
    st =
        EachRow(ctx, *pool_,
                "WITH med AS (" +
                    MedianBy("SELECT workflow_id AS grp, vmaf_score AS v FROM runs WHERE state = "
                             "'succeeded' AND vmaf_score IS NOT NULL") +
                    ") SELECT r.workflow_id, count(*), (SELECT m.median FROM med m WHERE m.grp = "
                    "r.workflow_id) FROM runs r WHERE r.state = 'succeeded' GROUP BY r.workflow_id",
                {}, "rule results", "rule results row", [&](kdb::Rows& rows) {
                  std::string id;
                  int64_t n = 0;
                  std::optional<double> median;
                  auto st = rows.Scan({&id, &n, &median});
                  if (!st) return st;
                  store::RuleRunStats& s = out[id];
                  s.succeeded = n;
                  s.vmaf_median = median;
                  return st;
                });
    if (!st) return std::unexpected(st.error());
    // The savings of the same succeeded runs, each file once.
    st = EachRow(ctx, *pool_,
                 "SELECT workflow_id, " + std::string(kOncePerFileSums) + " FROM (" +
                     SizedRunsOncePerFile() + ") sized GROUP BY workflow_id",
                 {}, "rule results", "rule results row", [&](kdb::Rows& rows) {
                   // Scan order must follow the columns of kOncePerFileSums: runs, source bytes,
                   // output bytes. Finish then works out the figures derived from these sums, so
                   // storing `sv` without it would leave them unset.
                   std::string id;
                   SpaceSavings sv;
                   auto st = rows.Scan({&id, &sv.runs, &sv.source_bytes, &sv.output_bytes});
                   if (st) out[id].savings = sv.Finish();
                   return st;
                 });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  base::Result<std::map<std::string, std::set<std::string>>> RunFilesByWorkflow(
      const base::Context& ctx) override {
    std::map<std::string, std::set<std::string>> out;
    // Failed and unfinished runs count too, as only cancelled ones are excluded. DISTINCT keeps
    // repeated runs of a file from crossing the connection as repeated rows.
    auto st = EachRow(
        ctx, *pool_, "SELECT DISTINCT workflow_id, file_id FROM runs WHERE state <> 'cancelled'",
        {}, "run files by workflow", "run files by workflow row", [&](kdb::Rows& rows) {
          std::string w, f;
          auto st = rows.Scan({&w, &f});
          if (st) out[w].insert(std::move(f));
          return st;
        });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  base::Result<std::map<std::string, int64_t>> ScanFileMarks(
      const base::Context& ctx, const std::vector<std::string>& scan_ids) override {
    std::map<std::string, int64_t> out;
    // Every requested id gets a 0 first and found rows overwrite it, so a caller finds a key for
    // each id it asked about, even one without a mark. Repeated ids fold into one key.
    for (const std::string& id : scan_ids) out[id] = 0;
    if (scan_ids.empty()) return out;
    auto st = EachRow(ctx, *pool_,
                      "SELECT scan_id, mark FROM scan_file_marks WHERE scan_id = ANY($1::text[])",
                      {scan_ids}, "scan file marks", "scan file mark row", [&](kdb::Rows& rows) {
                        std::string id;
                        int64_t mark = 0;
                        auto st = rows.Scan({&id, &mark});
                        if (st) out[id] = mark;
                        return st;
                      });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // A recorded size of 0 counts as not recorded and falls back to the file's size: runs with 700
  // recorded and with 0 recorded over a 40-byte file give 740. The left join keeps a run whose
  // file row is gone, adding 0 for it. The outer COALESCE turns the null sum of no matching runs
  // into 0, and an id given twice is still summed once.
  base::Result<int64_t> RunSourceBytes(const base::Context& ctx,
                                       const std::vector<std::string>& run_ids) override {
    if (run_ids.empty()) return int64_t{0};
    int64_t total = 0;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT COALESCE(SUM(CASE WHEN r.source_bytes > 0 THEN "
                             "r.source_bytes ELSE COALESCE(f.size, 0) END), 0)::bigint FROM runs "
                             "r LEFT JOIN files f ON f.id = r.file_id WHERE r.id = "
                             "ANY($1::text[])",
                             {run_ids})
                  ->Scan({&total});
    if (!st) return base::Wrap(st.error(), "run source bytes");
    return total;
  }

  base::Result<std::vector<RunWork>> ListRunWork(const base::Context& ctx,
                                                 base::Time now) override {
    // The head brings the CTEs, among them `filtered`, and the arguments for their placeholders.
    // The SELECT appended below uses no placeholder of its own, so head.args is passed unchanged;
    // a new parameter there would have to be numbered after those.
    RunListHead head = RunListCTE(AllAt(now));
    std::vector<RunWork> out;
    // The encode settings come from the run's newest step that opens a group, with the id breaking
    // ties on created_at. Being a left join, it keeps a run without such a step and gives empty
    // strings for it. Statuses outside the four listed, such as a run held for review, are dropped
    // here.
    auto st = EachRow(
        ctx, *pool_,
        head.sql +
            " SELECT w.id, COALESCE(w.workflow_id, ''), w.status, w.position, (SELECT "
            "COALESCE(sum(" +
            std::string(kStepSeconds) +
            "), 0) FROM tasks dt WHERE dt.run_id = w.id AND dt.state = 'succeeded' AND "
            "dt.step_type <> 'preview' AND dt.started_at IS NOT NULL AND dt.started_at <> ''), "
            "w.step_started, COALESCE(ot.hardware_policy, ''), COALESCE(ot.video_codec, ''), "
            "COALESCE(ot.no_capable_worker, '') FROM filtered w LEFT JOIN tasks ot ON ot.id = "
            "(SELECT gt.id FROM tasks gt WHERE gt.run_id = w.id AND gt.opens_group ORDER BY "
            "gt.created_at DESC, gt.id DESC LIMIT 1) WHERE w.status IN ('queued', 'starting', "
            "'running', 'stalled') ORDER BY CASE WHEN w.status = 'queued' THEN 1 ELSE 0 END, "
            "w.position, w.id",
        head.args, "list run work", "run work row", [&](kdb::Rows& rows) {
          RunWork w;
          std::optional<std::string> started;
          std::string no_capable;
          auto st = rows.Scan({&w.id, &w.workflow_id, &w.status, &w.position, &w.done_seconds,
                               &started, &w.hardware_policy, &w.video_codec, &no_capable});
          if (!st) return st;
          w.fallback = no_capable == "fallback";
          // A queued run keeps 0 even if it has a start time, and so does a run whose start is
          // null, empty or unparsable. The clamp covers a start later than `now`: 40 s ago gives
          // 40, while 30 s ahead would give -30 and becomes 0.
          if (w.status != kStatusQueued && started && !started->empty()) {
            if (auto t = base::ParseRFC3339(*started)) {
              w.step_seconds = std::max(0.0, std::chrono::duration<double>(now - *t).count());
            }
          }
          out.push_back(std::move(w));
          return st;
        });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  base::Result<RunDurations> Durations(const base::Context& ctx, base::Time since) override {
    RunDurations out;
    // The overall median is the group ''; no workflow id is empty.
    const std::string sums = RunDurationSums();
    // The same sums go into both halves of the union and both refer to $1, so one argument serves
    // them. The second half ranks all runs together: workflow sums of 100 and 300 beside another's
    // 40 give 200 and 40, and 100 over all, not the mean of the two medians. With no runs, no row
    // comes back and `all` stays 0.
    auto st = EachRow(ctx, *pool_,
                      MedianBy(sums) + " UNION ALL " +
                          MedianBy("SELECT '' AS grp, v FROM (" + sums + ") every_run"),
                      {since}, "run durations", "run durations row", [&](kdb::Rows& rows) {
                        std::string grp;
                        double median = 0;
                        auto st = rows.Scan({&grp, &median});
                        if (!st) return st;
                        if (grp.empty()) {
                          out.all = median;
                        } else {
                          out.by_workflow[grp] = median;
                        }
                        return st;
                      });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The windows have a lower bound only, so they may overlap, and each is computed on its own with
  // two statements. Any failure discards the entries already built.
  base::Result<std::vector<FinishedStats>> FinishedSince(
      const base::Context& ctx, const std::vector<base::Time>& times) override {
    std::vector<FinishedStats> out;
    // The constant grp puts all scored runs into one group, so the inner query gives at most one
    // row and can stand as a scalar. Without scores it is null and the median stays empty, while
    // count(*) still covers the unscored runs.
    const std::string sql =
        "SELECT count(*), (SELECT median FROM (" +
        MedianBy(
            "SELECT 0 AS grp, vmaf_score AS v FROM runs WHERE state = 'succeeded' AND "
            "updated_at >= $1 AND vmaf_score IS NOT NULL") +
        ") med) FROM runs WHERE state = 'succeeded' AND updated_at >= $1";
    // The extra condition starts with AND because it continues the WHERE clause that
    // SizedRunsOncePerFile builds.
    const std::string saved = "SELECT " + std::string(kOncePerFileSums) + " FROM (" +
                              SizedRunsOncePerFile(" AND updated_at >= $1") + ") sized";
    for (base::Time t : times) {
      FinishedStats f;
      SpaceSavings& s = f.savings;
      auto st = pool_->QueryRow(ctx, sql, {t})->Scan({&f.runs, &f.vmaf_median});
      if (!st) return base::Wrap(st.error(), "finished runs");
      st = pool_->QueryRow(ctx, saved, {t})->Scan({&s.runs, &s.source_bytes, &s.output_bytes});
      if (!st) return base::Wrap(st.error(), "finished runs");
      // `s` refers to f.savings, so this assignment completes `f` itself and has to come before
      // `f` is moved away.
      s = s.Finish();
      out.push_back(std::move(f));
    }
    return out;
  }

  // The outer SELECT makes sure one row comes back even when no step matches: it then holds a
  // null, which becomes an empty optional, where the bare median query would give no row to scan.
  // Waits of 3600 s and 7200 s give 5400.
  base::Result<std::optional<double>> RecentRunWait(const base::Context& ctx,
                                                    base::Time since) override {
    std::optional<double> median;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT (SELECT median FROM (" +
                                 MedianBy("SELECT 0 AS grp, " + std::string(kRunWaitSeconds) +
                                          " AS v FROM tasks wt JOIN runs wr ON wr.id = "
                                          "wt.run_id WHERE wt.step_type = 'localize' AND "
                                          "wt.started_at IS NOT NULL AND wt.started_at <> '' "
                                          "AND wt.started_at >= $1") +
                                 ") med)",
                             {FormatTime(since)})
                  ->Scan({&median});
    if (!st) return base::Wrap(st.error(), "recent run wait");
    return median;
  }

  // Uses the same SQL pieces as the savings in RuleRunStatsByWorkflow, here without GROUP BY, so
  // the sums of all workflows arrive as a single row.
  base::Result<SpaceSavings> TotalSavings(const base::Context& ctx) override {
    SpaceSavings s;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT " + std::string(kOncePerFileSums) + " FROM (" +
                                 SizedRunsOncePerFile() + ") sized",
                             {})
                  ->Scan({&s.runs, &s.source_bytes, &s.output_bytes});
    if (!st) return base::Wrap(st.error(), "total savings");
    return s.Finish();
  }

  // A replacing finalize that kept a backup names it in its result (merged into its parameters);
  // the run's purge step, once it succeeded, has removed it.
  base::Result<KeptOriginals> KeptOriginalsNow(const base::Context& ctx) override {
    KeptOriginals k;
    // EXISTS rather than a join counts a run once however many of its steps match. The LIKE looks
    // for the key as raw text with the colon directly after the quote, so it depends on
    // params_json being written without a space there. The empty outcome leaves out runs such as
    // those marked "placed", whose originals stay where they are.
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT count(*), COALESCE(SUM(r.source_bytes), 0)::bigint FROM runs "
                             "r WHERE r.state = 'succeeded' AND r.outcome = '' AND EXISTS "
                             "(SELECT 1 FROM tasks f WHERE f.run_id = r.id AND f.node_id = "
                             "'finalize' AND f.state = 'succeeded' AND f.params_json LIKE "
                             "'%\"backup_path\":%') AND NOT EXISTS (SELECT 1 FROM tasks p "
                             "WHERE p.run_id = r.id AND p.node_id = 'purge' AND p.state = "
                             "'succeeded')",
                             {})
                  ->Scan({&k.files, &k.bytes});
    if (!st) return base::Wrap(st.error(), "kept originals");
    return k;
  }

  base::Result<std::vector<EncodeDemand>> QueuedEncodeDemand(const base::Context& ctx) override {
    std::vector<EncodeDemand> out;
    // Grouping by the comparison instead of the column puts all values other than "fallback" into
    // one false group. Just the step that opens a group is counted, so a run's later pending steps
    // do not raise its demand, and a step pinned to a worker is left out.
    auto st = EachRow(
        ctx, *pool_,
        "SELECT hardware_policy, video_codec, no_capable_worker = 'fallback' AS fb, count(*) "
        "FROM tasks WHERE state = 'pending' AND opens_group AND pinned_worker_id IS NULL GROUP "
        "BY hardware_policy, video_codec, no_capable_worker = 'fallback'",
        {}, "queued encode demand", "encode demand row", [&](kdb::Rows& rows) {
          EncodeDemand d;
          auto st = rows.Scan({&d.hardware_policy, &d.video_codec, &d.fallback, &d.runs});
          if (st) out.push_back(std::move(d));
          return st;
        });
    if (!st) return std::unexpected(st.error());
    return out;
  }

 private:
  // Shared ownership keeps the pool alive as long as the store is.
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const RuleRunStats& s) {
  j = nlohmann::ordered_json{{"waiting", s.waiting}, {"running", s.running},
                             {"stalled", s.stalled}, {"to_review", s.to_review},
                             {"failed", s.failed},   {"succeeded", s.succeeded},
                             {"savings", s.savings}};
  // The key is left out rather than written as null when there is no score, so readers must test
  // for its presence.
  if (s.vmaf_median) j["vmaf_median"] = *s.vmaf_median;
}

void to_json(nlohmann::ordered_json& j, const KeptOriginals& k) {
  j = nlohmann::ordered_json{{"files", k.files}, {"bytes", k.bytes}};
}

void to_json(nlohmann::ordered_json& j, const FinishedStats& f) {
  j = nlohmann::ordered_json{{"runs", f.runs}, {"savings", f.savings}};
  if (f.vmaf_median) j["vmaf_median"] = *f.vmaf_median;
}

std::shared_ptr<RunStatsStore> NewRunStatsStore(std::shared_ptr<kavrin::db::Pool> pool) {
  // Runs before the store exists, and so before any of its statements can be issued.
  RegisterRewrites();
  return std::make_shared<RunStatsStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

// The aggregate job statements.
#include "salverin/api/store/jobs.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// Stores jobs and reads them back, either plain or with figures aggregated from their runs and
// steps. The two detailed reads build their SQL from the same select and grouping texts with a
// condition in between, and pass each row to ReadDetail, which fills the record and derives the
// remaining values. Errors are wrapped with the name of the action, and a job that does not exist
// is an empty result, not an error. This helper drops fractions of a second before times are
// stored, rounding down: 12:00:05.9 becomes 12:00:05.
base::Time Whole(base::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// One grouped row per job over its runs (a left join, so a job without runs has zeros). A running
// run is in review while one of its steps awaits approval. The start is the earliest step start
// of the job's runs, compared as text.
constexpr std::string_view kDetailSelect =
    "SELECT j.id, j.workflow_id, COALESCE(j.scan_id, ''), j.triggered_at, j.file_count, "
    "j.created_at, count(r.id), count(r.id) FILTER (WHERE r.state = 'pending'), count(r.id) "
    "FILTER (WHERE r.state = 'running'), count(r.id) FILTER (WHERE r.state = 'succeeded'), "
    "count(r.id) FILTER (WHERE r.state = 'failed'), count(r.id) FILTER (WHERE r.state = "
    "'cancelled'), count(r.id) FILTER (WHERE r.state = 'running' AND EXISTS (SELECT 1 FROM tasks "
    "at WHERE at.run_id = r.id AND at.state = 'awaiting_approval')), count(r.id) FILTER (WHERE "
    "r.state = 'succeeded' AND r.source_bytes > 0 AND r.output_bytes > 0), "
    "COALESCE(SUM(r.source_bytes) FILTER (WHERE r.state = 'succeeded' AND r.source_bytes > 0 AND "
    "r.output_bytes > 0), 0)::bigint, COALESCE(SUM(CASE WHEN r.outcome = 'placed' THEN "
    "r.source_bytes ELSE "
    "r.output_bytes END) FILTER (WHERE r.state = "
    "'succeeded' AND r.source_bytes > 0 AND r.output_bytes > 0), 0)::bigint, count(r.id) FILTER "
    "(WHERE r.vmaf_sampled), count(r.vmaf_score), avg(r.vmaf_score), min(r.vmaf_min), (SELECT "
    "min(st.started_at) FROM tasks st JOIN runs sr ON sr.id = st.run_id WHERE sr.job_id = j.id "
    "AND st.started_at IS NOT NULL AND st.started_at <> '') FROM jobs j LEFT JOIN runs r ON "
    "r.job_id = j.id ";
// Names each job column that the select takes outside an aggregate; a new one there has to be
// added here too. The leading space separates it from the condition placed before it.
constexpr std::string_view kDetailGroup =
    " GROUP BY j.id, j.workflow_id, j.scan_id, j.triggered_at, j.file_count, j.created_at";

// Scan fills by position, so the 21 targets must stay in the order of the columns in
// kDetailSelect. The review count is a part of the running count, so adding both would count a run
// twice.
base::Result<JobDetail> ReadDetail(kdb::Rows& rows, base::Time now) {
  JobDetail d;
  // avg and min give NULL when no run has a value, and the start is NULL while no step has
  // started, hence the optionals.
  std::optional<double> mean, worst;
  std::optional<std::string> started;
  if (auto st = rows.Scan({&d.id,
                           &d.workflow_id,
                           &d.scan_id,
                           &d.triggered_at,
                           &d.file_count,
                           &d.created_at,
                           &d.runs.total,
                           &d.runs.pending,
                           &d.runs.running,
                           &d.runs.succeeded,
                           &d.runs.failed,
                           &d.runs.cancelled,
                           &d.runs.review,
                           &d.savings.runs,
                           &d.savings.source_bytes,
                           &d.savings.output_bytes,
                           &d.vmaf.sampled,
                           &d.vmaf.scored,
                           &mean,
                           &worst,
                           &started});
      !st) {
    return base::Wrap(st.error(), "job detail row");
  }
  // Finish needs the three scanned values, so it comes after Scan. In the output sum a run with
  // outcome 'placed' counts its source size: runs of 1000 to 400 and, placed, 500 to 300 give 1500
  // source and 900 output bytes.
  d.savings = d.savings.Finish();
  // Two decimals, halves away from zero.
  if (mean) d.vmaf.mean = std::round(*mean * 100) / 100;
  // Passed on as stored, without the rounding the mean gets, and empty when no run has a minimum.
  d.vmaf.min = worst;
  if (started) {
    // A start text that does not parse leaves started_at unset and the row still counts as read.
    if (auto t = base::ParseRFC3339(*started)) d.started_at = *t;
  }
  // Comes last so that it sees the counts and the start already filled in.
  d.FinishETA(now);
  return d;
}

class JobStoreImpl final : public AggregateJobStore {
 public:
  explicit JobStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<std::optional<Job>> GetByID(const base::Context& ctx, std::string_view id) override {
    Job j;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT id, workflow_id, COALESCE(scan_id, ''), triggered_at, "
                             "file_count, created_at FROM jobs WHERE id = $1",
                             {id})
                  ->Scan({&j.id, &j.workflow_id, &j.scan_id, &j.triggered_at, &j.file_count,
                          &j.created_at});
    if (!st) {
      // Only the no-rows error means "not found"; any other failure must reach the caller as an
      // error.
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<Job>();
      return base::Wrap(st.error(), "job row");
    }
    return std::optional<Job>(std::move(j));
  }

  // A job without runs still gives a detail, with zero counts, because of the left join. Only an
  // id that matches no job gives the empty optional.
  base::Result<std::optional<JobDetail>> GetByIDWithRunCounts(const base::Context& ctx,
                                                              std::string_view id,
                                                              base::Time now) override {
    auto rows = pool_->Query(
        ctx, std::string(kDetailSelect) + "WHERE j.id = $1" + std::string(kDetailGroup), {id});
    if (!rows) return base::Wrap(rows.error(), "job detail");
    std::optional<JobDetail> out;
    while ((*rows)->Next()) {
      auto d = ReadDetail(**rows, now);
      if (!d) {
        (*rows)->Close();
        // Not wrapped again, since ReadDetail has already added its own context.
        return std::unexpected(d.error());
      }
      out = std::move(*d);
    }
    // Next also returns false on a failure, so without this check a broken read would look like a
    // missing job.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "job detail");
    return out;
  }

  // An empty scan_id is stored as NULL, which the reads turn back into empty text with COALESCE.
  base::Status Insert(const base::Context& ctx, const Job& job) override {
    auto r = pool_->Exec(
        ctx,
        "INSERT INTO jobs (id, workflow_id, scan_id, triggered_at, file_count, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $6)",
        {job.id, job.workflow_id, job.scan_id.empty() ? kdb::Value() : kdb::Value(job.scan_id),
         Whole(job.triggered_at), job.file_count, Whole(job.created_at)});
    if (!r) return base::Wrap(r.error(), "insert job");
    return {};
  }

  base::Result<std::pair<std::vector<JobDetail>, int64_t>> List(const base::Context& ctx,
                                                                const JobListFilter& filter,
                                                                int64_t limit, int64_t offset,
                                                                base::Time now) override {
    // Starting from "true" lets each filter append its " AND ..." without knowing whether it is
    // the first. The conditions use the alias j, which both the count and the page subquery give
    // to jobs.
    std::string where = "true";
    kdb::Args args;
    if (!filter.workflow_id.empty()) {
      // The value is pushed before its placeholder is numbered, since parameters count from 1.
      // With both a workflow and ids, they are $1 and $2, the limit $3 and the offset $4.
      args.push_back(filter.workflow_id);
      where += fmt::format(" AND j.workflow_id = ${}", args.size());
    }
    if (!filter.ids.empty()) {
      // The whole list is one array parameter, so its length does not shift the later numbers.
      args.push_back(filter.ids);
      where += fmt::format(" AND j.id = ANY(${}::text[])", args.size());
    }
    // Adds no parameter. A job without runs does not count as active.
    if (filter.active) {
      where +=
          " AND EXISTS (SELECT 1 FROM runs ar WHERE ar.job_id = j.id AND ar.state IN "
          "('pending', 'running'))";
    }
    // Counts all jobs that match the filter, before limit and offset apply.
    int64_t total = 0;
    if (auto st = pool_->QueryRow(ctx, "SELECT count(*) FROM jobs j WHERE " + where, args)
                      ->Scan({&total});
        !st) {
      return base::Wrap(st.error(), "count jobs");
    }
    // A copy, because the page placeholders are numbered from the size of args, which must not
    // grow. A negative offset is taken as 0.
    kdb::Args page_args = args;
    page_args.push_back(limit);
    page_args.push_back(offset < 0 ? int64_t{0} : offset);
    // The page is chosen first, then only its jobs are aggregated.
    const std::string sql = std::string(kDetailSelect) +
                            "WHERE j.id IN (SELECT j.id FROM jobs j WHERE " + where +
                            fmt::format(" ORDER BY j.triggered_at DESC, j.id LIMIT ${} OFFSET ${})",
                                        args.size() + 1, args.size() + 2) +
                            std::string(kDetailGroup) + " ORDER BY j.triggered_at DESC, j.id";
    // The sort appears twice in the statement: the inner one picks the page, the outer one orders
    // the grouped rows, which SQL leaves unordered. j.id settles equal trigger times, so pages do
    // not overlap on ties.
    auto rows = pool_->Query(ctx, sql, page_args);
    if (!rows) return base::Wrap(rows.error(), "list jobs");
    std::vector<JobDetail> out;
    while ((*rows)->Next()) {
      auto d = ReadDetail(**rows, now);
      if (!d) {
        (*rows)->Close();
        return std::unexpected(d.error());
      }
      out.push_back(std::move(*d));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list jobs");
    // A page past the end gives an empty list with the full total.
    return std::make_pair(std::move(out), total);
  }

  base::Status UpdateFileCount(const base::Context& ctx, std::string_view id,
                               int64_t count) override {
    // Only a failed statement is an error; an id that matches no job also returns success.
    auto r = pool_->Exec(ctx, "UPDATE jobs SET file_count = $2 WHERE id = $1", {id, count});
    if (!r) return base::Wrap(r.error(), "update job file_count");
    return {};
  }

 private:
  // Shared ownership keeps the pool alive for as long as the store exists.
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json::object();
  j["id"] = job.id;
  j["workflow_id"] = job.workflow_id;
  // Left out when empty, unlike the other members, so a reader must expect it to be absent.
  if (!job.scan_id.empty()) j["scan_id"] = job.scan_id;
  j["triggered_at"] = base::FormatRFC3339(job.triggered_at);
  j["file_count"] = job.file_count;
  j["created_at"] = base::FormatRFC3339(job.created_at);
}

// Callers get only the interface, as the implementing class is local to this source.
std::shared_ptr<AggregateJobStore> NewJobStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<JobStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

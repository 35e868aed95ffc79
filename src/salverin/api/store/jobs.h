// Aggregate jobs: one record per firing of a transcode rule over files (a scan's files or a
// requested set), with the figures of the runs it created: their states, the space they saved,
// their quality scores, when work on them began and when the job should be done.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/runs.h"

namespace salverin::api::store {

struct Job {
  std::string id;
  std::string workflow_id;
  std::string scan_id;  // empty when no scan triggered it
  base::Time triggered_at;
  int64_t file_count = 0;
  base::Time created_at;
};
void to_json(nlohmann::ordered_json& j, const Job& job);

struct JobListFilter {
  std::string workflow_id;       // empty: any
  std::vector<std::string> ids;  // empty: any
  bool active = false;           // only jobs with a pending or running run
};

class AggregateJobStore {
 public:
  virtual ~AggregateJobStore() = default;
  virtual base::Result<std::optional<Job>> GetByID(const base::Context& ctx,
                                                   std::string_view id) = 0;
  // The job with its run figures; eta_seconds is worked out at `now`.
  virtual base::Result<std::optional<JobDetail>> GetByIDWithRunCounts(const base::Context& ctx,
                                                                      std::string_view id,
                                                                      base::Time now) = 0;
  virtual base::Status Insert(const base::Context& ctx, const Job& job) = 0;
  // One page, newest trigger first, and the number of jobs the filter matches.
  virtual base::Result<std::pair<std::vector<JobDetail>, int64_t>> List(const base::Context& ctx,
                                                                        const JobListFilter& filter,
                                                                        int64_t limit,
                                                                        int64_t offset,
                                                                        base::Time now) = 0;
  // An unknown id is no error.
  virtual base::Status UpdateFileCount(const base::Context& ctx, std::string_view id,
                                       int64_t count) = 0;
};

std::shared_ptr<AggregateJobStore> NewJobStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store

// The run list: every run classified once (derived status, queue position, section, failure text
// and category) by one statement head, and the operations built on it: one page of a section with
// the counts of every section, and the ids that the bulk actions of a view work on.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/foundation/db/db.h"
#include "salverin/api/store/runs.h"

namespace salverin::api::store {

using RunSection = std::string;

// The query of a run list (an in-process record).
struct RunListFilter {
  RunSection section;
  std::vector<std::string> library_ids;
  std::vector<std::string> workflow_ids;
  std::vector<std::string> worker_ids;
  std::vector<std::string> step_types;
  std::vector<std::string> job_ids;
  std::string category;
  bool newest = false;      // creation order, newest first, in every section
  base::Time now;           // steps silent for 60 s before it are stalled
  base::Time failed_since;  // failures updated at or after it need a person
  base::Time done_since;    // successes and cancellations updated at or after it are "done"
  int64_t limit = 0;        // below 1: 50
  int64_t offset = 0;
};

struct RunSectionCounts {
  int64_t running = 0;
  int64_t needs_you = 0;
  int64_t queued = 0;
  int64_t done = 0;
  int64_t failed = 0;
  bool operator==(const RunSectionCounts&) const = default;
};

struct FailureCount {
  std::string category;
  int64_t count = 0;
  bool operator==(const FailureCount&) const = default;
};

struct RuleCount {
  std::string workflow_id;
  int64_t count = 0;
  bool operator==(const RuleCount&) const = default;
};

struct RunListPage {
  std::vector<Run> items;
  int64_t total = 0;
  RunSectionCounts counts;
  std::vector<FailureCount> failures;
  std::vector<RuleCount> rules;
};
void to_json(nlohmann::ordered_json& j, const RunSectionCounts& c);
void to_json(nlohmann::ordered_json& j, const RunListPage& p);

// The statement head defining base, pos and filtered, and its arguments; a caller appends its
// continuation and numbers its own placeholders after the returned arguments.
struct RunListHead {
  std::string sql;
  kavrin::db::Args args;
};
RunListHead RunListCTE(const RunListFilter& filter);

class RunListStore {
 public:
  virtual ~RunListStore() = default;
  // One page of the filter's section with the counts of every section: "list runs: unknown
  // section ...".
  virtual base::Result<RunListPage> ListSection(const base::Context& ctx,
                                                const RunListFilter& filter) = 0;
  // The runs of the sections running and queued: running first, then by queue position.
  virtual base::Result<std::vector<std::string>> ActiveRunIDs(const base::Context& ctx,
                                                              const RunListFilter& filter) = 0;
  // The failed runs of the section ("needs_you" or "failed"), least recently updated first.
  virtual base::Result<std::vector<std::string>> FailedRunIDs(const base::Context& ctx,
                                                              const RunListFilter& filter) = 0;
};

std::shared_ptr<RunListStore> NewRunListStore(std::shared_ptr<kavrin::db::Pool> pool);

// The runs with these ids, each with its current step, in no particular order.
base::Result<std::vector<Run>> ReadRunsByIDs(const base::Context& ctx, kavrin::db::Pool& pool,
                                             const std::vector<std::string>& ids);

}  // namespace salverin::api::store

// The run list: every run classified once (derived status, queue position, section, failure text
// and category) by one statement head, and the operations built on it: one page of a section with
// the counts of every section, and the ids that the bulk actions of a view work on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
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
// What a head classifies: every run it may show, or only the runs that may be in one section.
// Queue positions are numbered when the head has every queued run; elsewhere they are 0.
struct RunListScope {
  RunSection section;  // empty: every run
  bool positions = true;
  // When set, only the runs whose ids the statement it writes selects are classified, instead of
  // those the section may hold (so they must include every run the caller reads), its own
  // arguments appended to the given ones and numbered after them. Queue positions then number
  // the queued runs among those only.
  std::function<std::string(kavrin::db::Args&)> only;
};
RunListHead RunListCTE(const RunListFilter& filter, const RunListScope& scope = {});

// The derived status of a run from its state and current step (aliases r and cs), with $1
// the time before which a held step is stalled.
std::string RunStatusExpr();

// Counts of the unfinished and recent runs by key (a column expression over the run r and its
// file rf), with their derived statuses, read without classifying every run: the unfinished runs
// are counted by the state they keep of their current step, and the silent ones found among the
// silent started steps. $1, $2 and $3 as in RunListCTE.
struct RunTally {
  int64_t queued = 0;
  int64_t running = 0;  // starting or running
  int64_t stalled = 0;
  int64_t to_review = 0;
  int64_t failed = 0;         // every failed run of any age
  int64_t failed_recent = 0;  // updated at or after failed_since
  int64_t done = 0;           // succeeded or cancelled at or after done_since
  int64_t NeedsYou() const { return stalled + to_review + failed_recent; }
};
// Only the filters on library, rule and job apply; false when the filter has others.
bool TallyFits(const RunListFilter& filter);
base::Result<std::map<std::string, RunTally>> TallyRuns(const base::Context& ctx,
                                                        kavrin::db::Pool& pool,
                                                        const RunListFilter& filter,
                                                        std::string_view key);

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

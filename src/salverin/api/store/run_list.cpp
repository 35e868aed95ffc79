// The run list statements.
#include "salverin/api/store/run_list.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/failure.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

constexpr int64_t kDefaultPageSize = 50;

// The current step of the run r as the columns of cs: the step whose id the run keeps.
constexpr std::string_view kRunKeptStep = " LEFT JOIN tasks cs ON cs.id = r.current_step_id";

// The condition that picks the requested section: the section's name, except "failed", which is
// every failed run of the view whatever its age.
std::string SectionCondition(std::string_view section) {
  if (section == kSectionFailed) return "status = 'failed'";
  return fmt::format("section = '{}'", section);
}

// The page's order over the columns of filtered, each taken from the relation named by prefix.
std::string PageOrder(const RunListFilter& f, std::string_view prefix = "") {
  const std::string p(prefix);
  if (f.newest) return fmt::format("{0}run_created DESC, {0}id", p);
  if (f.section == kSectionRunning) {
    return fmt::format("{0}step_started ASC NULLS LAST, {0}run_created, {0}id", p);
  }
  if (f.section == kSectionNeedsYou) {
    return fmt::format(
        "CASE {0}status WHEN 'stalled' THEN 0 WHEN 'awaiting_review' THEN 1 ELSE 2 END, "
        "{0}run_updated DESC, {0}id",
        p);
  }
  if (f.section == kSectionQueued) return fmt::format("{0}position, {0}id", p);
  return fmt::format("{0}run_updated DESC, {0}id", p);
}

// Reads every row's first column as text.
base::Result<std::vector<std::string>> IDs(const base::Context& ctx, kdb::Pool& pool,
                                           const std::string& sql, const kdb::Args& args,
                                           std::string_view action, std::string_view row_action) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), action);
  std::vector<std::string> out;
  while ((*rows)->Next()) {
    std::string id;
    if (auto st = (*rows)->Scan({&id}); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), row_action);
    }
    out.push_back(std::move(id));
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, action);
  return out;
}

struct Entry {
  std::string library_id;
  int64_t position = 0;
  std::string category;
};

// The filter's conditions on library, rule and job over the run r and its file (alias file),
// each starting with " AND ", their arguments appended.
std::string RunFilterConditions(const RunListFilter& f, kdb::Args& args, std::string_view file) {
  std::string where;
  auto list = [&](const std::string& column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    args.push_back(values);
    where += fmt::format(" AND {} = ANY(${}::text[])", column, args.size());
  };
  list(fmt::format("COALESCE({}.library_id, '')", file), f.library_ids);
  list("r.workflow_id", f.workflow_ids);
  list("r.job_id", f.job_ids);
  return where;
}

// The order of a section's page over the run r and its current step cs, as PageOrder gives it
// over the classified columns, within one status of the section.
std::string CandidateOrder(const RunListFilter& f) {
  if (f.newest) return "r.created_at DESC, r.id";
  if (f.section == kSectionRunning) return "cs.started_at ASC NULLS LAST, r.created_at, r.id";
  if (f.section == kSectionQueued) {
    return "CASE WHEN EXISTS (SELECT 1 FROM tasks bt WHERE bt.run_id = r.id AND bt.state IN "
           "('assigned', 'running', 'succeeded')) THEN 0 ELSE 1 END, COALESCE(w.priority, 0) "
           "DESC, CASE WHEN cs.step_type = 'localize' THEN 1 ELSE 0 END, cs.created_at ASC NULLS "
           "FIRST, r.created_at, r.id";
  }
  return "r.updated_at DESC, r.id";
}

// Whether a page of the section can be read from its first runs in page order: every section
// but the queue under a filter or in creation order, whose positions number every queued run.
bool ReadsInPageOrder(const RunListFilter& f) {
  if (!TallyFits(f)) return false;
  if (f.section != kSectionQueued) return true;
  return !f.newest && f.library_ids.empty() && f.workflow_ids.empty() && f.job_ids.empty();
}

// The ids of at most `first` runs of each status the section holds, each in page order, with its
// arguments appended: among them are the section's first `first` runs. Each status is read through
// an index of the runs' and their current steps' states or of the started steps' update times.
std::string SectionCandidates(const RunListFilter& f, int64_t first, kdb::Args& args) {
  const std::string filters = RunFilterConditions(f, args, "rf");
  const std::string files = f.library_ids.empty() ? "" : " LEFT JOIN files rf ON rf.id = r.file_id";
  args.push_back(first);
  const size_t limit = args.size();
  const std::string order = CandidateOrder(f);
  const std::string unfinished = "r.state IN ('pending', 'running')";
  const std::string step = " JOIN tasks cs ON cs.id = r.current_step_id";
  std::vector<std::string> parts;
  auto part = [&](const std::string& from, const std::string& where) {
    parts.push_back(
        fmt::format("SELECT id FROM (SELECT r.id FROM {}{} WHERE {}{} ORDER BY {} LIMIT "
                    "${}) c{}",
                    from, files, where, filters, order, limit, parts.size()));
  };
  // An unfinished run at a step of this state, one part for each state of the run, so that
  // each part reads the runs in page order from the index of both states.
  auto at_step = [&](const std::string& state, const std::string& more) {
    for (const char* run : {"pending", "running"}) {
      part("runs r" + step, fmt::format("r.state = '{}' AND r.current_step_state = '{}' AND "
                                        "cs.state = '{}'{}",
                                        run, state, state, more));
    }
  };
  const std::string& s = f.section;
  if (s == kSectionRunning) {
    // The started steps in the order they started, those without a start time after them. The
    // steps that have spoken lately are told apart as they are read, not found through the
    // index of their update times, which would read every one of them; the test is written so
    // that the planner expects nearly every started step to pass it.
    const std::string started =
        "tasks cs JOIN runs r ON r.id = cs.run_id AND r.current_step_id = cs.id";
    const std::string live =
        "cs.state IN ('assigned', 'running') AND (CASE WHEN cs.updated_at >= $1 THEN 1 ELSE 0 "
        "END) <> 0 AND " +
        unfinished + " AND r.current_step_state IN ('assigned', 'running')";
    if (f.newest) {
      part(started, live);
    } else {
      part(started, live + " AND cs.started_at IS NOT NULL");
      part(started, live + " AND cs.started_at IS NULL");
    }
  } else if (s == kSectionNeedsYou) {
    part("tasks cs JOIN runs r ON r.id = cs.run_id AND r.current_step_id = cs.id",
         "cs.state IN ('assigned', 'running') AND cs.updated_at < $1 AND " + unfinished);
    at_step("awaiting_approval", "");
    at_step("failed", " AND r.updated_at >= $2");
    part("runs r", "r.state = 'failed' AND r.updated_at >= $2");
  } else if (s == kSectionFailed) {
    at_step("failed", "");
    part("runs r", "r.state = 'failed'");
  } else if (s == kSectionDone) {
    part("runs r", "r.state IN ('succeeded', 'cancelled') AND r.updated_at >= $3");
  } else if (s == kSectionQueued) {
    part(
        "runs r LEFT JOIN tasks cs ON cs.id = r.current_step_id LEFT JOIN workflows w ON w.id = "
        "r.workflow_id",
        unfinished +
            " AND (r.current_step_state IS NULL OR r.current_step_state NOT IN ('assigned', "
            "'running', 'awaiting_approval', 'failed')) AND (cs.state IS NULL OR cs.state NOT IN "
            "('assigned', 'running', 'awaiting_approval', 'failed'))");
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " UNION ALL ") + p;
  return out;
}

// The failed runs of the section (every failed run, or those updated at or after failed_since)
// by category: each distinct failure text is categorised once, with whether its file is
// damaged. Runs without a text are left out (their category is "other").
base::Result<std::map<std::string, int64_t>> FailuresByCategory(const base::Context& ctx,
                                                                kdb::Pool& pool,
                                                                const RunListFilter& f,
                                                                bool recent) {
  kdb::Args args;
  std::string since;
  if (recent) {
    args.push_back(f.failed_since);
    since = " AND r.updated_at >= $1";
  }
  const std::string filters = RunFilterConditions(f, args, "rf");
  const std::string files = f.library_ids.empty() ? "" : " LEFT JOIN files rf ON rf.id = r.file_id";
  // A run's file is damaged when it is one of the damaged files, found once: what the damage
  // test of each run's file gives.
  const std::string sql =
      "SELECT category, sum(n) FROM (SELECT " + RunFailureExprWith("d.text", "d.damaged") +
      " AS category, d.n FROM (SELECT r.failure_text AS text, COALESCE(r.file_id IN (SELECT f.id "
      "FROM files f WHERE f.id IN (SELECT fh.file_id FROM file_health fh WHERE fh.damaged) AND " +
      FileDamagedExpr() + "), false) AS damaged, count(*) AS n FROM runs r" + files +
      " WHERE r.state = 'failed' AND r.failure_text IS NOT NULL" + since + filters +
      " GROUP BY 1, 2) d) x GROUP BY category";
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), "count run failures");
  std::map<std::string, int64_t> out;
  while ((*rows)->Next()) {
    std::string category;
    int64_t n = 0;
    if (auto st = (*rows)->Scan({&category, &n}); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), "run failures row");
    }
    out[category] += n;
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, "count run failures");
  return out;
}

// The section's count of a tally.
int64_t SectionCount(const RunTally& t, std::string_view section) {
  if (section == kSectionRunning) return t.running;
  if (section == kSectionNeedsYou) return t.NeedsYou();
  if (section == kSectionQueued) return t.queued;
  if (section == kSectionDone) return t.done;
  return t.failed;
}

// Counts by key, most first, then by key (byte order), without the empty ones.
template <typename T>
std::vector<T> MostFirst(const std::map<std::string, int64_t>& counts) {
  std::vector<T> out;
  for (const auto& [k, n] : counts) {
    if (n > 0) out.push_back({k, n});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const T& a, const T& b) { return a.count > b.count; });
  return out;
}

class RunListStoreImpl final : public RunListStore {
 public:
  explicit RunListStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<RunListPage> ListSection(const base::Context& ctx,
                                        const RunListFilter& filter) override {
    if (!ValidRunSection(filter.section)) {
      return base::Errorf("list runs: unknown section {}", base::Quote(filter.section));
    }
    const int64_t limit = filter.limit < 1 ? kDefaultPageSize : filter.limit;
    if (ReadsInPageOrder(filter)) return ReadInPageOrder(ctx, filter, limit);
    // Where the counts can be tallied apart, the page classifies only the runs that may be in
    // its section.
    std::optional<RunTally> tally;
    if (TallyFits(filter)) {
      auto t = TallyRuns(ctx, *pool_, filter, "''");
      if (!t) return base::Wrap(t.error(), "list run section");
      tally = (*t)[""];
    }
    RunListHead head = tally ? RunListCTE(filter, {.section = filter.section}) : RunListCTE(filter);
    const std::string cond = SectionCondition(filter.section);
    const std::string order = PageOrder(filter);
    const size_t n = head.args.size();
    // Tallied counts are not counted again.
    const std::string counts =
        tally ? "SELECT 0 AS running, 0 AS needs_you, 0 AS queued, 0 AS done, 0 AS failed"
              : "SELECT count(*) FILTER (WHERE section = 'running') AS running, count(*) FILTER "
                "(WHERE section = 'needs_you') AS needs_you, count(*) FILTER (WHERE section = "
                "'queued') AS queued, count(*) FILTER (WHERE section = 'done') AS done, count(*) "
                "FILTER (WHERE status = 'failed') AS failed FROM filtered";
    std::string sql =
        head.sql +
        fmt::format(
            ", counts AS ({4}), "
            // The section's runs by rule and, for failures, by category, in one pass: the
            // failures and the rules are each summed from it.
            "groups AS (SELECT COALESCE(workflow_id, '') AS workflow_id, CASE WHEN status = "
            "'failed' THEN failure_category ELSE NULL END AS category, count(*) AS n FROM "
            "filtered WHERE {0} GROUP BY 1, 2), "
            "fails AS (SELECT category, sum(n) AS n FROM groups WHERE category IS NOT NULL GROUP "
            "BY category), "
            "rules AS (SELECT workflow_id, sum(n) AS n FROM groups GROUP BY workflow_id), "
            // Only the page's rows are ordered and kept, with what orders them again below.
            "page AS (SELECT id, library_id, position, failure_category, run_created, "
            "run_updated, step_started, status FROM filtered WHERE {0} ORDER BY {1} LIMIT ${2} "
            "OFFSET ${3}) "
            "SELECT c.running, c.needs_you, c.queued, c.done, c.failed, (SELECT "
            "COALESCE(json_agg(json_build_object('category', category, 'count', n) ORDER BY n "
            "DESC, category)::text, '[]') FROM fails), (SELECT "
            "COALESCE(json_agg(json_build_object('workflow_id', workflow_id, 'count', n) ORDER BY "
            "n DESC, workflow_id)::text, '[]') FROM rules), p.id, p.library_id, p.position, "
            "p.failure_category FROM counts c LEFT JOIN page p ON true ORDER BY {5}",
            cond, order, n + 1, n + 2, counts, PageOrder(filter, "p."));
    head.args.push_back(limit);
    head.args.push_back(filter.offset < 0 ? int64_t{0} : filter.offset);

    auto rows = pool_->Query(ctx, sql, head.args);
    if (!rows) return base::Wrap(rows.error(), "list run section");
    RunListPage page;
    std::string fails_json = "[]", rules_json = "[]";
    std::vector<std::string> ids;
    std::map<std::string, Entry> entries;
    bool first = true;
    while ((*rows)->Next()) {
      RunSectionCounts c;
      std::string fj, rj;
      std::optional<std::string> id, library;
      std::optional<int64_t> position;
      std::optional<std::string> category;
      if (auto st = (*rows)->Scan({&c.running, &c.needs_you, &c.queued, &c.done, &c.failed, &fj,
                                   &rj, &id, &library, &position, &category});
          !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "run section row");
      }
      if (first) {
        page.counts = c;
        fails_json = std::move(fj);
        rules_json = std::move(rj);
        first = false;
      }
      if (id) {
        ids.push_back(*id);
        entries[*id] = {library.value_or(""), position.value_or(0), category.value_or("")};
      }
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "run section rows");
    if (tally) {
      page.counts = {.running = tally->running,
                     .needs_you = tally->NeedsYou(),
                     .queued = tally->queued,
                     .done = tally->done,
                     .failed = tally->failed};
    }

    auto fails = nlohmann::json::parse(fails_json, nullptr, false);
    if (!fails.is_array()) return base::Errorf("run section failures: not a JSON list");
    for (const auto& f : fails) {
      if (!f.is_object() || !f.value("category", nlohmann::json()).is_string() ||
          !f.value("count", nlohmann::json()).is_number()) {
        return base::Errorf("run section failures: unexpected entry {}", f.dump());
      }
      page.failures.push_back({f["category"].get<std::string>(), f["count"].get<int64_t>()});
    }
    auto rules = nlohmann::json::parse(rules_json, nullptr, false);
    if (!rules.is_array()) return base::Errorf("run section rules: not a JSON list");
    for (const auto& r : rules) {
      if (!r.is_object() || !r.value("workflow_id", nlohmann::json()).is_string() ||
          !r.value("count", nlohmann::json()).is_number()) {
        return base::Errorf("run section rules: unexpected entry {}", r.dump());
      }
      page.rules.push_back({r["workflow_id"].get<std::string>(), r["count"].get<int64_t>()});
    }

    if (filter.section == kSectionRunning) page.total = page.counts.running;
    if (filter.section == kSectionNeedsYou) page.total = page.counts.needs_you;
    if (filter.section == kSectionQueued) page.total = page.counts.queued;
    if (filter.section == kSectionDone) page.total = page.counts.done;
    if (filter.section == kSectionFailed) page.total = page.counts.failed;

    if (auto st = AddRuns(ctx, ids, entries, page); !st) return std::unexpected(st.error());
    return page;
  }

  // A page read from the section's first runs in page order, its counts and rule counts
  // tallied, and its failures counted by text.
  base::Result<RunListPage> ReadInPageOrder(const base::Context& ctx, const RunListFilter& filter,
                                            int64_t limit) {
    const int64_t offset = filter.offset < 0 ? int64_t{0} : filter.offset;
    auto tally = TallyRuns(ctx, *pool_, filter, "COALESCE(r.workflow_id, '')");
    if (!tally) return base::Wrap(tally.error(), "list run section");
    RunListPage page;
    RunTally all;
    std::map<std::string, int64_t> rules;
    for (const auto& [rule, t] : *tally) {
      all.queued += t.queued;
      all.running += t.running;
      all.stalled += t.stalled;
      all.to_review += t.to_review;
      all.failed += t.failed;
      all.failed_recent += t.failed_recent;
      all.done += t.done;
      rules[rule] = SectionCount(t, filter.section);
    }
    page.counts = {.running = all.running,
                   .needs_you = all.NeedsYou(),
                   .queued = all.queued,
                   .done = all.done,
                   .failed = all.failed};
    page.total = SectionCount(all, filter.section);
    page.rules = MostFirst<RuleCount>(rules);
    if (filter.section == kSectionNeedsYou || filter.section == kSectionFailed) {
      const bool recent = filter.section == kSectionNeedsYou;
      auto fails = FailuresByCategory(ctx, *pool_, filter, recent);
      if (!fails) return base::Wrap(fails.error(), "list run section");
      int64_t with_text = 0;
      for (const auto& [category, n] : *fails) with_text += n;
      (*fails)["other"] += (recent ? all.failed_recent : all.failed) - with_text;
      page.failures = MostFirst<FailureCount>(*fails);
    }
    if (page.total <= offset) return page;

    const int64_t first = offset + limit;
    RunListHead head = RunListCTE(filter, {.section = filter.section, .only = [&](kdb::Args& args) {
                                             return SectionCandidates(filter, first, args);
                                           }});
    const size_t n = head.args.size();
    head.args.push_back(limit);
    head.args.push_back(offset);
    auto rows = pool_->Query(
        ctx,
        head.sql + fmt::format(" SELECT id, library_id, position, failure_category FROM filtered "
                               "WHERE {} ORDER BY {} LIMIT ${} OFFSET ${}",
                               SectionCondition(filter.section), PageOrder(filter), n + 1, n + 2),
        head.args);
    if (!rows) return base::Wrap(rows.error(), "list run section");
    std::vector<std::string> ids;
    std::map<std::string, Entry> entries;
    while ((*rows)->Next()) {
      std::string id, library, category;
      int64_t position = 0;
      if (auto st = (*rows)->Scan({&id, &library, &position, &category}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "run section row");
      }
      ids.push_back(id);
      entries[id] = {std::move(library), position, std::move(category)};
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "run section rows");
    if (auto st = AddRuns(ctx, ids, entries, page); !st) return std::unexpected(st.error());
    return page;
  }

  // Reads the runs with these ids into the page in their order, each with its entry.
  base::Status AddRuns(const base::Context& ctx, const std::vector<std::string>& ids,
                       std::map<std::string, Entry>& entries, RunListPage& page) {
    if (ids.empty()) return base::Ok();
    auto runs = ReadRunsByIDs(ctx, *pool_, ids);
    if (!runs) return std::unexpected(runs.error());
    std::map<std::string, Run*> by_id;
    for (Run& r : *runs) by_id[r.id] = &r;
    for (const std::string& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;  // gone between the two statements
      Run run = std::move(*it->second);
      const Entry& e = entries[id];
      run.library_id = e.library_id;
      run.position = e.position;
      if (run.state == kRunFailed) run.failure_category = e.category;
      page.items.push_back(std::move(run));
    }
    return base::Ok();
  }

  base::Result<std::vector<std::string>> ActiveRunIDs(const base::Context& ctx,
                                                      const RunListFilter& filter) override {
    RunListHead head = RunListCTE(filter);
    return IDs(ctx, *pool_,
               head.sql +
                   " SELECT id FROM filtered WHERE section IN ('running', 'queued') ORDER BY "
                   "CASE WHEN section = 'running' THEN 0 ELSE 1 END, position, run_created, id",
               head.args, "active run ids", "active run id row");
  }

  base::Result<std::vector<std::string>> FailedRunIDs(const base::Context& ctx,
                                                      const RunListFilter& filter) override {
    if (filter.section != kSectionNeedsYou && filter.section != kSectionFailed) {
      return base::Errorf("failed run ids: section {} holds no failures",
                          base::Quote(filter.section));
    }
    RunListHead head = RunListCTE(filter);
    return IDs(ctx, *pool_,
               head.sql + " SELECT id FROM filtered WHERE " + SectionCondition(filter.section) +
                   " AND status = 'failed' ORDER BY run_updated, id",
               head.args, "failed run ids", "failed run id row");
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

namespace {

// The runs a head of one section needs besides those the section's runs may be: every queued
// run when positions are numbered. A run can be in a section only where its state or its current
// step allows: running and starting runs are at a started step, the runs that need a person at a
// held, silent or failed step or failed themselves, failures failed or at a failed step. The
// current step is a started, held or failed one whenever the run has one (a purge aside). Each
// condition reads the state the run keeps of its current step, so that the runs are found through
// the index of the runs' and their steps' states; a silent step is found among the started steps
// through the index of their update times. A condition may hold for a run of another section:
// the classification of the run decides.
std::string ScopeCondition(const RunListScope& scope) {
  const std::string& s = scope.section;
  const std::string unfinished = "r.state IN ('pending', 'running')";
  if (s == kSectionRunning) {
    return unfinished + " AND r.current_step_state IN ('assigned', 'running')";
  }
  if (s == kSectionNeedsYou) {
    return "r.id IN (SELECT nr.id FROM runs nr WHERE nr.state = 'failed' AND nr.updated_at >= $2 "
           "UNION ALL SELECT nr.id FROM runs nr WHERE nr.state IN ('pending', 'running') AND "
           "nr.current_step_state IN ('awaiting_approval', 'failed') UNION ALL SELECT st.run_id "
           "FROM tasks st WHERE st.state IN ('assigned', 'running') AND st.updated_at < $1)";
  }
  if (s == kSectionFailed) {
    // The states first, so that the runs are read through the index, which gives their steps'.
    return "r.state IN ('pending', 'running', 'failed') AND (r.state = 'failed' OR "
           "r.current_step_state = 'failed')";
  }
  if (s == kSectionDone) return "r.state IN ('succeeded', 'cancelled') AND r.updated_at >= $3";
  if (s == kSectionQueued) {
    // Every queued run is kept, so positions stay global.
    return unfinished +
           " AND (r.current_step_state IS NULL OR r.current_step_state NOT IN ('assigned', "
           "'running', 'awaiting_approval', 'failed'))";
  }
  return "true";
}

}  // namespace

std::string RunStatusExpr() {
  return "CASE WHEN r.state IN ('succeeded', 'failed', 'cancelled') THEN r.state WHEN cs.state IS "
         "NULL THEN 'queued' WHEN cs.state = 'awaiting_approval' THEN 'awaiting_review' WHEN "
         "cs.state = 'failed' THEN 'failed' WHEN cs.state IN ('assigned', 'running') AND "
         "cs.updated_at < $1 THEN 'stalled' WHEN cs.state = 'assigned' THEN 'starting' WHEN "
         "cs.state = 'running' THEN 'running' ELSE 'queued' END";
}

RunListHead RunListCTE(const RunListFilter& f, const RunListScope& scope) {
  RunListHead h;
  h.args.push_back(FormatTime(f.now - kStallAfter));
  h.args.push_back(f.failed_since);
  h.args.push_back(f.done_since);
  std::vector<std::string> conds;
  auto list = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    h.args.push_back(values);
    conds.push_back(fmt::format("{} = ANY(${}::text[])", column, h.args.size()));
  };
  list("library_id", f.library_ids);
  list("workflow_id", f.workflow_ids);
  list("worker_id", f.worker_ids);
  list("step_type", f.step_types);
  list("job_id", f.job_ids);
  if (!f.category.empty()) {
    // A category names a kind of failure: the runs that have not failed are of none.
    h.args.push_back(f.category);
    conds.push_back(fmt::format("status = 'failed' AND failure_category = ${}", h.args.size()));
  }
  // The filter applies after the classification, so that queue positions stay global.
  std::string where = "true";
  if (!conds.empty()) {
    where.clear();
    for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  }
  const bool positions =
      scope.positions && (scope.section.empty() || scope.section == kSectionQueued);
  // Whether a run has begun and its rule's priority only order the queue.
  const std::string begun =
      positions ? "EXISTS (SELECT 1 FROM tasks bt WHERE bt.run_id = r.id AND bt.state IN "
                  "('assigned', 'running', 'succeeded'))"
                : "false";
  const std::string position =
      positions ? "CASE WHEN b.status = 'queued' THEN row_number() OVER (PARTITION BY CASE WHEN "
                  "b.status = 'queued' THEN 0 ELSE 1 END ORDER BY CASE WHEN b.begun THEN 0 ELSE 1 "
                  "END, b.priority DESC, CASE WHEN b.step_type = 'localize' THEN 1 ELSE 0 END, "
                  "b.step_created ASC NULLS FIRST, b.run_created, b.id) ELSE 0 END"
                : "0";
  // The failure text of a failed run is the one its row keeps: the error of its failed steps,
  // restore steps last, the most recently updated first. Each distinct text is categorised once;
  // a run without one is of the category "other", as the category of no text is.
  // The runs any section may show: unfinished, failed, or updated within the done window. Each
  // section's scope lies within them, and is given alone so that it reads the runs through the
  // index of their states.
  std::string within = scope.section.empty()
                           ? "(r.state IN ('pending', 'running', 'failed') OR r.updated_at >= $3)"
                           : ScopeCondition(scope);
  if (scope.only) within = "r.id IN (" + scope.only(h.args) + ")";
  // Whether the file of a failed run is damaged only matters to its category.
  h.sql =
      "WITH seen AS MATERIALIZED (SELECT r.id, r.workflow_id, r.job_id, r.file_id, r.created_at AS "
      "run_created, r.updated_at AS run_updated, COALESCE(f.library_id, '') AS library_id, "
      "CASE WHEN cs.state IS NULL THEN NULL ELSE COALESCE(cs.worker_id, '') END AS worker_id, "
      "cs.step_type AS step_type, cs.started_at AS step_started, cs.created_at AS "
      "step_created, " +
      std::string(positions ? "COALESCE(w.priority, 0)" : "0") + " AS priority, " + begun +
      " AS begun, " + RunStatusExpr() +
      " AS status, CASE WHEN r.state = 'failed' THEN r.failure_text ELSE NULL END AS "
      "fail_error, CASE WHEN r.state = 'failed' AND r.failure_text IS NOT NULL THEN " +
      FileDamagedExpr() + " ELSE false END AS damaged FROM runs r" + std::string(kRunKeptStep) +
      " LEFT JOIN files f ON f.id = r.file_id" +
      std::string(positions ? " LEFT JOIN workflows w ON w.id = r.workflow_id" : "") + " WHERE " +
      within +
      "), "
      // Failures share a few texts: each text is categorised once, with whether its file is
      // damaged, and the runs take their category from that short list.
      "cats AS MATERIALIZED (SELECT d.fail_error AS text, d.damaged, " +
      RunFailureExprWith("d.fail_error", "d.damaged") +
      " AS category FROM (SELECT DISTINCT fail_error, damaged FROM seen WHERE fail_error IS "
      "NOT NULL) d), "
      "base AS (SELECT s.id, s.workflow_id, s.job_id, s.run_created, s.run_updated, "
      "s.library_id, s.worker_id, s.step_type, s.step_started, s.step_created, s.priority, "
      "s.begun, s.status, s.fail_error, COALESCE(c.category, 'other') AS failure_category FROM "
      "seen s LEFT JOIN cats c ON c.text = s.fail_error AND c.damaged = s.damaged), "
      // Positions are numbered within the queued rows only, in one pass over base: a join of
      // two named subqueries would have no statistics to plan with.
      "pos AS (SELECT b.id, b.workflow_id, b.job_id, b.run_created, b.run_updated, "
      "b.library_id, b.worker_id, b.step_type, b.step_started, b.step_created, b.priority, "
      "b.begun, b.status, b.fail_error, b.failure_category, " +
      position +
      " AS position FROM base b), "
      "filtered AS (SELECT p.*, CASE WHEN p.status IN ('running', 'starting') THEN 'running' "
      "WHEN p.status IN ('awaiting_review', 'stalled') THEN 'needs_you' WHEN p.status = "
      "'failed' AND p.run_updated >= $2 THEN 'needs_you' WHEN p.status = 'queued' THEN "
      "'queued' WHEN p.status IN ('succeeded', 'cancelled') AND p.run_updated >= $3 THEN 'done' "
      "ELSE NULL "
      "END AS section FROM pos p WHERE " +
      where + ")";
  return h;
}

bool TallyFits(const RunListFilter& f) {
  return f.worker_ids.empty() && f.step_types.empty() && f.category.empty();
}

base::Result<std::map<std::string, RunTally>> TallyRuns(const base::Context& ctx,
                                                        kavrin::db::Pool& pool,
                                                        const RunListFilter& f,
                                                        std::string_view key) {
  kdb::Args args{FormatTime(f.now - kStallAfter), f.failed_since, f.done_since};
  std::string where;
  auto list = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    args.push_back(values);
    where += fmt::format(" AND {} = ANY(${}::text[])", column, args.size());
  };
  list("COALESCE(rf.library_id, '')", f.library_ids);
  list("r.workflow_id", f.workflow_ids);
  list("r.job_id", f.job_ids);
  const std::string files = f.library_ids.empty() && key.find("rf.") == std::string_view::npos
                                ? ""
                                : " LEFT JOIN files rf ON rf.id = r.file_id";
  // The unfinished runs are counted by the state they keep of their current step, through the
  // index of both states; of those at a started step, the ones whose step has been silent are
  // found among the silent started steps.
  const std::string sql = fmt::format(
      "SELECT {0}, 'unfinished', COALESCE(r.current_step_state, ''), r.updated_at >= $2, "
      "count(*) FROM runs r{1} WHERE r.state IN ('pending', 'running'){2} GROUP BY 1, 3, 4 "
      "UNION ALL SELECT {0}, 'stalled', '', false, count(*) FROM tasks st JOIN runs r ON r.id = "
      "st.run_id{1} WHERE st.state IN ('assigned', 'running') AND st.updated_at < $1 AND "
      "r.current_step_id = st.id AND r.state IN ('pending', 'running'){2} GROUP BY 1 "
      "UNION ALL SELECT {0}, 'failed run', '', r.updated_at >= $2, count(*) FROM runs r{1} WHERE "
      "r.state = 'failed'{2} GROUP BY 1, 4 "
      "UNION ALL SELECT {0}, 'done', '', false, count(*) FROM runs r{1} WHERE r.state IN "
      "('succeeded', 'cancelled') AND r.updated_at >= $3{2} GROUP BY 1",
      key, files, where);
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), "tally runs");
  std::map<std::string, RunTally> out;
  while ((*rows)->Next()) {
    std::string k, kind, step;
    bool recent = false;
    int64_t n = 0;
    if (auto st = (*rows)->Scan({&k, &kind, &step, &recent, &n}); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), "tally runs row");
    }
    RunTally& t = out[k];
    if (kind == "unfinished") {
      // The derived status of an unfinished run by its current step's state.
      if (step == kStateAssigned || step == kStateRunning) {
        t.running += n;
      } else if (step == kStateAwaitingApproval) {
        t.to_review += n;
      } else if (step == kStateFailed) {
        t.failed += n;
        if (recent) t.failed_recent += n;
      } else {
        t.queued += n;
      }
    } else if (kind == "stalled") {
      // Counted among the started ones until here.
      t.running -= n;
      t.stalled += n;
    } else if (kind == "failed run") {
      t.failed += n;
      if (recent) t.failed_recent += n;
    } else if (kind == "done") {
      t.done += n;
    }
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, "tally runs");
  return out;
}

void to_json(nlohmann::ordered_json& j, const RunSectionCounts& c) {
  j = nlohmann::ordered_json{{"running", c.running},
                             {"needs_you", c.needs_you},
                             {"queued", c.queued},
                             {"done", c.done},
                             {"failed", c.failed}};
}

void to_json(nlohmann::ordered_json& j, const RunListPage& p) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const Run& r : p.items) j["items"].push_back(r);
  j["total"] = p.total;
  j["counts"] = p.counts;
  j["failures"] = nlohmann::ordered_json::array();
  for (const FailureCount& f : p.failures) {
    j["failures"].push_back({{"category", f.category}, {"count", f.count}});
  }
  j["rules"] = nlohmann::ordered_json::array();
  for (const RuleCount& r : p.rules) {
    j["rules"].push_back({{"workflow_id", r.workflow_id}, {"count", r.count}});
  }
}

std::shared_ptr<RunListStore> NewRunListStore(std::shared_ptr<kavrin::db::Pool> pool) {
  RegisterRewrites();
  return std::make_shared<RunListStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

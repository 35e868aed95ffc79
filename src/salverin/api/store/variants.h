// The store's own SQLite forms. Every statement of the store is written once in the PostgreSQL
// dialect; on SQLite the dialect set "salverin" first applies the rewrites registered here, in
// this order, then its general translation:
//
// 1. SplitArchiveCTE, which turns a reset that archives steps through a data-changing common
//    table into the archiving insert and the update, run one after the other in one call.
// 2. The exact-text variants: each replaces every occurrence of one PostgreSQL fragment that the
//    general translation does not carry over by an SQLite fragment of the same meaning. The
//    statements embed the same constants, so statement and registration never drift apart by a
//    single character.
//
// On PostgreSQL none of this applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace salverin::api::store {

// The steps whose dependencies share an id with the text-array parameter $1. Only a step that
// waits for others can, and on PostgreSQL the inverted index holds only those.
inline constexpr std::string_view kDependsOverlap =
    " WHERE depends_on <> '{}' AND depends_on && $1::text[]";
inline constexpr std::string_view kDependsOverlapSQLite =
    " WHERE depends_on <> '{}' AND pg_overlap(depends_on, $1)";
// The steps whose dependencies name the step $1. Both engines read only the steps still waiting
// for others: PostgreSQL through its inverted index of those, SQLite through the index of the
// waiting steps, where the text search is a quick first filter over the stored list and the
// membership test, made only where the text is found, decides.
inline constexpr std::string_view kDependsContains =
    " WHERE depends_on <> '{}' AND depends_on @> ARRAY[$1]::text[]";
inline constexpr std::string_view kDependsContainsSQLite =
    " WHERE depends_on <> '{}' AND CASE WHEN instr(depends_on, $1) > 0 THEN $1 = ANY(depends_on) "
    "ELSE false END";

// The current step of the run r as the columns of cs: its tasks but the purge step, the held
// and awaiting ones first, then failed, then pending, then finished; among waiting steps the
// earliest in the chain, among finished ones the latest; then the oldest. PostgreSQL picks it
// in a lateral subquery, SQLite joins the task whose id a correlated subquery picks. Each run
// keeps the id of the step this order picks in `runs.current_step_id` (kept by the database on
// every write of a step), which the run list reads instead.
#define SALVERIN_CURRENT_STEP_ORDER                                                          \
  " ORDER BY CASE ct.state WHEN 'running' THEN 0 WHEN 'assigned' THEN 0 WHEN "               \
  "'awaiting_approval' THEN 0 WHEN 'failed' THEN 1 WHEN 'pending' THEN 2 ELSE 3 END, CASE "  \
  "ct.step_type WHEN 'localize' THEN 0 WHEN 'transcode' THEN 1 WHEN 'verify' THEN 2 WHEN "   \
  "'score' THEN 3 WHEN 'output_location' THEN 4 WHEN 'preview' THEN 5 WHEN 'finalize' THEN " \
  "6 WHEN 'restore' THEN 7 ELSE 8 END * CASE WHEN ct.state IN ('succeeded', 'cancelled') "   \
  "THEN -1 ELSE 1 END, ct.created_at, ct.id LIMIT 1"
inline constexpr std::string_view kRunCurrentStep =
    " LEFT JOIN LATERAL (SELECT ct.id, ct.step_type, ct.state, ct.worker_id, ct.progress_json, "
    "ct.error_msg, ct.updated_at, ct.started_at FROM tasks ct WHERE ct.run_id = r.id AND "
    "ct.node_id <> 'purge'" SALVERIN_CURRENT_STEP_ORDER ") cs ON true";
inline constexpr std::string_view kRunCurrentStepSQLite =
    " LEFT JOIN tasks cs ON cs.id = (SELECT ct.id FROM tasks ct WHERE ct.run_id = r.id AND "
    "ct.node_id <> 'purge'" SALVERIN_CURRENT_STEP_ORDER ")";
#undef SALVERIN_CURRENT_STEP_ORDER

// The claim statement in its two forms, assembled once from shared fragments; the SQLite form
// replaces the PostgreSQL one as a whole.
const std::string& ClaimStatement();
const std::string& ClaimStatementSQLite();
// The claim statement that may take several steps of a worker's free slots at once.
const std::string& BatchClaimStatement();
const std::string& BatchClaimStatementSQLite();
// The claim's count of the named limits that now hold more steps than they allow, in both forms.
const std::string& OverfullLimitsStatement();
const std::string& OverfullLimitsStatementSQLite();
// The claim transaction's settings (no-ops on SQLite) and its lock of the named step limits.
inline constexpr std::string_view kClaimNoJit = "SET LOCAL jit = off";
inline constexpr std::string_view kClaimStatementTimeout = "SET LOCAL statement_timeout = '12s'";
// The claim statement is large and its plan does not depend on the values it is given: planning
// it anew for each claim would cost more than running it.
inline constexpr std::string_view kClaimGenericPlan =
    "SET LOCAL plan_cache_mode = force_generic_plan";
inline constexpr std::string_view kLockStepLimits =
    "SELECT name FROM step_limits WHERE name = ANY($1) ORDER BY name FOR UPDATE";

struct Variant {
  std::string_view name;
  std::string_view postgres;
  std::string_view sqlite;
};

// The exact-text variants, in registration order.
const std::vector<Variant>& Variants();

// The statement text, or, when it begins exactly with "WITH archived AS (", the text inside
// that common table, ";" and the text after the parenthesis that closes it (parentheses
// counted, quotes not considered). Unchanged when the closing parenthesis is missing.
std::string SplitArchiveCTE(std::string_view sql);

// What the store's rewrites make of a statement, before the general translation.
std::string ApplyRewrites(std::string_view sql);

// Registers the splitter and the variants on the dialect set "salverin", once per process.
void RegisterRewrites();

}  // namespace salverin::api::store

namespace salverin::api::store {

// The seconds a step dt took: its update time minus its start time, both RFC 3339 text.
inline constexpr std::string_view kStepSeconds =
    "extract(epoch FROM (dt.updated_at::timestamptz - dt.started_at::timestamptz))::float8";
inline constexpr std::string_view kStepSecondsSQLite =
    "(CAST(strftime('%s', dt.updated_at) AS REAL) - CAST(strftime('%s', dt.started_at) AS "
    "REAL))";
// The seconds from the creation of run wr (the database's own time) to the start of its step wt
// (RFC 3339 text). SQLite keeps the run's time as nanoseconds since the epoch.
inline constexpr std::string_view kRunWaitSeconds =
    "extract(epoch FROM (wt.started_at::timestamptz - wr.created_at))::float8";
inline constexpr std::string_view kRunWaitSecondsSQLite =
    "(CAST(strftime('%s', wt.started_at) AS REAL) - wr.created_at / 1000000000.0)";

}  // namespace salverin::api::store

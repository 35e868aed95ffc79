// The claim: which pending steps a worker takes now, in which slot class and in which order, in
// one statement per batch. The statement is assembled once from shared fragments in two forms:
// the PostgreSQL form, which the repository issues, and the SQLite form, which the dialect set
// runs in its place (registered as an exact-text variant).
#include <algorithm>
#include <set>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/store/variants.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

enum class Dialect { kPostgres, kSqlite };

// A parameter of the statement: cast on PostgreSQL, bare on SQLite.
std::string Param(Dialect d, int n, std::string_view type) {
  std::string p = "$" + std::to_string(n);
  if (d == Dialect::kPostgres) p += "::" + std::string(type);
  return p;
}

// The steps of `alias` that hold a slot.
std::string ClaimHeld(std::string_view alias) {
  return std::string(alias) + ".state IN ('assigned', 'running')";
}

// The steps of `alias` that are pending or held: those of a worker are read through their own
// index, as the worker's finished steps, which grow with its work, are many.
std::string ClaimLive(std::string_view alias) {
  return std::string(alias) + ".state IN ('pending', 'assigned', 'running')";
}

// True when the step `alias` is frozen: its client is paused and its pause mode is "freeze".
std::string ClaimFrozen(std::string_view alias) {
  return "(" + std::string(alias) + ".pause_mode = 'freeze' AND EXISTS (SELECT 1 FROM clients pc " +
         "WHERE pc.name = " + std::string(alias) + ".source AND pc.paused))";
}

// True when `root` is `path` or a folder above it. Compared as text without patterns, so that
// no character of a path can widen the test.
std::string ClaimCovers(std::string_view root, std::string_view path) {
  const std::string r(root), p(path);
  return "(" + r + " <> '' AND (" + p + " = " + r + " OR substr(" + p + ", 1, length(" + r +
         ") + 1) = " + r + " || '/'))";
}

// The worker's hardware encoders (a JSON array) from the member of its capabilities that its
// accelerator names. The accelerator name is a value compared with member names, never part of
// a JSON path.
std::string ClaimEncoders(Dialect d, std::string_view w) {
  const std::string a(w);
  if (d == Dialect::kPostgres) {
    const std::string e =
        "jsonb_extract_path(" + a + ".capabilities, " + a + ".hw_accel, 'encoders')";
    return "CASE WHEN " + a + ".hw_accel <> '' AND jsonb_typeof(" + e + ") = 'array' THEN " + e +
           " ELSE '[]'::jsonb END";
  }
  return "COALESCE((SELECT json_extract(ae.value, '$.encoders') FROM json_each(" + a +
         ".capabilities) ae WHERE " + a + ".hw_accel <> '' AND ae.key = " + a +
         ".hw_accel AND ae.type = 'object' AND json_type(ae.value, '$.encoders') = 'array'), '[]')";
}

// The worker gate: a worker that may be given work at all. `alias` is the workers row.
std::string ClaimHealthy(Dialect d, std::string_view w) {
  const std::string a(w);
  return a + ".enabled = 1 AND " + a + ".uncleared_error_count < 3 AND " + a +
         ".disk_free_bytes >= " + Param(d, 10, "bigint") + " AND NOT " + a +
         ".version_outdated AND " + a + ".media_error = ''";
}

// The fragments tested per candidate step `c`.
std::string ClaimUnreachableLibrary(std::string_view c) {
  return "EXISTS (SELECT 1 FROM worker_unreachable_libraries ul JOIN libraries lb ON lb.id = "
         "ul.library_id WHERE ul.worker_id = wk.id AND (" +
         ClaimCovers("ul.api_root", std::string(c) + ".src_path") + " OR " +
         ClaimCovers("lb.path", std::string(c) + ".src_path") + "))";
}

std::string ClaimUnreachableOutputRoot(std::string_view c) {
  return "(" + std::string(c) + ".dst_path <> '' AND EXISTS (SELECT 1 FROM " +
         "worker_unreachable_output_roots uo WHERE uo.worker_id = wk.id AND " +
         ClaimCovers("uo.api_root", std::string(c) + ".dst_path") + "))";
}

// True when the step `c` makes derived media of a file (a step of a client's) whose library
// still has probes waiting: a library's probes go ahead of its derived media, so that a worker
// with room for the one but not the other leaves the derived media for later.
std::string ClaimAwaitsProbes(std::string_view c) {
  const std::string a(c);
  return "(" + a + ".source <> 'rules' AND EXISTS (SELECT 1 FROM probing pr JOIN files pf ON " +
         "pf.library_id = pr.library_id WHERE pf.id = " + a + ".file_id))";
}

// True when the step `c` is a check of a rule's run: its verify or its score, which decode the
// result and the source on the processors the worker's software encodes use.
std::string ClaimCheck(std::string_view c) {
  const std::string a(c);
  return "(" + a + ".source = 'rules' AND " + a + ".step_type IN ('verify', 'score'))";
}

// True when the check `c` may start on the worker now. A run's checks take one of the worker's
// software slots between them, so that they never run beside the encodes that fill every slot
// and slow them down: they start in a free software slot (the next encode then waits for them),
// beside a check of their own run that holds one, or at once when no step of the worker runs in
// a software slot (a worker with nothing to encode, or whose encodes are frozen). The slot they
// take is a light one all the same, as the worker counts it.
std::string ClaimCheckFits(std::string_view c) {
  const std::string a(c);
  return "(NOT " + ClaimCheck(a) +
         " OR wk.sw_open OR (SELECT ch.sw_running FROM checking ch) = 0 OR EXISTS (SELECT 1 FROM "
         "tasks ck WHERE ck.source = " +
         a + ".source AND ck.group_id = " + a +
         ".group_id AND ck.group_id <> '' AND ck.worker_id = wk.id AND " + ClaimHeld("ck") +
         " AND " + ClaimCheck("ck") + " AND NOT " + ClaimFrozen("ck") + "))";
}

// True when the step `c` is a probe that takes the worker's probe room instead of a light slot:
// the worker reported a room of its own for probes ($12 at 0 or above).
std::string ClaimInProbeRoom(std::string_view c) {
  return "(" + std::string(c) + ".step_type = 'probe' AND wk.probe_room)";
}

std::string SlowShareBlocks(Dialect d, std::string_view c) {
  const std::string a(c);
  return "(" + Param(d, 11, "boolean") + " AND " + a + ".opens_group AND EXISTS (SELECT 1 FROM " +
         "step_limits sh WHERE sh.path <> '' AND sh.name = ANY(" + a + ".limits)))";
}

// The class of a step in the claim: the walks of libraries first, then probes, then the rest. A
// walk is short and lists a library's files at once; a probe is short and makes a file
// playable; both go ahead of the derived media that follow them.
std::string ClaimClass(std::string_view row) {
  const std::string a(row);
  return "CASE WHEN " + a + ".step_type = 'scan' THEN 0 WHEN " + a +
         ".step_type = 'probe' THEN 1 ELSE 2 END";
}

// 0 for a walk or a probe (of priority 0 and above), which goes ahead of every other step of
// every client; else 1. A walk lists a library's files and a probe makes a new file playable in
// a moment; the derived media of the files probed already come after them, although their client
// does not yield to the rules' walks and probes otherwise: for as long as those filled the workers,
// a library's new files were listed one at a time. A client that does not yield keeps the light
// slots of its reserve for its own steps all the same.
std::string ClaimAhead(std::string_view row, std::string_view class_key) {
  return "CASE WHEN " + std::string(class_key) + " < 2 AND " + std::string(row) +
         ".priority >= 0 THEN 0 ELSE 1 END";
}

// The claim order after the pinning: walks and probes of any client (ClaimAhead), steps of
// clients that do not yield, steps of priority 0 and above, walks and then probes, steps of
// groups that have begun (`begun_key` 0), higher priority, probes of the groups that hold the
// fewest steps and whose scans have done the fewest probes (so that the probes of several
// libraries share the workers), steps that do not open a group, older steps, and the id. `row`
// names the row that holds the step's columns; the other keys are given as expressions.
std::string ClaimOrder(std::string_view row, std::string_view class_key, std::string_view begun_key,
                       std::string_view share_key) {
  const std::string a(row);
  return ClaimAhead(row, class_key) + ", CASE WHEN " + a + ".yields THEN 1 ELSE 0 END, CASE WHEN " +
         a + ".priority >= 0 THEN 0 ELSE 1 END, " + std::string(class_key) + ", " +
         std::string(begun_key) + ", " + a + ".priority DESC, " + std::string(share_key) +
         ", CASE WHEN " + a + ".opens_group THEN 1 ELSE 0 END, " + a + ".created_at, " + a + ".id";
}

// The fragments that the parts of the claim share, each a test or a value of the candidate step
// `c` against the claiming worker `wk`. `batch`: the form that may take several steps in one
// statement (see `ClaimBatchPick`); the other takes the first steps in claim order, as many as
// asked.
struct ClaimFragments {
  bool pg = false;
  // Whether the step's client yields to the others, kept on the step's row.
  std::string yields;
  // Whether the worker can encode the step's video codec in hardware.
  std::string capable;
  // Whether a step that requires hardware may fall back to software: no other worker could take
  // it in hardware now.
  std::string fallback;
  // The slot the step would be given, NULL when none.
  std::string slot;
  // The held steps of a named limit `sl`.
  std::string count_full;
  // What every candidate must pass, besides its state, its dependencies and its pinning.
  std::string claimable;
  // A pending step whose dependencies have all finished.
  std::string waiting;
  // A step of a group that has begun.
  std::string in_begun;
  std::string lock;
  std::string limit;
  // The limit of the arms of which a statement with free slots takes at most one row.
  std::string head_limit;
  // An unpinned step, when the claim is not for pinned steps only.
  std::string unpinned;
  // The held steps of the group of a probe.
  std::string share;
  std::string no_limits;
  // Whether the worker reported its free slots.
  std::string s6;
};

// The slot a candidate would be given, or NULL: an encode step a hardware or software slot, a
// step of a group-opening step only within the room the worker's held groups leave.
std::string ClaimSlot(Dialect d, const ClaimFragments& f) {
  const std::string run_cap = "(CASE WHEN wk.hw_accel = '' THEN 0 WHEN " + f.yields +
                              " THEN wk.hardware_slots - wk.hw_res ELSE wk.hardware_slots END)";
  const std::string room =
      "(NOT " + Param(d, 6, "boolean") + " OR (wk.held_hard + wk.held_soft + wk.held_flex < " +
      run_cap + " + wk.software_slots AND CASE WHEN c.hardware_policy = 'software' OR NOT " +
      f.capable +
      " THEN wk.held_soft < wk.software_slots WHEN c.hardware_policy = 'require' THEN " +
      "wk.held_hard < " + run_cap + " ELSE true END))";
  return "(CASE WHEN c.slot_policy = 'encode' THEN (CASE WHEN c.hardware_policy <> 'software' "
         "AND " +
         f.capable + " AND wk.hw_open AND (NOT " + f.yields +
         " OR wk.hw_shared) THEN 'hardware' WHEN (c.hardware_policy <> 'require' OR " + f.fallback +
         ") AND wk.sw_open THEN 'software' END) WHEN c.slot_policy = 'software' THEN (CASE WHEN "
         "wk.sw_open THEN 'software' END) WHEN c.opens_group AND NOT " +
         room + " THEN NULL WHEN c.slot_policy = 'hardware' THEN (CASE WHEN wk.hw_open AND (NOT " +
         f.yields + " OR wk.hw_shared) THEN 'hardware' END) ELSE (CASE WHEN " +
         ClaimInProbeRoom("c") +
         " THEN (CASE WHEN wk.probe_open THEN '' END) WHEN wk.light_open AND (NOT " + f.yields +
         " OR wk.light_shared) AND " + ClaimCheckFits("c") + " THEN '' END) END)";
}

// The tests every candidate must pass, besides its state, its dependencies and its pinning.
std::string ClaimClaimable(Dialect d, const ClaimFragments& f) {
  const std::string not_full =
      f.pg ? "(cardinality(c.limits) = 0 OR NOT (c.limits && (SELECT names FROM full_limits)))"
           : "NOT EXISTS (SELECT 1 FROM step_limits sl WHERE sl.name = ANY(c.limits) AND "
             "sl.max_running <= " +
                 f.count_full + ")";
  // Whether the worker has a slot of the kind the step could be given at all, read from the
  // worker's row alone: implied by the slot below being set, and tested first, so that a claim
  // whose room is spent rejects each remaining candidate without the subqueries the slot and the
  // other tests run for it. A claim ends with a statement that finds nothing, which would
  // otherwise pay them for every waiting step.
  const std::string may_fit =
      "(CASE WHEN c.slot_policy = 'encode' THEN (wk.hw_open AND (NOT " + f.yields +
      " OR wk.hw_shared)) OR wk.sw_open WHEN c.slot_policy = 'software' THEN wk.sw_open WHEN "
      "c.slot_policy = 'hardware' THEN wk.hw_open AND (NOT " +
      f.yields + " OR wk.hw_shared) WHEN " + ClaimInProbeRoom("c") +
      " THEN wk.probe_open ELSE wk.light_open AND (NOT " + f.yields + " OR wk.light_shared) END)";
  return may_fit +
         " AND (c.required_capability = '' OR jsonb_exists(wk.capabilities, "
         "c.required_capability)) AND "
         "(c.operation = '' OR jsonb_exists(wk.operations, c.operation)) AND (c.hardware_policy <> "
         "'require' OR " +
         f.capable + " OR " + f.fallback +
         ") AND (c.min_memory_bytes = 0 OR wk.mem_total_bytes = 0 OR wk.mem_total_bytes >= "
         "c.min_memory_bytes) AND (c.pause_mode = 'none' OR NOT EXISTS (SELECT 1 FROM clients pc "
         "WHERE pc.name = c.source AND pc.paused)) AND NOT " +
         ClaimUnreachableLibrary("c") + " AND NOT " + ClaimUnreachableOutputRoot("c") + " AND " +
         not_full + " AND NOT " + SlowShareBlocks(d, "c") + " AND NOT " + ClaimAwaitsProbes("c") +
         " AND " + f.slot + " IS NOT NULL";
}

ClaimFragments MakeClaimFragments(Dialect d, bool batch) {
  ClaimFragments f;
  f.pg = d == Dialect::kPostgres;
  f.yields = "c.yields";
  f.capable = "(wk.hw_accel <> '' AND jsonb_exists(wk.enc, c.video_codec))";
  f.fallback = "(c.no_capable_worker = 'fallback' AND NOT EXISTS (SELECT 1 FROM workers ow WHERE " +
               ClaimHealthy(d, "ow") +
               " AND ow.paused = 0 AND ow.hw_accel <> '' AND jsonb_exists(" +
               ClaimEncoders(d, "ow") +
               ", c.video_codec) AND ow.hardware_slots > (SELECT count(*) FROM tasks oh WHERE "
               "oh.worker_id = ow.id AND " +
               ClaimLive("oh") + " AND " + ClaimHeld("oh") + " AND oh.slot = 'hardware' AND NOT " +
               ClaimFrozen("oh") + ")))";
  f.slot = ClaimSlot(d, f);
  // SQLite, without statistics, would rather read every held step than the held steps with
  // limits, and it counts them for each candidate under a limit.
  const std::string limited_from = f.pg ? "tasks r" : "tasks r INDEXED BY idx_tasks_limited";
  f.count_full = "(SELECT count(*) FROM " + limited_from + " WHERE " + ClaimHeld("r") + " AND " +
                 (f.pg ? "cardinality(r.limits) > 0" : "r.limits <> '{}'") +
                 " AND sl.name = ANY(r.limits))";
  f.claimable = ClaimClaimable(d, f);
  f.waiting = "c.state = 'pending' AND " + (f.pg ? std::string("cardinality(c.depends_on) = 0")
                                                 : std::string("c.depends_on = '{}'"));
  // The begun groups are read once per statement and each candidate looked up among them by its
  // client and group, which the claim's order index holds beside its keys. A waiting step's
  // group is marked exactly when it has begun.
  f.in_begun =
      "(c.group_id <> '' AND (c.source, c.group_id) IN (SELECT bg.source, bg.group_id FROM begun "
      "bg))";
  f.lock = f.pg ? " FOR UPDATE OF c SKIP LOCKED" : "";
  f.limit = " LIMIT " + Param(d, 2, "integer");
  // The arms of which a statement with free slots takes at most one row, their first: that row
  // changes what the rows after it are weighed by (see `ClaimBatchPick`).
  f.head_limit = batch ? " LIMIT CASE WHEN " + Param(d, 6, "boolean") + " THEN 1 ELSE " +
                             Param(d, 2, "integer") + " END"
                       : f.limit;
  f.unpinned = "NOT " + Param(d, 5, "boolean") + " AND c.pinned_worker_id IS NULL";
  // A probe's group share: the steps its group holds and, for a scan's probes, those the scan
  // has done, so that a worker that takes one probe at a time (its groups then hold none between
  // claims) still gives the next one to the scan that has done fewest, not the oldest scan's.
  f.share =
      "CASE WHEN c.step_type = 'probe' AND c.group_id <> '' THEN COALESCE((SELECT gh.n FROM "
      "group_held gh WHERE gh.source = c.source AND gh.group_id = c.group_id), 0) + CASE WHEN "
      "c.group_id LIKE 'scan:%' THEN COALESCE((SELECT sd.probe_done FROM scans sd WHERE sd.id = "
      "substr(c.group_id, 6)), 0) ELSE 0 END ELSE 0 END";
  f.no_limits = f.pg ? "cardinality(c.limits) = 0" : "c.limits = '{}'";
  f.s6 = Param(d, 6, "boolean");
  return f;
}

// The statement's opening: the claiming worker, the slots its held steps take, the room its
// held groups leave, and what the candidates are weighed by once per statement.
std::string ClaimWorkerCtes(Dialect d, const ClaimFragments& f) {
  const std::string hold_class =
      "(CASE WHEN h.state <> 'pending' AND h.slot IN ('hardware', 'software') THEN h.slot WHEN "
      "h.hardware_policy = 'software' THEN 'software' WHEN w0.hw_accel = '' OR NOT "
      "jsonb_exists(w0.enc, h.video_codec) THEN 'software' WHEN h.hardware_policy = 'require' "
      "THEN 'hardware' ELSE 'flex' END)";
  const std::string encoders_paused =
      "(EXISTS (SELECT 1 FROM clients ec WHERE ec.encodes) AND NOT EXISTS (SELECT 1 FROM clients "
      "ec WHERE ec.encodes AND NOT ec.paused))";
  const std::string materialized = "MATERIALIZED ";

  std::string s = "WITH RECURSIVE ";
  if (f.pg) {
    s += "full_limits AS MATERIALIZED (SELECT COALESCE(array_agg(sl.name), '{}'::text[]) AS names "
         "FROM step_limits sl WHERE sl.max_running <= " +
         f.count_full + "), ";
  }
  s += "w0 AS " + materialized +
       "(SELECT w.id, w.hw_accel, w.capabilities, w.operations, w.software_slots, "
       "w.hardware_slots, w.mem_total_bytes, " +
       ClaimEncoders(d, "w") + " AS enc, w.concurrency + CASE WHEN " + encoders_paused +
       " THEN w.software_slots ELSE 0 END AS light_cap, LEAST(w.kavrin_reserve, "
       "GREATEST(w.hardware_slots - 1, 0)) AS hw_res, LEAST(w.kavrin_reserve, "
       "GREATEST(w.concurrency - 1, 0)) AS light_res FROM workers w WHERE w.id = " +
       Param(d, 1, "text") + " AND " + ClaimHealthy(d, "w") + " AND (w.paused = 0 OR " +
       Param(d, 5, "boolean") + ")), ";
  // The runs whose checks the worker holds, which take a software slot between them, and its
  // steps that run in software slots; frozen steps run nothing.
  s += "checking AS " + materialized + "(SELECT COUNT(DISTINCT CASE WHEN " + ClaimCheck("ck") +
       " THEN ck.group_id END) AS runs, COALESCE(SUM(CASE WHEN ck.slot = 'software' THEN 1 ELSE 0 "
       "END), 0) AS sw_running FROM tasks ck WHERE ck.worker_id = " +
       Param(d, 1, "text") + " AND " + ClaimLive("ck") + " AND " + ClaimHeld("ck") + " AND NOT " +
       ClaimFrozen("ck") + "), ";
  // The software slots taken: the runs whose checks the worker holds take one each.
  const std::string sw_used = "used.sw + (SELECT ch.runs FROM checking ch)";
  // The slots the worker's held steps take, found through the indexes of their worker and their
  // pinning; the union keeps each step once.
  s += "used AS (SELECT COALESCE(SUM(CASE WHEN u.slot = 'software' THEN 1 ELSE 0 END), 0) AS sw, "
       "COALESCE(SUM(CASE WHEN u.slot = 'hardware' AND NOT " +
       ClaimFrozen("u") +
       " THEN 1 ELSE 0 END), 0) AS hw, COALESCE(SUM(CASE WHEN u.slot = '' AND NOT " +
       ClaimFrozen("u") +
       " THEN 1 ELSE 0 END), 0) AS light, COALESCE(SUM(CASE WHEN u.slot = '' AND NOT u.yields AND "
       "NOT " +
       ClaimFrozen("u") +
       " THEN 1 ELSE 0 END), 0) AS own_light, COALESCE(SUM(CASE WHEN u.slot = '' AND u.step_type = "
       "'probe' AND NOT " +
       ClaimFrozen("u") +
       " THEN 1 ELSE 0 END), 0) AS probes FROM (SELECT u.id, u.slot, u.pause_mode, u.source, "
       "u.yields, u.step_type FROM tasks u WHERE u.worker_id = " +
       Param(d, 1, "text") + " AND " + ClaimLive("u") + " AND " + ClaimHeld("u") +
       " UNION SELECT u.id, u.slot, u.pause_mode, u.source, u.yields, u.step_type FROM tasks u "
       "WHERE u.pinned_worker_id = " +
       Param(d, 1, "text") + " AND " + ClaimHeld("u") + ") u), ";
  // The encode steps of groups the worker holds or is pinned to, found through the indexes of
  // their worker, their pinning and their group; the union keeps each step once.
  const std::string hold_cols = "h.id, h.state, h.slot, h.hardware_policy, h.video_codec";
  const std::string hold_where =
      "h.slot_policy = 'encode' AND h.group_id <> '' AND h.state IN ('pending', 'assigned', "
      "'running')";
  s += "hs AS (SELECT " + hold_cols +
       " FROM tasks h WHERE h.pinned_worker_id = " + Param(d, 1, "text") + " AND " + hold_where +
       " UNION SELECT " + hold_cols + " FROM tasks h WHERE h.worker_id = " + Param(d, 1, "text") +
       " AND " + hold_where + " UNION SELECT " + hold_cols +
       " FROM tasks og JOIN tasks h ON h.source = og.source AND h.group_id = og.group_id WHERE "
       "og.opens_group AND og.worker_id = " +
       Param(d, 1, "text") + " AND " + ClaimLive("og") + " AND " + ClaimHeld("og") + " AND " +
       hold_where + "), ";
  s += "held AS (SELECT COALESCE(SUM(CASE WHEN " + hold_class +
       " = 'hardware' THEN 1 ELSE 0 END), 0) AS hard, COALESCE(SUM(CASE WHEN " + hold_class +
       " = 'software' THEN 1 ELSE 0 END), 0) AS soft, COALESCE(SUM(CASE WHEN " + hold_class +
       " = 'flex' THEN 1 ELSE 0 END), 0) AS flex FROM hs h CROSS JOIN w0), ";
  // The light slots that steps of yielding clients leave free: the reserve less the light slots
  // the other clients' steps hold already. Counted whole, a reserve that the others fill already
  // left the yielding steps (a library's new probes) only the slots beyond it, and none at all
  // whenever the worker came back with one slot free, so that derived media took every slot.
  const std::string light_res = "GREATEST(w0.light_res - used.own_light, 0)";
  const std::string& s6 = f.s6;
  // A worker that keeps a room for probes ($12 at 0 or above) holds its probes there: they take
  // none of its light slots, which are left to the other light steps.
  const std::string probe_room = "(" + s6 + " AND " + Param(d, 12, "integer") + " >= 0)";
  const std::string light_used =
      "(used.light - CASE WHEN " + probe_room + " THEN used.probes ELSE 0 END)";
  s += "wk AS " + materialized +
       "(SELECT w0.id, w0.hw_accel, w0.capabilities, w0.operations, w0.software_slots, "
       "w0.hardware_slots, w0.mem_total_bytes, w0.enc, w0.hw_res, held.hard AS held_hard, "
       "held.soft AS held_soft, held.flex AS held_flex, (NOT " +
       s6 + " OR (w0.software_slots > " + sw_used + " AND " + Param(d, 7, "integer") +
       " > 0)) AS sw_open, (NOT " + s6 + " OR (w0.hardware_slots > used.hw AND " +
       Param(d, 8, "integer") + " > 0)) AS hw_open, (NOT " + s6 + " OR (w0.light_cap > " +
       light_used + " AND " + Param(d, 9, "integer") + " > 0)) AS light_open, (NOT " + s6 +
       " OR (w0.hardware_slots - used.hw > w0.hw_res AND " + Param(d, 8, "integer") +
       " > w0.hw_res)) AS hw_shared, (NOT " + s6 + " OR (w0.light_cap - " + light_used + " > " +
       light_res + " AND " + Param(d, 9, "integer") + " > " + light_res +
       ")) AS light_shared, w0.light_cap - " + light_used + " AS light_left, " + light_res +
       " AS light_res, " + probe_room + " AS probe_room, (NOT " + s6 + " OR " +
       Param(d, 12, "integer") + " > 0) AS probe_open FROM w0 CROSS JOIN used CROSS JOIN held), ";
  // The groups that have begun and still hold a waiting step, once per statement: the database
  // keeps a mark of each, so that groups whose steps have all finished cost nothing here.
  s += "begun AS " + materialized + "(SELECT g.source, g.group_id FROM begun_groups g), ";
  // The slot policies the worker has room for, for steps of clients that yield and of those that
  // do not: a group's steps are read per policy, and those of a policy without room are not read
  // at all.
  s += "policies AS " + materialized +
       "(SELECT p.column1 AS policy, y.column1 AS yielding FROM (VALUES ('light'), ('encode'), "
       "('software'), ('hardware')) p CROSS JOIN (VALUES (false), (true)) y CROSS JOIN wk WHERE "
       "CASE p.column1 WHEN 'light' THEN (wk.light_open AND (NOT y.column1 OR wk.light_shared)) "
       "OR (wk.probe_room AND wk.probe_open) WHEN 'software' THEN wk.sw_open WHEN 'hardware' THEN "
       "wk.hw_open AND (NOT y.column1 OR "
       "wk.hw_shared) ELSE (wk.hw_open AND (NOT y.column1 OR wk.hw_shared)) OR wk.sw_open END), ";
  // The scans whose steps wait, one index entry each: a loose scan of the index of the waiting
  // steps of scans, from each scan to the next.
  const std::string scan_step =
      "t.state = 'pending' AND " +
      std::string(f.pg ? "cardinality(t.depends_on) = 0" : "t.depends_on = '{}'") +
      " AND t.pinned_worker_id IS NULL AND t.source = 'rules' AND t.step_type <> 'scan' AND "
      "substr(t.group_id, 1, 5) = 'scan:'";
  const std::string scan_from = f.pg ? "tasks t" : "tasks t INDEXED BY idx_tasks_claim_scans";
  s += "scan_groups(g) AS (SELECT (SELECT t.group_id FROM " + scan_from + " WHERE " + scan_step +
       " ORDER BY t.group_id LIMIT 1) UNION ALL SELECT (SELECT t.group_id FROM " + scan_from +
       " WHERE " + scan_step +
       " AND t.group_id > sn.g ORDER BY t.group_id LIMIT 1) FROM scan_groups sn WHERE sn.g IS "
       "NOT NULL), ";
  // The held steps of each group, once per statement: the probes of the groups holding fewest go
  // first.
  s += "group_held AS " + materialized +
       "(SELECT gh.source, gh.group_id, count(*) AS n FROM tasks gh WHERE gh.group_id <> '' AND " +
       ClaimHeld("gh") + " GROUP BY gh.source, gh.group_id), ";
  // The libraries whose scans still have probes waiting, once per statement: a scan's probes
  // form its group, found through the index of their group and state (SQLite, without
  // statistics, would rather read every pending step).
  s += "probing AS " + materialized +
       "(SELECT ps.library_id FROM scans ps WHERE ps.probe_done < ps.probe_total AND "
       "ps.library_id IS NOT NULL AND EXISTS (SELECT 1 FROM " +
       (f.pg ? "tasks pt" : "tasks pt INDEXED BY idx_tasks_group_state") +
       " WHERE pt.source = 'rules' AND pt.group_id = 'scan:' || ps.id AND pt.group_id <> '' AND "
       "pt.state = 'pending' AND pt.step_type = 'probe')), ";
  return s;
}

// The candidates, `cand`, in four disjoint arms, each its own best rows in claim order: steps
// pinned to the worker (few, sorted whole); walks of libraries; unpinned steps of groups that
// have begun, best first per group; and the other unpinned steps, read in the order of an index
// that matches their keys, so that the scan stops at the first rows the worker can take.
std::string ClaimCandidates(Dialect d, const ClaimFragments& f) {
  const bool pg = f.pg;
  // `arm` tells the arm a row came from (0 pinned, 1 walks, 2 begun groups, 3 the others), and
  // the row carries what a claim of several steps in one statement reads of it.
  auto columns = [&](std::string_view arm, std::string_view pin_key, std::string_view begun_key,
                     std::string_view from = "tasks c CROSS JOIN wk") {
    return "SELECT c.id, " + f.slot + " AS slot, " + std::string(pin_key) + " AS pin_key, " +
           f.yields + " AS yields, c.priority, " + ClaimClass("c") + " AS claim_class, " +
           std::string(begun_key) + " AS begun_key, " + f.share +
           " AS group_share, c.opens_group, c.created_at, " + std::string(arm) +
           " AS arm, c.source AS src, c.group_id AS grp, CASE WHEN c.opens_group OR NOT " +
           f.no_limits + " OR " + ClaimCheck("c") + " THEN 1 ELSE 0 END AS changes_room, " +
           ClaimInProbeRoom("c") + " AS in_probe_room FROM " + std::string(from) + " ";
  };
  // SQLite, without statistics, would rather read every pending step than the few pinned ones.
  const std::string pinned_from =
      pg ? "tasks c CROSS JOIN wk" : "tasks c INDEXED BY idx_tasks_pinned_worker CROSS JOIN wk";
  // Of the steps of begun groups, a run's checks come first: the software slot that frees as an
  // encode ends goes to the checks of the runs whose encodes have ended, not to the next encode.
  const std::string pinned_arm =
      columns("0", "0",
              "CASE WHEN " + ClaimCheck("c") + " THEN 0 WHEN " + f.in_begun + " THEN 1 ELSE 2 END",
              pinned_from) +
      "WHERE c.pinned_worker_id = " + Param(d, 1, "text") + " AND " + f.waiting + " AND " +
      f.claimable + " ORDER BY " + ClaimOrder("c", ClaimClass("c"), "begun_key", "group_share") +
      f.head_limit + f.lock;
  // The keys the arms read in the order of an index. Every one of them is NOT NULL, so the
  // order is the same whichever way NULLs would sort; on SQLite the keys name the NULLs order its
  // indexes keep, as otherwise the translation would name PostgreSQL's, which no SQLite index
  // holds, and the scan would sort every candidate of the arm before the first could be taken.
  const std::string asc = pg ? "" : " NULLS FIRST";
  const std::string desc = pg ? " DESC" : " DESC NULLS LAST";
  const std::string group_keys =
      "c.priority" + desc + ", c.opens_group" + asc + ", c.created_at" + asc + ", c.id" + asc;
  const std::string group_order = group_keys + f.limit + f.lock;
  // A group's steps of one slot policy, of the policies the worker has room for (`sp`).
  const std::string in_group =
      "c.source = bg.source AND c.group_id = bg.group_id AND c.slot_policy = sp.policy AND "
      "c.group_id <> '' AND " +
      f.unpinned + " AND " + f.waiting + " AND " + f.claimable;
  const std::string group_from = pg ? "tasks c" : "tasks c INDEXED BY idx_tasks_claim_group";
  // The policies with room for the steps of a group's client, which yields or not as a whole.
  auto policies_of = [](std::string_view source) {
    return "JOIN policies sp ON sp.yielding = COALESCE((SELECT cl.yields FROM clients cl WHERE "
           "cl.name = " +
           std::string(source) + "), false)";
  };
  std::string per_policy;
  if (pg) {
    per_policy = "SELECT x.* FROM begun bg " + policies_of("bg.source") + " CROSS JOIN LATERAL (" +
                 columns("2", "1", "0") + "WHERE " + in_group + " ORDER BY " + group_order + ") x";
  } else {
    // Without lateral joins: the best steps of each group and policy, chosen by a subquery whose
    // own `c` hides the outer one, are then read by their ids.
    per_policy =
        columns("2", "1", "0",
                "wk CROSS JOIN begun bg " + policies_of("bg.source") + " CROSS JOIN tasks c") +
        "WHERE c.id IN (SELECT c.id FROM " + group_from + " WHERE " + in_group + " ORDER BY " +
        group_order + ")";
  }
  // Of each group's best steps per policy, the group's best, as many as asked.
  const std::string arm_columns =
      "id, slot, pin_key, yields, priority, claim_class, begun_key, group_share, opens_group, "
      "created_at, arm, src, grp, changes_room, in_probe_room";
  const std::string begun_arm =
      "SELECT " + arm_columns +
      " FROM (SELECT b.*, row_number() OVER (PARTITION BY b.src, b.grp "
      "ORDER BY b.priority" +
      desc + ", b.opens_group" + asc + ", b.created_at" + asc + ", b.id" + asc +
      ") AS grank FROM begun_steps b) bq WHERE bq.grank <= " + Param(d, 2, "integer");
  // Walks come in an arm of their own, read in the order of their own small index, so that a
  // library's walk never waits behind older derived-media steps; the other arm leaves them out.
  const std::string walk_from =
      pg ? "tasks c CROSS JOIN wk" : "tasks c INDEXED BY idx_tasks_claim_walk CROSS JOIN wk";
  const std::string walk_arm =
      columns("1", "1", "1", walk_from) + "WHERE c.step_type = 'scan' AND " + f.unpinned + " AND " +
      f.waiting + " AND NOT " + f.in_begun + " AND " + f.claimable + " ORDER BY c.created_at" +
      asc + ", c.id" + asc + f.head_limit + f.lock;
  // The other steps in two queues of their own index each: the rules' steps, and every other
  // client's per library, of the libraries whose probes do not wait and of no library, so that
  // neither reads the derived media held for a library's probes; the best rows of both, in the
  // order of the indexes, are the arm's.
  const std::string other_where = " AND c.step_type <> 'scan' AND " + f.unpinned + " AND " +
                                  f.waiting + " AND NOT " + f.in_begun + " AND " + f.claimable +
                                  " ORDER BY " + f.yields + asc + ", " + group_keys + f.head_limit;
  const std::string rules_from =
      pg ? "tasks c CROSS JOIN wk" : "tasks c INDEXED BY idx_tasks_claim_rules CROSS JOIN wk";
  const std::string rules_part =
      columns("3", "1", "1", rules_from) +
      "WHERE c.source = 'rules' AND substr(c.group_id, 1, 5) <> 'scan:'" + other_where + f.lock;
  // The steps of the scans that have not begun, each scan's best per policy in its group's index.
  const std::string in_scan =
      "c.source = 'rules' AND c.group_id = sg.g AND c.slot_policy = sp.policy AND c.group_id <> "
      "'' AND c.step_type <> 'scan' AND " +
      f.unpinned + " AND " + f.waiting + " AND " + f.claimable + " ORDER BY " + group_keys +
      f.head_limit;
  const std::string scan_not_begun =
      "sg.g IS NOT NULL AND NOT EXISTS (SELECT 1 FROM begun sb WHERE sb.source = 'rules' AND "
      "sb.group_id = sg.g)";
  std::string scan_part;
  if (pg) {
    scan_part = "SELECT x.* FROM scan_groups sg " + policies_of("'rules'") +
                " CROSS JOIN LATERAL (" + columns("3", "1", "1") + "WHERE " + in_scan + f.lock +
                ") x WHERE " + scan_not_begun;
  } else {
    scan_part =
        columns("3", "1", "1",
                "wk CROSS JOIN scan_groups sg " + policies_of("'rules'") + " CROSS JOIN tasks c") +
        "WHERE " + scan_not_begun + " AND c.id IN (SELECT c.id FROM " + group_from + " WHERE " +
        in_scan + ")";
  }
  const std::string libraries =
      "(SELECT ol.id AS lib FROM libraries ol WHERE NOT EXISTS (SELECT 1 FROM probing op WHERE "
      "op.library_id = ol.id) UNION ALL SELECT " +
      std::string(pg ? "''::text" : "''") + " AS lib) lq";
  const std::string in_library = "c.library_id = lq.lib AND c.source <> 'rules'";
  std::string library_part;
  if (pg) {
    library_part = "SELECT x.* FROM " + libraries + " CROSS JOIN LATERAL (" +
                   columns("3", "1", "1") + "WHERE " + in_library + other_where + f.lock + ") x";
  } else {
    library_part = columns("3", "1", "1", "wk CROSS JOIN " + libraries + " CROSS JOIN tasks c") +
                   "WHERE c.id IN (SELECT c.id FROM tasks c INDEXED BY idx_tasks_claim_library "
                   "WHERE " +
                   in_library + other_where + ")";
  }
  const std::string other_arm =
      "SELECT * FROM (SELECT * FROM (" + rules_part +
      ") ar UNION ALL SELECT * FROM scan_steps asg UNION ALL SELECT * FROM (" + library_part +
      ") al) oa ORDER BY " + ClaimAhead("oa", "oa.claim_class") + ", oa.yields" + asc +
      ", oa.priority" + desc + ", oa.opens_group" + asc + ", oa.created_at" + asc + ", oa.id" +
      asc + f.head_limit;
  // The begun groups' steps per policy and the steps of scans not begun, in statements of their own
  // (SQLite's parser bounds how deeply one statement nests).
  return "begun_steps AS (" + per_policy + "), scan_steps AS (" + scan_part +
         "), cand AS (SELECT * FROM (" + pinned_arm + ") ap UNION ALL SELECT * FROM (" + walk_arm +
         ") aw UNION ALL SELECT * FROM (" + begun_arm + ") ab UNION ALL SELECT * FROM (" +
         other_arm + ") ao), ";
}

// The update of the picked steps, which hands back each step and its place `pick_pos`. The
// written values stand in parentheses: the columns' names recur with other types in the tables
// the statement reads, and the values are plain texts.
std::string ClaimUpdate(Dialect d, std::string_view pick_pos) {
  return "UPDATE tasks SET state = 'assigned', worker_id = (" + Param(d, 1, "text") +
         "), lease_until = (" + Param(d, 3, "text") + "), updated_at = (" + Param(d, 4, "text") +
         "), started_at = COALESCE(started_at, " + Param(d, 4, "text") +
         "), slot = pick.pick_slot FROM pick WHERE tasks.id = pick.pick_id RETURNING " +
         std::string(internal::kTaskColumns) + ", " + std::string(pick_pos) + " AS pick_pos";
}

// The first steps in claim order, as many as asked. The rows come back in no particular order
// and carry no place.
std::string ClaimSingle(Dialect d, const ClaimFragments& f) {
  return "pick AS (SELECT k.id AS pick_id, k.slot AS pick_slot FROM cand k ORDER BY k.pin_key, " +
         ClaimOrder("k", "k.claim_class", "k.begun_key", "k.group_share") + f.limit + ") " +
         ClaimUpdate(d, "0");
}

// A claim with free slots may take several steps in one statement, but only the steps that
// claiming them one statement at a time would give in the same order; the rest of its room goes
// to the next statement, which sees what this one took. Each arm (each begun group) is a queue
// read in its own order, and a statement of one step takes the best of the queues' heads, so:
// - a row is taken only when every row of its queue before it is taken (`qrank`, its place in
//   its queue, equals the rows of its queue taken before it);
// - a probe of a begun group counts the steps of its group taken before it as held, as the next
//   statement would (the share);
// - every row before the last is a light step of a begun group that opens no group and has no
//   limit, so that taking it changes nothing the later rows are weighed by but the light room
//   and the share; and each light row fits the light room left after the rows before it;
// - when the first row in that order is not at the head of its queue, the statement takes only
//   the best of the heads (`lead`), as a statement of one step does.
// Without free slots, or with one step asked, the order and the steps are the first ones, as
// always.
std::string ClaimBatch(Dialect d, const ClaimFragments& f) {
  const std::string& s6 = f.s6;
  std::string s =
      "queued AS (SELECT k.*, row_number() OVER (PARTITION BY k.arm, CASE WHEN k.arm = 2 THEN "
      "k.src ELSE '' END, CASE WHEN k.arm = 2 THEN k.grp ELSE '' END ORDER BY CASE WHEN k.arm = 3 "
      "THEN " +
      ClaimAhead("k", "k.claim_class") +
      " ELSE 0 END, CASE WHEN k.arm = 3 "
      "AND k.yields THEN 1 ELSE 0 END, CASE WHEN k.arm >= 2 THEN k.priority ELSE 0 END DESC, CASE "
      "WHEN k.arm >= 2 AND k.opens_group THEN 1 ELSE 0 END, k.created_at, k.id) - 1 AS qrank "
      "FROM cand k), ";
  s += "shared AS (SELECT q.*, q.group_share + CASE WHEN " + s6 +
       " AND q.arm = 2 AND q.claim_class = 1 THEN q.qrank ELSE 0 END AS eff_share FROM queued q), ";
  const std::string order =
      "k.pin_key, " + ClaimOrder("k", "k.claim_class", "k.begun_key", "k.eff_share");
  s += "placed AS (SELECT k.*, row_number() OVER (ORDER BY " + order +
       ") - 1 AS pos, row_number() OVER (PARTITION BY k.arm, CASE WHEN k.arm = 2 THEN k.src ELSE "
       "'' END, CASE WHEN k.arm = 2 THEN k.grp ELSE '' END ORDER BY " +
       order + ") - 1 AS gpos FROM shared k), ";
  // The pinned arm is read in the claim's own order: its place in its queue is its place among
  // the pinned rows.
  s += "headed AS (SELECT k.*, CASE WHEN k.arm = 0 THEN k.gpos ELSE k.qrank END AS place FROM "
       "placed k), ";
  // A probe of the probe room fits the room left after the rows before it; the rows before a
  // light one are counted against the light room whatever room they took, which only ever
  // leaves a row to the next statement.
  s += "weighed AS (SELECT k.*, CASE WHEN k.gpos = k.place AND (k.slot <> '' OR (k.in_probe_room "
       "AND k.pos < " +
       Param(d, 12, "integer") + ") OR (NOT k.in_probe_room AND k.pos < LEAST(wk.light_left, " +
       Param(d, 9, "integer") +
       ") AND (NOT k.yields OR k.pos < LEAST(wk.light_left - wk.light_res, " +
       Param(d, 9, "integer") +
       " - wk.light_res)))) THEN 0 ELSE 1 END AS misfit, CASE WHEN k.arm = 2 AND k.slot = '' AND "
       "k.changes_room = 0 THEN 0 ELSE 1 END AS changer FROM headed k CROSS JOIN wk), ";
  s += "taken AS (SELECT k.*, SUM(k.misfit) OVER (ORDER BY " + order +
       " ROWS UNBOUNDED PRECEDING) AS misfits, COALESCE(SUM(k.changer) OVER (ORDER BY " + order +
       " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS changers, CASE WHEN k.place = 0 "
       "AND "
       "k.pos = MIN(CASE WHEN k.place = 0 THEN k.pos END) OVER () THEN 1 ELSE 0 END AS lead FROM "
       "weighed k), ";
  s += "pick AS MATERIALIZED (SELECT k.id AS pick_id, k.slot AS pick_slot, k.pos AS pick_pos FROM "
       "taken k WHERE NOT " +
       s6 + " OR (k.misfits = 0 AND k.changers = 0) OR k.lead = 1 ORDER BY " + order + f.limit +
       ") ";
  return s + ClaimUpdate(d, "(SELECT pp.pick_pos FROM pick pp WHERE pp.pick_id = tasks.id)");
}

std::string BuildClaim(Dialect d, bool batch) {
  const ClaimFragments f = MakeClaimFragments(d, batch);
  return ClaimWorkerCtes(d, f) + ClaimCandidates(d, f) +
         (batch ? ClaimBatch(d, f) : ClaimSingle(d, f));
}

// The named limits that hold more steps than they allow. A step under a limit names it, so only
// the held steps with limits are counted, through their own index (SQLite, without statistics,
// would rather read every held step).
std::string BuildOverfullLimits(Dialect d) {
  const bool pg = d == Dialect::kPostgres;
  return std::string(
             "SELECT count(*) FROM step_limits sl WHERE sl.name = ANY($1::text[]) AND "
             "sl.max_running < (SELECT count(*) FROM ") +
         (pg ? "tasks r" : "tasks r INDEXED BY idx_tasks_limited") +
         " WHERE r.state IN ('assigned', 'running') AND " +
         (pg ? "cardinality(r.limits) > 0" : "r.limits <> '{}'") + " AND sl.name = ANY(r.limits))";
}

}  // namespace

const std::string& OverfullLimitsStatement() {
  static const std::string kText = BuildOverfullLimits(Dialect::kPostgres);
  return kText;
}

const std::string& OverfullLimitsStatementSQLite() {
  static const std::string kText = BuildOverfullLimits(Dialect::kSqlite);
  return kText;
}

const std::string& ClaimStatement() {
  static const std::string kText = BuildClaim(Dialect::kPostgres, false);
  return kText;
}

const std::string& ClaimStatementSQLite() {
  static const std::string kText = BuildClaim(Dialect::kSqlite, false);
  return kText;
}

const std::string& BatchClaimStatement() {
  static const std::string kText = BuildClaim(Dialect::kPostgres, true);
  return kText;
}

const std::string& BatchClaimStatementSQLite() {
  static const std::string kText = BuildClaim(Dialect::kSqlite, true);
  return kText;
}

namespace internal {

namespace {

struct Attempt {
  std::vector<Task> steps;
  bool overfull = false;
};

// The distinct limit names of the steps, sorted.
std::vector<std::string> ClaimedLimits(const std::vector<Task>& steps) {
  std::set<std::string> names;
  for (const Task& t : steps) names.insert(t.limits.begin(), t.limits.end());
  return {names.begin(), names.end()};
}

// Locks the named limits in name order and tells whether any now holds more steps than allowed.
base::Result<bool> StepLimitsOverfull(const base::Context& ctx, kdb::Tx& tx,
                                      const std::vector<std::string>& names) {
  auto rows = tx.Query(ctx, kLockStepLimits, {names});
  if (!rows) return base::Wrap(rows.error(), "lock step limits");
  while ((*rows)->Next()) {
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, "lock step limits");
  (*rows)->Close();
  int64_t over = 0;
  auto st = tx.QueryRow(ctx, OverfullLimitsStatement(), {names})->Scan({&over});
  if (!st) return base::Wrap(st.error(), "count step limits");
  return over > 0;
}

base::Result<Attempt> ClaimOnce(const base::Context& ctx, kdb::Pool& pool, int64_t limit,
                                std::string_view worker_id, bool pinned_only,
                                const std::optional<FreeSlots>& free, int64_t min_disk_free,
                                bool one_at_a_time) {
  auto begun = pool.Begin(ctx);
  if (!begun) return base::Wrap(begun.error(), "begin tx");
  // Destroying an open transaction rolls it back, on every way out that did not commit.
  std::unique_ptr<kdb::Tx> tx = std::move(*begun);
  if (auto r = tx->Exec(ctx, kClaimNoJit, {}); !r) {
    return base::Wrap(r.error(), "plan claim without jit");
  }
  if (auto r = tx->Exec(ctx, kClaimStatementTimeout, {}); !r) {
    return base::Wrap(r.error(), "bound claim statements");
  }
  if (auto r = tx->Exec(ctx, kClaimGenericPlan, {}); !r) {
    return base::Wrap(r.error(), "plan claim once");
  }
  const base::Time now = base::Now();
  const std::string lease_end = FormatTime(now + kLeaseDuration);
  const std::string now_text = FormatTime(now);
  // A worker that reports its free slots fills them in this one transaction, each statement
  // within the room the steps before it left: one statement takes the steps that statements of
  // one step each would take in turn, as far as it can tell them without seeing its own changes,
  // and the next statement goes on from there.
  std::optional<FreeSlots> room = free;
  const int64_t wanted = free ? std::min(limit, FreeRoom(*free)) : limit;
  auto slow = WorkerShareSlow(ctx, *tx, worker_id);
  if (!slow) return std::unexpected(slow.error());
  const int64_t batch = one_at_a_time ? 1 : wanted;

  Attempt out;
  while (static_cast<int64_t>(out.steps.size()) < wanted) {
    const int64_t size = std::min(batch, wanted - static_cast<int64_t>(out.steps.size()));
    kdb::Args args = {std::string(worker_id),
                      size,
                      lease_end,
                      now_text,
                      pinned_only,
                      room.has_value(),
                      room ? room->software : int64_t{0},
                      room ? room->hardware : int64_t{0},
                      room ? room->light : int64_t{0},
                      min_disk_free,
                      *slow,
                      room ? room->probe : int64_t{-1}};
    // A statement of one step, or without free slots, needs none of the batch's weighing.
    const std::string& statement = room && size > 1 ? BatchClaimStatement() : ClaimStatement();
    auto rows = tx->Query(ctx, statement, args);
    if (!rows) return base::Wrap(rows.error(), "claim tasks");
    // The statement hands its rows back in no particular order: they are put in the order it
    // took them.
    std::vector<std::pair<int64_t, Task>> taken;
    while ((*rows)->Next()) {
      int64_t pos = 0;
      auto t = ReadTask(**rows, pos);
      if (!t) return std::unexpected(t.error());
      taken.emplace_back(pos, std::move(*t));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "scan claimed tasks");
    (*rows)->Close();
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto got = static_cast<int64_t>(taken.size());
    for (auto& [pos, t] : taken) {
      if (room) TakeRoom(*room, t);
      out.steps.push_back(std::move(t));
    }
    // Without free slots the one statement took what there is; with them, a statement that took
    // fewer than asked may have stopped where it could no longer tell the next step.
    if (got == 0 || (!room && got < size) || (room && FreeRoom(*room) == 0)) break;
  }

  if (auto names = ClaimedLimits(out.steps); !names.empty()) {
    auto over = StepLimitsOverfull(ctx, *tx, names);
    if (!over) return std::unexpected(over.error());
    if (*over) {
      (void)tx->Rollback(ctx);
      return Attempt{{}, true};
    }
  }
  if (auto st = tx->Commit(ctx); !st) return base::Wrap(st.error(), "commit claim");
  return out;
}

}  // namespace

base::Result<std::vector<Task>> Claim(const base::Context& ctx, kdb::Pool& pool, int64_t limit,
                                      std::string_view worker_id, bool pinned_only,
                                      const std::optional<FreeSlots>& free, int64_t min_disk_free) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kClaimTimeout);
  base::Result<std::vector<Task>> out = std::vector<Task>{};
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto r =
        ClaimOnce(bounded, pool, limit, worker_id, pinned_only, free, min_disk_free, attempt > 0);
    if (!r) {
      out = std::unexpected(r.error());
      break;
    }
    if (!r->overfull) {
      out = std::move(r->steps);
      break;
    }
  }
  cancel();
  return out;
}

}  // namespace internal

}  // namespace salverin::api::store

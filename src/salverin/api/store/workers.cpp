// The worker repository.
#include "salverin/api/store/workers.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/wsemver/wsemver.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;
using internal::RowsOf;
using OJson = nlohmann::ordered_json;

// The order must match WorkerRaw::Dests entry by entry, since values are scanned by position. Note
// that disk_free_bytes comes before disk_total_bytes and that mem_total_bytes stands apart from
// mem_rss_bytes. The text ends after the table name so that Assemble can append its WHERE clause.
constexpr std::string_view kWorkerColumns =
    "SELECT id, hostname, display_name, enabled, concurrency, hw_accel, capabilities, "
    "last_seen_at, created_at, net_rx_bps, net_tx_bps, stats_updated_at, cpu_pct, mem_rss_bytes, "
    "disk_free_bytes, disk_total_bytes, uncleared_error_count, mem_total_bytes, api_url, "
    "version, os, arch, docker, paused, schedule_enabled, schedule_days, schedule_start, "
    "schedule_end, schedule_timezone, target_version, update_state, update_error, "
    "update_requested_at, software_slots, hardware_slots, kavrin_reserve, render_nodes, "
    "media_error, sessions, operations FROM workers";

// A NULL column stays an empty optional, so "no time recorded" is kept apart from a parsed time.
std::optional<base::Time> OptionalStamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ParseTime(*text);
}

// One row of kWorkerColumns on its way to a Worker. Columns whose stored form is already the
// Worker's are scanned straight into w; the rest land in the raw fields here and are converted by
// Finish. Use one object per row: scan into Dests, then call Finish once.
struct WorkerRaw {
  Worker w;
  // These flags are stored as integers 0 and 1; Finish takes any value but 0 as true.
  int64_t enabled = 0, paused = 0, schedule_enabled = 0;
  std::string capabilities, last_seen_at, created_at, schedule_days, render_nodes, sessions,
      operations;
  // Optional because these two columns are read as NULL while there is nothing to record.
  std::optional<std::string> stats_updated_at, update_requested_at;

  // The pointers lead into this object, so it must stay alive and in place until the scan is done.
  // A new column needs an entry here and in kWorkerColumns at the same position.
  kdb::Dests Dests() {
    return {&w.id,
            &w.hostname,
            &w.display_name,
            &enabled,
            &w.concurrency,
            &w.hw_accel,
            &capabilities,
            &last_seen_at,
            &created_at,
            &w.net_rx_bps,
            &w.net_tx_bps,
            &stats_updated_at,
            &w.cpu_pct,
            &w.mem_rss_bytes,
            &w.disk_free_bytes,
            &w.disk_total_bytes,
            &w.uncleared_error_count,
            &w.mem_total_bytes,
            &w.api_url,
            &w.version,
            &w.os,
            &w.arch,
            &w.docker,
            &paused,
            &schedule_enabled,
            &schedule_days,
            &w.schedule_start,
            &w.schedule_end,
            &w.schedule_timezone,
            &w.target_version,
            &w.update_state,
            &w.update_error,
            &update_requested_at,
            &w.software_slots,
            &w.hardware_slots,
            &w.kavrin_reserve,
            &render_nodes,
            &w.media_error,
            &sessions,
            &operations};
  }

  // Converts the raw fields and hands the Worker out. JSON that cannot be parsed leaves its field
  // at the default instead of failing, so one bad column does not hide the whole worker list.
  Worker Finish(base::Time now, int64_t min_disk_free) {
    w.enabled = enabled != 0;
    w.paused = paused != 0;
    w.schedule_enabled = schedule_enabled != 0;
    w.schedule_days = CSVToDays(schedule_days);
    w.last_seen_at = ParseTime(last_seen_at);
    w.created_at = ParseTime(created_at);
    w.stats_updated_at = OptionalStamp(stats_updated_at);
    w.update_requested_at = OptionalStamp(update_requested_at);
    // The stored forms of "no capabilities" skip the parser. Other text counts only if it is a
    // JSON object.
    if (!capabilities.empty() && capabilities != "[]" && capabilities != "{}") {
      // With the last argument false the parser does not throw on bad input but returns a
      // discarded value, which is neither an object nor an array and so fails the type checks here
      // and below.
      nlohmann::json j = nlohmann::json::parse(capabilities, nullptr, false);
      if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) w.capabilities[it.key()] = it.value();
      }
    }
    nlohmann::json nodes = nlohmann::json::parse(render_nodes, nullptr, false);
    if (nodes.is_array()) {
      for (auto& n : nodes) w.render_nodes.push_back(std::move(n));
    }
    w.operations = OperationsFromKeys(operations);
    // Empty text is what SetSessions stores for a worker without a report; w.sessions then stays
    // empty.
    if (!sessions.empty()) {
      nlohmann::json j = nlohmann::json::parse(sessions, nullptr, false);
      if (j.is_object()) {
        // Text can be valid JSON and still not fit a SessionReport. Such a report is dropped whole
        // and the worker is still returned.
        try {
          w.sessions = j.get<SessionReport>();
        } catch (const nlohmann::json::exception&) {
          w.sessions.reset();
        }
      }
    }
    // Comes last because it is given the Worker as filled in above. The path mappings, unreachable
    // lists and current runs are not there yet; Assemble adds them after this.
    w.availability = ComputeAvailability(w, now, min_disk_free);
    // w is a member, so a plain return would copy it. The move leaves this object spent.
    return std::move(w);
  }
};

// Iterates the rows of a query, stopping at the first error; `row` scans and files one row.
base::Status EachRow(const base::Context& ctx, kdb::Querier& q, std::string_view sql,
                     const kdb::Args& args, std::string_view list_action,
                     std::string_view row_action,
                     const std::function<base::Status(kdb::Rows&)>& row) {
  // Errors of the query as a whole carry list_action, errors of a single row carry row_action, so
  // the message tells which of the two failed.
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), list_action);
  while ((*rows)->Next()) {
    if (auto st = row(**rows); !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), row_action);
    }
  }
  // Next returns false both at the end and after a failed read. Without this check a list cut
  // short would pass for a complete one.
  if (auto err = (*rows)->Err()) return base::Wrap(*err, list_action);
  return base::Ok();
}

// What is compared for one unreachable library of a worker; the library id is the key of the map
// that holds it.
struct StoredLibrary {
  std::string api_root;
  std::string reason;
};

// Works in one of two modes. Without tx_ the statements go to the pool and RunTx opens a
// transaction of its own; with tx_ set, by InTx, everything runs on that one transaction. Methods
// must reach the database through Q, Exec or RunTx, since a direct use of pool_ would step outside
// the caller's transaction.
class WorkerStoreImpl : public WorkerStore {
 public:
  // The transaction is borrowed, not owned, and must outlive the store bound to it.
  WorkerStoreImpl(std::shared_ptr<kdb::Pool> pool, int64_t min_disk_free, kdb::Tx* tx = nullptr)
      : pool_(std::move(pool)), min_disk_free_(min_disk_free), tx_(tx) {}

  base::Status InTx(const base::Context& ctx,
                    const std::function<base::Status(WorkerStore&)>& fn) override {
    // The bound store lives on the stack of this call, so fn must not keep the reference. Calls
    // that fn makes on it neither commit nor roll back by themselves; the outcome of fn decides
    // for all of them together. Called on a store that is already bound, InTx joins the running
    // transaction.
    return RunTx(ctx, "begin worker tx", [&](kdb::Tx& tx) -> base::Status {
      WorkerStoreImpl bound(pool_, min_disk_free_, &tx);
      return fn(bound);
    });
  }

  base::Result<bool> SetLibraryDefaultOutputRoot(const base::Context& ctx,
                                                 std::string_view library_id,
                                                 std::string_view root) override {
    // The test for an empty root is part of the UPDATE, so of two callers that race only one gets
    // true and its root stays. False means that the library is unknown or already has a root.
    auto n = RowsOf(Q().Exec(ctx,
                             "UPDATE libraries SET default_output_root = $2 WHERE id = $1 AND "
                             "default_output_root = ''",
                             {library_id, root}));
    if (!n) return base::Wrap(n.error(), "set library default output root");
    return *n > 0;
  }

  base::Result<bool> ClearLibraryDefaultOutputRoot(const base::Context& ctx,
                                                   std::string_view library_id) override {
    // There is no condition on the old value, so true means that the library exists, even if its
    // root was empty before.
    auto n = RowsOf(
        Q().Exec(ctx, "UPDATE libraries SET default_output_root = '' WHERE id = $1", {library_id}));
    if (!n) return base::Wrap(n.error(), "clear library default output root");
    return *n > 0;
  }

  base::Status Upsert(const base::Context& ctx, std::string_view id, std::string_view hostname,
                      std::string_view api_url) override {
    // On a conflict only hostname, api_url and last_seen_at change; created_at, the schedule and
    // all other settings of a known worker survive. An empty api_url keeps the stored one: NULLIF
    // turns '' into NULL and COALESCE then falls back to the old value. Parameter $4 serves as
    // both times of a new row, so a first contact has equal last_seen_at and created_at.
    auto r = Q().Exec(ctx,
                      "INSERT INTO workers (id, hostname, api_url, last_seen_at, created_at, "
                      "schedule_end) VALUES ($1, $2, $3, $4, $4, $5) ON CONFLICT (id) DO "
                      "UPDATE SET hostname = excluded.hostname, api_url = "
                      "COALESCE(NULLIF(excluded.api_url, ''), workers.api_url), last_seen_at "
                      "= excluded.last_seen_at",
                      {id, hostname, api_url, NowRFC3339(), kDefaultScheduleEnd});
    if (!r) return base::Wrap(r.error(), "upsert worker");
    return base::Ok();
  }

  base::Result<std::vector<Worker>> List(const base::Context& ctx) override {
    // The empty id selects every worker in each of Assemble's queries.
    return Assemble(ctx, "");
  }

  base::Result<std::optional<Worker>> GetByID(const base::Context& ctx,
                                              std::string_view id) override {
    // Must stay ahead of Assemble, where an empty id means all workers: without it this would
    // return the first worker of the whole list.
    if (id.empty()) return std::optional<Worker>();
    auto ws = Assemble(ctx, id);
    if (!ws) return std::unexpected(ws.error());
    if (ws->empty()) return std::optional<Worker>();
    return std::optional<Worker>(std::move(ws->front()));
  }

  // A worker without mappings, or one that does not exist, gives an empty list and no error.
  base::Result<std::vector<WorkerPathMapping>> GetPathMappings(const base::Context& ctx,
                                                               std::string_view id) override {
    std::vector<WorkerPathMapping> out;
    auto st = EachRow(ctx, Q(),
                      "SELECT worker_id, from_path, to_path FROM worker_path_mappings WHERE "
                      "worker_id = $1 ORDER BY from_path",
                      {id}, "list worker path mappings", "worker path mapping row",
                      [&](kdb::Rows& rows) -> base::Status {
                        WorkerPathMapping m;
                        if (auto s = rows.Scan({&m.worker_id, &m.from, &m.to}); !s) return s;
                        out.push_back(std::move(m));
                        return base::Ok();
                      });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // Replaces the whole list. Delete and inserts share one transaction, so a failed insert brings
  // the old mappings back, and an empty list just clears them. Repeated entries are not folded
  // here, unlike in the two unreachable lists below.
  base::Status SetPathMappings(const base::Context& ctx, std::string_view id,
                               const std::vector<WorkerPathMapping>& mappings) override {
    return RunTx(ctx, "begin tx", [&](kdb::Tx& tx) -> base::Status {
      if (auto r = tx.Exec(ctx, "DELETE FROM worker_path_mappings WHERE worker_id = $1", {id});
          !r) {
        return base::Wrap(r.error(), "clear worker path mappings");
      }
      for (const auto& m : mappings) {
        if (auto r = tx.Exec(ctx,
                             "INSERT INTO worker_path_mappings (worker_id, from_path, to_path) "
                             "VALUES ($1, $2, $3)",
                             {id, m.from, m.to});
            !r) {
          return base::Wrap(r.error(), "insert worker path mapping");
        }
      }
      return base::Ok();
    });
  }

  // Replaces the worker's list, but reads the stored one first and writes nothing when both agree.
  // Repeating an unchanged report thus costs one query and no transaction. The library's name
  // plays no part; Assemble takes it from the libraries table.
  base::Status SetUnreachableLibraries(const base::Context& ctx, std::string_view id,
                                       const std::vector<UnreachableLibrary>& libs) override {
    std::map<std::string, StoredLibrary> current;
    auto st = EachRow(ctx, Q(),
                      "SELECT library_id, api_root, reason FROM worker_unreachable_libraries "
                      "WHERE worker_id = $1",
                      {id}, "list worker unreachable libraries", "worker unreachable library row",
                      [&](kdb::Rows& rows) -> base::Status {
                        std::string lib;
                        StoredLibrary s;
                        if (auto e = rows.Scan({&lib, &s.api_root, &s.reason}); !e) return e;
                        current[lib] = std::move(s);
                        return base::Ok();
                      });
    if (!st) return st;
    // Compared as the set the write would store: a repeated library counts once, first entry.
    {
      // Goes through the reported entries and stops at the first that is not stored or differs in
      // path or reason.
      bool same = true;
      std::set<std::string> seen;
      for (const auto& l : libs) {
        if (!seen.insert(l.library_id).second) continue;
        auto it = current.find(l.library_id);
        if (it == current.end() || it->second.api_root != l.api_root ||
            it->second.reason != l.reason) {
          same = false;
          break;
        }
      }
      // The loop alone misses stored rows that are no longer reported. With a and b stored and
      // only a reported, same stays true, but seen holds 1 entry against 2 stored, so the list is
      // rewritten.
      if (same && seen.size() == current.size()) return base::Ok();
    }
    return RunTx(ctx, "begin tx", [&](kdb::Tx& tx) -> base::Status {
      if (auto r =
              tx.Exec(ctx, "DELETE FROM worker_unreachable_libraries WHERE worker_id = $1", {id});
          !r) {
        return base::Wrap(r.error(), "clear worker unreachable libraries");
      }
      std::set<std::string> seen;
      for (const auto& l : libs) {
        // Has to fold repeats as the comparison does, first entry wins. Otherwise the stored rows
        // would differ from what was compared, and the same report would be written again each
        // time.
        if (!seen.insert(l.library_id).second) continue;
        if (auto r = tx.Exec(ctx,
                             "INSERT INTO worker_unreachable_libraries (worker_id, library_id, "
                             "api_root, reason) VALUES ($1, $2, $3, $4)",
                             {id, l.library_id, l.api_root, l.reason});
            !r) {
          return base::Wrap(r.error(), "insert worker unreachable library");
        }
      }
      return base::Ok();
    });
  }

  // Works as SetUnreachableLibraries does, with the output root as the key and the reason as the
  // only value compared.
  base::Status SetUnreachableOutputRoots(const base::Context& ctx, std::string_view id,
                                         const std::vector<UnreachableOutputRoot>& roots) override {
    std::map<std::string, std::string> current;
    auto st = EachRow(ctx, Q(),
                      "SELECT api_root, reason FROM worker_unreachable_output_roots WHERE "
                      "worker_id = $1",
                      {id}, "list worker unreachable output roots",
                      "worker unreachable output root row", [&](kdb::Rows& rows) -> base::Status {
                        std::string root, reason;
                        if (auto e = rows.Scan({&root, &reason}); !e) return e;
                        current[root] = std::move(reason);
                        return base::Ok();
                      });
    if (!st) return st;
    {
      bool same = true;
      std::set<std::string> seen;
      for (const auto& r : roots) {
        if (!seen.insert(r.root).second) continue;
        auto it = current.find(r.root);
        // A changed reason is enough to rewrite the list, even when the roots are the same.
        if (it == current.end() || it->second != r.reason) {
          same = false;
          break;
        }
      }
      // Equal sizes rule out a stored root that the report no longer names. An empty report over
      // an empty table ends here too.
      if (same && seen.size() == current.size()) return base::Ok();
    }
    return RunTx(ctx, "begin tx", [&](kdb::Tx& tx) -> base::Status {
      if (auto r = tx.Exec(ctx, "DELETE FROM worker_unreachable_output_roots WHERE worker_id = $1",
                           {id});
          !r) {
        return base::Wrap(r.error(), "clear worker unreachable output roots");
      }
      std::set<std::string> seen;
      for (const auto& root : roots) {
        if (!seen.insert(root.root).second) continue;
        if (auto r = tx.Exec(ctx,
                             "INSERT INTO worker_unreachable_output_roots (worker_id, api_root, "
                             "reason) VALUES ($1, $2, $3)",
                             {id, root.root, root.reason});
            !r) {
          return base::Wrap(r.error(), "insert worker unreachable output root");
        }
      }
      return base::Ok();
    });
  }

  // An unknown id is an error here, while the setters below that go through Exec accept it
  // silently.
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    auto n = RowsOf(Q().Exec(ctx, "DELETE FROM workers WHERE id = $1", {id}));
    if (!n) return base::Wrap(n.error(), "delete worker");
    if (*n == 0) return base::Errorf("worker not found: {}", id);
    return base::Ok();
  }

  base::Status UpdateStats(const base::Context& ctx, std::string_view id,
                           const WorkerHeartbeatStats& s) override {
    // Read once and used for both columns, so after a heartbeat stats_updated_at and last_seen_at
    // are equal to the character.
    const std::string now = NowRFC3339();
    return Exec(ctx,
                "UPDATE workers SET net_rx_bps = $2, net_tx_bps = $3, cpu_pct = $4, "
                "mem_rss_bytes = $5, mem_total_bytes = $6, disk_free_bytes = $7, "
                "disk_total_bytes = $8, stats_updated_at = $9, last_seen_at = $9 WHERE id = $1",
                {id, s.net_rx_bps, s.net_tx_bps, s.cpu_pct, s.mem_rss_bytes, s.mem_total_bytes,
                 s.disk_free_bytes, s.disk_total_bytes, now},
                "update worker stats");
  }

  base::Status SetBuildInfo(const base::Context& ctx, std::string_view id,
                            const WorkerBuildInfo& b) override {
    // version_outdated is worked out here and stored, so it reflects the minimum version at the
    // time of this call. A change to kMinSupportedWorkerVersion reaches a worker's row with the
    // next call for it.
    return Exec(ctx,
                "UPDATE workers SET version = $2, os = $3, arch = $4, docker = $5, "
                "version_outdated = $6 WHERE id = $1",
                {id, b.version, b.os, b.arch, b.docker,
                 wsemver::Older(b.version, kMinSupportedWorkerVersion)},
                "set worker build info");
  }

  base::Result<bool> SetMediaError(const base::Context& ctx, std::string_view id,
                                   std::string_view error) override {
    // The condition on the old text leaves the row alone when nothing changes, and the row count
    // then tells a change from a repeat.
    auto n = RowsOf(
        Q().Exec(ctx, "UPDATE workers SET media_error = $2 WHERE id = $1 AND media_error <> $2",
                 {id, error}));
    if (!n) return base::Wrap(n.error(), "set worker media error");
    // True only for a new, non-empty error. Starting from '', storing "x" gives true, "x" again
    // false, "y" true, and clearing with '' false although the row changed.
    return *n > 0 && !error.empty();
  }

  base::Status SetSessions(const base::Context& ctx, std::string_view id,
                           const std::optional<SessionReport>& report) override {
    // Stays empty without a report, which overwrites an earlier one; Finish reads the empty text
    // back as "no report".
    std::string text;
    if (report) {
      OJson j = report->Clean();
      text = base::JsonCompact(j);
    }
    return Exec(ctx, "UPDATE workers SET sessions = $2 WHERE id = $1", {id, text},
                "set worker sessions");
  }

  // Counts the error, records it and trims the record in one transaction, so the counter does not
  // move without its row. The counter is not trimmed: it can grow past kWorkerErrorsKept while the
  // table holds at most that many rows for the worker.
  base::Status IncrementErrorCount(const base::Context& ctx, std::string_view id,
                                   const WorkerError& e) override {
    return RunTx(ctx, "begin worker error tx", [&](kdb::Tx& tx) -> base::Status {
      auto n = RowsOf(tx.Exec(
          ctx, "UPDATE workers SET uncleared_error_count = uncleared_error_count + 1 WHERE id = $1",
          {id}));
      if (!n) return base::Wrap(n.error(), "increment worker error count");
      // No worker has this id. Ending here, with success, keeps an error row from being written
      // for an unknown worker.
      if (*n == 0) return base::Ok();
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO worker_errors (worker_id, task_id, run_id, step_type, "
                           "src_path, error) VALUES ($1, $2, $3, $4, $5, $6)",
                           {id, e.task_id, e.run_id, e.step_type, e.src_path, e.error});
          !r) {
        return base::Wrap(r.error(), "record worker error");
      }
      // Runs after the insert so that the new row counts towards the limit. The id breaks ties
      // between rows of the same created_at, which makes the choice of rows to keep definite.
      if (auto r = tx.Exec(ctx,
                           "DELETE FROM worker_errors WHERE worker_id = $1 AND id NOT IN (SELECT "
                           "id FROM worker_errors WHERE worker_id = $1 ORDER BY created_at DESC, "
                           "id DESC LIMIT $2)",
                           {id, kWorkerErrorsKept});
          !r) {
        return base::Wrap(r.error(), "prune worker errors");
      }
      return base::Ok();
    });
  }

  // Uses the same order as the pruning in IncrementErrorCount, newest first, so the rows at the
  // end of this list are the next to go.
  base::Result<std::vector<WorkerError>> ListErrors(const base::Context& ctx,
                                                    std::string_view id) override {
    std::vector<WorkerError> out;
    auto st = EachRow(
        ctx, Q(),
        "SELECT id, worker_id, task_id, run_id, step_type, src_path, error, "
        "created_at FROM worker_errors WHERE worker_id = $1 ORDER BY created_at "
        "DESC, id DESC",
        {id}, "list worker errors", "scan worker error", [&](kdb::Rows& rows) -> base::Status {
          WorkerError e;
          if (auto s = rows.Scan({&e.id, &e.worker_id, &e.task_id, &e.run_id, &e.step_type,
                                  &e.src_path, &e.error, &e.created_at});
              !s) {
            return s;
          }
          out.push_back(std::move(e));
          return base::Ok();
        });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  base::Status ClearErrorCount(const base::Context& ctx, std::string_view id) override {
    // Both statements share a transaction so that a zero counter and leftover error rows are not
    // committed apart.
    return RunTx(ctx, "begin clear worker errors tx", [&](kdb::Tx& tx) -> base::Status {
      if (auto r = tx.Exec(ctx, "UPDATE workers SET uncleared_error_count = 0 WHERE id = $1", {id});
          !r) {
        return base::Wrap(r.error(), "clear worker error count");
      }
      if (auto r = tx.Exec(ctx, "DELETE FROM worker_errors WHERE worker_id = $1", {id}); !r) {
        return base::Wrap(r.error(), "delete worker errors");
      }
      return base::Ok();
    });
  }

  // Disabling also leaves an abort request, which ConsumeAbortPending hands out once. Enabling
  // withdraws a request that has not been picked up yet.
  base::Status SetEnabled(const base::Context& ctx, std::string_view id, bool enabled) override {
    return Exec(ctx, "UPDATE workers SET enabled = $2, abort_pending = $3 WHERE id = $1",
                {id, int64_t{enabled ? 1 : 0}, int64_t{enabled ? 0 : 1}}, "set worker enabled");
  }

  // Writes all the settings at once, so the caller must pass the full set and not just the changed
  // ones. Missing days and an empty list of days are both stored as empty text and both read back
  // as missing.
  base::Status UpdateSettings(const base::Context& ctx, std::string_view id,
                              const WorkerSettings& s) override {
    return Exec(ctx,
                "UPDATE workers SET display_name = $2, concurrency = $3, hw_accel = $4, "
                "schedule_enabled = $5, schedule_days = $6, schedule_start = $7, schedule_end = "
                "$8, schedule_timezone = $9, software_slots = $10, hardware_slots = $11, "
                "kavrin_reserve = $12 WHERE id = $1",
                {id, s.display_name, s.concurrency, s.hw_accel, int64_t{s.schedule_enabled ? 1 : 0},
                 DaysToCSV(s.schedule_days), s.schedule_start, s.schedule_end, s.schedule_timezone,
                 s.software_slots, s.hardware_slots, s.kavrin_reserve},
                "update worker settings");
  }

  // Pausing leaves abort_pending alone, so unlike SetEnabled it asks for no abort.
  base::Status SetPaused(const base::Context& ctx, std::string_view id, bool paused) override {
    return Exec(ctx, "UPDATE workers SET paused = $2 WHERE id = $1", {id, int64_t{paused ? 1 : 0}},
                "set worker paused");
  }

  base::Status SetCapabilities(const base::Context& ctx, std::string_view id,
                               const WorkerCapabilities& caps,
                               const std::optional<std::vector<nlohmann::json>>& nodes) override {
    // Starts as an object because a default JSON value is null: a worker without capabilities is
    // stored as {}, which Finish knows as empty.
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [k, v] : caps) c[k] = v;
    // Missing nodes are stored as an empty list, so a call without them clears what was stored
    // before.
    nlohmann::json n = nodes ? nlohmann::json(*nodes) : nlohmann::json::array();
    return Exec(ctx,
                "UPDATE workers SET capabilities = $2::jsonb, render_nodes = $3::jsonb WHERE id "
                "= $1",
                {id, base::JsonCompact(c), base::JsonCompact(n)}, "set worker capabilities");
  }

  base::Status SetOperations(const base::Context& ctx, std::string_view id,
                             const OperationSet& ops) override {
    // Stores the keys that OperationKeys makes of the set; Finish turns the column back with
    // OperationsFromKeys.
    return Exec(ctx, "UPDATE workers SET operations = $2::jsonb WHERE id = $1",
                {id, base::JsonCompact(nlohmann::json(OperationKeys(ops)))},
                "set worker operations");
  }

  base::Result<bool> ConsumeAbortPending(const base::Context& ctx, std::string_view id) override {
    // Lives outside the callback because the callback can return only a status.
    bool was = false;
    auto st = RunTx(
        ctx, "begin tx",
        [&](kdb::Tx& tx) -> base::Status {
          // Clearing only a set request makes the answer exact when two heartbeats race.
          auto n = RowsOf(tx.Exec(
              ctx, "UPDATE workers SET abort_pending = 0 WHERE id = $1 AND abort_pending <> 0",
              {id}));
          if (!n) return base::Wrap(n.error(), "clear abort_pending");
          if (*n > 0) {
            was = true;
            return base::Ok();
          }
          // The value is not used. The read is there for its failure, which becomes an error where
          // the answer would otherwise be a plain false.
          int64_t v = 0;
          if (auto s = tx.QueryRow(ctx, "SELECT abort_pending FROM workers WHERE id = $1", {id})
                           ->Scan({&v});
              !s) {
            return base::Wrap(s.error(), "read abort_pending");
          }
          return base::Ok();
        },
        "commit abort_pending");
    // The answer is given only once the commit went through. After a failed commit the caller gets
    // an error, not a request that may still be set in the row.
    if (!st) return std::unexpected(st.error());
    return was;
  }

  base::Status SetTargetVersion(const base::Context& ctx, std::string_view id,
                                std::string_view version) override {
    // Starts a new update, so the state goes back to 'pending' and the error of an earlier attempt
    // is wiped along with it.
    return Exec(ctx,
                "UPDATE workers SET target_version = $2, update_state = 'pending', update_error "
                "= '', update_requested_at = $3 WHERE id = $1",
                {id, version, NowRFC3339()}, "set worker target version");
  }

  // Leaves target_version and update_requested_at as SetTargetVersion wrote them. The error is
  // replaced too, so an empty one clears the last.
  base::Status SetUpdateState(const base::Context& ctx, std::string_view id, std::string_view state,
                              std::string_view error) override {
    return Exec(ctx, "UPDATE workers SET update_state = $2, update_error = $3 WHERE id = $1",
                {id, state, error}, "set worker update state");
  }

  base::Status RecordMediaCheck(const base::Context& ctx, const MediaCheck& c) override {
    // Selecting from workers makes the insert depend on the worker: for an unknown id the SELECT
    // yields no row, nothing is stored and the call still succeeds. The casts give the parameters
    // in the select list their types.
    return Exec(ctx,
                "INSERT INTO media_checks (worker_id, at_ms, outcome, wait_ms, probe_ms, error, "
                "running_jobs, net_rx_bps) SELECT w.id, $2::bigint, $3::text, $4::bigint, "
                "$5::bigint, $6::text, $7::integer, $8::bigint FROM workers w WHERE w.id = $1",
                {c.worker_id, c.at_ms, c.outcome, c.wait_ms, c.probe_ms, c.error, c.running_jobs,
                 c.net_rx_bps},
                "record media check");
  }

  base::Result<std::vector<MediaCheck>> ListMediaChecks(const base::Context& ctx,
                                                        const MediaCheckFilter& f) override {
    std::string sql =
        "SELECT worker_id, at_ms, outcome, wait_ms, probe_ms, error, running_jobs, net_rx_bps "
        "FROM media_checks WHERE at_ms >= $1";
    // Each optional condition appends its value first and then takes args.size() as its number, so
    // placeholder and position agree whichever filters are set. With no until_ms, a worker_id and
    // a limit, the text uses $1 for since_ms, $2 for the worker and $3 for the limit; with
    // until_ms set as well, the last two become $3 and $4.
    kdb::Args args = {f.since_ms};
    // 0 or less means no upper end. The end itself is excluded, so a window that starts where
    // another stops does not repeat a check.
    if (f.until_ms > 0) {
      args.emplace_back(f.until_ms);
      sql += " AND at_ms < $" + std::to_string(args.size());
    }
    if (!f.worker_id.empty()) {
      args.emplace_back(f.worker_id);
      sql += " AND worker_id = $" + std::to_string(args.size());
    }
    args.emplace_back(f.limit);
    // worker_id settles the order of checks made in the same millisecond, which keeps the cut at
    // the limit stable.
    sql += " ORDER BY at_ms, worker_id LIMIT $" + std::to_string(args.size());
    std::vector<MediaCheck> out;
    auto st =
        EachRow(ctx, Q(), sql, args, "list media checks", "scan media check",
                [&](kdb::Rows& rows) -> base::Status {
                  MediaCheck c;
                  if (auto s = rows.Scan({&c.worker_id, &c.at_ms, &c.outcome, &c.wait_ms,
                                          &c.probe_ms, &c.error, &c.running_jobs, &c.net_rx_bps});
                      !s) {
                    return s;
                  }
                  out.push_back(std::move(c));
                  return base::Ok();
                });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // Returns how many checks were removed. One made exactly at before_ms is kept.
  base::Result<int64_t> PruneMediaChecks(const base::Context& ctx, int64_t before_ms) override {
    auto n = RowsOf(Q().Exec(ctx, "DELETE FROM media_checks WHERE at_ms < $1", {before_ms}));
    if (!n) return base::Wrap(n.error(), "prune media checks");
    return *n;
  }

 private:
  // Looks at errors only, not at the number of changed rows: an update for an unknown worker
  // counts as success.
  base::Status Exec(const base::Context& ctx, std::string_view sql, const kdb::Args& args,
                    std::string_view action) {
    if (auto r = Q().Exec(ctx, sql, args); !r) return base::Wrap(r.error(), action);
    return base::Ok();
  }

  // Runs fn in a transaction: rolled back on any failure, committed otherwise.
  base::Status RunTx(const base::Context& ctx, std::string_view begin_action,
                     const std::function<base::Status(kdb::Tx&)>& fn,
                     std::string_view commit_action = "commit") {
    // On a bound store fn joins the outer transaction, and neither begin nor commit happens here.
    // To undo its work the error has to travel up through the function given to InTx, where the
    // outer RunTx rolls back.
    if (tx_) return fn(*tx_);
    auto tx = pool_->Begin(ctx);
    if (!tx) return base::Wrap(tx.error(), begin_action);
    std::unique_ptr<kdb::Tx> owned = std::move(*tx);
    // The error of fn is the one returned, as it is, since the callbacks have already named the
    // failed action. The result of the rollback is dropped so that it cannot hide that error.
    if (auto st = fn(*owned); !st) {
      (void)owned->Rollback(ctx);
      return st;
    }
    // The work counts as done only after this; a failed commit is reported under its own action
    // name.
    if (auto st = owned->Commit(ctx); !st) return base::Wrap(st.error(), commit_action);
    return base::Ok();
  }

  // The rows of every worker (id empty) or of one, with the five enrichment steps.
  base::Result<std::vector<Worker>> Assemble(const base::Context& ctx, std::string_view id) {
    // One instant for the whole call: availability, run status and the window of the slow-share
    // query are all measured from it, so workers in one list can be compared.
    const base::Time now = base::Now();
    std::vector<Worker> out;
    // The first query decides which workers are in the result; the later ones only add to them. An
    // empty $1 makes the first condition true for every row.
    auto st =
        EachRow(ctx, Q(), std::string(kWorkerColumns) + " WHERE $1 = '' OR id = $1 ORDER BY id",
                {id}, "list workers", "worker row", [&](kdb::Rows& rows) -> base::Status {
                  WorkerRaw raw;
                  if (auto s = rows.Scan(raw.Dests()); !s) return s;
                  out.push_back(raw.Finish(now, min_disk_free_));
                  return base::Ok();
                });
    if (!st) return std::unexpected(st.error());
    // Nothing to enrich, so an unknown id costs a single query.
    if (out.empty()) return out;
    std::unordered_map<std::string, Worker*> by_id;
    // The pointers lead into out, which must not grow or be reordered from here on.
    for (auto& w : out) by_id[w.id] = &w;
    // The queries run one after another, so a row may name a worker that the first one did not
    // return. Null tells the callers to skip such a row.
    auto find = [&](const std::string& wid) -> Worker* {
      auto it = by_id.find(wid);
      return it == by_id.end() ? nullptr : it->second;
    };

    st = EachRow(ctx, Q(),
                 "SELECT worker_id, from_path, to_path FROM worker_path_mappings WHERE $1 = '' OR "
                 "worker_id = $1 ORDER BY worker_id, from_path",
                 {id}, "list worker path mappings", "worker path mapping row",
                 [&](kdb::Rows& rows) -> base::Status {
                   WorkerPathMapping m;
                   if (auto s = rows.Scan({&m.worker_id, &m.from, &m.to}); !s) return s;
                   if (Worker* w = find(m.worker_id)) w->path_mappings.push_back(std::move(m));
                   return base::Ok();
                 });
    if (!st) return std::unexpected(st.error());

    // The join supplies the library's current name and drops entries whose library no longer
    // exists.
    st = EachRow(
        ctx, Q(),
        "SELECT u.worker_id, u.library_id, l.name, u.api_root, u.reason FROM "
        "worker_unreachable_libraries u JOIN libraries l ON l.id = u.library_id WHERE "
        "$1 = '' OR u.worker_id = $1 ORDER BY u.worker_id, l.name",
        {id}, "list worker unreachable libraries", "worker unreachable library row",
        [&](kdb::Rows& rows) -> base::Status {
          std::string wid;
          UnreachableLibrary u;
          if (auto s = rows.Scan({&wid, &u.library_id, &u.name, &u.api_root, &u.reason}); !s) {
            return s;
          }
          if (Worker* w = find(wid)) w->unreachable_libraries.push_back(std::move(u));
          return base::Ok();
        });
    if (!st) return std::unexpected(st.error());

    st = EachRow(ctx, Q(),
                 "SELECT worker_id, api_root, reason FROM worker_unreachable_output_roots WHERE "
                 "$1 = '' OR worker_id = $1 ORDER BY worker_id, api_root",
                 {id}, "list worker unreachable output roots", "worker unreachable output root row",
                 [&](kdb::Rows& rows) -> base::Status {
                   std::string wid;
                   UnreachableOutputRoot u;
                   if (auto s = rows.Scan({&wid, &u.root, &u.reason}); !s) return s;
                   // The worker id serves only to find the owner; the entry itself carries just
                   // root and reason.
                   if (Worker* w = find(wid)) w->unreachable_output_roots.push_back(std::move(u));
                   return base::Ok();
                 });
    if (!st) return std::unexpected(st.error());

    // The tasks each worker holds now, with the job id taken from the run where there is one.
    // COALESCE keeps NULL out of the columns that are scanned into plain strings. The CASE in the
    // order puts tasks without a start time last on both engines, since PostgreSQL and SQLite sort
    // NULL to opposite ends by default.
    st = EachRow(
        ctx, Q(),
        "SELECT t.worker_id, t.id, COALESCE(t.run_id, ''), COALESCE(r.job_id, ''), "
        "COALESCE(t.workflow_id, ''), COALESCE(t.file_id, ''), t.src_path, t.title, t.step_type, "
        "t.state, COALESCE(t.progress_json, ''), COALESCE(t.error_msg, ''), t.started_at, "
        "t.updated_at, t.slot FROM tasks t LEFT JOIN runs r ON r.id = t.run_id WHERE t.state IN "
        "('assigned', 'running') AND COALESCE(t.worker_id, '') <> '' AND ($1 = '' OR t.worker_id "
        "= $1) ORDER BY t.worker_id, CASE WHEN t.started_at IS NULL THEN 1 ELSE 0 END, "
        "t.started_at, t.created_at, t.id",
        {id}, "list worker current runs", "worker current run row",
        [&](kdb::Rows& rows) -> base::Status {
          std::string wid, updated;
          std::optional<std::string> step_type, started;
          WorkerRun r;
          if (auto s =
                  rows.Scan({&wid, &r.task_id, &r.run_id, &r.job_id, &r.workflow_id, &r.file_id,
                             &r.src_path, &r.title, &step_type, &r.step.state,
                             &r.step.progress_json, &r.step.error, &started, &updated, &r.slot});
              !s) {
            return s;
          }
          Worker* w = find(wid);
          if (!w) return base::Ok();
          // A step type that is NULL or empty is shown as "transcode".
          r.step.step_type = step_type && !step_type->empty() ? *step_type : "transcode";
          r.step.worker_id = wid;
          if (started) r.step.started_at = ParseTime(*started);
          r.step.last_activity_at = ParseTime(updated);
          // Needs the step to be filled in first. The query picks only assigned and running tasks,
          // so the run is passed in as running and the step with its times refines that.
          r.status = DeriveRunStatus(kRunRunning, r.step, now);
          w->current_runs.push_back(std::move(r));
          return base::Ok();
        });
    if (!st) return std::unexpected(st.error());

    // Share slowness: one grouped query over the last minute of checks.
    st = EachRow(ctx, Q(),
                 "SELECT worker_id FROM media_checks WHERE at_ms >= $1 AND ($2 = '' OR worker_id "
                 "= $2) GROUP BY worker_id HAVING count(*) >= $3 AND 2 * SUM(CASE WHEN outcome = "
                 "'timeout' AND error = '' THEN 1 ELSE 0 END) > count(*)",
                 {ShareSlowSince(now), id, kShareSlowMinChecks}, "list slow shares",
                 "slow share row", [&](kdb::Rows& rows) -> base::Status {
                   std::string wid;
                   if (auto s = rows.Scan({&wid}); !s) return s;
                   // A worker with a media error keeps share_slow unset, so the slowness is not
                   // reported on top of the error.
                   if (Worker* w = find(wid); w && w->media_error.empty()) w->share_slow = true;
                   return base::Ok();
                 });
    if (!st) return std::unexpected(st.error());
    return out;
  }

  // The transaction a bound store runs on, else the pool.
  kdb::Querier& Q() { return tx_ ? static_cast<kdb::Querier&>(*tx_) : *pool_; }

  std::shared_ptr<kdb::Pool> pool_;
  // Handed on to ComputeAvailability for every worker that is read.
  const int64_t min_disk_free_;
  // Null for a store made by NewWorkerStore; set for one bound by InTx, which does not own it.
  kdb::Tx* tx_ = nullptr;
};

OJson TimeJson(base::Time t) { return base::FormatRFC3339(t); }

}  // namespace

// The days 1, 3 and 5 become "1,3,5". Missing days and an empty list both give empty text, so the
// difference between them is lost in storage.
std::string DaysToCSV(const std::optional<std::vector<int64_t>>& days) {
  std::string out;
  if (!days) return out;
  for (size_t i = 0; i < days->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*days)[i]);
  }
  return out;
}

// Reads what DaysToCSV writes but also takes blanks around the numbers and skips pieces that are
// no number: "1, 3,x" gives 1 and 3. Empty text means no days set, while text without a single
// number, such as ",", gives an empty list. The range of the numbers is not checked.
std::optional<std::vector<int64_t>> CSVToDays(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<int64_t> days;
  size_t i = 0;
  // The position may equal the size so that the piece behind a final comma is visited as well.
  // After the last piece i is size + 1, which ends the loop.
  while (i <= text.size()) {
    size_t p = text.find(',', i);
    if (p == std::string_view::npos) p = text.size();
    std::string_view piece = text.substr(i, p - i);
    // The cast matters for bytes above 127: isspace is undefined for negative values, and char may
    // be signed.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) {
      piece.remove_suffix(1);
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars stops at the first character that does not fit, so the end has to be checked as
    // well; "3a" would otherwise count as 3. A number too large for int64_t fails through ec.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) {
      days.push_back(v);
    }
    i = p + 1;
  }
  return days;
}

// This form goes both to the API and, through SetSessions, into the sessions column. A key renamed
// here must be renamed in from_json too, or stored reports lose that value when read.
void to_json(OJson& j, const SessionReport& r) {
  j = OJson::object();
  j["kinds"] = r.kinds;
  if (!r.tuners.empty()) j["tuners"] = r.tuners;
  if (!r.cached.empty()) j["cached"] = r.cached;
  if (!r.linked.empty()) j["linked"] = r.linked;
  j["running"] = r.running;
  j["readers"] = r.readers;
  j["recordings"] = r.recordings;
  if (r.hardware_transcodes != 0) j["hardware_transcodes"] = r.hardware_transcodes;
  if (r.software_transcodes != 0) j["software_transcodes"] = r.software_transcodes;
  j["cache_bytes"] = r.cache_bytes;
}

// Takes the plain JSON type because Finish parses the column into that. Lists that were empty and
// transcode counts that were 0 are missing from the text, as to_json leaves them out.
void from_json(const nlohmann::json& j, SessionReport& r) {
  base::ReadMember(j, "kinds", r.kinds);
  base::ReadMember(j, "tuners", r.tuners);
  base::ReadMember(j, "cached", r.cached);
  base::ReadMember(j, "linked", r.linked);
  base::ReadMember(j, "running", r.running);
  base::ReadMember(j, "readers", r.readers);
  base::ReadMember(j, "recordings", r.recordings);
  base::ReadMember(j, "hardware_transcodes", r.hardware_transcodes);
  base::ReadMember(j, "software_transcodes", r.software_transcodes);
  base::ReadMember(j, "cache_bytes", r.cache_bytes);
}

void to_json(OJson& j, const WorkerError& e) {
  j = OJson::object();
  j["id"] = e.id;
  j["worker_id"] = e.worker_id;
  j["task_id"] = e.task_id;
  // An error outside a run has no run_id key; the other keys are there even when their values are
  // empty.
  if (!e.run_id.empty()) j["run_id"] = e.run_id;
  j["step_type"] = e.step_type;
  j["src_path"] = e.src_path;
  j["error"] = e.error;
  j["created_at"] = TimeJson(e.created_at);
}

void to_json(OJson& j, const MediaCheck& c) {
  j = OJson::object();
  j["worker_id"] = c.worker_id;
  j["at_ms"] = c.at_ms;
  j["outcome"] = c.outcome;
  j["wait_ms"] = c.wait_ms;
  j["probe_ms"] = c.probe_ms;
  // A missing key means the check ended without an error text, the same condition the slow-share
  // query sets for its timeouts.
  if (!c.error.empty()) j["error"] = c.error;
  j["running_jobs"] = c.running_jobs;
  j["net_rx_bps"] = c.net_rx_bps;
}

// The ordered JSON type keeps keys as they are inserted, so the order of these lines is the order
// in the output. Some values without content are left out, others are written as null or empty,
// and a reader of the API can tell these apart; keep each key's form when changing it.
void to_json(OJson& j, const Worker& w) {
  j = OJson::object();
  j["id"] = w.id;
  j["hostname"] = w.hostname;
  j["display_name"] = w.display_name;
  j["enabled"] = w.enabled;
  j["concurrency"] = w.concurrency;
  j["software_slots"] = w.software_slots;
  j["hardware_slots"] = w.hardware_slots;
  j["kavrin_reserve"] = w.kavrin_reserve;
  j["hw_accel"] = w.hw_accel;
  if (!w.media_error.empty()) j["media_error"] = w.media_error;
  // Present in every case: null stands for a worker without a report.
  j["sessions"] = w.sessions ? OJson(*w.sessions) : OJson(nullptr);
  j["api_url"] = w.api_url;
  j["version"] = w.version;
  j["os"] = w.os;
  j["arch"] = w.arch;
  OJson caps = OJson::object();
  // The stored values have the plain JSON type and the output the ordered one; going through text
  // turns one into the other, nested values included.
  for (const auto& [k, v] : w.capabilities) caps[k] = OJson::parse(v.dump());
  j["capabilities"] = std::move(caps);
  OJson ops = OJson::object();
  for (const auto& [k, v] : w.operations) ops[k] = v;
  j["operations"] = std::move(ops);
  OJson nodes = OJson::array();
  for (const auto& n : w.render_nodes) nodes.push_back(OJson::parse(n.dump()));
  j["render_nodes"] = std::move(nodes);
  j["last_seen_at"] = TimeJson(w.last_seen_at);
  j["created_at"] = TimeJson(w.created_at);
  OJson maps = OJson::array();
  for (const auto& m : w.path_mappings) maps.push_back(m);
  j["path_mappings"] = std::move(maps);
  OJson libs = OJson::array();
  for (const auto& l : w.unreachable_libraries) {
    // Built by hand because the key names differ from the fields: api_root goes out as "path".
    libs.push_back(OJson{{"library_id", l.library_id},
                         {"name", l.name},
                         {"path", l.api_root},
                         {"reason", l.reason}});
  }
  j["unreachable_libraries"] = std::move(libs);
  OJson roots = OJson::array();
  for (const auto& r : w.unreachable_output_roots) {
    roots.push_back(OJson{{"root", r.root}, {"reason", r.reason}});
  }
  j["unreachable_output_roots"] = std::move(roots);
  j["net_rx_bps"] = w.net_rx_bps;
  j["net_tx_bps"] = w.net_tx_bps;
  if (w.stats_updated_at) j["stats_updated_at"] = TimeJson(*w.stats_updated_at);
  j["cpu_pct"] = w.cpu_pct;
  j["mem_rss_bytes"] = w.mem_rss_bytes;
  j["mem_total_bytes"] = w.mem_total_bytes;
  j["disk_free_bytes"] = w.disk_free_bytes;
  j["disk_total_bytes"] = w.disk_total_bytes;
  j["uncleared_error_count"] = w.uncleared_error_count;
  j["availability"] = w.availability;
  j["share_slow"] = w.share_slow;
  j["docker"] = w.docker;
  // This value and the next three have no column in kWorkerColumns, so whoever serves the worker
  // has to fill them in before it is written out.
  j["update_available"] = w.update_available;
  if (!w.latest_version.empty()) j["latest_version"] = w.latest_version;
  if (w.last_scratch_clean) j["last_scratch_clean"] = *w.last_scratch_clean;
  if (!w.share_stuck.empty()) j["share_stuck"] = w.share_stuck;
  j["paused"] = w.paused;
  j["schedule_enabled"] = w.schedule_enabled;
  // Null means that no days are set. An empty list can come only from stored text that held no
  // valid number.
  j["schedule_days"] = w.schedule_days ? OJson(*w.schedule_days) : OJson(nullptr);
  j["schedule_start"] = w.schedule_start;
  j["schedule_end"] = w.schedule_end;
  j["schedule_timezone"] = w.schedule_timezone;
  j["target_version"] = w.target_version;
  j["update_state"] = w.update_state;
  j["update_error"] = w.update_error;
  if (w.update_requested_at) j["update_requested_at"] = TimeJson(*w.update_requested_at);
  // Runs keep the order of Assemble's query, longest running first. workflow_id and file_id are
  // written even when empty, while run_id, job_id, title and slot are left out.
  OJson runs = OJson::array();
  for (const auto& r : w.current_runs) {
    OJson o = OJson::object();
    o["task_id"] = r.task_id;
    if (!r.run_id.empty()) o["run_id"] = r.run_id;
    if (!r.job_id.empty()) o["job_id"] = r.job_id;
    o["workflow_id"] = r.workflow_id;
    o["file_id"] = r.file_id;
    o["src_path"] = r.src_path;
    if (!r.title.empty()) o["title"] = r.title;
    o["step"] = r.step;
    o["status"] = r.status;
    if (!r.slot.empty()) o["slot"] = r.slot;
    runs.push_back(std::move(o));
  }
  j["current_runs"] = std::move(runs);
}

std::shared_ptr<WorkerStore> NewWorkerStore(std::shared_ptr<kavrin::db::Pool> pool,
                                            int64_t min_disk_free) {
  // Passes no transaction, so each method of this store works on the pool or in a transaction of
  // its own until InTx binds a copy.
  return std::make_shared<WorkerStoreImpl>(std::move(pool), min_disk_free);
}

}  // namespace salverin::api::store

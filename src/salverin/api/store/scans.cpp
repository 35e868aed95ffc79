// The scan repository.
#include "salverin/api/store/scans.h"

#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

// Stores and reads the rows of `scans` and shapes a scan as JSON. Reads share one path: a
// statement built on kSelectScans goes through Query, which turns each row into a Scan with
// ReadScan, and One takes the first of them. Most writes are single UPDATE statements through
// Exec; the probe counters are changed inside one statement that also returns the new values, so
// that concurrent callers get distinct answers. A scan's probes count only after SetProbeTotal has
// set their number. ViewOfScan combines two of the store's reads to find which later scans may
// hold a completed scan's files.
void to_json(nlohmann::ordered_json& j, const Scan& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["root"] = s.root;
  if (!s.library_id.empty()) j["library_id"] = s.library_id;
  j["state"] = s.state;
  j["file_count"] = s.file_count;
  // Written even when empty, unlike the optional keys around it.
  j["error_msg"] = s.error_msg;
  j["created_at"] = base::FormatRFC3339(s.created_at);
  j["updated_at"] = base::FormatRFC3339(s.updated_at);
  if (!s.task_id.empty()) j["task_id"] = s.task_id;
  j["probe_total"] = s.probe_total;
  j["probe_done"] = s.probe_done;
  if (s.started_at) j["started_at"] = base::FormatRFC3339(*s.started_at);
  if (s.completed_at) j["completed_at"] = base::FormatRFC3339(*s.completed_at);
  if (!s.detail.empty()) j["detail"] = s.detail;
  if (!s.folder.empty()) j["folder"] = s.folder;
}

namespace {

namespace kdb = kavrin::db;
using internal::NullIfEmpty;

// The column order is a contract with ReadScan, which reads by position: a column added or moved
// here must change there too.
constexpr std::string_view kSelectScans =
    "SELECT id, root, library_id, state, file_count, error_msg, created_at, updated_at, task_id, "
    "probe_total, probe_done, started_at, completed_at, detail, folder FROM scans";

// The number of the probe steps of the scan $1 that have not ended.
constexpr std::string_view kUnfinishedProbes =
    "SELECT count(*) FROM tasks WHERE source = 'rules' AND group_id = 'scan:' || $1::text AND "
    "step_type = 'probe' AND state NOT IN ('succeeded', 'failed', 'cancelled')";

// The same filter as kUnfinishedProbes, so the two must change together. The inner LIMIT 1 ends
// the search at the first match, and the outer count still yields exactly one row, holding 0 or 1,
// so a scan without open probes is not reported as a missing row.
constexpr std::string_view kAnyUnfinishedProbe =
    "SELECT count(*) FROM (SELECT 1 FROM tasks WHERE source = 'rules' AND group_id = 'scan:' || "
    "$1::text AND step_type = 'probe' AND state NOT IN ('succeeded', 'failed', 'cancelled') LIMIT "
    "1) u";

// Newest first; scans of the same second by id.
constexpr std::string_view kNewest = " ORDER BY created_at DESC, id DESC";

// An optional stamp: absent when NULL, empty or not a time.
std::optional<base::Time> OptionalTime(const std::optional<std::string>& text) {
  // Text that does not parse is treated like an unset stamp, so one bad optional time does not
  // make the whole scan unreadable.
  if (!text || text->empty()) return std::nullopt;
  auto t = base::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

base::Result<Scan> ReadScan(kdb::Rows& rows) {
  Scan s;
  // Nullable columns are read into optionals and NULL becomes an empty string or an unset time
  // below. This mirrors Insert, which stores an empty library, task or folder as NULL.
  std::optional<std::string> library, error, task, started, completed, detail, folder;
  std::string created, updated;
  if (auto st =
          rows.Scan({&s.id, &s.root, &library, &s.state, &s.file_count, &error, &created, &updated,
                     &task, &s.probe_total, &s.probe_done, &started, &completed, &detail, &folder});
      !st) {
    return base::Wrap(st.error(), "scan row");
  }
  s.library_id = library.value_or("");
  s.error_msg = error.value_or("");
  s.created_at = ParseTime(created);
  s.updated_at = ParseTime(updated);
  s.task_id = task.value_or("");
  s.started_at = OptionalTime(started);
  s.completed_at = OptionalTime(completed);
  s.detail = detail.value_or("");
  s.folder = folder.value_or("");
  return s;
}

class ScanStoreImpl : public ScanStore {
 public:
  explicit ScanStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // The probe counters, started_at and completed_at are not in the column list, so values set in
  // the record for them are not stored; the table's defaults apply until SetProbeTotal and
  // UpdateState write them.
  base::Status Insert(const base::Context& ctx, const Scan& s) override {
    if (auto r = pool_->Exec(
            ctx,
            "INSERT INTO scans (id, root, library_id, state, file_count, error_msg, created_at, "
            "updated_at, task_id, detail, folder) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
            "$10, $11)",
            {s.id, s.root, NullIfEmpty(s.library_id), s.state, s.file_count, s.error_msg,
             FormatTime(s.created_at), FormatTime(s.updated_at), NullIfEmpty(s.task_id), s.detail,
             NullIfEmpty(s.folder)});
        !r) {
      return base::Wrap(r.error(), "insert scan");
    }
    return base::Ok();
  }

  base::Result<std::optional<Scan>> GetByID(const base::Context& ctx,
                                            std::string_view id) override {
    return One(ctx, std::string(kSelectScans) + " WHERE id = $1", {id}, "");
  }

  base::Result<std::vector<Scan>> List(const base::Context& ctx) override {
    return Query(ctx, std::string(kSelectScans) + std::string(kNewest), {}, "list scans");
  }

  base::Result<std::vector<Scan>> ListRecent(const base::Context& ctx, int64_t limit) override {
    return Query(ctx, std::string(kSelectScans) + std::string(kNewest) + " LIMIT $1", {limit},
                 "list scans");
  }

  // The inner parentheses keep the library condition on both alternatives. AND binds tighter than
  // OR, so without them a completed scan of another library with probes out would match too.
  base::Result<std::optional<Scan>> ActiveForLibrary(const base::Context& ctx,
                                                     std::string_view library_id) override {
    return One(ctx,
               std::string(kSelectScans) +
                   " WHERE library_id = $1 AND (state IN ('pending', 'running') OR (state = "
                   "'completed' AND probe_done < probe_total))" +
                   std::string(kNewest) + " LIMIT 1",
               {library_id}, "active scan for library");
  }

  base::Result<std::optional<Scan>> WalkingForLibrary(const base::Context& ctx,
                                                      std::string_view library_id) override {
    return One(ctx,
               std::string(kSelectScans) +
                   " WHERE library_id = $1 AND state IN ('pending', 'running')" +
                   std::string(kNewest) + " LIMIT 1",
               {library_id}, "walking scan for library");
  }

  // The state is written without looking at the one before, so the order of transitions is the
  // caller's to keep. The error text is replaced every time: passing an empty one clears an
  // earlier message.
  base::Status UpdateState(const base::Context& ctx, std::string_view id, std::string_view state,
                           std::string_view error_msg) override {
    std::string sql = "UPDATE scans SET state = $2, error_msg = $3, updated_at = $4";
    if (state == kScanRunning) {
      // COALESCE keeps the first start: a scan that goes back to running after an interruption
      // does not lose it.
      sql += ", started_at = COALESCE(started_at, $4)";
    } else if (state == kScanCompleted || state == kScanFailed || state == kScanCancelled) {
      // Unlike the start, the end is overwritten by each final state. "pending" takes neither
      // branch and leaves both stamps and the detail alone.
      sql += ", completed_at = $4, detail = ''";
    }
    sql += " WHERE id = $1";
    return Exec(ctx, sql, {id, state, error_msg, NowRFC3339()}, "update scan state");
  }

  // The addition happens in the database, so concurrent increments add up instead of overwriting
  // each other.
  base::Status IncrFileCount(const base::Context& ctx, std::string_view id, int64_t n) override {
    return Exec(ctx, "UPDATE scans SET file_count = file_count + $2, updated_at = $3 WHERE id = $1",
                {id, n, NowRFC3339()}, "incr file count");
  }

  base::Status SetTask(const base::Context& ctx, std::string_view id,
                       std::string_view task_id) override {
    return Exec(ctx, "UPDATE scans SET task_id = $2, updated_at = $3 WHERE id = $1",
                {id, NullIfEmpty(task_id), NowRFC3339()}, "set scan task");
  }

  base::Status SetDetail(const base::Context& ctx, std::string_view id,
                         std::string_view detail) override {
    return Exec(ctx, "UPDATE scans SET detail = $2, updated_at = $3 WHERE id = $1",
                {id, detail, NowRFC3339()}, "set scan detail");
  }

  // Must run before the scan's probes are counted. While the total is 0, IncrProbeDone matches no
  // row and its count is lost, and a second call here drops what was counted so far. A total of 0
  // leaves a completed scan settled at once, since done is not below total.
  base::Status SetProbeTotal(const base::Context& ctx, std::string_view id, int64_t n) override {
    return Exec(ctx,
                "UPDATE scans SET probe_total = $2, probe_done = 0, updated_at = $3 WHERE id = $1",
                {id, n, NowRFC3339()}, "set scan probe total");
  }

  // With 8 of 10 done, adding 5 stores 10 and returns (10, 10); the next call finds done no longer
  // below total, updates nothing and returns (0, 0). A caller testing for the end must therefore
  // also check that total is above 0, because (0, 0) has equal parts as well.
  base::Result<std::pair<int64_t, int64_t>> IncrProbeDone(const base::Context& ctx,
                                                          std::string_view id, int64_t n) override {
    int64_t done = 0, total = 0;
    auto st = pool_
                  ->QueryRow(ctx,
                             // Never above the total: see CommitProbes.
                             "UPDATE scans SET probe_done = CASE WHEN probe_done + $2 > "
                             "probe_total THEN probe_total ELSE probe_done + $2 END, updated_at = "
                             "$3 WHERE id = $1 AND probe_done < probe_total RETURNING probe_done, "
                             "probe_total",
                             {id, n, NowRFC3339()})
                  ->Scan({&done, &total});
    if (!st) {
      // No row means an unknown scan or one already fully counted; the two are not told apart and
      // neither is an error.
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::pair<int64_t, int64_t>(0, 0);
      return base::Wrap(st.error(), "incr scan probe done");
    }
    return std::pair(done, total);
  }

  base::Result<std::vector<Scan>> ListUnsettled(const base::Context& ctx) override {
    return Query(ctx,
                 std::string(kSelectScans) +
                     " WHERE state IN ('pending', 'running') OR (state = 'completed' AND "
                     "probe_done < probe_total) ORDER BY created_at, id",
                 {}, "list unsettled scans");
  }

  base::Result<bool> AnyUnfinishedProbe(const base::Context& ctx, std::string_view id) override {
    int64_t n = 0;
    if (auto st = pool_->QueryRow(ctx, std::string(kAnyUnfinishedProbe), {id})->Scan({&n}); !st) {
      return base::Wrap(st.error(), "look for unfinished probes");
    }
    // An unknown scan id also gives false, as no step matches it.
    return n > 0;
  }

  base::Result<std::optional<std::pair<int64_t, int64_t>>> RecountProbes(
      const base::Context& ctx, std::string_view id) override {
    int64_t done = 0, total = 0;
    // The done count as the steps show it: with a total of 10 and 3 steps still open it is 7. The
    // fragment is used both as the new value and in the condition, and its $1 is the same scan id
    // as in the UPDATE around it.
    const std::string left = "(probe_total - (" + std::string(kUnfinishedProbes) + "))";
    // The row changes only if the recount is higher: a stored 4 becomes 7, while a stored 7 or 8
    // stays and no row comes back. Without that condition a recount could take back probes
    // IncrProbeDone had counted, or report the same total to two callers.
    auto st = pool_
                  ->QueryRow(ctx,
                             "UPDATE scans SET probe_done = " + left +
                                 ", updated_at = $2 WHERE id = $1 AND state = 'completed' AND "
                                 "probe_done < probe_total AND probe_done < " +
                                 left + " RETURNING probe_done, probe_total",
                             {id, NowRFC3339()})
                  ->Scan({&done, &total});
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::nullopt;
      return base::Wrap(st.error(), "recount scan probes");
    }
    return std::pair(done, total);
  }

  // Removes only the file rows that still carry this scan's id; a file since taken over by another
  // scan's walk keeps its row. Each early return leaves before Commit.
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin tx");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    if (auto r = tx->Exec(ctx, "DELETE FROM files WHERE scan_id = $1", {id}); !r) {
      return base::Wrap(r.error(), "delete files for scan");
    }
    if (auto r = tx->Exec(ctx, "DELETE FROM scans WHERE id = $1", {id}); !r) {
      return base::Wrap(r.error(), "delete scan");
    }
    if (auto c = tx->Commit(ctx); !c) return std::unexpected(c.error());
    return base::Ok();
  }

  // Partial scans count here as well; LatestFullCompletedForLibrary leaves them out.
  base::Result<std::optional<Scan>> GetLatestCompletedForLibrary(
      const base::Context& ctx, std::string_view library_id) override {
    return One(ctx,
               std::string(kSelectScans) + " WHERE library_id = $1 AND state = 'completed'" +
                   std::string(kNewest) + " LIMIT 1",
               {library_id}, "get latest completed scan");
  }

  // "After" follows the order of kNewest: later created_at, or the same one with a greater id. For
  // a completed scan "b", a scan "c" with the same stamp is later and "a" is not. The two orders
  // must stay alike, or ViewOfScan could miss a scan that began after its latest one.
  base::Result<std::vector<std::string>> UnfinishedSince(const base::Context& ctx,
                                                         const Scan& completed) override {
    std::vector<std::string> out;
    auto rows =
        pool_->Query(ctx,
                     "SELECT id FROM scans WHERE library_id = $1 AND state <> 'completed' "
                     "AND (created_at > $2 OR (created_at = $2 AND id > $3))" +
                         std::string(kNewest),
                     {completed.library_id, FormatTime(completed.created_at), completed.id});
    if (!rows) return base::Wrap(rows.error(), "list unfinished scans");
    while ((*rows)->Next()) {
      std::string id;
      if (auto st = (*rows)->Scan({&id}); !st) return base::Wrap(st.error(), "scan row");
      out.push_back(std::move(id));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list unfinished scans");
    return out;
  }

  // Insert stores a whole-library scan's folder as NULL, which a plain comparison with '' would
  // not match; COALESCE covers both NULL and an empty text.
  base::Result<std::optional<Scan>> LatestFullCompletedForLibrary(
      const base::Context& ctx, std::string_view library_id) override {
    return One(ctx,
               std::string(kSelectScans) +
                   " WHERE library_id = $1 AND state = 'completed' AND COALESCE(folder, '') = ''" +
                   std::string(kNewest) + " LIMIT 1",
               {library_id}, "get latest full scan");
  }

 private:
  base::Status Exec(const base::Context& ctx, const std::string& sql, const kdb::Args& args,
                    std::string_view action) {
    // Only a reported error fails the call; the result itself, such as how many rows matched, is
    // not examined.
    if (auto r = pool_->Exec(ctx, sql, args); !r) return base::Wrap(r.error(), action);
    return base::Ok();
  }

  // Every row; a failed row ends the list with its own error ("scan row: ...").
  base::Result<std::vector<Scan>> Query(const base::Context& ctx, const std::string& sql,
                                        const kdb::Args& args, std::string_view action) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<Scan> out;
    while ((*rows)->Next()) {
      auto s = ReadScan(**rows);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    // Next also returns false when reading breaks off, so without this check a partial list would
    // pass for a complete one.
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  // The first row or none; every failure wrapped with `action` (none: as the row reader gives it).
  base::Result<std::optional<Scan>> One(const base::Context& ctx, const std::string& sql,
                                        const kdb::Args& args, std::string_view action) {
    // Reads every row the statement yields before taking the first, so callers narrow it with
    // LIMIT 1 or an id.
    auto list = Query(ctx, sql, args, "scan row");
    if (!list) {
      if (action.empty()) return std::unexpected(list.error());
      return base::Wrap(list.error(), action);
    }
    // Finding nothing is a success holding an empty optional; callers check the result first and
    // then the optional.
    if (list->empty()) return std::optional<Scan>();
    return std::optional<Scan>(std::move(list->front()));
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<ScanStore> NewScanStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<ScanStoreImpl>(std::move(pool));
}

// If A completed, then B failed and C is still running, the view of A lists C and B. Once C
// completes, A is no longer the latest and its view has no later scans.
base::Result<ScanView> ViewOfScan(const base::Context& ctx, ScanStore& scans, const Scan& scan) {
  ScanView view{.library_id = scan.library_id, .scan_id = scan.id, .later = {}};
  // A scan without a library or not completed is viewed by its own id alone, without a query.
  if (scan.library_id.empty() || scan.state != kScanCompleted) return view;
  auto latest = scans.GetLatestCompletedForLibrary(ctx, scan.library_id);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest || (*latest)->id != scan.id) return view;
  auto later = scans.UnfinishedSince(ctx, scan);
  if (!later) return std::unexpected(later.error());
  view.later = std::move(*later);
  return view;
}

}  // namespace salverin::api::store

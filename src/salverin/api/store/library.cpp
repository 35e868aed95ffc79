/*
 * Stores libraries in the database and writes them as JSON. Reads share one SELECT text: the
 * private Query runs it with a suffix, and ReadLibrary turns each row into a record, converting
 * times kept as text and the exclude list. Writes are single statements on the pool, except
 * Delete, which groups its steps in a transaction. The setters that return a bool take it from the
 * affected row count, while SetLastScannedAt and Update succeed even when no library has the id.
 */
#include "salverin/api/store/library.h"

#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
void to_json(nlohmann::ordered_json& j, const Library& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.id;
  j["name"] = l.name;
  j["path"] = l.path;
  j["excludes"] = l.excludes;
  j["auto_scan_enabled"] = l.auto_scan_enabled;
  j["scan_interval_s"] = l.scan_interval_s;
  // For a library never scanned the key is absent, not null.
  if (l.last_scanned_at) j["last_scanned_at"] = base::FormatRFC3339(*l.last_scanned_at);
  j["client_workflows_opt_out"] = l.client_workflows_opt_out;
  j["output_root"] = l.output_root;
  j["default_output_root"] = l.default_output_root;
  j["created_at"] = base::FormatRFC3339(l.created_at);
  j["updated_at"] = base::FormatRFC3339(l.updated_at);
  // Worked out at each write and not stored: an empty output_root with the default "/out/a" gives
  // "/out/a", and two empty roots give an empty string.
  j["effective_output_root"] = l.EffectiveOutputRoot();
}

}  // namespace salverin::api::store

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// ReadLibrary scans these columns by position, so both must change together. COALESCE is there
// because excludes is read into a plain string, which has no way to hold a NULL. Callers append
// their WHERE or ORDER BY with a leading space.
constexpr std::string_view kSelectLibrary =
    "SELECT id, name, path, COALESCE(excludes, '[]'), auto_scan_enabled, scan_interval_s, "
    "last_scanned_at, created_at, updated_at, client_workflows_opt_out, output_root, "
    "default_output_root FROM libraries";

// The exclude list as stored; a stored text that is not a list reads as an empty one.
std::vector<std::string> ReadExcludes(std::string_view text) {
  auto list = UnmarshalStringSlice(text);
  // A failed parse and a parse that yields no list end the same way, so one odd text does not fail
  // the reading of a whole list of libraries.
  if (!list || !*list) return {};
  return std::move(**list);
}

// Reads the current row, so Next must have returned true before the call. Columns stored in
// another form go into locals first and are converted once the scan has succeeded.
base::Result<Library> ReadLibrary(kdb::Rows& rows) {
  Library l;
  std::string excludes, created, updated;
  std::optional<std::string> scanned;
  // The column holds 0 or 1 as an integer, unlike client_workflows_opt_out, which is scanned
  // straight into a bool.
  int64_t auto_scan = 0;
  if (auto st = rows.Scan({&l.id, &l.name, &l.path, &excludes, &auto_scan, &l.scan_interval_s,
                           &scanned, &created, &updated, &l.client_workflows_opt_out,
                           &l.output_root, &l.default_output_root});
      !st) {
    return base::Wrap(st.error(), "library row");
  }
  l.excludes = ReadExcludes(excludes);
  l.auto_scan_enabled = auto_scan != 0;
  // A NULL leaves the field empty, meaning never scanned; ListDueForAutoScan takes such a library
  // as due.
  if (scanned) l.last_scanned_at = ParseTime(*scanned);
  l.created_at = ParseTime(created);
  l.updated_at = ParseTime(updated);
  return l;
}

class LibraryStoreImpl : public LibraryStore {
 public:
  explicit LibraryStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // A failing step returns before Commit and drops tx, and the steps already run must then have no
  // effect.
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin library delete tx");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    // The order matters. The steps for tasks and outputs find their rows through the files table,
    // so they would match nothing once the files were deleted. The library's own row goes last.
    // Each text is paired with the action named when that step fails.
    const std::pair<std::string, const char*> steps[] = {
        {"DELETE FROM tasks WHERE file_id IN (SELECT id FROM files WHERE library_id = $1)",
         "delete library tasks"},
        {"UPDATE file_outputs SET superseded_at = $2 WHERE superseded_at IS NULL AND file_id IN "
         "(SELECT id FROM files WHERE library_id = $1)",
         "supersede library outputs"},
        {"DELETE FROM files WHERE library_id = $1", "delete library files"},
        {"DELETE FROM scans WHERE library_id = $1", "delete library scans"},
        {"DELETE FROM libraries WHERE id = $1", "delete library"},
    };
    // The outputs are marked with this time and not deleted; those superseded earlier keep their
    // own time.
    const std::string now = NowRFC3339();
    for (const auto& [sql, action] : steps) {
      kdb::Args args = {std::string(id)};
      // The number of arguments has to fit the statement. Only the file_outputs step uses $2, so
      // only that one gets the time.
      if (sql.find("$2") != std::string::npos) args.emplace_back(now);
      if (auto r = tx->Exec(ctx, sql, args); !r) return base::Wrap(r.error(), action);
    }
    if (auto c = tx->Commit(ctx); !c) return std::unexpected(c.error());
    return base::Ok();
  }

  base::Result<std::optional<Library>> GetByID(const base::Context& ctx,
                                               std::string_view id) override {
    auto list = Query(ctx, std::string(kSelectLibrary) + " WHERE id = $1", {id}, "library row");
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<Library>();
    return std::optional<Library>(std::move(list->front()));
  }

  // Output roots and a last scan set in l are not written. An id already in use fails, and
  // IsUniqueViolation still recognises the error after wrapping.
  base::Status Insert(const base::Context& ctx, const Library& l) override {
    if (auto r = pool_->Exec(
            ctx,
            "INSERT INTO libraries (id, name, path, excludes, auto_scan_enabled, "
            "scan_interval_s, created_at, updated_at, client_workflows_opt_out) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {l.id, l.name, l.path, MarshalStringSlice(l.excludes),
             int64_t{l.auto_scan_enabled ? 1 : 0}, l.scan_interval_s, FormatTime(l.created_at),
             FormatTime(l.updated_at), l.client_workflows_opt_out});
        !r) {
      return base::Wrap(r.error(), "insert library");
    }
    return base::Ok();
  }

  base::Result<std::vector<Library>> List(const base::Context& ctx) override {
    return Query(ctx, std::string(kSelectLibrary) + " ORDER BY name", {}, "list libraries");
  }

  // With an interval of 3600 and now at 12:00:00, a last scan at 11:00:00 is due and one at
  // 11:00:01 is not. Without the test for an interval above 0, a library with interval 0 would be
  // due at every call.
  base::Result<std::vector<Library>> ListDueForAutoScan(const base::Context& ctx,
                                                        base::Time now) override {
    // Both sides compared as instants: the last scan plus the interval at or before now.
    return Query(ctx,
                 std::string(kSelectLibrary) +
                     " WHERE auto_scan_enabled = 1 AND scan_interval_s > 0 AND (last_scanned_at "
                     "IS NULL OR last_scanned_at::timestamptz <= $1::timestamptz - "
                     "(scan_interval_s * INTERVAL '1 second')) ORDER BY name",
                 {FormatTime(now)}, "list libraries due for auto scan");
  }

  // The row is matched by id alone, so setting the value it already has still returns true.
  base::Result<bool> SetClientWorkflowsOptOut(const base::Context& ctx, std::string_view id,
                                              bool opt_out) override {
    auto n = internal::RowsOf(pool_->Exec(
        ctx, "UPDATE libraries SET client_workflows_opt_out = $2, updated_at = $3 WHERE id = $1",
        {id, opt_out, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "set library client workflows opt-out");
    return *n > 0;
  }

  // The test for an empty root inside the UPDATE lets the first value win: after "/out/a", a call
  // with "/out/b" changes nothing and returns false. An unknown id also gives false. updated_at is
  // left alone.
  base::Result<bool> SetDefaultOutputRoot(const base::Context& ctx, std::string_view id,
                                          std::string_view root) override {
    auto n = internal::RowsOf(pool_->Exec(ctx,
                                          "UPDATE libraries SET default_output_root = $2 WHERE "
                                          "id = $1 AND default_output_root = ''",
                                          {id, root}));
    if (!n) return base::Wrap(n.error(), "set library default output root");
    return *n > 0;
  }

  // Leaves updated_at as it was, so that time does not show scans.
  base::Status SetLastScannedAt(const base::Context& ctx, std::string_view id,
                                base::Time at) override {
    if (auto r = pool_->Exec(ctx, "UPDATE libraries SET last_scanned_at = $2 WHERE id = $1",
                             {id, FormatTime(at)});
        !r) {
      return base::Wrap(r.error(), "set library last scanned at");
    }
    return base::Ok();
  }

  // An empty root is stored as an empty string, which EffectiveOutputRoot reads as none, so the
  // default root applies again.
  base::Result<bool> SetOutputRoot(const base::Context& ctx, std::string_view id,
                                   std::string_view root) override {
    auto n = internal::RowsOf(
        pool_->Exec(ctx, "UPDATE libraries SET output_root = $2, updated_at = $3 WHERE id = $1",
                    {id, root, NowRFC3339()}));
    if (!n) return base::Wrap(n.error(), "set library output root");
    return *n > 0;
  }

  // Output roots, the opt-out and the last scan in l are ignored, so saving a record read earlier
  // does not undo a scan time set since. updated_at comes from the clock, not from l.
  base::Status Update(const base::Context& ctx, const Library& l) override {
    if (auto r =
            pool_->Exec(ctx,
                        "UPDATE libraries SET name = $2, path = $3, excludes = $4, "
                        "auto_scan_enabled = $5, scan_interval_s = $6, updated_at = $7 WHERE "
                        "id = $1",
                        {l.id, l.name, l.path, MarshalStringSlice(l.excludes),
                         int64_t{l.auto_scan_enabled ? 1 : 0}, l.scan_interval_s, NowRFC3339()});
        !r) {
      return base::Wrap(r.error(), "update library");
    }
    return base::Ok();
  }

 private:
  // The action labels only a query that fails to start. An error in a row carries the label from
  // ReadLibrary, and one that ends the loop is passed on as it is.
  base::Result<std::vector<Library>> Query(const base::Context& ctx, const std::string& sql,
                                           const kdb::Args& args, std::string_view action) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<Library> out;
    while ((*rows)->Next()) {
      auto l = ReadLibrary(**rows);
      if (!l) return std::unexpected(l.error());
      out.push_back(std::move(*l));
    }
    // Tells a read that broke off from one that reached the last row, since Next returns false for
    // both.
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<LibraryStore> NewLibraryStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<LibraryStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

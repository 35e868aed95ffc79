/*
 * Stores health checks and generated outputs of files in SQL tables and turns their records into
 * JSON. Rows are keyed by file, content version and operation version (outputs also by operation),
 * so work on newer content or with a newer operation adds a row, while repeating the same work
 * replaces one. An output is live as long as its superseded_at is NULL, and the sums and the
 * listing by root count only live ones. The two store classes keep no state of their own besides
 * the shared connection pool. Times are written to the database as text and parsed again after a
 * row is scanned.
 */
#include "salverin/api/store/outputs.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

// Starts from a fresh object, so whatever j held before is gone. The keys keep the order of
// assignment, which makes the order of these lines part of the output.
void to_json(nlohmann::ordered_json& j, const FileHealth& h) {
  j = nlohmann::ordered_json::object();
  j["file_id"] = h.file_id;
  j["content_version"] = h.content_version;
  j["op_version"] = h.op_version;
  j["damaged"] = h.damaged;
  j["packets"] = h.packets;
  j["back_jumps"] = h.back_jumps;
  j["gaps"] = h.gaps;
  j["corrupt"] = h.corrupt;
  j["first_s"] = h.first_s;
  j["last_s"] = h.last_s;
  // A record without a task leaves the key out instead of writing an empty string.
  if (!h.task_id.empty()) j["task_id"] = h.task_id;
  j["checked_at"] = base::FormatRFC3339(h.checked_at);
}

// Readers tell a live output by the missing superseded_at key. task_id is written even when it is
// empty, unlike in the health record.
void to_json(nlohmann::ordered_json& j, const FileOutput& o) {
  j = nlohmann::ordered_json::object();
  j["file_id"] = o.file_id;
  j["library_id"] = o.library_id;
  j["content_version"] = o.content_version;
  j["operation"] = o.operation;
  j["op_version"] = o.op_version;
  j["output_root"] = o.output_root;
  j["bytes"] = o.bytes;
  j["task_id"] = o.task_id;
  j["created_at"] = base::FormatRFC3339(o.created_at);
  if (o.superseded_at) j["superseded_at"] = base::FormatRFC3339(*o.superseded_at);
}

void to_json(nlohmann::ordered_json& j, const OutputTotals& t) {
  // The library reads a braced list of pairs that each start with a string as an object, not as an
  // array.
  j = nlohmann::ordered_json{{"bytes", t.bytes}, {"count", t.count}};
}

// Flat on purpose of its use in a list: the three grouping fields stand beside the sums, whereas
// the plain totals get their key from the map that holds them.
void to_json(nlohmann::ordered_json& j, const OperationTotals& t) {
  j = nlohmann::ordered_json{{"library_id", t.library_id},
                             {"operation", t.operation},
                             {"op_version", t.op_version},
                             {"bytes", t.bytes},
                             {"count", t.count}};
}

namespace {

namespace kdb = kavrin::db;

// Get, ListUnchecked and Upsert have to agree on the content version: a file at version 0 is
// treated as version 1 when its health is looked up.
class FileHealthStoreImpl : public FileHealthStore {
 public:
  explicit FileHealthStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // The join with files supplies the current content version, so a record of older content is not
  // returned: for a file at version 3 with a record for version 2 only, the result is empty. Among
  // records of the current content the highest op_version wins. Soft-deleted files are not
  // filtered out here.
  base::Result<std::optional<FileHealth>> Get(const base::Context& ctx,
                                              std::string_view file_id) override {
    FileHealth h;
    std::string checked;
    // The scan targets must stay in the order of the selected columns, since they are matched by
    // position. The time is read as text first and parsed once the row is known to exist.
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT h.file_id, h.content_version, h.op_version, h.damaged, "
                             "h.packets, h.back_jumps, h.gaps, h.corrupt, h.first_s, h.last_s, "
                             "h.task_id, h.checked_at FROM file_health h JOIN files f ON f.id = "
                             "h.file_id WHERE h.file_id = $1 AND h.content_version = CASE WHEN "
                             "f.content_version > 0 THEN f.content_version ELSE 1 END ORDER BY "
                             "h.op_version DESC LIMIT 1",
                             {std::string(file_id)})
                  ->Scan({&h.file_id, &h.content_version, &h.op_version, &h.damaged, &h.packets,
                          &h.back_jumps, &h.gaps, &h.corrupt, &h.first_s, &h.last_s, &h.task_id,
                          &checked});
    if (!st) {
      // No row is a normal answer, for an unchecked file as well as for an unknown id, so it
      // becomes an empty optional. Other errors are passed on.
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::optional<FileHealth>();
      return base::Wrap(st.error(), "get file health");
    }
    h.checked_at = ParseTime(checked);
    return std::optional<FileHealth>(std::move(h));
  }

  // Finds work for the health check in pages: the caller passes the last id it got as after_id,
  // which works because the rows are ordered by the same id. Two subqueries exclude files that
  // already have a result and files for which a step was already made.
  base::Result<std::vector<File>> ListUnchecked(const base::Context& ctx, int64_t op_version,
                                                std::string_view prefix, std::string_view after_id,
                                                int64_t limit) override {
    // Gives 1 for versions 0 and 1 and the version itself above that, the same values as the
    // expression in Get. It is inserted twice below, so that the health record and the step's
    // external id are tested for the same version.
    constexpr std::string_view kVersion =
        "CASE WHEN f.content_version > 1 THEN f.content_version ELSE 1 END";
    // With prefix "p:" and file "x" at version 0, the external id looked for is "p:x:c1". The
    // step's state is not tested, so a failed step also keeps the file out until its content
    // version changes. op_version is not part of that id either, so a caller that raises it gets
    // such files again only with a different prefix. The braces are format placeholders filled in
    // order; a literal brace in this SQL would have to be doubled.
    const std::string sql = fmt::format(
        "{} f WHERE f.role = 'original' AND f.deleted_at IS NULL AND COALESCE(f.container, '') "
        "LIKE '%mpegts%' AND f.id > $3 AND NOT EXISTS (SELECT 1 FROM file_health h WHERE "
        "h.file_id = f.id AND h.content_version = {} AND h.op_version = $1) AND NOT EXISTS "
        "(SELECT 1 FROM tasks t WHERE t.source = 'rules' AND t.external_id = $2 || f.id || ':c' "
        "|| CAST({} AS TEXT)) ORDER BY f.id LIMIT $4",
        internal::SelectFilesNoInfo(), kVersion, kVersion);
    auto rows = pool_->Query(ctx, sql, {op_version, prefix, after_id, limit});
    if (!rows) return base::Wrap(rows.error(), "list files without a health check");
    std::vector<File> out;
    while ((*rows)->Next()) {
      auto f = internal::ReadFileRow(**rows);
      // One unreadable row fails the whole listing, so the caller never takes a partial page for a
      // full one. The rows are closed before the early return.
      if (!f) {
        (*rows)->Close();
        return base::Wrap(f.error(), "list files without a health check");
      }
      out.push_back(std::move(*f));
    }
    // Next also ends the loop when reading breaks off, so without this check a cut-off list would
    // look complete.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list files without a health check");
    return out;
  }

  // count(*) without grouping returns one row even when nothing matches, so there is no case for
  // missing rows as in Get: no steps simply gives 0.
  base::Result<int64_t> Unfinished(const base::Context& ctx, std::string_view step_type) override {
    int64_t n = 0;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT count(*) FROM tasks WHERE source = 'rules' AND step_type = $1 "
                             "AND state IN ('pending', 'assigned', 'running')",
                             {std::string(step_type)})
                  ->Scan({&n});
    if (!st) return base::Wrapf(st.error(), "count unfinished {} steps", step_type);
    return n;
  }

  // A repeated check with the same three versions overwrites the earlier result, while a higher
  // op_version adds a row that Get then prefers. The content version is stored as given, and Get
  // looks for 1 or more, so the record for a file at version 0 must be passed with version 1.
  base::Status Upsert(const base::Context& ctx, const FileHealth& h) override {
    auto r = pool_->Exec(
        ctx,
        "INSERT INTO file_health (file_id, content_version, op_version, damaged, packets, "
        "back_jumps, gaps, corrupt, first_s, last_s, task_id, checked_at) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (file_id, content_version, op_version) DO "
        "UPDATE SET damaged = EXCLUDED.damaged, packets = EXCLUDED.packets, back_jumps = "
        "EXCLUDED.back_jumps, gaps = EXCLUDED.gaps, corrupt = EXCLUDED.corrupt, first_s = "
        "EXCLUDED.first_s, last_s = EXCLUDED.last_s, task_id = EXCLUDED.task_id, checked_at = "
        "EXCLUDED.checked_at",
        {h.file_id, h.content_version, h.op_version, h.damaged, h.packets, h.back_jumps, h.gaps,
         h.corrupt, h.first_s, h.last_s, h.task_id, FormatTime(h.checked_at)});
    if (!r) return base::Wrap(r.error(), "record file health");
    return base::Ok();
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

// The column order is tied to the scan in List; a change here needs the same change there. The
// text ends without a space, so the callers' conditions begin with one.
constexpr std::string_view kSelectOutputs =
    "SELECT file_id, library_id, content_version, operation, op_version, output_root, bytes, "
    "task_id, created_at, superseded_at FROM file_outputs";

// Outputs are never deleted here. They are marked with a superseded_at time, and Upsert can make
// them live again.
class FileOutputStoreImpl : public FileOutputStore {
 public:
  explicit FileOutputStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // Does not filter on superseded_at, so the result is the file's full history, oldest content
  // first.
  base::Result<std::vector<FileOutput>> ListByFile(const base::Context& ctx,
                                                   std::string_view file_id) override {
    return List(ctx,
                std::string(kSelectOutputs) +
                    " WHERE file_id = $1 ORDER BY content_version, operation, op_version",
                std::string(file_id));
  }

  // The root is compared as a whole string, not as a path prefix: outputs recorded under a
  // subfolder of it are not included.
  base::Result<std::vector<FileOutput>> ListLive(const base::Context& ctx,
                                                 std::string_view output_root) override {
    return List(ctx,
                std::string(kSelectOutputs) +
                    " WHERE output_root = $1 AND superseded_at IS NULL ORDER BY file_id, "
                    "content_version, operation, op_version",
                std::string(output_root));
  }

  // Two live outputs of 100 and 50 bytes in one library give {150, 2} under its id. A library
  // without live outputs has no entry, so callers must not expect every id in the map.
  base::Result<std::map<std::string, OutputTotals>> SumByLibrary(
      const base::Context& ctx) override {
    return Sum(ctx, "library_id");
  }

  base::Result<std::map<std::string, OutputTotals>> SumByRoot(const base::Context& ctx) override {
    return Sum(ctx, "output_root");
  }

  // Different versions of one operation stay separate rows, which shows how much space the outputs
  // of an older version still take. Without live outputs the list is empty.
  base::Result<std::vector<OperationTotals>> SumByLibraryOperation(
      const base::Context& ctx) override {
    // SUM yields NULL for a group that has only NULL sizes; COALESCE turns that into 0 so that it
    // fits the integer field.
    auto rows = pool_->Query(ctx,
                             "SELECT library_id, operation, op_version, COALESCE(SUM(bytes), 0), "
                             "count(*) FROM file_outputs WHERE superseded_at IS NULL GROUP BY "
                             "library_id, operation, op_version ORDER BY library_id, operation, "
                             "op_version",
                             {});
    if (!rows) return base::Wrap(rows.error(), "sum file outputs by operation");
    std::vector<OperationTotals> out;
    while ((*rows)->Next()) {
      OperationTotals t;
      if (auto st = (*rows)->Scan({&t.library_id, &t.operation, &t.op_version, &t.bytes, &t.count});
          !st) {
        return base::Wrap(st.error(), "file output operation totals row");
      }
      out.push_back(std::move(t));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "sum file outputs by operation");
    return out;
  }

  // The comparison is strict: with live outputs for versions 1, 2 and 3, a call with 3 supersedes
  // 1 and 2 and leaves 3 live.
  base::Status Supersede(const base::Context& ctx, std::string_view file_id,
                         int64_t content_version, base::Time at) override {
    // Rows already superseded are skipped, so they keep their first time and a repeated call
    // changes nothing. Matching no row still counts as success. The arguments are bound by number,
    // not by their place in the text.
    auto r = pool_->Exec(ctx,
                         "UPDATE file_outputs SET superseded_at = $3 WHERE file_id = $1 AND "
                         "content_version < $2 AND superseded_at IS NULL",
                         {std::string(file_id), content_version, FormatTime(at)});
    if (!r) return base::Wrap(r.error(), "supersede file outputs");
    return base::Ok();
  }

  // Unlike Supersede, this also retires the outputs of the current content, leaving the file
  // without live ones.
  base::Status SupersedeAll(const base::Context& ctx, std::string_view file_id,
                            base::Time at) override {
    auto r = pool_->Exec(ctx,
                         "UPDATE file_outputs SET superseded_at = $2 WHERE file_id = $1 AND "
                         "superseded_at IS NULL",
                         {std::string(file_id), FormatTime(at)});
    if (!r) return base::Wrap(r.error(), "supersede all file outputs");
    return base::Ok();
  }

  // o.superseded_at is ignored: both the insert and the update write NULL, so a superseded output
  // that is made again becomes live. Library, root and creation time are replaced too, so the row
  // describes the newest output and no longer where the earlier one was.
  base::Status Upsert(const base::Context& ctx, const FileOutput& o) override {
    // A default-constructed time means that the caller gave none.
    const base::Time created = o.created_at == base::Time{} ? base::Now() : o.created_at;
    auto r = pool_->Exec(
        ctx,
        "INSERT INTO file_outputs (file_id, library_id, content_version, operation, op_version, "
        "output_root, bytes, task_id, created_at, superseded_at) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8, $9, NULL) ON CONFLICT (file_id, content_version, operation, op_version) DO UPDATE "
        "SET library_id = EXCLUDED.library_id, output_root = EXCLUDED.output_root, bytes = "
        "EXCLUDED.bytes, task_id = EXCLUDED.task_id, created_at = EXCLUDED.created_at, "
        "superseded_at = NULL",
        {o.file_id, o.library_id, o.content_version, o.operation, o.op_version, o.output_root,
         o.bytes, o.task_id, FormatTime(created)});
    if (!r) return base::Wrap(r.error(), "upsert file output");
    return base::Ok();
  }

 private:
  // Runs one of the queries built on kSelectOutputs, which must have $1 as its only parameter. An
  // error at any row discards what was read so far.
  base::Result<std::vector<FileOutput>> List(const base::Context& ctx, const std::string& sql,
                                             const std::string& arg) {
    auto rows = pool_->Query(ctx, sql, {arg});
    if (!rows) return base::Wrap(rows.error(), "list file outputs");
    std::vector<FileOutput> out;
    while ((*rows)->Next()) {
      FileOutput o;
      std::string created;
      // NULL marks a live output, so the column needs an optional to scan into; an empty one
      // leaves the record's field unset.
      std::optional<std::string> superseded;
      if (auto st = (*rows)->Scan({&o.file_id, &o.library_id, &o.content_version, &o.operation,
                                   &o.op_version, &o.output_root, &o.bytes, &o.task_id, &created,
                                   &superseded});
          !st) {
        return base::Wrap(st.error(), "file output row");
      }
      o.created_at = ParseTime(created);
      if (superseded) o.superseded_at = ParseTime(*superseded);
      out.push_back(std::move(o));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list file outputs");
    return out;
  }

  // The column name is joined into the text because a bound parameter can only stand for a value,
  // not for a column. It appears in both SELECT and GROUP BY, and these must name the same column.
  base::Result<std::map<std::string, OutputTotals>> Sum(const base::Context& ctx,
                                                        std::string_view column) {
    // The column is one of two fixed names, never outside input.
    auto rows = pool_->Query(ctx,
                             "SELECT " + std::string(column) +
                                 ", COALESCE(SUM(bytes), 0), count(*) FROM file_outputs WHERE "
                                 "superseded_at IS NULL GROUP BY " +
                                 std::string(column),
                             {});
    if (!rows) return base::Wrapf(rows.error(), "sum file outputs by {}", column);
    std::map<std::string, OutputTotals> out;
    while ((*rows)->Next()) {
      std::string key;
      OutputTotals t;
      if (auto st = (*rows)->Scan({&key, &t.bytes, &t.count}); !st) {
        return base::Wrap(st.error(), "file output totals row");
      }
      // Grouping returns each key once, so no total is overwritten.
      out[key] = t;
    }
    if (auto err = (*rows)->Err()) return base::Wrapf(*err, "sum file outputs by {}", column);
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// The implementation class is local to this source, so callers reach it only through the
// interface. The store shares ownership of the pool and keeps it alive for as long as the store
// exists.
std::shared_ptr<FileHealthStore> NewFileHealthStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<FileHealthStoreImpl>(std::move(pool));
}

// May be given the same pool as the health store, since each holds its own shared pointer to it.
std::shared_ptr<FileOutputStore> NewFileOutputStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<FileOutputStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store

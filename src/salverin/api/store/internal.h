// Pieces shared by the files of the store (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/db/db.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/registry.h"
#include "salverin/api/store/task.h"

namespace salverin::api::store::internal {

namespace kdb = kavrin::db;

// The 50 columns every read of steps selects, in the order ReadTask reads them.
extern const std::string_view kTaskColumns;
// "SELECT <kTaskColumns> FROM tasks".
extern const std::string kSelectTasks;
// The insert of one step from InsertArgs.
extern const std::string kInsertTask;

// Reads one step from a one-row result: none when there is no row ("task row: ...").
base::Result<std::optional<Task>> ReadTask(kdb::Row& row);
// Reads the current row of a cursor ("task row: ...").
base::Result<Task> ReadTask(kdb::Rows& rows);
// Reads the current row of a cursor whose one column past the step's is a number.
base::Result<Task> ReadTask(kdb::Rows& rows, int64_t& extra);
// Every row of a query of steps; a failed row ends the list with its error, an error after the
// last row is wrapped with `action`.
base::Result<std::vector<Task>> QueryTasks(const base::Context& ctx, kdb::Querier& q,
                                           std::string_view sql, const kdb::Args& args,
                                           std::string_view action);

// Fills the record's defaults (in place) and gives the values of kInsertTask: ErrTaskNoSource,
// "marshal ...: ..." for a JSON column that cannot be written.
base::Result<kdb::Args> InsertArgs(Task& t);

// The parameters as stored: a JSON object text, "{}" when empty ("marshal params: ...").
base::Result<std::string> MarshalParams(std::string_view params, std::string_view what = "params");
// The encoder arguments as stored: a JSON array, "null" when absent.
std::string MarshalArgs(const std::optional<std::vector<std::string>>& args);

// A statement that archives the attempt of every step matching `where` (that had started or is
// "failed") with `reason` into step_attempts and then applies `set` to those steps, as one
// statement (a data-changing common table that the SQLite rewrites split in two). `where` names
// the step's id as tasks.id: step_attempts has an id of another type.
std::string ArchiveAndReset(std::string_view reason, std::string_view where, std::string_view set);

// Runs one statement on a pool inside a transaction of its own, so that statements the SQLite
// rewrites split in two commit together; gives the rows changed by the last.
base::Result<int64_t> ExecInTx(const base::Context& ctx, kdb::Pool& pool, const std::string& sql,
                               const kdb::Args& args);

// The rows a statement changed.
base::Result<int64_t> RowsOf(base::Result<kdb::CommandTag> tag);

// The claim procedure of TaskStore::Claim; a worker with less than min_disk_free bytes of free
// work space claims nothing.
base::Result<std::vector<Task>> Claim(const base::Context& ctx, kdb::Pool& pool, int64_t limit,
                                      std::string_view worker_id, bool pinned_only,
                                      const std::optional<FreeSlots>& free, int64_t min_disk_free);

// "SELECT <file columns> FROM files", with the empty text for the probe JSON, and the reader of
// one of its rows.
const std::string& SelectFilesNoInfo();
base::Result<File> ReadFileRow(kdb::Rows& rows);
// The same with the probe JSON.
const std::string& SelectFiles();

// FileStore's Upsert and MoveFile on a pool or inside a transaction.
base::Status UpsertFileOn(const base::Context& ctx, kdb::Querier& q, const File& f);
base::Status MoveFileOn(const base::Context& ctx, kdb::Querier& q, std::string_view keep_id,
                        const File& to);

// An optional text column: NULL when empty.
kdb::Value NullIfEmpty(std::string_view s);

// Inserts the step's lines of a known level through `q`, in chunks of at most kLogChunk lines;
// how many it stored.
base::Result<int64_t> InsertLogs(const base::Context& ctx, kdb::Querier& q,
                                 std::string_view task_id, const std::vector<LogLine>& lines);

}  // namespace salverin::api::store::internal

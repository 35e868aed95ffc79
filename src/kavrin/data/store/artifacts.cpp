/*
 * Keeps one row per file and kind in file_artifacts with the size, place and versions of what was
 * made for the file, and sums those rows per kind and per library. Most methods turn the file id
 * into a UUID before any SQL runs, so malformed text gets a quiet answer instead of a failed cast.
 * Single records and lists are read by column name through Collect, while ScanAll fills
 * destinations in the order of the select list. Inserts take the id from media_files, so an
 * unknown file adds nothing. One-time steps are remembered as rows of maintenance_runs.
 */
#include "kavrin/data/store/artifacts.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/uuid.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// Gives the id as the parser returns it, or nothing for text that is no UUID. What a bad id means
// is left to the caller: not found, an empty list, nothing to do or an error.
std::optional<std::string> FileID(std::string_view id) {
  auto u = base::ParseUUID(id);
  if (!u) return std::nullopt;
  return *u;
}

// Serves every statement that selects kRecordColumns. All five columns are fetched before the loop
// looks at the first status, so on failure the record may be partly filled and must not be used.
base::Status ReadRecord(const RowView& row, ArtifactRecord* r) {
  std::string meta;
  for (auto st : {row.Get("bytes", &r->bytes), row.Get("remote_path", &r->remote_path),
                  row.Get("content_version", &r->content_version),
                  row.Get("op_version", &r->op_version), row.Get("meta", &meta)})
    if (!st) return st;
  // The statement delivers a null meta as empty text, so leaving the field unset here restores the
  // difference between none and some.
  if (!meta.empty()) r->meta = std::move(meta);
  return base::Ok();
}

// Both nullable columns are coalesced to '' because ReadRecord reads them into plain strings; the
// names after "as" are the ones it looks up.
constexpr std::string_view kRecordColumns =
    "bytes, coalesce(remote_path, '') as remote_path, content_version, op_version, "
    "coalesce(meta::text, '') as meta";

constexpr std::string_view kBeforeFirstFile = "00000000-0000-0000-0000-000000000000";

}  // namespace

void to_json(nlohmann::json& j, const ArtifactTotal& t) {
  j = nlohmann::json{{"kind", t.kind}, {"bytes", t.bytes}, {"files", t.files}};
}

void to_json(nlohmann::json& j, const FileArtifact& a) {
  j = {{"kind", a.kind}, {"bytes", a.bytes}, {"updated_at", base::FormatRFC3339(a.updated_at)}};
}

void to_json(nlohmann::json& j, const LibraryArtifactTotal& t) {
  j = {{"library_id", t.library_id}, {"kind", t.kind}, {"bytes", t.bytes}, {"files", t.files}};
}

base::Result<ArtifactRecord> Artifacts::FileArtifact(const base::Context& ctx,
                                                     std::string_view file_id,
                                                     std::string_view kind) {
  auto id = FileID(file_id);
  if (!id) return std::unexpected(ErrNotFound.ToError());
  auto rows =
      Collect<ArtifactRecord>(ctx, Db(),
                              std::string("select ") + std::string(kRecordColumns) +
                                  " from file_artifacts where file_id = $1::uuid and kind = $2",
                              {*id, kind}, ReadRecord);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNotFound.ToError());
  // The upsert's conflict key of file id and kind allows one row at most, so the first row is the
  // record.
  return std::move(rows->front());
}

base::Result<std::map<std::string, ArtifactRecord>> Artifacts::FileArtifactsOf(
    const base::Context& ctx, std::string_view kind, const std::vector<std::string>& file_ids) {
  std::map<std::string, ArtifactRecord> out;
  if (file_ids.empty()) return out;
  using Keyed = std::pair<std::string, ArtifactRecord>;
  // The ids are compared as text instead of casting the array to uuid: a string that is no id then
  // matches nothing, where a cast would fail the whole statement. An id is found only when spelled
  // as the database prints it. Files without a record of the kind are simply absent from the map.
  auto rows = Collect<Keyed>(
      ctx, Db(),
      std::string("select file_id::text as file_id, ") + std::string(kRecordColumns) +
          " from file_artifacts where kind = $1 and file_id::text = any($2::text[])",
      {kind, file_ids}, [](const RowView& row, Keyed* k) -> base::Status {
        if (auto st = row.Get("file_id", &k->first); !st) return st;
        return ReadRecord(row, &k->second);
      });
  if (!rows) return std::unexpected(rows.error());
  for (auto& [id, rec] : *rows) out.emplace(std::move(id), std::move(rec));
  return out;
}

base::Result<std::vector<FileArtifact>> Artifacts::FileArtifacts(const base::Context& ctx,
                                                                 std::string_view file_id) {
  auto id = FileID(file_id);
  // Inside the class FileArtifact names the method, which hides the struct, so the struct needs
  // its store:: here and below.
  if (!id) return std::vector<store::FileArtifact>{};
  return Collect<store::FileArtifact>(
      ctx, Db(),
      "select kind, bytes, updated_at from file_artifacts where file_id = $1::uuid order by kind",
      {*id}, [](const RowView& row, store::FileArtifact* a) -> base::Status {
        for (auto st : {row.Get("kind", &a->kind), row.Get("bytes", &a->bytes),
                        row.Get("updated_at", &a->updated_at)})
          if (!st) return st;
        return base::Ok();
      });
}

base::Status Artifacts::SetFileArtifact(const base::Context& ctx, std::string_view file_id,
                                        std::string_view kind, int64_t bytes) {
  // Without store:: the method of the same name would be found instead of the free function.
  // Fields not named in the initializer keep their defaults.
  return store::RecordFileArtifact(ctx, Db(), file_id, kind, ArtifactRecord{.bytes = bytes});
}

base::Status Artifacts::DeleteFileArtifacts(const base::Context& ctx, std::string_view file_id) {
  return store::DeleteFileArtifacts(ctx, Db(), file_id);
}

base::Result<std::vector<LibraryArtifactTotal>> Artifacts::LibraryArtifactTotals(
    const base::Context& ctx) {
  // The join drops retired files before grouping, so a library with none but retired files gets no
  // row instead of a zero. PostgreSQL sums bigint as numeric, hence the cast back for an int64_t.
  // Two live files of 10 and 5 bytes in one library and kind give bytes 15 and files 2.
  return Collect<LibraryArtifactTotal>(
      ctx, Db(),
      "select f.library_id as library_id, a.kind as kind, coalesce(sum(a.bytes), 0)::bigint as "
      "bytes, count(*) as files from file_artifacts a join media_files f on f.id = a.file_id "
      "where f.retired_at is null group by f.library_id, a.kind order by f.library_id, a.kind",
      {}, [](const RowView& row, LibraryArtifactTotal* t) -> base::Status {
        for (auto st : {row.Get("library_id", &t->library_id), row.Get("kind", &t->kind),
                        row.Get("bytes", &t->bytes), row.Get("files", &t->files)})
          if (!st) return st;
        return base::Ok();
      });
}

base::Result<bool> Artifacts::MaintenanceDone(const base::Context& ctx, std::string_view name) {
  auto rows =
      Collect<std::string>(ctx, Db(), "select name from maintenance_runs where name = $1", {name},
                           [](const RowView& row, std::string* n) { return row.Get("name", n); });
  if (!rows) return std::unexpected(rows.error());
  // The row's presence is the whole answer; finished_at is not consulted.
  return !rows->empty();
}

base::Status Artifacts::MarkMaintenanceDone(const base::Context& ctx, std::string_view name) {
  // Marking a step twice only moves its time forward, so a step that is run again needs no check
  // before it is marked.
  auto tag = Db().Exec(ctx,
                       "insert into maintenance_runs (name, finished_at) values ($1, now()) "
                       "on conflict (name) do update set finished_at = now()",
                       {name});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// --- Records written as artifacts are made.

base::Status Artifacts::RecordFileArtifact(const base::Context& ctx, std::string_view file_id,
                                           std::string_view kind, int64_t bytes,
                                           std::string_view remote_path, int64_t content_version,
                                           int64_t op_version, std::string_view meta) {
  auto id = FileID(file_id);
  if (!id) return base::Ok();
  // The row is removed rather than kept with size 0, since any row at all makes
  // FilesWithoutArtifacts pass over the file.
  if (bytes <= 0) {
    auto r = Db().Exec(ctx, "delete from file_artifacts where file_id = $1::uuid and kind = $2",
                       {*id, kind});
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }
  // Empty text is not valid JSON and would fail the jsonb cast, so no meta is sent as null.
  db::Value meta_value = meta.empty() ? db::Value() : db::Value(db::Json{std::string(meta)});
  // Selecting from media_files turns an unknown file into an insert of no rows, which still
  // succeeds. On a conflict every column is replaced, so a caller must pass the full record: an
  // empty remote path or meta wipes the earlier one.
  auto r = Db().Exec(ctx,
                     "insert into file_artifacts (file_id, kind, bytes, remote_path, "
                     "content_version, op_version, meta, updated_at) select id, $2, $3, $4, $5, "
                     "$6, $7::jsonb, now() from media_files where id = $1::uuid on conflict "
                     "(file_id, kind) do update set bytes = excluded.bytes, remote_path = "
                     "excluded.remote_path, content_version = excluded.content_version, "
                     "op_version = excluded.op_version, meta = excluded.meta, updated_at = "
                     "excluded.updated_at",
                     {*id, kind, bytes, remote_path, content_version, op_version, meta_value});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Artifacts::SeedFileArtifacts(const base::Context& ctx, std::string_view file_id,
                                          const std::map<std::string, int64_t>& sizes) {
  auto id = FileID(file_id);
  if (!id) return base::Ok();
  // Each kind is a statement of its own, so a failure midway keeps the kinds already added unless
  // the repository is bound to a caller's transaction.
  for (const auto& [kind, bytes] : sizes) {
    // Unlike RecordFileArtifact, a size of 0 or less is passed over here and deletes nothing.
    if (bytes <= 0) continue;
    auto r = Db().Exec(ctx,
                       "insert into file_artifacts (file_id, kind, bytes, updated_at) select id, "
                       "$2, $3, now() from media_files where id = $1::uuid on conflict (file_id, "
                       "kind) do nothing",
                       {*id, kind, bytes});
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Result<std::vector<ArtifactTotal>> Artifacts::ArtifactTotals(const base::Context& ctx) {
  return ScanAll<ArtifactTotal>(
      ctx, Db(),
      "select a.kind, coalesce(sum(a.bytes), 0)::bigint, count(*) from file_artifacts a join "
      "media_files f on f.id = a.file_id where f.retired_at is null group by a.kind order by "
      "a.kind",
      {}, [](ArtifactTotal& t) {
        // Filled by position, so this order must follow the select list.
        return db::Dests{&t.kind, &t.bytes, &t.files};
      });
}

base::Result<std::vector<std::string>> Artifacts::FilesWithoutArtifacts(const base::Context& ctx,
                                                                        std::string_view after,
                                                                        int64_t limit) {
  // The statement always compares with an id, so the start of the walk needs one too.
  std::string from(kBeforeFirstFile);
  if (!after.empty()) {
    auto id = FileID(after);
    // Reading a malformed position as the start would quietly begin the walk again, so this is an
    // error and not an empty page.
    if (!id) return std::unexpected(base::Errorf("invalid file id {}", base::Quote(after)));
    from = *id;
  }
  // The last id of one page is the after of the next. Files that gain a record between two pages
  // drop out without shifting the rest, as they would with an offset.
  return ScanAll<std::string>(
      ctx, Db(),
      "select f.id::text from media_files f where f.id > $1::uuid and not exists (select 1 from "
      "file_artifacts a where a.file_id = f.id) order by f.id limit $2",
      {from, limit}, [](std::string& id) { return db::Dests{&id}; });
}

}  // namespace kavrin::store

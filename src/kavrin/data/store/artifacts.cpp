#include "kavrin/data/store/artifacts.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/uuid.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

std::optional<std::string> FileID(std::string_view id) {
  auto u = base::ParseUUID(id);
  if (!u) return std::nullopt;
  return *u;
}

base::Status ReadRecord(const RowView& row, ArtifactRecord* r) {
  std::string meta;
  for (auto st : {row.Get("bytes", &r->bytes), row.Get("remote_path", &r->remote_path),
                  row.Get("content_version", &r->content_version),
                  row.Get("op_version", &r->op_version), row.Get("meta", &meta)})
    if (!st) return st;
  if (!meta.empty()) r->meta = std::move(meta);
  return base::Ok();
}

constexpr std::string_view kRecordColumns =
    "bytes, coalesce(remote_path, '') as remote_path, content_version, op_version, "
    "coalesce(meta::text, '') as meta";

}  // namespace

void to_json(nlohmann::json& j, const FileArtifact& a) {
  j = {{"kind", a.kind}, {"bytes", a.bytes}, {"updated_at", base::FormatRFC3339(a.updated_at)}};
}

void to_json(nlohmann::json& j, const LibraryArtifactTotal& t) {
  j = {{"library_id", t.library_id}, {"kind", t.kind}, {"bytes", t.bytes}, {"files", t.files}};
}

base::Result<ArtifactRecord> FileArtifactOps::FileArtifact(const base::Context& ctx,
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
  return std::move(rows->front());
}

base::Result<std::map<std::string, ArtifactRecord>> FileArtifactOps::FileArtifactsOf(
    const base::Context& ctx, std::string_view kind, const std::vector<std::string>& file_ids) {
  std::map<std::string, ArtifactRecord> out;
  if (file_ids.empty()) return out;
  using Keyed = std::pair<std::string, ArtifactRecord>;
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

base::Result<std::vector<FileArtifact>> FileArtifactOps::FileArtifacts(const base::Context& ctx,
                                                                       std::string_view file_id) {
  auto id = FileID(file_id);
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

base::Status FileArtifactOps::SetFileArtifact(const base::Context& ctx, std::string_view file_id,
                                              std::string_view kind, int64_t bytes) {
  return RecordFileArtifact(ctx, Db(), file_id, kind, ArtifactRecord{.bytes = bytes});
}

base::Status FileArtifactOps::DeleteFileArtifacts(const base::Context& ctx,
                                                  std::string_view file_id) {
  return store::DeleteFileArtifacts(ctx, Db(), file_id);
}

base::Result<std::vector<LibraryArtifactTotal>> FileArtifactOps::LibraryArtifactTotals(
    const base::Context& ctx) {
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

base::Result<bool> FileArtifactOps::MaintenanceDone(const base::Context& ctx,
                                                    std::string_view name) {
  auto rows =
      Collect<std::string>(ctx, Db(), "select name from maintenance_runs where name = $1", {name},
                           [](const RowView& row, std::string* n) { return row.Get("name", n); });
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

base::Status FileArtifactOps::MarkMaintenanceDone(const base::Context& ctx, std::string_view name) {
  auto tag = Db().Exec(ctx,
                       "insert into maintenance_runs (name, finished_at) values ($1, now()) "
                       "on conflict (name) do update set finished_at = now()",
                       {name});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

}  // namespace kavrin::store

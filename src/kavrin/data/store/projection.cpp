// Farm files as catalogue rows and the farm event streams' cursors.
#include "kavrin/data/store/projection.h"

#include <fmt/format.h>

#include <optional>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// The assignments an existing row takes from a projected file beyond its plain columns, given
// the expressions of the new kind, size, edition, edition source, content version and whether
// the file goes back to matching. Every comparison reads the row's values from before the write.
std::string MergeAssignments(std::string_view kind, std::string_view size, std::string_view edition,
                             std::string_view edition_source, std::string_view content_version,
                             std::string_view rematch) {
  return fmt::format(
      "edition = case when media_files.edition_source = 'manual' then media_files.edition else "
      "{edition} end, "
      "edition_source = case when media_files.edition_source = 'manual' then "
      "media_files.edition_source else {source} end, "
      "match_status = case when media_files.kind = {kind} and not {rematch} then "
      "media_files.match_status else 'pending' end, "
      "match_note = case when media_files.kind = {kind} and not {rematch} then "
      "media_files.match_note else null end, "
      "probe = case when {same} then media_files.probe else null end, "
      "keyframes = case when {same} then media_files.keyframes else null end, "
      "keyframes_source = case when {same} then media_files.keyframes_source else null end, "
      "audio_labels = case when {same} then media_files.audio_labels else null end, "
      "probe_error = null, retired_at = null, content_version = {version}, updated_at = now()",
      fmt::arg("edition", edition), fmt::arg("source", edition_source), fmt::arg("kind", kind),
      fmt::arg("same", fmt::format("media_files.size_bytes = {}", size)),
      fmt::arg("version", content_version), fmt::arg("rematch", rematch));
}

// The holder of the new key other than the moving row: retired, unbound from the farm and keyed
// apart by its own id, so the key is free for the moving row.
constexpr std::string_view kDisplace =
    "update media_files set retired_at = now(), salverin_file_id = null, file_key = "
    "media_files.file_key || '#displaced-' || media_files.id::text, updated_at = now() where "
    "file_key = $1 and id <> $2";

// Whether the live row already holds everything writing f would store: the same key, place,
// size, time, kind, edition and content version, and no probe error. The engines keep times
// to the microsecond (rounded or cut), so a time within one microsecond is the same.
bool Holds(const MediaFile& row, const FileUpsert& f) {
  auto same_time = [](const std::optional<base::Time>& a, const std::optional<base::Time>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return (*a > *b ? *a - *b : *b - *a) < std::chrono::microseconds(1);
  };
  std::optional<std::string> edition_source;
  if (f.edition) edition_source = "path";
  bool same_edition = row.edition_source == "manual" ||
                      (row.edition == f.edition && row.edition_source == edition_source);
  return !row.retired_at && !row.probe_error && row.file_key == f.file_key &&
         row.library_id == f.library_id && row.library_name == f.library_name &&
         row.library_kind == f.library_kind && row.path == f.path &&
         row.size_bytes == f.size_bytes && same_time(row.mtime, f.mtime) && row.kind == f.kind &&
         row.extra_category == f.extra_category && row.parent_folder == f.parent_folder &&
         row.content_version == f.content_version && same_edition;
}

}  // namespace

base::Result<ProjectedUpsert> Projection::UpsertProjectedFile(const base::Context& ctx,
                                                              std::string_view salverin_file_id,
                                                              const FileUpsert& f) {
  static const std::string kMove = fmt::format(
      "update media_files set file_key = $2, library_id = $3, library_name = $4, library_kind = "
      "$5, path = $6, size_bytes = $7, mtime = $8, kind = $9, extra_category = $10, "
      "parent_folder = $11, {} where id = $1",
      MergeAssignments("$9", "$7", "$12", "$13", "$14", "$15::boolean"));
  static const std::string kInsert = fmt::format(
      "insert into media_files (file_key, library_id, library_name, path, size_bytes, mtime, "
      "kind, extra_category, parent_folder, edition, edition_source, library_kind, thumb_path, "
      "salverin_file_id, content_version) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
      "$12, $13, $14, $15) on conflict (file_key) do update set library_id = "
      "excluded.library_id, library_name = excluded.library_name, library_kind = "
      "excluded.library_kind, path = excluded.path, size_bytes = excluded.size_bytes, mtime = "
      "excluded.mtime, kind = excluded.kind, extra_category = excluded.extra_category, "
      "parent_folder = excluded.parent_folder, salverin_file_id = excluded.salverin_file_id, {} "
      "returning id::text",
      MergeAssignments("excluded.kind", "excluded.size_bytes", "excluded.edition",
                       "excluded.edition_source", "excluded.content_version", "$16::boolean"));

  const std::string farm_id(salverin_file_id);
  // A restart or a scan with nothing changed sends every file again: a row that holds the file
  // already is not written, so it keeps its time stamps and the catalogue does not change.
  auto cur = FileBySalverinID(ctx, farm_id);
  if (cur && Holds(*cur, f)) {
    ProjectedUpsert out;
    out.id = cur->id;
    out.unchanged = true;
    out.probe = std::move(cur->probe);
    return out;
  } else if (!cur && !base::Is(cur.error(), ErrNotFound)) {
    return std::unexpected(cur.error());
  }
  const int64_t old_version = cur ? cur->content_version : 0;

  std::optional<std::string> edition_source;
  if (f.edition) edition_source = "path";

  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Tx& q = **tx;

  std::optional<std::string> found_id;
  std::string found_key;
  {
    std::string id;
    auto st =
        q.QueryRow(ctx, "select id::text, file_key from media_files where salverin_file_id = $1",
                   {farm_id})
            ->Scan({&id, &found_key});
    if (st) {
      found_id = std::move(id);
    } else if (!base::Is(st.error(), db::ErrNoRows)) {
      return std::unexpected(st.error());
    }
  }

  ProjectedUpsert out;
  if (found_id && found_key != f.file_key) {
    if (auto r = q.Exec(ctx, kDisplace, {f.file_key, *found_id}); !r) {
      return std::unexpected(r.error());
    }
    auto r = q.Exec(ctx, kMove,
                    {*found_id, f.file_key, f.library_id, f.library_name, f.library_kind, f.path,
                     f.size_bytes, f.mtime, f.kind, f.extra_category, f.parent_folder, f.edition,
                     edition_source, f.content_version, f.rematch});
    if (!r) return std::unexpected(r.error());
    out.id = *found_id;
    out.moved = true;
  } else {
    if (auto r = q.Exec(ctx,
                        "update media_files set salverin_file_id = null where salverin_file_id = "
                        "$1 and file_key <> $2",
                        {farm_id, f.file_key});
        !r) {
      return std::unexpected(r.error());
    }
    int64_t holders = 0;
    if (auto st =
            q.QueryRow(ctx, "select count(*) from media_files where file_key = $1", {f.file_key})
                ->Scan({&holders});
        !st) {
      return std::unexpected(st.error());
    }
    auto st = q.QueryRow(ctx, kInsert,
                         {f.file_key, f.library_id, f.library_name, f.path, f.size_bytes, f.mtime,
                          f.kind, f.extra_category, f.parent_folder, f.edition, edition_source,
                          f.library_kind, f.thumb_path, farm_id, f.content_version, f.rematch})
                  ->Scan({&out.id});
    if (!st) return std::unexpected(st.error());
    out.inserted = holders == 0;
  }
  // A new version of the content (a run replaced the file) invalidates the clips made of the old
  // one, and a request for them: the rows go, so the planner asks for the new version's. The
  // letterbox found on the old one goes too: the farm's sheets of the new version bring the new
  // one's (the old answer carried over where the run kept the picture).
  if (found_id && out.id == *found_id && old_version > 0 && f.content_version > old_version) {
    for (const char* sql :
         {"delete from previews where file_id = $1", "delete from hover_clips where file_id = $1",
          "update media_files set crop = null, crop_version = 0 where id = $1"}) {
      if (auto r = q.Exec(ctx, sql, {out.id}); !r) return std::unexpected(r.error());
    }
  }
  if (auto st = q.Commit(ctx); !st) return std::unexpected(st.error());
  return out;
}

base::Result<MediaFile> Projection::FileBySalverinID(const base::Context& ctx,
                                                     std::string_view salverin_file_id) {
  static const std::string kSql =
      fmt::format("select {} from media_files where salverin_file_id = $1", kFileColumns);
  auto list = QueryFiles(ctx, Db(), kSql, {salverin_file_id});
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::unexpected(base::Error(ErrNotFound));
  return std::move(list->front());
}

base::Result<bool> Projection::RetireBySalverinID(const base::Context& ctx,
                                                  std::string_view salverin_file_id) {
  auto r = Db().Exec(ctx,
                     "update media_files set retired_at = now(), updated_at = now() where "
                     "salverin_file_id = $1 and retired_at is null",
                     {salverin_file_id});
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected() > 0;
}

base::Result<int64_t> Projection::CountProjected(const base::Context& ctx,
                                                 std::string_view library_id) {
  int64_t n = 0;
  auto st = Db().QueryRow(ctx,
                          "select count(*) from media_files where library_id = $1 and retired_at "
                          "is null and salverin_file_id is not null",
                          {NormalID(library_id)})
                ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

base::Result<std::map<std::string, std::string>> Projection::LiveKeys(const base::Context& ctx,
                                                                      std::string_view library_id) {
  auto rows = Db().Query(ctx,
                         "select file_key, coalesce(salverin_file_id, '') from media_files "
                         "where library_id = $1 and retired_at is null",
                         {NormalID(library_id)});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  while ((*rows)->Next()) {
    std::string key, farm_id;
    if (auto st = (*rows)->Scan({&key, &farm_id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.emplace(std::move(key), std::move(farm_id));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

base::Result<int64_t> Projection::RetireKeys(const base::Context& ctx, std::string_view library_id,
                                             const std::vector<std::string>& file_keys) {
  if (file_keys.empty()) return 0;
  auto tag = Db().Exec(ctx,
                       "update media_files set retired_at = now(), updated_at = now() "
                       "where library_id = $1 and retired_at is null "
                       "and file_key = any($2::text[])",
                       {NormalID(library_id), db::Value(file_keys)});
  if (!tag) return std::unexpected(tag.error());
  return tag->RowsAffected();
}

base::Status Projection::RecountLibrary(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update libraries set file_count = (select count(*) from media_files where "
                     "library_id = $2 and retired_at is null), scanned_at = now(), updated_at = "
                     "now(), scan_error = null where id = $1",
                     {id, id});
  // An id that is not a UUID names no library.
  if (!r && !db::HasCode(r.error(), "22P02")) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<int64_t> Projection::GetCursor(const base::Context& ctx, std::string_view stream) {
  int64_t seq = 0;
  auto st = Db().QueryRow(ctx, "select seq from salverin_cursors where stream = $1", {stream})
                ->Scan({&seq});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return 0;
    return std::unexpected(st.error());
  }
  return seq;
}

base::Status Projection::SetCursor(const base::Context& ctx, std::string_view stream, int64_t seq) {
  auto r = Db().Exec(ctx,
                     "insert into salverin_cursors (stream, seq, updated_at) values ($1, $2, $3) "
                     "on conflict (stream) do update set seq = excluded.seq, updated_at = "
                     "excluded.updated_at",
                     {stream, seq, base::Now()});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store

/*
 * Builds per-library figures from media_files: retired rows that count as lost, and live rows
 * still pending a match. MissingCondition supplies the SQL test as text, and MissingCounts puts it
 * into a single grouped query. PendingMatchCounts works in two passes, a grouped count first and
 * then one note lookup for each library found. Nothing is kept between calls but the finished SQL
 * text.
 */
#include "kavrin/data/store/library_missing.h"

#include <fmt/format.h>

namespace kavrin::store {

// The argument goes into the SQL as it stands, so it must be a table name or alias the enclosing
// query declares. A retired row of 700 bytes is not missing if a live row of its library has 700
// bytes and the same mtime. A row with size 0 or no mtime never counts as renamed.
std::string MissingCondition(std::string_view table) {
  // A file renamed on disk comes back as a live row of the same library with the same size and
  // modification time: the retired row under the old name is no loss.
  return fmt::format(
      "{0}.retired_at is not null and not exists (select 1 from media_trash t where t.file_id = "
      "{0}.id and t.restored_at is null and t.purged_at is null) and not ({0}.size_bytes > 0 and "
      "{0}.mtime is not null and exists (select 1 from media_files renamed where "
      "renamed.library_id = {0}.library_id and renamed.retired_at is null and "
      "renamed.size_bytes = {0}.size_bytes and renamed.mtime = {0}.mtime))",
      table);
}

base::Result<std::map<std::string, int64_t>> MissingCounts(const base::Context& ctx, DB& db) {
  // Formatted once, on the first call, and reused by later ones.
  static const std::string kSql =
      fmt::format("select library_id, count(*) from media_files where {} group by library_id",
                  MissingCondition("media_files"));
  auto rows = db.Query(ctx, kSql);
  if (!rows) return std::unexpected(base::Wrap(rows.error(), "count missing files"));
  std::map<std::string, int64_t> out;
  while ((*rows)->Next()) {
    std::string id;
    int64_t n = 0;
    if (auto st = (*rows)->Scan({&id, &n}); !st) {
      (*rows)->Close();
      return std::unexpected(base::Wrap(st.error(), "count missing files"));
    }
    out[id] = n;
  }
  // The loop also ends when reading fails, so without this check a partial count would pass as
  // complete.
  if (auto err = (*rows)->Err()) return std::unexpected(base::Wrap(*err, "count missing files"));
  return out;
}

base::Result<std::map<std::string, PendingMatches>> PendingMatchCounts(const base::Context& ctx,
                                                                       DB& db) {
  std::map<std::string, PendingMatches> out;
  auto rows = db.Query(ctx,
                       "select library_id, count(*) from media_files where retired_at is null "
                       "and match_status = 'pending' group by library_id");
  if (!rows) return std::unexpected(base::Wrap(rows.error(), "count files waiting for a match"));
  while ((*rows)->Next()) {
    std::string id;
    int64_t n = 0;
    if (auto st = (*rows)->Scan({&id, &n}); !st) {
      (*rows)->Close();
      return std::unexpected(base::Wrap(st.error(), "count files waiting for a match"));
    }
    out[id].count = n;
  }
  if (auto err = (*rows)->Err()) {
    return std::unexpected(base::Wrap(*err, "count files waiting for a match"));
  }
  // Runs after the grouped result is read to its end. The map holds just the libraries with
  // waiting files, so no others are queried.
  for (auto& [id, p] : out) {
    auto row = db.QueryRow(ctx,
                           "select match_note from media_files where library_id = $1 and "
                           "retired_at is null and match_status = 'pending' and match_note is "
                           "not null and match_note <> '' order by updated_at desc limit 1",
                           {id});
    std::string note;
    if (auto st = row->Scan({&note}); st) {
      // No row means that none of the waiting files has a note; the note then stays empty and the
      // count still stands.
      p.note = std::move(note);
    } else if (!base::Is(st.error(), db::ErrNoRows)) {
      return std::unexpected(base::Wrap(st.error(), "read why files wait for a match"));
    }
  }
  return out;
}

}  // namespace kavrin::store

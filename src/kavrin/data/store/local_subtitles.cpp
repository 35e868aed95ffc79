/*
 * Compares a media file's stored external_subtitles rows with a freshly found list and writes only
 * the difference. SyncLocalSubtitles drives this: it turns the file key into an id, loads the
 * current rows through SubtitlesFrom on its own transaction, deletes refs that are gone, upserts
 * new or differing ones and commits last. Ref is the identity of a subtitle within one file and
 * provider. FilesWithSubtitlesFrom stands apart from the sync and answers by file key for a whole
 * library.
 */
#include "kavrin/data/store/local_subtitles.h"

#include <map>

#include "base/uuid.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::store {

// The join yields one row per subtitle, so distinct brings a file with three subtitles back to one
// key. Files without any drop out through the inner join.
base::Result<std::set<std::string>> FilesWithSubtitlesFrom(const base::Context& ctx, DB& db,
                                                           std::string_view library_id,
                                                           std::string_view provider) {
  auto rows = db.Query(ctx,
                       "select distinct f.file_key from media_files f join external_subtitles s "
                       "on s.file_id = f.id where f.library_id = $1 and s.provider = $2",
                       {library_id, provider});
  if (!rows) return std::unexpected(base::Wrap(rows.error(), "query files with subtitles"));
  std::set<std::string> keys;
  while ((*rows)->Next()) {
    std::string key;
    if (auto st = (*rows)->Scan({&key}); !st) return std::unexpected(st.error());
    keys.insert(std::move(key));
  }
  // Next also ends the loop when reading fails, so without this check a partial set would pass for
  // the full answer.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return keys;
}

namespace {

// Whether the stored row already says what the walk found.
bool Same(const ExternalSubtitle& a, const ExternalSubtitle& b) {
  // Ref, file and provider already agree when this is called, and id is left out because a found
  // subtitle need not carry the stored row's id. A column added to the upsert belongs here too, or
  // a change in it alone would be skipped.
  return a.language == b.language && a.name == b.name && a.hearing_impaired == b.hearing_impaired &&
         a.format == b.format && a.forced == b.forced && a.source_size == b.source_size &&
         a.source_mtime == b.source_mtime;
}

}  // namespace

base::Status SyncLocalSubtitles(const base::Context& ctx, DB& db, std::string_view file_key,
                                std::string_view provider,
                                const std::vector<ExternalSubtitle>& subs, int64_t* written) {
  // Zeroed before anything can fail, so a caller reads 0 after any error; the real count is stored
  // only once Commit has succeeded.
  if (written != nullptr) *written = 0;
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  std::string file_id;
  if (auto st =
          (*tx)
              ->QueryRow(ctx, "select id::text from media_files where file_key = $1", {file_key})
              ->Scan({&file_id});
      !st) {
    // Only a missing row becomes ErrNotFound; other database errors pass through unchanged.
    if (base::Is(st.error(), db::ErrNoRows)) return std::unexpected(ErrNotFound.ToError());
    return st;
  }
  // Reads through the transaction, not db, so the comparison sees the same state the writes below
  // act on.
  auto stored = SubtitlesFrom(ctx, **tx, file_id, provider);
  if (!stored) return std::unexpected(stored.error());
  std::map<std::string, const ExternalSubtitle*> held;
  // The map points into stored, which must therefore stay alive and unmodified until the upsert
  // loop ends.
  for (const auto& s : *stored) held[s.ref] = &s;
  std::set<std::string> refs;
  for (const auto& s : subs) refs.insert(s.ref);
  int64_t n = 0;
  // A walk that finds what is stored writes nothing.
  std::vector<std::string> gone;
  // With a and b stored and b and c found, a lands in gone, an unchanged b is skipped below and c
  // is inserted, so n ends at 2. An empty subs puts every stored row in gone.
  for (const auto& s : *stored) {
    if (!refs.contains(s.ref)) gone.push_back(s.ref);
  }
  if (!gone.empty()) {
    auto r = (*tx)->Exec(ctx,
                         "delete from external_subtitles where file_id = $1::uuid and "
                         "provider = $2 and ref = any($3::text[])",
                         {file_id, provider, db::Value(gone)});
    if (!r) return std::unexpected(r.error());
    n += r->RowsAffected();
  }
  for (const auto& s : subs) {
    if (auto it = held.find(s.ref); it != held.end() && Same(*it->second, s)) continue;
    // The new UUID matters only for an insert: on conflict the update leaves id out, so an
    // existing row keeps its id. File and provider come from the arguments, not from the fields of
    // s.
    auto r = (*tx)->Exec(
        ctx,
        "insert into external_subtitles (id, file_id, provider, ref, language, name, "
        "hearing_impaired, format, forced, source_size, source_mtime) values ($1::uuid, "
        "$2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11) on conflict (file_id, provider, ref) do "
        "update set language = excluded.language, name = excluded.name, hearing_impaired = "
        "excluded.hearing_impaired, format = excluded.format, forced = excluded.forced, "
        "source_size = excluded.source_size, source_mtime = excluded.source_mtime",
        {base::NewUUID(), file_id, provider, s.ref, s.language, s.name, s.hearing_impaired,
         s.format, s.forced, s.source_size, s.source_mtime});
    if (!r) return std::unexpected(r.error());
    n += r->RowsAffected();
  }
  if (auto st = (*tx)->Commit(ctx); !st) return st;
  if (written != nullptr) *written = n;
  return base::Ok();
}

// Returns an empty vector when nothing matches, including for an unknown file id; only a failed
// query or scan is an error.
base::Result<std::vector<ExternalSubtitle>> SubtitlesFrom(const base::Context& ctx, DB& db,
                                                          std::string_view file_id,
                                                          std::string_view provider) {
  auto rows = db.Query(ctx,
                       "select id::text, file_id::text, provider, ref, language, name, "
                       "hearing_impaired, format, forced, source_size, source_mtime from "
                       "external_subtitles where file_id = $1::uuid and provider = $2 order by ref",
                       {file_id, provider});
  if (!rows) return std::unexpected(base::Wrap(rows.error(), "query subtitles"));
  std::vector<ExternalSubtitle> out;
  while ((*rows)->Next()) {
    ExternalSubtitle s;
    // Destinations are matched by position, so this list must keep the order of the select
    // columns.
    if (auto st = (*rows)->Scan({&s.id, &s.file_id, &s.provider, &s.ref, &s.language, &s.name,
                                 &s.hearing_impaired, &s.format, &s.forced, &s.source_size,
                                 &s.source_mtime});
        !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(s));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

}  // namespace kavrin::store

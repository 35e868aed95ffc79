/*
 * Keeps media files, their probe, keyframe and match results, and the record of scan runs in SQL
 * tables. Background work is not queued separately: the FilesNeeding methods pick live rows whose
 * own columns show that a step is still open, and SetProbe, SetKeyframes, SetMatch and the failure
 * setters write the columns those conditions test. Keyframes wait for a stored probe, while
 * matching depends on neither. UpsertFile feeds the cycle, since it can clear earlier results and
 * so put a row back on a list. Reads of whole files share one column list and pass through
 * QueryFiles and ReadRow. A row with retired_at set stays in the table but is off the work lists
 * until an upsert revives it.
 */
#include "kavrin/data/store/files.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// The single source of the select lists below. ReadRow fetches these columns by name, so their
// order here is free, but a new column has to be added in both places to reach a MediaFile.
const char* const kColumnNames[] = {"id",
                                    "file_key",
                                    "library_id",
                                    "library_name",
                                    "path",
                                    "size_bytes",
                                    "mtime",
                                    "probe",
                                    "probe_error",
                                    "probed_at",
                                    "keyframes",
                                    "keyframes_source",
                                    "movie_id",
                                    "kind",
                                    "show_id",
                                    "episode_id",
                                    "extra_category",
                                    "parent_folder",
                                    "parsed_season",
                                    "parsed_episode",
                                    "match_status",
                                    "match_note",
                                    "parsed_title",
                                    "parsed_year",
                                    "parsed_tmdb_id",
                                    "created_at",
                                    "updated_at",
                                    "retired_at",
                                    "edition",
                                    "edition_source",
                                    "library_kind",
                                    "thumb_path",
                                    "pinned_tmdb_id",
                                    "audio_labels",
                                    "salverin_file_id",
                                    "content_version"};

// The prefix goes before every name, so "f." gives "f.id, f.file_key, ..." for queries that join
// media_files under the alias f, and "" gives the bare names.
std::string JoinColumns(std::string_view prefix) {
  std::string out;
  for (const char* c : kColumnNames) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

// A JSON column decoded into dst; null leaves dst alone.
template <typename T>
base::Status GetJSON(const RowView& row, std::string_view column, T* dst) {
  // Two kinds of null end up the same: an SQL null leaves j empty, and a stored JSON null gives a
  // value for which is_null() holds. Both return Ok with dst untouched, so the field keeps its
  // default.
  std::optional<nlohmann::json> j;
  if (auto st = row.Get(column, &j); !st) return st;
  if (!j || j->is_null()) return base::Ok();
  // The library throws when the stored JSON does not fit the type. Catching it here turns one bad
  // column into an ordinary Status that names the column, and dst is only assigned after the
  // conversion has succeeded.
  try {
    // An optional can be filled by emplace() without arguments, so it is decoded through its
    // value_type. A vector's emplace needs a position, so a vector takes the other branch and is
    // decoded as a whole.
    if constexpr (requires { dst->emplace(); }) {
      *dst = j->get<typename T::value_type>();
    } else {
      *dst = j->get<T>();
    }
  } catch (const std::exception& e) {
    return base::Errorf("column {}: {}", column, e.what());
  }
  return base::Ok();
}

std::string ToRFC3339(base::Time t) { return base::FormatRFC3339(t); }

// Wrapped as db::Json rather than passed as a plain string, so the parameter is marked as JSON for
// the columns that GetJSON reads back.
db::Value JSONValue(const nlohmann::json& j) { return db::Json{j.dump()}; }

// For lookups of one text value where finding nothing is a normal answer. An empty optional stands
// both for no row and for a row whose column is null; only other failures come back as errors.
base::Result<std::optional<std::string>> OptionalText(const base::Context& ctx, DB& db,
                                                      std::string_view sql, const db::Args& args) {
  std::optional<std::string> out;
  auto st = db.QueryRow(ctx, sql, args)->Scan({&out});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  return out;
}

// The live-file conditions of the three work lists ($1 is the cut-off of failed probes, $2 the
// skipped library ids).
constexpr std::string_view kNeedsProbe =
    "probe is null and salverin_file_id is null and (probe_error is null or probed_at < $1)";
// The explicit null test is needed because null <> 'failed' is null in SQL, which would drop files
// that were never tried. A file marked 'failed' has no retry time, unlike a failed probe: it stays
// off the list until keyframes_source changes, for example when UpsertFile sees a new size or
// path.
constexpr std::string_view kNeedsKeyframes =
    "probe is not null and keyframes is null and (keyframes_source is null or keyframes_source "
    "<> 'failed')";
// Libraries of kind 'youtube' and 'videos' are offered even when their id is among the skipped
// ones, because the kind is tested first in the "or".
constexpr std::string_view kNeedsMatch =
    "match_status = 'pending' and (library_kind in ('youtube', 'videos') or not (library_id = "
    "any($2::text[])))";

// A failed probe is tried again after a day.
base::Time ProbeRetryCutoff() { return base::Now() - std::chrono::hours(24); }

// An empty vector becomes an empty array, not null. "= any" over an empty array is false, so its
// negation is true and no library is left out.
db::Value TextArray(const std::vector<std::string>& v) {
  db::Array a(v.begin(), v.end());
  return db::Value(std::move(a));
}

}  // namespace

// These strings are built during static initialisation, in this order. The queries that use them
// are function-local statics, built on first call, when the strings are ready. Calling such a
// function from another source file's static initialiser could find them still empty.
const std::string kFileColumns = JoinColumns("");
const std::string kPrefixedFileColumns = JoinColumns("f.");
// For files reached through media_file_episodes: episode_id is taken from the link row l, so the
// MediaFile carries the episode it was looked up by and not the file's own. The column is still
// called episode_id in the result, so ReadRow finds it. If that name left kColumnNames, find would
// return npos and replace would throw at start-up.
const std::string kLinkedFileColumns = [] {
  std::string out = JoinColumns("f.");
  const std::string own = "f.episode_id";
  out.replace(out.find(own), own.size(), "l.episode_id");
  return out;
}();

// Each list's page is read in the order of its own partial index (see the migration step "work
// queue indexes"): keep the conditions and the order in step with those indexes.
const std::string& internal::ProbeQueueSQL() {
  // $1 is the retry cut-off used inside kNeedsProbe, which pushes the limit to $2. The other two
  // lists have the limit as $1, so their argument lists are not interchangeable with this one.
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and {} order by "
      "created_at limit $2",
      kFileColumns, kNeedsProbe);
  return kSql;
}

const std::string& internal::KeyframesQueueSQL() {
  // The library filter stands here and not in kNeedsKeyframes, because $2 is the limit in the
  // probe list and the shared condition takes no parameters.
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and {} and not (library_id = "
      "any($2::text[])) order by created_at limit $1",
      kFileColumns, kNeedsKeyframes);
  return kSql;
}

const std::string& internal::MatchQueueSQL() {
  // false sorts before true, so extras come after movies and episodes, however old they are. That
  // order matters to ParentMovieID and ParentShowID, which find only files that already carry a
  // movie or show id. Within each group the oldest file comes first.
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and {} order by "
      "(kind = 'extra'), created_at limit $1",
      kFileColumns, kNeedsMatch);
  return kSql;
}

// Each count reads its list's own index, as its pages do: the probe loop counts on every wake,
// and one count over every live file grew with the library.
const std::string& internal::PendingCountsSQL() {
  // Three scalar subselects return one row in the order probe, keyframes, match, which the Scan in
  // CountPending relies on. The keyframes count has no library filter, so it includes files of
  // libraries that FilesNeedingKeyframes is told to hold back.
  static const std::string kSql = fmt::format(
      "select (select count(*) from media_files where retired_at is null and {}), (select "
      "count(*) from media_files where retired_at is null and {}), (select count(*) from "
      "media_files where retired_at is null and {})",
      kNeedsProbe, kNeedsKeyframes, kNeedsMatch);
  return kSql;
}

// Fills f column by column and stops at the first failure: once st holds an error, the later reads
// are skipped and that first error is returned. f may then be partly filled, so a caller must drop
// it, as QueryFiles does.
base::Status ReadRow(const RowView& row, MediaFile* f) {
  base::Status st = base::Ok();
  auto get = [&](std::string_view c, auto* dst) {
    if (st) st = row.Get(c, dst);
  };
  get("id", &f->id);
  get("file_key", &f->file_key);
  get("library_id", &f->library_id);
  get("library_name", &f->library_name);
  get("path", &f->path);
  get("size_bytes", &f->size_bytes);
  get("mtime", &f->mtime);
  // The JSON columns go through GetJSON instead of the get helper, so they repeat the check of st
  // by hand to keep the first error.
  if (st) st = GetJSON(row, "probe", &f->probe);
  get("probe_error", &f->probe_error);
  get("probed_at", &f->probed_at);
  if (st) st = GetJSON(row, "keyframes", &f->keyframes);
  get("keyframes_source", &f->keyframes_source);
  get("movie_id", &f->movie_id);
  get("kind", &f->kind);
  get("show_id", &f->show_id);
  get("episode_id", &f->episode_id);
  get("extra_category", &f->extra_category);
  get("parent_folder", &f->parent_folder);
  get("parsed_season", &f->parsed_season);
  get("parsed_episode", &f->parsed_episode);
  get("match_status", &f->match_status);
  get("match_note", &f->match_note);
  get("parsed_title", &f->parsed_title);
  get("parsed_year", &f->parsed_year);
  get("parsed_tmdb_id", &f->parsed_tmdb_id);
  get("created_at", &f->created_at);
  get("updated_at", &f->updated_at);
  get("retired_at", &f->retired_at);
  get("edition", &f->edition);
  get("edition_source", &f->edition_source);
  get("library_kind", &f->library_kind);
  get("thumb_path", &f->thumb_path);
  get("pinned_tmdb_id", &f->pinned_tmdb_id);
  if (st) st = GetJSON(row, "audio_labels", &f->audio_labels);
  get("salverin_file_id", &f->salverin_file_id);
  get("content_version", &f->content_version);
  return st;
}

// The JSON form of a file leaves out what is not set, so a reader has to treat a missing key as no
// value. It is not a full copy of the row: keyframes, parent_folder and thumb_path are not
// written, and a new field appears only when it is added here.
void to_json(nlohmann::json& j, const MediaFile& f) {
  j = nlohmann::json::object();
  j["id"] = f.id;
  j["file_key"] = f.file_key;
  j["library_id"] = f.library_id;
  j["library_name"] = f.library_name;
  j["library_kind"] = f.library_kind;
  j["path"] = f.path;
  j["size_bytes"] = f.size_bytes;
  // An empty string counts as not set, the same as a missing value.
  auto text = [&](const char* k, const std::optional<std::string>& v) {
    if (v && !v->empty()) j[k] = *v;
  };
  // Zero is dropped like a missing number: a parsed_season of 0 writes no key, while 3 writes
  // "parsed_season": 3.
  auto num = [&](const char* k, const std::optional<int64_t>& v) {
    if (v && *v != 0) j[k] = *v;
  };
  auto time = [&](const char* k, const std::optional<base::Time>& v) {
    if (v) j[k] = ToRFC3339(*v);
  };
  time("mtime", f.mtime);
  if (f.probe) j["probe"] = *f.probe;
  text("probe_error", f.probe_error);
  time("probed_at", f.probed_at);
  text("keyframes_source", f.keyframes_source);
  text("movie_id", f.movie_id);
  j["kind"] = f.kind;
  text("show_id", f.show_id);
  text("episode_id", f.episode_id);
  text("extra_category", f.extra_category);
  num("parsed_season", f.parsed_season);
  num("parsed_episode", f.parsed_episode);
  j["match_status"] = f.match_status;
  text("match_note", f.match_note);
  text("parsed_title", f.parsed_title);
  num("parsed_year", f.parsed_year);
  num("parsed_tmdb_id", f.parsed_tmdb_id);
  j["created_at"] = ToRFC3339(f.created_at);
  j["updated_at"] = ToRFC3339(f.updated_at);
  time("retired_at", f.retired_at);
  text("edition", f.edition);
  text("edition_source", f.edition_source);
  num("pinned_tmdb_id", f.pinned_tmdb_id);
  if (!f.audio_labels.empty()) j["audio_labels"] = f.audio_labels;
  text("salverin_file_id", f.salverin_file_id);
  if (f.content_version != 0) j["content_version"] = f.content_version;
}

// Unlike the file's JSON, this one writes every key, zeros included, so an empty catalogue still
// gives the full set of counts.
void to_json(nlohmann::json& j, const LibraryCounts& c) {
  j = {{"files", c.files},     {"probed", c.probed},       {"failed", c.failed},
       {"matched", c.matched}, {"unmatched", c.unmatched}, {"pending", c.pending},
       {"movies", c.movies},   {"shows", c.shows},         {"episodes", c.episodes},
       {"extras", c.extras}};
}

// finished_at and error appear only when they have a value, so a run without finished_at is one
// that FinishIndexRun has not closed.
void to_json(nlohmann::json& j, const IndexRun& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["started_at"] = ToRFC3339(r.started_at);
  if (r.finished_at) j["finished_at"] = ToRFC3339(*r.finished_at);
  j["status"] = r.status;
  j["files_seen"] = r.files_seen;
  j["files_added"] = r.files_added;
  j["files_retired"] = r.files_retired;
  if (r.error && !r.error->empty()) j["error"] = *r.error;
}

// Reads the whole result into memory, so queries over a large table need a limit of their own. The
// sql has to yield every column ReadRow asks for, which is why callers select one of the shared
// column lists. The first row that cannot be read ends the call with an error; no partial list is
// returned.
base::Result<std::vector<MediaFile>> QueryFiles(const base::Context& ctx, DB& db,
                                                std::string_view sql, const db::Args& args) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(base::Wrap(rows.error(), "query files"));
  std::vector<MediaFile> out;
  while ((*rows)->Next()) {
    std::vector<db::Value> values = (*rows)->Values();
    RowView row((*rows)->FieldDescriptions(), values);
    MediaFile f;
    if (auto st = ReadRow(row, &f); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.push_back(std::move(f));
  }
  // Next() also returns false when reading breaks off, so without this check a lost connection
  // would look like a shorter but complete list.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Adds a file or refreshes the row with the same file_key, and returns true only when a row was
// inserted. "same" compares size and path but not mtime: a touched file gets its new mtime and
// keeps its probe. A refresh clears probe_error, and a stored error alone is enough to trigger
// one, so a rescan offers a failed file again without the day's wait. A change of kind sends the
// file back to matching. Retired rows become live again with their old match.
base::Result<bool> Files::UpsertFile(const base::Context& ctx, const FileUpsert& f) {
  // A changed file (new size or path) loses its probe, keyframes, keyframe source and audio
  // labels, so every background pass offers it again.
  static const std::string kSql = fmt::format(
      "insert into media_files (file_key, library_id, library_name, path, size_bytes, mtime, "
      "kind, extra_category, parent_folder, edition, edition_source, library_kind, thumb_path) "
      "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
      "on conflict (file_key) do update set library_id = excluded.library_id, "
      "library_name = excluded.library_name, library_kind = excluded.library_kind, "
      "thumb_path = excluded.thumb_path, path = excluded.path, size_bytes = excluded.size_bytes, "
      "mtime = excluded.mtime, kind = excluded.kind, extra_category = excluded.extra_category, "
      "parent_folder = excluded.parent_folder, "
      "edition = case when media_files.edition_source = 'manual' then media_files.edition "
      "else excluded.edition end, "
      "edition_source = case when media_files.edition_source = 'manual' then "
      "media_files.edition_source else excluded.edition_source end, "
      "match_status = case when media_files.kind = excluded.kind then media_files.match_status "
      "else 'pending' end, "
      "retired_at = null, "
      "probe = case when {same} then media_files.probe else null end, "
      "keyframes = case when {same} then media_files.keyframes else null end, "
      "keyframes_source = case when {same} then media_files.keyframes_source else null end, "
      "audio_labels = case when {same} then media_files.audio_labels else null end, "
      "probe_error = null, updated_at = now() "
      // A rescan of a file that has not changed writes nothing.
      "where media_files.retired_at is not null or media_files.probe_error is not null or "
      "media_files.library_id is distinct from excluded.library_id or "
      "media_files.library_name is distinct from excluded.library_name or "
      "media_files.library_kind is distinct from excluded.library_kind or "
      "media_files.thumb_path is distinct from excluded.thumb_path or "
      "media_files.path is distinct from excluded.path or "
      "media_files.size_bytes is distinct from excluded.size_bytes or "
      "media_files.mtime is distinct from excluded.mtime or "
      "media_files.kind is distinct from excluded.kind or "
      "media_files.extra_category is distinct from excluded.extra_category or "
      "media_files.parent_folder is distinct from excluded.parent_folder or "
      "(media_files.edition_source is distinct from 'manual' and "
      "(media_files.edition is distinct from excluded.edition or "
      "media_files.edition_source is distinct from excluded.edition_source)) {returning}",
      fmt::arg("same",
               "media_files.size_bytes = excluded.size_bytes and media_files.path = excluded.path"),
      fmt::arg("returning", kReturningInserted));
  // An edition that arrives with a scan is recorded as coming from the path, and no edition means
  // no source. The statement keeps the stored pair when its source is 'manual', so a scan never
  // replaces that one.
  std::optional<std::string> edition_source;
  if (f.edition) edition_source = "path";
  bool inserted = false;
  auto st = Db().QueryRow(ctx, kSql,
                          {f.file_key, f.library_id, f.library_name, f.path, f.size_bytes, f.mtime,
                           f.kind, f.extra_category, f.parent_folder, f.edition, edition_source,
                           f.library_kind, f.thumb_path})
                ->Scan({&inserted});
  // No row: the file was there already, unchanged.
  if (!st && base::Is(st.error(), db::ErrNoRows)) return false;
  if (!st) return std::unexpected(st.error());
  return inserted;
}

// The source decides how long the value lasts: with 'manual' the pair survives later scans, with
// another source or none the next UpsertFile of this file overwrites both columns with what the
// scan found.
base::Status Files::SetEdition(const base::Context& ctx, std::string_view raw_id,
                               const std::optional<std::string>& edition,
                               const std::optional<std::string>& source) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update media_files set edition = $2, edition_source = $3, updated_at = "
                     "now() where id = $1",
                     {id, edition, source});
  if (!r) return std::unexpected(r.error());
  // The update succeeds even when no row has this id, so the row count is the only sign of a
  // missing file.
  if (r->RowsAffected() == 0) return std::unexpected(base::Error(ErrNotFound));
  return base::Ok();
}

// Replaces the whole list of labels. They belong to the file's present content: UpsertFile drops
// them when the size or path changes.
base::Status Files::SetAudioLabels(const base::Context& ctx, std::string_view raw_id,
                                   const std::vector<media::AudioLabel>& labels) {
  const std::string id = NormalID(raw_id);
  db::Value v;
  // An empty list binds a default db::Value instead of the JSON text [], so having no labels is
  // not stored as an empty array.
  if (!labels.empty()) v = JSONValue(nlohmann::json(labels));
  auto r = Db().Exec(
      ctx, "update media_files set audio_labels = $2, updated_at = now() where id = $1", {id, v});
  if (!r) return std::unexpected(r.error());
  if (r->RowsAffected() == 0) return std::unexpected(base::Error(ErrNotFound));
  return base::Ok();
}

base::Result<std::vector<MediaFile>> Files::FilesNeedingProbe(const base::Context& ctx,
                                                              int64_t limit) {
  // The cut-off is worked out on each call, so a file whose probe failed at 10:00 is offered again
  // once it is past 10:00 the next day, with no timer to reset it.
  return QueryFiles(ctx, Db(), internal::ProbeQueueSQL(), {ProbeRetryCutoff(), limit});
}

// Reading a page claims nothing: the same files are returned again until SetKeyframes or
// SetKeyframesFailed has written a result. Files of the held libraries stay on the list and come
// up once the caller stops naming them.
base::Result<std::vector<MediaFile>> Files::FilesNeedingKeyframes(
    const base::Context& ctx, int64_t limit, const std::vector<std::string>& held) {
  return QueryFiles(ctx, Db(), internal::KeyframesQueueSQL(), {limit, TextArray(held)});
}

// As with the other lists, a file is offered until its row changes, here until SetMatch stores a
// status other than 'pending'.
base::Result<std::vector<MediaFile>> Files::FilesNeedingMatch(
    const base::Context& ctx, int64_t limit, const std::vector<std::string>& skipped) {
  return QueryFiles(ctx, Db(), internal::MatchQueueSQL(), {limit, TextArray(skipped)});
}

// Finds libraries with fresh files that the probe list leaves out because they have a
// salverin_file_id, and that have neither a probe nor an error yet. The ten-minute window bounds
// the wait: a file created at 12:00 counts until 12:10, after which it no longer puts its library
// on this list, even if no probe ever arrives.
base::Result<std::vector<std::string>> Files::LibrariesAwaitingProbes(const base::Context& ctx) {
  const base::Time since = base::Now() - std::chrono::minutes(10);
  auto rows =
      Db().Query(ctx,
                 "select distinct library_id::text from media_files where retired_at is null "
                 "and probe is null and probe_error is null and salverin_file_id is not "
                 "null and created_at > $1",
                 {since});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  while ((*rows)->Next()) {
    std::string id;
    if (auto st = (*rows)->Scan({&id}); !st) return std::unexpected(st.error());
    out.push_back(std::move(id));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Uses the same conditions as the lists and a fresh retry cut-off, so failed probes are counted
// only when they are due again. The skipped libraries affect the match count alone.
base::Result<PendingCounts> Files::CountPending(const base::Context& ctx,
                                                const std::vector<std::string>& skipped) {
  PendingCounts c;
  auto st =
      Db().QueryRow(ctx, internal::PendingCountsSQL(), {ProbeRetryCutoff(), TextArray(skipped)})
          ->Scan({&c.probe, &c.keyframes, &c.match});
  if (!st) return std::unexpected(st.error());
  return c;
}

// The rows come in no set order, so a caller that compares them with a scan has to index them
// itself.
base::Result<std::vector<MediaFile>> Files::LiveFilesIn(const base::Context& ctx,
                                                        std::string_view library_id) {
  static const std::string kSql = fmt::format(
      "select {} from media_files where library_id = $1 and retired_at is null", kFileColumns);
  return QueryFiles(ctx, Db(), kSql, {std::string(library_id)});
}

// Changes key and path in place, so the row keeps its id, probe, keyframes and match. A later
// UpsertFile with the new key finds the same path and, if the size is equal, keeps those results
// too; without this step it would insert a second row. Only live rows can move. A new_key that
// another row holds, even a retired one, makes the update fail, because file_key is unique.
base::Status Files::MoveFile(const base::Context& ctx, std::string_view file_key,
                             std::string_view new_key, std::string_view new_path, bool rematch) {
  auto r =
      Db().Exec(ctx,
                rematch ? "update media_files set file_key = $2, path = $3, "
                          "match_status = 'pending', match_note = null, updated_at = now() "
                          "where file_key = $1 and retired_at is null"
                        : "update media_files set file_key = $2, path = $3, updated_at = now() "
                          "where file_key = $1 and retired_at is null",
                {std::string(file_key), std::string(new_key), std::string(new_path)});
  if (!r) return std::unexpected(r.error());
  if (r->RowsAffected() == 0) return std::unexpected(base::Error(ErrNotFound));
  return base::Ok();
}

// Takes in everything that is not 'matched', so files still 'pending' are listed beside those the
// matcher gave up on.
base::Result<std::vector<MediaFile>> Files::UnmatchedFiles(const base::Context& ctx) {
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and match_status <> 'matched' order "
      "by path",
      kFileColumns);
  return QueryFiles(ctx, Db(), kSql);
}

// Puts only 'unmatched' files back on the match list and returns how many there were. Matched
// files are not touched, and pending ones are on the list already and not counted.
base::Result<int64_t> Files::ResetUnmatched(const base::Context& ctx) {
  auto r = Db().Exec(ctx,
                     "update media_files set match_status = 'pending', match_note = null, "
                     "updated_at = now() where retired_at is null and match_status = "
                     "'unmatched'");
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

// Stores the result and clears an earlier error, which takes the file off the probe list and makes
// it eligible for keyframes. An id without a row is not reported: the update then changes nothing
// and the call returns Ok.
base::Status Files::SetProbe(const base::Context& ctx, std::string_view raw_id,
                             const media::Info& info) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update media_files set probe = $2, probe_error = null, probed_at = now(), "
                     "updated_at = now() where id = $1",
                     {id, JSONValue(nlohmann::json(info))});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// probed_at is set with the error because the retry condition compares it with the cut-off; with
// an error and no time, the file would never come due. A probe stored earlier is left as it is.
base::Status Files::SetProbeError(const base::Context& ctx, std::string_view raw_id,
                                  std::string_view message) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update media_files set probe_error = $2, probed_at = now(), updated_at = "
                     "now() where id = $1",
                     {id, message});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Files::SetKeyframes(const base::Context& ctx, std::string_view raw_id,
                                 const std::vector<double>& times, std::string_view source) {
  const std::string id = NormalID(raw_id);
  // Made an array from the start, so an empty list of times is stored as [] and not as null. The
  // column is then filled and the file leaves the keyframes list even though nothing was found.
  nlohmann::json arr = nlohmann::json::array();
  for (double t : times) arr.push_back(t);
  auto r = Db().Exec(ctx,
                     "update media_files set keyframes = $2, keyframes_source = $3, updated_at = "
                     "now() where id = $1",
                     {id, JSONValue(arr), source});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Marks the failure in the source column and leaves keyframes alone. That mark is the exact word
// kNeedsKeyframes tests for, so the two have to stay the same.
base::Status Files::SetKeyframesFailed(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update media_files set keyframes_source = 'failed', updated_at = now() "
                     "where id = $1",
                     {id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Writes the complete outcome of a match: fields not set in m become null, so an old movie, show
// or episode id does not linger after a file is matched to something else. Nothing is committed
// before the last line, and each failure returns ahead of it.
base::Status Files::SetMatch(const base::Context& ctx, std::string_view raw_id,
                             const MatchResult& m) {
  const std::string id = NormalID(raw_id);
  std::optional<std::string> note;
  if (!m.note.empty()) note = m.note;
  // The match and the file's further episodes commit together. The further episodes first: the
  // file's own row changing then moves the catalogue's change counter, so no list kept from
  // between the two writes outlives them.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Tx& q = **tx;
  // The further episodes are replaced as a set: the old links go first, then the new ones are
  // inserted, so an empty list removes them all. With keep_more_episodes the existing links are
  // left untouched.
  if (!m.keep_more_episodes) {
    auto gone = q.Exec(ctx, "delete from media_file_episodes where file_id = $1", {id});
    if (!gone) return std::unexpected(gone.error());
    for (const std::string& raw_episode : m.more_episode_ids) {
      const std::string episode = NormalID(raw_episode);
      // The main episode is held by the file's own row, so it gets no link as well. With
      // episode_id A and further ids A, B, B, the first is skipped here, B is inserted once, and
      // the repeat falls to "on conflict do nothing".
      if (m.episode_id && NormalID(*m.episode_id) == episode) continue;
      auto e = q.Exec(ctx,
                      "insert into media_file_episodes (file_id, episode_id) values ($1, $2) "
                      "on conflict do nothing",
                      {id, episode});
      if (!e) return std::unexpected(e.error());
      // An episode's added_at is the created_at of the file that first supplied it. The "is null"
      // test keeps it fixed, so a second copy or a new match does not make an old episode look
      // new.
      e = q.Exec(ctx,
                 "update episodes set added_at = (select created_at from media_files "
                 "where id = $2) where id = $1 and added_at is null",
                 {episode, id});
      if (!e) return std::unexpected(e.error());
    }
  }
  auto r = q.Exec(
      ctx,
      "update media_files set movie_id = $2, show_id = $3, episode_id = $4, match_status = $5, "
      "match_note = $6, parsed_title = $7, parsed_year = $8, parsed_tmdb_id = $9, "
      "parsed_season = $10, parsed_episode = $11, updated_at = now() where id = $1",
      {id, m.movie_id, m.show_id, m.episode_id, m.status, note, m.parsed_title, m.parsed_year,
       m.parsed_tmdb_id, m.parsed_season, m.parsed_episode});
  if (!r) return std::unexpected(r.error());
  // The kind is checked inside the subselect. For an extra that is tied to an episode it yields
  // null, so added_at stays empty until a real episode file is matched.
  if (m.episode_id) {
    auto e = q.Exec(ctx,
                    "update episodes set added_at = (select created_at from media_files "
                    "where id = $2 and kind = 'episode') where id = $1 and added_at is null",
                    {*m.episode_id, id});
    if (!e) return std::unexpected(e.error());
  }
  // The same rule for movies: only a file of kind 'movie' dates the movie, and only the first
  // time.
  if (m.movie_id) {
    auto e = q.Exec(ctx,
                    "update movies set added_at = (select created_at from media_files where "
                    "id = $2 and kind = 'movie') where id = $1 and added_at is null",
                    {*m.movie_id, id});
    if (!e) return std::unexpected(e.error());
  }
  return q.Commit(ctx);
}

// Finds the movie of a folder through any live movie file below it that is already matched. The
// added slash ends the folder name: "/films/Alien/" does not match "/films/Aliens/a.mkv". There is
// no order, so in a folder that holds several movies the one returned is not fixed.
base::Result<std::optional<std::string>> Files::ParentMovieID(const base::Context& ctx,
                                                              std::string_view folder) {
  // A plain, case-sensitive prefix test: no character of a folder name has a meaning of its own.
  return OptionalText(ctx, Db(),
                      "select movie_id::text from media_files where retired_at is null and kind "
                      "= 'movie' and movie_id is not null and substr(path, 1, length($1)) = $1 "
                      "limit 1",
                      {std::string(folder) + "/"});
}

base::Result<std::optional<std::string>> Files::ParentShowID(const base::Context& ctx,
                                                             std::string_view folder) {
  // The same prefix test as for movies, against episode files that carry a show id. Files in
  // season folders below the show's folder match too, since only the start of the path is
  // compared.
  return OptionalText(ctx, Db(),
                      "select show_id::text from media_files where retired_at is null and kind = "
                      "'episode' and show_id is not null and substr(path, 1, length($1)) = $1 "
                      "limit 1",
                      {std::string(folder) + "/"});
}

// Looks a file up by id whether it is live or retired, so a caller that needs a live one has to
// check retired_at.
base::Result<MediaFile> Files::GetFile(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  static const std::string kSql =
      fmt::format("select {} from media_files where id = $1", kFileColumns);
  auto list = QueryFiles(ctx, Db(), kSql, {id});
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::unexpected(base::Error(ErrNotFound));
  return std::move(list->front());
}

// Switches f to another episode that the same file holds, in memory only; nothing is written to
// the database. An empty id, or the episode f already has, returns Ok before any query is made. If
// the file has no link to the episode, f stays unchanged and the error is built on ErrNotFound.
base::Status Files::AsEpisode(const base::Context& ctx, MediaFile* f,
                              std::string_view raw_episode_id) {
  if (raw_episode_id.empty()) return base::Ok();
  const std::string episode_id = NormalID(raw_episode_id);
  if (f->episode_id && NormalID(*f->episode_id) == episode_id) return base::Ok();
  // Compared as text: an id that is no id is an episode the file does not hold.
  int64_t n = 0;
  auto st = Db().QueryRow(ctx,
                          "select count(*) from media_file_episodes where file_id = $1 and "
                          "episode_id::text = $2",
                          {NormalID(f->id), episode_id})
                ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  if (n == 0) {
    return std::unexpected(base::WithDetail(ErrNotFound, "the file does not hold that episode"));
  }
  f->episode_id = episode_id;
  return base::Ok();
}

// Pages by id instead of by offset: the caller passes the last id of the previous page and gets
// the next ones above it. Files added or retired between two calls therefore do not shift the rows
// still to come, and no file is returned twice.
base::Result<std::vector<MediaFile>> Files::ProbedFilesAfter(const base::Context& ctx,
                                                             std::string_view raw_after_id,
                                                             int64_t limit) {
  const std::string after_id = NormalID(raw_after_id);
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and probe is not null and id > "
      "$1::uuid order by id limit $2",
      kFileColumns);
  return QueryFiles(ctx, Db(), kSql, {after_id, limit});
}

// Maps the path of each live file that has a movie or an episode to the file itself. Should two
// rows share a path, the later one read replaces the earlier, and the query sets no order between
// them.
base::Result<std::map<std::string, MediaFile>> Files::ActivePaths(const base::Context& ctx) {
  static const std::string kSql = fmt::format(
      "select {} from media_files where retired_at is null and (movie_id is not null or "
      "episode_id is not null)",
      kFileColumns);
  auto list = QueryFiles(ctx, Db(), kSql);
  if (!list) return std::unexpected(list.error());
  std::map<std::string, MediaFile> out;
  for (MediaFile& f : *list) {
    // The key is copied out first because the next line moves the file, path included, into the
    // map.
    std::string path = f.path;
    out.insert_or_assign(std::move(path), std::move(f));
  }
  return out;
}

// Picks the largest live file, so of two copies of 700 MB and 4 GB the second is returned. Finding
// nothing gives an empty optional, not ErrNotFound.
base::Result<std::optional<MediaFile>> Files::PrimaryFile(const base::Context& ctx,
                                                          std::string_view column,
                                                          std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  // A column name cannot be bound as a parameter and is written into the SQL text, so only these
  // two names are let through. For the same reason the query is built on each call and not kept in
  // a static.
  if (column != "movie_id" && column != "episode_id")
    return std::unexpected(base::Errorf("invalid file column {}", base::Quote(column)));
  std::string sql = fmt::format(
      "select {} from media_files where {} = $1 and retired_at is null order by size_bytes desc "
      "limit 1",
      kFileColumns, column);
  auto list = QueryFiles(ctx, Db(), sql, {id});
  if (!list) return std::unexpected(list.error());
  if (list->empty() && column == "episode_id") {
    // An episode without a file of its own plays from a file that holds it besides its own.
    static const std::string kHeld = fmt::format(
        "select {} from media_file_episodes l join media_files f on f.id = l.file_id where "
        "l.episode_id = $1 and f.retired_at is null order by f.size_bytes desc limit 1",
        kLinkedFileColumns);
    // This query selects the linked columns, so the file returned carries the episode that was
    // asked for, although its own row names another one.
    list = QueryFiles(ctx, Db(), kHeld, {id});
    if (!list) return std::unexpected(list.error());
  }
  if (list->empty()) return std::optional<MediaFile>();
  return std::optional<MediaFile>(std::move(list->front()));
}

// One pass over the live files, with a filter for each figure. Movies, shows and episodes count
// distinct ids, and count ignores nulls: two copies of one movie give 2 files but 1 movie, and a
// movie file without a match adds to files only. The targets in Scan must follow the order of the
// select list.
base::Result<LibraryCounts> Files::Counts(const base::Context& ctx) {
  LibraryCounts c;
  auto st = Db().QueryRow(ctx,
                          "select count(*) as files, "
                          "count(*) filter (where probe is not null) as probed, "
                          "count(*) filter (where probe_error is not null) as failed, "
                          "count(*) filter (where match_status = 'matched') as matched, "
                          "count(*) filter (where match_status = 'unmatched') as unmatched, "
                          "count(*) filter (where match_status = 'pending') as pending, "
                          "count(distinct movie_id) filter (where kind = 'movie') as movies, "
                          "count(distinct show_id) filter (where kind = 'episode') as shows, "
                          "count(distinct episode_id) filter (where kind = 'episode') as episodes, "
                          "count(*) filter (where kind = 'extra') as extras "
                          "from media_files where retired_at is null")
                ->Scan({&c.files, &c.probed, &c.failed, &c.matched, &c.unmatched, &c.pending,
                        &c.movies, &c.shows, &c.episodes, &c.extras});
  if (!st) return std::unexpected(st.error());
  return c;
}

// Inserts a run with only the table's defaults and returns its id, which the caller keeps to close
// the run with FinishIndexRun.
base::Result<std::string> Files::StartIndexRun(const base::Context& ctx) {
  std::string id;
  auto st =
      Db().QueryRow(ctx, "insert into index_runs default values returning id::text")->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

// The presence of err alone decides the status: 'failed' with its message, or 'done' with a null
// error. The counts are stored either way, so a failed run still shows how far it came.
base::Status Files::FinishIndexRun(const base::Context& ctx, std::string_view raw_id, int64_t seen,
                                   int64_t added, int64_t retired,
                                   const std::optional<base::Error>& err) {
  const std::string id = NormalID(raw_id);
  std::optional<std::string> message;
  if (err) message = err->Message();
  auto r = Db().Exec(ctx,
                     "update index_runs set finished_at = now(), status = $2, files_seen = $3, "
                     "files_added = $4, files_retired = $5, error = $6 where id = $1",
                     {id, err ? "failed" : "done", seen, added, retired, message});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The newest run by start time, which may be one still under way with finished_at empty. Before
// the first run there is no row and the optional is empty.
base::Result<std::optional<IndexRun>> Files::LastIndexRun(const base::Context& ctx) {
  auto list = Collect<IndexRun>(
      ctx, Db(),
      "select id::text as id, started_at, finished_at, status, files_seen, files_added, "
      "files_retired, error from index_runs order by started_at desc limit 1",
      {}, [](const RowView& row, IndexRun* r) -> base::Status {
        // The braces run every read before the loop starts, and the loop then returns the first
        // failure in the order listed.
        for (auto st :
             {row.Get("id", &r->id), row.Get("started_at", &r->started_at),
              row.Get("finished_at", &r->finished_at), row.Get("status", &r->status),
              row.Get("files_seen", &r->files_seen), row.Get("files_added", &r->files_added),
              row.Get("files_retired", &r->files_retired), row.Get("error", &r->error)})
          if (!st) return st;
        return base::Ok();
      });
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<IndexRun>();
  return std::optional<IndexRun>(std::move(list->front()));
}

// There is one row per name: registering again replaces the id, version and time, so the last call
// wins, even with a lower version. The time comes from this program's clock, not the database's
// now().
base::Status Files::UpsertSalverinWorkflow(const base::Context& ctx, std::string_view name,
                                           std::string_view raw_id, int64_t version) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "insert into salverin_workflows (name, id, version, registered_at) values "
                     "($1, $2, $3, $4) on conflict (name) do update set id = excluded.id, "
                     "version = excluded.version, registered_at = excluded.registered_at",
                     {name, id, version, base::Now()});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// A name that was never registered is a normal answer and gives an empty optional; only a failing
// query is an error.
base::Result<std::optional<WorkflowRegistration>> Files::SalverinWorkflow(const base::Context& ctx,
                                                                          std::string_view name) {
  WorkflowRegistration w;
  auto st = Db().QueryRow(ctx,
                          "select name, id, version, registered_at from salverin_workflows "
                          "where name = $1",
                          {name})
                ->Scan({&w.name, &w.id, &w.version, &w.registered_at});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<WorkflowRegistration>();
    return std::unexpected(st.error());
  }
  return std::optional<WorkflowRegistration>(std::move(w));
}

}  // namespace kavrin::store

/*
 * Reads and writes rows of the libraries table, along with the media file updates and title
 * listings that depend on a library. A query for library rows selects kLibraryColumns, scans into
 * a LibraryRow and ends in Finish, which decodes the two JSON documents; OneLibrary and
 * QueryLibraries wrap that path and turn failures into results. Ids from callers mostly pass
 * through NormalID first. Reordering and deleting run in a transaction that is committed last,
 * after their checks. The JSON templates serve the stored documents as well as the output.
 * LibraryMovies widens its read round by round until its answer is complete.
 */
#include "kavrin/data/store/libraries.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {

namespace {

using db::Args;
using db::Dests;
using db::Value;

// The order here is the order of LibraryRow::Targets. A column added, dropped or moved in one must
// change in the other, since values are matched to fields by place and not by name.
constexpr std::string_view kLibraryColumns =
    "id, name, kind, path, enabled, file_count, scanned_at, scan_error, options, position, sort, "
    "created_at, updated_at, salverin_id, salverin_path, salverin_owned";

// Scan targets of one library row; the two documents are decoded afterwards.
struct LibraryRow {
  // The options and sort inside lib stay at their defaults until Finish fills them from the raw
  // documents below.
  Library lib;
  nlohmann::json options;
  nlohmann::json sort;

  // The pointers lead into this object, so the row must stay where it is until the scan is done.
  Dests Targets() {
    return {&lib.id,
            &lib.name,
            &lib.kind,
            &lib.path,
            &lib.enabled,
            &lib.file_count,
            &lib.scanned_at,
            &lib.scan_error,
            &options,
            &lib.position,
            &sort,
            &lib.created_at,
            &lib.updated_at,
            &lib.salverin_id,
            &lib.salverin_path,
            &lib.salverin_owned};
  }

  // Call it once, after a successful scan: it moves lib out. A stored document that is not an
  // object, such as JSON null, leaves the defaults in place.
  base::Result<Library> Finish() {
    try {
      // A value of the wrong type inside the document, such as a string for scan_interval_hours,
      // throws here and becomes an error that names the library.
      if (options.is_object()) lib.options = options.get<LibraryOptions>();
      if (sort.is_object()) lib.sort = sort.get<LibrarySort>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(base::Errorf("library {}: stored options: {}", lib.id, e.what()));
    }
    return std::move(lib);
  }
};

// 23505 is the PostgreSQL code for a unique violation. Other errors pass through unchanged.
base::Error MapUnique(const base::Error& err) {
  if (db::HasCode(err, "23505")) return ErrAlreadyExists.ToError();
  return err;
}

// All or nothing: one row that cannot be scanned or decoded fails the whole list, and the rows
// read before it are dropped.
base::Result<std::vector<Library>> QueryLibraries(const base::Context& ctx, db::Querier& q,
                                                  std::string_view sql, const Args& args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Library> out;
  while ((*rows)->Next()) {
    // A fresh row each time, because Finish moves the library out and an old document must not
    // carry over.
    LibraryRow r;
    if (auto st = (*rows)->Scan(r.Targets()); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    auto lib = r.Finish();
    if (!lib) {
      (*rows)->Close();
      return std::unexpected(lib.error());
    }
    out.push_back(std::move(*lib));
  }
  // The loop also ends when reading breaks off, so without this check a cut-off list would pass
  // for a full one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// One library row: ErrNotFound when there is none, ErrAlreadyExists on a unique violation.
base::Result<Library> OneLibrary(const base::Context& ctx, db::Querier& q, std::string_view sql,
                                 const Args& args) {
  LibraryRow r;
  // Statements with "returning" come through here too, so an update whose "where" matches no row
  // ends in ErrNoRows just as a select does.
  auto st = q.QueryRow(ctx, sql, args)->Scan(r.Targets());
  if (!st) {
    // An id the database cannot read as one cannot name a row, so callers get the same ErrNotFound
    // for "nope" as for a well-formed id that is not stored.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(MapUnique(st.error()));
  }
  return r.Finish();
}

// Takes LibraryOptions and LibrarySort as well: they convert to nlohmann::json through the to_json
// functions below, so the stored form is the one from_json reads back.
Value JsonValue(const nlohmann::json& j) { return Value(db::Json{base::JsonCompact(j)}); }

std::string Time(base::Time t) { return base::FormatRFC3339(t); }

// J is json or ordered_json. With ordered_json the order of the assignments is the order of the
// keys in the output, so moving a line changes the text. The same holds for the templates that
// follow.
template <typename J>
void JobOverrideJSON(J& j, const JobOverride& v) {
  // Starting from an object makes an override without values come out as {} and not as null.
  j = J::object();
  if (!v.mode.empty()) j["mode"] = v.mode;
  if (!v.start.empty()) j["start"] = v.start;
  if (!v.end.empty()) j["end"] = v.end;
}

template <typename J>
void MetadataOptionsJSON(J& j, const MetadataOptions& v) {
  j = J::object();
  if (!v.agent.empty()) j["agent"] = v.agent;
  // Tests whether the flag is set, not its value: an explicit false is written, and only an unset
  // flag is left out.
  if (v.local_assets) j["local_assets"] = *v.local_assets;
}

template <typename J>
void LibraryOptionsJSON(J& j, const LibraryOptions& v) {
  j = J::object();
  // An interval of 0 is written too; only an absent one has no key.
  if (v.scan_interval_hours) j["scan_interval_hours"] = *v.scan_interval_hours;
  if (!v.jobs.empty()) {
    J jobs = J::object();
    // A kind whose override is empty is still written, as {}, so it is there again after a round
    // trip through the database.
    for (const auto& [kind, o] : v.jobs) {
      J one;
      JobOverrideJSON(one, o);
      jobs[kind] = std::move(one);
    }
    j["jobs"] = std::move(jobs);
  }
  // Metadata that is present but empty is written as {} and reads back as present, which keeps the
  // equality of LibraryOptions across storing and loading.
  if (v.metadata) {
    J m;
    MetadataOptionsJSON(m, *v.metadata);
    j["metadata"] = std::move(m);
  }
}

template <typename J>
void LibrarySortJSON(J& j, const LibrarySort& v) {
  j = J::object();
  // Values go out as they are, with no check against a list of known sort names.
  if (!v.items.empty()) j["items"] = v.items;
  if (!v.items_order.empty()) j["items_order"] = v.items_order;
  if (!v.seasons.empty()) j["seasons"] = v.seasons;
  if (!v.open_season.empty()) j["open_season"] = v.open_season;
  if (!v.episodes.empty()) j["episodes"] = v.episodes;
}

template <typename J>
void LibraryJSON(J& j, const Library& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["kind"] = v.kind;
  j["path"] = v.path;
  j["enabled"] = v.enabled;
  j["file_count"] = v.file_count;
  // Optional fields are left out when unset, so a reader of the output has to test for the key and
  // not for null. A library that was never scanned has no scanned_at.
  if (v.scanned_at) j["scanned_at"] = Time(*v.scanned_at);
  if (v.scan_error) j["scan_error"] = *v.scan_error;
  J options;
  // Options and sort are written even when they hold nothing, as {}, unlike the optional keys
  // around them.
  LibraryOptionsJSON(options, v.options);
  j["options"] = std::move(options);
  j["position"] = v.position;
  J sort;
  LibrarySortJSON(sort, v.sort);
  j["sort"] = std::move(sort);
  j["created_at"] = Time(v.created_at);
  j["updated_at"] = Time(v.updated_at);
  if (v.salverin_id) j["salverin_id"] = *v.salverin_id;
  if (v.salverin_path) j["salverin_path"] = *v.salverin_path;
  j["salverin_owned"] = v.salverin_owned;
}

// Missing and null both read as the empty string, which the writers above leave out again. On a
// value that is no object, find gives the end, so the result is empty there too. A number or other
// non-string under the key throws.
template <typename J>
std::string Text(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->template get<std::string>();
}

}  // namespace

// The library finds to_json and from_json by the namespace of the type, so they stand outside the
// unnamed namespace. Each json and ordered_json pair shares one template, which keeps the two
// forms alike.
void to_json(nlohmann::json& j, const JobOverride& v) { JobOverrideJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const JobOverride& v) { JobOverrideJSON(j, v); }
void from_json(const nlohmann::json& j, JobOverride& v) {
  v.mode = Text(j, "mode");
  v.start = Text(j, "start");
  v.end = Text(j, "end");
}

void to_json(nlohmann::json& j, const MetadataOptions& v) { MetadataOptionsJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const MetadataOptions& v) { MetadataOptionsJSON(j, v); }
void from_json(const nlohmann::json& j, MetadataOptions& v) {
  v.agent = Text(j, "agent");
  // Clears what v held before, so a document without the key does not keep an older flag.
  v.local_assets.reset();
  if (auto it = j.find("local_assets"); it != j.end() && !it->is_null())
    v.local_assets = it->get<bool>();
}

void to_json(nlohmann::json& j, const LibraryOptions& v) { LibraryOptionsJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const LibraryOptions& v) { LibraryOptionsJSON(j, v); }
void from_json(const nlohmann::json& j, LibraryOptions& v) {
  // Starts from defaults because the keys below are set only when present; job kinds left in v
  // would otherwise mix with those of the document.
  v = LibraryOptions{};
  if (auto it = j.find("scan_interval_hours"); it != j.end() && !it->is_null())
    v.scan_interval_hours = it->get<int64_t>();
  // A "jobs" or "metadata" value that is not an object is passed over, whereas a wrong type for
  // the interval above throws.
  if (auto it = j.find("jobs"); it != j.end() && it->is_object()) {
    // An entry that is itself no object becomes an empty override, since Text finds no keys in it.
    for (const auto& [kind, o] : it->items()) v.jobs[kind] = o.get<JobOverride>();
  }
  if (auto it = j.find("metadata"); it != j.end() && it->is_object())
    v.metadata = it->get<MetadataOptions>();
}

void to_json(nlohmann::json& j, const LibrarySort& v) { LibrarySortJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const LibrarySort& v) { LibrarySortJSON(j, v); }
void from_json(const nlohmann::json& j, LibrarySort& v) {
  v.items = Text(j, "items");
  v.items_order = Text(j, "items_order");
  v.seasons = Text(j, "seasons");
  v.open_season = Text(j, "open_season");
  v.episodes = Text(j, "episodes");
}

void to_json(nlohmann::json& j, const Library& v) { LibraryJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Library& v) { LibraryJSON(j, v); }

void to_json(nlohmann::json& j, const CatalogEntry& v) {
  // The cast picks the overload for Movie. Without it the call would resolve to this same function
  // and never end.
  to_json(j, static_cast<const Movie&>(v));
  j["added_at"] = Time(v.added_at);
}
void to_json(nlohmann::ordered_json& j, const CatalogEntry& v) {
  to_json(j, static_cast<const Movie&>(v));
  j["added_at"] = Time(v.added_at);
}
void to_json(nlohmann::json& j, const ShowCatalogEntry& v) {
  // Cast to the base for the same reason as with films: the Show overload has to be chosen, not
  // this one.
  to_json(j, static_cast<const Show&>(v));
  j["added_at"] = Time(v.added_at);
}
void to_json(nlohmann::ordered_json& j, const ShowCatalogEntry& v) {
  to_json(j, static_cast<const Show&>(v));
  j["added_at"] = Time(v.added_at);
}

// Positions can be equal, so the creation time and then the id settle the order and the list comes
// out the same on each call.
base::Result<std::vector<Library>> Libraries::ListLibraries(const base::Context& ctx) {
  return QueryLibraries(
      ctx, Db(),
      fmt::format("select {} from libraries order by position, created_at, id", kLibraryColumns),
      {});
}

base::Result<Library> Libraries::GetLibrary(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  return OneLibrary(ctx, Db(),
                    fmt::format("select {} from libraries where id = $1", kLibraryColumns), {id});
}

// The position is one past the highest in use, or 0 in an empty table, where max gives null. Gaps
// stay: with 0, 1 and 2 given out and 1 deleted, the next library gets 3.
base::Result<Library> Libraries::CreateLibrary(const base::Context& ctx, std::string_view name,
                                               std::string_view kind, std::string_view path,
                                               const LibraryOptions& options,
                                               const LibrarySort& sort) {
  auto lib =
      OneLibrary(ctx, Db(),
                 fmt::format("insert into libraries (name, kind, path, options, sort, position) "
                             "values ($1, $2, $3, $4, $5, "
                             "(select coalesce(max(position) + 1, 0) from libraries)) returning {}",
                             kLibraryColumns),
                 {name, kind, path, JsonValue(options), JsonValue(sort)});
  // Creating names no id that could be missing, so a caller must not see ErrNotFound here; it
  // becomes a plain error instead.
  if (!lib && base::Is(lib.error(), ErrNotFound))
    return std::unexpected(base::Errorf("create library: no row returned"));
  return lib;
}

// The six given fields are overwritten as a whole, so start from a library just read: empty
// options in lib erase the stored ones. Position, scan results and the link are not written even
// if lib differs in them; the returned row shows what is stored.
base::Result<Library> Libraries::UpdateLibrary(const base::Context& ctx, const Library& lib) {
  return OneLibrary(ctx, Db(),
                    fmt::format("update libraries set name = $2, kind = $3, path = $4, "
                                "enabled = $5, options = $6, sort = $7, updated_at = now() "
                                "where id = $1 returning {}",
                                kLibraryColumns),
                    {lib.id, lib.name, lib.kind, lib.path, lib.enabled, JsonValue(lib.options),
                     JsonValue(lib.sort)});
}

// Replaces an earlier link in one statement. A farm id that another library already holds gives
// ErrAlreadyExists through OneLibrary.
base::Result<Library> Libraries::SetLibraryLink(const base::Context& ctx, std::string_view raw_id,
                                                std::string_view salverin_id,
                                                std::string_view salverin_path, bool owned) {
  const std::string id = NormalID(raw_id);
  return OneLibrary(ctx, Db(),
                    fmt::format("update libraries set salverin_id = $2, salverin_path = $3, "
                                "salverin_owned = $4, updated_at = now() "
                                "where id = $1 returning {}",
                                kLibraryColumns),
                    {id, salverin_id, salverin_path, owned});
}

// Both link columns become null and the owned flag false, so Linked() is false afterwards. A
// library without a link counts as success, because its row is still matched.
base::Status Libraries::ClearLibraryLink(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tag = Db().Exec(ctx,
                       "update libraries set salverin_id = null, salverin_path = null, "
                       "salverin_owned = false, updated_at = now() where id = $1",
                       {id});
  if (!tag) {
    if (IsBadID(tag.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(tag.error());
  }
  // An update that matches nothing is no error to the database, so the count tells an unknown
  // library from a known one.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Three checks together prove the list is a permutation of the libraries: its length, readable
// ids, and the number of rows updated. A failed check returns before Commit.
base::Status Libraries::ReorderLibraries(const base::Context& ctx,
                                         const std::vector<std::string>& ids) {
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  int64_t count = 0;
  if (auto st = (*tx)->QueryRow(ctx, "select count(*) from libraries")->Scan({&count}); !st)
    return st;
  if (static_cast<int64_t>(ids.size()) != count) return std::unexpected(ErrLibraryOrder.ToError());
  // Ordered positions count from 1 and stored ones from 0, hence the - 1: the list c, a, b gives c
  // 0, a 1 and b 2.
  auto tag = (*tx)->Exec(ctx,
                         fmt::format("update libraries set position = ordered.position - 1, "
                                     "updated_at = now() {} where libraries.id = ordered.id",
                                     kOrderedIDs),
                         {Value(ids)});
  if (!tag) {
    if (IsBadID(tag.error())) return std::unexpected(ErrLibraryOrder.ToError());
    return std::unexpected(tag.error());
  }
  // Catches what the length cannot. With three libraries, the list c, a, a has the right length
  // but updates two rows; an unknown id falls short in the same way.
  if (tag->RowsAffected() != count) return std::unexpected(ErrLibraryOrder.ToError());
  return (*tx)->Commit(ctx);
}

base::Status Libraries::DeleteLibrary(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Files are retired and not deleted, so their rows outlive the library. The retired_at condition
  // keeps the time of files that were retired earlier.
  if (auto r = (*tx)->Exec(ctx,
                           "update media_files set retired_at = now(), updated_at = now() "
                           "where library_id = $1 and retired_at is null",
                           {id});
      !r)
    return std::unexpected(r.error());
  auto tag = (*tx)->Exec(ctx, "delete from libraries where id = $1", {id});
  if (!tag) {
    // A malformed id is looked for at this statement and not at the one before, because
    // media_files.library_id is compared as text (ShowLibrary casts the library id for that),
    // while this one compares the id column itself.
    if (IsBadID(tag.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(tag.error());
  }
  // Returns before Commit, so an unknown library leaves nothing changed.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return (*tx)->Commit(ctx);
}

// A null scan_error means success: it stores the count and wipes the error of an earlier scan.
// With an error the old count stays, so 7 followed by a failed scan with 99 leaves 7.
base::Status Libraries::SetLibraryScan(const base::Context& ctx, std::string_view raw_id,
                                       int64_t file_count,
                                       const std::optional<std::string>& scan_error) {
  const std::string id = NormalID(raw_id);
  auto r = Db().Exec(ctx,
                     "update libraries set scanned_at = now(), updated_at = now(), "
                     "scan_error = $3::text, "
                     "file_count = case when $3::text is null then $2::int else file_count end "
                     "where id = $1",
                     {id, file_count, Value(scan_error)});
  // A library that is gone, or an id that cannot be one, is no error: the row may have been
  // deleted while its scan was running, and then there is nothing to record.
  if (!r && !IsBadID(r.error())) return std::unexpected(r.error());
  return base::Ok();
}

// An empty key list matches no file, so it retires all live files of the library. Files already
// retired are neither touched nor counted.
base::Result<int64_t> Libraries::RetireMissingIn(const base::Context& ctx,
                                                 std::string_view raw_library_id,
                                                 const std::vector<std::string>& file_keys) {
  const std::string library_id = NormalID(raw_library_id);
  auto tag = Db().Exec(ctx,
                       "update media_files set retired_at = now(), updated_at = now() "
                       "where library_id = $1 and retired_at is null "
                       "and not (file_key = any($2::text[]))",
                       {library_id, Value(file_keys)});
  if (!tag) return std::unexpected(tag.error());
  return tag->RowsAffected();
}

// Puts live files of films and series back to pending and drops their match note. Rows already
// pending are skipped, so the result counts real changes; libraries of other kinds, such as
// videos, give 0.
base::Result<int64_t> Libraries::ResetLibraryMatches(const base::Context& ctx,
                                                     std::string_view raw_library_id) {
  const std::string library_id = NormalID(raw_library_id);
  auto tag = Db().Exec(ctx,
                       "update media_files set match_status = 'pending', match_note = null "
                       "where library_id = $1 and retired_at is null "
                       "and library_kind in ('movies', 'shows') and match_status <> 'pending'",
                       {library_id});
  if (!tag) return std::unexpected(tag.error());
  return tag->RowsAffected();
}

// Without a live episode file the inner select gives null, which equals no id, so the result is
// ErrNotFound. Files that came at the same moment are settled by id.
base::Result<Library> Libraries::ShowLibrary(const base::Context& ctx,
                                             std::string_view raw_show_id) {
  const std::string show_id = NormalID(raw_show_id);
  return OneLibrary(ctx, Db(),
                    fmt::format("select {} from libraries where id::text = (select f.library_id "
                                "from media_files f where f.show_id = $1 and f.kind = 'episode' "
                                "and f.retired_at is null order by f.created_at, f.id limit 1)",
                                kLibraryColumns),
                    {show_id});
}

namespace {

// The added time goes last because the queries select it right after the film's columns.
Dests CatalogEntryDests(CatalogEntry& m) {
  Dests dests = MovieDests(m);
  dests.push_back(&m.added_at);
  return dests;
}

// The title's own columns, then when it came to the library.
const std::string& CatalogShowColumns() {
  // The alias a comes from kLibraryShowAdded, so this column list works only in a query that also
  // includes that text. It is built on the first call and kept, which keeps the returned reference
  // valid.
  static const std::string kColumns = Qualified(kShowColumns, "shows") + ", a.added_at";
  return kColumns;
}

Dests ShowCatalogEntryDests(ShowCatalogEntry& s) {
  Dests dests = ShowDests(s);
  dests.push_back(&s.added_at);
  return dests;
}

}  // namespace

namespace {

// A live film file of `movies` in library ${0}.
constexpr std::string_view kLiveFilmFileIn =
    "exists (select 1 from media_files f where f.movie_id = movies.id and f.kind = 'movie' and "
    "f.retired_at is null and f.library_id = ${0})";

// A file's film and when the file came. The query leaves out files without a film; a row that
// still has none is passed over.
struct FilmFile {
  std::optional<std::string> movie_id;
  base::Time created_at{};
};

}  // namespace

// The newest films are found without reading every file of the library: the films with their
// own added time from its index, newest first, and the films without one from the library's
// newest live film files: the newest k and every other that came at the same moment as the
// k-th. A film without its own time came when its earliest file there came, so a film none of
// whose files is among them came before the k-th: once the last film of the answer came no
// earlier than that file, no film left out can come before it; until then k grows. The answer
// itself is read over the films found, in the order of every film.
base::Result<std::vector<CatalogEntry>> Libraries::LibraryMovies(const base::Context& ctx,
                                                                 std::string_view raw_library_id,
                                                                 int64_t limit) {
  // The stop test below reads the last film of a full answer, and with a limit of 0 a full answer
  // would have no last film.
  if (limit <= 0) return std::vector<CatalogEntry>{};
  const std::string library_id = NormalID(raw_library_id);
  // The first limit films with their own time are enough: one further down has at least limit
  // films ahead of it already. The tie order must match that of the answer for this to hold.
  // Format argument 1 turns ${0} into $1.
  auto own = ScanAll<std::string>(
      ctx, Db(),
      fmt::format("select movies.id::text from movies where movies.added_at is not null and {} "
                  "order by movies.added_at desc, movies.sort_title, movies.id limit $2",
                  fmt::format(fmt::runtime(kLiveFilmFileIn), 1)),
      {library_id, limit}, [](std::string& id) { return Dests{&id}; });
  if (!own) return std::unexpected(own.error());
  // Here $1 is the list of film ids, $2 the library and $3 the limit. A film's time is computed
  // from all its live files in this library, not from the files that led to it, so a new copy of
  // an old film does not move it up.
  const std::string answer = fmt::format(
      "select {}, coalesce(movies.added_at, (select min(f.created_at) from media_files f where "
      "f.movie_id = movies.id and f.kind = 'movie' and f.retired_at is null and f.library_id = "
      "$2)) as added from movies where movies.id = any({}) and {} order by added desc, "
      "movies.sort_title, movies.id limit $3",
      Qualified(kMovieColumns, "movies"), kValidUUIDs,
      fmt::format(fmt::runtime(kLiveFilmFileIn), 2));
  // The library's live files of films without their own added time: the newest $2, or those
  // that came at the moment $2. A file that is not identified yet has no film and no place in
  // the row.
  // Read from the live film files' index by time, each file's film looked up after it.
  constexpr std::string_view kFiles =
      "select f.movie_id::text, f.created_at from media_files f where f.library_id = $1 and "
      "f.kind = 'movie' and f.retired_at is null and f.movie_id is not null and not exists "
      "(select 1 from movies m where m.id = f.movie_id and m.added_at is not null) and {}";
  static const std::string kNewest =
      fmt::format(fmt::runtime(kFiles), "true order by f.created_at desc limit $2");
  static const std::string kAt = fmt::format(fmt::runtime(kFiles), "f.created_at = $2");
  auto file_dests = [](FilmFile& f) { return Dests{&f.movie_id, &f.created_at}; };
  // Starts at 32 or twice the limit and grows fourfold: a limit of 3 reads 32 files, then 128,
  // then 512. It ends at the latest when k exceeds the number of files.
  for (int64_t k = std::max<int64_t>(2 * limit, 32);; k *= 4) {
    auto files = ScanAll<FilmFile>(ctx, Db(), kNewest, {library_id, k}, file_dests);
    if (!files) return std::unexpected(files.error());
    // Fewer rows than asked for means there are no more. Exactly k rows leaves that open, so it
    // counts as not finished.
    const bool every_file = static_cast<int64_t>(files->size()) < k;
    // Begins again from the films with their own time; the larger read covers the files of the
    // round before.
    std::vector<std::string> ids = *own;
    for (const FilmFile& f : *files) {
      if (f.movie_id) ids.push_back(*f.movie_id);
    }
    // The newest k are cut at a moment that more files may share, and which of those were read is
    // left to the database. Fetching all files of that moment lets the sort title decide among
    // their films. The list has k entries here, so back() exists.
    if (!every_file) {
      auto same =
          ScanAll<FilmFile>(ctx, Db(), kAt, {library_id, files->back().created_at}, file_dests);
      if (!same) return std::unexpected(same.error());
      for (const FilmFile& f : *same) {
        if (f.movie_id) ids.push_back(*f.movie_id);
      }
    }
    // A film with several files was added once for each, so the list is reduced to distinct ids.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto films = ScanAll<CatalogEntry>(ctx, Db(), answer, {Value(ids), library_id, limit},
                                       CatalogEntryDests);
    if (!films) return std::unexpected(films.error());
    // A film not found has all its files before the k-th, so it came earlier than that moment. If
    // the last of limit films came at or after it, nothing left out belongs in the answer. An
    // equal time is enough because the files of that moment were all fetched.
    if (every_file || (static_cast<int64_t>(films->size()) == limit &&
                       !(films->back().added_at < files->back().created_at))) {
      return films;
    }
  }
}

base::Result<std::vector<ShowCatalogEntry>> Libraries::LibraryShows(const base::Context& ctx,
                                                                    std::string_view raw_library_id,
                                                                    int64_t limit) {
  const std::string library_id = NormalID(raw_library_id);
  // The joined text kLibraryShowAdded takes the library as $1 and supplies each series' added time
  // as a.added_at. One query is enough here, with the same tie order by sort title and id as for
  // films.
  return ScanAll<ShowCatalogEntry>(
      ctx, Db(),
      fmt::format("select {} from shows {} order by a.added_at desc, shows.sort_title, "
                  "shows.id limit $2",
                  CatalogShowColumns(), kLibraryShowAdded),
      {library_id, limit}, ShowCatalogEntryDests);
}

}  // namespace kavrin::store

// Enrichment queues, certifications, folder and sheet listings and import lookups.
#include "kavrin/data/store/lookups.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// The index is the rank, so "G" is 0 and "R" is 3. Inserting an entry shifts the ranks after it as
// well as the rank given to unlisted ratings.
constexpr std::array<std::string_view, 13> kCertificationOrder = {
    "G",    "PG",    "PG-13", "R",     "NC-17", "TV-Y",   "TV-Y7",
    "TV-G", "TV-PG", "TV-14", "TV-MA", "NR",    "Unrated"};

// For statements without parameters that return exactly one integer.
base::Result<int64_t> Count(const base::Context& ctx, DB& db, std::string_view sql) {
  int64_t n = 0;
  auto st = db.QueryRow(ctx, sql)->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

// An id that IsBadID recognises as malformed counts as a write that touched nothing. An id that
// matches no row also gives Ok, since the affected rows are not looked at.
base::Status ExecIgnoringBadID(const base::Context& ctx, DB& db, std::string_view sql,
                               const db::Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r && !IsBadID(r.error())) return std::unexpected(r.error());
  return base::Ok();
}

// Shared by the art list and its count so both select the same titles. Raising kEnrichmentVersion
// from 1 to 2 makes rows stored at version 1 due again. The columns are unqualified because the
// text is used against both movies and shows, which is also why the source test is left to the
// shows queries.
const std::string& ArtDue() {
  static const std::string kS =
      fmt::format("tmdb_id > 0 and tmdb_art_version < {}", kEnrichmentVersion);
  return kS;
}

// Used only against shows, so it can include the source test that ArtDue leaves out.
const std::string& DetailsDue() {
  static const std::string kS = fmt::format(
      "source = 'tmdb' and tmdb_id > 0 and tmdb_details_version < {}", kEnrichmentVersion);
  return kS;
}

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

}  // namespace

// The match is exact, including case: "PG-13" gives 2, while "pg-13" is not found, and the end
// iterator turns into the array's size, 13.
size_t CertificationRank(std::string_view rating) {
  auto it = std::find(kCertificationOrder.begin(), kCertificationOrder.end(), rating);
  return static_cast<size_t>(it - kCertificationOrder.begin());
}

// --- Film-database enrichment.

base::Result<std::vector<ArtRef>> Lookups::NeedingTMDBArt(const base::Context& ctx, int64_t limit) {
  // The inner selects carry created_at only so that films and series can be sorted together before
  // the limit; it is not returned. The placeholder {0} puts the same condition into both halves.
  std::string sql = fmt::format(
      "select id, kind, tmdb_id, title from (select id::text as id, 'movie' as kind, tmdb_id, "
      "title, created_at from movies where {0} union all select id::text, 'show', tmdb_id, "
      "title, created_at from shows where source = 'tmdb' and {0}) due order by created_at desc "
      "limit $1",
      ArtDue());
  return ScanAll<ArtRef>(ctx, Db(), sql, {limit}, [](ArtRef& r) {
    return db::Dests{&r.id, &r.kind, &r.tmdb_id, &r.title};
  });
}

// Must keep the same conditions as NeedingTMDBArt, or the count would disagree with the list it
// describes.
base::Result<int64_t> Lookups::CountNeedingTMDBArt(const base::Context& ctx) {
  return Count(ctx, Db(),
               fmt::format("select (select count(*) from movies where {0}) + (select count(*) "
                           "from shows where source = 'tmdb' and {0})",
                           ArtDue()));
}

base::Status Lookups::SetTMDBArt(const base::Context& ctx, std::string_view kind,
                                 std::string_view id, const std::optional<std::string>& logo_path,
                                 const std::optional<std::string>& textless_poster_path) {
  // tmdb_logo_path always takes the new value, while logo_path takes it only if art_logo is null.
  // Absent paths are written as null, yet the version is still raised, so a title for which no art
  // was found leaves the queue instead of coming back on each run. The table name is picked from
  // two literals, so kind itself never enters the SQL.
  std::string sql = fmt::format(
      "update {} set tmdb_logo_path = $2, textless_poster_path = $3, logo_path = case when "
      "art_logo is not null then logo_path else $2 end, tmdb_art_version = {} where id = $1",
      kind == "show" ? "shows" : "movies", kEnrichmentVersion);
  return ExecIgnoringBadID(ctx, Db(), sql, {id, logo_path, textless_poster_path});
}

// Covers series only; films have no counterpart to this queue. The limit is bound as $1, while the
// condition is formatted in.
base::Result<std::vector<ShowRef>> Lookups::NeedingTMDBDetails(const base::Context& ctx,
                                                               int64_t limit) {
  std::string sql = fmt::format(
      "select id::text, tmdb_id, title from shows where {} order by created_at desc limit $1",
      DetailsDue());
  return ScanAll<ShowRef>(ctx, Db(), sql, {limit}, [](ShowRef& r) {
    return db::Dests{&r.id, &r.tmdb_id, &r.title};
  });
}

base::Result<int64_t> Lookups::CountNeedingTMDBDetails(const base::Context& ctx) {
  return Count(ctx, Db(), fmt::format("select count(*) from shows where {}", DetailsDue()));
}

// Raises the version even when both values are absent, so a series without a trailer or votes is
// not offered again until kEnrichmentVersion grows.
base::Status Lookups::SetTMDBShowDetails(const base::Context& ctx, std::string_view id,
                                         const std::optional<std::string>& trailer_key,
                                         const std::optional<int64_t>& vote_count) {
  std::string sql = fmt::format(
      "update shows set trailer_key = $2, vote_count = $3, tmdb_details_version = {} where id = "
      "$1",
      kEnrichmentVersion);
  return ExecIgnoringBadID(ctx, Db(), sql, {id, trailer_key, vote_count});
}

// --- Certifications.

base::Result<std::vector<CertificationRef>> Lookups::NeedingCertification(const base::Context& ctx,
                                                                          int64_t limit) {
  // The queue marker here is a null certification, not a version, so raising kEnrichmentVersion
  // does not bring these titles back. Series need the source test because shows can hold other
  // sources.
  return ScanAll<CertificationRef>(
      ctx, Db(),
      "select id, kind, tmdb_id, title from (select id::text as id, 'movie' as kind, tmdb_id, "
      "title, created_at from movies where tmdb_id > 0 and certification is null union all "
      "select id::text, 'show', tmdb_id, title, created_at from shows where source = 'tmdb' and "
      "tmdb_id > 0 and certification is null) due order by created_at desc limit $1",
      {limit}, [](CertificationRef& r) {
        return db::Dests{&r.id, &r.kind, &r.tmdb_id, &r.title};
      });
}

// Repeats the conditions of NeedingCertification without the limit; change the two together.
base::Result<int64_t> Lookups::CountNeedingCertification(const base::Context& ctx) {
  return Count(ctx, Db(),
               "select (select count(*) from movies where tmdb_id > 0 and certification is "
               "null) + (select count(*) from shows where source = 'tmdb' and tmdb_id > 0 and "
               "certification is null)");
}

// Any stored value is non-null and so takes the title off the certification queue. An existing
// certification is overwritten without a check.
base::Status Lookups::SetCertification(const base::Context& ctx, std::string_view kind,
                                       std::string_view id, std::string_view certification) {
  std::string sql = fmt::format("update {} set certification = $2 where id = $1",
                                kind == "show" ? "shows" : "movies");
  return ExecIgnoringBadID(ctx, Db(), sql, {id, certification});
}

// --- Folder and sheet listings.

base::Result<std::vector<VideoFile>> Lookups::LibraryVideoFiles(const base::Context& ctx,
                                                                std::string_view library_id,
                                                                std::string_view folder,
                                                                std::string_view user_id) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // Outer slashes are trimmed above so that exactly one separates the folder from the wildcard.
  // That slash also keeps sibling folders out: for "/tv/" the pattern ends in "/%", so "tv2/a.mkv"
  // is no match for "tv".
  std::string pattern = LikePattern(folder) + "/%";
  // Distinct on keeps the first row per e.id, so the order must start with e.id and then put the
  // larger file first: of a 700 MB and a 2 GB file of one episode, the 2 GB one is returned. The
  // user test sits in the join condition because in the where clause it would drop episodes the
  // user has never started; those come back with empty progress fields.
  return ScanAll<VideoFile>(
      ctx, Db(),
      "select distinct on (e.id) f.id::text, f.path, e.id::text, e.show_id::text, e.title, "
      "e.still_path, e.runtime_min, e.air_date, f.created_at, p.position_s, p.duration_s, "
      "p.completed from media_files f join episodes e on e.id = f.episode_id left join "
      "watch_progress p on p.episode_id = e.id and p.user_id = $3 where f.kind = 'episode' and "
      "f.retired_at is null and f.library_id = $1 and f.path like $2 order by e.id, "
      "f.size_bytes desc",
      {library_id, pattern, user_id}, [](VideoFile& v) {
        return db::Dests{&v.file_id,  &v.path,       &v.episode_id,  &v.show_id,
                         &v.title,    &v.still_path, &v.runtime_min, &v.air_date,
                         &v.added_at, &v.position_s, &v.duration_s,  &v.completed};
      });
}

// Pages by key instead of offset: the caller passes the last file_id of one page as after_id for
// the next, so files retired between calls do not shift later pages. A page with fewer than
// page_size rows is the last.
base::Result<std::vector<SheetFile>> Lookups::SheetFiles(
    const base::Context& ctx, std::string_view job_kind, std::string_view artifact_kind,
    std::string_view library_id, std::string_view after_id, int64_t page_size) {
  // $4 is cast to uuid, which an empty string would fail, so the first page starts from the nil
  // UUID.
  std::string_view after = after_id.empty() ? kNilUUID : after_id;
  // The left joins keep files that have no job, analysis or artifact yet; their fields stay empty,
  // and coalesce gives bytes a 0 because it is not optional. The job's target is compared with the
  // id as text, and an empty library_id turns the library filter off.
  return ScanAll<SheetFile>(
      ctx, Db(),
      "select f.id::text, f.library_id, f.library_name, f.library_kind, f.path, "
      "f.salverin_file_id, js.version, js.status, a.status, a.trickplay::text, a.cards::text, "
      "a.chapters::text, coalesce(fa.bytes, 0) from media_files f left join job_state js on "
      "js.kind = $1 and js.target = f.id::text left join analyses a on a.file_id = f.id left "
      "join file_artifacts fa on fa.file_id = f.id and fa.kind = $2 where f.retired_at is null "
      "and f.kind in ('movie', 'episode') and ($3 = '' or f.library_id = $3) and f.id > "
      "$4::uuid order by f.id limit $5",
      {job_kind, artifact_kind, library_id, after, page_size}, [](SheetFile& s) {
        return db::Dests{&s.file_id,      &s.library_id, &s.library_name,
                         &s.library_kind, &s.path,       &s.salverin_file_id,
                         &s.job_version,  &s.job_status, &s.analysis_status,
                         &s.trickplay,    &s.cards,      &s.chapters,
                         &s.bytes};
      });
}

// --- Metadata cache keys and library lookups.

base::Status Lookups::Forget(const base::Context& ctx, const std::vector<std::string>& keys) {
  // Nothing to delete, so the database is not called.
  if (keys.empty()) return base::Ok();
  auto r =
      Db().Exec(ctx, "delete from metadata_cache where key = any($1::text[])", {db::Value(keys)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Ids without a live file are simply absent from the result. Films and series get separate maps
// because their film-database ids may coincide: a film 100 and a series 100 are different titles.
// The source filter applies to series only.
base::Result<Lookups::TMDBMaps> Lookups::LibraryByTMDB(const base::Context& ctx,
                                                       const std::vector<int64_t>& movie_ids,
                                                       const std::vector<int64_t>& show_ids,
                                                       std::string_view source) {
  TMDBMaps out;
  // Exists tests for a live file without multiplying rows, so a series with fifty episode files
  // still yields one row.
  auto rows = Db().Query(
      ctx,
      "select 'movie' as kind, m.tmdb_id, m.id::text from movies m where m.tmdb_id = "
      "any($1::int[]) and exists (select 1 from media_files f where f.movie_id = m.id and "
      "f.kind = 'movie' and f.retired_at is null) union all select 'show', s.tmdb_id, "
      "s.id::text from shows s where s.source = $3 and s.tmdb_id = any($2::int[]) and exists "
      "(select 1 from media_files f where f.show_id = s.id and f.kind = 'episode' and "
      "f.retired_at is null)",
      {db::Value(movie_ids), db::Value(show_ids), source});
  if (!rows) return std::unexpected(rows.error());
  while ((*rows)->Next()) {
    std::string kind, id;
    int64_t tmdb = 0;
    if (auto st = (*rows)->Scan({&kind, &tmdb, &id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    (kind == "movie" ? out.movies : out.shows)[tmdb] = id;
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// --- Watch-history import.

base::Result<std::string> Lookups::EpisodeByTMDB(const base::Context& ctx, int64_t tmdb_id) {
  std::string id;
  // Several episodes may carry the same film-database id; ordering by id makes repeated calls pick
  // the same one.
  auto st =
      Db().QueryRow(ctx, "select id::text from episodes where tmdb_id = $1 order by id limit 1",
                    {tmdb_id})
          ->Scan({&id});
  if (!st) {
    // No match is an ordinary answer here and must not be reported as a failure.
    if (base::Is(st.error(), db::ErrNoRows)) return std::string();
    return std::unexpected(st.error());
  }
  return id;
}

base::Result<std::vector<TitleRef>> Lookups::TitleRefs(const base::Context& ctx,
                                                       std::string_view table) {
  // The table name goes into the statement, so only the two title tables are accepted.
  if (table != "movies" && table != "shows")
    return std::unexpected(base::Errorf("unknown title table {}", table));
  // Rows with a null tmdb_id are filtered out because the field they are scanned into is a plain
  // integer; year is optional and may be null.
  return ScanAll<TitleRef>(
      ctx, Db(),
      fmt::format("select tmdb_id, title, year from {} where tmdb_id is not null", table), {},
      [](TitleRef& r) {
        return db::Dests{&r.tmdb_id, &r.title, &r.year};
      });
}

// Progress is stored per title, not per file, so this also clears what was watched through another
// file of the same film or episode.
base::Result<bool> Lookups::ForgetProgress(const base::Context& ctx, std::string_view user_id,
                                           const MediaFile& f) {
  std::string_view column;
  std::optional<std::string> id;
  if (f.kind == "movie" && f.movie_id) {
    column = "movie_id";
    id = f.movie_id;
  } else if (f.kind == "episode" && f.episode_id) {
    column = "episode_id";
    id = f.episode_id;
  } else {
    // A file of another kind, or one not linked to a title, has no progress to address, so no
    // statement runs.
    return false;
  }
  // The column is one of the two literals chosen above; both ids are bound as parameters.
  auto r = Db().Exec(
      ctx, fmt::format("delete from watch_progress where {} = $1 and user_id = $2", column),
      {*id, user_id});
  if (!r) return std::unexpected(r.error());
  // False also covers a linked title for which this user had no progress.
  return r->RowsAffected() > 0;
}

}  // namespace kavrin::store

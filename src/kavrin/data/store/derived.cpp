// Derived-media state.
#include "kavrin/data/store/derived.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// Absent text becomes SQL null, which is not the same as a JSON null or an empty document. Text
// that is present is passed on as JSON, so it must already be valid.
db::Value OptionalJSON(const std::optional<std::string>& text) {
  if (!text) return db::Value();
  return db::Json{*text};
}

// Reads one marker from the named table. The name is formatted into the SQL because it cannot be
// bound, so it must come from MarkerTable or a literal. Only a range that ends after it starts is
// returned: a row with start 30 and end 30 reads as no marker.
base::Result<std::optional<Intro>> ReadMarker(const base::Context& ctx, DB& db,
                                              std::string_view table, std::string_view file_id) {
  Intro m;
  auto st = db.QueryRow(ctx,
                        fmt::format("select file_id::text, start_s, end_s, confidence from {} "
                                    "where file_id = $1 and end_s > start_s",
                                    table),
                        {file_id})
                ->Scan({&m.file_id, &m.start_s, &m.end_s, &m.confidence});
  if (!st) {
    // No row and a malformed id both mean that there is no marker. Any other error reaches the
    // caller, so a database failure is not taken for an absent marker.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::optional<Intro>();
    return std::unexpected(st.error());
  }
  return std::optional<Intro>(std::move(m));
}

}  // namespace

// Maps a marker kind to its table and is the one gate between a caller's text and the SQL built
// from it: "intro" gives intros, "credits" gives credits, and anything else is an error. The views
// refer to string literals, so they stay valid after the call.
base::Result<std::string_view> MarkerTable(std::string_view kind) {
  if (kind == "intro") return std::string_view("intros");
  if (kind == "credits") return std::string_view("credits");
  return std::unexpected(base::WithDetail(ErrUnknownField, "marker " + base::Quote(kind)));
}

// nlohmann::json finds these overloads through the namespace of their argument, so they have to
// stay in the same namespace as the types they convert.
void to_json(nlohmann::json& j, const Subtitle& s) {
  j = nlohmann::json::object();
  j["file_id"] = s.file_id;
  j["stream_index"] = s.stream_index;
  j["status"] = s.status;
  // The key is left out for a null and for an empty error alike, so readers must treat it as
  // optional.
  if (s.error && !s.error->empty()) j["error"] = *s.error;
  j["updated_at"] = base::FormatRFC3339(s.updated_at);
}

void to_json(nlohmann::json& j, const PreviewCounts& c) {
  j = nlohmann::json::object();
  j["total"] = c.total;
  j["ready"] = c.ready;
  j["failed"] = c.failed;
  j["building"] = c.building;
}

void to_json(nlohmann::json& j, const Intro& m) {
  j = nlohmann::json::object();
  j["file_id"] = m.file_id;
  j["start_s"] = m.start_s;
  j["end_s"] = m.end_s;
  j["confidence"] = m.confidence;
}

void to_json(nlohmann::json& j, const IntroCounts& c) {
  j = nlohmann::json::object();
  j["seasons"] = c.seasons;
  j["ready"] = c.ready;
  j["failed"] = c.failed;
  j["building"] = c.building;
  j["episodes"] = c.episodes;
}

// Subtitle streams.

base::Result<std::optional<Subtitle>> Derived::GetSubtitle(const base::Context& ctx,
                                                           std::string_view raw_file_id,
                                                           int64_t stream_index) {
  // Ids are normalised before they are bound, here and in the methods below, so that different
  // spellings of one id reach the same row.
  const std::string file_id = NormalID(raw_file_id);
  Subtitle s;
  auto st = Db().QueryRow(ctx,
                          "select file_id::text, stream_index, status, error, updated_at from "
                          "subtitles where file_id = $1 and stream_index = $2",
                          {file_id, stream_index})
                ->Scan({&s.file_id, &s.stream_index, &s.status, &s.error, &s.updated_at});
  if (!st) {
    // Nothing recorded for the stream and an id that cannot exist both give an empty optional
    // rather than an error.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::optional<Subtitle>();
    return std::unexpected(st.error());
  }
  return std::optional<Subtitle>(std::move(s));
}

base::Status Derived::SetSubtitle(const base::Context& ctx, std::string_view raw_file_id,
                                  int64_t stream_index, std::string_view status,
                                  const std::optional<std::string>& error) {
  const std::string file_id = NormalID(raw_file_id);
  // There is one row for each file and stream, so a repeated call replaces the status. The error
  // is replaced too, even by null: a stream that failed and then succeeds does not keep its old
  // message.
  auto r = Db().Exec(ctx,
                     "insert into subtitles (file_id, stream_index, status, error) values ($1, "
                     "$2, $3, $4) on conflict (file_id, stream_index) do update set status = "
                     "excluded.status, error = excluded.error, updated_at = now()",
                     {file_id, stream_index, status, db::Value(error)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Marks the file's streams that are still extracting as failed and returns their indexes. Update
// and read are one statement, so the result holds exactly the streams it changed. With streams 2
// and 5 extracting and 3 ready, it returns 2 and 5 and leaves 3 alone.
base::Result<std::vector<int64_t>> Derived::FailExtractingSubtitles(const base::Context& ctx,
                                                                    std::string_view raw_file_id,
                                                                    std::string_view error) {
  const std::string file_id = NormalID(raw_file_id);
  auto rows = Db().Query(ctx,
                         "update subtitles set status = 'failed', error = $2, updated_at = now() "
                         "where file_id = $1 and status = 'extracting' returning stream_index",
                         {file_id, error});
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  while ((*rows)->Next()) {
    int64_t index = 0;
    if (auto st = (*rows)->Scan({&index}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out.push_back(index);
  }
  // Next also returns false when reading breaks off, so this check tells a complete list from a
  // cut one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  // The order of rows from a returning clause is not defined; sorting gives callers a stable
  // result.
  std::sort(out.begin(), out.end());
  return out;
}

// Previews.

base::Status Derived::SetPreview(const base::Context& ctx, std::string_view raw_file_id,
                                 std::string_view status, int64_t size_bytes,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& clips) {
  const std::string file_id = NormalID(raw_file_id);
  // On conflict, previews.priority is the stored value and excluded holds the new ones. A build
  // that has only started keeps its priority, and any other status ends it: a row with priority 5
  // stays at 5 on 'building' and drops to 0 on 'ready' or 'failed'. Clips, size and error are
  // overwritten even with null, so callers pass the full state each time.
  auto r = Db().Exec(ctx,
                     "insert into previews (file_id, status, clips, size_bytes, error) values "
                     "($1, $2, $3, $4, $5) on conflict (file_id) do update set status = "
                     "excluded.status, clips = excluded.clips, size_bytes = excluded.size_bytes, "
                     "error = excluded.error, priority = case when excluded.status = 'building' "
                     "then previews.priority else 0 end, updated_at = now()",
                     {file_id, status, OptionalJSON(clips), size_bytes, db::Value(error)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Derived::MarkPreviewsRequested(const base::Context& ctx,
                                            const std::vector<std::string>& ids) {
  for (const std::string& raw_id : ids) {
    // A file without a preview gets a row with status 'requested'. For an existing row only
    // requested_at changes, so a ready preview stays ready and a running build is not disturbed.
    // The first error ends the loop, and an empty list succeeds without a query.
    auto r = Db().Exec(ctx,
                       "insert into previews (file_id, status, requested_at) values ($1, "
                       "'requested', now()) on conflict (file_id) do update set requested_at = "
                       "now()",
                       {NormalID(raw_id)});
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Result<int64_t> Derived::MarkPreviewsStale(const base::Context& ctx) {
  // Only ready previews change; failed, building and requested ones keep their status.
  // MoviePreviewFile still offers stale previews, but PreviewCounts no longer counts them as
  // ready. The result is the number of rows changed.
  auto r = Db().Exec(
      ctx, "update previews set status = 'stale', updated_at = now() where status = 'ready'");
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

base::Result<std::string> Derived::MoviePreviewFile(const base::Context& ctx,
                                                    std::string_view raw_movie_id) {
  const std::string movie_id = NormalID(raw_movie_id);
  std::string id;
  // As text, 'ready' sorts before 'stale', so a current preview wins over an outdated one whatever
  // the file size, and size decides only between equals. A ready preview of a 4 GB file is chosen
  // over a stale one of a 20 GB file. Renaming a status could change this order.
  auto st = Db().QueryRow(ctx,
                          "select f.id::text from media_files f join previews p on p.file_id = "
                          "f.id where f.movie_id = $1 and f.retired_at is null and p.status in "
                          "('ready', 'stale') order by p.status, f.size_bytes desc limit 1",
                          {movie_id})
                ->Scan({&id});
  if (!st) {
    // An empty string tells the caller that the film has no usable preview; it is not an error.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) return std::string();
    return std::unexpected(st.error());
  }
  return id;
}

base::Result<store::PreviewCounts> Derived::PreviewCounts(const base::Context& ctx) {
  // The type is qualified because inside the class the plain name means this method. The four
  // subqueries must stay in the order of the Scan arguments, which are matched by position. Total
  // and ready count distinct films, so two files of one film count once, whereas failed and
  // building count preview rows. The four therefore need not add up. Old rows drop out: a failure
  // after 7 days, and a build after 2 hours without an update, so one last touched 3 hours ago is
  // not shown as building.
  store::PreviewCounts c;
  auto st =
      Db().QueryRow(
              ctx,
              "select (select count(distinct movie_id) from media_files where retired_at is "
              "null and probe is not null and kind = 'movie' and movie_id is not null) as total, "
              "(select count(distinct f.movie_id) from media_files f join previews p on "
              "p.file_id = f.id where f.retired_at is null and p.status = 'ready' and "
              "f.movie_id is not null) as ready, "
              "(select count(*) from previews p join media_files f on f.id = p.file_id where "
              "f.retired_at is null and p.status = 'failed' and p.updated_at > now() - "
              "interval '7 days') as failed, "
              "(select count(*) from previews p join media_files f on f.id = p.file_id where "
              "f.retired_at is null and p.status = 'building' and p.updated_at > now() - "
              "interval '2 hours') as building")
          ->Scan({&c.total, &c.ready, &c.failed, &c.building});
  if (!st) return std::unexpected(st.error());
  return c;
}

base::Result<std::vector<MediaFile>> Derived::SeasonEpisodeFiles(const base::Context& ctx,
                                                                 std::string_view raw_season_id) {
  const std::string season_id = NormalID(raw_season_id);
  // Picks one file for each episode. Distinct on keeps the first row of each group, so the order
  // must begin with episode_id, and the size after it makes the largest file win: of a 2 GB and a
  // 4 GB file, the second is returned. Retired files and files without a probe are left out, so an
  // episode that has no others is missing from the result.
  auto out = QueryFiles(ctx, Db(),
                        fmt::format("select distinct on (f.episode_id) {} from media_files f join "
                                    "episodes e on e.id = f.episode_id where e.season_id = $1 and "
                                    "f.retired_at is null and f.probe is not null and f.kind = "
                                    "'episode' order by f.episode_id, f.size_bytes desc",
                                    kPrefixedFileColumns),
                        {season_id});
  // A malformed season id gives an empty list, the same as a season without files.
  if (!out && IsBadID(out.error())) return std::vector<MediaFile>();
  return out;
}

// Markers.

base::Status Derived::SetMarkers(const base::Context& ctx, std::string_view raw_season_id,
                                 const std::vector<Intro>& intros,
                                 const std::vector<Intro>& credits) {
  const std::string season_id = NormalID(raw_season_id);
  // The markers and the state of the run belong to one transaction, and only the last line commits
  // it. A failed marker therefore cannot leave the season marked as ready.
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Pairs each table with a pointer to its list, so both kinds share one statement and the lists
  // are not copied.
  for (const auto& [table, markers] : {std::pair{std::string_view("intros"), &intros},
                                       std::pair{std::string_view("credits"), &credits}}) {
    // The condition at the end protects markers set by hand: on a conflict with a manual row the
    // update is skipped without an error, and the stored range stays. Files that are not in the
    // lists keep what they have, since nothing is deleted here; ClearDetectedMarker does that.
    const std::string sql = fmt::format(
        "insert into {0} (file_id, start_s, end_s, confidence) values ($1, $2, $3, $4) on "
        "conflict (file_id) do update set start_s = excluded.start_s, end_s = excluded.end_s, "
        "confidence = excluded.confidence, updated_at = now() where {0}.source <> 'manual'",
        table);
    for (const Intro& m : *markers) {
      if (auto r = (*tx)->Exec(ctx, sql, {m.file_id, m.start_s, m.end_s, m.confidence}); !r)
        return std::unexpected(r.error());
    }
  }
  // An empty season id stores the markers without touching a run. Otherwise the run becomes ready,
  // and its priority and old error are cleared, even if both lists are empty. This is an update
  // alone, so a season without a run gets no new row.
  if (!season_id.empty()) {
    auto r = (*tx)->Exec(ctx,
                         "update intro_runs set status = 'ready', priority = 0, error = null, "
                         "updated_at = now() where season_id = $1",
                         {season_id});
    if (!r) return std::unexpected(r.error());
  }
  return (*tx)->Commit(ctx);
}

base::Status Derived::SetManualMarker(const base::Context& ctx, std::string_view kind,
                                      std::string_view raw_file_id, double start_s, double end_s) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  // Replaces a detected marker or an earlier manual one. Setting the source to 'manual' is what
  // makes SetMarkers and ClearDetectedMarker pass over this row from now on; the confidence is
  // fixed at 1 because no detection was involved.
  auto r = Db().Exec(ctx,
                     fmt::format("insert into {} (file_id, start_s, end_s, confidence, source) "
                                 "values ($1, $2, $3, 1, 'manual') on conflict (file_id) do "
                                 "update set start_s = excluded.start_s, end_s = excluded.end_s, "
                                 "confidence = 1, source = 'manual', updated_at = now()",
                                 *table),
                     {file_id, start_s, end_s});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Derived::ResetMarker(const base::Context& ctx, std::string_view kind,
                                  std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  // Deletes the marker whatever its source. This also lifts the protection of a manual one, so the
  // next SetMarkers can store a detected range again. Deleting a marker that does not exist
  // succeeds.
  auto r = Db().Exec(ctx, fmt::format("delete from {} where file_id = $1", *table), {file_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status Derived::ClearDetectedMarker(const base::Context& ctx, std::string_view kind,
                                          std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  if (!table) return std::unexpected(table.error());
  // Unlike ResetMarker, this leaves a manual marker in place, and the caller is not told whether a
  // row was removed.
  auto r = Db().Exec(
      ctx, fmt::format("delete from {} where file_id = $1 and source <> 'manual'", *table),
      {file_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<Intro>> Derived::GetMarker(const base::Context& ctx,
                                                      std::string_view kind,
                                                      std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  auto table = MarkerTable(kind);
  // An unknown kind is an error, whereas a known kind without a marker for the file gives an empty
  // optional.
  if (!table) return std::unexpected(table.error());
  return ReadMarker(ctx, Db(), *table, file_id);
}

base::Result<std::optional<Intro>> Derived::GetIntro(const base::Context& ctx,
                                                     std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  // The table is fixed here, so there is no kind to check; the result is that of GetMarker for
  // "intro".
  return ReadMarker(ctx, Db(), "intros", file_id);
}

base::Result<store::IntroCounts> Derived::IntroCounts(const base::Context& ctx) {
  // Seasons counts those numbered above 0 with at least two different episodes that have a probed
  // file in use. Two files of the same episode count as one, so a season with nothing else is left
  // out. Ready, failed and building count runs, with the same 7-day and 2-hour limits as the
  // previews. Episodes counts intro rows by file, so an episode with markers on two files adds 2.
  // As above, the Scan arguments follow the order of the subqueries.
  store::IntroCounts c;
  auto st =
      Db().QueryRow(
              ctx,
              "select (select count(*) from seasons s where s.season_number > 0 and (select "
              "count(distinct f.episode_id) from media_files f join episodes e on e.id = "
              "f.episode_id where e.season_id = s.id and f.retired_at is null and f.probe is not "
              "null and f.kind = 'episode') >= 2) as seasons, "
              "(select count(*) from intro_runs where status = 'ready') as ready, "
              "(select count(*) from intro_runs where status = 'failed' and updated_at > now() "
              "- interval '7 days') as failed, "
              "(select count(*) from intro_runs where status = 'building' and updated_at > "
              "now() - interval '2 hours') as building, "
              "(select count(*) from intros i join media_files f on f.id = i.file_id where "
              "f.retired_at is null) as episodes")
          ->Scan({&c.seasons, &c.ready, &c.failed, &c.building, &c.episodes});
  if (!st) return std::unexpected(st.error());
  return c;
}

}  // namespace kavrin::store

/*
 * Stores film features one row per film and reads them back singly, as a map or as a short stamp
 * of the table's state. A film is queued while it has no row, so writing one through
 * UpsertMovieFeatures is what takes it off the queue. Statements go through Db(), so after BindTo
 * they join the caller's transaction.
 */
#include "kavrin/data/store/match_features.h"

#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// Shared by the list and the count so that both mean the same films. It expects a select list
// ending in a space before it and fixes the alias m used around it. A null tmdb_id fails the
// comparison too, so such films are left out.
constexpr std::string_view kNeedingFeatures =
    "from movies m where m.tmdb_id > 0 and not exists (select 1 from movie_features f where "
    "f.movie_id = m.id)";

}  // namespace

// Overwrites the whole row, so a caller has to pass complete features: a list left empty erases
// the stored one. A row with nothing but empty lists still counts as fetched.
base::Status Features::UpsertMovieFeatures(const base::Context& ctx, const MovieFeatures& f) {
  static constexpr std::string_view kSQL = R"(insert into movie_features (movie_id, keywords,
  cast_members, directors, collection, recommendations, fetched_at)
values ($1, $2, $3, $4, $5, $6, now())
on conflict (movie_id) do update set
  keywords = excluded.keywords,
  cast_members = excluded.cast_members,
  directors = excluded.directors,
  collection = excluded.collection,
  recommendations = excluded.recommendations,
  fetched_at = now())";
  auto r = Db().Exec(ctx, kSQL,
                     {f.movie_id, db::Value(f.keywords), db::Value(f.cast), db::Value(f.directors),
                      f.collection, db::Value(f.recommendations)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<MovieFeatures>> Features::GetMovieFeatures(const base::Context& ctx,
                                                                      std::string_view movie_id) {
  MovieFeatures f;
  auto st = Db().QueryRow(ctx,
                          "select movie_id::text, keywords, cast_members, directors, collection, "
                          "recommendations from movie_features where movie_id = $1",
                          {movie_id})
                ->Scan({&f.movie_id, &f.keywords, &f.cast, &f.directors, &f.collection,
                        &f.recommendations});
  if (!st) {
    // A film without a row is an ordinary answer, kept apart from a failed query.
    if (base::Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return std::unexpected(st.error());
  }
  return f;
}

base::Result<std::vector<MovieRef>> Features::MoviesNeedingFeatures(const base::Context& ctx,
                                                                    int64_t limit) {
  auto rows = Db().Query(ctx,
                         std::string("select m.id::text, m.tmdb_id, m.title ") +
                             std::string(kNeedingFeatures) + " order by m.created_at desc limit $1",
                         {limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<MovieRef> out;
  while ((*rows)->Next()) {
    MovieRef m;
    if (auto st = (*rows)->Scan({&m.id, &m.tmdb_id, &m.title}); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(m));
  }
  // Next() also returns false when reading breaks off, so without this check a cut-off list would
  // look complete.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

base::Result<int64_t> Features::CountMoviesNeedingFeatures(const base::Context& ctx) {
  int64_t n = 0;
  auto st = Db().QueryRow(ctx, std::string("select count(*) ") + std::string(kNeedingFeatures), {})
                ->Scan({&n});
  if (!st) return std::unexpected(st.error());
  return n;
}

base::Result<std::map<std::string, MovieFeatures>> Features::AllMovieFeatures(
    const base::Context& ctx) {
  auto list = ScanAll<MovieFeatures>(
      ctx, Db(),
      "select movie_id::text as movie_id, keywords, cast_members, directors, collection, "
      "recommendations from movie_features",
      {}, [](MovieFeatures& f) -> db::Dests {
        return {&f.movie_id, &f.keywords, &f.cast, &f.directors, &f.collection, &f.recommendations};
      });
  if (!list) return std::unexpected(list.error());
  std::map<std::string, MovieFeatures> out;
  for (MovieFeatures& f : *list) {
    // Copied before f is moved from, so the map key and the movie_id inside the value are both
    // intact.
    std::string id = f.movie_id;
    out.emplace(std::move(id), std::move(f));
  }
  return out;
}

base::Result<std::string> Features::FeaturesStamp(const base::Context& ctx) {
  int64_t n = 0;
  std::optional<std::string> latest;
  auto st = Db().QueryRow(ctx, "select count(*), max(fetched_at)::text from movie_features", {})
                ->Scan({&n, &latest});
  if (!st) return std::unexpected(st.error());
  // The count reveals a removal that leaves the latest time unchanged, and the time reveals a
  // rewrite that leaves the count unchanged. On an empty table max() is null and the stamp is "0 "
  // with its trailing space.
  return std::to_string(n) + " " + latest.value_or("");
}

}  // namespace kavrin::store

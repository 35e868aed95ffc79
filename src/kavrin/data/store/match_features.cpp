#include "kavrin/data/store/match_features.h"

#include "kavrin/foundation/db/db.h"

namespace kavrin::store {

base::Status MovieFeatureOps::UpsertMovieFeatures(const base::Context& ctx,
                                                  const MovieFeatures& f) {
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

base::Result<std::optional<MovieFeatures>> MovieFeatureOps::GetMovieFeatures(
    const base::Context& ctx, std::string_view movie_id) {
  MovieFeatures f;
  auto st = Db().QueryRow(ctx,
                          "select movie_id::text, keywords, cast_members, directors, collection, "
                          "recommendations from movie_features where movie_id = $1",
                          {movie_id})
                ->Scan({&f.movie_id, &f.keywords, &f.cast, &f.directors, &f.collection,
                        &f.recommendations});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return std::unexpected(st.error());
  }
  return f;
}

}  // namespace kavrin::store

/*
 * Writes and reads the one feature row kept per movie. A write replaces the whole row, and a read
 * gives back the lists and the collection but not the time of fetching.
 */
#include "kavrin/store/match_features.h"

#include "kavrin/db/db.h"

namespace kavrin::store {

base::Status MovieFeatureOps::UpsertMovieFeatures(const base::Context& ctx,
                                                  const MovieFeatures& f) {
  // On conflict each feature column is overwritten, so an empty list in f clears the stored one;
  // nothing is merged. The values passed below must stay in the order of $1 to $6.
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
  auto r = db().Exec(ctx, kSQL,
                     {f.MovieID, db::Value(f.Keywords), db::Value(f.Cast), db::Value(f.Directors),
                      f.Collection, db::Value(f.Recommendations)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::optional<MovieFeatures>> MovieFeatureOps::GetMovieFeatures(
    const base::Context& ctx, std::string_view movie_id) {
  MovieFeatures f;
  // Scan fills its targets by position, so they have to follow the order of the select list.
  auto st = db().QueryRow(ctx,
                          "select movie_id::text, keywords, cast_members, directors, collection, "
                          "recommendations from movie_features where movie_id = $1",
                          {movie_id})
                ->Scan({&f.MovieID, &f.Keywords, &f.Cast, &f.Directors, &f.Collection,
                        &f.Recommendations});
  if (!st) {
    // No row means that no features were stored for the movie, which is a result and not a
    // failure.
    if (base::Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return std::unexpected(st.error());
  }
  return f;
}

}  // namespace kavrin::store

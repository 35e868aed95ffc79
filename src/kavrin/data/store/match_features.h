// The features of a film that the matcher stores beside it (keywords, leading cast, directors,
// collection and the film database's suggestions), read later by the recommendations, and the
// queue of films whose features are still to fetch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One row of movie_features. The lists are empty, never absent, when the source gave nothing.
struct MovieFeatures {
  std::string movie_id;
  std::vector<std::string> keywords;
  std::vector<std::string> cast;
  std::vector<std::string> directors;
  std::optional<std::string> collection;
  std::vector<int64_t> recommendations;  // film-database ids
  bool operator==(const MovieFeatures&) const = default;
};

// A film that still needs its features fetched.
struct MovieRef {
  std::string id;
  int64_t tmdb_id = 0;
  std::string title;
};

// The films' features.
class Features {
 public:
  explicit Features(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Inserts the film's features, or replaces all five of them, and stamps fetched_at.
  base::Status UpsertMovieFeatures(const base::Context& ctx, const MovieFeatures& f);
  // The film's features; none when it has no row.
  base::Result<std::optional<MovieFeatures>> GetMovieFeatures(const base::Context& ctx,
                                                              std::string_view movie_id);
  // Films with a film-database id and no features yet, newest first.
  base::Result<std::vector<MovieRef>> MoviesNeedingFeatures(const base::Context& ctx,
                                                            int64_t limit);
  base::Result<int64_t> CountMoviesNeedingFeatures(const base::Context& ctx);
  // Every film's features by film id.
  base::Result<std::map<std::string, MovieFeatures>> AllMovieFeatures(const base::Context& ctx);
  // A text that changes whenever a film's features are written or removed: the number of films
  // with features and the latest time they were fetched.
  base::Result<std::string> FeaturesStamp(const base::Context& ctx);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

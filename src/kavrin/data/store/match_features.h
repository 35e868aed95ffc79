// The features of a film that the matcher stores beside it (keywords, leading cast, directors,
// collection and the film database's suggestions), read later by the recommendations.
#pragma once

#include <cstdint>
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

class MovieFeatureOps : public virtual StoreBase {
 public:
  // Inserts the film's features, or replaces all five of them, and stamps fetched_at.
  base::Status UpsertMovieFeatures(const base::Context& ctx, const MovieFeatures& f);
  // The film's features; none when it has no row.
  base::Result<std::optional<MovieFeatures>> GetMovieFeatures(const base::Context& ctx,
                                                              std::string_view movie_id);
};

}  // namespace kavrin::store

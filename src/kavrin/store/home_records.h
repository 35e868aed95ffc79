// The read-model records of the Home: episodes with their series' display data, ratings and the
// continue-watching hides of a profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/store/titles.h"

namespace kavrin::store {

// An episode with what a card shows of its series. ShowSource is "tmdb", "guide", "youtube" or
// "folder".
struct EpisodeCard : Episode {
  std::string ShowTitle;
  std::string ShowSource;
  std::optional<std::string> ShowPosterPath;
  std::optional<int> ShowYear;
  std::vector<std::string> ShowGenres;
  std::optional<std::string> ShowRating;
};

// An episode card with the time the episode was added.
struct ShowEpisodeCard : EpisodeCard {
  base::Time AddedAt{};
};

// A profile's rating of a title: 2 (love), 1 (like) or -1 (dislike).
struct Rating {
  std::string ItemKind;  // "movie" or "show"
  std::string ItemID;
  int Value = 0;
  base::Time UpdatedAt{};
};

// A profile's request to keep a title out of the continue-watching row from HiddenAt on.
struct ContinueHide {
  std::string ItemKind;  // "movie" or "show"
  std::string ItemID;
  base::Time HiddenAt{};
};

}  // namespace kavrin::store

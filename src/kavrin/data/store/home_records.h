// The read-model records of the Home: ratings and the continue-watching hides of a profile. The
// episode cards are the browse lists' own (browse.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {

// A profile's rating of a title: 2 (love), 1 (like) or -1 (dislike).
struct Rating {
  std::string item_kind;  // "movie" or "show"
  std::string item_id;
  int value = 0;
  base::Time updated_at{};
};

// A profile's request to keep a title out of the continue-watching row from HiddenAt on.
struct ContinueHide {
  std::string item_kind;  // "movie" or "show"
  std::string item_id;
  base::Time hidden_at{};
};

}  // namespace kavrin::store

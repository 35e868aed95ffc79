// The cast and crew the files beside the media name for a title, and what a person named there
// has in the library: the people of titles that no film-database person describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One person credited on a title, in billing order.
struct TitleCredit {
  std::string name;
  std::string department;  // "Acting" for the cast, "Directing" for directors
  std::string role;        // the character or the job; empty when none
  bool operator==(const TitleCredit&) const = default;
};

// The key a person is known by: the name in lower case with its blanks made single.
std::string PersonKey(std::string_view name);

// Replaces the credits of a title ("movie" or "show") with the list; an empty list removes them.
base::Status ReplaceTitleCredits(const base::Context& ctx, DB& db, std::string_view kind,
                                 std::string_view title_id, const std::vector<TitleCredit>& list);
// The credits of a title, in billing order.
base::Result<std::vector<TitleCredit>> TitleCredits(const base::Context& ctx, DB& db,
                                                    std::string_view kind,
                                                    std::string_view title_id);

// One title a person is credited on that has a live file.
struct PersonTitle {
  std::string name;  // the person's name as that title spells it
  std::string department;
  std::string role;
  std::string kind;  // "movie" or "show"
  std::string id;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
};
// The titles with a live file that credit the person of that key, a title once per department.
base::Result<std::vector<PersonTitle>> PersonTitles(const base::Context& ctx, DB& db,
                                                    std::string_view key);

// A person whose name holds the searched text, with the number of their titles in the library.
struct PersonHit {
  std::string key;
  std::string name;
  int64_t titles = 0;
};
// People of titles with a live file whose name holds the text (without regard to case): a name
// that is the text first, then one that begins with it, then one with a word that does, then
// the rest; more titles first within each, at most limit.
base::Result<std::vector<PersonHit>> SearchPeople(const base::Context& ctx, DB& db,
                                                  std::string_view text, int64_t limit);

}  // namespace kavrin::store

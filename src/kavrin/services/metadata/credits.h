// The people credited on a title (a short cast list followed by the key crew), a person's page
// with their titles grouped by department, and the titles the film database suggests.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kavrin/data/tmdb/tmdb.h"
#include "kavrin/services/metadata/metadata.h"

namespace kavrin::metadata {

// The 15 first-billed cast members, then the key crew (directors and writers).
std::vector<Credit> MovieCredits(std::span<const tmdb::CastCredit> cast,
                                 std::span<const tmdb::CrewCredit> crew);

// The 15 first-billed cast members with their characters and episode counts, then the creators.
// The series' other crew takes no part.
std::vector<Credit> ShowCredits(std::span<const tmdb::Creator> creators,
                                std::span<const tmdb::AggregateCast> cast,
                                std::span<const tmdb::AggregateCrew> crew);

// A person's page; appearances in one title under one department become one credit.
Person PersonFrom(const tmdb::Person& p);

// A person's titles by department: the department they are known for first, then the larger
// ones; within each, undated titles first, then the newest.
std::vector<Department> Departments(const Person& p);

// The suggested titles of kind ("show" reads series fields), without adult titles, repeats and
// titles without a name.
std::vector<Suggestion> Suggestions(std::string_view kind,
                                    std::span<const tmdb::Recommended> titles);

}  // namespace kavrin::metadata

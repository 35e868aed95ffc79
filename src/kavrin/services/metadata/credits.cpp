/*
 * Turns the film database's cast, crew, person and recommendation records into the service's own
 * credit, person and suggestion types. Film and series credits share one path: the cast is sorted
 * and cut, the crew is reduced to one entry per person, and the crew is appended after the cast. A
 * person's page is built in one step and grouped by department in another, which works on the
 * finished page. The functions keep no state between calls, and stable sorts leave equal entries
 * in the order they came in.
 */
#include "kavrin/services/metadata/credits.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace kavrin::metadata {

namespace {

constexpr size_t kCastShown = 15;

// The jobs that make a crew member key crew, by rank (lower first).
std::optional<int> JobRank(std::string_view job) {
  // Names must match exactly, case included, so "Assistant Director" has no rank and is not key
  // crew.
  static const std::pair<std::string_view, int> kRanks[] = {
      {"Creator", 0}, {"Director", 1}, {"Screenplay", 2}, {"Writer", 3}, {"Story", 4}};
  for (const auto& [name, rank] : kRanks) {
    if (job == name) return rank;
  }
  return std::nullopt;
}

// The common shape into which film crew and series creators are copied, so that KeyCrew can treat
// both alike.
struct CrewEntry {
  int64_t id = 0;
  std::string name, profile, department, job;
};

// An empty list gives an empty string, which is how a cast member without a named character ends
// up with an empty role.
std::string Join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Folds the crew rows into one credit per person id, ordered by each person's best rank. For
// example, rows for Screenplay (2) and then Director (1) under one id become a single credit of
// rank 1 with the role "Director, Screenplay".
std::vector<Credit> KeyCrew(const std::vector<CrewEntry>& entries) {
  struct Member {
    Credit credit;
    int rank = 0;
    std::vector<std::string> jobs;
  };
  std::vector<Member> members;
  std::unordered_map<int64_t, size_t> index;
  for (const CrewEntry& e : entries) {
    auto rank = JobRank(e.job);
    if (!rank) continue;
    // The size before the push is the position the new member will get, so the index and the
    // vector stay in step. For a known id nothing is inserted and the stored position is used.
    auto [it, added] = index.try_emplace(e.id, members.size());
    if (added) {
      members.push_back({Credit{.person_id = e.id,
                                .name = e.name,
                                .profile_path = e.profile,
                                .department = e.department},
                         *rank,
                         {}});
    }
    // Taken only after the push above, which may move the vector's elements and would leave an
    // earlier reference dangling.
    Member& m = members[it->second];
    // The department follows the best-ranked job. On an equal rank the first row's department
    // stays.
    if (*rank < m.rank) {
      m.rank = *rank;
      m.credit.department = e.department;
    }
    if (std::find(m.jobs.begin(), m.jobs.end(), e.job) == m.jobs.end()) m.jobs.push_back(e.job);
  }
  for (Member& m : members) {
    std::stable_sort(m.jobs.begin(), m.jobs.end(), [](const std::string& a, const std::string& b) {
      // Dereferencing is valid because only jobs with a rank were let into the list.
      return *JobRank(a) < *JobRank(b);
    });
    m.credit.role = Join(m.jobs);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.rank < b.rank; });
  std::vector<Credit> out;
  out.reserve(members.size());
  for (Member& m : members) out.push_back(std::move(m.credit));
  return out;
}

// Sorts a copy, as the span is read-only, by ascending billing order. Sorting has to come before
// the cut, or the entries kept would be the first received and not the first billed.
template <typename T>
std::vector<T> FirstBilled(std::span<const T> cast) {
  std::vector<T> sorted(cast.begin(), cast.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const T& a, const T& b) { return a.order < b.order; });
  if (sorted.size() > kCastShown) sorted.resize(kCastShown);
  return sorted;
}

// Compares whole parts between separators, so "Walter" is not found in "Walter White". An empty
// joined string has one empty part.
bool HasPart(std::string_view joined, std::string_view part) {
  while (true) {
    auto comma = joined.find(", ");
    // Without a further separator, comma is npos and substr yields the whole rest, so the last
    // part is compared before the loop gives up.
    if (joined.substr(0, comma) == part) return true;
    if (comma == std::string_view::npos) return false;
    joined.remove_prefix(comma + 2);
  }
}

}  // namespace

std::vector<Credit> MovieCredits(std::span<const tmdb::CastCredit> cast,
                                 std::span<const tmdb::CrewCredit> crew) {
  std::vector<Credit> out;
  for (const tmdb::CastCredit& c : FirstBilled(cast)) {
    out.push_back(Credit{.person_id = c.id,
                         .name = c.name,
                         .profile_path = c.profile_path,
                         .department = "Acting",
                         .role = c.character});
  }
  std::vector<CrewEntry> entries;
  for (const tmdb::CrewCredit& c : crew) {
    entries.push_back({c.id, c.name, c.profile_path, c.department, c.job});
  }
  for (Credit& c : KeyCrew(entries)) out.push_back(std::move(c));
  return out;
}

std::vector<Credit> ShowCredits(std::span<const tmdb::Creator> creators,
                                std::span<const tmdb::AggregateCast> cast,
                                std::span<const tmdb::AggregateCrew> /*crew*/) {
  std::vector<Credit> out;
  for (const tmdb::AggregateCast& c : FirstBilled(cast)) {
    std::vector<std::string> characters;
    for (const tmdb::AggregateRole& r : c.roles) {
      // Unnamed characters are skipped so that the joined role has no empty parts.
      if (!r.character.empty()) characters.push_back(r.character);
    }
    out.push_back(Credit{.person_id = c.id,
                         .name = c.name,
                         .profile_path = c.profile_path,
                         .department = "Acting",
                         .role = Join(characters),
                         .episodes = c.total_episode_count});
  }
  std::vector<CrewEntry> entries;
  for (const tmdb::Creator& c : creators) {
    // The job "Creator" has rank 0, so every creator passes the filter in KeyCrew, and a creator
    // listed twice is merged by id.
    entries.push_back({c.id, c.name, c.profile_path, "Creator", "Creator"});
  }
  for (Credit& c : KeyCrew(entries)) out.push_back(std::move(c));
  return out;
}

Person PersonFrom(const tmdb::Person& p) {
  Person out{.id = p.id,
             .name = p.name,
             .biography = p.biography,
             .birthday = p.birthday,
             .deathday = p.deathday,
             .birthplace = p.place_of_birth,
             .profile_path = p.profile_path,
             .known_for = p.known_for_department};
  // Maps a credit's key to its position in out.credits. Positions stay valid when the vector
  // grows, where pointers would not.
  std::map<std::string, size_t> index;
  auto add = [&](const tmdb::PersonCredit& c, const std::string& department,
                 const std::string& role) {
    PersonCredit pc;
    if (c.media_type == "tv") {
      pc.kind = "show";
      pc.title = c.name;
      pc.date = c.first_air_date;
    } else if (c.media_type == "movie") {
      pc.kind = "movie";
      pc.title = c.title;
      pc.date = c.release_date;
    } else {
      // Other media types are dropped before they touch the index or the list.
      return;
    }
    // The kind is part of the key because a film and a series may have the same number. An acting
    // credit on series 1396 gets "Acting/show/1396", and a directing credit on it stays separate.
    std::string key = fmt::format("{}/{}/{}", department, pc.kind, c.id);
    if (auto it = index.find(key); it != index.end()) {
      PersonCredit& have = out.credits[it->second];
      // A repeat adds its role only if it is new. An empty stored role is replaced, not extended,
      // so no leading comma appears.
      if (!role.empty() && !HasPart(have.role, role)) {
        have.role = have.role.empty() ? role : have.role + ", " + role;
      }
      // Takes the larger count and not the sum: repeats with 3 and 5 episodes give 5.
      have.episodes = std::max(have.episodes, c.episode_count);
      return;
    }
    pc.tmdb_id = c.id;
    pc.poster_path = c.poster_path;
    pc.overview = c.overview;
    pc.department = department;
    pc.role = role;
    pc.episodes = c.episode_count;
    pc.popularity = c.popularity;
    index.emplace(std::move(key), out.credits.size());
    out.credits.push_back(std::move(pc));
  };
  // Cast comes before crew, so acting credits are first in the page's flat list; Departments does
  // the regrouping.
  for (const tmdb::PersonCredit& c : p.cast) add(c, "Acting", c.character);
  for (const tmdb::PersonCredit& c : p.crew) add(c, c.department, c.job);
  return out;
}

std::vector<Department> Departments(const Person& p) {
  std::vector<Department> groups;
  std::map<std::string, size_t, std::less<>> index;
  for (const PersonCredit& c : p.credits) {
    // A department's group is opened at its first credit, and the index holds the group's position
    // in the vector.
    auto [it, added] = index.try_emplace(c.department, groups.size());
    if (added) groups.push_back(Department{.name = c.department});
    groups[it->second].credits.push_back(c);
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const Department& a, const Department& b) {
    // The known department wins over size. Among the others the larger goes first, and the name
    // decides between equal sizes, so the order does not depend on the input.
    bool a_known = a.name == p.known_for, b_known = b.name == p.known_for;
    if (a_known != b_known) return a_known;
    if (a.credits.size() != b.credits.size()) return a.credits.size() > b.credits.size();
    return a.name < b.name;
  });
  for (Department& d : groups) {
    std::stable_sort(d.credits.begin(), d.credits.end(),
                     [](const PersonCredit& a, const PersonCredit& b) {
                       // Settles undated titles first, because in the descending text comparison
                       // below an empty date would sort last. Dates written year first compare
                       // correctly as text: "2008-01-20" comes before "1999-03-31".
                       if (a.date.empty() != b.date.empty()) return a.date.empty();
                       return a.date > b.date;
                     });
  }
  return groups;
}

std::vector<Suggestion> Suggestions(std::string_view kind,
                                    std::span<const tmdb::Recommended> titles) {
  std::vector<Suggestion> out;
  std::set<int64_t> taken;
  // Any kind other than "show" reads the film fields.
  bool show = kind == "show";
  for (const tmdb::Recommended& r : titles) {
    // Adult titles are rejected before the insert, so their ids are not recorded as taken. For the
    // rest, a failed insert means that the id was seen earlier, and the first one stands.
    if (r.adult || !taken.insert(r.id).second) continue;
    Suggestion s{.kind = std::string(kind),
                 .tmdb_id = r.id,
                 .title = show ? r.name : r.title,
                 .date = show ? r.first_air_date : r.release_date,
                 .poster_path = r.poster_path,
                 .overview = r.overview};
    // The name is tested on the finished suggestion, since the kind decides which field it came
    // from.
    if (!s.title.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavrin::metadata

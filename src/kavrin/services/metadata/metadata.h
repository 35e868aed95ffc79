// The common vocabulary of metadata agents: the records an agent returns, the Agent interface
// with its optional capabilities People and Related, and the package's errors.
//
// An agent is the source that identifies a file as a film or a series and describes it: the
// film database reached with a key, or the local metadata files beside the media. Dates are texts
// as the source gives them; image paths are the film database's relative paths.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrin::metadata {

inline const base::Sentinel ErrNotFound{"metadata: not found"};
inline const base::Sentinel ErrAgentUnavailable{"metadata: the agent is not available"};
inline const base::Sentinel ErrNoLookups{"metadata: the agent does not look titles up"};

// The year a date text begins with; 0 when it has fewer than four characters or they are not a
// number.
int YearOf(std::string_view date);

struct Movie {
  int64_t id = 0;
  std::string title;
  std::string original_title;
  std::string release_date;
  std::string overview;
  std::string tagline;
  int64_t runtime = 0;  // minutes
  std::string poster_path;
  std::string backdrop_path;
  std::string logo_path;        // the chosen title logo, empty when none
  std::string textless_poster;  // the chosen poster without lettering, empty when none
  double vote_average = 0;
  double popularity = 0;
  std::vector<std::string> genres;
  std::string collection;  // the film series it belongs to, empty when none
  std::vector<std::string> keywords;
  std::vector<std::string> cast;       // every cast member, in billing order
  std::vector<std::string> directors;  // crew whose job is "Director"
  std::vector<int64_t> recommendations;

  int Year() const { return YearOf(release_date); }
};

struct SeasonRef {
  int64_t number = 0;
  std::string name;
  std::string air_date;
  int64_t episode_count = 0;
};

struct Show {
  int64_t id = 0;
  std::string title;
  std::string original_title;
  std::string first_air_date;
  std::string overview;
  std::string poster_path;
  std::string backdrop_path;
  std::string logo_path;
  std::string textless_poster;
  std::string trailer_key;  // YouTube key of the chosen trailer, empty when none
  double vote_average = 0;
  int64_t vote_count = 0;
  std::string status;
  std::vector<std::string> genres;
  std::vector<SeasonRef> seasons;  // every season listed, season 0 included

  int Year() const { return YearOf(first_air_date); }
};

struct Episode {
  int64_t id = 0;
  int64_t season = 0;
  int64_t number = 0;
  std::string title;
  std::string overview;
  std::string air_date;
  std::string still_path;
  int64_t runtime = 0;
  double vote_average = 0;
};

struct Season {
  int64_t number = 0;
  std::string name;
  std::string overview;
  std::string poster_path;
  std::string air_date;
  std::vector<Episode> episodes;
};

// One search result.
struct Candidate {
  int64_t id = 0;              // "tmdb_id"
  std::string title;           // "title"
  std::string original_title;  // "original_title", only when it differs from the title
  int year = 0;                // "year"
  std::string overview;        // "overview"
  std::string poster_path;     // "poster_path"
  double popularity = 0;       // "popularity"
};

// An agent as users see it.
struct Info {
  std::string id;          // "id"
  std::string name;        // "name"
  bool remote = false;     // "remote"
  bool available = false;  // "available"
  std::string reason;      // "reason": why it cannot be used, empty when it can
};

// Film and series ids an outside id leads to; 0 when none.
struct FoundIDs {
  int64_t movie = 0;
  int64_t show = 0;
};

struct Availability {
  bool available = false;
  std::string reason;  // a sentence for the user; empty when available
};

// ---- people and suggestions ----

// One person credited on a title.
struct Credit {
  int64_t person_id = 0;     // "id"
  std::string name;          // "name"
  std::string profile_path;  // "profile_path"
  std::string department;    // "department": "Acting" for cast
  std::string role;          // "role": characters or jobs joined with ", "
  int64_t episodes = 0;      // "episodes": for series cast
};

// One title in a person's work.
struct PersonCredit {
  std::string kind;  // "movie" or "show"
  int64_t tmdb_id = 0;
  std::string title;
  std::string date;
  std::string poster_path;
  std::string overview;
  std::string department;
  std::string role;
  int64_t episodes = 0;
  std::string item_id;    // the library's id for the title, filled by the media API
  double popularity = 0;  // not part of the JSON
};

struct Person {
  int64_t id = 0;
  std::string name;
  std::string biography;
  std::string birthday;
  std::string deathday;
  std::string birthplace;
  std::string profile_path;
  std::string known_for;
  std::vector<PersonCredit> credits;
};

struct Department {
  std::string name;
  std::vector<PersonCredit> credits;
};

struct Suggestion {
  std::string kind;
  int64_t tmdb_id = 0;
  std::string title;
  std::string date;
  std::string poster_path;
  std::string overview;
};

void to_json(nlohmann::json& j, const Candidate& v);
void to_json(nlohmann::ordered_json& j, const Candidate& v);
void to_json(nlohmann::json& j, const Info& v);
void to_json(nlohmann::ordered_json& j, const Info& v);
void to_json(nlohmann::json& j, const Credit& v);
void to_json(nlohmann::ordered_json& j, const Credit& v);
void to_json(nlohmann::json& j, const PersonCredit& v);
void to_json(nlohmann::ordered_json& j, const PersonCredit& v);
void to_json(nlohmann::json& j, const Person& v);
void to_json(nlohmann::ordered_json& j, const Person& v);
void to_json(nlohmann::json& j, const Department& v);
void to_json(nlohmann::ordered_json& j, const Department& v);
void to_json(nlohmann::json& j, const Suggestion& v);
void to_json(nlohmann::ordered_json& j, const Suggestion& v);
// The readers of the records kept in the catalogue's metadata cache; a missing member reads as
// empty or zero.
void from_json(const nlohmann::json& j, Credit& v);
void from_json(const nlohmann::json& j, PersonCredit& v);
void from_json(const nlohmann::json& j, Person& v);
void from_json(const nlohmann::json& j, Suggestion& v);

// ---- agents ----

// A metadata agent. The kind text of Certification is "show" for a series; anything else means a
// film. An agent answers ErrNotFound (possibly wrapped) when its source has no such title; a
// search without hits is an empty list, a find without a match 0 ids.
class Agent {
 public:
  virtual ~Agent() = default;

  // The stable id stored in settings, library options and catalogue rows.
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // Whether the agent consults an outside service.
  virtual bool Remote() const = 0;
  virtual Availability Available() const = 0;

  virtual base::Result<std::string> Certification(const base::Context& ctx, std::string_view kind,
                                                  int64_t id, std::string_view country) = 0;
  virtual base::Result<FoundIDs> FindByIMDB(const base::Context& ctx, std::string_view imdb_id) = 0;
  virtual base::Result<int64_t> FindShowByTVDB(const base::Context& ctx, int64_t tvdb_id) = 0;
  virtual base::Result<metadata::Movie> Movie(const base::Context& ctx, int64_t id) = 0;
  // year 0: any year.
  virtual base::Result<std::vector<Candidate>> SearchMovies(const base::Context& ctx,
                                                            std::string_view query, int year) = 0;
  virtual base::Result<std::vector<Candidate>> SearchShows(const base::Context& ctx,
                                                           std::string_view query, int year) = 0;
  virtual base::Result<metadata::Season> Season(const base::Context& ctx, int64_t show_id,
                                                int64_t number) = 0;
  virtual base::Result<metadata::Show> Show(const base::Context& ctx, int64_t id) = 0;
};

// The people behind a title and a person's work; found with dynamic_cast on an Agent.
class People {
 public:
  virtual ~People() = default;
  virtual base::Result<std::vector<Credit>> Credits(const base::Context& ctx, std::string_view kind,
                                                    int64_t id) = 0;
  virtual base::Result<metadata::Person> Person(const base::Context& ctx, int64_t id) = 0;
};

// Titles the source suggests for a title; found with dynamic_cast on an Agent.
class Related {
 public:
  virtual ~Related() = default;
  virtual base::Result<std::vector<Suggestion>> Recommendations(const base::Context& ctx,
                                                                std::string_view kind,
                                                                int64_t id) = 0;
};

}  // namespace kavrin::metadata

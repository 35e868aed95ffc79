// The film-database client: paced, authenticated GET requests to the TMDB version 3 API, decoded
// into the records below, and the rules that pick one age rating, one title logo, one textless
// poster and one trailer out of the lists the database returns.
//
// The key never leaves this client except in the request itself: error texts are built from the
// request path alone, and request addresses are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::http {
class Values;
}

namespace kavrin::tmdb {

inline const base::Sentinel ErrNotFound{"tmdb: not found"};
// Wrapped by failures that may pass: the service could not be reached or answered in time, was
// busy (429) or failed (5xx). The error's own text stays the detailed one.
inline const base::Sentinel ErrTemporary{"tmdb: temporary failure"};

// The version 3 API's address.
inline constexpr std::string_view kBaseURL = "https://api.themoviedb.org/3";

// One request start per this interval, whatever the number of callers.
inline constexpr std::chrono::milliseconds kPace{120};

// The year a date text ("1995-12-15") begins with; 0 when its first four characters are not
// four digits ("19x5-01-01", "199", "").
int YearOf(std::string_view date);

struct Named {
  int64_t id = 0;
  std::string name;
};

struct Image {
  std::string file_path;
  std::optional<std::string> iso_639_1;  // nullopt: no language
  double vote_average = 0;
  int64_t vote_count = 0;
};

struct Images {
  std::vector<Image> logos;
  std::vector<Image> posters;

  // The best-voted poster without a language; empty when there is none.
  std::string TextlessPoster() const;
  // The best ".png" logo by the preferred languages (no language after them); empty when none.
  std::string Logo(std::span<const std::string> languages) const;
};

struct Video {
  std::string key, site, type, name;
  bool official = false;
  std::optional<std::string> iso_639_1;
  std::string published_at;
};

struct Videos {
  std::vector<Video> results;

  // The key of the best YouTube trailer by the preferred languages; empty when none.
  std::string Trailer(std::span<const std::string> languages) const;
};

struct CrewMember {
  int64_t id = 0;
  std::string name;
  std::string job;
};

struct Movie {
  int64_t id = 0;
  std::string title, original_title, release_date, overview, tagline;
  int64_t runtime = 0;
  std::string poster_path, backdrop_path;
  double vote_average = 0;
  double popularity = 0;
  std::vector<std::string> genres;                   // names
  std::optional<std::string> belongs_to_collection;  // the collection's name; nullopt for null
  std::vector<Named> keywords;
  std::vector<Named> cast;
  std::vector<CrewMember> crew;
  std::vector<int64_t> recommendations;  // ids
  tmdb::Images images;

  int Year() const { return YearOf(release_date); }
};

struct SeasonSummary {
  int64_t season_number = 0;
  std::string name, air_date;
  int64_t episode_count = 0;
};

struct TV {
  int64_t id = 0;
  std::string name, original_name, first_air_date, overview, poster_path, backdrop_path;
  double vote_average = 0;
  int64_t vote_count = 0;
  std::string status;
  std::vector<std::string> genres;
  std::vector<SeasonSummary> seasons;
  tmdb::Images images;
  tmdb::Videos videos;

  int Year() const { return YearOf(first_air_date); }
};

struct Episode {
  int64_t id = 0, season_number = 0, episode_number = 0;
  std::string name, overview, air_date, still_path;
  int64_t runtime = 0;
  double vote_average = 0;
};

struct Season {
  int64_t id = 0, season_number = 0;
  std::string name, overview, poster_path, air_date;
  std::vector<Episode> episodes;
};

struct CastCredit {
  int64_t id = 0;
  std::string name, profile_path, character;
  int64_t order = 0;
};

struct CrewCredit {
  int64_t id = 0;
  std::string name, profile_path, department, job;
};

struct MovieCredits {
  std::vector<CastCredit> cast;
  std::vector<CrewCredit> crew;
};

struct Creator {
  int64_t id = 0;
  std::string name, profile_path;
};

struct AggregateRole {
  std::string character;
  int64_t episode_count = 0;
};

struct AggregateCast {
  int64_t id = 0;
  std::string name, profile_path;
  int64_t order = 0;
  int64_t total_episode_count = 0;
  std::vector<AggregateRole> roles;
};

struct AggregateJob {
  std::string job;
  int64_t episode_count = 0;
};

struct AggregateCrew {
  int64_t id = 0;
  std::string name, profile_path, department;
  int64_t total_episode_count = 0;
  std::vector<AggregateJob> jobs;
};

struct TVCredits {
  std::vector<Creator> created_by;
  std::vector<AggregateCast> cast;  // aggregate_credits.cast
  std::vector<AggregateCrew> crew;  // aggregate_credits.crew
};

struct PersonCredit {
  int64_t id = 0;
  std::string media_type, title, name, release_date, first_air_date, poster_path, overview,
      character, department, job;
  int64_t episode_count = 0, vote_count = 0;
  double popularity = 0;
};

struct Person {
  int64_t id = 0;
  std::string name, biography, birthday, deathday, place_of_birth, profile_path,
      known_for_department;
  std::vector<PersonCredit> cast;  // combined_credits.cast
  std::vector<PersonCredit> crew;  // combined_credits.crew
};

struct Recommended {
  int64_t id = 0;
  std::string title, name, release_date, first_air_date, poster_path, overview;
  double vote_average = 0;
  bool adult = false;
};

// The film and series ids an outside id leads to; 0 when there is none.
struct FoundIDs {
  int64_t movie = 0;
  int64_t show = 0;
};

// One age rating of one country, as answered.
struct Rating {
  std::string country;
  std::string value;
};

// The rating for a country: its own first, then "US", then the first non-empty one of any
// country. An empty country takes the first non-empty rating before "US" is tried.
std::string PickCertification(std::span<const Rating> ratings, std::string_view country);

// One client per key, safe for concurrent use: every caller shares its pacing.
class Client {
 public:
  // base_url empty: kBaseURL. The address is never shown in an error or a log line.
  explicit Client(std::string key, std::string base_url = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const { return !key_.empty(); }

  base::Result<tmdb::Movie> Movie(const base::Context& ctx, int64_t id);
  base::Result<tmdb::TV> TV(const base::Context& ctx, int64_t id);
  // year 0: any year.
  base::Result<std::vector<tmdb::Movie>> Search(const base::Context& ctx, std::string_view query,
                                                int year);
  base::Result<std::vector<tmdb::TV>> SearchTV(const base::Context& ctx, std::string_view query,
                                               int year);
  // The first series with this TheTVDB id, or nullopt.
  base::Result<std::optional<tmdb::TV>> FindTVByTVDB(const base::Context& ctx, int64_t tvdb_id);
  base::Result<FoundIDs> FindByIMDB(const base::Context& ctx, std::string_view imdb_id);
  base::Result<tmdb::Season> Season(const base::Context& ctx, int64_t show_id, int64_t number);
  base::Result<std::string> MovieCertification(const base::Context& ctx, int64_t id,
                                               std::string_view country);
  base::Result<std::string> TVCertification(const base::Context& ctx, int64_t id,
                                            std::string_view country);
  base::Result<tmdb::MovieCredits> MovieCredits(const base::Context& ctx, int64_t id);
  base::Result<tmdb::TVCredits> TVCredits(const base::Context& ctx, int64_t id);
  base::Result<tmdb::Person> Person(const base::Context& ctx, int64_t id);
  // The first page only.
  base::Result<std::vector<Recommended>> MovieRecommendations(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Recommended>> TVRecommendations(const base::Context& ctx, int64_t id);

  struct Impl;

 private:
  // The decoded answer of one GET on path (already escaped) with these query parameters.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& path,
                                base::http::Values query);

  std::string key_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrin::tmdb

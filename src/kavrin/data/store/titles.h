// The film and series catalogue: films, series, seasons and episodes, the fields people locked by
// editing them, references from files, seasons and paths to catalogue items, and editions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// One film. Dates are calendar days as "YYYY-MM-DD".
struct Movie {
  std::string id;
  int64_t tmdb_id = 0;
  std::string agent;
  std::optional<std::string> source_key;
  std::optional<std::string> art_poster;
  std::optional<std::string> art_backdrop;
  std::optional<std::string> art_logo;
  std::optional<std::string> art_landscape;
  std::optional<std::string> art_banner;
  std::optional<std::string> art_key_art;
  std::string title;
  std::string sort_title;
  std::optional<std::string> original_title;
  std::optional<int> year;
  std::optional<std::string> release_date;
  std::optional<std::string> overview;
  std::optional<std::string> tagline;
  std::optional<int> runtime_min;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> logo_path;
  std::optional<std::string> landscape_path;
  std::optional<std::string> banner_path;
  std::optional<std::string> textless_poster_path;
  std::optional<std::string> key_art_path;
  std::vector<std::string> genres;
  std::optional<double> vote_average;
  std::optional<std::string> certification;
  base::Time created_at{};
  base::Time updated_at{};
};

// One series.
struct Show {
  std::string id;
  std::optional<int64_t> tmdb_id;
  std::string agent;
  std::string source;
  std::optional<std::string> source_key;
  std::optional<std::string> art_poster;
  std::optional<std::string> art_backdrop;
  std::optional<std::string> art_logo;
  std::optional<std::string> art_landscape;
  std::optional<std::string> art_banner;
  std::optional<std::string> art_key_art;
  std::string title;
  std::string sort_title;
  std::optional<std::string> original_title;
  std::optional<int> year;
  std::optional<std::string> first_air_date;
  std::optional<std::string> overview;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> logo_path;
  std::optional<std::string> landscape_path;
  std::optional<std::string> banner_path;
  std::optional<std::string> textless_poster_path;
  std::optional<std::string> key_art_path;
  std::vector<std::string> genres;
  std::optional<double> vote_average;
  std::optional<int> vote_count;
  std::optional<std::string> trailer_key;
  std::optional<std::string> status;
  std::optional<std::string> certification;
  base::Time created_at{};
  base::Time updated_at{};
};

// One season of a series; season 0 holds the specials.
struct Season {
  std::string id;
  std::string show_id;
  int season_number = 0;
  std::optional<std::string> name;
  std::optional<std::string> overview;
  std::optional<std::string> poster_path;
  std::optional<std::string> art_poster;
  std::optional<std::string> air_date;
  base::Time fetched_at{};
};

// One episode of a series.
struct Episode {
  std::string id;
  std::string show_id;
  std::string season_id;
  std::optional<int64_t> tmdb_id;
  int season_number = 0;
  int episode_number = 0;
  std::string title;
  std::optional<std::string> overview;
  std::optional<std::string> air_date;
  std::optional<std::string> still_path;
  std::optional<int> runtime_min;
  std::optional<double> vote_average;
  std::optional<std::string> source_key;
};

// The columns of a film and of a series row, in the order MovieDests and ShowDests read them;
// Qualified puts a table name before each ("movies.id, movies.tmdb_id, ...").
extern const std::string_view kMovieColumns;
extern const std::string_view kShowColumns;
std::string Qualified(std::string_view columns, std::string_view table);
db::Dests MovieDests(Movie& m);
db::Dests ShowDests(Show& s);

// A reference to a catalogue item: Kind is "movie", "show", "episode" or "season".
struct ItemRef {
  std::string kind;
  std::string id;
  std::string show_id;
  std::optional<int> season_number;
  bool operator==(const ItemRef&) const = default;
};

// How an editable field's value is written: "text", "int", "date" or "list".
using FieldType = std::string;
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldInt = "int";
inline constexpr std::string_view kFieldDate = "date";
inline constexpr std::string_view kFieldList = "list";

// The fields a person may edit, by item kind ("movie", "show", "episode"): field name to type.
const std::map<std::string, std::map<std::string, FieldType>>& ItemFields();

// One file's analysis overview.
struct FileAnalysis {
  std::string file_id;
  std::optional<std::string> preview_status;
  std::optional<double> intro_start;
  std::optional<double> intro_end;
  std::optional<std::string> intro_source;
  std::optional<double> credits_start;
  std::optional<double> credits_end;
  std::optional<std::string> credits_source;
  std::optional<std::string> intro_run;
  std::optional<std::string> analysis;
  std::optional<std::string> analysis_error;
  std::optional<base::Time> analyzed_at;
  struct Artifact {
    std::string kind;
    int64_t bytes = 0;
  };
  // Filled in by the caller.
  std::vector<Artifact> artifacts;
};

// One row of `analyses`: the three sheet documents as raw JSON text.
struct AnalysisRow {
  std::string status;
  std::optional<std::string> chapters;
  std::optional<std::string> trickplay;
  std::optional<std::string> cards;
  std::optional<std::string> error;
};

// One edition of a title: ID is the edition name ("" for the standard edition).
struct EditionOption {
  std::string id;
  std::string label;
  int64_t files = 0;
  bool operator==(const EditionOption&) const = default;
};

// The edition list of a title from its edition counts: empty with fewer than two editions, else
// more files first, the standard edition first among equals, then by label.
std::vector<EditionOption> EditionList(const std::map<std::string, int64_t>& counts);
// Whether an option of the list has exactly that id.
bool HasEdition(const std::vector<EditionOption>& list, std::string_view id);

// The editions of the title a file belongs to.
struct TitleEditionList {
  std::string kind;  // "movie", "show" or "" for a file of no title
  std::string id;
  std::vector<EditionOption> editions;
};

// Films, series, seasons and episodes, their files, locked fields and editions.
class Titles {
 public:
  explicit Titles(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Writes a film of the online film database by its id; locked fields keep their values and a
  // chosen local logo stays. Gives the film's id.
  base::Result<std::string> UpsertMovie(const base::Context& ctx, const Movie& m);
  // The same for a series; a series without a film-database id is always a new row.
  base::Result<std::string> UpsertShow(const base::Context& ctx, const Show& s);
  base::Result<std::string> UpsertSeason(const base::Context& ctx, const Season& s);
  base::Result<std::string> UpsertEpisode(const base::Context& ctx, const Episode& e);

  // ErrNotFound for an unknown id.
  base::Result<Movie> GetMovie(const base::Context& ctx, std::string_view id);
  base::Result<Show> GetShow(const base::Context& ctx, std::string_view id);
  base::Result<Episode> GetEpisode(const base::Context& ctx, std::string_view id);

  // None without error when there is no such row.
  base::Result<std::optional<Season>> GetSeason(const base::Context& ctx, std::string_view show_id,
                                                int season);
  base::Result<std::optional<Episode>> FindEpisode(const base::Context& ctx,
                                                   std::string_view show_id, int season,
                                                   int episode);
  // The episode aired on that day ("YYYY-MM-DD"), lowest season, then episode number first.
  base::Result<std::optional<Episode>> FindEpisodeByAirDate(const base::Context& ctx,
                                                            std::string_view show_id,
                                                            std::string_view date);
  // Runs a statement that selects the episode columns of one episode; none when no row.
  base::Result<std::optional<Episode>> QueryEpisode(const base::Context& ctx, std::string_view sql,
                                                    const db::Args& args);

  // Seasons with at least one episode that has a live file; descending when order is "desc".
  base::Result<std::vector<Season>> ShowSeasons(const base::Context& ctx, std::string_view show_id,
                                                std::string_view order);
  // Episodes of a season that have a live file, by episode number in the order given.
  base::Result<std::vector<Episode>> SeasonEpisodes(const base::Context& ctx,
                                                    std::string_view show_id, int season,
                                                    std::string_view order);
  // Live files of the film (kind "movie"), largest first.
  base::Result<std::vector<MediaFile>> MovieFiles(const base::Context& ctx,
                                                  std::string_view movie_id);
  // Live episode files of the season, largest first; a file that holds several episodes comes
  // once for each, with that episode as its episode_id.
  base::Result<std::vector<MediaFile>> SeasonFiles(const base::Context& ctx,
                                                   std::string_view show_id, int season);
  // Live extras of a film or series; column is "movie_id" or "show_id".
  base::Result<std::vector<MediaFile>> Extras(const base::Context& ctx, std::string_view column,
                                              std::string_view id);
  // The film's id, or "" when none has that film-database id.
  base::Result<std::string> MovieByTMDB(const base::Context& ctx, int64_t tmdb_id);
  // The episode's id, or "" when there is none.
  base::Result<std::string> EpisodeByNumbers(const base::Context& ctx, int64_t show_tmdb_id,
                                             int season, int episode);

  // --- Items: locked fields, edits, pinning and references.

  // The item's locked field names, sorted; ErrNotFound when there is no such item.
  base::Result<std::vector<std::string>> Locked(const base::Context& ctx, std::string_view kind,
                                                std::string_view id);
  // Writes the values (null clears a field) and locks the fields. Unknown kinds and fields fail
  // with ErrUnknownField before anything is written; ErrNotFound when no row changed.
  base::Status EditMetadata(const base::Context& ctx, std::string_view kind, std::string_view id,
                            const std::map<std::string, db::Value>& fields);
  // Removes the names from the locked list; an empty list clears it.
  base::Status Unlock(const base::Context& ctx, std::string_view kind, std::string_view id,
                      const std::vector<std::string>& fields);
  // Live files of the item, by kind, then path.
  base::Result<std::vector<MediaFile>> ItemFiles(const base::Context& ctx, std::string_view kind,
                                                 std::string_view id);
  // Pins the files to a film-database id (none unpins) and sends them back to matching.
  base::Status PinFiles(const base::Context& ctx, const std::vector<std::string>& file_ids,
                        std::optional<int64_t> tmdb_id);
  // Forgets the files' probe results and keyframes.
  base::Status ResetProbe(const base::Context& ctx, const std::vector<std::string>& file_ids);
  // "show": its regular seasons; "episode": its season; other kinds: none.
  base::Result<std::vector<std::string>> ItemSeasons(const base::Context& ctx,
                                                     std::string_view kind, std::string_view id);
  base::Result<std::vector<FileAnalysis>> AnalysisFor(const base::Context& ctx,
                                                      const std::vector<std::string>& file_ids);
  // The files with those ids, live or retired, by path.
  base::Result<std::vector<MediaFile>> FilesByID(const base::Context& ctx,
                                                 const std::vector<std::string>& file_ids);
  base::Result<std::optional<AnalysisRow>> GetAnalysis(const base::Context& ctx,
                                                       std::string_view file_id);
  // The item of each file; files of no item are left out.
  base::Result<std::map<std::string, ItemRef>> FileItems(const base::Context& ctx,
                                                         const std::vector<std::string>& file_ids);
  base::Result<std::map<std::string, ItemRef>> SeasonItems(
      const base::Context& ctx, const std::vector<std::string>& season_ids);
  // The item of the newest live file at each path.
  base::Result<std::map<std::string, ItemRef>> PathItems(const base::Context& ctx,
                                                         const std::vector<std::string>& paths);

  // --- Editions.

  base::Result<std::vector<EditionOption>> MovieEditions(const base::Context& ctx,
                                                         std::string_view movie_id);
  base::Result<std::vector<EditionOption>> ShowEditions(const base::Context& ctx,
                                                        std::string_view show_id);
  base::Result<TitleEditionList> TitleEditions(const base::Context& ctx, const MediaFile& f);
  // The edition label of each given file whose title has several editions.
  base::Result<std::map<std::string, std::string>> ProgressEditions(
      const base::Context& ctx, const std::vector<std::string>& file_ids);
  // The user's chosen edition of a title; none when there is no choice.
  base::Result<std::optional<std::string>> UserEdition(const base::Context& ctx,
                                                       std::string_view user_id,
                                                       std::string_view title_id);
  base::Status SetUserEdition(const base::Context& ctx, std::string_view user_id,
                              std::string_view kind, std::string_view title_id,
                              std::string_view edition);
  // Episodes with a live file: regular seasons first, then by season and episode number.
  base::Result<std::vector<Episode>> ShowEpisodes(const base::Context& ctx,
                                                  std::string_view show_id);
  // Live episode files of the series, largest first; a file that holds several episodes comes
  // once for each, with that episode as its episode_id.
  base::Result<std::vector<MediaFile>> ShowFiles(const base::Context& ctx,
                                                 std::string_view show_id);

 private:
  base::Result<std::vector<EditionOption>> EditionsOf(const base::Context& ctx,
                                                      std::string_view sql, std::string_view id);
  base::Result<std::map<std::string, ItemRef>> KeyedRefs(const base::Context& ctx,
                                                         std::string_view sql,
                                                         const db::Args& args);

  DB* db_ = nullptr;
};

void to_json(nlohmann::json& j, const Movie& v);
void to_json(nlohmann::ordered_json& j, const Movie& v);
void to_json(nlohmann::json& j, const Show& v);
void to_json(nlohmann::ordered_json& j, const Show& v);
void to_json(nlohmann::json& j, const Season& v);
void to_json(nlohmann::ordered_json& j, const Season& v);
void to_json(nlohmann::json& j, const Episode& v);
void to_json(nlohmann::ordered_json& j, const Episode& v);
void to_json(nlohmann::json& j, const ItemRef& v);
void to_json(nlohmann::ordered_json& j, const ItemRef& v);
void from_json(const nlohmann::json& j, ItemRef& v);
void to_json(nlohmann::json& j, const FileAnalysis& v);
void to_json(nlohmann::ordered_json& j, const FileAnalysis& v);
void to_json(nlohmann::json& j, const EditionOption& v);
void to_json(nlohmann::ordered_json& j, const EditionOption& v);

}  // namespace kavrin::store

// How a viewer finds titles: the film and series grids with their sort, order and filters, the
// filter values that exist (facets), the most common genres, a profile's remembered browse state
// and saved filters, free-text search, and the whole-catalogue lists behind Home.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {

// The sort, order and filters of a film or series grid.
struct Browse {
  std::string sort;                  // "title", "year", "released", "added", "updated" or "rating"
  std::string order;                 // "asc" or "desc"
  std::vector<std::string> genres;   // a title matches when it has at least one
  std::optional<int> decade;         // a year ending in 0, 1800 to 2200
  std::string watched;               // "", "watched" or "unwatched"
  std::vector<std::string> ratings;  // certifications; a title matches when it has one of them
  bool operator==(const Browse&) const = default;
};
void to_json(nlohmann::json& j, const Browse& b);
void from_json(const nlohmann::json& j, Browse& b);

// The first failed check of the browse, or none.
base::Status Validate(const Browse& b);
// Whether any filter is set (sort and order do not count).
bool Filtered(const Browse& b);

// The filter values that exist among the titles of a grid.
struct BrowseFacets {
  std::vector<std::string> genres;
  std::vector<int64_t> decades;
  std::vector<std::string> ratings;  // in the order of the rating list, unknown ones last
};
void to_json(nlohmann::json& j, const BrowseFacets& f);

// One grid item, a film or a series.
struct MovieSummary {
  std::string id;
  std::string title;
  std::string sort_title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> landscape_path;
  bool watched = false;
  double progress = 0;
  bool watchlisted = false;
  std::optional<std::string> group;   // the section heading under the chosen sort
  std::optional<std::string> rating;  // the certification
  std::vector<std::string> genres;
  std::string clip_url;  // filled in by the API layer
  std::string clip_hevc_url;
};
void to_json(nlohmann::json& j, const MovieSummary& m);
// Appends the entry's JSON text, the very text base::JsonCompact writes of to_json's object:
// the lists write thousands of entries without building a JSON tree of them.
void AppendJSON(std::string& out, const MovieSummary& m);
// What a list request sets of an entry beyond what every profile sees of the title.
struct EntryState {
  bool watched = false;
  double progress = 0;
  bool watchlisted = false;
  const std::optional<std::string>* group = nullptr;  // none: no heading
  std::string_view clip_url;
  std::string_view clip_hevc_url;
};
// Appends the JSON text of the entry m with the state s in place of m's own state, group and
// clip addresses.
void AppendJSON(std::string& out, const MovieSummary& m, const EntryState& s);

// A title of a grid as every profile sees it, with what a profile's state and the filters are
// read from.
struct GridTitle {
  MovieSummary entry;                        // no state or clip addresses
  std::optional<std::string> certification;  // as stored; the rating filter compares this
  int64_t episodes = 0;                      // a series' episodes with a live file
  std::optional<std::string> key;            // under the sort it was read in (see GridPlace)
};
// A title's place under one sort: its id, its section heading, and the text of the sort's own
// key (its release date, added or updated time or rating; none under the title and year sorts,
// whose keys are the entry's sort title and year).
struct GridPlace {
  std::string id;
  std::optional<std::string> group;
  std::optional<std::string> key;
};
// A title of a grid read again after it changed, with the text of its key under each sort, in
// the order of kGridSorts.
inline constexpr std::array<std::string_view, 6> kGridSorts = {"title", "year",    "released",
                                                               "added", "updated", "rating"};
struct ChangedTitle {
  GridTitle title;
  std::array<std::optional<std::string>, kGridSorts.size()> keys;
};
// A window of a grid read straight from the database: the titles that pass a browse's filters
// from an offset on, how many pass in all, and the facets of every title of the grid.
struct GridWindow {
  std::vector<GridTitle> titles;
  int64_t total = 0;
  BrowseFacets facets;
};
// The titles the catalogue's changes since a number of the change counter name.
struct CatalogueChanges {
  int64_t generation = 0;   // the counter now
  bool everything = false;  // too many changes to name, or none kept that far back
  std::vector<std::string> movies;
  std::vector<std::string> shows;
};
// A profile's progress on a film.
struct FilmState {
  bool completed = false;
  double progress = 0;  // the fraction a list shows: 0 when completed or without a duration
};

// The facets of the titles of a grid read already: what the facet queries answer when the grid
// is not filtered, without reading the titles a second time.
BrowseFacets FacetsOf(const std::vector<MovieSummary>& items);
// Puts the facets' values in the order the facet queries give them.
void SortFacets(BrowseFacets& f);

// A named browse a profile saved for one page.
struct SavedFilter {
  std::string id;
  std::string name;
  std::string page;
  Browse browse;
  base::Time created_at{};
};
void to_json(nlohmann::json& j, const SavedFilter& f);
void from_json(const nlohmann::json& j, SavedFilter& f);

// One search result; library_id and rank are never sent.
struct SearchHit {
  std::string kind;  // "movie", "show" or "episode"
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> show_id;
  std::optional<int64_t> season_number;
  std::string library_id;
  int64_t rank = 0;
};
void to_json(nlohmann::json& j, const SearchHit& h);

// An episode with what a card shows of its series.
struct EpisodeCard : Episode {
  std::string show_title;
  std::string show_source;
  std::optional<std::string> show_poster_path;
  std::optional<int64_t> show_year;        // not sent
  std::vector<std::string> show_genres;    // not sent
  std::optional<std::string> show_rating;  // not sent
};
void to_json(nlohmann::json& j, const EpisodeCard& c);

struct ShowEpisodeCard : EpisodeCard {
  base::Time added_at{};  // not sent
};
void to_json(nlohmann::json& j, const ShowEpisodeCard& c);

// The artwork paths of one title or episode.
struct Artwork {
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> still_path;
  std::optional<std::string> logo_path;
  std::optional<std::string> landscape_path;
};

// The statement of a grid: the item query (whose parameters are the first args) wrapped with
// the browse's filters and ordering.
struct BrowseStatement {
  std::string sql;
  db::Args args;
};
BrowseStatement BuildBrowse(std::string_view item_query, db::Args args, const Browse& b);

// The browse pages: film and series lists with their facets, remembered browses and saved
// filters, search, the catalogue lists and artwork.
class Browsing {
 public:
  explicit Browsing(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // The films with a live film file, as the profile sees them. The browse is validated by the
  // caller.
  base::Result<std::vector<MovieSummary>> ListMovies(const base::Context& ctx,
                                                     std::string_view user_id, const Browse& b);
  // The series of the source family ("tmdb" also takes "guide") with a live episode file.
  base::Result<std::vector<MovieSummary>> ListShows(const base::Context& ctx,
                                                    std::string_view user_id,
                                                    std::string_view source, const Browse& b);
  // The grids in parts, for a cache of what is the same for every profile. The counter moves
  // on with every committed change of what the lists show; read it before the titles, so that
  // titles kept under a number are never older than it.
  base::Result<int64_t> CatalogueGeneration(const base::Context& ctx);
  // A number that moves on with every committed change of what an episode's card shows (its
  // numbers, texts and images), which the catalogue's number leaves out.
  base::Result<int64_t> EpisodeCardGeneration(const base::Context& ctx);
  // Every film with a live film file, or every series of the source family with a live episode
  // file, in the order of a validated sort and direction, each entry's group its heading and
  // each key its key under the sort (see GridPlace).
  base::Result<std::vector<GridTitle>> MovieGrid(const base::Context& ctx, std::string_view sort,
                                                 std::string_view order);
  base::Result<std::vector<GridTitle>> ShowGrid(const base::Context& ctx, std::string_view source,
                                                std::string_view sort, std::string_view order);
  // The window of MovieGrid, or of ShowGrid, under a validated browse without a watched filter:
  // the titles that pass its genre, decade and rating filters in its sort and direction (each
  // entry's group its heading, each key its key), from offset on, at most limit of them; how
  // many pass; and the facets FacetsOf gives of every title. Two statements (the window's
  // titles, and every title's genres, year and certification grouped), what a list window asks
  // while no whole list is kept. An error with a watched filter.
  base::Result<GridWindow> MovieGridWindow(const base::Context& ctx, const Browse& b,
                                           int64_t offset, int64_t limit);
  base::Result<GridWindow> ShowGridWindow(const base::Context& ctx, std::string_view source,
                                          const Browse& b, int64_t offset, int64_t limit);
  // The films and series named by the changes after the counter's number since: at most limit
  // of them, else everything is set. Reads the counter and the changes at one moment.
  base::Result<CatalogueChanges> ChangesSince(const base::Context& ctx, int64_t since,
                                              size_t limit);
  // The grid titles among the ids, as MovieGrid and ShowGrid read them; a title no longer in the
  // grid is left out.
  base::Result<std::vector<ChangedTitle>> MovieGridTitles(const base::Context& ctx,
                                                          const std::vector<std::string>& ids);
  base::Result<std::vector<ChangedTitle>> ShowGridTitles(const base::Context& ctx,
                                                         std::string_view source,
                                                         const std::vector<std::string>& ids);
  // The same titles' ids in the order of a validated sort and direction, with their headings
  // and keys.
  base::Result<std::vector<GridPlace>> MovieGridOrder(const base::Context& ctx,
                                                      std::string_view sort,
                                                      std::string_view order);
  base::Result<std::vector<GridPlace>> ShowGridOrder(const base::Context& ctx,
                                                     std::string_view source, std::string_view sort,
                                                     std::string_view order);
  // The places of those titles among the ids, in the same order.
  base::Result<std::vector<GridPlace>> MovieGridOrderAmong(const base::Context& ctx,
                                                           std::string_view sort,
                                                           std::string_view order,
                                                           const std::vector<std::string>& ids);
  base::Result<std::vector<GridPlace>> ShowGridOrderAmong(const base::Context& ctx,
                                                          std::string_view source,
                                                          std::string_view sort,
                                                          std::string_view order,
                                                          const std::vector<std::string>& ids);
  // The profile's progress on films, by film id.
  base::Result<std::unordered_map<std::string, FilmState>> FilmStates(const base::Context& ctx,
                                                                      std::string_view user_id);
  // The films the profile finished, as FilmStates marks them completed.
  base::Result<std::vector<std::string>> FinishedFilms(const base::Context& ctx,
                                                       std::string_view user_id);
  // Per series id: its episodes with a live file that the profile completed.
  base::Result<std::unordered_map<std::string, int64_t>> CompletedEpisodes(
      const base::Context& ctx, std::string_view user_id);
  // The ids on the profile's watchlist under the kind ("movie" or "show").
  base::Result<std::unordered_set<std::string>> Watchlisted(const base::Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view kind);
  // The same three of the titles among the ids (titles' ids, as the grids read them) only: a
  // page of a list reads the state of its own titles, whatever the profile watched elsewhere.
  // No ids ask nothing of the database.
  base::Result<std::unordered_map<std::string, FilmState>> FilmStates(
      const base::Context& ctx, std::string_view user_id, const std::vector<std::string>& among);
  base::Result<std::unordered_map<std::string, int64_t>> CompletedEpisodes(
      const base::Context& ctx, std::string_view user_id, const std::vector<std::string>& among);
  base::Result<std::unordered_set<std::string>> Watchlisted(const base::Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view kind,
                                                            const std::vector<std::string>& among);

  base::Result<BrowseFacets> MovieFacets(const base::Context& ctx);
  base::Result<BrowseFacets> ShowFacets(const base::Context& ctx, std::string_view source);
  // The most frequent genres of the page's live titles ("movies", "shows", "youtube", or any
  // other page for films and series together), ties alphabetically.
  base::Result<std::vector<std::string>> TopGenres(const base::Context& ctx, std::string_view page,
                                                   int64_t limit);

  // The profile's remembered browse of the page; none when nothing usable is stored.
  // ErrNotFound for an unknown profile.
  base::Result<std::optional<Browse>> SavedBrowse(const base::Context& ctx,
                                                  std::string_view user_id, std::string_view page);
  // Remembers the page's browse, or forgets it when b is none.
  base::Status SaveBrowse(const base::Context& ctx, std::string_view user_id, std::string_view page,
                          const std::optional<Browse>& b);
  // A stored list that does not decode reads as empty. ErrNotFound for an unknown profile.
  base::Result<std::vector<SavedFilter>> SavedFilters(const base::Context& ctx,
                                                      std::string_view user_id);
  // Replaces the whole list; none is stored as an empty list.
  base::Status SaveSavedFilters(const base::Context& ctx, std::string_view user_id,
                                const std::optional<std::vector<SavedFilter>>& filters);

  // Films, series and episodes whose title contains the text, once per title and library, best
  // matches first.
  base::Result<std::vector<SearchHit>> Search(const base::Context& ctx, std::string_view query,
                                              int64_t limit);

  // Every film with a live film file, by sort title and year; added is its own time, else its
  // first file's.
  base::Result<std::vector<CatalogEntry>> Catalog(const base::Context& ctx);
  // The films of Catalog among the ids, in its order: what a Home that names a few films reads
  // instead of every film. No ids ask nothing of the database.
  base::Result<std::vector<CatalogEntry>> Catalog(const base::Context& ctx,
                                                  const std::vector<std::string>& among);
  // Every series of the source family with a live episode file, by sort title and year; added
  // is the time its newest episode came.
  base::Result<std::vector<ShowCatalogEntry>> ShowCatalog(const base::Context& ctx,
                                                          std::string_view source);
  // The newest episodes with a live file of series of exactly that source.
  base::Result<std::vector<EpisodeCard>> LatestEpisodes(const base::Context& ctx,
                                                        std::string_view source, int64_t limit);
  // The cards of the episodes, in no particular order.
  base::Result<std::vector<EpisodeCard>> EpisodeCards(const base::Context& ctx,
                                                      const std::vector<std::string>& ids);
  // The episodes with a live file of the series: by series, specials after the other seasons,
  // then by season and episode number.
  base::Result<std::vector<ShowEpisodeCard>> ShowEpisodeCards(
      const base::Context& ctx, const std::vector<std::string>& show_ids);
  // The artwork of every film, series and episode with a live file.
  base::Result<std::vector<store::Artwork>> Artwork(const base::Context& ctx);

 private:
  base::Result<BrowseFacets> Facets(const base::Context& ctx, std::string_view item_query,
                                    const db::Args& args);

  DB* db_ = nullptr;
};

}  // namespace kavrin::store

// The Home feed: the profile's rows around the recommendation engine, the library and saved
// filter rows, the stable snapshot of recommendation rows, watch marks, the spotlight, browse
// links and chips.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "kavrin/api/handler/catalogue.h"
#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// The watch history read for the engine.
constexpr int kHistoryLimit = 200;
// The genres offered as chips.
constexpr int64_t kChipGenres = 8;

// Empty means the mixed Home of all libraries. HandleHome refuses any other unlisted kind before
// it reads from the store.
bool KnownLibraryKind(std::string_view kind) {
  return kind.empty() || kind == "movies" || kind == "shows" || kind == "youtube" ||
         kind == "videos";
}

// The series source of a page: "shows" reads the film database's series.
std::string SourceOf(std::string_view kind) {
  // "movies" and the empty kind would also fall through to "tmdb", but HomeRows asks for a source
  // only on a page that is not a film page.
  if (kind == "youtube") return "youtube";
  if (kind == "videos") return "folder";
  return "tmdb";
}

// The films a Home of live rows and stored rows looks up: those of the history, the ratings and
// the stored cards.
std::vector<std::string> NamedFilms(const std::vector<store::WatchProgress>& history,
                                    const std::vector<store::Rating>& ratings,
                                    const std::vector<recommend::Row>& stored) {
  // A set, so that a film that is watched, rated and also on a stored card is looked up once.
  // Progress on an episode has no movie_id and adds nothing here.
  std::set<std::string> ids;
  for (const store::WatchProgress& p : history) {
    if (p.movie_id) ids.insert(*p.movie_id);
  }
  for (const store::Rating& r : ratings) ids.insert(r.item_id);
  for (const recommend::Row& row : stored) {
    for (const recommend::Card& c : row.items) ids.insert(c.id);
  }
  return {ids.begin(), ids.end()};
}

// Turns the settings into the engine's own types. The half-life is set in days and handed over in
// hours: 30 days become 24 * 30 = 720 hours.
recommend::Tuning TuningOf(const settings::Recommendations& s) {
  return recommend::Tuning{
      .row_limit = static_cast<int>(s.row_limit),
      .similar_rows = static_cast<int>(s.similar_rows),
      .genre_rows = static_cast<int>(s.genre_rows),
      .top_rated_threshold = s.top_rated_minimum,
      .affinity_half_life = std::chrono::hours(24 * s.affinity_half_life_days),
      .thumb_weight = static_cast<double>(s.thumb_weight),
  };
}

}  // namespace

// What Home reads of the catalogue alike for every profile: the films as the engine takes them,
// each library's newest titles and each page's leading genres. Kept while the catalogue's change
// counter and the films' features stay as they were when it was read; each part is read the
// first time a request needs it. No part is read under mu, so that a request that needs none of
// the films does not wait while they are read.
struct HomeModule::Kept {
  // These two values together say which catalogue the object was read from. KeptCatalogue compares
  // both and makes a new object when either differs; it does not change them in one already handed
  // out.
  int64_t generation = 0;
  std::string features;
  // Where both locks are needed, films_mu is taken first and mu second, as in FilmEntries. Taking
  // them the other way round could deadlock.
  std::mutex films_mu;  // held while the films are read: one request reads them
  // Guards the films, the indexes and the maps below. It is held for lookups, copies and moves,
  // and released before the store is asked.
  std::mutex mu;
  // Set once under mu, with the two indexes, and never changed after.
  std::optional<std::vector<recommend::Entry>> films;
  // Both indexes point into films, so they are of use only as long as this object lives. Whoever
  // uses them has to hold the shared pointer that KeptCatalogue returned.
  recommend::CatalogIndex index;         // of films, as recommend::IndexCatalog makes it
  recommend::CatalogIndex engine_index;  // of films, as recommend::EngineIndex makes it
  // By library id and kind, and row length.
  std::map<std::pair<std::string, int64_t>, std::vector<recommend::Entry>> libraries;
  // By page kind.
  std::map<std::string, std::vector<std::string>> genres;
  // By series: its episodes with a live file, in the order the store gives them, as they were
  // at the episode cards' number lineups_generation.
  int64_t lineups_generation = -1;
  // A series without a live episode is kept with an empty list, which tells "read, nothing there"
  // from "not read yet".
  std::unordered_map<std::string, std::vector<store::ShowEpisodeCard>> lineups;
};

// Gives the current Kept, or a new empty one when the catalogue or the features have moved on.
// Both stamps are read before kept_mu_ is taken, so requests do not queue behind each other's
// store calls.
base::Result<std::shared_ptr<HomeModule::Kept>> HomeModule::KeptCatalogue(
    const base::Context& ctx) {
  auto generation = deps_.repos.browsing.CatalogueGeneration(ctx);
  if (!generation) return std::unexpected(generation.error());
  auto features = deps_.features.FeaturesStamp(ctx);
  if (!features) return std::unexpected(features.error());
  std::lock_guard lock(kept_mu_);
  // The object is replaced, not cleared, because other requests may still hold pointers into the
  // old one. A request that began at number 7 finishes on its own Kept while the next one, at
  // number 8, starts an empty one.
  if (!kept_ || kept_->generation != *generation || kept_->features != *features) {
    kept_ = std::make_shared<Kept>();
    kept_->generation = *generation;
    kept_->features = *features;
  }
  return kept_;
}

// Null means that the films are not read yet; it does not wait for a read in progress. The pointer
// stays good after the lock is released, since films is set once, but no longer than the Kept it
// came from.
const std::vector<recommend::Entry>* HomeModule::KeptFilms(Kept& kept) {
  std::lock_guard lock(kept.mu);
  return kept.films ? &*kept.films : nullptr;
}

// Tries the lock and gives it back at once, so the answer describes only that moment. HomeRows
// copes with a stale answer: it looks at KeptFilms again, or goes through FilmEntries. It must not
// be called by a thread that already holds films_mu.
bool HomeModule::FilmsBeingRead(Kept& kept) {
  std::unique_lock read(kept.films_mu, std::try_to_lock);
  return !read.owns_lock();
}

// Reads all films and builds both indexes once per Kept. A second caller waits on films_mu and
// then takes the first one's result. When a read fails nothing is kept, so the next caller tries
// again.
base::Result<const std::vector<recommend::Entry>*> HomeModule::FilmEntries(const base::Context& ctx,
                                                                           Kept& kept) {
  std::lock_guard read(kept.films_mu);
  // Looked up after films_mu is held: a caller that waited for another's read finds the films here
  // and does not read them again.
  if (const auto* films = KeptFilms(kept)) return films;
  // Called only when a read is about to start, with films_mu held. A hook that came back into
  // FilmEntries for the same Kept on this thread would deadlock.
  if (deps_.reading_films) deps_.reading_films();
  auto movies = deps_.repos.browsing.Catalog(ctx);
  if (!movies) return std::unexpected(movies.error());
  auto features = deps_.features.AllMovieFeatures(ctx);
  if (!features) return std::unexpected(features.error());
  std::vector<recommend::Entry> entries;
  entries.reserve(movies->size());
  for (const store::CatalogEntry& m : *movies) {
    recommend::Entry e = recommend::MovieEntry(m);
    // A film without features stays in the list as MovieEntry made it.
    if (auto f = features->find(m.id); f != features->end()) e = e.WithFeatures(f->second);
    entries.push_back(std::move(e));
  }
  // Indexed before mu is taken, so that other requests wait only for the three moves below. The
  // entries must not grow after this point, or the indexes would point at memory that was given
  // up.
  recommend::CatalogIndex index = recommend::IndexCatalog(entries);
  recommend::CatalogIndex engine_index = recommend::EngineIndex(entries);
  std::lock_guard lock(kept.mu);
  // The indexes point into the entries, which a move leaves where they are.
  kept.films = std::move(entries);
  kept.index = std::move(index);
  kept.engine_index = std::move(engine_index);
  return &*kept.films;
}

// Gives the episode cards of the named series as one flat list, series by series in the order of
// shows. Lists already kept are copied out, the others are read in one store call and then kept.
base::Result<std::vector<store::ShowEpisodeCard>> HomeModule::Lineup(
    const base::Context& ctx, Kept& kept, const std::vector<std::string>& shows) {
  if (shows.empty()) return std::vector<store::ShowEpisodeCard>{};
  auto generation = deps_.repos.browsing.EpisodeCardGeneration(ctx);
  if (!generation) return std::unexpected(generation.error());
  std::unordered_map<std::string, std::vector<store::ShowEpisodeCard>> by_show;
  std::vector<std::string> missing;
  {
    std::lock_guard lock(kept.mu);
    // Episode cards have a change number of their own, so they can go stale while the rest of Kept
    // still holds. All lists are dropped together, because one number stands for all of them.
    if (kept.lineups_generation != *generation) {
      kept.lineups.clear();
      kept.lineups_generation = *generation;
    }
    for (const std::string& id : shows) {
      if (auto at = kept.lineups.find(id); at != kept.lineups.end()) {
        by_show.try_emplace(id, at->second);
      } else {
        missing.push_back(id);
      }
    }
  }
  if (!missing.empty()) {
    auto read = deps_.repos.browsing.ShowEpisodeCards(ctx, missing);
    if (!read) return std::unexpected(read.error());
    // Makes an empty list for each series asked for before the cards are dealt out. A series that
    // yields no card is then kept as empty and not asked for again, and a card of a series not in
    // the map is passed over.
    for (const std::string& id : missing) by_show[id];
    for (store::ShowEpisodeCard& c : *read) {
      if (auto at = by_show.find(c.show_id); at != by_show.end()) at->second.push_back(c);
    }
    // mu was free during the read, so another request may have moved the lists to a newer number
    // meanwhile. The cards read here still answer this request then, but are not kept.
    std::lock_guard lock(kept.mu);
    // Kept only under the number they were read at.
    if (kept.lineups_generation == *generation) {
      for (const std::string& id : missing) kept.lineups.try_emplace(id, by_show[id]);
    }
  }
  std::vector<store::ShowEpisodeCard> out;
  for (const std::string& id : shows) {
    auto at = by_show.find(id);
    if (at == by_show.end()) continue;
    out.insert(out.end(), at->second.begin(), at->second.end());
    by_show.erase(at);  // a series named twice is given once
  }
  return out;
}

// RankBehind's tasks run under life_ and not under a request's context, so that they can go on
// after the request has been answered.
HomeModule::HomeModule(Gate& gate, HomeDeps deps) : gate_(gate), deps_(std::move(deps)) {
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

// Cancels first and waits second: the tasks use this object's members and must have ended before
// those are destroyed. Waiting without cancelling could last as long as a whole ranking.
HomeModule::~HomeModule() {
  stop_();
  tasks_.Wait();
}

// The factory keeps its own deps and copies them into each module, so it can be called more than
// once.
ModuleFactory HomeRoutes(HomeDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<HomeModule>(gate, deps);
  };
}

void HomeModule::Mount(Routes& routes) {
  using M = HomeModule;
  using G = Gate;
  // The layout and browse handlers act on the {id} of the path and do not check the caller
  // themselves; SelfOrAdmin in front of them is what does. HandleHome takes the profile from the
  // gate instead.
  routes.Add<M>(
      this, {
                {"GET", "/home", {&G::WithProfile}, &M::HandleHome},
                {"GET", "/movies/{id}/credits", {&G::WithProfile}, &M::HandleMovieCredits},
                {"GET", "/shows/{id}/credits", {&G::WithProfile}, &M::HandleShowCredits},
                {"GET", "/people/{id}", {&G::WithProfile}, &M::HandlePerson},
                {"GET", "/movies/{id}/related", {&G::WithProfile}, &M::HandleMovieRelated},
                {"GET", "/shows/{id}/related", {&G::WithProfile}, &M::HandleShowRelated},
                {"GET", "/users/{id}/home-layout", {&G::SelfOrAdmin}, &M::HandleGetLayout},
                {"PUT",
                 "/users/{id}/home-layout",
                 {&G::SelfOrAdmin, &G::RequireJSON},
                 &M::HandlePutLayout},
                {"DELETE", "/users/{id}/home-layout", {&G::SelfOrAdmin}, &M::HandleDeleteLayout},
                {"PUT",
                 "/users/{id}/browse/{page}",
                 {&G::SelfOrAdmin, &G::RequireJSON},
                 &M::HandlePutBrowse},
                {"DELETE", "/users/{id}/browse/{page}", {&G::SelfOrAdmin}, &M::HandleDeleteBrowse},
                {"GET", "/users/{id}/saved-filters", {&G::SelfOrAdmin}, &M::HandleListFilters},
                {"POST",
                 "/users/{id}/saved-filters",
                 {&G::SelfOrAdmin, &G::RequireJSON},
                 &M::HandleCreateFilter},
                {"PUT",
                 "/users/{id}/saved-filters/{filter}",
                 {&G::SelfOrAdmin, &G::RequireJSON},
                 &M::HandleUpdateFilter},
                {"DELETE",
                 "/users/{id}/saved-filters/{filter}",
                 {&G::SelfOrAdmin},
                 &M::HandleDeleteFilter},
            });
  // Without frames in the deps the route does not exist at all.
  if (deps_.frames) routes.Add<M>(this, {{"GET", "/files/{id}/frame", {}, &M::HandleFrame}});
  MountLists(routes);
}

// Fills the Kept that later requests share, films first, as they are the part a profile's ranking
// waits for. A step runs only if the one before it succeeded. A failure is only logged, because a
// request reads whatever is still lacking. Genres are read ahead for the mixed Home alone; the
// other pages read theirs at their first request.
void HomeModule::Warm(const base::Context& ctx) {
  // What Home reads alike for every profile: the films as the engine takes them, the libraries'
  // rows and the genre chips.
  auto kept = KeptCatalogue(ctx);
  base::Status st = kept ? base::Ok() : base::Status(std::unexpected(kept.error()));
  if (st) {
    if (auto films = FilmEntries(ctx, **kept); !films) st = std::unexpected(films.error());
  }
  if (st && !ctx.Done()) {
    if (auto rows = LibraryRows(ctx, **kept); !rows) st = std::unexpected(rows.error());
  }
  if (st && !ctx.Done()) {
    if (auto chips = BrowseChips(ctx, "", **kept); !chips) st = std::unexpected(chips.error());
  }
  // A context that has ended, as at a shutdown, is no failure worth a warning.
  if (!st && !ctx.Done()) base::log::Warn("read Home ahead", {{"err", st.error().Message()}});
}

// The clock can be set through the deps. The age of the stored rows and the time given to the
// engine both come from here.
base::Time HomeModule::Now() const { return deps_.now ? deps_.now() : base::Now(); }

// The order of the steps matters. Library and filter rows go in before the layout, so that it can
// place or hide them. Watch marks come before the spotlight, which then chooses from rows already
// rid of empty ones and, in personal rows, of watched titles. Clips come after the spotlight,
// since its cards need them too.
void HomeModule::HandleHome(ResponseWriter& w, Request& r) {
  const std::string kind = r.url.Query().Get("kind");
  if (!KnownLibraryKind(kind)) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "unknown kind " + base::Quote(kind)));
  }
  const base::Context& ctx = r.Ctx();
  const std::string user = gate_.UserID(r);
  auto kept = KeptCatalogue(ctx);
  if (!kept) return WriteError(w, kept.error());
  auto home = HomeRows(ctx, user, kind, **kept);
  if (!home) return WriteError(w, home.error());
  // Only the mixed Home has library rows, filter rows and a layout of the profile's own; the page
  // of one kind keeps the engine's order.
  if (kind.empty()) {
    auto libs = LibraryRows(ctx, **kept);
    if (!libs) return WriteError(w, libs.error());
    auto filters = FilterRows(ctx, user);
    if (!filters) return WriteError(w, filters.error());
    libs->insert(libs->end(), filters->begin(), filters->end());
    home->InsertAfterLeading(*libs);
    if (auto st = ApplyHomeLayout(ctx, user, *home); !st) return WriteError(w, st.error());
  }
  if (auto st = MarkWatchState(ctx, user, *home); !st) return WriteError(w, st.error());
  auto spot = Spotlight(ctx, user, home->rows);
  if (!spot) return WriteError(w, spot.error());
  home->spotlight = std::move(*spot);
  // The mixed Home links its rows to the films page, a page of one kind to itself. The videos page
  // gets no links.
  if (kind != "videos") home->LinkBrowse(kind.empty() ? "movies" : kind);
  auto chips = BrowseChips(ctx, kind, **kept);
  if (!chips) return WriteError(w, chips.error());
  home->browse = std::move(*chips);
  AttachClips(ctx, *home);
  WarmPauseFrames(home->rows);
  ReplyJSON(w, 200, nlohmann::ordered_json(*home));
}

// Builds the engine's rows in one of three ways. With stored rows in force it builds the live rows
// and merges the stored ones in. Without them it ranks everything and, if the profile keeps rows,
// stores the result. While another task reads the films it gives live rows alone and leaves the
// ranking to RankBehind, which calls back here with behind set.
base::Result<recommend::Home> HomeModule::HomeRows(const base::Context& ctx,
                                                   const std::string& user, const std::string& kind,
                                                   Kept& kept, bool behind) {
  const settings::Recommendations cfg =
      deps_.settings ? deps_.settings->Current().recommendations : settings::Recommendations{};
  CatalogueRepos& repos = deps_.repos;
  auto history = repos.progress.WatchHistory(ctx, user, kHistoryLimit);
  if (!history) return std::unexpected(history.error());
  auto ratings = deps_.profile_state.Ratings(ctx, user);
  if (!ratings) return std::unexpected(ratings.error());
  // Taken once, so that the age test, the engine and the time saved with new rows agree.
  const base::Time now = Now();
  // The stored rows in force, when the profile keeps them: only the live rows are built then.
  // Without a profile there is nobody to keep rows for.
  const bool keeps = kind != "videos" && cfg.refresh_days > 0 && !user.empty();
  // Stays empty when there is no snapshot, when it is too old or when it cannot be read; each of
  // these leads to a new ranking.
  std::optional<std::vector<recommend::Row>> stored;
  if (keeps) {
    auto snap = deps_.profile_state.RecommendationSnapshot(ctx, user, kind);
    if (!snap) return std::unexpected(snap.error());
    // With refresh_days at 7 the limit is 168 hours: rows built 167 hours ago are in force, rows
    // built exactly 168 hours ago are not.
    if (*snap && now - (*snap)->built_at < std::chrono::hours(24 * cfg.refresh_days)) {
      // Parsed without exceptions: bad text gives a discarded value. Bad text and rows of the
      // wrong shape both count as nothing stored, so the next full ranking overwrites them and
      // Home does not fail.
      auto j = nlohmann::ordered_json::parse((*snap)->rows, nullptr, false);
      if (!j.is_discarded() && j.is_array()) {
        try {
          stored = j.get<std::vector<recommend::Row>>();
        } catch (const nlohmann::json::exception&) {
          stored.reset();
        }
      }
    }
  }
  // Rows stored meanwhile by another request are the ones in force: nothing to rank.
  if (behind && stored) return recommend::Home{};
  // The films come from what is kept; a series page reads its own. The live rows and the stored
  // ones look up only the films the history, the ratings and the stored rows name, so while
  // every film is not kept yet those few are read alone. A profile without stored rows in force
  // whose films are being read by another task (the read-ahead at a start) gets its live rows
  // now, and its ranked rows are built once the films are read and stored for its next Home.
  const bool films_page = kind.empty() || kind == "movies";
  // The tests run from left to right, and the lock is tried only if no films are kept. When nobody
  // is reading them, this request does the reading itself. A call with behind set never takes this
  // way, so the background task ranks in full and cannot start another one.
  const bool first = films_page && keeps && !stored && !behind && KeptFilms(kept) == nullptr &&
                     FilmsBeingRead(kept);
  // catalog and index point either at these locals or into kept. The caller has to keep its shared
  // pointer to kept until the call returns.
  std::vector<recommend::Entry> own;
  const std::vector<recommend::Entry>* catalog = &own;
  recommend::CatalogIndex own_index, own_engine_index;
  const recommend::CatalogIndex* index = &own_index;
  const recommend::CatalogIndex* engine_index = nullptr;
  std::vector<store::EpisodeCard> latest;
  if (films_page) {
    const bool live_only = stored || first;
    // Films that are already kept are used for live rows as well; the small read below is only for
    // when they are not.
    const std::vector<recommend::Entry>* films = live_only ? KeptFilms(kept) : nullptr;
    if (live_only && films == nullptr) {
      auto named = repos.browsing.Catalog(
          ctx, NamedFilms(*history, *ratings, stored ? *stored : std::vector<recommend::Row>{}));
      if (!named) return std::unexpected(named.error());
      // Features are left out here, since only live rows are built from these entries.
      for (const store::CatalogEntry& m : *named) own.push_back(recommend::MovieEntry(m));
      // Built after the last push_back, because the index points into own and growth would move
      // the entries.
      own_index = recommend::IndexCatalog(own);
      own_engine_index = recommend::EngineIndex(own);
      engine_index = &own_engine_index;
    } else {
      // films is set only if live rows are wanted and the films are kept. Otherwise FilmEntries
      // gives them, waiting for a read in progress if there is one.
      base::Result<const std::vector<recommend::Entry>*> every = films;
      if (films == nullptr) every = FilmEntries(ctx, kept);
      if (!every) return std::unexpected(every.error());
      catalog = *every;
      index = &kept.index;
      engine_index = &kept.engine_index;
    }
  } else {
    // A series page reads its catalogue at each request and keeps nothing of it. engine_index
    // stays null here, and only these pages have latest episodes.
    const std::string source = SourceOf(kind);
    auto shows = repos.browsing.ShowCatalog(ctx, source);
    if (!shows) return std::unexpected(shows.error());
    for (const store::ShowCatalogEntry& s : *shows) own.push_back(recommend::ShowEntry(s));
    own_index = recommend::IndexCatalog(own);
    auto l = repos.browsing.LatestEpisodes(ctx, source, cfg.row_limit);
    if (!l) return std::unexpected(l.error());
    latest = std::move(*l);
  }
  const std::vector<recommend::Entry>& entries = *catalog;
  std::vector<std::string> episode_ids;
  for (const store::WatchProgress& p : *history) {
    if (p.episode_id) episode_ids.push_back(*p.episode_id);
  }
  auto episodes = repos.browsing.EpisodeCards(ctx, episode_ids);
  if (!episodes) return std::unexpected(episodes.error());
  // A page of one kind drops what belongs to others. On "shows" a watched film is not in the
  // series index and goes, while episode progress stays; on "movies" episode progress goes. The
  // mixed Home skips this and keeps both.
  if (!kind.empty()) {
    auto listed = [&](const std::string& id) { return index->contains(id); };
    std::erase_if(*episodes, [&](const store::EpisodeCard& c) { return !listed(c.show_id); });
    std::erase_if(*history, [&](const store::WatchProgress& p) {
      if (p.movie_id && listed(*p.movie_id)) return false;
      return !(p.episode_id && kind != "movies");
    });
  }
  // Worked out after the filter above, so that only series with a card on this page are
  // considered. The lineup and its progress are then asked for the same list.
  std::vector<std::string> finished = recommend::FinishedShows(*history, *episodes);
  auto lineup = Lineup(ctx, kept, finished);
  if (!lineup) return std::unexpected(lineup.error());
  auto lineup_progress = repos.progress.ShowsProgress(ctx, user, finished);
  if (!lineup_progress) return std::unexpected(lineup_progress.error());
  auto hides = deps_.profile_state.ContinueHides(ctx, user);
  if (!hides) return std::unexpected(hides.error());
  recommend::Home home =
      recommend::Build(entries, *history, *ratings,
                       recommend::BuildInputs{.episodes = std::move(*episodes),
                                              .latest = std::move(latest),
                                              .lineup = std::move(*lineup),
                                              .lineup_progress = std::move(*lineup_progress),
                                              .hidden = std::move(*hides),
                                              .now = now,
                                              .tuning = TuningOf(cfg),
                                              .live_only = stored.has_value() || first,
                                              .index = engine_index});
  // Labels the freshly built rows, before any of them are stored or merged.
  if (auto st = TagEditions(ctx, home); !st) return std::unexpected(st.error());
  if (kind == "videos") {
    // The videos page shows no ranked rows and stores nothing, so it ends here with its live rows.
    std::erase_if(home.rows, [](const recommend::Row& r) { return !recommend::Live(r.id); });
    for (recommend::Row& r : home.rows) {
      if (r.id == "latest") r.title = "Recently added";
    }
    return home;
  }
  if (!keeps) return home;
  // These are live rows only and must not be stored: as a snapshot they would stand in for the
  // ranking until refresh_days had passed.
  if (first) {
    RankBehind(user, kind);
    return home;
  }
  if (!stored) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Only what Stable picks is stored; live rows are built anew for each Home.
    for (const recommend::Row& row : recommend::Stable(home.rows)) rows.push_back(row);
    if (auto st = deps_.profile_state.SaveRecommendationSnapshot(ctx, user, kind, rows.dump(), now);
        !st)
      return std::unexpected(st.error());
    return home;
  }
  // Stored rows can be days old, so the profile's present ratings and finished films are held
  // against them.
  std::unordered_set<std::string> disliked, completed;
  for (const store::Rating& x : *ratings) {
    if (x.value < 0) disliked.insert(x.item_id);
  }
  for (const store::WatchProgress& p : *history) {
    if (p.movie_id && p.completed) completed.insert(*p.movie_id);
  }
  // A stored card stays only if its title is still in the index, is not rated below zero and is
  // not a finished film. A title rated -1 today thus leaves a row stored three days ago. The index
  // may cover just the films NamedFilms listed, which is why that list includes the stored cards:
  // otherwise they would all be dropped here.
  recommend::Home merged = recommend::Merge(home, *stored, [&](const recommend::Card& c) {
    return index->contains(c.id) && !disliked.contains(c.id) &&
           !(c.kind == "movie" && completed.contains(c.id));
  });
  recommend::Refresh(merged, *index);
  return merged;
}

// Ranks a profile's page in the background and lets the snapshot carry the result to its next
// Home. Returns at once.
void HomeModule::RankBehind(const std::string& user, const std::string& kind) {
  {
    std::lock_guard lock(behind_mu_);
    // One task at a time for each profile and page: emplace reports false when the pair is already
    // there, and a second request starts nothing.
    if (!behind_.emplace(user, kind).second) return;
  }
  // user and kind are captured by value because the caller's strings may be gone by the time the
  // task runs.
  tasks_.Go([this, user, kind] {
    auto kept = KeptCatalogue(life_);
    base::Status st = kept ? base::Ok() : base::Status(std::unexpected(kept.error()));
    if (st) {
      // The rows returned are dropped; what counts is that HomeRows stores them. FilmEntries
      // inside it waits until the films are read.
      if (auto home = HomeRows(life_, user, kind, **kept, true); !home) {
        st = std::unexpected(home.error());
      }
    }
    if (!st && !life_.Done()) base::log::Warn("rank a Home", {{"err", st.error().Message()}});
    // The mark is taken away after success and failure alike, so that a failed ranking can be
    // started again by a later Home.
    std::lock_guard lock(behind_mu_);
    behind_.erase({user, kind});
  });
}

// Works in two passes, so that one store call serves all cards: the first gathers the file ids,
// the second writes the labels. A file without a label gets an empty edition.
base::Status HomeModule::TagEditions(const base::Context& ctx, recommend::Home& home) {
  std::vector<std::string> ids;
  for (const recommend::Row& row : home.rows) {
    for (const recommend::Card& c : row.items) {
      if (c.progress && c.progress->file_id) ids.push_back(*c.progress->file_id);
    }
  }
  if (ids.empty()) return base::Ok();
  auto labels = deps_.repos.titles.ProgressEditions(ctx, ids);
  if (!labels) return std::unexpected(labels.error());
  for (recommend::Row& row : home.rows) {
    for (recommend::Card& c : row.items) {
      if (!c.progress || !c.progress->file_id) continue;
      auto it = labels->find(*c.progress->file_id);
      c.progress->edition = it == labels->end() ? std::string() : it->second;
    }
  }
  return base::Ok();
}

// One row for each enabled library that has titles; libraries of kind "videos" have none. The row
// length is part of the key, so a limit changed from 20 to 30 takes effect at the next request
// even if the catalogue is unchanged.
base::Result<std::vector<recommend::Row>> HomeModule::LibraryRows(const base::Context& ctx,
                                                                  Kept& kept) {
  const int64_t limit = deps_.settings ? deps_.settings->Current().recommendations.row_limit : 20;
  auto libs = deps_.repos.libraries.ListLibraries(ctx);
  if (!libs) return std::unexpected(libs.error());
  std::vector<recommend::Row> rows;
  for (const store::Library& l : *libs) {
    if (!l.enabled || l.kind == "videos") continue;
    std::vector<recommend::Entry> entries;
    // The key names the kind too: a library whose kind changed lists other titles.
    const std::pair<std::string, int64_t> key = {l.id + "/" + l.kind, limit};
    bool found = false;
    {
      // The entries are copied out, so the row can be built without the lock.
      std::lock_guard lock(kept.mu);
      if (auto at = kept.libraries.find(key); at != kept.libraries.end()) {
        entries = at->second;
        found = true;
      }
    }
    if (!found) {
      // A library whose titles cannot be read leaves its own row out, not the whole Home; it is
      // read again by the next request.
      std::optional<base::Error> failed;
      if (l.kind == "movies") {
        auto movies = deps_.repos.libraries.LibraryMovies(ctx, l.id, limit);
        if (!movies) failed = movies.error();
        if (movies) {
          for (const auto& m : *movies) entries.push_back(recommend::MovieEntry(m));
        }
      } else {
        auto shows = deps_.repos.libraries.LibraryShows(ctx, l.id, limit);
        if (!shows) failed = shows.error();
        if (shows) {
          for (const auto& s : *shows) entries.push_back(recommend::ShowEntry(s));
        }
      }
      if (failed) {
        // When the request itself has ended the other libraries would fail too, so this is
        // returned as an error and not logged library by library.
        if (ctx.Done()) return std::unexpected(*failed);
        base::log::Warn("read a library's Home row",
                        {{"library", l.name}, {"library_id", l.id}, {"err", failed->Message()}});
        continue;
      }
      std::lock_guard lock(kept.mu);
      // An empty list is kept as well, which spares reading an empty library again until the
      // catalogue changes. If another request stored the same key meanwhile, its list stays.
      kept.libraries.try_emplace(key, entries);
    }
    if (entries.empty()) continue;
    recommend::Row row =
        recommend::LibraryRow("library-" + l.id, "Recently added in " + l.name, entries);
    row.browse = recommend::RowBrowse{.page = l.kind, .browse = {.sort = "added", .order = "desc"}};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sets the watchlist and watched marks on the cards, then takes watched titles out of personal
// rows and drops rows left empty. Stored rows get their present marks here too, as this runs after
// the merge.
base::Status HomeModule::MarkWatchState(const base::Context& ctx, const std::string& user,
                                        recommend::Home& home) {
  // A set, so that a series shown in several rows is counted once.
  std::set<std::string> shows;
  for (const recommend::Row& row : home.rows) {
    for (const recommend::Card& c : row.items) {
      if (c.kind == "show") shows.insert(c.id);
    }
  }
  auto counts = deps_.repos.viewing.ShowWatchCounts(
      ctx, user, std::vector<std::string>(shows.begin(), shows.end()));
  if (!counts) return std::unexpected(counts.error());
  auto completed = deps_.repos.viewing.CompletedMovies(ctx, user);
  if (!completed) return std::unexpected(completed.error());
  auto list = deps_.repos.viewing.Watchlist(ctx, user);
  if (!list) return std::unexpected(list.error());
  std::unordered_set<std::string> watchlist;
  for (const store::WatchlistEntry& e : *list) watchlist.insert(e.item_id);
  for (recommend::Row& row : home.rows) {
    for (recommend::Card& c : row.items) {
      if (c.kind == "movie" || c.kind == "show") c.watchlisted = watchlist.contains(c.id);
      if (c.kind == "show") {
        auto it = counts->find(c.id);
        // A series with no episodes counted is left as it is. Without the test, 0 of 0 would count
        // as watched.
        if (it != counts->end() && it->second.total > 0) {
          c.watched = it->second.done == it->second.total;
          // Progress the card already has is not overwritten. A series with 3 of 12 episodes done
          // gets 0.25; with 12 of 12 it is marked watched and gets no bar.
          if (!c.progress && it->second.done > 0 && it->second.done < it->second.total) {
            c.progress = recommend::Progress{.fraction = static_cast<double>(it->second.done) /
                                                         static_cast<double>(it->second.total)};
          }
        }
      } else if (c.kind == "movie" && !c.watched) {
        c.watched = completed->contains(c.id);
      }
    }
    // Done once the row's cards are marked, since it goes by those marks. Other rows keep their
    // watched titles and show the mark.
    if (recommend::Personal(row.id)) {
      std::erase_if(row.items, [](const recommend::Card& c) { return c.watched; });
    }
  }
  // Comes last, because the step above can empty a row.
  std::erase_if(home.rows, [](const recommend::Row& r) { return r.items.empty(); });
  return base::Ok();
}

// The genres come from kept, one list for each page kind, while the libraries are read anew at
// each call.
base::Result<std::vector<recommend::BrowseChip>> HomeModule::BrowseChips(const base::Context& ctx,
                                                                         const std::string& kind,
                                                                         Kept& kept) {
  if (kind == "videos") return std::vector<recommend::BrowseChip>{};
  auto libs = deps_.repos.libraries.ListLibraries(ctx);
  if (!libs) return std::unexpected(libs.error());
  std::optional<std::vector<std::string>> genres;
  {
    std::lock_guard lock(kept.mu);
    if (auto at = kept.genres.find(kind); at != kept.genres.end()) genres = at->second;
  }
  // mu is free during the read, so two requests may both read the genres; the first list stored
  // stays.
  if (!genres) {
    auto read = deps_.repos.browsing.TopGenres(ctx, kind, kChipGenres);
    if (!read) return std::unexpected(read.error());
    genres = std::move(*read);
    std::lock_guard lock(kept.mu);
    kept.genres.try_emplace(kind, *genres);
  }
  return recommend::BrowseChips(kind, *libs, *genres);
}

void HomeModule::AttachClips(const base::Context& ctx, recommend::Home& home) {
  base::Result<store::ClipIndex> index =
      deps_.clips ? deps_.clips(ctx) : deps_.repos.media_records.Clips(ctx);
  // Clips are an extra: a Home without them is still a Home.
  if (!index) return;
  // Finds a card's clip by its kind and id. The pointer leads into index and is good only within
  // this function. Null stands for a card without a clip, or of another kind, and is passed on as
  // such.
  auto find = [&](const recommend::Card& c) -> const store::ClipFile* {
    const std::map<std::string, store::ClipFile>* m = nullptr;
    if (c.kind == "movie") m = &index->movies;
    if (c.kind == "show") m = &index->shows;
    if (c.kind == "episode") m = &index->episodes;
    if (m == nullptr) return nullptr;
    auto it = m->find(c.id);
    return it == m->end() ? nullptr : &it->second;
  };
  for (recommend::Row& row : home.rows) {
    for (recommend::Card& c : row.items) std::tie(c.clip_url, c.clip_hevc_url) = ClipURLs(find(c));
  }
  // The spotlight holds cards of its own, so marking the rows does not reach them.
  for (recommend::SpotlightItem& s : home.spotlight) {
    std::tie(s.card.clip_url, s.card.clip_hevc_url) = SpotlightClipURLs(find(s.card));
  }
}

}  // namespace kavrin::handler

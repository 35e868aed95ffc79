// The Home module as its own sources see it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "kavrin/api/handler/home_routes.h"
#include "kavrin/services/metadata/metadata.h"
#include "kavrin/services/recommend/feed.h"

namespace kavrin::handler {

class HomeModule final : public Module {
 public:
  HomeModule(Gate& gate, HomeDeps deps);
  // Stops the pause-frame tasks and waits for them.
  ~HomeModule() override;
  void Mount(Routes& routes) override;
  // Reads what every profile's Home reads alike: the films, the libraries' rows and the chips.
  void Warm(const base::Context& ctx) override;

  // The layout in force and whether the profile saved one.
  struct Layout {
    std::vector<recommend::LayoutSection> sections;
    bool custom = false;
  };

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  using Ctx = base::Context;

  // The feed (home.cpp).
  void HandleHome(W& w, R& r);
  struct Kept;
  // What is kept of the catalogue at its state now.
  base::Result<std::shared_ptr<Kept>> KeptCatalogue(const Ctx& ctx);
  // The films as the engine takes them, when kept has them already.
  const std::vector<recommend::Entry>* KeptFilms(Kept& kept);
  // Whether another task is reading the films into kept now.
  static bool FilmsBeingRead(Kept& kept);
  // The films as the engine takes them, read into kept on first use.
  base::Result<const std::vector<recommend::Entry>*> FilmEntries(const Ctx& ctx, Kept& kept);
  // The episodes with a live file of the series, as Browsing::ShowEpisodeCards gives them, read
  // once per series while the catalogue stays the same.
  base::Result<std::vector<store::ShowEpisodeCard>> Lineup(const Ctx& ctx, Kept& kept,
                                                           const std::vector<std::string>& shows);
  // Behind a request (behind true) it builds and stores the ranked rows of a profile that has
  // none in force yet, and answers nothing else.
  base::Result<recommend::Home> HomeRows(const Ctx& ctx, const std::string& user,
                                         const std::string& kind, Kept& kept, bool behind = false);
  // Ranks the profile's Home of the kind behind the request and stores its rows, once at a time
  // per profile and kind.
  void RankBehind(const std::string& user, const std::string& kind);
  base::Result<std::vector<recommend::Row>> LibraryRows(const Ctx& ctx, Kept& kept);
  // Names the edition of every card that resumes a file of a title with several editions.
  base::Status TagEditions(const Ctx& ctx, recommend::Home& home);
  base::Status MarkWatchState(const Ctx& ctx, const std::string& user, recommend::Home& home);
  base::Result<std::vector<recommend::BrowseChip>> BrowseChips(const Ctx& ctx,
                                                               const std::string& kind, Kept& kept);
  void AttachClips(const Ctx& ctx, recommend::Home& home);
  base::Time Now() const;

  // The spotlight and pause frames (spotlight.cpp).
  base::Result<std::vector<recommend::SpotlightItem>> Spotlight(
      const Ctx& ctx, const std::string& user, const std::vector<recommend::Row>& rows);
  base::Result<std::optional<recommend::SpotlightItem>> SpotlightItem(const Ctx& ctx,
                                                                      const recommend::Card& c);
  void FrameSpotlight(std::vector<recommend::SpotlightItem>& items);
  void WarmPauseFrames(const std::vector<recommend::Row>& rows);
  void HandleFrame(W& w, R& r);

  // People and credits (people.cpp).
  metadata::People* PeopleAgent(std::string_view agent_id) const;
  void HandleMovieCredits(W& w, R& r);
  void HandleShowCredits(W& w, R& r);
  void WriteCredits(W& w, R& r, const std::string& agent_id, const std::string& kind,
                    int64_t tmdb_id, const std::string& title_id);
  void HandlePerson(W& w, R& r);
  // The page of a person known by name from the NFO files beside the media.
  void WriteNamedPerson(W& w, R& r, std::string_view name);
  base::Status MarkLibrary(const Ctx& ctx, metadata::Person& person);

  // Related titles (related.cpp).
  void HandleMovieRelated(W& w, R& r);
  void HandleShowRelated(W& w, R& r);
  // The film database's suggestions for the title; none when no agent offers them or the fetch
  // failed.
  std::optional<std::vector<metadata::Suggestion>> Suggestions(const Ctx& ctx,
                                                               const std::string& agent_id,
                                                               const std::string& kind,
                                                               int64_t tmdb_id);
  void WriteRelated(W& w, R& r, const std::vector<recommend::Entry>& entries,
                    const recommend::Entry& target,
                    const std::vector<metadata::Suggestion>& suggestions);
  base::Result<std::vector<metadata::Suggestion>> NotInLibrary(
      const Ctx& ctx, const std::string& kind, const std::vector<metadata::Suggestion>& suggestions,
      size_t n);

  // The layout and saved browse pages (home_layout.cpp).
  base::Result<std::vector<recommend::Section>> HomeCatalogue(const Ctx& ctx,
                                                              const std::string& user);
  base::Result<Layout> HomeLayout(const Ctx& ctx, const std::string& user);
  base::Status ApplyHomeLayout(const Ctx& ctx, const std::string& user, recommend::Home& home);
  void ReplyLayout(W& w, R& r, const std::string& user);
  void HandleGetLayout(W& w, R& r);
  void HandlePutLayout(W& w, R& r);
  void HandleDeleteLayout(W& w, R& r);
  void HandlePutBrowse(W& w, R& r);
  void HandleDeleteBrowse(W& w, R& r);

  // The search, watchlist, continue-watching and rating routes.
  void MountLists(Routes& routes);

  // Search (search.cpp).
  void HandleSearch(W& w, R& r);

  // The watchlist, continue-watching removal and ratings (watchlist.cpp).
  void HandleWatchlistSet(W& w, R& r, bool add);
  void HandleWatchlistAdd(W& w, R& r) { HandleWatchlistSet(w, r, true); }
  void HandleWatchlistRemove(W& w, R& r) { HandleWatchlistSet(w, r, false); }
  void HandleContinueHidden(W& w, R& r, bool add);
  void HandleContinueHide(W& w, R& r) { HandleContinueHidden(w, r, true); }
  void HandleContinueUnhide(W& w, R& r) { HandleContinueHidden(w, r, false); }
  void HandleGetRating(W& w, R& r);
  void HandleSetRating(W& w, R& r);
  void HandleClearRating(W& w, R& r);
  // The watchlisted titles of a page kind ("movies", "shows", "youtube") as cards, in
  // watchlist order.
  base::Result<std::vector<recommend::Card>> Watchlisted(
      const Ctx& ctx, const std::vector<store::WatchlistEntry>& list, const std::string& kind);
  void HandleWatchlist(W& w, R& r);

  // Saved filters (saved_filters.cpp).
  base::Result<std::vector<recommend::Row>> FilterRows(const Ctx& ctx, const std::string& user);
  void HandleListFilters(W& w, R& r);
  void HandleCreateFilter(W& w, R& r);
  void HandleUpdateFilter(W& w, R& r);
  void HandleDeleteFilter(W& w, R& r);

  Gate& gate_;
  HomeDeps deps_;
  std::mutex kept_mu_;
  std::shared_ptr<Kept> kept_;
  // The pause-frame tasks outlive their requests and end with the module.
  base::Context life_ = base::Context::Background();
  base::CancelFunc stop_;
  base::Tasks tasks_;
  // The profiles and kinds whose Home is being ranked behind a request.
  std::mutex behind_mu_;
  std::set<std::pair<std::string, std::string>> behind_;
};

}  // namespace kavrin::handler

// The catalogue module as its own sources see it.
#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "kavrin/api/handler/catalogue_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/list_cache.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {
struct Browse;
}

namespace kavrin::handler {

class CatalogueModule final : public Module {
 public:
  CatalogueModule(Gate& gate, CatalogueDeps deps);
  // Stops the reads behind requests and waits for them.
  ~CatalogueModule() override;
  void Mount(Routes& routes) override;
  // Reads the film list and the series list as their libraries order them.
  void Warm(const base::Context& ctx) override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The lists (catalogue.cpp).
  base::Result<store::LibrarySort> KindSort(const base::Context& ctx, std::string_view kind);
  base::Result<store::Browse> BrowseFor(R& r, std::string_view page, const std::string& sort,
                                        const std::string& order);
  store::ClipIndex ClipIndex(const base::Context& ctx);
  void HandleMovies(W& w, R& r);
  void HandleShows(W& w, R& r);
  // The kept page of a list and its order under the browse's sort.
  struct Grid {
    std::shared_ptr<ListPage> page;
    std::shared_ptr<const ListPage::Order> order;
  };
  base::Result<Grid> ListGrid(const base::Context& ctx, const std::string& key,
                              ListCache::Source source, const store::Browse& browse,
                              const ListPage::OrderLoader& order, const ListPage::Placer& place);
  // The film list's, and the series list's of a source.
  base::Result<Grid> MovieGrid(const base::Context& ctx, const store::Browse& browse);
  base::Result<Grid> ShowGrid(const base::Context& ctx, const std::string& source,
                              const store::Browse& browse);
  // Reads the film list (an empty source), or the series list of a source, into the kept pages
  // in the browse's sort behind the request that found none kept; one read per list at a time.
  void ReadBehind(const std::string& source, const store::Browse& browse);

  // Title pages (details.cpp).
  void HandleMovieDetails(W& w, R& r);
  void HandleShowDetails(W& w, R& r);
  std::string AgentName(std::string_view agent) const;
  void WarmSheets(const std::vector<store::MediaFile>& files);

  // Watch progress and watched state (watch.cpp).
  void HandleProgress(W& w, R& r);
  void HandleMovieWatched(W& w, R& r);
  void HandleEpisodeWatched(W& w, R& r);
  void HandleShowWatched(W& w, R& r);
  void HandleClearMovieProgress(W& w, R& r);
  void HandleClearEpisodeProgress(W& w, R& r);
  void HandleClearShowProgress(W& w, R& r);

  // Editions (editions.cpp).
  base::Result<std::string> SelectedEdition(const base::Context& ctx, std::string_view user_id,
                                            std::string_view title_id,
                                            const std::vector<store::EditionOption>& options);
  void SetTitleEdition(W& w, R& r, std::string_view kind);
  void HandleSetEdition(W& w, R& r);
  void HandleSetMovieEdition(W& w, R& r);
  void HandleSetShowEdition(W& w, R& r);

  // The file view (fileview.cpp).
  nlohmann::json ToFileView(const base::Context& ctx, const store::MediaFile& f);

  // The folder view of a videos library (browse.cpp).
  void HandleLibraryVideos(W& w, R& r);

  Gate& gate_;
  CatalogueDeps deps_;
  ListCache lists_;
  // The lists being read behind requests, by source.
  std::mutex behind_mu_;
  std::set<std::string> behind_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc stop_;
  base::Tasks tasks_;
};

}  // namespace kavrin::handler

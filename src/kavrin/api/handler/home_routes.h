// The Home routes: the Home feed with its spotlight and chips, a profile's Home layout, its
// saved browse pages and its saved filters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/api/handler/catalogue_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/home_prefs.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/services/recommend/frames.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::metadata {
class Registry;
}

namespace kavrin::handler {

// The stored framing results of artwork pictures, as the spotlight reads them: the horizontal
// focus by file name, and a background computation of the names without one. This stands in
// for the artwork cache's framing until it lands.
struct Framing {
  std::function<std::map<std::string, double>(const std::vector<std::string>& names)> focus;
  std::function<void(const std::vector<std::string>& names)> warm;
};

struct HomeDeps {
  // Required; their database must outlive the hub.
  CatalogueRepos repos;
  store::ProfileState profile_state;
  store::Features features;
  store::HomePrefs prefs;
  // The recommendation settings; the defaults when absent. Must outlive the hub.
  kavrin::settings::Service* settings = nullptr;
  // The metadata agents behind credits, people and related titles; may be absent. Must outlive
  // the hub.
  metadata::Registry* agents = nullptr;
  // The hover-clip index of the preview service; when absent it is read from the store.
  std::function<base::Result<store::ClipIndex>(const base::Context&)> clips;
  // The frame cache; when absent no pause frames are rendered.
  std::shared_ptr<recommend::Frames> frames;
  // May be absent: the spotlight then has no focus points.
  Framing framing;
  base::NowFunc now;  // the system clock when absent
  // Called as the films are about to be read for the engine; absent in the product (a test
  // holds the read there).
  std::function<void()> reading_films;
};

ModuleFactory HomeRoutes(HomeDeps deps);

}  // namespace kavrin::handler

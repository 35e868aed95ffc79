// The catalogue routes: the film and series lists, title pages, a profile's watch progress and
// watched marks, editions, and the folder view of a videos library.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/playback.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::metadata {
class Registry;
}

namespace kavrin::handler {

// Titles, files, libraries, progress, watchlists, editions and saved list settings.
struct CatalogueRepos {
  store::Files files;
  store::Libraries libraries;
  store::Titles titles;
  store::Progress progress;
  store::Viewing viewing;
  store::Derived derived;
  store::Browsing browsing;
  store::MediaRecords media_records;
  store::Lookups lookups;
};

struct CatalogueDeps {
  // Required; their database must outlive the hub.
  CatalogueRepos repos;
  // The audio-name rules of the file view; may be absent. Must outlive the hub.
  kavrin::settings::Service* settings = nullptr;
  // The hover-clip index of the preview service; when absent it is read from the store.
  std::function<base::Result<store::ClipIndex>(const base::Context&)> clips;
  // The metadata agents that name a title's agent; may be absent.
  metadata::Registry* agents = nullptr;
  // The next episode of a series page; absent: the page names none.
  std::shared_ptr<Playback> playback;
  // Fetches the trick-play and chapter sheets of the files into the local cache ahead of
  // playback; returns at once. Absent: nothing is warmed.
  std::function<void(const std::vector<std::string>& file_ids)> warm_sheets;
  // Whether the preview service can serve the file's preview clip in that codec ("hevc", or
  // empty for H.264). Absent: the catalogue's ready preview is offered as it is, without an HEVC
  // twin.
  std::function<bool(std::string_view file_id, std::string_view codec)> preview_has;
  // The subtitle summary of a file for the file view ({"tracks", "forced", "sdh", "status",
  // "label"}); none leaves the key out. May be absent.
  std::function<std::optional<nlohmann::json>(const base::Context&, const store::MediaFile&)>
      subtitle_summary;
};

ModuleFactory CatalogueRoutes(CatalogueDeps deps);

}  // namespace kavrin::handler

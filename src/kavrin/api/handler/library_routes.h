// Library administration: the list the settings page shows; creating, changing, ordering,
// deleting and rematching libraries; the administrator's folder picker over the media share; and
// the scan an API key may ask for.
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
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/libraries.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::metadata {
class Registry;
}

namespace kavrin::handler {

// A media worker's answer that the folder it was asked to list is not in its media root.
inline const base::Sentinel ErrFolderNotFound{"folder not found"};
// The worker refuses to show a folder outside its media root (the server's data folder among
// them).
inline const base::Sentinel ErrFolderRefused{"that folder is not in the media root"};

// One folder of the media share as a media worker lists it: path relative to the media root.
struct FolderListing {
  std::string path;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// The link between a library and its farm library. A failure never fails the library's own
// change: the linker keeps it and tells it by Error.
class LibraryLinker {
 public:
  virtual ~LibraryLinker() = default;
  // Links a new library to the farm library salverin_id, or to one it finds or creates when
  // that is empty; gives the library as stored afterwards.
  virtual base::Result<store::Library> Create(const base::Context& ctx, const store::Library& lib,
                                              std::string_view salverin_id) = 0;
  // Follows a rename or move on the farm.
  virtual void Updated(const base::Context& ctx, const store::Library& before,
                       const store::Library& after) = 0;
  // Deletes the farm library when this server made it; forgets the library's link error.
  virtual void Deleted(const base::Context& ctx, const store::Library& lib) = 0;
  // The last link failure of the library; empty when none.
  virtual std::string Error(std::string_view library_id) = 0;
};

struct LibraryDeps {
  // The libraries and their rematching; without it only the scan route is served. Its database
  // must outlive the hub.
  std::optional<store::Libraries> libraries;
  // The global settings a library falls back to; may be absent. Must outlive the hub.
  kavrin::settings::Service* settings = nullptr;
  // The metadata agents; may be absent, and library views then describe no agent.
  metadata::Registry* agents = nullptr;
  std::shared_ptr<LibraryLinker> linker;  // may be absent
  // Asks the indexer for a pass that includes the library soon; may be absent.
  std::function<void(std::string_view library_id)> trigger_library;
  // Whether the indexer feeds the library from the farm instead of walking it; may be absent.
  std::function<bool(const store::Library&)> projected;
  // Wakes the matcher after a rematch; may be absent.
  std::function<void()> kick;
  // Tells the connected media workers the library folders as they now are, and returns once
  // they know: called after a library is added or moved, before its files are looked for, so
  // that no step reads a new folder's files on a worker that still refuses it; may be absent.
  std::function<void(const base::Context&)> folders_changed;
  // Lists a folder of the media share on a connected media worker, which resolves it under its
  // media root and refuses one that leads outside; ErrNoWorker when none is connected, and
  // ErrFolderNotFound when the worker has no such folder. When absent, folder browsing answers
  // ErrNoWorker. A library's new folder is refused when the worker answers ErrFolderNotFound.
  std::function<base::Result<FolderListing>(const base::Context&, std::string_view path)>
      list_folder;
  // POST "/libraries/{id}/scan" of the library service, which API keys with the scope
  // "library:scan" may call; the route exists only when given.
  base::http::Handler scan_library;
};

ModuleFactory LibraryRoutes(LibraryDeps deps);

// The view of one library that the library routes answer, built from the settings and the time
// given.
nlohmann::json LibraryView(const LibraryDeps& deps, const store::Library& lib,
                           const settings::Settings& s, base::Time now);

}  // namespace kavrin::handler

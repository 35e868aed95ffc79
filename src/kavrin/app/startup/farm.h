// The server's side of the farm: one farm client built from the stored client credential, the
// library linker, and the file-event projector with the result applier. Nothing of it exists
// when the server has no farm configured or has not joined the one it names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "kavrin/api/handler/library_routes.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/projector/projector.h"

namespace kavrin::preview {
class Service;
}
namespace kavrin::subtitles {
class Service;
}
namespace kavrin::index {
class Service;
}

namespace kavrin::startup {

class Farm {
 public:
  struct Deps {
    store::DB* db = nullptr;  // outlives the farm
    preview::Service* previews = nullptr;
    subtitles::Service* subtitles = nullptr;
    index::Service* indexer = nullptr;
    // Called after a burst of projected changes.
    std::function<void()> kick;
  };

  // Null (and no error) when api names no farm coordinator, or when the farm client cannot be
  // made or the server has not joined the farm (logged: the farm features stay off).
  static std::unique_ptr<Farm> Open(const config::API& api, Deps deps);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  const std::shared_ptr<farmclient::Client>& Client() const { return client_; }
  // The signer of the admin routes (libraries, workers, storage).
  const std::shared_ptr<farmclient::Client>& AdminClient() const { return admin_; }
  linker::Linker& Linker() { return *linker_; }
  const std::shared_ptr<linker::Linker>& SharedLinker() const { return linker_; }
  // The linker as the library routes use it; valid while the farm lives.
  std::shared_ptr<handler::LibraryLinker> RouteLinker();

  // Called after each change of the libraries' links, on the linker's task; must return quickly.
  // Set during start-up.
  void OnLinksChanged(std::function<void()> fn) { links_changed_ = std::move(fn); }

  // Runs the projector and keeps the client certificate renewed until run ends, and reconciles
  // the library links once.
  void Start(const base::Context& run, base::Tasks& loops);

  // The effective output store of the file's linked library as the server sees it.
  base::Result<std::string> OutputRoot(const base::Context& ctx, const store::MediaFile& file);

 private:
  Farm() = default;
  void Changed();

  std::shared_ptr<farmclient::Client> client_;
  std::shared_ptr<farmclient::Client> admin_;  // the admin routes' signer; client_ without one
  std::string credential_dir_;
  std::unique_ptr<store::Libraries> libraries_;
  std::shared_ptr<linker::Linker> linker_;
  std::unique_ptr<projector::Projector> projector_;
  std::mutex mu_;
  std::map<std::string, std::string> roots_;  // farm library id to its output root (farm view)
  std::function<void()> links_changed_;
};

}  // namespace kavrin::startup

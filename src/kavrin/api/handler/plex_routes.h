// The Plex sign-in and import endpoints: an administrator signs the server in to one Plex account
// with a PIN, sees its servers and home users and imports chosen home users' watch state into the
// profiles mapped to them; any profile does the same with its own Plex account for itself.
#pragma once

#include <optional>

#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::plex {
class Client;
class Importer;
}  // namespace kavrin::plex

namespace kavrin::handler {

struct PlexDeps {
  // All required; they outlive the hub. The profiles keep the Plex tokens sealed.
  plex::Client* client = nullptr;
  plex::Importer* importer = nullptr;
  std::optional<store::Profiles> profiles;
  base::NowFunc now = base::Now;
};

ModuleFactory PlexRoutes(PlexDeps deps);

}  // namespace kavrin::handler

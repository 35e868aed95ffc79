// How the server feeds the registry: the key, the agent choice and the local-assets default come
// from the settings (and TMDB_API_KEY), read at every call; a key kept in "server.json" moves into
// the settings at start-up.
#pragma once

#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "kavrin/data/config/server.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::metadata {

// The own key is TMDB_API_KEY when it is not empty, else the settings' "metadata.tmdb_key"; the
// selected agent is "metadata.agent"; the local-assets default "metadata.local_assets". The
// service and the environment must outlive the sources.
RegistrySources SettingsSources(const settings::Service& svc, const base::Env& env);

// Moves a film-database key found in "server.json" of data_dir into the settings, once: when
// TMDB_API_KEY is not set and does not fix the key, the file's key fills an empty settings key.
// With a key present (environment or settings) and no agent ever chosen, "kavrin-own" becomes the
// selected agent. The settings are saved when anything changed; then the key is taken out of
// "server.json" (and out of server, which may be null when there is no file to read).
base::Status AdoptTMDBKey(const base::Context& ctx, settings::Service& svc,
                          const std::string& data_dir, config::Server* server, bool env_key_set);

}  // namespace kavrin::metadata

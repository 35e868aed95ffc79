// The server's three agents and the choice of agent for a library. Built once at start-up and
// never changed; the own key, the selected agent and the local-assets default are read from their
// sources at every call, so a settings change applies at the next lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/services/metadata/agents.h"
#include "kavrin/services/metadata/metadata.h"

namespace kavrin::metadata {

// The known agent ids, in registry order. They are stored values and spelled exactly so.
inline constexpr std::string_view kAgentIDs[] = {"kavrin", "kavrin-own", "local"};

// Whether id is one of the known agent ids.
bool Known(std::string_view id);

// The agent as users see it.
Info Describe(const Agent& agent);

struct RegistrySources {
  KeySource own_key;                      // the user's own film-database key
  std::function<std::string()> selected;  // the id of the server-wide agent
  std::function<bool()> local_assets;     // may be empty: local assets on
};

class Registry {
 public:
  Registry(RegistrySources sources, std::vector<std::unique_ptr<Agent>> agents);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One Info per agent, in registry order.
  std::vector<Info> List() const;
  // The agent with exactly this id, or null.
  Agent* Get(std::string_view id) const;
  // The server-wide agent; the first agent when no agent has the selected id. Availability is not
  // considered.
  Agent* Selected() const;
  // The agent for a library whose options name id (empty: the server-wide choice). A remote agent
  // that cannot be used gives way to the first available remote agent; when there is none, it is
  // returned anyway so the caller can show its reason. Never null.
  Agent* For(std::string_view id) const;
  Agent* Default() const { return For(""); }
  // The first agent that is available and remote, or null.
  Agent* Remote() const;
  bool OwnKeySet() const;
  // The server-wide default of the local-assets switch.
  bool LocalAssets() const;

 private:
  RegistrySources sources_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

// The registry of the three agents: "kavrin" (the shared key, which this build does not have),
// "kavrin-own" (the own key) and "local". tmdb_base_url empty: the film database's own address.
std::unique_ptr<Registry> NewRegistry(RegistrySources sources, std::string tmdb_base_url = "");

}  // namespace kavrin::metadata

/*
 * Builds the agents in a fixed order and picks one by id, by the server-wide choice or by
 * availability. For joins these lookups: the named agent, else the selected one, then a usable
 * remote agent if that pick is remote and unavailable. The Registry owns the agents and hands out
 * plain pointers, which are valid only while it lives.
 */
#include "kavrin/services/metadata/registry.h"

#include <algorithm>

#include "base/text.h"

namespace kavrin::metadata {

bool Known(std::string_view id) {
  return std::find(std::begin(kAgentIDs), std::end(kAgentIDs), id) != std::end(kAgentIDs);
}

Info Describe(const Agent& agent) {
  // Asked once, so that the flag and the reason come from the same answer.
  Availability a = agent.Available();
  return Info{.id = agent.ID(),
              .name = agent.Name(),
              .remote = agent.Remote(),
              .available = a.available,
              .reason = a.reason};
}

Registry::Registry(RegistrySources sources, std::vector<std::unique_ptr<Agent>> agents)
    : sources_(std::move(sources)), agents_(std::move(agents)) {}

std::vector<Info> Registry::List() const {
  std::vector<Info> out;
  for (const auto& a : agents_) out.push_back(Describe(*a));
  return out;
}

Agent* Registry::Get(std::string_view id) const {
  for (const auto& a : agents_) {
    if (a->ID() == id) return a.get();
  }
  return nullptr;
}

Agent* Registry::Selected() const {
  if (sources_.selected) {
    if (Agent* a = Get(sources_.selected())) return a;
  }
  // Needs at least one agent in the list; NewRegistry supplies three.
  return agents_.front().get();
}

Agent* Registry::For(std::string_view id) const {
  Agent* a = Get(id);
  if (!a) a = Selected();
  // A local agent is never swapped for another, whatever its availability.
  if (a->Remote() && !a->Available().available) {
    if (Agent* r = Remote()) return r;
  }
  return a;
}

Agent* Registry::Remote() const {
  for (const auto& a : agents_) {
    if (a->Remote() && a->Available().available) return a.get();
  }
  return nullptr;
}

// A key of nothing but white space counts as not set.
bool Registry::OwnKeySet() const {
  return sources_.own_key && !base::text::TrimSpace(sources_.own_key()).empty();
}

bool Registry::LocalAssets() const {
  return sources_.local_assets ? sources_.local_assets() : true;
}

std::unique_ptr<Registry> NewRegistry(RegistrySources sources, std::string tmdb_base_url) {
  // Copied, because sources is moved into the Registry below. The agent gets a callable in any
  // case, while the Registry keeps the original, perhaps empty, function that OwnKeySet tests for.
  KeySource own = sources.own_key;
  if (!own) own = [] { return std::string(); };
  std::vector<std::unique_ptr<Agent>> agents;
  // This build has no shared key: the agent stays unavailable until one ships.
  agents.push_back(NewTMDBAgent(
      "kavrin", "Kavrin Agent",
      "This build of Kavrin has no shared TMDB key yet. Use your own key or wait for an update.",
      [] { return std::string(); }, tmdb_base_url));
  agents.push_back(NewTMDBAgent("kavrin-own", "Kavrin Agent (Local)",
                                "Add your TMDB key under Settings › Metadata.", own,
                                tmdb_base_url));
  agents.push_back(NewLocalAgent());
  return std::make_unique<Registry>(std::move(sources), std::move(agents));
}

}  // namespace kavrin::metadata

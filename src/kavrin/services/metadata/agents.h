// The two kinds of agent: the film-database agent, which reads its key afresh at every call, and
// the local agent, which looks nothing up (its libraries are matched from the files beside the
// media).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kavrin/services/metadata/metadata.h"

namespace kavrin::metadata {

// Returns the current film-database key (possibly empty or padded with white space).
using KeySource = std::function<std::string()>;

// A film-database agent with this id, name, reason for being unavailable and key source.
// base_url empty: the film database's own address.
std::unique_ptr<Agent> NewTMDBAgent(std::string id, std::string name, std::string reason,
                                    KeySource key, std::string base_url = "");

// The agent "local".
std::unique_ptr<Agent> NewLocalAgent();

}  // namespace kavrin::metadata

// The environment handed to a restarted server and to child processes: only the variables this
// program and its tools are known to read, so that nothing else the parent happened to hold
// (least of all a password) travels on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrin::startup {

// Whether a variable of this name passes on.
bool AllowedVariable(std::string_view name);

// The "NAME=value" entries of env whose names pass on, in their order.
std::vector<std::string> AllowedEnviron(const std::vector<std::string>& env);

}  // namespace kavrin::startup

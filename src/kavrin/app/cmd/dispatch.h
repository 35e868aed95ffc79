// The entry point of the `kavrin` program: picks a role by the first argument.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrin::cmd {

extern const char kUsage[];

// The version text fixed when the program is built ("dev" for a development build).
const char* Version();

// A command that runs for a while and reports its own exit status (serve, worker, node…).
using StatusCommand = std::function<int(const std::vector<std::string>& args)>;
// A tool command that returns an error; the dispatcher prints it.
using ToolCommand = std::function<base::Status(const std::vector<std::string>& args)>;

struct Commands {
  std::map<std::string, StatusCommand, std::less<>> status;
  std::map<std::string, ToolCommand, std::less<>> tools;
};

// The program's commands as built so far.
Commands DefaultCommands();

// Runs the program with its argument list (the program name first) and returns the exit status.
int Main(const std::vector<std::string>& argv, const Commands& commands);

}  // namespace kavrin::cmd

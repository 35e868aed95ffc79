// The flags of the `serve` command, parsed the way the platform's flag parser does: "-name",
// "--name", "-name=value" or "-name value"; parsing stops at the first argument that is not a
// flag, or after "--".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavrin::cli {

struct ServeFlags {
  bool headless = false;
  int port = 0;
  std::string log_file;
  bool print_paths = false;
  std::vector<std::string> rest;  // what follows the flags
};

// The flag list: "Usage of serve:" and each flag with its help text.
std::string ServeUsage();

// A help flag: ParseServeFlags answers it with this error.
inline const base::Sentinel ErrHelp{"flag: help requested"};

// Parses args (without the command word). A malformed flag gives the parser's message, such as
// "flag provided but not defined: -x".
base::Result<ServeFlags> ParseServeFlags(const std::vector<std::string>& args);

}  // namespace kavrin::cli

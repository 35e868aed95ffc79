// The commands that let another computer work for this server: `join-key` (on the server: make
// a join key and print the command to paste), `join` (on the other computer: enrol it as a
// worker node and install the node service) and `node` (run the node's workers).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/app/service/service.h"

namespace kavrin::cli {

// What the commands use of the computer; tests replace parts of it.
struct NodeCommandHost {
  base::Env* env = nullptr;  // null: the process environment
  // Where the flag parser's messages go (null: standard error).
  std::function<void(std::string_view)> diagnostics;
  // This computer's hardware identity (null: the farm worker's identity with a single attempt).
  std::function<std::string(const base::Context&)> identity;
  // Installs a service (null: the service manager's, service::Install).
  service::Installer install;
  // Whether a program is on the search path (null: looks at PATH).
  std::function<bool(const std::string&)> on_path;
  base::NowFunc now;  // null: the system clock
  int euid = -1;      // the effective user id; below 0: the process's
};

// `kavrin join-key [--once] [--server URL]`: prints the command to run on the other computer.
base::Status JoinKey(std::string* out, const std::vector<std::string>& args,
                     const NodeCommandHost& host = {});

// `kavrin join --server URL --ca-hash HASH [--name NAME] [--no-service] [--user NAME]`, the key
// in --token or KAVRIN_JOIN_TOKEN. As root on Linux the node's service runs as the account named
// by --user or sudo (in that account's data folder unless DATA_DIR is set), never as root.
base::Status Join(const base::Context& ctx, std::string* out, const std::vector<std::string>& args,
                  const NodeCommandHost& host = {});

// `kavrin node`: runs the node until ctx ends; 0 then, 1 when it cannot run. Logs one JSON
// object per line on standard output.
int Node(const base::Context& ctx, const NodeCommandHost& host = {});

}  // namespace kavrin::cli

// `kavrin salverin`: the commands of a server whose farm coordinator runs elsewhere. `join`
// trades a join key made on the coordinator for the server's client certificate "kavrin" and
// stores it in the credential folder; `migrate-outputs` copies sheets the server already made
// into the coordinator's output stores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace kavrin::cli {

// Receives what a command prints on standard output.
using Output = std::function<void(std::string_view)>;

// The two-line usage of `kavrin salverin`.
extern const char kSalverinUsage[];

// Dispatches on the first argument ("join" or "migrate-outputs"); anything else fails with the
// usage text.
base::Status Salverin(const Output& out, const std::vector<std::string>& args);

// `salverin join --server URL --token KEY --ca-hash HASH`: joins the coordinator and saves the
// credential only when it is the client certificate "kavrin". The folder is
// SALVERIN_CREDENTIAL_DIR, else "salverin-client" of the data folder. Run as root, the saved
// folder is handed to the owner of the folder that holds it.
base::Status SalverinJoin(const base::Context& ctx, const Output& out,
                          const std::vector<std::string>& args,
                          const base::Env& env = base::ProcessEnv());

// What the sheet migration is given.
struct MigrateOptions {
  std::string kind;     // "trickplay" or "chapters"
  std::string library;  // only this library when not empty
  bool dry_run = false;
  int64_t limit = 0;  // 0: every file
  std::string api;    // the coordinator API's address
  std::string media_root;
  std::string preview_dir;     // where the server keeps its sheets
  std::string credential_dir;  // the server's client certificate
};

// Runs the migration and prints its report (also when it fails part way).
using MigrateFunc =
    std::function<base::Status(const base::Context&, const MigrateOptions&, const Output&)>;

// The migration this build has: opens the server's database and the farm client, takes the
// share map in force and prints the report (also when the run fails part way).
base::Status RunMigration(const base::Context& ctx, const MigrateOptions& o, const Output& out);

// `salverin migrate-outputs`: checks the coordinator's address and the media root, prints the
// heading and runs the migration (null: the one this build has).
base::Status MigrateOutputs(const Output& out, const std::vector<std::string>& args,
                            base::Env& env = base::ProcessEnv(), MigrateFunc migrate = nullptr);

// Gives the credential folder and everything in it to the user and group of the folder that
// holds it, without following links; only when running as root and that folder is not root's.
base::Status FixCredentialOwner(const std::string& dir);

}  // namespace kavrin::cli

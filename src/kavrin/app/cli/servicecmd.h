// `kavrin service`: installs the server as a service of the operating system (a systemd unit,
// system-wide under sudo or per-user, or a per-user launch agent on a Mac), removes, starts,
// stops and restarts it, and reports on it. `kavrin update apply` installs a staged release in a
// process of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/app/startup/updater.h"

namespace kavrin::cli {

using ServiceCommandHost = startup::ServiceHostOptions;

// `kavrin service install [--user NAME] [--env-file PATH] | uninstall | status | start | stop |
// restart`.
base::Status Service(std::string* out, const std::vector<std::string>& args,
                     const ServiceCommandHost& host = {});

// `kavrin update apply`.
base::Status Update(std::string* out, const std::vector<std::string>& args,
                    std::string_view version, const ServiceCommandHost& host = {});

}  // namespace kavrin::cli

// Whether this data folder was ever set up, whether its volume can hold a database, and the
// lines that tell the person who started the server where to reach it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace kavrin::startup {

// True when no database exists yet: DATABASE_URL names an unclaimed database (db::Unclaimed), or
// neither
// "kavrin.db" nor "database.json" is in DATA_DIR. A look-up that fails for another reason than
// "does not exist" is an error, never taken for a first run.
base::Result<bool> FirstRun(const base::Context& ctx, const base::Env& env = base::ProcessEnv());

// Why the data folder's volume is unsafe for a database, or "".
std::string DataDirProblem(const std::string& dir);

// The addresses ("http://host:port/") of a listener; with lan, one per LAN address when it
// listens on every interface.
std::vector<std::string> ServerURLs(const std::string& listen_addr, bool lan,
                                    const base::Env& env = base::ProcessEnv());

// The address the running server listens on ("host:port"), kept in "listen-address" of the data
// folder from its start, so commands run beside it (`kavrin join-key`) name the port it answers
// on; empty when no server recorded one.
base::Status SaveListenAddress(const std::string& data_dir, const std::string& addr);
std::string ListenAddress(const std::string& data_dir);

// This computer's LAN IPv4 addresses.
std::vector<std::string> LANAddresses();

// True where a browser can be shown: a graphical session (DISPLAY or WAYLAND_DISPLAY) on Linux,
// always on macOS.
bool HasDesktop(const base::Env& env);

// Asks the desktop to open address; returns at once. Without a desktop, or without its opener
// program, nothing is started and nothing is printed (ErrNoDesktop).
inline const base::Sentinel ErrNoDesktop{"no desktop to open a browser on"};
base::Status OpenBrowser(const std::string& address, const base::Env& env = base::ProcessEnv());

// Prints "Kavrin is running at ..." lines (and the service hint when headless).
void Announce(std::string* out, const std::string& listen_addr, bool headless, bool first_run,
              const base::Env& env = base::ProcessEnv());

// Prints the set-up banner with its links; gives the address list.
std::vector<std::string> AnnounceSetup(std::string* out, const std::string& listen_addr,
                                       bool headless, const std::string& data_dir,
                                       const std::string& token,
                                       const base::Env& env = base::ProcessEnv());

// The `setup-link` command.
base::Status SetupLink(std::string* out, base::Env& env = base::ProcessEnv());

// The `healthcheck` command: GET http://localhost<ADDR or addr>/healthz with a time limit;
// 0 for a status below 300, else 1.
int Healthcheck(const std::string& addr, const base::Env& env = base::ProcessEnv(),
                base::Duration limit = std::chrono::seconds(5));

}  // namespace kavrin::startup

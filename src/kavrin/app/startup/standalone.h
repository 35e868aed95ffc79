// Defaults for a server started without any configuration: by hand, by the menu-bar application
// or by a service manager. Before anything else reads the environment, `serve` fills in the data
// folder, the cache folders and the worker token, and may send all output to a log file. The
// configuration reader and the local worker children then find these values in the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace kavrin::startup {

// The port the health check falls back to.
inline constexpr std::string_view kStandaloneHealthAddr = ":34200";
// A log file larger than this is moved aside to "<name>.1" at start.
inline constexpr int64_t kLogRotateBytes = 10 * 1024 * 1024;

// Resolves DATA_DIR and exports it, creates that folder (mode 0700), and exports the image,
// subtitle and preview cache folders and WORKER_TOKEN when they are unset or empty.
base::Status StandaloneDefaults(base::Env& env = base::ProcessEnv());

// The data folder: DATA_DIR when set and not empty, taken as it stands; otherwise the per-user
// default, after adopting a folder of the earlier product name. The path is there even when
// the adoption failed.
struct DataDirResult {
  std::string path;
  base::Status status;
};
DataDirResult DataDir(const base::Env& env = base::ProcessEnv());

// The per-user data folder on the named system ("darwin", "linux", ...) for a home folder.
std::string UserDataDir(std::string_view os, std::string_view home);

// UserDataDir for this computer's user (HOME, else the account's home folder).
base::Result<std::string> DefaultDataDir(const base::Env& env = base::ProcessEnv());

// The folder the same data lived in under the earlier product name: the last element of path
// with "Kavrin" replaced by "Morlane" and "kavrin" by "morlane".
std::string PreviousDataDir(std::string_view path);

// Moves the earlier folder into place when the default folder does not exist yet.
base::Status AdoptPreviousDataDir(const std::string& default_dir);

// The worker token kept in "worker-token" of the data folder, made (64 lower-case hex digits)
// and stored with mode 0600 when the file is missing or blank.
base::Result<std::string> WorkerToken(const std::string& data_dir);

// Sets name to value only when it is unset or empty.
void SetDefault(base::Env& env, std::string_view name, std::string_view value);

// Finds the port of the server settings kept in a data folder. The configuration package
// provides it; until it is passed in, the health check uses the default port.
using ServerPortResolver = std::function<base::Result<int>(const std::string& data_dir)>;

// The address the health check probes: ADDR when set and not empty; else ":" and the port of the
// data folder's server settings; ":34200" when either cannot be found. Never fails.
std::string StandaloneHealthAddr(const base::Env& env = base::ProcessEnv(),
                                 const ServerPortResolver& resolve_port = nullptr);

// Sends the standard output and standard error of this process, and of every child it starts
// afterwards, to the log file at path (inside DATA_DIR when relative). A file larger than
// kLogRotateBytes is first renamed to "<path>.1". On failure the two streams are untouched.
base::Status RedirectOutput(std::string_view path, const base::Env& env = base::ProcessEnv());

}  // namespace kavrin::startup

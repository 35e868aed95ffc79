// Services of the program's own executable: one long-running command made a service of the
// operating system's service manager (a systemd unit on Linux, a launchd property list on
// macOS), controlled there through `systemctl` and `launchctl`. On Linux a pair of update units
// starts the update command when the update folder receives an install request.
//
// The package keeps no state: the service file on disk is the record of an installation.
// Everything that runs a program goes through the host's Run and Output, so tests put a
// stand-in `systemctl` or `launchctl` on PATH or replace the functions.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavrin::service {

// Uninstall and Control of a service whose file does not exist.
inline const base::Sentinel ErrNotInstalled{"not installed"};

// Runs a program with arguments; the error names the program, its arguments, the process error
// and its output.
using RunFunc =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;
// Runs a program with arguments and gives its combined output; an error when it failed.
using OutputFunc = std::function<base::Result<std::string>(const std::string& program,
                                                           const std::vector<std::string>& args)>;

// One service of the own executable.
struct Spec {
  std::string name;                      // systemd unit name without ".service"
  std::string label;                     // launchd label, the property list's file name
  std::string description;               // one line describing it
  std::vector<std::string> args;         // the arguments after the executable
  std::string log_file;                  // launchd's output file; empty: /dev/null
  std::vector<std::string> update_args;  // the update command's arguments; none: no update units
  // A system-wide installation must name an account other than root for it (Linux).
  bool never_as_root = false;
};

// The computer a service is installed on.
struct Host {
  std::string os;        // "linux" (systemd), "darwin" (launchd); others have no manager
  bool root = false;     // a system-wide installation instead of a per-user one
  std::string user;      // the account a system-wide systemd service runs as; empty or "root": none
  std::string home;      // the base of per-user paths
  unsigned uid = 0;      // names the per-user launchd domain
  std::string exe;       // the program's absolute path, symbolic links resolved
  std::string data_dir;  // handed to the service as DATA_DIR
  std::string env_file;  // a systemd environment file; empty for none
  RunFunc run;           // null: RunCommand
  OutputFunc output;     // null: OutputCommand
  // Where system-wide files go ("/etc/systemd/system", "/Library/LaunchDaemons"); tests point
  // it into a temporary folder. Empty: the system's own folders.
  std::string system_root;
};

// What an installation did.
struct Installed {
  std::string path;   // the file written
  std::string check;  // a command a person can run to check on the service
  std::string note;   // a sentence for the person; may be empty
};

// Installs a service; the node's join command takes one so tests can replace it.
using Installer = std::function<base::Result<Installed>(const Host& host, const Spec& spec)>;

// Writes and starts the service; reinstalling replaces the files and reloads it in place.
base::Result<Installed> Install(const Host& host, const Spec& spec);
// Stops and removes the service (ErrNotInstalled when its file does not exist).
base::Status Uninstall(const Host& host, const Spec& spec);
// "start", "stop" or "restart" (ErrNotInstalled when its file does not exist).
base::Status Control(const Host& host, const Spec& spec, std::string_view action);
// Whether the service runs; any failure counts as not running.
bool Running(const Host& host, const Spec& spec);
// Whether launchd reports the service at "domain/label" running.
bool LaunchdRunning(const Host& host, const std::string& address);
// The service file's path; empty on systems without a service manager.
std::string Path(const Host& host, const Spec& spec);
// Whether the service file exists.
bool IsInstalled(const Host& host, const Spec& spec);
// The update path and service units on Linux with update arguments; else none.
std::vector<std::string> UpdateUnits(const Host& host, const Spec& spec);
// True when the update units are named and both exist.
bool CanUpdate(const Host& host, const Spec& spec);
// The host whose service file exists: this one, or on Linux, for a per-user host whose own unit
// is missing, the system-wide one when its unit exists (a system service runs the server as an
// account of its own, which then finds the service and its update units there).
Host InstalledHost(const Host& host, const Spec& spec);
// Whether only the superuser can change what the path names: the file and every folder above it
// belong to root and no group or other account may change them (a folder others may write counts
// only with its sticky bit set, when no one else can remove or rename root's entries in it).
bool OnlyRootCanChange(const std::string& path);

// The user, environment file and data folder an installed unit names (each empty when absent or
// when the file cannot be read).
struct Existing {
  std::string user;
  std::string env_file;
  std::string data_dir;
};
Existing ExistingSystemd(const std::string& path);

// The variables a systemd environment file sets, as the service manager reads it: "NAME=value"
// lines, blank lines and lines beginning "#" or ";" skipped, the value trimmed and unquoted from
// single or double quotes (a double-quoted one with its backslash escapes), a line ending in a
// backslash continued on the next. A later line wins. Errors name the file.
base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvironmentFile(
    const std::string& path);

// The state "launchctl print" reports, or empty.
std::string LaunchdState(std::string_view output);

// The files themselves.
std::string RenderSystemd(const Host& host, const Spec& spec);
// The update path unit and the update service unit.
std::pair<std::string, std::string> RenderUpdateUnits(const Host& host, const Spec& spec);
std::string RenderLaunchd(const Host& host, const Spec& spec);

// Unit-file quoting: bare when non-empty and free of blanks, tabs, quotes and backslashes, else
// in double quotes with backslashes and double quotes escaped. Unquote reverses it.
std::string Quote(std::string_view v);
std::string Unquote(std::string_view v);

// How long a call of the service manager (systemctl, launchctl) may take: a restart waits for
// the service to stop and start again. A call that outlasts it is killed.
inline constexpr base::Duration kManagerDeadline = std::chrono::minutes(5);

// Runs the program with its standard output and error collected together; a failure reads
// "<program> <args>: <error>: <output>", one that outlasts the deadline "<program> <args>: no
// answer within <deadline>".
base::Status RunCommand(const std::string& program, const std::vector<std::string>& args,
                        base::Duration deadline = kManagerDeadline);
base::Result<std::string> OutputCommand(const std::string& program,
                                        const std::vector<std::string>& args,
                                        base::Duration deadline = kManagerDeadline);

}  // namespace kavrin::service

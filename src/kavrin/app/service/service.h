// Installable services of the program's own executable: the record a command fills in, and the
// description of the computer that an installer writes a launchd property list or a systemd unit
// for. The installer itself is handed to the commands that install (Installer); this program has
// none built in yet.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrin::service {

// One service of the own executable.
struct Spec {
  std::string name;                      // the service's name
  std::string label;                     // its launchd label
  std::string description;               // one line describing it
  std::vector<std::string> args;         // the arguments the executable is started with
  std::string log_file;                  // receives the service's standard output and error
  std::vector<std::string> update_args;  // the arguments of its update job; none for some
};

// Runs one command (argument vector, no shell) and gives its combined output.
using Runner = std::function<base::Result<std::string>(const std::vector<std::string>& argv)>;

// The computer a service is installed on.
struct Host {
  std::string os;  // "linux", "darwin"
  bool root = false;
  std::string home;
  unsigned uid = 0;
  std::string executable;
  std::string data_dir;
  Runner run;
};

// What an installation did.
struct Installed {
  std::string path;   // where the service definition was written
  std::string check;  // the command that shows the service's log or status
  std::string note;   // a remark for the person, such as when it runs; may be empty
};

using Installer = std::function<base::Result<Installed>(const Host& host, const Spec& spec)>;

}  // namespace kavrin::service

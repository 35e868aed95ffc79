// The server's service description and host, and how this copy installs its own updates: the
// installer the update checker hands staged releases to, the trust the release checks start
// from, and the running server's version as its health check reports it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "kavrin/app/service/service.h"
#include "kavrin/services/update/update.h"

namespace kavrin::startup {

// The release key and the address rule: the built-in key and https only.
struct ReleaseTrust {
  update::PublicKey key;
  bool allow_loopback_http = false;
};
// The trust of this program: the built-in one, unless a test build of the program gave its own
// before it started (UseTestTrust).
ReleaseTrust BuildTrust();
// For test builds of the program only, called from their main before anything else runs: the
// release key their tests sign with, and plain http to loopback.
void UseTestTrust(ReleaseTrust trust);
// For test builds of the program only, like UseTestTrust: the folder that stands for the
// system-wide service folders wherever the program looks for them.
void UseTestSystemRoot(std::string folder);

// What the service host takes from the computer; tests replace parts of it.
struct ServiceHostOptions {
  base::Env* env = nullptr;  // null: the process environment
  std::string os;            // empty: this build's system
  int euid = -1;             // -1: the process's
  int uid = -1;
  std::string exe;  // empty: the program's own path
  // Replaces the system-wide service folders (tests, which run as root but must not touch the
  // computer's services).
  std::string system_root;
  // Replaces the program's release trust (tests).
  std::optional<ReleaseTrust> trust;
};

// "linux" or "darwin": the system this build is for.
std::string BuildOS();
// The program's own path with symbolic links resolved.
base::Result<std::string> OwnPath();

struct Account {
  std::string name, home;
  uid_t uid = 0;
  gid_t gid = 0;
};
base::Result<Account> LookUp(const std::string& name);

// The server's service: "kavrin", its launchd label, "serve --headless", the update units'
// "update apply" on Linux and the log file on macOS.
service::Spec ServerSpec(const std::string& os, const std::string& data_dir,
                         const base::Env& env = base::ProcessEnv());

// The service host of this computer: system, root, user ids, the program's path, the home and
// data folders (with sudo's account when SUDO_USER names one and DATA_DIR is not set).
base::Result<service::Host> ServiceHost(const ServiceHostOptions& host = {});

// The version the server at the health address (":<port>") reports in X-Kavrin-Version.
base::Result<std::string> RunningVersion(const base::Context& ctx, const std::string& addr);

// The application bundle the program lies in ("…/X.app/Contents/MacOS/kavrin"), or empty.
std::string AppBundle(const std::string& path);

// The outside programs the menu-bar application's swap runs: mounting the disk image, copying
// the bundle, checking its signature, opening it again.
inline constexpr std::string_view kAppTools[] = {"hdiutil", "ditto", "codesign", "open"};

// Quits the menu-bar application, stops the server it started (waiting up to 20 s for it to
// end) and opens the bundle again; only a failure to open it counts.
base::Status RestartApp(const base::Context& ctx, const std::string& bundle, unsigned uid,
                        const update::CommandFunc& command = update::RunCommand);

// The server's installer of staged releases for its install kind; restart is the server's own.
// exe is the installed program (empty: this program's own path).
std::shared_ptr<update::Installer> NewUpdateInstaller(const updates::Install& install,
                                                      const std::string& data_dir,
                                                      std::string_view version,
                                                      std::function<void()> restart,
                                                      const std::string& exe = "");

}  // namespace kavrin::startup

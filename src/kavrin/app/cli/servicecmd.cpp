/*
 * Carries out `kavrin service` and `kavrin update apply` on top of the service and update
 * libraries. Service checks the words, gets a host description from ServiceHost, lets the install
 * options change it and only then derives the spec; installing, removing, controlling and
 * reporting all work from that pair of host and spec. Update builds the same pair for the service
 * already installed and hands it to an update::Applier as its restart step. Text for the user is
 * appended to *out, while failures come back as a base::Status.
 */
#include "kavrin/app/cli/servicecmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/app/startup/updater.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"
#include "kavrin/services/update/version.h"

namespace kavrin::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: kavrin service install [--user NAME] [--env-file PATH] | uninstall | status | start | "
    "stop | restart";
constexpr std::string_view kAppAgent = "net.orchidvale.kavrin.server";

base::Env& ServiceEnvOf(const startup::ServiceHostOptions& h) {
  return h.env ? *h.env : base::ProcessEnv();
}
struct InstallOptions {
  std::string user, env_file;
  bool any() const { return !user.empty() || !env_file.empty(); }
};

// Reads "--user NAME" or "--user=NAME", and the same for --env-file. Only the first "=" splits, so
// "--env-file=/a=b" gives the path "/a=b". A repeated option keeps its last value. An empty value
// gets the usage text, which lets the rest of the code read an empty string as "not given".
base::Result<InstallOptions> ParseInstallOptions(const std::vector<std::string>& words) {
  InstallOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i], value;
    bool joined = false;
    if (size_t eq = w.find('='); eq != std::string::npos) {
      value = w.substr(eq + 1);
      w = w.substr(0, eq);
      joined = true;
    }
    if (w != "--user" && w != "--env-file") return base::Error(std::string(kUsage));
    if (!joined) {
      if (i + 1 >= words.size()) return base::Error(std::string(kUsage));
      value = words[++i];
    }
    if (value.empty()) return base::Error(std::string(kUsage));
    (w == "--user" ? o.user : o.env_file) = value;
  }
  return o;
}

// Writes the chosen user and environment file into h. The environment file is checked first, so a
// wrong path returns before any folder is created or changes owner.
base::Status ApplyInstallOptions(const InstallOptions& o, service::Host& h, const base::Env& env) {
  if (!o.any()) return base::Ok();
  if (h.os != "linux") {
    return base::Error("--user and --env-file only apply to a systemd service on Linux");
  }
  if (!h.root) {
    return base::Error(
        "choosing the user or an environment file needs sudo: `sudo kavrin service install …`");
  }
  if (!o.env_file.empty()) {
    std::string p = o.env_file;
    // The service manager doesn't share the caller's working folder, so a relative path is made
    // absolute here: "kavrin.env" given in /srv becomes "/srv/kavrin.env".
    if (!base::path::IsAbs(p)) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr)
        return base::Errorf("getcwd: {}", std::strerror(errno));
      p = base::path::Join({cwd, p});
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      return base::Errorf("environment file: stat {}: {}", p, std::strerror(errno));
    }
    h.env_file = p;
  }
  if (!o.user.empty()) {
    auto acct = startup::LookUp(o.user);
    if (!acct) return std::unexpected(acct.error());
    h.user = acct->name;
    // A DATA_DIR in the environment wins; otherwise the data folder moves to the chosen account's
    // home. The service runs as that account and has to write there, hence the change of owner,
    // which covers the folder itself and not its contents.
    if (env.Get("DATA_DIR").empty()) h.data_dir = startup::UserDataDir(h.os, acct->home);
    if (auto st = base::fs::MkdirAll(h.data_dir, 0750); !st) return st;
    if (::chown(h.data_dir.c_str(), acct->uid, acct->gid) != 0) {
      return base::Errorf("chown {}: {}", h.data_dir, std::strerror(errno));
    }
  }
  return base::Ok();
}

// Copies the settings of an existing systemd unit into h, so that a plain `install` over it
// doesn't reset them. The user is taken over only as root, the one case where a unit can name
// another account, and the unit's data folder gives way to a DATA_DIR in the caller's environment.
void KeepInstalled(service::Host& h, const service::Spec& spec, const base::Env& env) {
  if (h.os != "linux" || !service::IsInstalled(h, spec)) return;
  service::Existing e = service::ExistingSystemd(service::Path(h, spec));
  if (h.root && !e.user.empty()) h.user = e.user;
  if (!e.env_file.empty()) h.env_file = e.env_file;
  if (!e.data_dir.empty() && env.Get("DATA_DIR").empty()) h.data_dir = e.data_dir;
}

std::string StatusText(const service::Host& h, const service::Spec& spec) {
  if (!service::IsInstalled(h, spec)) {
    return "Kavrin isn't installed as a service. `sudo kavrin service install` starts it at "
           "boot.\n";
  }
  std::string logs;
  if (!spec.log_file.empty()) {
    logs = "tail -f " + spec.log_file;
  } else if (h.os == "linux") {
    logs = (h.root ? "journalctl -u " : "journalctl --user -u ") + spec.name + " -f";
  }
  return fmt::format("Kavrin service: {} ({})\nLogs: {}\n",
                     service::Running(h, spec) ? "running" : "stopped", service::Path(h, spec),
                     logs);
}

base::Status InstallService(std::string* out, const service::Host& h, const service::Spec& spec,
                            const base::Env& env) {
  // launchctl print succeeds when the agent is loaded in this user's login session, so success
  // means the app already looks after the server and a second launcher would compete with it.
  if (h.os == "darwin") {
    auto agent = service::OutputCommand(
        "launchctl", {"print", "gui/" + std::to_string(h.uid) + "/" + std::string(kAppAgent)});
    if (agent) {
      return base::Error(
          "the Kavrin menu bar app already keeps Kavrin running; use its Start at login item "
          "instead");
    }
  }
  // A running installed service holds the port itself, so probing it then would refuse every
  // reinstall.
  if (!(service::IsInstalled(h, spec) && service::Running(h, spec))) {
    // The port the service will listen on: its environment file (which the service manager
    // applies over the unit's own settings) decides where it sets the address or the folder.
    base::MapEnv service_env;
    for (const std::string& kv : env.Environ()) {
      if (size_t eq = kv.find('='); eq != std::string::npos) {
        service_env.Set(kv.substr(0, eq), kv.substr(eq + 1));
      }
    }
    std::string data_dir = h.data_dir;
    if (!h.env_file.empty()) {
      auto vars = service::ReadEnvironmentFile(h.env_file);
      if (!vars) return std::unexpected(vars.error());
      for (const auto& [k, v] : *vars) {
        service_env.Set(k, v);
        // An empty DATA_DIR in the file still goes into service_env but doesn't replace the
        // folder.
        if (k == "DATA_DIR" && !v.empty()) data_dir = v;
      }
    }
    auto server = config::ResolveServer(data_dir, 0, service_env);
    if (!server) return std::unexpected(server.error());
    // Opening the port is the test. The listener is closed again before Install, because the
    // service started there has to bind the same port.
    auto l = base::net::Listen(":" + std::to_string(server->port));
    if (!l) {
      return base::Errorf(
          "something is already using port {}; if it's `kavrin serve` in a terminal, stop it "
          "(Ctrl-C) and run this again",
          server->port);
    }
    (*l)->Close();
  }
  if (!spec.log_file.empty()) {
    if (auto st = base::fs::MkdirAll(base::path::Dir(spec.log_file), 0700); !st) return st;
  }
  auto installed = service::Install(h, spec);
  if (!installed) return std::unexpected(installed.error());
  *out += fmt::format("✓ Kavrin runs as a service{} and starts by itself ({})\n",
                      h.user.empty() ? "" : " as " + h.user, installed->path);
  *out += "  Library and settings: " + h.data_dir + "\n";
  if (!installed->note.empty()) *out += "  " + installed->note + "\n";
  *out += "Check on it with: " + installed->check + "\n";
  return base::Ok();
}
}  // namespace

using startup::AppBundle;
using startup::BuildOS;
using startup::LookUp;
using startup::OwnPath;
using startup::ReleaseTrust;
using startup::RestartApp;
using startup::RunningVersion;
using startup::ServerSpec;
using startup::ServiceHost;

base::Status Service(std::string* out, const std::vector<std::string>& args,
                     const ServiceCommandHost& hh) {
  static const std::vector<std::string> kWords = {"install", "uninstall", "status",
                                                  "start",   "stop",      "restart"};
  // Only install takes further words, so `status now` is a usage error; for the other commands the
  // option parser below gets an empty list.
  if (args.empty() || std::find(kWords.begin(), kWords.end(), args[0]) == kWords.end() ||
      (args[0] != "install" && args.size() > 1)) {
    return base::Error(std::string(kUsage));
  }
  const std::string& word = args[0];
  auto opts = ParseInstallOptions(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!opts) return std::unexpected(opts.error());
  base::Env& env = ServiceEnvOf(hh);
  auto host = ServiceHost(hh);
  if (!host) return std::unexpected(host.error());
  service::Host h = *host;
  if (auto st = ApplyInstallOptions(*opts, h, env); !st) return st;
  // The spec is built from h.data_dir, which --user may just have changed, so this has to follow
  // ApplyInstallOptions.
  service::Spec spec = ServerSpec(h.os, h.data_dir, env);
  // Without root the lookup covers the per-user unit. If that is absent, a copy with root set
  // looks for the system-wide one: status may report on it, and every other word, install
  // included, is sent to sudo, so no per-user service is set up beside it.
  if (h.os == "linux" && !h.root && !service::IsInstalled(h, spec)) {
    service::Host system = h;
    system.root = true;
    if (service::IsInstalled(system, spec)) {
      if (word != "status") {
        return base::Errorf("Kavrin runs as a system service; run `sudo kavrin service {}`", word);
      }
      h = system;
    }
  }
  // Giving either option turns this off as a whole: `install --user NAME` takes nothing over from
  // the old unit.
  if (word == "install" && !opts->any()) KeepInstalled(h, spec, env);
  if (word == "install") return InstallService(out, h, spec, env);
  if (word == "uninstall") {
    auto st = service::Uninstall(h, spec);
    // Removing what isn't there counts as success, whereas start, stop and restart below turn the
    // same error into a failure.
    if (!st && base::Is(st.error(), service::ErrNotInstalled)) {
      *out += "Kavrin isn't installed as a service.\n";
      return base::Ok();
    }
    if (!st) return st;
    *out += "✓ Kavrin no longer starts by itself. Your library and settings are still in " +
            h.data_dir + "\n";
    return base::Ok();
  }
  if (word == "status") {
    *out += StatusText(h, spec);
    return base::Ok();
  }
  // Only start, stop and restart get this far. StatusText afterwards asks the service manager
  // anew, so the output shows the state the command left behind.
  auto st = service::Control(h, spec, word);
  if (!st && base::Is(st.error(), service::ErrNotInstalled)) {
    return base::Error(
        "Kavrin isn't installed as a service; run `sudo kavrin service install` first");
  }
  if (!st) return st;
  *out += StatusText(h, spec);
  return base::Ok();
}

base::Status Update(std::string* out, const std::vector<std::string>& args,
                    std::string_view version, const ServiceCommandHost& hh) {
  if (args.size() != 1 || args[0] != "apply") return base::Error("usage: kavrin update apply");
  base::Env& env = ServiceEnvOf(hh);
  std::string data_dir = env.Get("DATA_DIR");
  if (data_dir.empty()) return base::Error("DATA_DIR isn't set");
  std::string exe = hh.exe;
  if (exe.empty()) {
    auto own = OwnPath();
    if (!own) return std::unexpected(own.error());
    exe = *own;
  }
  ServiceCommandHost with = hh;
  with.exe = exe;
  auto host = ServiceHost(with);
  service::Host h;
  if (host) {
    h = *host;
  } else {
    // A refusal by ServiceHost doesn't stop an update: the host is put together from the options
    // instead, where a negative euid or uid means asking the system.
    h.os = hh.os.empty() ? BuildOS() : hh.os;
    h.exe = exe;
    h.home = env.Get("HOME");
    h.system_root = hh.system_root;
    h.root = (hh.euid >= 0 ? hh.euid : static_cast<int>(::geteuid())) == 0;
    h.uid = static_cast<unsigned>(hh.uid >= 0 ? hh.uid : static_cast<int>(::getuid()));
  }
  h.data_dir = data_dir;
  service::Spec spec = ServerSpec(h.os, data_dir, env);
  // The service is the one whose unit exists: per-user first, else the system-wide one.
  h = service::InstalledHost(h, spec);
  // The server's port: ADDR, else the server's own settings of the data folder.
  std::string addr =
      startup::StandaloneHealthAddr(env, [&env](const std::string& dir) -> base::Result<int> {
        auto server = config::ResolveServer(dir, 0, env);
        if (!server) return std::unexpected(server.error());
        return static_cast<int>(server->port);
      });
  ReleaseTrust trust = hh.trust ? *hh.trust : startup::BuildTrust();
  // The lambdas hold their own copies of h, spec and addr, so all three have to be final before
  // this point.
  update::Applier a{
      .dir = base::path::Join({data_dir, "update"}),
      .current = std::string(update::WithoutV(version)),
      .target = exe,
      .key = trust.key,
      .restart = [h, spec] { return service::Control(h, spec, "restart"); },
      .running = [addr](const base::Context& ctx) { return RunningVersion(ctx, addr); },
      .log =
          [](std::string_view msg, std::vector<std::pair<std::string, std::string>> kv) {
            std::string details;
            for (auto& [k, v] : kv) details += (details.empty() ? "" : " ") + k + "=" + v;
            base::log::Info(msg, {{"details", details}});
          },
  };
  // Under the app, restarting means relaunching the bundle, so this replaces the service manager
  // step set above. An executable outside a bundle is refused here, before Apply runs.
  if (env.Get("KAVRIN_SERVICE") == "app") {
    a.app = AppBundle(exe);
    if (a.app.empty()) return base::Error("this kavrin isn't inside Kavrin Server.app");
    a.command = update::RunCommand;
    a.restart = [bundle = a.app, uid = h.uid] {
      return RestartApp(base::Context::Background(), bundle, uid);
    };
  }
  // An empty result means nothing was staged, which is a success. Otherwise the message is written
  // before ok is looked at, so a failed update both explains itself in *out and returns an error.
  auto r = a.Apply(base::Context::Background());
  if (!r) {
    *out += "No update is waiting to install.\n";
    return base::Ok();
  }
  *out += r->message + "\n";
  if (!r->ok) return base::Error("the update didn't install");
  return base::Ok();
}

}  // namespace kavrin::cli

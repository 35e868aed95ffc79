/*
 * Installs, removes, controls and inspects the program as a systemd unit on Linux or a launchd job
 * on macOS, either system-wide or for one user. A Host says where and as whom, a Spec says what;
 * from these two, Path picks the file, the Render functions build its text, and Install writes it
 * and drives systemctl or launchctl. Commands go through DoRun and DoOutput, which prefer the
 * Host's own hooks over starting a process. No state is kept between calls: whether a service is
 * installed is judged by its file on disk. On Linux a second pair of units can install downloaded
 * updates.
 */
#include "kavrin/app/service/service.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/context.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

namespace kavrin::service {
namespace {

// Given to the job in its plist, because launchd's own default PATH has neither /opt/homebrew/bin
// nor /usr/local/bin.
constexpr std::string_view kLaunchdPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// Each word is quoted by itself, so a path with a space stays one argument: /opt/my app/k with the
// argument serve becomes "/opt/my app/k" serve.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string out = Quote(exe);
  for (const std::string& a : args) out += " " + Quote(a);
  return out;
}

// Works character by character, so the & of an inserted entity is not escaped again. Quotes stay
// as they are, which is enough for element text but not for attribute values.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A set system_root takes the place of the whole default folder; it is not a prefix to it. Path
// asks for it only for system-wide services.
std::string SystemDir(const Host& h, std::string_view dflt) {
  if (h.system_root.empty()) return std::string(dflt);
  return h.system_root;
}

// The launchd domain the job is loaded into, such as gui/501 for user 501. Address adds the label
// to name the job itself.
std::string Domain(const Host& h) { return h.root ? "system" : "gui/" + std::to_string(h.uid); }
std::string Address(const Host& h, const Spec& s) { return Domain(h) + "/" + s.label; }

// A per-user systemd manager has no multi-user.target, so its units hang on default.target.
std::string WantedBy(const Host& h) { return h.root ? "multi-user.target" : "default.target"; }

// "<program> <args>" as a failure names the call.
std::string CallText(const std::string& program, const std::vector<std::string>& args) {
  return program + (args.empty() ? "" : " " + Join(args, " "));
}

base::Error NoAnswer(const std::string& program, const std::vector<std::string>& args,
                     base::Duration deadline) {
  return base::Errorf("{}: no answer within {}", CallText(program, args),
                      base::FormatDuration(deadline));
}

// A hook set in the Host replaces the real command; an empty one falls back to RunCommand with its
// default deadline.
base::Status DoRun(const Host& h, const std::string& program,
                   const std::vector<std::string>& args) {
  return h.run ? h.run(program, args) : RunCommand(program, args);
}
base::Result<std::string> DoOutput(const Host& h, const std::string& program,
                                   const std::vector<std::string>& args) {
  return h.output ? h.output(program, args) : OutputCommand(program, args);
}

// systemctl with "--user" first for a per-user service.
std::vector<std::string> Systemctl(const Host& h, std::vector<std::string> args) {
  // args is a copy, so the insertion doesn't reach the caller's list.
  if (!h.root) args.insert(args.begin(), "--user");
  return args;
}

base::Status WriteFile(const std::string& path, std::string_view data) {
  // The folder may not exist yet, for instance ~/.config/systemd/user before a user's first unit.
  if (auto st = base::fs::MkdirAll(base::path::Dir(path), 0755); !st) return st;
  return base::fs::WriteAtomic(path, data, 0644);
}

// The part of a system-wide update unit that runs as root: only for a program file that the
// service's account cannot change, so nothing that account writes decides what root runs.
bool UpdateRunsAsRoot(const Host& h) {
  // With no account named, or root named, there is no lesser account to guard against. Otherwise
  // the program's whole path decides; a per-user service gives false at once.
  return h.root && (h.user.empty() || h.user == "root" || OnlyRootCanChange(h.exe));
}

// The update unit's sandbox: no new privileges; system-wide, also a read-only system and home, a
// private temporary folder and the given folders alone writable.
std::string Sandbox(const Host& h, const std::vector<std::string>& writable) {
  std::string out = "NoNewPrivileges=yes\n";
  // A per-user service manager cannot set up the mount namespaces of the rest everywhere.
  if (!h.root) return out;
  out += "ProtectSystem=strict\nProtectHome=read-only\nPrivateTmp=yes\n";
  out += "ReadWritePaths=";
  // The list is separated by spaces, so each folder is quoted alone: /opt/k and /srv/my data give
  // /opt/k "/srv/my data".
  for (size_t i = 0; i < writable.size(); ++i) out += (i ? " " : "") + Quote(writable[i]);
  return out + "\n";
}

// The server's own sandbox: no new privileges; system-wide, also a read-only system (/usr, /boot,
// /etc) and a private temporary folder. The rest stays as writable as the account makes it: the
// server writes into the household's media folders wherever they are (a farm's replacement in
// place, recordings, the trash), and they may be added after the service is installed.
std::string ServerSandbox(const Host& h) {
  std::string out = "NoNewPrivileges=yes\n";
  if (!h.root) return out;
  return out + "ProtectSystem=full\nPrivateTmp=yes\n";
}

// An empty path counts as absent, which makes IsInstalled false on a system where Path has no
// answer. The error_code overload turns a failed lookup into false where the other would throw.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

base::Status Remove(const std::string& path) {
  std::error_code ec;
  // remove returns false without an error when the file isn't there, so removing a missing file
  // succeeds. The rollback in Install relies on this for files it never got to write.
  if (!std::filesystem::remove(path, ec) && ec) {
    return base::Errorf("remove {}: {}", path, ec.message());
  }
  return base::Ok();
}

// Makes the folder with its parents (mode 0750) and, when it is new, hands it to the account.
base::Status OwnedFolder(const std::string& dir, const std::string& user) {
  // A folder that already exists keeps its owner and mode. For a new one only the last folder is
  // handed over; parents made on the way stay with the creator.
  if (FileExists(dir)) return base::Ok();
  if (auto st = base::fs::MkdirAll(dir, 0750); !st) return st;
  if (user.empty() || user == "root") return base::Ok();
  struct passwd pw {
  }, *res = nullptr;
  std::vector<char> buf(16384);
  // An unknown name can come back as 0 with a null result, so both are tested.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return base::Errorf("user: unknown user {}", user);
  }
  if (::chown(dir.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
    return base::Errorf("chown {}: {}", dir, std::strerror(errno));
  }
  return base::Ok();
}

// A service manager that cannot be reached, said in a sentence; other failures as they are.
base::Error ManagerFailure(const Host& h, const base::Error& e) {
  // The match is on systemctl's own words, which get here only because RunCommand puts the
  // command's output into its error message.
  const std::string& m = e.Message();
  bool no_bus = m.find("Failed to connect to bus") != std::string::npos ||
                m.find("No medium found") != std::string::npos ||
                m.find("System has not been booted with systemd") != std::string::npos;
  if (!no_bus) return e;
  if (h.root) {
    return base::Error(
        "this computer's service manager isn't running (systemd isn't how it started), so "
        "Kavrin can't be installed as a service here; start it with `kavrin serve` instead");
  }
  return base::Error(
      "your login has no service manager of its own (systemd --user isn't running for it), so "
      "Kavrin can't be installed as your service; run `sudo kavrin service install` to install "
      "it for the whole computer, or start it with `kavrin serve`");
}

}  // namespace

// Resolves links, then walks from the file up to "/", asking that each step belongs to root and
// isn't writable by group or others. /home/den/bin/kavrin fails at the latest at /home/den if den
// owns it, even when the file itself is root's. Relative paths and failed lookups give false, so
// doubt counts as changeable.
bool OnlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string p = real;
  ::free(real);
  // Marks the file itself, to which the sticky-bit exception below doesn't apply.
  bool first = true;
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    // realpath has already resolved links, so finding one here means the path changed in the
    // meantime.
    if (S_ISLNK(st.st_mode) || st.st_uid != 0) return false;
    // A folder above the file that others may write is safe only with its sticky bit: then the
    // root-owned entry below it can be removed or renamed by root alone.
    bool sticky_folder = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) return false;
    // Tested after the checks, so "/" itself is examined too before the walk ends.
    if (p == "/") return true;
    p = base::path::Dir(p);
    first = false;
  }
}

// Leaves plain words bare and wraps the rest in double quotes, with a backslash before each quote
// or backslash inside: a "b becomes "a \"b". An empty value becomes "", since it would otherwise
// vanish from the command line.
std::string Quote(std::string_view v) {
  if (!v.empty() && v.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Undoes Quote. Text without a quote at both ends is returned unchanged, and a backslash is
// dropped only before a quote or another backslash, so \n stays two characters.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  std::string_view in = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == '"' || in[i + 1] == '\\')) ++i;
    out += in[i];
  }
  return out;
}

// systemd files are named after s.name, launchd files after s.label. Other systems get an empty
// path, which FileExists reads as not installed.
std::string Path(const Host& h, const Spec& s) {
  if (h.os == "linux") {
    if (h.root) return base::path::Join({SystemDir(h, "/etc/systemd/system"), s.name + ".service"});
    return base::path::Join({h.home, ".config", "systemd", "user", s.name + ".service"});
  }
  if (h.os == "darwin") {
    if (h.root)
      return base::path::Join({SystemDir(h, "/Library/LaunchDaemons"), s.label + ".plist"});
    return base::path::Join({h.home, "Library", "LaunchAgents", s.label + ".plist"});
  }
  return "";
}

bool IsInstalled(const Host& h, const Spec& s) { return FileExists(Path(h, s)); }

// The order is fixed: the path unit first, the service second. Install pairs them by index with
// the texts from RenderUpdateUnits. The result is empty when there is nothing to update with.
std::vector<std::string> UpdateUnits(const Host& h, const Spec& s) {
  if (h.os != "linux" || s.update_args.empty()) return {};
  std::string dir = base::path::Dir(Path(h, s));
  return {base::path::Join({dir, s.name + "-update.path"}),
          base::path::Join({dir, s.name + "-update.service"})};
}

// For a login without its own unit, switches to the system-wide one if that exists, so later calls
// address the service that is really there. A per-user unit wins when both exist, and with neither
// the Host comes back unchanged.
Host InstalledHost(const Host& h, const Spec& s) {
  if (h.os != "linux" || h.root || IsInstalled(h, s)) return h;
  Host system = h;
  system.root = true;
  return IsInstalled(system, s) ? system : h;
}

// Both units must be present; one alone can't carry out an update.
bool CanUpdate(const Host& h, const Spec& s) {
  std::vector<std::string> units = UpdateUnits(h, s);
  if (units.empty()) return false;
  for (const std::string& u : units) {
    if (!FileExists(u)) return false;
  }
  return true;
}

// ExistingSystemd reads User=, EnvironmentFile= and DATA_DIR back out of this text, so a change in
// how these lines are written must be made there too.
std::string RenderSystemd(const Host& h, const Spec& s) {
  std::string out = "[Unit]\nDescription=" + s.description +
                    "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\n";
  if (h.root && !h.user.empty() && h.user != "root") out += "User=" + h.user + "\n";
  if (!h.env_file.empty()) out += "EnvironmentFile=" + Quote(h.env_file) + "\n";
  // The quotes go around the whole assignment, name included: "DATA_DIR=/srv/my data".
  out += "Environment=" + Quote("DATA_DIR=" + h.data_dir) + "\n";
  out += "Environment=KAVRIN_SERVICE=systemd\n";
  out += "ExecStart=" + CommandLine(h.exe, s.args) + "\n";
  // A clean exit is final; only a failure brings the server back, after five seconds. The launchd
  // job follows the same rule through SuccessfulExit.
  out += "Restart=on-failure\nRestartSec=5\n";
  out += ServerSandbox(h);
  out += "\n[Install]\nWantedBy=" + WantedBy(h) + "\n";
  return out;
}

// Returns the path unit and then the service it triggers. When update/ready appears in the data
// folder, systemd starts the oneshot service. systemd checks PathExists again once that service
// ends, so the file must be gone by then or the update starts over.
std::pair<std::string, std::string> RenderUpdateUnits(const Host& h, const Spec& s) {
  std::string head = "[Unit]\nDescription=" + s.description + ": install a downloaded update\n\n";
  std::string path_unit =
      head + "[Path]\nPathExists=" + base::path::Join({h.data_dir, "update", "ready"}) +
      "\nUnit=" + s.name + "-update.service\n\n[Install]\nWantedBy=" + WantedBy(h) + "\n";
  std::string service_unit = head + "[Service]\nType=oneshot\n";
  // Run as root, the update takes neither the account's program nor an environment file that
  // account could change; it swaps the program in its own folder and writes the update folder.
  bool as_root = UpdateRunsAsRoot(h);
  // h.user is not empty here: an empty one would have made as_root true.
  if (h.root && !as_root) service_unit += "User=" + h.user + "\n";
  if (!h.env_file.empty() && (!as_root || OnlyRootCanChange(h.env_file))) {
    service_unit += "EnvironmentFile=" + Quote(h.env_file) + "\n";
  }
  service_unit += "Environment=" + Quote("DATA_DIR=" + h.data_dir) + "\n";
  service_unit += "Environment=KAVRIN_SERVICE=systemd\n";
  service_unit += "ExecStart=" + CommandLine(h.exe, s.update_args) + "\n";
  // systemd sets no start limit for a oneshot unit by default, so a hanging update would otherwise
  // stay in progress for good.
  service_unit += "TimeoutStartSec=10min\n";
  service_unit += Sandbox(h, {base::path::Dir(h.exe), h.data_dir});
  return {path_unit, service_unit};
}

std::string RenderLaunchd(const Host& h, const Spec& s) {
  // Both output streams go to this one file, or are dropped when no log file is given.
  std::string log = s.log_file.empty() ? "/dev/null" : s.log_file;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  auto line = [&](int depth, const std::string& text) {
    out += std::string(static_cast<size_t>(depth), '\t') + text + "\n";
  };
  line(1, "<key>Label</key>");
  line(1, "<string>" + s.label + "</string>");
  line(1, "<key>ProgramArguments</key>");
  line(1, "<array>");
  line(2, "<string>" + XMLEscape(h.exe) + "</string>");
  for (const std::string& a : s.args) line(2, "<string>" + XMLEscape(a) + "</string>");
  line(1, "</array>");
  line(1, "<key>EnvironmentVariables</key>");
  line(1, "<dict>");
  line(2, "<key>DATA_DIR</key>");
  line(2, "<string>" + XMLEscape(h.data_dir) + "</string>");
  line(2, "<key>KAVRIN_SERVICE</key>");
  line(2, "<string>launchd</string>");
  line(2, "<key>PATH</key>");
  line(2, "<string>" + std::string(kLaunchdPath) + "</string>");
  line(1, "</dict>");
  line(1, "<key>RunAtLoad</key>");
  line(1, "<true/>");
  line(1, "<key>KeepAlive</key>");
  line(1, "<dict>");
  // False here means restart only after an unsuccessful exit; a plain true for KeepAlive would
  // also restart a server that was stopped on purpose.
  line(2, "<key>SuccessfulExit</key>");
  line(2, "<false/>");
  line(1, "</dict>");
  line(1, "<key>StandardOutPath</key>");
  line(1, "<string>" + XMLEscape(log) + "</string>");
  line(1, "<key>StandardErrorPath</key>");
  line(1, "<string>" + XMLEscape(log) + "</string>");
  out += "</dict>\n</plist>\n";
  return out;
}

// On Linux the refusals come first, then the data folder, the unit files and the systemctl steps;
// a failure from the first write on puts the old files back. On macOS the plist is written, an
// older job unloaded and the new one loaded.
base::Result<Installed> Install(const Host& h, const Spec& s) {
  std::string path = Path(h, s);
  if (h.os == "linux") {
    std::string note;
    if (!h.root) {
      const char* user = std::getenv("USER");
      note =
          "It runs while you're logged in. To keep it running after you log out, run: sudo "
          "loginctl enable-linger " +
          std::string(user ? user : "");
    }
    // The server never runs as root: a system-wide unit names the account it runs as.
    if (s.never_as_root && h.root && (h.user.empty() || h.user == "root")) {
      return std::unexpected(base::Error(
          "Kavrin doesn't run its server as root; run `sudo kavrin service install` from the "
          "account it should run as, or name one with `--user NAME`"));
    }
    // The update unit restarts the system service, which only root may do; it runs as root only
    // for a program the service's account cannot change. A program that account can change could
    // never be updated, so such an installation is refused before anything is written.
    if (h.root && !s.update_args.empty() && !h.user.empty() && h.user != "root" &&
        !OnlyRootCanChange(h.exe)) {
      return std::unexpected(base::Errorf(
          "{} can be changed by accounts other than root, so Kavrin couldn't install its updates "
          "as a system service; put the program where only root can write and install the "
          "service from there: `sudo install -m 755 {} /usr/local/bin/kavrin` and then `sudo "
          "/usr/local/bin/kavrin service install`",
          h.exe, Quote(h.exe)));
    }
    // The sandbox leaves the data folder alone writable, so it must exist before the start.
    if (h.root) {
      if (auto st = OwnedFolder(h.data_dir, h.user); !st) return std::unexpected(st.error());
    }
    std::vector<std::string> units = UpdateUnits(h, s);
    std::vector<std::pair<std::string, std::string>> files = {{path, RenderSystemd(h, s)}};
    if (!units.empty()) {
      auto [path_unit, service_unit] = RenderUpdateUnits(h, s);
      files.emplace_back(units[0], path_unit);
      files.emplace_back(units[1], service_unit);
    }
    // What a failed installation leaves is what was there before it.
    std::vector<std::optional<std::string>> before;
    // Taken before the first write. A file that can't be read is noted as absent, and put_back
    // then removes whatever is written there.
    for (const auto& f : files) {
      auto old = base::fs::ReadFile(f.first);
      before.push_back(old ? std::optional<std::string>(*old) : std::nullopt);
    }
    // Errors in here are ignored so that the caller gets the failure that led to the rollback.
    auto put_back = [&] {
      for (size_t i = 0; i < files.size(); ++i) {
        if (before[i]) {
          (void)WriteFile(files[i].first, *before[i]);
        } else {
          (void)Remove(files[i].first);
        }
      }
    };
    for (const auto& f : files) {
      if (auto st = WriteFile(f.first, f.second); !st) {
        put_back();
        return std::unexpected(st.error());
      }
    }
    // The reload must come first, or systemd would still work from the old unit files. restart
    // also starts a stopped service and, on a repeated installation, moves a running one to the
    // new unit. The update watcher is added last, once the server is up.
    std::vector<std::vector<std::string>> steps = {
        {"daemon-reload"}, {"enable", s.name}, {"restart", s.name}};
    if (!units.empty()) steps.push_back({"enable", "--now", s.name + "-update.path"});
    for (auto& step : steps) {
      if (auto st = DoRun(h, "systemctl", Systemctl(h, step)); !st) {
        put_back();
        // systemd has already loaded the new files by now, so it must read the restored ones
        // again. If the reload itself was what failed, repeating it is pointless.
        if (step.front() != "daemon-reload")
          (void)DoRun(h, "systemctl", Systemctl(h, {"daemon-reload"}));
        return std::unexpected(ManagerFailure(h, st.error()));
      }
    }
    return Installed{.path = path,
                     .check = (h.root ? "systemctl status " : "systemctl --user status ") + s.name,
                     .note = note};
  }
  if (h.os == "darwin") {
    if (auto st = WriteFile(path, RenderLaunchd(h, s)); !st) return std::unexpected(st.error());
    (void)DoRun(h, "launchctl", {"bootout", Address(h, s)});
    // bootstrap refuses a label that is already loaded, hence the bootout before it. That result
    // is ignored because on a first installation there is nothing to unload.
    if (auto st = DoRun(h, "launchctl", {"bootstrap", Domain(h), path}); !st) {
      return std::unexpected(st.error());
    }
    return Installed{
        .path = path,
        .check = s.log_file.empty() ? "kavrin service status" : "tail -f " + s.log_file,
        .note = h.root ? "" : "It runs while you're logged in."};
  }
  return std::unexpected(base::Errorf("can't install a service on {}", h.os));
}

// The update watcher goes first, so it can't start an update while the server is being removed.
// Failures to stop are ignored, as a unit may not be loaded, but a main file that can't be removed
// is reported. The reload comes last so that systemd forgets the deleted units.
base::Status Uninstall(const Host& h, const Spec& s) {
  std::string path = Path(h, s);
  if (!FileExists(path)) return ErrNotInstalled;
  if (h.os == "linux") {
    std::vector<std::string> units = UpdateUnits(h, s);
    if (!units.empty()) {
      (void)DoRun(h, "systemctl", Systemctl(h, {"disable", "--now", s.name + "-update.path"}));
      for (const std::string& u : units) (void)Remove(u);
    }
    (void)DoRun(h, "systemctl", Systemctl(h, {"disable", "--now", s.name}));
    if (auto st = Remove(path); !st) return st;
    return DoRun(h, "systemctl", Systemctl(h, {"daemon-reload"}));
  }
  (void)DoRun(h, "launchctl", {"bootout", Address(h, s)});
  return Remove(path);
}

base::Status Control(const Host& h, const Spec& s, std::string_view action) {
  if (!FileExists(Path(h, s))) return ErrNotInstalled;
  // The action is passed on as the systemctl verb without a check, so systemctl rejects unknown
  // ones; launchd knows only the three actions below.
  if (h.os == "linux") return DoRun(h, "systemctl", Systemctl(h, {std::string(action), s.name}));
  if (action == "start") return DoRun(h, "launchctl", {"kickstart", Address(h, s)});
  // -k ends a running instance first; without it kickstart leaves that one in place.
  if (action == "restart") return DoRun(h, "launchctl", {"kickstart", "-k", Address(h, s)});
  // The job stays loaded. It remains stopped only if the server answers SIGTERM with exit code 0,
  // because the plist restarts it after any other exit.
  if (action == "stop") return DoRun(h, "launchctl", {"kill", "SIGTERM", Address(h, s)});
  return base::Errorf("can't {} a service on {}", action, h.os);
}

bool Running(const Host& h, const Spec& s) {
  if (h.os == "linux") {
    // is-active exits with an error for a service that isn't active, so out is then empty and the
    // answer false. A service still starting reports activating, which is false as well.
    auto out = DoOutput(h, "systemctl", Systemctl(h, {"is-active", s.name}));
    return out && base::text::TrimSpace(*out) == "active";
  }
  if (h.os == "darwin") return LaunchdRunning(h, Address(h, s));
  return false;
}

bool LaunchdRunning(const Host& h, const std::string& address) {
  // print fails for a job that isn't loaded, which also counts as not running.
  auto out = DoOutput(h, "launchctl", {"print", address});
  return out && LaunchdState(*out) == "running";
}

std::string LaunchdState(std::string_view output) {
  std::istringstream in{std::string(output)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = base::text::TrimSpace(line);
    // The first matching line wins, and trimming copes with launchctl's indentation. From "state =
    // running" the eight characters of the prefix are cut, leaving "running".
    if (t.starts_with("state = ")) return std::string(base::text::TrimSpace(t.substr(8)));
  }
  return "";
}

// Recovers the settings of an earlier installation from its unit file. Fields without a line keep
// their defaults, as does the whole result when the file can't be opened; of repeated lines the
// last one counts.
Existing ExistingSystemd(const std::string& path) {
  Existing e;
  std::ifstream in(path);
  if (!in) return e;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = base::text::TrimSpace(line);
    if (t.starts_with("User=")) {
      e.user = std::string(t.substr(5));
    } else if (t.starts_with("EnvironmentFile=")) {
      e.env_file = Unquote(t.substr(16));
    } else if (t.starts_with("Environment=")) {
      std::string v = Unquote(t.substr(12));
      // Other variables, such as KAVRIN_SERVICE, are passed over.
      if (v.starts_with("DATA_DIR=")) e.data_dir = v.substr(9);
    }
  }
  return e;
}

base::Result<std::string> OutputCommand(const std::string& program,
                                        const std::vector<std::string>& args,
                                        base::Duration deadline) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
  auto out = base::Run(ctx, base::Command{.program = program, .args = args});
  // Read before cancel(), which may itself set an error on the context and make a call that
  // finished in time look late.
  const bool late = ctx.Err().has_value();
  cancel();
  if (!out) return std::unexpected(out.error());
  // Tested ahead of the exit status, so a command cut off by the deadline is reported as
  // unanswered and not as a failed exit.
  if (late) return std::unexpected(NoAnswer(program, args, deadline));
  std::string text = out->out + out->err_tail;
  if (auto st = base::CheckExit(out->status, ""); !st) {
    return std::unexpected(base::Error(st.error().Message() + "\n" + text));
  }
  return text;
}

// Like OutputCommand, but drops the output on success and names the call in its errors, in the
// form "systemctl restart NAME: exit error: output".
base::Status RunCommand(const std::string& program, const std::vector<std::string>& args,
                        base::Duration deadline) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
  auto out = base::Run(ctx, base::Command{.program = program, .args = args});
  const bool late = ctx.Err().has_value();
  cancel();
  std::string what = CallText(program, args);
  if (!out) return base::Errorf("{}: {}: ", what, out.error().Message());
  if (late) return NoAnswer(program, args, deadline);
  if (auto st = base::CheckExit(out->status, ""); !st) {
    std::string text = out->out + out->err_tail;
    return base::Errorf("{}: {}: {}", what, st.error().Message(), base::text::TrimSpace(text));
  }
  return base::Ok();
}

// Returns the variables in order of first appearance. Blank lines, lines starting with # or ;, and
// lines without = or without a name are skipped silently; only a file that can't be read is an
// error.
base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvironmentFile(
    const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return base::Wrapf(text.error(), "environment file {}", path);
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = *text;
  std::string line;
  auto flush = [&out](std::string_view l) {
    l = base::text::TrimSpace(l);
    if (l.empty() || l.front() == '#' || l.front() == ';') return;
    // Only the first = separates, so A=b=c gives A the value b=c.
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(base::text::TrimSpace(l.substr(0, eq)));
    std::string_view v = base::text::TrimSpace(l.substr(eq + 1));
    if (name.empty()) return;
    std::string value;
    // Single quotes keep their content literally. In double quotes a backslash is dropped and the
    // next character kept, so "a\"b" gives a"b and \n gives a plain n. Quotes that don't enclose
    // the whole value stay part of it.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      value = std::string(v.substr(1, v.size() - 2));
    } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string_view in = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size()) ++i;
        value += in[i];
      }
    } else {
      value = std::string(v);
    }
    // A repeated name keeps its first place but takes the last value: A=1, B=2, A=3 gives A=3,
    // B=2.
    for (auto& kv : out) {
      if (kv.first == name) {
        kv.second = value;
        return;
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  };
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Removed before the test for a backslash, so continuation lines also work in files with CRLF
    // endings.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\\') {
      line += l.substr(0, l.size() - 1);
      continue;
    }
    line += l;
    flush(line);
    line.clear();
  }
  // Reached with text left over when the file's last line ends in a backslash; that variable would
  // otherwise be lost.
  if (!line.empty()) flush(line);
  return out;
}

}  // namespace kavrin::service

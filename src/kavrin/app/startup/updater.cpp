#include "kavrin/app/startup/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "kavrin/app/startup/environ.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/services/update/version.h"

extern char** environ;

namespace kavrin::startup {
namespace {

base::Env& EnvOf(const ServiceHostOptions& h) { return h.env ? *h.env : base::ProcessEnv(); }

// Set once by a test build's main before any thread starts; read-only afterwards.
std::string& TestSystemRoot() {
  static std::string root;
  return root;
}

}  // namespace

std::string BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

base::Result<std::string> OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return base::Error("cannot find executable path");
  std::string p(buf, static_cast<size_t>(n));
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    ::free(real);
  }
  return p;
}

base::Result<Account> LookUp(const std::string& name) {
  struct passwd pw {
  }, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return base::Errorf("user: unknown user {}", name);
  }
  return Account{pw.pw_name, pw.pw_dir, pw.pw_uid, pw.pw_gid};
}

service::Spec ServerSpec(const std::string& os, const std::string& data_dir, const base::Env& env) {
  service::Spec s{.name = "kavrin",
                  .label = "net.orchidvale.kavrin",
                  .description = "Kavrin",
                  .args = {"serve", "--headless"},
                  .never_as_root = true};
  if (os == "linux") s.update_args = {"update", "apply"};
  if (os == "darwin") s.log_file = base::path::Join({config::LogDir(data_dir, env), "kavrin.log"});
  return s;
}

base::Result<service::Host> ServiceHost(const ServiceHostOptions& hh) {
  base::Env& env = EnvOf(hh);
  service::Host h;
  h.os = hh.os.empty() ? BuildOS() : hh.os;
  h.root = (hh.euid >= 0 ? hh.euid : static_cast<int>(::geteuid())) == 0;
  h.uid = static_cast<unsigned>(hh.uid >= 0 ? hh.uid : static_cast<int>(::getuid()));
  h.system_root = hh.system_root.empty() ? TestSystemRoot() : hh.system_root;
  if (!hh.exe.empty()) {
    h.exe = hh.exe;
  } else {
    auto exe = OwnPath();
    if (!exe) return std::unexpected(exe.error());
    h.exe = *exe;
  }
  if (h.os == "darwin" && h.root) {
    return base::Error("on a Mac, run this without sudo; Kavrin runs while you're logged in");
  }
  h.home = env.Get("HOME");
  if (std::string d = env.Get("DATA_DIR"); !d.empty()) {
    h.data_dir = d;
  } else {
    auto d2 = DefaultDataDir(env);
    if (!d2) return std::unexpected(d2.error());
    h.data_dir = *d2;
  }
  std::string sudo_user = env.Get("SUDO_USER");
  // Under sudo the service runs as the person who typed it, also with DATA_DIR set (then the
  // data folder is kept).
  if (h.root && !sudo_user.empty() && sudo_user != "root") {
    auto acct = LookUp(sudo_user);
    if (!acct) return std::unexpected(acct.error());
    h.user = acct->name;
    if (env.Get("DATA_DIR").empty()) h.data_dir = UserDataDir(h.os, acct->home);
  }
  return h;
}

namespace {
// Set once by a test build's main before any thread starts; read-only afterwards.
std::optional<ReleaseTrust>& TestTrust() {
  static std::optional<ReleaseTrust> trust;
  return trust;
}
}  // namespace

void UseTestSystemRoot(std::string folder) { TestSystemRoot() = std::move(folder); }

ReleaseTrust BuildTrust() {
  if (const auto& t = TestTrust()) return *t;
  return ReleaseTrust{.key = update::ReleaseKey()};
}

void UseTestTrust(ReleaseTrust trust) { TestTrust() = std::move(trust); }

base::Result<std::string> RunningVersion(const base::Context& ctx, const std::string& addr) {
  std::string port = addr.substr(addr.rfind(':') + 1);
  base::http::Client client({.timeout = std::chrono::seconds(3)});
  auto resp = client.Get(ctx, "http://127.0.0.1:" + port + "/healthz");
  if (!resp) return std::unexpected(resp.error());
  (void)resp->ReadBody(1 << 16);
  if (resp->status >= 300) {
    return base::Errorf("/healthz answered {} {}", resp->status, resp->status_text);
  }
  return std::string(update::WithoutV(resp->header.Get("X-Kavrin-Version")));
}

// The folder holding the application bundle the program lies in, or empty.
std::string AppBundle(const std::string& path) {
  std::string d = base::path::Dir(path), c = base::path::Dir(d), b = base::path::Dir(c);
  if (base::path::Base(d) == "MacOS" && base::path::Base(c) == "Contents" &&
      base::path::Base(b).ends_with(".app")) {
    return b;
  }
  return "";
}

base::Status RestartApp(const base::Context& ctx, const std::string& bundle, unsigned uid,
                        const update::CommandFunc& command) {
  const std::string id = "net.orchidvale.kavrin.server";
  // The application ends, but the server it started outlives it: that one is stopped by name.
  (void)command(ctx, "osascript", {"-e", "tell application id \"" + id + "\" to quit"});
  (void)command(ctx, "launchctl", {"kill", "SIGTERM", "gui/" + std::to_string(uid) + "/" + id});
  std::string pattern = "^";
  for (char c : base::path::Join({bundle, "Contents", "MacOS", "kavrin"})) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += " serve";
  (void)command(ctx, "pkill", {"-TERM", "-f", pattern});
  for (int i = 0; i < 40; ++i) {
    if (!command(ctx, "pgrep", {"-f", pattern})) break;
    if (!ctx.Sleep(std::chrono::milliseconds(500))) break;
  }
  if (auto out = command(ctx, "open", {bundle}); !out) {
    std::string why = out.error().Message();
    if (why.starts_with("open: ")) why.erase(0, 6);
    return base::Errorf("open {}: {}", bundle, why);
  }
  return base::Ok();
}

namespace {

bool Writable(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

// A manual install's watch over its restart. The server replaces itself with the new build, so
// a process of its own, forked before the restart, waits for the new build to answer on the
// server's port with its version and to stay up; when it doesn't, the watch stops what is left,
// puts the kept old build back, records why and becomes the old server. Everything it needs is
// prepared before the fork: the forked child calls only async-signal-safe functions.
struct RestartWatch {
  pid_t server = 0;
  int port = 0;
  std::string stat_path;   // /proc/<server>/stat
  std::string request;     // the health request
  std::string version;     // the version the new build must report
  std::string target;      // the installed program
  std::string rollback;    // a copy of the old build beside it, moved back onto it
  std::string result_tmp;  // the outcome, written here and moved onto result_path
  std::string result_path;
  std::string marker;                // says, while the watch runs, which process watches
  std::string gone, never, stopped;  // the outcomes, as JSON
  std::vector<std::string> args, env;
  int wait_ms = 90'000, settle_ms = 15'000;
};

int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void SleepMs(int ms) {
  struct timespec ts {
    ms / 1000, static_cast<long>(ms % 1000) * 1'000'000
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool Gone(const RestartWatch& w) {
  if (::kill(w.server, 0) != 0 && errno == ESRCH) return true;
  int fd = ::open(w.stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  // The state follows the last ')' of the command's name.
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') return i + 2 < n && (buf[i + 2] == 'Z' || buf[i + 2] == 'X');
  }
  return false;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the server on the port answers its health check with the version.
bool Answers(const RestartWatch& w) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct timeval tv {
    2, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(w.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[8192];
  size_t got = 0;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, w.request.data(), w.request.size()) == static_cast<ssize_t>(w.request.size())) {
    while (got < sizeof buf - 1) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  buf[got] = '\0';
  // "HTTP/1.x 2.." and a header "X-Kavrin-Version: [v]<version>".
  if (got < 12 || buf[9] != '2') return false;
  const char kName[] = "\r\nx-kavrin-version:";
  const size_t name_len = sizeof kName - 1;
  for (size_t i = 0; i + name_len <= got; ++i) {
    size_t k = 0;
    while (k < name_len && Lower(buf[i + k]) == kName[k]) ++k;
    if (k != name_len) continue;
    size_t v = i + name_len;
    while (v < got && buf[v] == ' ') ++v;
    if (v < got && buf[v] == 'v') ++v;
    size_t m = 0;
    while (m < w.version.size() && v + m < got && buf[v + m] == w.version[m]) ++m;
    return m == w.version.size() && v + m < got && (buf[v + m] == '\r' || buf[v + m] == ' ');
  }
  return false;
}

[[noreturn]] void PutBack(const RestartWatch& w, const std::string& outcome) {
  if (!Gone(w)) {
    ::kill(w.server, SIGTERM);
    for (int i = 0; i < 150 && !Gone(w); ++i) SleepMs(100);
    if (!Gone(w)) ::kill(w.server, SIGKILL);
    for (int i = 0; i < 50 && !Gone(w); ++i) SleepMs(100);
  }
  const char* exe = w.target.c_str();
  if (::rename(w.rollback.c_str(), w.target.c_str()) != 0) exe = w.rollback.c_str();
  ::unlink(w.marker.c_str());
  int fd =
      ::open(w.result_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    bool whole =
        ::write(fd, outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
    ::close(fd);
    if (whole) ::rename(w.result_tmp.c_str(), w.result_path.c_str());
  }
  // The port may still be held for a moment by the process that just ended.
  char* av[64];
  char* ev[512];
  size_t na = 0, ne = 0;
  for (const auto& a : w.args) {
    if (na < 63) av[na++] = const_cast<char*>(a.c_str());
  }
  av[na] = nullptr;
  for (const auto& e : w.env) {
    if (ne < 511) ev[ne++] = const_cast<char*>(e.c_str());
  }
  ev[ne] = nullptr;
  ::execve(exe, av, ev);
  ::_exit(127);
}

[[noreturn]] void Watch(const RestartWatch& w) {
  // A stop meant for the server (SIGTERM from its service manager or a test, Ctrl-C) ends the
  // watch too: a server stopped on purpose is not a failed update to roll back. The server's
  // handlers and its blocked signals came with the fork.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the server stays open here: its listening socket above all.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  }
  int64_t deadline = NowMs() + w.wait_ms;
  while (NowMs() < deadline) {
    if (Gone(w)) PutBack(w, w.gone);
    if (Answers(w)) {
      int64_t settled = NowMs() + w.settle_ms;
      while (NowMs() < settled) {
        if (Gone(w)) PutBack(w, w.stopped);
        SleepMs(250);
      }
      if (Answers(w)) {
        ::unlink(w.rollback.c_str());
        ::unlink(w.marker.c_str());
        ::_exit(0);
      }
      PutBack(w, w.stopped);
    }
    SleepMs(250);
  }
  PutBack(w, w.never);
}

base::Status CopyProgram(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("open {}: {}", from, std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Errorf("open {}: {}", to, std::strerror(e));
  }
  char buf[64 << 10];
  base::Status st = base::Ok();
  while (st) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = base::Errorf("read {}: {}", from, std::strerror(errno));
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && st;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) st = base::Errorf("write {}: {}", to, std::strerror(errno));
      if (w > 0) off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && st) st = base::Errorf("close {}: {}", to, std::strerror(errno));
  if (!st) ::unlink(to.c_str());
  return st;
}

// The file the watch over a manual install's restart keeps while it runs.
std::string WatchMarker(const std::string& data_dir) {
  return base::path::Join({data_dir, "update", ".restart-watch"});
}

int PortOf(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(addr.c_str() + colon + 1);
}

// Starts the watch over the restart into version; an error when it could not be started, and
// then the restart must not happen.
base::Status StartRestartWatch(const std::string& data_dir, const std::string& target,
                               const std::string& version, const std::string& current) {
  RestartWatch w;
  w.server = ::getpid();
  w.port = PortOf(ListenAddress(data_dir));
  if (w.port <= 0) w.port = PortOf(StandaloneHealthAddr(base::ProcessEnv()));
  if (w.port <= 0) return base::Error("the server's port is unknown");
  w.stat_path = "/proc/" + std::to_string(w.server) + "/stat";
  w.request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: kavrin-update\r\n\r\n";
  w.version = version;
  w.target = target;
  std::string dir = base::path::Join({data_dir, "update"});
  w.rollback =
      base::path::Join({base::path::Dir(target), ".kavrin-rollback-" + std::to_string(w.server)});
  if (auto st = CopyProgram(target + ".previous", w.rollback); !st) return st;
  w.result_tmp = base::path::Join({dir, ".result-watch"});
  w.result_path = base::path::Join({dir, "result.json"});
  w.marker = WatchMarker(data_dir);
  auto outcome = [&](const std::string& problem) {
    updates::Result r{
        .version = version,
        .from = current,
        .ok = false,
        .message = version + ": " + problem + ". Kavrin went back to " + current + ".",
        .at = base::Now()};
    return nlohmann::ordered_json(r).dump(2) + "\n";
  };
  w.gone = outcome("it stopped before it answered");
  w.stopped = outcome("it stopped right after starting");
  w.never = outcome("it didn't come up within 1m30s");
  auto args = base::OwnArguments();
  if (!args || args->empty()) return base::Error("the server's arguments are unknown");
  w.args = std::move(*args);
  // The environment as a restart keeps it: only what this program reads.
  std::vector<std::string> own;
  for (char** e = environ; *e; ++e) own.emplace_back(*e);
  w.env = AllowedEnviron(own);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::unlink(w.rollback.c_str());
    return base::Errorf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) Watch(w);
  if (auto st = base::fs::WriteAtomic(w.marker, std::to_string(pid) + "\n", 0644); !st) {
    base::log::Warn("record the update's restart watch", {{"err", st.error()}});
  }
  return base::Ok();
}

// Whether the watch over the last install's restart still runs: its marker names a live process
// and is younger than the longest watch.
bool Watching(const std::string& data_dir) {
  std::string marker = WatchMarker(data_dir);
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return false;
  if (::time(nullptr) - st.st_mtime > 150) return false;
  auto text = base::fs::ReadFile(marker);
  if (!text) return false;
  pid_t pid = static_cast<pid_t>(std::atoi(text->c_str()));
  return pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
}

class UpdateInstaller final : public update::Installer {
 public:
  UpdateInstaller(updates::Install install, std::string data_dir, std::string version,
                  std::function<void()> restart, std::string exe)
      : method_(install.method),
        data_dir_(std::move(data_dir)),
        version_(update::WithoutV(version)),
        exe_(std::move(exe)),
        restart_(std::move(restart)) {
    if (exe_.empty()) {
      if (auto own = OwnPath()) exe_ = *own;
    }
    if (auto h = ServiceHost({.exe = exe_.empty() ? "/" : exe_})) host_ = *h;
    host_.data_dir = data_dir_;
    spec_ = ServerSpec(host_.os, data_dir_);
    // A system service runs the server as an account of its own: its units are system-wide.
    host_ = service::InstalledHost(host_, spec_);
  }

  std::pair<bool, std::string> Ready() override {
    if (method_ == "app") {
      std::string bundle = AppBundle(exe_);
      if (bundle.empty()) return {false, ""};
      std::string folder = base::path::Dir(bundle);
      std::string missing;
      for (std::string_view tool : kAppTools) {
        if (missing.empty() && !base::LookPath(tool)) missing = tool;
      }
      if (Writable(folder) && missing.empty()) return {true, ""};
      return {false, "Kavrin can't replace " + bundle + " itself" +
                         (missing.empty() ? "" : " (" + missing + " isn't on this computer)") +
                         "; download the new app and drag it into " + folder + "."};
    }
    if (method_ == "service" && host_.os == "linux") {
      if (service::CanUpdate(host_, spec_)) return {true, ""};
      return {false, std::string("Run `") + (host_.root ? "sudo " : "") +
                         "kavrin service install` once on this computer so Kavrin can install "
                         "updates itself."};
    }
    if (method_ == "manual" && Watching(data_dir_)) {
      return {false,
              "Kavrin is still making sure its last update runs; try again in a minute or two."};
    }
    if (method_ == "service" || method_ == "manual") {
      if (exe_.empty()) return {false, "Kavrin can't tell where its program is."};
      if (Writable(base::path::Dir(exe_))) return {true, ""};
      return {false, "Kavrin can't replace " + exe_ +
                         " itself; download the new build and replace it by hand."};
    }
    return {false, ""};
  }

  base::Status Install(const base::Context& ctx, const std::string& version,
                       const std::string& folder) override {
    std::string dir = base::path::Dir(folder);
    if (auto st = update::RequestInstall(dir, version, version_); !st) return st;
    if (method_ == "service" && host_.os == "linux") return base::Ok();
    if (method_ == "service" || method_ == "app") return StartHelper();
    ReleaseTrust trust = BuildTrust();
    // The restart is watched: a new build that doesn't come up gives way to the old one.
    update::Applier a{.dir = dir,
                      .current = version_,
                      .target = exe_,
                      .key = trust.key,
                      .restart = [this, version, watched = false]() mutable -> base::Status {
                        if (!watched) {
                          watched = true;
                          if (auto st = StartRestartWatch(data_dir_, exe_, version, version_);
                              !st) {
                            return st;
                          }
                        }
                        if (restart_) restart_();
                        return base::Ok();
                      }};
    auto r = a.Apply(ctx);
    if (!r || r->ok) return base::Ok();
    return base::Error(r->message);
  }

 private:
  base::Status StartHelper() {
    std::string logs = config::LogDir(data_dir_);
    if (auto st = base::fs::MkdirAll(logs, 0700); !st) return st;
    std::string log = base::path::Join({logs, "update.log"});
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("open {}: {}", log, std::strerror(errno));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DATA_DIR=" + data_dir_);
    env.push_back(std::string("KAVRIN_SERVICE=") + (method_ == "app" ? "app" : "launchd"));
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = exe_, a1 = "update", a2 = "apply";
    argv = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fd);
    if (rc != 0) return base::Errorf("start {} update apply: {}", exe_, std::strerror(rc));
    return base::Ok();
  }

  std::string method_, data_dir_, version_, exe_;
  std::function<void()> restart_;
  service::Host host_;
  service::Spec spec_;
};

}  // namespace

std::shared_ptr<update::Installer> NewUpdateInstaller(const updates::Install& install,
                                                      const std::string& data_dir,
                                                      std::string_view version,
                                                      std::function<void()> restart,
                                                      const std::string& exe) {
  return std::make_shared<UpdateInstaller>(install, data_dir, std::string(version),
                                           std::move(restart), exe);
}

}  // namespace kavrin::startup

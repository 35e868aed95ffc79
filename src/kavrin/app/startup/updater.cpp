#include "kavrin/app/startup/updater.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/path.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/services/update/version.h"

extern char** environ;

namespace kavrin::startup {
namespace {

base::Env& EnvOf(const ServiceHostOptions& h) { return h.env ? *h.env : base::ProcessEnv(); }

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
  h.system_root = hh.system_root;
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

base::Result<ReleaseTrust> TrustFromEnv(const base::Env& env) {
  ReleaseTrust t{.key = updates::ReleaseKey()};
  if (env.Get("KAVRIN_UPDATE_INSECURE") != "1") return t;
  t.allow_loopback_http = true;
  if (std::string text = env.Get("KAVRIN_UPDATE_TEST_KEY"); !text.empty()) {
    auto k = salverin::media::release::ParsePublicKey(text);
    if (!k) return base::Errorf("KAVRIN_UPDATE_TEST_KEY: {}", k.error().Message());
    t.key = *k;
  }
  return t;
}

base::Result<std::string> RunningVersion(const base::Context& ctx, const std::string& addr) {
  std::string port = addr.substr(addr.rfind(':') + 1);
  base::http::Client client({.timeout = std::chrono::seconds(3)});
  auto resp = client.Get(ctx, "http://127.0.0.1:" + port + "/healthz");
  if (!resp) return std::unexpected(resp.error());
  (void)resp->ReadBody(1 << 16);
  if (resp->status >= 300) {
    return base::Errorf("/healthz answered {} {}", resp->status, resp->status_text);
  }
  return std::string(updates::WithoutV(resp->header.Get("X-Kavrin-Version")));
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

namespace {

bool Writable(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

class UpdateInstaller final : public updates::Installer {
 public:
  UpdateInstaller(updates::Install install, std::string data_dir, std::string version,
                  std::function<void()> restart)
      : method_(install.method),
        data_dir_(std::move(data_dir)),
        version_(updates::WithoutV(version)),
        restart_(std::move(restart)) {
    if (auto exe = OwnPath()) exe_ = *exe;
    if (auto h = ServiceHost({.exe = exe_.empty() ? "/" : exe_})) host_ = *h;
    host_.data_dir = data_dir_;
    spec_ = ServerSpec(host_.os, data_dir_);
  }

  std::pair<bool, std::string> Ready() override {
    if (method_ == "app") {
      std::string bundle = AppBundle(exe_);
      if (bundle.empty()) return {false, ""};
      if (Writable(base::path::Dir(bundle))) return {true, ""};
      return {false, "Kavrin can't replace " + bundle +
                         " itself; download the new app and drag it into " +
                         base::path::Dir(bundle) + "."};
    }
    if (method_ == "service" && host_.os == "linux") {
      if (service::CanUpdate(host_, spec_)) return {true, ""};
      return {false, std::string("Run `") + (host_.root ? "sudo " : "") +
                         "kavrin service install` once on this computer so Kavrin can install "
                         "updates itself."};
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
    if (auto st = updates::RequestInstall(dir, version, version_); !st) return st;
    if (method_ == "service" && host_.os == "linux") return base::Ok();
    if (method_ == "service" || method_ == "app") return StartHelper();
    auto trust = TrustFromEnv();
    if (!trust) return std::unexpected(trust.error());
    updates::Applier a{
        .dir = dir, .current = version_, .target = exe_, .key = trust->key, .restart = [this] {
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

std::shared_ptr<updates::Installer> NewUpdateInstaller(const updates::Install& install,
                                                       const std::string& data_dir,
                                                       std::string_view version,
                                                       std::function<void()> restart) {
  return std::make_shared<UpdateInstaller>(install, data_dir, std::string(version),
                                           std::move(restart));
}

}  // namespace kavrin::startup

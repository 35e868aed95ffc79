// A running `kavrin serve`, stamped 1.4.0, updating itself from a loopback stand-in of the
// release server: a release signed for another version is refused with its message and the
// running build stays; the mended release is staged, installed through the media API, the
// server restarts and answers as 1.5.0, with the outcome in the update status.
#include "kavrin/services/update/update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/testing.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/app/cli/servicecmd.h"
#include "kavrin/app/service/service.h"
#include "kavrin/services/update/testing.h"
#include "media/release/testing.h"

namespace kavrin::update {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
const base::Context kBg = base::Context::Background();

// A copy of the program's test build (which trusts the key the test signs with) whose version
// stamp says version.
std::string Stamped(const std::string& version) {
  auto bin = base::fs::ReadFile(KAVRIN_TEST_BIN);
  if (!bin) return "";
  const std::string marker = "KAVRIN-VERSION-STAMP:";
  size_t at = bin->find(marker);
  if (at == std::string::npos || bin->find(marker, at + 1) != std::string::npos) return "";
  std::string stamp = version;
  stamp.resize(64 - marker.size(), '\0');
  bin->replace(at + marker.size(), stamp.size(), stamp);
  return *bin;
}

// Changes PATH (a folder put first, or another value) until it goes out of scope.
class PathFor {
 public:
  PathFor() {
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
  }
  ~PathFor() { ::setenv("PATH", old_.c_str(), 1); }
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;
  void First(const std::string& folder) { Set(folder + ":" + old_); }
  void Set(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

 private:
  std::string old_;
};

class ServerUpdate : public ::testing::Test {
 protected:
  // Stages release 1.5.0 (its one asset and the checksum file signed with the test key) in the
  // data folder and asks for its install over 1.4.0, as the running server does.
  void StageRelease(const std::string& data, const std::string& asset, const std::string& bytes,
                    mode_t mode) {
    std::string folder = data + "/update/1.5.0";
    fsys::create_directories(folder);
    std::string sums = base::Sha256Hex(bytes) + "  " + asset + "\n";
    auto sig = rs_.Signer().Sign(sums, "kavrin 1.5.0");
    ASSERT_TRUE(sig);
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS", sums));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS.minisig", *sig));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/" + asset, bytes, mode));
    ASSERT_TRUE(RequestInstall(data + "/update", "1.5.0", "1.4.0"));
  }

  // `kavrin update apply` as the update unit runs it for the install kind (`KAVRIN_SERVICE`) of
  // the program at exe, trusting the test key.
  base::Status Apply(const std::string& data, const std::string& service, const std::string& exe,
                     std::string* out) {
    base::MapEnv env{{"DATA_DIR", data},
                     {"HOME", tmp_.Path()},
                     {"KAVRIN_SERVICE", service},
                     {"ADDR", "127.0.0.1:" + std::to_string(port_)}};
    return cli::Update(out, {"apply"}, "1.4.0",
                       {.env = &env,
                        .os = "linux",
                        .euid = 1000,
                        .uid = 1000,
                        .exe = exe,
                        .system_root = tmp_ / "etc",
                        .trust = startup::ReleaseTrust{.key = TestKey()}});
  }

  PublicKey TestKey() { return *salverin::media::release::ParsePublicKey(rs_.PublicKeyText()); }
  void TearDown() override {
    // A server that took over from one that ended was adopted by this process.
    for (pid_t child : base::ChildrenOf(::getpid())) {
      if (proc_ && child == proc_->Pid()) continue;
      for (pid_t grandchild : base::ChildrenOf(child)) ::kill(-grandchild, SIGKILL);
      ::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
    if (proc_) {
      for (pid_t child : base::ChildrenOf(proc_->Pid())) ::kill(-child, SIGKILL);
      proc_->Kill();
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  void Start(const std::vector<std::string>& env, const std::string& program = "") {
    auto p =
        base::Process::Start(kBg, {.program = program.empty() ? tmp_ / "bin/kavrin" : program,
                                   .args = {"serve", "--headless", "--port", std::to_string(port_)},
                                   .env = env});
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      while (auto line = proc_->ReadLine()) {
        if (!*line) break;
        std::lock_guard l(mu_);
        out_ += **line + "\n";
      }
    });
  }
  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }

  struct Reply {
    int status = 0;
    nlohmann::json json;
    std::string version;  // X-Kavrin-Version
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& setup_token = "") {
    base::http::Request req;
    req.method = method;
    req.url = *base::http::ParseURL("http://127.0.0.1:" + std::to_string(port_) + path);
    if (!setup_token.empty()) req.header.Set("X-Kavrin-Setup-Token", setup_token);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    base::http::Client c({.timeout = 20s});
    auto resp = c.Do(kBg, req);
    if (!resp) return {};
    auto text = resp->ReadBody();
    return {resp->status, nlohmann::json::parse(text ? *text : "", nullptr, false),
            resp->header.Get("X-Kavrin-Version")};
  }
  template <typename F>
  bool Eventually(F ok, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Finishes the server's set-up with its owner and no library, and waits for normal service.
  void SetUpServer() {
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 200; }, 30s)) << Out();
    auto token = base::fs::ReadFile(tmp_ / "data/setup-token");
    ASSERT_TRUE(token);
    auto fin =
        Call("POST", "/kavrin/v1/setup/finish",
             R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},"libraries":[]})",
             token->substr(0, token->size() - 1));
    ASSERT_EQ(fin.status, 200) << fin.json.dump();
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
    EXPECT_EQ(Call("GET", "/healthz").version, "1.4.0");
  }

  // Polls the update status until the newest release's staging ended.
  nlohmann::json Staged() {
    nlohmann::json s;
    Eventually(
        [&] {
          s = Call("GET", "/kavrin/v1/updates").json;
          return s.contains("download") && s["download"]["state"] != "downloading";
        },
        30s);
    return s;
  }

  base::testing::TempFolder tmp_{"kavrin-update"};
  testing::ReleaseServer rs_;
  int port_ = base::net::testing::FreeLoopbackPort();
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

TEST_F(ServerUpdate, RefusesABadReleaseThenInstallsTheGoodOneAndComesBackOnIt) {
  std::string old_build = Stamped("1.4.0"), new_build = Stamped("1.5.0");
  ASSERT_FALSE(old_build.empty());
  fsys::create_directories(tmp_ / "bin");
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "bin/kavrin", old_build, 0755));
  rs_.Index({"1.5.0"});
  // Signed for another version first.
  rs_.Release("1.5.0", ProgramAsset(), new_build, "1.4.9");

  Start({"DATA_DIR=" + (tmp_ / "data"), "HOME=" + tmp_.Path(), "PATH=/usr/bin:/bin",
         "KAVRIN_DISCOVERY=off", "KAVRIN_REQUIRE_DEVICES=0", "SALVERIN_LINK_ADDR=127.0.0.1:0",
         "KAVRIN_INSTALL=manual", "KAVRIN_UPDATE_URL=" + rs_.IndexURL(), "KAVRIN_UPDATE_INSECURE=1",
         "KAVRIN_UPDATE_TEST_KEY=" + rs_.PublicKeyText(),
         "WORKER_REGISTRY_URL=" + rs_.Base() + "/salverin-worker"});
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 200; }, 30s)) << Out();
  auto token = base::fs::ReadFile(tmp_ / "data/setup-token");
  ASSERT_TRUE(token);
  auto fin =
      Call("POST", "/kavrin/v1/setup/finish",
           R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},"libraries":[]})",
           token->substr(0, token->size() - 1));
  ASSERT_EQ(fin.status, 200) << fin.json.dump();
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
  EXPECT_EQ(Call("GET", "/healthz").version, "1.4.0");
  // The server started itself afresh after the set-up and kept the farm's release address.
  auto environ = base::fs::ReadFile("/proc/" + std::to_string(proc_->Pid()) + "/environ");
  ASSERT_TRUE(environ);
  EXPECT_NE(
      environ->find(std::string("WORKER_REGISTRY_URL=") + rs_.Base() + "/salverin-worker" + '\0'),
      std::string::npos);

  auto checked = Call("POST", "/kavrin/v1/updates/check");
  ASSERT_EQ(checked.status, 200) << checked.json.dump();
  EXPECT_EQ(checked.json["current"], "1.4.0");
  EXPECT_EQ(checked.json["latest"], "1.5.0");
  EXPECT_EQ(checked.json["install"]["method"], "manual");
  auto s = Staged();
  EXPECT_EQ(s["download"]["state"], "failed") << s.dump();
  EXPECT_EQ(s["download"]["error"],
            "release 1.5.0: the checksums are signed for \"kavrin 1.4.9\", not \"kavrin 1.5.0\"");
  EXPECT_FALSE(s["can_install"]);
  auto refused = Call("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json["error"]["message"], "no update is ready to install");
  EXPECT_EQ(Call("GET", "/healthz").version, "1.4.0");

  // The publisher mends the release; the next check stages it.
  rs_.Release("1.5.0", ProgramAsset(), new_build);
  ASSERT_EQ(Call("POST", "/kavrin/v1/updates/check").status, 200);
  s = Staged();
  ASSERT_EQ(s["download"]["state"], "ready") << s.dump() << Out();
  ASSERT_TRUE(s["can_install"]) << s.dump();
  EXPECT_EQ(s["releases"][0]["notes"]["features"][0]["title"], "Faster 1.5.0");

  // The staged program is damaged on disk after its check: the install refuses it, the release
  // is downloaded again, and the next install goes ahead.
  std::string staged = tmp_ / ("data/update/1.5.0/" + ProgramAsset());
  ASSERT_TRUE(base::fs::WriteAtomic(staged, "#!/bin/sh\necho 1.5.0\n", 0755));
  auto damaged = Call("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(damaged.status, 409) << damaged.json.dump();
  EXPECT_EQ(damaged.json["error"]["message"],
            "no update is ready to install: the staged " + ProgramAsset() +
                " doesn't match its signed checksum; Kavrin is downloading it again");
  s = Staged();
  ASSERT_EQ(s["download"]["state"], "ready") << s.dump() << Out();
  EXPECT_EQ(*base::fs::ReadFile(staged), new_build);

  auto installing = Call("POST", "/kavrin/v1/updates/install");
  ASSERT_EQ(installing.status, 202) << installing.json.dump();
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").version == "1.5.0"; }, 60s)) << Out();
  auto after = Call("GET", "/kavrin/v1/updates");
  EXPECT_EQ(after.json["current"], "1.5.0");
  ASSERT_TRUE(after.json.contains("last_result")) << after.json.dump();
  EXPECT_EQ(after.json["last_result"]["ok"], true);
  EXPECT_EQ(after.json["last_result"]["message"], "Updated from 1.4.0 to 1.5.0.");
  // The old build stays beside the new one; a backup of the database was taken first.
  auto previous = RunVersion(kBg, tmp_ / "bin/kavrin.previous");
  ASSERT_TRUE(previous) << previous.error().Message();
  EXPECT_EQ(*previous, "1.4.0");
  EXPECT_TRUE(base::fs::Exists(tmp_ / "data/update/backup.db"));

  // A second install while the first one's restart is still watched waits for it: its own
  // restart would look like the first build failing. Then it installs, with its own result.
  rs_.Index({"1.6.0"});
  rs_.Release("1.6.0", ProgramAsset(), Stamped("1.6.0"));
  ASSERT_EQ(Call("POST", "/kavrin/v1/updates/check").status, 200);
  s = Staged();
  ASSERT_EQ(s["download"]["state"], "ready") << s.dump() << Out();
  auto early = Call("POST", "/kavrin/v1/updates/install");
  EXPECT_EQ(early.status, 409) << early.json.dump();
  EXPECT_EQ(early.json["error"]["message"],
            "no update is ready to install: Kavrin is still making sure its last update runs; try "
            "again in a minute or two.");
  ASSERT_TRUE(
      Eventually([&] { return Call("POST", "/kavrin/v1/updates/install").status == 202; }, 60s))
      << Out();
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").version == "1.6.0"; }, 60s)) << Out();
  after = Call("GET", "/kavrin/v1/updates");
  EXPECT_EQ(after.json["last_result"]["message"], "Updated from 1.5.0 to 1.6.0.");
  // The watch of the first install ended without taking the second for a failure.
  EXPECT_EQ(*RunVersion(kBg, tmp_ / "bin/kavrin"), "1.6.0");
  EXPECT_EQ(*RunVersion(kBg, tmp_ / "bin/kavrin.previous"), "1.5.0");
}

// Installed by hand, a release that exits at once: the server gives way to it, it never answers,
// and the old build kept beside the program comes back on the same port and says why.
TEST_F(ServerUpdate, AManualInstallComesBackOnTheOldBuildWhenTheNewOneDoesNotStart) {
  // Servers started by the one that ended are adopted by this test, which stops them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string old_build = Stamped("1.4.0");
  ASSERT_FALSE(old_build.empty());
  fsys::create_directories(tmp_ / "bin");
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "bin/kavrin", old_build, 0755));
  const std::string broken =
      "#!/bin/sh\n[ \"$1\" = version ] && { echo 1.6.0; exit 0; }\n"
      "echo 'kavrin 1.6.0: cannot start'\nexit 1\n";
  rs_.Index({"1.6.0"});
  rs_.Release("1.6.0", ProgramAsset(), broken);
  Start({"DATA_DIR=" + (tmp_ / "data"), "HOME=" + tmp_.Path(), "PATH=/usr/bin:/bin",
         "KAVRIN_DISCOVERY=off", "KAVRIN_REQUIRE_DEVICES=0", "SALVERIN_LINK_ADDR=127.0.0.1:0",
         "KAVRIN_INSTALL=manual", "KAVRIN_UPDATE_URL=" + rs_.IndexURL(), "KAVRIN_UPDATE_INSECURE=1",
         "KAVRIN_UPDATE_TEST_KEY=" + rs_.PublicKeyText()});
  ASSERT_NO_FATAL_FAILURE(SetUpServer());
  ASSERT_EQ(Call("POST", "/kavrin/v1/updates/check").status, 200);
  auto s = Staged();
  ASSERT_TRUE(s["can_install"]) << s.dump() << Out();

  auto installing = Call("POST", "/kavrin/v1/updates/install");
  ASSERT_EQ(installing.status, 202) << installing.json.dump();
  ASSERT_TRUE(
      Eventually([&] { return Out().find("1.6.0: cannot start") != std::string::npos; }, 60s))
      << Out();
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("GET", "/healthz");
        return r.status == 204 && r.version == "1.4.0";
      },
      60s))
      << Out();
  EXPECT_EQ(*RunVersion(kBg, tmp_ / "bin/kavrin"), "1.4.0");
  auto after = Call("GET", "/kavrin/v1/updates");
  EXPECT_EQ(after.json["current"], "1.4.0");
  ASSERT_TRUE(after.json.contains("last_result")) << after.json.dump();
  EXPECT_EQ(after.json["last_result"]["ok"], false);
  EXPECT_EQ(after.json["last_result"]["message"],
            "1.6.0: it stopped before it answered. Kavrin went back to 1.4.0.");
}

// `kavrin update apply` as the service manager's update unit runs it: the staged build swaps in
// and the stand-in systemctl restarts the server on it, but it stops right after answering, so
// the applier puts the old build back, restarts it, and the server answers as 1.4.0 again.
TEST_F(ServerUpdate, ApplyPutsTheOldBuildBackWhenTheNewOneStops) {
  std::string old_build = Stamped("1.4.0"), new_build = Stamped("1.5.0");
  ASSERT_FALSE(old_build.empty());
  std::string bin = tmp_ / "bin", data = tmp_ / "data";
  fsys::create_directories(bin);
  ASSERT_TRUE(base::fs::WriteAtomic(bin + "/kavrin", old_build, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "kavrin-1.5.0", new_build, 0755));
  std::vector<std::string> env = {"DATA_DIR=" + data,
                                  "HOME=" + tmp_.Path(),
                                  "PATH=/usr/bin:/bin",
                                  "KAVRIN_DISCOVERY=off",
                                  "KAVRIN_REQUIRE_DEVICES=0",
                                  "KAVRIN_UPDATE_CHECK=0",
                                  "SALVERIN_LINK_ADDR=127.0.0.1:0"};
  Start(env);
  ASSERT_NO_FATAL_FAILURE(SetUpServer());
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "server.pid", std::to_string(proc_->Pid())));

  // The stand-in service manager: a restart stops the recorded server and starts the installed
  // program in its place.
  std::string exports;
  for (const auto& e : env) exports += "export '" + e + "'\n";
  std::string pidfile = tmp_ / "server.pid";
  ASSERT_TRUE(base::fs::WriteAtomic(bin + "/systemctl",
                                    "#!/bin/sh\necho \"$*\" >>" + (tmp_ / "calls") + "\n" +
                                        exports +
                                        "case \"$*\" in *restart*)\n"
                                        "  pid=$(cat " +
                                        pidfile +
                                        "); kill $pid 2>/dev/null\n"
                                        "  while kill -0 $pid 2>/dev/null && [ \"$(cut -d' ' -f3 "
                                        "/proc/$pid/stat)\" != Z ]; do sleep 0.1; done\n"
                                        "  setsid " +
                                        bin + "/kavrin serve --headless --port " +
                                        std::to_string(port_) + " >>" + (tmp_ / "server.log") +
                                        " 2>&1 &\n"
                                        // The new server leaves this script's process group,
                                        // which goes when the script ends, before it ends.
                                        "  new=$!; while [ \"$(cut -d' ' -f6 /proc/$new/stat)\" "
                                        "!= $new ]; do sleep 0.05; done\n"
                                        "  echo $new >" +
                                        pidfile +
                                        ";;\n"
                                        "esac\nexit 0\n",
                                    0755));
  struct StopStarted {
    std::string pidfile;
    ~StopStarted() {
      if (auto pid = base::fs::ReadFile(pidfile)) ::kill(std::atoi(pid->c_str()), SIGKILL);
    }
  } stop_started{pidfile};
  fsys::create_directories(tmp_ / ".config/systemd/user");
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / ".config/systemd/user/kavrin.service", "[Unit]\n"));

  // The release: it answers as 1.5.0 and stops eight seconds after starting.
  std::string release =
      "#!/bin/sh\n[ \"$1\" = version ] && { echo 1.5.0; exit 0; }\n"
      "( sleep 8; kill $$ ) >/dev/null 2>&1 &\nexec " +
      (tmp_ / "kavrin-1.5.0") + " \"$@\"\n";
  ASSERT_NO_FATAL_FAILURE(StageRelease(data, ProgramAsset(), release, 0755));

  PathFor path;
  path.First(bin);
  std::string out;
  auto st = Apply(data, "systemd", bin + "/kavrin", &out);
  ASSERT_FALSE(st) << out;
  EXPECT_EQ(st.error().Message(), "the update didn't install");
  EXPECT_EQ(out, "1.5.0: it stopped right after starting. Kavrin went back to 1.4.0.\n")
      << base::fs::ReadFile(tmp_ / "server.log").value_or("no server log") << "\n"
      << base::fs::ReadFile(bin + "/systemctl").value_or("") << "\n"
      << base::fs::ReadFile(tmp_ / "calls").value_or("no calls");
  EXPECT_EQ(*base::fs::ReadFile(tmp_ / "calls"), "--user restart kavrin\n--user restart kavrin\n");
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").version == "1.4.0"; }, 30s))
      << *base::fs::ReadFile(tmp_ / "server.log");
  auto last = LastResult(data + "/update");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->ok);
  EXPECT_EQ(*RunVersion(kBg, bin + "/kavrin"), "1.4.0");
}

// A command of a unit file as systemd would run it: its account (User=, empty for root), its
// environment (the EnvironmentFile's lines, then the Environment= lines) and its ExecStart.
struct UnitCommand {
  std::string user;
  std::vector<std::string> env, argv;
};
UnitCommand ReadUnit(const std::string& path) {
  UnitCommand u;
  auto text = base::fs::ReadFile(path);
  if (!text) return u;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("User=")) u.user = line.substr(5);
    if (line.starts_with("Environment=")) u.env.push_back(service::Unquote(line.substr(12)));
    if (line.starts_with("EnvironmentFile=")) {
      std::istringstream file(base::fs::ReadFile(service::Unquote(line.substr(16))).value_or(""));
      std::string kv;
      while (std::getline(file, kv)) {
        if (!kv.empty() && kv[0] != '#') u.env.push_back(kv);
      }
    }
    if (line.starts_with("ExecStart=")) {
      std::istringstream words(line.substr(10));
      std::string w;
      while (words >> w) u.argv.push_back(service::Unquote(w));
    }
  }
  return u;
}

// `sudo kavrin service install --user nobody` from a program only root can change, and the
// server's own updates through the units it wrote, with stand-ins of systemd: a systemctl that
// lets only root restart the system unit and starts the server as the unit says, and the update
// path unit's part played by the test, which runs the update unit as written once the server's
// install request appears. A good release installs and the server comes back on it; one altered
// after its request is refused; one that stops right after starting gives way to the old build.
TEST_F(ServerUpdate, ASystemServiceInstallsItsUpdatesThroughItsUnits) {
  if (::geteuid() != 0 || !base::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string root = tmp_.Path(), bin = root + "/bin", tools = root + "/tools",
                    etc = root + "/etc", data = root + "/data", pidfile = root + "/server.pid",
                    calls = root + "/calls";
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const std::string& d : {bin, tools, etc, data, root + "/home"}) fsys::create_directories(d);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(
      base::fs::WriteAtomic(data + "/server.json", "{\"port\": " + std::to_string(port_) + "}\n"));
  ASSERT_EQ(::chown((data + "/server.json").c_str(), 65534, 65534), 0);
  std::string old_build = Stamped("1.4.0");
  ASSERT_FALSE(old_build.empty());
  ASSERT_TRUE(base::fs::WriteAtomic(bin + "/kavrin", old_build, 0755));
  struct StopStarted {
    std::string pidfile;
    ~StopStarted() {
      if (auto pid = base::fs::ReadFile(pidfile)) ::kill(std::atoi(pid->c_str()), SIGKILL);
    }
  } stop_started{pidfile};

  // The stand-in systemctl: root alone restarts the system unit, which it does by stopping the
  // recorded server and starting what the unit names, as its account, in a session of its own.
  ASSERT_TRUE(base::fs::WriteAtomic(
      tools + "/systemctl",
      "#!/bin/sh\necho \"$(id -u) $*\" >>" + calls +
          "\n"
          "case \"$*\" in\n"
          "  'restart kavrin'|'start kavrin') ;;\n"
          "  --user*) echo 'Failed to connect to bus: No medium found' >&2; exit 1 ;;\n"
          "  *) exit 0 ;;\n"
          "esac\n"
          "if [ \"$(id -u)\" != 0 ]; then\n"
          "  echo 'Failed to restart kavrin.service: Interactive authentication required.' >&2\n"
          "  exit 1\n"
          "fi\n"
          "unit=" +
          etc +
          "/kavrin.service\n"
          "if [ -f " +
          pidfile + " ]; then\n  pid=$(cat " + pidfile +
          ")\n  kill $pid 2>/dev/null\n"
          "  while kill -0 $pid 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/$pid/stat)\" != Z ]; do "
          "sleep 0.1; done\nfi\n"
          "user=$(sed -n 's/^User=//p' $unit)\n"
          "envfile=$(sed -n 's/^EnvironmentFile=//p' $unit)\n"
          "envs=$(sed -n 's/^Environment=//p' $unit)\n"
          "cmd=$(sed -n 's/^ExecStart=//p' $unit)\n"
          "setsid env -i $(grep -v '^#' $envfile) $envs setpriv --reuid=$user --regid=$(id -g "
          "$user) --clear-groups $cmd >>" +
          root +
          "/server.log 2>&1 &\n"
          "new=$!\n"
          "while [ \"$(cut -d' ' -f6 /proc/$new/stat)\" != $new ]; do sleep 0.05; done\n"
          "echo $new >" +
          pidfile + "\n",
      0755));
  // The environment file only root may change: the test build's release trust and the computer.
  std::string key_line;
  {
    std::istringstream in(rs_.PublicKeyText());
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && !l.starts_with("untrusted comment")) key_line = l;
    }
  }
  ASSERT_TRUE(base::fs::WriteAtomic(
      root + "/kavrin.env",
      "KAVRIN_UPDATE_INSECURE=1\nKAVRIN_UPDATE_TEST_KEY=" + key_line +
          "\nKAVRIN_TEST_SYSTEM_ROOT=" + etc + "\nKAVRIN_UPDATE_URL=" + rs_.IndexURL() +
          "\nKAVRIN_DISCOVERY=off\nKAVRIN_REQUIRE_DEVICES=0\nSALVERIN_LINK_ADDR=127.0.0.1:0\n"
          "HOME=" +
          root + "/home\nPATH=" + tools + ":/usr/bin:/bin\n",
      0644));

  // The installation, as `sudo` runs it.
  auto installed = base::Run(
      kBg, {.program = bin + "/kavrin",
            .args = {"service", "install", "--user", "nobody", "--env-file", root + "/kavrin.env"},
            .env = std::vector<std::string>{
                "HOME=/root", "DATA_DIR=" + data, "PATH=" + tools + ":/usr/bin:/bin",
                "KAVRIN_UPDATE_INSECURE=1", "KAVRIN_TEST_SYSTEM_ROOT=" + etc}});
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_EQ(installed->status.code, 0) << installed->out << installed->err_tail;
  EXPECT_EQ(
      installed->out.substr(0, installed->out.find('\n')),
      "✓ Kavrin runs as a service as nobody and starts by itself (" + etc + "/kavrin.service)");
  EXPECT_EQ(*base::fs::ReadFile(calls),
            "0 daemon-reload\n0 enable kavrin\n0 restart kavrin\n0 enable --now "
            "kavrin-update.path\n");
  UnitCommand update_unit = ReadUnit(etc + "/kavrin-update.service");
  EXPECT_EQ(update_unit.user, "");  // root's: the program is root's alone
  ASSERT_EQ(update_unit.argv, (std::vector<std::string>{bin + "/kavrin", "update", "apply"}));
  auto path_unit = base::fs::ReadFile(etc + "/kavrin-update.path");
  ASSERT_TRUE(path_unit);
  const std::string ready = data + "/update/ready";
  EXPECT_NE(path_unit->find("PathExists=" + ready + "\n"), std::string::npos) << *path_unit;
  ASSERT_NO_FATAL_FAILURE(SetUpServer());

  // The path unit's part: once the server's install request appears, the update unit runs as
  // written; before it runs, the release may be altered.
  auto install = [&](const std::string& version, const std::function<void()>& before_apply) {
    rs_.Index({version});
    auto checked = Call("POST", "/kavrin/v1/updates/check");
    EXPECT_EQ(checked.status, 200) << checked.json.dump();
    auto s = Staged();
    EXPECT_EQ(s["download"]["state"], "ready") << s.dump();
    EXPECT_TRUE(s["can_install"]) << s.dump();
    auto asked = Call("POST", "/kavrin/v1/updates/install");
    EXPECT_EQ(asked.status, 202) << asked.json.dump();
    EXPECT_TRUE(Eventually([&] { return base::fs::Exists(ready); }, 10s));
    if (before_apply) before_apply();
    auto applied = base::Run(kBg, {.program = update_unit.argv[0],
                                   .args = std::vector<std::string>(update_unit.argv.begin() + 1,
                                                                    update_unit.argv.end()),
                                   .env = update_unit.env});
    EXPECT_TRUE(applied);
    return applied ? applied->out : std::string();
  };

  // A good release.
  rs_.Release("1.5.0", ProgramAsset(), Stamped("1.5.0"));
  std::string out = install("1.5.0", nullptr);
  EXPECT_NE(out.find("Updated from 1.4.0 to 1.5.0."), std::string::npos)
      << out << base::fs::ReadFile(calls).value_or("");
  EXPECT_EQ(Call("GET", "/healthz").version, "1.5.0");
  EXPECT_EQ(*RunVersion(kBg, bin + "/kavrin"), "1.5.0");
  auto after = Call("GET", "/kavrin/v1/updates").json;
  EXPECT_EQ(after["last_result"]["message"], "Updated from 1.4.0 to 1.5.0.") << after.dump();

  // A release altered after the install was asked for: refused, the running build stays.
  rs_.Release("1.6.0", ProgramAsset(), Stamped("1.6.0"));
  std::string restarts = base::fs::ReadFile(calls).value_or("");
  out = install("1.6.0", [&] {
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/update/1.6.0/" + ProgramAsset(),
                                      "#!/bin/sh\necho 1.6.0\n", 0755));
  });
  EXPECT_NE(out.find(ProgramAsset() + " doesn't match its signed checksum"), std::string::npos)
      << out;
  EXPECT_EQ(base::fs::ReadFile(calls).value_or(""), restarts);  // never restarted
  EXPECT_EQ(Call("GET", "/healthz").version, "1.5.0");
  EXPECT_EQ(*RunVersion(kBg, bin + "/kavrin"), "1.5.0");

  // A release that stops eight seconds after it starts: the old build comes back.
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/kavrin-1.7.0", Stamped("1.7.0"), 0755));
  rs_.Release("1.7.0", ProgramAsset(),
              "#!/bin/sh\n[ \"$1\" = version ] && { echo 1.7.0; exit 0; }\n"
              "( sleep 8; kill $$ ) >/dev/null 2>&1 &\nexec " +
                  root + "/kavrin-1.7.0 \"$@\"\n");
  out = install("1.7.0", nullptr);
  EXPECT_NE(out.find("1.7.0: it stopped right after starting. Kavrin went back to 1.5.0."),
            std::string::npos)
      << out << base::fs::ReadFile(root + "/server.log").value_or("");
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").version == "1.5.0"; }, 30s));
  EXPECT_EQ(*RunVersion(kBg, bin + "/kavrin"), "1.5.0");
  after = Call("GET", "/kavrin/v1/updates").json;
  EXPECT_EQ(after["last_result"]["ok"], false) << after.dump();
  // Every restart was root's, of the system unit.
  std::istringstream said(base::fs::ReadFile(calls).value_or(""));
  for (std::string l; std::getline(said, l);) EXPECT_TRUE(l.starts_with("0 ")) << l;
}

// `sudo kavrin service install` of a program its account could change is refused before
// anything is written, with what to do instead.
TEST(ServiceInstall, ASystemServiceOfAProgramItsAccountCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::testing::TempFolder tmp("kavrin-service");
  const std::string root = tmp.Path(), shared = root + "/shared";
  fsys::create_directories(shared);
  fsys::create_directories(root + "/etc");
  fsys::create_directories(root + "/tools");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  auto bin = base::fs::ReadFile(KAVRIN_TEST_BIN);
  ASSERT_TRUE(bin);
  ASSERT_TRUE(base::fs::WriteAtomic(shared + "/kavrin", *bin, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/tools/systemctl",
                                    "#!/bin/sh\necho \"$*\" >>" + root + "/calls\n", 0755));
  int port = base::net::testing::FreeLoopbackPort();
  fsys::create_directories(root + "/data");
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/data/server.json",
                                    "{\"port\": " + std::to_string(port) + "}\n"));
  auto out = base::Run(
      kBg, {.program = shared + "/kavrin",
            .args = {"service", "install", "--user", "nobody"},
            .env = std::vector<std::string>{
                "HOME=/root", "DATA_DIR=" + root + "/data", "PATH=" + root + "/tools:/usr/bin:/bin",
                "KAVRIN_UPDATE_INSECURE=1", "KAVRIN_TEST_SYSTEM_ROOT=" + root + "/etc"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 1) << out->out;
  EXPECT_NE(out->err_tail.find(shared + "/kavrin can be changed by accounts other than root"),
            std::string::npos)
      << out->err_tail;
  EXPECT_NE(out->err_tail.find("`sudo install -m 755 " + shared +
                               "/kavrin /usr/local/bin/kavrin` and then `sudo "
                               "/usr/local/bin/kavrin service install`"),
            std::string::npos)
      << out->err_tail;
  EXPECT_FALSE(base::fs::Exists(root + "/etc/kavrin.service"));
  EXPECT_FALSE(base::fs::Exists(root + "/calls"));
}

// The macOS tools the menu-bar application's update runs, as stand-ins first on PATH, each noting
// its call: hdiutil mounts a disk image (here a tar file) on the folder it is given, ditto copies
// a bundle, codesign verifies a bundle holding Contents/CodeResources and describes its signature
// with the team of Contents/team; osascript and launchctl do nothing; open starts the bundle's
// server again as the application would.
void AppTools(const std::string& tools, const std::string& calls, const std::string& open_body) {
  fsys::create_directories(tools);
  auto tool = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::fs::WriteAtomic(
        tools + "/" + name, "#!/bin/sh\necho \"" + name + " $*\" >>'" + calls + "'\n" + body,
        0755));
  };
  tool("hdiutil",
       "case \"$1\" in\n"
       "attach) tar -xf \"$7\" -C \"$6\" || exit 1 ;;\n"
       "detach) rm -rf \"$3\"/* ;;\n"
       "esac\n");
  tool("ditto", "cp -R \"$1\" \"$2\"\n");
  tool("codesign",
       "case \"$1\" in\n"
       "--verify) [ -f \"$4/Contents/CodeResources\" ] || exit 1 ;;\n"
       "-dv) echo \"TeamIdentifier=$(cat \"$3/Contents/team\")\" >&2 ;;\n"
       "esac\n");
  tool("osascript", "");
  tool("launchctl", "");
  tool("open", open_body);
}

// `kavrin update apply` as the menu-bar application's hand-over runs it: the server runs from
// inside the application bundle; the applier mounts the staged disk image, copies and checks the
// new bundle, swaps it in, stops the running server, opens the application again (the stand-in
// open starts the bundle's server) and waits until it answers as 1.5.0.
TEST_F(ServerUpdate, ApplyReplacesTheMenuBarAppAndOpensItAgain) {
  std::string old_build = Stamped("1.4.0"), new_build = Stamped("1.5.0");
  ASSERT_FALSE(old_build.empty());
  std::string app = tmp_ / "Applications/Kavrin Server.app", data = tmp_ / "data";
  std::string program = app + "/Contents/MacOS/kavrin";
  fsys::create_directories(app + "/Contents/MacOS");
  ASSERT_TRUE(base::fs::WriteAtomic(program, old_build, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(app + "/Contents/team", "ABCDE12345"));
  ASSERT_TRUE(base::fs::WriteAtomic(app + "/Contents/CodeResources", "sealed"));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "kavrin-1.5.0", new_build, 0755));
  std::vector<std::string> env = {"DATA_DIR=" + data,
                                  "HOME=" + tmp_.Path(),
                                  "PATH=/usr/bin:/bin",
                                  "KAVRIN_DISCOVERY=off",
                                  "KAVRIN_REQUIRE_DEVICES=0",
                                  "KAVRIN_UPDATE_CHECK=0",
                                  "SALVERIN_LINK_ADDR=127.0.0.1:0"};
  Start(env, program);
  ASSERT_NO_FATAL_FAILURE(SetUpServer());

  std::string exports;
  for (const auto& e : env) exports += "export '" + e + "'\n";
  std::string pidfile = tmp_ / "server.pid", tools = tmp_ / "tools", calls = tmp_ / "calls";
  ASSERT_NO_FATAL_FAILURE(AppTools(
      tools, calls,
      exports + "setsid \"$1/Contents/MacOS/kavrin\" serve --headless --port " +
          std::to_string(port_) + " >>'" + (tmp_ / "server.log") +
          "' 2>&1 &\n"
          // The server leaves this script's process group, which goes when the script ends.
          "new=$!; while [ \"$(cut -d' ' -f6 /proc/$new/stat)\" != $new ]; do sleep 0.05; done\n"
          "echo $new >'" +
          pidfile + "'\n"));
  struct StopStarted {
    std::string pidfile;
    ~StopStarted() {
      if (auto pid = base::fs::ReadFile(pidfile)) ::kill(std::atoi(pid->c_str()), SIGKILL);
    }
  } stop_started{pidfile};

  // The release's disk image holds the new bundle, signed by the same team.
  std::string image = tmp_ / "image", bundle = image + "/Kavrin Server.app";
  fsys::create_directories(bundle + "/Contents/MacOS");
  ASSERT_TRUE(base::fs::WriteAtomic(bundle + "/Contents/MacOS/kavrin",
                                    "#!/bin/sh\nexec '" + (tmp_ / "kavrin-1.5.0") + "' \"$@\"\n",
                                    0755));
  ASSERT_TRUE(base::fs::WriteAtomic(bundle + "/Contents/team", "ABCDE12345"));
  ASSERT_TRUE(base::fs::WriteAtomic(bundle + "/Contents/CodeResources", "sealed"));
  auto tar = base::Run(
      kBg,
      {.program = "tar", .args = {"-cf", tmp_ / "image.tar", "-C", image, "Kavrin Server.app"}});
  ASSERT_TRUE(tar && tar->status.Success());
  std::string dmg = *base::fs::ReadFile(tmp_ / "image.tar");
  ASSERT_NO_FATAL_FAILURE(StageRelease(data, "Kavrin-Server.dmg", dmg, 0644));

  PathFor path;
  path.First(tools);
  std::string out;
  auto st = Apply(data, "app", program, &out);
  ASSERT_TRUE(st) << st.error().Message() << "\n"
                  << out << base::fs::ReadFile(calls).value_or("no calls") << "\n"
                  << base::fs::ReadFile(tmp_ / "server.log").value_or("no server log");
  EXPECT_EQ(out, "Updated from 1.4.0 to 1.5.0.\n");
  EXPECT_EQ(Call("GET", "/healthz").version, "1.5.0");
  EXPECT_EQ(*RunVersion(kBg, program), "1.5.0");
  EXPECT_EQ(
      *RunVersion(kBg, tmp_ / "Applications/.Kavrin Server.app.previous/Contents/MacOS/kavrin"),
      "1.4.0");
  std::string said = base::fs::ReadFile(calls).value_or("");
  EXPECT_NE(said.find("osascript -e tell application id \"net.orchidvale.kavrin.server\" to quit\n"
                      "launchctl kill SIGTERM gui/1000/net.orchidvale.kavrin.server\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("open " + app + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("hdiutil detach -force "), std::string::npos) << said;
  auto last = LastResult(data + "/update");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->ok);
}

// The farm's worker of a release reports the version the release is stamped with, which the
// farm compares with the one it asked for, not the version its build was compiled with.
TEST(WorkerRelease, ReportsTheVersionItIsStampedWith) {
  base::testing::TempFolder tmp("kavrin-worker-release");
  std::string program = tmp / "kavrin";
  ASSERT_TRUE(base::fs::WriteAtomic(program, Stamped("1.4.3"), 0755));
  auto out = base::Run(kBg, {.program = program, .args = {"salverin-worker", "version"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "1.4.3\n") << out->err_tail;
}

// An "app" install can update itself only where its bundle lies in a folder it may write and
// the tools that swap the bundle are there; else it says why and never offers the install.
TEST(AppInstaller, IsReadyOnlyWhereItCanReplaceTheBundle) {
  base::testing::TempFolder tmp("kavrin-app");
  std::string app = tmp / "Applications/Kavrin Server.app";
  fsys::create_directories(app + "/Contents/MacOS");
  std::string tools = tmp / "tools";
  ASSERT_NO_FATAL_FAILURE(AppTools(tools, tmp / "calls", ""));
  PathFor path;
  struct Case {
    std::string name, exe, path;
    bool ready;
    std::string why;
  };
  const std::string folder = tmp / "Applications";
  const Case cases[] = {
      {"inside the bundle", app + "/Contents/MacOS/kavrin", tools + ":/usr/bin:/bin", true, ""},
      {"not in a bundle", tmp / "kavrin", tools + ":/usr/bin:/bin", false, ""},
      {"without the tools", app + "/Contents/MacOS/kavrin", "/usr/bin:/bin", false,
       "Kavrin can't replace " + app +
           " itself (hdiutil isn't on this computer); download the "
           "new app and drag it into " +
           folder + "."},
  };
  for (const Case& c : cases) {
    path.Set(c.path);
    auto installer =
        startup::NewUpdateInstaller({.method = "app"}, tmp / "data", "1.4.0", nullptr, c.exe);
    auto [ready, why] = installer->Ready();
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

// `kavrin service install` as a person runs it on this computer, without sudo: the program run as
// an account of its own (so a test running as root never touches the computer's services), with
// a stand-in systemctl first on PATH. The per-user unit and update units it writes are accepted
// by systemd's own checker.
TEST(ServiceInstall, TheProgramWritesUnitsSystemdAccepts) {
  if (::geteuid() != 0 || !base::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  if (!base::LookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  base::testing::TempFolder tmp("kavrin-service");
  std::string root = tmp.Path();
  fsys::create_directories(root + "/bin");
  fsys::create_directories(root + "/home");
  fsys::create_directories(root + "/data");
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/bin/systemctl",
                                    "#!/bin/sh\necho \"$*\" >>" + root + "/calls\nexit 0\n", 0755));
  int port = base::net::testing::FreeLoopbackPort();
  ASSERT_TRUE(base::fs::WriteAtomic(root + "/data/server.json",
                                    "{\"port\": " + std::to_string(port) + "}\n"));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto out = base::Run(
      kBg, {.program = "setpriv",
            .args = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVRIN_BIN, "service",
                     "install"},
            .env = std::vector<std::string>{"HOME=" + root + "/home", "DATA_DIR=" + root + "/data",
                                            "PATH=" + root + "/bin:/usr/bin:/bin", "USER=nobody"}});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->status.code, 0) << out->out << out->err_tail;
  std::string dir = root + "/home/.config/systemd/user";
  EXPECT_EQ(out->out.substr(0, out->out.find('\n')),
            "✓ Kavrin runs as a service and starts by itself (" + dir + "/kavrin.service)");
  EXPECT_EQ(*base::fs::ReadFile(root + "/calls"),
            "--user daemon-reload\n--user enable kavrin\n--user restart kavrin\n"
            "--user enable --now kavrin-update.path\n");
  auto v = base::Run(kBg, {.program = "systemd-analyze",
                           .args = {"verify", dir + "/kavrin.service", dir + "/kavrin-update.path",
                                    dir + "/kavrin-update.service"}});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status.code, 0) << v->out << v->err_tail;
  auto status = base::Run(
      kBg, {.program = "setpriv",
            .args = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVRIN_BIN, "service",
                     "status"},
            .env = std::vector<std::string>{"HOME=" + root + "/home", "DATA_DIR=" + root + "/data",
                                            "PATH=" + root + "/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->out, "Kavrin service: stopped (" + dir +
                             "/kavrin.service)\nLogs: journalctl --user -u kavrin -f\n");
}

// `kavrin service install` where it cannot or must not install: as a plain user whose login has
// no service manager (the stand-in systemctl answers as systemd does then), and as root without
// sudo, which names no account to run the server as. Each says why in a sentence and leaves no
// unit file behind.
TEST(ServiceInstall, RefusalsSayWhyAndLeaveNoUnitBehind) {
  if (::geteuid() != 0 || !base::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const std::string system_unit = "/etc/systemd/system/kavrin.service";
  const bool had_system_unit = base::fs::Exists(system_unit);
  struct Case {
    const char* name;
    bool plain_user;
    std::string systemctl;  // the stand-in's body
    std::string says;
  };
  const Case cases[] = {
      {"plain user without a service manager", true,
       "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n",
       "kavrin: your login has no service manager of its own"},
      {"root without sudo", false, "exit 0\n", "kavrin: Kavrin doesn't run its server as root"},
  };
  for (const Case& c : cases) {
    base::testing::TempFolder tmp("kavrin-service");
    std::string root = tmp.Path();
    for (const char* d : {"/bin", "/home", "/data"}) fsys::create_directories(root + d);
    ASSERT_TRUE(base::fs::WriteAtomic(root + "/bin/systemctl",
                                      "#!/bin/sh\necho \"$*\" >>" + root + "/calls\n" + c.systemctl,
                                      0755));
    int port = base::net::testing::FreeLoopbackPort();
    ASSERT_TRUE(base::fs::WriteAtomic(root + "/data/server.json",
                                      "{\"port\": " + std::to_string(port) + "}\n"));
    std::vector<std::string> args = {KAVRIN_BIN, "service", "install"};
    if (c.plain_user) {
      ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
      for (const auto& e : fsys::recursive_directory_iterator(root)) {
        ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
      }
      ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    auto out = base::Run(
        kBg,
        {.program = c.plain_user ? "setpriv" : KAVRIN_BIN,
         .args = std::vector<std::string>(args.begin() + (c.plain_user ? 0 : 1), args.end()),
         .env = std::vector<std::string>{"HOME=" + root + "/home", "DATA_DIR=" + root + "/data",
                                         "PATH=" + root + "/bin:/usr/bin:/bin", "USER=nobody"}});
    if (!had_system_unit && base::fs::Exists(system_unit)) ::unlink(system_unit.c_str());
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(out->status.code, 1) << c.name << ": " << out->out << out->err_tail;
    EXPECT_NE(out->err_tail.find(c.says), std::string::npos) << c.name << ": " << out->err_tail;
    EXPECT_EQ(out->err_tail.find("No medium"), std::string::npos) << c.name;
    std::error_code ec;
    EXPECT_FALSE(fsys::exists(root + "/home/.config/systemd/user/kavrin.service", ec)) << c.name;
    EXPECT_FALSE(fsys::exists(root + "/home/.config/systemd/user/kavrin-update.path", ec))
        << c.name;
    if (!had_system_unit) {
      EXPECT_FALSE(base::fs::Exists(system_unit)) << c.name;
    }
    if (!c.plain_user) {
      EXPECT_FALSE(base::fs::Exists(root + "/calls")) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavrin::update

// `kavrin serve` as a user starts it: the real program on a fresh data folder and a free port.
#include "kavrin/app/cmd/serve_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/net/net.h"
#include "base/net/testing.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "database/db/open.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::cmd {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

using base::net::testing::FreeLoopbackPort;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavrin-serve-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ + "/data";
    media_ = root_ + "/media";
    fs::create_directories(media_ + "/films");
    for (int i = 1; i <= 10; ++i) {
      std::ofstream(media_ + "/films/Film " + std::to_string(i) + " (20" + std::to_string(10 + i) +
                    ").mkv")
          << "x";
    }
    port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    // The built-in farm's session hub on a free loopback port, so parallel servers never race
    // for its fixed default.
    std::vector<std::string> env = {"DATA_DIR=" + data_, "HOME=" + root_, "PATH=/usr/bin:/bin",
                                    "KAVRIN_DISCOVERY=off", "SALVERIN_LINK_ADDR=127.0.0.1:0",
                                    // No test reaches the release server.
                                    "KAVRIN_UPDATE_CHECK=0"};
    // A variable given again replaces the default (the first of two is the one a program reads).
    for (const auto& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  void Start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    auto p = base::Process::Start(
        base::Context::Background(),
        {.program = KAVRIN_BIN, .args = std::move(args), .env = Env(std::move(extra_env))});
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    // Drain standard output so the server never blocks on it.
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
  // Stops the server as a service manager does: SIGTERM, and SIGKILL when it has not ended
  // within `grace`, with what the server that did not stop was doing printed for the failure
  // (its threads' stacks, signal state and open files), and whether a second SIGTERM stopped it.
  base::Result<base::ExitStatus> Stop(std::chrono::seconds grace = 120s) {
    (void)proc_->Signal(SIGTERM);
    if (!Ended(proc_->Pid(), grace)) {
      std::string state = ProcessState(proc_->Pid());
      (void)proc_->Signal(SIGTERM);
      const bool second = Ended(proc_->Pid(), 15s);
      ADD_FAILURE() << "the server did not stop within " << grace.count() << " s; a second SIGTERM "
                    << (second ? "stopped it" : "did not stop it either") << "\n"
                    << state << "\n"
                    << Out();
      proc_->Kill();
    }
    auto st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return st;
  }
  // Whether the child has ended (reaped or not) within the time; it is left for Wait to reap.
  static bool Ended(pid_t pid, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;
      }
      if (info.si_pid == pid) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // What a running process is doing, for a failure that would otherwise say only that it waited:
  // each thread's signal state, the open files and every thread's stack.
  static std::string ProcessState(pid_t pid) {
    std::string out;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
      auto status = base::fs::ReadFile(task.path().string() + "/status");
      if (!status) continue;
      out += "task " + task.path().filename().string() + ":";
      std::istringstream lines(*status);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Sig") || line.starts_with("ShdPnd")) out += " " + line;
      }
      out += "\n";
    }
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
      out += "fd " + fd.path().filename().string() + " -> " +
             fs::read_symlink(fd.path(), ec).string() + "\n";
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto got = base::Run(
        ctx, {.program = "gdb",
              .args = {"-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"}});
    cancel();
    if (!got) return out + "no stacks: " + got.error().Message();
    return out + got->out + got->err_tail;
  }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    return CallURL(method, "http://127.0.0.1:" + std::to_string(port_) + path, body, token);
  }
  Reply CallURL(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& token = "") {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(url);
    if (!token.empty()) req.header.Set("X-Kavrin-Setup-Token", token);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    // Generous: a set-up finish on a busy machine migrates a new database within the call.
    http::Client c({.timeout = 30s});
    auto resp = c.Do(base::Context::Background(), req);
    if (!resp) return {.body = resp.error().Message()};
    // A server killed in the middle of its answer leaves the body unreadable: no answer.
    auto got = resp->ReadBody();
    if (!got) return {.body = got.error().Message()};
    Reply r{resp->status, std::move(*got), {}};
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
  }
  // Whether the server's output holds text within 30 s: it is written by the server and read
  // by another thread, so it can come after the server already answers.
  bool OutHas(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Polls until path answers with want, for at most 10 s.
  bool WaitFor(const std::string& path, int want) {
    for (int i = 0; i < 200; ++i) {
      if (Call("GET", path).status == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Finishes the running server's set-up with the owner and the films library, and waits until
  // it is back in normal service.
  void FinishSetUp() {
    auto token = base::fs::ReadFile(data_ + "/setup-token");
    ASSERT_TRUE(token);
    const std::string rel = media_.substr(1) + "/films";
    auto fin = Call("POST", "/kavrin/v1/setup/finish",
                    R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                    R"("libraries":[{"name":"Films","kind":"movies","path":")" +
                        rel + R"("}]})",
                    token->substr(0, token->size() - 1));
    ASSERT_EQ(fin.status, 200) << fin.body;
    ASSERT_TRUE(WaitFor("/healthz", 204));
  }
  base::Output RunTool(std::vector<std::string> args, std::vector<std::string> extra = {},
                       std::optional<std::string> input = std::nullopt) {
    auto out = base::Run(base::Context::Background(), {.program = KAVRIN_BIN,
                                                       .args = std::move(args),
                                                       .env = Env(std::move(extra)),
                                                       .stdin_data = std::move(input)});
    EXPECT_TRUE(out);
    return out ? *out : base::Output{};
  }

  std::string root_, data_, media_;
  int port_ = 0;
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// Started with a browser on this computer, set-up answers on loopback only; the recovery link
// must name that address, and it must open.
TEST_F(ServeTest, SetupLinkNamesTheAddressSetupListensOn) {
  fs::create_directories(data_);
  std::ofstream(data_ + "/server.json") << R"({"port": )" << port_ << "}";
  Start({"serve"});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  auto token = base::fs::ReadFile(data_ + "/setup-token");
  ASSERT_TRUE(token);
  std::string tok(base::text::TrimSpace(*token));

  auto link = RunTool({"setup-link"});
  EXPECT_EQ(link.status.code, 0) << link.err_tail;
  std::string want = "http://127.0.0.1:" + std::to_string(port_) + "/setup?token=" + tok + "\n";
  EXPECT_NE(link.out.find(want), std::string::npos) << link.out;
  EXPECT_EQ(Call("GET", "/setup?token=" + tok).status, 200);

  ASSERT_TRUE(Stop());
  EXPECT_FALSE(base::fs::Exists(data_ + "/setup-address"));
}

TEST_F(ServeTest, FirstRunSetupRestartAndStop) {
  Start({"serve", "--headless", "--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  pid_t pid = proc_->Pid();
  EXPECT_TRUE(OutHas("Kavrin needs setting up.")) << Out();
  auto token = base::fs::ReadFile(data_ + "/setup-token");
  ASSERT_TRUE(token);
  std::string tok = token->substr(0, token->size() - 1);
  EXPECT_TRUE(OutHas("/setup?token=" + tok)) << Out();

  auto link = RunTool({"setup-link"});
  EXPECT_EQ(link.status.code, 0);
  EXPECT_NE(link.out.find("/setup?token=" + tok + "\n"), std::string::npos);

  EXPECT_EQ(Call("GET", "/kavrin/v1/setup").body, "{\"required\":true,\"token_valid\":false}\n");
  // The set-up page itself is the web application's entry page, on every client-side route.
  for (const char* path : {"/", "/setup"}) {
    auto page = Call("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos) << path;
  }
  EXPECT_EQ(Call("GET", "/config.json").json["apiBaseUrl"], "/kavrin/v1");
  std::string rel = media_.substr(1) + "/films";
  auto det = Call("GET", "/kavrin/v1/setup/detect?path=" + http::QueryEscape(rel), "", tok);
  EXPECT_EQ(det.json["kind"], "movies");
  EXPECT_EQ(det.json["count"], 10);

  auto fin = Call("POST", "/kavrin/v1/setup/finish",
                  R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                  R"("libraries":[{"name":"Films","kind":"movies","path":")" +
                      rel + R"("}]})",
                  tok);
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_TRUE(fin.json.contains("access_token"));
  struct stat st;
  ASSERT_EQ(::stat((data_ + "/kavrin.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((data_ + "/server.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(base::fs::Exists(data_ + "/setup-token"));

  // The same process, restarted into the server: its status is no longer the set-up one.
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    auto s = Call("GET", "/kavrin/v1/setup");
    serving = s.status != 0 && s.status != 200;
    if (!serving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(serving);
  EXPECT_EQ(proc_->Pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(WaitFor("/healthz", 204));
  // The built-in farm coordinator runs inside the server, on an SQLite file of its own.
  ASSERT_EQ(::stat((data_ + "/salverin/salverin.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((data_ + "/salverin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // It issued the server's own farm credentials.
  for (const char* key : {"/salverin-client/key.pem", "/salverin-admin/key.pem"}) {
    ASSERT_EQ(::stat((data_ + key).c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_mode & 0777, 0600) << key;
  }
  // The log names the coordinator's private address, where it answers its health check.
  {
    // The log goes to standard error.
    const std::string out = proc_->StderrTail();
    auto logged = out.find("built-in salverin running");
    ASSERT_NE(logged, std::string::npos) << out;
    const std::string rest = out.substr(logged);
    const std::string scheme = "http://127.0.0.1:";
    auto at = rest.find(scheme);
    ASSERT_NE(at, std::string::npos) << rest.substr(0, 300);
    auto end = rest.find("/salverin/v1", at);
    ASSERT_NE(end, std::string::npos) << rest.substr(0, 300);
    auto health = CallURL("GET", rest.substr(at, end - at) + "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  }
  // Without farm sessions the session hub for the farm's workers opens no port.
  EXPECT_EQ(Out().find("session hub listening"), std::string::npos) << Out();
  // The running server serves the web application beside the media API.
  auto page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(Call("GET", "/films/some-film").body, page.body);
  EXPECT_EQ(Call("GET", "/missing.png").status, 404);

  // TLS on the same port.
  auto tls =
      base::net::TLSConfig::NewClient({.server_name = "kavrin", .insecure_skip_verify = true});
  ASSERT_TRUE(tls);
  auto conn = base::net::DialTLS(base::Context::Background(), "127.0.0.1:" + std::to_string(port_),
                                 *tls, 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->Close();

  EXPECT_EQ(RunTool({"healthcheck"}, {"ADDR=:" + std::to_string(port_)}).status.code, 0);

  auto stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << stopped->String();

  // A second start succeeds at once on the same port.
  Start({"serve", "--headless", "--port", std::to_string(port_)});
  EXPECT_TRUE(WaitFor("/healthz", 204));
  stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0);

  // The owner tool on the set-up database.
  auto owner = RunTool({"owner", "--profile", " ada "}, {"KAVRIN_OWNER_PASSWORD=another pass"});
  EXPECT_EQ(owner.status.code, 0) << owner.err_tail;
  EXPECT_EQ(owner.out, "Ada is now the owner. Use this password to join devices to Kavrin.\n");
  owner = RunTool({"owner"}, {"KAVRIN_OWNER_PASSWORD=1234567"});
  EXPECT_EQ(owner.status.code, 1);
  EXPECT_EQ(owner.err_tail, "kavrin: a password must be at least 8 characters\n");
  owner = RunTool({"owner", "--profile", "Bob"}, {"KAVRIN_OWNER_PASSWORD=12345678"});
  EXPECT_EQ(owner.err_tail, "kavrin: no profile is called \"Bob\"; profiles: Ada\n");
  owner = RunTool({"owner"}, {}, "secret one\nsecret two");
  EXPECT_EQ(owner.err_tail, "kavrin: the passwords don't match\n");
  owner = RunTool({"owner"}, {}, "secret one\nsecret one");
  EXPECT_EQ(owner.status.code, 0) << owner.err_tail;
  EXPECT_EQ(RunTool({"setup-link"}).err_tail, "kavrin: Kavrin is already set up\n");

  // The demonstration reset on the same database: only admins, and the device of set-up was
  // joined by the owner, so nothing is removed.
  auto demo = RunTool({"demo-reset", "--keep-devices", "0"});
  EXPECT_EQ(demo.status.code, 0) << demo.err_tail;
  EXPECT_EQ(demo.out,
            "Reset 0 member profile(s) and removed 0 device(s) that joined without approval more "
            "than 0s ago.\n");
  demo = RunTool({"demo-reset", "--keep-devices", "soon"});
  EXPECT_EQ(demo.status.code, 1);
  EXPECT_NE(demo.err_tail.find("invalid value \"soon\" for flag -keep-devices"), std::string::npos)
      << demo.err_tail;
}

TEST_F(ServeTest, SignalDuringSetupExitsCleanly) {
  EXPECT_EQ(RunTool({"setup-link"}).err_tail,
            "kavrin: Kavrin hasn't been started yet; run kavrin serve --headless and it prints "
            "the setup link\n");
  Start({"serve", "--port", std::to_string(port_)});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  auto st = Stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(base::fs::Exists(data_ + "/kavrin.db"));
}

// Started without --headless, the server opens the set-up link in a browser only where there is a
// desktop to show one; elsewhere (a server over SSH) it starts nothing and prints nothing of the
// opener's. The opener on the path is a stand-in that notes its call and complains on its error
// output, as xdg-open does when it finds no browser.
TEST_F(ServeTest, BrowserOpensOnlyOnADesktop) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"no display", {}, false},
      {"X display", {"DISPLAY=:7"}, true},
      {"Wayland display", {"WAYLAND_DISPLAY=wayland-1"}, true},
      {"empty display", {"DISPLAY="}, false},
  };
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  const std::string marker = root_ + "/opened";
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\necho \"$1\" > " << marker
           << "\necho 'xdg-open: no method available for opening' >&2\nexit 3\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_, ec);
    fs::remove(marker, ec);
    std::vector<std::string> env = c.env;
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    Start({"serve", "--port", std::to_string(port_)}, env);
    ASSERT_TRUE(WaitFor("/healthz", 200));
    ASSERT_TRUE(OutHas("/setup?token="));
    if (c.opened) {
      bool seen = false;
      for (int i = 0; i < 200 && !seen; ++i) {
        seen = base::fs::Exists(marker);
        if (!seen) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(seen);
      // Written by the opener as the server runs; the whole link by the time it is read.
      std::this_thread::sleep_for(100ms);
      auto link = base::fs::ReadFile(marker);
      ASSERT_TRUE(link);
      EXPECT_NE(link->find("/setup?token="), std::string::npos) << *link;
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(base::fs::Exists(marker));
    }
    std::string err = proc_->StderrTail();
    EXPECT_EQ(err.find("xdg-open"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not open a browser"), std::string::npos) << err;
    auto st = Stop();
    ASSERT_TRUE(st);
  }
}

TEST_F(ServeTest, UnreadableDataFolderIsNoFirstRun) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(data_);
  ::chmod(data_.c_str(), 0);
  auto out = RunTool({"serve", "--headless", "--port", std::to_string(port_)});
  ::chmod(data_.c_str(), 0700);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_FALSE(base::fs::Exists(data_ + "/setup-token"));
}

// Set-up completion killed at random moments: every next start is either still a first run that
// offers set-up, or a server that is fully set up, with no set-up token left over.
TEST_F(ServeTest, KilledSetupCompletionRestartsCleanly) {
  const std::string rel = media_.substr(1) + "/films";
  auto answers_with = [&](const std::string& extra) {
    return R"({"name":"Den",)" + extra + R"("owner":{"name":"Ada","password":"correct horse"},)" +
           R"("libraries":[{"name":"Films","kind":"movies","path":")" + rel + R"("}]})";
  };
  const std::string answers = answers_with("");
  // Completion is the same with the built-in farm off, while the farm's first start (its
  // authority, its database and a worker probing ffmpeg) costs as much as the rest of a round:
  // every other round leaves it out, and in the others the kills still fall while it starts.
  const std::string answers_farm_off = answers_with(R"("salverin":"off",)");
  // How long completion takes here, so the kills fall before, during and just after it.
  std::chrono::milliseconds took;
  {
    Start({"serve", "--headless", "--port", std::to_string(port_)});
    ASSERT_TRUE(WaitFor("/healthz", 200));
    auto token = base::fs::ReadFile(data_ + "/setup-token");
    ASSERT_TRUE(token);
    auto start = std::chrono::steady_clock::now();
    auto fin =
        Call("POST", "/kavrin/v1/setup/finish", answers, token->substr(0, token->size() - 1));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    ASSERT_EQ(fin.status, 200) << fin.body;
    ASSERT_TRUE(WaitFor("/healthz", 204));
    ASSERT_TRUE(Stop());
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay_ms(0, took.count() * 3 / 2);
  int first_runs = 0, set_up = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start({"serve", "--headless", "--port", std::to_string(port_)});
    ASSERT_TRUE(WaitFor("/healthz", 200));
    auto token = base::fs::ReadFile(data_ + "/setup-token");
    ASSERT_TRUE(token);
    std::string tok = token->substr(0, token->size() - 1);
    const std::string& said = round % 2 == 0 ? answers : answers_farm_off;
    std::thread finish([&] { (void)Call("POST", "/kavrin/v1/setup/finish", said, tok); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
    finish.join();
    if (reader_.joinable()) reader_.join();
    proc_.reset();

    Start({"serve", "--headless", "--port", std::to_string(port_)});
    bool answered = false;
    int health = 0;
    for (int i = 0; i < 200 && !answered; ++i) {
      health = Call("GET", "/healthz").status;
      answered = health == 200 || health == 204;
      if (!answered) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(answered) << Out();
    if (health == 200) {
      // Still a first run: set-up is offered, with a token to start it.
      ++first_runs;
      EXPECT_EQ(Call("GET", "/kavrin/v1/setup").json["required"], true);
      EXPECT_TRUE(base::fs::Exists(data_ + "/setup-token"));
      EXPECT_FALSE(base::fs::Exists(data_ + "/kavrin.db"));
      auto st = Stop();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0);
      continue;  // the next round completes set-up on what this attempt left behind
    }
    ++set_up;
    EXPECT_FALSE(base::fs::Exists(data_ + "/setup-token"));
    EXPECT_EQ(RunTool({"setup-link"}).err_tail, "kavrin: Kavrin is already set up\n");
    auto st = Stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    {
      auto pool = db::Open(base::Context::Background(), "sqlite:" + data_ + "/kavrin.db");
      ASSERT_TRUE(pool) << pool.error().Message();
      int64_t owners = 0, libraries = 0;
      std::string name;
      EXPECT_TRUE((*pool)
                      ->QueryRow(base::Context::Background(),
                                 "select count(*) from users where owner and name = 'Ada'")
                      ->Scan({&owners}));
      EXPECT_TRUE((*pool)
                      ->QueryRow(base::Context::Background(),
                                 "select count(*) from libraries where name = 'Films'")
                      ->Scan({&libraries}));
      (*pool)->Close();
      EXPECT_EQ(owners, 1);
      EXPECT_EQ(libraries, 1);
    }
    // The next round starts from nothing again.
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  std::cout << "first runs: " << first_runs << ", set up: " << set_up << "\n";
}

TEST_F(ServeTest, ServerSettingsChangeRestartsOnce) {
  Start({"serve", "--headless", "--port", std::to_string(port_)}, {"KAVRIN_REQUIRE_DEVICES=0"});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  pid_t pid = proc_->Pid();
  ASSERT_NO_FATAL_FAILURE(FinishSetUp());
  auto count = [this](std::string_view line) {
    std::string out = Out();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  auto restarts = [&] { return count("restarting to apply server settings"); };
  // The server answers until it stops for the restart: only a new "kavrin ready" shows the
  // fresh run.
  const size_t readies = count("\"kavrin ready\"");

  auto r = Call("PUT", "/kavrin/v1/settings/server", R"({"local_worker":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["restarting"], true);
  auto stored = base::fs::ReadFile(data_ + "/server.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(nlohmann::json::parse(*stored)["local_worker"], false);
  // The same process runs afresh and answers again, with the new value in force. Stopping takes
  // up to the built-in coordinator's grace for requests in flight and the children's stop, so
  // the wait is generous.
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + 150s;
  while (!back && std::chrono::steady_clock::now() < until) {
    back = restarts() == 1 && count("\"kavrin ready\"") > readies &&
           Call("GET", "/healthz").status == 204;
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back) << ProcessState(pid) << "\n" << Out();
  EXPECT_EQ(proc_->Pid(), pid);
  EXPECT_TRUE(WaitFor("/healthz", 204));
  auto now = Call("GET", "/kavrin/v1/settings/server");
  ASSERT_EQ(now.status, 200) << now.body << "\n" << Out();
  EXPECT_EQ(now.json["local_worker"], false);
  EXPECT_EQ(restarts(), 1u);
  auto st = Stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// A connection to the server from the loopback address `from` (127.0.0.x): one test can be
// several clients of the running server.
struct FromConn : base::http::testing_tls::FromConn {
  FromConn(const std::string& from, int port) : base::http::testing_tls::FromConn(from, port, 20) {}
};

// One request from `from`, its connection closed after the reply: the status and the body.
struct RawReply {
  int status = 0;
  std::string body;
  nlohmann::json json;
};
RawReply AskFrom(const std::string& from, int port, const std::string& method,
                 const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = {}) {
  FromConn c(from, port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kavrin\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (!c.Send(req)) return {};
  std::string got = c.ReadToEnd();
  RawReply r;
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return r;
  r.status = std::stoi(got.substr(9, 3));
  auto at = got.find("\r\n\r\n");
  if (at != std::string::npos) r.body = got.substr(at + 4);
  // A chunked body is read as JSON from its first "{".
  auto brace = r.body.find('{');
  r.json = nlohmann::json::parse(
      brace == std::string::npos ? "" : r.body.substr(brace, r.body.rfind('}') - brace + 1),
      nullptr, false);
  return r;
}

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// On its defaults the running server keeps serving a household while an outsider on another
// address holds hundreds of slow request bodies, guesses passwords and pairing codes and peeks
// at a pairing's poll address: normal requests are answered, the server's threads stay
// bounded, the owner still joins and approves, and the waiting device still collects its
// tokens.
TEST_F(ServeTest, OutsidersCannotBlockNormalClientsPairingOrLogins) {
  // Nothing here plays or encodes: an ffmpeg without accelerators keeps the hardware detection of
  // the built-in farm's worker quick; detection has tests of its own.
  const std::string ffmpeg = root_ + "/ffmpeg";
  ASSERT_TRUE(
      base::fs::WriteAtomic(ffmpeg, "#!/bin/sh\necho 'Hardware acceleration methods:'\n", 0755));
  Start({"serve", "--headless", "--port", std::to_string(port_)}, {"FFMPEG_BIN=" + ffmpeg});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  ASSERT_NO_FATAL_FAILURE(FinishSetUp());
  const pid_t pid = proc_->Pid();
  const std::string home = "127.0.0.2", outsider = "127.0.0.1";

  // Hundreds of slow bodies from the outsider's address.
  int before = ThreadsOf(pid);
  std::vector<std::unique_ptr<FromConn>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<FromConn>(outsider, port_));
    (void)slow.back()->Send(
        "POST /kavrin/v1/devices/join HTTP/1.1\r\nHost: kavrin\r\nContent-Type: "
        "application/json\r\nContent-Length: 100\r\n\r\n{");
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(AskFrom(home, port_, "GET", "/healthz").status, 204) << i;
    EXPECT_EQ(AskFrom(home, port_, "GET", "/kavrin/v1/devices/admins").status, 200) << i;
  }
  int during = ThreadsOf(pid);
  // Generous: nowhere near a thread per slow client.
  EXPECT_LE(during, before + 60) << before << " threads before, " << during << " during";
  slow.clear();

  auto admins = AskFrom(home, port_, "GET", "/kavrin/v1/devices/admins");
  ASSERT_EQ(admins.status, 200) << admins.body;
  const std::string owner = admins.json["items"][0]["id"];
  auto join = [&](const std::string& from, const std::string& password) {
    return AskFrom(from, port_, "POST", "/kavrin/v1/devices/join",
                   nlohmann::json{{"admin", owner}, {"password", password}, {"name", "TV"}}.dump());
  };
  // Wrong passwords from five addresses lock those out, not the owner at home.
  for (int a = 10; a < 15; ++a) {
    for (int i = 0; i < 5; ++i) (void)join("127.0.0." + std::to_string(a), "wrong");
  }
  EXPECT_EQ(join("127.0.0.10", "correct horse").status, 429);
  auto joined = join(home, "correct horse");
  ASSERT_EQ(joined.status, 200) << joined.body;

  // Four addresses of the household's network ask for twenty codes; a new device there still
  // pairs, and a refusal says the real wait.
  RawReply refused;
  for (int a = 30; a < 34; ++a) {
    for (int i = 0; i < 6; ++i) {
      auto r = AskFrom("127.0.0." + std::to_string(a), port_, "POST", "/kavrin/v1/devices/pair");
      if (r.status == 429) refused = r;
    }
  }
  EXPECT_NE(refused.body.find("Try again in 10 minutes."), std::string::npos) << refused.body;
  // A device pairs with a code while the outsider guesses codes and peeks at its poll address.
  auto pair = AskFrom("127.0.0.20", port_, "POST", "/kavrin/v1/devices/pair");
  ASSERT_EQ(pair.status, 201) << pair.body;
  const std::string code = pair.json["code"], poll = pair.json["poll"];
  auto approve = [&](const std::string& from, const std::string& password, const std::string& c) {
    return AskFrom(from, port_, "POST", "/kavrin/v1/devices/pair/approve",
                   nlohmann::json{{"admin", owner}, {"password", password}, {"code", c}}.dump());
  };
  // Without the password a live code and a made-up one get the same answer.
  EXPECT_EQ(approve(outsider, "guess", code).status, 403);
  EXPECT_EQ(approve(outsider, "guess", "ZZZ-ZZZ").status, 403);
  ASSERT_EQ(approve(home, "correct horse", code).status, 200);
  EXPECT_EQ(AskFrom(outsider, port_, "HEAD", "/kavrin/v1/devices/pair/" + poll).status, 200);
  auto collected = AskFrom("127.0.0.20", port_, "GET", "/kavrin/v1/devices/pair/" + poll);
  ASSERT_EQ(collected.status, 200) << collected.body;
  EXPECT_FALSE(collected.json["access_token"].get<std::string>().empty());

  // A refresh sent twice within the grace gets the first answer again.
  const std::string refresh = joined.json["refresh_token"];
  auto once = AskFrom(home, port_, "POST", "/kavrin/v1/devices/refresh",
                      nlohmann::json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(once.status, 200) << once.body;
  auto twice = AskFrom(home, port_, "POST", "/kavrin/v1/devices/refresh",
                       nlohmann::json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(twice.json["refresh_token"], once.json["refresh_token"]);

  // A copy of the paired device's first refresh token, sent inside the grace after the device
  // has rotated twice, is a copy in use: the device is revoked, its newest token with it.
  auto refresh_as = [&](const std::string& from, const std::string& token) {
    return AskFrom(from, port_, "POST", "/kavrin/v1/devices/refresh",
                   nlohmann::json{{"refresh_token", token}}.dump());
  };
  const std::string r0 = collected.json["refresh_token"];
  auto r1 = refresh_as("127.0.0.20", r0);
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto r2 = refresh_as("127.0.0.20", r1.json["refresh_token"]);
  ASSERT_EQ(r2.status, 200) << r2.body;
  auto stolen = refresh_as(outsider, r0);
  EXPECT_EQ(stolen.status, 401) << stolen.body;
  EXPECT_TRUE(stolen.json.value("refresh_token", "").empty()) << stolen.body;
  EXPECT_EQ(refresh_as("127.0.0.20", r2.json["refresh_token"]).status, 401);
  EXPECT_TRUE(OutHas("a replaced refresh token was used again")) << Out();

  // As the owner on the joined device: an API key asked with no scope is refused, and so is a
  // server name with a NUL in it.
  const std::string access =
      "Authorization: Bearer " + joined.json["access_token"].get<std::string>();
  auto unlock = AskFrom(home, port_, "POST", "/kavrin/v1/users/" + owner + "/unlock",
                        R"({"password":"correct horse"})", {access});
  ASSERT_EQ(unlock.status, 200) << unlock.body;
  const std::vector<std::string> as_owner = {
      access, "X-Kavrin-User: " + owner,
      "X-Kavrin-Profile-Token: " + unlock.json["token"].get<std::string>()};
  auto key = AskFrom(home, port_, "POST", "/kavrin/v1/api-keys", R"({"name":"cron","scopes":[]})",
                     as_owner);
  EXPECT_EQ(key.status, 400) << key.body;
  auto named =
      AskFrom(home, port_, "PUT", "/kavrin/v1/settings",
              nlohmann::json{{"server", {{"name", std::string("Den\0x", 5)}}}}.dump(), as_owner);
  EXPECT_EQ(named.status, 422) << named.body;
  EXPECT_NE(named.body.find("NUL"), std::string::npos) << named.body;

  // Guesses from many addresses together slow down the owner's checks from any unknown device,
  // never from the owner's joined one.
  for (int a = 40; a < 48; ++a) {
    for (int i = 0; i < 5; ++i) (void)join("127.0.0." + std::to_string(a), "wrong");
  }
  auto held = join("127.0.0.60", "correct horse");
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(join(home, "correct horse").status, 429);
  auto known = AskFrom(
      home, port_, "POST", "/kavrin/v1/devices/join",
      nlohmann::json{{"admin", owner}, {"password", "correct horse"}, {"name", "Phone"}}.dump(),
      {access});
  EXPECT_EQ(known.status, 200) << known.body;

  auto stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << stopped->String();
}

// The process ids of pid's children whose first argument is arg.
std::vector<pid_t> ChildrenRunning(pid_t pid, const std::string& arg) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    auto nul = all.find('\0');
    if (nul != std::string::npos &&
        all.substr(nul + 1, arg.size() + 1) == arg + std::string(1, '\0')) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// The server's own media worker stops answering (stopped by a signal, its tunnel still open)
// while a player asks for hundreds of direct plays: a few wait on it, parked without a thread,
// the rest are refused at once, and every other client is answered throughout. Once the
// worker answers again, the waiting ones get their bytes.
TEST_F(ServeTest, AStalledWorkerHoldsNoThreadsWhileOthersAreServed) {
  const std::string token = "stand-in-workers-know-this-token-0123456789";
  // One film of the library that is a film: only a file whose probe succeeds is catalogued.
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  const std::string film_path = media_ + "/films/Film 1 (2011).mkv";
  auto made = base::Run(
      base::Context::Background(),
      {.program = *ffmpeg,
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24000/1001:d=1",
                "-f", "lavfi", "-i", "sine=sample_rate=48000:d=1", "-c:v", "libx264", "-preset",
                "ultrafast", "-c:a", "aac", film_path}});
  ASSERT_TRUE(made && made->status.Success());
  const std::string film_bytes = *base::fs::ReadFile(film_path);
  Start({"serve", "--headless", "--port", std::to_string(port_)}, {"WORKER_TOKEN=" + token});
  ASSERT_TRUE(WaitFor("/healthz", 200));
  ASSERT_NO_FATAL_FAILURE(FinishSetUp());
  const pid_t pid = proc_->Pid();
  const std::string player = "127.0.0.1", other = "127.0.0.2";

  auto admins = AskFrom(other, port_, "GET", "/kavrin/v1/devices/admins");
  ASSERT_EQ(admins.status, 200) << admins.body;
  auto joined = AskFrom(
      other, port_, "POST", "/kavrin/v1/devices/join",
      nlohmann::json{
          {"admin", admins.json["items"][0]["id"]}, {"password", "correct horse"}, {"name", "TV"}}
          .dump());
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string access =
      "Authorization: Bearer " + joined.json["access_token"].get<std::string>();

  // A film of the library, once the scan listed it (within two minutes on a busy machine).
  std::string file;
  for (int i = 0; i < 1200 && file.empty(); ++i) {
    auto pool = db::Open(base::Context::Background(), "sqlite:" + data_ + "/kavrin.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    (void)(*pool)
        ->QueryRow(base::Context::Background(),
                   "select id from media_files where path like '%/Film 1 (2011).mkv'")
        ->Scan({&file});
    (*pool)->Close();
    if (file.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(file.empty());
  const std::string stream = "/kavrin/v1/stream/" + file + "/film.mkv";
  std::vector<pid_t> workers;
  for (int i = 0; i < 100 && workers.empty(); ++i) {
    workers = ChildrenRunning(pid, "worker");
    if (workers.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(workers.size(), 1u);
  // The worker answers, before it stalls.
  auto played = AskFrom(player, port_, "GET", stream, "", {access});
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_EQ(played.body, film_bytes);

  struct Resume {
    pid_t pid;
    ~Resume() { (void)::kill(pid, SIGCONT); }
  } resume{workers[0]};
  ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
  // A stop takes effect a moment after it is sent: plays sent before would still be answered.
  for (int i = 0; i < 100 && base::testing::ProcState(workers[0]) != 'T'; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(base::testing::ProcState(workers[0]), 'T');
  int before = ThreadsOf(pid);
  std::vector<std::unique_ptr<FromConn>> plays;
  for (int i = 0; i < 300; ++i) {
    plays.push_back(std::make_unique<FromConn>(player, port_));
    ASSERT_TRUE(plays.back()->Send("GET " + stream + " HTTP/1.1\r\nHost: kavrin\r\n" + access +
                                   "\r\nConnection: close\r\n\r\n"));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(AskFrom(other, port_, "GET", "/healthz").status, 204) << i;
    EXPECT_EQ(AskFrom(other, port_, "GET", "/kavrin/v1/devices/admins").status, 200) << i;
    auto refused = AskFrom(other, port_, "GET", stream, "", {access});
    EXPECT_EQ(refused.status, 503) << i;
    EXPECT_EQ(refused.body, "the media worker is not answering\n") << i;
  }
  int during = ThreadsOf(pid);
  // The waiting plays hold no thread: once the threads the burst of requests called up have left
  // (they linger for seconds without work), the count is back where it was with the server
  // idle, while the plays still wait.
  int settled = during;
  for (int i = 0; i < 150 && settled > before + 6; ++i) {
    std::this_thread::sleep_for(100ms);
    settled = ThreadsOf(pid);
  }
  EXPECT_LE(settled, before + 6) << before << " threads idle, " << settled << " settled";
  EXPECT_EQ(AskFrom(other, port_, "GET", "/healthz").status, 204);
  std::cout << "threads: " << before << " idle, " << during << " just after 300 plays, " << settled
            << " while the admitted ones wait on the stalled worker" << std::endl;

  ASSERT_EQ(::kill(workers[0], SIGCONT), 0);
  int answered = 0, refused = 0;
  for (auto& c : plays) {
    std::string got = c->ReadToEnd();
    if (got.starts_with("HTTP/1.1 200")) ++answered;
    if (got.starts_with("HTTP/1.1 503")) ++refused;
  }
  EXPECT_EQ(answered + refused, 300) << answered << " answered, " << refused << " refused";
  // Those that waited are as many as a worker may keep waiting.
  EXPECT_EQ(answered, 32) << answered << " answered";
  EXPECT_GE(refused, 200);
  EXPECT_EQ(AskFrom(player, port_, "GET", stream, "", {access}).status, 200);

  // Another worker keeps its tunnel open and answers nothing. Found out as it connects, it is
  // never given a play, not even while the server's own worker is killed and comes back: the
  // plays go to the server's own worker again.
  std::mutex seen_mu;
  std::vector<std::string> seen;
  std::atomic<bool> quit{false};
  auto [mute_ctx, stop_mute] = base::WithCancel(base::Context::Background());
  std::thread mute([&, ctx = mute_ctx] {
    tunnel::Options o;
    o.name = "mute";
    tunnel::Serve(
        ctx, "http://127.0.0.1:" + std::to_string(port_), token,
        [&](base::http::ResponseWriter&, base::http::Request& r) {
          {
            std::lock_guard l(seen_mu);
            seen.push_back(r.url.path + "?" + r.url.raw_query);
          }
          while (!quit.load() && r.Ctx().Sleep(50ms)) {
          }
        },
        o);
  });
  struct Ends {
    std::function<void()> f;
    ~Ends() { f(); }
  } ends{[&] {
    quit = true;
    stop_mute();
    mute.join();
  }};
  ASSERT_TRUE(OutHas("worker does not answer; other workers are chosen before it")) << Out();
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  bool again = false;
  for (int i = 0; i < 300 && !again; ++i) {
    auto p = AskFrom(player, port_, "GET", stream, "", {access});
    again = p.status == 200 && p.body == film_bytes;
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again) << Out();
  {
    std::lock_guard l(seen_mu);
    // Its health and load were asked; no play.
    for (const auto& target : seen) EXPECT_FALSE(target.starts_with("/file?")) << target;
  }

  auto stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0) << stopped->String();
}

TEST(Healthcheck, NothingListeningOrSilentSocket) {
  int port = FreeLoopbackPort();
  std::vector<std::string> env = {"ADDR=:" + std::to_string(port), "PATH=/usr/bin:/bin"};
  auto out = base::Run(base::Context::Background(),
                       {.program = KAVRIN_BIN, .args = {"healthcheck"}, .env = env});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);

  // A socket that accepts and never answers: the check gives up within its limit.
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  std::vector<base::net::ConnPtr> held;
  std::thread acceptor([&] {
    while (auto c = (*l)->Accept()) held.push_back(std::move(*c));
  });
  env[0] = "ADDR=:" + addr.substr(addr.rfind(':') + 1);
  auto start = std::chrono::steady_clock::now();
  out = base::Run(base::Context::Background(),
                  {.program = KAVRIN_BIN, .args = {"healthcheck"}, .env = env});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  (void)(*l)->Close();
  acceptor.join();
}

TEST(ServeHelpers, ReleaseAndLoopbackAddresses) {
  EXPECT_EQ(ReleaseURL("dev", "https://r/"), "");
  EXPECT_EQ(ReleaseURL("v1.2.3", "https://r/"), "https://r/kavrin/1.2.3");
  EXPECT_EQ(ReleaseURL("1.2 beta", "https://r/"), "");
  EXPECT_EQ(LoopbackURL("0.0.0.0:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(LoopbackURL("[::1]:80"), "http://[::1]:80");
  EXPECT_EQ(LoopbackURL("garbage"), "http://127.0.0.1:34200");
}

}  // namespace
}  // namespace kavrin::cmd

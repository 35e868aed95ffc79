// A household's server found on its network: `kavrin serve` runs in a network namespace the test
// makes, linked to a second one where outside clients ask for it, by the broadcast question and
// by multicast DNS (python3-zeroconf). Renaming the server in the settings renames what they see;
// with KAVRIN_DISCOVERY=off nothing answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

#ifdef BROWSE_SCRIPT
constexpr const char* kBrowse = BROWSE_SCRIPT;
#else
constexpr const char* kBrowse = "browse.py";
#endif

constexpr const char* kServerIP = "10.77.0.1";
constexpr const char* kClientIP = "10.77.0.2";

// Runs an `ip` command; its failure output, or "" when it worked.
std::string Ip(std::vector<std::string> args) {
  auto out = base::Run(kBg, {.program = "/usr/sbin/ip", .args = std::move(args)});
  if (!out) return out.error().Message();
  return out->status.code == 0 ? "" : "ip failed: " + out->err_tail;
}

// Runs fn on a thread inside the named network namespace (a thread's sockets belong to the
// namespace it is in).
void InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::string failed;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failed = "enter the namespace " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  ASSERT_EQ(failed, "");
}

// Sends the broadcast question to the server's end and gives the first answer within the wait.
std::optional<std::string> AskServer(const std::string& payload, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(34200);
  ::inet_pton(AF_INET, kServerIP, &to.sin_addr);
  std::optional<std::string> got;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(payload.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[1024];
    if (::poll(&p, 1, wait_ms) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) got = std::string(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Sends the question n times at once from one socket; the answers that come back within the wait.
int AskBurst(int n, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(34200);
  ::inet_pton(AF_INET, kServerIP, &to.sin_addr);
  const std::string q = "Who is KavrinServer?";
  for (int i = 0; i < n; ++i) {
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int got = 0;
  pollfd p{fd, POLLIN, 0};
  char buf[1024];
  while (::poll(&p, 1, wait_ms) == 1 && ::recv(fd, buf, sizeof buf, 0) >= 0) ++got;
  ::close(fd);
  return got;
}

struct HttpReply {
  int status = 0;
  std::string body;
};

HttpReply CallAt(int port, const std::string& method, const std::string& path,
                 const std::string& body, const std::map<std::string, std::string>& headers) {
  http::Request req;
  req.method = method;
  req.url = *http::ParseURL("http://127.0.0.1:" + std::to_string(port) + path);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<http::StringReader>(body);
  }
  http::Client c({.timeout = 30s});
  auto resp = c.Do(kBg, req);
  if (!resp) return {};
  return {resp->status, *resp->ReadBody()};
}

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    auto zc = base::Run(kBg, {.program = "/usr/bin/python3", .args = {"-c", "import zeroconf"}});
    if (!zc || zc->status.code != 0) {
      GTEST_SKIP() << "needs python3-zeroconf (scripts/install-deps installs it)";
    }
    std::string id = std::to_string(::getpid());
    server_ns_ = "kvlan-s" + id;
    client_ns_ = "kvlan-c" + id;
    if (auto err = Ip({"netns", "add", server_ns_}); !err.empty()) {
      server_ns_.clear();
      GTEST_SKIP() << "cannot make a network namespace: " << err;
    }
    if (auto err = Ip({"netns", "add", client_ns_}); !err.empty()) {
      client_ns_.clear();
      GTEST_SKIP() << "cannot make a network namespace: " << err;
    }
    // A link between the two, made inside them: nothing of it touches this machine's network.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", server_ns_, "link", "add", "vethkvs0", "type", "veth", "peer", "name", "kvc0",
         "netns", client_ns_},
        {"-n", server_ns_, "addr", "add", std::string(kServerIP) + "/24", "dev", "vethkvs0"},
        {"-n", client_ns_, "addr", "add", std::string(kClientIP) + "/24", "dev", "kvc0"},
        {"-n", server_ns_, "link", "set", "vethkvs0", "up"},
        {"-n", client_ns_, "link", "set", "kvc0", "up"},
        {"-n", server_ns_, "link", "set", "lo", "up"},
        {"-n", client_ns_, "link", "set", "lo", "up"},
        {"-n", server_ns_, "route", "add", "224.0.0.0/4", "dev", "vethkvs0"},
        {"-n", client_ns_, "route", "add", "224.0.0.0/4", "dev", "kvc0"},
    };
    for (const auto& s : steps) {
      auto err = Ip(s);
      if (!err.empty()) GTEST_SKIP() << "cannot link the namespaces: " << err;
    }
    std::string tmpl = (fs::temp_directory_path() / "kavrin-lan-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ + "/data";
    fs::create_directories(root_ + "/media/films");
    port_ = 34210;
  }

  void TearDown() override {
    watcher_.reset();
    server_.reset();
    for (const auto& ns : {server_ns_, client_ns_}) {
      if (!ns.empty()) (void)Ip({"netns", "del", ns});
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void StartServer(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"DATA_DIR=" + data_,
                                    "HOME=" + root_,
                                    "PATH=/usr/bin:/bin",
                                    "KAVRIN_REQUIRE_DEVICES=0",
                                    "KAVRIN_UPDATE_CHECK=0",
                                    "TMDB_API_KEY=k",
                                    "TMDB_BASE_URL=http://127.0.0.1:9/",
                                    "SALVERIN_LINK_ADDR=127.0.0.1:0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    server_ = std::make_unique<Program>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", server_ns_, kKavrinBin, "serve", "--headless",
                                 "--port", std::to_string(port_)},
        env);
    ASSERT_TRUE(server_->Running()) << server_->Out();
  }

  // An HTTP call to the server from inside its namespace, on its loopback.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 std::map<std::string, std::string> headers = {}) {
    HttpReply r;
    InNamespace(server_ns_, [&] { r = CallAt(port_, method, path, body, headers); });
    return r;
  }

  std::optional<std::string> Ask(const std::string& payload = "Who is KavrinServer?\n",
                                 int wait_ms = 2000) {
    std::optional<std::string> got;
    InNamespace(client_ns_, [&] { got = AskServer(payload, wait_ms); });
    return got;
  }

  // The first event line of the watcher naming the service with the event, once it comes.
  nlohmann::json WaitEvent(const std::string& event, const std::string& name,
                           base::Duration limit = 30s) {
    nlohmann::json found;
    Until(
        [&] {
          std::istringstream lines(watcher_->Out());
          for (std::string line; std::getline(lines, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == event &&
                j.value("name", "") == name + "._kavrin._tcp.local.") {
              found = j;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  template <typename F>
  bool Until(F ok, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string server_ns_, client_ns_, root_, data_;
  int port_ = 0;
  std::unique_ptr<Program> server_, watcher_;
};

TEST_F(LanTest, FoundByBroadcastAndMulticastAndFollowsTheName) {
  StartServer();
  ASSERT_TRUE(Until([&] { return Call("GET", "/healthz").status == 200; }, 30s)) << server_->Out();
  auto token = base::fs::ReadFile(data_ + "/setup-token");
  ASSERT_TRUE(token);
  const std::string films = root_.substr(1) + "/media/films";
  auto fin = Call("POST", "/kavrin/v1/setup/finish",
                  R"({"name":"Den","owner":{"name":"Ada","password":"correct horse"},)"
                  R"("libraries":[{"name":"Films","kind":"movies","path":")" +
                      films + R"("}]})",
                  {{"X-Kavrin-Setup-Token", token->substr(0, token->size() - 1)}});
  ASSERT_EQ(fin.status, 200) << fin.body;
  ASSERT_TRUE(Until([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << server_->Out();

  // The broadcast question, asked from the other end of the link.
  std::optional<std::string> answer;
  ASSERT_TRUE(Until([&] { return (answer = Ask()).has_value(); }, 20s)) << server_->Out();
  auto j = nlohmann::json::parse(*answer);
  EXPECT_EQ(j["name"], "Den");
  EXPECT_EQ(j["port"], port_);
  // The server's only link is named like a container's, so it is no LAN address of its own: the
  // answer names the address the question came in on, and only what finding the server needs.
  EXPECT_EQ(j["url"], "http://" + std::string(kServerIP) + ":" + std::to_string(port_));
  EXPECT_FALSE(j.contains("version")) << *answer;
  EXPECT_EQ(j.size(), 3u) << *answer;
  EXPECT_EQ(Ask("who is kavrinserver?", 500), std::nullopt);
  // A flood from one source is answered only a few times.
  int burst = 0;
  InNamespace(client_ns_, [&] { burst = AskBurst(30, 500); });
  EXPECT_GE(burst, 1);
  EXPECT_LE(burst, 4);

  // The service, found by an outside multicast DNS client.
  watcher_ = std::make_unique<Program>(
      "/usr/sbin/ip",
      std::vector<std::string>{"netns", "exec", client_ns_, "/usr/bin/python3", kBrowse, kClientIP,
                               "90"},
      std::vector<std::string>{"PATH=/usr/bin:/bin"});
  auto added = WaitEvent("added", "Den");
  ASSERT_FALSE(added.is_null()) << watcher_->Out() << server_->Out();
  EXPECT_EQ(added["port"], port_);
  EXPECT_EQ(added["txt"]["v"], "1");
  EXPECT_FALSE(added["txt"].contains("url")) << added;  // never "localhost"
  EXPECT_FALSE(added["txt"].value("version", "").empty()) << added;
  EXPECT_EQ(added["addresses"], nlohmann::json::array({kServerIP}));

  // Renamed in the settings: the old name says goodbye, the new one is found, and the broadcast
  // answer carries it.
  auto put = Call("PUT", "/kavrin/v1/settings", R"({"server":{"name":"  Attic  "}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_FALSE(WaitEvent("removed", "Den").is_null()) << watcher_->Out();
  auto renamed = WaitEvent("added", "Attic");
  ASSERT_FALSE(renamed.is_null()) << watcher_->Out();
  EXPECT_EQ(renamed["port"], port_);
  auto again = Ask();
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(*again)["name"], "Attic");

  // A stopped server withdraws its advertisement.
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_FALSE(WaitEvent("removed", "Attic").is_null()) << watcher_->Out();
  const std::string out = server_->Out();
  EXPECT_NE(out.find("answering discovery broadcasts"), std::string::npos);
  EXPECT_NE(out.find("advertising over bonjour"), std::string::npos);

  // With discovery switched off nothing answers and nothing is said about it.
  StartServer({"KAVRIN_DISCOVERY=off"});
  ASSERT_TRUE(Until([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << server_->Out();
  EXPECT_EQ(Ask(), std::nullopt);
  EXPECT_EQ(server_->Out().find("discovery broadcasts"), std::string::npos);
  EXPECT_EQ(server_->Out().find("bonjour"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace kavrin::e2e

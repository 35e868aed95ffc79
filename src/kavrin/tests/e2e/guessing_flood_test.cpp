// The running server against strangers on many networks of this machine (127/8): password
// guesses from a fresh network each are bounded for the profile as a whole while the owner's
// right password from a new device gets in within seconds, and a full server of request headers
// sent slowly makes room for a stranger, whose page, health check and join are served.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/testing.h"
#include "base/net/net.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using GuessingFloodTest = ServeFixture;
using base::http::testing_tls::FromConn;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  int retry_after = -1;
};

// The reply to one request sent from the loopback address `from`.
Answer AskFrom(const std::string& from, int port, const std::string& request) {
  FromConn c(from, port, 30);
  if (!c.Send(request)) return {};
  std::string got = c.ReadToEnd();
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return {};
  Answer a{.status = std::stoi(got.substr(9, 3))};
  const std::string head = got.substr(0, got.find("\r\n\r\n"));
  if (auto at = head.find("\r\nRetry-After: "); at != std::string::npos) {
    a.retry_after = std::stoi(head.substr(at + 15));
  }
  return a;
}

std::string Join(const std::string& owner, const std::string& password) {
  const std::string body =
      nlohmann::json{{"admin", owner}, {"password", password}, {"name", "Phone"}}.dump();
  return fmt::format(
      "POST /kavrin/v1/devices/join HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

std::string Get(const std::string& path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", path);
}

TEST_F(GuessingFloodTest, GuessesFromFreshNetworksAreBoundedForTheProfile) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  auto admins = Call("GET", "/kavrin/v1/devices/admins");
  ASSERT_EQ(admins.status, 200) << admins.body;
  const std::string owner = admins.json["items"][0]["id"];

  // Eighty guesses, each from a network of its own. A guess that was checked answers 403, or
  // 429 with the 15 minutes its network is then held; one the profile did not check waits for
  // the profile's next turn, a few seconds.
  const auto start = std::chrono::steady_clock::now();
  int checked = 0, turned_away = 0;
  for (int n = 0; n < 80; ++n) {
    Answer a = AskFrom(fmt::format("127.10.{}.1", n), port_, Join(owner, "wrong"));
    if (a.status == 403 || (a.status == 429 && a.retry_after == 900)) {
      checked++;
    } else {
      ASSERT_EQ(a.status, 429) << n;
      EXPECT_GE(a.retry_after, 1) << n;
      EXPECT_LE(a.retry_after, 5) << n;
      turned_away++;
    }
  }
  const auto took =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // The ceiling's thirty, then one every five seconds at most.
  EXPECT_LE(checked, 30 + 1 + static_cast<int>(took.count() / 5)) << took.count() << " s";
  EXPECT_GE(turned_away, 80 - 30 - 1 - static_cast<int>(took.count() / 5));

  // The owner on a new device in another network gets in, in the profile's next turn.
  const auto asked = std::chrono::steady_clock::now();
  Answer in;
  for (int i = 0; i < 10; ++i) {
    in = AskFrom("127.20.0.1", port_, Join(owner, "correct horse"));
    if (in.status != 429) break;
    ASSERT_LE(in.retry_after, 5);
    std::this_thread::sleep_for(std::chrono::seconds(in.retry_after));
  }
  EXPECT_EQ(in.status, 200);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 15s);
  // A guessing network is still held.
  EXPECT_EQ(AskFrom("127.10.79.2", port_, Join(owner, "correct horse")).status, 429);
}

TEST_F(GuessingFloodTest, AFullServerOfSlowHeadersMakesRoomForAStranger) {
  // The test holds more connections than the server takes; the server gets a small open-file
  // limit, and so a cap of 896 connections.
  ASSERT_TRUE(base::net::RaiseOpenFileLimit());
  launcher_ = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  auto admins = Call("GET", "/kavrin/v1/devices/admins");
  ASSERT_EQ(admins.status, 200) << admins.body;
  const std::string owner = admins.json["items"][0]["id"];

  // A thousand connections from forty networks send part of a request header and no more.
  std::vector<std::unique_ptr<FromConn>> slow;
  for (int n = 0; n < 40; ++n) {
    for (int a = 1; a <= 25; ++a) {
      auto c = std::make_unique<FromConn>(fmt::format("127.30.{}.{}", n, a), port_, 5);
      if (c->Connected()) (void)c->Send("GET /kavrin/v1/status HTTP/1.1\r\nHost: t\r\nX-Part: ");
      slow.push_back(std::move(c));
    }
  }
  for (auto& c : slow) (void)c->Send("more");
  // The server is full: the last of them were let in only by closing earlier ones, or refused.
  // A stranger is served at once, again and again: the page, the health check, joining.
  struct Case {
    std::string what, request;
    int want;
  };
  const Case cases[] = {
      {"the web page", Get("/"), 200},
      {"the health check", Get("/healthz"), 204},
      {"joining with the right password", Join(owner, "correct horse"), 200},
      {"the health check again", Get("/healthz"), 204},
  };
  int from = 1;
  for (const Case& c : cases) {
    const auto asked = std::chrono::steady_clock::now();
    Answer a = AskFrom(fmt::format("127.40.0.{}", from++), port_, c.request);
    EXPECT_EQ(a.status, c.want) << c.what;
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 10s) << c.what;
    // The flood goes on: each stranger's room is taken again by a slow header.
    for (int i = 0; i < 5; ++i) {
      auto more = std::make_unique<FromConn>(fmt::format("127.31.{}.{}", from, i + 1), port_, 5);
      if (more->Connected()) (void)more->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Part: ");
      slow.push_back(std::move(more));
    }
  }
  // The server was full all along: at least the connections beyond its cap were closed (or
  // refused) to make room.
  int ended = 0;
  for (auto& c : slow) {
    char b;
    if (!c->Connected() || ::recv(c->Fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) ended++;
  }
  EXPECT_GE(ended, static_cast<int>(slow.size()) - 896) << slow.size();
  slow.clear();
}

}  // namespace
}  // namespace kavrin::e2e

// The running server against strangers on many addresses of this machine (127/8): what another
// site's page sends starts nothing, a guessing attack from many networks leaves the owner a way
// in from a new device, and thousands of unfinished request headers hold no thread each while
// the household's device is served.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/testing.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using HardeningTest = ServeFixture;
using base::http::testing_tls::FromConn;

// The threads of a process.
int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)e;
    n++;
  }
  return n;
}

// The status code of the reply to one request sent from the loopback address `from`.
int StatusFrom(const std::string& from, int port, const std::string& request) {
  FromConn c(from, port, 30);
  if (!c.Send(request)) return 0;
  std::string got = c.ReadToEnd();
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

std::string Post(const std::string& path, const std::string& type, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: t\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, type, body.size(), body);
}

TEST_F(HardeningTest, StrangersOnManyAddressesLeaveTheHouseholdServed) {
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  auto admins = Call("GET", "/kavrin/v1/devices/admins");
  ASSERT_EQ(admins.status, 200) << admins.body;
  const std::string owner = admins.json["items"][0]["id"];
  auto join_body = [&](const std::string& password) {
    return nlohmann::json{{"admin", owner}, {"password", password}, {"name", "Phone"}}.dump();
  };
  auto join_from = [&](const std::string& from, const std::string& password) {
    return StatusFrom(from, port_,
                      Post("/kavrin/v1/devices/join", "application/json", join_body(password)));
  };
  auto home = Call("POST", "/kavrin/v1/devices/join", join_body("correct horse"));
  ASSERT_EQ(home.status, 200) << home.body;
  const std::string device = home.json["access_token"];

  // Another site's form starts no pairing; the server's own page does.
  EXPECT_EQ(StatusFrom("127.0.3.1", port_, Post("/kavrin/v1/devices/pair", "text/plain", "a=b")),
            415);
  EXPECT_EQ(
      StatusFrom("127.0.3.1", port_, Post("/kavrin/v1/devices/pair", "application/json", "{}")),
      201);

  // Forty networks guess the owner's password once from each of their addresses.
  std::vector<int> guessed;
  for (int n = 0; n < 40; ++n) guessed.push_back(join_from(fmt::format("127.1.{}.1", n), "wrong"));
  EXPECT_EQ(guessed.front(), 403);
  EXPECT_EQ(guessed.back(), 429);
  // The owner on a new device in another network gets in, in the profile's next turn (seconds
  // away past the ceiling); a guessing network waits.
  EXPECT_TRUE(
      Eventually([&] { return join_from("127.2.0.1", "correct horse") == 200; }, 15s, 500ms));
  EXPECT_EQ(join_from("127.1.39.2", "correct horse"), 429);

  // Thousands of unfinished request headers from forty networks.
  const int before = Threads(proc_->Pid());
  std::vector<std::unique_ptr<FromConn>> slow;
  for (int n = 0; n < 40; ++n) {
    for (int a = 1; a <= 50; ++a) {
      auto c = std::make_unique<FromConn>(fmt::format("127.3.{}.{}", n, a), port_, 30);
      ASSERT_TRUE(c->Connected()) << n << " " << a;
      (void)c->Send("GET /kavrin/v1/status HTTP/1.1\r\nHost: t\r\nX-Part: ");
      slow.push_back(std::move(c));
    }
  }
  for (auto& c : slow) (void)c->Send("more");
  for (int i = 0; i < 5; ++i) {
    auto r = Call("GET", "/kavrin/v1/devices/current", "", {{"Authorization", "Bearer " + device}});
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
  const int during = Threads(proc_->Pid());
  // Nowhere near one per stranger: the pool's threads and a few spares.
  EXPECT_LE(during, before + 100) << before << " threads before, " << during << " during";
}

}  // namespace
}  // namespace kavrin::e2e

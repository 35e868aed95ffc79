// The farm's side of one real `kavrin serve` with its built-in coordinator: at start the server
// links the library of the set-up to a farm library and registers its seven workflows with the
// coordinator, and its own farm worker joins the coordinator with the worker credential issued for
// it, is enabled and scans the library, so the files' probes and trick-play sheets come back to
// the catalogue from the farm.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using FarmTest = ServeFixture;

// Reads the farm job relay of the server at base into a buffer until it is stopped.
class Relay {
 public:
  explicit Relay(const std::string& base) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel_ = cancel;
    thread_ = std::thread([this, base, ctx = ctx] {
      http::Request req;
      req.method = "GET";
      req.url = *http::ParseURL(base + "/kavrin/v1/jobs/salverin/events");
      http::Client c;
      auto resp = c.Do(ctx, req);
      if (!resp) return;
      std::array<char, 4096> buf{};
      for (;;) {
        auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) return;
        std::lock_guard l(mu_);
        got_.append(buf.data(), *n);
      }
    });
  }
  ~Relay() {
    cancel_();
    thread_.join();
  }
  std::string Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

TEST_F(FarmTest, TheLocalFarmWorkerScansTheLinkedLibrary) {
  // A household's films were written long ago; the farm holds back files changed in the last
  // minutes as still being written.
  for (const auto& e : fs::directory_iterator(films_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  // The farm's steps for this server, as the job pages follow them.
  Relay relay(Base());
  // Linked by the start-up's reconcile, without anyone asking.
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(data_,
                              "select count(*) from libraries where salverin_id is not null and "
                              "salverin_id <> ''") == 1 &&
               CatalogueCount(data_, "select count(*) from salverin_workflows") == 7;
      },
      120s))
      << Out();
  EXPECT_EQ(CatalogueCount(data_,
                           "select count(*) from salverin_workflows where version = 4 and name in "
                           "('kavrin-trickplay', 'kavrin-chapters')"),
            2);
  EXPECT_EQ(CatalogueCount(data_, "select count(*) from salverin_workflows where version = 1"), 5);
  // The built-in coordinator's media root is "/", which holds the library's folder.
  EXPECT_EQ(Out().find("library path is not under MEDIA_ROOT"), std::string::npos) << Out();
  // Asking again changes nothing.
  auto again = Call("POST", "/kavrin/v1/libraries/salverin/reconcile");
  ASSERT_LT(again.status, 300) << again.body << "\n" << Out();
  EXPECT_EQ(CatalogueCount(data_, "select count(*) from libraries where salverin_id <> ''"), 1);

  // The farm worker announces itself with its own certificate and the server enables it.
  ASSERT_TRUE(Eventually(
      [&] { return Out().find("local salverin worker enabled") != std::string::npos; }, 120s))
      << Out();
  // The linked library is fed by the farm alone: the probes come from the farm worker's scan.
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  // A probed film gets its trick-play sheet made on the farm.
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount(data_, "select count(*) from analyses where trickplay is not null") >=
               1;
      },
      180s))
      << "no trick-play sheet came back from the farm\n"
      << Out();
  // The workflow's steps passed through the job view on their way.
  EXPECT_TRUE(Eventually(
      [&] {
        std::string got = relay.Got();
        return got.find("data: {\"type\":\"STEP_UPDATED\",\"step\":{") != std::string::npos &&
               got.find("\"step_type\":\"trickplay\"") != std::string::npos;
      },
      30s))
      << relay.Got();
  // A new subscriber starts with the view's snapshot under the farm's cursor.
  {
    Relay again(Base());
    ASSERT_TRUE(Eventually([&] { return again.Got().find("\n\n") != std::string::npos; }, 10s));
    std::string first = again.Got();
    EXPECT_EQ(first.rfind("id: ", 0), 0u) << first;
    EXPECT_NE(first.find("\ndata: {\"type\":\"CLIENT_SNAPSHOT\",\"client\":{\"name\":\"kavrin\""),
              std::string::npos)
        << first;
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

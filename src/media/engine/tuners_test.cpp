// The worker's tuners: the lineup cache against stand-in devices, the choice of a session's
// tuners, and the tuner routes of the session API over real HTTP on loopback.
#include "media/engine/tuners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "media/engine/engine.h"
#include "media/engine/testing.h"
#include "media/hdhomerun/testing.h"

namespace salverin::media::engine::tunerstest {
namespace {

namespace stdfs = std::filesystem;
namespace http = base::http;
namespace fake = hdhomerun::testing;
using namespace std::chrono_literals;

std::unique_ptr<fake::Device> Device(fake::DeviceOptions o) {
  auto d = fake::Device::Start(std::move(o));
  EXPECT_TRUE(d) << d.error().Message();
  return std::move(*d);
}

// An empty numbers list gives a device with no channels, which is how the cache test gets one that
// has not scanned yet. The numbers double as names, so "5.1" is served as "Channel 5.1".
fake::DeviceOptions WithChannels(std::string id, std::vector<std::string> numbers) {
  fake::DeviceOptions o{.id = std::move(id), .seconds = 30};
  for (auto& n : numbers) o.channels.push_back({.number = n, .name = "Channel " + n});
  return o;
}

// The request count of /discover.json on device a stands for the cache misses: a Get answered from
// the cache leaves it unchanged, and one that asks the devices raises it by one.
TEST(Lineups, FreshListsComeFromTheCache) {
  auto a = Device(WithChannels("A", {"5.1"}));
  auto b = Device(WithChannels("B", {"6.1"}));
  auto empty = Device(WithChannels("E", {}));
  base::Time now = base::Now();
  // The cache reads the test's own variable through the reference, so adding to now ages the
  // entries without sleeping.
  Lineups cache([&now] { return now; });
  auto ctx = base::Context::Background();

  auto first = cache.Get(ctx, {a->BaseURL(), b->BaseURL()});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->channels.size(), 2u);
  // At 299 seconds the entry is still under the 300 of kLineupFresh, so the next Get leaves the
  // count at 1.
  now += 299s;
  ASSERT_TRUE(cache.Get(ctx, {a->BaseURL(), b->BaseURL()}));
  EXPECT_EQ(a->Requests("/discover.json"), 1);
  // Another order is another list.
  ASSERT_TRUE(cache.Get(ctx, {b->BaseURL(), a->BaseURL()}));
  EXPECT_EQ(a->Requests("/discover.json"), 2);
  // The first list is now exactly 300 seconds old, and that age already counts as stale, so the
  // count goes from 2 to 3.
  now += 1s;
  ASSERT_TRUE(cache.Get(ctx, {a->BaseURL(), b->BaseURL()}));
  EXPECT_EQ(a->Requests("/discover.json"), 3);
  // The entry was renewed just above at the same clock time, so only the emptied cache can explain
  // the fourth request.
  cache.Forget();
  ASSERT_TRUE(cache.Get(ctx, {a->BaseURL(), b->BaseURL()}));
  EXPECT_EQ(a->Requests("/discover.json"), 4);

  // A device without channels is asked on every use.
  ASSERT_TRUE(cache.Get(ctx, {empty->BaseURL()}));
  ASSERT_TRUE(cache.Get(ctx, {empty->BaseURL()}));
  EXPECT_EQ(empty->Requests("/discover.json"), 2);

  // A failure is not cached, and the list's earlier answer is not used past its time.
  now += 301s;
  a->Unplug();
  b->Unplug();
  // The list was last stored at 300 seconds and the clock now stands at 601, so Get has to ask the
  // unplugged devices and returns their failure.
  EXPECT_FALSE(cache.Get(ctx, {a->BaseURL(), b->BaseURL()}));
}

class Tuners : public ServedManager {
 protected:
  void SetUp() override { Serve("engine-tuners"); }

  // A base URL holds ':' and '/', so it is escaped before it goes into a query string.
  static std::string Q(const std::string& base_url) { return http::QueryEscape(base_url); }
};

TEST_F(Tuners, SessionsUseOnlyTheTunersTheWorkerWasGiven) {
  m_->SetTuners({"192.0.2.7", "http://192.0.2.8:5004"});
  session::Open o;
  // Naming only unknown tuners must give an empty list, not fall back to all the tuners of the
  // worker.
  o.tuners = {"192.0.2.9"};
  EXPECT_TRUE(m_->LiveTuners(o).empty());
  o.tuners = {"http://192.0.2.8:5004/", "192.0.2.9", "192.0.2.7", "http://192.0.2.7/", ""};
  EXPECT_EQ(m_->LiveTuners(o),
            (std::vector<std::string>{"http://192.0.2.8:5004", "http://192.0.2.7"}));
}

TEST_F(Tuners, RequestsNameTunersTheWorkerWasGiven) {
  auto a = Device(WithChannels("A", {"5.1"}));
  auto b = Device(WithChannels("B", {"6.1"}));
  // This has to run before SetTuners, while the worker still has no tuners at all.
  EXPECT_EQ(Do("GET", "/tuners/v1/lineup").Error(),
            "no such session, track or segment: this worker was given no tuners");
  // B goes in before A, so the case without a query can show that the worker's own order is kept
  // rather than an order by id.
  m_->SetTuners({b->BaseURL(), a->BaseURL()});

  std::string bare = a->BaseURL().substr(7);  // "127.0.0.1:port"
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> tuners;  // the lineup's, in order
    std::string error;
  };
  // The second case names one device twice, once without the scheme and once with a trailing
  // slash, and expects it once. The third reverses the worker's order, so the order of the query
  // decides.
  std::vector<Case> cases = {
      {"", 200, {"B", "A"}, ""},
      {"?tuner=" + Q(bare) + "&tuner=" + Q(a->BaseURL() + "/"), 200, {"A"}, ""},
      {"?tuner=" + Q(a->BaseURL()) + "&tuner=" + Q(b->BaseURL()), 200, {"A", "B"}, ""},
      {"?tuner=", 400, {}, "invalid session request: tuner \"\": "},
      {"?tuner=192.0.2.50",
       404,
       {},
       "no such session, track or segment: tuner http://192.0.2.50 is not one this worker was "
       "given"},
  };
  for (const auto& c : cases) {
    auto got = Do("GET", "/tuners/v1/lineup" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query << ": " << got.body;
    if (c.status == 200) {
      std::vector<std::string> ids;
      auto j = got.JSON();
      for (const auto& t : j["tuners"]) ids.push_back(t["id"]);
      EXPECT_EQ(ids, c.tuners) << c.query;
    } else {
      // The error is compared as a prefix, because the text that follows the tuner's name in the
      // 400 case is left open here.
      EXPECT_TRUE(got.Error().starts_with(c.error)) << c.query << ": " << got.Error();
    }
  }
  auto l = Do("GET", "/tuners/v1/lineup").JSON();
  EXPECT_EQ(l["channels"][0]["number"], "6.1");
  // The device's stream address must not reach the client through this route.
  EXPECT_FALSE(l["channels"][0].contains("stream_url"));
}

TEST_F(Tuners, ScansStartFollowAndRefreshTheLineup) {
  auto a = Device(WithChannels("A", {"5.1"}));
  auto b = Device(WithChannels("B", {"6.1"}));
  m_->SetTuners({a->BaseURL(), b->BaseURL()});
  ASSERT_EQ(Do("GET", "/tuners/v1/lineup").status, 200);
  ASSERT_EQ(Do("GET", "/tuners/v1/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 1);

  // With b already scanning, the POST below has to start a scan on a alone and still succeed.
  b->SetScan({.scanning = true, .possible = true, .progress = 10});
  auto started = Do("POST", "/tuners/v1/scan");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "");
  EXPECT_EQ(a->ScanStarts(), std::vector<std::string>{"Antenna"});
  EXPECT_TRUE(b->ScanStarts().empty());  // already scanning
  ASSERT_EQ(Do("GET", "/tuners/v1/lineup").status, 200);
  // Starting a scan emptied the cache, so this lineup asks the devices again although the earlier
  // one was still fresh.
  EXPECT_EQ(a->Requests("/discover.json"), 2);

  a->SetScan({.scanning = false, .possible = true, .progress = 100, .found = 4, .source = "Cable"});
  auto st = Do("GET", "/tuners/v1/scan");
  ASSERT_EQ(st.status, 200) << st.body;
  // The source key is expected for a, whose scan names "Cable", and is absent for b, whose scan
  // state sets none.
  auto want = nlohmann::json::parse(
      R"({"tuners":[{"tuner":")" + a->BaseURL() +
      R"(","scanning":false,"possible":true,"progress":100,"found":4,"source":"Cable"},)"
      R"({"tuner":")" +
      b->BaseURL() + R"(","scanning":true,"possible":true,"progress":10,"found":0}]})");
  EXPECT_EQ(st.JSON(), want);
  ASSERT_EQ(Do("GET", "/tuners/v1/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 2);  // one still scans: the cache stays

  // Now no device scans any more, so the status request itself empties the cache and the lineup
  // after it raises the count from 2 to 3.
  b->SetScan({.possible = true, .progress = 100});
  ASSERT_EQ(Do("GET", "/tuners/v1/scan").status, 200);
  ASSERT_EQ(Do("GET", "/tuners/v1/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 3);

  // One unreachable device is enough to fail the whole request, and the failure shows as a 502.
  b->Unplug();
  auto failed = Do("POST", "/tuners/v1/scan");
  EXPECT_EQ(failed.status, 502) << failed.body;
}

TEST_F(Tuners, SignalMeasuresAChannelOfItsDevice) {
  fake::DeviceOptions o = WithChannels("A", {"5.1", "7.1"});
  // Index 1 is channel 7.1, the one measured below; 5.1 keeps its default values, so a mix-up of
  // the channels would change the answer.
  o.channels[1].quality = 70;
  o.channels[1].symbol = 65;
  o.tuners = 2;
  auto a = Device(o);
  m_->SetTuners({a->BaseURL()});

  auto got = Do("GET", "/tuners/v1/signal?channel=7.1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.JSON(),
            nlohmann::json::parse(R"({"strength":91,"quality":70,"symbol":65,"rating":"good"})"));

  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // The second case shows that a channel number has to match in full: "5" does not find "5.1".
  std::vector<Case> cases = {
      {"", 404, "no such session, track or segment: channel \"\" is not in the lineup"},
      {"?channel=5", 404, "no such session, track or segment: channel \"5\" is not in the lineup"},
  };
  for (const auto& c : cases) {
    auto g = Do("GET", "/tuners/v1/signal" + c.query);
    EXPECT_EQ(g.status, c.status) << c.query;
    EXPECT_EQ(g.Error(), c.error) << c.query;
  }

  a->Occupy(0, "9.1");
  auto busy = Do("GET", "/tuners/v1/signal?channel=5.1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.JSON(), nlohmann::json::parse(R"({"error":"every tuner is busy"})"));
}

}  // namespace
}  // namespace salverin::media::engine::tunerstest

// The media worker and the farm take and refuse a tuner by one rule: `kavrin serve` with the farm
// playback engine, its built-in coordinator and local farm worker, and two stand-in tuners that
// its media worker found, both on addresses outside the local network. The one TUNER_HOSTS names
// plays on the farm; the other is asked by neither, and both say why in the same sentence. The
// test process enters a network namespace of its own first, so the addresses, the server and
// everything it starts live there and nothing touches this machine's network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kavrin/tests/e2e/farm_fixture.h"
#include "kavrin/tests/farmtv/private_net.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::e2e {
namespace {

namespace hdhr = salverin::media::hdhomerun;
using json = nlohmann::json;

// Documentation addresses, neither on this computer nor on a household's network.
constexpr const char* kRefusedIP = "203.0.113.7";
constexpr const char* kLentIP = "198.51.100.9";

class FarmTunerRuleTest : public FarmFixture {
 protected:
  void SetUp() override {
    if (auto why = EnterPrivateNetwork({kRefusedIP, kLentIP}); !why.empty()) GTEST_SKIP() << why;
    FarmFixture::SetUp();
    if (IsSkipped()) return;
    auto refused = hdhr::testing::Device::Start(
        {.id = "20C0FFEE", .channels = {{.number = "3.1", .name = "Three"}}, .host = kRefusedIP});
    ASSERT_TRUE(refused) << refused.error().Message();
    refused_ = std::move(*refused);
    auto lent = hdhr::testing::Device::Start(
        {.channels = {{.number = "5.1", .name = "Five"}}, .host = kLentIP});
    ASSERT_TRUE(lent) << lent.error().Message();
    lent_ = std::move(*lent);
  }
  void TearDown() override {
    FarmFixture::TearDown();
    refused_.reset();
    lent_.reset();
  }

  // The first line of the server's output, its children's included, that holds the text.
  std::string LineWith(std::string_view text) {
    const std::string out = Out();
    size_t at = out.find(text);
    if (at == std::string::npos) return "";
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return out.substr(start, out.find('\n', at) - start);
  }

  std::unique_ptr<hdhr::testing::Device> refused_, lent_;
};

TEST_F(FarmTunerRuleTest, TheMediaWorkerAndTheFarmAgree) {
  const int hub = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      StartServe({"PLAYBACK_ENGINE=salverin", "SALVERIN_LINK_ADDR=127.0.0.1:" + std::to_string(hub),
                  "HDHOMERUN_URLS=" + refused_->BaseURL() + "," + lent_->BaseURL(),
                  std::string("TUNER_HOSTS=") + kLentIP}));
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  const std::string refusal = std::string("tuner host ") + kRefusedIP +
                              " is not on this computer or the local network (a loopback, "
                              "private or link-local address, or a name ending in .local); add "
                              "it to TUNER_HOSTS to use it";

  // The media worker leaves the refused tuner out of the line-up, and checking it says why.
  Reply lineup;
  ASSERT_TRUE(Eventually([&] {
    lineup = Call("GET", "/kavrin/v1/tv/lineup");
    return lineup.status == 200 && lineup.json["channels"].size() == 1;
  })) << lineup.body
      << "\n"
      << Out();
  EXPECT_EQ(lineup.json["channels"][0]["number"], "5.1");
  auto probe =
      Call("POST", "/kavrin/v1/tv/tuners/probe", json{{"url", refused_->BaseURL()}}.dump());
  EXPECT_EQ(probe.json, (json{{"ok", false}, {"error", refusal}})) << probe.body;

  // The farm is told both and lends only the other, with the same sentence for the refused one.
  ASSERT_TRUE(Eventually(
      [&] {
        return FarmText("select tuners from clients where name = 'kavrin'") == lent_->BaseURL();
      },
      120s))
      << FarmText("select tuners from clients where name = 'kavrin'") << "\n"
      << Out();
  EXPECT_NE(LineWith("tuner refused; set TUNER_HOSTS to lend it to the farm").find(refusal),
            std::string::npos)
      << Out();
  EXPECT_NE(LineWith("tuner left out").find(refusal), std::string::npos) << Out();

  // The tuner both take plays on the farm's worker; the refused one was never asked.
  const std::string master = "/kavrin/v1/tv/channels/5.1/index.m3u8";
  Reply played;
  ASSERT_TRUE(Eventually(
      [&] {
        played = Call("GET", master);
        return played.status == 200;
      },
      120s))
      << played.status << " " << played.body << "\n"
      << Out();
  EXPECT_EQ(FarmCount("select count(*) from session_placements where kind = 'live'"), 1) << Out();
  EXPECT_EQ(lent_->Requests("/auto/v5.1"), 1);
  EXPECT_EQ(refused_->Requests("/discover.json"), 0);
  EXPECT_EQ(refused_->Requests("/lineup.json"), 0);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e

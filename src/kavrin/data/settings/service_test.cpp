/*
 * Runs the settings service against a real settings store and compares three views of the
 * document: the stored row, the published copy and what listeners receive. The fixture can write
 * and read the row directly, past the service, so tests can plant old or broken documents before
 * Load and check afterwards what an update saved.
 */
#include "kavrin/data/settings/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::settings {
namespace {

using namespace std::chrono_literals;

// Builds one settings store per test on first use, with its key file path in a private temporary
// directory that TearDown removes.
class ServiceTest : public store::testing::EngineTest {
 protected:
  Settings Defaults() {
    // A fixed interval and server name keep expected values independent of the host's name.
    Settings d = settings::Defaults(6h);
    d.server.name = "Kavrin";
    return d;
  }
  std::optional<std::string> Row() {
    auto r = Store().LoadSettings(Ctx());
    EXPECT_TRUE(r) << r.error().Message();
    // A failed read is recorded as a test failure and then returned as nullopt, so the caller
    // carries on as if there were no row.
    return r.value_or(std::nullopt);
  }
  // ASSERT_TRUE leaves just this helper, so after a failed save the calling test still continues.
  void Store(const std::string& json) { ASSERT_TRUE(Store().SaveSettings(Ctx(), json)); }
  store::Settings& Store() {
    if (!store_) {
      // The process id and the fixture's address keep test processes running side by side out of
      // each other's directory.
      key_dir_ = std::filesystem::temp_directory_path() /
                 ("kavrin-settings-service-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<uintptr_t>(this)));
      std::filesystem::create_directories(key_dir_);
      store_ = std::make_unique<store::Settings>(
          &GetPool(),
          std::make_shared<store::SecretKey>((key_dir_ / store::kSecretKeyFileName).string()));
    }
    return *store_;
  }
  void TearDown() override {
    // The store goes before its directory is deleted; the path stays empty when a test never asked
    // for the store.
    store_.reset();
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

 private:
  std::filesystem::path key_dir_;
  std::unique_ptr<store::Settings> store_;
};

TEST_P(ServiceTest, SettingsRowKeepsTheLastDocument) {
  EXPECT_EQ(Row(), std::nullopt);
  Store(R"({"server":{"name":"a"}})");
  Store(R"({"server":{"name":"b"}})");
  auto row = Row();
  ASSERT_TRUE(row);
  // Comparing parsed values makes spacing and key order irrelevant.
  EXPECT_EQ(nlohmann::json::parse(*row), nlohmann::json::parse(R"({"server":{"name":"b"}})"));
}

TEST_P(ServiceTest, FreshDatabasePublishesDefaultsAndStoresNothing) {
  Service svc(&Store(), Defaults());
  ASSERT_TRUE(svc.Load(Ctx()));
  Settings want = Defaults();
  // Load normalises even when there is no row, so the expected defaults need the same treatment.
  ASSERT_TRUE(want.Normalize());
  EXPECT_EQ(svc.Current(), want);
  EXPECT_FALSE(svc.Stored("server", "name"));
  EXPECT_EQ(Row(), std::nullopt);
}

TEST_P(ServiceTest, StoredKeysMergeOverDefaults) {
  Store(R"({"server":{"name":"Den"},"transcoding":{"renditions":[)"
        R"({"height":720,"bitrate_kbps":4000},{"height":1080,"bitrate_kbps":8000}]}})");
  Service svc(&Store(), Defaults());
  ASSERT_TRUE(svc.Load(Ctx()));
  Settings cur = svc.Current();
  EXPECT_EQ(cur.server.name, "Den");
  EXPECT_EQ(cur.metadata.agent, "kavrin");
  // The stored list replaces the four default renditions instead of adding to them, and
  // normalising puts 1080 ahead of 720.
  EXPECT_EQ(cur.transcoding.renditions, (std::vector<hls::Rendition>{{1080, 8000}, {720, 4000}}));
  EXPECT_EQ(svc.Defaults().transcoding.renditions.size(), 4u);
  EXPECT_TRUE(svc.Stored("server", "name"));
  // The agent has a value in the merged document, but it came from the defaults, so it doesn't
  // count as stored.
  EXPECT_FALSE(svc.Stored("metadata", "agent"));
  EXPECT_FALSE(svc.Stored("nothing", "name"));
}

TEST_P(ServiceTest, RetiredHardwareSwitch) {
  Store(R"({"transcoder":{"hardware_acceleration":false}})");
  Service a(&Store(), Defaults());
  ASSERT_TRUE(a.Load(Ctx()));
  EXPECT_EQ(a.Current().transcoder.default_device, "software");

  Store(
      R"({"transcoder":{"hardware_acceleration":false,"devices":{"den":"/dev/dri/renderD128"}}})");
  Service b(&Store(), Defaults());
  ASSERT_TRUE(b.Load(Ctx()));
  // The "den" entry makes the device map non-empty, so the same switch no longer selects
  // "software".
  EXPECT_EQ(b.Current().transcoder.default_device, "");
}

TEST_P(ServiceTest, BadStoredDocumentsFailLoad) {
  // Each document fails at a different step of Merge: the text "thirty" in decoding, 400 in the
  // range check of Normalize, and "no" in the hardware switch migration.
  for (const char* doc :
       {R"({"library":{"trash_days":"thirty"}})", R"({"library":{"trash_days":400}})",
        R"({"transcoder":{"hardware_acceleration":"no"}})"}) {
    Store(doc);
    Service svc(&Store(), Defaults());
    auto st = svc.Load(Ctx());
    ASSERT_FALSE(st) << doc;
    EXPECT_TRUE(st.error().Message().starts_with("stored settings: ")) << st.error().Message();
    // The constructor published the defaults as given, so after a failed Load the comparison is
    // with defaults that were not normalised.
    EXPECT_EQ(svc.Current(), Defaults());
  }
}

TEST_P(ServiceTest, RefusedUpdateChangesNothing) {
  Service svc(&Store(), Defaults());
  ASSERT_TRUE(svc.Load(Ctx()));
  int calls = 0;
  svc.OnChange([&](const Settings&) { ++calls; });
  Settings bad = svc.Current();
  bad.server.name = "";
  // A second bad value shows that checking doesn't stop at the first failure: both messages come
  // back, one per line.
  bad.server.language = "fr";
  auto r = svc.Update(Ctx(), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRejectedSettings));
  EXPECT_EQ(r.error().Message(),
            "invalid settings: the server name must be 1 to 64 characters\n"
            "that language isn't available yet");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Row(), std::nullopt);
  EXPECT_EQ(svc.Current().server.name, "Kavrin");
}

TEST_P(ServiceTest, UpdateStoresPublishesAndNotifiesInOrder) {
  Service svc(&Store(), Defaults());
  ASSERT_TRUE(svc.Load(Ctx()));
  std::vector<std::string> seen;
  svc.OnChange([&](const Settings& s) { seen.push_back("first " + s.server.name); });
  svc.OnChange([&](const Settings& s) {
    // Reading Current inside the callback shows that publishing happens before notifying;
    // otherwise the old name "Kavrin" would appear here.
    seen.push_back("second " + svc.Current().server.name + " " + s.server.name);
  });
  Settings doc = svc.Current();
  doc.server.name = "  Den ";
  doc.transcoding.renditions = {{360, 800}, {1080, 8000}};
  doc.metadata.tmdb_key = "secret";
  auto r = svc.Update(Ctx(), doc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->server.name, "Den");
  EXPECT_EQ(svc.Current(), *r);
  EXPECT_EQ(seen, (std::vector<std::string>{"first Den", "second Den Den"}));
  auto row = Row();
  ASSERT_TRUE(row);
  Settings stored = Defaults();
  // Decoding without Normalize shows that the row itself holds the canonical values, such as "Den"
  // without its spaces.
  ASSERT_TRUE(DecodeOver(*row, &stored));
  EXPECT_EQ(stored, *r);
  // The test never set the agent, yet it is stored now, because an update writes the whole
  // document and not just the changed keys.
  EXPECT_TRUE(svc.Stored("metadata", "agent"));

  // A later service over the same row loads what was stored.
  Service again(&Store(), Defaults());
  ASSERT_TRUE(again.Load(Ctx()));
  EXPECT_EQ(again.Current(), *r);
}

// Eight threads make five updates each, 40 in all. Which name wins is left open; the row and
// memory must agree on it. Without update_mu_, one thread could save first but publish last,
// leaving its name in memory and another's in the row.
TEST_P(ServiceTest, ConcurrentUpdatesLeaveRowEqualToMemory) {
  Service svc(&Store(), Defaults());
  ASSERT_TRUE(svc.Load(Ctx()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        Settings s = svc.Current();
        s.server.name = "server " + std::to_string(i) + "-" + std::to_string(k);
        auto r = svc.Update(Ctx(), s);
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto row = Row();
  ASSERT_TRUE(row);
  Settings stored = Defaults();
  ASSERT_TRUE(DecodeOver(*row, &stored));
  EXPECT_EQ(stored, svc.Current());
}

KAVRIN_STORE_ENGINES(ServiceTest);

}  // namespace
}  // namespace kavrin::settings

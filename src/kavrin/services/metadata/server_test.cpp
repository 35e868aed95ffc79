/*
 * Runs the settings-backed registry sources and the key move against a real settings store and a
 * temporary data folder. The fixture builds the store, then the settings service on top of it, and
 * loads the service before a test uses it. One test changes settings and environment under a
 * living registry; the other runs the move and then reads settings, file and log back to see where
 * the key ended up.
 */
#include "kavrin/services/metadata/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::metadata {
namespace {

using namespace std::chrono_literals;

class ServerTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself before it uses the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp overwrites the X characters in place with the name it created, so the template must
    // be a writable string and holds the final path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-data-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    data_dir_ = tmpl;
    store_ = std::make_unique<store::Settings>(
        &GetPool(), std::make_shared<store::SecretKey>(
                        (std::filesystem::path(data_dir_) / store::kSecretKeyFileName).string()));
    svc_ = std::make_unique<settings::Service>(store_.get(), settings::Defaults(6h));
    ASSERT_TRUE(svc_->Load(Ctx()));
  }
  void TearDown() override {
    // The folder name is still empty when SetUp stopped early, and then there is nothing to
    // remove.
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_);
  }

  std::string ServerJSON() const {
    std::ifstream f(std::filesystem::path(data_dir_) / "server.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string data_dir_;
  // Declared before svc_, which holds a raw pointer to it: members are destroyed in reverse order,
  // so the service goes first.
  std::unique_ptr<store::Settings> store_;
  std::unique_ptr<settings::Service> svc_;
};

TEST_P(ServerTest, RegistryFollowsSettingsAndEnvironment) {
  base::MapEnv env;
  auto reg = NewRegistry(SettingsSources(*svc_, env), "http://127.0.0.1:9/3");
  EXPECT_EQ(reg->Default()->ID(), "kavrin");
  EXPECT_FALSE(reg->Default()->Available().available);
  EXPECT_TRUE(reg->LocalAssets());

  // The registry is not rebuilt: the new key is seen at the next call, and "kavrin" then resolves
  // to "kavrin-own".
  env.Set("TMDB_API_KEY", "envkey");
  EXPECT_EQ(reg->Default()->ID(), "kavrin-own");
  EXPECT_TRUE(reg->OwnKeySet());
  // A variable that is set but empty counts as no key, so the choice falls back to the settings,
  // which hold none yet.
  env.Set("TMDB_API_KEY", "");
  EXPECT_EQ(reg->Default()->ID(), "kavrin");

  settings::Settings doc = svc_->Current();
  doc.metadata.agent = "local";
  doc.metadata.local_assets = false;
  ASSERT_TRUE(svc_->Update(Ctx(), doc));
  EXPECT_EQ(reg->Default()->ID(), "local");
  EXPECT_FALSE(reg->LocalAssets());

  doc.metadata.agent = "kavrin-own";
  doc.metadata.tmdb_key = "settingskey";
  ASSERT_TRUE(svc_->Update(Ctx(), doc));
  EXPECT_EQ(reg->Default()->ID(), "kavrin-own");
  EXPECT_TRUE(reg->Default()->Available().available);
}

TEST_P(ServerTest, AdoptTMDBKey) {
  struct Case {
    std::string name;
    std::string file_key;
    std::string env_key;
    std::string stored_agent;  // empty: never chosen
    std::string want_key, want_agent;
    bool want_file_key_kept;
    bool want_log;
  };
  // In the second case the environment's key keeps "abc" from being adopted: the settings key
  // stays empty, the agent still becomes "kavrin-own" because a key is present, and the file keeps
  // its copy. In the third, "local" was stored and survives while the key moves.
  Case cases[] = {
      {"file key moves", "abc", "", "", "abc", "kavrin-own", false, true},
      {"environment fixes the key", "abc", "envkey", "", "", "kavrin-own", true, false},
      {"a chosen agent stays", "abc", "", "local", "abc", "local", false, true},
      {"no key anywhere", "", "", "", "", "kavrin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh settings row and data folder for each case.
    ASSERT_TRUE(store_->SaveSettings(Ctx(), "{}"));
    if (!c.stored_agent.empty()) {
      ASSERT_TRUE(
          store_->SaveSettings(Ctx(), R"({"metadata":{"agent":")" + c.stored_agent + "\"}}"));
    }
    // A new service is needed to drop what the previous case left in memory.
    svc_ = std::make_unique<settings::Service>(store_.get(), settings::Defaults(6h));
    ASSERT_TRUE(svc_->Load(Ctx()));
    ASSERT_TRUE(config::SaveServerFile(data_dir_,
                                       config::ServerFile{.port = 8080, .tmdb_key = c.file_key}));
    base::MapEnv env;
    // Set only when there is a value, since IsSet below decides whether the environment fixes the
    // key.
    if (!c.env_key.empty()) env.Set("TMDB_API_KEY", c.env_key);
    auto server = config::ResolveServer(data_dir_, 0, env);
    ASSERT_TRUE(server) << server.error().Message();

    std::string lines;
    std::mutex mu;
    base::log::SetSink([&](std::string_view line) {
      std::lock_guard l(mu);
      lines += line;
    });
    auto st = AdoptTMDBKey(Ctx(), *svc_, data_dir_, &*server, env.IsSet("TMDB_API_KEY"));
    // The sink refers to lines and mu, which end with this loop round, so it is removed before any
    // assertion can leave the test.
    base::log::SetSink({});
    ASSERT_TRUE(st) << st.error().Message();

    // What a restart reads back.
    settings::Service reloaded(store_.get(), settings::Defaults(6h));
    ASSERT_TRUE(reloaded.Load(Ctx()));
    EXPECT_EQ(reloaded.Current().metadata.tmdb_key, c.want_key);
    EXPECT_EQ(reloaded.Current().metadata.agent, c.want_agent);
    std::string file = ServerJSON();
    // The port must survive, which shows that the file was rewritten with only the key taken out.
    EXPECT_NE(file.find("8080"), std::string::npos) << file;
    EXPECT_EQ(file.find("tmdb_key") != std::string::npos, c.want_file_key_kept) << file;
    EXPECT_EQ(lines.find("moved the TMDB key from server.json into settings") != std::string::npos,
              c.want_log)
        << lines;
    // The key itself must not reach the log. An empty key is left out because searching for an
    // empty string succeeds at position 0.
    if (!c.file_key.empty()) {
      EXPECT_EQ(lines.find(c.file_key), std::string::npos) << lines;
    }
  }
}

KAVRIN_STORE_ENGINES(ServerTest);

}  // namespace
}  // namespace kavrin::metadata

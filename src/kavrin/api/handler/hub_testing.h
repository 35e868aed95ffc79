// The media API over loopback on a real database, shared by the handler's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::handler::hubtest {

using namespace std::chrono_literals;
using base::http::Request;
using base::http::ResponseWriter;

// The catalogue's repositories over a test store.
inline CatalogueRepos CatalogueOf(store::testing::Repos& r) {
  return CatalogueRepos{.files = r.files,
                        .libraries = r.libraries,
                        .titles = r.titles,
                        .progress = r.progress,
                        .viewing = r.viewing,
                        .derived = r.derived,
                        .browsing = r.browsing,
                        .media_records = r.media_records,
                        .lookups = r.lookups};
}

struct Reply {
  int status = 0;
  base::http::Header header;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class HubTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_dir_ = std::filesystem::temp_directory_path() /
               ("kavrin-api-keys-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(key_dir_);
    store_ = std::make_unique<store::testing::Repos>(&GetPool());
    store_->SetSecretKeyFile((key_dir_ / store::kSecretKeyFileName).string());
    settings::Settings defaults = settings::Defaults(6h);
    defaults.server.name = "Den";
    settings_ = std::make_unique<settings::Service>(&store_->settings, std::move(defaults));
    ASSERT_TRUE(settings_->Load(Ctx()));
    accounts_ = StoreAccounts(store_->profiles);
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (thread_.joinable()) thread_.join();
    }
    server_.reset();
    hub_.reset();
    accounts_.reset();
    settings_.reset();
    store_.reset();
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  // The hub's collaborators as the tests give them: the fixture's accounts and settings, the
  // worker token, the fixture's clock (skew_ moves it) and a web application whose "/boom"
  // throws.
  HubDeps Deps(bool require_devices = true) {
    return HubDeps{.gate = {.accounts = accounts_,
                            .settings = settings_.get(),
                            .token = "worker-secret",
                            .require_devices = require_devices,
                            .now = Clock()},
                   .web =
                       [](ResponseWriter& w, Request& r) {
                         if (r.url.path == "/boom") throw std::runtime_error("boom");
                         ReplyText(w, 200, "web app");
                       },
                   .version = "1.2.3"};
  }
  // The fixture's clock: the system's, skew_ seconds ahead.
  base::NowFunc Clock() {
    return [this] { return base::Now() + std::chrono::seconds(skew_.load()); };
  }

  // Serves a hub over the modules until TearDown.
  void Serve(HubDeps deps, std::vector<ModuleFactory> modules) {
    Listen(New(std::move(deps), std::move(modules)));
  }
  void Serve(std::vector<ModuleFactory> modules, bool require_devices = true) {
    Serve(Deps(require_devices), std::move(modules));
  }

  // The server's own modules over the fixture's accounts and settings: access and devices, the
  // status, the administration and the updates.
  std::vector<ModuleFactory> ServerModules(bool open_join = false) {
    std::vector<ModuleFactory> modules;
    modules.push_back(AccessRoutes(Access(open_join)));
    modules.push_back(
        StatusRoutes({.settings = settings_.get(), .version = "1.2.3", .open_join = open_join}));
    modules.push_back(AdminRoutes(Admin()));
    modules.push_back(UpdateRoutes({.version = "1.2.3"}));
    return modules;
  }
  AccessDeps Access(bool open_join = false) {
    return {.accounts = accounts_, .settings = settings_.get(), .open_join = open_join};
  }
  AdminDeps Admin() { return {.settings = settings_.get(), .accounts = accounts_}; }

  // Serves the hub with the server's own modules, then the ones given.
  void Start(bool require_devices = true, bool open_join = false,
             std::vector<ModuleFactory> more = {}) {
    std::vector<ModuleFactory> modules = ServerModules(open_join);
    for (auto& m : more) modules.push_back(std::move(m));
    Serve(std::move(modules), require_devices);
  }

  // The catalogue's repositories.
  CatalogueRepos Catalogue() { return CatalogueOf(*store_); }
  // A hover-clip index without clips.
  static base::Result<store::ClipIndex> NoClips(const base::Context&) { return store::ClipIndex{}; }
  // The home screen's collaborators over the catalogue: the fixture's settings and clock, no
  // clips.
  HomeDeps HomeScreen() {
    store::DB* db = &store_->files.Db();
    return HomeDeps{.repos = Catalogue(),
                    .profile_state = store::ProfileState(db),
                    .features = store::Features(db),
                    .prefs = store::HomePrefs(db),
                    .settings = settings_.get(),
                    .clips = NoClips,
                    .now = Clock()};
  }

  // The first column of the first row sql returns, as text ("" when null).
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }

  // A new library of the kind, its folder under /media; its id.
  std::string Library(const std::string& name, const std::string& kind = "movies") {
    auto l = store_->libraries.CreateLibrary(Ctx(), name, kind, "/media/" + name, {}, {});
    EXPECT_TRUE(l) << l.error().Message();
    return l ? l->id : "";
  }

  // Serves the hub on loopback until TearDown.
  void Listen(std::unique_ptr<Server> hub) {
    hub_ = std::move(hub);
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  Reply Do(std::string method, std::string path, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = method;
    req.url = *base::http::ParseURL(url_ + path);
    for (auto& [k, v] : headers) req.header.Add(k, v);
    if (!body.empty()) {
      if (req.header.Get("Content-Type").empty())
        req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<base::http::StringReader>(body);
    }
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    Reply r{resp->status, resp->header, resp->ReadBody().value_or("")};
    return r;
  }

  // Stores new trusted networks through the settings service, as an administrator would.
  void Trust(const std::string& networks) {
    settings::Settings doc = settings_->Current();
    doc.server.trusted_networks = networks;
    auto updated = settings_->Update(Ctx(), doc);
    ASSERT_TRUE(updated) << updated.error().Message();
  }

  std::string Home() { return *store_->profiles.DefaultUserID(Ctx()); }

  // Makes the default profile the owner with a password.
  std::string OwnerWithPassword(const std::string& password = "correct horse") {
    std::string id = Home();
    auto h = profiles::HashPassword(password);
    EXPECT_TRUE(h);
    EXPECT_TRUE(store_->profiles.SetUserPassword(Ctx(), id, *h));
    EXPECT_TRUE(store_->profiles.MakeOwner(Ctx(), id));
    return id;
  }

  std::string JoinBody(const std::string& admin, const std::string& password,
                       const std::string& name = "Laptop") {
    return nlohmann::json{{"admin", admin}, {"password", password}, {"name", name}}.dump();
  }

  // A paired device's access token.
  std::string JoinedDevice(const std::string& admin) {
    auto r = Do("POST", "/kavrin/v1/devices/join", JoinBody(admin, "correct horse"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json()["access_token"].get<std::string>();
  }

  std::filesystem::path key_dir_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  std::shared_ptr<Accounts> accounts_;  // the gate's and the modules'
  std::unique_ptr<Server> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  base::http::Client client_;
  std::atomic<int64_t> skew_{0};
};

}  // namespace kavrin::handler::hubtest

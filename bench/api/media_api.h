// What the media API benchmarks share: a migrated catalogue database, a temporary folder, the
// media API over that database on a loopback port, and timed GET requests reported as the
// median and 95th percentile.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"

namespace kavrin::bench {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

inline double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A fresh catalogue database on engine, migrated; empty, with the reason in state, when the
// engine is not there or the migration fails.
inline std::unique_ptr<db::TestDatabase> CatalogueDatabase(benchmark::State& state,
                                                           db::Engine engine) {
  std::string skip;
  auto tdb = ::bench::MigratedDatabase(engine, "catalogue", &skip, [](const std::string& address) {
    return db::Migrate(base::Context::Background(), address, store::Migrations());
  });
  if (!tdb) state.SkipWithError(skip.c_str());
  return tdb;
}

// A folder of its own under the temporary folder, removed whichever way the run ends.
class TempDir {
 public:
  explicit TempDir(const std::string& stem)
      : dir_(std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The media API over a catalogue database: settings loaded from it, then served on loopback.
class MediaAPI {
 public:
  MediaAPI(db::Pool& pool, const std::filesystem::path& dir)
      : pool_(pool),
        key_(std::make_shared<store::SecretKey>((dir / "secrets.key").string())),
        profiles_(&pool, key_),
        stored_(&pool, key_),
        settings_(&stored_, settings::Defaults(std::chrono::hours(6))) {}
  ~MediaAPI() {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  MediaAPI(const MediaAPI&) = delete;
  MediaAPI& operator=(const MediaAPI&) = delete;

  base::Status LoadSettings() { return settings_.Load(base::Context::Background()); }
  settings::Service& Settings() { return settings_; }

  // The catalogue's repositories the benchmarked routes read.
  handler::CatalogueRepos Repos() {
    return handler::CatalogueRepos{.files = store::Files(&pool_),
                                   .libraries = store::Libraries(&pool_),
                                   .titles = store::Titles(&pool_),
                                   .progress = store::Progress(&pool_),
                                   .viewing = store::Viewing(&pool_),
                                   .derived = store::Derived(&pool_),
                                   .browsing = store::Browsing(&pool_),
                                   .media_records = store::MediaRecords(&pool_),
                                   .lookups = store::Lookups(&pool_)};
  }
  // The home screen's collaborators over the repositories and the settings.
  handler::HomeDeps Home() {
    return handler::HomeDeps{.repos = Repos(),
                             .profile_state = store::ProfileState(&pool_),
                             .features = store::Features(&pool_),
                             .prefs = store::HomePrefs(&pool_),
                             .settings = &settings_};
  }

  // Serves the modules behind the accounts and settings, with no device check and no access log.
  base::Status Serve(std::vector<handler::ModuleFactory> modules) {
    hub_ = handler::New({.gate = {.accounts = handler::StoreAccounts(profiles_),
                                  .settings = &settings_,
                                  .require_devices = false},
                         .access_log = [](const base::http::AccessEntry&) {}},
                        std::move(modules));
    server_ = std::make_unique<base::http::Server>(hub_->Router());
    auto listening = base::net::Listen("127.0.0.1:0");
    if (!listening) return std::unexpected(listening.error());
    listener_ = std::move(*listening);
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
    return {};
  }

  // Reads ahead what the served modules' first requests would read, as a started server does.
  void Warm() { hub_->Warm(base::Context::Background()); }

  // The address of an API path such as "/kavrin/v1/movies".
  std::string URL(const std::string& path) const { return "http://" + listener_->Addr() + path; }

 private:
  db::Pool& pool_;
  std::shared_ptr<store::SecretKey> key_;
  store::Profiles profiles_;
  store::Settings stored_;
  settings::Service settings_;
  std::unique_ptr<handler::Server> hub_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread serving_;
};

// GET url once per iteration; check (when set) says what is wrong with an answer's body ("" when
// nothing is). before_each runs
// untimed ahead of each request; warm sends one untimed request first. Sets p50_ms and p95_ms.
struct TimedGets {
  std::function<std::string(const std::string&)> check;
  std::function<void()> before_each;
  bool warm = false;
};
inline void TimeGets(benchmark::State& state, const std::string& url, const TimedGets& how = {}) {
  base::http::Client client;
  // What went wrong with one request, "" when nothing did.
  auto get = [&]() -> std::string {
    base::http::Request req;
    req.url = *base::http::ParseURL(url);
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return "request failed: " + r.error().Message();
    auto body = r->ReadBody();
    if (r->status != 200) {
      return "request failed: status " + std::to_string(r->status) + ": " +
             (body ? body->substr(0, 200) : std::string());
    }
    if (!body) return "request failed: " + body.error().Message();
    return how.check ? how.check(*body) : "";
  };
  if (std::string wrong = how.warm ? get() : ""; !wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (how.before_each) {
      state.PauseTiming();
      how.before_each();
      state.ResumeTiming();
    }
    auto start = std::chrono::steady_clock::now();
    if (std::string wrong = get(); !wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
    ms.push_back(MillisSince(start));
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
}

}  // namespace kavrin::bench

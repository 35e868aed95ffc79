// Requests per second through the media API's whole middleware chain (request id, recovery,
// access log, CORS, device gate with a paired device's token) for a small JSON route, against
// the bare router serving the same reply. Run: build/bench/kavrin_api_benchmarks
// --benchmark_filter='^(BareRouter|BareRouterWithContext|WholeChain)(/|$)'
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "database/db/open.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"

namespace api_bench {

using namespace base;
using namespace base::http;

class Loopback {
 public:
  explicit Loopback(Handler h) : server_(std::move(h)) {
    // Port 0 lets the system pick a free port, so the address is read back from the listener.
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    url_ = "http://" + listener_->Addr();
    // Started last, because the thread uses `server_` and `listener_` through `this`.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Loopback() {
    // Closing comes first: `Serve` has to return before `join` can. The join must come before the
    // members go, since the thread uses them and destroying a joinable `std::thread` ends the
    // program.
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

// A hub with no workers, so that the workers route has next to nothing to do and the figure shows
// the layers around it.
class NoWorkers : public kavrin::handler::WorkerHub {
 public:
  std::vector<kavrin::handler::WorkerInfo> Workers() override { return {}; }
  void ServeHTTP(ResponseWriter& w, Request&) override { WriteError(w, "unauthorized", 401); }
};

// Sends one request at a time and reads each body, all inside the timed loop. Building the request
// is timed too, but alike for every case. An empty `auth` sends no header, and the first reply
// other than 200 ends the run.
void Run(benchmark::State& state, const std::string& url, const std::string& auth) {
  Client client;
  for (auto _ : state) {
    Request req;
    req.url = *ParseURL(url);
    if (!auth.empty()) req.header.Set("Authorization", auth);
    auto r = client.Do(Context::Background(), req);
    if (!r || r->status != 200 || !r->ReadBody()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  // Gives the rate as items per second, here requests per second.
  state.SetItemsProcessed(state.iterations());
}

void BareRouter(benchmark::State& state) {
  Router router;
  router.Get("/kavrin/v1/workers", [](ResponseWriter& w, Request&) {
    WriteJSON(w, 200, nlohmann::json{{"items", nlohmann::json::array()}});
  });
  Loopback server(router.AsHandler());
  Run(state, server.Url() + "/kavrin/v1/workers", "");
}
// Wall time, because the handler runs on the server's thread and the benchmark thread's CPU time
// would leave it out.
BENCHMARK(BareRouter)->UseRealTime();

// The bare router whose handler reads the request's context, as every layer of the chain does.
void BareRouterWithContext(benchmark::State& state) {
  Router router;
  router.Get("/kavrin/v1/workers", [](ResponseWriter& w, Request& r) {
    (void)r.Ctx();
    WriteJSON(w, 200, nlohmann::json{{"items", nlohmann::json::array()}});
  });
  Loopback server(router.AsHandler());
  Run(state, server.Url() + "/kavrin/v1/workers", "");
}
BENCHMARK(BareRouterWithContext)->UseRealTime();

// Sets up a database, an owner and a paired device, then times the same route with that device's
// token. The library may call this several times while it settles on an iteration count, and the
// set-up is repeated each time, outside the timed loop.
void WholeChain(benchmark::State& state) {
  auto ctx = Context::Background();
  auto dir =
      std::filesystem::temp_directory_path() / ("kavrin-api-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string address = "sqlite://" + (dir / "bench.db").string();
  if (auto st = kavrin::db::Migrate(ctx, address, kavrin::store::Migrations()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto pool = kavrin::db::Open(ctx, address);
  if (!pool) {
    state.SkipWithError(pool.error().Message().c_str());
    return;
  }
  {
    // This block ends before the pool is closed, so the server's thread has been joined and the
    // stores are gone by then.
    auto key = std::make_shared<kavrin::store::SecretKey>((dir / "secrets.key").string());
    kavrin::store::Profiles profiles(pool->get(), key);
    kavrin::store::Settings stored(pool->get(), key);
    // The join request below signs in with this id and password, so both must be stored before it
    // is sent.
    auto owner = *profiles.DefaultUserID(ctx);
    (void)profiles.SetUserPassword(ctx, owner, *kavrin::profiles::HashPassword("bench password"));
    (void)profiles.MakeOwner(ctx, owner);

    auto accounts = kavrin::handler::StoreAccounts(profiles);
    kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
    if (auto loaded = settings.Load(ctx); !loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
      return;
    }
    std::vector<kavrin::handler::ModuleFactory> modules;
    modules.push_back(kavrin::handler::AccessRoutes({.accounts = accounts, .settings = &settings}));
    modules.push_back(kavrin::handler::WorkerRoutes({.hub = std::make_shared<NoWorkers>()}));
    // The gate gets the same `accounts` and `settings` as the access routes, so it can recognise
    // the token that the join hands out. The access log's callback does nothing, which keeps
    // output out of the figure.
    auto hub = kavrin::handler::New(
        {.gate = {.accounts = accounts, .settings = &settings, .token = "worker"},
         .version = "bench",
         .access_log = [](const AccessEntry&) {}},
        std::move(modules));
    Loopback server(hub->Router());

    Client client;
    auto joined =
        client.Post(ctx, server.Url() + "/kavrin/v1/devices/join", "application/json",
                    nlohmann::json{{"admin", owner}, {"password", "bench password"}}.dump());
    // A failed request becomes an error result here, so `joined->status` below is only read once
    // `joined` is known to hold a reply.
    auto body = joined ? joined->ReadBody() : Result<std::string>(Error("no reply"));
    if (!body || joined->status != 200) {
      state.SkipWithError("join failed");
      return;
    }
    std::string token = nlohmann::json::parse(*body)["access_token"];
    Run(state, server.Url() + "/kavrin/v1/workers", "Bearer " + token);
  }
  // Closed before the folder goes, since the database file lies in it.
  pool->get()->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(WholeChain)->UseRealTime();

}  // namespace api_bench

BENCHMARK_MAIN();

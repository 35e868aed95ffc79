// The coordinator API's start and its request path.
//
//   BM_HostedStartToHealth: a hosted coordinator on a new, empty SQLite database, from RunWith to
//     the first 200 of GET /healthz over loopback (10 repetitions; read the median).
//   BM_Config/chain: GET /salverin/v1/config through the whole middleware chain (CORS, request
//     id, request log into a sink that drops it, recovery, route guard), in process, each call
//     signed by a worker with a token of its own (signed before it is timed, identified in it).
//   BM_Config/bare: the same reply from a bare router with one route, for comparison.
// A failure fails the run (exit status 1).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/log.h"
#include "members.h"
#include "quick.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/server/server.h"
#include "seeding.h"

namespace salverin_api_bench {

using salverin::bench::failed;

namespace http = base::http;

void BM_HostedStartToHealth(benchmark::State& state) {
  base::log::SetSink([](std::string_view) {});
  http::Client client;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = (std::filesystem::temp_directory_path() / "salverin-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      failed = true;
      state.SkipWithError("mkdtemp");
      return;
    }
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) {
      failed = true;
      state.SkipWithError("listen");
      return;
    }
    std::string url = "http://" + (*l)->Addr() + "/healthz";
    salverin::api::config::Config cfg;
    cfg.database_url = "sqlite:" + dir + "/salverin.db";
    cfg.media_root = "/";
    salverin::api::server::HostedDatabase hosted([](const std::string&) { return base::Ok(); });
    salverin::api::server::RunOptions opts;
    opts.listener = std::move(*l);
    opts.skip_volume_check = true;
    opts.no_telemetry = true;
    opts.hosted = &hosted;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    state.ResumeTiming();
    auto done = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return salverin::api::server::RunWith(ctx, std::move(o), cfg);
    });
    for (;;) {
      auto r = client.Get(base::Context::Background(), url);
      if (r && r->status == 200) {
        (void)r->ReadBody();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    cancel();
    if (auto st = done.get(); !st) {
      failed = true;
      state.SkipWithError(st.error().Message().c_str());
    }
    client.CloseIdle();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  base::log::SetSink({});
}
BENCHMARK(BM_HostedStartToHealth)
    ->Iterations(::bench::Rounds(1))
    ->Repetitions(::bench::Rounds(10))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

using salverin::bench::Discard;

// Sends GET /config to h; calls, when given, sign each request.
void Drive(benchmark::State& state, const http::Handler& h, salverin::bench::Calls* calls) {
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.url = *http::ParseURL("/salverin/v1/config");
    r.body = std::make_unique<http::StringReader>("");
    r.content_length = 0;
    if (calls) {
      std::string auth = calls->Next(state);
      if (auth.empty()) {
        failed = true;
        state.SkipWithError("sign");
        return;
      }
      r.header.Set("Authorization", auth);
    }
    Discard w;
    h(w, r);
    if (w.StatusCode() != 200) {
      failed = true;
      state.SkipWithError("GET /config did not answer 200");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Config(benchmark::State& state) {
  base::log::SetSink([](std::string_view) {});
  salverin::api::config::Config cfg;
  cfg.media_root = "/media";
  if (state.range(0) == 1) {
    // The callers' certificates are looked up in a coordinator database of their own.
    const auto& ctx = base::Context::Background();
    auto fresh = salverin::bench::OpenFresh(state, ctx, kavrin::db::Engine::kSqlite);
    if (!fresh) {
      base::log::SetSink({});
      return;
    }
    auto members = salverin::bench::Members::New(ctx, fresh->db.pool);
    base::Status added = members ? (*members)->Add(ctx, "w1", "worker", "w1")
                                 : base::Status(std::unexpected(members.error()));
    if (!added) {
      salverin::bench::Fail(state, added.error().Message());
    } else {
      salverin::api::handler::Services svc;
      svc.credentials = (*members)->Service();
      auto s = salverin::api::handler::Server::New(std::move(svc), cfg, {});
      if (!s) {
        salverin::bench::Fail(state, s.error().Message());
      } else {
        state.SetLabel("chain");
        salverin::bench::Calls calls(**members, "w1", "GET", "/salverin/v1/config");
        Drive(state, (*s)->Handler(), &calls);
      }
    }
    fresh->db.pool->Close();
  } else {
    http::Router router;
    router.Get("/salverin/v1/config", [&cfg](http::ResponseWriter& w, http::Request&) {
      salverin::api::handler::Encode(w, 200,
                                     nlohmann::ordered_json{{"media_root", cfg.media_root}});
    });
    state.SetLabel("bare");
    Drive(state, router.AsHandler(), nullptr);
  }
  base::log::SetSink({});
}
BENCHMARK(BM_Config)->Arg(1)->Arg(0);

}  // namespace salverin_api_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

// The clients' step streams as 20 clients keep them open, on SQLite and (when
// KAVRIN_TEST_PG_URL is set) on PostgreSQL: each client has 10 active and 50 finished steps and
// one open subscription, and the streams poll every second. The window lasts 5 s.
//
// Counted through a pool that counts what the streams send: store queries a second, and this
// process's processor time a second as a share of one core. In the "changing" run one running
// step of every client reports new progress every second (written beside the counted pool, so
// its statements are not counted, though its processor time on SQLite is).
//
//   BM_ClientStreams/<engine>/<changing>   queries_per_s, cpu_pct, events
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "counting.h"
#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_client_streams_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace clients = salverin::api::clients;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 20;
constexpr int kActive = 10;
constexpr int kFinished = 50;
const auto kWindow = std::chrono::milliseconds(::bench::Pick(5000, 1000));

std::atomic<int64_t> queries{0};

std::string ClientName(int c) { return fmt::format("client-{:02d}", c); }

// Fills the store; an error text on failure.
std::string Seed(const base::Context& ctx, kdb::Pool& pool, store::Store& st) {
  for (int c = 0; c < kClients; ++c) {
    store::Client cl;
    cl.name = ClientName(c);
    cl.display_name = cl.name;
    cl.step_prefix = cl.name + ".";
    if (auto made = st.clients->Create(ctx, cl); !made) return made.error().Message();
  }
  auto tx = pool.Begin(ctx);
  if (!tx) return tx.error().Message();
  for (int c = 0; c < kClients; ++c) {
    const std::string name = ClientName(c);
    for (int i = 0; i < kActive + kFinished; ++i) {
      std::string state = i == 0 ? "running" : i < kActive ? "pending" : "succeeded";
      auto r = (*tx)->Exec(ctx,
                           "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, "
                           "created_at, updated_at, source, external_id, state, worker_id) VALUES "
                           "($1, '', '', '[]', $2, $2, $3, $1, $4, $5)",
                           {fmt::format("{}-{:03d}", name, i), store::NowRFC3339(), name, state,
                            i == 0 ? kdb::Value("w1") : kdb::Value(nullptr)});
      if (!r) return r.error().Message();
    }
  }
  if (auto st2 = (*tx)->Commit(ctx); !st2) return st2.error().Message();
  return "";
}

void BM_ClientStreams(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const bool changing = state.range(1) != 0;
  state.SetLabel(std::string(kdb::EngineName(engine)) + (changing ? " changing" : " quiet"));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    auto raw = store::New(db->pool);
    if (auto e = Seed(ctx, *db->pool, raw); !e.empty()) return Fail(state, "seed: " + e);
    auto counting = std::make_shared<salverin::bench::CountingPool>(db->pool, &queries, false);
    auto streams = std::make_shared<clients::ClientStreams>(store::NewClientStepStore(counting),
                                                            store::New(counting).clients);

    std::vector<clients::ClientSubscriptionPtr> subs;
    for (int c = 0; c < kClients; ++c) {
      auto o = streams->Subscribe(ctx, ClientName(c), "");
      if (!o) return Fail(state, o.error().Message());
      subs.push_back(o->sub);
    }
    std::atomic<int64_t> events{0};
    std::vector<std::jthread> readers;
    for (const auto& sub : subs) {
      readers.emplace_back([&, sub] {
        while (sub->C().Recv(ctx)) ++events;
      });
    }
    const int64_t before = queries.load();
    const double cpu_before = salverin::bench::CPUSeconds();
    const auto start = Clock::now();
    for (int second = 1; Clock::now() - start < kWindow; ++second) {
      if (changing) {
        for (int c = 0; c < kClients; ++c) {
          std::string id = ClientName(c) + "-000";
          std::string progress = fmt::format(R"({{"pct":{}}})", second);
          if (auto st = raw.tasks->UpdateProgress(ctx, id, "w1", progress); !st) {
            return Fail(state, st.error().Message());
          }
          streams->Progress(id, progress);
        }
      }
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = salverin::bench::CPUSeconds() - cpu_before;
    const int64_t sent = queries.load() - before;
    for (const auto& sub : subs) streams->Unsubscribe(sub);
    readers.clear();
    streams.reset();
    db->pool->Close();
    state.counters["queries_per_s"] = static_cast<double>(sent) / wall;
    state.counters["cpu_pct"] = cpu / wall * 100;
    state.counters["events"] = static_cast<double>(events.load());
  }
}

BENCHMARK(BM_ClientStreams)
    ->ArgsProduct({{static_cast<int64_t>(kdb::Engine::kSqlite),
                    static_cast<int64_t>(kdb::Engine::kPostgres)},
                   {0, 1}})
    ->Iterations(::bench::Rounds(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace salverin_client_streams_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

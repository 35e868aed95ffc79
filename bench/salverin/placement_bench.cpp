// Session placement latency (open to signed grant) with 20 workers and 200 readers already
// placed, on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL. Every open names a new
// key and one of the 200 readers, so each one weighs the reader's workers and the recent reader
// history; grants are signed by a real authority. An operation that fails fails the run.
//
//   BM_Open/<engine>   open_ms (mean), opens_per_s
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/placements/service.h"
#include "salverin/api/placements/testing.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_placement_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace pl = salverin::api::placements;
namespace session = salverin::media::session;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 20;
// The readers placed before the measured opens, and the opens (--quick: 20 and 50).
const int kReaders = ::bench::Pick(200, 20);
const int kOpens = ::bench::Pick(500, 50);

session::Open Open(const std::string& key, const std::string& reader) {
  session::Open o;
  o.kind = "vod";
  o.key = key;
  o.reader = reader;
  session::Track t;
  t.id = "v";
  t.path = "/media/films/a.mkv";
  t.boundaries = {0, 4};
  t.duration_s = 8;
  t.container = "mp4";
  t.video = session::Video{.codec = "h264", .encode = {.codec = "h264", .height = 720}};
  o.vod = session::VOD{{t}};
  return o;
}

void BM_Open(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    // The authority's key is sealed with a key file of its own, removed at the end.
    const std::string key_file = (std::filesystem::temp_directory_path() /
                                  ("placement-bench-" + std::to_string(::getpid()) + ".key"))
                                     .string();
    store::Store s = store::New(db->pool, store::Options{.secret_key_file = key_file});
    auto creds = std::make_shared<salverin::api::identity::CredentialService>(
        salverin::api::identity::Repositories{s.authority, store::NewJoinKeyStore(db->pool),
                                              store::NewCertificateStore(db->pool), s.clients});
    if (auto st = creds->Init(ctx); !st) return Fail(state, st.error().Message());
    if (!s.clients->Update(ctx, "kavrin", store::ClientPatch{.session_endpoint = "https://h"})) {
      return Fail(state, "client");
    }
    store::Library lib;
    lib.id = "L";
    lib.name = "Films";
    lib.path = "films";
    if (!s.libraries->Insert(ctx, lib) || !s.client_libraries->Follow(ctx, "kavrin", "L")) {
      return Fail(state, "library");
    }
    for (int i = 0; i < kWorkers; ++i) {
      const std::string id = "worker-" + std::to_string(100 + i);
      if (!s.workers->Upsert(ctx, id, "h", "") || !s.workers->SetEnabled(ctx, id, true) ||
          !s.workers->SetSessions(
              ctx, id,
              store::SessionReport{.kinds = {"vod"}, .linked = {"kavrin"}, .readers = i % 5}) ||
          !s.workers->SetPathMappings(ctx, id, {{id, "/media", "/mnt/media"}})) {
        return Fail(state, "worker " + id);
      }
    }
    pl::SessionService svc(pl::TestRepos(s), pl::NewSessionStore(db->pool), creds,
                           pl::ServiceOptions{.media_root = "/media"});
    for (int r = 0; r < kReaders; ++r) {
      auto p = svc.Open(ctx, "kavrin", Open("seed-" + std::to_string(r), "r" + std::to_string(r)));
      if (!p) return Fail(state, p.error().Message());
    }
    auto start = Clock::now();
    for (int i = 0; i < kOpens; ++i) {
      auto p = svc.Open(ctx, "kavrin",
                        Open("k-" + std::to_string(i), "r" + std::to_string(i % kReaders)));
      if (!p || p->grant.signature.empty())
        return Fail(state, p ? "unsigned" : p.error().Message());
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    db->pool->Close();
    std::filesystem::remove(key_file);
    state.counters["open_ms"] = total * 1e3 / kOpens;
    state.counters["opens_per_s"] = kOpens / total;
  }
}

BENCHMARK(BM_Open)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_placement_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)

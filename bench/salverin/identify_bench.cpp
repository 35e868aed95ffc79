// The coordinator's cost of identifying one farm request: the token's chain and signature, its
// claims against the call, the certificate record in the database (SQLite file) and the replay
// cache. Tokens are signed before the timed loop, so the figure is the coordinator's alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "media/credential/token.h"
#include "salverin/api/db/db.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"

namespace salverin_identify_bench {

namespace cred = salverin::media::credential;
namespace api = salverin::api;

void BM_Identify(benchmark::State& state) {
  auto ctx = base::Context::Background();
  std::string dir = (std::filesystem::temp_directory_path() / "identify-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return state.SkipWithError("mkdtemp");
  auto db = api::db::Open(ctx, "sqlite:" + dir + "/salverin.db");
  if (!db || !api::db::Migrate(ctx, *db)) return state.SkipWithError("open database");
  auto st = api::store::New(db->pool, {dir + "/secrets.key"});
  base::Time now = base::Now();
  api::identity::CredentialService svc({st.authority, api::store::NewJoinKeyStore(db->pool),
                                        api::store::NewCertificateStore(db->pool), st.clients},
                                       [&] { return now; });
  if (!svc.Init(ctx)) return state.SkipWithError("init");
  auto key = cred::NewKey();
  auto issued = svc.IssueDirect(ctx, *cred::CSR(*key, "w1"), "worker", "w1");
  if (!issued) return state.SkipWithError("issue");
  std::string der = cred::ParseCert(issued->cert_pem)->Der();
  std::string body(1024, 'x');
  cred::Call call{"POST", "/salverin/v1/tasks/t1/progress", "", body};

  std::vector<std::string> tokens;
  size_t next = 0;
  auto refill = [&] {
    tokens.clear();
    for (int i = 0; i < 2000; ++i) tokens.push_back(*cred::SignToken(*key, der, call, now));
    next = 0;
  };
  refill();
  for (auto _ : state) {
    if (next == tokens.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    auto caller = svc.Identify(ctx, tokens[next++], call);
    if (!caller) return state.SkipWithError(caller.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  db->pool->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Identify)->Unit(benchmark::kMicrosecond);

}  // namespace salverin_identify_bench

BENCHMARK_MAIN();

// Farm token rates: every farm request gets a fresh ECDSA P-256 signature from its sender and is
// checked by the coordinator (certificate chain, signature, claims, then the replay cache).
// Reports signatures and verifications per second for a call with a 1 KiB body.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "media/credential/credential.h"
#include "media/credential/token.h"

namespace salverin_credential_bench {

namespace cred = salverin::media::credential;

// The PEM text of a certificate.
std::string CertPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A certificate for `key` named by `subject` ({OU, CN}; no OU for the authority), signed by
// `issuer_key` under `issuer` (null: self-signed).
X509* MakeCert(EVP_PKEY* key, const char* ou, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 90L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  if (ou != nullptr) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (issuer == nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* bc =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
  }
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

// An authority and its worker "w1".
struct Farm {
  cred::CertPool pool;
  cred::CredentialPtr worker;
};

std::unique_ptr<Farm> MakeFarm() {
  auto ca_key = cred::NewKey();
  auto member_key = cred::NewKey();
  if (!ca_key || !member_key) return nullptr;
  X509* ca = MakeCert(ca_key->Native(), nullptr, "Bench CA", nullptr, ca_key->Native(), 1);
  X509* member = MakeCert(member_key->Native(), "worker", "w1", ca, ca_key->Native(), 2);
  std::string ca_pem = CertPEM(ca);
  std::string member_pem = CertPEM(member);
  X509_free(ca);
  X509_free(member);
  auto pool = cred::Pool(ca_pem);
  auto worker = cred::Credential::New(ca_pem, member_pem, *member_key);
  if (!pool || !worker) return nullptr;
  return std::make_unique<Farm>(Farm{*pool, *worker});
}

const std::string kBody(1024, 'b');
const cred::Call kCall{"POST", "/salverin/v1/tasks/t1/progress", "", kBody};

void BM_SignToken(benchmark::State& state) {
  auto farm = MakeFarm();
  if (!farm) return state.SkipWithError("no farm");
  base::Time now = base::Now();
  for (auto _ : state) {
    auto token = cred::Token(*farm->worker, kCall, now);
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignToken);

// The stateless check alone, over one token.
void BM_VerifyToken(benchmark::State& state) {
  auto farm = MakeFarm();
  if (!farm) return state.SkipWithError("no farm");
  base::Time now = base::Now();
  auto token = cred::Token(*farm->worker, kCall, now);
  if (!token) return state.SkipWithError("sign failed");
  for (auto _ : state) {
    auto v = cred::VerifyToken(*token, farm->pool, kCall, now);
    if (!v) return state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyToken);

// What the coordinator runs per call: the check and the replay cache, each token once, with the
// cache holding up to `range(0)` live ids.
void BM_VerifierOnce(benchmark::State& state) {
  auto farm = MakeFarm();
  if (!farm) return state.SkipWithError("no farm");
  base::Time now = base::Now();
  const size_t batch = 4096;
  std::vector<std::string> tokens;
  auto verifier = std::make_unique<cred::Verifier>(farm->pool, state.range(0));
  size_t next = batch;
  size_t admitted = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      tokens.clear();
      for (size_t i = 0; i < batch; ++i) tokens.push_back(*cred::Token(*farm->worker, kCall, now));
      if (admitted + batch > static_cast<size_t>(state.range(0))) {
        verifier = std::make_unique<cred::Verifier>(farm->pool, state.range(0));
        admitted = 0;
      }
      next = 0;
      state.ResumeTiming();
    }
    auto id = verifier->Verify(tokens[next++], kCall, now);
    if (!id) return state.SkipWithError(id.error().Message().c_str());
    ++admitted;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifierOnce)->Arg(cred::kReplayCacheCapacity);

}  // namespace salverin_credential_bench

BENCHMARK_MAIN();

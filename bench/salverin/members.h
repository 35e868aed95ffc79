// Farm members for the coordinator benchmarks that go through the API's route guard: a credential
// service over the benchmark's database, members it issued certificates to, and the tokens with
// which they sign their calls, as a worker, a client or an admin does.
//
//   auto members = salverin::bench::Members::New(ctx, db.pool);
//   (*members)->Add(ctx, "admin", "admin", "root");
//   svc.credentials = (*members)->Service();
//   salverin::bench::Calls calls(**members, "admin", "GET", "/salverin/v1/tasks");
//   for (auto _ : state) { ... req.header.Set("Authorization", calls.Next(state)); ... }
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "database/db/db.h"
#include "media/credential/credential.h"
#include "media/credential/token.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"

namespace salverin::bench {

// A credential service whose clock stands still until Advance moves it, so a benchmark can sign
// more tokens than one certificate's share of the replay cache: moving the clock past them lets
// their ids go.
class Members {
 public:
  // The service over the database's certificate tables; its authority's key is sealed with a key
  // file in a folder of its own, removed with the members.
  static base::Result<std::unique_ptr<Members>> New(const base::Context& ctx,
                                                    std::shared_ptr<kavrin::db::Pool> pool) {
    std::unique_ptr<Members> m(new Members());
    m->dir_ = (std::filesystem::temp_directory_path() / "salverin-members-XXXXXX").string();
    if (mkdtemp(m->dir_.data()) == nullptr) {
      m->dir_.clear();
      return base::Error("mkdtemp");
    }
    api::store::Store s =
        api::store::New(pool, api::store::Options{.secret_key_file = m->dir_ + "/secrets.key"});
    m->service_ = std::make_shared<api::identity::CredentialService>(
        api::identity::Repositories{s.authority, api::store::NewJoinKeyStore(pool),
                                    api::store::NewCertificateStore(pool), s.clients},
        [clock = m->clock_] { return clock->load(); });
    if (auto st = m->service_->Init(ctx); !st) return std::unexpected(st.error());
    return m;
  }

  ~Members() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // What the server identifies its callers with.
  std::shared_ptr<api::identity::CredentialService> Service() const { return service_; }

  // Issues a certificate for the role and name to a new key, known by label from then on.
  base::Status Add(const base::Context& ctx, const std::string& label, const std::string& role,
                   const std::string& name) {
    auto key = media::credential::NewKey();
    if (!key) return std::unexpected(key.error());
    auto csr = media::credential::CSR(*key, name);
    if (!csr) return std::unexpected(csr.error());
    auto issued = service_->IssueDirect(ctx, *csr, role, name);
    if (!issued) return std::unexpected(issued.error());
    auto cert = media::credential::ParseCert(issued->cert_pem);
    if (!cert) return std::unexpected(cert.error());
    members_.insert_or_assign(label, Member{std::move(*key), cert->Der()});
    return base::Ok();
  }

  // The "Authorization" value of the member's call at the service's present time.
  base::Result<std::string> Sign(const std::string& label, const media::credential::Call& call) {
    auto it = members_.find(label);
    if (it == members_.end()) return base::Error("no member " + label);
    auto tok =
        media::credential::SignToken(it->second.key, it->second.cert_der, call, clock_->load());
    if (!tok) return std::unexpected(tok.error());
    return "Salverin " + *tok;
  }

  // Signs the request as the member (its method, path, query and body).
  base::Status Sign(const std::string& label, base::http::Request& r,
                    const std::string& body = "") {
    auto value = Sign(label, {r.method, r.url.path, r.url.raw_query, body});
    if (!value) return std::unexpected(value.error());
    r.header.Set("Authorization", *value);
    return base::Ok();
  }

  // Moves the clock past every token signed so far: they can no longer pass, nor hold room in
  // the replay cache.
  void Advance() {
    clock_->store(clock_->load() + media::credential::kTokenLifetime +
                  media::credential::kClockSkew + std::chrono::seconds(1));
  }

 private:
  struct Member {
    media::credential::Key key;
    std::string cert_der;
  };
  Members() = default;

  std::shared_ptr<std::atomic<base::Time>> clock_ =
      std::make_shared<std::atomic<base::Time>>(base::Now());
  std::string dir_;
  std::shared_ptr<api::identity::CredentialService> service_;
  std::map<std::string, Member> members_;
};

// The "Authorization" values of one call a member makes again and again, each token used once:
// signed a batch at a time with the benchmark's timing paused, the clock moved on between
// batches.
class Calls {
 public:
  Calls(Members& members, std::string label, std::string method, const std::string& target,
        std::string body = "")
      : members_(members),
        label_(std::move(label)),
        method_(std::move(method)),
        url_(*base::http::ParseURL(target)),
        body_(std::move(body)) {}

  // The next unused value; empty (the benchmark failed) when signing failed.
  std::string Next(benchmark::State& state) {
    if (next_ == values_.size()) {
      state.PauseTiming();
      members_.Advance();
      values_.clear();
      next_ = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto v = members_.Sign(label_, {method_, url_.path, url_.raw_query, body_});
        if (!v) {
          state.ResumeTiming();
          return "";
        }
        values_.push_back(std::move(*v));
      }
      state.ResumeTiming();
    }
    return values_[next_++];
  }

 private:
  // Well within one certificate's share of the replay cache.
  static constexpr int kBatch = 1000;
  Members& members_;
  std::string label_;
  std::string method_;
  base::http::URL url_;
  std::string body_;
  std::vector<std::string> values_;
  size_t next_ = 0;
};

}  // namespace salverin::bench

// What the coordinator benchmarks share to set up: a fresh migrated database on either engine,
// the failure flag that becomes the program's exit status, a pool that sends every statement
// through one transaction, a reply writer that keeps nothing, and the program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "database/db/testing.h"
#include "databases.h"
#include "salverin/api/db/db.h"

namespace salverin::bench {

// Whether a benchmark of the program failed (not skipped); the program then exits 1.
inline bool failed = false;

// Fails the running benchmark with the message.
inline void Fail(benchmark::State& state, const std::string& what) {
  failed = true;
  state.SkipWithError(what.c_str());
}

// A fresh coordinator database, opened and migrated; the database goes when it does.
struct Fresh {
  std::unique_ptr<kavrin::db::TestDatabase> test;
  api::db::Database db;
};

// Makes a fresh database on the engine. When the engine is not at hand (PostgreSQL without
// KAVRIN_TEST_PG_URL) *skip says why and the error is "skip"; otherwise the error reads
// "open: …" or "migrate: …".
inline base::Result<Fresh> NewFresh(const base::Context& ctx, kavrin::db::Engine engine,
                                    std::string* skip) {
  Fresh f;
  if (::bench::Quick()) {
    // A migrated database the program keeps between its cases (bench/databases.h).
    std::string why;
    f.test = ::bench::MigratedDatabase(
        engine, "coordinator", &why,
        [&ctx](const std::string& address) -> base::Status {
          auto opened = api::db::Open(ctx, address);
          if (!opened) return std::unexpected(opened.error());
          auto st = api::db::Migrate(ctx, *opened);
          opened->pool->Close();
          return st;
        },
        /*open_pool=*/false);
    if (!f.test) {
      if (kavrin::db::TestPostgresURL().empty() && engine == kavrin::db::Engine::kPostgres) {
        *skip = why;
        return base::Error("skip");
      }
      return base::Error(why);
    }
    auto db = api::db::Open(ctx, f.test->Address());
    if (!db) return base::Error("open: " + db.error().Message());
    f.db = std::move(*db);
    return f;
  }
  f.test = kavrin::db::TestDatabase::New(engine, skip, /*open_pool=*/false);
  if (!f.test) return base::Error("skip");
  auto db = api::db::Open(ctx, f.test->Address());
  if (!db) return base::Error("open: " + db.error().Message());
  f.db = std::move(*db);
  if (auto st = api::db::Migrate(ctx, f.db); !st) {
    return base::Error("migrate: " + st.error().Message());
  }
  return f;
}

// NewFresh for a running benchmark: none when it could not be made, the benchmark then skipped
// (engine not at hand) or failed.
inline std::optional<Fresh> OpenFresh(benchmark::State& state, const base::Context& ctx,
                                      kavrin::db::Engine engine) {
  std::string skip;
  auto f = NewFresh(ctx, engine, &skip);
  if (f) return std::move(*f);
  if (!skip.empty()) {
    state.SkipWithError(skip.c_str());
  } else {
    Fail(state, f.error().Message());
  }
  return std::nullopt;
}

// The repositories' handle for one batch: every statement runs on the transaction in use.
class TxPool : public kavrin::db::Pool {
 public:
  void Use(kavrin::db::Tx* tx) { tx_ = tx; }
  base::Result<kavrin::db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    return tx_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<kavrin::db::Rows>> Query(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const kavrin::db::Args& args) override {
    return tx_->Query(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    return tx_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::BatchResults> SendBatch(const base::Context& ctx,
                                                      const kavrin::db::Batch& batch) override {
    return tx_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<kavrin::db::Tx>> Begin(const base::Context& ctx) override {
    return tx_->Begin(ctx);
  }
  void Close() override {}

 private:
  kavrin::db::Tx* tx_ = nullptr;
};

// A reply that keeps nothing but its status and size.
class Discard : public base::http::ResponseWriter {
 public:
  base::http::Header& Headers() override { return h_; }
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  base::Status Write(std::string_view d) override {
    WriteHeader(200);
    n_ += static_cast<int64_t>(d.size());
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return n_; }

 private:
  base::http::Header h_;
  int status_ = 0;
  int64_t n_ = 0;
};

}  // namespace salverin::bench

// What the job service benchmarks share: a fresh migrated catalogue on either engine, the settings
// the service reads, and a querier that counts the statements sent through it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"

namespace kavrin::jobs::bench {

// Counts the statements sent through it.
class Counting : public db::Querier {
 public:
  explicit Counting(db::Querier* next) : next_(next) {}
  base::Result<db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    ++n;
    return next_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<db::Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                const db::Args& args) override {
    ++n;
    return next_->Query(ctx, sql, args);
  }
  std::unique_ptr<db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                    const db::Args& args) override {
    ++n;
    return next_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<db::BatchResults> SendBatch(const base::Context& ctx,
                                              const db::Batch& batch) override {
    ++n;
    return next_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<db::Tx>> Begin(const base::Context& ctx) override {
    ++n;
    return next_->Begin(ctx);
  }
  std::atomic<int64_t> n = 0;

 private:
  db::Querier* next_;
};

// A fresh catalogue database on the engine, migrated; null with *skip set to the reason when it
// cannot be made.
inline std::unique_ptr<db::TestDatabase> NewCatalogue(db::Engine engine, std::string* skip) {
  return ::bench::MigratedDatabase(engine, "catalogue", skip, [](const std::string& address) {
    return db::Migrate(base::Context::Background(), address, store::Migrations());
  });
}

// The settings service over the catalogue, on the defaults.
struct Settings {
  explicit Settings(db::Querier* pool)
      : saved(pool), service(&saved, settings::Defaults(std::chrono::hours(6))) {}
  store::Settings saved;
  settings::Service service;
};

}  // namespace kavrin::jobs::bench

// The database of the maintenance tools that work on the server's data directly (owner,
// demo-reset): configuration read, schema brought up to date, pool opened.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "kavrin/data/config/config.h"

namespace kavrin::cli {

// An open database; the pool is closed when it goes.
class ToolDB {
 public:
  ToolDB(config::API cfg, std::shared_ptr<db::Pool> pool)
      : cfg_(std::move(cfg)), pool_(std::move(pool)) {}
  ~ToolDB() {
    if (pool_) pool_->Close();
  }
  ToolDB(const ToolDB&) = delete;
  ToolDB& operator=(const ToolDB&) = delete;

  const config::API& Config() const { return cfg_; }
  db::Pool* Pool() const { return pool_.get(); }

 private:
  config::API cfg_;
  std::shared_ptr<db::Pool> pool_;
};

// Applies the stand-alone defaults when DATABASE_URL is not set, reads the configuration,
// migrates the schema to the newest version and opens the database.
base::Result<std::unique_ptr<ToolDB>> OpenToolDB(const base::Context& ctx);

}  // namespace kavrin::cli

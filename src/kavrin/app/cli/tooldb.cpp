/*
 * Takes a maintenance tool from the environment to an open database in four steps, stopping at the
 * first that fails and returning its error.
 */
#include "kavrin/app/cli/tooldb.h"

#include "base/env.h"
#include "database/db/open.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/store/migrations.h"

namespace kavrin::cli {

base::Result<std::unique_ptr<ToolDB>> OpenToolDB(const base::Context& ctx) {
  base::Env& env = base::ProcessEnv();
  // Set but empty counts as unset; the defaults go in before LoadAPI reads the same environment.
  if (env.Get("DATABASE_URL").empty()) {
    if (auto st = startup::StandaloneDefaults(env); !st) return std::unexpected(st.error());
  }
  auto cfg = config::LoadAPI(env);
  if (!cfg) return std::unexpected(cfg.error());
  // Done before the pool opens, so no caller gets a pool on a schema whose migration failed.
  if (auto st = db::Migrate(ctx, cfg->database_url, store::Migrations()); !st) {
    return std::unexpected(st.error());
  }
  auto pool = db::Open(ctx, cfg->database_url);
  if (!pool) return std::unexpected(pool.error());
  return std::make_unique<ToolDB>(std::move(*cfg), std::move(*pool));
}

}  // namespace kavrin::cli

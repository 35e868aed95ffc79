// The PostgreSQL pool over libpq.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/db/db.h"

namespace kavrin::db {

// A PostgreSQL address split into what libpq takes and what becomes a session setting.
struct PgConfig {
  // The connection string handed to libpq (a URL without the session settings, or a
  // "key=value" string unchanged).
  std::string conninfo;
  // Run time parameters libpq does not know (search_path, statement_timeout, ...), applied to
  // every new connection with set_config.
  std::vector<std::pair<std::string, std::string>> settings;
  int max_conns = 10;
  // Statements kept prepared on each connection, least recently used given up first; 0 sends
  // every statement unnamed.
  int statement_cache = 256;
};

// Splits an address; errors describe what could not be read.
base::Result<PgConfig> ParsePgConfig(std::string_view address);

struct PoolCounts {
  int in_use = 0;
  int idle = 0;
};

// The pool: at most max_conns connections, opened on demand and kept idle after use. Every
// connection works in UTC with ISO dates and prepares the statements it runs (see
// PgConfig::statement_cache); a prepared statement that a schema change or a reset session made
// stale is prepared again. A statement whose context ends while it runs is cancelled on the
// server and its connection is not reused.
class PgPool : public Pool {
 public:
  static std::shared_ptr<PgPool> New(PgConfig config);
  ~PgPool() override;

  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args = {}) override;
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override;
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override;
  void Close() override;

  // Opens (or reuses) a connection and checks that the server answers.
  base::Status Ping(const base::Context& ctx);
  PoolCounts Counts() const;

  struct Impl;

 private:
  explicit PgPool(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens a pool on a PostgreSQL address and pings it: "parse database url: ..." or
// "ping database: ..." (the pool is closed then).
base::Result<std::shared_ptr<PgPool>> OpenPostgres(const base::Context& ctx,
                                                   std::string_view address);

// One connection outside any pool, for work that must hold its own session (migrations).
class PgConn {
 public:
  static base::Result<std::unique_ptr<PgConn>> Connect(const base::Context& ctx,
                                                       const PgConfig& config);
  ~PgConn();
  // Runs a text of one or more statements as one simple query.
  base::Status ExecScript(const base::Context& ctx, std::string_view sql);
  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args = {});
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args = {});

  struct Impl;

 private:
  explicit PgConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrin::db

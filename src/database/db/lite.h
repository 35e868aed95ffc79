// The PostgreSQL-shaped pool over an SQLite file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "database/db/db.h"
#include "database/db/postgres.h"

namespace kavrin::pgsqlite {
class Handle;
}

namespace kavrin::db {

// Runs every statement on a pooled handle of the dialect set "kavrin": PostgreSQL text is
// translated, results come back with PostgreSQL's column names, DATE columns as date text, and
// SQLite constraint failures as DatabaseError with their SQLSTATE codes. A batch is not atomic
// unless it is sent inside a transaction.
class Lite : public Pool {
 public:
  explicit Lite(std::unique_ptr<pgsqlite::Handle> handle);
  ~Lite() override;

  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args = {}) override;
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override;
  // Begins immediately and takes the file's write gate.
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override;
  void Close() override;

  // The handle underneath (database moves and statistics read it).
  pgsqlite::Handle& SQL() { return *handle_; }
  PoolCounts Counts() const;

 private:
  std::unique_ptr<pgsqlite::Handle> handle_;
};

// Opens a Lite on the file at path through the set "kavrin"; errors come back unchanged.
base::Result<std::shared_ptr<Lite>> OpenLite(std::string_view path);

// The name PostgreSQL would give a result column that SQLite named after its expression
// ("count(*)" -> "count", "t.id" -> "id", "CAST(x AS TEXT)" -> "x").
std::string PostgresColumnName(std::string_view name);

// A DatabaseError for SQLite constraint failures (unique, primary key, foreign key, not null,
// check); any other error unchanged.
base::Error LiteErr(const base::Error& err);

}  // namespace kavrin::db

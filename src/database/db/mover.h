// Moving the server's live database from its SQLite file into an empty PostgreSQL database: the
// pool switch holds new calls back while the data is copied, the new address is recorded for
// later starts, and the switch goes on with the PostgreSQL pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/move.h"
#include "database/db/open.h"
#include "database/db/switch.h"

namespace kavrin::db {

// Where the database is and whether it can move.
struct MoveStatus {
  std::string kind;      // "sqlite" or "postgres"
  std::string location;  // the file, or Label of the address
  bool movable = false;
  bool fixed = false;
};

// A PostgreSQL database offered as a target.
struct MoveTarget {
  std::string server;  // "show server_version"
  bool fresh = false;  // its current schema has no tables at all
};

// The file path of an SQLite address; else host (with port) and path of a URL with a host; else
// "configured". Never a user name or password.
std::string Label(std::string_view address);

// Connects to a proposed PostgreSQL address, checks that it holds no data, and closes.
// Refusals are MoveErrors.
base::Result<MoveTarget> CheckPostgres(const base::Context& ctx, std::string_view address);

// Whether a database address is still unclaimed: an SQLite file that does not exist, or a
// PostgreSQL database without data.
base::Result<bool> Unclaimed(const base::Context& ctx, std::string_view address);

struct MoverOptions {
  std::shared_ptr<Switch> pool;  // every catalogue call goes through it
  std::string url;               // the address in use
  bool fixed = false;            // DATABASE_URL names it: never moved from here
  // Records the new address for later starts ("database.json").
  std::function<base::Status(const std::string& url)> save;
  MigrationSets migrations;  // the catalogue's steps, for the new database
  // How long calls in progress may take to finish before the move gives up.
  base::Duration pause_limit = std::chrono::seconds(15);
};

class Mover {
 public:
  explicit Mover(MoverOptions o) : o_(std::move(o)), url_(o_.url) {}

  MoveStatus Status() const;
  std::string URL() const;
  // Copies the SQLite database into the empty PostgreSQL database at address and goes on with
  // it; the tables copied. Refusals are MoveErrors; any failure leaves the SQLite database in
  // use and untouched.
  base::Result<std::vector<CopiedTable>> MoveToPostgres(const base::Context& ctx,
                                                        const std::string& address);

 private:
  base::Result<std::vector<CopiedTable>> Move(const base::Context& ctx, const std::string& address);

  const MoverOptions o_;
  std::atomic<bool> moving_{false};
  mutable std::mutex mu_;
  std::string url_;  // guarded by mu_
};

}  // namespace kavrin::db

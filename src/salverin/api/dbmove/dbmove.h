// Moving the coordinator's database, once, from its SQLite file into an empty PostgreSQL
// database while it runs: the target is checked and brought to the same schema, the database
// gate is closed, every table is copied row by row, the leases of steps in progress are renewed
// in the new database, the new address is saved and the coordinator is told to start again on
// it. The SQLite file stays behind as the backup.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/db/gate.h"
#include "salverin/api/handler/services.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::dbmove {

struct Options {
  // The address the coordinator runs on, and its open pool.
  std::string url;
  std::shared_ptr<kavrin::db::Pool> pool;
  // The coordinator runs inside the media server and follows its database.
  bool hosted = false;
  // The address was fixed by configuration.
  bool fixed = false;
  std::shared_ptr<db::Gate> gate;
  std::shared_ptr<upkeep::Pause> pause;
  // How long the closing gate waits for requests inside the coordinator.
  base::Duration gate_wait = std::chrono::seconds(15);
  // How long a candidate database has to answer.
  base::Duration connect_wait = std::chrono::seconds(10);
  // Records the new address; its failure fails the move. Absent: every move fails with
  // "nowhere to record the new database".
  std::function<base::Status(const std::string& url)> save;
  // Told once a move succeeded (the coordinator then starts again on the new database).
  std::function<void()> moved;
};

// "host/path" of a PostgreSQL address, or "configured" when it has no host or does not parse.
std::string Location(const std::string& url);

class Mover final : public handler::DatabaseMover {
 public:
  explicit Mover(Options o) : o_(std::move(o)) {}
  handler::DatabaseStatus Status() const override;
  base::Result<handler::DatabaseTarget> Check(const base::Context& ctx,
                                              const std::string& url) override;
  // Refused unless Status is movable.
  base::Result<handler::DatabaseMoved> Move(const base::Context& ctx, const std::string& url,
                                            Step step) override;
  // The move of a coordinator inside the media server, following it to PostgreSQL: refused
  // only when the database is not SQLite.
  base::Result<handler::DatabaseMoved> MoveHosted(const base::Context& ctx, const std::string& url);

 private:
  base::Result<std::shared_ptr<kavrin::db::Pool>> Connect(const base::Context& ctx,
                                                          const std::string& url) const;
  base::Result<handler::DatabaseMoved> Run(const base::Context& ctx, const std::string& url,
                                           const Step& step);
  base::Result<handler::DatabaseMoved> MoveLocked(const base::Context& ctx, const std::string& url,
                                                  const Step& step);

  const Options o_;
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::string url_ = o_.url;  // guarded by mu_: the address in use
  // Ends the source transaction of a finished move; kept so that it never ends before the
  // process does.
  std::function<base::Status()> held_;
};

}  // namespace salverin::api::dbmove

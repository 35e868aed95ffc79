// The coordinator's database as its host sees it: when the coordinator runs inside the media
// server, the server holds a HostedDatabase, hands it to RunWith, and asks it later where the
// coordinator's database lives and to move it into PostgreSQL.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/move.h"

namespace salverin::api::server {

// Where the coordinator's database lives and whether it may be moved.
struct DatabaseStatus {
  std::string kind;      // "sqlite" or "postgres"
  std::string location;  // the SQLite file, or the PostgreSQL address without its password
  bool movable = false;
  std::string reason;  // why it may not be moved, when it may not
};

// What moves the coordinator's database; RunWith makes it once the database is open.
class Mover {
 public:
  virtual ~Mover() = default;
  virtual DatabaseStatus Status() const = 0;
  // Moves a database that is still SQLite into the PostgreSQL database at url; any other
  // refusal is a kavrin::db::MoveError ("this server is not using a local database").
  virtual base::Result<std::vector<kavrin::db::CopiedTable>> MoveHosted(const base::Context& ctx,
                                                                        const std::string& url) = 0;
};

class HostedDatabase {
 public:
  // save is called with the new address as the last step of a move; its error fails the move.
  using SaveFunc = std::function<base::Status(const std::string& url)>;
  explicit HostedDatabase(SaveFunc save) : save_(std::move(save)) {}

  const SaveFunc& Save() const { return save_; }

  // "Salverin has not started" until RunWith attached its mover.
  base::Result<DatabaseStatus> Status() const;
  base::Result<std::vector<kavrin::db::CopiedTable>> Move(const base::Context& ctx,
                                                          const std::string& url);

  // Set once by RunWith.
  void Attach(std::shared_ptr<Mover> mover);

 private:
  base::Result<std::shared_ptr<Mover>> Current() const;

  const SaveFunc save_;
  mutable std::mutex mu_;
  std::shared_ptr<Mover> mover_;  // guarded by mu_
};

}  // namespace salverin::api::server

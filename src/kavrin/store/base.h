// The part of the catalogue store that every group of operations shares: the database.
#pragma once

#include "kavrin/db/db.h"

namespace kavrin::store {

// The interface the store issues SQL through: a pool (or a transaction) in the PostgreSQL dialect.
using DB = db::Pool;

class StoreBase {
 public:
  explicit StoreBase(DB* db) : db_(db) {}
  DB& db() const { return *db_; }

 protected:
  StoreBase() = default;

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

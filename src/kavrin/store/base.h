// The part of the catalogue store that every group of operations shares: the database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavrin/db/db.h"

namespace kavrin::store {

// The interface the store issues SQL through: a pool (or a transaction) in the PostgreSQL dialect.
using DB = db::Pool;

class StoreBase {
 public:
  explicit StoreBase(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }

 protected:
  StoreBase() = default;

  // The key of the secrets kept in the database (set by ProfileOps::SetSecretKeyFile), shared
  // by every group of operations and by copies of the store. Purpose binds a sealed value to
  // the place it is stored ("table.column"); without a key both fail with ErrNoSecretKey.
  class SecretKey;
  base::Result<std::string> SealSecret(std::string_view plain, std::string_view purpose);
  base::Result<std::string> OpenSecret(std::string_view sealed, std::string_view purpose);

  std::shared_ptr<SecretKey> secret_key_;

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store

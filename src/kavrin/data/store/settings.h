// The settings row: the server's settings document, with its secret members sealed under the
// secret key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/secret_key.h"

namespace kavrin::store {

// The settings document, kept in one row.
class Settings {
 public:
  // key seals the secret members of the document; without one a document with a secret can
  // neither be saved nor read back (ErrNoSecretKey). Copies share the key.
  explicit Settings(DB* db, std::shared_ptr<SecretKey> key = nullptr)
      : db_(db), key_(std::move(key)) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction); the key stays.
  void BindTo(DB* db) { db_ = db; }

  // The stored settings document, its secrets opened; nullopt when there is no row.
  base::Result<std::optional<std::string>> LoadSettings(const base::Context& ctx);
  // Writes the settings document to the single row, replacing what it held.
  base::Status SaveSettings(const base::Context& ctx, std::string_view data);

 private:
  DB* db_ = nullptr;
  std::shared_ptr<SecretKey> key_;
};

}  // namespace kavrin::store

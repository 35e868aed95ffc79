// The part of the catalogue store that every group of operations shares: the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavrin/foundation/db/db.h"

namespace kavrin::store {

// The interface the store issues SQL through, in the PostgreSQL dialect: a pool, or a
// transaction of one. Operations that begin a transaction of their own begin a savepoint when the
// store runs inside a caller's, so they commit or roll back with it.
using DB = db::Querier;

class StoreBase {
 public:
  explicit StoreBase(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the store issue its SQL through db (a caller's transaction); the secret key stays.
  void BindTo(DB* db) { db_ = db; }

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

// A copy of the store whose operations run inside tx: they see what the transaction wrote and
// commit or roll back with it.
//
//   auto tx = store.Db().Begin(ctx);
//   Store in_tx = InTx(store, tx->get());
template <typename S>
S InTx(const S& store, db::Tx* tx) {
  S copy = store;
  copy.BindTo(tx);
  return copy;
}

// Runs fn with a copy of the store inside one transaction of its own and commits when fn
// succeeds; any failure rolls back everything fn wrote.
template <typename S, typename F>
base::Status WithTx(const base::Context& ctx, const S& store, F&& fn) {
  auto tx = store.Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  S in_tx = InTx(store, tx->get());
  base::Status st = fn(in_tx);
  if (!st) {
    (void)(*tx)->Rollback(base::Context::Background());
    return st;
  }
  return (*tx)->Commit(ctx);
}

// Writes through a store in transactions of at most `rows` rows each. Open gives the store of the
// open transaction (beginning one when none is open), Wrote counts a row and commits a full
// batch, Commit ends the last one (a call with no transaction open does nothing). Destroying it
// with a transaction open rolls that batch back.
template <typename S>
class TxBatch {
 public:
  TxBatch(const S& store, int64_t rows) : store_(store), rows_(rows) {}

  base::Result<S*> Open(const base::Context& ctx) {
    if (!tx_) {
      auto tx = store_.Db().Begin(ctx);
      if (!tx) return std::unexpected(tx.error());
      tx_ = std::move(*tx);
      in_tx_ = std::make_unique<S>(InTx(store_, tx_.get()));
      pending_ = 0;
    }
    return in_tx_.get();
  }
  // True when the row filled the batch and the batch was committed.
  base::Result<bool> Wrote(const base::Context& ctx) {
    if (++pending_ < rows_) return false;
    if (auto st = Commit(ctx); !st) return std::unexpected(st.error());
    return true;
  }
  base::Status Commit(const base::Context& ctx) {
    if (!tx_) return base::Ok();
    auto st = tx_->Commit(ctx);
    in_tx_.reset();
    tx_.reset();
    return st;
  }

 private:
  const S& store_;
  int64_t rows_;
  int64_t pending_ = 0;
  std::unique_ptr<db::Tx> tx_;
  std::unique_ptr<S> in_tx_;  // bound to tx_, so it goes first
};

}  // namespace kavrin::store

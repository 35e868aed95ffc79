// What every repository of the catalogue store shares: the database interface it issues SQL
// through, and the helpers that run one or several repositories inside a transaction.
//
// A repository is a plain class over a DB (Files, Titles, Profiles, ...) with Db() and
// BindTo(); it is cheap to copy, and a copy issues its SQL through the same database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"

namespace kavrin::store {

// The interface the store issues SQL through, in the PostgreSQL dialect: a pool, or a
// transaction of one. Operations that begin a transaction of their own begin a savepoint when the
// repository runs inside a caller's, so they commit or roll back with it.
using DB = db::Querier;

// A copy of the repository whose operations run inside tx: they see what the transaction wrote
// and commit or roll back with it. Several repositories bound to one transaction write together.
//
//   auto tx = files.Db().Begin(ctx);
//   Files files_in_tx = InTx(files, tx->get());
//   Libraries libraries_in_tx = InTx(libraries, tx->get());
template <typename R>
R InTx(const R& repo, db::Tx* tx) {
  R copy = repo;
  copy.BindTo(tx);
  return copy;
}

// Runs fn with copies of the repositories inside one transaction of its own and commits when fn
// succeeds; any failure rolls back everything fn wrote through any of them. The repositories are
// over one database; the transaction begins on the first one's.
//
//   WithTx(ctx, files, libraries, [&](Files& f, Libraries& l) -> base::Status { ... });
template <typename... Args>
base::Status WithTx(const base::Context& ctx, Args&&... args) {
  static_assert(sizeof...(Args) >= 2, "WithTx takes one or more repositories and a function");
  auto all = std::forward_as_tuple(std::forward<Args>(args)...);
  auto& fn = std::get<sizeof...(Args) - 1>(all);
  auto tx = std::get<0>(all).Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  base::Status st = [&]<size_t... I>(std::index_sequence<I...>) {
    auto bound = std::make_tuple(InTx(std::get<I>(all), tx->get())...);
    return std::apply(fn, bound);
  }
  (std::make_index_sequence<sizeof...(Args) - 1>{});
  if (!st) {
    (void)(*tx)->Rollback(base::Context::Background());
    return st;
  }
  return (*tx)->Commit(ctx);
}

// Writes through a repository in transactions of at most `rows` rows each. Open gives the
// repository of the open transaction (beginning one when none is open), Wrote counts a row and
// commits a full batch, Commit ends the last one (a call with no transaction open does nothing).
// Destroying it with a transaction open rolls that batch back. Another repository joins the open
// batch through InTx(other, Tx()).
template <typename R>
class TxBatch {
 public:
  TxBatch(const R& repo, int64_t rows) : repo_(repo), rows_(rows) {}

  base::Result<R*> Open(const base::Context& ctx) {
    if (!tx_) {
      auto tx = repo_.Db().Begin(ctx);
      if (!tx) return std::unexpected(tx.error());
      tx_ = std::move(*tx);
      in_tx_ = std::make_unique<R>(InTx(repo_, tx_.get()));
      pending_ = 0;
    }
    return in_tx_.get();
  }
  // The open transaction; null when none is open.
  db::Tx* Tx() const { return tx_.get(); }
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
  const R& repo_;
  int64_t rows_;
  int64_t pending_ = 0;
  std::unique_ptr<db::Tx> tx_;
  std::unique_ptr<R> in_tx_;  // bound to tx_, so it goes first
};

}  // namespace kavrin::store

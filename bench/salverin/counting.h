// What the coordinator benchmarks share: a pool that counts the statements sent through it, and
// this process's processor time.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "database/db/db.h"

namespace salverin::bench {

// A transaction that counts into *count its begin, every statement, and its commit or rollback.
class CountingTx : public kavrin::db::Tx {
 public:
  // Takes over the transaction but only borrows the counter, which must outlive this object. The
  // begin is counted here because the transaction has already started by the time it is wrapped: a
  // begin, two Exec calls and a commit add 4.
  CountingTx(std::unique_ptr<kavrin::db::Tx> tx, std::atomic<int64_t>* count)
      : tx_(std::move(tx)), count_(count) {
    ++*count_;
  }
  base::Result<kavrin::db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    // Counted before the call is forwarded, so a statement that fails still adds one.
    ++*count_;
    return tx_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<kavrin::db::Rows>> Query(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const kavrin::db::Args& args) override {
    ++*count_;
    return tx_->Query(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    ++*count_;
    return tx_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::BatchResults> SendBatch(const base::Context& ctx,
                                                      const kavrin::db::Batch& batch) override {
    // A batch adds one, however many statements it carries.
    ++*count_;
    return tx_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<kavrin::db::Tx>> Begin(const base::Context& ctx) override {
    return tx_->Begin(ctx);
  }
  base::Status Commit(const base::Context& ctx) override {
    ++*count_;
    return tx_->Commit(ctx);
  }
  base::Status Rollback(const base::Context& ctx) override {
    ++*count_;
    return tx_->Rollback(ctx);
  }
  base::Result<int64_t> CopyFrom(const base::Context& ctx, std::string_view table,
                                 const std::vector<std::string>& columns,
                                 kavrin::db::CopyFromSource& src) override {
    // The whole copy adds one, whatever the number of rows src yields.
    ++*count_;
    return tx_->CopyFrom(ctx, table, columns, src);
  }
  base::Status Prepare(const base::Context& ctx, std::string_view name,
                       std::string_view sql) override {
    return tx_->Prepare(ctx, name, sql);
  }

 private:
  std::unique_ptr<kavrin::db::Tx> tx_;
  // Borrowed from the pool that made this transaction. It is atomic, so transactions running on
  // different threads can add to the same total.
  std::atomic<int64_t>* count_;
};

// A pool that counts into *count every statement sent outside transactions and, when
// count_transactions is set, what its transactions send (see CountingTx).
class CountingPool : public kavrin::db::Pool {
 public:
  // Shares ownership of the pool and borrows the counter, which must outlive both this pool and
  // the transactions it hands out.
  CountingPool(std::shared_ptr<kavrin::db::Pool> pool, std::atomic<int64_t>* count,
               bool count_transactions)
      : pool_(std::move(pool)), count_(count), count_transactions_(count_transactions) {}
  base::Result<kavrin::db::CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    ++*count_;
    return pool_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<kavrin::db::Rows>> Query(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const kavrin::db::Args& args) override {
    ++*count_;
    return pool_->Query(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                            const kavrin::db::Args& args) override {
    ++*count_;
    return pool_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<kavrin::db::BatchResults> SendBatch(const base::Context& ctx,
                                                      const kavrin::db::Batch& batch) override {
    ++*count_;
    return pool_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<kavrin::db::Tx>> Begin(const base::Context& ctx) override {
    auto tx = pool_->Begin(ctx);
    // A failed begin goes back as it is, before *tx is read below, and adds nothing. With
    // count_transactions_ off the caller gets the bare transaction, so its begin, statements and
    // commit all stay out of the count.
    if (!tx || !count_transactions_) return tx;
    // The wrapper's constructor adds the one for the begin, so nothing is added here. The explicit
    // base-class pointer is what the Result is built from.
    return std::unique_ptr<kavrin::db::Tx>(std::make_unique<CountingTx>(std::move(*tx), count_));
  }
  // Closes the wrapped pool itself, so others that share it find it closed too.
  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<kavrin::db::Pool> pool_;
  std::atomic<int64_t>* count_;
  bool count_transactions_;
};

// This process's processor time so far, user and system, in seconds.
inline double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Dividing by 1e6 keeps the fraction: 2 s and 250000 us give 2.25.
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  // RUSAGE_SELF sums all threads of the process, so the difference between two readings can exceed
  // the wall time between them.
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace salverin::bench

#include "database/db/switch.h"

namespace kavrin::db {

namespace {

using LeavePtr = std::unique_ptr<Switch::Leave>;

class SwitchRows : public Rows {
 public:
  SwitchRows(LeavePtr leave, std::unique_ptr<Rows> rows)
      : leave_(std::move(leave)), rows_(std::move(rows)) {}
  bool Next() override {
    bool more = rows_->Next();
    if (!more) (*leave_)();
    return more;
  }
  base::Status Scan(const Dests& dests) override { return rows_->Scan(dests); }
  std::vector<Value> Values() override { return rows_->Values(); }
  std::vector<std::optional<std::string>> RawValues() override { return rows_->RawValues(); }
  const std::vector<FieldDescription>& FieldDescriptions() override {
    return rows_->FieldDescriptions();
  }
  CommandTag Tag() override { return rows_->Tag(); }
  std::optional<base::Error> Err() override { return rows_->Err(); }
  void Close() override {
    rows_->Close();
    (*leave_)();
  }

 private:
  LeavePtr leave_;
  std::unique_ptr<Rows> rows_;
};

class SwitchRow : public Row {
 public:
  SwitchRow(LeavePtr leave, std::unique_ptr<Row> row)
      : leave_(std::move(leave)), row_(std::move(row)) {}
  base::Status Scan(const Dests& dests) override {
    auto st = row_->Scan(dests);
    (*leave_)();
    return st;
  }

 private:
  LeavePtr leave_;
  std::unique_ptr<Row> row_;
};

class SwitchTx : public Tx {
 public:
  SwitchTx(LeavePtr leave, std::unique_ptr<Tx> tx) : leave_(std::move(leave)), tx_(std::move(tx)) {}
  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    return tx_->Exec(ctx, sql, args);
  }
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args) override {
    return tx_->Query(ctx, sql, args);
  }
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args) override {
    return tx_->QueryRow(ctx, sql, args);
  }
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override {
    return tx_->SendBatch(ctx, batch);
  }
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override {
    return tx_->Begin(ctx);
  }
  base::Status Commit(const base::Context& ctx) override {
    auto st = tx_->Commit(ctx);
    (*leave_)();
    return st;
  }
  base::Status Rollback(const base::Context& ctx) override {
    auto st = tx_->Rollback(ctx);
    (*leave_)();
    return st;
  }
  base::Result<int64_t> CopyFrom(const base::Context& ctx, std::string_view table,
                                 const std::vector<std::string>& columns,
                                 CopyFromSource& src) override {
    return tx_->CopyFrom(ctx, table, columns, src);
  }
  base::Status Prepare(const base::Context& ctx, std::string_view name,
                       std::string_view sql) override {
    return tx_->Prepare(ctx, name, sql);
  }

 private:
  LeavePtr leave_;  // destroyed after tx_, so an abandoned transaction ends before the use does
  std::unique_ptr<Tx> tx_;
};

class SwitchBatch : public BatchResults {
 public:
  SwitchBatch(LeavePtr leave, std::unique_ptr<BatchResults> b)
      : leave_(std::move(leave)), b_(std::move(b)) {}
  base::Result<CommandTag> Exec() override { return b_->Exec(); }
  base::Result<std::unique_ptr<Rows>> Query() override { return b_->Query(); }
  std::unique_ptr<Row> QueryRow() override { return b_->QueryRow(); }
  base::Status Close() override {
    auto st = b_->Close();
    (*leave_)();
    return st;
  }

 private:
  LeavePtr leave_;
  std::unique_ptr<BatchResults> b_;
};

}  // namespace

void Switch::Leave::operator()() {
  if (s_ == nullptr) return;
  Switch* s = s_;
  s_ = nullptr;
  std::lock_guard lock(s->mu_);
  if (--s->active_ == 0) s->idle_.notify_all();
}

Switch::Switch(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<Pool> Switch::Current() const {
  std::lock_guard lock(mu_);
  return pool_;
}

std::pair<std::shared_ptr<Pool>, LeavePtr> Switch::Enter() {
  std::unique_lock lock(mu_);
  open_.wait(lock, [&] { return !paused_; });
  ++active_;
  return {pool_, std::make_unique<Leave>(this)};
}

base::Result<CommandTag> Switch::Exec(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  auto [pool, leave] = Enter();
  return pool->Exec(ctx, sql, args);
}

base::Result<std::unique_ptr<Rows>> Switch::Query(const base::Context& ctx, std::string_view sql,
                                                  const Args& args) {
  auto [pool, leave] = Enter();
  auto rows = pool->Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  return std::unique_ptr<Rows>(std::make_unique<SwitchRows>(std::move(leave), std::move(*rows)));
}

std::unique_ptr<Row> Switch::QueryRow(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  auto [pool, leave] = Enter();
  return std::make_unique<SwitchRow>(std::move(leave), pool->QueryRow(ctx, sql, args));
}

std::unique_ptr<BatchResults> Switch::SendBatch(const base::Context& ctx, const Batch& batch) {
  auto [pool, leave] = Enter();
  return std::make_unique<SwitchBatch>(std::move(leave), pool->SendBatch(ctx, batch));
}

base::Result<std::unique_ptr<Tx>> Switch::Begin(const base::Context& ctx) {
  auto [pool, leave] = Enter();
  auto tx = pool->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  return std::unique_ptr<Tx>(std::make_unique<SwitchTx>(std::move(leave), std::move(*tx)));
}

void Switch::Close() { Current()->Close(); }

base::Status Switch::Paused(base::Duration limit, const SwapFn& swap) {
  std::shared_ptr<Pool> old;
  {
    std::unique_lock lock(mu_);
    open_.wait(lock, [&] { return !paused_; });
    paused_ = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    idle_.wait_until(lock, deadline, [&] { return active_ == 0; });
    old = pool_;
    if (active_ > 0) {
      paused_ = false;
      open_.notify_all();
      return ErrBusy.ToError();
    }
  }
  auto next = swap(old);
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (next && *next) {
      pool_ = *next;
      installed = true;
    }
    paused_ = false;
  }
  open_.notify_all();
  if (installed && *next != old) old->Close();
  if (!next) return std::unexpected(next.error());
  return base::Ok();
}

}  // namespace kavrin::db

// The live pool switch: forwards every call to the pool in force and lets a database move pause
// new calls, wait for the calls in progress, install a new pool and close the old one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "database/db/db.h"

namespace kavrin::db {

inline const base::Sentinel ErrBusy{"database is busy"};

class Switch : public Pool {
 public:
  // Receives the pool in force; gives the new pool, null to keep the old one, or an error.
  using SwapFn = std::function<base::Result<std::shared_ptr<Pool>>(std::shared_ptr<Pool>)>;

  explicit Switch(std::shared_ptr<Pool> pool);
  static std::shared_ptr<Switch> New(std::shared_ptr<Pool> pool) {
    return std::make_shared<Switch>(std::move(pool));
  }

  // The pool in force.
  std::shared_ptr<Pool> Current() const;

  base::Result<CommandTag> Exec(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const Args& args = {}) override;
  std::unique_ptr<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  std::unique_ptr<BatchResults> SendBatch(const base::Context& ctx, const Batch& batch) override;
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override;
  // Closes the pool in force.
  void Close() override;

  // Pauses new calls, waits up to limit for the calls in progress (ErrBusy when some remain,
  // and swap is not run), runs swap and installs the pool it gives. The old pool is closed once
  // the waiting calls have moved on to the new one. One pause runs at a time.
  base::Status Paused(base::Duration limit, const SwapFn& swap);

  // The once-only end of one use of the pool.
  class Leave {
   public:
    explicit Leave(Switch* s) : s_(s) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { (*this)(); }
    void operator()();

   private:
    Switch* s_;
  };

 private:
  std::pair<std::shared_ptr<Pool>, std::unique_ptr<Leave>> Enter();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable open_;
  bool paused_ = false;
  int active_ = 0;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kavrin::db

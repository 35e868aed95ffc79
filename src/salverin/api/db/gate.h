// The gate between HTTP requests and the coordinator's database during a move. Requests enter
// it while it is open: readers with a context that closing the gate cancels, writers with a
// place that the mover waits for. A closed gate refuses every new entry at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::db {

class Gate {
 public:
  // Leaves the gate; running it again does nothing.
  using Release = std::function<void()>;
  struct Reader {
    base::Context ctx;  // the reader's context from now on
    Release release;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A reader's entry under parent, or none when the gate is closed.
  std::optional<Reader> EnterReader(const base::Context& parent);
  // A writer's entry, or none when the gate is closed.
  std::optional<Release> Enter();

  // Closes the gate: new entries are refused and every reader inside is cancelled; then waits
  // up to wait for the writers inside to leave. When some are still inside after wait, the gate
  // opens again and Close fails with "requests are still running"; a gate already closed fails
  // so too and stays closed.
  base::Status Close(base::Duration wait);
  // Opens the gate again; writers still inside leave as usual.
  void Open();
  bool IsOpen() const;
  bool Closed() const { return !IsOpen(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable left_;
  bool closed_ = false;                           // guarded by mu_
  int64_t writers_ = 0;                           // guarded by mu_
  uint64_t next_ = 0;                             // guarded by mu_
  std::map<uint64_t, base::CancelFunc> readers_;  // guarded by mu_
};

}  // namespace salverin::api::db

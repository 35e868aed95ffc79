/*
 * Admits requests, counts them out again, and lets a mover shut the gate. One mutex guards the
 * flag, the writer count and the readers' cancel functions, and each entry is undone by its
 * Release. Releases hold a pointer to the gate, so it must outlive them.
 */
#include "salverin/api/db/gate.h"

#include <atomic>
#include <memory>

namespace salverin::api::db {

namespace {

// A function that runs fn the first time only.
Gate::Release Once(std::function<void()> fn) {
  // Copies of the returned function share this flag, so a second run through any copy cannot lower
  // writers_ twice.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

std::optional<Gate::Reader> Gate::EnterReader(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      cancel();
      return std::nullopt;
    }
    id = next_++;
    readers_.emplace(id, cancel);
  }
  return Reader{ctx, Once([this, id, cancel]() mutable {
                  {
                    std::lock_guard lock(mu_);
                    readers_.erase(id);
                  }
                  cancel();
                })};
}

std::optional<Gate::Release> Gate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++writers_;
  return Once([this] {
    {
      std::lock_guard lock(mu_);
      --writers_;
    }
    left_.notify_all();
  });
}

base::Status Gate::Close(base::Duration wait) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Errorf("requests are still running");
  closed_ = true;
  for (auto& [id, cancel] : readers_) cancel();
  // Waiting gives up the mutex, so writers can leave meanwhile; closed_ already keeps new ones
  // out.
  if (left_.wait_for(lock, wait, [this] { return writers_ == 0; })) return base::Ok();
  closed_ = false;
  return base::Errorf("requests are still running");
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

}  // namespace salverin::api::db

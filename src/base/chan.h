// Channels and wait groups for threads that hand work to each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

// A bounded, closable queue. Capacity 0 is treated as 1.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full; false when the channel is closed or ctx ends first.
  bool Send(const Context& ctx, T v) {
    auto reg = WakeOnCancel(ctx);
    std::unique_lock lock(mu_);
    while (!closed_ && q_.size() >= cap_) {
      if (ctx.Done()) return false;
      cv_.wait(lock);
    }
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Never blocks: false when full or closed (the "kick" pattern).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Blocks until a value arrives; nothing when closed and drained, or when ctx ends.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = WakeOnCancel(ctx);
    std::unique_lock lock(mu_);
    while (q_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      cv_.wait(lock);
    }
    return PopLocked();
  }
  // Like Recv but gives up at the time t.
  std::optional<T> RecvUntil(const Context& ctx, Time t) {
    auto reg = WakeOnCancel(ctx);
    std::unique_lock lock(mu_);
    while (q_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      if (cv_.wait_until(lock, t) == std::cv_status::timeout && q_.empty()) return std::nullopt;
    }
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  // Wakes every sender and receiver; values already queued can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  CancelRegistration WakeOnCancel(const Context& ctx) {
    return ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// Waits for a set of threads or tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base

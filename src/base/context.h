// Cancellation and deadlines.
//
// A Context is a cheap handle shared by everything working for one request, loop or process.
// Cancelling it (or reaching its deadline) wakes every Sleep and Wait on it, runs the callbacks
// registered with OnCancel (closing connections, killing child processes) and cancels its
// children. Contexts are immutable handles: copying one shares its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class CancelRegistration;

class Context {
 public:
  // The context that is never cancelled and has no deadline.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done, else nothing.
  std::optional<Error> Err() const;
  std::optional<Time> Deadline() const;

  // Sleeps for d; false when the context ended first (immediately when it already has).
  bool Sleep(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitUntil(Time t) const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). The
  // callback stays registered while the returned handle lives.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // A value carried by the context and its children, looked up by type.
  template <typename T>
  const T* Value() const {
    return static_cast<const T*>(FindValue(typeid(T)));
  }

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Time);
  template <typename T>
  friend Context WithValue(const Context&, T);
  friend Context WithValueImpl(const Context&, std::type_index, std::shared_ptr<const void>);

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const void* FindValue(std::type_index t) const;
  std::shared_ptr<State> state_;
};

// Ends a context made by WithCancel or WithDeadline. Calling it more than once is harmless;
// a context that is never cancelled holds nothing once its last copy is gone.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Time);
  struct Holder;
  explicit CancelFunc(std::shared_ptr<Holder> h) : holder_(std::move(h)) {}
  std::shared_ptr<Holder> holder_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Release(); }
  // Removes the callback; waits for it when it is running on another thread.
  void Release();

 private:
  friend class Context;
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

Context WithValueImpl(const Context& parent, std::type_index t, std::shared_ptr<const void> v);
template <typename T>
Context WithValue(const Context& parent, T value) {
  return WithValueImpl(parent, typeid(T), std::make_shared<const T>(std::move(value)));
}

// A context cancelled by SIGINT or SIGTERM (the first call installs the handlers).
Context SignalContext();

}  // namespace base

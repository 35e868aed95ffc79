#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <thread>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool firing = false;  // callbacks are running
  std::thread::id firing_thread;
  const Sentinel* reason = nullptr;
  std::optional<Time> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Values: a chain through the parents.
  std::shared_ptr<State> parent;
  std::optional<std::type_index> value_type;
  std::shared_ptr<const void> value;
  // Our registration in the parent, released when this state goes away.
  CancelRegistration parent_registration;
  bool cancellable = true;

  void Cancel(const Sentinel& why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      fns.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }
};

namespace {

// Joins a thread of the process-wide helpers below when the program ends, after `stop` made it
// return; in a child process made by fork, which has no copy of the thread, it does nothing.
class ExitJoiner {
 public:
  ExitJoiner(std::thread& t, std::function<void()> stop)
      : t_(t), stop_(std::move(stop)), pid_(::getpid()) {}
  ~ExitJoiner() {
    if (!t_.joinable() || ::getpid() != pid_) return;
    stop_();
    t_.join();
  }
  ExitJoiner(const ExitJoiner&) = delete;
  ExitJoiner& operator=(const ExitJoiner&) = delete;

 private:
  std::thread& t_;
  std::function<void()> stop_;
  pid_t pid_;
};

// One thread cancels contexts whose deadline has passed. The timer is never destroyed, so that a
// deadline may be set at any time, also by destructors that run while the program ends; its
// thread is joined when the program ends, and a deadline set after that counts as passed at
// once, so that nothing waits for a timer that is gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    static ExitJoiner joiner(t->thread_, [] { t->Stop(); });
    return *t;
  }
  // Whether the deadline is kept: false once the timer has stopped.
  bool Add(Time at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
    return true;
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) {}
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Time, std::weak_ptr<Context::State>> queue_;
  bool stopped_ = false;
  // Last: it starts once the rest is made.
  std::thread thread_;
};

}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->reason->ToError();
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(Duration d) const { return !WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitUntil(Time t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      if (!state_->cancellable) return reg;  // never fires
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

const void* Context::FindValue(std::type_index t) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value_type && *s->value_type == t) return s->value.get();
  }
  return nullptr;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
    o.state_.reset();
  }
  return *this;
}

void CancelRegistration::Release() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id_) == 0 && s->firing && s->firing_thread != std::this_thread::get_id()) {
    // The callback may be running right now; wait for it so its captures stay valid.
    s->cv.wait(lock, [&] { return !s->firing; });
  }
  id_ = 0;
}

struct CancelFunc::Holder {
  std::weak_ptr<Context::State> state;
};

void CancelFunc::operator()() const {
  if (!holder_) return;
  if (auto s = holder_->state.lock()) s->Cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent.state_;
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  std::weak_ptr<Context::State> weak = child;
  child->parent_registration = parent.OnCancel([weak, p = parent.state_.get()] {
    if (auto c = weak.lock()) c->Cancel(*p->reason);
  });
  return {Context(child), CancelFunc(std::make_shared<CancelFunc::Holder>(weak))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) return {ctx, cancel};
    ctx.state_->deadline = deadline;
  }
  if (deadline <= Clock::now() || !DeadlineTimer::Get().Add(deadline, ctx.state_)) {
    ctx.state_->Cancel(ErrDeadlineExceeded);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueImpl(const Context& parent, std::type_index t, std::shared_ptr<const void> v) {
  // The child ends only with its parent.
  Context ctx = WithCancel(parent).first;
  ctx.state_->value_type = t;
  ctx.state_->value = std::move(v);
  return ctx;
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

// The context that SIGINT and SIGTERM end, and the thread that waits for them. Like the timer it
// is never destroyed (a signal may come while the program ends) and its thread is joined when
// the program ends; the pipe stays open for good.
class SignalWatch {
 public:
  static SignalWatch& Get() {
    static SignalWatch* w = new SignalWatch();
    static ExitJoiner joiner(w->thread_, [] {
      w->stopping_ = true;
      OnSignal(0);
    });
    return *w;
  }
  const Context& Ctx() const { return ctx_; }

 private:
  SignalWatch() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx_ = c;
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, cancel = cancel] {
      char b;
      while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      if (!stopping_.load()) cancel();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  Context ctx_ = Context::Background();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

Context SignalContext() { return SignalWatch::Get().Ctx(); }

}  // namespace base

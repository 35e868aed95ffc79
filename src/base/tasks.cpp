#include "base/tasks.h"

#include <atomic>
#include <thread>

namespace base {

struct Tasks::Task {
  std::atomic<bool> done{false};
  std::jthread thread;
};

Tasks::Tasks() = default;
Tasks::~Tasks() { Wait(); }

void Tasks::Go(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> finished;  // joined outside the lock, when it goes
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->done.load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  // Started under the lock: nobody can drop the task before its thread is stored.
  raw->thread = std::jthread([raw, fn = std::move(fn)] {
    fn();
    raw->done.store(true);
  });
  tasks_.push_back(std::move(task));
}

void Tasks::Wait() {
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    all.clear();  // joins each thread
  }
}

size_t Tasks::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace base

// Background tasks owned by one object: each task runs on a std::jthread that the group keeps
// until it is joined. Wait joins every task, and so does the destructor; a task that has finished
// is joined and dropped when the next one starts, so a long-lived group holds only the tasks still
// running. A task ends by itself; the owner stops it through the Context it watches. Wait must not
// be called from one of the group's own tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace base {

class Tasks {
 public:
  Tasks();
  ~Tasks();  // waits for every task
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a new thread of the group.
  void Go(std::function<void()> fn);
  // Returns once every task has ended and been joined, those started meanwhile too.
  void Wait();
  // Tasks started and not joined yet (finished ones may still count until the next Go or Wait).
  size_t Size() const;

 private:
  struct Task;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace base

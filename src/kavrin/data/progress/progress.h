// The in-memory progress of the server's long-running tasks (scans, probes, matching, artwork),
// shown by the web application. Ended tasks stay listed for 15 minutes; nothing is persisted.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavrin::progress {

struct Item {
  std::string id;
  std::string title;
  std::string detail;
  int64_t done = 0;
  int64_t total = 0;
  std::string state;  // "running", "done" or "failed"
  bool operator==(const Item&) const = default;
};

struct Task {
  std::string id;
  std::string title;
  std::string unit;
  std::string state;  // "running", "done" or "failed"
  int64_t done = 0;
  int64_t total = 0;
  double fraction = 0;
  std::string phase;
  std::string error;
  std::string note;
  base::Time started_at{};
  base::Time updated_at{};
  std::optional<base::Time> ended_at;
  std::vector<Item> items;
  bool weighted = false;  // Fraction is the reported value, not Done/Total; not written
};

void to_json(nlohmann::json& j, const Item& v);
void to_json(nlohmann::ordered_json& j, const Item& v);
void to_json(nlohmann::json& j, const Task& v);
void to_json(nlohmann::ordered_json& j, const Task& v);

class Tracker;
class ItemHandle;

// Reports the progress of one task, found by id on every call: a task that is gone is left
// alone, and a task started again under the same id is the one reported on.
class Handle {
 public:
  Handle(Tracker* t, std::string id) : tracker_(t), id_(std::move(id)) {}

  void Set(int64_t done, int64_t total);
  void Add(int64_t n);
  void Count(int64_t n);
  void Progress(double fraction);
  void Phase(std::string_view text);
  void Note(std::string_view text);
  // Ends the task: "done", or "failed" with the error's text.
  void End(const std::optional<base::Error>& err = std::nullopt);
  ItemHandle Item(std::string_view id, std::string_view title);
  // The note operation as a function value (for the background-work gate).
  std::function<void(std::string_view)> NoteFunc();

  const std::string& Id() const { return id_; }

 private:
  friend class ItemHandle;
  void Change(const std::function<void(Task&)>& fn);
  Tracker* tracker_;
  std::string id_;
};

class ItemHandle {
 public:
  ItemHandle(Handle h, std::string id) : handle_(std::move(h)), id_(std::move(id)) {}

  void Set(int64_t done, int64_t total);
  void Count(int64_t n);
  void Detail(std::string_view text);
  void Done();
  void Fail(const base::Error& err);
  void Drop();

 private:
  void Change(const std::function<void(progress::Item&)>& fn);
  Handle handle_;
  std::string id_;
};

class Tracker {
 public:
  explicit Tracker(base::NowFunc now = base::Now) : now_(std::move(now)) {}

  // Starts (or restarts) the task under id.
  Handle Start(std::string_view id, std::string_view title, std::string_view unit);
  // The tasks to show: ended ones for 15 minutes, running first, newest first.
  std::vector<Task> Tasks();

 private:
  friend class Handle;
  base::NowFunc now_;
  std::mutex mu_;
  std::map<std::string, Task, std::less<>> tasks_;  // guarded by mu_
};

}  // namespace kavrin::progress

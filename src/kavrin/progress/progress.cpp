/*
 * Keeps a table of running and recently ended tasks that workers update through handles and
 * readers fetch as sorted snapshots or JSON. A Handle finds its task by id: its writes go through
 * Handle::Change, which locks mu_, looks the task up again and stamps UpdatedAt. An ItemHandle
 * reaches one item of the task by the same path. Writes to a task that is gone do nothing. Ended
 * tasks are dropped only when Tasks is called.
 */
#include "kavrin/progress/progress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace kavrin::progress {

namespace {

// How long an ended task is still reported. The test in Tasks is a strict greater-than, so a task
// that ended at 12:00 is kept at 12:15 and erased by the first call after that.
constexpr auto kKeepEnded = std::chrono::minutes(15);

template <typename J>
void ItemJSON(J& j, const Item& v) {
  j = J::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
  j["done"] = v.Done;
  j["total"] = v.Total;
  j["state"] = v.State;
}

template <typename J>
void TaskJSON(J& j, const Task& v) {
  j = J::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["unit"] = v.Unit;
  j["state"] = v.State;
  j["done"] = v.Done;
  j["total"] = v.Total;
  j["fraction"] = v.Fraction;
  if (!v.Phase.empty()) j["phase"] = v.Phase;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.Note.empty()) j["note"] = v.Note;
  j["started_at"] = base::FormatRFC3339(v.StartedAt);
  j["updated_at"] = base::FormatRFC3339(v.UpdatedAt);
  if (v.EndedAt) j["ended_at"] = base::FormatRFC3339(*v.EndedAt);
  j["items"] = J::array();
  for (const Item& it : v.Items) {
    J e;
    ItemJSON(e, it);
    j["items"].push_back(std::move(e));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Item& v) { ItemJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Item& v) { ItemJSON(j, v); }
void to_json(nlohmann::json& j, const Task& v) { TaskJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Task& v) { TaskJSON(j, v); }

// Replaces an entry with the same id as a whole, so a restarted task loses its old items, error
// and end time. Older handles for that id then write to the new task.
Handle Tracker::Start(std::string_view id, std::string_view title, std::string_view unit) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  Task t;
  t.ID = std::string(id);
  t.Title = std::string(title);
  t.Unit = std::string(unit);
  t.State = "running";
  t.StartedAt = now;
  t.UpdatedAt = now;
  tasks_.insert_or_assign(std::string(id), std::move(t));
  return Handle(this, std::string(id));
}

std::vector<Task> Tracker::Tasks() {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  std::vector<Task> out;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const Task& t = it->second;
    if (t.EndedAt && now - *t.EndedAt > kKeepEnded) {
      it = tasks_.erase(it);
      continue;
    }
    Task c = t;
    double f =
        c.Weighted ? c.Fraction : (c.Total > 0 ? static_cast<double>(c.Done) / c.Total : 0.0);
    f = std::clamp(f, 0.0, 1.0);
    // A running task never shows as full: 120 of 120 gives 0.99 until End changes its state, while
    // 30 of 120 gives 0.25.
    if (c.State == "running") f = std::min(f, 0.99);
    c.Fraction = f;
    out.push_back(std::move(c));
    ++it;
  }
  std::ranges::stable_sort(out, [](const Task& a, const Task& b) {
    bool ra = a.State == "running", rb = b.State == "running";
    if (ra != rb) return ra;
    return a.StartedAt > b.StartedAt;
  });
  return out;
}

// fn runs with mu_ held, so it should do no more than edit the task it gets.
void Handle::Change(const std::function<void(Task&)>& fn) {
  std::lock_guard lock(tracker_->mu_);
  auto it = tracker_->tasks_.find(id_);
  if (it == tracker_->tasks_.end()) return;
  fn(it->second);
  it->second.UpdatedAt = tracker_->now_();
}

// Raises the total to at least done: Set(5, 3) stores 5 of 5.
void Handle::Set(int64_t done, int64_t total) {
  Change([&](Task& t) {
    t.Done = done;
    t.Total = std::max(total, done);
  });
}

void Handle::Add(int64_t n) {
  Change([&](Task& t) {
    t.Done += n;
    t.Total = std::max(t.Total, t.Done);
  });
}

// With a total of 0 there is no known end, and Tasks reports a fraction of 0 unless Progress has
// set one.
void Handle::Count(int64_t n) {
  Change([&](Task& t) {
    t.Done = n;
    t.Total = 0;
  });
}

// Weighted makes Tasks use this fraction in place of Done / Total and stays on until End, so later
// Set or Add calls change the counts only.
void Handle::Progress(double fraction) {
  Change([&](Task& t) {
    t.Fraction = fraction;
    t.Weighted = true;
  });
}

void Handle::Phase(std::string_view text) {
  Change([&](Task& t) { t.Phase = std::string(text); });
}

void Handle::Note(std::string_view text) {
  Change([&](Task& t) { t.Note = std::string(text); });
}

// Captures a copy of the handle, so the function may outlive this one, though not the tracker.
std::function<void(std::string_view)> Handle::NoteFunc() {
  Handle h = *this;
  return [h](std::string_view text) mutable { h.Note(text); };
}

void Handle::End(const std::optional<base::Error>& err) {
  base::Time now = tracker_->now_();
  Change([&](Task& t) {
    t.EndedAt = now;
    t.State = err ? "failed" : "done";
    if (err) t.Error = err->Message();
    t.Phase.clear();
    t.Weighted = false;
    // Items still running take the task's final state; those already done or failed keep theirs.
    for (progress::Item& it : t.Items) {
      if (it.State == "running") it.State = t.State;
    }
  });
}

// Reopens an item with the same id rather than adding a second: title and state are reset, while
// its detail and counts stay.
ItemHandle Handle::Item(std::string_view id, std::string_view title) {
  Change([&](Task& t) {
    for (progress::Item& it : t.Items) {
      if (it.ID == id) {
        it.Title = std::string(title);
        it.State = "running";
        return;
      }
    }
    t.Items.push_back({std::string(id), std::string(title), "", 0, 0, "running"});
  });
  return ItemHandle(*this, std::string(id));
}

void ItemHandle::Change(const std::function<void(progress::Item&)>& fn) {
  handle_.Change([&](Task& t) {
    for (progress::Item& it : t.Items) {
      if (it.ID == id_) {
        fn(it);
        return;
      }
    }
  });
}

void ItemHandle::Set(int64_t done, int64_t total) {
  Change([&](progress::Item& it) {
    it.Done = done;
    it.Total = std::max(total, done);
  });
}

void ItemHandle::Count(int64_t n) {
  Change([&](progress::Item& it) {
    it.Done = n;
    it.Total = 0;
  });
}

void ItemHandle::Detail(std::string_view text) {
  Change([&](progress::Item& it) { it.Detail = std::string(text); });
}

void ItemHandle::Done() {
  Change([](progress::Item& it) {
    it.State = "done";
    it.Detail.clear();
  });
}

void ItemHandle::Fail(const base::Error& err) {
  Change([&](progress::Item& it) {
    it.State = "failed";
    it.Detail = err.Message();
  });
}

// Until the item is opened again, later calls on this handle change nothing but the task's
// UpdatedAt.
void ItemHandle::Drop() {
  handle_.Change([&](Task& t) {
    std::erase_if(t.Items, [&](const progress::Item& it) { return it.ID == id_; });
  });
}

}  // namespace kavrin::progress

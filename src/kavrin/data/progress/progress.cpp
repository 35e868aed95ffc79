/*
 * Keeps the progress of running tasks in one map guarded by the tracker's mutex and hands out
 * copies for display. A handle holds just a tracker pointer and an id, so each report goes through
 * Handle::Change, which takes the lock, looks the id up, applies a small lambda and stamps
 * updated_at. Item reports take the same path and then search the task's item list. Tasks() works
 * out the displayed fraction on its copies and also drops expired tasks. Handles do not own the
 * tracker, which must outlive them.
 */
#include "kavrin/data/progress/progress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace kavrin::progress {

namespace {

constexpr auto kKeepEnded = std::chrono::minutes(15);

// A template lets both JSON types share one body. With ordered_json the order of these assignments
// is the order of the output; plain json sorts its keys.
template <typename J>
void ItemJSON(J& j, const Item& v) {
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  if (!v.detail.empty()) j["detail"] = v.detail;
  j["done"] = v.done;
  j["total"] = v.total;
  j["state"] = v.state;
}

template <typename J>
void TaskJSON(J& j, const Task& v) {
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["unit"] = v.unit;
  j["state"] = v.state;
  j["done"] = v.done;
  j["total"] = v.total;
  j["fraction"] = v.fraction;
  if (!v.phase.empty()) j["phase"] = v.phase;
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.note.empty()) j["note"] = v.note;
  j["started_at"] = base::FormatRFC3339(v.started_at);
  j["updated_at"] = base::FormatRFC3339(v.updated_at);
  if (v.ended_at) j["ended_at"] = base::FormatRFC3339(*v.ended_at);
  j["items"] = J::array();
  for (const Item& it : v.items) {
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

Handle Tracker::Start(std::string_view id, std::string_view title, std::string_view unit) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  Task t;
  t.id = std::string(id);
  t.title = std::string(title);
  t.unit = std::string(unit);
  t.state = "running";
  t.started_at = now;
  t.updated_at = now;
  // Replaces the whole entry, so items, error and ended_at of an earlier run under this id
  // disappear, and its old handles now report on the new run.
  tasks_.insert_or_assign(std::string(id), std::move(t));
  return Handle(this, std::string(id));
}

std::vector<Task> Tracker::Tasks() {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  std::vector<Task> out;
  // No increment here: erase already returns the next element, so stepping again would skip one.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const Task& t = it->second;
    // Strictly greater, so a task ended exactly 15 minutes ago is still listed.
    if (t.ended_at && now - *t.ended_at > kKeepEnded) {
      it = tasks_.erase(it);
      continue;
    }
    // The fraction is adjusted on a copy; the stored one stays as reported.
    Task c = t;
    double f =
        c.weighted ? c.fraction : (c.total > 0 ? static_cast<double>(c.done) / c.total : 0.0);
    f = std::clamp(f, 0.0, 1.0);
    // A running task never shows as complete: 13 of 13 gives 0.99 until End.
    if (c.state == "running") f = std::min(f, 0.99);
    c.fraction = f;
    out.push_back(std::move(c));
    ++it;
  }
  // Tasks with equal start times keep the map's id order, because the sort is stable.
  std::ranges::stable_sort(out, [](const Task& a, const Task& b) {
    bool ra = a.state == "running", rb = b.state == "running";
    if (ra != rb) return ra;
    return a.started_at > b.started_at;
  });
  return out;
}

// fn runs with mu_ held, and std::mutex is not recursive, so fn must not call a Handle or Tracker
// method.
void Handle::Change(const std::function<void(Task&)>& fn) {
  std::lock_guard lock(tracker_->mu_);
  auto it = tracker_->tasks_.find(id_);
  if (it == tracker_->tasks_.end()) return;
  fn(it->second);
  it->second.updated_at = tracker_->now_();
}

void Handle::Set(int64_t done, int64_t total) {
  Change([&](Task& t) {
    t.done = done;
    // Keeps total at or above done: Set(10, 5) stores 10 of 10.
    t.total = std::max(total, done);
  });
}

void Handle::Add(int64_t n) {
  Change([&](Task& t) {
    t.done += n;
    t.total = std::max(t.total, t.done);
  });
}

void Handle::Count(int64_t n) {
  Change([&](Task& t) {
    t.done = n;
    t.total = 0;
  });
}

void Handle::Progress(double fraction) {
  Change([&](Task& t) {
    t.fraction = fraction;
    t.weighted = true;
  });
}

void Handle::Phase(std::string_view text) {
  Change([&](Task& t) { t.phase = std::string(text); });
}

void Handle::Note(std::string_view text) {
  Change([&](Task& t) { t.note = std::string(text); });
}

std::function<void(std::string_view)> Handle::NoteFunc() {
  // The returned function holds its own copy of the handle, so it may outlive this one.
  Handle h = *this;
  return [h](std::string_view text) mutable { h.Note(text); };
}

void Handle::End(const std::optional<base::Error>& err) {
  base::Time now = tracker_->now_();
  Change([&](Task& t) {
    t.ended_at = now;
    t.state = err ? "failed" : "done";
    if (err) t.error = err->Message();
    t.phase.clear();
    // Falls back to done/total: a weighted task at 1 of 2 ends at 0.5.
    t.weighted = false;
    // Written progress::Item because the method Handle::Item hides the type's name in here.
    for (progress::Item& it : t.items) {
      if (it.state == "running") it.state = t.state;
    }
  });
}

ItemHandle Handle::Item(std::string_view id, std::string_view title) {
  Change([&](Task& t) {
    // A known id is reopened in place, keeping its position, counts and detail.
    for (progress::Item& it : t.items) {
      if (it.id == id) {
        it.title = std::string(title);
        it.state = "running";
        return;
      }
    }
    t.items.push_back({std::string(id), std::string(title), "", 0, 0, "running"});
  });
  return ItemHandle(*this, std::string(id));
}

void ItemHandle::Change(const std::function<void(progress::Item&)>& fn) {
  // An unknown item id changes no item, yet the task's updated_at still moves.
  handle_.Change([&](Task& t) {
    for (progress::Item& it : t.items) {
      if (it.id == id_) {
        fn(it);
        return;
      }
    }
  });
}

void ItemHandle::Set(int64_t done, int64_t total) {
  Change([&](progress::Item& it) {
    it.done = done;
    it.total = std::max(total, done);
  });
}

void ItemHandle::Count(int64_t n) {
  Change([&](progress::Item& it) {
    it.done = n;
    it.total = 0;
  });
}

void ItemHandle::Detail(std::string_view text) {
  Change([&](progress::Item& it) { it.detail = std::string(text); });
}

void ItemHandle::Done() {
  Change([](progress::Item& it) {
    it.state = "done";
    it.detail.clear();
  });
}

void ItemHandle::Fail(const base::Error& err) {
  Change([&](progress::Item& it) {
    it.state = "failed";
    it.detail = err.Message();
  });
}

void ItemHandle::Drop() {
  handle_.Change([&](Task& t) {
    std::erase_if(t.items, [&](const progress::Item& it) { return it.id == id_; });
  });
}

}  // namespace kavrin::progress

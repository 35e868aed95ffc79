// The live view of the farm's steps for this server and the frames it publishes.
#include "kavrin/services/jobs/farm_view.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "kavrin/data/store/marker_tasks.h"

namespace kavrin::jobs {

namespace {

using Json = nlohmann::ordered_json;

// Apply matches incoming events against these three names. The first is also the type of the
// snapshot frame the view builds for each new subscriber.
constexpr std::string_view kSnapshot = "CLIENT_SNAPSHOT";
constexpr std::string_view kClientUpdated = "CLIENT_UPDATED";
constexpr std::string_view kStepUpdated = "STEP_UPDATED";

Json TimeOrNull(const std::optional<base::Time>& t) {
  return t ? Json(base::FormatRFC3339(*t)) : Json(nullptr);
}

// The key of a step in the view: its external id, or the farm's id for a step without one.
std::string KeyOf(const farmclient::ClientStep& s) {
  // Without the fallback, steps lacking an external id would share the empty key and overwrite one
  // another.
  return s.external_id.empty() ? s.id : s.external_id;
}

// Fills the farm's part of the record by assigning to the base class, then derives job_id from the
// external id: "4b1c:gpu:17" gives "4b1c", while an id that is no dispatch id leaves it empty.
JobStep StepOf(const farmclient::ClientStep& s) {
  JobStep out;
  static_cast<farmclient::ClientStep&>(out) = s;
  // Steps of jobs that earlier servers dispatched carry the job's id in their external id.
  auto [job, at, ok] = store::DispatchJob(s.external_id);
  if (ok) out.job_id = std::move(job);
  return out;
}

// Oldest first; steps created at the same instant by external id.
bool Before(const JobStep& a, const JobStep& b) {
  return std::tie(a.created_at, a.external_id, a.id) < std::tie(b.created_at, b.external_id, b.id);
}

}  // namespace

Json ClientJSON(const farmclient::ClientInfo& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["display_name"] = c.display_name;
  j["step_prefix"] = c.step_prefix;
  j["capability"] = c.capability;
  j["builtin"] = c.builtin;
  j["paused"] = c.paused;
  j["paused_at"] = TimeOrNull(c.paused_at);
  j["created_at"] = base::FormatRFC3339(c.created_at);
  return j;
}

// The JSON type keeps insertion order, so the order of these assignments is the key order of the
// frame's text.
void to_json(Json& j, const JobStep& s) {
  j = Json::object();
  j["id"] = s.id;
  j["external_id"] = s.external_id;
  j["step_type"] = s.step_type;
  j["title"] = s.title;
  j["state"] = s.state;
  j["error"] = s.error;
  // Zero, empty and false fields are left out, so a reader must take a missing key as that value.
  // A step without progress gives null, and one whose progress is all zero gives an empty object.
  if (s.progress) {
    const farmclient::StepProgress& p = *s.progress;
    Json o = Json::object();
    if (!p.stage.empty()) o["stage"] = p.stage;
    if (p.done != 0) o["done"] = p.done;
    if (p.total != 0) o["total"] = p.total;
    if (p.pct != 0) o["pct"] = p.pct;
    if (p.fps != 0) o["fps"] = p.fps;
    if (p.speed != 0) o["speed"] = p.speed;
    if (!p.detail.empty()) o["detail"] = p.detail;
    if (p.paused) o["paused"] = true;
    j["progress"] = std::move(o);
  } else {
    j["progress"] = nullptr;
  }
  j["held"] = s.held;
  if (s.worker) {
    j["worker"] = Json{{"id", s.worker->id}, {"hostname", s.worker->hostname}};
  } else {
    j["worker"] = nullptr;
  }
  j["slot"] = s.slot;
  j["priority"] = s.priority;
  j["created_at"] = base::FormatRFC3339(s.created_at);
  j["started_at"] = TimeOrNull(s.started_at);
  j["updated_at"] = base::FormatRFC3339(s.updated_at);
  j["job_id"] = s.job_id;
}

Frame MakeFrame(std::string id, const Json& value) {
  try {
    return Frame{std::move(id), base::JsonCompact(value)};
  } catch (const std::exception& e) {
    base::log::Warn("encode salverin event", {{"err", e.what()}});
    return Frame{std::move(id), ""};
  }
}

// The lock covers both the change and the publishing, so frames enter the queues in the order the
// view changed.
void View::Apply(const farmclient::Event& ev) {
  std::lock_guard l(mu_);
  // Runs before the type is looked at, because the snapshot frame built below carries cursor_. An
  // empty cursor leaves the last one in force.
  if (!ev.cursor.empty()) cursor_ = ev.cursor;
  if (ev.type == kSnapshot) {
    client_ = ev.client;
    // Built aside and then swapped in whole, so nothing of the old view survives; of two steps
    // with the same key the later one wins.
    std::map<std::string, JobStep> steps;
    for (const farmclient::ClientStep& s : ev.steps) {
      if (s.Terminal()) continue;
      steps[KeyOf(s)] = StepOf(s);
    }
    steps_ = std::move(steps);
    PublishLocked(SnapshotLocked());
  } else if (ev.type == kClientUpdated) {
    client_ = ev.client;
    Json j = Json::object();
    j["type"] = ev.type;
    j["client"] = client_ ? ClientJSON(*client_) : Json(nullptr);
    PublishLocked(MakeFrame("", j));
  } else if (ev.type == kStepUpdated) {
    if (!ev.step) return;
    JobStep step = StepOf(*ev.step);
    if (step.Terminal()) {
      // Erasing an unknown key does nothing, and the frame below still goes out with the end
      // state.
      steps_.erase(KeyOf(step));
    } else {
      steps_[KeyOf(step)] = step;
    }
    Json j = Json::object();
    j["type"] = ev.type;
    j["step"] = step;
    // This is the event's own cursor, empty for a push without one, even though the view keeps its
    // previous cursor.
    j["cursor"] = ev.cursor;
    PublishLocked(MakeFrame(ev.cursor, j));
  }
}

View::Subscription View::Subscribe() {
  auto q = std::make_shared<Queue>(kQueueRoom);
  // Registering the queue and taking the snapshot under one lock means a change is either in the
  // snapshot or in the queue, never lost between them.
  std::lock_guard l(mu_);
  subs_.insert(q);
  Subscription sub{.snapshot = SnapshotLocked(), .frames = q};
  // Holds a plain pointer to the view, so the view must still exist when cancel runs. The erase
  // count makes a second call, or one after a drop, do nothing.
  sub.cancel = [this, q] {
    std::lock_guard l(mu_);
    if (subs_.erase(q) > 0) q->Close();
  };
  return sub;
}

std::vector<JobStep> View::Steps() {
  std::lock_guard l(mu_);
  return SortedLocked();
}

std::pair<JobStep, bool> View::Job(std::string_view job_id) {
  std::lock_guard l(mu_);
  if (job_id.empty()) return {JobStep{}, false};
  // The map is keyed by step, not by job, so this scans it; if several steps share a job, the
  // first by key is returned.
  for (const auto& [key, s] : steps_) {
    if (s.job_id == job_id) return {s, true};
  }
  return {JobStep{}, false};
}

size_t View::Subscribers() {
  std::lock_guard l(mu_);
  return subs_.size();
}

std::vector<JobStep> View::SortedLocked() const {
  std::vector<JobStep> out;
  out.reserve(steps_.size());
  for (const auto& [key, s] : steps_) out.push_back(s);
  // The map's order is by key, so the age order has to be made here.
  std::sort(out.begin(), out.end(), Before);
  return out;
}

Frame View::SnapshotLocked() const {
  Json steps = Json::array();
  for (const JobStep& s : SortedLocked()) steps.push_back(s);
  Json j = Json::object();
  j["type"] = kSnapshot;
  j["client"] = client_ ? ClientJSON(*client_) : Json(nullptr);
  j["steps"] = std::move(steps);
  j["cursor"] = cursor_;
  return MakeFrame(cursor_, j);
}

// Expects mu_ to be held. erase returns the following entry, so the iterator is advanced by hand
// only for subscribers that stay.
void View::PublishLocked(const Frame& f) {
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->TrySend(f)) {
      ++it;
      continue;
    }
    // Full: the subscriber fell too far behind and loses its subscription.
    (*it)->Close();
    it = subs_.erase(it);
  }
}

}  // namespace kavrin::jobs

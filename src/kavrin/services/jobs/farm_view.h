// The live view of the steps the farm runs for this server, fed by the farm's client event
// stream and relayed to the web application's job pages as server-sent events.
//
// Every connection of the stream begins with a snapshot of the client and its steps, which
// rebuilds the view from scratch; step updates then change it one step at a time. The view
// holds every step of the server's client that has not ended: workflow steps, letterbox, marker
// and subtitle tasks, and the steps of jobs dispatched by earlier servers. A subscriber gets
// the view's snapshot and then every frame the view publishes, through a queue of 64 frames; one
// that falls further behind is dropped instead of holding up the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::jobs {

// One step of the farm as the view shows it: the farm's record and, for the step of a job that
// an earlier server dispatched, that job's id (empty for every other step).
struct JobStep : farmclient::ClientStep {
  std::string job_id;
};
// The farm's keys ("id" to "updated_at") and "job_id"; times as RFC 3339 text.
void to_json(nlohmann::ordered_json& j, const JobStep& s);
// The client record as the view's frames carry it; times as RFC 3339 text.
nlohmann::ordered_json ClientJSON(const farmclient::ClientInfo& c);

// One server-sent event: its id (empty: none) and the JSON text of its data.
struct Frame {
  std::string id;
  std::string data;
};

// A frame with that id and the value as compact JSON; an encoding failure is logged and gives
// empty data.
Frame MakeFrame(std::string id, const nlohmann::ordered_json& value);

class View {
 public:
  // Frames a subscriber may leave unread; the one more drops it.
  static constexpr size_t kQueueRoom = 64;
  using Queue = base::Chan<Frame>;

  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Applies a client event and publishes the frame it gives to every subscriber. A non-empty
  // cursor becomes the view's cursor whatever the type.
  void Apply(const farmclient::Event& ev);

  struct Subscription {
    Frame snapshot;                 // written first
    std::shared_ptr<Queue> frames;  // closed when the view drops the subscriber or cancel runs
    std::function<void()> cancel;   // must be called when the subscriber leaves; idempotent
  };
  Subscription Subscribe();

  // Every step of the view, oldest first (the same instant: by external id).
  std::vector<JobStep> Steps();
  // A step of the job, and whether there is one.
  std::pair<JobStep, bool> Job(std::string_view job_id);
  // The number of live subscribers.
  size_t Subscribers();

 private:
  std::vector<JobStep> SortedLocked() const;
  Frame SnapshotLocked() const;
  void PublishLocked(const Frame& f);

  std::mutex mu_;
  std::optional<farmclient::ClientInfo> client_;  // guarded by mu_
  std::map<std::string, JobStep> steps_;          // guarded by mu_; by step key
  std::string cursor_;                            // guarded by mu_
  std::set<std::shared_ptr<Queue>> subs_;         // guarded by mu_
};

}  // namespace kavrin::jobs

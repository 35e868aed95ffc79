// Live events of the coordinator: a small in-memory publish-and-subscribe broker per event
// record, and the task event record. Nothing is kept: a watcher sees what is published while it
// is subscribed, and a watcher that does not keep up loses events instead of slowing the
// publisher.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "salverin/api/store/registry.h"

namespace salverin::api::events {

// How many events a subscriber's queue holds before the broker drops new ones for it.
inline constexpr size_t kSubscriberQueue = 32;

// The topic of everything, by convention of the brokers that offer an all-events stream.
inline constexpr char kAllTopic[] = "*";

// A broker of one event record. Topics are ids (a task id, a scan id); a topic exists while it
// has subscribers. Any thread may subscribe, unsubscribe, publish or close at any time; the lock
// guards only the topic map and is never held while events are offered or queues closed.
template <typename Event>
class Broker {
 public:
  using Queue = base::Chan<Event>;
  using Subscription = std::shared_ptr<Queue>;

  // A new queue of kSubscriberQueue events, registered on the topic.
  Subscription Subscribe(std::string_view topic) {
    auto q = std::make_shared<Queue>(kSubscriberQueue);
    std::lock_guard lock(mu_);
    subs_[std::string(topic)].push_back(q);
    return q;
  }

  // Removes the queue from the topic (without closing it); an unknown queue changes nothing.
  void Unsubscribe(std::string_view topic, const Subscription& q) {
    std::lock_guard lock(mu_);
    auto it = subs_.find(topic);
    if (it == subs_.end()) return;
    auto& list = it->second;
    if (auto pos = std::find(list.begin(), list.end(), q); pos != list.end()) list.erase(pos);
    if (list.empty()) subs_.erase(it);
  }

  // Offers the event to every queue of the topic without waiting: a full queue misses it, and a
  // queue that a concurrent CloseAll has closed is skipped.
  void Publish(std::string_view topic, const Event& e) {
    std::vector<Subscription> copy;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(topic);
      if (it == subs_.end()) return;
      copy = it->second;
    }
    for (const Subscription& q : copy) (void)q->TrySend(e);
  }

  // Removes the topic and closes its queues; their readers get what is queued, then the end.
  void CloseAll(std::string_view topic) {
    std::vector<Subscription> taken;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(topic);
      if (it == subs_.end()) return;
      taken = std::move(it->second);
      subs_.erase(it);
    }
    for (const Subscription& q : taken) q->Close();
  }

  // The number of queues on the topic.
  size_t Subscribers(std::string_view topic) const {
    std::lock_guard lock(mu_);
    auto it = subs_.find(topic);
    return it == subs_.end() ? 0 : it->second.size();
  }

 private:
  mutable std::mutex mu_;  // guards subs_
  std::map<std::string, std::vector<Subscription>, std::less<>> subs_;
};

// Task event types.
inline constexpr char kJobProgress[] = "JOB_PROGRESS";
inline constexpr char kJobComplete[] = "JOB_COMPLETE";
inline constexpr char kJobFailed[] = "JOB_FAILED";
inline constexpr char kJobCancelled[] = "JOB_CANCELLED";
inline constexpr char kJobLog[] = "JOB_LOG";

// What happened to one task. JSON: "type", "job_id", "state" (always written), then "progress"
// (raw JSON), "error" and "log_lines", each left out when empty.
struct TaskEvent {
  std::string type;
  std::string task_id;
  std::string state;
  std::string progress;  // JSON text, written unchanged
  std::string error;
  std::vector<store::LogLine> log_lines;
};
void to_json(nlohmann::ordered_json& j, const TaskEvent& e);
// The event as one line of JSON text.
std::string Encode(const TaskEvent& e);

// One stored log line as events carry it: id, job_id, ts, level, source, message.
nlohmann::ordered_json LogLineJSON(const store::LogLine& l);

using TaskBroker = Broker<TaskEvent>;

}  // namespace salverin::api::events

// The fleet feed: the live view of the farm behind the administrators' dashboard. A watcher
// subscribes, takes a snapshot (workers, live runs, queue counts, clients, scan operations) and
// then hears every change the feed publishes. The feed reads the store only while someone
// watches, every poll interval, and publishes the worker list and the queue counts only when
// they differ from what it sent last; client and scan-operation changes are passed on the moment
// they happen.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/events/events.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/workers.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::workers {
class WorkerService;
}

namespace salverin::api::fleet {

// Event types.
inline constexpr char kWorkersUpdated[] = "WORKERS_UPDATED";
inline constexpr char kRunsUpdated[] = "RUNS_UPDATED";
inline constexpr char kCountsUpdated[] = "COUNTS_UPDATED";
inline constexpr char kClientsUpdated[] = "CLIENTS_UPDATED";
inline constexpr char kScanOpUpdated[] = "SCAN_OP_UPDATED";

// One message of the feed. JSON keys in this order: type, runs, workers, scan_op, change,
// counts, clients; every key but type is left out when empty or absent.
struct FleetEvent {
  std::string type;
  std::vector<store::Run> runs;
  std::vector<store::Worker> workers;
  std::shared_ptr<const nlohmann::json> scan_op;  // one copy for every subscriber; null: none
  std::string change;
  std::optional<store::QueueCounts> counts;
  std::vector<store::Client> clients;
};
void to_json(nlohmann::ordered_json& j, const FleetEvent& e);

using Broker = events::Broker<FleetEvent>;
using Subscription = Broker::Subscription;

// A change of one scan operation: the change ("TASK_CREATED", "TASK_PROGRESS", ...) and the
// operation as the API shows it, one copy shared by every subscriber; never null.
struct ScanOpEvent {
  std::string type;
  std::shared_ptr<const nlohmann::json> op;
};
using ScanOpBroker = events::Broker<ScanOpEvent>;

// What the feed reads. Every member but the worker list, the run reads and the counts may be
// empty: then that part is left out of the snapshot.
struct Sources {
  std::function<base::Result<std::vector<store::Worker>>(const base::Context&)> workers;
  // Runs changed at or after the time.
  std::function<base::Result<std::vector<store::Run>>(const base::Context&, base::Time)>
      changed_runs;
  std::function<base::Result<std::vector<store::Run>>(const base::Context&)> live_runs;
  // The queue counts at now, failures counted since failed_since.
  std::function<base::Result<store::QueueCounts>(const base::Context&, base::Time now,
                                                 base::Time failed_since)>
      counts;
  std::function<base::Result<std::vector<store::Client>>(const base::Context&)> clients;
  // The current scan operations, in the order the snapshot sends them.
  std::function<base::Result<std::vector<nlohmann::json>>(const base::Context&)> scan_ops;
  // Where scan-operation changes are published (topic "*"); passed on while Run runs.
  std::shared_ptr<ScanOpBroker> scan_op_events;
  // Where the client registry publishes its full list after every change (topic "*").
  std::shared_ptr<clients::FleetBroker> client_events;
};

// The repositories StoreSources reads; without clients there is no client list.
struct Repos {
  std::shared_ptr<store::ClientStore> clients;
  std::shared_ptr<store::RunStore> runs;
};

// The sources over the coordinator's repositories and worker registry.
Sources StoreSources(const Repos& st, std::shared_ptr<workers::WorkerService> registry);

class FleetFeed {
 public:
  // pause may be null (never paused).
  FleetFeed(Sources src, std::shared_ptr<upkeep::Pause> pause, base::NowFunc now = base::Now);
  FleetFeed(const FleetFeed&) = delete;
  FleetFeed& operator=(const FleetFeed&) = delete;

  // A queue of events::kSubscriberQueue events on everything the feed publishes.
  Subscription Subscribe();
  void Unsubscribe(const Subscription& q);
  // The current state: WORKERS_UPDATED, RUNS_UPDATED, COUNTS_UPDATED, then CLIENTS_UPDATED when
  // clients are known, then one SCAN_OP_UPDATED ("TASK_PROGRESS") per scan operation. Any
  // failure fails the whole snapshot.
  base::Result<std::vector<FleetEvent>> Snapshot(const base::Context& ctx);
  // The loop: polls every interval while someone watches and the pause switch is off, and
  // passes client and scan-operation changes on at once. Returns when ctx ends.
  void Run(const base::Context& ctx, base::Duration interval);

  // One poll of the runs changed since `since`; answers the `since` of the next poll (unchanged
  // when the changed runs could not be read). Reads nothing without subscribers.
  base::Time Poll(const base::Context& ctx, base::Time since);

  size_t Subscribers() const;

 private:
  base::Result<store::QueueCounts> Counts(const base::Context& ctx);
  void PublishWorkersIfChanged(const base::Context& ctx);
  void PublishCountsIfChanged(const base::Context& ctx);
  void Publish(const FleetEvent& e);

  const Sources src_;
  const std::shared_ptr<upkeep::Pause> pause_;
  const base::NowFunc now_;
  Broker broker_;
  mutable std::mutex mu_;
  size_t subscribers_ = 0;                         // guarded by mu_
  std::optional<std::string> last_workers_;        // guarded by mu_
  std::optional<store::QueueCounts> last_counts_;  // guarded by mu_
};

}  // namespace salverin::api::fleet

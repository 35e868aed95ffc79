// Source health checks: every MPEG transport stream original of the libraries is read once per
// content version by a farm worker ("source.health" steps), and the counts it reports (packets,
// backward timestamp jumps, timestamp gaps, corrupt packets, first and last timestamp) are kept.
// A source whose counts pass a threshold is marked damaged. A bounded number of checks is kept
// queued by the maintenance pass; the results are recorded as the steps finish.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::health {

inline constexpr char kStepType[] = "source.health";
inline constexpr int64_t kOpVersion = 1;
// The most unfinished checks queued at any time.
inline constexpr int64_t kMaxQueued = 50;
// A worker counts as present when it was seen at most this long ago.
inline constexpr base::Duration kPresent = std::chrono::seconds(120);
inline constexpr int64_t kPriority = -30;
// A source is damaged at this many timestamp faults (back jumps plus gaps) or corrupt packets.
inline constexpr int64_t kDamageThreshold = 10;

// "health:v<op version>:", the prefix of the checks' external ids.
std::string ExternalIDPrefix();

// The check of one file; root is the library's folder in the coordinator's view.
queue::Step SourceHealthStep(const store::File& f, std::string_view root);

// The record of a finished check from its result: counts cut to whole numbers and never
// negative, anything unreadable 0.
store::FileHealth HealthFromResult(const store::Task& task, const nlohmann::json& result,
                                   base::Time now);

// The repositories the source checks read and write; without any of them nothing is done.
struct Repos {
  std::shared_ptr<store::WorkerStore> workers;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileHealthStore> file_health;
};

class SourceHealth : public queue::Follower {
 public:
  SourceHealth(Repos st, std::string media_root, queue::Queue* queue, base::NowFunc now = base::Now)
      : st_(std::move(st)), media_root_(std::move(media_root)), queue_(queue), now_(now) {}

  // Queues checks of unchecked sources up to kMaxQueued unfinished ones, when a present worker
  // offers the check. Problems are only logged. The number of checks submitted.
  int64_t Maintain(const base::Context& ctx, base::Time now);

  // Records the result of a finished check.
  void StepFinished(const base::Context& ctx, const queue::Event& e) override;

 private:
  const Repos st_;
  const std::string media_root_;
  queue::Queue* const queue_;
  const base::NowFunc now_;
};

}  // namespace salverin::api::health

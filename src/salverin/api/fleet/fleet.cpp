#include "salverin/api/fleet/fleet.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::fleet {

namespace {

constexpr auto kFailedWindow = std::chrono::hours(24);

}  // namespace

void to_json(nlohmann::ordered_json& j, const FleetEvent& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.type;
  if (!e.runs.empty()) {
    auto& runs = j["runs"] = nlohmann::ordered_json::array();
    for (const auto& r : e.runs) runs.push_back(r);
  }
  if (!e.workers.empty()) {
    auto& ws = j["workers"] = nlohmann::ordered_json::array();
    for (const auto& w : e.workers) ws.push_back(w);
  }
  if (e.scan_op) j["scan_op"] = *e.scan_op;
  if (!e.change.empty()) j["change"] = e.change;
  if (e.counts) j["counts"] = *e.counts;
  if (!e.clients.empty()) {
    auto& cs = j["clients"] = nlohmann::ordered_json::array();
    for (const auto& c : e.clients) cs.push_back(c);
  }
}

Sources StoreSources(const Repos& st, std::shared_ptr<workers::WorkerService> registry) {
  Sources s;
  s.workers = [registry](const base::Context& ctx) { return registry->List(ctx); };
  auto runs = st.runs;
  s.changed_runs = [runs](const base::Context& ctx, base::Time since) {
    return runs->ListChangedSince(ctx, since);
  };
  s.live_runs = [runs](const base::Context& ctx) { return runs->ListLive(ctx); };
  s.counts = [runs](const base::Context& ctx, base::Time now, base::Time failed_since) {
    return runs->Counts(ctx, now, failed_since);
  };
  if (auto clients = st.clients) {
    s.clients = [clients](const base::Context& ctx) { return clients->List(ctx); };
  }
  return s;
}

FleetFeed::FleetFeed(Sources src, std::shared_ptr<upkeep::Pause> pause, base::NowFunc now)
    : src_(std::move(src)), pause_(std::move(pause)), now_(std::move(now)) {}

Subscription FleetFeed::Subscribe() {
  auto q = broker_.Subscribe(events::kAllTopic);
  std::lock_guard l(mu_);
  ++subscribers_;
  return q;
}

void FleetFeed::Unsubscribe(const Subscription& q) {
  broker_.Unsubscribe(events::kAllTopic, q);
  std::lock_guard l(mu_);
  if (subscribers_ > 0) --subscribers_;
}

size_t FleetFeed::Subscribers() const {
  std::lock_guard l(mu_);
  return subscribers_;
}

base::Result<store::QueueCounts> FleetFeed::Counts(const base::Context& ctx) {
  base::Time now = now_();
  return src_.counts(ctx, now, now - kFailedWindow);
}

base::Result<std::vector<FleetEvent>> FleetFeed::Snapshot(const base::Context& ctx) {
  auto ws = src_.workers(ctx);
  if (!ws) return std::unexpected(ws.error());
  auto live = src_.live_runs(ctx);
  if (!live) return std::unexpected(live.error());
  auto counts = Counts(ctx);
  if (!counts) return std::unexpected(counts.error());
  std::vector<FleetEvent> out;
  out.push_back({.type = kWorkersUpdated, .workers = std::move(*ws)});
  out.push_back({.type = kRunsUpdated, .runs = std::move(*live)});
  out.push_back({.type = kCountsUpdated, .counts = *counts});
  if (src_.clients) {
    auto cs = src_.clients(ctx);
    if (!cs) return std::unexpected(cs.error());
    out.push_back({.type = kClientsUpdated, .clients = std::move(*cs)});
  }
  if (src_.scan_ops) {
    auto ops = src_.scan_ops(ctx);
    if (!ops) return std::unexpected(ops.error());
    for (auto& op : *ops) {
      out.push_back({.type = kScanOpUpdated,
                     .scan_op = std::make_shared<const nlohmann::json>(std::move(op)),
                     .change = "TASK_PROGRESS"});
    }
  }
  return out;
}

base::Time FleetFeed::Poll(const base::Context& ctx, base::Time since) {
  const base::Time now = std::chrono::floor<std::chrono::seconds>(now_());
  {
    std::lock_guard l(mu_);
    if (subscribers_ == 0) {
      last_workers_.reset();
      last_counts_.reset();
      return now;
    }
  }
  auto changed = src_.changed_runs(ctx, since);
  if (!changed) {
    base::log::Warn("fleet feed: list changed runs", {{"error", changed.error().Message()}});
    return since;
  }
  if (!changed->empty()) Publish({.type = kRunsUpdated, .runs = std::move(*changed)});
  PublishWorkersIfChanged(ctx);
  PublishCountsIfChanged(ctx);
  return now;
}

void FleetFeed::PublishWorkersIfChanged(const base::Context& ctx) {
  auto ws = src_.workers(ctx);
  if (!ws) {
    base::log::Warn("fleet feed: list workers", {{"error", ws.error().Message()}});
    return;
  }
  std::string encoded;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& w : *ws) list.push_back(w);
    encoded = list.dump();
  } catch (const std::exception&) {
    return;
  }
  {
    std::lock_guard l(mu_);
    bool same = last_workers_ && *last_workers_ == encoded;
    last_workers_ = std::move(encoded);
    if (same) return;
  }
  Publish({.type = kWorkersUpdated, .workers = std::move(*ws)});
}

void FleetFeed::PublishCountsIfChanged(const base::Context& ctx) {
  auto c = Counts(ctx);
  if (!c) {
    base::log::Warn("fleet feed: count runs", {{"error", c.error().Message()}});
    return;
  }
  {
    std::lock_guard l(mu_);
    bool same = last_counts_ && *last_counts_ == *c;
    last_counts_ = *c;
    if (same) return;
  }
  Publish({.type = kCountsUpdated, .counts = *c});
}

void FleetFeed::Publish(const FleetEvent& e) { broker_.Publish(events::kAllTopic, e); }

void FleetFeed::Run(const base::Context& ctx, base::Duration interval) {
  auto [loop, stop] = base::WithCancel(ctx);
  // Scan-operation and client changes go out at once, whether anyone watches or not and
  // whatever the pause switch says.
  std::vector<std::jthread> relays;
  if (src_.scan_op_events) {
    auto q = src_.scan_op_events->Subscribe(events::kAllTopic);
    relays.emplace_back([this, q, loop = loop, stop = stop] {
      while (auto e = q->Recv(loop)) {
        Publish({.type = kScanOpUpdated, .scan_op = e->op, .change = e->type});
      }
      src_.scan_op_events->Unsubscribe(events::kAllTopic, q);
      // A closed scan-operation queue ends the loop.
      if (!loop.Done()) stop();
    });
  }
  if (src_.client_events) {
    auto q = src_.client_events->Subscribe(events::kAllTopic);
    relays.emplace_back([this, q, loop = loop] {
      while (auto e = q->Recv(loop)) {
        Publish({.type = kClientsUpdated, .clients = e->clients});
      }
      src_.client_events->Unsubscribe(events::kAllTopic, q);
    });
  }
  base::Time since = now_();
  while (loop.Sleep(interval)) {
    if (pause_ && pause_->On()) continue;
    since = Poll(loop, since);
  }
  stop();
}

}  // namespace salverin::api::fleet

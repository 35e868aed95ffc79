// The stand-in task service of the worker protocol.
#include "salverin/api/workers/tasks.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/media/catalogue/catalogue.h"

namespace salverin::api::workers {

namespace {

class StandInTasks : public TaskProtocol {
 public:
  StandInTasks(store::Store st, std::shared_ptr<WorkerService> workers,
               std::shared_ptr<queue::Queue> q, std::string media_root)
      : st_(std::move(st)),
        workers_(std::move(workers)),
        queue_(std::move(q)),
        media_root_(std::move(media_root)) {}

  base::Result<Claimed> Claim(const base::Context& ctx, int64_t capacity,
                              std::string_view worker_id, std::string_view hostname,
                              const std::optional<store::FreeSlots>& free) override {
    Mapper m;
    bool pinned_only = false;
    if (!worker_id.empty()) {
      if (auto st = st_.workers->Upsert(ctx, worker_id, hostname, ""); !st) {
        base::log::Warn("claim register worker",
                        {{"worker_id", std::string(worker_id)}, {"error", st.error().Message()}});
      }
      auto maps = st_.workers->GetPathMappings(ctx, worker_id);
      if (!maps) return base::Wrap(maps.error(), "claim path mappings");
      m = Mapper(std::move(*maps));
      auto w = st_.workers->GetByID(ctx, worker_id);
      if (w && *w) {
        const store::Worker& wk = **w;
        pinned_only =
            wk.paused || (wk.schedule_enabled &&
                          !store::IsWithinSchedule(base::Now(), wk.schedule_days, wk.schedule_start,
                                                   wk.schedule_end, wk.schedule_timezone));
      }
    }
    auto tasks = st_.tasks->Claim(ctx, capacity, worker_id, pinned_only, free);
    if (!tasks) return std::unexpected(tasks.error());
    Claimed out;
    auto view = [&](const std::string& p) -> std::string {
      if (p.empty() || worker_id.empty()) return p;
      return m.Map(JoinRoot(media_root_, p));
    };
    for (auto& t : *tasks) {
      t.src_path = view(t.src_path);
      t.dst_path = view(t.dst_path);
      if (!worker_id.empty() && !t.params.empty()) {
        auto [op, known] = salverin::catalogue::Lookup(t.step_type, static_cast<int>(t.op_version));
        if (known && op.paths) {
          auto params = nlohmann::json::parse(t.params, nullptr, false);
          if (params.is_object()) {
            op.paths(params, [&](const std::string& p) { return view(p); });
            t.params = params.dump();
          }
        }
      }
      out.items.push_back(std::move(t));
    }
    auto roots = workers_->MediaRoots(ctx, worker_id);
    if (!roots) {
      base::log::Warn("claim roots",
                      {{"worker_id", std::string(worker_id)}, {"error", roots.error().Message()}});
    } else if (!roots->empty()) {
      out.roots = std::move(*roots);
    }
    return out;
  }

  base::Result<std::vector<std::string>> OutputRoots(const base::Context& ctx,
                                                     std::string_view worker_id) override {
    return workers_->OutputRoots(ctx, worker_id);
  }

  base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                         std::string_view worker_id) override {
    return st_.tasks->Heartbeat(ctx, id, worker_id);
  }

  base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                              std::string_view worker_id, std::string_view progress) override {
    return st_.tasks->UpdateProgress(ctx, id, worker_id, progress);
  }

  base::Status Complete(const base::Context& ctx, std::string_view worker_id, std::string_view id,
                        const queue::Outcome& outcome) override {
    return queue_->Complete(ctx, worker_id, id, outcome);
  }

  base::Status Release(const base::Context& ctx, std::string_view id, std::string_view worker_id,
                       bool software_only) override {
    return st_.tasks->ReleaseTask(ctx, id, worker_id, software_only);
  }

  base::Result<std::optional<store::Task>> Get(const base::Context& ctx,
                                               std::string_view id) override {
    return st_.tasks->GetByID(ctx, id);
  }

  base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                          std::vector<store::LogLine>& lines) override {
    auto n = st_.logs->AppendLogs(ctx, id, lines);
    if (!n) return std::unexpected(n.error());
    return base::Ok();
  }

  void PublishLog(std::string_view, const std::vector<store::LogLine>&) override {}

 private:
  store::Store st_;
  std::shared_ptr<WorkerService> workers_;
  std::shared_ptr<queue::Queue> queue_;
  std::string media_root_;
};

}  // namespace

std::shared_ptr<TaskProtocol> NewStandInTasks(store::Store st,
                                              std::shared_ptr<WorkerService> workers,
                                              std::shared_ptr<queue::Queue> q,
                                              std::string media_root) {
  return std::make_shared<StandInTasks>(std::move(st), std::move(workers), std::move(q),
                                        std::move(media_root));
}

}  // namespace salverin::api::workers

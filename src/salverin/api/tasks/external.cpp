// Outside clients' own steps: submitted as they are (outside any workflow or run), listed, and
// approved, rejected or cancelled, one by one or by group. Clients built into the coordinator and
// the external ids of its client-workflow steps are refused.
#include <fmt/format.h>

#include <map>

#include "salverin/api/tasks/tasks.h"

namespace salverin::api::tasks {

namespace {

// The fields an outside client may send; those reserved to the coordinator stay empty.
queue::Step ClientFields(const queue::Step& s) {
  // Copies by name instead of copying the whole step, so a field added to queue::Step stays at its
  // default for outside clients until it is listed here.
  queue::Step out;
  out.source = s.source;
  out.external_id = s.external_id;
  out.step_type = s.step_type;
  out.op_version = s.op_version;
  out.slot = s.slot;
  out.required_capability = s.required_capability;
  out.priority = s.priority;
  out.title = s.title;
  out.params = s.params;
  out.src_path = s.src_path;
  out.dst_path = s.dst_path;
  out.group = s.group;
  out.after = s.after;
  out.waits_for = s.waits_for;
  out.inputs = s.inputs;
  out.hold = s.hold;
  out.opens_group = s.opens_group;
  out.pins_group = s.pins_group;
  out.pause = s.pause;
  out.limits = s.limits;
  out.requeue_on_lease_loss = s.requeue_on_lease_loss;
  out.max_lease_retries = s.max_lease_retries;
  return out;
}

// Translates the two refusals that callers of the service test for; any other error passes through
// unchanged.
base::Error MapQueueError(const base::Error& e) {
  if (base::Is(e, queue::ErrStepNotFound)) return ErrTaskNotFound.ToError();
  if (base::Is(e, queue::ErrNotAwaitingApproval)) return ErrNotAwaitingApproval.ToError();
  return e;
}

}  // namespace

// Without a client repository only the rules source counts as builtin. An unregistered source is
// answered with false, not an error, while a failed lookup is returned, so that no source is taken
// for an outside one by accident.
base::Result<bool> TaskService::IsBuiltinClient(const base::Context& ctx, std::string_view source) {
  if (!st_.clients) return source == store::kRulesSource;
  auto c = st_.clients->Get(ctx, source);
  if (!c) {
    if (base::Is(c.error(), store::ErrClientNotFound)) return false;
    return std::unexpected(c.error());
  }
  return c->builtin;
}

// Checks and copies every step before a single Submit, so one bad step refuses the whole batch
// with nothing submitted.
base::Result<std::vector<ExternalResult>> TaskService::EnqueueExternalBatch(
    const base::Context& ctx, const std::vector<queue::Step>& steps) {
  if (steps.empty()) return base::WithDetail(ErrInvalidStep, "no steps");
  // Remembers the answer for each source during this call: fifty steps from one source cost one
  // client lookup.
  std::map<std::string, bool, std::less<>> builtin;
  std::vector<queue::Step> copies;
  copies.reserve(steps.size());
  for (const queue::Step& s : steps) {
    if (s.source.empty() || s.external_id.empty()) {
      return base::WithDetail(ErrInvalidStep, "source and external_id are required");
    }
    // Checked before the client lookup, so a reserved id is refused whatever source sends it.
    if (s.external_id.starts_with(kReservedPrefix)) {
      return base::WithDetail(
          ErrInvalidStep,
          fmt::format("external ids starting with {} are Salverin's, for the client workflows "
                      "it runs",
                      base::Quote(kReservedPrefix)));
    }
    auto it = builtin.find(s.source);
    if (it == builtin.end()) {
      auto b = IsBuiltinClient(ctx, s.source);
      if (!b) return std::unexpected(b.error());
      it = builtin.emplace(s.source, *b).first;
    }
    if (it->second) {
      return base::WithDetail(ErrClientNotRegistered,
                              fmt::format("{} is a builtin client for Salverin's own work and "
                                          "cannot enqueue external steps",
                                          base::Quote(s.source)));
    }
    // The queue receives these reduced copies, never the caller's own records.
    copies.push_back(ClientFields(s));
  }
  auto results = queue_->Submit(ctx, copies);
  if (!results) return std::unexpected(results.error());
  std::vector<ExternalResult> out;
  out.reserve(results->size());
  for (queue::Result& r : *results) out.push_back({std::move(r.task), r.created});
  return out;
}

// Submits a batch of one, then reads the step back by source and external id, so the caller gets
// the row as it is stored. The created flag still comes from the submission.
base::Result<ExternalResult> TaskService::EnqueueExternal(const base::Context& ctx,
                                                          const queue::Step& step) {
  auto batch = EnqueueExternalBatch(ctx, {step});
  if (!batch) return std::unexpected(batch.error());
  ExternalResult out = std::move(batch->front());
  auto stored = st_.tasks->GetExternal(ctx, step.source, step.external_id);
  if (!stored) return std::unexpected(stored.error());
  // If the row is not found any more, the task returned by the submission is kept.
  if (*stored) out.task = std::move(**stored);
  return out;
}

base::Result<std::vector<store::Task>> TaskService::ListExternal(
    const base::Context& ctx, std::string_view source, const std::vector<std::string>& ids) {
  // No ids means no work, so not even the client lookup is made.
  if (ids.empty()) return std::vector<store::Task>();
  auto builtin = IsBuiltinClient(ctx, source);
  if (!builtin) return std::unexpected(builtin.error());
  // A builtin source gives an empty list here, whereas cancelling, approving or rejecting its
  // steps answers task not found.
  if (*builtin) return std::vector<store::Task>();
  return st_.tasks->ListExternal(ctx, source, ids);
}

base::Result<store::TaskPage> TaskService::ListActiveExternal(const base::Context& ctx,
                                                              int64_t limit,
                                                              std::string_view source) {
  // A limit out of range falls back to 50 and is not clamped: 0 and 500 both give 50, while 200 is
  // kept.
  if (limit < 1 || limit > 200) limit = 50;
  return st_.tasks->ListActiveExternal(ctx, limit, source);
}

base::Status TaskService::CancelExternal(const base::Context& ctx, std::string_view source,
                                         std::string_view external_id) {
  auto builtin = IsBuiltinClient(ctx, source);
  if (!builtin) return std::unexpected(builtin.error());
  // To an outside caller a builtin client's step looks the same as one that does not exist, and
  // the queue is never asked.
  if (*builtin) return ErrTaskNotFound.ToError();
  auto r = queue_->Cancel(ctx, source, external_id, "cancelled by user");
  if (!r) return std::unexpected(MapQueueError(r.error()));
  return base::Ok();
}

// Goes through the same builtin check as CancelExternal before the queue sees the request.
base::Status TaskService::ApproveExternal(const base::Context& ctx, std::string_view source,
                                          std::string_view external_id) {
  auto builtin = IsBuiltinClient(ctx, source);
  if (!builtin) return std::unexpected(builtin.error());
  if (*builtin) return ErrTaskNotFound.ToError();
  if (auto st = queue_->Approve(ctx, source, external_id); !st) {
    return std::unexpected(MapQueueError(st.error()));
  }
  return base::Ok();
}

base::Status TaskService::RejectExternal(const base::Context& ctx, std::string_view source,
                                         std::string_view external_id, std::string_view reason) {
  auto builtin = IsBuiltinClient(ctx, source);
  if (!builtin) return std::unexpected(builtin.error());
  if (*builtin) return ErrTaskNotFound.ToError();
  // An empty reason is replaced by one that names the source, so "encoder" gives "rejected by
  // encoder".
  const std::string why =
      reason.empty() ? "rejected by " + std::string(source) : std::string(reason);
  if (auto st = queue_->Reject(ctx, source, external_id, why); !st) {
    return std::unexpected(MapQueueError(st.error()));
  }
  return base::Ok();
}

// The result is the number of steps in the queue's cancelled list. Queue errors are returned as
// they come, without the translation that the single-step calls apply.
base::Result<int64_t> TaskService::CancelExternalGroup(const base::Context& ctx,
                                                       std::string_view source,
                                                       std::string_view group) {
  auto builtin = IsBuiltinClient(ctx, source);
  if (!builtin) return std::unexpected(builtin.error());
  if (*builtin) return ErrTaskNotFound.ToError();
  auto r = queue_->CancelGroup(ctx, source, group, "cancelled by user");
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->cancelled.size());
}

}  // namespace salverin::api::tasks

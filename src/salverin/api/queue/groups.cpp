// Operations on a whole group of steps: listing, pinning, cancelling, failing at one step,
// resetting some steps for a new attempt, and revising a group that has not started.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "salverin/api/queue/internal.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

namespace {

// The states a step can still be cancelled or failed from. SetState and SetStates take this list
// as the allowed starting states, so a step that has already succeeded, failed or been cancelled
// keeps its outcome.
const std::vector<std::string> kActive = {store::kStatePending, store::kStateAssigned,
                                          store::kStateRunning, store::kStateAwaitingApproval};
// The active states in which no worker has the step yet. FailGroup cancels siblings from these
// states and leaves assigned or running siblings alone.
const std::vector<std::string> kUnstarted = {store::kStatePending, store::kStateAwaitingApproval};

// Reads the state in the copy it is given, so callers must ask before they overwrite that copy
// with the cancelled state.
bool Held(const store::Task& t) {
  return t.state == store::kStateAssigned || t.state == store::kStateRunning;
}

bool IsActive(const store::Task& t) {
  return std::find(kActive.begin(), kActive.end(), t.state) != kActive.end();
}

std::string CancelText(const store::Task& t) {
  return fmt::format("upstream step {} was cancelled", NameOf(t));
}

// The content a resubmitted step brings.
store::StepContent Resubmitted(const Step& s, const store::Task& stored) {
  store::StepContent c;
  // Empty parameters become an empty JSON object, so the submitted text is never an empty string
  // here.
  c.submitted_params = s.params.empty() ? "{}" : s.params;
  c.ffmpeg_args = s.ffmpeg_args;
  c.hardware_policy = s.hardware_policy;
  c.video_codec = s.video_codec;
  c.no_capable_worker = s.no_capable_worker;
  c.min_memory_bytes = s.min_memory_bytes;
  // The one field that falls back to the stored step when the new one leaves it empty. All the
  // others are replaced, even by empty or zero values.
  c.required_capability =
      s.required_capability.empty() ? stored.required_capability : s.required_capability;
  return c;
}

// The working state of one reset: the steps it knows by external id (absent ones remembered as
// such) and the ids being reset.
class Reset {
 public:
  // Keeps references to the context and the transaction, so a Reset must not outlive the
  // transaction callback it is created in. The source is copied.
  Reset(const base::Context& ctx, store::QueueTx& tx, std::string_view source)
      : ctx_(ctx), tx_(tx), source_(source) {}

  void Know(const store::Task& t) { known_[t.external_id] = t; }
  std::set<std::string>& Resetting() { return resetting_; }

  // Returns an error if the query fails, nullptr if no such step exists, and otherwise a pointer
  // into known_. Map nodes do not move, so the pointer stays good while later lookups add entries.
  base::Result<const store::Task*> Lookup(const std::string& external_id) {
    if (auto it = known_.find(external_id); it != known_.end()) {
      return it->second ? &*it->second : nullptr;
    }
    auto found = tx_.StepsByExternalID(ctx_, source_, {external_id});
    if (!found) return std::unexpected(found.error());
    // Creates the entry even when nothing was found. The empty optional it leaves makes the next
    // lookup of that name answer nullptr without another query.
    auto& slot = known_[external_id];
    if (!found->empty()) slot = (*found)[0];
    return slot ? &*slot : nullptr;
  }

  // The task ids the step depends on after the repair of its edges.
  base::Result<std::vector<std::string>> DependsOn(const store::Task& t) {
    // Holds task ids in the order they are found, without duplicates, so a step named in both
    // after and waits_for appears once.
    std::vector<std::string> out;
    auto depend = [&](const std::string& id) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    // Breadth-first walk over the after edges. A failed or cancelled step that is not being reset
    // will not finish, so its own predecessors take its place. With c after b after a, where b has
    // failed and a is being reset, c ends up depending on a.
    std::deque<std::string> walk;
    if (t.after) walk.assign(t.after->begin(), t.after->end());
    std::set<std::string> taken;
    while (!walk.empty()) {
      const std::string name = walk.front();
      walk.pop_front();
      // Each name is handled once, which ends the walk on a cycle and avoids repeated work where
      // paths join.
      if (!taken.insert(name).second) continue;
      auto p = Lookup(name);
      if (!p) return std::unexpected(p.error());
      const store::Task* dep = *p;
      if (dep == nullptr) continue;
      // Membership in the reset set outranks the state in the copy, which was read before the
      // reset: a succeeded or failed step that will run again must be waited for.
      const bool reset = resetting_.contains(name);
      // The work is already done, so the edge is dropped and the steps behind it are not visited.
      if (!reset && dep->state == store::kStateSucceeded) continue;
      if (!reset && (dep->state == store::kStateFailed || dep->state == store::kStateCancelled)) {
        if (dep->after) walk.insert(walk.end(), dep->after->begin(), dep->after->end());
        continue;
      }
      depend(dep->id);
    }
    // These edges are not walked through. A step that has ended simply drops out, and its own
    // predecessors are not put in its place.
    if (t.waits_for) {
      for (const std::string& name : *t.waits_for) {
        auto p = Lookup(name);
        if (!p) return std::unexpected(p.error());
        const store::Task* dep = *p;
        if (dep == nullptr) continue;
        // A cancelled step that still has a worker id recorded counts as something to wait for,
        // unlike in the after walk above, where cancelled steps are passed over.
        const bool held_cancelled = dep->state == store::kStateCancelled && !dep->worker_id.empty();
        if (resetting_.contains(name) || IsActive(*dep) || held_cancelled) depend(dep->id);
      }
    }
    return out;
  }

  // The base parameters with the step's inputs filled again from succeeded steps.
  std::string Params(const store::Task& t, const std::string& base) {
    std::optional<nlohmann::json> params;
    // Text that is not a JSON object, including text that does not parse, is replaced by an empty
    // object. An empty base leaves params unset, and it is returned as empty unless some input is
    // filled.
    if (!base.empty()) {
      auto j = nlohmann::json::parse(base, nullptr, false);
      params = j.is_object() ? j : nlohmann::json::object();
    }
    for (const StepInput& in : t.inputs) {
      // Runs in order of external id. If several steps supply the same input, the last one in that
      // order wins.
      for (const auto& [id, known] : known_) {
        // A step being reset is skipped even if it succeeded before, because its values belong to
        // the earlier attempt.
        if (!known || resetting_.contains(id) || known->state != store::kStateSucceeded) continue;
        // An input may name its source by external id, from any group, or by node id. A node id
        // match counts just within the same non-empty group, so equal node ids in two groups do
        // not mix.
        const bool supplies = in.from == known->external_id ||
                              (!known->node_id.empty() && in.from == known->node_id &&
                               !t.group_id.empty() && t.group_id == known->group_id);
        if (!supplies || known->params.empty()) continue;
        auto from = nlohmann::json::parse(known->params, nullptr, false);
        // A supplier without the wanted key changes nothing, so a value already in the base
        // parameters stays. For an input with key "size" and as "limit", a supplier holding
        // {"size":5} sets "limit" to 5.
        if (!from.is_object() || !from.contains(in.key)) continue;
        if (!params) params = nlohmann::json::object();
        (*params)[in.as] = from[in.key];
      }
    }
    return params ? params->dump() : base;
  }

 private:
  const base::Context& ctx_;
  store::QueueTx& tx_;
  std::string source_;
  std::map<std::string, std::optional<store::Task>> known_;
  std::set<std::string> resetting_;
};

}  // namespace

base::Result<std::vector<store::Task>> Queue::ListGroup(const base::Context& ctx,
                                                        std::string_view source,
                                                        std::string_view group) {
  std::vector<store::Task> out;
  auto st = steps_.InQueueTx(ctx, [&](store::QueueTx& tx) -> base::Status {
    auto steps = tx.StepsInGroup(ctx, source, group);
    if (!steps) return std::unexpected(steps.error());
    out = std::move(*steps);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Status Queue::PinGroup(const base::Context& ctx, std::string_view source,
                             std::string_view group, std::string_view worker_id) {
  // An empty worker id leaves the group's pin as it is and opens no transaction. UnpinGroup is the
  // way to remove a pin.
  if (worker_id.empty()) return base::Ok();
  return steps_.InQueueTx(
      ctx, [&](store::QueueTx& tx) { return tx.PinGroup(ctx, source, group, worker_id); });
}

base::Status Queue::UnpinGroup(const base::Context& ctx, std::string_view source,
                               std::string_view group) {
  return steps_.InQueueTx(ctx,
                          [&](store::QueueTx& tx) { return tx.UnpinGroup(ctx, source, group); });
}

base::Result<GroupCancel> Queue::CancelGroup(const base::Context& ctx, std::string_view source,
                                             std::string_view group, std::string_view reason) {
  GroupCancel out;
  std::vector<Event> events;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    // The callback builds its result from scratch, so nothing from an earlier run of it could leak
    // into the answer or be notified twice.
    out = GroupCancel{};
    events.clear();
    auto steps = tx.StepsInGroup(ctx, source, group);
    if (!steps) return std::unexpected(steps.error());
    // The whole group is cancelled before any cascade starts, so its active steps are recorded
    // with the caller's reason and not with the text for a cancelled upstream step.
    for (store::Task& t : *steps) {
      auto changed = tx.SetState(ctx, t.id, kActive, store::kStateCancelled, reason);
      if (!changed) return std::unexpected(changed.error());
      if (!*changed) continue;
      // Must come before the state is overwritten below. This list tells the caller which workers
      // had a step in hand when it was cancelled.
      if (Held(t)) out.holding.push_back({t.id, t.external_id, t.worker_id});
      t.state = store::kStateCancelled;
      t.error_msg = std::string(reason);
      out.cancelled.push_back(t);
    }
    for (const store::Task& t : out.cancelled) {
      Event e;
      e.step = t;
      e.state = store::kStateCancelled;
      e.error = std::string(reason);
      e.worker_id = t.worker_id;
      e.reason = kReasonCancelled;
      auto cascade = StopDependents(ctx, tx, t, CancelText(t));
      if (!cascade) return std::unexpected(cascade.error());
      e.cancelled = std::move(*cascade);
      events.push_back(std::move(e));
    }
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return std::unexpected(st.error());
  // Events go out after the transaction has succeeded. On an error the function has already
  // returned, so listeners do not hear of changes that were not kept.
  for (const Event& e : events) Notify(e);
  return out;
}

base::Result<std::map<std::string, GroupCancel>> Queue::CancelGroups(
    const base::Context& ctx, std::string_view source, const std::vector<std::string>& groups,
    std::string_view reason) {
  std::map<std::string, GroupCancel> out;
  std::vector<Event> events;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    out.clear();
    events.clear();
    auto steps = tx.StepsInGroups(ctx, source, groups);
    if (!steps) return std::unexpected(steps.error());
    // Collects the active steps of all the groups so that one SetStates call can move them
    // together. The ids it returns decide which steps count as cancelled.
    std::vector<std::string> ids;
    for (const store::Task& t : *steps) {
      if (IsActive(t)) ids.push_back(t.id);
    }
    std::set<std::string> changed;
    if (!ids.empty()) {
      auto moved = tx.SetStates(ctx, ids, kActive, store::kStateCancelled, reason);
      if (!moved) return std::unexpected(moved.error());
      changed.insert(moved->begin(), moved->end());
    }
    std::vector<store::Task> cancelled;
    for (store::Task& t : *steps) {
      if (!changed.contains(t.id)) continue;
      // The entry is created here, so a requested group with no step cancelled is missing from the
      // result map.
      GroupCancel& g = out[t.group_id];
      if (Held(t)) g.holding.push_back({t.id, t.external_id, t.worker_id});
      t.state = store::kStateCancelled;
      t.error_msg = std::string(reason);
      g.cancelled.push_back(t);
      cancelled.push_back(t);
    }
    // The ids that some unstarted step depends on, found with one query for the whole batch.
    // Cascades run for these alone. A cancelled step without such dependents still gets its event,
    // with an empty cancelled list.
    std::set<std::string> upstream;
    if (!changed.empty()) {
      auto deps =
          tx.UnstartedDependents(ctx, std::vector<std::string>(changed.begin(), changed.end()));
      if (!deps) return std::unexpected(deps.error());
      for (const store::Task& d : *deps) upstream.insert(d.depends_on.begin(), d.depends_on.end());
    }
    for (const store::Task& t : cancelled) {
      Event e;
      e.step = t;
      e.state = store::kStateCancelled;
      e.error = std::string(reason);
      e.worker_id = t.worker_id;
      e.reason = kReasonCancelled;
      if (upstream.contains(t.id)) {
        auto cascade = StopDependents(ctx, tx, t, CancelText(t));
        if (!cascade) return std::unexpected(cascade.error());
        e.cancelled = std::move(*cascade);
      }
      events.push_back(std::move(e));
    }
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return std::unexpected(st.error());
  for (const Event& e : events) Notify(e);
  return out;
}

// Fails one step, cancels its unstarted siblings and everything the cascades reach, and reports it
// all in a single event. If a is running, b pending and c running, failing a cancels b and leaves
// c to its worker.
base::Status Queue::FailGroup(const base::Context& ctx, std::string_view source,
                              std::string_view group, std::string_view external_id,
                              std::string_view message) {
  std::optional<Event> ev;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    ev.reset();
    auto s = FindStep(ctx, tx, source, external_id);
    if (!s) return std::unexpected(s.error());
    if (s->group_id != group) {
      return base::WithDetail(ErrStepNotFound,
                              fmt::format("{} is not in group {}", external_id, group));
    }
    auto changed = tx.SetState(ctx, s->id, kActive, store::kStateFailed, message);
    if (!changed) return std::unexpected(changed.error());
    // The step had already ended. Nothing else in the group is touched, and ev stays empty, so no
    // event is sent.
    if (!*changed) return base::Ok();
    s->state = store::kStateFailed;
    s->error_msg = std::string(message);
    Event e;
    e.state = store::kStateFailed;
    e.error = std::string(message);
    e.worker_id = s->worker_id;
    e.reason = kReasonFailed;
    const std::string text = fmt::format("upstream step {} failed", NameOf(*s));
    auto steps = tx.StepsInGroup(ctx, source, group);
    if (!steps) return std::unexpected(steps.error());
    std::vector<store::Task> siblings;
    for (store::Task& t : *steps) {
      // The failed step is in the group listing too and must keep its failed state.
      if (t.id == s->id) continue;
      auto moved = tx.SetState(ctx, t.id, kUnstarted, store::kStateCancelled, text);
      if (!moved) return std::unexpected(moved.error());
      if (!*moved) continue;
      t.state = store::kStateCancelled;
      t.error_msg = text;
      siblings.push_back(t);
    }
    e.cancelled = siblings;
    auto cascade = StopDependents(ctx, tx, *s, text);
    if (!cascade) return std::unexpected(cascade.error());
    e.cancelled.insert(e.cancelled.end(), cascade->begin(), cascade->end());
    // Cancelled siblings may have dependents of their own, so each one gets a cascade as well. The
    // text still names the step that failed, which is the real cause.
    for (const store::Task& c : siblings) {
      auto more = StopDependents(ctx, tx, c, text);
      if (!more) return std::unexpected(more.error());
      e.cancelled.insert(e.cancelled.end(), more->begin(), more->end());
    }
    // Moved last, because the cascade above still reads the step.
    e.step = std::move(*s);
    ev = std::move(e);
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return st;
  if (ev) Notify(*ev);
  return base::Ok();
}

base::Status Queue::ResetGroup(const base::Context& ctx, std::string_view source,
                               std::string_view group, const std::vector<std::string>& external_ids,
                               const ResetOptions& options) {
  return steps_.InQueueTx(ctx, [&](store::QueueTx& tx) -> base::Status {
    auto steps = tx.StepsInGroup(ctx, source, group);
    if (!steps) return std::unexpected(steps.error());
    Reset reset(ctx, tx, source);
    // The pointers refer to elements of steps, which must not be resized or reordered while this
    // map is in use.
    std::map<std::string, const store::Task*> by_id;
    for (const store::Task& t : *steps) {
      reset.Know(t);
      by_id[t.external_id] = &t;
    }
    // All ids are checked and gathered before the first step is written. DependsOn needs the
    // complete set, since a step may depend on one that comes later in the list.
    for (const std::string& id : external_ids) {
      if (!by_id.contains(id)) {
        return base::WithDetail(ErrStepNotFound,
                                fmt::format("{}/{} in group {}", source, id, group));
      }
      if (!reset.Resetting().insert(id).second) {
        return base::WithDetail(ErrInvalidStep, fmt::format("{}/{} is reset twice", source, id));
      }
    }
    const std::set<std::string> hold(options.hold.begin(), options.hold.end());
    std::string previous;
    for (const std::string& id : external_ids) {
      const store::Task& t = *by_id.at(id);
      store::ResetStepSpec spec;
      // Tests whether the lists are present, not whether they have entries. A step with an empty
      // after list gets no dependencies and is not chained to the previous one.
      if (t.after || t.waits_for) {
        auto deps = reset.DependsOn(t);
        if (!deps) return std::unexpected(deps.error());
        spec.depends_on = std::move(*deps);
      } else if (!previous.empty()) {
        spec.depends_on = {previous};
      }
      // A step is held if the caller names it, or if keep_held is set and it was awaiting approval
      // before the reset.
      const bool held =
          hold.contains(id) || (options.keep_held && t.state == store::kStateAwaitingApproval);
      spec.state = held ? store::kStateAwaitingApproval : store::kStatePending;
      // Starts from the parameters as submitted, not the filled ones of the last attempt, so
      // inputs are taken afresh from steps that have succeeded. Resubmitted content replaces this
      // base.
      std::string base = t.submitted_params;
      if (auto r = options.resubmit.find(id); r != options.resubmit.end()) {
        spec.content = Resubmitted(r->second, t);
        base = spec.content->submitted_params;
      }
      spec.params = reset.Params(t, base);
      if (auto st = tx.ResetStep(ctx, t.id, spec); !st) return st;
      previous = t.id;
    }
    return base::Ok();
  });
}

// Returns true if at least one step was revised. False covers an empty group, a group that has
// started and a map that names none of its steps.
base::Result<bool> Queue::ReviseUnstartedGroup(const base::Context& ctx, std::string_view source,
                                               std::string_view group,
                                               const std::map<std::string, Step>& steps) {
  bool revised = false;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    revised = false;
    auto tasks = tx.StepsInGroup(ctx, source, group);
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->empty()) return base::Ok();
    // The whole group is checked before any write, including steps the caller does not revise. One
    // step with a worker, an earlier attempt or another state stops the revision, so a group is
    // never revised halfway through its work.
    for (const store::Task& t : *tasks) {
      const bool unstarted =
          t.state == store::kStatePending || t.state == store::kStateAwaitingApproval;
      if (!t.worker_id.empty() || t.attempts > 0 || !unstarted) return base::Ok();
    }
    for (const store::Task& t : *tasks) {
      auto it = steps.find(t.external_id);
      // Steps not named in the map keep their content, and names that match no step in the group
      // are ignored.
      if (it == steps.end()) continue;
      store::StepContent content = Resubmitted(it->second, t);
      // The submitted text is passed as the working parameters too. Unlike a reset, no inputs are
      // filled in here.
      if (auto st = tx.ReviseStep(ctx, t.id, content.submitted_params, content); !st) return st;
      revised = true;
    }
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return std::unexpected(st.error());
  return revised;
}

}  // namespace salverin::api::queue

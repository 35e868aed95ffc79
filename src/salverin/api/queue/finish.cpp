// How a step leaves the queue: completion, approval, rejection, cancellation and the
// acknowledgement of a cancellation, with what each does to the steps that depend on it, and the
// followers told after each committed change.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "salverin/api/queue/internal.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

namespace {

namespace log = base::log;

// A step in one of these states gets no more inputs, and its remaining dependency edges are left
// alone when a step it waited for is released.
bool HasEnded(const store::Task& t) {
  return t.state == store::kStateSucceeded || t.state == store::kStateFailed ||
         t.state == store::kStateCancelled;
}

// An absent list holds nothing, the same as an empty one.
bool Contains(const std::optional<std::vector<std::string>>& list, std::string_view v) {
  return list && std::find(list->begin(), list->end(), v) != list->end();
}

// How a dependent is tied to a step, which decides what happens when that step ends without
// success. StopDependents cancels over kAfter and kBare, and lifts the dependency over kWaitsFor
// and kBare. It does neither over kForeign, an edge between two sources. Success makes no such
// distinction and releases all direct dependents.
enum class Edge { kForeign, kAfter, kWaitsFor, kBare };

Edge EdgeOf(const store::Task& d, const store::Task& p) {
  if (d.source != p.source) return Edge::kForeign;
  // The order matters for a step named in both lists: it counts as kAfter and so is cancelled with
  // the step it follows.
  if (Contains(d.after, p.external_id)) return Edge::kAfter;
  if (Contains(d.waits_for, p.external_id)) return Edge::kWaitsFor;
  return Edge::kBare;
}

// A function-local static is built on first use, so the hook can be set from another file's static
// initialisation. It is read without a lock and has to be in place before steps complete.
std::function<void(const std::vector<Event>&)>& CommittedHook() {
  static std::function<void(const std::vector<Event>&)> hook;
  return hook;
}

}  // namespace

// The hook is called by Complete and CompleteMany, after their commit and before the followers
// hear of it. Cancellations, rejections and StopFailed go to the followers alone.
void SetCommittedHook(std::function<void(const std::vector<Event>&)> hook) {
  CommittedHook() = std::move(hook);
}

// The name used in the reasons given to cancelled dependents: node_id where there is one, else
// external_id.
std::string NameOf(const store::Task& t) { return t.node_id.empty() ? t.external_id : t.node_id; }

namespace {

// Does not throw: empty, malformed or non-object text becomes an empty object, so callers may look
// up and assign keys at once.
nlohmann::json ParseObject(std::string_view text) {
  if (text.empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The lexical clean form of a relative path ("a/./b/../c" is "a/c"; ".." elements that climb
// out stay at its head).
std::string CleanRelative(std::string_view p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size() so that an empty path or a trailing slash yields one last empty
  // part, which is then dropped. At i == p.size() substr is still valid, and i = j + 1 ends the
  // loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string part(p.substr(i, j - i));
    if (part == "..") {
      // Only a real name can be taken back. "a/../../b" drops a, keeps the second ".." and becomes
      // "../b", the leading ".." by which ResultFiles recognises a path that climbs out.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out.empty() ? "." : out;
}

}  // namespace

// Works in two passes inside the caller's transaction: it cancels what can no longer run, then
// lifts the dependencies of steps that only waited. The caller must already have put the new state
// into s, since the second pass reads it. The result lists the steps cancelled by this call,
// without s.
base::Result<std::vector<store::Task>> StopDependents(const base::Context& ctx, store::QueueTx& tx,
                                                      const store::Task& s,
                                                      std::string_view reason) {
  std::vector<store::Task> cancelled;
  // Guards against visiting a step twice: where two branches meet again in one step, it is
  // cancelled and reported once.
  std::set<std::string> seen{s.id};
  std::deque<store::Task> walk{s};
  while (!walk.empty()) {
    store::Task at = std::move(walk.front());
    walk.pop_front();
    auto deps = tx.Dependents(ctx, at.id);
    if (!deps) return std::unexpected(deps.error());
    for (store::Task& d : *deps) {
      const Edge e = EdgeOf(d, at);
      if (e != Edge::kAfter && e != Edge::kBare) continue;
      if (!seen.insert(d.id).second) continue;
      // Only steps that have not been handed to a worker change. One that is assigned, running or
      // ended keeps its state, but the walk still goes on through it to the steps behind it.
      auto changed = tx.SetState(ctx, d.id, {store::kStatePending, store::kStateAwaitingApproval},
                                 store::kStateCancelled, reason);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) {
        // The copy has to match the row, because the second pass and the followers read the state
        // and the reason from it.
        d.state = store::kStateCancelled;
        d.error_msg = std::string(reason);
        // A copy, since d is moved into the walk just below.
        cancelled.push_back(d);
      }
      walk.push_back(std::move(d));
    }
  }
  // These pointers refer into cancelled, which must not grow from here on.
  std::vector<const store::Task*> release{&s};
  for (const store::Task& c : cancelled) release.push_back(&c);
  for (const store::Task* r : release) {
    // A worker may still be busy with such a step. If a running step is cancelled, its state is
    // cancelled but worker_id is still set, so the steps waiting for it stay blocked until
    // AckCancelled lifts their dependencies.
    const bool held = r->state == store::kStateRunning || r->state == store::kStateAssigned ||
                      (r->state == store::kStateCancelled && !r->worker_id.empty());
    if (held) continue;
    // Read again rather than kept from the first pass, so that dependents cancelled there show up
    // as ended and are skipped.
    auto deps = tx.Dependents(ctx, r->id);
    if (!deps) return std::unexpected(deps.error());
    for (const store::Task& d : *deps) {
      if (HasEnded(d)) continue;
      const Edge e = EdgeOf(d, *r);
      if (e != Edge::kWaitsFor && e != Edge::kBare) continue;
      if (auto st = tx.RemoveDependency(ctx, d.id, r->id); !st) return std::unexpected(st.error());
    }
  }
  return cancelled;
}

namespace {

// The success handling: inputs delivered to the step's unfinished dependents, its group pinned
// when it pins it, and its direct dependents released.
base::Status Succeeded(const base::Context& ctx, store::QueueTx& tx, const store::Task& s,
                       std::string_view worker_id) {
  // FinishInTx has already merged the result into these params, so an input can name a value the
  // step was given or one it produced.
  const nlohmann::json params = ParseObject(s.params);
  std::set<std::string> seen{s.id};
  std::deque<std::string> walk{s.id};
  // The step's direct dependents, read once for the walk and for their release.
  std::vector<store::Task> direct;
  while (!walk.empty()) {
    const std::string at = walk.front();
    walk.pop_front();
    auto deps = tx.Dependents(ctx, at);
    if (!deps) return std::unexpected(deps.error());
    // True on the first round only, as s.id is in seen from the start and can't enter the walk
    // again.
    if (at == s.id) direct = *deps;
    for (const store::Task& d : *deps) {
      if (!seen.insert(d.id).second) continue;
      // Queued before the filter below, so an input also reaches a step that lies behind an ended
      // one or one of another source.
      walk.push_back(d.id);
      if (d.source != s.source || HasEnded(d)) continue;
      nlohmann::json dp = ParseObject(d.params);
      bool set = false;
      for (const StepInput& in : d.inputs) {
        // An external_id matches throughout the source, a node_id only inside the same non-empty
        // group. For an input with from set to this step, key "crf" and as "q", params {"crf": 22}
        // set "q" to 22 in the dependent.
        const bool match =
            in.from == s.external_id || (!s.node_id.empty() && in.from == s.node_id &&
                                         !d.group_id.empty() && d.group_id == s.group_id);
        // A key the step does not have leaves the dependent's own value in place.
        if (!match || !params.contains(in.key)) continue;
        dp[in.as] = params[in.key];
        set = true;
      }
      if (set) {
        if (auto st = tx.SetParams(ctx, d.id, dp.dump()); !st) return st;
      }
    }
  }
  // Without a worker id there is nothing to pin the group to.
  if (s.pins_group && !s.group_id.empty() && !worker_id.empty()) {
    if (auto st = tx.PinGroup(ctx, s.source, s.group_id, worker_id); !st) return st;
  }
  // Comes after the inputs are written and in the same transaction, so no dependent becomes free
  // to run without them. The kind of edge does not matter here.
  for (const store::Task& d : direct) {
    if (auto st = tx.RemoveDependency(ctx, d.id, s.id); !st) return st;
  }
  return base::Ok();
}

}  // namespace

// Keeps a failing store apart from an unknown step, which gives ErrStepNotFound.
base::Result<store::Task> FindStep(const base::Context& ctx, store::QueueTx& tx,
                                   std::string_view source, std::string_view external_id) {
  auto found = tx.StepsByExternalID(ctx, source, {std::string(external_id)});
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(ErrStepNotFound.ToError());
  return (*found)[0];
}

// True when the failure would follow the file to another worker, so that AfterComplete does not
// count it against the one that ran it. Only the two source prefixes and their reasons are
// compared in lower case; the other texts must match exactly. "open source: input/output error"
// names none of the listed reasons and counts against the worker.
bool IsFileProblem(std::string_view error) {
  const std::string lower = base::text::ToLower(error);
  if (lower.starts_with("open source:") || lower.starts_with("stat source:")) {
    // A source that is gone or that nobody may read is the file's matter, on every worker.
    for (const char* why :
         {"no such file or directory", "permission denied", "operation not permitted",
          "not a directory", "too many levels of symbolic links", "file name too long"}) {
      if (lower.find(why) != std::string::npos) return true;
    }
  }
  if (error.starts_with("purge: promoted file ") &&
      error.ends_with(" is missing; keeping the backup")) {
    return true;
  }
  // ffmpeg or ffprobe could not read the file they were given: the file is damaged.
  if (error.find("Invalid data found when processing input") != std::string_view::npos) {
    return true;
  }
  // The check of a result found it wanting (cut off, damaged, too short): the source's doing on
  // any worker.
  if (error.starts_with("verify: ")) return true;
  // The source itself does not decode cleanly, found while its encode ran.
  if (error.starts_with("source check: ")) return true;
  return error.starts_with("out of memory: ");
}

// Turns the relative names a worker reports into paths below the step's dst_path and drops the
// entries that would lie elsewhere. With dst_path "/m/out", rel "a/./b.jpg" becomes
// "/m/out/a/b.jpg". Other keys of the result are kept, and a result without a files array comes
// back unchanged.
nlohmann::json ResultFiles(const store::Task& step, const nlohmann::json& result) {
  if (!result.is_object() || !result.contains("files") || !result["files"].is_array()) {
    return result;
  }
  nlohmann::json kept = nlohmann::json::array();
  for (const nlohmann::json& f : result["files"]) {
    std::string role, rel;
    int64_t bytes = 0;
    if (f.is_object()) {
      if (f.contains("role") && f["role"].is_string()) role = f["role"].get<std::string>();
      if (f.contains("rel") && f["rel"].is_string()) rel = f["rel"].get<std::string>();
      if (f.contains("bytes")) {
        const nlohmann::json& b = f["bytes"];
        if (b.is_number_integer()) {
          // A size written as a float, such as 1024.0, is accepted too. A size of another type
          // stays 0 and is left out of the record.
          bytes = b.get<int64_t>();
        } else if (b.is_number_float()) {
          bytes = static_cast<int64_t>(b.get<double>());
        }
      }
    }
    const std::string clean = rel.empty() ? "" : CleanRelative(rel);
    // The leading slash and the NUL are looked for in rel itself: cleaning drops empty parts, so
    // "/etc/x" would turn into "etc/x" and pass. Climbing is judged on the clean form, where
    // "a/../b" is "b" and stays while "a/../../b" is "../b" and goes.
    if (step.dst_path.empty() || rel.empty() || rel.starts_with("/") || clean == ".." ||
        clean.starts_with("../") || rel.find('\0') != std::string::npos) {
      log::Warn("dropping a result file outside dst_path",
                {{"task_id", step.id}, {"step_type", step.step_type}, {"rel", rel}});
      continue;
    }
    nlohmann::json rec = {{"role", role}, {"path", step.dst_path + "/" + clean}};
    if (bytes != 0) rec["bytes"] = bytes;
    kept.push_back(std::move(rec));
  }
  nlohmann::json out = result;
  out["files"] = std::move(kept);
  return out;
}

// Followers are called in the order they were added. One registered both here and through
// FollowAll is told twice.
void Queue::Follow(std::string_view source, std::shared_ptr<Follower> f) {
  std::unique_lock lock(mu_);
  follow_[std::string(source)].push_back(std::move(f));
}

void Queue::FollowAll(std::shared_ptr<Follower> f) {
  std::unique_lock lock(mu_);
  follow_all_.push_back(std::move(f));
}

void Queue::Notify(const Event& e) {
  std::vector<std::shared_ptr<Follower>> list;
  {
    std::shared_lock lock(mu_);
    // The list is copied under the lock and used after it is released, so a follower may call
    // Follow or change the queue from its callback without deadlocking on mu_.
    list = follow_all_;
    if (auto it = follow_.find(e.step.source); it != follow_.end()) {
      list.insert(list.end(), it->second.begin(), it->second.end());
    }
  }
  // Followers run after the commit, on this thread, with no lock held and a context that is
  // never cancelled.
  const base::Context& ctx = base::Context::Background();
  for (const auto& f : list) {
    const Event copy = e;
    f->StepFinished(ctx, copy);
  }
}

// Hands over a batch in one StepsFinished call per follower instead of a call per event. Followers
// of all sources get the whole batch first, then those of a source get its events alone, in their
// original order.
void Queue::NotifyMany(const std::vector<Event>& events) {
  if (events.empty()) return;
  // A batch of one takes the single path, so followers get StepFinished for it and not
  // StepsFinished.
  if (events.size() == 1) return Notify(events[0]);
  std::vector<std::shared_ptr<Follower>> all;
  std::map<std::string, std::vector<std::shared_ptr<Follower>>> by_source;
  {
    std::shared_lock lock(mu_);
    all = follow_all_;
    for (const Event& e : events) {
      if (by_source.contains(e.step.source)) continue;
      auto it = follow_.find(e.step.source);
      by_source[e.step.source] =
          it == follow_.end() ? std::vector<std::shared_ptr<Follower>>{} : it->second;
    }
  }
  // As Notify: after the commit, on this thread, with no lock held.
  const base::Context& ctx = base::Context::Background();
  for (const auto& f : all) f->StepsFinished(ctx, events);
  for (const auto& [source, list] : by_source) {
    if (list.empty()) continue;
    std::vector<Event> theirs;
    for (const Event& e : events) {
      if (e.step.source == source) theirs.push_back(e);
    }
    for (const auto& f : list) f->StepsFinished(ctx, theirs);
  }
}

// Any doubt is settled in the worker's favour: without a client store, for an unknown client or on
// a failed lookup the error is not counted. Only the failed lookup is logged.
bool Queue::CountsWorkerErrors(const base::Context& ctx, std::string_view source) {
  if (clients_ == nullptr) return false;
  auto c = clients_->Get(ctx, source);
  if (!c) {
    if (!base::Is(c.error(), store::ErrClientNotFound)) {
      log::Warn("load client of failed step", {{"client", source}, {"error", c.error()}});
    }
    return false;
  }
  return c->counts_worker_errors;
}

// Does the whole of a completion's work in the store within the caller's transaction and fills ev
// for use after the commit. The caller must not act on ev before then, as a rollback would undo
// what it tells.
base::Status Queue::FinishInTx(const base::Context& ctx, store::QueueTx& tx,
                               std::string_view worker_id, std::string_view task_id,
                               const Outcome& outcome, Event& ev) {
  ev = Event{};
  const std::string state = outcome.succeeded ? store::kStateSucceeded : store::kStateFailed;
  // Has to be the first write: if the step is no longer this worker's, it fails with
  // ErrJobNotOwned before anything has changed, which lets CompleteMany carry on in the same
  // transaction.
  if (auto st = tx.FinishByOwner(ctx, task_id, worker_id, state, outcome.error); !st) return st;
  if (!outcome.logs.empty()) {
    if (auto st = tx.AppendLogs(ctx, task_id, outcome.logs); !st) return st;
  }
  // Read after the state change, so the step in the event carries its final state.
  auto read = tx.Step(ctx, task_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return base::Errorf("complete {}: step is gone", task_id);
  store::Task s = std::move(**read);
  nlohmann::json result = ParseObject(outcome.result);
  if (s.op_version > 0) result = ResultFiles(s, result);
  if (!result.empty()) {
    // Done for failures as well as successes. Result keys win over params of the same name:
    // {"crf": 20, "preset": 4} with result {"crf": 22} becomes {"crf": 22, "preset": 4}. s.params
    // is updated too because Succeeded takes the inputs from it.
    nlohmann::json params = ParseObject(s.params);
    for (auto& [k, v] : result.items()) params[k] = v;
    s.params = params.dump();
    if (auto st = tx.SetParams(ctx, s.id, s.params); !st) return st;
  }
  ev.state = state;
  ev.error = outcome.error;
  // Empty only when the worker sent no result at all; text that does not parse to an object shows
  // up as "{}".
  ev.result = result.empty() && outcome.result.empty() ? "" : result.dump();
  ev.worker_id = std::string(worker_id);
  ev.reason = kReasonFinished;
  ev.logs = outcome.logs;
  if (outcome.succeeded) {
    if (outcome.hw_fallback) {
      if (auto st = tx.SetHWFallback(ctx, s.id); !st) return st;
      s.hw_fallback = true;
    }
    if (auto st = Succeeded(ctx, tx, s, worker_id); !st) return st;
  } else {
    auto cancelled = StopDependents(ctx, tx, s, fmt::format("upstream step {} failed", NameOf(s)));
    if (!cancelled) return std::unexpected(cancelled.error());
    ev.cancelled = std::move(*cancelled);
  }
  // Last, because s is empty after the move and the branches above still need it.
  ev.step = std::move(s);
  return base::Ok();
}

// Runs after the commit, so a failure to count the error is logged and can't undo the completion.
// CompleteMany passes notify as false and tells the followers of the whole batch itself.
void Queue::AfterComplete(const base::Context& ctx, std::string_view worker_id,
                          const Outcome& outcome, const Event& ev, bool notify) {
  if (outcome.succeeded) RecordOutput(ctx, ev.step);
  // The client is looked up last, and so only for failures that may be the worker's own.
  if (!outcome.succeeded && !worker_id.empty() && workers_ != nullptr &&
      !IsFileProblem(outcome.error) && CountsWorkerErrors(ctx, ev.step.source)) {
    store::WorkerError we;
    we.worker_id = std::string(worker_id);
    we.task_id = ev.step.id;
    we.run_id = ev.step.run_id;
    we.step_type = ev.step.step_type;
    we.src_path = ev.step.src_path;
    we.error = outcome.error;
    if (auto st = workers_->IncrementErrorCount(ctx, worker_id, we); !st) {
      log::Warn("increment worker error count", {{"worker_id", worker_id}, {"error", st.error()}});
    }
  }
  if (notify) Notify(ev);
}

base::Status Queue::Complete(const base::Context& ctx, std::string_view worker_id,
                             std::string_view task_id, const Outcome& outcome) {
  Event ev;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    return FinishInTx(ctx, tx, worker_id, task_id, outcome, ev);
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) {
    // The step may have been cancelled while the worker ran it. The late completion then serves as
    // the acknowledgement, in a transaction of its own because the first one failed, and the
    // worker still gets ErrJobNotOwned.
    if (base::Is(st.error(), store::ErrJobNotOwned)) {
      if (auto r = AckCancelled(ctx, task_id, worker_id); !r) {
        log::Warn("ack cancelled step",
                  {{"task_id", task_id}, {"worker_id", worker_id}, {"error", r.error()}});
      }
      return std::unexpected(store::ErrJobNotOwned.ToError());
    }
    return st;
  }
  if (CommittedHook()) CommittedHook()({ev});
  AfterComplete(ctx, worker_id, outcome, ev);
  return base::Ok();
}

// Completes several steps in one transaction and returns one status per completion, in the order
// given. A step the worker no longer owns fails alone; another error rolls back the whole batch,
// and all entries report it.
std::vector<base::Status> Queue::CompleteMany(
    const base::Context& ctx, std::string_view worker_id,
    const std::vector<std::pair<std::string, Outcome>>& completions) {
  std::vector<Event> events(completions.size());
  std::vector<bool> owned(completions.size());
  auto run = [&](store::QueueTx& tx) -> base::Status {
    for (size_t i = 0; i < completions.size(); ++i) {
      const auto& [id, outcome] = completions[i];
      // A step that is no longer this worker's changed nothing (its first statement matched no
      // row): the others go on in the same transaction.
      auto st = FinishInTx(ctx, tx, worker_id, id, outcome, events[i]);
      // Kept per entry, since after the commit it decides which events are real: the event of a
      // step not owned stays blank and must not reach the hook or the followers.
      owned[i] = st.has_value();
      if (!st && !base::Is(st.error(), store::ErrJobNotOwned)) return st;
    }
    return base::Ok();
  };
  std::vector<base::Status> out;
  out.reserve(completions.size());
  if (auto st = steps_.InQueueTx(ctx, run); !st) {
    for (size_t i = 0; i < completions.size(); ++i) out.push_back(st);
    return out;
  }
  if (CommittedHook()) {
    std::vector<Event> committed;
    for (size_t i = 0; i < completions.size(); ++i) {
      if (owned[i]) committed.push_back(events[i]);
    }
    CommittedHook()(committed);
  }
  for (size_t i = 0; i < completions.size(); ++i) {
    const auto& [id, outcome] = completions[i];
    if (!owned[i]) {
      if (auto r = AckCancelled(ctx, id, worker_id); !r) {
        log::Warn("ack cancelled step",
                  {{"task_id", id}, {"worker_id", worker_id}, {"error", r.error()}});
      }
      out.push_back(std::unexpected(store::ErrJobNotOwned.ToError()));
      continue;
    }
    // No notification yet: the events go out together below, once the error counts and
    // acknowledgements of the whole batch are dealt with.
    AfterComplete(ctx, worker_id, outcome, events[i], false);
    out.push_back(base::Ok());
  }
  std::vector<Event> done;
  for (size_t i = 0; i < completions.size(); ++i) {
    if (owned[i]) done.push_back(std::move(events[i]));
  }
  NotifyMany(done);
  return out;
}

// Handles the dependents of steps that are already marked failed. Each id has its own transaction,
// so if the third one fails, the first two stay committed and their followers have been told.
base::Status Queue::StopFailed(const base::Context& ctx, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    std::optional<Event> ev;
    auto run = [&](store::QueueTx& tx) -> base::Status {
      ev.reset();
      auto read = tx.Step(ctx, id);
      if (!read) return std::unexpected(read.error());
      // A step that is gone or has left the failed state in the meantime is passed over without an
      // event.
      if (!*read || (*read)->state != store::kStateFailed) return base::Ok();
      store::Task s = std::move(**read);
      auto cancelled =
          StopDependents(ctx, tx, s, fmt::format("upstream step {} failed", NameOf(s)));
      if (!cancelled) return std::unexpected(cancelled.error());
      Event e;
      e.state = store::kStateFailed;
      e.error = s.error_msg;
      e.reason = kReasonFailed;
      e.cancelled = std::move(*cancelled);
      e.step = std::move(s);
      ev = std::move(e);
      return base::Ok();
    };
    if (auto st = steps_.InQueueTx(ctx, run); !st) {
      return base::Wrapf(st.error(), "stop failed step {}", id);
    }
    if (ev) Notify(*ev);
  }
  return base::Ok();
}

// The counterpart of the held case in StopDependents: once the worker lets go of a cancelled step,
// the steps that only waited for it are released. Returns false, and tells nobody, when the store
// had nothing to acknowledge for this task and worker.
base::Result<bool> Queue::AckCancelled(const base::Context& ctx, std::string_view task_id,
                                       std::string_view worker_id) {
  std::optional<store::Task> released;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    released.reset();
    auto changed = tx.AckCancelled(ctx, task_id, worker_id);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return base::Ok();
    auto read = tx.Step(ctx, task_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return base::Ok();
    auto deps = tx.Dependents(ctx, task_id);
    if (!deps) return std::unexpected(deps.error());
    for (const store::Task& d : *deps) {
      if (HasEnded(d)) continue;
      const Edge e = EdgeOf(d, **read);
      if (e != Edge::kWaitsFor && e != Edge::kBare) continue;
      if (auto st = tx.RemoveDependency(ctx, d.id, task_id); !st) return st;
    }
    released = std::move(**read);
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return std::unexpected(st.error());
  if (!released) return false;
  Event ev;
  ev.state = released->state;
  ev.error = released->error_msg;
  ev.worker_id = std::string(worker_id);
  ev.reason = kReasonReleased;
  ev.step = std::move(*released);
  Notify(ev);
  return true;
}

// Puts the step back among the pending ones. It has not ended, so no follower is told.
base::Status Queue::Approve(const base::Context& ctx, std::string_view source,
                            std::string_view external_id) {
  return steps_.InQueueTx(ctx, [&](store::QueueTx& tx) -> base::Status {
    auto s = FindStep(ctx, tx, source, external_id);
    if (!s) return std::unexpected(s.error());
    if (s->state != store::kStateAwaitingApproval) return ErrNotAwaitingApproval.ToError();
    auto changed =
        tx.SetState(ctx, s->id, {store::kStateAwaitingApproval}, store::kStatePending, "");
    if (!changed) return std::unexpected(changed.error());
    return base::Ok();
  });
}

base::Status Queue::Reject(const base::Context& ctx, std::string_view source,
                           std::string_view external_id, std::string_view reason) {
  Event ev;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    ev = Event{};
    auto s = FindStep(ctx, tx, source, external_id);
    if (!s) return std::unexpected(s.error());
    if (s->state != store::kStateAwaitingApproval) return ErrNotAwaitingApproval.ToError();
    auto changed =
        tx.SetState(ctx, s->id, {store::kStateAwaitingApproval}, store::kStateCancelled, reason);
    if (!changed) return std::unexpected(changed.error());
    // Set before StopDependents, which goes by this copy: a cancelled step without a worker is not
    // held, so the steps waiting for it are released at once.
    s->state = store::kStateCancelled;
    s->error_msg = std::string(reason);
    auto cancelled =
        StopDependents(ctx, tx, *s, fmt::format("upstream step {} was rejected", NameOf(*s)));
    if (!cancelled) return std::unexpected(cancelled.error());
    ev.state = store::kStateCancelled;
    ev.error = std::string(reason);
    ev.reason = kReasonRejected;
    ev.cancelled = std::move(*cancelled);
    ev.step = std::move(*s);
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return st;
  Notify(ev);
  return base::Ok();
}

// The common part of Cancel and Withdraw, which differ only in the states they allow. Returns how
// many steps were cancelled, the named one included: 3 if two dependents went with it. A step in
// another state gives 0 and no event, an unknown one an error.
base::Result<int64_t> Queue::Stop(const base::Context& ctx, std::string_view source,
                                  std::string_view external_id, std::string_view reason,
                                  const std::vector<std::string>& allowed) {
  std::optional<Event> ev;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    ev.reset();
    auto s = FindStep(ctx, tx, source, external_id);
    if (!s) return std::unexpected(s.error());
    auto changed = tx.SetState(ctx, s->id, allowed, store::kStateCancelled, reason);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return base::Ok();
    // worker_id is left as it was read, so for a step some worker holds StopDependents keeps the
    // waiting steps blocked until that worker acknowledges.
    s->state = store::kStateCancelled;
    s->error_msg = std::string(reason);
    auto cancelled =
        StopDependents(ctx, tx, *s, fmt::format("upstream step {} was cancelled", NameOf(*s)));
    if (!cancelled) return std::unexpected(cancelled.error());
    Event e;
    e.state = store::kStateCancelled;
    e.error = std::string(reason);
    e.worker_id = s->worker_id;
    e.reason = kReasonCancelled;
    e.cancelled = std::move(*cancelled);
    e.step = std::move(*s);
    ev = std::move(e);
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) return std::unexpected(st.error());
  if (!ev) return 0;
  const int64_t n = 1 + static_cast<int64_t>(ev->cancelled.size());
  Notify(*ev);
  return n;
}

// Also reaches steps a worker already holds. False means that the step was in none of these
// states, for instance because it had already ended.
base::Result<bool> Queue::Cancel(const base::Context& ctx, std::string_view source,
                                 std::string_view external_id, std::string_view reason) {
  auto n = Stop(ctx, source, external_id, reason,
                {store::kStatePending, store::kStateAssigned, store::kStateRunning,
                 store::kStateAwaitingApproval});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Leaves work already handed out alone: for an assigned or running step it returns 0 and changes
// nothing.
base::Result<int64_t> Queue::Withdraw(const base::Context& ctx, std::string_view source,
                                      std::string_view external_id, std::string_view reason) {
  return Stop(ctx, source, external_id, reason,
              {store::kStatePending, store::kStateAwaitingApproval});
}

}  // namespace salverin::api::queue

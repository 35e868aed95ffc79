// Submission: each step validated and its client checked before the transaction; then, in one
// queue transaction, the stored steps the batch names are loaded, new tasks built, linked to
// their prerequisites and inserted.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/time.h"
#include "base/uuid.h"
#include "salverin/api/queue/internal.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

namespace {

using Key = std::pair<std::string, std::string>;  // (source, external id)

base::Error Invalid(std::string_view source, std::string_view external_id,
                    std::string_view message) {
  return base::WithDetail(ErrInvalidStep, fmt::format("{}/{}: {}", source, external_id, message));
}

// Used both for a source that is not registered and for a registered client that asks for
// something it may not enqueue.
base::Error NotRegistered(std::string_view message) {
  return base::WithDetail(ErrClientNotRegistered, message);
}

// Failure and cancellation count as finished too, so callers that need success must compare the
// state themselves.
bool Finished(const store::Task& t) {
  return t.state == store::kStateSucceeded || t.state == store::kStateFailed ||
         t.state == store::kStateCancelled;
}

// The client check of one step: whether its client may submit it, and the defaults it fills.
// The catalogue's entry of the name and version, or none.
std::optional<catalogue::Operation> LookupOp(const catalogue::Registry* catalogue,
                                             std::string_view name, int64_t version) {
  // The range is tested before the cast to int, because 4294967297 would otherwise wrap to 1 and
  // find the wrong version. Version 0, meaning none was named, finds nothing.
  if (catalogue == nullptr || version < 1 || version > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  auto [op, ok] = catalogue->Lookup(name, static_cast<int>(version));
  if (!ok) return std::nullopt;
  return op;
}

// What one call has read of its clients.
struct ClientCache {
  // Keyed by source. Submit and Record each make one cache per call, so a batch of 50 steps from
  // one source reads that client once. Errors are not cached, as they end the call.
  std::map<std::string, store::Client> clients;
  std::map<std::string, std::vector<FollowedLibrary>> followed;
};

// Finds the client, then decides whether the step is a catalogue operation or must match the
// client's prefix, then checks the slot and the paths. It may fill slot and required_capability in
// s, so it has to run before NewTask copies them.
base::Status CheckClient(const base::Context& ctx, Clients* clients,
                         const catalogue::Registry* catalogue, ClientCache& known, Step& s) {
  auto& cache = known.clients;
  auto it = cache.find(s.source);
  if (it == cache.end()) {
    if (clients == nullptr) {
      return NotRegistered(fmt::format(
          "{} is not a registered client; register it with POST /salverin/v1/clients or on the "
          "Fleet page",
          base::Quote(s.source)));
    }
    auto c = clients->Get(ctx, s.source);
    if (!c) {
      // Only a missing client becomes a registration error. Other errors pass through unchanged so
      // that the caller can tell a failed lookup from a refused client.
      if (base::Is(c.error(), store::ErrClientNotFound)) {
        return NotRegistered(fmt::format(
            "{} is not a registered client; register it with POST /salverin/v1/clients or on the "
            "Fleet page",
            base::Quote(s.source)));
      }
      return c.error();
    }
    it = cache.emplace(s.source, std::move(*c)).first;
  }
  const store::Client& client = it->second;
  std::vector<int> versions;
  if (catalogue != nullptr) versions = catalogue->Versions(s.step_type);
  // A builtin client's step is not treated as catalogued even when its type has versions. It
  // therefore needs no op_version here and takes no defaults from the catalogue, but it must still
  // match the client's prefix.
  const bool catalogued = !versions.empty() && !client.builtin;
  if (catalogued) {
    // An operation with no submittable version is refused before op_version is asked for, so the
    // client is not told to name a version when none would be accepted.
    bool any = false;
    for (int v : versions) {
      auto op = LookupOp(catalogue, s.step_type, v);
      any = any || (op && op->client_submittable);
    }
    if (!any) {
      return NotRegistered(
          fmt::format("client {} may not enqueue {}, which only Salverin's own Rules queue",
                      base::Quote(s.source), s.step_type));
    }
    if (s.op_version == 0) {
      return Invalid(s.source, s.external_id,
                     fmt::format("{} is a catalogue operation, so name the version to run in "
                                 "op_version (GET /salverin/v1/catalogue lists them)",
                                 base::Quote(s.step_type)));
    }
    auto op = LookupOp(catalogue, s.step_type, s.op_version);
    if (!op || !op->client_submittable) {
      return NotRegistered(fmt::format("client {} may not enqueue {}@{}", base::Quote(s.source),
                                       s.step_type, s.op_version));
    }
    // Defaults fill only what the step left empty. They come before the slot check below, so a
    // client that does not encode is also refused when the encode slot comes from the operation.
    if (s.slot.empty()) s.slot = op->slot;
    if (s.required_capability.empty()) s.required_capability = op->required_capability;
  } else {
    // An empty prefix has to be caught first: every string starts with the empty string, so the
    // next test would let an outside client submit any type.
    if (!client.builtin && client.step_prefix.empty()) {
      return NotRegistered(fmt::format("client {} may only enqueue catalogue operations, got {}",
                                       base::Quote(s.source), base::Quote(s.step_type)));
    }
    if (!s.step_type.starts_with(client.step_prefix)) {
      return NotRegistered(fmt::format(
          "client {} may only enqueue step types starting with {}, got {}", base::Quote(s.source),
          base::Quote(client.step_prefix), base::Quote(s.step_type)));
    }
  }
  if ((s.slot == "software" || s.slot == "encode") && !client.encodes) {
    return NotRegistered(
        fmt::format("client {} does not encode, so its steps may not take the {} slot",
                    base::Quote(s.source), s.slot));
  }
  // A catalogued step whose operation names no capability keeps it empty; the client's own
  // capability is the fallback for the other steps only.
  if (!catalogued && s.required_capability.empty()) s.required_capability = client.capability;
  if (client.builtin) return base::Ok();
  // An outside client's paths stay inside the libraries it follows.
  std::optional<catalogue::Operation> op;
  if (catalogued) op = LookupOp(catalogue, s.step_type, s.op_version);
  // When the operation has paths set, non-empty params are enough to send the step to
  // CheckClientPaths, even with both path fields empty.
  const bool param_paths = op && op->paths && !s.params.empty();
  if (s.src_path.empty() && s.dst_path.empty() && !param_paths) return base::Ok();
  auto fit = known.followed.find(s.source);
  if (fit == known.followed.end()) {
    // clients cannot be null here, because the client in the cache was fetched through it earlier
    // in the same call.
    auto followed = clients->Followed(ctx, s.source);
    if (!followed) return followed.error();
    fit = known.followed.emplace(s.source, std::move(*followed)).first;
  }
  return CheckClientPaths(s, op ? &*op : nullptr, fit->second);
}

// Builds the task from the step alone. depends_on is left for Link, which needs the other tasks of
// the batch, and the id is new on each call, so two tasks built from one step differ in id.
store::Task NewTask(const Step& s, base::Time now) {
  store::Task t;
  t.id = base::NewUUID();
  t.workflow_id = s.annotations.workflow_id;
  t.file_id = s.annotations.file_id;
  t.run_id = s.annotations.run_id;
  t.node_id = s.annotations.node_id;
  t.parent_task_id = s.annotations.parent_task_id;
  t.content_version = s.annotations.content_version;
  t.client_workflow_id = s.annotations.definition_id;
  t.client_workflow_version = s.annotations.definition_version;
  t.src_path = s.src_path;
  t.dst_path = s.dst_path;
  t.ffmpeg_args = s.ffmpeg_args;
  t.step_type = s.step_type;
  t.op_version = s.op_version;
  t.hardware_policy = s.hardware_policy;
  t.video_codec = s.video_codec;
  t.no_capable_worker = s.no_capable_worker;
  t.required_capability = s.required_capability;
  t.source = s.source;
  t.external_id = s.external_id;
  t.title = s.title;
  t.priority = s.priority;
  t.min_memory_bytes = s.min_memory_bytes;
  t.opens_group = s.opens_group;
  t.pins_group = s.pins_group;
  t.media_paths = s.media_paths;
  t.group_id = s.group;
  t.slot_policy = s.slot.empty() ? "light" : s.slot;
  // Only the hardware policy fixes the slot at once. A step asking for "encode" gets slot_policy
  // "encode" and an empty slot; one asking for nothing gets "light" and an empty slot.
  t.slot = t.slot_policy == "hardware" ? "hardware" : "";
  t.pause_mode = s.pause.empty() ? "freeze" : s.pause;
  t.params = s.params;
  // Keeps the params as submitted, since Link and Record may later merge other values into
  // t.params.
  t.submitted_params = s.params.empty() ? "{}" : s.params;
  t.limits = s.limits;
  // An empty list leaves the optional unset, which AfterOf and Link read as an empty list.
  if (!s.after.empty()) t.after = s.after;
  if (!s.waits_for.empty()) t.waits_for = s.waits_for;
  t.inputs = s.inputs;
  t.state = s.hold ? store::kStateAwaitingApproval : store::kStatePending;
  t.requeue_on_lease_loss = s.requeue_on_lease_loss.value_or(true);
  t.max_lease_retries = s.max_lease_retries.value_or(2);
  t.created_at = t.updated_at = now;
  return t;
}

// One call's view of the queue: the stored and new steps it names, by identity.
struct Batch {
  // known holds stored and new tasks alike, and fresh marks the keys in it that this call built
  // and has not found stored. Both belong to one run of the transaction, as tx is only a
  // reference.
  store::QueueTx& tx;
  std::map<Key, store::Task> known;
  std::set<Key> fresh;
};

std::vector<std::string> AfterOf(const store::Task& t) {
  return t.after.value_or(std::vector<std::string>{});
}

// Loads the stored steps the batch names and all their stored ancestors along `after` edges,
// one query per source and pass.
base::Status Load(const base::Context& ctx, Batch& b, const std::vector<Step>& steps) {
  // The first pass asks for the steps themselves, which finds resubmissions, and for the names
  // they give. If new step C runs after stored B, and B after stored A, pass one asks for C and B,
  // and pass two for A. The waits_for lists of stored steps are not followed.
  std::map<std::string, std::set<std::string>> wanted;
  for (const Step& s : steps) {
    auto& ids = wanted[s.source];
    ids.insert(s.external_id);
    ids.insert(s.after.begin(), s.after.end());
    ids.insert(s.waits_for.begin(), s.waits_for.end());
  }
  // Remembers names that were asked for and not found. Together with known it keeps each name from
  // being asked twice, so the loop ends even if stored steps name each other in a ring.
  std::set<Key> absent;
  while (!wanted.empty()) {
    std::map<std::string, std::set<std::string>> next;
    for (const auto& [source, ids] : wanted) {
      std::vector<std::string> ask;
      for (const std::string& id : ids) {
        const Key k{source, id};
        if (!b.known.contains(k) && !absent.contains(k)) ask.push_back(id);
      }
      if (ask.empty()) continue;
      auto found = b.tx.StepsByExternalID(ctx, source, ask);
      if (!found) return found.error();
      std::set<std::string> got;
      for (store::Task& t : *found) {
        got.insert(t.external_id);
        // The edges are read before t is moved into known on the last line of the loop.
        for (const std::string& a : AfterOf(t)) {
          if (!b.known.contains({source, a})) next[source].insert(a);
        }
        b.known.emplace(Key{source, t.external_id}, std::move(t));
      }
      for (const std::string& id : ask) {
        if (!got.contains(id)) absent.insert({source, id});
      }
    }
    wanted = std::move(next);
  }
  return base::Ok();
}

// The steps a task runs after, directly or through them, by external id.
base::Result<std::map<std::string, const store::Task*>> Ancestors(const Batch& b,
                                                                  const store::Task& t) {
  // The pointers lead into b.known, so they hold only while those entries stay in the map.
  std::map<std::string, const store::Task*> out;
  std::vector<std::string> walk = AfterOf(t);
  std::set<std::string> seen;
  for (size_t i = 0; i < walk.size(); ++i) {
    // The name is copied because push_back below may reallocate walk and leave a reference
    // dangling. The loop uses an index for the same reason.
    const std::string name = walk[i];
    // If A runs after B and B after A in one batch, linking A visits B, then A, and is refused
    // here. A ring that does not contain t ends at the seen test instead.
    if (name == t.external_id) {
      return base::WithDetail(ErrInvalidStep,
                              fmt::format("{}/{} runs after itself", t.source, t.external_id));
    }
    if (!seen.insert(name).second) continue;
    auto it = b.known.find({t.source, name});
    // Link has already refused unknown names in t's own list, so a name missing here belongs to an
    // ancestor and is passed over.
    if (it == b.known.end()) continue;
    out[name] = &it->second;
    for (const std::string& a : AfterOf(it->second)) walk.push_back(a);
  }
  return out;
}

// Turns the names in a task into ids and fills depends_on, parent_task_id and params. Every new
// step of the batch must already be in known, and the task must not be inserted until this
// returns, or the links would not be stored.
base::Status Link(Batch& b, store::Task& t) {
  auto fail = [&](std::string_view message) { return Invalid(t.source, t.external_id, message); };
  auto depend = [&](const std::string& id) {
    if (std::find(t.depends_on.begin(), t.depends_on.end(), id) == t.depends_on.end()) {
      t.depends_on.push_back(id);
    }
  };
  for (const std::string& name : AfterOf(t)) {
    auto it = b.known.find({t.source, name});
    if (it == b.known.end()) {
      return fail(fmt::format("runs after {}, which is not a step of {}", base::Quote(name),
                              base::Quote(t.source)));
    }
    const store::Task& p = it->second;
    if (p.state == store::kStateFailed || p.state == store::kStateCancelled) {
      return fail(fmt::format("runs after {}, which already {}", base::Quote(name), p.state));
    }
    // A prerequisite that has succeeded needs no dependency, but it can still become the parent.
    // The first name in the list wins, unless the annotations already set a parent.
    if (p.state != store::kStateSucceeded) depend(p.id);
    if (t.parent_task_id.empty()) t.parent_task_id = p.id;
  }
  for (const std::string& name : t.waits_for.value_or(std::vector<std::string>{})) {
    auto it = b.known.find({t.source, name});
    if (it == b.known.end()) {
      return fail(fmt::format("waits for {}, which is not a step of {}", base::Quote(name),
                              base::Quote(t.source)));
    }
    const store::Task& p = it->second;
    // Unlike `after`, waits_for accepts a step that failed or was cancelled and adds no dependency
    // for it. The exception is a cancelled task that still has a worker_id, which is waited for
    // like an unfinished one.
    const bool held_cancelled = p.state == store::kStateCancelled && !p.worker_id.empty();
    if (b.fresh.contains({t.source, name}) || !Finished(p) || held_cancelled) depend(p.id);
  }
  auto ancestors = Ancestors(b, t);
  if (!ancestors) return ancestors.error();
  for (const StepInput& in : t.inputs) {
    auto it = ancestors->find(in.from);
    if (it == ancestors->end()) {
      return fail(
          fmt::format("takes an input from {}, which it does not run after", base::Quote(in.from)));
    }
    const store::Task& p = *it->second;
    // Only a prerequisite that has already succeeded can supply its value now. For the others the
    // input stays listed in t.inputs and nothing is copied here.
    if (p.state != store::kStateSucceeded || p.params.empty()) continue;
    auto from = nlohmann::json::parse(p.params, nullptr, false);
    if (!from.is_object() || !from.contains(in.key)) continue;
    nlohmann::json params = nlohmann::json::object();
    if (!t.params.empty()) {
      params = nlohmann::json::parse(t.params, nullptr, false);
      // Indexing by key throws on a value that is neither an object nor null, so anything else is
      // replaced by an empty object first.
      if (!params.is_object()) params = nlohmann::json::object();
    }
    // With key "w" and as "width", a prerequisite holding {"w":640} gives this task {"width":640},
    // replacing any width it already had.
    params[in.as] = from[in.key];
    t.params = params.dump();
  }
  return base::Ok();
}

// The sum of the sizes of the result files listed in the params; values that are not numbers
// count 0, and fractions are cut toward zero.
int64_t FilesBytes(const nlohmann::json& params) {
  // For example, entries with bytes 1000, 2.9 and "7" add up to 1002.
  int64_t sum = 0;
  if (!params.is_object() || !params.contains("files") || !params["files"].is_array()) return 0;
  for (const nlohmann::json& f : params["files"]) {
    if (!f.is_object() || !f.contains("bytes")) continue;
    const nlohmann::json& b = f["bytes"];
    if (b.is_number_integer()) {
      sum += b.get<int64_t>();
    } else if (b.is_number_float()) {
      sum += static_cast<int64_t>(b.get<double>());
    }
  }
  return sum;
}

}  // namespace

// Drops the last five parts of the path: "/lib/a/b/c/d/e.mkv" gives "/lib". A path too short for
// that ends at "/" or ".", and both give an empty string, which RecordOutput takes as no root.
std::string OutputRoot(std::string_view dst_path) {
  std::string p(dst_path);
  for (int i = 0; i < 5; ++i) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
      break;
    }
    // Keeping "/" for a leading slash makes the remaining rounds leave it as it is.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  if (p == "." || p == "/") return "";
  return dst_path.starts_with(p + "/") ? p : "";
}

// Stores where a catalogue operation put its output and how large it was. A task that lacks any
// needed part is skipped quietly, and a failed write is only logged, so the caller sees no error.
void Queue::RecordOutput(const base::Context& ctx, const store::Task& t) {
  if (outputs_ == nullptr || t.file_id.empty() || t.dst_path.empty() || t.op_version == 0 ||
      catalogue_ == nullptr) {
    return;
  }
  auto op = LookupOp(catalogue_, t.step_type, t.op_version);
  if (!op || op->destination.empty()) return;
  nlohmann::json params = nlohmann::json::object();
  if (!t.params.empty()) params = nlohmann::json::parse(t.params, nullptr, false);
  if (!params.is_object()) return;
  std::string library;
  // Each level is tested for presence and type before it is read, so params of another shape leave
  // library empty and the task is skipped instead of throwing.
  if (params.contains("source") && params["source"].is_object() &&
      params["source"].contains("library_id") && params["source"]["library_id"].is_string()) {
    library = params["source"]["library_id"].get<std::string>();
  }
  const std::string root = OutputRoot(t.dst_path);
  if (library.empty() || root.empty()) return;
  Output o;
  o.file_id = t.file_id;
  o.library_id = library;
  // Versions below 1 are stored as 1, so an unset content version counts as the first.
  o.content_version = t.content_version > 0 ? t.content_version : 1;
  o.operation = t.step_type;
  o.op_version = t.op_version;
  o.output_root = root;
  o.bytes = FilesBytes(params);
  const bool reattached = params.contains("reattached") && params["reattached"].is_boolean() &&
                          params["reattached"].get<bool>();
  // An output marked as reattached is stored without a task id, so it is not tied to the task that
  // reported it.
  o.task_id = reattached ? "" : t.id;
  if (auto st = outputs_->Upsert(ctx, o); !st) {
    base::log::Warn("record file output",
                    {{"task_id", t.id}, {"file_id", t.file_id}, {"error", st.error()}});
  }
}

// Stores steps that have already been done, with results[i] belonging to steps[i]. It returns
// false when any of them is already stored, and an error for invalid input or a failed write.
// CheckClient may fill in fields of the caller's steps.
base::Result<bool> Queue::Record(const base::Context& ctx, std::vector<Step>& steps,
                                 const std::vector<std::string>& results) {
  if (results.size() != steps.size()) {
    return base::WithDetail(ErrInvalidStep,
                            fmt::format("{} results for {} steps", results.size(), steps.size()));
  }
  // Identity is the pair, so the same external id under two sources is accepted. Two equal pairs
  // are refused here, before the database is touched.
  std::set<Key> seen;
  for (const Step& s : steps) {
    if (auto st = ValidateStep(s, catalogue_); !st) return std::unexpected(st.error());
    if (!seen.insert({s.source, s.external_id}).second) {
      return base::WithDetail(ErrInvalidStep,
                              fmt::format("{}/{} is recorded twice", s.source, s.external_id));
    }
  }
  ClientCache clients;
  for (Step& s : steps) {
    if (auto st = CheckClient(ctx, clients_, catalogue_, clients, s); !st) {
      return std::unexpected(st.error());
    }
  }
  std::vector<store::Task> recorded;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    // Starts empty on each call of run, so a repeated run would not keep tasks from the one
    // before.
    recorded.clear();
    std::map<std::string, std::vector<std::string>> by_source;
    for (const Step& s : steps) by_source[s.source].push_back(s.external_id);
    for (const auto& [source, ids] : by_source) {
      auto found = tx.StepsByExternalID(ctx, source, ids);
      if (!found) return std::unexpected(found.error());
      // One stored step is enough to stop the whole batch. The error serves as a signal: it leaves
      // the transaction and is turned into false below.
      if (!found->empty()) return ErrAlreadyStored.ToError();
    }
    const base::Time now = base::Now();
    std::map<Key, std::string> new_ids;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      store::Task t = NewTask(s, now);
      t.state = store::kStateSucceeded;
      for (const std::string& name : s.after) {
        // Only steps earlier in this batch are in new_ids, so a name that comes later, or is
        // stored from before, sets no parent. The first match wins, and no depends_on is needed
        // for a task that has already succeeded.
        auto it = new_ids.find({s.source, name});
        if (it != new_ids.end() && t.parent_task_id.empty()) t.parent_task_id = it->second;
      }
      nlohmann::json result = nlohmann::json::object();
      if (!results[i].empty()) {
        result = nlohmann::json::parse(results[i], nullptr, false);
        if (!result.is_object()) result = nlohmann::json::object();
      }
      if (s.op_version != 0) {
        // ResultFiles gets a copy whose id is the step's external id, while t keeps its generated
        // id for storage.
        store::Task named = t;
        named.id = s.external_id;
        result = ResultFiles(named, result);
      }
      if (!result.empty()) {
        nlohmann::json params = nlohmann::json::object();
        if (!t.params.empty()) params = nlohmann::json::parse(t.params, nullptr, false);
        if (!params.is_object()) params = nlohmann::json::object();
        // Result values win over submitted ones: params {"a":1,"b":2} with result {"b":3} are
        // stored as {"a":1,"b":3}.
        for (auto& [k, v] : result.items()) params[k] = v;
        t.params = params.dump();
      }
      auto stored = tx.InsertStep(ctx, t);
      if (!stored) return base::Wrapf(stored.error(), "record {}/{}", s.source, s.external_id);
      // A refused insert is handled like a step found by the lookup above, so the caller gets
      // false and not an error.
      if (!*stored) return ErrAlreadyStored.ToError();
      new_ids[{s.source, s.external_id}] = t.id;
      recorded.push_back(std::move(t));
    }
    return base::Ok();
  };
  if (auto st = steps_.InQueueTx(ctx, run); !st) {
    if (base::Is(st.error(), ErrAlreadyStored)) return false;
    return std::unexpected(st.error());
  }
  // Outputs are recorded only once the transaction has succeeded, so a failed one leaves no entry
  // for a task that was not stored. Trouble here does not change the result.
  for (const store::Task& t : recorded) RecordOutput(ctx, t);
  return true;
}

Queue::Queue(store::TaskStore& steps, Clients* clients, const catalogue::Registry* catalogue,
             Workers* workers)
    : steps_(steps), clients_(clients), catalogue_(catalogue), workers_(workers) {}

// Returns one result per step, in the order given, with true for a step stored now and false for
// one that already was. Submitting the same step again is therefore not an error and gives back
// the stored task.
base::Result<std::vector<Result>> Queue::Submit(const base::Context& ctx,
                                                std::vector<Step>& steps) {
  std::set<Key> seen;
  for (const Step& s : steps) {
    if (auto st = ValidateStep(s, catalogue_); !st) return st.error();
    if (!seen.insert({s.source, s.external_id}).second) {
      return base::WithDetail(ErrInvalidStep,
                              fmt::format("{}/{} is submitted twice", s.source, s.external_id));
    }
  }
  ClientCache clients;
  for (Step& s : steps) {
    if (auto st = CheckClient(ctx, clients_, catalogue_, clients, s); !st) return st.error();
  }
  std::vector<Result> out;
  auto run = [&](store::QueueTx& tx) -> base::Status {
    out.clear();
    Batch b{tx, {}, {}};
    if (auto st = Load(ctx, b, steps); !st) return st;
    const base::Time now = base::Now();
    // All new tasks enter known before any is linked, so a step may name one that comes later in
    // the batch and still find its id.
    for (const Step& s : steps) {
      const Key k{s.source, s.external_id};
      if (b.known.contains(k)) continue;
      b.known.emplace(k, NewTask(s, now));
      b.fresh.insert(k);
    }
    for (const Step& s : steps) {
      const Key k{s.source, s.external_id};
      if (!b.fresh.contains(k)) {
        // The stored task is returned as it is; nothing from the new submission is applied to it.
        out.push_back({b.known.at(k), false});
        continue;
      }
      // A reference into the map, so what Link changes in this task is visible when later steps
      // look it up.
      store::Task& t = b.known.at(k);
      if (auto st = Link(b, t); !st) return st;
      auto stored = tx.InsertStep(ctx, t);
      if (!stored) return base::Wrapf(stored.error(), "submit {}/{}", s.source, s.external_id);
      if (*stored) {
        out.push_back({t, true});
        continue;
      }
      // The insert was refused because the step is already stored, though Load had not found it.
      // The stored task is read and replaces the new one in known, so that later steps link to an
      // id that exists.
      auto again = tx.StepsByExternalID(ctx, s.source, {s.external_id});
      if (!again) return again.error();
      if (again->empty()) {
        return base::Errorf("submit {}/{}: lost to a step that is gone", s.source, s.external_id);
      }
      b.known[k] = (*again)[0];
      b.fresh.erase(k);
      out.push_back({(*again)[0], false});
    }
    return base::Ok();
  };
  // The results are handed out only if the transaction succeeded; otherwise the tasks in out might
  // not be stored.
  if (auto st = steps_.InQueueTx(ctx, run); !st) return st.error();
  return out;
}

}  // namespace salverin::api::queue

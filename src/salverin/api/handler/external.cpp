// The external-task routes: a registered client submits its own steps, looks them up, cancels
// them and approves or rejects the ones that wait for approval.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "salverin/api/handler/external_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

// nlohmann calls this for body.get<ExternalStep>() and for each element of a steps array, finding
// it by argument-dependent lookup, so it has to stay in this namespace and outside the unnamed one
// below. The type errors it throws derive from nlohmann::json::exception, which the enqueue
// handler catches and answers as 400 INVALID_BODY. A field added to ExternalStep has to be read
// here and copied in QueueStep, or a client's value for it never reaches the queue.
void from_json(const nlohmann::json& j, ExternalStep& s) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "a step must be a JSON object", &j);
  }
  base::ReadMember(j, "source", s.source);
  base::ReadMember(j, "external_id", s.external_id);
  base::ReadMember(j, "step_type", s.step_type);
  base::ReadMember(j, "op_version", s.op_version);
  base::ReadMember(j, "slot", s.slot);
  base::ReadMember(j, "required_capability", s.required_capability);
  base::ReadMember(j, "priority", s.priority);
  base::ReadMember(j, "title", s.title);
  // params is kept as JSON text, not as a parsed value: {"a": 1} is stored as {"a":1}. A missing
  // or null params leaves the optional unset, and any other value that is not an object is
  // refused.
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw nlohmann::json::type_error::create(302, "params must be a JSON object", &j);
    }
    s.params = it->dump();
  }
  base::ReadMember(j, "src_path", s.src_path);
  base::ReadMember(j, "dst_path", s.dst_path);
  base::ReadMember(j, "group", s.group);
  base::ReadMember(j, "after", s.after);
  base::ReadMember(j, "waits_for", s.waits_for);
  base::ReadMember(j, "inputs", s.inputs);
  base::ReadMember(j, "hold", s.hold);
  base::ReadMember(j, "opens_group", s.opens_group);
  base::ReadMember(j, "pins_group", s.pins_group);
  base::ReadMember(j, "pause_mode", s.pause_mode);
  base::ReadMember(j, "limits", s.limits);
  base::ReadMember(j, "requeue_on_lease_loss", s.requeue_on_lease_loss);
  base::ReadMember(j, "max_lease_retries", s.max_lease_retries);
}

namespace {

// Reads the request body as JSON; false after answering 400 code with the decoder's message
// (or 413 for a body past the route's cap).
bool DecodeBody(http::ResponseWriter& w, http::Request& r, nlohmann::json& out) {
  auto body = http::ReadAll(*r.body);
  if (!body) {
    // The size error is told apart from other read errors first, so that the client learns the
    // body was too big and not that it was malformed.
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
    } else {
      EncodeError(w, 400, "INVALID_BODY", body.error().Message());
    }
    return false;
  }
  try {
    // parse throws on text that is not JSON, an empty body included. Valid JSON of any kind
    // passes, so callers still have to check for an object themselves.
    out = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    EncodeError(w, 400, "INVALID_BODY", e.what());
    return false;
  }
  return true;
}

// Matches the error names of this namespace, not those of tasks, so it relies on RouteError having
// translated the error before. An error with no match here answers 500 with its own message.
void EncodeEnqueueError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrInvalidParams)) return EncodeError(w, 400, "INVALID_PARAMS", err.Message());
  if (base::Is(err, ErrInvalidStep)) {
    return EncodeError(w, 400, "INVALID_EXTERNAL_TASK", err.Message());
  }
  if (base::Is(err, ErrClientNotRegistered)) {
    return EncodeError(w, 422, "CLIENT_NOT_REGISTERED", err.Message());
  }
  EncodeError(w, 500, "ENQUEUE_FAILED", err.Message());
}

// Shared by approve and reject, which differ only in failed_code, the code for an error that is
// neither a missing step nor a step that is not waiting.
void EncodeApprovalResult(http::ResponseWriter& w, const base::Status& st,
                          std::string_view failed_code) {
  if (st) {
    // Headers have to be set before WriteHeader sends the status.
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(204);
    return;
  }
  if (base::Is(st.error(), ErrStepNotFound)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external task not found");
  }
  if (base::Is(st.error(), ErrNotAwaitingApproval)) {
    return EncodeError(w, 409, "NOT_AWAITING_APPROVAL", "task is not awaiting approval");
  }
  EncodeError(w, 500, failed_code, st.error().Message());
}

// A client may act only for itself; an administrator for any source. False after answering 403.
bool ActsFor(http::ResponseWriter& w, const http::Request& r, std::string_view source) {
  const identity::Caller* caller = CallerOf(r);
  if (!caller || caller->identity.role == media::credential::kRoleAdmin) return true;
  // The source has to equal the name in the certificate exactly: a client named ext passes for
  // source ext and gets 403 for Ext or ext2.
  if (caller->identity.role == media::credential::kRoleClient && caller->identity.name == source) {
    return true;
  }
  // The answer is already written when this returns false, so a caller has to return at once and
  // write nothing more.
  EncodeError(w, 403, "FORBIDDEN",
              "this needs the Salverin client certificate for " + std::string(source) +
                  " or an admin one, not the " + caller->identity.role + " one for " +
                  caller->identity.name);
  return false;
}

nlohmann::json Tasks(const std::vector<store::Task>& tasks) {
  // Starting from array() makes an empty list encode as []; a default-constructed json would
  // encode as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tasks) out.push_back(t);
  return out;
}

// Holds no state for a single request: the handlers share only the const deps_ and keep everything
// else in locals. They are member functions that run on this object, so it has to live as long as
// the routes it hands out are in use.
class ExternalModule final : public Module {
 public:
  explicit ExternalModule(ExternalDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = ExternalModule;
    using C = RouteClass;
    std::vector<Route> t;
    AddRows<M>(
        t, this, deps_.tasks != nullptr,
        {{"POST", "/external-tasks", C::kClientSelf, 0, &M::HandleEnqueueExternalTask},
         {"GET", "/external-tasks", C::kClientSelf, 0, &M::HandleListExternalTasks},
         {"GET", "/external-tasks/active", C::kClientSelf, 0, &M::HandleListActiveExternalTasks},
         {"DELETE", "/external-tasks/{source}/{externalID}", C::kClientSelf, 0,
          &M::HandleCancelExternalTask},
         {"POST", "/external-tasks/{source}/{externalID}/approve", C::kClientSelf, 0,
          &M::HandleApproveExternalTask},
         {"POST", "/external-tasks/{source}/{externalID}/reject", C::kClientSelf, 0,
          &M::HandleRejectExternalTask},
         {"DELETE", "/external-tasks/{source}/groups/{group}", C::kClientSelf, 0,
          &M::HandleCancelExternalGroup}});
    return t;
  }

 private:
  void HandleEnqueueExternalTask(http::ResponseWriter& w, http::Request& r);
  void HandleListExternalTasks(http::ResponseWriter& w, http::Request& r);
  void HandleListActiveExternalTasks(http::ResponseWriter& w, http::Request& r);
  void HandleCancelExternalTask(http::ResponseWriter& w, http::Request& r);
  void HandleApproveExternalTask(http::ResponseWriter& w, http::Request& r);
  void HandleRejectExternalTask(http::ResponseWriter& w, http::Request& r);
  void HandleCancelExternalGroup(http::ResponseWriter& w, http::Request& r);

  const ExternalDeps deps_;
};

}  // namespace

namespace {

// The task service's errors under the names the routes answer by.
base::Error RouteError(const base::Error& e) {
  // Each match builds a new error with the same message around this namespace's name for it. For
  // example, tasks::ErrTaskNotFound becomes ErrStepNotFound, which the handlers answer as 404
  // JOB_NOT_FOUND.
  if (base::Is(e, tasks::ErrInvalidParams)) return base::Error(e.Message(), ErrInvalidParams);
  if (base::Is(e, tasks::ErrInvalidStep)) return base::Error(e.Message(), ErrInvalidStep);
  if (base::Is(e, tasks::ErrClientNotRegistered)) {
    return base::Error(e.Message(), ErrClientNotRegistered);
  }
  if (base::Is(e, tasks::ErrTaskNotFound)) return base::Error(e.Message(), ErrStepNotFound);
  if (base::Is(e, tasks::ErrNotAwaitingApproval)) {
    return base::Error(e.Message(), ErrNotAwaitingApproval);
  }
  // Any other error passes through unchanged, matches none of the names the handlers test for, and
  // so ends as a 500.
  return e;
}

// Passes a success through as it is and translates only the error. It serves the calls that return
// a value and those that return just a status; EnqueueExternalBatch can't use it because it also
// converts its elements.
template <typename T>
base::Result<T> Routed(base::Result<T> r) {
  if (!r) return std::unexpected(RouteError(r.error()));
  return r;
}

// A plain copy of the fields but for two: an unset params becomes an empty string, and pause_mode
// is named pause on the queue's side.
queue::Step QueueStep(const ExternalStep& s) {
  queue::Step out;
  out.source = s.source;
  out.external_id = s.external_id;
  out.step_type = s.step_type;
  out.op_version = s.op_version;
  out.slot = s.slot;
  out.required_capability = s.required_capability;
  out.priority = s.priority;
  out.title = s.title;
  out.params = s.params.value_or("");
  out.src_path = s.src_path;
  out.dst_path = s.dst_path;
  out.group = s.group;
  out.after = s.after;
  out.waits_for = s.waits_for;
  out.inputs = s.inputs;
  out.hold = s.hold;
  out.opens_group = s.opens_group;
  out.pins_group = s.pins_group;
  out.pause = s.pause_mode;
  out.limits = s.limits;
  out.requeue_on_lease_loss = s.requeue_on_lease_loss;
  out.max_lease_retries = s.max_lease_retries;
  return out;
}

// Adapts the task service to the ExternalTasks interface the handlers use. Each call that can
// report an error has it translated, so a new method has to go through Routed or RouteError too;
// otherwise its refusals would all answer 500.
class ServiceTasks : public ExternalTasks {
 public:
  explicit ServiceTasks(std::shared_ptr<tasks::TaskService> svc) : svc_(std::move(svc)) {}

  bool IsBuiltinClient(std::string_view source) const override {
    // A failed lookup is answered by the operation that follows, which asks again.
    auto b = svc_->IsBuiltinClient(base::Context::Background(), source);
    return b && *b;
  }
  base::Result<std::vector<ExternalResult>> EnqueueExternalBatch(
      const base::Context& ctx, const std::vector<ExternalStep>& steps) override {
    std::vector<queue::Step> in;
    in.reserve(steps.size());
    // Keeps the order of the request.
    for (const ExternalStep& s : steps) in.push_back(QueueStep(s));
    auto r = svc_->EnqueueExternalBatch(ctx, in);
    if (!r) return std::unexpected(RouteError(r.error()));
    std::vector<ExternalResult> out;
    out.reserve(r->size());
    // The tasks are moved out of r, which is local and not read again.
    for (tasks::ExternalResult& x : *r) out.push_back({std::move(x.task), x.created});
    return out;
  }
  base::Result<std::vector<store::Task>> ListExternal(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& ids) override {
    return Routed(svc_->ListExternal(ctx, source, ids));
  }
  base::Result<store::TaskPage> ListActiveExternal(const base::Context& ctx, int64_t limit,
                                                   std::string_view source) override {
    return Routed(svc_->ListActiveExternal(ctx, limit, source));
  }
  base::Status CancelExternal(const base::Context& ctx, std::string_view source,
                              std::string_view external_id) override {
    return Routed(svc_->CancelExternal(ctx, source, external_id));
  }
  base::Status ApproveExternal(const base::Context& ctx, std::string_view source,
                               std::string_view external_id) override {
    return Routed(svc_->ApproveExternal(ctx, source, external_id));
  }
  base::Status RejectExternal(const base::Context& ctx, std::string_view source,
                              std::string_view external_id, std::string_view reason) override {
    return Routed(svc_->RejectExternal(ctx, source, external_id, reason));
  }
  base::Result<int64_t> CancelExternalGroup(const base::Context& ctx, std::string_view source,
                                            std::string_view group) override {
    return Routed(svc_->CancelExternalGroup(ctx, source, group));
  }

 private:
  std::shared_ptr<tasks::TaskService> svc_;
};

}  // namespace

// ServiceTasks is in the unnamed namespace, so other files get one only through here. The result
// shares ownership of the service and is what ExternalDeps::tasks takes.
std::shared_ptr<ExternalTasks> NewExternalTasks(std::shared_ptr<tasks::TaskService> service) {
  return std::make_shared<ServiceTasks>(std::move(service));
}

// Takes either one step as the whole body or an object with a steps array, and turns both into one
// vector so that the ownership check and the enqueue are the same for both. Only the answer
// differs: the bare task for one step, a list of items for a batch.
void ExternalModule::HandleEnqueueExternalTask(http::ResponseWriter& w, http::Request& r) {
  nlohmann::json body;
  if (!DecodeBody(w, r, body)) return;
  std::vector<ExternalStep> steps;
  // The presence of the key decides, not its value: {"steps": null} counts as a batch and then
  // fails with 400, since null does not convert to a vector.
  bool batch = body.is_object() && body.contains("steps");
  try {
    if (batch) {
      ExternalStep top;
      // Reads the outer object as a step to see whether it also names one: {"source": "ext",
      // "steps": [...]} is ambiguous and answers 400. It also refuses a params there that is not
      // an object.
      from_json(body, top);
      if (!top.source.empty() || !top.external_id.empty()) {
        return EncodeError(w, 400, "INVALID_EXTERNAL_TASK", "send one step or steps, not both");
      }
      // One element that can't be read throws for the whole array, so nothing of the batch is
      // enqueued.
      steps = body.at("steps").get<std::vector<ExternalStep>>();
    } else {
      steps.push_back(body.get<ExternalStep>());
    }
  } catch (const nlohmann::json::exception& e) {
    return EncodeError(w, 400, "INVALID_BODY", e.what());
  }
  // Runs over all steps before the first is enqueued, so one step for a foreign source refuses the
  // whole batch and leaves nothing half done.
  for (const ExternalStep& step : steps) {
    if (!ActsFor(w, r, step.source)) return;
  }
  auto results = deps_.tasks->EnqueueExternalBatch(r.Ctx(), steps);
  if (!results) return EncodeEnqueueError(w, results.error());
  if (!batch) {
    // front() below needs an element, so any count but one is answered as an error first.
    if (results->size() != 1) {
      return EncodeError(w, 500, "ENQUEUE_FAILED", "the queue answered no step");
    }
    const ExternalStep& s = steps.front();
    // The single answer is the task as it reads back from storage, looked up by the source and
    // external id just sent, not the copy in the enqueue result. That result supplies only the
    // created flag, which shows in the status: 201 or 200.
    auto stored = deps_.tasks->ListExternal(r.Ctx(), s.source, {s.external_id});
    if (!stored) return EncodeError(w, 500, "ENQUEUE_FAILED", stored.error().Message());
    if (stored->empty()) {
      return EncodeError(w, 500, "ENQUEUE_FAILED", "the stored step could not be read back");
    }
    return Encode(w, results->front().created ? 201 : 200, nlohmann::json(stored->front()));
  }
  bool any_created = false;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& res : *results) {
    // One new step is enough for 201: created flags of false, true, false answer 201, while all
    // false, or no results at all, answer 200. The flag in each item tells the client which ones
    // were new.
    any_created = any_created || res.created;
    items.push_back({{"task", res.task}, {"created", res.created}});
  }
  Encode(w, any_created ? 201 : 200, nlohmann::json{{"items", std::move(items)}});
}

void ExternalModule::HandleListExternalTasks(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  std::string source = q.Get("source");
  if (!ActsFor(w, r, source)) return;
  std::vector<std::string> ids;
  // ids may be repeated and each value may hold several, split by commas: ids=a, b&ids=c gives a,
  // b and c. For "a, b" the first round takes "a" and drops two characters, the second finds no
  // comma, takes " b" whole, trims it and stops.
  for (const std::string& v : q.All("ids")) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      auto id = base::text::TrimSpace(rest.substr(0, comma));
      // Blank pieces are dropped, so "a,,b" gives a and b. Duplicates are kept. The id is copied
      // because it is only a view into v.
      if (!id.empty()) ids.emplace_back(id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Asking for no ids gives an empty list, not every task of the source. A built-in client's tasks
  // are not shown here either, and the answer does not say why.
  if (ids.empty() || deps_.tasks->IsBuiltinClient(source)) {
    return Encode(w, 200, nlohmann::json{{"items", nlohmann::json::array()}});
  }
  auto tasks = deps_.tasks->ListExternal(r.Ctx(), source, ids);
  if (!tasks) return EncodeError(w, 500, "LIST_FAILED", tasks.error().Message());
  Encode(w, 200, nlohmann::json{{"items", Tasks(*tasks)}});
}

void ExternalModule::HandleListActiveExternalTasks(http::ResponseWriter& w, http::Request& r) {
  // Missing, not a whole number, 0 or less, or above 200: 50.
  int64_t limit = 50;
  std::string raw = r.url.Query().Get("limit");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // p has to reach the end, since from_chars stops quietly at the first character it can't use:
  // "20x" parses as 20 but falls back to 50. A value above the cap is not cut down to it: "201"
  // gives 50 too.
  if (!raw.empty() && ec == std::errc() && p == raw.data() + raw.size() && v > 0 && v <= 200) {
    limit = v;
  }
  // A client sees its own steps only, in a page and a count of its own.
  std::string source;
  const identity::Caller* caller = CallerOf(r);
  // The name comes from the caller's identity and not from the query, so a client can't ask for
  // another's steps. For an administrator source stays empty.
  if (caller && caller->identity.role != media::credential::kRoleAdmin) {
    source = caller->identity.name;
  }
  auto page = deps_.tasks->ListActiveExternal(r.Ctx(), limit, source);
  if (!page) return EncodeError(w, 500, "LIST_FAILED", page.error().Message());
  Encode(w, 200, nlohmann::json{{"items", Tasks(page->tasks)}, {"total", page->total}});
}

void ExternalModule::HandleCancelExternalTask(http::ResponseWriter& w, http::Request& r) {
  std::string source = r.PathValue("source");
  // A built-in client's tasks can't be reached through these routes. The answer is the same as for
  // an unknown task; approve and reject do likewise, and the group route answers with its own
  // message.
  if (deps_.tasks->IsBuiltinClient(source)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external task not found");
  }
  auto st = deps_.tasks->CancelExternal(r.Ctx(), source, r.PathValue("externalID"));
  // A missing task is the only error with its own answer here; it is recognised by the name
  // RouteError gave it.
  if (!st && base::Is(st.error(), ErrStepNotFound)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external task not found");
  }
  if (!st) return EncodeError(w, 500, "CANCEL_FAILED", st.error().Message());
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

void ExternalModule::HandleApproveExternalTask(http::ResponseWriter& w, http::Request& r) {
  std::string source = r.PathValue("source");
  if (deps_.tasks->IsBuiltinClient(source)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external task not found");
  }
  // The 204, 404, 409 and 500 answers are all chosen in EncodeApprovalResult.
  EncodeApprovalResult(w, deps_.tasks->ApproveExternal(r.Ctx(), source, r.PathValue("externalID")),
                       "APPROVE_FAILED");
}

void ExternalModule::HandleRejectExternalTask(http::ResponseWriter& w, http::Request& r) {
  std::string source = r.PathValue("source");
  if (deps_.tasks->IsBuiltinClient(source)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external task not found");
  }
  std::string reason;
  // The body is optional. Only a length of exactly 0 skips it, so any other value means the body
  // is read and has to be valid JSON.
  if (r.content_length != 0) {
    nlohmann::json body;
    if (!DecodeBody(w, r, body)) return;
    try {
      // A body of just null counts as no reason given.
      if (!body.is_null()) base::ReadMember(body, "reason", reason);
    } catch (const nlohmann::json::exception& e) {
      return EncodeError(w, 400, "INVALID_BODY", e.what());
    }
  }
  // Covers a missing body, a null one and an empty reason alike: for source ext the reason becomes
  // "rejected by ext".
  if (reason.empty()) reason = "rejected by " + source;
  EncodeApprovalResult(
      w, deps_.tasks->RejectExternal(r.Ctx(), source, r.PathValue("externalID"), reason),
      "REJECT_FAILED");
}

void ExternalModule::HandleCancelExternalGroup(http::ResponseWriter& w, http::Request& r) {
  std::string source = r.PathValue("source");
  if (deps_.tasks->IsBuiltinClient(source)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", "external group not found");
  }
  auto n = deps_.tasks->CancelExternalGroup(r.Ctx(), source, r.PathValue("group"));
  // Success carries the count the service returned, so this answers 200 with a body where
  // cancelling a single task answers 204.
  if (!n) return EncodeError(w, 500, "CANCEL_FAILED", n.error().Message());
  Encode(w, 200, nlohmann::json{{"cancelled", *n}});
}

// ExternalModule is local to this file, so this is how the server gets one. deps is moved in, and
// the module then holds its share of the task service.
std::unique_ptr<Module> ExternalRoutes(ExternalDeps deps) {
  return std::make_unique<ExternalModule>(std::move(deps));
}

}  // namespace salverin::api::handler

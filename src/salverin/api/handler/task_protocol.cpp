// The worker task protocol: a worker claims steps, keeps their leases, reports progress and log
// lines, and completes or releases them. The worker is the caller its certificate names.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/task_module.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// A claim that takes longer than this is logged as a warning even when it succeeds.
constexpr auto kSlowClaim = std::chrono::seconds(2);
// The most completions one call carries.
constexpr size_t kMaxCompletions = 64;

// The calling worker: the one its certificate names (the server lets no other caller reach
// these routes).
std::string WorkerOf(const http::Request& r) {
  // An empty name stands for no caller. The handlers pass the result to RequireWorker, which turns
  // it into a 401.
  const identity::Caller* c = CallerOf(r);
  return c ? c->identity.name : std::string();
}

// The body's text; false after answering when it cannot be read.
bool BodyText(http::ResponseWriter& w, http::Request& r, std::string& out) {
  out.clear();
  // A request without a body counts as read, with empty text. A release accepts that, while the
  // handlers that need JSON refuse it because FirstValue finds no value in it.
  if (!r.body) return true;
  auto body = http::ReadAll(*r.body);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
    } else {
      EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    }
    return false;
  }
  out = std::move(*body);
  return true;
}

// The first JSON value of a text; none when it does not read.
std::optional<nlohmann::json> FirstValue(const std::string& text) {
  // Extraction from a stream stops after one value, so text that follows is ignored: {"a":1} x
  // reads as {"a":1}, where parsing the whole string would fail. Empty text throws and gives none.
  std::istringstream in(text);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return j;
}

// The owned routes' answer to a failure of the service.
void OwnedFailure(http::ResponseWriter& w, const base::Error& err, std::string_view code) {
  // Losing the step gets its own status, so a worker can tell it from a failure of the service.
  // Everything else is a 500 with the calling route's code.
  if (base::Is(err, store::ErrJobNotOwned)) {
    return EncodeError(w, 409, "JOB_OWNERSHIP_LOST", err.Message());
  }
  EncodeError(w, 500, code, err.Message());
}

bool RequireWorker(http::ResponseWriter& w, const std::string& worker) {
  if (!worker.empty()) return true;
  EncodeError(w, 401, "UNAUTHENTICATED", "this needs a Salverin worker certificate");
  return false;
}

// The log lines of a JSON array; false after answering when one does not read or names an
// unknown level.
bool ReadLogLines(http::ResponseWriter& w, const nlohmann::json& body,
                  std::vector<store::LogLine>& lines) {
  // Runs in two passes: all lines are read first, then their levels are checked. A malformed line
  // anywhere answers 400 even if an earlier one has an unknown level, which would be 422. On
  // false, lines may already hold some entries, so callers must not use it.
  try {
    for (const auto& e : body) {
      if (!e.is_object()) {
        EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
        return false;
      }
      store::LogLine l;
      base::ReadMember(e, "level", l.level);
      base::ReadMember(e, "source", l.source);
      base::ReadMember(e, "message", l.message);
      lines.push_back(std::move(l));
    }
  } catch (const nlohmann::json::exception&) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return false;
  }
  for (const auto& l : lines) {
    if (l.level != "info" && l.level != "warn" && l.level != "error") {
      EncodeError(w, 422, "VALIDATION_ERROR", "level must be one of: info, warn, error");
      return false;
    }
  }
  return true;
}

// Whether every line names a source the step's log takes; false after answering when not.
bool LogSourcesValid(http::ResponseWriter& w, const store::Task& t,
                     const std::vector<store::LogLine>& lines) {
  for (const auto& l : lines) {
    const std::string& s = l.source;
    if (s == "worker" || s == "ffmpeg" || s == "api") continue;
    // Besides the three fixed sources, a step takes lines under its own source, unless that is
    // empty or "rules". If a step's source were "import", it would take import as well, and the
    // message below would list it.
    if (t.source != "rules" && !t.source.empty() && s == t.source) continue;
    std::string msg = "source must be one of: worker, ffmpeg, api";
    if (t.source != "rules" && !t.source.empty()) msg += ", " + t.source;
    EncodeError(w, 422, "VALIDATION_ERROR", msg);
    return false;
  }
  return true;
}

}  // namespace

bool ClaimLog::Due(const std::string& worker_id, base::Time now) {
  // The lookup and the update happen under one lock, so of two simultaneous claims by the same
  // worker only one is told to log.
  std::lock_guard lock(mu_);
  auto it = last_.find(worker_id);
  // A refusal leaves the stored time as it was. After a log at second 0, a claim at 59 is not due
  // and one at 60 is, so a worker that claims constantly is still logged once a minute.
  if (it != last_.end() && now - it->second < kIdleClaimLogEvery) return false;
  last_[worker_id] = now;
  return true;
}

// Hands out steps to the calling worker. The body is read and checked before the identity. The
// worker's name always comes from the certificate, and the worker_id in the body serves only as a
// cross-check. A restart is settled before the claim, and the claim is logged before its failure
// is answered.
void TaskModule::HandleClaimTasks(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  if (!BodyText(w, r, text)) return;
  auto body = FirstValue(text);
  if (!body || !body->is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid claim body");
  }
  int64_t capacity = 1;
  std::string named, hostname;
  std::optional<store::FreeSlots> free;
  bool started = false;
  try {
    base::ReadMember(*body, "capacity", capacity);
    base::ReadMember(*body, "started", started);
    base::ReadMember(*body, "worker_id", named);
    base::ReadMember(*body, "hostname", hostname);
    // An absent or null free leaves the optional empty, which is passed on as such and differs
    // from an object reporting no room. Any other type is refused.
    if (auto it = body->find("free"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) return EncodeError(w, 400, "INVALID_REQUEST", "invalid claim body");
      free = it->get<store::FreeSlots>();
    }
  } catch (const nlohmann::json::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid claim body");
  }
  // A capacity of 0 or -3 becomes 1 and is not refused.
  if (capacity < 1) capacity = 1;
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  // CallerOf cannot be null in this branch, because a non-empty worker name was read from that
  // same caller.
  if (!named.empty() && named != worker) {
    return EncodeError(w, 403, "FORBIDDEN",
                       "this needs the Salverin worker certificate for " + named + ", not the " +
                           CallerOf(r)->identity.role + " one for " + worker);
  }

  // The first claim of a worker's run: whatever it held before did not survive its restart.
  if (started) {
    // This has to come before Claim, or the steps handed out now would be taken back with the old
    // ones. If it fails, nothing is claimed.
    if (auto st = deps_.task_protocol->TakeBack(r.Ctx(), worker); !st) {
      return EncodeError(w, 500, "CLAIM_JOBS_FAILED", st.error().Message());
    }
  }
  // A steady clock, so a change of the system time cannot distort the measured duration.
  const auto start = std::chrono::steady_clock::now();
  auto claimed = deps_.task_protocol->Claim(r.Ctx(), capacity, worker, hostname, free);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // Zero on failure, so the log entry below can be written without touching the missing result.
  const int64_t n = claimed ? static_cast<int64_t>(claimed->items.size()) : 0;
  const std::string free_text = free ? nlohmann::json(*free).dump() : "null";
  // A failed claim and a slow one share this warning. The limit itself is not slow: 2000 ms passes
  // and 2001 ms is logged.
  if (!claimed || std::chrono::milliseconds(ms) > kSlowClaim) {
    base::log::Warn("claim", {{"worker_id", worker},
                              {"capacity", capacity},
                              {"free", free_text},
                              {"claimed", n},
                              {"duration_ms", int64_t{ms}},
                              {"error", claimed ? "" : claimed.error().Message()}});
  } else if (n == 0 && free && store::FreeRoom(*free) > 0 && claim_log_.Due(worker, base::Now())) {
    // Due is the last condition because it records the time when it returns true. Tested earlier,
    // it would use up the worker's minute on a claim that is not idle, such as one that received
    // steps or reported no free room.
    base::log::Info("idle claim",
                    {{"worker_id", worker}, {"free", free_text}, {"duration_ms", int64_t{ms}}});
  }
  if (!claimed) return EncodeError(w, 500, "CLAIM_JOBS_FAILED", claimed.error().Message());

  nlohmann::ordered_json out;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& t : claimed->items) {
    nlohmann::json item = t;
    // A probe is held apart from the step, by step id, and joins the item only if there is one.
    if (auto p = claimed->probes.find(t.id); p != claimed->probes.end()) item["probe"] = p->second;
    items.push_back(std::move(item));
  }
  out["items"] = std::move(items);
  out["total"] = n;
  // Told only when so: a worker that does not know it claims again as before.
  if (claimed->drained) out["drained"] = true;
  out["roots"] = claimed->roots ? nlohmann::ordered_json(*claimed->roots) : nullptr;
  auto roots = deps_.task_protocol->OutputRoots(r.Ctx(), worker);
  // By now the steps are claimed, so a failure here is only logged and the answer still goes out.
  // Refusing the call would leave the worker unaware of steps it already holds. An empty set is
  // sent as null too, so only the log tells the two apart.
  if (!roots) {
    base::log::Warn("claim output roots",
                    {{"worker_id", worker}, {"error", roots.error().Message()}});
    out["output_roots"] = nullptr;
  } else {
    out["output_roots"] =
        roots->empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*roots);
  }
  Encode(w, 200, out);
}

void TaskModule::HandleTaskHeartbeat(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  // The worker's name goes along with the step id, and a step it does not hold comes back as
  // ErrJobNotOwned, answered with 409.
  if (auto st = deps_.task_protocol->Heartbeat(r.Ctx(), r.PathValue("id"), worker); !st) {
    return OwnedFailure(w, st.error(), "HEARTBEAT_FAILED");
  }
  w.WriteHeader(204);
}

void TaskModule::HandleTaskProgress(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  std::string text;
  if (!BodyText(w, r, text)) return;
  auto body = FirstValue(text);
  if (!body) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  // The parsed value is written out again, so only the first JSON value of the body is passed on,
  // without any text after it. Its type is not checked: progress need not be an object.
  if (auto st =
          deps_.task_protocol->UpdateProgress(r.Ctx(), r.PathValue("id"), worker, body->dump());
      !st) {
    return OwnedFailure(w, st.error(), "PROGRESS_FAILED");
  }
  w.WriteHeader(204);
}

void TaskModule::HandlePostTaskLogs(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  std::string text;
  if (!BodyText(w, r, text)) return;
  auto body = FirstValue(text);
  if (!body || !body->is_array()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  std::vector<store::LogLine> lines;
  if (!ReadLogLines(w, *body, lines)) return;
  const std::string id = r.PathValue("id");
  auto task = deps_.task_protocol->Get(r.Ctx(), id);
  // The result has two layers: an outer failure means the lookup went wrong, and an empty inner
  // value means there is no such step.
  if (!task) return EncodeError(w, 500, "GET_JOB_FAILED", task.error().Message());
  if (!*task) return EncodeError(w, 404, "JOB_NOT_FOUND", "job not found");
  // Only the worker holding the step writes its log.
  const store::Task& t = **task;
  if (t.worker_id != worker || (t.state != "assigned" && t.state != "running")) {
    return EncodeError(w, 403, "FORBIDDEN", "job is not held by this worker");
  }
  if (!LogSourcesValid(w, t, lines)) return;
  // Lines are stored before they are published, so a failed append publishes nothing and the call
  // can be answered with an error.
  if (auto st = deps_.task_protocol->AppendLogs(r.Ctx(), id, lines); !st) {
    return EncodeError(w, 500, "APPEND_LOGS_FAILED", st.error().Message());
  }
  deps_.task_protocol->PublishLog(id, lines);
  w.WriteHeader(204);
}

// Shared by the single completion and the batch, so both accept the same body. When it returns
// false the answer has been written and o may be half filled: the caller has to return at once
// without writing or completing anything.
bool TaskModule::ReadCompletion(http::ResponseWriter& w, http::Request& r,
                                const nlohmann::json& body, const std::string& id,
                                queue::Outcome& o) {
  try {
    base::ReadMember(body, "success", o.succeeded);
    base::ReadMember(body, "error", o.error);
    base::ReadMember(body, "hw_fallback", o.hw_fallback);
    if (auto it = body.find("result"); it != body.end() && !it->is_null()) {
      if (!it->is_object()) {
        EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
        return false;
      }
      // The result is kept as JSON text. When it is absent or null, the member of o is left as it
      // was.
      o.result = it->dump();
    }
  } catch (const nlohmann::json::exception&) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return false;
  }
  // The step's last log lines may come with its completion, stored in the same transaction.
  if (auto it = body.find("logs"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) {
      EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
      return false;
    }
    if (!ReadLogLines(w, *it, o.logs)) return false;
  }
  // The step is looked up only when there are lines to check, because the sources allowed depend
  // on it. A step that is not found passes here, and the completion that follows decides what to
  // answer.
  if (!o.logs.empty()) {
    auto task = deps_.task_protocol->Get(r.Ctx(), id);
    if (!task) {
      EncodeError(w, 500, "GET_JOB_FAILED", task.error().Message());
      return false;
    }
    if (*task && !LogSourcesValid(w, **task, o.logs)) return false;
  }
  return true;
}

void TaskModule::HandleTaskComplete(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  std::string text;
  if (!BodyText(w, r, text)) return;
  auto body = FirstValue(text);
  if (!body || !body->is_object()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  queue::Outcome o;
  const std::string id = r.PathValue("id");
  if (!ReadCompletion(w, r, *body, id, o)) return;
  // Whether the worker still holds the step is left to Complete, which receives the lines and the
  // result together in o.
  if (auto st = deps_.task_protocol->Complete(r.Ctx(), worker, id, o); !st) {
    return OwnedFailure(w, st.error(), "COMPLETE_FAILED");
  }
  w.WriteHeader(204);
}

void TaskModule::HandleTasksComplete(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  std::string text;
  if (!BodyText(w, r, text)) return;
  auto body = FirstValue(text);
  // The order of the tests matters: contains comes before the [] access, which on a mutable object
  // would insert a null for a missing key.
  if (!body || !body->is_object() || !body->contains("items") || !(*body)["items"].is_array()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  const nlohmann::json& items = (*body)["items"];
  // 64 completions pass and 65 are refused, before any of them is read.
  if (items.size() > kMaxCompletions) {
    return EncodeError(w, 400, "INVALID_REQUEST",
                       fmt::format("at most {} completions in one call", kMaxCompletions));
  }
  // Every completion reads as the single call's body does, or the whole call is refused and
  // nothing is completed.
  std::vector<std::pair<std::string, queue::Outcome>> completions;
  // The loop only reads and collects. Any return inside it happens before CompleteMany is called,
  // so one bad entry, say the third of five, stops the other four as well.
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    std::string id;
    try {
      base::ReadMember(item, "id", id);
    } catch (const nlohmann::json::exception&) {
      return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    }
    if (id.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "every completion needs an id");
    queue::Outcome o;
    if (!ReadCompletion(w, r, item, id, o)) return;
    completions.emplace_back(std::move(id), std::move(o));
  }
  // Results are matched to completions by position, which is why the ids are taken from
  // completions and not from the results.
  auto done = deps_.task_protocol->CompleteMany(r.Ctx(), worker, completions);
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < completions.size(); ++i) {
    nlohmann::json one = {{"id", completions[i].first}};
    // Covers a result list shorter than the request: with 3 completions and 2 results the third is
    // reported as 500 "not completed" instead of reading past the end. The conditional yields a
    // temporary, which the const reference keeps alive to the end of this pass.
    const base::Status& st = i < done.size() ? done[i] : base::Status(base::Error("not completed"));
    if (st) {
      one["status"] = 204;
    } else if (base::Is(st.error(), store::ErrJobNotOwned)) {
      one["status"] = 409;
      one["code"] = "JOB_OWNERSHIP_LOST";
      one["error"] = st.error().Message();
    } else {
      one["status"] = 500;
      one["code"] = "COMPLETE_FAILED";
      one["error"] = st.error().Message();
    }
    out.push_back(std::move(one));
  }
  // The call answers 200 even if entries failed, so the worker has to read the status of each
  // item. These match the single route: 204, 409 or 500.
  Encode(w, 200, nlohmann::json{{"items", std::move(out)}});
}

void TaskModule::HandleTaskRelease(http::ResponseWriter& w, http::Request& r) {
  const std::string worker = WorkerOf(r);
  if (!RequireWorker(w, worker)) return;
  bool software_only = false;
  // The body is optional. A length of 0 skips the read, and a body that turns out empty is
  // accepted as well, so in both cases software_only stays false. Text that is present must be an
  // object, or the release is refused and the step stays held.
  if (r.content_length != 0) {
    std::string text;
    if (!BodyText(w, r, text)) return;
    if (!text.empty()) {
      auto body = FirstValue(text);
      bool ok = body && body->is_object();
      if (ok) {
        try {
          base::ReadMember(*body, "software_only", software_only);
        } catch (const nlohmann::json::exception&) {
          ok = false;
        }
      }
      if (!ok) return EncodeError(w, 400, "INVALID_REQUEST", "invalid release body");
    }
  }
  if (auto st = deps_.task_protocol->Release(r.Ctx(), r.PathValue("id"), worker, software_only);
      !st) {
    return OwnedFailure(w, st.error(), "RELEASE_FAILED");
  }
  w.WriteHeader(204);
}

std::vector<Route> TaskModule::Routes() {
  using M = TaskModule;
  using C = RouteClass;
  std::vector<Route> t;
  // The two groups depend on different services and are added independently, so a module may serve
  // the worker protocol without the administration or the other way round. The handlers above use
  // deps_.task_protocol without a null check and rely on this condition.
  AddRows<M>(t, this, deps_.task_protocol != nullptr,
             {{"POST", "/tasks/claim", C::kWorkerSelf, 0, &M::HandleClaimTasks},
              {"POST", "/tasks/{id}/heartbeat", C::kWorkerSelf, 0, &M::HandleTaskHeartbeat},
              {"POST", "/tasks/{id}/progress", C::kWorkerSelf, 0, &M::HandleTaskProgress},
              {"POST", "/tasks/{id}/logs", C::kWorkerSelf, 0, &M::HandlePostTaskLogs},
              {"POST", "/tasks/{id}/complete", C::kWorkerSelf, 0, &M::HandleTaskComplete},
              {"POST", "/tasks/complete", C::kWorkerSelf, 0, &M::HandleTasksComplete},
              {"POST", "/tasks/{id}/release", C::kWorkerSelf, 0, &M::HandleTaskRelease}});
  AddRows<M>(t, this, deps_.task_admin != nullptr,
             {{"GET", "/tasks", C::kAdmin, 0, &M::HandleListTasks},
              {"GET", "/tasks/stats", C::kAdmin, 0, &M::HandleTaskStats},
              {"GET", "/tasks/counts", C::kAdmin, 0, &M::HandleTaskCounts},
              {"POST", "/tasks/cancel-all", C::kAdmin, 0, &M::HandleCancelAllTasks},
              {"POST", "/tasks/retry-all", C::kAdmin, 0, &M::HandleRetryAllTasks},
              {"GET", "/tasks/{id}", C::kAdmin, 0, &M::HandleGetTask},
              {"DELETE", "/tasks/{id}", C::kAdmin, 0, &M::HandleDeleteTask},
              {"GET", "/tasks/{id}/logs", C::kAdmin, 0, &M::HandleGetTaskLogs},
              {"POST", "/tasks/{id}/approve", C::kAdmin, 0, &M::HandleApproveTask},
              {"POST", "/tasks/{id}/reject", C::kAdmin, 0, &M::HandleRejectTask},
              {"POST", "/tasks/{id}/cancel", C::kAdmin, 0, &M::HandleTaskCancel},
              {"GET", "/tasks/{id}/events", C::kAdmin, 0, &M::HandleTaskEvents}});
  return t;
}

std::unique_ptr<Module> TaskRoutes(TaskDeps deps) {
  // All claims served by this module share its one ClaimLog, which makes the limit of one idle
  // line a minute hold across requests.
  return std::make_unique<TaskModule>(std::move(deps));
}

}  // namespace salverin::api::handler

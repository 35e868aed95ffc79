// Task administration: list, read, approve, reject, cancel, retry and delete the coordinator's
// steps, read their logs and statistics, and follow one step live.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/task_module.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

constexpr char kJobNotFound[] = "job not found";

bool TerminalTaskState(std::string_view state) {
  return state == store::kStateSucceeded || state == store::kStateFailed ||
         state == store::kStateCancelled;
}

// A whole number of the query, none when absent or unreadable.
std::optional<int64_t> TaskQueryNumber(const std::string& v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

void NoTaskContent(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

// The answer to a refusal of approve, reject, cancel or delete.
void TaskActionError(http::ResponseWriter& w, const base::Error& err, std::string_view code) {
  if (base::Is(err, tasks::ErrTaskNotFound)) {
    return EncodeError(w, 404, "JOB_NOT_FOUND", kJobNotFound);
  }
  if (base::Is(err, tasks::ErrNotAwaitingApproval)) {
    return EncodeError(w, 400, "INVALID_REQUEST",
                       tasks::ErrNotAwaitingApproval.ToError().Message());
  }
  if (base::Is(err, tasks::ErrTaskNotTerminal)) {
    return EncodeError(w, 409, "JOB_NOT_TERMINAL", err.Message());
  }
  EncodeError(w, 500, code, err.Message());
}

nlohmann::ordered_json TaskRecord(const store::Task& t) {
  nlohmann::json j = t;
  return nlohmann::ordered_json::parse(j.dump());
}

}  // namespace

// The task list pages by offset, or, when the query has "after" (empty for the first page), by
// the cursor each page gives as "next" for the one after it, which costs the same at any depth.
void TaskModule::HandleListTasks(http::ResponseWriter& w, http::Request& r) {
  Page page = ParsePagination(r);
  const auto query = r.url.Query();
  const std::string state = query.Get("state");
  const bool by_cursor = query.Has("after");
  if (by_cursor) page.offset = 0;
  auto list = by_cursor
                  ? deps_.task_admin->ListAfter(r.Ctx(), state, page.limit, query.Get("after"))
                  : deps_.task_admin->List(r.Ctx(), state, page.limit, page.offset);
  if (!list && base::Is(list.error(), store::ErrBadTaskCursor)) {
    return EncodeError(w, 400, "INVALID_REQUEST", "after is not a cursor of this list");
  }
  if (!list) return EncodeError(w, 500, "LIST_JOBS_FAILED", list.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::Task& t : list->tasks) items.push_back(TaskRecord(t));
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["total"] = list->total;
  out["offset"] = page.offset;
  out["limit"] = page.limit;
  if (by_cursor && !list->next.empty()) out["next"] = list->next;
  Encode(w, 200, out);
}

void TaskModule::HandleTaskStats(http::ResponseWriter& w, http::Request& r) {
  auto m = deps_.task_admin->Metrics(r.Ctx());
  if (!m) return EncodeError(w, 500, "JOB_METRICS_FAILED", m.error().Message());
  nlohmann::json out = *m;
  Encode(w, 200, out);
}

// Every step type with its steps counted per state: {"items": [{"step_type", "states": {state:
// count}}]}, ordered by step type.
void TaskModule::HandleTaskCounts(http::ResponseWriter& w, http::Request& r) {
  auto counts = deps_.task_admin->CountByStepType(r.Ctx());
  if (!counts) return EncodeError(w, 500, "JOB_COUNTS_FAILED", counts.error().Message());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const store::StepTypeCounts& c : *counts) {
    items.push_back({{"step_type", c.step_type}, {"states", c.states}});
  }
  Encode(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
}

void TaskModule::HandleGetTask(http::ResponseWriter& w, http::Request& r) {
  auto t = deps_.task_admin->Get(r.Ctx(), r.PathValue("id"));
  if (!t) return EncodeError(w, 500, "GET_JOB_FAILED", t.error().Message());
  if (!*t) return EncodeError(w, 404, "JOB_NOT_FOUND", kJobNotFound);
  Encode(w, 200, TaskRecord(**t));
}

void TaskModule::HandleDeleteTask(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.task_admin->Delete(r.Ctx(), r.PathValue("id"));
  if (!st) return TaskActionError(w, st.error(), "DELETE_JOB_FAILED");
  NoTaskContent(w);
}

void TaskModule::HandleGetTaskLogs(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto t = deps_.task_admin->Get(r.Ctx(), id);
  if (!t) return EncodeError(w, 500, "GET_JOB_FAILED", t.error().Message());
  if (!*t) return EncodeError(w, 404, "JOB_NOT_FOUND", kJobNotFound);
  auto q = r.url.Query();
  int64_t after = TaskQueryNumber(q.Get("after")).value_or(0);
  if (after < 0) after = 0;
  int64_t limit = TaskQueryNumber(q.Get("limit")).value_or(0);
  if (limit <= 0 || limit > store::kMaxLogPage) limit = store::kMaxLogPage;
  auto lines = deps_.task_admin->ListLogs(r.Ctx(), id, after, limit);
  if (!lines) return EncodeError(w, 500, "LIST_LOGS_FAILED", lines.error().Message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const store::LogLine& l : *lines) out.push_back(events::LogLineJSON(l));
  Encode(w, 200, out);
}

void TaskModule::HandleApproveTask(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.task_admin->Approve(r.Ctx(), r.PathValue("id"));
  if (!st) return TaskActionError(w, st.error(), "APPROVE_FAILED");
  NoTaskContent(w);
}

void TaskModule::HandleRejectTask(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.task_admin->Reject(r.Ctx(), r.PathValue("id"));
  if (!st) return TaskActionError(w, st.error(), "REJECT_FAILED");
  NoTaskContent(w);
}

void TaskModule::HandleTaskCancel(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.task_admin->Cancel(r.Ctx(), r.PathValue("id"));
  if (!st) return TaskActionError(w, st.error(), "CANCEL_FAILED");
  NoTaskContent(w);
}

void TaskModule::HandleCancelAllTasks(http::ResponseWriter& w, http::Request& r) {
  auto n = deps_.task_admin->CancelAll(r.Ctx());
  if (!n) return EncodeError(w, 500, "CANCEL_ALL_FAILED", n.error().Message());
  Encode(w, 200, nlohmann::ordered_json{{"cancelled", *n}});
}

void TaskModule::HandleRetryAllTasks(http::ResponseWriter& w, http::Request& r) {
  auto n = deps_.task_admin->RetryAll(r.Ctx());
  if (!n) return EncodeError(w, 500, "RETRY_ALL_FAILED", n.error().Message());
  Encode(w, 200, nlohmann::ordered_json{{"retried", *n}});
}

void TaskModule::HandleTaskEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  tasks::TaskService& svc = *deps_.task_admin;
  // Subscribed before the state is read: a task that finishes in between still delivers its
  // final event, either as the state read or from the queue.
  auto sub = svc.SubscribeTask(id);
  struct Drop {
    tasks::TaskService& s;
    const std::string& id;
    const events::TaskBroker::Subscription& sub;
    ~Drop() { s.UnsubscribeTask(id, sub); }
  } drop{svc, id, sub};
  auto t = svc.Get(r.Ctx(), id);
  if (!t) return EncodeError(w, 500, "GET_JOB_FAILED", t.error().Message());
  if (!*t) return EncodeError(w, 404, "JOB_NOT_FOUND", kJobNotFound);
  BeginEventStream(w);
  events::TaskEvent first{.task_id = id, .state = (*t)->state};
  if ((*t)->state == store::kStateFailed) {
    first.type = events::kJobFailed;
    first.error = (*t)->error_msg;
  } else if ((*t)->state == store::kStateCancelled) {
    first.type = events::kJobCancelled;
  } else if ((*t)->state == store::kStateSucceeded) {
    first.type = events::kJobComplete;
  } else {
    first.type = events::kJobProgress;
  }
  auto frame = [&](const events::TaskEvent& e) {
    nlohmann::ordered_json j = e;
    return WriteSSEFrame(w, "", nlohmann::json::parse(j.dump())).has_value();
  };
  if (!frame(first) || TerminalTaskState((*t)->state)) return;
  while (auto e = sub->Recv(r.Ctx())) {
    if (!frame(*e)) return;
    if (e->type == events::kJobComplete || e->type == events::kJobFailed ||
        e->type == events::kJobCancelled) {
      return;
    }
  }
}

}  // namespace salverin::api::handler

// The transcode-rule routes: create, edit (queued runs follow the edited rule), delete, and run
// a rule over the files of a scan.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/log.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

struct WorkflowBody {
  std::string name;
  rules::TranscodeRule rule;
  bool enabled = false;
  int64_t priority = 0;
};

// The JSON object of the request, or none after answering 400.
std::optional<nlohmann::json> RuleRequestJSON(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  if (r.body) {
    auto read = http::ReadAll(*r.body);
    if (!read) {
      EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
      return std::nullopt;
    }
    text = std::move(*read);
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return std::nullopt;
  }
  return j;
}

// The create and update body, or none after answering 400.
std::optional<WorkflowBody> ReadWorkflowBody(http::ResponseWriter& w, http::Request& r) {
  auto j = RuleRequestJSON(w, r);
  if (!j) return std::nullopt;
  WorkflowBody b;
  const auto name = j->find("name");
  const auto enabled = j->find("enabled");
  const auto priority = j->find("priority");
  if ((name != j->end() && !name->is_string()) || (enabled != j->end() && !enabled->is_boolean()) ||
      (priority != j->end() && !priority->is_number_integer())) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return std::nullopt;
  }
  if (name != j->end()) b.name = name->get<std::string>();
  if (enabled != j->end()) b.enabled = enabled->get<bool>();
  if (priority != j->end()) b.priority = priority->get<int64_t>();
  if (b.name.empty()) {
    EncodeError(w, 400, "INVALID_REQUEST", "name is required");
    return std::nullopt;
  }
  const auto rule = j->find("rule");
  if (rule == j->end() || rule->is_null()) {
    EncodeError(w, 400, "INVALID_REQUEST", "rule is required");
    return std::nullopt;
  }
  auto decoded = rules::DecodeRule(*rule);
  if (!decoded) {
    EncodeError(w, 400, "WORKFLOW_RULE_INVALID", decoded.error().Message());
    return std::nullopt;
  }
  b.rule = std::move(*decoded);
  return b;
}

// A rule refusal is 400 WORKFLOW_RULE_INVALID with its message; any other failure is 500 code.
void RuleFailure(http::ResponseWriter& w, const base::Error& e, std::string_view code) {
  if (const rules::ValidationError* v = rules::AsValidationError(e)) {
    return EncodeError(w, 400, "WORKFLOW_RULE_INVALID", v->message);
  }
  if (base::Is(e, runs::ErrWorkflowNotFound)) {
    return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "workflow not found");
  }
  EncodeError(w, 500, code, e.Message());
}

}  // namespace

void Server::HandleCreateWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto b = ReadWorkflowBody(w, r);
  if (!b) return;
  auto created = svc_.workflows->Create(r.Ctx(), b->name, b->enabled, b->priority, b->rule);
  if (!created) return RuleFailure(w, created.error(), "CREATE_WORKFLOW_FAILED");
  Encode(w, 201, ordered_json(*created));
}

void Server::HandleUpdateWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto b = ReadWorkflowBody(w, r);
  if (!b) return;
  const std::string id = r.PathValue("id");
  auto before = svc_.workflows->Get(r.Ctx(), id);
  if (!before) return EncodeError(w, 500, "UPDATE_WORKFLOW_FAILED", before.error().Message());
  auto after = svc_.workflows->Update(r.Ctx(), id, b->name, b->enabled, b->priority, b->rule);
  if (!after) return RuleFailure(w, after.error(), "UPDATE_WORKFLOW_FAILED");
  if (!*after) return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "workflow not found");
  int64_t revising = 0;
  if (*before && (*before)->config_json != (*after)->config_json && svc_.runs) {
    auto queued = svc_.runs->QueuedRunIDs(r.Ctx(), id);
    if (!queued) {
      base::log::Warn("list queued runs of an edited rule",
                      {{"workflow_id", id}, {"error", queued.error().Message()}});
    } else if (!queued->empty()) {
      revising = static_cast<int64_t>(queued->size());
      svc_.runs->ReviseQueuedRunsLater(id, std::move(*queued));
    }
  }
  ordered_json out = **after;
  out["revising_runs"] = revising;
  Encode(w, 200, out);
}

void Server::HandleDeleteWorkflow(http::ResponseWriter& w, http::Request& r) {
  const bool purge = r.url.Query().Get("purge") == "true";
  auto st = svc_.workflows->Delete(r.Ctx(), r.PathValue("id"), purge);
  if (!st) {
    if (rules::AsWorkflowHasJobs(st.error()) != nullptr) {
      return EncodeError(w, 409, "WORKFLOW_HAS_JOBS", st.error().Message());
    }
    return EncodeError(w, 500, "DELETE_WORKFLOW_FAILED", st.error().Message());
  }
  w.WriteHeader(204);
}

void Server::HandleRunWorkflow(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  if (r.body) {
    auto read = http::ReadAll(*r.body);
    if (read) text = std::move(*read);
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::string scan_id;
  std::vector<std::string> file_ids;
  bool ok = j.is_object() && j.contains("scan_id") && j["scan_id"].is_string();
  if (ok) scan_id = j["scan_id"].get<std::string>();
  if (ok && j.contains("file_ids") && !j["file_ids"].is_null()) {
    ok = j["file_ids"].is_array();
    for (const auto& f : ok ? j["file_ids"] : nlohmann::json::array()) {
      if (!f.is_string()) {
        ok = false;
        break;
      }
      file_ids.push_back(f.get<std::string>());
    }
  }
  if (!ok || scan_id.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "scan_id is required");
  auto done = svc_.runs->EnqueueFromWorkflow(r.Ctx(), r.PathValue("id"), scan_id, file_ids);
  if (!done) return RuleFailure(w, done.error(), "ENQUEUE_FAILED");
  nlohmann::json tasks = nlohmann::json::array();
  for (const store::Task& t : done->steps) tasks.push_back(t);
  if (!done->job || done->job->file_count == 0) {
    return Encode(w, 200,
                  ordered_json{{"job_id", nullptr},
                               {"file_count", 0},
                               {"tasks_created", 0},
                               {"tasks", ordered_json::array()}});
  }
  Encode(w, 202,
         nlohmann::json{{"job_id", done->job->id},
                        {"file_count", done->job->file_count},
                        {"tasks_created", static_cast<int64_t>(done->steps.size())},
                        {"tasks", std::move(tasks)}});
}

}  // namespace salverin::api::handler

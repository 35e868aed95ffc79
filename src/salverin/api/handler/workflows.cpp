// The transcode-rule routes: list, read, create, edit (queued runs follow the edited rule),
// delete, run a rule over the files of a scan, retry its failures, the files it would take now,
// previews of a rule being edited, per-rule statistics and queueing a saved rule.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/log.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/run_module.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// The decoded body shared by create and update. Its defaults stand in for missing members, and an
// update passes them on like given values: leaving out "enabled" sends false and leaving out
// "priority" sends 0, whatever the rule had before.
struct WorkflowBody {
  std::string name;
  rules::TranscodeRule rule;
  bool enabled = false;
  int64_t priority = 0;
};

// The JSON object of the request, or none after answering 400.
std::optional<nlohmann::json> RuleRequestJSON(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  // A request without a body leaves text empty; empty text is not valid JSON, so it ends in the
  // same 400 as malformed input.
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
  // Types are checked before any get, which would throw on a mismatch. A member that is present
  // but null counts as the wrong type here, so {"name": null} answers "invalid JSON body", while a
  // missing or empty name answers "name is required".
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
  // Decoded last, so WORKFLOW_RULE_INVALID is reported for a body whose other members have already
  // passed.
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
  // An unknown workflow has its own reply, a 404 with fixed text, ahead of the general 500.
  if (base::Is(e, runs::ErrWorkflowNotFound)) {
    return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "workflow not found");
  }
  EncodeError(w, 500, code, e.Message());
}

}  // namespace

void RunModule::HandleCreateWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto b = ReadWorkflowBody(w, r);
  if (!b) return;
  auto created = deps_.workflows->Create(r.Ctx(), b->name, b->enabled, b->priority, b->rule);
  if (!created) return RuleFailure(w, created.error(), "CREATE_WORKFLOW_FAILED");
  Encode(w, 201, ordered_json(*created));
}

// Saves the edited rule, then hands its queued runs over for revision if the stored configuration
// changed. The reply is the saved workflow with revising_runs added, which is 0 when nothing was
// handed over.
void RunModule::HandleUpdateWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto b = ReadWorkflowBody(w, r);
  if (!b) return;
  const std::string id = r.PathValue("id");
  // Read before the update, because afterwards the old configuration is no longer there to
  // compare. An id that finds nothing is not answered here: Update returns an empty result for it,
  // and that becomes the 404.
  auto before = deps_.workflows->Get(r.Ctx(), id);
  if (!before) return EncodeError(w, 500, "UPDATE_WORKFLOW_FAILED", before.error().Message());
  auto after = deps_.workflows->Update(r.Ctx(), id, b->name, b->enabled, b->priority, b->rule);
  if (!after) return RuleFailure(w, after.error(), "UPDATE_WORKFLOW_FAILED");
  if (!*after) return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "workflow not found");
  int64_t revising = 0;
  // An edit that leaves config_json the same does not touch the queued runs. The null check on
  // runs lets the rule be saved where no run service is set.
  if (*before && (*before)->config_json != (*after)->config_json && deps_.runs) {
    auto queued = deps_.runs->QueuedRunIDs(r.Ctx(), id);
    if (!queued) {
      // The rule is already saved by now, so a failure to list its runs is logged and the request
      // still succeeds, with revising_runs left at 0.
      base::log::Warn("list queued runs of an edited rule",
                      {{"workflow_id", id}, {"error", queued.error().Message()}});
    } else if (!queued->empty()) {
      // Counted before the ids are moved into the call below. Three queued runs give revising_runs
      // 3, the number handed over rather than the number already revised.
      revising = static_cast<int64_t>(queued->size());
      deps_.runs->ReviseQueuedRunsLater(id, std::move(*queued));
    }
  }
  ordered_json out = **after;
  out["revising_runs"] = revising;
  Encode(w, 200, out);
}

void RunModule::HandleDeleteWorkflow(http::ResponseWriter& w, http::Request& r) {
  // Only the exact text "true" asks for a purge; "1", "TRUE" or a missing parameter all mean
  // false.
  const bool purge = r.url.Query().Get("purge") == "true";
  auto st = deps_.workflows->Delete(r.Ctx(), r.PathValue("id"), purge);
  if (!st) {
    // Jobs that stand in the way of a delete are a conflict the client can act on, so they answer
    // 409 instead of the general 500.
    if (rules::AsWorkflowHasJobs(st.error()) != nullptr) {
      return EncodeError(w, 409, "WORKFLOW_HAS_JOBS", st.error().Message());
    }
    return EncodeError(w, 500, "DELETE_WORKFLOW_FAILED", st.error().Message());
  }
  w.WriteHeader(204);
}

// Queues a rule over one scan, with file_ids passed along when given. It reads the body itself
// instead of through RuleRequestJSON: an unreadable, malformed or mistyped body ends in the one
// 400 that says scan_id is required.
void RunModule::HandleRunWorkflow(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  if (r.body) {
    auto read = http::ReadAll(*r.body);
    if (read) text = std::move(*read);
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::string scan_id;
  std::vector<std::string> file_ids;
  // The order matters: a discarded parse result is not an object, so the lookups after it are
  // skipped. The contains test also keeps operator[] from adding a missing key to j.
  bool ok = j.is_object() && j.contains("scan_id") && j["scan_id"].is_string();
  if (ok) scan_id = j["scan_id"].get<std::string>();
  if (ok && j.contains("file_ids") && !j["file_ids"].is_null()) {
    ok = j["file_ids"].is_array();
    // When file_ids is not an array, the loop runs over an empty one and ok stays false. With
    // ["a", 5] the first id is collected before the second clears ok, but the check below returns
    // before that partial list is used. A missing or null file_ids passes an empty list.
    for (const auto& f : ok ? j["file_ids"] : nlohmann::json::array()) {
      if (!f.is_string()) {
        ok = false;
        break;
      }
      file_ids.push_back(f.get<std::string>());
    }
  }
  if (!ok || scan_id.empty()) return EncodeError(w, 400, "INVALID_REQUEST", "scan_id is required");
  auto done = deps_.runs->EnqueueFromWorkflow(r.Ctx(), r.PathValue("id"), scan_id, file_ids);
  if (!done) return RuleFailure(w, done.error(), "ENQUEUE_FAILED");
  nlohmann::json tasks = nlohmann::json::array();
  for (const store::Task& t : done->steps) tasks.push_back(t);
  // Having nothing to queue is a success, not an error: it answers 200 with a null job_id and
  // empty tasks, where a job with files answers 202.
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

namespace {

// A whole number of a query parameter: none when absent, an error flag when not a number.
struct QueryInt {
  std::optional<int64_t> value;
  bool bad = false;
};
// Separates three cases: "12" gives the value 12, missing or empty text gives no value, and "12a"
// or a number beyond int64_t sets bad. The caller must look at bad first, because value is empty
// in the last two cases alike.
QueryInt ReadQueryInt(const http::Request& r, std::string_view key) {
  const std::string text = r.url.Query().Get(std::string(key));
  if (text.empty()) return {};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The comparison with the end of the text refuses trailing characters, which from_chars would
  // otherwise leave unread.
  if (ec != std::errc() || end != text.data() + text.size()) return {std::nullopt, true};
  return {v, false};
}

// The failures of the rules pages that name a library or scan; others go to RuleFailure.
void RulePageFailure(http::ResponseWriter& w, const base::Error& e, std::string_view code) {
  // These two are tested before delegating, as RuleFailure does not know them and would answer
  // 500.
  if (base::Is(e, runs::ErrLibraryNotFound)) {
    return EncodeError(w, 404, "LIBRARY_NOT_FOUND", "library not found");
  }
  if (base::Is(e, runs::ErrNoCompletedScan)) {
    return EncodeError(w, 400, "SCAN_NOT_FOUND", "no completed scan found for library");
  }
  RuleFailure(w, e, code);
}

// Wraps a list in the common paged form. The total is passed separately because a page can be
// shorter than the full result: 50 items may come with a total of 320. Anything that is not an
// array is replaced by [], so items can be iterated in every reply.
ordered_json ListEnvelope(ordered_json items, int64_t total, int64_t offset, int64_t limit) {
  if (!items.is_array()) items = ordered_json::array();
  return ordered_json{
      {"items", std::move(items)}, {"total", total}, {"offset", offset}, {"limit", limit}};
}

}  // namespace

void RunModule::HandleListWorkflows(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.workflows->List(r.Ctx());
  if (!list) return EncodeError(w, 500, "LIST_WORKFLOWS_FAILED", list.error().Message());
  ordered_json items = ordered_json::array();
  for (const store::Workflow& wf : *list) items.push_back(wf);
  Encode(w, 200, ListEnvelope(std::move(items), static_cast<int64_t>(list->size()), 0, 0));
}

void RunModule::HandleGetWorkflow(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  auto got = deps_.workflows->Get(r.Ctx(), id);
  if (!got) return EncodeError(w, 500, "GET_WORKFLOW_FAILED", got.error().Message());
  if (!*got) return EncodeError(w, 404, "WORKFLOW_NOT_FOUND", "workflow not found");
  // Asked for after the workflow is known to exist, so an unknown id gets its 404 without this
  // query.
  auto savings = deps_.runs->Store().runs->WorkflowSavings(r.Ctx(), id);
  if (!savings) return EncodeError(w, 500, "GET_WORKFLOW_FAILED", savings.error().Message());
  ordered_json out = **got;
  out["savings"] = savings->Finish();
  Encode(w, 200, out);
}

void RunModule::HandleRetryWorkflowFailures(http::ResponseWriter& w, http::Request& r) {
  auto n = deps_.runs->RetryFailedRunsForWorkflow(r.Ctx(), r.PathValue("id"));
  // RuleFailure is used here so that an unknown workflow can answer 404 instead of 500.
  if (!n) return RuleFailure(w, n.error(), "RETRY_WORKFLOW_FAILURES_FAILED");
  Encode(w, 200, ordered_json{{"retried_count", *n}});
}

// Lists one page of the files that the saved rule matches in a library. The offset and limit in
// the reply are the values actually used, not those sent, so a client that relied on the defaults
// can work out the next page from it.
void RunModule::HandleGetWorkflowPendingFiles(http::ResponseWriter& w, http::Request& r) {
  const std::string library_id = r.url.Query().Get("library_id");
  if (library_id.empty()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "library_id is required");
  }
  QueryInt limit = ReadQueryInt(r, "limit");
  if (limit.bad) return EncodeError(w, 400, "INVALID_REQUEST", "limit must be a valid integer");
  // Too large a limit is refused, not cut down: 200 passes and 201 answers 400.
  if (limit.value && *limit.value > 200) {
    return EncodeError(w, 400, "INVALID_REQUEST", "limit must not exceed 200");
  }
  QueryInt offset = ReadQueryInt(r, "offset");
  if (offset.bad) return EncodeError(w, 400, "INVALID_REQUEST", "offset must be a valid integer");
  // Absent, zero and negative values fall back to the defaults, so limit=-5 with offset=-1 reads
  // 50 files from offset 0.
  const int64_t lim = limit.value && *limit.value > 0 ? *limit.value : 50;
  const int64_t off = offset.value && *offset.value > 0 ? *offset.value : 0;
  auto page = deps_.rule_service->DryRunMatches(r.Ctx(), r.PathValue("id"), library_id, lim, off);
  if (!page) return RulePageFailure(w, page.error(), "PENDING_FILES_FAILED");
  ordered_json items = ordered_json::array();
  for (const runs::PendingFileMatch& m : page->items) items.push_back(m);
  ordered_json out = ListEnvelope(std::move(items), page->total, off, lim);
  out["scan_id"] = page->scan_id;
  Encode(w, 200, out);
}

// Tries out a rule from the request body in one of two ways. Without a library_id it returns the
// result of Preview, which is also given the workflow_id; with one it returns the match total and
// the scan_id from PreviewMatches for that library.
void RunModule::HandlePreviewWorkflowMatches(http::ResponseWriter& w, http::Request& r) {
  auto j = RuleRequestJSON(w, r);
  if (!j) return;
  const auto rule = j->find("rule");
  if (rule == j->end() || rule->is_null()) {
    return EncodeError(w, 400, "INVALID_REQUEST", "rule is required");
  }
  std::string library_id;
  std::string workflow_id;
  // Both ids are optional strings read by the same steps. A missing or null one stays empty, and
  // an empty library_id is what selects the first kind of preview below.
  for (auto [key, out] : {std::pair{"library_id", &library_id}, {"workflow_id", &workflow_id}}) {
    const auto v = j->find(key);
    if (v == j->end() || v->is_null()) continue;
    if (!v->is_string()) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    *out = v->get<std::string>();
  }
  auto decoded = rules::DecodeRule(*rule);
  if (!decoded) return EncodeError(w, 400, "WORKFLOW_RULE_INVALID", decoded.error().Message());
  if (library_id.empty()) {
    auto preview = deps_.rule_service->Preview(r.Ctx(), workflow_id, std::move(*decoded));
    if (!preview) return RuleFailure(w, preview.error(), "PREVIEW_MATCHES_FAILED");
    return Encode(w, 200, ordered_json(*preview));
  }
  auto matched = deps_.rule_service->PreviewMatches(r.Ctx(), library_id, std::move(*decoded));
  if (!matched) return RulePageFailure(w, matched.error(), "PREVIEW_MATCHES_FAILED");
  // The pair holds the number of matches first and the scan id second.
  Encode(w, 200, ordered_json{{"total", matched->first}, {"scan_id", matched->second}});
}

void RunModule::HandleWorkflowStats(http::ResponseWriter& w, http::Request& r) {
  // The current time is passed in, so the whole set of statistics is worked out against one
  // moment.
  auto stats = deps_.rule_service->Stats(r.Ctx(), base::Now());
  if (!stats) return EncodeError(w, 500, "RULE_STATS_FAILED", stats.error().Message());
  ordered_json items = ordered_json::array();
  for (const runs::RuleStat& s : *stats) items.push_back(s);
  Encode(w, 200, ListEnvelope(std::move(items), static_cast<int64_t>(stats->size()), 0, 0));
}

void RunModule::HandleQueueWorkflow(http::ResponseWriter& w, http::Request& r) {
  auto j = RuleRequestJSON(w, r);
  if (!j) return;
  runs::QueueRuleRequest req;
  // Here get checks the types itself: a wrong one, such as a number inside file_ids or "yes" for
  // dry_run, throws and is answered with 400 below. Missing and null members are skipped and keep
  // the defaults of QueueRuleRequest.
  try {
    if (auto v = j->find("library_id"); v != j->end() && !v->is_null()) {
      req.library_id = v->get<std::string>();
    }
    if (auto v = j->find("scope"); v != j->end() && !v->is_null()) {
      req.scope = v->get<std::string>();
    }
    if (auto v = j->find("file_ids"); v != j->end() && !v->is_null()) {
      req.file_ids = v->get<std::vector<std::string>>();
    }
    if (auto v = j->find("dry_run"); v != j->end() && !v->is_null()) {
      req.dry_run = v->get<bool>();
    }
  } catch (const nlohmann::json::exception&) {
    return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  }
  auto plan = deps_.rule_service->Queue(r.Ctx(), r.PathValue("id"), base::Now(), req);
  if (!plan) {
    const base::Error& e = plan.error();
    // Tested first because RulePageFailure has no case for a bad scope and would end in a 500.
    if (base::Is(e, runs::ErrInvalidScope)) {
      return EncodeError(w, 400, "INVALID_REQUEST", e.Message());
    }
    return RulePageFailure(w, e, "QUEUE_RULE_FAILED");
  }
  // 202 is for work that was really queued. A dry run answers 200 whatever its count, and so does
  // a plan with 0 runs; a plan with 4 runs that is not a dry run answers 202.
  Encode(w, req.dry_run || plan->runs <= 0 ? 200 : 202, ordered_json(*plan));
}

}  // namespace salverin::api::handler

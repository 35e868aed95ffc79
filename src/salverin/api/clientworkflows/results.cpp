// The results of clients' workflow steps as file events for the owning client.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "salverin/api/clientworkflows/clientworkflows.h"

namespace salverin::api::clientworkflows {

namespace {

bool IsWorkflowStepOnFile(const store::Task& t) {
  return !t.client_workflow_id.empty() && !t.file_id.empty() && !t.source.empty();
}

bool Finished(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

}  // namespace

std::string WorkflowStepID(std::string_view external_id) {
  // "rule:<workflow>:v<version>:<file>:c<content version>:<step>", with ":r<ms>" after it for a
  // forced run.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t colon = external_id.find(':', start);
    fields.push_back(external_id.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() >= 6 && fields[0] == "rule" && fields[2].starts_with('v') &&
      fields[4].starts_with('c')) {
    return std::string(fields[5]);
  }
  return std::string(fields.back());
}

std::pair<std::string, std::vector<journal::FileEventResultFile>> SplitResult(
    std::string_view params) {
  std::vector<journal::FileEventResultFile> files;
  nlohmann::json j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {"{}", files};
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) break;
      journal::FileEventResultFile f;
      if (auto r = e.find("role"); r != e.end() && r->is_string()) f.role = r->get<std::string>();
      if (auto p = e.find("path"); p != e.end() && p->is_string()) f.path = p->get<std::string>();
      if (auto b = e.find("bytes"); b != e.end() && b->is_number_integer()) {
        f.bytes = b->get<int64_t>();
      }
      files.push_back(std::move(f));
    }
  }
  j.erase("files");
  j.erase("source");
  return {j.dump(), std::move(files)};  // nlohmann::json keeps keys in ascending order
}

ResultEvents::ResultEvents(ResultRepos st, std::shared_ptr<journal::FileEventService> events)
    : st_(std::move(st)), events_(std::move(events)) {}

void ResultEvents::StepFinished(const base::Context& ctx, const queue::Event& e) {
  if (!events_ || !st_.file_events || e.reason == queue::kReasonReleased) return;
  if (IsWorkflowStepOnFile(e.step) && Finished(e.state)) Record(ctx, e.step, e.state, e.error);
  for (const store::Task& t : e.cancelled) {
    if (IsWorkflowStepOnFile(t) && Finished(t.state)) Record(ctx, t, t.state, t.error_msg);
  }
}

void ResultEvents::Record(const base::Context& ctx, const store::Task& t, const std::string& state,
                          const std::string& error) {
  auto file = st_.files->GetByID(ctx, t.file_id);
  if (!file) {
    base::log::Error("workflow result: load file",
                     {{"task_id", t.id}, {"file_id", t.file_id}, {"error", file.error()}});
    return;
  }
  std::string library;
  nlohmann::json params = nlohmann::json::parse(t.params, nullptr, false);
  if (params.is_object()) {
    if (auto s = params.find("source"); s != params.end() && s->is_object()) {
      if (auto l = s->find("library_id"); l != s->end() && l->is_string()) {
        library = l->get<std::string>();
      }
    }
  }
  if (library.empty() && *file) library = (*file)->library_id;
  if (library.empty()) {
    base::log::Warn("workflow result without a library",
                    {{"task_id", t.id}, {"file_id", t.file_id}});
    return;
  }
  journal::FileEventResult r;
  r.workflow.id = t.client_workflow_id;
  r.workflow.version = t.client_workflow_version;
  if (st_.client_workflows) {
    auto all = st_.client_workflows->List(ctx, t.source);
    if (!all) {
      base::log::Warn("workflow result: list client workflows",
                      {{"client", t.source}, {"error", all.error()}});
    } else {
      for (const store::ClientWorkflow& w : *all) {
        if (w.id == t.client_workflow_id) r.workflow.name = w.name;
      }
    }
  }
  r.step = WorkflowStepID(t.external_id);
  r.operation = t.step_type;
  r.op_version = t.op_version;
  r.content_version = t.content_version > 0 ? t.content_version : 1;
  r.task_id = t.id;
  r.state = state;
  r.error = error;
  std::tie(r.result, r.files) = SplitResult(t.params);
  store::FileEvent row;
  row.library_id = library;
  row.file_id = t.file_id;
  row.kind = state == "succeeded" ? journal::kKindWorkflowResult : journal::kKindWorkflowFailed;
  row.client = t.source;
  row.payload = journal::EncodeResult(r);
  if (auto st = events_->Publish(ctx, row, *file ? &**file : nullptr); !st) {
    base::log::Error(
        "record workflow result",
        {{"task_id", t.id}, {"file_id", t.file_id}, {"client", t.source}, {"error", st.error()}});
  }
}

}  // namespace salverin::api::clientworkflows

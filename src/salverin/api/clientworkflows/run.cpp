// Running a workflow on request, and withdrawing the waiting steps of replaced versions.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/clientworkflows/clientworkflows.h"

namespace salverin::api::clientworkflows {

void to_json(nlohmann::ordered_json& j, const RunOutcome& o) {
  j = nlohmann::ordered_json::object();
  auto& queued = j["queued"] = nlohmann::ordered_json::array();
  for (const RunQueued& q : o.queued) {
    queued.push_back({{"file_id", q.file_id}, {"task_ids", q.task_ids}});
  }
  j["raised"] = o.raised;
  auto& skipped = j["skipped"] = nlohmann::ordered_json::array();
  for (const RunSkipped& s : o.skipped) {
    skipped.push_back({{"file_id", s.file_id}, {"reason", s.reason}});
  }
}

struct Firing::RunRequest {
  FiringWorkflow fw;
  int64_t priority = kRunPriority;
  bool force = false;
  std::string suffix;  // ":r" and the request's Unix milliseconds
  std::map<std::string, std::optional<store::Library>> libraries;
  RunOutcome out;
};

base::Result<RunOutcome> Firing::RunClientWorkflow(const base::Context& ctx,
                                                   std::string_view client, std::string_view name,
                                                   const RunInput& in) {
  auto c = st_.clients->Get(ctx, client);
  if (!c) return std::unexpected(c.error());
  if (c->builtin) return std::unexpected(ErrRulesClientHasNoWorkflows.ToError());
  RunRequest req;
  req.priority = in.priority.value_or(kRunPriority);
  req.force = in.force;
  std::vector<std::string> ids;
  for (const std::string& id : in.file_ids) {
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  if (ids.empty())
    return std::unexpected(rules::MakeValidationError("file_ids must name at least one file"));
  if (ids.size() > kRunMaxFiles) {
    return std::unexpected(rules::MakeValidationError(
        fmt::format("file_ids names {} files, more than {}", ids.size(), kRunMaxFiles)));
  }
  if (req.priority < kRunMinPriority) {
    return std::unexpected(
        rules::MakeValidationError(fmt::format("priority must be {} or more", kRunMinPriority)));
  }
  auto wf = st_.client_workflows->Get(ctx, client, name);
  if (!wf) return std::unexpected(wf.error());
  if (!*wf) return std::unexpected(ErrClientWorkflowNotFound.ToError());
  if (!(*wf)->enabled) return std::unexpected(ErrClientWorkflowSwitchedOff.ToError());
  auto def = DecodeClientWorkflow((*wf)->definition);
  if (!def) return base::Wrapf(def.error(), "client workflow {}/{}", client, name);
  req.fw = FiringWorkflow{std::move(**wf), std::move(*def), {}};
  if (st_.client_libraries) {
    auto followed = st_.client_libraries->ListFollowed(ctx, client);
    if (!followed) return base::Wrapf(followed.error(), "list the libraries {} follows", client);
    req.fw.followed.insert(followed->begin(), followed->end());
  }
  req.suffix = fmt::format(":r{}", base::UnixMillis(opt_.now()));
  for (const std::string& id : ids) {
    if (auto st = RunFile(ctx, req, id); !st) return std::unexpected(st.error());
  }
  if (!req.out.queued.empty()) WithdrawIfChanged(ctx, req.fw.wf);
  return std::move(req.out);
}

base::Status Firing::RunFile(const base::Context& ctx, RunRequest& req,
                             const std::string& file_id) {
  auto skip = [&](std::string reason) {
    req.out.skipped.push_back({file_id, std::move(reason)});
    return base::Ok();
  };
  auto file = st_.files->GetByID(ctx, file_id);
  if (!file) return base::Wrapf(file.error(), "load file {}", file_id);
  if (!*file || (*file)->deleted_at) return skip("unknown");
  const store::File& f = **file;
  auto cached = req.libraries.find(f.library_id);
  if (cached == req.libraries.end()) {
    auto lib = st_.libraries->GetByID(ctx, f.library_id);
    if (!lib) return base::Wrapf(lib.error(), "load library {}", f.library_id);
    cached = req.libraries.emplace(f.library_id, std::move(*lib)).first;
  }
  if (!cached->second) return skip("unknown");
  const store::Library& l = *cached->second;
  const Scope scope = Reaches(req.fw, l);
  if (l.client_workflows_opt_out || !scope.in) return skip("other_library");
  if (!WorkflowMismatch(scope, f, req.fw.def).empty()) return skip("no_match");
  if (!HasOutputStore(l, req.fw)) return skip("no_output_root");
  auto steps = ClientWorkflowSteps(req.fw.wf, l, LibraryFolder(l), OutputRootOf(l), f, req.priority,
                                   req.fw.def, *opt_.catalogue);
  if (!steps) return base::Wrapf(steps.error(), "build steps for {}", file_id);
  std::vector<std::string> external;
  for (const queue::Step& s : *steps) external.push_back(s.external_id);
  auto existing = st_.tasks->ListExternal(ctx, req.fw.wf.client, external);
  if (!existing) return base::Wrapf(existing.error(), "list steps of {}", file_id);
  std::vector<std::string> waiting;
  bool running = false;
  bool all_done = true;
  for (const store::Task& t : *existing) {
    if (t.state == "pending" || t.state == "awaiting_approval") {
      waiting.push_back(t.external_id);
    } else if (t.state == "assigned" || t.state == "running") {
      running = true;
    }
    if (t.state != "succeeded") all_done = false;
  }
  auto submit = [&](std::vector<queue::Step>& batch) -> base::Status {
    auto done = q_.Submit(ctx, batch);
    if (!done) return base::Wrapf(done.error(), "queue {}", file_id);
    RunQueued rq{file_id, {}};
    for (const queue::Result& r : *done) rq.task_ids.push_back(r.task.id);
    req.out.queued.push_back(std::move(rq));
    return base::Ok();
  };
  if (existing->empty()) return submit(*steps);
  if (running) return skip("running");
  if (req.force) {
    const std::string reason =
        fmt::format("withdrawn: a requested run of workflow {} replaced this step", req.fw.wf.name);
    for (const std::string& ext : waiting) {
      auto n = q_.Withdraw(ctx, req.fw.wf.client, ext, reason);
      if (!n && !base::Is(n.error(), queue::ErrStepNotFound)) {
        return base::Wrapf(n.error(), "withdraw {}", ext);
      }
    }
    for (queue::Step& s : *steps) {
      s.external_id += req.suffix;
      if (!s.group.empty()) s.group += req.suffix;
      for (std::string& a : s.after) a += req.suffix;
    }
    return submit(*steps);
  }
  if (!waiting.empty()) {
    auto raised = st_.tasks->RaisePendingPriority(ctx, req.fw.wf.client, waiting, req.priority);
    if (!raised) return base::Wrapf(raised.error(), "raise steps of {}", file_id);
    req.out.raised.push_back(file_id);
    return base::Ok();
  }
  if (existing->size() >= steps->size()) return skip(all_done ? "current" : "failed");
  return submit(*steps);
}

base::Status WithdrawSupersededWorkflows(const base::Context& ctx, const WithdrawRepos& st,
                                         queue::Queue& q) {
  if (!st.client_workflows) return base::Ok();
  auto all = st.client_workflows->List(ctx, "");
  if (!all) return base::Wrap(all.error(), "list client workflows");
  for (const store::ClientWorkflow& wf : *all) {
    if (wf.version <= 1) continue;
    auto n = WithdrawSuperseded(ctx, *st.tasks, q, wf);
    if (!n) {
      base::log::Warn("client workflow: withdraw superseded steps", {{"client", wf.client},
                                                                     {"workflow", wf.name},
                                                                     {"version", wf.version},
                                                                     {"err", n.error()}});
      continue;
    }
    if (*n > 0) {
      base::log::Info("client workflow: withdrew superseded steps", {{"client", wf.client},
                                                                     {"workflow", wf.name},
                                                                     {"version", wf.version},
                                                                     {"step_count", *n}});
    }
  }
  return base::Ok();
}

}  // namespace salverin::api::clientworkflows

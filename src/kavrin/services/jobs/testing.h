// For tests: a farm that records the workflow runs and single tasks it is sent, answers runs from
// a script and lists the tasks it is told about.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs::testing {

class FakeFarm : public WorkflowRunner, public Operations {
 public:
  struct Run {
    std::string name;
    std::vector<std::string> ids;
    int64_t priority;
    bool force;
  };

  // Records the run; answers with the next scripted reply, else with `outcome`.
  base::Result<farmclient::RunOutcome> RunWorkflow(const base::Context&, std::string_view name,
                                                   const std::vector<std::string>& ids,
                                                   int64_t priority, bool force) override {
    runs.push_back({std::string(name), ids, priority, force});
    if (off) return farmclient::ErrWorkflowOff;
    if (broken) return base::Error("salverin: 500 boom");
    if (replies.empty()) return outcome;
    farmclient::RunOutcome out = replies.front();
    replies.erase(replies.begin());
    return out;
  }
  base::Result<farmclient::Task> EnqueueOperation(const base::Context&,
                                                  const farmclient::Operation& op) override {
    if (broken) return base::Error("salverin: 500 boom");
    if (refused) {
      ++refusals;
      return base::Error::WithPayload("salverin: 400 refused",
                                      farmclient::StatusError{400, refusal});
    }
    sent.push_back(op);
    return farmclient::Task{.external_id = op.external_id, .state = "queued"};
  }
  base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context&, const std::vector<std::string>& ids) override {
    listed.push_back(ids);
    std::map<std::string, farmclient::Task> out;
    for (const std::string& id : ids) {
      if (auto it = tasks.find(id); it != tasks.end()) out[id] = it->second;
    }
    return out;
  }

  // The runs of one workflow.
  std::vector<Run> RunsOf(std::string_view name) const {
    std::vector<Run> out;
    for (const Run& r : runs) {
      if (r.name == name) out.push_back(r);
    }
    return out;
  }

  bool off = false;      // runs answer that the workflow is switched off
  bool broken = false;   // runs and tasks fail as a farm error would
  bool refused = false;  // tasks are answered 400 with `refusal` as the body
  std::string refusal;
  int refusals = 0;
  farmclient::RunOutcome outcome;
  std::vector<farmclient::RunOutcome> replies;  // one a run, in order, before `outcome`
  std::vector<Run> runs;
  std::vector<farmclient::Operation> sent;
  std::map<std::string, farmclient::Task> tasks;
  std::vector<std::vector<std::string>> listed;
};

}  // namespace kavrin::jobs::testing

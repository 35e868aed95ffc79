// The records of the coordinator's API that carry JSON values as it sent them (a task's or a
// step's parameters, a worker's capabilities, a step's result, a workflow's definition); they
// need the full JSON header, the rest of the client (farmclient.h) does not.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::farmclient {

// An external task as sent to and answered by the coordinator.
struct Task {
  std::string id;  // assigned by the coordinator; left out of a request when empty
  std::string source;
  std::string external_id;  // the caller's own id of the task
  std::string step_type;
  std::string slot;
  std::string required_capability;
  int64_t priority = 0;
  std::string title;
  nlohmann::json params = nlohmann::json::object();
  // Set by the coordinator; left out of a request when empty.
  std::string state;
  std::string error_msg;
  std::string worker_id;
};
void to_json(nlohmann::ordered_json& j, const Task& t);
// Throws nlohmann's exceptions on a member of the wrong type, as get<T>() does.
void from_json(const nlohmann::json& j, Task& t);

// One operation of the media operations catalogue to run on the farm.
struct Operation {
  std::string external_id;
  std::string op;  // the catalogue name of the operation, sent as "step_type"
  int64_t op_version = 0;
  std::string src_path;  // in the farm's view; left out when empty
  std::string dst_path;  // in the farm's view; left out when empty
  int64_t priority = 0;
  std::string title;
  nlohmann::json params = nlohmann::json::object();
  std::string required_capability;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const Operation& op);

// A farm worker as the coordinator lists it.
struct Worker {
  std::string id;
  std::string hostname;
  std::string display_name;
  bool enabled = false;
  int64_t concurrency = 0;
  std::string hw_accel;
  // Each member as the coordinator sent it, undecoded.
  nlohmann::json capabilities = nlohmann::json::object();
  std::optional<base::Time> last_seen_at;  // absent when not given or not a time stamp
  int64_t disk_free_bytes = 0;
  // Why the coordinator gives the worker no work now ("disk_pressure", "offline", ...); empty
  // when it is available.
  std::vector<std::string> unavailable;
};
void from_json(const nlohmann::json& j, Worker& w);

// The outcome of one workflow step on one file.
struct WorkflowResult {
  WorkflowRef workflow;
  std::string step;
  std::string operation;
  int64_t op_version = 0;
  int64_t content_version = 0;
  std::string task_id;
  std::string state;
  std::string error;
  nlohmann::json result;  // kept as the coordinator sent it
  std::vector<ResultFile> files;
};

// One message of the file-event stream. The type is passed through as sent ("FILE_NEW",
// "FILE_CHANGED", "FILE_REMOVED", "FILE_PROBED", "WORKFLOW_RESULT", "WORKFLOW_FAILED").
struct FileEvent {
  std::string type;
  int64_t seq = 0;
  std::string library_id;
  std::optional<File> file;
  std::optional<WorkflowResult> result;
};

// Decoders; they throw nlohmann's exceptions on a member of the wrong type and
// std::invalid_argument on a time stamp that is not RFC 3339.
void from_json(const nlohmann::json& j, WorkflowResult& v);
void from_json(const nlohmann::json& j, FileEvent& v);

// One step of a workflow.
struct WorkflowStep {
  std::string id;
  std::string op;  // the catalogue operation
  int64_t op_version = 0;
  nlohmann::json params = nlohmann::json::object();  // left out when empty
  std::vector<std::string> after;                    // left out when empty
};
void to_json(nlohmann::ordered_json& j, const WorkflowStep& s);

struct WorkflowTrigger {
  std::string kind;
};

struct WorkflowDefinition {
  nlohmann::json match = nlohmann::json::object();  // which files the workflow applies to
  WorkflowTrigger trigger;
  std::vector<WorkflowStep> steps;
};

// A definition the server registers under its name.
struct Workflow {
  std::string name;
  int64_t version = 0;
  WorkflowDefinition definition;
};

// The sheet workflows ("trickplay", "chapters") and the clip workflows ("previews",
// "hover-clips", "episode-clips") of the server. Any other kind gives an empty workflow and
// false. Every call builds a fresh definition.
std::pair<Workflow, bool> SheetWorkflow(std::string_view kind);
std::pair<Workflow, bool> ClipWorkflow(std::string_view kind);

// A workflow as the coordinator stores it.
struct RegisteredWorkflow {
  std::string id;
  std::string name;
  int64_t version = 0;
  bool enabled = false;
  nlohmann::json definition;  // kept as sent
  std::optional<Windows> windows;
};
void from_json(const nlohmann::json& j, RegisteredWorkflow& w);

}  // namespace kavrin::farmclient

// The server's client workflows: their definitions, the schedule windows, and the calls that
// read, register, switch, run and adopt them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"

namespace kavrin::farmclient {

namespace {

// Both sheet kinds are registered under this number, so raising it changes trickplay and chapters
// together and leaves the clip kinds as they are.
constexpr int64_t kSheetVersion = 4;
constexpr int64_t kClipVersion = 1;

// Only the name goes through PathSegment. RunWorkflow and Adopt append "/run" and "/adopt" to the
// result, so their slash stays a separator.
std::string WorkflowPath(std::string_view name) {
  return "/clients/" + std::string(kClientName) + "/workflows/" + PathSegment(name);
}

// A workflow of the server: named after the kind, applied to the followed libraries' files, one
// step of operation version 1.
Workflow OneStep(std::string_view kind, int64_t version, std::string_view trigger,
                 std::string step_id, std::string op, nlohmann::json params) {
  Workflow wf;
  // The kind "chapters" gives "kavrin-chapters". RegisterWorkflow puts this name in the path and
  // not in the body, so it is the key under which the other calls must ask for the workflow.
  wf.name = "kavrin-" + std::string(kind);
  wf.version = version;
  wf.definition.match = nlohmann::json::object({{"followed_libraries", true}});
  wf.definition.trigger.kind = std::string(trigger);
  wf.definition.steps.push_back(WorkflowStep{.id = std::move(step_id),
                                             .op = std::move(op),
                                             .op_version = 1,
                                             .params = std::move(params),
                                             .after = {}});
  return wf;
}

// Turns the exceptions that nlohmann throws on a wrong type into an error status, so the from_json
// functions below need no checks of their own. On failure out may be partly filled; the callers
// return the error and drop it.
template <typename T>
base::Status DecodeAnswer(const nlohmann::json& j, T& out) {
  try {
    j.get_to(out);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("decode the answer: {}", e.what());
  }
  return base::Ok();
}

// Replaces a 404 with ErrNotFound and passes success and other failures through. PatchWorkflow
// uses it; GetWorkflow treats a 404 as an empty result instead.
base::Status UnknownWorkflow(base::Status st) {
  if (!st && HasStatus(st.error(), 404)) return base::Error(ErrNotFound.ToError());
  return st;
}

// An absent or null list leaves out untouched, which for a fresh value means empty. An element of
// the wrong type throws, and DecodeAnswer reports it.
template <typename T>
void ReadList(const nlohmann::json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

// The ordered JSON writes members in the order they are set here, and the tests compare
// registration bodies as text, so moving a line changes the expected body.
void to_json(nlohmann::ordered_json& j, const WorkflowStep& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["op"] = s.op;
  j["op_version"] = s.op_version;
  // Empty params and an empty after are left out of the body rather than sent as {} and []. The
  // members inside params come out sorted by name, since params is plain json.
  if (s.params.is_object() && !s.params.empty()) j["params"] = s.params;
  if (!s.after.empty()) j["after"] = s.after;
}

// The bool says whether the kind is known; with false the workflow is a default value without a
// name or steps and must not be registered. Each call builds a new value, so changing one result
// does not affect the next.
std::pair<Workflow, bool> SheetWorkflow(std::string_view kind) {
  if (kind == "trickplay") {
    return {
        OneStep(
            kind, kSheetVersion, "probed", "trickplay", "trickplay",
            {{"width", 160}, {"interval_s", 10}, {"detect_crop", true}, {"name", "trickplay.jpg"}}),
        true};
  }
  if (kind == "chapters") {
    return {OneStep(kind, kSheetVersion, "probed", "chapters", "chapter.cards",
                    {{"width", 320}, {"detect_crop", true}, {"name", "chapters.jpg"}}),
            true};
  }
  return {Workflow{}, false};
}

// The kinds differ in their params alone: all share the step id, the operation, the trigger and
// kClipVersion. A new kind needs just another branch, and an unknown one returns before anything
// is built.
std::pair<Workflow, bool> ClipWorkflow(std::string_view kind) {
  nlohmann::json params;
  if (kind == "previews") {
    params = {{"count", 3},
              {"seconds", 4},
              {"height", 540},
              {"detect_crop", true},
              {"name", "preview.mp4"}};
  } else if (kind == "hover-clips") {
    params = {{"count", 1},          {"seconds", 30},      {"height", 540},
              {"audio", true},       {"candidates", 12},   {"spotlight_height", 1080},
              {"detect_crop", true}, {"name", "hover.mp4"}};
  } else if (kind == "episode-clips") {
    params = {{"count", 1},       {"seconds", 30}, {"height", 540},       {"audio", true},
              {"candidates", 12}, {"reach", 0.45}, {"detect_crop", true}, {"name", "episode.mp4"}};
  } else {
    return {Workflow{}, false};
  }
  return {OneStep(kind, kClipVersion, "on-request", "clip", "preview.clip", std::move(params)),
          true};
}

void to_json(nlohmann::ordered_json& j, const Windows& w) {
  j = nlohmann::ordered_json::object();
  j["time_zone"] = w.time_zone;
  // The array is set before the loop so that windows without entries still send "weekly":[] and
  // not a missing member.
  j["weekly"] = nlohmann::ordered_json::array();
  for (const WeeklyWindow& e : w.weekly) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["days"] = e.days;
    o["start"] = e.start;
    o["end"] = e.end;
    j["weekly"].push_back(std::move(o));
  }
}

void from_json(const nlohmann::json& j, WeeklyWindow& w) {
  ReadList(j, "days", w.days);
  base::ReadMember(j, "start", w.start);
  base::ReadMember(j, "end", w.end);
}

void from_json(const nlohmann::json& j, Windows& w) {
  base::ReadMember(j, "time_zone", w.time_zone);
  ReadList(j, "weekly", w.weekly);
}

// Absent windows and windows without weekly entries mean the same, no restriction, so a time zone
// on its own does not count.
bool AnyTime(const std::optional<Windows>& w) { return !w || w->weekly.empty(); }

bool Equal(const std::optional<Windows>& a, const std::optional<Windows>& b) {
  // When either side is unrestricted, the answer is whether both are. Past this line both
  // optionals hold a value, which the dereferences below rely on.
  if (AnyTime(a) || AnyTime(b)) return AnyTime(a) && AnyTime(b);
  if (a->time_zone != b->time_zone || a->weekly.size() != b->weekly.size()) return false;
  // Entries are compared by position and days in their stored order: days {1,2} and {2,1} count as
  // different. The size check above keeps the index valid for b.
  for (size_t i = 0; i < a->weekly.size(); ++i) {
    const WeeklyWindow& x = a->weekly[i];
    const WeeklyWindow& y = b->weekly[i];
    if (x.start != y.start || x.end != y.end || x.days != y.days) return false;
  }
  return true;
}

void from_json(const nlohmann::json& j, RegisteredWorkflow& w) {
  base::ReadMember(j, "id", w.id);
  base::ReadMember(j, "name", w.name);
  base::ReadMember(j, "version", w.version);
  base::ReadMember(j, "enabled", w.enabled);
  // The definition is kept as the JSON the server sent, without being read into the client's own
  // types, so a definition of another shape still decodes.
  if (auto it = j.find("definition"); it != j.end()) w.definition = *it;
  // A null here is what PatchWorkflow sends for no windows; it leaves the optional empty instead
  // of being read as a Windows value.
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    w.windows = it->get<Windows>();
  }
}

void from_json(const nlohmann::json& j, RunQueued& q) {
  base::ReadMember(j, "file_id", q.file_id);
  ReadList(j, "task_ids", q.task_ids);
}

void from_json(const nlohmann::json& j, RunSkip& s) {
  base::ReadMember(j, "file_id", s.file_id);
  base::ReadMember(j, "reason", s.reason);
}

// Each list may be missing on its own, so an answer of {} decodes to an outcome with three empty
// lists.
void from_json(const nlohmann::json& j, RunOutcome& o) {
  ReadList(j, "queued", o.queued);
  ReadList(j, "raised", o.raised);
  ReadList(j, "skipped", o.skipped);
}

void from_json(const nlohmann::json& j, AdoptOutcome& o) {
  base::ReadMember(j, "path", o.path);
  base::ReadMember(j, "file_id", o.file_id);
  base::ReadMember(j, "status", o.status);
  base::ReadMember(j, "reason", o.reason);
}

base::Result<std::optional<RegisteredWorkflow>> Client::GetWorkflow(const base::Context& ctx,
                                                                    std::string_view name) {
  nlohmann::json answer;
  auto st = Do(Via::kCall, ctx, "GET", WorkflowPath(name), std::nullopt, &answer, {200});
  // A workflow the server does not have is a normal result, an empty optional, so callers can tell
  // "not registered" from a failed call.
  if (!st && HasStatus(st.error(), 404)) return std::optional<RegisteredWorkflow>();
  if (!st) return st.error();
  RegisteredWorkflow out;
  if (auto d = DecodeAnswer(answer, out); !d) return d.error();
  return std::optional<RegisteredWorkflow>(std::move(out));
}

base::Result<RegisteredWorkflow> Client::RegisterWorkflow(const base::Context& ctx,
                                                          const Workflow& wf, bool enabled) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["version"] = wf.version;
  body["enabled"] = enabled;
  body["match"] = wf.definition.match;
  body["trigger"] = nlohmann::ordered_json::object({{"kind", wf.definition.trigger.kind}});
  body["steps"] = nlohmann::ordered_json::array();
  // push_back converts each step through the to_json above, which decides which members are sent.
  for (const WorkflowStep& s : wf.definition.steps) body["steps"].push_back(s);
  nlohmann::json answer;
  auto st = Do(Via::kCall, ctx, "PUT", WorkflowPath(wf.name), base::JsonCompact(body), &answer,
               {200, 201});
  if (!st) return st.error();
  RegisteredWorkflow out;
  if (auto d = DecodeAnswer(answer, out); !d) return d.error();
  return out;
}

base::Result<RegisteredWorkflow> Client::PatchWorkflow(const base::Context& ctx,
                                                       std::string_view name, bool enabled,
                                                       const std::optional<Windows>& windows) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["enabled"] = enabled;
  // Absent windows are sent as an explicit null, not left out. A caller that wants to change
  // enabled alone therefore has to pass the current windows along as well.
  body["windows"] = windows ? nlohmann::ordered_json(*windows) : nlohmann::ordered_json(nullptr);
  nlohmann::json answer;
  auto st = UnknownWorkflow(
      Do(Via::kCall, ctx, "PATCH", WorkflowPath(name), base::JsonCompact(body), &answer, {200}));
  if (!st) return st.error();
  RegisteredWorkflow out;
  if (auto d = DecodeAnswer(answer, out); !d) return d.error();
  return out;
}

base::Result<RunOutcome> Client::RunWorkflow(
    const base::Context& ctx, std::string_view name,
    const std::optional<std::vector<std::string>>& file_ids, int64_t priority, bool force) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // No list and an empty list are different requests: nullopt becomes null, an empty vector
  // becomes []. Callers must not swap one for the other.
  body["file_ids"] = file_ids ? nlohmann::ordered_json(*file_ids) : nlohmann::ordered_json(nullptr);
  body["priority"] = priority;
  body["force"] = force;
  nlohmann::json answer;
  auto st = Do(Via::kCall, ctx, "POST", WorkflowPath(name) + "/run", base::JsonCompact(body),
               &answer, {200});
  if (!st) {
    // A 409 can have several causes, so the code in the body decides. A body with
    // WORKFLOW_DISABLED becomes ErrWorkflowOff, while one with BUSY stays an ordinary 409 error.
    // StatusOf gives null for an error without a status, hence the check.
    const StatusError* se = StatusOf(st.error());
    if (se != nullptr && se->code == 409 &&
        se->body.find("WORKFLOW_DISABLED") != std::string::npos) {
      return base::Error(ErrWorkflowOff.ToError());
    }
    return st.error();
  }
  RunOutcome out;
  if (auto d = DecodeAnswer(answer, out); !d) return d.error();
  return out;
}

base::Result<std::vector<AdoptOutcome>> Client::Adopt(const base::Context& ctx,
                                                      std::string_view name, int64_t version,
                                                      const std::vector<AdoptFile>& files) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["version"] = version;
  body["files"] = nlohmann::ordered_json::array();
  for (const AdoptFile& f : files) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["path"] = f.path;
    o["steps"] = nlohmann::ordered_json::object();
    for (const auto& [step, result] : f.steps) {
      // Each result is wrapped in an object of its own: the step "trickplay" with {"sprite":null}
      // goes out as "trickplay":{"result":{"sprite":null}}.
      o["steps"][step] = nlohmann::ordered_json::object({{"result", result}});
    }
    body["files"].push_back(std::move(o));
  }
  nlohmann::json answer;
  auto st = Do(Via::kLong, ctx, "POST", WorkflowPath(name) + "/adopt", base::JsonCompact(body),
               &answer, {200});
  if (!st) return st.error();
  std::vector<AdoptOutcome> out;
  // find on a JSON value that is not an object returns end(), so without this check an answer such
  // as [] would pass for one without items.
  if (!answer.is_object()) return base::Error("decode the answer: not an object");
  auto it = answer.find("items");
  if (it == answer.end() || it->is_null()) return out;
  if (auto d = DecodeAnswer(*it, out); !d) return d.error();
  return out;
}

}  // namespace kavrin::farmclient

// The wire form of a step, in the keys outside clients send; the coordinator's own fields are
// never read or written here.
#include <nlohmann/json.hpp>

#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

// Most optional keys are written only when they differ from the default that from_json gives a
// missing key, so leaving them out loses nothing on the way back. Identity, slot, capability,
// priority, title and params are written even when empty.
void to_json(nlohmann::json& j, const Step& s) {
  j = nlohmann::json::object();
  j["source"] = s.source;
  j["external_id"] = s.external_id;
  j["step_type"] = s.step_type;
  if (s.op_version != 0) j["op_version"] = s.op_version;
  j["slot"] = s.slot;
  j["required_capability"] = s.required_capability;
  j["priority"] = s.priority;
  j["title"] = s.title;
  // The params text is embedded as a JSON value, not as a quoted string. Empty text becomes null,
  // which from_json skips. The false argument makes text that does not parse a discarded value
  // instead of an exception.
  j["params"] =
      s.params.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(s.params, nullptr, false);
  if (!s.src_path.empty()) j["src_path"] = s.src_path;
  if (!s.dst_path.empty()) j["dst_path"] = s.dst_path;
  if (!s.group.empty()) j["group"] = s.group;
  if (!s.after.empty()) j["after"] = s.after;
  if (!s.waits_for.empty()) j["waits_for"] = s.waits_for;
  if (!s.inputs.empty()) j["inputs"] = s.inputs;
  if (s.hold) j["hold"] = true;
  if (s.opens_group) j["opens_group"] = true;
  if (s.pins_group) j["pins_group"] = true;
  if (!s.pause.empty()) j["pause_mode"] = s.pause;
  if (!s.limits.empty()) j["limits"] = s.limits;
  // This tests whether a value is set, not the value itself, so an explicit false is still sent.
  // Dropping it would turn it into true, the default NewTask uses.
  if (s.requeue_on_lease_loss) j["requeue_on_lease_loss"] = *s.requeue_on_lease_loss;
  if (s.max_lease_retries) j["max_lease_retries"] = *s.max_lease_retries;
}

void from_json(const nlohmann::json& j, Step& s) {
  // The reset clears whatever the caller's object held, including fields that no key here sets.
  s = Step{};
  // value() falls back only when the key is missing. A key present with the wrong type, null
  // included, throws; only params, inputs and the two lease keys accept null.
  s.source = j.value("source", "");
  s.external_id = j.value("external_id", "");
  s.step_type = j.value("step_type", "");
  s.op_version = j.value("op_version", int64_t{0});
  s.slot = j.value("slot", "");
  s.required_capability = j.value("required_capability", "");
  s.priority = j.value("priority", int64_t{0});
  s.title = j.value("title", "");
  // dump() writes the value afresh, so spacing is lost and object keys come out sorted. The text
  // may differ from what was sent though the value is the same.
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) s.params = it->dump();
  s.src_path = j.value("src_path", "");
  s.dst_path = j.value("dst_path", "");
  s.group = j.value("group", "");
  s.after = j.value("after", std::vector<std::string>{});
  s.waits_for = j.value("waits_for", std::vector<std::string>{});
  if (auto it = j.find("inputs"); it != j.end() && !it->is_null()) {
    s.inputs = it->get<std::vector<StepInput>>();
  }
  s.hold = j.value("hold", false);
  s.opens_group = j.value("opens_group", false);
  s.pins_group = j.value("pins_group", false);
  s.pause = j.value("pause_mode", "");
  s.limits = j.value("limits", std::vector<std::string>{});
  if (auto it = j.find("requeue_on_lease_loss"); it != j.end() && !it->is_null()) {
    s.requeue_on_lease_loss = it->get<bool>();
  }
  if (auto it = j.find("max_lease_retries"); it != j.end() && !it->is_null()) {
    s.max_lease_retries = it->get<int64_t>();
  }
}

}  // namespace salverin::api::queue

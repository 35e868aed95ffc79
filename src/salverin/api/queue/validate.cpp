// The checks of one submitted step's own fields, in a fixed order; the first failure is the
// answer.
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::queue {

namespace {

// The message starts with source and external_id, so source "cam" and id "7" give "cam/7: ...".
// ValidateStep refuses a step lacking either one before it calls this.
base::Error Invalid(const Step& s, std::string_view message) {
  return base::WithDetail(ErrInvalidStep,
                          fmt::format("{}/{}: {}", s.source, s.external_id, message));
}

// The lexical clean form of an absolute path: no "." or ".." element, no doubled or trailing
// "/".
bool CleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  // Each pass takes the element between two slashes. For "/a//b" the first is "a"; then i and j
  // are both 3, the element is empty and the path is refused. The last element has no slash after
  // it, so j becomes the length and i moves past it, ending the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

// Returns the text of the first problem, or nothing when the list is acceptable, as an empty one
// is. The count is checked first, which bounds the loop and the set.
std::optional<std::string> LimitsProblem(const std::vector<std::string>& limits) {
  if (limits.size() > kMaxStepLimits) {
    return fmt::format("a step names at most {} limits", kMaxStepLimits);
  }
  std::set<std::string> seen;
  for (const std::string& name : limits) {
    if (name.empty() || base::text::TrimSpace(name) != name) {
      return fmt::format("limit {} is empty or padded", base::Quote(name));
    }
    if (name.size() > kMaxLimitName) {
      return fmt::format("limit {} is longer than {} bytes", base::Quote(name), kMaxLimitName);
    }
    if (name.find_first_of(",{}\"\\") != std::string::npos) {
      return fmt::format("limit {} contains , {{ }} \" or \\", base::Quote(name));
    }
    // insert reports false for an exact repeat only; "gpu" and "GPU" are two names.
    if (!seen.insert(name).second) return fmt::format("limit {} is named twice", base::Quote(name));
  }
  return std::nullopt;
}

std::string VersionList(const std::vector<int>& versions) {
  std::string out = "[";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

// Version 0 succeeds at once, so the required paths and params are examined only for a positive
// version.
base::Status ValidateOperation(const Step& s, const catalogue::Registry* catalogue) {
  if (s.op_version < 0) return Invalid(s, "op_version must not be negative");
  if (s.op_version == 0) return base::Ok();
  std::optional<catalogue::Operation> op;
  // The range is tested before the cast because a larger number would be narrowed: with a 32-bit
  // int, 4294967297 would become 1 and could find version 1.
  if (catalogue != nullptr && s.op_version <= std::numeric_limits<int>::max()) {
    auto [found, ok] = catalogue->Lookup(s.step_type, static_cast<int>(s.op_version));
    if (ok) op = std::move(found);
  }
  // A null catalogue, an unknown step_type and an unknown version all end here. A non-empty
  // version list means the name is known, and the message then shows what exists, such as [1 2 3].
  if (!op) {
    std::vector<int> versions;
    if (catalogue != nullptr) versions = catalogue->Versions(s.step_type);
    if (!versions.empty()) {
      return Invalid(s, fmt::format("operation {} has no version {}; the catalogue has {}",
                                    base::Quote(s.step_type), s.op_version, VersionList(versions)));
    }
    return Invalid(s, fmt::format("{} is not a catalogue operation, so it takes no op_version",
                                  base::Quote(s.step_type)));
  }
  if (!op->source.empty() && s.src_path.empty()) {
    return Invalid(s, fmt::format("{}@{} needs src_path: {}", op->name, op->version, op->source));
  }
  if (!op->destination.empty() && s.dst_path.empty()) {
    return Invalid(s,
                   fmt::format("{}@{} needs dst_path: {}", op->name, op->version, op->destination));
  }
  std::vector<std::string> names;
  for (const StepInput& in : s.inputs) names.push_back(in.as);
  nlohmann::json params = nlohmann::json::object();
  if (!s.params.empty()) {
    // With exceptions turned off, bad text yields a discarded value instead of a throw. Valid JSON
    // that is not an object, such as [], goes on to ValidateSubmitted.
    params = nlohmann::json::parse(s.params, nullptr, false);
    if (params.is_discarded()) return Invalid(s, "params are not JSON");
  }
  if (auto st = catalogue::ValidateSubmitted(*op, params, names); !st) {
    // Both sentinels match: the step's and the catalogue's.
    return base::Error(fmt::format("{}: {}/{}: {}", ErrInvalidStep.Text(), s.source, s.external_id,
                                   st.error().Message()),
                       base::Join({ErrInvalidStep.ToError(), st.error()}));
  }
  return base::Ok();
}

}  // namespace

// catalogue may be null: a step with op_version 0 can still pass, while one with any other version
// is refused.
base::Status ValidateStep(const Step& s, const catalogue::Registry* catalogue) {
  if (s.source.empty() || s.external_id.empty()) {
    return base::WithDetail(ErrInvalidStep, "source and external_id are required");
  }
  if ((s.opens_group || s.pins_group) && s.group.empty()) {
    return Invalid(s, "a step that opens or pins its group needs a group");
  }
  if (s.slot != "" && s.slot != "light" && s.slot != "encode" && s.slot != "hardware" &&
      s.slot != "software") {
    return Invalid(s, fmt::format("unknown slot {}", base::Quote(s.slot)));
  }
  if (s.pause != "" && s.pause != "hold" && s.pause != "none" && s.pause != "freeze") {
    return Invalid(s, fmt::format("unknown pause mode {}", base::Quote(s.pause)));
  }
  if (auto problem = LimitsProblem(s.limits)) return Invalid(s, *problem);
  for (const StepInput& in : s.inputs) {
    if (in.from.empty() || in.key.empty() || in.as.empty()) {
      return Invalid(s, "an input needs from, key and as");
    }
  }
  // With media_paths set, neither path is checked for form. An empty path passes here and is
  // refused later only if the operation needs it.
  if (!s.media_paths) {
    for (const auto& [key, path] :
         {std::pair<std::string_view, const std::string&>{"src_path", s.src_path},
          {"dst_path", s.dst_path}}) {
      if (!path.empty() && !CleanAbsolute(path)) {
        return Invalid(s,
                       fmt::format("{} {} is not a clean absolute path", key, base::Quote(path)));
      }
    }
  }
  return ValidateOperation(s, catalogue);
}

}  // namespace salverin::api::queue

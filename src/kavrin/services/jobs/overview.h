// What the job service offers people and the media API beside planning: the errors of on-demand
// requests and queue actions, and the overview document of the background-jobs page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/jobs.h"

namespace kavrin::jobs {

// A kind name that is not one of the nine job kinds.
inline const base::Sentinel ErrUnknownKind{"unknown job kind"};
// Work that only the farm runs was asked for files of libraries without a farm link.
inline const base::Sentinel ErrNotLinked{"link the library to Salverin to run this"};

// Hands the targets of farm-linked libraries of a marker kind ("intros" or "credits") to the farm
// and returns the targets it did not take, in order.
using LinkedMarkersFunc = std::function<base::Result<std::vector<std::string>>(
    const base::Context&, std::string_view kind, const std::vector<std::string>& targets)>;

// One job kind on the overview.
struct KindView {
  std::string name;
  std::string label;
  std::string resource;
  bool enabled = false;
  bool paused = false;
  std::string note;  // left out when empty
  int64_t queued = 0;
  int64_t running = 0;
  int64_t done = 0;
  int64_t failed = 0;
  int64_t canceled = 0;
  int64_t skipped = 0;
};

// One resource queue on the overview.
struct ResourceView {
  std::string name;
  std::string label;
  std::string runner;  // "salverin" or "api"
  int64_t slots = 0;   // left out when 0
  int64_t queued = 0;
  std::vector<store::Job> running;
  std::vector<store::Job> next;
};

// The background-jobs page in one document.
struct Overview {
  std::vector<KindView> kinds;
  std::vector<ResourceView> resources;
  std::vector<store::Job> recent;
  std::map<std::string, std::string> notes;
  base::Time planned_at{};
  std::string salverin_url;  // left out when empty
};

void to_json(nlohmann::ordered_json& j, const KindView& v);
void to_json(nlohmann::ordered_json& j, const ResourceView& v);
void to_json(nlohmann::ordered_json& j, const Overview& v);

// The file a job works on, or empty.
std::string JobFile(const store::Job& job);
// The season a job works on, or empty.
std::string JobSeason(const store::Job& job);

}  // namespace kavrin::jobs

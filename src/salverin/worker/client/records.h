// The worker client's records that carry JSON values as the coordinator sent them (a claimed
// step's parameters and its source file's probe); they need the full JSON header, the rest of
// the client (client.h) does not.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "salverin/worker/client/client.h"

namespace salverin::worker::client {

// One claimed step as the coordinator sends it.
struct Job {
  std::string id;
  std::string workflow_id;
  std::string file_id;
  std::string src_path;
  std::string dst_path;
  std::vector<std::string> ffmpeg_args;
  std::string state;
  int attempts = 0;
  std::string step_type;
  int op_version = 0;
  std::string parent_job_id;
  nlohmann::json params = nlohmann::json::object();
  std::string hardware_policy;
  std::string video_codec;
  std::string slot;
  std::string source;
  std::string title;
  // The probe the farm stored for the step's source file, as the coordinator handed it with the
  // claim ({"size", "mtime", "media_info"}); null when none came.
  nlohmann::json probe;
};
void to_json(nlohmann::json& j, const Job& v);
void from_json(const nlohmann::json& j, Job& v);

struct Claim {
  std::vector<Job> jobs;
  std::vector<std::string> roots;
  std::vector<std::string> output_roots;
  // The coordinator could give nothing more for the room offered (an older one never says so).
  bool drained = false;
};

}  // namespace salverin::worker::client

// The bodies of the media worker's recording routes, spoken by the worker and the server's
// recorder: a request to record a channel into a file until an end time, and the state of one
// recording.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavrin::wire {

inline constexpr std::string_view kRecordWaiting = "waiting";
inline constexpr std::string_view kRecordRecording = "recording";
inline constexpr std::string_view kRecordDone = "done";
inline constexpr std::string_view kRecordFailed = "failed";

struct RecordRequest {
  std::string id;
  std::string channel;
  std::vector<std::string> tuners;  // empty: the worker's configured ones
  std::string path;                 // relative to the media root
  base::Time until{};
  bool operator==(const RecordRequest&) const = default;
};
void to_json(nlohmann::json& j, const RecordRequest& v);
// Fails on a member of the wrong type or an until that is not an RFC 3339 time.
base::Result<RecordRequest> DecodeRecordRequest(const nlohmann::json& j);

struct RecordStatus {
  std::string id;
  std::string state;
  std::string error;
  int64_t bytes = 0;
  base::Time started{};
  std::string path;
  bool operator==(const RecordStatus&) const = default;
};
void to_json(nlohmann::json& j, const RecordStatus& v);
void to_json(nlohmann::ordered_json& j, const RecordStatus& v);
// Members of the wrong type read as empty.
RecordStatus DecodeRecordStatus(const nlohmann::json& j);

}  // namespace kavrin::wire

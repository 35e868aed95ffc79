// The transcoder settings the server pushes to a media worker, and their version. Both sides
// compute the version the same way, so the worker's reported version tells the server whether a
// push is due. The settings document names this record as its own.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace kavrin::wire {

struct Config {
  std::string device;  // render-node path, "software", or empty for the worker's default
  int64_t max_gpu_transcodes = 0;
  int64_t max_cpu_transcodes = 0;
  std::string work_dir;  // empty: the worker's own folder
  // The folders (relative to the media root) whose files the worker may read; absent: the whole
  // media root. The server's local worker, whose media root is often "/", gets its libraries'.
  std::optional<std::vector<std::string>> roots;

  bool operator==(const Config&) const = default;

  // The compact JSON form, members in their fixed order, empty texts left out.
  std::string JSON() const {
    std::string out = "{";
    if (!device.empty()) out += "\"device\":" + base::JsonQuote(device) + ",";
    out += "\"max_gpu_transcodes\":" + std::to_string(max_gpu_transcodes);
    out += ",\"max_cpu_transcodes\":" + std::to_string(max_cpu_transcodes);
    if (!work_dir.empty()) out += ",\"work_dir\":" + base::JsonQuote(work_dir);
    if (roots) {
      out += ",\"roots\":[";
      for (size_t i = 0; i < roots->size(); ++i) {
        out += (i ? "," : "") + base::JsonQuote((*roots)[i]);
      }
      out += "]";
    }
    return out + "}";
  }
  // The first 8 bytes of the SHA-256 of JSON(), as 16 lower-case hex digits.
  std::string Version() const { return base::HexEncode(base::Sha256(JSON()).substr(0, 8)); }
};

// The settings as the worker reads them from a push; absent members keep their zero values, a
// member of the wrong type throws.
void from_json(const nlohmann::json& j, Config& c);

}  // namespace kavrin::wire

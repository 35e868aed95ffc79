// A folder's sidecars as the media worker lists them: the files beside the media and the text of
// the small metadata files among them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::workers {

// Returned, wrapped, together with a listing the client made itself from the older routes.
inline const base::Sentinel ErrNoSidecarRoute{"the worker does not list sidecars yet"};

struct SidecarFile {
  std::string name;
  int64_t size = 0;
};

struct SidecarListing {
  std::string path;
  std::vector<SidecarFile> files;
  std::map<std::string, std::string> contents;  // file name to text
};
void to_json(nlohmann::json& j, const SidecarListing& l);
void from_json(const nlohmann::json& j, SidecarListing& l);

// The listing and, beside it, the failure. A worker without the sidecar route is listed with
// /ls and its ".nfo" files read one by one; the error then wraps ErrNoSidecarRoute and the
// listing is usable.
struct SidecarsReply {
  SidecarListing listing;
  std::optional<base::Error> err;
};
SidecarsReply Sidecars(const base::Context& ctx, const tunnel::Worker& w, std::string_view folder);

}  // namespace kavrin::workers

// Helpers of the catalogue pages that card pages share: hover-clip addresses and page kinds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kavrin/data/store/media_records.h"

namespace kavrin::handler {

// ("clip_url", "clip_hevc_url") of a clip; both empty without a clip or its file id.
std::pair<std::string, std::string> ClipURLs(const store::ClipFile* clip);
// The spotlight cut's addresses when the clip has one, else those of clipURLs.
std::pair<std::string, std::string> SpotlightClipURLs(const store::ClipFile* clip);

// The list page of a series source: "folder" is "videos", "youtube" is "youtube", any other
// source is "shows".
std::string_view PageOfSource(std::string_view source);

}  // namespace kavrin::handler
